// The node disk-space precheck: after the administration plane has told the
// space an operation needs, every node's agent checks its own disk (install
// message 27) and the last answer starts or aborts the operation. A forced
// operation never aborts for lack of space. Runs on the reactor thread.
#include "instmgr_fsm_checks.h"

#include "instmgr_daemon.h"
#include "instmgr_fsm_generic.h"
#include "instmgr_fsm_op.h"
#include "instmgr_fsm_track.h"
#include "pkgdist_ctrl_send.h"
#include "platform.h"
#include "ports.h"

#include <cstring>
#include <new>
#include <vector>

namespace
{
constexpr uint32_t k_msg_disk = 27;
constexpr uint32_t k_msg_class_install = 2, k_card_class_list = 4;
constexpr int32_t k_wait_s = 600;
constexpr uint64_t k_plane_restarted = 0x40101278ca10081aULL;
constexpr uint64_t k_plane_check_failed = 0x40101278ca10082fULL;
constexpr const char *k_short_text =
    "Error! Not enough free disk space for installation.\n\t\tPlease free required disk space based on above "
    "information.\n\t\tUse \"show storage\" command to check disk space utilization.\n\t\tPlease consider following "
    "steps to proceed :\n\t\t1. Use \"install remove inactive all\" to free up disk space on install:\n\t\t2. Use "
    "delete command to remove unwanted user files in harddisk:\n\t\t3. If free space in /var/log is lesser than 10240 "
    "KB then remove unwanted files manually\n\t\t4. If free space in /tmp usage is lesser than 10240 KB then reload "
    "the reported node\n";

uint32_t current_action(const instmgr_fsm_operation &op)
{
    uint32_t i = op.fsm_op.action_index;
    return i < INSTMGR_ACTION_MAX ? op.fsm_input.action[i] : 0;
}

// The end of the check when it could not take place or its outcome could
// not be posted: a forced operation starts, any other aborts.
void start_or_abort(bool with_reason)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr) {
        INSTMGR_LOG("ERROR: hit null pointer, failed to send abort\n");
        return;
    }
    if (op->force != 0) {
        INSTMGR_FSM_POST(EV_INST_OP_START, ev_inst_op_start);
        return;
    }
    if (with_reason)
        instmgr_fsm_set_error_text("to send disk space precheck message to agents.");
    INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
}
} // namespace

extern "C" const char *instmgr_disk_short_text(void)
{
    return k_short_text;
}

extern "C" uint64_t instmgr_fsm_disk_space_precheck_zorv(uint32_t node_ip, const char *disk_text)
{
    static const char *const fn = "instmgr_fsm_disk_space_precheck_zorv";
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return INSTMGR_RC_NULL;
    wirec_instmsg_mgr_msg m{};
    m.msg_id = k_msg_disk;
    m.op_id = gl.operation_id;
    m.disk_space_data = const_cast<char *>(disk_text != nullptr ? disk_text : "");
    m.action = current_action(*op);
    for (uint32_t k : {1, 2, 16, 17})
        WIREC_SET(&m, k);
    // Sized by the encoder: the message is small, its bound is not.
    uint64_t need = wirec_instmsg_mgr_msg_encode_ext(&m, nullptr, 0, nullptr, nullptr, 0);
    std::vector<uint8_t> buf;
    try {
        buf.assign(need, 0);
    } catch (const std::bad_alloc &) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", fn, __LINE__);
        return INSTMGR_RC_NOMEM;
    }
    uint64_t n = wirec_instmsg_mgr_msg_encode_ext(&m, buf.data(), buf.size(), nullptr, nullptr, 0);
    if (n > buf.size()) {
        INSTMGR_LOG("ERROR! %s buf size %d too small to encode msg of size %ld\n", fn, static_cast<int>(buf.size()),
                    static_cast<long>(n));
        return INSTMGR_RC_FAILED;
    }
    INSTMGR_LOG("INFO: Sending INSTMSG_MSG_DISK_SPACE_PRECHECK_ZORV msg\n");
    instmgr_fsm_start_timer(k_wait_s);
    uint64_t rc = 0;
    if (node_ip == 0) {
        rc = instmgr_fsm_select_mc_nodes(buf.data(), n, instmgr_fsm_system_status_mc_cb, nullptr);
        if (rc != 0)
            INSTMGR_LOG("ERROR: failed to send MC disk space precheck to agents, rc=%ld\n", static_cast<long>(rc));
    } else {
        uint32_t dest[1] = {node_ip};
        rc = instmgr_ports.agent_send(buf.data(), n, k_msg_class_install, k_card_class_list, dest, 1, gl.reactor_loop,
                                      nullptr, nullptr);
        if (rc != 0)
            INSTMGR_LOG("ERROR: failed to send UC disk space precheck to agents, rc=%ld\n", static_cast<long>(rc));
    }
    return rc;
}

extern "C" uint64_t instmgr_install_disk_space_precheck_zorv(const char *disk_text)
{
    if (gl.op_failure_rc == k_plane_restarted) {
        INSTMGR_LOG("ERROR: One or more nodes or process restart happened or mgr failed to send msg on sysadmin. "
                    "Abort here.\n");
        start_or_abort(true);
        return INSTMGR_RC_FAILED;
    }
    if (gl.fctx == nullptr || instmgr_fsm_track_tbl_init(0) != 0 ||
        instmgr_fsm_track_tbl_start(k_msg_disk, 0, nullptr) != 0) {
        start_or_abort(true);
        return INSTMGR_RC_FAILED;
    }
    INSTMGR_LOG("DEBUG: Disk space data string from tolvaran %s\n", disk_text != nullptr ? disk_text : "");
    uint64_t rc = instmgr_fsm_disk_space_precheck_zorv(0, disk_text);
    if (rc == 0)
        return 0;
    INSTMGR_LOG("ERROR! %s instmgr_fsm_disk_space_precheck_zorv failed, rc=%ld\n",
                "instmgr_install_disk_space_precheck_zorv", static_cast<long>(rc));
    start_or_abort(true);
    return rc;
}

extern "C" void instmgr_fsm_disk_space_precheck_zorv_uc_handler(wirec_instmsg_agt_msg *msg, uint32_t sender, void *)
{
    static const char *const fn = "instmgr_fsm_disk_space_precheck_zorv_uc_handler";
    uint32_t error = 0, all = 0;
    if (uint64_t rc = instmgr_fsm_track_tbl_update(msg, sender, &error, &all); rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to update track tble, rc=%ld\n", fn, static_cast<long>(rc));
        return;
    }
    instmgr_fsm_operation *op = gl.fctx;
    const unsigned a = sender >> 24 & 0xff, b = sender >> 16 & 0xff, c = sender >> 8 & 0xff, d = sender & 0xff;
    bool name_failed = false;
    if (error != 0) {
        if (uint64_t rc = instmgr_ports.node_name(msg->node_id, op->node_name, sizeof op->node_name); rc != 0) {
            INSTMGR_LOG("ERROR! %s failed to get node name from nodeid, rc=%ld", fn, static_cast<long>(rc));
            name_failed = true;
        }
        INSTMGR_LOG("ERROR! %s received error reply from %s (%d.%d.%d.%d)\n", fn, op->node_name, a, b, c, d);
        if (WIREC_HAS(msg, 5) && msg->error_text != nullptr) {
            INSTMGR_LOG("%s\n", msg->error_text);
            instmgr_log_internal('I', 1, "On Zorv Node %s:\n\t\t%s\n", op->node_name, msg->error_text);
        }
    }
    INSTMGR_LOG("INFO: Received disk space precheck response from %d.%d.%d.%d \n", a, b, c, d);
    if (all == 0 && !name_failed)
        return;
    if (all == 0) {
        instmgr_fsm_track_tbl_reset();
        start_or_abort(false);
        return;
    }
    INSTMGR_LOG("DEBUG: %s received reply from all nodes\n", fn);
    bool short_node = false;
    for (uint32_t i = 0; i < op->node_cnt; ++i)
        if (op->node_tbl[i].error == INSTMGR_RC_DISK_SHORT)
            short_node = true;
    instmgr_fsm_track_tbl_reset();
    if (op->aborted != 0) {
        INSTMGR_LOG("INFO: Operation has already aborted\n");
        instmgr_fsm_stop_timer();
        if (INSTMGR_FSM_POST(EV_INST_DONE, ev_inst_done) < 0) {
            instmgr_fsm_track_tbl_reset();
            start_or_abort(false);
        }
        return;
    }
    if (short_node || gl.op_failure_rc == INSTMGR_RC_DISK_SHORT) {
        instmgr_log_internal('I', 1, "%s", k_short_text);
        if (op->force == 0) {
            INSTMGR_LOG("Disk space check failed, hence aborting.");
            INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        }
    }
    if (gl.op_failure_rc == k_plane_check_failed) {
        instmgr_log_internal('I', gl.sync_op, "Error! disk space check failed. Please try again after some time.\n");
        if (op->force == 0) {
            INSTMGR_LOG("Disk space check failed, hence aborting.");
            INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        }
    }
    instmgr_fsm_stop_timer();
    gl.op_failure_rc = 0;
    if (INSTMGR_FSM_POST(EV_INST_OP_START, ev_inst_op_start) < 0) {
        instmgr_fsm_track_tbl_reset();
        start_or_abort(false);
    }
}

extern "C" void instmgr_fsm_disk_space_precheck_timeout(void *)
{
    instmgr_log_internal('I', gl.sync_op, "Timeout while waiting for disk space information from nodes.\n");
}
