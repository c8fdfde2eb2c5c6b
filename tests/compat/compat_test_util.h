// Helpers of the compatibility tests: a node root with the script stand-ins,
// the platform's tools first on PATH, the packaging format, the install log
// and test packages with their own tags, requires, provides and obsoletes.
#pragma once

#include "input_fixture.h"
#include "instcomm_arch.h"
#include "instcomm_rpm_cache.h"
#include "rpm_fixture.h"
#include "swd_test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// Test packages are described with designated initializers that name only
// the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace compattest
{

inline std::string platform_bin()
{
    return std::string(SWD_BUILD_DIR) + "/platform-bin";
}

inline bool contains(const std::string &hay, const std::string &needle)
{
    return hay.find(needle) != std::string::npos;
}

inline std::string str(const char *s)
{
    return s != nullptr ? s : "NULL";
}

class ScopedFormat
{
  public:
    explicit ScopedFormat(bool new_fmt) : saved_(g_inst_pkg_fmt_info) { set(new_fmt); }
    ~ScopedFormat() { g_inst_pkg_fmt_info = saved_; }
    ScopedFormat(const ScopedFormat &) = delete;
    ScopedFormat &operator=(const ScopedFormat &) = delete;
    static void set(bool new_fmt)
    {
        g_inst_pkg_fmt_info.is_new_pkg_fmt = new_fmt ? 1 : 0;
        std::snprintf(g_inst_pkg_fmt_info.pkg_fmt_ver, sizeof g_inst_pkg_fmt_info.pkg_fmt_ver, "%s",
                      new_fmt ? "YOSS-ZORV" : "");
    }

  private:
    inst_pkg_fmt_info_t saved_;
};

// What a test package is made of.
struct Recipe {
    std::string name;
    std::string version = "1.0";
    std::string release = "r1";
    std::string type = "PACKAGE";       // PACKAGETYPE (new format) / GROUP item 4 (old)
    std::string presence = "MANDATORY"; // PACKAGEPRESENCE / GROUP item 5
    std::string zorv_release = "7.1";
    std::vector<std::string> requires_;
    std::vector<std::string> provides;
    std::vector<std::string> obsoletes;
    std::string file_name;
};

class CompatTest : public swdtest::RootedTest
{
  protected:
    explicit CompatTest(bool new_fmt = true) : fmt_(new_fmt)
    {
        swdfixture::install_node_scripts(root.dir());
        path_ = std::make_unique<swdtest::ScopedEnv>("PATH",
                                                     root.path("/fakebin") + ":" + platform_bin() + ":" +
                                                         (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    }
    ~CompatTest() override { instcomm_rpm_cleanup_rpm_mdata_list(); }

    std::string log() const
    {
        return swdtest::read_file(root.path("/var/log/install//") + program_invocation_short_name + ".log");
    }

    void fake_tool(const std::string &name, const std::string &body) const
    {
        std::string p = root.path("/fakebin/" + name);
        swdtest::write_file(p, "#!/bin/bash\n" + body);
        chmod(p.c_str(), 0755);
    }

    // Builds the package in <root>/pkgs (new format: own tags; old format:
    // the attributes in its GROUP) and returns its path.
    std::string rpm(const Recipe &recipe, bool new_fmt = true) const
    {
        swdfixture::RpmRecipe s;
        s.name = recipe.name;
        s.version = recipe.version;
        s.release = recipe.release;
        s.requires_ = recipe.requires_;
        s.provides = recipe.provides;
        s.obsoletes = recipe.obsoletes;
        s.file_name = recipe.file_name;
        s.files = {{"/opt/" + recipe.name + "/data.txt", recipe.name + "\n"}};
        if (new_fmt) {
            s.group = "YOSS-ZORV";
            s.tags = {{"SUPPCARDS", "RP,LC"},       {"VMTYPE", "zorv"},
                      {"PACKAGETYPE", recipe.type}, {"PACKAGEPRESENCE", recipe.presence},
                      {"RESTARTTYPE", "proc"},      {"PIPD", "PD"},
                      {"CARDTYPE", "rp"},           {"OSTRELAHW", "quilvane"},
                      {"Installmethod", "inst"},    {"ZORVRELEASE", recipe.zorv_release},
                      {"PARENTVERSION", "1.0"}};
        } else {
            s.group = "YOSS-ZORV/Zorv/quilvane/rp/" + recipe.type + "/" + recipe.presence + "/PD/p/i";
        }
        return swdfixture::build_rpm(s, root.path("/pkgs"));
    }

    // Installs package files into the node root's database with the real rpm.
    void install(const std::vector<std::string> &files) const
    {
        std::vector<std::string> argv{platform_bin() + "/rpm", "-i", "--nodeps"};
        argv.insert(argv.end(), files.begin(), files.end());
        std::string out;
        ASSERT_EQ(swdfixture::run_argv(argv, &out), 0) << out;
    }

  private:
    ScopedFormat fmt_;
    std::unique_ptr<swdtest::ScopedEnv> path_;
};

class OldFormatTest : public CompatTest
{
  protected:
    OldFormatTest() : CompatTest(false) {}
};

} // namespace compattest
