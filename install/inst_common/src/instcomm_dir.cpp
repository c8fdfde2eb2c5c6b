// Directories: listing, the largest file, and removing trees.
#include "icu_internal.h"
#include "inst_err_str.h"
#include "inst_string_list.h"
#include "instcomm_file.h"
#include "swd/cptr.hpp"
#include "swd/rc.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// These equal EINVAL, EIO and ENOMEM on Linux. instcomm_orcdir returns them as plain integers,
// without the facility part that the 64-bit codes carry.
constexpr int ORC_EINVAL = 22;
constexpr int ORC_EIO = 5;
constexpr int ORC_ENOMEM = 12;

// Hands a vector of heap strings over as a string list of exactly its size;
// frees them when the array cannot be made.
bool hand_over(std::vector<char *> &items, uint32_t *count, char ***list)
{
    if (items.empty()) {
        *count = 0;
        *list = nullptr;
        return true;
    }
    // The strings themselves are not copied: the array takes over the pointers, and with them the
    // duty to free the strings goes to the caller.
    auto **arr = static_cast<char **>(malloc(items.size() * sizeof(char *)));
    if (arr == nullptr) {
        for (char *s : items)
            free(s);
        items.clear();
        return false;
    }
    std::memcpy(arr, items.data(), items.size() * sizeof(char *));
    *count = static_cast<uint32_t>(items.size());
    *list = arr;
    // Emptying the vector drops its pointers to strings that now belong to the caller, so a later
    // free_all on it cannot free them a second time.
    items.clear();
    return true;
}

void free_all(std::vector<char *> &items)
{
    for (char *s : items)
        free(s);
    items.clear();
}

// State of one removal walk (nftw passes no user data).
thread_local const char *t_walk_top = nullptr;
thread_local bool t_walk_keep_top = false;
thread_local int t_walk_errno = 0;

// Called by nftw for each entry. A return of 0 lets the walk go on; the 1 returned on failure
// stops it at once and becomes the result of nftw.
int remove_entry(const char *path, const struct stat *, int type, struct FTW *)
{
    // When the top is to be kept it is passed over here. In depth-first order it is reported last,
    // when its contents have already been removed.
    if (t_walk_keep_top && std::strcmp(path, t_walk_top) == 0)
        return 0;
    int rc = (type == FTW_DP || type == FTW_D) ? rmdir(path) : unlink(path);
    if (rc != 0) {
        t_walk_errno = errno;
        // An entry that has disappeared in the meantime is not logged here, but it still ends the
        // walk as a failure with ENOENT.
        if (errno != ENOENT)
            ICU_ERR("Failed to remove %s as part of ftw: %s\n", path, strerror(errno));
        return 1;
    }
    return 0;
}

uint64_t remove_tree(const char *path, bool keep_top)
{
    // The state is per thread, so walks in different threads do not disturb each other. It is set
    // anew before each walk, and the top pointer is borrowed from the caller for the length of the
    // walk.
    t_walk_top = path;
    t_walk_keep_top = keep_top;
    t_walk_errno = 0;
    // Depth first, children before their directory; links are removed, not
    // followed.
    int rc = nftw(path, remove_entry, 64, FTW_DEPTH | FTW_PHYS);
    if (rc != 0) {
        // An errno saved by remove_entry names the real cause, since later calls may have changed
        // errno. If none was saved, nftw itself failed and its own errno is used.
        int e = t_walk_errno != 0 ? t_walk_errno : errno;
        ICU_ERR("Failed to remove %s: %s", path, strerror(e));
        return swd::rc_errno(RC_FAC_INSTLIB, e);
    }
    return 0;
}

} // namespace

extern "C" int instcomm_orcdir(const char *dir, uint32_t *count, char ***list)
{
    if (dir == nullptr || count == nullptr || list == nullptr) {
        ICU_ERR("Invalid argument(s) passed to function %s\n", "instcomm_orcdir");
        return ORC_EINVAL;
    }
    struct stat st;
    // stat follows links, so a link to a directory is accepted. A path that cannot be examined and
    // one that is not a directory both give ORC_EINVAL.
    if (stat(dir, &st) != 0) {
        ICU_ERR("Can't orcdir '%s' (errno=%d): Can't stat path parameter: %s\n", dir, errno, strerror(errno));
        return ORC_EINVAL;
    }
    if (!S_ISDIR(st.st_mode)) {
        ICU_ERR("Can't orcdir '%s': Not a directory\n", dir);
        return ORC_EINVAL;
    }
    swd::DirPtr d(opendir(dir));
    if (!d) {
        ICU_ERR("Can't orcdir '%s' (errno=%d): Can't opendir: %s\n", dir, errno, strerror(errno));
        return ORC_EIO;
    }
    // Room for 1024 names to begin with, and 512 more each time it runs out: the 1025th name
    // raises it to 1536 and the 1537th to 2048. The unused slots are not trimmed and no NULL marks
    // the end, so readers must go by the count.
    uint32_t slots = 1024, n = 0;
    auto **arr = static_cast<char **>(calloc(slots, sizeof(char *)));
    if (arr == nullptr) {
        ICU_ERR("Failed to create path stack for '%s': no enough memory space\n", dir);
        return ORC_ENOMEM;
    }
    // Frees the first n strings and the array. This is right at each point of failure because n
    // goes up only after a name has been copied.
    auto fail = [&](int code) {
        for (uint32_t i = 0; i < n; ++i)
            free(arr[i]);
        free(arr);
        return code;
    };
    for (;;) {
        // readdir returns NULL both at the end and on an error, and only errno tells them apart.
        // It has to be cleared before each call, or an old value would turn a normal end into a
        // failure.
        errno = 0;
        struct dirent *e = readdir(d.get());
        if (e == nullptr) {
            if (errno != 0) {
                ICU_ERR("Can't orcdir '%s' (errno=%d): Can't readdir: %s\n", dir, errno, strerror(errno));
                return fail(ORC_EIO);
            }
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0 || std::strcmp(e->d_name, ".CC") == 0)
            continue;
        if (n == slots) {
            // The result goes into its own variable because a failed realloc leaves the old array
            // in place, and fail still has to free it.
            auto **grown = static_cast<char **>(realloc(arr, (slots + 512) * sizeof(char *)));
            if (grown == nullptr) {
                ICU_ERR("Failed to expand path stack to %u elements for path %s: no enough memory space\n", slots + 512,
                        dir);
                return fail(ORC_ENOMEM);
            }
            arr = grown;
            slots += 512;
        }
        arr[n] = strdup(e->d_name);
        if (arr[n] == nullptr) {
            ICU_ERR("Failed to copy sub_path '%s': no enough memory space\n", e->d_name);
            return fail(ORC_ENOMEM);
        }
        ++n;
    }
    // release() takes the handle away from its owner first, so the directory is not closed twice.
    // A failed close is logged, and the names already read are still returned.
    if (closedir(d.release()) != 0)
        ICU_ERR("While orcdir '%s': Closedir failed (errno=%d): %s\n", dir, errno, strerror(errno));
    *count = n;
    *list = arr;
    return 0;
}

extern "C" uint64_t instcomm_get_file_list_from_dir(const char *dir, uint32_t *count, char ***list, char **err_str)
{
    swd::ErrText err(err_str);
    if (dir == nullptr || count == nullptr || list == nullptr) {
        inst_err_str_add_error(err.own(), "Hit an unexpected NULL pointer while igetting file list from directory\n");
        return RC_INSTLIB_NULL_ARG;
    }
    swd::DirPtr d(opendir(dir));
    if (!d) {
        int e = errno;
        ICU_ERR("%s: failed to opendir %s: %d(%s)\n", "instcomm_get_file_list_from_dir", dir, e, strerror(e));
        inst_err_str_add_error(err.own(), "Failed to opendir() %s (%s)\n", dir, strerror(e));
        // This returns the bare errno, for example 2 for a missing directory, where other failures
        // of this function give a code of the library.
        return static_cast<uint64_t>(e);
    }
    std::vector<char *> files;
    while (struct dirent *e = readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        std::string full = std::string(dir) + "/" + e->d_name;
        uint32_t regular = 0;
        uint64_t rc = instcomm_check_regular_file(full.c_str(), &regular, err.own());
        // One entry that cannot be checked fails the whole call, and the paths gathered so far are
        // freed, so the caller does not get a partial list.
        if (rc != 0) {
            ICU_ERR("%s: failed to check file %s: rc=%ld\n", "instcomm_get_file_list_from_dir", full.c_str(),
                    static_cast<long>(rc));
            inst_err_str_add_error(err.own(), "Failed to get file information for  %s\n", full.c_str());
            free_all(files);
            return rc;
        }
        // Entries that are not regular files are left out, and subdirectories are not entered.
        if (!regular)
            continue;
        char *copy = strdup(full.c_str());
        if (copy == nullptr) {
            inst_err_str_add_error(err.own(), "Failed to allocate memory\n");
            free_all(files);
            return RC_INSTLIB_NOMEM;
        }
        files.push_back(copy);
    }
    if (closedir(d.release()) != 0)
        ICU_ERR("%s: failed to closedir %s: %d(%s), ignore the error.\n", "instcomm_get_file_list_from_dir", dir, errno,
                strerror(errno));
    // hand_over has already freed the strings when it fails, so free_all is not needed on this
    // path.
    if (!hand_over(files, count, list)) {
        inst_err_str_add_error(err.own(), "Failed to allocate memory\n");
        return RC_INSTLIB_NOMEM;
    }
    return 0;
}

extern "C" uint64_t instcomm_list_file_in_dir_matching_pattern(const char *dir, const char *pattern, uint32_t *count,
                                                               char ***list)
{
    if (dir == nullptr) {
        ICU_ERR("ERROR: path is NULL \n");
        return RC_INSTLIB_NULL_ARG;
    }
    if (count == nullptr) {
        ICU_ERR("ERROR: listcount is NULL \n");
        return RC_INSTLIB_NULL_ARG;
    }
    if (list == nullptr) {
        ICU_ERR("ERROR: outlist is NULL \n");
        return RC_INSTLIB_NULL_ARG;
    }
    uint32_t n = 0;
    char **all = nullptr;
    char *err = nullptr;
    uint64_t rc = instcomm_get_file_list_from_dir(dir, &n, &all, &err);
    free(err);
    if (rc != 0) {
        ICU_ERR("%s: failed to get file list from directory %s: rc=%ld\n", "instcomm_list_file_in_dir_matching_pattern",
                dir, static_cast<long>(rc));
        return rc;
    }
    // Without a pattern the list is passed on untouched, with full paths, and is NULL when there
    // are no files. With a pattern the caller gets bare names in an array that is not NULL.
    if (pattern == nullptr) {
        *count = n;
        *list = all;
        return 0;
    }
    auto **kept = static_cast<char **>(calloc(n > 0 ? n : 1, sizeof(char *)));
    if (kept == nullptr) {
        ICU_ERR("ERROR: final_list mem allocation failed\n");
        inst_free_string_list(n, &all);
        return ORC_ENOMEM;
    }
    uint32_t k = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // The pattern is a plain piece of text, so a star stands for itself. It is looked for in
        // the full path, directory included: "lib" matches each file listed from /usr/lib.
        if (std::strstr(all[i], pattern) == nullptr)
            continue;
        kept[k] = strdup(instcomm_get_file_basename(all[i]));
        if (kept[k] != nullptr)
            ++k;
    }
    inst_free_string_list(n, &all);
    *count = k;
    *list = kept;
    return 0;
}

extern "C" uint64_t instcomm_retrieve_largest_file(const char *dir, size_t size, char *buf)
{
    swd::DirPtr d(dir != nullptr ? opendir(dir) : nullptr);
    if (!d) {
        ICU_ERR("Cannot open directory: %s.Errno: %d\n", dir != nullptr ? dir : "(null)", errno);
        return ~0ULL;
    }
    // The buffer starts out empty so that the caller can tell the cases apart: a result of 0 with
    // a name means an empty file, and 0 without one means no regular file was found. A directory
    // that cannot be opened gives the largest 64-bit value.
    if (buf != nullptr && size > 0)
        buf[0] = '\0';
    uint64_t largest = 0;
    bool any = false;
    while (struct dirent *e = readdir(d.get())) {
        struct stat st;
        // The lookup is relative to the open directory, so no path has to be built. Links are not
        // followed and so do not count as regular files.
        if (fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        uint64_t sz = static_cast<uint64_t>(st.st_size);
        // The flag lets a first file of size 0 be recorded, which the size comparison alone would
        // miss. Of equal sizes the first one met stays: 5, 9, 9 gives the second file.
        if (!any || sz > largest) {
            any = true;
            largest = sz;
            if (buf != nullptr && size > 0)
                snprintf(buf, size, "%s", e->d_name);
        }
    }
    return largest;
}

extern "C" uint64_t instcomm_remove(const char *path)
{
    if (path == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    ICU_LOG("Remove all files from %s \n", path);
    struct stat st;
    // A path that is not there counts as already removed. lstat looks at the link itself, so a
    // link whose target is gone is still found and deleted.
    if (lstat(path, &st) != 0)
        return 0;
    return remove_tree(path, false);
}

extern "C" uint64_t instcomm_clear_dir_content(const char *dir)
{
    if (dir == nullptr) {
        ICU_ERR("ERROR: Dir to clear is not specified\n");
        return RC_INSTLIB_NULL_ARG;
    }
    ICU_LOG("Remove all the files from %s \n", dir);
    struct stat st;
    if (lstat(dir, &st) != 0)
        return 0;
    return remove_tree(dir, true);
}

extern "C" uint32_t instcomm_clean_dir(const char *dir)
{
    if (dir == nullptr) {
        ICU_ERR("NULL pointer passed for path\n");
        return 2;
    }
    struct stat st;
    if (stat(dir, &st) != 0)
        return 0;
    // The result is not checked here. If the old directory could not be removed, mkdir finds it
    // still in place and the call returns 0xFFFFFFFF, without a message from this function for
    // EEXIST.
    instcomm_remove(dir);
    // The directory is made anew, not emptied, so its former owner and mode are lost. A directory
    // that did not exist at the start is not created: the call has already returned 0 by then.
    if (mkdir(dir, 0644) != 0) {
        if (errno != EEXIST)
            ICU_ERR("Failed create dir %s\n", dir);
        return 0xFFFFFFFFu;
    }
    return 0;
}
