// Parent directories of a path and symbolic links of the install view.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ldpath_fs.h"
#include "ldpath_internal.h"
#include "swd/rc.hpp"

namespace
{

constexpr size_t kMaxPath = 4097;

// A new link to target beside link_path under a fresh temporary name, then
// renamed over link_path, so the path always names either the old or the new
// link. Returns 0 or the errno of the failed call.
int replace_link(const char *target, const std::string &link_path)
{
    static std::atomic<unsigned> seq{0};
    size_t slash = link_path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : link_path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? link_path : link_path.substr(slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string tmp = dir + "." + base + ".lnk" + std::to_string(getpid()) + "." + std::to_string(seq++);
        if (symlink(target, tmp.c_str()) != 0) {
            if (errno == EEXIST)
                continue;
            return errno;
        }
        if (rename(tmp.c_str(), link_path.c_str()) != 0) {
            int err = errno;
            unlink(tmp.c_str());
            return err;
        }
        return 0;
    }
    return EEXIST;
}

} // namespace

extern "C" LDPATH_API int32_t instcomm_create_filepath_dirs(const char *path)
{
    static constexpr char kOp[] = "instcomm_create_filepath_dirs";
    return ldpath::no_throw(
        [&]() -> int32_t {
            if (path == nullptr)
                return 0;
            size_t len = strnlen(path, kMaxPath + 1);
            if (len > kMaxPath)
                return -1; // refused rather than cut: a cut path names other directories
            std::string copy(path, len);
            size_t pos = copy.find_first_not_of('/');
            if (pos == std::string::npos)
                return 0;
            // Every component followed by a '/' is a parent directory; the last one
            // is the file's own name.
            for (size_t end = copy.find('/', pos); end != std::string::npos; end = copy.find('/', pos)) {
                std::string component = copy.substr(pos, end - pos);
                pos = end + 1;
                if (component.empty() || component == "." || component == "..")
                    continue;
                std::string prefix = copy.substr(0, end);
                struct stat st = {};
                bool make = false;
                if (lstat(prefix.c_str(), &st) != 0) {
                    make = true;
                } else if (S_ISDIR(st.st_mode)) {
                    LDP_DBG(0, "directory\n\n");
                } else if (S_ISLNK(st.st_mode)) {
                    // A link that leads to a directory serves as one; only a dangling
                    // link, or one to something else, gives way to a real directory.
                    struct stat target = {};
                    if (stat(prefix.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
                        LDP_DBG(0, "directory\n\n");
                    } else {
                        LDP_DBG(0, "symlink\n\n");
                        unlink(prefix.c_str());
                        make = true;
                    }
                } else {
                    LDP_DBG(0, "unknown?\n\n");
                }
                if (make && mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
                    int err = errno;
                    LDP_DBG(0, "Error! Can't create directory %s: %s", prefix.c_str(), strerror(err));
                    return -1;
                }
            }
            return 0;
        },
        -1);
}

extern "C" LDPATH_API uint64_t inst_symlink(const char *target, const char *link_path)
{
    static constexpr char kOp[] = "inst_symlink";
    return ldpath::no_throw(
        [&]() -> uint64_t {
            if (target == nullptr || link_path == nullptr)
                return swd::rc_errno(RC_FAC_INSTLIB, EINVAL);
            int err = 0;
            if (symlink(target, link_path) == 0)
                return 0;
            err = errno;
            if (err == EEXIST) {
                // A directory at the link path stays; anything else is replaced.
                struct stat st = {};
                if (lstat(link_path, &st) == 0 && S_ISDIR(st.st_mode))
                    err = EEXIST;
                else
                    err = replace_link(target, link_path);
                if (err == 0)
                    return 0;
            }
            if (err == ENOENT && instcomm_create_filepath_dirs(link_path) == 0) {
                if (symlink(target, link_path) == 0)
                    return 0;
                err = errno;
                if (err == EEXIST) {
                    struct stat st = {};
                    if (!(lstat(link_path, &st) == 0 && S_ISDIR(st.st_mode)))
                        err = replace_link(target, link_path);
                    if (err == 0)
                        return 0;
                }
            }
            LDP_DBG(0, "Error! Can't create symlink from %s to %s: %s", target, link_path, strerror(err));
            return swd::rc_errno(RC_FAC_INSTLIB, err);
        },
        ldpath::kNoMem);
}
