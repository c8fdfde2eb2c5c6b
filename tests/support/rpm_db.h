// Installs test packages into the current node root's rpm database with the
// real rpm, through the platform's rpm front (which applies the root).
#pragma once

#include "rpm_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace swdtest
{

inline void install_rpms(const std::vector<std::string> &files)
{
    std::vector<std::string> argv{std::string(SWD_BUILD_DIR) + "/platform-bin/rpm", "-i", "--nodeps"};
    argv.insert(argv.end(), files.begin(), files.end());
    std::string out;
    ASSERT_EQ(swdfixture::run_argv(argv, &out), 0) << out;
}

} // namespace swdtest
