// `install prepare clean`: the choice of the clean from the prepare
// checkpoint, the administration plane's requests and replies, and the
// deletion of the prepare files on every node.
#include "daemon_fixture.hpp"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_prep_chkpt.h"
#include "instmgr_fsm_gen.h"
#include "ops/prepare_clean/instmgr_prepare_clean.h"
#include "pkgdist_data_send.h"
#include "plane/instmgr_replies.h"
#include "plane/instmgr_tolv.h"
#include "prep_test_util.hpp"
#include "swd/loop.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
namespace pc = instmgr::prep_chkpt;

// Drives the prepare-clean state functions, reply handlers and abort handler directly against the
// daemon fixture's operation record. The requests to the plane and the file deletion on the nodes
// are replaced at link time by functions that only record their arguments in g_requests and
// g_deletions and answer 0, so a test plays the other side itself by calling the reply handler or
// the stored callback. Posted events, timers and log lines are read back from the fixture. The
// table tests rebuild the fixture after every row, and that also empties the two record lists.
constexpr const char *k_file = "/var/log/install/instdb/prepare_chkpt";

// What the plane was asked: kind 21 plain, 22 for the line-card plane.
struct CleanRequest {
    uint32_t kind;
    uint32_t prepared_op_id;
    // Presence of the node list is kept apart from its count, so that a list left out of the
    // request can be told from one sent with no entries.
    bool has_nodes;
    uint32_t node_cnt;
    uint8_t system_op, optim;
};
std::vector<CleanRequest> g_requests;

// A deletion on the nodes.
struct Deletion {
    std::vector<std::string> names;
    uint32_t loc, card_class;
    pkgdist_data_status_cb_t cb;
};
std::vector<Deletion> g_deletions;

// The two requests are distinct types with the same field names, so a template reads both; the
// caller passes the kind because the fields do not tell them apart.
template <typename Req> CleanRequest record(uint32_t kind, const Req *r)
{
    return {kind, r->prepared_op_id, WIREC_HAS(r, 4) != 0, r->nodes_cnt, r->system_op, r->optim};
}
} // namespace

extern "C" {
// With the linker's wrap option, calls to the plain name arrive here. Nothing is sent and no reply
// follows; the 0 tells the daemon that the request went out.
uint64_t __wrap_tolv_instmgr_sdr_install_prepare_clean(tolv_instmgr_handle_t *,
                                                       const wirec_tolv_sdr_install_prepare_clean_req *req, void *)
{
    g_requests.push_back(record(21, req));
    return 0;
}
uint64_t __wrap_tolv_instmgr_sdr_install_prepare_clean_lcp(tolv_instmgr_handle_t *,
                                                           const wirec_tolv_sdr_install_prepare_clean_lcp_req *req,
                                                           void *)
{
    g_requests.push_back(record(22, req));
    return 0;
}
// Answers 0 without calling cb, so the deletion stays pending until the test invokes the stored
// callback with node results of its choice.
uint64_t __wrap_instcomm_pkgdist_data_send_file_delete(char **names, uint32_t count, uint32_t loc, uint32_t,
                                                       uint32_t card_class, uint32_t *, uint32_t, reactor *,
                                                       pkgdist_data_status_cb_t cb, void *)
{
    // The inner braces pick the vector's range constructor, which copies each name into a string;
    // the record therefore stays valid whatever the caller does with its array afterwards.
    g_deletions.push_back({{names, names + count}, loc, card_class, cb});
    return 0;
}
}

namespace
{
class PrepClean : public swdtest::DaemonFixture
{
  protected:
    PrepClean() : DaemonFixture(swdtest::door_all) {}
    void SetUp() override
    {
        DaemonFixture::SetUp();
        // The lists live at file scope and outlast the fixture object. Tests that expect exactly
        // one entry rely on this clearing.
        g_requests.clear();
        g_deletions.clear();
        centralized_platform = 0;
    }
    void TearDown() override
    {
        centralized_platform = 0;
        DaemonFixture::TearDown();
    }
    // A prepare clean (action 6) as START leaves it.
    instmgr_fsm_operation *clean_op()
    {
        instmgr_fsm_operation *op = start_op(20);
        // The single action sits at index 0 and is logged counting from one, hence the "Action 1:"
        // in the expected lines.
        op->fsm_input.action[0] = INSTMGR_ACT_PREP_CLEAN;
        op->fsm_input.action_cnt = 1;
        op->fsm_op.current_action = INSTMGR_ACT_PREP_CLEAN;
        return op;
    }
    void write_chkpt(const pc::Contents &c)
    {
        std::string bytes, why;
        // A failed assertion leaves only this helper, not the calling test: the test is marked as
        // failed but runs on without the file.
        ASSERT_TRUE(pc::format(c, &bytes, &why)) << why;
        root.write(k_file, bytes);
    }
    static wirec_tolv_sdr_install_prepare_clean_reply clean_reply(uint32_t result)
    {
        wirec_tolv_sdr_install_prepare_clean_reply r{};
        r.result = result;
        // A field counts as present only once its bit is set, so the result is marked as well as
        // assigned.
        WIREC_SET(&r, 1);
        return r;
    }
};

TEST_F(PrepClean, ChoosesTheCleanFromTheFile)
{
    struct Case {
        int32_t restart_type, crvm_smu_op, sdr_upgrade, optim;
        uint32_t event;
        const char *line;
        uint32_t issu_op;
    };
    // The rows fix the precedence. Restart type 5 wins although both flags are set; otherwise
    // crvm_smu_op wins over sdr_upgrade (second row), and sdr_upgrade takes even restart type 1 to
    // the new-VM clean. With neither flag the restart type decides: 3 is cleaned locally, 4
    // through the VM clean.
    const Case cases[] = {
        {5, 1, 1, 0, EV_INST_PREP_CLEAN_ISSU_START, "Cleaning up previously prepared issu partition\n", 1},
        {3, 1, 1, 0, EV_INST_TOLV_PREP_CLEAN_START, "Cleaning up sysadmin prepared packages\n", 0},
        {1, 0, 1, 0, EV_INST_PREP_CLEAN_VM_START, "Cleaning up previously prepared partition for Zorv Upgrade\n", 0},
        {3, 0, 0, 0, EV_INST_PREP_CLEAN_LOCAL_START, "Cleaning up locally prepared packages\n", 0},
        {4, 0, 0, 0, EV_INST_PREP_CLEAN_VM_START, "Cleaning up previously prepared partition\n", 0},
        {4, 0, 0, 1, EV_INST_PREP_CLEAN_VM_START, "Cleaning up previously prepared partition\n", 0},
    };
    for (const Case &k : cases) {
        pc::Contents c = preptest::golden_contents();
        c.restart_type = k.restart_type;
        c.crvm_smu_op = k.crvm_smu_op;
        c.sdr_upgrade = k.sdr_upgrade;
        c.is_optim_prepare = k.optim;
        // The reference bytes carry system_op 0, so the 1 expected in the request of a plain
        // prepare can only have come from this file.
        c.system_op = 1;
        write_chkpt(c);
        instmgr_fsm_operation *op = clean_op();
        instmgr_fsm_prep_clean_precheck(nullptr);
        SCOPED_TRACE(k.line);
        EXPECT_TRUE(op_logged("Action 1: install prepare clean action started\n"));
        // The whole list is compared, so a second event posted by the precheck would fail the row
        // as well.
        EXPECT_EQ(swdtest::sent.posted, (std::vector<uint32_t>{k.event}));
        EXPECT_TRUE(op_logged(k.line));
        EXPECT_EQ(gl.issu_op, k.issu_op);
        EXPECT_EQ(op->prep_op_id, 12u);
        // The file names nodes 257 and 513 in every row; an optimised prepare still leaves the
        // count at 0.
        EXPECT_EQ(op->prep_clean_node_cnt, k.optim != 0 ? 0u : 2u);
        // Only the second row gets here: the first has crvm_smu_op set too, but its restart type
        // is 5.
        if (k.crvm_smu_op != 0 && k.restart_type != 5) {
            EXPECT_TRUE(logged("Cleaning up syadmin prepared packages\n"));
        }

        // The new-VM clean's request: node locations and the file's system_op,
        // or, for an optimised prepare, neither nodes nor anything but true.
        if (k.event == EV_INST_PREP_CLEAN_VM_START) {
            gl.tolv_instmgr_connected = 1;
            EXPECT_EQ(instmgr_fsm_evt_tolv_instmgr_prep_clean(&op->cxt, nullptr), 1);
            ASSERT_EQ(g_requests.size(), 1u);
            const CleanRequest &r = g_requests[0];
            EXPECT_EQ(r.kind, 21u);
            EXPECT_EQ(r.prepared_op_id, 12u);
            EXPECT_EQ(r.has_nodes, k.optim == 0);
            EXPECT_EQ(r.node_cnt, k.optim != 0 ? 0u : 2u);
            EXPECT_EQ(r.system_op, 1);
            EXPECT_EQ(r.optim, k.optim);
            g_requests.clear();
        }
        // Rebuilds the fixture between rows, so that events, logs and the checkpoint of one row
        // cannot satisfy the next. The closing SetUp also leaves a live fixture for the TearDown
        // that the test framework runs after the last row.
        TearDown();
        SetUp();
    }
}

// A prepare checkpoint that does not read (a power loss left it empty or cut)
// is logged as damaged and cleaned all the same: every node is told to clean
// what it prepared, then the file goes. A missing file aborts: there is no
// prepare to clean.
TEST_F(PrepClean, DamagedFileIsCleanedOnEveryNodeAndAMissingOneAborts)
{
    const std::string g = preptest::golden();
    struct Case {
        // No value means that the file is removed; any value, whatever its length, is written as
        // the file.
        std::optional<std::string> body;
        const char *log;
        bool cleaned;
    };
    // The first body stops right after "rpm_cnt 2", so two names are promised and reading fails at
    // index 0. The second swaps the node count for 1000000000 with no ids behind it; the error
    // must name node_cnt itself, so the count is refused before any node is read.
    const Case cases[] = {
        {g.substr(0, g.find("a.rpm b.rpm")),
         "ERROR! instmgr_fsm_prep_clean_precheck failed to read rpm 0 from /var/log/install/instdb/prepare_chkpt: ",
         true},
        {g.substr(0, g.find("node_cnt 2")) + "node_cnt 1000000000\n",
         "ERROR! instmgr_fsm_prep_clean_precheck failed to read node_cnt from /var/log/install/instdb/prepare_chkpt: ",
         true},
        {"", "ERROR! instmgr_fsm_prep_clean_precheck failed to read operation id from ", true},
        {std::nullopt,
         "instmgr_fsm_prep_clean_precheck: /var/log/install/instdb/prepare_chkpt file does not exists. Could not "
         "continue install prepare clean operation\n",
         false},
    };
    for (const Case &k : cases) {
        if (k.body)
            root.write(k_file, *k.body);
        else
            unlink(root.path(k_file).c_str());
        instmgr_fsm_operation *op = clean_op();
        instmgr_fsm_prep_clean_precheck(nullptr);
        SCOPED_TRACE(k.log);
        EXPECT_TRUE(logged(k.log)) << log();
        if (k.cleaned) {
            EXPECT_TRUE(logged("the prepare checkpoint /var/log/install/instdb/prepare_chkpt is damaged"));
        }
        EXPECT_EQ(swdtest::sent.posted,
                  (std::vector<uint32_t>{k.cleaned ? EV_INST_PREP_CLEAN_LOCAL_START : EV_INST_ABORT}));
        EXPECT_STREQ(op->error_text, "");
        EXPECT_EQ(op_logged("No pending install prepare operation found, abort this operation \n"), !k.body);
        EXPECT_EQ(op_logged("The prepare checkpoint is damaged: cleaning up the prepared packages of every node\n"),
                  k.cleaned);
        // No node list is taken from a damaged file: the count stays 0 even where the file claimed
        // a billion nodes.
        EXPECT_EQ(op->prep_clean_node_cnt, 0u);
        // The precheck only chooses the way; the deletion on the nodes belongs to the success
        // state and to the abort handler, tested further down.
        EXPECT_TRUE(g_deletions.empty());
        TearDown();
        SetUp();
    }
}

// A removal the plane reports as failed aborts the clean and keeps the file:
// the operator is not told it succeeded and can clean again.
TEST_F(PrepClean, FailedRemovalOnThePlaneKeepsTheFile)
{
    struct Case {
        const char *what;
        // Lambdas without captures convert to this plain pointer; the record is passed at call
        // time because each row creates its own.
        void (*reply)(instmgr_fsm_operation *);
        const char *error_text;
    };
    const Case cases[] = {
        {"prepare-clean reply with an error",
         [](instmgr_fsm_operation *op) {
             auto r = clean_reply(5);
             instmgr_fsm_prepc_tolv_prep_clean(&r, 1, 0, &op->cxt);
         },
         "ERROR!! failed to clean up the prepared software on admin\n"},
        {"prepare-clean reply with an API error",
         [](instmgr_fsm_operation *op) {
             // The result is 0 here and only the API error argument, 3, is set, so that error
             // alone has to abort the clean.
             auto r = clean_reply(0);
             instmgr_fsm_prepc_tolv_prep_clean(&r, 1, 3, &op->cxt);
         },
         "ERROR!! failed due to CAPI errors\n"},
        {"cross-VM clean with an error",
         [](instmgr_fsm_operation *op) {
             wirec_tolv_sdr_inst_crvm_smu_prepare_reply r{};
             r.result = 1;
             WIREC_SET(&r, 1);
             // The callback wants a handle, but no connection exists in this test; the reply's
             // address serves as one that is not null.
             auto *h = reinterpret_cast<tolv_instmgr_handle_t *>(&r);
             instmgr_tolv_instmgr_crvm_smu_prepare_cb(h, &r, 1, 0, &op->cxt);
         },
         "ERROR!! failed to clean up sysadmin prepared packages\n"},
    };
    for (const Case &k : cases) {
        write_chkpt(preptest::golden_contents());
        instmgr_fsm_operation *op = clean_op();
        k.reply(op);
        EXPECT_EQ(swdtest::sent.posted, (std::vector<uint32_t>{EV_INST_ABORT})) << k.what;
        EXPECT_STREQ(op->error_text, k.error_text) << k.what;
        EXPECT_EQ(gl.abort_rec.func, 0u) << k.what;
        // Comparing with the reference text works because formatting golden_contents() yields
        // exactly the bytes of golden().
        EXPECT_EQ(root.read(k_file), preptest::golden()) << k.what;
        TearDown();
        SetUp();
    }
    // A cross-VM clean that succeeded goes on to the local clean.
    instmgr_fsm_operation *op = clean_op();
    wirec_tolv_sdr_inst_crvm_smu_prepare_reply r{};
    // The result keeps the 0 of the initialisation, which together with the presence bit makes
    // this a successful reply.
    WIREC_SET(&r, 1);
    instmgr_tolv_instmgr_crvm_smu_prepare_cb(reinterpret_cast<tolv_instmgr_handle_t *>(&r), &r, 1, 0, &op->cxt);
    EXPECT_EQ(swdtest::sent.posted, (std::vector<uint32_t>{EV_INST_PREP_CLEAN_LOCAL_START}));
}

// The files go from every node, after a clean and in abort handler 3.
TEST_F(PrepClean, DeletesThePrepareFilesEverywhere)
{
    struct Case {
        const char *what;
        void (*run)();
        const char *op_line;
    };
    const Case cases[] = {
        {"clean success", [] { swdtest::enter_state(PREP_CLEAN_SUCCESS, instmgr_fsm_prep_clean_success); },
         "Action 1: install prepare clean action completed successfully\n"},
        {"abort handler 3", [] { instmgr_fsm_abort_handler_prep_clean(); },
         "Install prepare clean operation already cleaned up successfully before abort\n"},
    };
    for (const Case &k : cases) {
        clean_op();
        k.run();
        ASSERT_EQ(g_deletions.size(), 1u) << k.what;
        const Deletion &d = g_deletions[0];
        EXPECT_EQ(d.names, (std::vector<std::string>{"prepare_chkpt", "router.cfg"}));
        EXPECT_EQ(d.loc, 2u);
        EXPECT_EQ(d.card_class, 1u);
        EXPECT_EQ(swdtest::sent.timers, (std::vector<int32_t>{600})) << k.what;
        pkgdist_node_status nodes[] = {{0, 0x7f010101}, {0x4010, 0x7f010201}};
        d.cb(0, 1, 1, nullptr, nodes, 2);
        EXPECT_TRUE(logged("prepare_chkpt delete now completed successfully\n"));
        EXPECT_TRUE(logged("PUSH: Node 127.1.2.1 got error 0x4010\n")) << log();
        // The success event is posted although one of the two nodes reported an error: a node's
        // failure is logged and does not hold up the operation.
        EXPECT_EQ(swdtest::sent.posted, (std::vector<uint32_t>{EV_INST_STATE_SUCCESS})) << k.what;
        EXPECT_TRUE(op_logged(k.op_line)) << k.what;
        TearDown();
        SetUp();
    }
}

// Every clean state that waits on someone else ends at its limit: the state
// timer's expiry takes the time-out row on the spot.
TEST_F(PrepClean, WaitingStatesEndAtTheirLimit)
{
    for (uint32_t state : {PREP_CLEAN_LOCAL, PREP_CLEAN_TOLV, PREP_CLEAN_ISSU, PREP_CLEAN_SUCCESS}) {
        reactor_t *loop = reactor_create("prep_clean_test", 0);
        gl.reactor_loop = loop;
        gl.timer_tree = treetimer_tree_new(0, 0);
        ASSERT_EQ(instmgr_fsm_init(), 0u);
        clean_op();
        // Both copies of the state are set by hand, which puts the machine in the waiting state
        // without running that state's entry function.
        gl.fsm.current_state = state;
        gl.fsm_state = state;
        // The machine runs on its loop's thread: here, this one, for the one
        // call.
        int32_t taken = -1;
        // The handler runs when reactor_block below dispatches the posted call, which then ends
        // the block itself. Capturing locals by reference works because they outlive that block;
        // taken starts at -1, so a 0 proves that the handler ran.
        ASSERT_EQ(swd::post(loop,
                            [&] {
                                taken = instmgr_fsm_on_ev_inst_timeout(&gl.fsm);
                                reactor_exit_from_block(loop);
                            }),
                  0);
        reactor_block(loop);
        EXPECT_EQ(taken, 0) << state;
        EXPECT_TRUE(logged("FSM: entering state PREP_CLEAN_ABORT\n")) << state;
        EXPECT_TRUE(op_logged("Aborting install operation because of timeout\n")) << state;
        // The set has to go before gl.fsm is overwritten, which would lose the only pointer used
        // here to reach it.
        if (gl.fsm.fifo_set != nullptr)
            fsa_schedulable_set_destroy(gl.fsm.fifo_set);
        gl.fsm = {};
        treetimer_tree_free(gl.timer_tree);
        gl.timer_tree = nullptr;
        TearDown();
        // The loop is destroyed only after TearDown, so it still exists while the fixture is being
        // taken down.
        reactor_destroy(loop);
        SetUp();
    }
}
} // namespace
