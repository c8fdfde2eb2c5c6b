// Helpers of the service-pack, signature, golden-ISO and peer tests: the
// provisioned node root, the router configuration, the
// packaging format, string lists and the install log.
#pragma once

#include "inst_string_list.h"
#include "install_test_util.h"
#include "instcomm_arch.h"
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

using swdtest::contains;
using swdtest::platform_bin;
using swdtest::read_log;
using swdtest::ScopedFormat;
using swdtest::ToolPath;
using swdtest::write_script;

// A router whose platform is "quilvane", with the architectures of the two
// planes.
inline swd::RouterConf router(const Strings &tolv_archs, const Strings &zorv_archs)
{
    swd::RouterConf r;
    r.platform = "quilvane";
    r.set_archs("TOLV_SUPPORTED_ARCHS", tolv_archs);
    r.set_archs("ZORV_SUPPORTED_ARCHS", zorv_archs);
    return r;
}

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
