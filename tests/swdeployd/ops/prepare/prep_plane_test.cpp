// The plane's side of the prepare roads over the real client and a scripted
// plane: the new-VM prepare and the compatibility request as the plane
// decodes them, and the plane's refusals as the daemon reports them.
#include "ops/prepare/instmgr_prepare.h"
#include "peers_fixture.hpp"

#include "generic/instmgr_fsm_checks.h"
#include "plane/instmgr_tolv.h"
#include "tstamp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// Each test runs one prepare step on the daemon's reactor, lets the client carry the request to a
// scripted handler, and checks what the handler decoded and how the daemon took the answer. The
// handlers copy the decoded fields into one shared record and reply at once. A test must connect
// before it starts the step, and must wait for the log line and the posted event before it checks
// results, since the reply comes back after the step has returned.
extern "C" void instmgr_fsm_prep_vm(void *);

namespace
{
using peerstest::DaemonTest;
using peerstest::op_lines;

// Request kinds under which the handlers are registered; a kind that differs from the client's
// would leave its handler uncalled.
constexpr uint32_t k_kind_comp = 2, k_kind_prepare_lv = 26;

// What the scripted plane decoded, and its answers.
struct Seen {
    // Guards the fields below, which the handlers fill and the test body reads.
    std::mutex mu;
    std::vector<std::string> images, rpms, sps;
    std::vector<uint32_t> vm_types;
    std::string base_image;
    // -1 records that the request left the optional field out, so an explicit 0 can be told from
    // an absent one.
    int system_op = -1, prepare_only = -1;
    uint32_t op_id = 0, requests = 0;
} seen;

// Copies everything out of the request before replying, so the record is complete by the time the
// daemon can react to the answer.
void on_prepare_lv(tolv_instmgr_server_t *s, const tolv_instmgr_request_info_t *info, const void *request, void *)
{
    const auto *r = static_cast<const wirec_tolv_sdr_install_prepare_lv_req *>(request);
    {
        std::lock_guard g(seen.mu);
        ++seen.requests;
        seen.op_id = r->op_id;
        seen.system_op = WIREC_HAS(r, 4) ? r->system_op : -1;
        seen.prepare_only = WIREC_HAS(r, 5) ? r->prepare_only : -1;
        seen.base_image = r->base_image != nullptr ? r->base_image : "";
        // Name and VM type are appended together, so index i in both lists belongs to the same
        // package.
        for (uint32_t i = 0; i < r->pkgs_cnt; ++i) {
            seen.rpms.emplace_back(r->pkgs[i].rpm_name);
            seen.vm_types.push_back(r->pkgs[i].vm_type);
        }
        for (uint32_t i = 0; i < r->sp_names_cnt; ++i)
            seen.sps.emplace_back(r->sp_names[i]);
    }
    wirec_tolv_sdr_install_prepare_lv_reply reply{};
    // Result 9 is the answer that the daemon turns into its multiple-SDR refusal.
    reply.result = 9;
    WIREC_SET(&reply, 1);
    tolv_instmgr_server_reply(s, info->conn, info->kind, info->request_id, &reply, 0);
}

void on_comp(tolv_instmgr_server_t *s, const tolv_instmgr_request_info_t *info, const void *request, void *)
{
    const auto *r = static_cast<const wirec_tolv_sdr_check_sdr_admin_comp_req *>(request);
    {
        std::lock_guard g(seen.mu);
        ++seen.requests;
        for (uint32_t i = 0; i < r->image_names_cnt; ++i)
            seen.images.emplace_back(r->image_names[i]);
    }
    wirec_tolv_sdr_check_sdr_admin_comp_reply reply{};
    reply.is_sdr_admin_comp = 0;
    reply.comp_log = const_cast<char *>("Host kernel differs\n");
    // The presence marks make the zero verdict count as an answer instead of an omitted field.
    WIREC_SET(&reply, 1);
    WIREC_SET(&reply, 2);
    WIREC_SET(&reply, 3);
    tolv_instmgr_server_reply(s, info->conn, info->kind, info->request_id, &reply, 0);
}

class PrepPlaneTest : public DaemonTest
{
  protected:
    PrepPlaneTest() : DaemonTest(swdtest::door_log | swdtest::door_post) {}
    void SetUp() override
    {
        DaemonTest::SetUp();
        // The record outlives a test and the handlers append to its lists, so leftovers would show
        // up in the next test's comparisons. The single values need no reset because each prepare
        // request overwrites them.
        std::lock_guard g(seen.mu);
        seen.images.clear();
        seen.rpms.clear();
        seen.sps.clear();
        seen.vm_types.clear();
        seen.requests = 0;
    }
    // A failed assertion here only leaves this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void connect()
    {
        tstamp_reset();
        tstamp_set_scale(50);
        connect_sdr_plane({{k_kind_prepare_lv, on_prepare_lv}, {k_kind_comp, on_comp}});
        ASSERT_TRUE(wait_logged("Connected to tolvaran instmgr\n"));
    }
    // Polls until at least n events are posted. The bound counts reactor round trips, not time,
    // and false means the events never came within 50000 of them.
    bool wait_posted(size_t n)
    {
        for (int i = 0; i < 50000; ++i) {
            size_t have = 0;
            on_reactor([&] { have = swdtest::sent.posted.size(); });
            if (have >= n)
                return true;
        }
        return false;
    }
    // Copies the texts on the reactor, so the list is not read while the daemon adds to it.
    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        on_reactor([&] {
            for (const auto &l : op_lines)
                out.push_back(l.text);
        });
        return out;
    }
};

// The new-VM prepare reaches the plane as given; its refusal for more than
// one SDR is reported with the fixed text and aborts the operation.
TEST_F(PrepPlaneTest, NewVmPrepareRefusedForMultipleSdrs)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    instmgr_fsm_operation *op = start_op();
    on_reactor([&] {
        gl.operation_id = 41;
        op->fsm_input.action[0] = INSTMGR_ACT_PREPARE;
        op->fsm_op.current_action = INSTMGR_ACT_PREPARE;
        instmgr_fsm_prep_op &p = op->fsm_prep_op;
        p.base_iso = strdup("golden-7.1.iso");
        p.rpms = swdtest::heap_strings({"xr-bgp-7.1.rpm"});
        p.vmtypes = static_cast<uint32_t *>(calloc(1, sizeof(uint32_t)));
        p.vmtypes[0] = 3;
        // One count covers both rpms and vmtypes: entry 0 pairs xr-bgp-7.1.rpm with type 3.
        p.rpm_cnt = 1;
        op->fsm_op.system_op = 1;
        op->fsm_input.sp_names = swdtest::heap_strings({"sp-7.1"});
        op->fsm_input.sp_name_cnt = 1;
        instmgr_fsm_prep_vm(nullptr);
    });
    ASSERT_TRUE(wait_logged("received tolv instmgr prepare_lv error reply\n"));
    ASSERT_TRUE(wait_posted(1));
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "System upgrade with multiple SDR not supported.Remove the SDR config and try again.\n"}));
    // The refusal's status text stays in slot 2 after the abort; clearing the pointer keeps later
    // code from reaching freed memory.
    on_reactor([] {
        free(gl.req_status_text[2]);
        gl.req_status_text[2] = nullptr;
    });
    EXPECT_EQ(swdtest::sent.posted, (std::vector<uint32_t>{EV_INST_ABORT}));
    std::lock_guard g(seen.mu);
    EXPECT_EQ(seen.op_id, 41u);
    EXPECT_EQ(seen.system_op, 1);
    // 0 rather than -1 shows that the daemon sent the field explicitly.
    EXPECT_EQ(seen.prepare_only, 0);
    EXPECT_EQ(seen.base_image, "golden-7.1.iso");
    EXPECT_EQ(seen.rpms, (std::vector<std::string>{"xr-bgp-7.1.rpm"}));
    EXPECT_EQ(seen.vm_types, (std::vector<uint32_t>{3}));
    EXPECT_EQ(seen.sps, (std::vector<std::string>{"sp-7.1"}));
}

// The compatibility request waits on the plane's queue; the plane's false
// verdict shows its log and ends the prepare as a user abort.
TEST_F(PrepPlaneTest, IncompatibleVerdictAbortsAsAUserAbort)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    instmgr_fsm_operation *op = start_op();
    on_reactor([&] {
        op->fsm_input.action[0] = INSTMGR_ACT_PREPARE;
        op->fsm_op.current_action = INSTMGR_ACT_PREPARE;
        op->fsm_prep_op.restart_type = 4;
        op->fsm_prep_op.base_iso = strdup("golden-7.1.iso");
        // Zero only says that the request went out; the verdict arrives later through the reply.
        EXPECT_EQ(instmgr_fsm_admin_sdr_comp_validate(), 0u);
    });
    ASSERT_TRUE(wait_logged("Major changes detetcted , abort operation\n"));
    ASSERT_TRUE(wait_posted(1));
    EXPECT_EQ(swdtest::sent.posted, (std::vector<uint32_t>{EV_INST_ABORT}));
    // The first line is the daemon's own notice, the second the plane's log passed on unchanged.
    EXPECT_EQ(lines(), (std::vector<std::string>{"Checking compatibility with sysadmin\n", "Host kernel differs\n"}));
    on_reactor([&] {
        EXPECT_EQ(op->fsm_op.user_abort, 1u);
        // The reply took the record off the plane's queue.
        EXPECT_EQ(op->cxt.evt_p, nullptr);
    });
    std::lock_guard g(seen.mu);
    EXPECT_EQ(seen.images, (std::vector<std::string>{"golden-7.1.iso"}));
}
} // namespace
