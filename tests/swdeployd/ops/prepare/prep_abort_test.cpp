// A prepare's abort: the agents told to drop what they were sent, the plane
// asked to clean its partitions, and the prepare files removed on every
// route processor, whatever the agents, the plane or the deletion answer.
#include "ops/prepare/instmgr_prepare.h"
#include "prep_road_fixture.hpp"

#include "core/instmgr_fsm_op.h"
#include "fsm_table.h"
#include "generic/instmgr_fsm_checks.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_track.h"
#include "noderoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

extern "C" {
void instmgr_fsm_prep_uc_handler(wirec_instmsg_agt_msg *msg, uint32_t sender, void *);
void instmgr_fsm_prep_abort_step2_cb(uint64_t, uint32_t, uint32_t, void *, pkgdist_node_status *, uint32_t);
int32_t instmgr_fsm_evt_prep_vm_abort_clean(instcm_cxt *cxt, instcm_evt *evt);
void instmgr_fsm_prep_abort(void *);
void instmgr_fsm_prep_cross_vm_timeout(void *);
void instmgr_fsm_prep_local_precheck_timeout(void *);
void instmgr_fsm_prep_local_timeout(void *);
}

namespace
{
using preptest::PrepRoadTest;
using preptest::rec;
using swdtest::sent;

constexpr uint32_t k_ip1 = 0xc0a80101, k_ip2 = 0xc0a80102;

using PrepAbortTest = PrepRoadTest;

void agent_answers(uint32_t sender, uint64_t result)
{
    wirec_instmsg_agt_msg m = swdtest::answer(6, 300, result, result != 0 ? "cache busy" : nullptr);
    m.node_id = sender;
    instmgr_fsm_prep_uc_handler(&m, sender, nullptr);
}

// Handler 1 tells every tracked node to drop the pushed files; once every
// node has answered (an error answer among them) the prepare files are
// deleted on the route processors and the abort ends when the deletion does.
TEST_F(PrepAbortTest, LocalAbortCleansUpOnceEveryNodeAnsweredWhateverTheAnswers)
{
    set_inventory({k_ip1, k_ip2});
    instmgr_fsm_operation *op = start_prepare();
    EXPECT_EQ(instmgr_fsm_abort_handler_prep_local(), 0u);
    ASSERT_EQ(sent.multicasts.size(), 1u);
    EXPECT_EQ(sent.multicasts[0].msg.msg_id, 6u);
    EXPECT_EQ(sent.multicasts[0].msg.op_id, 300u);
    EXPECT_EQ(sent.multicasts[0].dests, (std::vector<uint32_t>{k_ip1, k_ip2}));
    EXPECT_EQ(sent.timers, (std::vector<int32_t>{600}));

    agent_answers(k_ip1, 0x4010133fca100e27ULL);
    EXPECT_TRUE(rec.deletes.empty());
    agent_answers(k_ip2, 0);
    ASSERT_EQ(rec.deletes.size(), 1u);
    const preptest::FileCall &d = rec.deletes[0];
    EXPECT_EQ(d.names, (std::vector<std::string>{"prepare_chkpt", "router.cfg"}));
    EXPECT_EQ(d.loc, 2u);
    EXPECT_EQ(d.card_class, 1u);
    EXPECT_TRUE(d.dests.empty());
    ASSERT_NE(d.cb, nullptr);
    EXPECT_TRUE(sent.posted.empty());

    pkgdist_node_status st[] = {{0, k_ip1}, {0x4010133fca100e27ULL, k_ip2}};
    d.cb(0, 0, 1, nullptr, st, 2);
    EXPECT_EQ(op->aborted, 1u);
    EXPECT_EQ(op->abort, 1u); // the end says "Install operation <n> aborted"
    EXPECT_EQ(rec.faults, (std::vector<uint32_t>{0}));
    EXPECT_EQ(sent.timers.back(), -1);
    EXPECT_EQ(sent.posted, (std::vector<uint32_t>{EV_INST_STATE_SUCCESS}));
    EXPECT_TRUE(logged("PUSH: Node 0/1/CPU0 got Success\n"));

    // A restarted agent is told again, alone.
    swdtest::clear_sent();
    EXPECT_EQ(instmgr_fsm_prep_mc_local_abort(k_ip2), 0u);
    ASSERT_EQ(sent.multicasts.size(), 1u);
    EXPECT_EQ(sent.multicasts[0].msg.msg_id, 6u);
    EXPECT_EQ(sent.multicasts[0].card_class, 4u);
    EXPECT_EQ(sent.multicasts[0].dests, (std::vector<uint32_t>{k_ip2}));
    EXPECT_TRUE(logged("PUSH: Node 0/2/CPU0 got error 0x4010133fca100e27\n"));
}

// A node of the inventory that cannot be reached does not keep the others
// from dropping what they were sent: they are told, and waited for, alone.
TEST_F(PrepAbortTest, LocalAbortReachesTheLiveNodesWhenOneIsDown)
{
    set_inventory({k_ip1, k_ip2});
    instmgr_fsm_operation *op = start_prepare();
    const auto door_nodes = instmgr_ports.agent_nodes;
    instmgr_ports.agent_nodes = [](uint32_t, uint32_t **ips) -> uint64_t {
        *ips = static_cast<uint32_t *>(std::calloc(1, sizeof(uint32_t)));
        (*ips)[0] = k_ip2;
        return 1;
    };
    EXPECT_EQ(instmgr_fsm_abort_handler_prep_local(), 0u);
    instmgr_ports.agent_nodes = door_nodes;
    ASSERT_EQ(sent.multicasts.size(), 1u);
    EXPECT_EQ(sent.multicasts[0].msg.msg_id, 6u);
    EXPECT_EQ(sent.multicasts[0].dests, (std::vector<uint32_t>{k_ip2}));
    EXPECT_TRUE(rec.deletes.empty());
    agent_answers(k_ip2, 0);
    ASSERT_EQ(rec.deletes.size(), 1u);
    rec.deletes[0].cb(0, 0, 1, nullptr, nullptr, 0);
    EXPECT_EQ(op->abort, 1u);
    EXPECT_EQ(sent.posted, (std::vector<uint32_t>{EV_INST_STATE_SUCCESS}));
}

// Wherever a step of the abort fails, the clean-up step still runs, and a
// refused deletion still ends the abort (no ABORT state left waiting).
TEST_F(PrepAbortTest, FailuresFallBackToTheCleanUpAndARefusedDeletionStillEnds)
{
    struct Case {
        const char *name;
        uint64_t mc_rc;
        int32_t enqueue_rc;
        uint64_t (*handler)();
    };
    const Case cases[] = {
        {"local, multicast refused", 0x4010133fca100e27ULL, 0, instmgr_fsm_abort_handler_prep_local},
        {"new VM, queue refused", 0, -1, instmgr_fsm_abort_handler_prep_vm},
    };
    for (const Case &c : cases) {
        for (uint64_t delete_rc : {0ULL, 0x4010133fca100e27ULL}) {
            SCOPED_TRACE(std::string(c.name) + (delete_rc != 0 ? ", deletion refused" : ""));
            swdtest::clear_sent();
            rec = preptest::Recorded{};
            set_inventory({k_ip1});
            instmgr_fsm_operation *op = start_prepare();
            sent.mc_rc = c.mc_rc;
            sent.enqueue_rc = c.enqueue_rc;
            rec.delete_rc = delete_rc;
            c.handler();
            ASSERT_EQ(rec.deletes.size(), 1u);
            if (delete_rc == 0) {
                EXPECT_TRUE(sent.posted.empty());
                rec.deletes[0].cb(0, 0, 1, nullptr, nullptr, 0);
                EXPECT_TRUE(logged("Unexpected NULL pointer found in function"));
            } else {
                EXPECT_TRUE(logged("failed pkgdist delete of prepare chkpt file"));
            }
            EXPECT_EQ(op->aborted, 1u);
            EXPECT_EQ(op->abort, 1u);
            EXPECT_EQ(sent.posted, (std::vector<uint32_t>{EV_INST_STATE_SUCCESS}));
            TearDown();
            SetUp();
        }
    }
}

// Handler 2 asks the plane to clean with 600 s: the prepared partitions of
// this operation, or of the earlier prepare-only prepare that an aborted
// activation took up; at the limit the clean-up step runs.
TEST_F(PrepAbortTest, NewVmAbortAsksThePlaneToCleanWhatWasPrepared)
{
    instmgr_fsm_operation *op = start_prepare();
    EXPECT_EQ(instmgr_fsm_abort_handler_prep_vm(), 0u);
    ASSERT_EQ(sent.queued.size(), 1u);
    EXPECT_EQ(sent.queued[0].timeout_s, 600u);
    EXPECT_EQ(sent.queued[0].cb, instmgr_fsm_evt_prep_vm_abort_clean);

    gl.tolv_instmgr_connected = 0;
    EXPECT_EQ(sent.queued[0].cb(&op->cxt, nullptr), 1);
    EXPECT_TRUE(rec.plane.empty());
    gl.tolv_instmgr_connected = 1;
    EXPECT_EQ(sent.queued[0].cb(&op->cxt, nullptr), 1);
    op->fsm_op.current_action = INSTMGR_ACT_ACTIVATE;
    op->fsm_op.system_op = 1;
    op->chkpt_prepare_only = 1;
    op->prep_op_id = 250;
    rec.plane_rc = 0x4010133fca100e27ULL;
    EXPECT_EQ(sent.queued[0].cb(&op->cxt, nullptr), 1);
    ASSERT_EQ(rec.plane.size(), 2u);
    EXPECT_EQ(rec.plane[0].kind, "prepare_clean");
    EXPECT_EQ(rec.plane[0].op_id, 300u);
    EXPECT_EQ(rec.plane[0].prepared_op_id, 300u);
    EXPECT_EQ(rec.plane[0].system_op, 1);
    EXPECT_EQ(rec.plane[0].context, op);
    EXPECT_EQ(rec.plane[1].prepared_op_id, 250u);
    EXPECT_TRUE(logged("Failed to send prepare_clean request to tolv_instmgr, rc2="));
    EXPECT_TRUE(rec.deletes.empty());

    op->cxt.expired = 1;
    EXPECT_EQ(sent.queued[0].cb(&op->cxt, nullptr), 0);
    EXPECT_TRUE(op_logged("Aborting install operation because of timeout\n"));
    EXPECT_EQ(rec.deletes.size(), 1u);
}

// Handler 6 removes only the local prepare checkpoint and ends at once.
TEST_F(PrepAbortTest, IssuAbortRemovesOnlyTheLocalPrepareCheckpoint)
{
    const std::string path = swd::root_path(INSTMGR_PREP_CHKPT);
    std::ofstream(path) << "prepared\n";
    start_prepare();
    EXPECT_EQ(instmgr_fsm_abort_handler_prep_issu(), 0u);
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    EXPECT_TRUE(rec.deletes.empty());
    EXPECT_TRUE(sent.multicasts.empty());
    EXPECT_EQ(sent.posted, (std::vector<uint32_t>{EV_INST_STATE_SUCCESS}));
}

// The state a time-out of each prepare state passes on its way to ABORT, and
// the line it writes.
uint32_t target_of(uint32_t state, uint32_t event)
{
    const fsm_machine_table &t = instmgr_fsm_table;
    int16_t row = t.pair_rows[state * (t.event_count + 2) + event];
    if (row < 0)
        return 0;
    return t.steps[t.rows[row].nonzero].target;
}

uint32_t completion_of(uint32_t state)
{
    int32_t step = instmgr_fsm_table.states[state].completion;
    return step < 0 ? 0 : instmgr_fsm_table.steps[step].target;
}

TEST_F(PrepAbortTest, EachPrepareTimeOutWritesItsLineAndPassesTheAbortStates)
{
    struct Row {
        uint32_t state;
        void (*action)(void *);
        const char *text;
        std::vector<uint32_t> path;
    };
    const Row rows[] = {
        {PREP_LOCAL_PRECHECK,
         instmgr_fsm_prep_local_precheck_timeout,
         "Timeout while checking for local prepare\n",
         {PREP_LOCAL_ABORT, PREP_ABORT, ABORT}},
        {PREP_LOCAL,
         instmgr_fsm_prep_local_timeout,
         "Timeout while performing local prepare\n",
         {PREP_LOCAL_ABORT, PREP_ABORT, ABORT}},
        {PREP_CROSS_VM_TOLV_PREPARE,
         instmgr_fsm_prep_cross_vm_timeout,
         "Time out while performing sysadmin prepare operation\n",
         {PREP_ABORT, ABORT}},
    };
    start_prepare();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        swdtest::clear_sent();
        r.action(nullptr);
        ASSERT_EQ(sent.op_lines.size(), 1u);
        EXPECT_EQ(sent.op_lines[0].text, r.text);
        EXPECT_EQ(sent.op_lines[0].level, 'I');
        std::vector<uint32_t> path{target_of(r.state, EV_INST_TIMEOUT)};
        while (path.back() != ABORT && path.size() < 5)
            path.push_back(completion_of(path.back()));
        EXPECT_EQ(path, r.path);
    }
    EXPECT_EQ(target_of(PREP_ISSU, EV_INST_TIMEOUT), 0u);
    swdtest::clear_sent();
    instmgr_fsm_prep_abort(nullptr);
    EXPECT_EQ(op_texts(), (std::vector<std::string>{"Action 1: install prepare action aborted\n"}));
}
} // namespace
