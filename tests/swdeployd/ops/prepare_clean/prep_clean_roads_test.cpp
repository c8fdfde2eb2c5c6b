// The prepare clean's states that hand the removal to a peer, each entered as
// the machine enters it, over the administration plane's real connection to
// a plane the test scripts and the ISSU director's stand-in: the new-VM
// clean, the cross-VM clean (its state, the resume of an interrupted one and
// the abort handler of a cross-VM prepare) and the ISSU clean.
#include "core/instmgr_log.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_prep_chkpt.h"
#include "instmgr_chkpt_wire.h"
#include "instmgr_fsm_gen.h"
#include "peers/instmgr_issu.h"
#include "peers_fixture.hpp"
#include "plane/instmgr_tolv.h"
#include "tstamp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

namespace
{
namespace pc = instmgr::prep_chkpt;

constexpr uint32_t k_kind_crvm_prepare = 7, k_kind_clean = 21;

// A request as the plane received it, with what the clean requests carry.
struct Seen {
    uint32_t kind;
    uint32_t op_id;
    uint32_t prepared_op_id = 0, node_cnt = 0, mode = 0;
    bool has_nodes = false;
    uint8_t system_op = 0, optim = 0;
};
// The plane's answer to the requests of kinds 7 and 21.
peerstest::PlaneScript<Seen, peerstest::PlaneAnswer> g_plane;

void on_clean(tolv_instmgr_server_t *s, const tolv_instmgr_request_info_t *info, const void *request, void *)
{
    const auto *req = static_cast<const wirec_tolv_sdr_install_prepare_clean_req *>(request);
    const std::optional<int64_t> result = g_plane
                                              .take({info->kind, req->op_id, req->prepared_op_id, req->nodes_cnt, 0,
                                                     WIREC_HAS(req, 4) != 0, req->system_op, req->optim})
                                              .result;
    if (!result)
        return;
    wirec_tolv_sdr_install_prepare_clean_reply rep{};
    rep.result = static_cast<uint32_t>(*result);
    WIREC_SET(&rep, 1);
    tolv_instmgr_server_reply(s, info->conn, info->kind, info->request_id, &rep, 0);
}

void on_crvm_prepare(tolv_instmgr_server_t *s, const tolv_instmgr_request_info_t *info, const void *request, void *)
{
    const auto *req = static_cast<const wirec_tolv_sdr_inst_crvm_smu_prepare_req *>(request);
    Seen seen{info->kind, req->op_id};
    seen.mode = WIREC_HAS(req, 3) ? req->mode : 99;
    const peerstest::PlaneAnswer a = g_plane.take(seen);
    if (!a.result)
        return;
    wirec_tolv_sdr_inst_crvm_smu_prepare_reply rep{};
    rep.result = *a.result;
    WIREC_SET(&rep, 1);
    if (a.errmsg != nullptr) {
        rep.errmsg = const_cast<char *>(a.errmsg);
        WIREC_SET(&rep, 2);
    }
    tolv_instmgr_server_reply(s, info->conn, info->kind, info->request_id, &rep, 0);
}

class PrepCleanRoads : public peerstest::ScriptedPlaneTest<Seen, peerstest::PlaneAnswer>
{
  protected:
    PrepCleanRoads() : ScriptedPlaneTest(g_plane, swdtest::door_log | swdtest::door_post) {}
    void SetUp() override
    {
        DaemonTest::SetUp();
        g_plane.set({});
        connect_sdr_plane({{k_kind_clean, on_clean}, {k_kind_crvm_prepare, on_crvm_prepare}});
        ASSERT_TRUE(wait_plane_requests(2)); // the profile and version of every connection
    }
    void TearDown() override
    {
        on_reactor([] {
            if (gl.issudir_hdl != nullptr)
                issudir_handle_destroy(gl.issudir_hdl);
            gl.issudir_hdl = nullptr;
        });
        DaemonTest::TearDown();
    }
    // Operation 30, a prepare clean (action 6) as START leaves it.
    instmgr_fsm_operation *clean_op()
    {
        instmgr_fsm_operation *op = one_action_op(INSTMGR_ACT_PREP_CLEAN, 30);
        root.write(INSTMGR_OP_ID_FILE, "30\n");
        return op;
    }
    void write_prep_chkpt(const pc::Contents &c)
    {
        std::string bytes, why;
        ASSERT_TRUE(pc::format(c, &bytes, &why)) << why;
        root.write("/var/log/install/instdb/prepare_chkpt", bytes);
    }
    // The resume point the operation checkpoint on disk holds (its push to
    // other route processors has nowhere to go here and is logged as failed).
    uint32_t chkpt_resume_point() const
    {
        const std::string bytes = swdtest::read_file(root.path(INSTMGR_OP_CHKPT));
        wirec_instmgr_chkpt c{};
        EXPECT_EQ(wirec_instmgr_chkpt_decode_ext(&c, bytes.data(), bytes.size(), wirec_plain_alloc, nullptr, 0), 0);
        const uint32_t point = c.resume_state;
        wirec_instmgr_chkpt_free_ext(&c, wirec_plain_free, nullptr, 0);
        return point;
    }
};

// A new-VM clean sends the prepared operation and the file's nodes, or for
// an optimised prepare no nodes and both flags; the plane's answer arms the
// abort handler that deletes the prepare files and ends the state.
TEST_F(PrepCleanRoads, NewVmCleanSendsThePreparedNodesOrTheOptimisedFlags)
{
    struct Case {
        int32_t optim;
        bool has_nodes;
        uint32_t node_cnt;
        uint8_t system_op, optim_flag;
    };
    for (const Case &c : {Case{0, true, 2, 1, 0}, Case{1, false, 0, 1, 1}}) {
        SCOPED_TRACE(c.optim);
        g_plane.clear();
        pc::Contents file;
        file.operation_id = 12;
        file.restart_type = 4;
        file.system_op = 1;
        file.is_optim_prepare = c.optim;
        file.nodeids = {0x101, 0x201};
        write_prep_chkpt(file);
        clean_op();
        on_reactor([] {
            swdtest::clear_sent();
            swdtest::enter_state(PREP_CLEAN_PRECHECK, instmgr_fsm_prep_clean_precheck);
        });
        ASSERT_EQ(posted(), (std::vector<uint32_t>{EV_INST_PREP_CLEAN_VM_START}));
        on_reactor([] {
            swdtest::clear_sent();
            swdtest::enter_state(PREP_CLEAN_VM, instmgr_fsm_prep_clean_vm);
        });
        ASSERT_TRUE(wait_posted());
        EXPECT_EQ(posted(), (std::vector<uint32_t>{EV_INST_STATE_SUCCESS}));
        const std::vector<Seen> sent = seen_of(k_kind_clean);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].op_id, 30u);
        EXPECT_EQ(sent[0].prepared_op_id, 12u);
        EXPECT_EQ(sent[0].has_nodes, c.has_nodes);
        EXPECT_EQ(sent[0].node_cnt, c.node_cnt);
        EXPECT_EQ(sent[0].system_op, c.system_op);
        EXPECT_EQ(sent[0].optim, c.optim_flag);
        on_reactor([] { EXPECT_EQ(gl.abort_rec.func, static_cast<uint32_t>(INSTMGR_ABORT_PREP_CLEAN)); });
        EXPECT_EQ(state_timer_left(), 0) << "the request queue's limit applies, not a state timer";
    }
}

// A plane that never answers the new-VM clean: after the request queue's 600
// seconds the clean aborts with its own words, and the prepare stays.
TEST_F(PrepCleanRoads, NewVmCleanAbortsAtTheQueueLimit)
{
    g_plane.change([](peerstest::PlaneAnswer &a) { a.result.reset(); });
    clean_op();
    on_reactor([] { swdtest::enter_state(PREP_CLEAN_VM, instmgr_fsm_prep_clean_vm); });
    ASSERT_TRUE(wait_seen(k_kind_clean));
    // Sent again after 120 s and after 240 s; the last try waits out the
    // limit.
    advance(120);
    ASSERT_TRUE(wait_seen(k_kind_clean, 2));
    advance(120);
    ASSERT_TRUE(wait_seen(k_kind_clean, 3));
    advance(359);
    EXPECT_TRUE(posted().empty());
    advance(1);
    EXPECT_EQ(posted(), (std::vector<uint32_t>{EV_INST_ABORT}));
    EXPECT_TRUE(
        wait_logged("Timed out getting reply for prepare_clean from tolv_instmgr. Abort install prepare_clean\n"));
    EXPECT_TRUE(op_logged("Aborting install operation because of timeout\n"));
    on_reactor([] {
        EXPECT_STREQ(gl.fctx->error_text, "ERROR!! failed to send prepare clean request to admin\n");
        EXPECT_EQ(gl.abort_rec.func, 0u) << "an abort now keeps the prepare files";
    });
}

// The cross-VM clean records resume point 18, starts its 600-s state timer
// and asks the plane to clean (mode 0); the router plane's packages are
// cleaned locally after a good answer, and a failed one aborts with the
// plane's words.
TEST_F(PrepCleanRoads, CrossVmCleanAsksThePlaneThenGoesOnLocally)
{
    struct Case {
        int64_t result;
        const char *errmsg;
        uint32_t event;
        const char *op_line, *error_text;
    };
    const Case cases[] = {
        {0, nullptr, EV_INST_PREP_CLEAN_LOCAL_START, nullptr, ""},
        {3, "disk busy", EV_INST_ABORT, "Error: disk busy\n",
         "ERROR!! failed to clean up sysadmin prepared packages\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.result);
        g_plane.set({c.result, c.errmsg});
        clean_op();
        on_reactor([] {
            swdtest::clear_sent();
            swdtest::enter_state(PREP_CLEAN_TOLV, instmgr_fsm_prep_clean_tolv);
        });
        ASSERT_TRUE(wait_posted());
        EXPECT_EQ(posted(), (std::vector<uint32_t>{c.event}));
        const std::vector<Seen> sent = seen_of(k_kind_crvm_prepare);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].op_id, 30u);
        EXPECT_EQ(sent[0].mode, 0u);
        EXPECT_EQ(chkpt_resume_point(), 18u);
        const int64_t left = state_timer_left();
        EXPECT_GT(left, 590);
        EXPECT_LE(left, 600);
        if (c.op_line != nullptr) {
            EXPECT_TRUE(op_logged(c.op_line));
        }
        on_reactor([&] { EXPECT_STREQ(gl.fctx->error_text, c.error_text); });
    }
}

// The cross-VM clean started elsewhere: by a daemon restarted from resume
// point 18, and as abort handler 9 of a cross-VM prepare. Each asks the plane
// to clean, with the 600-s state timer running; the resume then aborts.
TEST_F(PrepCleanRoads, CrossVmCleanOnResumeAndAsAbortHandler)
{
    struct Case {
        const char *name;
        bool resume;
        std::vector<uint32_t> posted;
    };
    const Case cases[] = {{"resume point 18", true, {EV_INST_ABORT}}, {"abort handler 9", false, {}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_plane.set({std::nullopt}); // the answer is not what is looked at here
        instmgr_fsm_operation *op = clean_op();
        if (c.resume) {
            on_reactor([op] {
                gl.resume_state = 18;
                instmgr_fsm_chkpt_write(); // written; its push to other route processors has nowhere to go
                // The restart: nothing of the operation stays in memory.
                instmgr_fsm_free_op_ctx();
                gl.op_in_progress = 0;
                gl.operation_id = 0;
                gl.resume_state = 0;
                swdtest::clear_sent();
                instmgr_fsm_chkpt_handler();
            });
        } else {
            on_reactor([op] {
                op->fsm_op.current_action = INSTMGR_ACT_PREPARE;
                gl.abort_rec.func = INSTMGR_ABORT_CROSS_VM_PREP_CLEAN;
                WIREC_SET(&gl.abort_rec, 6);
                swdtest::clear_sent();
                swdtest::enter_state(ABORT, instmgr_fsm_op_abort);
            });
        }
        ASSERT_TRUE(wait_seen(k_kind_crvm_prepare));
        const std::vector<Seen> sent = seen_of(k_kind_crvm_prepare);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].op_id, 30u);
        EXPECT_EQ(sent[0].mode, 0u);
        EXPECT_EQ(posted(), c.posted);
        EXPECT_EQ(op_logged("Restart/failover detected, initiating cleanup.\n"), c.resume);
        const int64_t left = state_timer_left();
        EXPECT_GT(left, 590);
        EXPECT_LE(left, 600);
    }
}

// A first spawn that finds the checkpoint of an interrupted cross-VM prepare
// asks the plane to clean (no time limit, no state, nothing posted); the
// plane's answer ends the record, so that nothing of it stays for the next
// operation.
TEST_F(PrepCleanRoads, FirstSpawnCleansAnInterruptedCrossVmPrepare)
{
    instmgr_fsm_operation *op = clean_op();
    on_reactor([op] {
        op->fsm_op.current_action = INSTMGR_ACT_PREPARE;
        op->fsm_input.action[0] = INSTMGR_ACT_PREPARE;
        op->fsm_op.crvm_smu_op = 1;
        instmgr_fsm_chkpt_write(); // written; its push to other route processors has nowhere to go
        instmgr_fsm_free_op_ctx();
        gl.op_in_progress = 0;
        gl.operation_id = 0;
        swdtest::clear_sent();
        instmgr_fsm_first_spawn_chkpt_handler();
        EXPECT_NE(gl.fctx, nullptr) << "the record waits for the plane";
    });
    ASSERT_TRUE(wait_seen(k_kind_crvm_prepare));
    const std::vector<Seen> sent = seen_of(k_kind_crvm_prepare);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].op_id, 30u);
    EXPECT_EQ(sent[0].mode, 0u);
    ASSERT_TRUE(wait_logged("Rxd: Reply from tolvaran inst_mgr on cross vm smu prepare mode =0, rc = 0\n"));
    on_reactor([] {
        EXPECT_EQ(gl.fctx, nullptr) << "the answer ends the record";
        EXPECT_EQ(gl.op_in_progress, 0u);
        EXPECT_TRUE(swdtest::sent.posted.empty());
    });
    EXPECT_EQ(state_timer_left(), 0);
}

// An ISSU prepare is cleaned by the ISSU director (command 8); its "prepare
// cleaned" answer asks the plane for its part, whose answer ends the state.
TEST_F(PrepCleanRoads, IssuCleanGoesThroughTheDirectorThenThePlane)
{
    const std::string node = swdtest::own_node_name();
    ASSERT_FALSE(node.empty());
    root.write("/sim_control", "");
    swdtest::ScopedEnv control("SWDEPLOY_SIM_CONTROL", root.path("/sim_control"));
    pc::Contents file;
    file.operation_id = 12;
    file.restart_type = 5;
    file.nodeids = {0x101};
    write_prep_chkpt(file);
    instmgr_fsm_operation *op = clean_op();
    on_reactor([] {
        ASSERT_EQ(instmgr_issudir_init(), 0u);
        swdtest::enter_state(PREP_CLEAN_PRECHECK, instmgr_fsm_prep_clean_precheck);
    });
    ASSERT_EQ(posted(), (std::vector<uint32_t>{EV_INST_PREP_CLEAN_ISSU_START}));
    on_reactor([] {
        EXPECT_EQ(gl.issu_op, 1u);
        swdtest::clear_sent();
        swdtest::enter_state(PREP_CLEAN_ISSU, instmgr_fsm_prep_clean_issu);
    });
    ASSERT_TRUE(wait_logged("instmgr_fsm_evt_issudir_cmd_req: Sent cmd request to issudir. cmd = 8\n"));
    EXPECT_EQ(chkpt_resume_point(), 8u);
    EXPECT_TRUE(seen_of(k_kind_clean).empty()) << "the plane is asked only after the director";
    on_reactor([op] { EXPECT_EQ(op->fsm_issu_op.issu_cmd, 8u); });

    root.write("/sim_control", "issudir " + node + " cmd 6\n");
    ASSERT_TRUE(wait_seen(k_kind_clean));
    ASSERT_TRUE(wait_posted());
    EXPECT_EQ(posted(), (std::vector<uint32_t>{EV_INST_STATE_SUCCESS}));
    EXPECT_EQ(seen_of(k_kind_clean)[0].prepared_op_id, 12u);
}
} // namespace
