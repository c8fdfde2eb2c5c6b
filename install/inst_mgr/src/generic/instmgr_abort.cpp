// "install abort": marks the running operation for abort when its current
// step allows it (the steps end the operation at their next safe point), or
// during an ISSU hands the abort to the ISSU director. The abort command's
// own client gets one answer and is released.
//
// Every text of this function goes straight to the abort command's client;
// the operation's client stays in gl.instcmd_hdl throughout, so console
// lines that the reactor writes meanwhile still reach the operation's
// client and never the abort command's.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_instcmd.h"
#include "core/instmgr_log.h"
#include "instcomm_pkgkind.h"
#include "swd/format.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace
{

constexpr uint32_t k_issu_cmd_abort = 7;

// Shows a text to the abort command's user: its client, or con_output for
// the management agent when there is none.
void show(instmgr_client_handle_t *conn, const std::string &text)
{
    INSTMGR_LOG("%s", text.c_str());
    if (conn != nullptr) {
        if (int rc = instmgr_console_send(conn, text.c_str()); rc != 0)
            INSTMGR_LOG("ERROR! %s failed to send console message: crc=%d\n", __func__, rc);
        return;
    }
    std::lock_guard lk(swd::instcmd_mutex);
    std::free(con_output);
    con_output = strdup(text.c_str());
}

uint32_t current_action(const instmgr_fsm_operation &op)
{
    const uint32_t i = op.fsm_op.action_index;
    return i < op.fsm_input.action_cnt && i < INSTMGR_ACTION_MAX ? op.fsm_input.action[i] : 0;
}

// A step that may be aborted: an add, or a prepare not followed by an
// activate. Past the last step every abort is accepted.
bool abortable(const instmgr_fsm_operation &op)
{
    const instmgr_fsm_input &in = op.fsm_input;
    if (op.fsm_op.action_index >= in.action_cnt)
        return true;
    uint32_t cur = current_action(op);
    if (cur == 1)
        return true;
    uint32_t next = op.fsm_op.action_index + 1;
    return cur == 2 && !(next < in.action_cnt && next < INSTMGR_ACTION_MAX && in.action[next] == 3);
}

// The ISSU form: the abort command's client is released to the background
// (unless the operation is synchronous or already there) and the operation
// record is queued for the ISSU director with the abort command. True when
// the abort command's client was released here.
bool issu_abort(instmgr_fsm_operation &op, instmgr_client_handle_t *conn, uint32_t cur)
{
    bool released = false;
    if (gl.sync_op != 0) {
        op.in_background = 0;
    } else if (conn != nullptr && op.in_background == 0) {
        const char *text = "Install operation will continue in the background\n";
        instmgr_log_internal('I', 0, "%s", text);
        if (instmgr_console_send(conn, text) != 0)
            INSTMGR_LOG("ERROR! %s failed to send console message\n", __func__);
        INSTMGR_LOG("%s: to release instcmd\n", __func__);
        if (instmgr_release_cli(conn, 1) == 0) {
            op.in_background = 1;
            released = true;
        }
    }
    if (cur == 2)
        op.prep_op_id = gl.operation_id;
    op.fsm_issu_op.issu_cmd = k_issu_cmd_abort;
    instcm_cxt_evt_dequeue(&op.cxt);
    if (int32_t rc = instcm_evt_enqueue(&gl.issudir_online, &op.cxt, instmgr_fsm_evt_issudir_cmd_req); rc != 0)
        INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", __func__, static_cast<long>(rc));
    return released;
}

} // namespace

extern "C" uint64_t instmgr_fsm_abort_current_operation(instmgr_client_handle_t *conn,
                                                        const wirec_instcmd_install_operation_start *req)
{
    bool released = false;
    instmgr_fsm_operation *op = gl.fctx;
    if (conn == nullptr || req == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d (%ld)", __func__, __LINE__, 0L);
    } else {
        INSTMGR_LOG("INSTALL ABORT started\n");
        if (gl.op_in_progress == 0 || op == nullptr) {
            show(conn, "No install operation in progress, nothing to abort\n");
        } else {
            const uint32_t cur = current_action(*op);
            const char *word = instmgr_fsm_get_action_string(cur);
            bool accepted = true;
            if (gl.issu_op != 0) {
                if (cur == 0 || cur > 3) {
                    show(conn, swd::format("Current action \"install %s\" could not be aborted\n", word ? word : ""));
                    accepted = false;
                } else {
                    released = issu_abort(*op, conn, cur);
                }
            } else if (!abortable(*op)) {
                show(conn, swd::format("Current operation %s does not support aborting\n", word ? word : ""));
                accepted = false;
            }
            if (accepted) {
                op->fsm_op.user_abort = 1;
                const int id = static_cast<int>(gl.operation_id);
                instmgr_edm_update_request_status(swd::format("Install operation %d is aborting\n", id).c_str(), 0);
                // Once released to the background the abort command's client
                // takes no more text.
                show(released ? nullptr : conn,
                     swd::format("Install operation %d is set to abort, will continue in the background\n", id));
            }
        }
    }
    if (conn != nullptr && !released) {
        INSTMGR_LOG("%s: to release instcmd\n", __func__);
        return instmgr_release_cli(conn, 0);
    }
    INSTMGR_LOG("%s: ERROR! client handle is NULL\n", __func__);
    return INSTMGR_RC_FAILED;
}
