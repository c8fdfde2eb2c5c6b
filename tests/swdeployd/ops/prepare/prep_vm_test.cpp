// The prepares the administration plane or the ISSU director carry out: the
// new-VM prepare, the cross-VM prepare and the ISSU prepare's hand-over.
#include "prep_road_fixture.hpp"

#include "core/instmgr_fsm_op.h"
#include "generic/instmgr_entry.h"
#include "ops/prepare/instmgr_prepare.h"
#include "peers/instmgr_issu.h"
#include "plane/instmgr_replies.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
// The tests pass null to these state handlers, so a handler works from gl and the running
// operation that start_prepare() set up. Its effects are read back from gl, rec and sent.
void instmgr_fsm_prep_vm(void *);
void instmgr_fsm_cross_vm_tolv_prepare(void *);
void instmgr_fsm_prep_issu(void *);
int instmgr_fsm_has_zorv_pkgs(void *);
// Called directly with a null event and cxt.expired set to 1, this handler takes the time-out path
// without a real wait.
int32_t instmgr_fsm_evt_tolv_instmgr_ol_prepare_lv(instcm_cxt *cxt, instcm_evt *evt);
}

namespace
{
using preptest::PrepRoadTest;
using preptest::rec;
using swdtest::sent;

using PrepVmTest = PrepRoadTest;

// Strings and arrays are heap memory because the operation record holds them like its own; the
// ISSU test releases base_iso with std::free. A count set here must match the array it belongs to,
// since the handlers copy by count.
void fill_prepare(instmgr_fsm_operation *op)
{
    instmgr_fsm_prep_op &p = op->fsm_prep_op;
    p.base_iso = strdup("golden-7.1.iso");
    p.rpms = swdtest::heap_strings({"xr-bgp-7.1.rpm", "admin-core-7.1.rpm"});
    p.vmtypes = static_cast<uint32_t *>(std::calloc(2, sizeof(uint32_t)));
    // vmtypes runs parallel to rpms and has no count of its own: type 3 goes with xr-bgp, type 2
    // with admin-core, and rpm_cnt covers both arrays.
    p.vmtypes[0] = 3;
    p.vmtypes[1] = 2;
    p.rpm_cnt = 2;
    p.node_locs = static_cast<wirec_inst_node_loc *>(std::calloc(2, sizeof(wirec_inst_node_loc)));
    // Slots 4 and 7 differ from the zeros left in nodeid_list, so the request's {4, 7} can have
    // come from node_locs alone.
    p.node_locs[0].slot = 4;
    p.node_locs[1].slot = 7;
    p.nodeid_list = static_cast<uint32_t *>(std::calloc(2, sizeof(uint32_t)));
    p.nodeid_cnt = 2;
    p.prepare_only = 1;
    op->fsm_input.sp_names = swdtest::heap_strings({"sp1"});
    op->fsm_input.sp_name_cnt = 1;
}

// PREP_VM checkpoints resume point 2 with handler 2 and queues prepare_lv
// with 4200 s; the request carries the prepare as given.
TEST_F(PrepVmTest, NewVmPrepareSendsTheInputAsGiven)
{
    instmgr_fsm_operation *op = start_prepare();
    fill_prepare(op);
    op->fsm_prep_op.host_iso_smu = strdup("host-smu-7.1.rpm");
    op->force = 1;
    instmgr_fsm_prep_vm(nullptr);
    EXPECT_EQ(gl.abort_rec.func, 2u);
    EXPECT_EQ(gl.resume_state, 2u);
    EXPECT_EQ(rec.chkpt_writes, 1u);
    ASSERT_EQ(sent.queued.size(), 1u);
    EXPECT_EQ(sent.queued[0].timeout_s, 4200u);
    // The handler has merely queued its work. The plane is called when the queued callback runs,
    // which the test does by hand; the callback returns 1 once the request is out.
    EXPECT_EQ(sent.queued[0].cb(&op->cxt, nullptr), 1);
    ASSERT_EQ(rec.plane.size(), 1u);
    const preptest::PlaneCall &r = rec.plane[0];
    EXPECT_EQ(r.kind, "prepare_lv");
    EXPECT_EQ(r.op_id, 300u);
    EXPECT_EQ(r.node_slots, (std::vector<uint32_t>{4, 7}));
    EXPECT_EQ(r.system_op, 0);
    EXPECT_EQ(r.prepare_only, 1);
    EXPECT_EQ(r.base_image, "golden-7.1.iso");
    EXPECT_EQ(r.names, (std::vector<std::string>{"xr-bgp-7.1.rpm", "admin-core-7.1.rpm"}));
    EXPECT_EQ(r.vm_types, (std::vector<uint32_t>{3, 2}));
    EXPECT_EQ(r.host_iso_smu, "host-smu-7.1.rpm");
    EXPECT_EQ(r.force, 1);
    // A flag that is zero in the operation shows up as -1 in the recorded call. is_replace was not
    // set, so -1 is expected here beside force = 1.
    EXPECT_EQ(r.is_replace, -1);
    EXPECT_EQ(r.sp_names, (std::vector<std::string>{"sp1"}));
    EXPECT_STREQ(gl.req_status_text[2], "Preparing new partition(s) by sysadmin in progress\n");

    // Running the same callback again builds a second request from the operation as it is now.
    // With the two flags swapped the record must swap too, from force 1 and replace -1 to force -1
    // and replace 1, which shows that neither is filled from the other.
    op->is_replace = 1;
    op->force = 0;
    sent.queued[0].cb(&op->cxt, nullptr);
    EXPECT_EQ(rec.plane[1].is_replace, 1);
    EXPECT_EQ(rec.plane[1].force, -1);
}

// The plane's answer and the request's limit.
TEST_F(PrepVmTest, NewVmReplyAndLimit)
{
    // A null text leaves the reply's errmsg unset, and empty lines mean that the operator must see
    // nothing at all.
    struct Case {
        const char *name;
        uint32_t result;
        const char *text;
        uint32_t user_abort;
        std::vector<std::string> lines;
        uint32_t event;
    };
    // Result 9 has its own sentence, but a text sent by the plane takes its place. The "%s" in
    // that text must reach the operator unchanged, so the text may not be used as a format. A user
    // abort wins even over result 0.
    const Case cases[] = {
        {"multiple SDR",
         9,
         nullptr,
         0,
         {"System upgrade with multiple SDR not supported.Remove the SDR config and try again.\n"},
         EV_INST_ABORT},
        {"other refusal", 3, nullptr, 0, {"Failed to prepare logical volume for new VM\n"}, EV_INST_ABORT},
        {"refusal with a text", 9, "no room on disk %s\n", 0, {"no room on disk %s\n"}, EV_INST_ABORT},
        {"user abort meanwhile", 0, nullptr, 1, {"Action 1: install prepare action aborted by user\n"}, EV_INST_ABORT},
        {"done", 0, nullptr, 0, {}, EV_INST_STATE_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        instmgr_fsm_operation *op = start_prepare();
        op->fsm_op.user_abort = c.user_abort;
        wirec_tolv_sdr_install_prepare_lv_reply r{};
        r.result = c.result;
        // A reply field counts once its presence bit is set: 1 goes with result, 2 with errmsg.
        // The reply starts out with no bit set.
        WIREC_SET(&r, 1);
        if (c.text != nullptr) {
            r.errmsg = const_cast<char *>(c.text);
            WIREC_SET(&r, 2);
        }
        instmgr_fsm_prep_tolv_prep_lv(&r, 1, 0, op);
        EXPECT_EQ(op_texts(), c.lines);
        EXPECT_EQ(sent.posted, (std::vector<uint32_t>{c.event}));
        // The fixture is rebuilt by hand so that each row starts without texts, events or an abort
        // flag from the row before. The op pointer of this row must not be used after this point.
        TearDown();
        SetUp();
    }

    // At the 4200-s limit: with system_op 0 the operator is told to reload.
    for (uint32_t system_op : {0u, 1u}) {
        instmgr_fsm_operation *op = start_prepare();
        op->fsm_op.system_op = system_op;
        op->cxt.expired = 1;
        EXPECT_EQ(instmgr_fsm_evt_tolv_instmgr_ol_prepare_lv(&op->cxt, nullptr), 0);
        std::vector<std::string> want{"Aborting install operation because of timeout\n"};
        if (system_op == 0)
            want.push_back("Reload the box as the system may be in point of no return state\n");
        EXPECT_EQ(op_texts(), want);
        EXPECT_EQ(sent.posted, (std::vector<uint32_t>{EV_INST_ABORT}));
        TearDown();
        SetUp();
    }

    // A user abort while PREP_VM is entered sends nothing.
    instmgr_fsm_operation *op = start_prepare();
    // The flag is set before the state is entered, so the handler fails at its own check: nothing
    // is queued, the error text is set and the abort event follows at once.
    op->fsm_op.user_abort = 1;
    instmgr_fsm_prep_vm(nullptr);
    EXPECT_TRUE(sent.queued.empty());
    EXPECT_STREQ(op->error_text, "ERROR!! failed to send prepare_lv request to admin\n");
    EXPECT_EQ(sent.posted, (std::vector<uint32_t>{EV_INST_ABORT}));
}

// The cross-VM prepare lists the host SMU first, then the administration
// plane's packages; its success leads on by the router-plane packages left.
TEST_F(PrepVmTest, CrossVmPrepareListsTheHostSmuFirst)
{
    instmgr_fsm_operation *op = start_prepare();
    op->fsm_prep_op.host_iso_smu = strdup("host-smu-7.1.rpm");
    // With the host SMU in front the request carries three names, while tolv_cnt stays 2 because
    // it counts the plane's packages without the host SMU.
    op->fsm_prep_op.prep_tolv_pkgs = swdtest::heap_strings({"admin-a-7.1", "admin-b-7.1"});
    op->fsm_prep_op.prep_tolv_pkg_cnt = 2;
    op->fsm_prep_op.restart_type = 4;
    instmgr_fsm_cross_vm_tolv_prepare(nullptr);
    // The 2700 s timer is separate from the 4200 s limit that the queued request carries.
    EXPECT_EQ(sent.timers, (std::vector<int32_t>{2700}));
    EXPECT_EQ(gl.resume_state, 16u);
    EXPECT_EQ(rec.chkpt_writes, 1u);
    ASSERT_EQ(sent.queued.size(), 1u);
    EXPECT_EQ(sent.queued[0].timeout_s, 4200u);
    EXPECT_EQ(sent.queued[0].cb(&op->cxt, nullptr), 1);
    ASSERT_EQ(rec.plane.size(), 1u);
    const preptest::PlaneCall &r = rec.plane[0];
    EXPECT_EQ(r.kind, "crvm_prepare");
    EXPECT_EQ(r.mode, 1);
    EXPECT_EQ(r.names, (std::vector<std::string>{"host-smu-7.1.rpm", "admin-a-7.1", "admin-b-7.1"}));
    EXPECT_EQ(r.host_flag, 1);
    EXPECT_EQ(r.tolv_cnt, 2);
    EXPECT_EQ(r.restart_type, 4);
    EXPECT_STREQ(gl.req_status_text[0], "Prepare of sysadmin SMU(s) in progress\n");

    // What leads on: the router-plane package records the package check
    // left (or RPMs of the change), not the plain name list.
    instmgr_fsm_swc_input &swc = op->fsm_swc_input;
    swc.swc_pkg_cnt = 1;
    EXPECT_EQ(instmgr_fsm_has_zorv_pkgs(nullptr), 0);
    swc.swc_pkg_cnt = 0;
    swc.swc_pkg_list = static_cast<instmgr_pkg_group *>(std::calloc(1, sizeof(instmgr_pkg_group)));
    swc.swc_pkg_list[0].pkg_name = strdup("zorv-a-7.1.x86_64.rpm");
    swc.swc_pkg_list_cnt = 1;
    EXPECT_NE(instmgr_fsm_has_zorv_pkgs(nullptr), 0);
    // The logged pkg_cnt of 1 comes from swc_pkg_list_cnt, as swc_pkg_cnt is 0 at this point.
    EXPECT_TRUE(logged("FSM_SWC_INPUT.pkg_cnt = 1 , FSM_SWC_INPUT.rpm_cnt =0\n"));
    instmgr_free_pkg_groups(&swc.swc_pkg_list, static_cast<int32_t>(swc.swc_pkg_list_cnt));
    // The count has to drop together with the freed list; otherwise the next check would still
    // answer for the package and would not prove that an RPM alone is enough.
    swc.swc_pkg_list_cnt = 0;
    swc.swc_rpm_cnt = 1;
    EXPECT_NE(instmgr_fsm_has_zorv_pkgs(nullptr), 0);
    EXPECT_TRUE(logged("FSM_SWC_INPUT.pkg_cnt = 0 , FSM_SWC_INPUT.rpm_cnt =1\n"));
    // No RPM array was allocated for this count, so it returns to 0 before the operation is used
    // further or torn down.
    swc.swc_rpm_cnt = 0;

    // Neither host SMU nor plane packages: an empty list.
    char *host = op->fsm_prep_op.host_iso_smu;
    op->fsm_prep_op.host_iso_smu = nullptr;
    // The name list stays in place and just its count is zeroed, so the empty request shows that
    // the count decides and not the pointer.
    op->fsm_prep_op.prep_tolv_pkg_cnt = 0;
    sent.queued[0].cb(&op->cxt, nullptr);
    EXPECT_TRUE(rec.plane[1].names.empty());
    EXPECT_EQ(rec.plane[1].host_flag, -1);
    EXPECT_EQ(rec.plane[1].tolv_cnt, -1);
    // Pointer and count are put back so that the operation again describes the memory allocated
    // for it.
    op->fsm_prep_op.host_iso_smu = host;
    op->fsm_prep_op.prep_tolv_pkg_cnt = 2;
}

// The ISSU prepare checkpoints handler 6 and resume point 7, hands the
// director copies of the image, the rpms and the packages, and waits on the
// director's online event.
TEST_F(PrepVmTest, IssuPrepareHandsCopiesToTheDirector)
{
    instmgr_fsm_operation *op = start_prepare();
    fill_prepare(op);
    op->fsm_swc_input.swc_pkg_list = static_cast<instmgr_pkg_group *>(std::calloc(2, sizeof(instmgr_pkg_group)));
    op->fsm_swc_input.swc_pkg_list[0].pkg_name = strdup("xr-bgp-7.1");
    op->fsm_swc_input.swc_pkg_list[1].pkg_name = strdup("xr-ospf-7.1");
    op->fsm_swc_input.swc_pkg_list_cnt = 2;
    instmgr_fsm_prep_issu(nullptr);
    EXPECT_EQ(gl.abort_rec.func, 6u);
    EXPECT_EQ(gl.resume_state, 7u);
    EXPECT_EQ(rec.chkpt_writes, 1u);
    const instmgr_fsm_issu_op &o = op->fsm_issu_op;
    ASSERT_NE(o.issu_base_iso, nullptr);
    EXPECT_STREQ(o.issu_base_iso, "golden-7.1.iso");
    // The pointers must differ although the texts agree: the prepare and the ISSU record each hold
    // their own string, so releasing one leaves the other valid.
    EXPECT_NE(o.issu_base_iso, op->fsm_prep_op.base_iso);
    ASSERT_EQ(o.issu_rpm_cnt, 2u);
    EXPECT_STREQ(o.issu_rpms[1], "admin-core-7.1.rpm");
    EXPECT_NE(o.issu_rpms[1], op->fsm_prep_op.rpms[1]);
    ASSERT_EQ(o.issu_v2_pkg_cnt, 2u);
    EXPECT_STREQ(o.issu_v2_pkgs[0], "xr-bgp-7.1");
    EXPECT_NE(o.issu_v2_pkgs[0], op->fsm_swc_input.swc_pkg_list[0].pkg_name);
    EXPECT_EQ(o.issu_op_id, 300u);
    ASSERT_EQ(sent.queued.size(), 1u);
    // The callback is compared and not run. Its limit of 0 s contrasts with the 4200 s of the
    // plane's requests.
    EXPECT_EQ(sent.queued[0].cb, instmgr_fsm_evt_issudir_cmd_req);
    EXPECT_EQ(sent.queued[0].timeout_s, 0u);
    EXPECT_TRUE(sent.posted.empty());

    // The director's "prepared" answer moves the prepare on.
    issudir_cmd_done_t done{};
    done.cmd = 1;
    done.status = 1;
    // The last argument carries the operation's address as a 64-bit number; it is how the callback
    // gets back to the operation it answers for.
    install_issu_cmd_done_cb(reinterpret_cast<issudir_handle_t>(0x1), &done, 0, 0, reinterpret_cast<uint64_t>(op));
    EXPECT_EQ(sent.posted, (std::vector<uint32_t>{EV_INST_STATE_SUCCESS}));

    // Without a base image nothing is handed over.
    op->event_sent = 0;
    swdtest::clear_sent();
    std::free(op->fsm_prep_op.base_iso);
    // The pointer is nulled after the free, so the handler sees an absent image instead of a
    // released string.
    op->fsm_prep_op.base_iso = nullptr;
    instmgr_fsm_prep_issu(nullptr);
    EXPECT_TRUE(sent.queued.empty());
    EXPECT_STREQ(op->error_text, "ERROR!! failed to submit request to issudir\n");
    EXPECT_EQ(sent.posted, (std::vector<uint32_t>{EV_INST_ABORT}));
}
} // namespace
