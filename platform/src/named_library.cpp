/*
 * Reduces a library name from a record to a plain file name, tries up to three places for it and
 * remembers the dlopen handle. The handle is stored under the reduced name, so "a/libx.dll" and
 * "b/libx.so" share one entry. One mutex covers the lookup, the search and the store.
 */
#include "named_library.h"

#include "swd/env.hpp"

#include <cstdlib>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <unistd.h>

namespace swd
{

namespace
{

// The folder of libplatform itself, where the build puts every library.
std::string own_dir()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&open_named_library), &info) && info.dli_fname) {
        std::string p = info.dli_fname;
        auto slash = p.rfind('/');
        if (slash != std::string::npos)
            return p.substr(0, slash + 1);
    }
    return {};
}

std::mutex g_lock;
std::map<std::string, void *> &opened()
{
    static std::map<std::string, void *> m;
    return m;
}

} // namespace

std::string named_library_file(const char *libname)
{
    std::string s = libname;
    auto slash = s.rfind('/');
    if (slash != std::string::npos)
        s = s.substr(slash + 1);
    // The size test leaves a bare ".dll" as it is; "libx.dll" becomes "libx.so".
    if (s.size() > 4 && s.compare(s.size() - 4, 4, ".dll") == 0)
        s = s.substr(0, s.size() - 4) + ".so";
    return s;
}

void *open_named_library(const char *libname)
{
    if (libname == nullptr || *libname == '\0')
        return nullptr;
    std::string so = named_library_file(libname);
    if (so.empty() || so == "." || so == "..")
        return nullptr;
    std::lock_guard lk(g_lock);
    auto it = opened().find(so);
    if (it != opened().end())
        return it->second;
    std::string candidates[3];
    candidates[0] = own_dir() + so;
    if (std::string d = swd::env_or("SWDEPLOY_LIBDIR"); !d.empty())
        candidates[1] = d + "/" + so;
    candidates[2] = so;
    // An unset SWDEPLOY_LIBDIR leaves its candidate empty. The last one has no slash, so it skips
    // the access check and goes to the loader's search.
    for (const auto &c : candidates) {
        if (c.empty() || (c.find('/') != std::string::npos && access(c.c_str(), R_OK) != 0))
            continue;
        if (void *h = dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            opened()[so] = h;
            return h;
        }
    }
    // A failure is not remembered, so the next call searches again.
    return nullptr;
}

} // namespace swd
