// The restart-type mask and the compatibility check of a prepare's packages,
// on RPMs built once for the run and copied into each test's package cache.
#include "core/instmgr_gl.h"
#include "daemon_fixture.hpp"
#include "install_test_util.h"
#include "ops/prepare/instmgr_prep_check.h"
#include "prep_check_wraps.hpp"
#include "rpm_fixture.h"
#include "tstamp.h"

#include "inst_safety.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{
constexpr uint64_t k_failed = 0x4010133fca100e27ULL;
constexpr uint64_t k_releases = 0x4010133fca100e38ULL;

// name → RESTARTTYPE, Installmethod, PACKAGETYPE ("" leaves the tag out)
struct Rpm {
    const char *name, *restart, *method, *ptype;
};
const Rpm k_rpms[] = {
    {"dep-a", "dependent", "parallel", "SMU"},
    {"dep-b", "dependent", "parallel", "SMU"},
    {"rbt-issu", "reboot", "issu", "SMU"},
    {"rbt-par", "reboot", "parallel", "SMU"},
    {"manual", "manual-reload", "", "SMU"},
    {"caps", "Reboot", "parallel", "SMU"},
    {"none", "", "parallel", "SMU"},
    {"dep-odd", "dependent", "ISSU", "SMU"},
    {"base-pkg", "reboot", "parallel", "PACKAGE"},
};

class PrepMaskTest : public swdtest::DaemonFixture
{
  protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/prepmask.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        s_dir = tmpl;
        for (const Rpm &r : k_rpms) {
            swdfixture::RpmRecipe rec;
            rec.name = std::string("quilvane-") + r.name;
            rec.files = {{std::string("/opt/") + r.name, "x"}};
            // The old format reads the same texts from the group's items.
            rec.group = std::string("Maker/Sys/quilvane/rp/") + r.ptype + "/mandatory/PD/" + r.restart + "/" + r.method;
            for (auto [tag, value] : {std::pair{"RESTARTTYPE", r.restart}, std::pair{"Installmethod", r.method},
                                      std::pair{"PACKAGETYPE", r.ptype}})
                if (*value != '\0')
                    rec.tags.emplace_back(tag, value);
            s_files[r.name] = swdfixture::build_rpm(rec, s_dir);
        }
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        fs::remove_all(s_dir, ec);
    }
    void SetUp() override
    {
        DaemonFixture::SetUp();
        // The package queries run rpm as a real process under a 300-s stall
        // limit: at the fixture's fast clock that limit is a fraction of a
        // second, which a loaded host exceeds.
        tstamp_set_scale(1);
        tools_.emplace();
        prepwrap::reset();
        fs::create_directories(cache());
        start_op(300);
    }
    void TearDown() override
    {
        prepwrap::reset();
        DaemonFixture::TearDown();
    }
    std::string cache() const { return root.path("/install/instmgr_cache"); }
    // Copies the RPMs into the cache and gives their file names.
    std::vector<std::string> stage(const std::vector<std::string> &which)
    {
        std::vector<std::string> names;
        for (const std::string &w : which) {
            fs::path src = s_files.at(w);
            fs::copy_file(src, cache() + "/" + src.filename().string(), fs::copy_options::overwrite_existing);
            names.push_back(src.filename());
        }
        return names;
    }
    // A tar bundle of the RPMs in the cache, the old format's package file.
    std::string bundle(const std::string &name, const std::vector<std::string> &which)
    {
        std::vector<std::string> argv = {"tar", "-c", "-f", cache() + "/" + name, "-C", s_dir, "--"};
        for (const std::string &w : which)
            argv.push_back(fs::path(s_files.at(w)).filename());
        EXPECT_EQ(swdfixture::run_argv(argv), 0);
        return name;
    }
    static std::vector<char *> ptrs(std::vector<std::string> &names)
    {
        std::vector<char *> out;
        for (std::string &n : names)
            out.push_back(n.data());
        out.push_back(nullptr);
        return out;
    }
    // No scratch directory of the checks is left, at the root or in the
    // scratch area.
    void expect_no_scratch_left()
    {
        char dir[4096];
        ASSERT_EQ(inst_scratch_dir(dir, sizeof dir), 0u);
        for (const std::string &d : {root.dir(), std::string(dir)})
            for (const fs::directory_entry &e : fs::directory_iterator(d))
                EXPECT_NE(e.path().filename().string().rfind("pkg.", 0), 0u) << e.path();
    }
    uint64_t mask_of(std::vector<std::string> names, const char *iso, uint32_t &mask)
    {
        auto p = ptrs(names);
        return instmgr_calculate_restart_type(iso, p.data(), static_cast<uint32_t>(names.size()), &mask);
    }

    std::optional<swdtest::ToolPath> tools_; // the platform's rpm front reads the system's own tags
    static inline std::string s_dir;
    static inline std::map<std::string, std::string> s_files;
};

struct MaskCase {
    std::vector<std::string> rpms;
    uint32_t without_iso, with_iso;
};

// The mask the list allows, without and with a base ISO, in the new format.
TEST_F(PrepMaskTest, MaskOfTheListsRestartTypesAndInstallMethods)
{
    swdtest::ScopedFormat fmt(true);
    gl.pkg_fmt_info.is_new_pkg_fmt = 1;
    const MaskCase cases[] = {
        {{"dep-a", "dep-b"}, 0xB0000000u, 0x10000000u},
        {{"rbt-issu"}, 0xD0000000u, 0x50000000u},
        {{"rbt-par"}, 0x90000000u, 0x10000000u},
        {{"dep-a", "rbt-issu"}, 0x90000000u, 0x10000000u},
        {{"manual"}, 0x80000000u, 0u},
        {{"caps"}, 0u, 0u},
        {{"none"}, 0u, 0u},
        {{"dep-a", "caps", "dep-b"}, 0u, 0u},
        {{"dep-odd"}, 0xB0000000u, 0x10000000u},
        {{}, 0x10000000u, 0x10000000u},
    };
    for (const MaskCase &c : cases) {
        const std::vector<std::string> names = stage(c.rpms);
        const std::string what = c.rpms.empty() ? "(empty)" : c.rpms[0] + (c.rpms.size() > 1 ? "..." : "");
        uint32_t mask = 0x1234;
        EXPECT_EQ(mask_of(names, nullptr, mask), 0u) << what;
        EXPECT_EQ(mask, c.without_iso) << what;
        mask = 0x1234;
        EXPECT_EQ(mask_of(names, "image-mini-x.iso", mask), 0u) << what;
        EXPECT_EQ(mask, c.with_iso) << what;
        for (const std::string &n : names)
            fs::remove(cache() + "/" + n);
    }
    EXPECT_TRUE(logged("IFNO:has manual reload smu\n"));
    EXPECT_TRUE(logged(
        "quilvane-none-1.0.0-r1.x86_64.rpm, rpm restart_type=(none), install_method=parallel, overall_types=0x0\n"))
        << log();
    expect_no_scratch_left();
}

// In the old format the RPMs come out of tar bundles; a base package of
// type "PACKAGE" leaves the mask as it was.
TEST_F(PrepMaskTest, OldFormatBundlesPassOverBasePackages)
{
    swdtest::ScopedFormat fmt(false);
    gl.pkg_fmt_info.is_new_pkg_fmt = 0;
    uint32_t mask = 0;
    EXPECT_EQ(mask_of({bundle("base.tar", {"base-pkg"})}, nullptr, mask), 0u) << log();
    EXPECT_EQ(mask, 0xF0000000u);
    EXPECT_EQ(mask_of({bundle("mixed.tar", {"base-pkg", "rbt-par"})}, nullptr, mask), 0u);
    EXPECT_EQ(mask, 0x90000000u);
    EXPECT_TRUE(logged("overall_types=0xf0000000 package_type=PACKAGE\n")) << log();
    expect_no_scratch_left();
}

// An ISSU deactivation allows ISSU alone without unpacking anything; a
// failing metadata read leaves the caller's mask alone.
TEST_F(PrepMaskTest, IssuDeactivationAndFailures)
{
    swdtest::ScopedFormat fmt(true);
    gl.pkg_fmt_info.is_new_pkg_fmt = 1;
    const fs::path cwd = fs::current_path();
    gl.issu_op = 1;
    gl.fctx->fsm_issu_op.issu_deact = 1;
    uint32_t mask = 0;
    EXPECT_EQ(mask_of({"not-there.rpm"}, nullptr, mask), 0u);
    EXPECT_EQ(mask, 0x40000000u);
    EXPECT_FALSE(logged("cmd: "));
    gl.issu_op = 0;

    root.write("/install/instmgr_cache/garbage.x86_64.rpm", "not an rpm");
    mask = 0x1234;
    EXPECT_EQ(mask_of({"garbage.x86_64.rpm"}, nullptr, mask), k_failed);
    EXPECT_EQ(mask, 0x1234u);
    EXPECT_TRUE(logged("instcomm_rpm_get_rpm_mdata_from_files failed")) << log();
    // A name that would leave the cache never reaches a path.
    EXPECT_EQ(mask_of({"../escape.rpm"}, nullptr, mask), 0x4010133fca100e22ULL);
    EXPECT_EQ(mask, 0x1234u);
    EXPECT_EQ(instmgr_calculate_restart_type(nullptr, nullptr, 0, &mask), 0x4010133fca100e2bULL);
    expect_no_scratch_left();
    EXPECT_EQ(fs::current_path(), cwd);
}

class PrepCompatTest : public PrepMaskTest
{
  protected:
    void SetUp() override
    {
        PrepMaskTest::SetUp();
        gl.pkg_fmt_info.is_new_pkg_fmt = 1;
    }
    // The sanitiser stand-in: prints `out` and keeps its arguments.
    void scrub(const std::string &out)
    {
        swdtest::write_script(root.path("/pkg/bin/swscrub.py"),
                              "printf '%s\\n' \"$@\" > " + root.path("/scrub.args") + "\nprintf '" + out + "'\n");
    }
    std::vector<std::string> scrub_args() const
    {
        std::vector<std::string> out;
        std::ifstream in(root.path("/scrub.args"));
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    uint64_t check(std::vector<std::string> names)
    {
        auto p = ptrs(names);
        return instmgr_compat_check(nullptr, p.data(), static_cast<uint32_t>(names.size()), &gl.sdr_sw_profile);
    }
};

// The script's finding refuses the prepare before the library is asked.
TEST_F(PrepCompatTest, PackageInTwoReleasesIsRefused)
{
    swdtest::ScopedFormat fmt(true);
    scrub("x\\n");
    prepwrap::script.compat = prepwrap::Compat{};
    const std::vector<std::string> names = stage({"dep-a", "dep-b"});
    EXPECT_EQ(check(names), k_releases);
    EXPECT_EQ(op_texts(), (std::vector<std::string>{"Following packages have instance from different releases in input "
                                                    "list.\n \t\tPlease provide only one instance and retry.\n",
                                                    "x\n"}));
    EXPECT_EQ(scrub_args(), (std::vector<std::string>{cache() + "/" + names[0], cache() + "/" + names[1]}));
    EXPECT_TRUE(prepwrap::script.compat_counts.empty());
    expect_no_scratch_left();
}

struct VerdictCase {
    const char *name;
    uint32_t force;
    std::optional<prepwrap::Compat> compat;
    uint64_t rc;
    std::vector<std::string> shown;
    bool script_runs, library_asked;
};

// The library's verdict, and the forced skip of both checks.
TEST_F(PrepCompatTest, VerdictsAndTheForcedSkip)
{
    swdtest::ScopedFormat fmt(true);
    const VerdictCase cases[] = {
        {"compatible", 0, prepwrap::Compat{1, nullptr, 0}, 0, {}, true, true},
        {"reason", 0, prepwrap::Compat{0, "needs foo", 0}, k_failed, {"ERROR: needs foo\n"}, true, true},
        {"no reason",
         0,
         prepwrap::Compat{0, nullptr, 0},
         k_failed,
         {"ERROR: Packages not compatible with current active software\n"},
         true,
         true},
        {"library fails",
         0,
         prepwrap::Compat{1, nullptr, 0x40101278ca100801ULL},
         0x40101278ca100801ULL,
         {},
         true,
         true},
        {"forced", 1, prepwrap::Compat{0, nullptr, 0}, 0, {}, false, false},
    };
    for (const VerdictCase &c : cases) {
        scrub("");
        fs::remove(root.path("/scrub.args"));
        swdtest::sent.op_lines.clear();
        prepwrap::script.compat_counts.clear();
        prepwrap::script.compat = c.compat;
        gl.fctx->force = c.force;
        EXPECT_EQ(check(stage({"dep-a"})), c.rc) << c.name;
        EXPECT_EQ(op_texts(), c.shown) << c.name;
        EXPECT_EQ(fs::exists(root.path("/scrub.args")), c.script_runs) << c.name;
        EXPECT_EQ(prepwrap::script.compat_counts.size(), c.library_asked ? 1u : 0u) << c.name;
    }
    std::vector<std::string> none;
    EXPECT_EQ(check(none), 0u);
    EXPECT_TRUE(logged("No RP RPM's found, skip pkg compatibility check")) << log();
    EXPECT_TRUE(logged("Compatibilty check passed\n"));
    expect_no_scratch_left();
}

// Three hundred RPM paths reach the script whole, one argument each.
TEST_F(PrepCompatTest, EveryPathReachesTheSanitiser)
{
    swdtest::ScopedFormat fmt(true);
    scrub("");
    prepwrap::script.compat = prepwrap::Compat{};
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) {
        names.push_back("quilvane-long-package-name-for-the-argument-vector-" + std::to_string(i) +
                        "-1.0.0-r1.x86_64.rpm");
        root.write("/install/instmgr_cache/" + names.back(), "");
    }
    EXPECT_EQ(check(names), 0u) << log();
    const std::vector<std::string> args = scrub_args();
    ASSERT_EQ(args.size(), 300u);
    EXPECT_EQ(args.back(), cache() + "/" + names.back());
    EXPECT_EQ(prepwrap::script.compat_counts, (std::vector<uint32_t>{300}));
}
} // namespace
