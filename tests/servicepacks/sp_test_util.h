// Helpers of the service-pack, signature, golden-ISO and peer tests: the
// install scripts under the test's node root, the router configuration, the
// packaging format, string lists and the install log.
#pragma once

#include "inst_string_list.h"
#include "instcomm_arch.h"
#include "install_test_util.h"
#include "swd_test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sptest
{

using Strings = std::vector<std::string>;

inline std::string scripts_dir()
{
    return std::string(SWD_SOURCE_DIR) + "/platform/scripts/pkg/bin";
}

using swdtest::contains;
using swdtest::platform_bin;
using swdtest::read_log;
using swdtest::ScopedFormat;
using swdtest::ToolPath;
using swdtest::write_script;

// Links the stand-in install scripts into <root>/pkg/bin and makes the
// directories every node has.
inline void install_scripts(const swdtest::TempRoot &root)
{
    for (const char *d : {"/pkg/bin", "/tmp", "/install/tmp", "/var/log/install"})
        swdtest::make_dirs(root.path(d));
    for (const char *s : {"swtasks.sh", "swtasks.py"})
        std::filesystem::create_symlink(scripts_dir() + "/" + s, root.path("/pkg/bin/") + s);
}

// A router configuration for the scope of the object: the platform name and
// the architectures of the two planes, plus extra [router] lines.
class RouterConf
{
  public:
    RouterConf(const swdtest::TempRoot &root, const std::string &tolv_archs, const std::string &zorv_archs,
               const std::string &extra = "")
    {
        // A new file each time: the platform reads a configuration again only
        // when the variable names another file.
        static int serial = 0;
        std::string path = root.path("/router-" + std::to_string(++serial) + ".conf");
        swdtest::write_file(path, "[router]\nplatform = quilvane\narchs.TOLV_SUPPORTED_ARCHS = " + tolv_archs +
                                      "\narchs.ZORV_SUPPORTED_ARCHS = " + zorv_archs + "\n" + extra);
        env_ = std::make_unique<swdtest::ScopedEnv>("SWDEPLOY_ROUTER_CONF", path);
    }

  private:
    std::unique_ptr<swdtest::ScopedEnv> env_;
};

using swdtest::List;

// Runs the body with the working directory in dir (made when missing) and
// goes back afterwards: some functions leave the process in their directory.
template <typename Fn> void in_dir(const std::string &dir, Fn &&fn)
{
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    swdtest::make_dirs(dir);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    fn();
    ASSERT_EQ(chdir(saved), 0);
}

// The 96-byte lead of an RPM file: enough for file(1) to call it an RPM.
inline std::string rpm_lead()
{
    std::string lead("\xed\xab\xee\xdb\x03\x00\x00\x00\x00\x01", 10);
    lead.resize(96, '\0');
    return lead;
}

} // namespace sptest
