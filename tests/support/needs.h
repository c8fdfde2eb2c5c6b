// What a test needs from the machine (a tool on PATH, a device). Where it is
// missing, SWD_NEEDS skips the test on a developer's machine but fails it in
// CI (CI=true in the environment): CI installs everything the tests need
// (tools/deps), so a skip there would let the run pass without the test.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace swdtest
{

inline bool in_ci()
{
    const char *ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

// True when an executable of that name is in a directory of PATH.
inline bool on_path(const std::string &tool)
{
    const char *path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    while (true) {
        size_t colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (access(((dir.empty() ? "." : dir) + "/" + tool).c_str(), X_OK) == 0)
            return true;
        if (colon == std::string_view::npos)
            return false;
        rest.remove_prefix(colon + 1);
    }
}

// What is missing for mounting an image through the mount front (FUSE), or
// "" when nothing is.
inline std::string image_mount_missing()
{
    std::string missing;
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        missing += "/dev/fuse (read and write) ";
    if (!on_path("fuseiso"))
        missing += "fuseiso on PATH ";
    if (!missing.empty())
        missing.pop_back();
    return missing;
}

} // namespace swdtest

// Skips the test (fails it under CI=true) when `missing` (a description of
// what is missing, "" for nothing) is not empty. Use in a test body or SetUp.
#define SWD_NEEDS(missing)                                                                                             \
    do {                                                                                                               \
        const std::string swd_missing_ = (missing);                                                                    \
        if (!swd_missing_.empty()) {                                                                                   \
            if (::swdtest::in_ci())                                                                                    \
                GTEST_FAIL() << "CI=true and this test cannot run: missing " << swd_missing_;                          \
            else                                                                                                       \
                GTEST_SKIP() << "missing here: " << swd_missing_;                                                      \
        }                                                                                                              \
    } while (0)
