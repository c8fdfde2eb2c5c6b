// The daemon's connection to the ISSU library and the hand-over of a running
// ISSU to this instance when it goes active as the ISSU secondary.
#include "peers/instmgr_issu.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "issul.h"
#include "noderoot.h"
#include "platform.h"
#include "rcode.h"

#include <cstring>
#include <unistd.h>

namespace
{
constexpr uint32_t k_issu_restart_type = 5;
constexpr const char k_abort_text[] = "Failed to sync instmgr ISSU progress file";

// Takes the ISSU over; false when it must be aborted.
bool take_over()
{
    // Each check below returns false at the first failure and undoes nothing. By then
    // gl.operation_id may already hold the number from the file, which
    // instmgr_issu_in_process_handler sets back to 0.
    issul_milestones_t ms{};
    ms.milestone = INSTMGR_ISSU_MILESTONE_SYNC;
    std::strncpy(ms.debug_script, INSTMGR_ISSU_DEBUG_SCRIPT, sizeof ms.debug_script - 1);
    ms.flags = 1;
    if (uint64_t rc = issul_register_milestones(static_cast<issul_handle_t>(gl.issul_hdl), &ms); rc != 0) {
        INSTMGR_LOG("Error: Failed to regsiter milestones: %s", rcode_strerror(rc));
        return false;
    }
    // The record must exist before the read below: instmgr_issu_sync_read returns 0 without
    // reading when gl.fctx is null, which would pass here as a successful read. An existing record
    // is reused.
    if (gl.fctx == nullptr) {
        gl.fctx = reinterpret_cast<instmgr_fsm_operation *>(instcm_cxt_calloc(&gl.fsm_op_tmpl, "instmgr fsm"));
        if (gl.fctx == nullptr) {
            INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", __func__, __LINE__);
            return false;
        }
    }
    if (::access(swd::root_path(INSTMGR_ISSU_SYNC_FILE).c_str(), F_OK) != 0) {
        INSTMGR_LOG("No ISSU in progress file found\n");
        return false;
    }
    if (uint64_t rc = instmgr_issu_sync_read(); rc != 0) {
        INSTMGR_LOG("Error: %s failed to read issu in progress file, rc=%ld\n", "instmgr_issu_in_process_handler",
                    static_cast<long>(rc));
        return false;
    }
    INSTMGR_LOG("ISSU sync: read issu sync data done\n");
    uint32_t current = 0;
    if (instmgr_get_current_operation_id(&current) != 0) {
        INSTMGR_LOG("Error: %s failed to get current op id\n", "instmgr_issu_in_process_handler");
        return false;
    }
    // The read has put the file's operation number into gl.operation_id, and it must match the
    // current one. With 12 in the file and 13 as the current number the file belongs to another
    // operation, and the ISSU is aborted.
    if (current != gl.operation_id) {
        INSTMGR_LOG("Current op_id(%d) and issu op_id(%d) are different. This is not a valid ISSU in progress file\n",
                    static_cast<int>(gl.operation_id), static_cast<int>(current));
        return false;
    }
    // Set only after all the checks, so a refused hand-over never marks an operation as running
    // here.
    gl.op_in_progress = 1;
    gl.issu_op = 1;
    gl.fctx->fsm_swc_input.swc_restart_type = k_issu_restart_type;
    INSTMGR_LOG("Marking Sync milestone as met\n");
    issul_milestone_met(static_cast<issul_handle_t>(gl.issul_hdl), INSTMGR_ISSU_MILESTONE_SYNC);
    // The progress marks start from zero in this instance. The director's done notification posts
    // its success event only if issu_swp_update_done has been set again by then.
    gl.fctx->fsm_issu_op.issu_swp_update_done = 0;
    gl.fctx->fsm_issu_op.issu_swp_update_failed = 0;
    gl.fctx->fsm_issu_op.issu_done = 0;
    return true;
}
} // namespace

extern "C" uint64_t instmgr_issu_connect(event_manager_t *evm)
{
    // Zeroing the whole structure keeps client_name terminated, since the copy leaves its last
    // byte alone.
    issul_init_info_t info{};
    info.evm = evm;
    std::strncpy(info.client_name, "instmgr_sdr", sizeof info.client_name - 1);
    issul_handle_t h = nullptr;
    if (uint64_t rc = issul_init(&info, &h); rc != 0) {
        INSTMGR_LOG("Failed to create to ISSU mgr connection\n");
        return rc;
    }
    // Stored only on success; a failed issul_init leaves the previous value. The hand-over and the
    // abort both use this handle, so the connection has to be made before
    // instmgr_issu_in_process_handler runs.
    gl.issul_hdl = h;
    return 0;
}

extern "C" void instmgr_issu_disconnect(void)
{
    issul_fini(static_cast<issul_handle_t>(gl.issul_hdl));
    gl.issul_hdl = nullptr;
}

extern "C" void instmgr_issu_in_process_handler(void)
{
    if (take_over())
        return;
    // The failed take-over may have restored part of the old operation, so its number and resume
    // data are cleared. Removing the sync file as well keeps a later call from finding the same
    // record.
    gl.op_in_progress = 0;
    gl.operation_id = 0;
    gl.resume_state = 0;
    gl.resume_count = 0;
    std::memset(&gl.abort_rec, 0, sizeof gl.abort_rec);
    ::unlink(swd::root_path(INSTMGR_ISSU_SYNC_FILE).c_str());
    INSTMGR_LOG("SYNC Fail Send Abort request \n");
    issul_abort_t req{};
    req.reason = 1;
    std::strncpy(req.text, k_abort_text, sizeof req.text - 1);
    if (issul_send_issu_abort(static_cast<issul_handle_t>(gl.issul_hdl), &req) != 0)
        INSTMGR_LOG("Error in ISSU Abort \n");
    uint32_t node = 0;
    // The node number itself isn't used: the lookup only decides whether the debug script is
    // invoked.
    if (uint64_t rc = platform_get_my_nodeid(&node); rc != 0) {
        INSTMGR_LOG("ERROR! %s platform_get_my_nodeid failed:%d\n", __func__, static_cast<int>(rc));
    } else if (uint64_t rc2 =
                   issul_invoke_debug_script(static_cast<issul_handle_t>(gl.issul_hdl), INSTMGR_ISSU_DEBUG_SCRIPT, 0);
               rc2 != 0) {
        INSTMGR_LOG("ISSU abort : Debug log creation failed %s %s", "instmgr_issu_debug_invoke_on_abort",
                    rcode_strerror(rc2));
    } else {
        INSTMGR_LOG("ISSU error sent :  Debug log created: %s %s", "instmgr_issu_debug_invoke_on_abort",
                    rcode_strerror(rc2));
    }
    // Reached only on the abort path, since take_over may have allocated gl.fctx before it failed.
    // After a successful take-over the record stays in use.
    instmgr_fsm_free_op_ctx();
}
