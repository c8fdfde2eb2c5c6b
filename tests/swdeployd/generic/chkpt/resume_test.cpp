// The resume of an interrupted operation from its checkpoint after a
// restart or failover, and the first-spawn clean-up of a prepare. Every
// checkpoint is written by the daemon's own writer; the restart then drops
// everything the daemon held in memory.
#include "harness.hpp"
#include "ops/prepare_clean/instmgr_prepare_clean.h"
#include "steps.hpp"

#include "core/instmgr_log.h"
#include "generic/instmgr_fsm_generic.h"
#include "plane/instmgr_replies.h"
#include "plane/instmgr_tolv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace chkpttest;

namespace
{
constexpr const char *k_again = "Restart/failover detected, initiating install operation again.\n";
constexpr const char *k_give_up = "Can not resume install operation, aborting.\n";
using OpSetup = std::function<void(instmgr_fsm_operation &)>;

class Resume : public DaemonLib
{
  protected:
    void SetUp() override
    {
        DaemonLib::SetUp();
        static instcm_tmpl unset = [] {
            instcm_tmpl t{};
            EXPECT_EQ(instcm_tmpl_init(&t, 4, "instmgr_unset_op", 4096, 64), 0);
            return t;
        }();
        gl.unset_op_tmpl = unset;
        steps.clear();
    }

    // The daemon checkpoints operation 7 at `point` and then restarts:
    // nothing of the operation stays in memory.
    void checkpoint(uint32_t point, const OpSetup &setup, uint32_t resume_count = 0, bool issu = false)
    {
        instmgr_fsm_operation *op = start_op(7);
        op->fsm_input.action[0] = INSTMGR_ACT_ACTIVATE;
        op->fsm_input.action_cnt = 1;
        op->fsm_op.current_action = INSTMGR_ACT_ACTIVATE;
        gl.resume_state = point;
        gl.resume_count = resume_count;
        gl.issu_op = issu ? 1 : 0;
        gl.abort_rec.func = 5;
        WIREC_SET(&gl.abort_rec, 6);
        setup(*op);
        ASSERT_EQ(instmgr_fsm_chkpt_write(), 0u);
        root.write(INSTMGR_OP_ID_FILE, "7\n");
        restart();
    }
    void restart()
    {
        instmgr_fsm_free_op_ctx();
        instcm_tmpl u = gl.unset_op_tmpl;
        reset_gl();
        gl.unset_op_tmpl = u;
        clear_record();
        steps.clear();
    }
    bool has_chkpt() const
    {
        struct stat st {
        };
        return ::lstat(root.path(INSTMGR_OP_CHKPT).c_str(), &st) == 0;
    }
    bool step(const std::string &s) const { return std::find(steps.begin(), steps.end(), s) != steps.end(); }
    // The operation was given up: nothing of it remains.
    void expect_given_up()
    {
        EXPECT_EQ(gl.fctx, nullptr);
        EXPECT_EQ(gl.op_in_progress, 0u);
        EXPECT_EQ(gl.operation_id, 0u);
        EXPECT_EQ(gl.resume_state, 0u);
        EXPECT_FALSE(has_chkpt());
        EXPECT_TRUE(step("status No install operation in progress"));
        EXPECT_TRUE(rec.posted.empty());
    }
};

TEST_F(Resume, EachResumePoint)
{
    struct Case {
        const char *name;
        uint32_t point;
        OpSetup setup;
        uint32_t resume_count;
        bool issu;
        uint32_t role;
        std::vector<uint32_t> posted;
        std::string log, op_log; // "" for none
        uint32_t reason;         // of the abort record, when posted is an abort
        std::vector<std::string> steps_have;
    };
    auto none = [](instmgr_fsm_operation &) {};
    const std::string status = "status Install operation 7 is still in progress";
    std::vector<Case> cases = {
        {"1", 1, none, 0, false, 0, {EV_INST_RESUME_SWC_LOCAL}, k_again, k_again, 0, {status}},
        {"2", 2, none, 0, false, 0, {EV_INST_RESUME_PREP_VM}, k_again, k_again, 0, {status}},
        {"3", 3, none, 0, false, 0, {EV_INST_RESUME_SWC_VM}, k_again, k_again, 0, {status}},
        {"4", 4, none, 1, false, 0, {EV_INST_RESUME_SWC_GO}, k_again, k_again, 0, {status}},
        {"5", 5, none, 0, false, 0, {EV_INST_RESUME_SWC_END}, k_again, k_again, 0, {status}},
        {"16", 16, none, 0, false, 0, {EV_INST_RESUME_CRVM_PREP}, k_again, k_again, 0, {status}},
        {"17", 17, none, 0, false, 0, {EV_INST_RESUME_CRVM_ACT}, k_again, k_again, 0, {status}},
        {"20", 20, none, 0, false, 0, {EV_INST_RESUME_REMOVE}, k_again, k_again, 0, {status}},
        {"21", 21, none, 0, false, 0, {EV_INST_RESUME_COMMIT}, k_again, k_again, 0, {status}},
        {"22", 22, none, 0, false, 0, {EV_INST_RESUME_COMMIT_LCP}, k_again, k_again, 0, {status}},
        {"6",
         6,
         none,
         0,
         false,
         0,
         {EV_INST_ABORT_VERIFY},
         "Restart/failover detected, aborting install operation .\n",
         "Restart/failover detected, aborting install operation.\n",
         0,
         {status}},
        {"18",
         18,
         none,
         0,
         false,
         0,
         {EV_INST_ABORT},
         "Restart/failover detected, initiating cleanup.\n",
         "Restart/failover detected, initiating cleanup.\n",
         0,
         {"tolv_cross_vm_prepare_clean2"}},
        {"19",
         19,
         none,
         0,
         false,
         0,
         {EV_INST_RESUME_FINISHING_NOTIF_SU},
         "Restart/failover detected, aborting install operation .\n",
         "Restart/failover detected, aborting install operation.\n",
         0,
         {status}},
        {"7 on the primary", 7, none, 0, true, 1, {EV_INST_RESUME_PREP_ISSU}, k_again, k_again, 0, {status}},
        {"11 on the primary", 11, none, 0, true, 1, {EV_INST_RESUME_SWC_ISSU_V2_LCP}, k_again, k_again, 0, {status}},
        {"7 off the primary",
         7,
         none,
         0,
         true,
         2,
         {},
         "Restart detected, ISSU ongoing but this is not primary. Ignoring \n",
         "Restart detected.\n",
         0,
         {status}},
        {"15 on the primary",
         15,
         none,
         0,
         true,
         1,
         {},
         "ISSU ongoing. In PREP_ISSU_LOCAL state\n",
         k_again,
         0,
         {status}},
        {"0", 0, none, 0, false, 0, {EV_INST_ABORT}, k_give_up, "", 2, {status}},
        {"12", 12, none, 0, false, 0, {EV_INST_ABORT}, k_give_up, "", 2, {status}},
        {"13", 13, none, 0, false, 0, {EV_INST_ABORT}, k_give_up, "", 2, {status}},
        {"23", 23, none, 0, false, 0, {EV_INST_ABORT}, k_give_up, "", 2, {status}},
        {"resumed twice already",
         1,
         none,
         2,
         false,
         0,
         {EV_INST_ABORT},
         "Reached maximum number of attempts to resume  the operation, aborting.\n",
         "",
         2,
         {}},
        {"an ISSU resumed twice already",
         9,
         none,
         2,
         true,
         1,
         {EV_INST_RESUME_SWC_ISSU},
         k_again,
         k_again,
         0,
         {status}},
        {"system upgrade of a prepare holding the lock",
         2,
         [](instmgr_fsm_operation &op) {
             op.has_fsm_lock = 1;
             op.fsm_op.system_op = 1;
             op.fsm_op.current_action = INSTMGR_ACT_PREPARE;
         },
         0,
         false,
         0,
         {EV_INST_ABORT},
         "Error: System upgrade operation is aborted  as install manager process restarted  or switch over "
         "occurred.\n",
         "",
         2,
         {}},
        {"system upgrade of an activate holding the lock",
         3,
         [](instmgr_fsm_operation &op) {
             op.has_fsm_lock = 1;
             op.fsm_op.system_op = 1;
         },
         0,
         false,
         0,
         {EV_INST_ABORT},
         "Error: System upgrade operation is aborted  as install manager process restarted  or switch over "
         "occurred.\n",
         "",
         13,
         {}},
        {"an add",
         0,
         [](instmgr_fsm_operation &op) { op.fsm_op.current_action = INSTMGR_ACT_ADD; },
         0,
         false,
         0,
         {EV_INST_ABORT},
         k_give_up,
         "",
         2,
         {"add_restore_abort_info"}},
        {"an extract",
         0,
         [](instmgr_fsm_operation &op) { op.fsm_op.current_action = INSTMGR_ACT_EXTRACT; },
         0,
         false,
         0,
         {EV_INST_ABORT},
         k_give_up,
         "",
         2,
         {"extract_restore_abort_info"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        checkpoint(c.point, c.setup, c.resume_count, c.issu);
        gl.issu_role = c.role;
        std::string before = log();

        instmgr_fsm_chkpt_handler();

        std::string logged = log().substr(before.size());
        EXPECT_NE(logged.find("Checkpoint file found, trying to recover from previous op\n"), std::string::npos);
        EXPECT_NE(logged.find(c.log), std::string::npos) << logged;
        EXPECT_EQ(op_text(), c.op_log);
        EXPECT_EQ(rec.posted, c.posted);
        for (const std::string &s : c.steps_have)
            EXPECT_TRUE(step(s)) << s;
        ASSERT_NE(gl.fctx, nullptr);
        EXPECT_EQ(gl.op_in_progress, 1u);
        EXPECT_EQ(gl.chkpt_read_done, 1u);
        EXPECT_EQ(gl.operation_id, 7u);
        EXPECT_EQ(gl.abort_rec.func, 5u) << "the abort record is restored";
        if (c.reason != 0) {
            EXPECT_EQ(gl.abort_rec.reason, c.reason);
        }
        bool limit = c.resume_count >= 2 && !c.issu;
        bool system_op = gl.fctx->fsm_op.system_op != 0;
        EXPECT_EQ(gl.resume_count, limit || system_op ? c.resume_count : c.resume_count + 1);
        EXPECT_EQ(step(status), !limit && !system_op);
        if (limit) {
            EXPECT_STREQ(gl.fctx->error_text,
                         "ERROR!! failed since reached maximum number of attempts resume the operation\n\n");
        }
        EXPECT_TRUE(has_chkpt());
        restart();
    }
}

// A resumed cross-VM change still reloads the system: the flag comes back.
TEST_F(Resume, CrossVmChangeKeepsItsFlag)
{
    checkpoint(17, [](instmgr_fsm_operation &op) { op.fsm_op.crvm_smu_op = 1; });
    instmgr_fsm_chkpt_handler();
    ASSERT_NE(gl.fctx, nullptr);
    EXPECT_EQ(gl.fctx->fsm_op.crvm_smu_op, 1u);
    EXPECT_EQ(rec.posted, std::vector<uint32_t>{EV_INST_RESUME_CRVM_ACT});
}

TEST_F(Resume, NoCheckpointFile)
{
    size_t lines = log_lines().size();
    instmgr_fsm_chkpt_handler();
    std::vector<std::string> after = log_lines();
    ASSERT_EQ(after.size(), lines + 1);
    EXPECT_EQ(after.back(), "No checkpoint file found");
    EXPECT_EQ(gl.fctx, nullptr);
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(gl.chkpt_read_done, 0u);
}

// A checkpoint that cannot be taken is deleted and the operation given up.
// Only a file that was read and decoded counts as read (chkpt_read_done):
// after any other the start gate waits its time.
TEST_F(Resume, RefusedCheckpoints)
{
    const std::string path = INSTMGR_OP_CHKPT;
    auto raw = [&](const std::string &bytes) {
        return [this, path, bytes] {
            root.write(path, bytes);
            root.write(INSTMGR_OP_ID_FILE, "7\n");
        };
    };
    // A checkpoint of 12 actions: the writer's file with its action list
    // replaced.
    auto twelve_actions = [&] {
        checkpoint(1, [](instmgr_fsm_operation &) {});
        std::string bytes = root.read(path);
        wirec_instmgr_chkpt c{};
        ASSERT_EQ(wirec_instmgr_chkpt_decode_ext(&c, bytes.data(), bytes.size(), wirec_plain_alloc, nullptr, 0), 0);
        uint32_t actions[12] = {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
        uint32_t *saved = c.fsm_input.action;
        c.fsm_input.action = actions;
        c.fsm_input.action_cnt = 12;
        WIREC_SET(&c.fsm_input, 1);
        std::string out(wirec_instmgr_chkpt_encode_ext(&c, nullptr, 0, nullptr, nullptr, 0), '\0');
        wirec_instmgr_chkpt_encode_ext(&c, out.data(), out.size(), nullptr, nullptr, 0);
        c.fsm_input.action = saved;
        wirec_instmgr_chkpt_free_ext(&c, wirec_plain_free, nullptr, 0);
        root.write(path, out);
    };
    struct Case {
        const char *name;
        std::function<void()> make;
        std::string log;
        uint32_t read_done;
    };
    const Case cases[] = {
        {"another operation's",
         [&] {
             checkpoint(1, [](instmgr_fsm_operation &) {});
             root.write(INSTMGR_OP_ID_FILE, "5\n");
         },
         "Current op_id(5) and chkpt op_id(7) are different. This is not a valid chkpt file\n", 1},
        {"undecodable", raw("\xff\xff\xff\xff\xff\xff\xff\xff\x0f"),
         "ERROR! instmgr_fsm_chkpt_read failed to decode chkpt file, rc=", 0},
        {"too large", raw(std::string(WIREC_INSTMGR_CHKPT_MAX_SIZE + 1, '\0')),
         "Error! instmgr_fsm_chkpt_read checkpoint file size 364936 above 364935 bytes\n", 0},
        {"twelve actions", twelve_actions, "ERROR! instmgr_fsm_chkpt_handler failed to read chkpt, rc=", 0},
        {"a link",
         [&] {
             root.write("/elsewhere", "kept");
             ASSERT_EQ(::symlink(root.path("/elsewhere").c_str(), root.path(path).c_str()), 0);
             root.write(INSTMGR_OP_ID_FILE, "7\n");
         },
         "ERROR! instmgr_fsm_chkpt_read could not open checkpoint file, rc=40", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        restart();
        std::string before = log();

        instmgr_fsm_chkpt_handler();

        std::string logged = log().substr(before.size());
        EXPECT_NE(logged.find(c.log), std::string::npos) << logged;
        expect_given_up();
        EXPECT_TRUE(op_text().empty());
        EXPECT_EQ(gl.chkpt_read_done, c.read_done);
    }
    EXPECT_EQ(root.read("/elsewhere"), "kept");
}

class FirstSpawn : public Resume
{
};

TEST_F(FirstSpawn, CleansUpAHalfDonePrepare)
{
    struct Case {
        const char *name;
        OpSetup setup;
        bool issu;
        std::vector<instcm_cb_t> queued;
    };
    auto prepare = [](instmgr_fsm_operation &op) {
        op.fsm_op.current_action = INSTMGR_ACT_PREPARE;
        op.fsm_input.action[0] = INSTMGR_ACT_PREPARE;
    };
    const Case cases[] = {
        {"plain prepare", prepare, false, {}},
        {"cross-VM prepare",
         [prepare](instmgr_fsm_operation &op) {
             prepare(op);
             op.fsm_op.crvm_smu_op = 1;
         },
         false,
         {instmgr_fsm_evt_tolv_cross_vm_prepare_clean}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        checkpoint(2, c.setup, 0, c.issu);
        root.write(INSTMGR_OP_ID_FILE, "9\n");

        instmgr_fsm_first_spawn_chkpt_handler();

        ASSERT_EQ(rec.queued.size(), c.queued.size());
        for (size_t i = 0; i < c.queued.size(); ++i) {
            EXPECT_EQ(rec.queued[i].cb, c.queued[i]);
            EXPECT_EQ(rec.queued[i].timeout_s, 0u) << "no time limit";
        }
        EXPECT_EQ(gl.fctx != nullptr, !c.queued.empty()) << "the record waits only with a request";
        EXPECT_EQ(gl.operation_id, 9u);
        EXPECT_EQ(gl.op_in_progress, 0u);
        EXPECT_TRUE(rec.posted.empty());
        restart();
    }
}

// An ISSU or a system upgrade holding the plane's lock: the prepare clean
// goes first, the lock is released from its reply, and the record ends once.
TEST_F(FirstSpawn, PrepareCleanFirstThenTheLock)
{
    struct Case {
        const char *name;
        bool issu;
        uint32_t system_op;
    } cases[] = {
        {"ISSU", true, 0},
        {"system upgrade", false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        checkpoint(
            7,
            [&](instmgr_fsm_operation &op) {
                op.fsm_op.current_action = INSTMGR_ACT_PREPARE;
                op.fsm_op.system_op = c.system_op;
                op.has_fsm_lock = 1;
            },
            0, c.issu);

        instmgr_fsm_first_spawn_chkpt_handler();

        ASSERT_EQ(rec.queued.size(), 1u);
        EXPECT_EQ(rec.queued[0].cb, instmgr_fsm_evt_tolv_instmgr_prep_clean);
        ASSERT_NE(gl.fctx, nullptr);
        EXPECT_EQ(gl.op_in_progress, 0u);

        wirec_tolv_sdr_install_prepare_clean_reply reply{};
        instmgr_tolv_instmgr_prep_clean_reply_cb(reinterpret_cast<tolv_instmgr_handle_t *>(&reply), &reply, 1, 0,
                                                 &gl.fctx->cxt);

        ASSERT_EQ(rec.queued.size(), 2u);
        EXPECT_EQ(rec.queued[1].cb, instmgr_fsm_evt_tolv_instmgr_unset_op) << "the unlock after the clean";
        EXPECT_EQ(gl.fctx, nullptr) << "the record ended (once: the sanitizer sees a second free)";
        EXPECT_EQ(gl.op_in_progress, 0u);
        EXPECT_TRUE(rec.posted.empty());
        restart();
    }
}

// A system reload that cut a prepare clean off once the nodes were told to
// clean (its abort armed): the first spawn takes the prepare checkpoint away
// as the abort would have (the nodes' prepared software is gone, some of it
// at least), and says so in the operation's log. Cut off before (no abort
// armed), or with the checkpoint of an operation other than the last one,
// the prepare stays.
TEST_F(FirstSpawn, PrepareCleanCutOffOnceTheNodesCleanTakesThePrepareAway)
{
    struct Case {
        const char *name;
        uint32_t abort_func;
        const char *id_file;
        bool gone;
    } cases[] = {
        {"armed", INSTMGR_ABORT_PREP_CLEAN, "7\n", true},
        {"not armed", INSTMGR_ABORT_DEFAULT, "7\n", false},
        {"another operation's", INSTMGR_ABORT_PREP_CLEAN, "8\n", false},
    };
    const std::string op_log = "/var/log/install/instdb/log/install_operation_7.log";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        checkpoint(0, [&](instmgr_fsm_operation &op) {
            op.fsm_op.current_action = INSTMGR_ACT_PREP_CLEAN;
            op.fsm_input.action[0] = INSTMGR_ACT_PREP_CLEAN;
            gl.abort_rec.func = c.abort_func;
        });
        root.write(INSTMGR_OP_ID_FILE, c.id_file);
        root.write(INSTMGR_PREP_CHKPT, "operation_id 6\n");
        root.write("/var/log/install/instdb/router.cfg", "cfg\n");
        root.write(op_log, "IDec 15 05:00:00 Cleaning up locally prepared packages\n");

        instmgr_fsm_first_spawn_armed_abort();

        EXPECT_EQ(::access(root.path(INSTMGR_PREP_CHKPT).c_str(), F_OK) != 0, c.gone);
        EXPECT_EQ(::access(root.path("/var/log/install/instdb/router.cfg").c_str(), F_OK) != 0, c.gone);
        EXPECT_EQ(root.read(op_log).find("Install prepare clean operation already cleaned up successfully before "
                                         "abort\n") != std::string::npos,
                  c.gone)
            << root.read(op_log);
        EXPECT_TRUE(has_chkpt()) << "the going-active step deletes it";
        EXPECT_TRUE(rec.posted.empty());
        restart();
    }
}
} // namespace
