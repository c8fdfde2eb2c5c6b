// The connection to the ISSU director and its two completion callbacks: the
// director's command statuses and operation notifications become events of
// the state machine, operation-log lines and, for clean-ups, the prepare-clean
// request to the administration plane. Everything here runs on the reactor
// thread.
#include "peers/instmgr_issu.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_op_kinds.h"
#include "generic/instmgr_entry.h"
#include "issudir.h"
#include "noderoot.h"

#include <unistd.h>

namespace
{
// The prepare-clean plane request of the row that provides it.
int32_t no_prep_clean(instcm_cxt *, instcm_evt *)
{
    swd::op_kind_not_provided("evt_tolv_instmgr_prep_clean");
    return -1;
}

// Looks up the request in the operation-kind table, with no_prep_clean as the fallback. The
// fallback logs the missing step and returns -1 instead of leaving a null callback in the queue.
instcm_cb_t prep_clean_request()
{
    return swd::op_kind_step(&instmgr_op_kind::prep_clean_request, &no_prep_clean);
}

constexpr const char *k_prepare_chkpt = "/var/log/install/instdb/prepare_chkpt";
// The action-list code that makes the machine run an ISSU abort's clean-up.
constexpr uint32_t k_issu_abort_clean_step = 9;

// The values are compared with the status number in the director's reply, so the order is part of
// the protocol: they run from 0 to 8, and a new name in the middle would shift the ones after it.
enum : uint32_t {
    k_status_ok = 0,
    k_status_prep_done,
    k_status_big_bang,
    k_status_done,
    k_status_abort,
    k_status_cmd_reject,
    k_status_prep_cleaned,
    k_status_abort_cleanup,
    k_status_cmd_abort_reject,
};

// Marks the current step of the operation's action list as the ISSU abort
// clean-up. An index outside the list changes nothing.
void mark_abort_clean_step(instmgr_fsm_operation &op)
{
    // Overwrites the entry of the step being run and leaves the index alone. With action_index 2,
    // action[2] becomes 9 and the other entries keep their values.
    if (op.fsm_op.action_index < INSTMGR_ACTION_MAX)
        op.fsm_input.action[op.fsm_op.action_index] = k_issu_abort_clean_step;
}

// Queues the prepare-clean request with the operation record until the
// administration plane is online. 0, or the queue's result.
int32_t queue_prep_clean(const char *caller)
{
    // Without an operation record there is no context to queue, so the result is -1 and counts as
    // a failure like any other non-zero result. Both callers respond to that by having
    // EV_INST_ABORT posted.
    int32_t rc =
        gl.fctx == nullptr ? -1 : instcm_evt_enqueue(&gl.tolv_instmgr_online, &gl.fctx->cxt, prep_clean_request());
    if (rc != 0)
        INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", caller, static_cast<long>(rc));
    return rc;
}

void log_reply_text(const issudir_cmd_done_t &reply)
{
    // The text is used only if the presence bit is set and the pointer isn't null. It is passed as
    // an argument to a fixed %s, so percent signs in the director's text aren't interpreted.
    if ((reply.present & ISSUDIR_CMD_DONE_TEXT) != 0 && reply.text != nullptr)
        instmgr_log_internal('I', gl.sync_op, "%s", reply.text);
}

// The status table of a command-done reply. False when the operation has no
// way forward (the caller then aborts it).
bool handle_status(const issudir_cmd_done_t &reply)
{
    const int cmd = static_cast<int>(reply.cmd);
    // Only the prepare-done status posts an event here, and only the two clean-up statuses queue a
    // request. The other statuses are logged and return true, which leaves the machine where it
    // is.
    switch (reply.status) {
    case k_status_ok:
        INSTMGR_LOG("Received ISSU_STATUS_OK for command %d\n", cmd);
        return true;
    case k_status_prep_done:
        INSTMGR_LOG("Received ISSU_STATUS_PREP_DONE for command %d\n", cmd);
        // A refusal of the guard (an event already sent) is not a failure.
        return INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success) >= 0;
    case k_status_big_bang:
        INSTMGR_LOG("Received ISSU_STATUS_BIG_BANG for command %d\n", cmd);
        return true;
    case k_status_done:
        INSTMGR_LOG("Received ISSU_STATUS_DONE for command %d\n", cmd);
        return true;
    case k_status_abort:
        INSTMGR_LOG("Received ISSU_STATUS_ABORT for command %d\n", cmd);
        log_reply_text(reply);
        return true;
    case k_status_cmd_reject:
        INSTMGR_LOG("Received ISSU_STATUS_CMD_REJECT for command: %d\n", cmd);
        instmgr_log_internal('I', 1, "Out-of-sequence command rejected by ISSU Director\n");
        return true;
    case k_status_prep_cleaned:
        INSTMGR_LOG("Received ISSU_STATUS_PREP_CLEANED for command: %d\n", cmd);
        return queue_prep_clean("install_issu_cmd_done_cb") == 0;
    case k_status_abort_cleanup:
        INSTMGR_LOG("Received ISSU_STATUS_ABORT_CLEANUP for command %d\n", cmd);
        // The step is marked before the request is queued, so the action list already names the
        // clean-up when the request runs.
        if (gl.fctx != nullptr)
            mark_abort_clean_step(*gl.fctx);
        log_reply_text(reply);
        return queue_prep_clean("install_issu_cmd_done_cb") == 0;
    case k_status_cmd_abort_reject:
        INSTMGR_LOG("Received ISSU_STATUS_CMD_ABORT_REJECT for command: %d\n", cmd);
        instmgr_log_internal('I', 1, "ISSU operation cannot be aborted once the Big Bang has been scheduled\n");
        return true;
    // An unknown status is logged but isn't treated as a failure, so it doesn't abort the
    // operation.
    default:
        INSTMGR_LOG("%s: received unknown or unsupported status from issudircommand = %d", "install_issu_cmd_done_cb",
                    cmd);
        return true;
    }
}

void issu_done()
{
    INSTMGR_LOG("Received ISSU Done notification from issu director\n");
    instmgr_fm_fault(gl.my_nodeid, 1);
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    // Recorded before the check below and kept in both branches, so the end of the ISSU isn't lost
    // when the success event can't be posted yet.
    op->fsm_issu_op.issu_done = 1;
    op->fsm_op.current_action = 0;
    // The machine moves on only when the software update has been confirmed as well. The prepare
    // checkpoint is removed before the event is posted, so it is gone by the time the machine acts
    // on it.
    if (op->fsm_issu_op.issu_swp_update_done) {
        ::unlink(swd::root_path(k_prepare_chkpt).c_str());
        INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
    } else {
        INSTMGR_LOG("Cannot proceed without Tolvaran SWP update reply\n");
    }
}
} // namespace

extern "C" void instmgr_issudir_connect_cb(issudir_handle_t, int32_t status)
{
    if (status != 0) {
        INSTMGR_LOG("error %d during client connection to issudir\n", static_cast<int>(status));
        return;
    }
    INSTMGR_LOG("successful connection to issu director\n");
    // Set before the notification, because instmgr_fsm_evt_issudir_cmd_req tests this flag and
    // sends nothing while it is 0.
    gl.issudir_connected = 1;
    instcm_evt_notify(&gl.issudir_online);
}

extern "C" void instmgr_issudir_disconnect_cb(issudir_handle_t, int32_t status)
{
    // A non-zero status means the disconnection itself failed, so the connection still counts as
    // up and requests continue to be sent.
    if (status != 0) {
        INSTMGR_LOG("error %d during client disconnection to issudir\n", static_cast<int>(status));
        return;
    }
    INSTMGR_LOG("successful disconnection from issu director\n");
    gl.issudir_connected = 0;
}

extern "C" void instmgr_issudir_error_cb(issudir_handle_t, uint32_t code)
{
    INSTMGR_LOG("received issudir error callback. error = 0x%x.\n", code);
}

// Turns the reply to one command into the machine's next move. The problems found on the way are
// gathered in one flag, and the abort event for them is posted at the end.
extern "C" void install_issu_cmd_done_cb(issudir_handle_t h, const issudir_cmd_done_t *reply, uint64_t, uint32_t error,
                                         uint64_t context)
{
    bool failed = false;
    if (h == nullptr || reply == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        failed = true;
    } else if (auto *cxt = reinterpret_cast<instcm_cxt *>(context); instcm_cxt_valid(cxt) == 0) {
        // The context is only a number until the library vouches for it.
        INSTMGR_LOG("%s received invalid context ptr\n", __func__);
        failed = true;
    } else {
        // The context is dereferenced only in this branch, after instcm_cxt_valid has accepted it.
        INSTMGR_LOG("%s received valid context with label=%d\n", __func__, static_cast<int>(cxt->tmpl->label));
        // The context sent with a command is the operation's own. It leaves the event it waits on
        // before the status is handled, as queue_prep_clean may put the same context on another
        // event.
        instcm_cxt_evt_dequeue(cxt);
        // With an error code the reply's status isn't looked at. A result of 0 or more from the
        // post ends the callback; a negative one sets the flag, and the event is posted once more
        // below.
        if (error != 0) {
            INSTMGR_LOG("%s: Bad return code", __func__);
            if (INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort) >= 0)
                return;
            failed = true;
        } else {
            failed = !handle_status(*reply);
        }
    }
    if (failed)
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
}

// Does for a notification what the abort clean-up status does for a command reply: it marks the
// current step and queues the prepare-clean request. Without a running operation it does nothing.
extern "C" void install_issu_operation_abort(void)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (!gl.op_in_progress || op == nullptr)
        return;
    mark_abort_clean_step(*op);
    // Takes the context off whatever event it still waits on, since the same context is about to
    // be queued for the administration plane.
    instcm_cxt_evt_dequeue(&op->cxt);
    // The request is queued with this record, so the number of the running operation has to be in
    // place first.
    op->fsm_issu_op.issu_op_id = gl.operation_id;
    if (queue_prep_clean("install_issu_operation_abort") != 0)
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
}

extern "C" void install_issu_operation_done_cb(issudir_handle_t h, const issudir_op_done_t *notification)
{
    // A null handle is only logged, because nothing below uses it. A null notification ends the
    // call, and then no checkpoint is written.
    if (h == nullptr || notification == nullptr)
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
    if (notification == nullptr)
        return;
    switch (notification->kind) {
    case 0:
        issu_done();
        break;
    case 1:
        INSTMGR_LOG("Received ISSU abort notification from issu director\n");
        break;
    case 2:
        INSTMGR_LOG("Received ISSU abort cleanup notification from issu director\n");
        install_issu_operation_abort();
        break;
    default:
        INSTMGR_LOG("Received unknown notification from issu director\n");
        break;
    }
    // Written after the switch so that it includes what the handlers changed, such as issu_done or
    // the marked step. Aborted and unknown kinds are checkpointed too.
    instmgr_fsm_chkpt_write();
}

extern "C" int32_t instmgr_fsm_evt_issudir_cmd_req(instcm_cxt *cxt, instcm_evt *)
{
    // The director's request has no time limit: it waits for the director.
    if (!gl.issudir_connected)
        return 1;
    // The cast relies on the context being the first member of the operation record.
    auto *op = reinterpret_cast<instmgr_fsm_operation *>(cxt);
    const instmgr_fsm_issu_op &o = op->fsm_issu_op;
    // The request borrows the image name and the package lists from the operation record and
    // copies none of them, so the record has to outlive the call.
    issudir_install_issu_cmd_req_t req{};
    req.issu_op_id = o.issu_op_id;
    req.issu_cmd = o.issu_cmd;
    req.issu_iso = o.issu_base_iso;
    req.issu_rpms = o.issu_rpms;
    req.issu_rpms_cnt = o.issu_rpm_cnt;
    req.issu_v2_pkgs = o.issu_v2_pkgs;
    req.issu_v2_pkgs_cnt = o.issu_v2_pkg_cnt;
    req.ha_disabled = o.ha_disabled != 0;
    req.state_preserve = o.state_preserve != 0;
    req.timer_off = o.timer_off != 0;
    req.abort_disabled = o.abort_disabled != 0;
    // Bit 17 of the command's flags: the automatic abort clean-up.
    req.option_17 = o.auto_abort_cleanup != 0;
    req.issu_load = o.issu_load != 0;
    req.issu_type = o.issu_type;
    // All the fields assigned above are marked as present whatever they hold: a missing base image
    // goes out as a present field with a null pointer.
    req.present = ISSUDIR_REQ_OP_ID | ISSUDIR_REQ_CMD | ISSUDIR_REQ_ISO | ISSUDIR_REQ_RPMS | ISSUDIR_REQ_V2_PKGS |
                  ISSUDIR_REQ_HA_DISABLED | ISSUDIR_REQ_STATE_PRESERVE | ISSUDIR_REQ_TIMER_OFF |
                  ISSUDIR_REQ_ABORT_DISABLED | ISSUDIR_REQ_OPTION_17 | ISSUDIR_REQ_ISSU_LOAD | ISSUDIR_REQ_ISSU_TYPE;
    // The context's address travels with the command and comes back as the context argument of
    // install_issu_cmd_done_cb, which has it checked before use.
    if (uint64_t rc = issudir_install_issu_cmd_req(gl.issudir_hdl, &req, reinterpret_cast<uint64_t>(cxt)); rc != 0) {
        INSTMGR_LOG("%s: Failed to send activate request to issudir, rc=%ld\n", __func__, static_cast<long>(rc));
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return 0;
    }
    INSTMGR_LOG("%s: Sent cmd request to issudir. cmd = %d\n", __func__, static_cast<int>(o.issu_cmd));
    // Updated only once the command has been sent, so after a failed request it still names the
    // previous one.
    op->fsm_issu_op.issu_last_cmd = o.issu_cmd;
    return 1;
}

extern "C" uint64_t instmgr_issudir_init(void)
{
    issudir_handle_t h = nullptr;
    if (uint64_t rc = issudir_handle_create(&h, gl.reactor_loop, 0); rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to create issudir handle: rc=0x%lx\n", __func__, static_cast<unsigned long>(rc));
        return rc;
    }
    // Stored before the connection attempt, so the handle remains available in gl even if that
    // attempt returns an error. A failed creation leaves the old value.
    gl.issudir_hdl = h;
    // The callbacks are set before connecting, so that the outcome of the connection finds its
    // handler in place.
    issudir_set_connect_callback(h, instmgr_issudir_connect_cb);
    issudir_set_disconnect_callback(h, instmgr_issudir_disconnect_cb);
    issudir_set_error_callback(h, instmgr_issudir_error_cb);
    issudir_set_cmd_done_callback(h, install_issu_cmd_done_cb);
    issudir_set_operation_done_callback(h, install_issu_operation_done_cb);
    // Success only means that the attempt was started. Commands are held back until
    // instmgr_issudir_connect_cb sets gl.issudir_connected.
    if (uint64_t rc = issudir_connect(h, 0); rc != 0) {
        INSTMGR_LOG("%s failed to initiate connection with issudir: rc=0x%lx, will rety\n", __func__,
                    static_cast<unsigned long>(rc));
        return rc;
    }
    return 0;
}
