// The restart types a list of package-cache files allows: each RPM's restart
// type and install method clear what it does not allow from the start mask.
// The files are unpacked into a private scratch directory under the node
// root; tar runs by argument vector, copies and removals are filesystem calls
// and the working directory is never changed.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_gl.h"
#include "core/instmgr_log.h"
#include "ops/prepare/instmgr_prep_check.h"

#include "inst_runcmd.h"
#include "inst_safety.h"
#include "instcomm_rpm_files.h"
#include "instcomm_rpm_mdata.h"
#include "swd/format.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <strings.h>
#include <vector>

namespace
{
constexpr uint64_t k_null_arg = INSTMGR_RC_NULL;
constexpr uint64_t k_failed = INSTMGR_RC_FAILED;
constexpr uint64_t k_refused = INSTMGR_RC_SYNTAX;
constexpr uint64_t k_cmd_failed = INSTCOMM_RC_FAILED;
constexpr uint32_t k_reload = 0x10000000u;
constexpr uint32_t k_process = 0x20000000u;
constexpr uint32_t k_issu = 0x40000000u;
constexpr uint32_t k_manual = 0x80000000u;
constexpr uint32_t k_start = 0xF0000000u;
constexpr uint32_t k_start_iso = 0x50000000u;
const char *const k_fn = "instmgr_calculate_restart_type";

const char *or_null(const char *s)
{
    return s != nullptr ? s : "<NULL>";
}

// The bits one RPM leaves, from its restart type and install method; false
// when the restart type is none of the three known.
bool clear_bits(const char *restart, const char *method, uint32_t &mask)
{
    const bool issu = method != nullptr && std::strcmp(method, "issu") == 0;
    if (restart == nullptr)
        return false;
    if (std::strcmp(restart, "reboot") == 0)
        mask &= ~(issu ? k_process : (k_process | k_issu));
    else if (std::strcmp(restart, "dependent") == 0) {
        if (!issu)
            mask &= ~k_issu;
    } else if (std::strcmp(restart, "manual-reload") == 0)
        mask &= ~(k_reload | k_process | k_issu);
    else
        return false;
    return true;
}

// Unpacks one cache file into the scratch directory: a copy in the new
// format, the RPMs of its tar bundle in the old one.
uint64_t unpack(const char *name, const std::string &dir, bool new_fmt)
{
    if (!prepchk::name_ok(name)) {
        INSTMGR_LOG("ERROR: %s refused package file name '%s'\n", k_fn, name != nullptr ? name : "");
        return k_refused;
    }
    const std::string log = prepchk::restart_type_log();
    const std::string path = prepchk::cache_path(name);
    if (new_fmt)
        return prepchk::copy_to(name, dir, log, k_fn);
    const std::vector<std::string> argv = {"tar", "-x", "-v", "-f", path, "-C", dir, "--"};
    INSTMGR_LOG("cmd: %s \n", prepchk::joined(argv).c_str());
    std::string out;
    // The whole answer is kept: tar names the lack of space after its listing.
    int status = prepchk::run(argv, log, &out, std::string::npos, true);
    if (status != 0) {
        INSTMGR_LOG("%s: cmd failed, %ld \n", k_fn, static_cast<long>(k_cmd_failed));
        if (out.find("Cannot write: No space left on device") != std::string::npos)
            instmgr_log_internal('I', gl.sync_op, "ERROR: Not Enough space. Please free some space \n");
        return k_cmd_failed;
    }
    // The bundle may hold an entry of its own file name: it is not an RPM.
    std::error_code ec;
    std::filesystem::remove_all(dir + "/" + name, ec);
    if (ec)
        INSTMGR_LOG("%s: cmd failed, %ld \n", k_fn, static_cast<long>(k_cmd_failed));
    return 0;
}

bool any_file(const char *)
{
    return true;
}

bool rpm_file(const char *name)
{
    return std::strstr(name, ".rpm") != nullptr;
}

uint64_t mask_of(const char *iso, const std::vector<std::string> &files, bool new_fmt, uint32_t &mask)
{
    for (size_t i = 0; i < files.size(); ++i)
        INSTMGR_LOG("Found rpm %d: %s\n", static_cast<int>(i), files[i].c_str());
    std::vector<char *> paths;
    for (const std::string &f : files)
        paths.push_back(const_cast<char *>(f.c_str()));
    package_mdata_t **md = nullptr;
    char *err = nullptr;
    const auto cnt = static_cast<uint32_t>(paths.size());
    uint64_t rc = instcomm_rpm_get_rpm_mdata_from_files(cnt, paths.data(), &md, &err);
    std::free(err);
    if (rc != 0 || md == nullptr) {
        INSTMGR_LOG("ERROR! %s instcomm_rpm_get_rpm_mdata_from_files failed, rc=%ld\n", k_fn, static_cast<long>(rc));
        return k_failed;
    }
    mask = iso != nullptr ? k_start_iso : k_start;
    for (uint32_t i = 0; i < cnt; ++i) {
        const package_mdata_t *m = md[i];
        const char *ptype = m != nullptr ? m->package_type : nullptr;
        const char *restart = m != nullptr ? m->restart_type : nullptr;
        const char *method = m != nullptr ? m->install_method : nullptr;
        if (!new_fmt && ptype != nullptr && strcasecmp(ptype, "PACKAGE") == 0) {
            INSTMGR_LOG("%d rpm %s, rpm restart_type=%s, install_method=%s, overall_types=0x%x package_type=%s\n",
                        static_cast<int>(i), paths[i], or_null(restart), or_null(method), mask, ptype);
            continue;
        }
        if (!clear_bits(restart, method, mask)) {
            mask = 0;
            INSTMGR_LOG("%d rpm %s, rpm restart_type=%s, install_method=%s, overall_types=0x%x\n", static_cast<int>(i),
                        paths[i], or_null(restart), or_null(method), 0u);
            continue;
        }
        if (std::strcmp(restart, "manual-reload") == 0)
            INSTMGR_LOG("IFNO:has manual reload smu\n");
        INSTMGR_LOG("%d rpm %s, rpm restart_type=%s, install_method=%s, overall_types=0x%x package_type=%s\n",
                    static_cast<int>(i), paths[i], or_null(restart), or_null(method), mask, or_null(ptype));
    }
    for (uint32_t i = 0; i < cnt; ++i)
        instcomm_rpm_cleanup_package_mdata(&md[i]);
    std::free(md);
    return 0;
}
} // namespace

extern "C" uint64_t instmgr_calculate_restart_type(const char *iso, char **rpms, uint32_t rpm_cnt, uint32_t *mask)
{
    if (mask == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d (%ld)", k_fn, __LINE__,
                    static_cast<long>(k_null_arg));
        return k_null_arg;
    }
    // The usage goes to the log, whatever its length.
    inst_runcmd_outbuff(nullptr, 0, "df -h");
    if (gl.issu_op != 0 && gl.fctx != nullptr && gl.fctx->fsm_issu_op.issu_deact != 0) {
        *mask = k_issu;
        return 0;
    }
    if (rpms == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d (%ld)", k_fn, __LINE__,
                    static_cast<long>(k_null_arg));
        return k_null_arg;
    }
    swd::ScratchDir dir("pkg");
    if (!dir.ok()) {
        int e = errno;
        INSTMGR_LOG("%s: mkdtemp failed, %d \n", k_fn, e);
        return INSTMGR_RC_ERRNO(e);
    }
    const bool new_fmt = gl.pkg_fmt_info.is_new_pkg_fmt != 0;
    uint64_t rc = 0;
    for (uint32_t i = 0; i < rpm_cnt && rc == 0; ++i)
        rc = unpack(rpms[i], dir.path(), new_fmt);
    std::vector<std::string> files;
    if (rc == 0 && (rc = prepchk::list_dir(dir.path(), new_fmt ? any_file : rpm_file, k_fn, files)) != 0)
        INSTMGR_LOG("%s: failed to get RPM package list from directory %s, rc=%ld\n", k_fn, dir.path().c_str(),
                    static_cast<long>(rc));
    uint32_t result = k_reload;
    if (rc == 0 && !files.empty())
        rc = mask_of(iso, files, new_fmt, result);
    if (rc == 0)
        *mask = result;
    const std::string path = dir.path();
    if (int e = dir.remove(); e != 0) {
        prepchk::log_append(prepchk::restart_type_log(), swd::format("rm %s: %s\n", path.c_str(), std::strerror(e)));
        INSTMGR_LOG("%s: cmd failed, %ld \n", k_fn, static_cast<long>(k_cmd_failed));
    }
    return rc;
}
