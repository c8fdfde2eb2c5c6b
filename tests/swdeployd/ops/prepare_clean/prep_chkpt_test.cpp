// The prepare checkpoint: its bytes, its reader, and PREP_SUCCESS writing,
// mirroring and moving the operation on.
#include "daemon_fixture.hpp"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_prep_chkpt.h"
#include "input_fixture.h"
#include "install_test_util.h"
#include "instmgr_fsm_gen.h"
#include "needs.h"
#include "prep_test_util.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace
{
namespace pc = instmgr::prep_chkpt;
using preptest::golden;
using preptest::golden_contents;

// The path as the daemon knows it. Tests go through root.path, root.read or root.write to reach it
// under the test's own root, while log lines quote it unprefixed.
constexpr const char *k_file = "/var/log/install/instdb/prepare_chkpt";

// The same string is handed to format several times and compared whole each time, so format has to
// replace what the string held and not append to it.
TEST(PrepChkptFormat, GoldenBytes)
{
    std::string bytes, why;
    ASSERT_TRUE(pc::format(golden_contents(), &bytes, &why)) << why;
    EXPECT_EQ(bytes, golden());

    // A service pack with two RPMs follows its count; one without RPMs still
    // ends its line.
    pc::Contents c = golden_contents();
    c.service_packs = {{"s", {"r1", "r2"}}};
    ASSERT_TRUE(pc::format(c, &bytes, &why)) << why;
    std::string want = golden();
    // This relies on golden() ending in the SP_COUNT line: the offset is counted back from the end
    // and everything after it is swapped. Each RPM name is followed by a blank, the last one too,
    // hence "r1 r2 \n".
    want.replace(want.size() - std::strlen("SP_COUNT 0\n"), std::string::npos,
                 "SP_COUNT 1\nSP_NAME s\nRPM_COUNT 2\nr1 r2 \n");
    EXPECT_EQ(bytes, want);

    // The router-plane ISO of an ISSU prepare comes first with a line end of
    // its own; alone, that line end also closes the list.
    c = golden_contents();
    c.packages.insert(c.packages.begin(), pc::Package{"z.iso", 1, {"z.iso"}});
    c.iso_entry_first = true;
    ASSERT_TRUE(pc::format(c, &bytes, &why)) << why;
    want = golden();
    // Only the count line is replaced, so golden's own package entry stays in place and follows
    // the ISO's.
    want.replace(want.find("pkg_count 1\n"), std::strlen("pkg_count 1\n"),
                 "pkg_count 2\n\nPackage_Name z.iso\nPackage_type 1\nRPM_count 1\nz.iso \n");
    EXPECT_EQ(bytes, want);
    // Cuts the list to the ISO alone; iso_entry_first is still set from above. The expected text
    // runs on into crvm_smu_op to show that no second line end follows the entry.
    c.packages.resize(1);
    ASSERT_TRUE(pc::format(c, &bytes, &why)) << why;
    EXPECT_NE(bytes.find("pkg_count 1\n\nPackage_Name z.iso\nPackage_type 1\nRPM_count 1\nz.iso \ncrvm_smu_op 0\n"),
              std::string::npos)
        << bytes;

    // No RPMs, nodes or packages: each count's line runs into the next item.
    pc::Contents bare;
    // Only four fields are set. The rest of the expected text, such as base_iso NONE and the zero
    // flags, pins the defaults of a fresh Contents.
    bare.operation_id = 3;
    bare.restart_type = 2;
    bare.is_host_iso_smu_present = 1;
    bare.host_iso_smu = "host.iso";
    ASSERT_TRUE(pc::format(bare, &bytes, &why)) << why;
    EXPECT_EQ(bytes, "operation_id 3\nbase_iso NONE\nrestart_type 2\nsystem_op 0\nis_optim_prepare 0\nprepare_only "
                     "0\nrpm_cnt 0\nis_host_iso_smu_present 1\nhost_iso_smu host.iso\n\nnode_cnt 0\n\npkg_count "
                     "0\ncrvm_smu_op 0\nsdr_upgrade 0\nSP_COUNT 0\n");
}

// What the readers could not take back is refused before anything is written.
TEST(PrepChkptFormat, RefusesWhatReadersCannotTake)
{
    // Each edit spoils one thing in a good Contents, so a refusal can only come from that one
    // thing. The lambdas capture nothing, which lets them convert to plain function pointers.
    struct Case {
        const char *what;
        void (*edit)(pc::Contents &);
    };
    const Case cases[] = {
        {"last package without RPMs", [](pc::Contents &c) { c.packages.back().rpms.clear(); }},
        {"name with a blank", [](pc::Contents &c) { c.rpms[0] = "a b.rpm"; }},
        {"name with a line end", [](pc::Contents &c) { c.packages[0].name = "a\n.rpm"; }},
        {"empty name", [](pc::Contents &c) { c.base_iso.clear(); }},
        {"257 characters", [](pc::Contents &c) { c.rpms[1] = std::string(257, 'x'); }},
        {"host SMU flag without a name", [](pc::Contents &c) { c.is_host_iso_smu_present = 1; }},
        {"4097 nodes", [](pc::Contents &c) { c.nodeids.assign(4097, 1); }},
    };
    for (const Case &k : cases) {
        // A fresh copy for every case; otherwise an earlier edit would still be there and could
        // cause the refusal by itself.
        pc::Contents c = golden_contents();
        k.edit(c);
        std::string bytes, why;
        EXPECT_FALSE(pc::format(c, &bytes, &why)) << k.what;
        EXPECT_FALSE(why.empty()) << k.what;
    }
    // A package without RPMs that is not the last is taken.
    pc::Contents c = golden_contents();
    // The same kind of entry that is refused at the end of the list is accepted here, because
    // golden's package still follows it. The position decides, not the empty list.
    c.packages.insert(c.packages.begin(), pc::Package{"empty.rpm", 8, {}});
    std::string bytes, why;
    EXPECT_TRUE(pc::format(c, &bytes, &why)) << why;
}

class PrepChkptRead : public swdtest::DaemonFixture
{
  protected:
    PrepChkptRead() : DaemonFixture(swdtest::door_log) {}
};

// Goes from format through the file to read. The ISO is in front but iso_entry_first is left
// unset, so it is written as an ordinary entry. Service pack "t" has no RPMs and comes last, which
// checks that an empty list does not upset the end of the file.
TEST_F(PrepChkptRead, TakesBackWhatWasWritten)
{
    pc::Contents c = golden_contents();
    c.packages.insert(c.packages.begin(), pc::Package{"z.iso", 1, {"z.iso"}});
    c.service_packs = {{"s", {"r1", "r2"}}, {"t", {}}};
    std::string bytes, why;
    ASSERT_TRUE(pc::format(c, &bytes, &why)) << why;
    root.write(k_file, bytes);

    pc::Contents got;
    pc::ReadError err;
    ASSERT_EQ(pc::read(&got, &err, pc::Upto::service_packs), 0) << pc::read_error_line("t", err);
    EXPECT_EQ(got.operation_id, 12);
    EXPECT_EQ(got.base_iso, "NONE");
    EXPECT_EQ(got.restart_type, 1);
    EXPECT_EQ(got.prepare_only, 1);
    EXPECT_EQ(got.rpms, (std::vector<std::string>{"a.rpm", "b.rpm"}));
    // Node ids are stored in decimal: 257 is 0x101 and 513 is 0x201.
    EXPECT_EQ(got.nodeids, (std::vector<uint32_t>{257, 513}));
    ASSERT_EQ(got.packages.size(), 2u);
    EXPECT_EQ(got.packages[0].name, "z.iso");
    EXPECT_EQ(got.packages[1].type, 8);
    EXPECT_EQ(got.packages[1].rpms, (std::vector<std::string>{"a.rpm"}));
    EXPECT_EQ(got.crvm_smu_op, 0);
    ASSERT_EQ(got.service_packs.size(), 2u);
    EXPECT_EQ(got.service_packs[0].rpms, (std::vector<std::string>{"r1", "r2"}));
    EXPECT_TRUE(got.service_packs[1].rpms.empty());

    // The start's reader of the restart type agrees.
    uint32_t prepared = 0, rtype = 0;
    char key[32];
    // A second, separate reader of the same file. Both outputs start at 0, so the 1s below can
    // only come from the call. A change to the format has to keep both readers working.
    EXPECT_EQ(get_prepare_restart_type(&prepared, &rtype, key), 0u);
    EXPECT_EQ(prepared, 1u);
    EXPECT_EQ(rtype, 1u);
}

// Damaged files stop at the item that does not scan, with the line that names it.
TEST_F(PrepChkptRead, DamagedFilesStopAtTheirItem)
{
    const std::string g = golden();
    struct Case {
        std::string body;
        int err;
        const char *line;
    };
    // Text that is missing or does not scan gives EINVAL, while a count that scans but is out of
    // range gives ERANGE. The index in the message counts from 0: in "257 x" the first id reads
    // well and the second fails, so the line names nodeid 1.
    const Case cases[] = {
        {g.substr(0, g.find("a.rpm b.rpm")), EINVAL, "ERROR! f failed to read rpm 0 from "},
        {"operation_id 12\nbase_iso NONE\nrestart_type x\n", EINVAL, "ERROR! f failed to read restart_type from "},
        {g.substr(0, g.find("node_cnt 2")) + "node_cnt 1000000000\n", ERANGE, "ERROR! f failed to read node_cnt from "},
        {g.substr(0, g.find("rpm_cnt 2")) + "rpm_cnt -1\n", ERANGE, "ERROR! f failed to read rpm_cnt from "},
        {g.substr(0, g.find("257 513")) + "257 x", EINVAL, "ERROR! f failed to read nodeid 1 from "},
        {g.substr(0, g.find("RPM_count 1")) + "RPM_count 5000\n", ERANGE, "ERROR! f failed to read RPM count from "},
        {g.substr(0, g.find("crvm_smu_op")), EINVAL, "ERROR! f failed to read crvm_smu_op from "},
    };
    for (const Case &k : cases) {
        root.write(k_file, k.body);
        pc::Contents got;
        pc::ReadError err;
        EXPECT_EQ(pc::read(&got, &err), k.err) << k.line;
        // rfind with position 0 matches only at the start, so this is a prefix test; whatever
        // follows "from " is left open.
        EXPECT_EQ(pc::read_error_line("f", err).rfind(k.line, 0), 0u) << pc::read_error_line("f", err);
    }
    // No file, a link and a directory are not read.
    unlink(root.path(k_file).c_str());
    pc::Contents got;
    pc::ReadError err;
    // The three refusals differ by errno: ENOENT for no file, ELOOP for a link and EPERM for a
    // directory.
    EXPECT_EQ(pc::read(&got, &err), ENOENT);
    EXPECT_EQ(err.item, pc::Item::open);
    // The link's target holds good golden bytes, so the refusal comes from the link itself and not
    // from the contents.
    root.write("/tmp/elsewhere", g);
    ASSERT_EQ(symlink(root.path("/tmp/elsewhere").c_str(), root.path(k_file).c_str()), 0);
    EXPECT_EQ(pc::read(&got, &err), ELOOP);
    unlink(root.path(k_file).c_str());
    ASSERT_EQ(mkdir(root.path(k_file).c_str(), 0755), 0);
    EXPECT_EQ(pc::read(&got, &err), EPERM);
}

// An optimised prepare's file is read no further than its flag.
TEST_F(PrepChkptRead, OptimisedPrepareStopsAtItsFlag)
{
    // The file ends right after the flag. With the last argument true, read stops there and
    // returns 0; with false it goes on and fails at prepare_only, the next item.
    root.write(k_file, "operation_id 7\nbase_iso NONE\nrestart_type 4\nsystem_op 0\nis_optim_prepare 1\n");
    pc::Contents got;
    pc::ReadError err;
    EXPECT_EQ(pc::read(&got, &err, pc::Upto::sdr_upgrade, true), 0);
    EXPECT_EQ(got.operation_id, 7);
    EXPECT_EQ(got.is_optim_prepare, 1);
    EXPECT_EQ(pc::read(&got, &err, pc::Upto::sdr_upgrade, false), EINVAL);
    EXPECT_EQ(err.item, pc::Item::prepare_only);
}

class PrepSuccess : public swdtest::DaemonFixture
{
  protected:
    PrepSuccess() : DaemonFixture(swdtest::door_all) {}

    // The golden prepare in the operation record: action list `actions`.
    instmgr_fsm_operation *prepared(std::vector<uint32_t> actions)
    {
        // Number 12 has to match the operation_id in golden() and the log name
        // install_operation_12.log that expect_pushed looks for.
        instmgr_fsm_operation *op = start_op(12);
        preptest::fill_golden(op);
        // The actions are copied without a bounds check, so a caller must not pass more than the
        // record's array holds; the tests here pass one or two.
        for (size_t i = 0; i < actions.size(); ++i)
            op->fsm_input.action[i] = actions[i];
        op->fsm_input.action_cnt = static_cast<uint32_t>(actions.size());
        op->fsm_op.current_action = INSTMGR_ACT_PREPARE;
        return op;
    }
    // The prepare checkpoint's push, with the operation's log (the operation
    // checkpoint has its own).
    void expect_pushed() const
    {
        int found = 0;
        for (const swdtest::Push &p : swdtest::sent.pushes) {
            // Other pushes are skipped by their first name, and the count at the end then demands
            // exactly one prepare checkpoint push, neither none nor two.
            if (p.names.empty() || p.names[0] != "prepare_chkpt")
                continue;
            ++found;
            EXPECT_EQ(p.names,
                      (std::vector<std::string>{"prepare_chkpt", "router.cfg", "log/install_operation_12.log"}));
            EXPECT_EQ(p.type, 2u);
            EXPECT_EQ(p.prio, 2u);
        }
        EXPECT_EQ(found, 1);
    }
};

// With no action after the prepare, the state ends with a success event, and no operation
// checkpoint is written since there is nothing to hand over to.
TEST_F(PrepSuccess, PrepareAloneEndsTheOperation)
{
    prepared({INSTMGR_ACT_PREPARE});
    instmgr_fsm_prep_success(nullptr);
    EXPECT_EQ(root.read(k_file), golden());
    EXPECT_EQ(swdtest::sent.posted, (std::vector<uint32_t>{EV_INST_STATE_SUCCESS}));
    EXPECT_TRUE(op_logged("Action 1: install prepare action completed successfully\n"));
    EXPECT_NE(access(root.path("/var/log/install/instdb/operation_checkpoint").c_str(), F_OK), 0);
    expect_pushed();
}

TEST_F(PrepSuccess, PrepareThenActivateHandsOver)
{
    struct Case {
        uint32_t issu_op, step_by_step, issu_cmd;
    };
    // The ISSU command depends on both flags. Without issu_op it stays 0 even though step_by_step
    // is set; with issu_op it is 3, or 4 when step_by_step is set too.
    for (const Case &k : {Case{0, 1, 0}, Case{1, 0, 3}, Case{1, 1, 4}}) {
        instmgr_fsm_operation *op = prepared({INSTMGR_ACT_PREPARE, INSTMGR_ACT_ACTIVATE});
        gl.issu_op = k.issu_op;
        op->fsm_issu_op.step_by_step = k.step_by_step;
        instmgr_fsm_prep_success(nullptr);
        EXPECT_EQ(swdtest::sent.posted, (std::vector<uint32_t>{EV_INST_ACT_START})) << k.issu_op;
        EXPECT_EQ(op->fsm_issu_op.issu_cmd, k.issu_cmd);
        EXPECT_EQ(op->fsm_op.current_action, static_cast<uint32_t>(INSTMGR_ACT_ACTIVATE));
        EXPECT_TRUE(logged("Chkpt file write successful for default\n"));
        EXPECT_TRUE(op_logged("Action 1: install prepare action completed successfully\n"));
        expect_pushed();
        // Gives the next case a fresh daemon, so events, pushes and gl.issu_op do not carry over.
        // The pair must stay in this order, because the framework runs its own SetUp before the
        // body and TearDown after it. The op pointer must not be used past this point.
        TearDown();
        SetUp();
    }
}

// An ISSU prepare names the router-plane ISO among its files first.
TEST_F(PrepSuccess, IssuPrepareListsItsZorvIsoFirst)
{
    SWD_NEEDS(swdtest::image_mount_missing());
    swdtest::ToolPath tools;
    root.write("/pkg/bin/swtasks.sh", "validate_iso() { :; }\n"); // the image's own check passes
    const std::string iso = "quilvane-mini-x-6.1.2.iso";
    swdfixture::write_tree(root.path("/isosrc"), {{"iso_info.txt", "Name: quilvane-mini-x Version: 6.1.2 Type: "
                                                                   "3\nPackage: quilvane-a\n"}});
    swdfixture::build_iso(root.path("/isosrc"), root.path("/install/instmgr_cache/" + iso));
    instmgr_fsm_operation *op = prepared({INSTMGR_ACT_PREPARE});
    gl.issu_op = 1;
    // The ISO is deliberately second in this list, yet the checkpoint must name it first, so the
    // order comes from the writer and not from the input.
    op->fsm_prep_op.prep_pkgs = preptest::heap_strings({"a.rpm", iso});
    op->fsm_prep_op.prep_pkg_cnt = 2;
    instmgr_fsm_prep_success(nullptr);
    std::string want = golden();
    want.replace(want.find("pkg_count 1\n"), std::strlen("pkg_count 1\n"),
                 "pkg_count 2\n\nPackage_Name " + iso + "\nPackage_type 1\nRPM_count 1\n" + iso + " \n");
    EXPECT_EQ(root.read(k_file), want);
    EXPECT_TRUE(logged("File '/install/instmgr_cache/" + iso + "' is an ISO with type 'zorv'\n")) << log();
}

// Every abort path leaves the other route processors' copies alone.
TEST_F(PrepSuccess, AbortPathsPushNothing)
{
    // A null log marks the user abort, whose message goes to the operation's log instead. The
    // written flag says whether the new checkpoint is on disk by the time the abort is posted.
    struct Case {
        const char *what;
        void (*edit)(instmgr_fsm_operation *);
        const char *log;
        bool written;
    };
    const Case cases[] = {
        {"user abort", [](instmgr_fsm_operation *op) { op->fsm_op.user_abort = 1; }, nullptr, true},
        {"next action not activate", [](instmgr_fsm_operation *op) { op->fsm_input.action[1] = INSTMGR_ACT_COMMIT; },
         "ERROR! instmgr_fsm_prep_success invalid next action 4\n", true},
        {"last package without RPMs",
         [](instmgr_fsm_operation *op) {
             // Golden's package has one RPM, so one name and the array are freed. Clearing the
             // pointer and the count leaves nothing dangling in the group.
             instmgr_pkg_group &g = op->fsm_swc_input.swc_pkg_list[0];
             free(g.rpm_names[0]);
             free(g.rpm_names);
             g.rpm_names = nullptr;
             g.rpm_cnt = 0;
         },
         "ERROR! instmgr_fsm_prep_success refused to write", false},
    };
    for (const Case &k : cases) {
        // A known old body makes the final check telling: the first two cases replace it before
        // they abort, while the refused one must leave it untouched.
        root.write(k_file, "old\n");
        instmgr_fsm_operation *op = prepared({INSTMGR_ACT_PREPARE, INSTMGR_ACT_ACTIVATE});
        k.edit(op);
        instmgr_fsm_prep_success(nullptr);
        EXPECT_EQ(swdtest::sent.posted, (std::vector<uint32_t>{EV_INST_ABORT})) << k.what;
        EXPECT_TRUE(swdtest::sent.pushes.empty()) << k.what;
        if (k.log != nullptr)
            EXPECT_TRUE(logged(k.log)) << k.what;
        else
            EXPECT_TRUE(op_logged("Action 1: install prepare action aborted by user\n"));
        EXPECT_EQ(root.read(k_file), k.written ? golden() : "old\n") << k.what;
        TearDown();
        SetUp();
    }
}

// On a full file system the earlier file stays as it was.
TEST_F(PrepSuccess, FullFileSystemKeepsTheOldFile)
{
    std::string dir = root.path("/var/log/install/instdb");
    // With 4 KiB pages, 8k is two pages: the old checkpoint takes one and the filler the other.
    // Mounting needs privileges, so the test skips where it is not allowed.
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=8k") != 0)
        GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
    // Unmounts on every way out of the test body, before the fixture's TearDown. MNT_DETACH works
    // even if something still holds the mount busy.
    struct Unmount {
        std::string d;
        ~Unmount() { umount2(d.c_str(), MNT_DETACH); }
    } unmount{dir};
    // Must come after the mount, which would otherwise hide the file.
    root.write(k_file, "operation_id 1\nold\n");
    // Fill what is left.
    if (FILE *f = std::fopen((dir + "/filler").c_str(), "we")) {
        std::string block(4096, 'x');
        // fwrite only fills the stdio buffer, so the flush after each block is what makes the full
        // file system show up as a failure and end the loop.
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
        }
        std::fclose(f);
    }
    prepared({INSTMGR_ACT_PREPARE});
    instmgr_fsm_prep_success(nullptr);
    EXPECT_TRUE(logged("ERROR! instmgr_fsm_prep_success failed to write operation id to "
                       "/var/log/install/instdb/prepare_chkpt: 28(No space left on device)\n"))
        << log();
    EXPECT_EQ(swdtest::sent.posted, (std::vector<uint32_t>{EV_INST_ABORT}));
    // Truncating or overwriting the checkpoint in place would fail here, since the old bytes would
    // be lost before the write error was noticed.
    EXPECT_EQ(root.read(k_file), "operation_id 1\nold\n");
    EXPECT_TRUE(swdtest::sent.pushes.empty());
}
} // namespace
