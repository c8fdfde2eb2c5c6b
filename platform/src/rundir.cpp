// The router's run directory (rundir.h).
#include "rundir.h"

#include "noderoot.h"
#include "platform.h"
#include "swd/env.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// Creates every missing directory of `path`: those above `base_len`
// characters with mode 0755; the run directory and those below it belong to
// this user with mode 0750, so that no other user may plant a file, a link
// or a socket there. An existing run directory or directory below it must be
// a directory (not a link) of root or of this user.
bool make_dirs(const std::string &path, size_t base_len)
{
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        size_t next = path.find('/', pos + 1);
        cur = path.substr(0, next);
        pos = next;
        if (cur.empty() || cur == "/")
            continue;
        const bool ours = cur.size() >= base_len;
        struct stat st {
        };
        if ((ours ? lstat(cur.c_str(), &st) : stat(cur.c_str(), &st)) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
                return false;
            }
            if (ours && st.st_uid != 0 && st.st_uid != geteuid()) {
                errno = EPERM;
                return false;
            }
            continue;
        }
        mode_t mode = ours ? 0750 : 0755;
        if (mkdir(cur.c_str(), mode) != 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        chmod(cur.c_str(), mode); // mkdir's mode went through the umask
        // The install group's members' commands reach the daemon's sockets;
        // a maker outside that group keeps its own.
        gid_t gid = 0;
        if (ours && swd::install_group(&gid))
            (void)!chown(cur.c_str(), static_cast<uid_t>(-1), gid);
    }
    return true;
}

} // namespace

std::string swd::run_dir(const std::string &sub)
{
    std::string base = swd::env_or("SWDEPLOY_RUN_DIR");
    if (base.empty() || base.front() != '/') {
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

bool swd::install_group(gid_t *gid)
{
    const std::string name = swd::env_or("SWDEPLOY_INSTALL_GROUP", "swdeploy");
    group gr{}, *res = nullptr;
    std::vector<char> buf(16384);
    if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &res) != 0 || res == nullptr)
        return false;
    *gid = gr.gr_gid;
    return true;
}

bool swd::install_peer_authorised(uid_t uid)
{
    if (uid == 0 || uid == geteuid())
        return true;
    gid_t install_gid = 0;
    if (!install_group(&install_gid))
        return false;
    passwd pw{}, *res = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr)
        return false;
    int n = 64;
    std::vector<gid_t> groups(n);
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
        groups.resize(n);
        if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0)
            return false;
    }
    for (int i = 0; i < n; ++i)
        if (groups[i] == install_gid)
            return true;
    return false;
}

int swd::make_run_dir(const std::string &base, const std::string &sub)
{
    if (base.empty() || base[0] != '/' || sub.find("..") != std::string::npos || (!sub.empty() && sub[0] == '/'))
        return EINVAL;
    return make_dirs(sub.empty() ? base : base + "/" + sub, base.size()) ? 0 : errno;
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
