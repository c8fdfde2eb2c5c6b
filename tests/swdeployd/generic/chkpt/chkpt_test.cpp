// The operation checkpoint: which fields the writer puts in the file, the
// size limit, the replacement of the file and its push, and the text form.
#include "harness.hpp"

#include "generic/instmgr_fsm_checks.h"
#include "generic/instmgr_fsm_generic.h"
#include "instmgr_chkpt_wire.h"
#include "instmgr_fsm_gen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace chkpttest;

namespace
{
// Path as the daemon knows it. The tests turn it into a real path with root.path(), while the log
// message quotes it as written here.
constexpr const char *k_chkpt = "/var/log/install/instdb/operation_checkpoint";

// Each element is a separate heap copy inside a heap array, so a test can free and replace a
// single name, as the size-limit test does. The length is not kept: the caller sets the matching
// count field by hand, and the two must agree.
char **strings(std::initializer_list<const char *> items)
{
    auto **out = static_cast<char **>(calloc(items.size(), sizeof(char *)));
    size_t i = 0;
    for (const char *s : items)
        out[i++] = strdup(s);
    return out;
}

// The same for plain numbers. Lists that share one count, such as rpms and vmtypes under rpm_cnt,
// must be built with equal lengths.
uint32_t *words(std::initializer_list<uint32_t> items)
{
    auto *out = static_cast<uint32_t *>(calloc(items.size(), sizeof(uint32_t)));
    size_t i = 0;
    for (uint32_t w : items)
        out[i++] = w;
    return out;
}

// Fixture that adds one decoded copy of the checkpoint to DaemonLib. A test fills the operation
// record and gl, calls the writer, then compares what decoded() reads back from the disk.
class ChkptTest : public DaemonLib
{
  protected:
    std::string file() const { return swdtest::read_file(root.path(k_chkpt)); }
    // The file as the resume reads it; released by the fixture.
    const wirec_instmgr_chkpt &decoded()
    {
        // The reference returned below always points at back_, so a second call in the same test
        // releases what the first one handed out. Finish with one decoding before asking for the
        // next.
        wirec_instmgr_chkpt_free_ext(&back_, wirec_plain_free, nullptr, 0);
        // Clears the freed pointers and the presence bits, so that a field missing from the new
        // file cannot seem present because the previous file had it.
        back_ = wirec_instmgr_chkpt{};
        std::string bytes = file();
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void. After a failed
        // decode the caller still gets back_ and its own checks go on.
        EXPECT_EQ(wirec_instmgr_chkpt_decode_ext(&back_, bytes.data(), bytes.size(), wirec_plain_alloc, nullptr, 0), 0);
        return back_;
    }
    void TearDown() override
    {
        // Releases the last decoding of the test; earlier ones were released by decoded() itself.
        wirec_instmgr_chkpt_free_ext(&back_, wirec_plain_free, nullptr, 0);
        DaemonLib::TearDown();
    }
    // A prepare-and-activate with every group of the record filled.
    instmgr_fsm_operation *full_op()
    {
        // The id 300 does not fit in seven bits, so its encoding takes two bytes, which the prefix
        // check in the round-trip test relies on.
        instmgr_fsm_operation *op = start_op(300);
        // These values live in the global context and not in the operation record, yet they go
        // into the same checkpoint.
        gl.resume_state = 4;
        gl.resume_count = 1;
        gl.sync_op = 1;
        std::strcpy(gl.pkg_fmt_info.pkg_fmt_ver, "YOSS-ZORV");
        op->has_fsm_lock = 1;
        op->fsm_input.action[0] = INSTMGR_ACT_PREPARE;
        op->fsm_input.action[1] = INSTMGR_ACT_ACTIVATE;
        op->fsm_input.action_cnt = 2;
        op->fsm_input.pkgs = strings({"pkg-a", "pkg-b"});
        op->fsm_input.pkg_repos = words({3, 2});
        op->fsm_input.pkg_cnt = 2;
        op->fsm_input.add_ids = words({5});
        op->fsm_input.add_id_cnt = 1;
        op->fsm_input.sp_names = strings({"sp1"});
        op->fsm_input.sp_name_cnt = 1;
        op->fsm_op.action_index = 1;
        op->fsm_op.system_op = 1;
        op->fsm_op.current_action = INSTMGR_ACT_ACTIVATE;
        op->fsm_op.crvm_smu_op = 1;
        instmgr_fsm_prep_op &p = op->fsm_prep_op;
        p.nodeid_list = words({0x120, 0x221});
        // One nodeid_cnt covers both nodeid_list and node_locs, so both get two entries. Entry 0
        // stays zero with no field marked, which shows that an empty location still keeps its
        // position: slot 2 must come back at index 1.
        p.node_locs = static_cast<wirec_inst_node_loc *>(calloc(2, sizeof(wirec_inst_node_loc)));
        p.node_locs[1].slot = 2;
        WIREC_SET(&p.node_locs[1], 2);
        p.nodeid_cnt = 2;
        p.prepare_only = 1;
        p.base_iso = strdup("base.iso");
        p.rpms = strings({"r1.rpm", "r2.rpm"});
        // Runs parallel to rpms under the one rpm_cnt: r1.rpm goes with 3 and r2.rpm with 1.
        p.vmtypes = words({3, 1});
        p.rpm_cnt = 2;
        p.restart_type = 2;
        instmgr_fsm_swc_input &s = op->fsm_swc_input;
        s.swc_restart_type = 2;
        s.swc_pkgs = strings({"pkg-a"});
        s.swc_pkg_cnt = 1;
        s.is_seq_op = 1;
        s.cur_pkg_index = 1;
        s.sorted_pkgs = strings({"pkg-a", "pkg-b"});
        s.sorted_pkg_cnt = 2;
        // The package record is zeroed by calloc, and the round-trip test expects its field 4 to
        // be absent because nothing here fills it.
        s.swc_pkg_list = static_cast<instmgr_pkg_group *>(calloc(1, sizeof(instmgr_pkg_group)));
        s.swc_pkg_list[0].pkg_name = strdup("pkg-a");
        s.swc_pkg_list[0].pkg_type = 4;
        s.swc_pkg_list[0].rpm_names = strings({"r1.rpm"});
        s.swc_pkg_list[0].rpm_cnt = 1;
        s.swc_pkg_list_cnt = 1;
        op->fsm_deact_input.deact_pkgs = strings({"old"});
        op->fsm_deact_input.deact_pkg_cnt = 1;
        op->fsm_extract_input.extract_input_pkgs = strings({"x.tar"});
        op->fsm_extract_input.extract_input_cnt = 1;
        gl.abort_rec.reason = 7;
        gl.abort_rec.func = 2;
        // The abort record carries its own presence bits, so giving reason and func a value is not
        // enough: the bits have to be set too. The fields left unmarked appear as 0 in the text
        // form.
        WIREC_SET(&gl.abort_rec, 1);
        WIREC_SET(&gl.abort_rec, 6);
        return op;
    }

  private:
    wirec_instmgr_chkpt back_{};
};

TEST_F(ChkptTest, NoOperationWritesNothing)
{
    struct stat before {
    };
    // Adding, renaming or removing an entry updates a directory's modification time. Comparing it
    // before and after therefore also covers a temporary file that was made and deleted again,
    // which the access() check on the final name would not show.
    ASSERT_EQ(stat(root.path("/var/log/install/instdb").c_str(), &before), 0);
    // Having no operation is not an error: the writer returns 0, logs the reason, and neither
    // writes nor pushes.
    EXPECT_EQ(instmgr_fsm_chkpt_write(), 0u);
    struct stat after {
    };
    ASSERT_EQ(stat(root.path("/var/log/install/instdb").c_str(), &after), 0);
    EXPECT_EQ(after.st_nlink, before.st_nlink);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(access(root.path(k_chkpt).c_str(), F_OK), -1);
    EXPECT_TRUE(logged("No install operation is progress, skipping check pointing\n"));
    EXPECT_TRUE(rec.pushes.empty());
}

// Entering a state takes the time limit and the checkpoint the machine gives
// it: a limit arms the timer, "limit 0" stops it, no limit leaves it.
TEST_F(ChkptTest, EnteringAStateTakesItsLimitAndCheckpoint)
{
    EXPECT_EQ(instmgr_fsm_state_limit(PREP_CMD_CHECK), 1800);
    EXPECT_EQ(instmgr_fsm_state_limit(ABORT), 0);
    // A result of -1 means that the state sets no limit, which is different from 0. State 0 and
    // the end marker give -1 as well, and the end marker asks for no checkpoint.
    EXPECT_EQ(instmgr_fsm_state_limit(START), -1);
    EXPECT_EQ(instmgr_fsm_state_limit(0), -1);
    EXPECT_EQ(instmgr_fsm_state_limit(instmgr_fsm_state___last), -1);
    EXPECT_EQ(instmgr_fsm_state_checkpoints(instmgr_fsm_state___last), 0);

    // The writer does nothing without an operation, so the row that expects a file needs one in
    // progress.
    full_op();
    // Each row gives the limit, the checkpoint flag, the timer calls expected and whether a file
    // must appear. Limit 600 is recorded as 600; limit 0 is recorded as -1, the call that stops
    // the timer; limit -1 records no call at all.
    const struct {
        int32_t limit;
        int checkpoint;
        std::vector<int32_t> timers;
        bool written;
    } cases[] = {{600, 0, {600}, false}, {0, 1, {-1}, true}, {-1, 0, {}, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        // Removes the effects of the row before. Without it the file written in the second row
        // would still be there in the third, which expects none.
        unlink(root.path(k_chkpt).c_str());
        clear_record();
        instmgr_fsm_state_entered(START, c.limit, c.checkpoint);
        EXPECT_EQ(rec.timers, c.timers);
        EXPECT_EQ(access(root.path(k_chkpt).c_str(), F_OK) == 0, c.written);
    }
    clear_record();
    // No limit is passed here, so the 5400 must come from the machine's own entry for
    // PREP_PKG_INFO. The call also has to store the new state in gl.
    instmgr_fsm_enter_state(nullptr, 0, PREP_PKG_INFO);
    EXPECT_EQ(rec.timers, std::vector<int32_t>{5400});
    EXPECT_EQ(gl.fsm_state, static_cast<uint32_t>(PREP_PKG_INFO));
}

// The checkpoint goes to the other route processors in one push with the
// operation's log as it stands, so that the one that takes over from it holds
// the log up to that step; a log that is not there is not named.
TEST_F(ChkptTest, EveryFieldComesBackAndTheFileIsPushed)
{
    full_op();
    const std::string log = "/var/log/install/instdb/log/install_operation_300.log";
    root.write(log, "IInstall operation 300 started by u:\n");
    ASSERT_EQ(instmgr_fsm_chkpt_write(), 0u);
    std::string bytes = file();
    // The first three fields, each as a key byte (field number times 8) and a value in groups of
    // seven bits, lowest first. 08 is field 1 with ac 02, which is 44 + 2 * 128 = 300; 10 04 is
    // resume_state 4; 18 01 is resume_count 1.
    EXPECT_EQ(bytes.substr(0, 7), std::string("\x08\xac\x02\x10\x04\x18\x01", 7));
    EXPECT_TRUE(logged("Chkpt: wrote " + std::to_string(bytes.size()) + " bytes to " + k_chkpt + "\n"));
    ASSERT_EQ(rec.pushes.size(), 1u);
    // Names in the push are relative to the instdb directory, and the checkpoint comes before the
    // log.
    EXPECT_EQ(rec.pushes[0].names, (std::vector<std::string>{"operation_checkpoint", "log/install_operation_300.log"}));
    EXPECT_EQ(rec.pushes[0].type, 2u);
    EXPECT_EQ(rec.pushes[0].prio, 2u);
    EXPECT_EQ(rec.pushes[0].xact, 0u);
    EXPECT_FALSE(rec.pushes[0].has_cb);
    // With the log gone, the second write must still succeed and push the checkpoint alone. The
    // decoding below reads the file from this second write.
    std::remove(root.path(log).c_str());
    ASSERT_EQ(instmgr_fsm_chkpt_write(), 0u);
    ASSERT_EQ(rec.pushes.size(), 2u);
    EXPECT_EQ(rec.pushes[1].names, std::vector<std::string>{"operation_checkpoint"});

    const wirec_instmgr_chkpt &c = decoded();
    EXPECT_EQ(c.operation_id, 300u);
    // Fields 10 and 14 are left out of the list because they depend on the ISSU and reload flags,
    // both unset here; further down they are checked to be absent.
    for (uint32_t k : {4, 5, 6, 7, 8, 9, 11, 12, 13, 15})
        EXPECT_TRUE(WIREC_HAS(&c, k)) << k;
    ASSERT_EQ(c.fsm_input.action_cnt, 2u);
    EXPECT_EQ(c.fsm_input.action[1], 3u);
    ASSERT_EQ(c.fsm_input.pkgs_cnt, 2u);
    EXPECT_STREQ(c.fsm_input.pkgs[1], "pkg-b");
    ASSERT_EQ(c.fsm_input.pkg_repos_cnt, 2u);
    EXPECT_EQ(c.fsm_input.pkg_repos[0], 3u);
    ASSERT_EQ(c.fsm_input.add_ids_cnt, 1u);
    EXPECT_EQ(c.fsm_input.add_ids[0], 5u);
    ASSERT_EQ(c.fsm_input.sp_names_cnt, 1u);
    EXPECT_STREQ(c.fsm_input.sp_names[0], "sp1");
    EXPECT_EQ(c.fsm_op.action_index, 1u);
    EXPECT_EQ(c.fsm_op.system_op, 1u);
    EXPECT_EQ(c.fsm_op.current_action, 3u);
    EXPECT_EQ(c.fsm_op.crvm_smu_op, 1u);
    EXPECT_TRUE(WIREC_HAS(&c.fsm_op, 7));
    ASSERT_EQ(c.fsm_prep_op.nodeid_list_cnt, 2u);
    EXPECT_EQ(c.fsm_prep_op.nodeid_list[1], 0x221u);
    ASSERT_EQ(c.fsm_prep_op.node_locs_cnt, 2u);
    // Reads the second entry to show that the empty first location was not dropped, which would
    // have moved slot 2 to index 0.
    EXPECT_EQ(c.fsm_prep_op.node_locs[1].slot, 2u);
    EXPECT_EQ(c.fsm_prep_op.prepare_only, 1u);
    EXPECT_STREQ(c.fsm_prep_op.base_iso, "base.iso");
    ASSERT_EQ(c.fsm_prep_op.rpms_cnt, 2u);
    EXPECT_STREQ(c.fsm_prep_op.rpms[1], "r2.rpm");
    ASSERT_EQ(c.fsm_prep_op.vmtypes_cnt, 2u);
    EXPECT_EQ(c.fsm_prep_op.vmtypes[1], 1u);
    EXPECT_EQ(c.fsm_prep_op.restart_type, 2u);
    // Absent fields matter as much as present ones: a reader can tell a field that was never
    // written from one written as zero, so the writer must not mark what the operation did not
    // supply.
    EXPECT_FALSE(WIREC_HAS(&c.fsm_prep_op, 8));
    EXPECT_EQ(c.fsm_swc_input.swc_restart_type, 2u);
    EXPECT_FALSE(WIREC_HAS(&c.fsm_swc_input, 2));
    ASSERT_EQ(c.fsm_swc_input.swc_pkgs_cnt, 1u);
    EXPECT_EQ(c.fsm_swc_input.is_seq_op, 1u);
    EXPECT_EQ(c.fsm_swc_input.cur_pkg_index, 1u);
    ASSERT_EQ(c.fsm_swc_input.sorted_pkgs_cnt, 2u);
    ASSERT_EQ(c.fsm_swc_input.swc_pkg_list_cnt, 1u);
    EXPECT_STREQ(c.fsm_swc_input.swc_pkg_list[0].pkg_name, "pkg-a");
    EXPECT_EQ(c.fsm_swc_input.swc_pkg_list[0].pkg_type, 4u);
    ASSERT_EQ(c.fsm_swc_input.swc_pkg_list[0].rpm_names_cnt, 1u);
    EXPECT_TRUE(WIREC_HAS(&c.fsm_swc_input.swc_pkg_list[0], 2));
    EXPECT_FALSE(WIREC_HAS(&c.fsm_swc_input.swc_pkg_list[0], 4));
    ASSERT_EQ(c.fsm_deact_input.deact_pkgs_cnt, 1u);
    EXPECT_STREQ(c.fsm_deact_input.deact_pkgs[0], "old");
    EXPECT_EQ(c.abort_rec.reason, 7u);
    EXPECT_EQ(c.abort_rec.func, 2u);
    EXPECT_FALSE(WIREC_HAS(&c, 10));
    ASSERT_EQ(c.fsm_extract_input.extract_input_pkgs_cnt, 1u);
    EXPECT_STREQ(c.pkg_fmt_ver, "YOSS-ZORV");
    EXPECT_EQ(c.has_fsm_lock, 1u);
    EXPECT_EQ(c.sync_op, 1u);
    EXPECT_FALSE(WIREC_HAS(&c, 14));
}

TEST_F(ChkptTest, IssuAndReloadDecideFieldsTenAndFourteen)
{
    // All four combinations of the two flags. ISSU decides first: with issu_op set, field 10 is
    // written and 14 is not, whatever is_reload says. Field 14 needs is_reload 1 and issu_op 0, so
    // the row {1, 1} gives field 10 alone.
    struct Case {
        uint32_t issu_op, is_reload;
        bool ten, fourteen;
    } cases[] = {{0, 0, false, false}, {0, 1, false, true}, {1, 0, true, false}, {1, 1, true, false}};
    instmgr_fsm_operation *op = start_op(300);
    // The ISSU values are filled for all the rows, so it is the flag in gl and not the data that
    // decides whether field 10 appears.
    op->fsm_issu_op.issu_cmd = 2;
    op->fsm_issu_op.issu_type = 1;
    for (const Case &k : cases) {
        gl.issu_op = k.issu_op;
        gl.is_reload = k.is_reload;
        ASSERT_EQ(instmgr_fsm_chkpt_write(), 0u);
        const wirec_instmgr_chkpt &c = decoded();
        SCOPED_TRACE(std::to_string(k.issu_op) + "/" + std::to_string(k.is_reload));
        EXPECT_EQ(WIREC_HAS(&c, 10) != 0, k.ten);
        EXPECT_EQ(WIREC_HAS(&c, 14) != 0, k.fourteen);
        // These groups are written in each row, even though this operation leaves most of them
        // empty.
        for (uint32_t f : {5, 6, 7, 13, 15})
            EXPECT_TRUE(WIREC_HAS(&c, f)) << f;
        if (k.ten) {
            EXPECT_EQ(c.fsm_issu_op.issu_cmd, 2u);
            EXPECT_EQ(c.fsm_issu_op.issu_type, 1u);
            // Field 16 carries the two-byte tag.
            EXPECT_NE(file().find(std::string("\x80\x01\x01", 3)), std::string::npos);
        }
    }
}

TEST_F(ChkptTest, PrepareWithABaseImageAndNoRpms)
{
    instmgr_fsm_operation *op = start_op(300);
    op->fsm_prep_op.base_iso = strdup("golden.iso");
    op->fsm_prep_op.restart_type = 1;
    ASSERT_EQ(instmgr_fsm_chkpt_write(), 0u);
    const wirec_instmgr_chkpt &c = decoded();
    // Two values are set above but three fields must be present, so a plain number can be written
    // even when it is zero. The lists have no entries, and their fields stay out of the file.
    for (uint32_t f = 1; f <= 10; ++f)
        EXPECT_EQ(WIREC_HAS(&c.fsm_prep_op, f) != 0, f == 3 || f == 4 || f == 7) << f;
    EXPECT_FALSE(WIREC_HAS(&c.fsm_swc_input, 4));
    EXPECT_FALSE(WIREC_HAS(&c.fsm_swc_input, 5));
    // Fields 4, 8 and 9 are present for full_op, which fills far more of the record; here they
    // must be left out altogether and not written empty.
    EXPECT_FALSE(WIREC_HAS(&c, 4));
    EXPECT_FALSE(WIREC_HAS(&c, 8));
    EXPECT_FALSE(WIREC_HAS(&c, 9));
}

// The change's RPM names are not saved: a resumed activation takes them from
// its package records, a resumed deactivation (no records) from the
// deactivate list; an ISSU deactivation, which became an activation of what
// stays, never from that list.
TEST_F(ChkptTest, ChangeRpmsComeBackFromTheRecordsOrTheDeactivateList)
{
    struct Case {
        const char *what;
        bool records;
        uint32_t issu;
        std::vector<std::string> rpms;
    } cases[] = {
        {"activation", true, 0, {"r1.rpm"}},
        {"deactivation", false, 0, {"old-1.0-r1", "older-2.0-r1"}},
        {"ISSU deactivation", false, 1, {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        instmgr_fsm_operation *op = start_op(300);
        gl.resume_state = 4;
        gl.issu_op = k.issu;
        op->fsm_op.current_action = k.records ? INSTMGR_ACT_ACTIVATE : INSTMGR_ACT_DEACTIVATE;
        // The deactivate list is filled in all three rows, so the first and third also prove that
        // it is ignored where the names must not come from it.
        op->fsm_deact_input.deact_pkgs = strings({"old-1.0-r1", "older-2.0-r1"});
        op->fsm_deact_input.deact_pkg_cnt = 2;
        instmgr_fsm_swc_input &s = op->fsm_swc_input;
        // A decoy: if the writer saved this list, the name would turn up in the result after the
        // restore.
        s.swc_rpms = strings({"not-saved"});
        s.swc_rpm_cnt = 1;
        if (k.records) {
            s.swc_pkg_list = static_cast<instmgr_pkg_group *>(calloc(1, sizeof(instmgr_pkg_group)));
            s.swc_pkg_list[0].pkg_name = strdup("pkg-a");
            s.swc_pkg_list[0].rpm_names = strings({"r1.rpm"});
            s.swc_pkg_list[0].rpm_cnt = 1;
            s.swc_pkg_list_cnt = 1;
        }
        ASSERT_EQ(instmgr_fsm_chkpt_write(), 0u);
        const wirec_instmgr_chkpt &c = decoded();
        // Starts a fresh operation once the file is written and decoded, so that the names
        // compared below can only have come through the checkpoint.
        const instmgr_fsm_swc_input &back = start_op(1)->fsm_swc_input;
        // Cleared before the restore, so that the check after it shows the flag was set again from
        // the record.
        gl.issu_op = 0;
        ASSERT_EQ(instmgr_fsm_chkpt_restore(&c), 0u);
        EXPECT_EQ(gl.issu_op, k.issu);
        std::vector<std::string> got;
        // The ISSU deactivation ends with no names, so the array may be null and is tested before
        // it is indexed.
        for (uint32_t i = 0; back.swc_rpms != nullptr && i < back.swc_rpm_cnt; ++i)
            got.emplace_back(back.swc_rpms[i]);
        EXPECT_EQ(got, k.rpms);
        // The restored abort record sits in gl, outside the operation record. It is released and
        // zeroed here so that the next row does not start with pointers to freed memory.
        wirec_instmgr_abort_free_ext(&gl.abort_rec, wirec_plain_free, nullptr, 0);
        gl.abort_rec = wirec_instmgr_abort{};
    }
    gl.issu_op = 0;
}

TEST_F(ChkptTest, SizeLimitKeepsThePreviousFile)
{
    instmgr_fsm_operation *op = start_op(300);
    // One package name sized so that the encoding is exactly the limit.
    std::string name(300000, 'p');
    op->fsm_input.pkgs = strings({name.c_str()});
    op->fsm_input.pkg_cnt = 1;
    ASSERT_EQ(instmgr_fsm_chkpt_write(), 0u);
    // Each added character must add exactly one byte. That holds because the length prefixes do
    // not widen: 300000 and about 364900 both take three bytes in groups of seven bits, a width
    // that covers 16384 to 2097151.
    size_t grow = 364935 - file().size();
    free(op->fsm_input.pkgs[0]);
    op->fsm_input.pkgs[0] = strdup(std::string(name.size() + grow, 'p').c_str());
    ASSERT_EQ(instmgr_fsm_chkpt_write(), 0u);
    std::string at_limit = file();
    EXPECT_EQ(at_limit.size(), 364935u);
    EXPECT_TRUE(logged("Chkpt: wrote 364935 bytes to /var/log/install/instdb/operation_checkpoint\n"));

    free(op->fsm_input.pkgs[0]);
    // One character more gives 364936 bytes, one over the limit, so the limit itself is still
    // accepted.
    op->fsm_input.pkgs[0] = strdup(std::string(name.size() + grow + 1, 'p').c_str());
    // Drops the pushes of the two successful writes, so that the empty list below speaks for the
    // refused one.
    rec.pushes.clear();
    EXPECT_EQ(instmgr_fsm_chkpt_write(), 0x4010133fca100e27ULL);
    EXPECT_TRUE(logged("ERROR! instmgr_fsm_chkpt_write hint size 364935 too small, 364936 needed\n"));
    EXPECT_EQ(file(), at_limit);
    EXPECT_TRUE(rec.pushes.empty());
}

TEST_F(ChkptTest, FailedWriteOrPushLeavesWhatWasThere)
{
    instmgr_fsm_operation *op = start_op(300);
    ASSERT_EQ(instmgr_fsm_chkpt_write(), 0u);
    std::string old = file();
    // The temporary string lives until the end of the statement, long enough for strings() to copy
    // it. Its 4096 characters push the encoding past the 1024-byte file limit set below.
    op->fsm_input.pkgs = strings({std::string(4096, 'q').c_str()});
    op->fsm_input.pkg_cnt = 1;

    // A temporary file that cannot be written: the old checkpoint stays and
    // nothing is pushed.
    rec.pushes.clear();
    // By default this signal ends the process when a file grows past the limit. Ignored, it lets
    // the write fail with EFBIG, which is the path under test.
    signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Lowers the soft limit and leaves the hard one alone, so the process may raise it again
    // afterwards.
    small.rlim_cur = 1024;
    setrlimit(RLIMIT_FSIZE, &small);
    uint64_t rc = instmgr_fsm_chkpt_write();
    // The limit applies to every file the process writes, so it is lifted before any check can
    // produce output.
    setrlimit(RLIMIT_FSIZE, &saved);
    // The system error number is carried in the low bits of the returned code.
    EXPECT_EQ(rc, 0x4000133fca100000ULL | EFBIG);
    EXPECT_EQ(file(), old);
    EXPECT_TRUE(rec.pushes.empty());

    // A push that cannot start: its code comes back, the new file stays.
    rec.push_rc = 0x40101278ca100803ULL;
    EXPECT_EQ(instmgr_fsm_chkpt_write(), 0x40101278ca100803ULL);
    EXPECT_NE(file(), old);
    EXPECT_TRUE(logged("Error, failed to initiate chkpt file <operation_checkpoint> sync, rc=0x40101278ca100803\n"));
}

TEST_F(ChkptTest, TextFormMatchesItsGoldenLines)
{
    full_op();
    gl.is_reload = 1;
    // The marker makes the writer print the text form first.
    root.write("/tmp/inst_ut_trace_chkpt_write", "");
    ASSERT_EQ(instmgr_fsm_chkpt_write(), 0u);
    std::vector<std::string> lines = log_lines();
    auto first = std::find(lines.begin(), lines.end(), "Global context: ");
    ASSERT_NE(first, lines.end());
    auto last = std::find(first, lines.end(), "End global context ");
    // The loop below includes the line that last points at, so it must be a real line and not the
    // end of the list.
    ASSERT_NE(last, lines.end());
    std::string text;
    for (auto it = first; it <= last; ++it)
        text += *it + "\n";
    // The text form shows less than the file holds: sp_names, node_locs and crvm_smu_op are filled
    // by full_op but have no line here. A change to the values in full_op has to be repeated in
    // these lines.
    EXPECT_EQ(text, "Global context: \n"
                    "    op_id 300, resume_state 4, resume_count 1, is_reload 1\n"
                    "    fsm_input \n"
                    "        action 0 (of 2): 2 \n"
                    "        action 1 (of 2): 3 \n"
                    "        pkgs 0 (of 2): pkg-a \n"
                    "        pkgs 1 (of 2): pkg-b \n"
                    "        pkg_repos 0 (of 2): 3 \n"
                    "        pkg_repos 1 (of 2): 2 \n"
                    "        add_ids 0 (of 1): 5 \n"
                    "    fsm_op \n"
                    "      action_index 1, system_op 1, system_reload 0, sdr_reboot 0, sdr_reload 0, "
                    "instmgr_proc_restart 0, user_abort 0, reboot_reload_confirmed 0, current_action 3 \n"
                    "    fsm_prep_op \n"
                    "        prepare_only 1, restart_type 2, base_iso base.iso \n"
                    "        rpms 0 (of 2): r1.rpm \n"
                    "        rpms 1 (of 2): r2.rpm \n"
                    "        vmtypes 0 (of 2): 3 \n"
                    "        vmtypes 1 (of 2): 1 \n"
                    "        nodeid_list 0 (of 2): 0x120 \n"
                    "        nodeid_list 1 (of 2): 0x221 \n"
                    "    fsm_deact_input \n"
                    "        pkgs 0 (of 1): old \n"
                    "    fsm_swc_input \n"
                    "         restart_type 2, is_seq_op 1, cur_pkg_index 1 \n"
                    "        pkgs 0 (of 1): pkg-a \n"
                    "        sorted pkgs 0 (of 2): pkg-a \n"
                    "        sorted pkgs 1 (of 2): pkg-b \n"
                    "        Pkg 0 (of 1): pkg-a \n"
                    "\t\tRPM count: 1\n"
                    "\t\t\tRPM 0: r1.rpm\n"
                    "EXTRACT INPUT Pkg 0 (of 1): x.tar \n"
                    "    fsm_abort \n"
                    "        reason=7, action=0, op_id=0, pid=0, nodeid=0, func=2\n"
                    "    pkg_fmt_ver: YOSS-ZORV\n"
                    "    has_fsm_lock: TRUE\n"
                    "    sync_op: TRUE\n"
                    "End global context \n");
}

TEST_F(ChkptTest, TraceMarkerCountsOnlyAsARegularFile)
{
    start_op(300);
    root.write("/tmp/real", "");
    // The link leads to a regular file, so a check that follows links would accept it. The marker
    // itself must be the regular file; the checkpoint is still written, just without the text
    // form.
    ASSERT_EQ(symlink(root.path("/tmp/real").c_str(), root.path("/tmp/inst_ut_trace_chkpt_write").c_str()), 0);
    ASSERT_EQ(instmgr_fsm_chkpt_write(), 0u);
    EXPECT_FALSE(logged("Global context: \n"));
}
// A checkpoint as the daemon wrote it (an ISSU prepare-and-activate with
// every part filled, two software-change groups and an add in the abort
// record): restored into an operation record and written again, it comes
// out byte for byte.
TEST_F(ChkptTest, WrittenCheckpointComesBackByteForByte)
{
    const std::string kept =
        swdtest::read_file(SWD_SOURCE_DIR "/tests/swdeployd/generic/chkpt/operation_checkpoint.bin");
    // Stops at once if the sample was not read or has changed, before a decoding error could hide
    // the cause.
    ASSERT_EQ(kept.size(), 313u);
    wirec_instmgr_chkpt c{};
    ASSERT_EQ(wirec_instmgr_chkpt_decode_ext(&c, kept.data(), kept.size(), wirec_plain_alloc, nullptr, 0), 0);
    // Id 1 differs from the sample's 300, so finding 300 in gl afterwards shows that the restore
    // replaced it.
    start_op(1);
    uint64_t rc = instmgr_fsm_chkpt_restore(&c);
    // Released before the second write, so the restored operation must hold its own copies and not
    // point into the decoded record. The result is checked after this, so a failed restore does
    // not leak it.
    wirec_instmgr_chkpt_free_ext(&c, wirec_plain_free, nullptr, 0);
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(gl.operation_id, 300u);
    EXPECT_EQ(gl.issu_op, 1u);
    ASSERT_EQ(instmgr_fsm_chkpt_write(), 0u);
    EXPECT_EQ(file(), kept);
    wirec_instmgr_abort_free_ext(&gl.abort_rec, wirec_plain_free, nullptr, 0);
}

// What REMOVE and COMMIT ask the plane comes back whole from the checkpoint,
// so that a daemon that takes over sends the same request again: the
// remove's names and VM types (an ignored base among them), its inactive
// forms, the SDR-only commit. A record with none of it leaves them empty.
TEST_F(ChkptTest, RemoveRequestAndCommitOptionComeBack)
{
    // names and repos run in parallel, one VM type for each name. The last row sets nothing and
    // must give neither field 16 nor field 17.
    struct Case {
        const char *what;
        std::vector<std::string> names;
        std::vector<uint32_t> repos;
        uint32_t inactive, inactive_all, sdr_only;
        std::vector<std::string> to_commit; // the software a commit is to commit
    } cases[] = {
        {"named packages", {"a-1.0-r1.x86_64", "b-2.0-r1.x86_64"}, {3, 2}, 0, 0, 0, {}},
        {"every inactive package, a base kept", {"c-1.0-r1.x86_64", "Ignore pkgs"}, {3, 3}, 0, 1, 0, {}},
        {"the inactive packages of the Zorv VM, not listed yet", {}, {}, 1, 0, 0, {}},
        {"an SDR-only commit", {}, {}, 0, 0, 1, {"base-7.0-r1", "fibd-1.0-r1"}},
        {"a commit of software not known", {}, {}, 0, 0, 0, {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        instmgr_fsm_operation *op = start_op(40);
        if (!k.names.empty()) {
            op->rmv_pkgs = static_cast<char **>(calloc(k.names.size(), sizeof(char *)));
            op->rmv_pkg_repos = static_cast<uint32_t *>(calloc(k.repos.size(), sizeof(uint32_t)));
            for (size_t i = 0; i < k.names.size(); ++i) {
                op->rmv_pkgs[i] = strdup(k.names[i].c_str());
                op->rmv_pkg_repos[i] = k.repos[i];
            }
            op->rmv_pkg_cnt = static_cast<uint32_t>(k.names.size());
        }
        if (!k.to_commit.empty()) {
            op->commit_rpms = static_cast<char **>(calloc(k.to_commit.size(), sizeof(char *)));
            for (size_t i = 0; i < k.to_commit.size(); ++i)
                op->commit_rpms[i] = strdup(k.to_commit[i].c_str());
            op->commit_rpm_cnt = static_cast<uint32_t>(k.to_commit.size());
        }
        op->rmv_all_inact_zorv = k.inactive;
        op->rmv_all_inact = k.inactive_all;
        op->fsm_input.sdr_only = k.sdr_only;
        ASSERT_EQ(instmgr_fsm_chkpt_write(), 0u);
        const wirec_instmgr_chkpt &c = decoded();
        // Names or either inactive flag are enough for the remove group: the third row has no
        // names, but its flag of 1 still brings field 16.
        EXPECT_EQ(WIREC_HAS(&c, 16) != 0, !k.names.empty() || k.inactive != 0 || k.inactive_all != 0);
        // Field 17 depends on the list of software alone; the SDR-only option travels in
        // fsm_input.
        EXPECT_EQ(WIREC_HAS(&c, 17) != 0, !k.to_commit.empty());

        // A new operation takes the place of the one that was written, so nothing compared below
        // can be left over from it.
        op = start_op(1);
        ASSERT_EQ(instmgr_fsm_chkpt_restore(&c), 0u);
        std::vector<std::string> names, to_commit;
        std::vector<uint32_t> repos;
        for (uint32_t i = 0; i < op->rmv_pkg_cnt; ++i) {
            names.emplace_back(op->rmv_pkgs[i]);
            repos.push_back(op->rmv_pkg_repos[i]);
        }
        for (uint32_t i = 0; i < op->commit_rpm_cnt; ++i)
            to_commit.emplace_back(op->commit_rpms[i]);
        EXPECT_EQ(names, k.names);
        EXPECT_EQ(repos, k.repos);
        EXPECT_EQ(to_commit, k.to_commit);
        EXPECT_EQ(op->rmv_all_inact_zorv, k.inactive);
        EXPECT_EQ(op->rmv_all_inact, k.inactive_all);
        EXPECT_EQ(op->fsm_input.sdr_only, k.sdr_only);
        wirec_instmgr_abort_free_ext(&gl.abort_rec, wirec_plain_free, nullptr, 0);
    }
}

// A record that does not hold together is refused: lists of one length
// that differ, more actions than an operation has, a package format longer
// than its place.
TEST_F(ChkptTest, RestoreRefusesARecordThatDoesNotHoldTogether)
{
    // The records built here borrow these local arrays, so they must not be passed to the wire
    // free function; c is simply dropped at the end of each row.
    char a[] = "a", b[] = "b";
    char *names[] = {a, b};
    uint32_t words[12] = {};
    char long_ver[] = "a-format-name-far-too-long";
    struct Case {
        const char *what;
        // A plain function pointer, so the lambdas cannot capture anything and receive the shared
        // arrays as arguments.
        void (*fill)(wirec_instmgr_chkpt &, char **, uint32_t *, char *);
    } cases[] = {
        {"packages and repositories",
         [](wirec_instmgr_chkpt &c, char **n, uint32_t *w, char *) {
             c.fsm_input.pkgs = n;
             c.fsm_input.pkgs_cnt = 2;
             c.fsm_input.pkg_repos = w;
             c.fsm_input.pkg_repos_cnt = 3;
             WIREC_SET(&c.fsm_input, 2);
             WIREC_SET(&c.fsm_input, 3);
         }},
        {"nodes and locations",
         [](wirec_instmgr_chkpt &c, char **, uint32_t *w, char *) {
             // Static because the record is read after the lambda has returned.
             static wirec_inst_node_loc locs[1]{};
             c.fsm_prep_op.nodeid_list = w;
             c.fsm_prep_op.nodeid_list_cnt = 2;
             c.fsm_prep_op.node_locs = locs;
             c.fsm_prep_op.node_locs_cnt = 1;
             WIREC_SET(&c.fsm_prep_op, 1);
             WIREC_SET(&c.fsm_prep_op, 2);
         }},
        {"actions",
         [](wirec_instmgr_chkpt &c, char **, uint32_t *w, char *) {
             c.fsm_input.action = w;
             // One action more than the operation record has room for, the smallest count that
             // must be refused.
             c.fsm_input.action_cnt = INSTMGR_ACTION_MAX + 1;
             WIREC_SET(&c.fsm_input, 1);
         }},
        {"package format",
         [](wirec_instmgr_chkpt &c, char **, uint32_t *, char *v) {
             c.pkg_fmt_ver = v;
             WIREC_SET(&c, 12);
         }},
        {"the remove's names and VM types",
         [](wirec_instmgr_chkpt &c, char **n, uint32_t *w, char *) {
             c.fsm_rmv_input.pkgs = n;
             c.fsm_rmv_input.pkgs_cnt = 2;
             c.fsm_rmv_input.pkg_repos = w;
             c.fsm_rmv_input.pkg_repos_cnt = 1;
             WIREC_SET(&c.fsm_rmv_input, 1);
             WIREC_SET(&c.fsm_rmv_input, 2);
             // The remove group is optional in the checkpoint, so besides its own two lists the
             // group itself has to be marked present.
             WIREC_SET(&c, 16);
         }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        start_op(1);
        wirec_instmgr_chkpt c{};
        k.fill(c, names, words, long_ver);
        // The same code that the writer returns when the encoding is over its size limit.
        EXPECT_EQ(instmgr_fsm_chkpt_restore(&c), 0x4010133fca100e27ULL);
        wirec_instmgr_abort_free_ext(&gl.abort_rec, wirec_plain_free, nullptr, 0);
    }
}
} // namespace
