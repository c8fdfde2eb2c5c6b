/*
 * Maps absolute paths under the root named by SWDEPLOY_ROOT, which is asked for again on each
 * call.
 */
#include "noderoot.h"

#include "swd/env.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Root from the environment without trailing slashes; "/" becomes "".
std::string current_root()
{
    std::string s = swd::env_or("SWDEPLOY_ROOT", "/");
    while (!s.empty() && s.back() == '/')
        s.pop_back();
    return s;
}

// Keeps the text behind the pointer from noderoot_get alive; that pointer holds until the same
// thread calls it again.
thread_local std::string t_root;

} // namespace

extern "C" const char *noderoot_get(void)
{
    t_root = current_root();
    return t_root.c_str();
}

std::string swd::root_path(std::string_view abs_path)
{
    std::string root = current_root();
    if (abs_path.empty() || abs_path.front() != '/' || root.empty())
        return std::string(abs_path);
    // A path already under the root is not prefixed twice. With root "/srv/a", "/srv/a/x" stays,
    // while "/srv/ab" becomes "/srv/a/srv/ab" because the character after the prefix is no slash.
    if (abs_path.substr(0, root.size()) == root && (abs_path.size() == root.size() || abs_path[root.size()] == '/'))
        return std::string(abs_path);
    return root + std::string(abs_path);
}

extern "C" char *noderoot_path(char *out, size_t n, const char *abs_path)
{
    if (out == nullptr || n == 0 || abs_path == nullptr)
        return nullptr;
    std::string p = swd::root_path(abs_path);
    if (p.size() + 1 > n) {
        out[0] = '\0';
        return nullptr;
    }
    std::memcpy(out, p.c_str(), p.size() + 1);
    return out;
}
