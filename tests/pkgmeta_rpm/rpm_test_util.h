// Helpers of the package-metadata tests: the packaging format, tools first on
// PATH (the rpm front, recording fakes), the install log, test packages.
#pragma once

#include "install_test_util.h"
#include "instcomm_arch.h"
#include "rpm_fixture.h"
#include "swd_test_support.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace rpmtest
{

using swdtest::contains;
using swdtest::platform_bin;
using swdtest::read_log;
using swdtest::ScopedFormat;
using swdtest::ToolPath;
using swdtest::write_script;

// A fake "rpm" in <root>/fakebin that records its arguments, one per line,
// into <root>/rpm_args (a blank line after each call) and then runs `then`
// (default: exit 0).
inline std::string install_recording_rpm(const swdtest::TempRoot &root, const std::string &then = "exit 0")
{
    std::string dir = root.path("/fakebin");
    write_script(dir + "/rpm", "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + root.path("/rpm_args") +
                                   "'; done\necho >> '" + root.path("/rpm_args") + "'\n" + then + "\n");
    return dir;
}

// A fake "rpm" that counts its calls in <root>/rpm_calls and hands them to
// the rpm front.
inline std::string install_counting_rpm(const swdtest::TempRoot &root)
{
    std::string dir = root.path("/countbin");
    write_script(dir + "/rpm", "printf '%s\\n' \"$*\" >> '" + root.path("/rpm_calls") + "'\nexec '" + platform_bin() +
                                   "/rpm' \"$@\"\n");
    return dir;
}

inline size_t line_count(const std::string &text)
{
    size_t n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

// Test packages.
inline swdfixture::RpmRecipe old_format_recipe(const std::string &name, const std::string &version,
                                               const std::string &group)
{
    swdfixture::RpmRecipe s;
    s.name = name;
    s.version = version;
    s.release = "r1";
    s.group = group;
    s.files = {{"/opt/" + name + "/data.txt", name + "\n"}};
    return s;
}

inline swdfixture::RpmRecipe new_format_recipe(const std::string &name, const std::string &version,
                                               const std::string &release, const std::string &type,
                                               const std::string &presence)
{
    swdfixture::RpmRecipe s;
    s.name = name;
    s.version = version;
    s.release = release;
    s.group = "YOSS-ZORV";
    s.files = {{"/opt/" + name + "/data.txt", name + "\n"}};
    s.tags = {{"SUPPCARDS", "RP,LC"},    {"VMTYPE", "zorv"},     {"PACKAGETYPE", type},   {"PACKAGEPRESENCE", presence},
              {"RESTARTTYPE", "proc"},   {"PIPD", "PD"},         {"CARDTYPE", "rp"},      {"OSTRELAHW", "quilvane"},
              {"Installmethod", "inst"}, {"ZORVRELEASE", "7.1"}, {"PARENTVERSION", "1.0"}};
    return s;
}

} // namespace rpmtest
