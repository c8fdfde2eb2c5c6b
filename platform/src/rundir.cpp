// The router's run directory (rundir.h).
#include "rundir.h"

#include "noderoot.h"
#include "platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace
{

// Creates every missing directory of `path`: those above `shared_from`
// characters with mode 0755, the run directory and below with mode 1777 (the
// sticky bit keeps users from removing each other's entries).
bool make_dirs(const std::string &path, size_t shared_from)
{
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        size_t next = path.find('/', pos + 1);
        cur = path.substr(0, next);
        pos = next;
        if (cur.empty() || cur == "/")
            continue;
        struct stat st {
        };
        if (stat(cur.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return false;
            }
            continue;
        }
        mode_t mode = cur.size() >= shared_from ? 01777 : 0755;
        if (mkdir(cur.c_str(), mode) != 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        chmod(cur.c_str(), mode); // mkdir's mode went through the umask
    }
    return true;
}

} // namespace

std::string swd::run_dir(const std::string &sub)
{
    std::string base;
    const char *env = getenv("SWDEPLOY_RUN_DIR");
    if (env && *env == '/') {
        base = env;
    } else {
        uint32_t router = platform_get_router_number();
        base = swd::root_path("/run/swdeployd/" + std::to_string(router == 0 ? 1 : router));
    }
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    std::string path = sub.empty() ? base : base + "/" + sub;
    if (sub.find("..") != std::string::npos || (!sub.empty() && sub.front() == '/')) {
        errno = EINVAL;
        return "";
    }
    if (!make_dirs(path, base.size()))
        return "";
    return path;
}

extern "C" char *rundir_path(char *out, size_t n, const char *sub)
{
    if (out == nullptr || n == 0) {
        errno = EINVAL;
        return nullptr;
    }
    std::string p = swd::run_dir(sub ? sub : "");
    if (p.empty())
        return nullptr;
    if (p.size() + 1 > n) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    std::memcpy(out, p.c_str(), p.size() + 1);
    return out;
}
