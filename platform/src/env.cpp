/*
 * Reads and changes environment variables under one mutex shared by the readers and the setter; an
 * empty value counts as unset only for env_or.
 */
#include "swd/env.hpp"

#include <cstdlib>
#include <mutex>

namespace
{
std::mutex &env_lock()
{
    static std::mutex m;
    return m;
}
} // namespace

std::optional<std::string> swd::env(const char *name)
{
    std::lock_guard lk(env_lock());
    const char *v = std::getenv(name);
    if (v == nullptr)
        return std::nullopt;
    // Copied while the lock is held, since a later setenv may invalidate the pointer from getenv.
    return std::string(v);
}

std::string swd::env_or(const char *name, const std::string &fallback)
{
    std::optional<std::string> v = env(name);
    return v && !v->empty() ? *v : fallback;
}

void swd::set_env(const char *name, const std::optional<std::string> &value)
{
    std::lock_guard lk(env_lock());
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}
