// The compatibility check of a prepare's route-processor RPMs against the
// active software: the RPMs are gathered in private scratch directories under
// the node root, the sanitising script sees every path as its own argument,
// and the package metadata library gives the verdict. No shell runs and the
// working directory is never changed.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_gl.h"
#include "core/instmgr_log.h"
#include "ops/prepare/instmgr_prep_check.h"

#include "inst_safety.h"
#include "instcomm_compat.h"
#include "instcomm_rpm_mdata.h"
#include "noderoot.h"
#include "swd/clock.hpp"
#include "swd/format.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{
namespace fs = std::filesystem;

// These codes go back to the caller through instmgr_compat_check. A refused name, several
// releases, a failed step and an incompatible set each keep their own code, while codes from the
// prepchk helpers and the metadata library are passed on unchanged.
constexpr uint64_t k_null_arg = INSTMGR_RC_NULL;
constexpr uint64_t k_failed = INSTMGR_RC_FAILED;
constexpr uint64_t k_refused = INSTMGR_RC_SYNTAX;
constexpr uint64_t k_releases = INSTMGR_RC_SEVERAL_RELEASES;
// Shared by a failed tar, a failed rename and a script that cannot be prepared or run, so the code
// alone does not tell which step failed; the command log and the daemon log do.
constexpr uint64_t k_cmd_failed = INSTCOMM_RC_FAILED;
constexpr uint32_t k_progress_prepare = 1;
const char *const k_fn = "instmgr_compat_check";
const char *const k_script = "/pkg/bin/swscrub.py";

// The format is passed on as it stands, so callers give a literal there and put variable text in
// the second argument, where a percent sign in it stays plain text.
void show(const char *fmt, const char *text)
{
    instmgr_log_internal('I', gl.sync_op, fmt, text);
}

// An RPM for route processors or for all cards.
bool rp_rpm(const char *name)
{
    // Both parts may stand anywhere in the name. For example "foo-1.0.rp-7.rpm" and
    // "foo-1.0.all_7.rpm" match, "foo-1.0.lc-7.rpm" does not. The separator after "rp" matters:
    // without it the ".rp" of the ending ".rpm" would let every RPM through.
    return std::strstr(name, ".rpm") != nullptr &&
           (std::strstr(name, ".rp-") != nullptr || std::strstr(name, ".rp_") != nullptr ||
            std::strstr(name, ".all-") != nullptr || std::strstr(name, ".all_") != nullptr);
}

// Moves every entry of `from` into `to`, one component at a time.
uint64_t move_all(const std::string &from, const std::string &to)
{
    // The line only describes the step in shell terms; the work is done by the renames below.
    INSTMGR_LOG("cmd: %s \n", swd::format("/bin/mv %s/* %s", from.c_str(), to.c_str()).c_str());
    std::error_code ec;
    // If the directory cannot be opened, the loop has no turns and ec keeps the error for the test
    // after it.
    for (const fs::directory_entry &e : fs::directory_iterator(from, ec)) {
        // A rename works only within one file system, so both directories must lie on the same
        // one. A file of the same name in the target is replaced. The first failure ends the loop,
        // leaving the entries moved so far in the target.
        fs::rename(e.path(), fs::path(to) / e.path().filename(), ec);
        if (ec)
            break;
    }
    if (ec) {
        prepchk::log_append(prepchk::compat_log(), swd::format("mv %s: %s\n", from.c_str(), ec.message().c_str()));
        INSTMGR_LOG("%s: cmd failed, %ld \n", k_fn, static_cast<long>(k_cmd_failed));
        return k_cmd_failed;
    }
    return 0;
}

// The route-processor RPMs of one cache file: its bundle's in the old format
// (extracted, listed, then moved aside so that the next file is listed
// alone), the file itself in the new one.
uint64_t collect(const char *name, const std::string &extract, const std::string &hold, bool new_fmt,
                 std::vector<std::string> &rpms, std::vector<std::string> &origins)
{
    // The check comes before the name is used to build a path or reaches tar or the copy.
    if (!prepchk::name_ok(name)) {
        INSTMGR_LOG("ERROR: %s refused package file name '%s'\n", k_fn, name != nullptr ? name : "");
        return k_refused;
    }
    const std::string path = prepchk::cache_path(name);
    if (new_fmt) {
        // The copy goes to the holding directory, but the list records the path in the cache, so
        // later steps read the cached file.
        if (uint64_t rc = prepchk::copy_to(name, hold, prepchk::compat_log(), k_fn); rc != 0)
            return rc;
        rpms.push_back(path);
        origins.emplace_back(name);
        instmgr_send_progress_update_to_edm(k_progress_prepare, 60, "Package compatibility in progress");
        return 0;
    }
    // The path is an argument of its own, so blanks or shell characters in it have no effect. The
    // whole bundle is unpacked, and the choice of RPMs is made afterwards by rp_rpm.
    const std::vector<std::string> argv = {"tar", "-x", "-v", "-f", path, "-C", extract, "--"};
    INSTMGR_LOG("cmd: %s \n", prepchk::joined(argv).c_str());
    if (prepchk::run(argv, prepchk::compat_log()) != 0) {
        INSTMGR_LOG("%s: cmd failed, %ld \n", k_fn, static_cast<long>(k_cmd_failed));
        return k_cmd_failed;
    }
    std::vector<std::string> found;
    if (uint64_t rc = prepchk::list_dir(extract, rp_rpm, k_fn, found); rc != 0) {
        INSTMGR_LOG("%s: failed to get RPM package list from directory %s, rc=%ld\n", k_fn, extract.c_str(),
                    static_cast<long>(rc));
        return rc;
    }
    // The two lists grow together: origins[i] names the cache file that rpms[i] came from. A
    // bundle with three matching RPMs adds its own name three times.
    for (std::string &f : found) {
        rpms.push_back(std::move(f));
        origins.emplace_back(name);
    }
    // All entries leave, not just the listed ones, or the next bundle's listing would find this
    // one's RPMs again. The paths just recorded are therefore stale until check moves everything
    // back.
    return move_all(extract, hold);
}

// Packages given in more than one release, as the sanitising script finds
// them. The script gets each RPM path as one argument, however many.
uint64_t sanitize(const std::vector<std::string> &rpms)
{
    const std::string script = swd::root_path(k_script);
    struct stat st {
    };
    // The execute bits are added to the mode the script already has, so 0644 becomes 0755. A
    // script that is missing or cannot be changed stops the check.
    if (::stat(script.c_str(), &st) != 0 || ::chmod(script.c_str(), st.st_mode | S_IXUSR | S_IXGRP | S_IXOTH) != 0) {
        INSTMGR_LOG("Failed to change permissions\n");
        INSTMGR_LOG("Failed to sanitize input rpm list\n");
        return k_cmd_failed;
    }
    std::vector<std::string> argv = {script};
    argv.insert(argv.end(), rpms.begin(), rpms.end());
    std::string out;
    // The packages named are read whole, however many there are.
    int status = prepchk::run(argv, prepchk::compat_log(), &out, std::string::npos);
    if (status != 0) {
        INSTMGR_LOG("Failed to execute %s\n", prepchk::joined(argv).c_str());
        INSTMGR_LOG("Failed to sanitize input rpm list\n");
        return k_cmd_failed;
    }
    // One line end is dropped, so output that is just a line end counts as no finding. Anything
    // left is taken as the list of packages in several releases.
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    if (out.empty())
        return 0;
    show("%s", "Following packages have instance from different releases in input list.\n \t\tPlease provide only one "
               "instance and retry.\n");
    instmgr_log_internal('I', gl.sync_op, "%s\n", out.c_str());
    return k_releases;
}

// Entry i of both lists describes the same RPM. The lists are not const because the library takes
// plain char pointers into their strings, so neither may be changed until the library call has
// returned.
uint64_t verdict(const char *iso, std::vector<std::string> &rpms, std::vector<std::string> &origins,
                 const wirec_inst_sw_profile_sdr_ext *swp)
{
    std::vector<char *> files, names;
    for (size_t i = 0; i < rpms.size(); ++i) {
        INSTMGR_LOG("Found rpm %d: %s\n", static_cast<int>(i), rpms[i].c_str());
        files.push_back(rpms[i].data());
        names.push_back(origins[i].data());
    }
    const instmgr_fsm_operation *op = gl.fctx;
    const uint32_t force = op != nullptr ? op->force : 0;
    // The options are set before the force test, so a forced operation still hands them to the
    // library although it skips both checks below.
    instcomm_rpm_set_async_options(op != nullptr ? op->async_opt : 0, force);
    if (force != 0)
        return 0;
    if (gl.pkg_fmt_info.is_new_pkg_fmt != 0)
        if (uint64_t rc = sanitize(rpms); rc != 0)
            return rc;
    // Kept in a named string because the call below uses a pointer into it. Without an ISO the
    // library gets a null pointer, not an empty path.
    const std::string iso_path = iso != nullptr ? prepchk::cache_path(iso) : std::string();
    uint32_t ok = 1;
    char *text = nullptr;
    uint64_t rc =
        instcomm_pkg_compat_check_iso(iso != nullptr ? iso_path.c_str() : nullptr, static_cast<uint32_t>(files.size()),
                                      files.data(), names.data(), &ok, &text, swp);
    // A nonzero rc means the check itself could not be made; rc 0 with ok 0 means it was made and
    // the packages do not fit. The text is freed on each way out, and free accepts null.
    if (rc != 0) {
        INSTMGR_LOG("ERROR! %s instcomm_pkg_compat_check failed, rc=%ld\n", k_fn, static_cast<long>(rc));
        std::free(text);
        return rc;
    }
    if (ok == 0) {
        if (text != nullptr) {
            show("ERROR: %s\n", text);
            INSTMGR_LOG("Compatibility check failed: %s\n", text);
        } else {
            show("%s", "ERROR: Packages not compatible with current active software\n");
            INSTMGR_LOG("Compatibility check failed\n");
        }
        std::free(text);
        return k_failed;
    }
    std::free(text);
    return 0;
}

uint64_t errno_rc()
{
    // Saved first, since the logging call may change errno.
    int e = errno;
    INSTMGR_LOG("%s: mkdtemp failed, %d \n", k_fn, e);
    return INSTMGR_RC_ERRNO(e);
}

void remove_dir(swd::ScratchDir &dir)
{
    // Taken before the removal so that the message can still name the directory. A failure is
    // logged but does not alter the result of the check.
    const std::string path = dir.path();
    if (int e = dir.remove(); e != 0) {
        prepchk::log_append(prepchk::compat_log(), swd::format("rm %s: %s\n", path.c_str(), std::strerror(e)));
        INSTMGR_LOG("%s: cmd failed, %ld \n", k_fn, static_cast<long>(k_cmd_failed));
    }
}

uint64_t check(const char *iso, char **rpms, uint32_t rpm_cnt, const wirec_inst_sw_profile_sdr_ext *swp,
               const std::string &extract, const std::string &hold)
{
    // The command log starts afresh with each check.
    const std::string log = prepchk::compat_log();
    {
        std::error_code ec;
        fs::remove(log, ec);
        timespec now{};
        std::tm local{};
        char when[64] = "";
        // If the clock or the conversion fails, the buffer stays empty and the line is written
        // without a date.
        if (swd::wall_now(now) && localtime_r(&now.tv_sec, &local) != nullptr)
            std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Z %Y", &local);
        prepchk::log_append(log, swd::format("%s: current dir /\n", when));
    }
    instmgr_send_progress_update_to_edm(k_progress_prepare, 50, "Prepare compatibility in progress");
    const bool new_fmt = gl.pkg_fmt_info.is_new_pkg_fmt != 0;
    std::vector<std::string> found, origins;
    // The first file that fails ends the check; later files are not looked at.
    for (uint32_t i = 0; i < rpm_cnt; ++i)
        if (uint64_t rc = collect(rpms[i], extract, hold, new_fmt, found, origins); rc != 0)
            return rc;
    // In the new format each accepted file is listed, so this is reached there only with a count
    // of zero. In the old format it also covers bundles without a matching RPM. Either way the
    // result is success.
    if (found.empty()) {
        INSTMGR_LOG("No RP RPM's found, skip pkg compatibility check");
        return 0;
    }
    // Old-format paths were listed while the RPMs lay in extract, so the files must be back there
    // before verdict hands those paths to the library.
    if (uint64_t rc = move_all(hold, extract); rc != 0)
        return rc;
    if (uint64_t rc = verdict(iso, found, origins, swp); rc != 0)
        return rc;
    INSTMGR_LOG("Compatibilty check passed\n");
    instmgr_send_progress_update_to_edm(k_progress_prepare, 70, "Package compatibility completed");
    return 0;
}
} // namespace

extern "C" uint64_t instmgr_compat_check(const char *iso, char **rpms, uint32_t rpm_cnt,
                                         const wirec_inst_sw_profile_sdr_ext *swp)
{
    if (rpms == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d (%ld)", k_fn, __LINE__,
                    static_cast<long>(k_null_arg));
        return k_null_arg;
    }
    swd::ScratchDir extract("pkg");
    if (!extract.ok())
        return errno_rc();
    swd::ScratchDir hold("pkg");
    if (!hold.ok())
        return errno_rc();
    uint64_t rc = check(iso, rpms, rpm_cnt, swp, extract.path(), hold.path());
    // Both directories are removed whatever the check returned, and its code is kept.
    remove_dir(extract);
    remove_dir(hold);
    return rc;
}
