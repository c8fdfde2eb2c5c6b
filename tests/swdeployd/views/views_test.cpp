// The views: the show gate's immediate answers, the summaries and lists of
// the SDR's software profiles, the prepare view and the version view.
#include "views_support.hpp"

#include "generic/instmgr_prep_chkpt.h"
#include "regtree.h"
#include "swd/clock.hpp"
#include "swd/provision.hpp"
#include "tstamp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

namespace
{

using viewstest::decode;
using viewstest::Keys;
using viewstest::Req;

// Calls the view handlers directly with a request and keys, decodes the parcel each one leaves in
// the request, and compares its fields with exact texts. What a view answers is steered through
// the stored profiles in gl, files written below the node root, a running operation and the clock.
// The last test takes the longer way, with swctl as a separate process reading the served view.
// Decoded records are released before their variable is used for another decode.
class Views : public viewstest::ViewsTest
{
  protected:
    // Both stored profiles are released here because set_profile may have filled either one. The
    // structs are emptied afterwards, so a later free finds nothing left from this test.
    void TearDown() override
    {
        for (wirec_inst_sw_profile_sdr_ext *p : {&gl.sdr_sw_profile, &gl.sdr_committed_sw_profile}) {
            wirec_inst_sw_profile_sdr_ext_free_ext(p, wirec_plain_free, nullptr, 0);
            *p = {};
        }
        ViewsTest::TearDown();
    }

    // A stored profile: image, package entries (name, sp flag) and service packs.
    static void set_profile(wirec_inst_sw_profile_sdr_ext &to, const std::vector<std::pair<std::string, bool>> &pkgs,
                            const std::vector<std::string> &sps)
    {
        // The profile is first built from borrowed memory: its pointers lead into pkg_names,
        // entries, sps and names, and the first, second and last of these die with this function.
        // Only the duplicate at the end gives the target storage of its own, taken with
        // wirec_plain_alloc and so released with wirec_plain_free.
        wirec_inst_sw_profile_sdr_ext p{};
        std::vector<std::string> pkg_names;
        for (const auto &pkg : pkgs)
            pkg_names.push_back(pkg.first);
        std::vector<wirec_inst_sw_profile_pkg> entries;
        viewstest::base_profile(p, pkg_names, entries);
        for (size_t i = 0; i < pkgs.size(); ++i) {
            // The flag marks a package that came with a service pack. The committed views leave
            // such a package out and show the service pack instead.
            if (pkgs[i].second) {
                entries[i].sp_flag = 1;
                WIREC_SET(&entries[i], 8);
            }
        }
        wirec_inst_sw_profile &swp = p.sdr.swp;
        std::vector<char *> names;
        for (const std::string &s : sps)
            names.push_back(const_cast<char *>(s.c_str()));
        swp.sp_names = names.data();
        swp.sp_cnt = static_cast<uint32_t>(names.size());
        WIREC_SET(&swp, 6);
        // The old content goes first, so a test can store a second profile over an earlier one
        // without leaking it.
        wirec_inst_sw_profile_sdr_ext_free_ext(&to, wirec_plain_free, nullptr, 0);
        to = {};
        ASSERT_EQ(wirec_inst_sw_profile_sdr_ext_duplicate(&to, &p, wirec_plain_alloc, nullptr), 0u);
    }

    // Makes an operation current and gives it one action, which is the state the show gate looks
    // at. Nothing here ends the operation, so the views stay gated for the rest of the test.
    void block_with_activate()
    {
        instmgr_fsm_operation *op = swdtest::DaemonFixture::start_op(300);
        op->fsm_input.action[0] = 3;
        op->fsm_input.action_cnt = 1;
    }
};

// The text has no line end of its own: the record carries it exactly like this, and the swctl test
// adds the one that swctl prints.
constexpr const char *k_in_progress =
    "Install operation is in progress.\nPlease use 'show install request' to monitor the status.";

// The gate has three kinds of answer, and this test pins which view gives which. The active view
// and its summary succeed with a record whose only content of interest is the error text, the
// package lists and the superseded view report no data, and the view of a single node fails.
TEST_F(Views, GateAnswersAtOnceWhileAnActivateRuns)
{
    set_nodes({0x0a000101});
    block_with_activate();
    Keys zero(0u), one(1u);
    Req active;
    EXPECT_EQ(instmgr_edm_active_get(&active, &zero.keys), 0u);
    instmgr_tolv_show_inst_act_td act{};
    ASSERT_TRUE(decode(active, &act, instmgr_tolv_show_inst_act_td_parcel));
    ASSERT_EQ(act.ActivePackageInfo.count, 1u);
    EXPECT_STREQ(act.ActivePackageInfo.items[0].ErrorMessage, k_in_progress);
    parcel_free_indirections(&act, &instmgr_tolv_show_inst_act_td_parcel);
    EXPECT_TRUE(sent.empty()) << "nothing sent to the agents";

    // With a package stored, the refusals below come from the gate and not from an empty profile.
    set_profile(gl.sdr_sw_profile, {{"pkg-a-1.0.0-r1", false}}, {});
    Req list, sup_yang, datalist, node;
    EXPECT_EQ(instmgr_edm_packages_active_get(&list, &zero.keys), REGTREE_NO_DATA);
    EXPECT_EQ(instmgr_edm_superseded_get(&sup_yang, &one.keys), REGTREE_NO_DATA);
    EXPECT_EQ(instmgr_edm_packages_active_node_datalist(&datalist, nullptr), REGTREE_NO_DATA);
    // The location is a single string key, with underscores where a node name has slashes.
    regtree_edm_keys_t loc{};
    loc.count = 1;
    loc.key[0] = "0_RP0_CPU0";
    EXPECT_EQ(instmgr_edm_packages_active_node_get(&node, &loc), REGTREE_FAILURE);
    EXPECT_TRUE(sent.empty());

    // The summary could be answered from the profile stored above, yet it must still give the
    // gate's text. The record variable can be used again because its earlier content was released.
    Req summary;
    EXPECT_EQ(instmgr_edm_active_summary_get(&summary, &zero.keys), 0u);
    ASSERT_TRUE(decode(summary, &act, instmgr_tolv_show_inst_act_td_parcel));
    EXPECT_STREQ(act.ActivePackageInfo.items[0].ErrorMessage, k_in_progress);
    parcel_free_indirections(&act, &instmgr_tolv_show_inst_act_td_parcel);
}

// The profile offers four candidates: the boot image, pkg-a, pkg-sp and one service pack. pkg-sp
// carries the service pack flag and is dropped, so both the summary and the list must come to 3.
TEST_F(Views, CommitSummaryAndCommittedList)
{
    set_profile(gl.sdr_committed_sw_profile, {{"pkg-a-1.0.0-r1", false}, {"pkg-sp-2.0.0-r1", true}},
                {"zorv-sp1-x64-1.0.0"});
    Keys zero(0u);
    Req summary;
    ASSERT_EQ(instmgr_edm_commit_summary_get(&summary, &zero.keys), 0u);
    instmgr_tolv_show_inst_commit_td rec{};
    ASSERT_TRUE(decode(summary, &rec, instmgr_tolv_show_inst_commit_td_parcel));
    ASSERT_EQ(rec.CommittedPackageInfo.count, 1u);
    EXPECT_EQ(rec.CommittedPackageInfo.items[0].NumberOfCommittedPackages, 3);
    // The order is fixed as well: boot image with its version and mark, then packages, then
    // service packs, each on a line indented by eight spaces.
    EXPECT_STREQ(rec.CommittedPackageInfo.items[0].CommittedPackages,
                 "        zorv-mini-x64-7.1.1 version=7.1.1 [Boot image]\n        pkg-a-1.0.0-r1\n"
                 "        zorv-sp1-x64-1.0.0\n");
    parcel_free_indirections(&rec, &instmgr_tolv_show_inst_commit_td_parcel);

    Req list;
    ASSERT_EQ(instmgr_edm_packages_committed_get(&list, &zero.keys), 0u);
    inst_packages_parcel pkgs{};
    ASSERT_TRUE(decode(list, &pkgs, inst_packages_parcel_parcel));
    ASSERT_EQ(pkgs.Packages.count, 3u) << "image, package, service pack; the SP's package left out";
    // Index 0 is the boot image, so the first package is at index 1, with its name already split
    // from version and release.
    EXPECT_STREQ(pkgs.Packages.items[1].Name, "pkg-a");
    parcel_free_indirections(&pkgs, &inst_packages_parcel_parcel);
}

// A long software set is listed whole by both summaries, past the 4 KiB a
// fixed buffer would hold.
TEST_F(Views, SummariesListEveryPackageHoweverMany)
{
    // Each summary line has 8 spaces, a 34-character prefix, one to three digits, a 9-character
    // version part and a line end, which makes 53 to 55 characters. The 120 lines come to 6490
    // bytes, well beyond 4096 even before the boot image's line is added.
    std::vector<std::pair<std::string, bool>> pkgs;
    for (int i = 0; i < 120; ++i)
        pkgs.emplace_back("quilvane-package-with-a-long-name-" + std::to_string(i) + "-1.0.0-r1", false);
    set_profile(gl.sdr_sw_profile, pkgs, {});
    set_profile(gl.sdr_committed_sw_profile, pkgs, {});
    // Looking for the last package's full line at the very end of the text catches a cut at any
    // earlier point.
    const std::string last = "        " + pkgs.back().first + "\n";
    Keys zero(0u);
    Req active;
    ASSERT_EQ(instmgr_edm_active_summary_get(&active, &zero.keys), 0u);
    instmgr_tolv_show_inst_act_td act{};
    ASSERT_TRUE(decode(active, &act, instmgr_tolv_show_inst_act_td_parcel));
    ASSERT_EQ(act.ActivePackageInfo.count, 1u);
    // 120 packages and the boot image.
    EXPECT_EQ(act.ActivePackageInfo.items[0].NumberOfActivePackages, 121);
    const std::string act_text = act.ActivePackageInfo.items[0].ActivePackages;
    // The min keeps the start position from wrapping below zero when the text is shorter than the
    // expected line; the comparison then fails normally instead of substr throwing.
    EXPECT_EQ(act_text.substr(act_text.size() - std::min(act_text.size(), last.size())), last);
    parcel_free_indirections(&act, &instmgr_tolv_show_inst_act_td_parcel);

    Req committed;
    ASSERT_EQ(instmgr_edm_commit_summary_get(&committed, &zero.keys), 0u);
    instmgr_tolv_show_inst_commit_td com{};
    ASSERT_TRUE(decode(committed, &com, instmgr_tolv_show_inst_commit_td_parcel));
    ASSERT_EQ(com.CommittedPackageInfo.count, 1u);
    const std::string com_text = com.CommittedPackageInfo.items[0].CommittedPackages;
    EXPECT_EQ(com_text.substr(com_text.size() - std::min(com_text.size(), last.size())), last);
    parcel_free_indirections(&com, &instmgr_tolv_show_inst_commit_td_parcel);
}

// Key 0 asks for plain text in an install_log, key 1 for the structured record. Each answer has to
// be decoded with the descriptor of its own form.
TEST_F(Views, SupersededSummaryForms)
{
    Keys zero(0u), one(1u);
    // With the old package format the answer is fixed and needs no profile. The text form ends in
    // two line ends, while the record carries the bare sentence and a count of 0.
    gl.pkg_fmt_info.is_new_pkg_fmt = 0;
    Req old_cli, old_yang;
    ASSERT_EQ(instmgr_edm_superseded_summary_get(&old_cli, &zero.keys), 0u);
    install_log log{};
    ASSERT_TRUE(decode(old_cli, &log, install_log_parcel));
    EXPECT_STREQ(log.Log, "It is not supported in this platform\n\n");
    parcel_free_indirections(&log, &install_log_parcel);
    ASSERT_EQ(instmgr_edm_superseded_summary_get(&old_yang, &one.keys), 0u);
    instmgr_show_inst_sup_summary_td sup{};
    ASSERT_TRUE(decode(old_yang, &sup, instmgr_show_inst_sup_summary_td_parcel));
    EXPECT_STREQ(sup.Error, "It is not supported in this platform");
    EXPECT_EQ(sup.NumberOfPackages, 0);
    parcel_free_indirections(&sup, &instmgr_show_inst_sup_summary_td_parcel);

    // One entry: no script runs (none is installed on this root).
    gl.pkg_fmt_info.is_new_pkg_fmt = 1;
    // The same request variable type is used, but the view now passes the format check and stops
    // at the package count, which the log line below confirms.
    set_profile(gl.sdr_sw_profile, {{"pkg-a-1.0.0-r1", false}}, {});
    Req single;
    ASSERT_EQ(instmgr_edm_superseded_summary_get(&single, &zero.keys), 0u);
    ASSERT_TRUE(decode(single, &log, install_log_parcel));
    EXPECT_STREQ(log.Log, "No fully superseded package(s) found on the system\n\n");
    parcel_free_indirections(&log, &install_log_parcel);
    EXPECT_TRUE(logged("No supersede check will be done for None or Single package\n"));

    // Service packs 1, 3, 2: the older ones, superseded by 3, in the
    // algorithm's order (from the last after sorting to the second).
    set_profile(gl.sdr_sw_profile, {{"pkg-a-1.0.0-r1", false}, {"pkg-b-1.0.0-r1", false}},
                {"zorv-sp1-x64-1.0.0", "zorv-sp3-x64-3.0.0", "zorv-sp2-x64-2.0.0"});
    // The stub prints 0, so no package counts as superseded and the two lines expected below can
    // only come from the service packs.
    root.write("/pkg/bin/swtasks.py", "#!/bin/sh\necho 0\n");
    // The view runs the script as a program, so the file needs its execute bits.
    ASSERT_EQ(chmod(root.path("/pkg/bin/swtasks.py").c_str(), 0755), 0);
    Req sps;
    ASSERT_EQ(instmgr_edm_superseded_summary_get(&sps, &zero.keys), 0u);
    ASSERT_TRUE(decode(sps, &log, install_log_parcel));
    // Sorted newest first the service packs are 3, 2, 1. Walking from the last to the second gives
    // 1 and then 2, each paired with the first, 3.
    EXPECT_STREQ(log.Log, "        zorv-sp1-x64-1.0.0 is fully superseded by zorv-sp3-x64-3.0.0\n"
                          "        zorv-sp2-x64-2.0.0 is fully superseded by zorv-sp3-x64-3.0.0\n\n");
    parcel_free_indirections(&log, &install_log_parcel);
}

// The prepare checkpoint as the prepare writes it, with what a test changes.
std::string chkpt(int restart_type, const std::string &base_iso, const std::string &sp_name = "",
                  const std::string &tail = "", const std::string &node_cnt = "1")
{
    // The reader takes the fields in this order, so a test that needs a broken checkpoint changes
    // one value or cuts the text short. The node count is a string so that a number far too large
    // can be put in unchanged.
    std::string s = "operation_id 7\nbase_iso " + base_iso + "\nrestart_type " + std::to_string(restart_type) +
                    "\nsystem_op 0\nis_optim_prepare 0\nprepare_only 0\nrpm_cnt 2\npkg-a-1.0.0-r1.x86_64 "
                    "pkg-b-1.0.0-r1.x86_64 \nis_host_iso_smu_present 0\n\nnode_cnt " +
                    node_cnt +
                    "\n2049 \npkg_count 1\n\nPackage_Name pkg-a.tar\nPackage_type 3\nRPM_count 1\n"
                    "pkg-a-1.0.0-r1.x86_64 \n\ncrvm_smu_op 0\nsdr_upgrade 0\n";
    // With a service pack, pkg-b is named both in the general RPM list and as the pack's own RPM.
    // That overlap is what makes the view replace its entry in the list.
    if (sp_name.empty())
        s += "SP_COUNT 0\n";
    else
        s += "SP_COUNT 1\nSP_NAME " + sp_name + "\nRPM_COUNT 1\npkg-b-1.0.0-r1.x86_64 \n";
    // The tail follows the service pack section, which is where the abort mark of the reload case
    // belongs.
    return s + tail;
}

// Each case rewrites the checkpoint and reads the view again, so no state is carried over except
// the file. Key 0 gives the command line's record with labels and line ends, key 1 the agent's
// record with bare values.
TEST_F(Views, PrepareView)
{
    Keys cli(0u);
    const char *path = INSTMGR_PREP_CHKPT_FILE;
    // ISSU prepare after a reload: the error and no clean hint.
    root.write(path, chkpt(5, "NONE", "", "abort 1\n"));
    Req issu;
    ASSERT_EQ(instmgr_edm_prepare_get(&issu, &cli.keys), 0u);
    instmgr_show_install_prepare rec{};
    ASSERT_TRUE(decode(issu, &rec, instmgr_show_install_prepare_parcel));
    EXPECT_STREQ(rec.ActivateMessage,
                 "\nError: Detected node-reload/switch-over condition post install prepare operation.\nPlease do "
                 "\"install prepare clean\" before trying any other install operation.\n");
    // An absent string and an empty one both count as no hint.
    EXPECT_TRUE(rec.PrepareCleanMessage == nullptr || rec.PrepareCleanMessage[0] == '\0');
    // The RPM list is held back in this state, but the package list is still filled from the
    // checkpoint.
    EXPECT_EQ(rec.RpmList.count, 0u);
    ASSERT_EQ(rec.PackageList.count, 1u);
    EXPECT_STREQ(rec.PackageList.items[0].package, " pkg-a.tar\n");
    parcel_free_indirections(&rec, &instmgr_show_install_prepare_parcel);

    // A base ISO and operation 7; a service pack name of 200 characters.
    std::string sp(200, 's');
    root.write(path, chkpt(1, "zorv-golden-x64-7.1.1.iso", sp));
    Req base;
    ASSERT_EQ(instmgr_edm_prepare_get(&base, &cli.keys), 0u);
    ASSERT_TRUE(decode(base, &rec, instmgr_show_install_prepare_parcel));
    // The 7 in the partition name is the checkpoint's operation_id; a base_iso of NONE gives no
    // partition, as the loop below shows.
    EXPECT_STREQ(rec.PreparedBootPartition, "Prepared Boot Partition:  /dev/moravin_vol_grp/zorv_lv7\n");
    EXPECT_STREQ(rec.RestartType, "Restart Type: Process restart\n");
    // Four entries: the boot image, the checkpoint's two RPMs and the service pack. Without image
    // and service pack the same checkpoint gives two.
    ASSERT_EQ(rec.RpmList.count, 4u);
    EXPECT_STREQ(rec.RpmList.items[3].package, (" " + sp + "\n").c_str()) << "read whole";
    EXPECT_STREQ(rec.RpmList.items[2].package, "INSP\n") << "the SP's RPM";
    EXPECT_STREQ(rec.PrepareCleanMessage,
                 "Use the \"install prepare clean\" command to undo the install prepare operation.\n");
    parcel_free_indirections(&rec, &instmgr_show_install_prepare_parcel);

    // Without a boot image, by restart type: both forms' restart and
    // partition texts, the RPMs alone in the list, the next step.
    const struct {
        int type;
        const char *cli, *yang;
    } types[] = {{2, "Restart Type: Manual reload\n", "Manual reload"},
                 {3, "Restart Type: Reboot\n", "Reboot"},
                 {4, "Restart Type: Reboot\n", "Reboot"},
                 {9, "Restart Type:  Unknown\n", "Unknown"}};
    Keys agent(1u);
    // Types 3 and 4 share one text, and 9 stands for a value the view has no text for, which must
    // read as unknown rather than fail. Type 1 was covered above.
    for (const auto &t : types) {
        SCOPED_TRACE(t.type);
        root.write(path, chkpt(t.type, "NONE"));
        Req req;
        ASSERT_EQ(instmgr_edm_prepare_get(&req, &cli.keys), 0u);
        ASSERT_TRUE(decode(req, &rec, instmgr_show_install_prepare_parcel));
        EXPECT_STREQ(rec.RestartType, t.cli);
        EXPECT_STREQ(rec.PreparedBootPartition, "Prepared Boot Partition:  NONE\n");
        EXPECT_EQ(rec.RpmList.count, 2u) << "no boot image entry";
        EXPECT_STREQ(rec.ActivateMessage,
                     "\nUse the \"install activate\" command to activate the prepared packages.\n");
        parcel_free_indirections(&rec, &instmgr_show_install_prepare_parcel);
        Req yreq;
        ASSERT_EQ(instmgr_edm_prepare_get(&yreq, &agent.keys), 0u);
        // The agent's form is a different record type with its own descriptor, hence the second
        // variable.
        instmgr_yang_show_install_prepare yrec{};
        ASSERT_TRUE(decode(yreq, &yrec, instmgr_yang_show_install_prepare_parcel));
        EXPECT_STREQ(yrec.RestartType, t.yang);
        EXPECT_STREQ(yrec.PreparedBootPartition, "None");
        parcel_free_indirections(&yrec, &instmgr_yang_show_install_prepare_parcel);
    }

    // A checkpoint that ends after an RPM count of 0 fails the view.
    root.write(path, "operation_id 7\nbase_iso NONE\nrestart_type 1\nsystem_op 0\nis_optim_prepare 0\n"
                     "prepare_only 0\nrpm_cnt 0\n");
    // The count of 0 is accepted in itself. The failure comes from the next field, and the log
    // line proves that the reader got that far.
    Req cut;
    EXPECT_NE(instmgr_edm_prepare_get(&cut, &cli.keys), 0u);
    EXPECT_TRUE(logged("failed to read is_host_iso_smu_present from"));

    // A node count of a billion fails the view before anything is allocated.
    root.write(path, chkpt(1, "NONE", "", "", "1000000000"));
    // All fields before node_cnt are well formed, so the logged name shows that the count itself
    // was refused.
    Req huge;
    EXPECT_NE(instmgr_edm_prepare_get(&huge, &cli.keys), 0u);
    EXPECT_TRUE(logged("failed to read node_cnt from"));
}

TEST_F(Views, VersionView)
{
    // The version, the build details and the label come from three separate files, all below the
    // node root.
    root.write("/etc/build-info.txt", "Zorv version = 7.1.1\n");
    root.write("/etc/show_version.txt", "User = builder\nDate: today\nHost = bhost\nWorkspace = /ws\n"
                                        "Processor = Xeon\nProcessor Detail = 8 cores\n");
    root.write("/etc/label-info.txt", "Label : lab-1\n");
    // One day, no hours and five minutes since the clock's start.
    tstamp_set_manual((24 * 60 + 5) * 60'000'000'000ull);
    // This first read happens before any boot time is recorded, so the uptime comes from the
    // manual clock: 1445 minutes, shown as 1 day 5 minutes with the zero hours left out. The
    // record is kept until after the uptime loop, where its other fields are checked.
    Keys key(0u);
    Req req;
    ASSERT_EQ(instmgr_edm_version_get(&req, &key.keys), 0u);
    show_version_info rec{};
    ASSERT_TRUE(decode(req, &rec, show_version_info_parcel));
    EXPECT_STREQ(rec.SystemUptime, "System uptime is 1 day 5 minutes");
    // A node whose platform recorded its boot shows the time since that
    // boot, whatever the clock of the process says.
    timespec now{};
    ASSERT_TRUE(swd::wall_now(now));
    // The last case is 7390 seconds, shown as 2 hours 3 minutes. The spare 10 seconds are dropped
    // from the text and also absorb a little time passing before the view reads the clock.
    for (const auto &[ago, shown] :
         {std::pair<long, const char *>{0, "System uptime is less than a minute"},
          std::pair<long, const char *>{59, "System uptime is less than a minute"},
          std::pair<long, const char *>{2 * 3600 + 3 * 60 + 10, "System uptime is 2 hours 3 minutes"}}) {
        // The file holds the boot moment in whole seconds of wall-clock time, so it is written as
        // now minus the wanted age. Once present it takes precedence over the manual clock set
        // above.
        root.write(swd::k_node_boot_file, std::to_string(now.tv_sec - ago) + "\n");
        Req booted;
        ASSERT_EQ(instmgr_edm_version_get(&booted, &key.keys), 0u);
        show_version_info brec{};
        ASSERT_TRUE(decode(booted, &brec, show_version_info_parcel));
        EXPECT_STREQ(brec.SystemUptime, shown);
        parcel_free_indirections(&brec, &show_version_info_parcel);
    }
    // Back to the record of the first read, which the loop left untouched by decoding into its own
    // variable.
    ASSERT_EQ(rec.Package.count, 1u);
    EXPECT_STREQ(rec.Package.items[0].Version, "7.1.1");
    EXPECT_STREQ(rec.Package.items[0].BuiltBy, "builder");
    ASSERT_NE(rec.Label, nullptr);
    // The label is the version, a dash and the value from the label file. The field is a pointer
    // to a string pointer, so it is checked for null before it is followed.
    EXPECT_STREQ(*rec.Label, "7.1.1-lab-1");
    EXPECT_STREQ(rec.HardwareInfo, "ostrela Xeon (8 cores) processor");
    // The directory the nodes' packages are unpacked in.
    ASSERT_NE(rec.Location, nullptr);
    EXPECT_STREQ(*rec.Location, "/opt/ostrela/ZORV/packages/");
    parcel_free_indirections(&rec, &show_version_info_parcel);

    // The label is the version alone while it is suppressed, and absent
    // without a label file; the copyright text keeps the version's line end.
    struct {
        bool suppress, info;
        const char *label; // nullptr: absent
    } labels[] = {{true, true, "7.1.1"}, {false, false, nullptr}};
    for (const auto &c : labels) {
        SCOPED_TRACE(c.suppress);
        // Both files are removed first, because the label file from the start of the test, or one
        // from the case before, would otherwise decide the result.
        std::remove(root.path("/etc/label-suppress.txt").c_str());
        std::remove(root.path("/etc/label-info.txt").c_str());
        // An empty file is enough: its presence suppresses the label, even with a label file
        // beside it.
        if (c.suppress)
            root.write("/etc/label-suppress.txt", "");
        if (c.info)
            root.write("/etc/label-info.txt", "Label : lab-1\n");
        Req again;
        ASSERT_EQ(instmgr_edm_version_get(&again, &key.keys), 0u);
        show_version_info r{};
        ASSERT_TRUE(decode(again, &r, show_version_info_parcel));
        if (c.label == nullptr) {
            EXPECT_EQ(r.Label, nullptr);
        } else {
            ASSERT_NE(r.Label, nullptr);
            EXPECT_STREQ(*r.Label, c.label);
        }
        EXPECT_EQ(std::string(r.CopyrightInfo).rfind("Ostrela Yoss Zorv Software, Version 7.1.1\n", 0), 0u);
        parcel_free_indirections(&r, &show_version_info_parcel);
    }
    // Called directly, get_version hands back the value together with its line end. Rewriting the
    // build file comes last because the reads above depend on 7.1.1.
    char version[32] = {};
    root.write("/etc/build-info.txt", "Zorv version = 1\nZorv version = 2\n");
    EXPECT_EQ(get_version(version), 0u);
    EXPECT_STREQ(version, "2\n") << "the last line wins";
}

// swctl's active summary, read from the daemon's own view: while an
// activation runs it prints the gate's words, after it the count and the
// packages of the active profile.
class ServedSummary : public viewstest::ServedProfileViews
{
};

// Reads the same command twice, once gated and once open, through the served path table. swctl
// blocks the test until the child exits, so the view has to be answered from outside this thread.
TEST_F(ServedSummary, SwctlActiveSummaryWhileAndAfterAnActivation)
{
    set_nodes({0x0a000101});
    wirec_inst_sw_profile_sdr_ext p{};
    std::vector<std::string> names = {"pkg-a-1.0.0-r1"};
    std::vector<wirec_inst_sw_profile_pkg> entries;
    viewstest::base_profile(p, names, entries);
    // gl gets its own copy, which the fixture releases; names and entries belong to this test
    // alone.
    ASSERT_EQ(wirec_inst_sw_profile_sdr_ext_duplicate(&gl.sdr_sw_profile, &p, wirec_plain_alloc, nullptr), 0u);
    // The operation has to be running with its activate action in place before swctl starts, or
    // the first read would already list the packages.
    instmgr_fsm_operation *op = swdtest::DaemonFixture::start_op(300);
    op->fsm_input.action[0] = INSTMGR_ACT_ACTIVATE;
    op->fsm_input.action_cnt = 1;
    auto [status, out] = viewstest::swctl({"show", "install", "active", "summary"});
    EXPECT_EQ(status, 0);
    // A gated view is still a successful read, so swctl exits with 0 and prints the text with one
    // added line end.
    EXPECT_EQ(out, std::string(k_in_progress) + "\n");

    // The operation is not run to its end; clearing this flag alone is enough to open the gate,
    // and its action may stay as it is.
    gl.op_in_progress = 0;
    std::tie(status, out) = viewstest::swctl({"show", "install", "active", "summary"});
    EXPECT_EQ(status, 0);
    // The count of 2 is the boot image and pkg-a.
    EXPECT_EQ(out, "    Active Packages: 2\n        zorv-mini-x64-7.1.1 version=7.1.1 [Boot image]\n"
                   "        pkg-a-1.0.0-r1\n\n");
}

} // namespace
