// Helpers of the input-file tests: a node root with the script stand-ins,
// the platform's tools first on PATH, the packaging format, the install log,
// test packages, and what mounting an image needs.
#pragma once

#include "input_fixture.h"
#include "install_test_util.h"
#include "instcomm_arch.h"
#include "instcomm_rpm_cache.h"
#include "needs.h"
#include "node_test.h"
#include "rpm_fixture.h"
#include "swd_test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace inputtest
{

using swdtest::contains;
using swdtest::platform_bin;
using swdtest::ScopedFormat;
using swdtest::str;

// A node root (router plane, or with the administration plane's view) with
// the platform's tools first on PATH and the new packaging format.
class InputTest : public swdtest::NodeTest
{
  protected:
    explicit InputTest(bool admin_plane = false, bool new_fmt = true) : NodeTest(new_fmt, admin_plane) {}

    // A package of the new packaging format named by its main fields.
    std::string rpm(const std::string &name, const std::string &version = "1.0", const std::string &release = "r1",
                    const std::string &type = "PACKAGE", const std::string &restart = "dependent") const
    {
        swdtest::PkgRecipe r;
        r.name = name;
        r.version = version;
        r.release = release;
        r.type = type;
        r.restart = restart;
        return NodeTest::rpm(r);
    }
};

// The mounts of the machine below a directory.
inline std::string mounts_below(const std::string &dir)
{
    std::ifstream in("/proc/self/mounts");
    std::string line, found;
    while (std::getline(in, line))
        if (contains(line, " " + dir))
            found += line + "\n";
    return found;
}

} // namespace inputtest
