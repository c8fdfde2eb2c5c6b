// Helpers of the common-library tests: the install log of the test process
// and the install script under the test's node root.
#pragma once

#include "swd_test_support.h"

#include <cerrno>
#include <filesystem>
#include <string>

namespace swctest
{

// The install log of this process under the current node root.
inline std::string log_path(const swdtest::TempRoot &root)
{
    return root.path("/var/log/install//") + program_invocation_short_name + ".log";
}

inline std::string read_log(const swdtest::TempRoot &root)
{
    return swdtest::read_file(log_path(root));
}

// Puts the stand-in install script at <root>/pkg/bin/swtasks.sh.
inline void install_swtasks(const swdtest::TempRoot &root)
{
    swdtest::make_dirs(root.path("/pkg/bin"));
    std::filesystem::create_symlink(std::string(SWD_SOURCE_DIR) + "/platform/scripts/pkg/bin/swtasks.sh",
                                    root.path("/pkg/bin/swtasks.sh"));
}

inline bool contains(const std::string &hay, const std::string &needle)
{
    return hay.find(needle) != std::string::npos;
}

} // namespace swctest
