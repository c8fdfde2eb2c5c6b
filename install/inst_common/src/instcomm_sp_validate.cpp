// Validating a service-pack image: mounting it, reading its SP name and
// having the install script check its RPMs.
#include "instcomm_sp.h"

#include "icu_internal.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "instcomm_iso_mount.h"
#include "noderoot.h"
#include "strsafe.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{

constexpr size_t ERR_BUF = 4096;
constexpr uint32_t SP_NAME_OUT = 256;
constexpr uint32_t VALIDATE_OUT = 512;

std::string swtasks_py()
{
    return swd::shell_quote(swd::root_path("/pkg/bin/swtasks.py"));
}

} // namespace

extern "C" uint64_t instcomm_validate_sp_rpms(const char *mount_point, char **err_str)
{
    if (mount_point == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    char out[VALIDATE_OUT] = {};
    uint64_t rc = inst_runcmd_outbuff(out, sizeof out, "%s validate_sp_rpms %s", swtasks_py().c_str(),
                                      swd::shell_quote(mount_point).c_str());
    if (rc != 0) {
        ICU_ERR("SPERROR: %s\n", out);
        if (err_str != nullptr)
            *err_str = strdup(out);
    }
    return rc;
}

extern "C" uint64_t instcomm_validate_sp(const char *image, char **sp_name, char *err_buf)
{
    if (image == nullptr || sp_name == nullptr || err_buf == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    char *mount_dir = nullptr;
    char *mount_err = nullptr;
    uint64_t rc = instcomm_mount_iso(image, &mount_dir, &mount_err);
    if (rc != 0) {
        strncpy_s(err_buf, ERR_BUF, mount_err != nullptr ? mount_err : "");
        free(mount_err);
        free(mount_dir);
        return rc;
    }
    char *name = nullptr;
    char out[SP_NAME_OUT] = {};
    rc = inst_runcmd_outbuff(out, sizeof out, "%s get_sp_name %s", swtasks_py().c_str(),
                             swd::shell_quote(mount_dir).c_str());
    if (rc != 0) {
        strncpy_s(err_buf, SP_NAME_OUT, out);
    } else if ((name = strdup(out)) == nullptr) {
        strncpy_s(err_buf, ERR_BUF, "ERROR: Insufficient memory for sp name\n");
        rc = RC_INSTLIB_NOMEM;
    } else {
        char *validate_err = nullptr;
        rc = instcomm_validate_sp_rpms(mount_dir, &validate_err);
        if (rc != 0)
            strncpy_s(err_buf, ERR_BUF, validate_err != nullptr ? validate_err : "");
        free(validate_err);
    }
    inst_runcmd_outbuff(nullptr, 0, "umount -- %s", swd::shell_quote(mount_dir).c_str());
    // The mount point was made for this call; once unmounted it is empty.
    rmdir(mount_dir);
    free(mount_dir);
    free(mount_err);
    if (rc != 0) {
        free(name);
        *sp_name = nullptr;
        return rc;
    }
    *sp_name = name;
    return 0;
}
