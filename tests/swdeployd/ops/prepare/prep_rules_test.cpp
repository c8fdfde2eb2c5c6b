// PREP_PKG_CHECK: the package rules, the restart type and the prepare input,
// over groups of files in the package cache whose kinds the tests script.
#include "core/instmgr_gl.h"
#include "daemon_fixture.hpp"
#include "install_test_util.h"
#include "instmgr_fsm_gen.h"
#include "ops/prepare/instmgr_prep_check.h"
#include "prep_check_wraps.hpp"

#include "inst_string_list.h"
#include "instcomm_arch.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace
{
// Kept apart so that a case shows which kind of refusal it met. In the table below k_failed goes
// with the ISO, host ISO and empty list rules, k_lib_failed with the service pack rules and the
// missing base package, and k_refused with packages turned down for their format or tags.
constexpr uint64_t k_failed = 0x4010133fca100e27ULL;
constexpr uint64_t k_lib_failed = 0x40101278ca100801ULL;
constexpr uint64_t k_refused = 0x4010133fca100e22ULL;
const char *const k_zorv = "/install_repo/zorv/";
const char *const k_tolv = "/install_repo/tolvaran/";
const char *const k_host = "/install_repo/host/";

// Files of one repository directory. The order of groups, and of names within them, is the order
// in which the tests expect the packages in the prepare input.
struct Group {
    const char *path;
    std::vector<std::string> names;
};

// Turns a C list into something gtest can compare and print. A null entry shows up as "NULL" in
// the failure text instead of crashing the test.
std::vector<std::string> to_vec(char **list, uint32_t n)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < n && list != nullptr; ++i)
        out.emplace_back(list[i] != nullptr ? list[i] : "NULL");
    return out;
}

// A test scripts its packages with pkg() or iso(), hands their names to groups(), and then calls
// rules() for the result of the package rules alone or run() for the whole entry action. Whatever
// it sets on op must come after SetUp, which starts a new operation.
class PrepRulesTest : public swdtest::DaemonFixture
{
  protected:
    void SetUp() override
    {
        DaemonFixture::SetUp();
        prepwrap::reset();
        // Held in an optional so that its scope follows SetUp and TearDown, which the table tests
        // call again for each case, and not the lifetime of the test object.
        fmt_.emplace(true);
        gl.pkg_fmt_info.is_new_pkg_fmt = 1;
        fs::create_directories(root.path("/install/instmgr_cache"));
        op = start_op(300);
        op->fsm_input.action[0] = 2;
        op->fsm_input.action_cnt = 1;
        // Has to be a heap copy: TearDown frees it, and one of the rule cases frees it to put
        // another name in its place.
        gl.sdr_name = strdup("sdr1");
        p = instcomm_platform_get_name();
    }
    void TearDown() override
    {
        std::free(gl.sdr_name);
        gl.sdr_name = nullptr;
        prepwrap::reset();
        // Ends before the base fixture is torn down, the reverse of the order in SetUp.
        fmt_.reset();
        DaemonFixture::TearDown();
    }
    // The repository groups the download left, their files in the cache.
    void groups(const std::vector<Group> &gs)
    {
        auto *list = static_cast<instmgr_prep_pkg_grp *>(std::calloc(gs.size(), sizeof(instmgr_prep_pkg_grp)));
        for (size_t g = 0; g < gs.size(); ++g) {
            list[g].repo_path = strdup(gs[g].path);
            list[g].pkg_cnt = static_cast<uint32_t>(gs[g].names.size());
            list[g].grp_pkgs = swdtest::heap_strings(gs[g].names);
            // The files are empty because their kind comes from prepwrap::script under the file
            // name, not from their content. They only have to exist in the cache.
            for (const std::string &n : gs[g].names)
                root.write("/install/instmgr_cache/" + n, "");
        }
        op->fsm_prep_op.pkg_grp_list = list;
        op->fsm_prep_op.pkg_grp_cnt = static_cast<uint32_t>(gs.size());
    }
    // A package file of the platform with its scripted kind.
    std::string pkg(const std::string &base, const char *os = "ZORV", uint32_t type = 8, const char *ptype = "SMU")
    {
        // pkg("a") yields the platform name followed by "-a-1.0.0-r1.rpm" and registers the kind
        // under that name as a side effect. The last field lists the RPMs the package holds, here
        // just itself, which is what the activation list is later compared with.
        std::string name = p + "-" + base + "-1.0.0-r1.rpm";
        prepwrap::script.kinds[name] = prepwrap::Kind{type, 0, ptype, os, {name}};
        return name;
    }
    std::string iso(const std::string &name, uint32_t iso_type, uint32_t vm)
    {
        // An ISO has kind type 1 and no RPMs of its own. The VM it is for is scripted in a
        // separate map under the same name.
        prepwrap::script.kinds[name] = prepwrap::Kind{1, iso_type, "", "", {}};
        prepwrap::script.iso_vm[name] = vm;
        return name;
    }
    void sps(const std::vector<std::string> &names)
    {
        op->fsm_input.sp_names = swdtest::heap_strings(names);
        op->fsm_input.sp_name_cnt = static_cast<uint32_t>(names.size());
    }
    size_t count(const std::string &text) const
    {
        // Counts over the log as it stands, including lines from before the step of interest, so a
        // caller that wants only new lines must subtract an earlier count.
        const std::string all = log();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    }
    uint64_t rules()
    {
        prepchk::Check c;
        uint64_t rc = prepchk::rules(op, c);
        // Kept in the member so that a case's after step can still look at the counts once this
        // call has returned.
        check = c;
        return rc;
    }
    // The whole entry action; the event it posted.
    uint32_t run()
    {
        // Forgetting the earlier event and its sent mark lets a test run the action twice on one
        // operation.
        swdtest::sent.posted.clear();
        op->event_sent = 0;
        instmgr_fsm_prep_pkg_check(nullptr);
        // 0 stands for no event as well as for more than one, so an action that posts twice fails
        // the comparison too.
        return swdtest::sent.posted.size() == 1 ? swdtest::sent.posted[0] : 0;
    }
    void nodes(const std::vector<uint32_t> &ids)
    {
        gl.node_inv_id = static_cast<uint32_t *>(std::calloc(ids.size() + 1, sizeof(uint32_t)));
        gl.node_inv_ip = static_cast<uint32_t *>(std::calloc(ids.size() + 1, sizeof(uint32_t)));
        for (size_t i = 0; i < ids.size(); ++i) {
            gl.node_inv_id[i] = ids[i];
            // Addresses count up from a fixed base and differ from the ids, so mixing the two up
            // would show in a test.
            gl.node_inv_ip[i] = 0x0a000001u + static_cast<uint32_t>(i);
        }
        gl.node_inv_cnt = static_cast<uint32_t>(ids.size());
    }

    instmgr_fsm_operation *op = nullptr;
    std::string p;
    prepchk::Check check;

  private:
    std::optional<swdtest::ScopedFormat> fmt_;
};

// set prepares the operation and after looks at what the rules left in it. An empty shown list
// skips the comparison; it does not claim that nothing was shown.
struct RuleCase {
    const char *what;
    std::function<void()> set;
    uint64_t rc;
    std::vector<std::string> shown; // lines shown, in order (empty: not looked at)
    std::function<void()> after;
};

// The package rules, in the order they apply.
TEST_F(PrepRulesTest, PackageRules)
{
    // The table is built once, after gtest's own SetUp, so texts that use p are fixed at that
    // point. op and gl.sdr_name are replaced for every case, which is why they are touched only
    // inside the lambdas, run after the new SetUp.
    const RuleCase cases[] = {
        {"two service packs",
         [this] {
             groups({{k_zorv, {pkg("a")}}});
             sps({"a", "b"});
         },
         k_lib_failed,
         {"Only 1 SP can be specified for this operation.\n", "   Please pick one of the following:\n", "  1: a\n",
          "  2: b\n"},
         nullptr},
        {"ISSU with a service pack",
         [this] {
             groups({{k_zorv, {pkg("a")}}});
             sps({"a"});
             // Restart type 5 is ISSU. One service pack alone passes the count rule of the case
             // before, so the refusal comes from the combination.
             op->fsm_prep_op.restart_type = 5;
         },
         k_lib_failed,
         {"WARNING: ISSU with Service Pack(SP) is not supported\n",
          "Please remove SP from input list and retry operation\n"},
         nullptr},
        {"Zorv ISO in the default SDR without ISSU",
         [this] {
             groups({{k_zorv, {iso(p + "-zorv-7.1.1.iso", 3, 3)}}});
             // Only the SDR name differs from the next case, where the same ISO passes under
             // "sdr1" and becomes the base ISO.
             std::free(gl.sdr_name);
             gl.sdr_name = strdup("default-sdr");
         },
         k_failed,
         {"ERROR: In SOST mode Zorv ISO must be used with issu option only.\n"},
         nullptr},
        {"Zorv ISO in another SDR",
         [this] {
             groups({{k_zorv, {iso(p + "-zorv-7.1.1.iso", 3, 3)}}});
         },
         0,
         {},
         [this] {
             EXPECT_EQ(op->sdr_upgrade, 1u);
             EXPECT_STREQ(op->fsm_prep_op.base_iso, (p + "-zorv-7.1.1.iso").c_str());
         }},
        {"tar bundle without ISO",
         [this] {
             // Kind type 3 makes the second package the old format one. The ordinary SMU beside it
             // is not what the message names.
             groups({{k_zorv, {pkg("a"), pkg("old", "ZORV", 3, "PACKAGE")}}});
         },
         k_refused,
         {},
         [this] {
             EXPECT_TRUE(op_logged("ERROR: Input prepare list has old format package " + p +
                                   "-old-1.0.0-r1.rpm without any iso in the input prepare list.\n"));
         }},
        {"TP SMU without its base package",
         [this] {
             // Registered by hand because pkg() would put the platform name in front, and this
             // name has to begin with "tp".
             prepwrap::script.kinds["tpfoo-2.0-r1.DFX1.x86_64.rpm"] = prepwrap::Kind{};
             groups({{k_zorv, {"tpfoo-2.0-r1.DFX1.x86_64.rpm"}}});
         },
         0x40101278ca100801ULL,
         {"Following package(s) do not have base package:\n", "    tpfoo-2.0-r1.DFX1.x86_64.rpm\n"},
         nullptr},
        {"administration-plane package with an ISO",
         [this] {
             groups({{k_zorv, {iso(p + "-zorv-7.1.1.iso", 3, 3)}}, {k_tolv, {pkg("adm", "TOLVARAN")}}});
         },
         k_failed,
         {},
         [this] {
             EXPECT_TRUE(logged("ISO upgrades are not supported along with sysadmin/host_iso_smu\n"));
             // The refusal must come without the operation having been marked as a cross-VM one.
             EXPECT_EQ(op->fsm_op.crvm_smu_op, 0u);
         }},
        {"administration-plane and host packages without ISO",
         [this] {
             groups({{k_zorv, {pkg("a")}}, {k_tolv, {pkg("adm", "TOLVARAN")}}, {k_host, {pkg("h", "HOST")}}});
         },
         0,
         {},
         [this] {
             EXPECT_EQ(op->fsm_op.crvm_smu_op, 1u);
             EXPECT_TRUE(check.crvm);
             EXPECT_EQ(check.zorv_cnt, 1u);
             // The administration-plane and the host package are counted together, 1 + 1 = 2,
             // while the router-plane package is counted alone in zorv_cnt.
             EXPECT_EQ(check.tolv_cnt, 2u);
             const instmgr_fsm_prep_op &pp = op->fsm_prep_op;
             EXPECT_EQ(
                 to_vec(pp.rpms, pp.rpm_cnt),
                 (std::vector<std::string>{p + "-a-1.0.0-r1.rpm", p + "-adm-1.0.0-r1.rpm", p + "-h-1.0.0-r1.rpm"}));
             // Runs parallel to rpms: 3 for the router-plane package, 2 for the administration
             // plane and 1 for the host.
             EXPECT_EQ(std::vector<uint32_t>(pp.vmtypes, pp.vmtypes + pp.rpm_cnt), (std::vector<uint32_t>{3, 2, 1}));
             // Only the router-plane package carries its RPMs for activation.
             const instmgr_fsm_swc_input &swc = op->fsm_swc_input;
             ASSERT_EQ(swc.swc_pkg_list_cnt, 1u);
             EXPECT_STREQ(swc.swc_pkg_list[0].pkg_name, (p + "-a-1.0.0-r1.rpm").c_str());
             EXPECT_EQ(swc.swc_pkg_list[0].pkg_type, 8u);
             EXPECT_EQ(to_vec(swc.swc_pkg_list[0].rpm_names, swc.swc_pkg_list[0].rpm_cnt),
                       (std::vector<std::string>{p + "-a-1.0.0-r1.rpm"}));
         }},
        {"package whose NAME holds shell text",
         [this] {
             const std::string bad = pkg("x");
             // Only the NAME tag is changed and the file name stays ordinary, so the case passes
             // only if the tag itself is checked. The acceptable package in front of it must not
             // save the list.
             prepwrap::script.kinds[bad].name = "quilvane-x$(id>f)";
             groups({{k_zorv, {pkg("a"), bad}}});
         },
         k_refused,
         {"ERROR: package " + p +
          "-x-1.0.0-r1.rpm is refused: its NAME \"quilvane-x$(id>f)\" holds characters a "
          "package may not have\n"},
         nullptr},
        {"package whose RELEASE holds shell text",
         [this] {
             const std::string bad = pkg("y");
             prepwrap::script.kinds[bad].release = "r1;id";
             groups({{k_zorv, {bad}}});
         },
         k_refused,
         {"ERROR: package " + p +
          "-y-1.0.0-r1.rpm is refused: its RELEASE \"r1;id\" holds characters a package "
          "may not have\n"},
         nullptr},
        {"package without a VM type",
         [this] {
             // "(none)" is what rpm prints for a tag the package does not have, so it has to count
             // as missing and not as the name of a VM.
             groups({{k_zorv, {pkg("a"), pkg("untagged", "(none)")}}});
         },
         k_refused,
         {"ERROR: package '" + p + "-untagged-1.0.0-r1.rpm' has no VMTYPE tag: the VM it is built for is unknown\n"},
         nullptr},
        {"mini ISO",
         [this] {
             // No restart type is named here. The mini ISO alone makes this a system operation and
             // sets restart type 4.
             groups({{k_zorv, {iso(p + "-mini-x-7.1.1.iso", 1, 3)}}});
         },
         0,
         {},
         [this] {
             EXPECT_EQ(op->fsm_op.system_op, 1u);
             EXPECT_EQ(op->fsm_prep_op.restart_type, 4u);
             EXPECT_EQ(prepwrap::script.giso_calls, (std::vector<std::string>{p + "-mini-x-7.1.1.iso"}));
         }},
        {"two ISOs",
         [this] {
             groups({{k_zorv, {iso(p + "-zorv-7.1.1.iso", 3, 3), iso(p + "-zorv-7.2.1.iso", 3, 3)}}});
         },
         k_failed,
         {"ERROR: Multiple ISO files found. At most one can be allowed for install prepare action\n"},
         [this] { EXPECT_STREQ(op->fsm_prep_op.base_iso, (p + "-zorv-7.1.1.iso").c_str()); }},
        {"ISO of another plane",
         [this] {
             groups({{k_tolv, {iso(p + "-sysadmin-7.1.1.iso", 2, 2)}}});
         },
         k_failed,
         {"ERROR: package " + p + "-sysadmin-7.1.1.iso cannot be installed on this platform\n"},
         nullptr},
        {"second host ISO SMU",
         [this] {
             // The package type is in lower case here and in upper case in the cross-VM test
             // below; both have to be taken as a host ISO SMU.
             groups({{k_host, {pkg("hi1", "HOST", 8, "host-iso"), pkg("hi2", "HOST", 8, "host-iso")}}});
         },
         k_failed,
         {},
         [this] { EXPECT_STREQ(op->fsm_prep_op.host_iso_smu, (p + "-hi1-1.0.0-r1.rpm").c_str()); }},
        {"empty input", [this] {}, k_failed, {"ERROR!! failed, prepare pkg list is empty"}, nullptr},
    };
    for (const RuleCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Gives each case a fresh operation and script. The calls stay balanced: this TearDown
        // closes the SetUp of gtest or of the case before, and gtest's own TearDown closes the
        // last one.
        TearDown();
        SetUp();
        c.set();
        EXPECT_EQ(rules(), c.rc) << log();
        if (!c.shown.empty()) {
            EXPECT_EQ(op_texts(), c.shown);
        }
        // A function built from nullptr is empty and tests false, so such cases have nothing more
        // to look at.
        if (c.after)
            c.after();
    }
}

// named is the type given with the command, 0 for none, and restart_type is the one expected
// afterwards. A null text means the shown lines are not looked at.
struct TypeCase {
    const char *what;
    uint32_t named;
    uint32_t mask;
    uint32_t event;
    uint32_t restart_type;
    const char *text; // shown
};

// The restart type the packages allow against the one the command named.
TEST_F(PrepRulesTest, RestartTypeFromTheMask)
{
    // With no type named, the choice goes by what the mask allows: 0xB0000000 gives process
    // restart (1), 0x90000000 gives reload (3), and 0x80000000 leaves only manual reload (2). A
    // named type is kept if the mask allows it. With an empty mask a named type goes on with a
    // warning, while none named aborts. The last row shows manual reload accepted under a mask
    // that differs from the manual-only one.
    const TypeCase cases[] = {
        {"none named, process restart allowed", 0, 0xB0000000u, EV_INST_STATE_SUCCESS, 1,
         "The prepared software is set to be activated with process restart\n"},
        {"none named, reload allowed", 0, 0x90000000u, EV_INST_STATE_SUCCESS, 3,
         "The prepared software is set to be activated with system reboot\n"},
        {"none named, manual reload only", 0, 0x80000000u, EV_INST_STATE_SUCCESS, 2,
         "The prepared software is set to be activated with  manual reload\n"},
        {"ISSU named, not allowed", 5, 0x90000000u, EV_INST_ABORT, 5,
         "Error: User opted for install operation ISSU. The package list specified in the command only supports "
         "\"reload\" \"manual-reload\" \n"},
        {"none named, nothing worked out", 0, 0, EV_INST_ABORT, 0,
         "Error: Could not calculate possible restart type from the package list. Cannot proceed with install "
         "operation, specify the install operation explicitly to procced"},
        {"process restart named, nothing worked out", 1, 0, EV_INST_STATE_SUCCESS, 1,
         "Warning: Could not calculate possible restart type from the package list. Proceeding with restart type "
         "user specified"},
        {"manual reload named", 2, 0x20000000u, EV_INST_STATE_SUCCESS, 2, nullptr},
    };
    for (const TypeCase &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        groups({{k_zorv, {pkg("a")}}});
        prepwrap::script.masks = {c.mask};
        prepwrap::script.check_rc = 0;
        op->fsm_prep_op.restart_type = c.named;
        EXPECT_EQ(run(), c.event) << log();
        // Also checked after an abort: a named ISSU stays 5 and is not replaced by a type the
        // packages would allow.
        EXPECT_EQ(op->fsm_prep_op.restart_type, c.restart_type);
        if (c.text != nullptr) {
            EXPECT_TRUE(op_logged(c.text)) << c.text;
        }
        if (c.event == EV_INST_ABORT) {
            // The stored error is the general one. The actual reason is found only among the shown
            // lines.
            EXPECT_STREQ(op->error_text, "ERROR!! failed while complete prepare checks on packages\n");
        }
    }
}

// A cross-VM SMU operation takes its restart type from the host ISO SMU, and
// refuses ISSU.
TEST_F(PrepRulesTest, CrossVmRestartType)
{
    // The type scripted for the host ISO SMU decides when none is named: 2 stays 2, and 3 becomes
    // 4, not the 3 that the mask test expects for a plain reload.
    const struct {
        const char *what;
        uint32_t reload, named, event, restart_type;
    } cases[] = {
        {"manual-reload host ISO SMU", 2, 0, EV_INST_STATE_SUCCESS, 2},
        {"reboot host ISO SMU", 3, 0, EV_INST_STATE_SUCCESS, 4},
        {"ISSU", 3, 5, EV_INST_ABORT, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        const std::string hi = pkg("hi", "HOST", 8, "HOST-ISO");
        groups({{k_zorv, {pkg("a")}}, {k_host, {hi}}});
        prepwrap::script.reload[hi] = c.reload;
        // The same mask lets an ISSU prepare through in the PrepareInput test, so the abort here
        // comes from the cross-VM rule and not from the mask.
        prepwrap::script.masks = {0xF0000000u};
        prepwrap::script.check_rc = 0;
        op->fsm_prep_op.restart_type = c.named;
        EXPECT_EQ(run(), c.event) << log();
        EXPECT_EQ(op->fsm_prep_op.restart_type, c.restart_type);
        if (c.named == 5) {
            EXPECT_TRUE(op_logged("ISSU method of install operation is not supported for sysadmin/host_iso_smu\n"));
        } else
            EXPECT_EQ(to_vec(op->fsm_prep_op.prep_zorv_pkgs, op->fsm_prep_op.prep_zorv_pkg_cnt),
                      (std::vector<std::string>{p + "-a-1.0.0-r1.rpm"}));
    }
}

// What follows the prepare, the nodes, the line of the prepare input and the
// checkpoint.
TEST_F(PrepRulesTest, PrepareInput)
{
    // follows is the second action, with 3 for activate and 0 for none. A prepare alone sets
    // prepare_only. issu_cmd stays 0 without ISSU, is 1 for an ISSU prepare alone and 2 when an
    // activate follows.
    const struct {
        const char *what;
        uint32_t named, follows, prepare_only, issu_cmd;
    } cases[] = {
        {"prepare alone", 0, 0, 1, 0},
        {"prepare then activate", 0, 3, 0, 0},
        {"ISSU prepare alone", 5, 0, 1, 1},
        {"ISSU prepare then activate", 5, 3, 0, 2},
    };
    // The second argument is the slot and the third the instance, so the second id must come back
    // as slot 3, instance 1 in node_locs.
    const uint32_t ids[] = {nodeid_make(0, 0, 0, 0), nodeid_make(0, 3, 1, 0)};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        nodes({ids[0], ids[1]});
        // An ISSU prepare names its ISO, so that no profile is needed.
        if (c.named == 5)
            groups({{k_zorv, {pkg("a"), iso(p + "-zorv-7.1.1.iso", 3, 3)}}});
        else
            groups({{k_zorv, {pkg("a")}}});
        // SetUp has already left the action list as a single prepare, which is what the cases with
        // follows 0 need.
        if (c.follows != 0) {
            op->fsm_input.action[1] = c.follows;
            op->fsm_input.action_cnt = 2;
        }
        prepwrap::script.masks = {0xF0000000u};
        prepwrap::script.check_rc = 0;
        op->fsm_prep_op.restart_type = c.named;
        // Taken before the run, so that only alarm lines written by this case are counted.
        const size_t alarms = count("INSTALL_IN_PROGRESS Alarm Declared\n");
        EXPECT_EQ(run(), EV_INST_STATE_SUCCESS) << log();
        const instmgr_fsm_prep_op &pp = op->fsm_prep_op;
        EXPECT_EQ(pp.prepare_only, c.prepare_only);
        EXPECT_EQ(op->fsm_issu_op.issu_cmd, c.issu_cmd);
        EXPECT_EQ(gl.issu_op, c.named == 5 ? 1u : 0u);
        // An ordinary prepare declares the alarm exactly once. With ISSU this step must not
        // declare it.
        EXPECT_EQ(count("INSTALL_IN_PROGRESS Alarm Declared\n") - alarms, c.named != 5 ? 1u : 0u);
        ASSERT_EQ(pp.nodeid_cnt, 2u);
        EXPECT_EQ(pp.nodeid_list[1], ids[1]);
        EXPECT_EQ(pp.node_locs[1].slot, 3u);
        EXPECT_EQ(pp.node_locs[1].instance, 1u);
        EXPECT_TRUE(WIREC_HAS(&pp.node_locs[1], 3));
        EXPECT_TRUE(logged("Chkpt file write successful \n"));
        // The ISSU cases carry an ISO, so their line reads differently. The comma and space before
        // the closing bracket are part of the expected text, since each package entry ends with
        // them.
        if (c.named != 5) {
            EXPECT_TRUE(
                logged("FSM_PREP_OP info: base_iso=NULL, rpm_cnt=1 (pkg 0: name=" + p + "-a-1.0.0-r1.rpm, vm=3, )\n"))
                << log();
        }
        EXPECT_EQ(swdtest::sent.timers.back(), -1);
    }
}

// An ISSU prepare without ISO runs on the boot image with the SDR's active
// packages the command did not name; a named keldra-boot SMU keeps the
// active one out.
TEST_F(PrepRulesTest, IssuPrepareWithoutIsoTakesTheBootImage)
{
    const std::string a = pkg("a");
    groups({{k_zorv, {a}}});
    // This SMU appears only in the list of names from the command. It has no file in the cache and
    // no scripted kind, so it can influence the result only by keeping the active keldra-boot
    // package out.
    const std::string keldra_smu = p + "-keldra-boot-1.0.0-r1.DFX7";
    op->fsm_prep_op.prep_pkgs = swdtest::heap_strings({p + "-a", keldra_smu});
    op->fsm_prep_op.prep_pkg_cnt = 2;
    wirec_inst_sw_profile &swp = gl.sdr_sw_profile.sdr.swp;
    // Presence is marked at each level, from the profile down to the image name, because an
    // optional field without its mark counts as absent even when its value is filled in.
    WIREC_SET(&gl.sdr_sw_profile, 1);
    WIREC_SET(&gl.sdr_sw_profile.sdr, 3);
    WIREC_SET(&swp, 2);
    WIREC_SET(&swp, 3);
    WIREC_SET(&swp.image, 1);
    swp.image.name = strdup("boot-image-7.1.1");
    // Of these two, base is taken over because the command did not name it. The DFX2 keldra-boot
    // package is skipped because the command names the DFX7 one, although the versions differ.
    // With the input package that makes two RPMs.
    const std::vector<std::string> active = {p + "-base-1.0.0-r1.x86_64", p + "-keldra-boot-1.0.0-r1.DFX2.x86_64"};
    swp.packages =
        static_cast<wirec_inst_sw_profile_pkg *>(std::calloc(active.size(), sizeof(wirec_inst_sw_profile_pkg)));
    for (size_t i = 0; i < active.size(); ++i)
        swp.packages[i].name = strdup(active[i].c_str());
    swp.pkg_cnt = static_cast<uint32_t>(active.size());
    prepwrap::script.masks = {0xF0000000u};
    prepwrap::script.check_rc = 0;
    op->fsm_prep_op.restart_type = 5;

    EXPECT_EQ(run(), EV_INST_STATE_SUCCESS) << log();
    const instmgr_fsm_prep_op &pp = op->fsm_prep_op;
    EXPECT_STREQ(pp.base_iso, "boot-image-7.1.1");
    EXPECT_EQ(to_vec(pp.rpms, pp.rpm_cnt), (std::vector<std::string>{a, p + "-base-1.0.0-r1.x86_64"}));
    // The package taken from the profile has no scripted kind, yet it must be entered for VM 3
    // like the input package.
    EXPECT_EQ(pp.vmtypes[1], 3u);
    EXPECT_TRUE(logged("INFO: Skipping " + p +
                       "-keldra-boot-1.0.0-r1.DFX2.x86_64 as keldra-boot RPM is already in "
                       "input list\n"))
        << log();
    EXPECT_TRUE(logged("FSM_PREP_OP info: base_iso=boot-image-7.1.1, rpm_cnt=2 ("));
    // The profile sits in gl and would outlive the test, so the strings are freed here and the
    // structure is zeroed, marks and counts included. The checks above use EXPECT and not ASSERT,
    // so a failed one still reaches this cleanup.
    for (uint32_t i = 0; i < swp.pkg_cnt; ++i)
        std::free(swp.packages[i].name);
    std::free(swp.packages);
    std::free(swp.image.name);
    gl.sdr_sw_profile = {};
}

// The prepare of only a service pack whose SMUs are all active.
TEST_F(PrepRulesTest, ServicePackAlreadyActive)
{
    // The group is present but holds no files, which differs from the empty input case: the
    // service pack name is all the command gave.
    groups({{k_zorv, {}}});
    sps({"sp1"});
    // Zeroed, so the operation has details of the service pack but no SMU in them left to prepare.
    op->sp_detail = static_cast<inst_sp_list *>(std::calloc(1, sizeof(inst_sp_list)));
    EXPECT_EQ(run(), EV_INST_PREP_COMPLETE) << log();
    EXPECT_EQ(prepwrap::script.sp_calls, (std::vector<std::string>{"sp1"}));
    EXPECT_TRUE(op_logged("Prepare completed as all the SMU(s) of SP are already active.\n"));
    EXPECT_TRUE(op_logged("Please use \"install activate sp1\" to activate the SP.\n"));
    // The same operation runs again, now with an activate behind the prepare. Instead of
    // completing, it has to move its current action on to 3 and post the event that leads to the
    // activation.
    op->fsm_input.action[1] = 3;
    op->fsm_input.action_cnt = 2;
    EXPECT_EQ(run(), EV_INST_KNOCK_OR_ADD_SP);
    EXPECT_EQ(op->fsm_op.current_action, 3u);
    EXPECT_TRUE(op_logged("These SMU(s) are now available as Service Pack sp1\n"));
}
} // namespace
