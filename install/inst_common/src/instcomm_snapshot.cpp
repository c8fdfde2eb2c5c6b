// Snapshots of a directory's files and the comparison of two snapshots.
#include "icu_internal.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_file.h"
#include "noderoot.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace
{

// Records the regular files below a directory in a text file, and compares two such records to get
// the paths that changed and the paths that are gone. Both functions check their arguments and
// paths in C++, then leave the work to a shell command run by inst_runcmd_outbuff. The comparison
// gets its results through two list files under the install root, which are read, split by
// lines_of and removed again. The paths of these files are the same for each call, so comparisons
// must run one at a time.
constexpr uint64_t ALL_ONES = ~0ULL;

// Splits a file's content into its lines; an empty content is an empty list.
uint64_t lines_of(const char *content, uint32_t *count, char ***list)
{
    *count = 0;
    *list = nullptr;
    if (content == nullptr || *content == '\0')
        return 0;
    uint64_t rc = instcomm_split_string(content, "\n", count, list);
    if (rc != 0)
        ICU_ERR("ERROR: failed to split string %s\n", content);
    return rc;
}

} // namespace

extern "C" uint64_t instcomm_take_snapshot(const char *dir, const char *snapshot_file)
{
    if (dir == nullptr || snapshot_file == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    // This test comes before the command because the command deletes the old snapshot before it
    // tries to enter the directory. With a missing directory, an existing snapshot therefore stays
    // intact.
    if (access(dir, F_OK) != 0) {
        ICU_ERR("WARNING: couldn't access dir_name(%s) passed for snapshot(%s): %s\n", dir, snapshot_file,
                strerror(errno));
        return ALL_ONES;
    }
    // The file gets the time in epoch seconds as its first line, then sorted paths relative to
    // dir, such as "./bin/x". The time is written before the cd and the paths after it, so
    // snapshot_file must be absolute: a relative name would point to two different files.
    std::string f = swd::shell_quote(snapshot_file);
    std::string d = swd::shell_quote(dir);
    // pipefail: a find that fails part way is a failed snapshot, not a
    // shorter list.
    const std::string cmd = swd::bash_pipefail("rm -f -- " + f + ";echo $(date +%s) > " + f + ";cd -- " + d +
                                               " && find . -type f | sort -u >> " + f);
    uint64_t rc = inst_runcmd_outbuff(nullptr, 0, "%s", cmd.c_str());
    if (rc != 0)
        ICU_ERR("ERROR: failed to take snapshot\n");
    return rc;
}

extern "C" uint64_t instcomm_compute_snapshot_diff(const char *snap1, const char *snap2, const char *script_arg,
                                                   char ***deleted, uint32_t *deleted_count, char ***changed,
                                                   uint32_t *changed_count)
{
    if (snap1 == nullptr || snap2 == nullptr || script_arg == nullptr || deleted == nullptr ||
        deleted_count == nullptr || changed == nullptr || changed_count == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    if (access(snap1, F_OK) != 0) {
        ICU_ERR("ERROR: couldn't access on snapshot1(%s):(%s)\n", snap1, strerror(errno));
        return ALL_ONES;
    }
    if (access(snap2, F_OK) != 0) {
        ICU_ERR("ERROR: couldn't access on snapshot2(%s):(%s)\n", snap2, strerror(errno));
        return ALL_ONES;
    }
    const std::string changed_file = swd::root_path("/install/changed_file_list");
    const std::string deleted_file = swd::root_path("/install/deleted_file_list");

    // What the script prints goes to the log only; its lists come in files.
    uint64_t rc = inst_runcmd_outbuff(nullptr, 0, "%s compute_changed_and_deleted_files %s %s %s %s %s 2>&1",
                                      swd::swtasks_sh_source().c_str(), swd::shell_quote(snap1).c_str(),
                                      swd::shell_quote(snap2).c_str(), swd::shell_quote(script_arg).c_str(),
                                      swd::shell_quote(changed_file).c_str(), swd::shell_quote(deleted_file).c_str());
    if (rc != 0)
        ICU_ERR("ERROR: failed to compute changed_and_deleted_files\n");

    char *content_changed = nullptr, *content_deleted = nullptr;
    uint32_t n_changed = 0, n_deleted = 0;
    char **l_changed = nullptr, **l_deleted = nullptr;
    // Each further step runs only while rc is 0, so a failure falls through to the shared cleanup
    // at the end and the first error code is the one returned.
    if (rc == 0) {
        rc = instcomm_get_file_content_into_string(changed_file.c_str(), &content_changed);
        if (rc != 0)
            ICU_ERR("ERROR: failed to get file content 1 into string\n");
    }
    if (rc == 0) {
        rc = instcomm_get_file_content_into_string(deleted_file.c_str(), &content_deleted);
        if (rc != 0)
            ICU_ERR("ERROR: failed to get file content 2 into string\n");
    }
    if (rc == 0) {
        ICU_LOG("INFO: file_content_1 is %s\n", content_changed);
        ICU_LOG("INFO: file_content_2 is %s\n", content_deleted);
        rc = lines_of(content_changed, &n_changed, &l_changed);
        if (rc == 0)
            rc = lines_of(content_deleted, &n_deleted, &l_deleted);
    }
    // The caller's variables are written only when both lists are complete, and the caller then
    // owns them. If the second split fails, the first list is released in the other branch.
    if (rc == 0) {
        *deleted = l_deleted;
        *deleted_count = n_deleted;
        *changed = l_changed;
        *changed_count = n_changed;
    } else {
        inst_free_string_list(n_changed, &l_changed);
        inst_free_string_list(n_deleted, &l_deleted);
    }
    free(content_changed);
    free(content_deleted);
    // The list files are removed after a failure too, so that a later call cannot read old
    // results. A file that the script never created is no reason for a warning.
    for (const std::string *f : {&changed_file, &deleted_file}) {
        if (unlink(f->c_str()) != 0 && errno != ENOENT)
            ICU_ERR("WARNING: failed to unlink %s(%s)\n", f->c_str(), strerror(errno));
    }
    return rc;
}
