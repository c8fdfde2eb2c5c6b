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

// Every write to err_buf uses this as the destination size, so the caller's buffer must have at
// least 4096 bytes; the pointer itself carries no length.
constexpr size_t ERR_BUF = 4096;

// Already quoted for the shell, so callers append the subcommand and their own quoted arguments
// directly.
std::string swtasks_py()
{
    return swd::shell_quote(swd::root_path("/pkg/bin/swtasks.py"));
}

} // namespace

// *err_str is set only on failure, so the caller should start it at null and free it afterwards. A
// null err_str is accepted when the reasons are not wanted.
extern "C" uint64_t instcomm_validate_sp_rpms(const char *mount_point, char **err_str)
{
    if (mount_point == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    // The script's answer (its reasons on a failure) is read whole.
    std::string out;
    uint64_t rc = inst_runcmd_output(swtasks_py() + " validate_sp_rpms " + swd::shell_quote(mount_point), out);
    if (rc != 0) {
        ICU_ERR("SPERROR: %s\n", out.c_str());
        if (err_str != nullptr)
            *err_str = strdup(out.c_str());
    }
    return rc;
}

// On success the caller owns *sp_name and err_buf is not written. A failed mount leaves *sp_name
// untouched, whereas a later failure sets it to null.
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
    std::string out;
    rc = inst_runcmd_output(swtasks_py() + " get_sp_name " + swd::shell_quote(mount_dir), out);
    // Three outcomes: the script failed and its output is the error text, the name could not be
    // copied, or the RPM check decides rc.
    if (rc != 0) {
        strncpy_s(err_buf, ERR_BUF, out.c_str());
    } else if ((name = strdup(out.c_str())) == nullptr) {
        strncpy_s(err_buf, ERR_BUF, "ERROR: Insufficient memory for sp name\n");
        rc = RC_INSTLIB_NOMEM;
    } else {
        char *validate_err = nullptr;
        rc = instcomm_validate_sp_rpms(mount_dir, &validate_err);
        if (rc != 0)
            strncpy_s(err_buf, ERR_BUF, validate_err != nullptr ? validate_err : "");
        free(validate_err);
    }
    // From here on success and failure share one path. The unmount must precede rmdir, which
    // cannot remove a directory that is still a mount point, and its own result does not change
    // rc.
    inst_runcmd_outbuff(nullptr, 0, "umount -- %s", swd::shell_quote(mount_dir).c_str());
    // The mount point was made for this call; once unmounted it is empty.
    rmdir(mount_dir);
    free(mount_dir);
    free(mount_err);
    if (rc != 0) {
        // The name may have been read before the RPM check failed, so it is dropped here; freeing
        // null is harmless.
        free(name);
        *sp_name = nullptr;
        return rc;
    }
    *sp_name = name;
    return 0;
}
