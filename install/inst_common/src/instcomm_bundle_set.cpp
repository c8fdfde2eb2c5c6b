// The RPMs of a list of bundles, and the package information of one bundle.
#include "instcomm_bundle.h"

#include "icu_internal.h"
#include "icu_work.h"
#include "inst_err_str.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_rpm_files.h"
#include "swd/cptr.hpp"
#include "swd/rc.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Moves the files of one directory into another through the shell, appending the command's output
// to the log file. Names that start with a dot are not matched by the star and stay behind.
uint64_t move_all(const std::string &from, const std::string &to, const std::string &log, char **err)
{
    // Just the directory is quoted; the star stays outside the quotes so that the shell expands
    // it. If nothing matches, the star reaches mv as a plain character and the move fails, so an
    // empty source directory counts as an error.
    std::string cmd = "/bin/mv -- " + swd::shell_quote(from) + "/* " + swd::shell_quote(to) + " >> " +
                      swd::shell_quote(log) + " 2>&1";
    ICU_LOG("cmd: %s \n", cmd.c_str());
    int status = wsystem(cmd.c_str());
    if (status == 0)
        return 0;
    ICU_ERR("%s: cmd failed, %ld \n", "instcomm_get_rpm_list_from_bundle_list", static_cast<long>(status));
    inst_err_str_add_error(err, "Failed to run the command '%s' (%s)\n", cmd.c_str(), strerror(errno));
    // The command's status is passed on as it is, with its sign extended, not as one of the RC_
    // codes: -1 becomes 0xffffffffffffffff and 256 becomes 0x100.
    return static_cast<uint64_t>(static_cast<int64_t>(status));
}

// The per-bundle steps: unpack into the work directory, list it, move the
// files out of the way so that the next listing sees only its own bundle.
uint64_t collect(char **bundles, uint32_t bundle_count, const char *work_dir, const std::string &priv,
                 const std::string &log, uint32_t card, std::vector<std::string> &rpms,
                 std::vector<std::string> &origin, char **err)
{
    // With bundle A holding a1 and a2 and bundle B holding b1, the work directory first shows a1
    // and a2, which are recorded and moved to priv, and then just b1, which is recorded and moved
    // too. The last move brings the three back.
    for (uint32_t b = 0; b < bundle_count; ++b) {
        uint64_t rc = instcomm_extract_rpm_packages_from_bundle(bundles[b], work_dir, err);
        if (rc != 0) {
            ICU_ERR("%s: failed to extract RPM packages from bundle %s, rc=%ld\n",
                    "instcomm_get_rpm_list_from_bundle_list", bundles[b], static_cast<long>(rc));
            inst_err_str_add_error(err, "Failed to extract RPM packages from %s\n", bundles[b]);
            // On an early return the files of the earlier bundles are still in priv, and the
            // caller deletes them with that directory. After a failure the work directory
            // therefore cannot be expected to hold the RPMs.
            return rc;
        }
        uint32_t n = 0;
        char **l = nullptr;
        rc = instcomm_get_rpm_package_list_from_dir(work_dir, &n, &l, card, err);
        if (rc != 0) {
            ICU_ERR("%s: failed to get RPM package list from directory %s, rc=%ld\n",
                    "instcomm_get_rpm_list_from_bundle_list", work_dir, static_cast<long>(rc));
            inst_err_str_add_error(err, "Failed to get package list from directory %s\n", work_dir);
            return rc;
        }
        // Both vectors grow in step, so origin[i] names the bundle that rpms[i] came from. A
        // bundle with several RPMs is repeated once for each of them.
        for (uint32_t i = 0; i < n; ++i) {
            rpms.emplace_back(l[i]);
            origin.emplace_back(bundles[b]);
        }
        inst_free_string_list(n, &l);
        // This moves whatever the star matches, not just the RPMs that passed the card filter,
        // because a file left behind would be listed again under the next bundle.
        rc = move_all(work_dir, priv, log, err);
        if (rc != 0)
            return rc;
    }
    // The recorded paths name files in the work directory, so they hold again only once this move
    // has succeeded.
    return move_all(priv, work_dir, log, err);
}

} // namespace

extern "C" uint64_t instcomm_get_rpm_list_from_bundle_list(char **bundles, uint32_t bundle_count, const char *work_dir,
                                                           uint32_t *rpm_count, char ***rpm_list, char ***rpm_bundles,
                                                           uint32_t card, char **err_str)
{
    swd::ErrText err(err_str);
    const char *null_text = "Hit an unexpected NULL pointer getting the RPM list fromibundle list\n";
    const bool basics = rpm_count != nullptr && rpm_list != nullptr && work_dir != nullptr && bundles != nullptr;
    // An empty bundle list is refused without an error text. The code depends on the four basic
    // pointers alone; a NULL rpm_bundles makes no difference here.
    if (bundle_count == 0)
        return basics ? RC_INSTLIB_FAILED : RC_INSTLIB_NULL_ARG;
    bool any_null = !basics || rpm_bundles == nullptr;
    // The entries are looked at only while no NULL has been found, so a NULL bundles array is not
    // read.
    for (uint32_t i = 0; !any_null && i < bundle_count; ++i)
        any_null = bundles[i] == nullptr;
    if (any_null) {
        inst_err_str_add_error(err.own(), "%s", null_text);
        return RC_INSTLIB_NULL_ARG;
    }
    swd::ScratchDir priv(swd::bundle_area(), "bundle");
    if (!priv.ok()) {
        int e = errno;
        ICU_ERR("%s: mkdtemp failed, %d \n", __func__, e);
        inst_err_str_add_error(err.own(), "Failed to mkdtemp() directory %s (%s)\n", "bundle.XXXXXX", strerror(e));
        return swd::rc_errno(RC_FAC_INSTLIB, e);
    }
    swd::ScratchFile log("bundle_cmd_log");
    std::vector<std::string> rpms, origin;
    uint64_t rc = collect(bundles, bundle_count, work_dir, priv.path(), log.path(), card, rpms, origin, err.own());
    if (rc == 0) {
        // calloc may return NULL for zero elements, which would look like a lack of memory, so at
        // least one slot is requested. With no matching RPM the caller thus gets a count of 0 with
        // a list that is not NULL.
        auto **list = static_cast<char **>(calloc(std::max<size_t>(rpms.size(), 1), sizeof(char *)));
        auto **from = static_cast<char **>(calloc(std::max<size_t>(rpms.size(), 1), sizeof(char *)));
        if (list == nullptr || from == nullptr) {
            free(list);
            free(from);
            rc = RC_INSTLIB_NOMEM;
        } else {
            *rpm_bundles = from;
            // The two arrays are filled with the same index, which keeps each RPM beside its
            // bundle, and the loop ends at the first copy that fails.
            for (size_t i = 0; i < rpms.size() && rc == 0; ++i) {
                list[i] = strdup(rpms[i].c_str());
                from[i] = strdup(origin[i].c_str());
                if (list[i] == nullptr || from[i] == nullptr)
                    rc = RC_INSTLIB_NOMEM;
            }
            if (rc != 0) {
                inst_free_string_list(static_cast<uint32_t>(rpms.size()), &list);
            } else {
                fprintf(stderr, "%s: bundle_count=%d\n", __func__, static_cast<int>(bundle_count));
                for (uint32_t b = 0; b < bundle_count; ++b)
                    fprintf(stderr, "bundle_list[%d]=%s\n", static_cast<int>(b), bundles[b]);
                if (!rpms.empty()) {
                    fprintf(stderr, "%s: got RPM list from given bundles: rpm_count=%d\n", __func__,
                            static_cast<int>(rpms.size()));
                    for (size_t i = 0; i < rpms.size(); ++i)
                        fprintf(stderr, "rpm_list[%d]=%s\n", static_cast<int>(i), list[i]);
                } else {
                    fprintf(stderr, "%s: tried to get RPM list from given bundles: rpm_count=%d, rpm_list is %s\n",
                            __func__, 0, "not NULL");
                }
                *rpm_count = static_cast<uint32_t>(rpms.size());
                *rpm_list = list;
            }
        }
    }
    // The path is copied beforehand because the message below needs it after the removal has been
    // tried. A failed removal is logged but does not change the result, as the list is already
    // complete.
    const std::string priv_path = priv.path();
    if (int e = priv.remove(); e != 0)
        ICU_ERR("%s: failed to remove %s: %s\n", "instcomm_get_rpm_list_from_bundle_list", priv_path.c_str(),
                strerror(e));
    if (rc == RC_INSTLIB_NOMEM)
        inst_err_str_add_error(err.own(), "Failed to allocate memory\n");
    return rc;
}

// The texts go after what buf already holds, so the caller must pass a terminated string, for
// instance an empty one.
extern "C" uint64_t instcomm_get_pkg_info(const char *pkg_file, const char *dir, char *buf, int32_t size)
{
    // Refusing sizes of zero and below also keeps the later cast to size_t right: -1 would turn
    // into a huge capacity.
    if (pkg_file == nullptr || dir == nullptr || buf == nullptr || size <= 0)
        return RC_INSTLIB_NULL_ARG;
    const std::string path = std::string(dir) + "/" + pkg_file;
    if (access(path.c_str(), F_OK) != 0) {
        ICU_ERR("ERROR: Package %s not found\n", path.c_str());
        return RC_INSTLIB_FAILED;
    }
    swd::ScratchDir work(swd::bundle_area(), "bundle");
    const std::string tmp = work.path();
    if (!work.ok()) {
        int e = errno;
        ICU_ERR("%s: mkdtemp %s (errno=%d: %s)\n", __func__, "bundle.XXXXXX", e, strerror(e));
        return swd::rc_errno(RC_FAC_INSTLIB, e);
    }
    // There is no error text parameter here, so the message is collected and dropped; the log
    // keeps the code.
    char *text = nullptr;
    uint64_t rc = instcomm_extract_rpm_packages_from_bundle(path.c_str(), tmp.c_str(), &text);
    free(text);
    const size_t cap = static_cast<size_t>(size);
    auto append = [&](const std::string &s) {
        // With a size of 10 and "abc" in the buffer, used is 3 and up to 6 more characters fit
        // before the terminator. At 9 the buffer is full and the text is dropped. If no terminator
        // is found, used equals the size and nothing is written. Text that is too long is cut
        // without an error.
        size_t used = strnlen(buf, cap);
        if (used + 1 < cap)
            std::snprintf(buf + used, cap - used, "%s", s.c_str());
    };
    if (rc != 0) {
        ICU_ERR("%s: Failed to extract rpm, %ld \n", __func__, static_cast<long>(rc));
    } else {
        const std::string info = tmp + "/bundle_info.txt";
        // A missing information file is logged and the call carries on, as it does when no RPM is
        // found or its data cannot be read. Success therefore does not promise that each line was
        // added.
        if (access(info.c_str(), F_OK) != 0) {
            ICU_ERR("%s: no meta-data file found for bundle %s\n", __func__, info.c_str());
        } else if (swd::FilePtr f(std::fopen(info.c_str(), "re")); f) {
            char line[1024];
            // fgets keeps the line break, so the appended lines stay apart. A line of more than
            // 1023 bytes arrives in pieces, and each piece is tested as if it were a line.
            while (std::fgets(line, sizeof line, f.get()) != nullptr)
                if (std::strncmp(line, "Version:", 8) == 0 || std::strncmp(line, "Name:", 5) == 0)
                    append(line);
        }
        // The first RPM of the bundle in name order.
        std::vector<std::string> rpms;
        if (DIR *d = opendir(tmp.c_str())) {
            while (struct dirent *e = readdir(d)) {
                // The length test keeps the comparison inside the name and refuses a file called
                // just ".rpm". For "a.rpm" the length is 5 and the comparison starts at offset 1.
                size_t len = std::strlen(e->d_name);
                if (len > 4 && std::strcmp(e->d_name + len - 4, ".rpm") == 0)
                    rpms.emplace_back(e->d_name);
            }
            closedir(d);
        }
        // readdir promises no order, so without the sort the RPM chosen could differ from one run
        // to the next.
        std::sort(rpms.begin(), rpms.end());
        if (rpms.empty()) {
            ICU_ERR("failed to open %s\n", (tmp + "/*.rpm").c_str());
        } else {
            const std::string rpm = tmp + "/" + rpms.front();
            package_mdata_t *md = nullptr;
            if (instcomm_rpm_get_rpm_mdata_from_file(rpm.c_str(), &md) != 0 || md == nullptr) {
                ICU_ERR("failed to get mdata %s\n", rpm.c_str());
            } else {
                // A missing field is written as the word NULL. No line break follows the host, so
                // a caller that appends more has to add one.
                append(std::string("Build User:") + (md->build_user != nullptr ? md->build_user : "NULL") +
                       "\nBuild Host:" + (md->build_host != nullptr ? md->build_host : "NULL"));
            }
            instcomm_rpm_cleanup_package_mdata(&md);
        }
    }
    // Unlike in the bundle list call, a failed removal becomes the result here, but just when
    // nothing failed before it.
    if (int e = work.remove(); e != 0) {
        ICU_ERR("%s: failed to delete temp directory %s: errno=%d (%s)\n", __func__, tmp.c_str(), e, strerror(e));
        if (rc == 0)
            rc = swd::rc_errno(RC_FAC_INSTLIB, e);
    }
    return rc;
}
