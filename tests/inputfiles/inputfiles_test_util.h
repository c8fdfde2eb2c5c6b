// Helpers of the input-file tests: a node root with the script stand-ins,
// the platform's tools first on PATH, the packaging format, the install log,
// test packages, and whether images can be mounted here.
#pragma once

#include "input_fixture.h"
#include "install_test_util.h"
#include "instcomm_arch.h"
#include "instcomm_rpm_cache.h"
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

inline std::string str(const char *s)
{
    return s != nullptr ? s : "NULL";
}

// True when this machine can mount an image through the mount front (FUSE).
inline bool can_mount_images()
{
    return access("/dev/fuse", R_OK | W_OK) == 0 && system("command -v fuseiso >/dev/null 2>&1") == 0;
}

// A node root (router plane, or with the administration plane's view) with
// the platform's tools first on PATH and the new packaging format.
class InputTest : public swdtest::RootedTest
{
  protected:
    explicit InputTest(bool admin_plane = false, bool new_fmt = true) : fmt_(new_fmt)
    {
        swdfixture::install_node_scripts(root.dir(), admin_plane);
        path_ = std::make_unique<swdtest::ScopedEnv>("PATH",
                                                     root.path("/fakebin") + ":" + platform_bin() + ":" +
                                                         (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    }
    ~InputTest() override { instcomm_rpm_cleanup_rpm_mdata_list(); }

    std::string log() const
    {
        return swdtest::read_file(root.path("/var/log/install//") + program_invocation_short_name + ".log");
    }
    // Puts an executable script first on PATH under the given name.
    void fake_tool(const std::string &name, const std::string &body) const
    {
        std::string p = root.path("/fakebin/" + name);
        swdtest::write_file(p, "#!/bin/bash\n" + body);
        chmod(p.c_str(), 0755);
    }

    // A package of the new packaging format with the system's own tags.
    std::string rpm(const std::string &name, const std::string &version = "1.0", const std::string &release = "r1",
                    const std::string &type = "PACKAGE", const std::string &restart = "dependent") const
    {
        swdfixture::RpmRecipe s;
        s.name = name;
        s.version = version;
        s.release = release;
        s.group = "YOSS-ZORV";
        s.files = {{"/opt/" + name + "/data.txt", name + "\n"}};
        s.tags = {{"SUPPCARDS", "RP,LC"},    {"VMTYPE", "zorv"},
                  {"PACKAGETYPE", type},     {"PACKAGEPRESENCE", "MANDATORY"},
                  {"RESTARTTYPE", restart},  {"PIPD", "PD"},
                  {"CARDTYPE", "rp"},        {"OSTRELAHW", "quilvane"},
                  {"Installmethod", "inst"}, {"ZORVRELEASE", "7.1"},
                  {"PARENTVERSION", "1.0"}};
        return swdfixture::build_rpm(s, root.path("/pkgs"));
    }

  private:
    ScopedFormat fmt_;
    std::unique_ptr<swdtest::ScopedEnv> path_;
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
