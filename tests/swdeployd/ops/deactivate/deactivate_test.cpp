// The deactivate: the limits of DEACT_GET_PKGS, the plane's split of the
// packages, the agents' precheck answers and the restart type they settle,
// and the request for the superseded packages (the rpm removal test:
// deact_rpm_test.cpp).
#include "daemon_fixture.hpp"
#include "ops/deactivate/instmgr_deactivate.h"

#include "generic/instmgr_entry.h"
#include "generic/instmgr_fsm_track.h"
#include "inst_string_list.h"
#include "plane/instmgr_replies.h"

#include "ops/deactivate/instmgr_deactivate.h"
#include "yoss.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
// The tests call these directly: the two states' entry functions with a null argument, and the two
// event functions by hand, because a queued request is recorded here and does not run by itself.
void instmgr_fsm_deact_get_pkgs(void *);
void instmgr_fsm_deact_precheck(void *);
int32_t instmgr_fsm_evt_tolv_instmgr_ol_zorv_tol_pkgs(instcm_cxt *cxt, instcm_evt *);
int32_t instmgr_fsm_evt_tolv_instmgr_ol_deactivate(instcm_cxt *cxt, instcm_evt *);
}

namespace
{
// Filled by the wrapped plane calls below, one entry or count a request. SetUp empties them, but
// the cases inside one test share them.
std::vector<std::vector<std::string>> split_requests, check_requests;
uint32_t superseded_requests = 0;
// What the wrapped request for superseded packages returns; a value other than 0 plays a send that
// failed.
uint64_t superseded_rc = 0;

// Copies the names out, so the result stays good after the caller's list is freed; a count of 0
// gives an empty list without touching the pointer.
std::vector<std::string> names(char **list, uint32_t cnt)
{
    std::vector<std::string> v;
    for (uint32_t i = 0; i < cnt; ++i)
        v.emplace_back(list[i]);
    return v;
}
} // namespace

// The linker's --wrap option sends the daemon's calls to these instead of the plane client. They
// need C linkage and a place outside the unnamed namespace, or the linker would not find the
// names. Returning 0 tells the caller that the request went out; the test then makes up the reply.
extern "C" uint64_t __wrap_tolv_instmgr_swdeployd_get_zorv_tol_pkgs(tolv_instmgr_handle_t *,
                                                                    wirec_tolv_swdeployd_get_zorv_tol_pkgs_req *r,
                                                                    void *)
{
    split_requests.push_back(names(r->pkg_names, r->pkg_names_cnt));
    return 0;
}
extern "C" uint64_t __wrap_tolv_instmgr_sdr_install_deactivate(tolv_instmgr_handle_t *,
                                                               wirec_tolv_sdr_install_deactivate_req *r, void *)
{
    check_requests.push_back(names(r->pkg_names, r->pkg_names_cnt));
    return 0;
}
extern "C" uint64_t __wrap_tolv_instmgr_sdr_get_superseded(tolv_instmgr_handle_t *, wirec_tolv_sdr_get_superseded_req *,
                                                           void *)
{
    ++superseded_requests;
    return superseded_rc;
}

namespace
{
constexpr uint32_t k_ip1 = 0x0a000005, k_ip2 = 0x0a000007;

// Runs the deactivation by direct calls, with no loop between the steps: a test calls a step,
// looks at what was queued or sent, and feeds the plane's or the agents' answer to the reply
// handler itself, so results can be checked right after each call.
class DeactivateTest : public swdtest::DaemonFixture
{
  protected:
    void SetUp() override
    {
        DaemonFixture::SetUp();
        split_requests.clear();
        check_requests.clear();
        superseded_requests = 0;
        superseded_rc = 0;
        gl.tolv_instmgr_connected = 1;
        gl.node_inv_cnt = 2;
        gl.node_inv_ip = static_cast<uint32_t *>(std::calloc(2, sizeof(uint32_t)));
        gl.node_inv_ip[0] = k_ip1;
        gl.node_inv_ip[1] = k_ip2;
        op = start_op(12);
        op->fsm_input.action[0] = INSTMGR_ACT_DEACTIVATE;
        op->fsm_input.action_cnt = 1;
        op->fsm_op.current_action = INSTMGR_ACT_DEACTIVATE;
    }
    void deact(const std::vector<std::string> &v)
    {
        // Replaces the list and its count together and frees the old one, so it can be called
        // several times on one operation; a step may have put other names there in between.
        instmgr_fsm_deact_input &d = op->fsm_deact_input;
        for (uint32_t i = 0; i < d.deact_pkg_cnt; ++i)
            std::free(d.deact_pkgs[i]);
        std::free(d.deact_pkgs);
        d.deact_pkgs = swdtest::heap_strings(v);
        d.deact_pkg_cnt = static_cast<uint32_t>(v.size());
    }
    void next_case()
    {
        swdtest::clear_sent();
        // One operation serves several cases, and each is to post its own event, so the mark of
        // the earlier one is taken off along with the records.
        op->event_sent = 0;
    }
    // The plane's check answer naming `resolved` ("Packages to be
    // deactivated" with the names).
    void check_answer(const std::vector<std::string> &resolved)
    {
        // raw only borrows the strings, which outlive the call to the handler. The text and the
        // names are marked one by one inside info, and info itself in the reply.
        std::vector<char *> raw;
        for (const auto &n : resolved)
            raw.push_back(const_cast<char *>(n.c_str()));
        wirec_tolv_sdr_install_deactivate_reply r{};
        WIREC_SET(&r, 1);
        r.info.text = const_cast<char *>("Packages to be deactivated:");
        r.info.pkg_names = raw.data();
        r.info.pkg_names_cnt = static_cast<uint32_t>(raw.size());
        WIREC_SET(&r.info, 1);
        WIREC_SET(&r.info, 2);
        WIREC_SET(&r, 3);
        instmgr_fsm_deact_tol_deactivate(&r, 1, 0, &op->cxt);
    }
    void agent(uint32_t ip, uint32_t mask, uint64_t result = 0, const char *text = nullptr)
    {
        wirec_instmsg_agt_msg m = swdtest::answer(5, gl.operation_id, result, text);
        m.deact_prechk.restart_mask = mask;
        WIREC_SET(&m.deact_prechk, 1);
        WIREC_SET(&m, 7);
        instmgr_fsm_deact_uc_handler(&m, ip, nullptr);
    }
    instmgr_fsm_operation *op = nullptr;
};

TEST_F(DeactivateTest, GetPkgsRefusesTooManyAndRepeatedNames)
{
    // 129 names are one over the limit of 128, and the first 128 of them make the largest list
    // that passes.
    std::vector<std::string> many;
    for (int i = 0; i < 129; ++i)
        many.push_back("pkg" + std::to_string(i) + "-1.0-r1");
    std::vector<std::string> max(many.begin(), many.begin() + 128);
    struct Case {
        std::vector<std::string> list;
        const char *line; // nullptr: accepted
    };
    const Case cases[] = {
        {many, "ERROR: Number of packages to deactivate exceeds maximum allowed limit of 128 per operation\n"},
        {{"a-1.0-r1", "b-1.0-r1", "a-1.0-r1"}, "ERROR: package \"a-1.0-r1\" has been specified more than once\n"},
        {max, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list.size());
        next_case();
        deact(c.list);
        instmgr_fsm_deact_get_pkgs(nullptr);
        if (c.line != nullptr) {
            EXPECT_TRUE(op_logged(c.line));
            EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ABORT});
            EXPECT_STREQ(op->error_text, "ERROR!! failed in deactivation precheck\n");
            EXPECT_TRUE(swdtest::sent.queued.empty());
            continue;
        }
        // An accepted list posts nothing yet: the step waits for the plane to split the names, so
        // one request is queued, with 14400 s to be answered.
        EXPECT_TRUE(swdtest::sent.posted.empty());
        ASSERT_EQ(swdtest::sent.queued.size(), 1u);
        EXPECT_EQ(swdtest::sent.queued[0].timeout_s, 14400u);
        EXPECT_EQ(op->node_cnt, 2u);
        // Run by hand in place of the queue. A return of 1 alone need not mean a send, since the
        // superseded request returns 1 for an unconnected plane too, so the recorded request is
        // checked as well.
        EXPECT_EQ(instmgr_fsm_evt_tolv_instmgr_ol_zorv_tol_pkgs(&op->cxt, nullptr), 1);
        ASSERT_EQ(split_requests.size(), 1u);
        EXPECT_EQ(split_requests[0].size(), 128u);
    }
}

TEST_F(DeactivateTest, SplitKeepsActivePackagesOrEndsWithoutImpact)
{
    // One name for each outcome: a-1.0-r1 runs in the SDR, adm-1.0-r1 belongs to the plane, and
    // gone-1.0-r1 is not active. Each goes into its own list of the reply, and each list has its
    // own presence mark (3, 4 and 5).
    deact({"a-1.0-r1", "gone-1.0-r1", "adm-1.0-r1"});
    char *sdr[] = {const_cast<char *>("a-1.0-r1")};
    char *skipped[] = {const_cast<char *>("gone-1.0-r1")};
    char *tolv[] = {const_cast<char *>("adm-1.0-r1")};
    wirec_tolv_swdeployd_get_zorv_tol_pkgs_reply r{};
    WIREC_SET(&r, 1);
    r.sdr_pkgs = sdr;
    r.sdr_pkgs_cnt = 1;
    WIREC_SET(&r, 3);
    r.tolv_pkgs = tolv;
    r.tolv_pkgs_cnt = 1;
    WIREC_SET(&r, 4);
    r.sdr_skipped = skipped;
    r.sdr_skipped_cnt = 1;
    WIREC_SET(&r, 5);
    instmgr_fsm_deact_get_zorv_tol_pkgs_reply(&r, 1, 0, &op->cxt);
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_STATE_SUCCESS});
    EXPECT_EQ(names(op->fsm_deact_input.deact_pkgs, op->fsm_deact_input.deact_pkg_cnt),
              std::vector<std::string>{"a-1.0-r1"});
    EXPECT_EQ(names(op->fsm_deact_input.deact_tolv_pkgs, op->fsm_deact_input.deact_tolv_pkg_cnt),
              std::vector<std::string>{"adm-1.0-r1"});
    EXPECT_EQ(op->fsm_op.crvm_smu_op, 1u);
    EXPECT_TRUE(op_logged("ERROR: Following packages are not active:\n"));
    EXPECT_TRUE(op_logged("\tgone-1.0-r1\n"));
    // A name that is not active stops the deactivation at its precheck,
    // after the nodes' self test and before anything changes.
    next_case();
    // a-1.0-r1 is active and could be removed, yet the one inactive name stops the whole step
    // before a request is queued.
    instmgr_fsm_deact_precheck(nullptr);
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ABORT});
    EXPECT_TRUE(swdtest::sent.queued.empty());
    EXPECT_TRUE(op_logged("ERROR: Packages that are not active cannot be deactivated: nothing was deactivated\n"));
    EXPECT_STREQ(op->error_text, "ERROR!! failed as packages named are not active\n");
    // The split left this set for the precheck to refuse on; it is cleared by hand to keep that
    // refusal out of the next part.
    op->fsm_deact_input.deact_not_active = 0;

    // Nothing the SDR runs: the nodes' self test first (a node that runs one
    // beyond the SDR's set fails it, by name); a name that is not active
    // ends the operation at the precheck.
    next_case();
    op->fsm_op.crvm_smu_op = 0;
    deact({"gone-1.0-r1"});
    inst_free_string_list(op->fsm_deact_input.deact_tolv_pkg_cnt, &op->fsm_deact_input.deact_tolv_pkgs);
    op->fsm_deact_input.deact_tolv_pkg_cnt = 0;
    wirec_tolv_swdeployd_get_zorv_tol_pkgs_reply none{};
    WIREC_SET(&none, 1);
    none.sdr_skipped = skipped;
    none.sdr_skipped_cnt = 1;
    WIREC_SET(&none, 5);
    instmgr_fsm_deact_get_zorv_tol_pkgs_reply(&none, 1, 0, &op->cxt);
    // With nothing left to deactivate the split still succeeds; it leaves the verdict to the
    // precheck.
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_STATE_SUCCESS});
    EXPECT_EQ(op->fsm_deact_input.deact_pkg_cnt, 0u);
    EXPECT_FALSE(op_logged("All the packages are inactive\n")) << "not before the self test";
    next_case();
    instmgr_fsm_deact_precheck(nullptr);
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ABORT});
    EXPECT_FALSE(op_logged("All the packages are inactive\n"));
    op->fsm_deact_input.deact_not_active = 0;

    // Nothing left and no name refused (the plane's set no longer lists
    // what the words named): the precheck ends in a success without impact,
    // on the console and in the system log.
    next_case();
    // Now both lists are empty and deact_not_active is 0, which is what sets this end apart from
    // the abort just above.
    instmgr_fsm_deact_precheck(nullptr);
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_NO_PKGS});
    const std::string no_impact = "It is a NO IMPACT OPERATION\n as all the packages specified are already inactive "
                                  "or do not exist on the system\n";
    bool on_console = false;
    for (const auto &l : swdtest::sent.op_lines)
        on_console |= l.text == no_impact && l.console == 1;
    EXPECT_TRUE(on_console);
    EXPECT_NE(root.read(YOSS_LOG_FILE).find("as all the packages specified are already inactive"), std::string::npos);

    // A refusal by the plane ends the step with its text.
    next_case();
    wirec_tolv_swdeployd_get_zorv_tol_pkgs_reply bad{};
    bad.result = 1;
    WIREC_SET(&bad, 1);
    instmgr_fsm_deact_get_zorv_tol_pkgs_reply(&bad, 1, 0, &op->cxt);
    EXPECT_TRUE(op_logged("Failed to deactivate the packages\n"));
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ABORT});
    EXPECT_STREQ(op->error_text, "ERROR!! failed in deactivation get pkgs\n");
}

TEST_F(DeactivateTest, AgentsMasksSettleTheRestartType)
{
    struct Case {
        std::vector<uint32_t> masks; // of the two agents
        uint32_t user_rt;
        uint32_t event;
        uint32_t rt;
        const char *line;
    };
    // The types both agents allow are the bits common to their masks, bit n for type n. 0x02 and
    // 0x06 share bit 1, so type 1; 0x0E and 0x0C share bits 2 and 3, and the higher, 3, is taken.
    // 0x06 and 0x2E share bits 1 and 2, so a chosen 3 is refused and those two are listed. 0x02
    // and 0x04 share none: that aborts with no choice made, but a chosen 3 stands.
    const Case cases[] = {
        {{0x02, 0x06}, 0, EV_INST_STATE_SUCCESS, 1, "The software will be deactivated with process restart\n"},
        {{0x0E, 0x0C}, 0, EV_INST_STATE_SUCCESS, 3, "The software will be deactivated with system reboot\n"},
        {{0x04, 0x06}, 0, EV_INST_STATE_SUCCESS, 2, "The software will be deactivated with  manual reload\n"},
        {{0x06, 0x2E},
         3,
         EV_INST_ABORT,
         3,
         "Error: User opted for install operation system reboot. The package list specified in the command only "
         "supports \"process-restart\" \"manual-reload\" \n"},
        {{0x02, 0x04},
         0,
         EV_INST_ABORT,
         0,
         "Error: Could not calculate possible restart type from install base. Cannot proceed with install "
         "operation."},
        {{0x02, 0x04}, 3, EV_INST_STATE_SUCCESS, 3, "The software will be deactivated with system reboot\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        next_case();
        deact({"x-1.0-r1"});
        op->fsm_prep_op.restart_type = c.user_rt;
        // Started again for each case, so that the two agents count as not having answered yet.
        ASSERT_EQ(instmgr_fsm_track_tbl_init(0), 0u);
        instmgr_fsm_deact_precheck(nullptr);
        ASSERT_EQ(instmgr_fsm_evt_tolv_instmgr_ol_deactivate(&op->cxt, nullptr), 1);
        EXPECT_EQ(check_requests.back(), std::vector<std::string>{"x-1.0-r1"});
        check_answer({"x-1.0-r1"});
        // The names the plane resolved go to every node.
        EXPECT_EQ(names(op->fsm_deact_input.deact_pkgs, op->fsm_deact_input.deact_pkg_cnt),
                  std::vector<std::string>{"x-1.0-r1"});
        ASSERT_EQ(swdtest::sent.multicasts.size(), 1u);
        const wirec_instmsg_mgr_msg &m = swdtest::sent.multicasts[0].msg;
        EXPECT_EQ(m.msg_id, 5u);
        EXPECT_EQ(names(m.pkg_names, m.pkg_count), std::vector<std::string>{"x-1.0-r1"});
        EXPECT_EQ(swdtest::sent.multicasts[0].dests, (std::vector<uint32_t>{k_ip1, k_ip2}));
        // The wait for the agents starts one timer of 1800 s; the -1 checked below is the last
        // entry after a success.
        EXPECT_EQ(swdtest::sent.timers, std::vector<int32_t>{1800});
        EXPECT_STREQ(op->fsm_swc_input.swc_base_iso, "NONE");
        EXPECT_EQ(names(op->fsm_swc_input.swc_rpms, op->fsm_swc_input.swc_rpm_cnt),
                  std::vector<std::string>{"x-1.0-r1"});
        agent(k_ip1, c.masks[0]);
        // One answer out of two settles nothing, whatever its mask.
        EXPECT_TRUE(swdtest::sent.posted.empty());
        agent(k_ip2, c.masks[1]);
        EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{c.event});
        EXPECT_TRUE(op_logged(c.line));
        if (c.event == EV_INST_STATE_SUCCESS) {
            EXPECT_EQ(op->fsm_swc_input.swc_restart_type, c.rt);
            EXPECT_EQ(swdtest::sent.timers.back(), -1);
        } else {
            EXPECT_STREQ(op->error_text, "ERROR!! failed while handling deactivate precheck\n");
        }
    }
}

TEST_F(DeactivateTest, AgentErrorAbortsWithItsText)
{
    deact({"x-1.0-r1"});
    ASSERT_EQ(instmgr_fsm_track_tbl_init(0), 0u);
    check_answer({"x-1.0-r1"});
    // The second agent has not answered: one refusal is enough to abort at once, with the agent's
    // own text in the operation log.
    agent(k_ip1, 0x02, 0x40101278ca100801ULL, "cannot remove x on this node");
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ABORT});
    EXPECT_TRUE(op_logged("cannot remove x on this node"));
    EXPECT_STREQ(op->error_text, "ERROR!! failed while handling deactivate precheck\n");
}

// Its time-out ends the operation (the time-out table, op_timeouts_test.cpp).
TEST_F(DeactivateTest, SupersededRequestWaitsForThePlaneAndEndsOnAFailedSend)
{
    op->deact_sup_all = 1;
    // Not connected: the return is 1 and nothing is sent or posted, so the request can be made
    // again once the plane is there.
    gl.tolv_instmgr_connected = 0;
    EXPECT_EQ(instmgr_get_superseded_pkgs_req(&op->cxt, nullptr), 1);
    EXPECT_EQ(superseded_requests, 0u);
    gl.tolv_instmgr_connected = 1;
    EXPECT_EQ(instmgr_get_superseded_pkgs_req(&op->cxt, nullptr), 1);
    EXPECT_EQ(superseded_requests, 1u);
    EXPECT_TRUE(swdtest::sent.posted.empty());
    // Now the send itself fails: the function returns 0 and aborts, as no reply will come to end
    // the step.
    superseded_rc = 5;
    EXPECT_EQ(instmgr_get_superseded_pkgs_req(&op->cxt, nullptr), 0);
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ABORT});
}
} // namespace
