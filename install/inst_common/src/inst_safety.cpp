// Marker files, the root-only scratch directory and its files and directories.
#include "inst_safety.h"

#include "icu_internal.h"
#include "noderoot.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Quotes words for the shell, checks marker files, and makes and opens scratch files. The scratch
// functions first pass through safe_scratch_dir, directly or by way of inst_scratch_dir, so the
// directory is made or checked again on each call and no state is kept between calls. Paths are
// put under the node root before use. Results reach C callers through copy_out, which delivers a
// whole text or an empty one.
constexpr const char *SCRATCH_DIR = "/var/run/swdeploy";

// The terminator counts towards n: with n = 4, "abc" fits and "abcd" leaves "". A text is never
// cut, because a cut path would name another file.
bool copy_out(const std::string &s, char *out, size_t n)
{
    if (out == nullptr || n == 0)
        return false;
    if (s.size() + 1 > n) {
        out[0] = '\0';
        return false;
    }
    std::memcpy(out, s.c_str(), s.size() + 1);
    return true;
}

// For "/var/run/swdeploy" this makes "/var" and "/var/run"; the last part is left to the caller.
// Results are ignored because existing parents fail with EEXIST, and a parent that is really
// missing makes the caller's own mkdir fail.
void make_parents(const std::string &path)
{
    for (size_t pos = 1; pos < path.size(); ++pos) {
        if (path[pos] == '/')
            mkdir(path.substr(0, pos).c_str(), 0755);
    }
}

} // namespace

namespace
{

// The scratch directory, made when missing ("" when it cannot be made safe).
std::string safe_scratch_dir()
{
    std::string dir = swd::root_path(SCRATCH_DIR);
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        make_parents(dir);
        // EEXIST means another process made the entry since the first lstat; the second lstat then
        // fetches what is there for the checks below.
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return {};
        if (lstat(dir.c_str(), &st) != 0)
            return {};
    }
    // Since st comes from lstat, a symbolic link fails the directory test even when it points to a
    // directory.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return {};
    if ((st.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0)
        return {};
    return dir;
}

} // namespace

extern "C" char *inst_shell_quote(const char *word, char *out, size_t n)
{
    if (word == nullptr) {
        if (out != nullptr && n > 0)
            out[0] = '\0';
        return nullptr;
    }
    return copy_out(swd::shell_quote(word), out, n) ? out : nullptr;
}

extern "C" char *inst_shell_quote_dup(const char *word)
{
    if (word == nullptr)
        return nullptr;
    return strdup(swd::shell_quote(word).c_str());
}

extern "C" int inst_marker_exists(const char *abs_path)
{
    if (abs_path == nullptr)
        return 0;
    struct stat st;
    if (lstat(swd::root_path(abs_path).c_str(), &st) != 0)
        return 0;
    return S_ISREG(st.st_mode) && st.st_uid == 0 ? 1 : 0;
}

extern "C" uint64_t inst_scratch_dir(char *out, size_t n)
{
    if (out == nullptr)
        return RC_INSTLIB_NULL_ARG;
    std::string dir = safe_scratch_dir();
    if (dir.empty() || !copy_out(dir, out, n))
        return RC_INSTLIB_OPEN_FAILED;
    return 0;
}

extern "C" int inst_scratch_mkstemp(const char *prefix, char *path_out, size_t n)
{
    if (prefix == nullptr || path_out == nullptr)
        return -1;
    std::string dir = safe_scratch_dir();
    if (dir.empty())
        return -1;
    std::string tmpl = dir + "/" + prefix + ".XXXXXX";
    if (!copy_out(tmpl, path_out, n))
        return -1;
    // mkostemp replaces the X characters inside path_out itself, so the full template has to be
    // there first.
    return mkostemp(path_out, O_CLOEXEC);
}

extern "C" int inst_scratch_mkdtemp(const char *prefix, char *path_out, size_t n)
{
    if (prefix == nullptr || path_out == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::string dir = swd::scratch_dir();
    if (dir.empty()) {
        errno = EACCES;
        return -1;
    }
    if (!copy_out(dir + "/" + prefix + ".XXXXXX", path_out, n)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return mkdtemp(path_out) != nullptr ? 0 : -1;
}

extern "C" int inst_scratch_open(const char *name, int flags, mode_t mode)
{
    if (name == nullptr || std::strchr(name, '/') != nullptr)
        return -1;
    std::string dir = safe_scratch_dir();
    if (dir.empty())
        return -1;
    // The name holds no slash, so it cannot lead into another directory; ".." passes that test but
    // is a directory, which the check below refuses.
    int fd = open((dir + "/" + name).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // errno is set after close, which may change it.
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

extern "C" int inst_cmd_carries_secret(const char *cmd)
{
    return cmd != nullptr && std::strstr(cmd, "swfetch.sh") != nullptr ? 1 : 0;
}
