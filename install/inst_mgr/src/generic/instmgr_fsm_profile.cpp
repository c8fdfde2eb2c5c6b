// The two requests of the generic states to the administration plane: the
// update of the SDR's master software profile with the operation's service
// packs, and the whole-system reload; with the test of a software-profile
// entry for content.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_op_kinds.h"
#include "generic/instmgr_fsm_generic.h"
#include "instcomm_sp.h"

namespace
{
constexpr uint32_t k_req_sp_update = 8;
constexpr uint32_t k_vm_zorv = 3;
constexpr const char *k_swp_phrase =
    "to update software profileThis could be due to process not responding for request. Please retry the operation.";

void swp_update_failed()
{
    instmgr_fsm_set_error_text(k_swp_phrase);
    INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
}

} // namespace

extern "C" int32_t instmgr_tolv_update_sps_in_swp(instcm_cxt *cxt, instcm_evt *)
{
    if (is_instcm_timer_expired(cxt)) {
        INSTMGR_LOG("ERROR: Timed out updating ZORV Global Swpfrom tolv_instmgr\n");
        instmgr_log_internal('I', gl.sync_op, "Aborting install operation because of timeout\n");
        swp_update_failed();
        return 0;
    }
    if (!gl.tolv_instmgr_connected)
        return 1;
    instmgr_fsm_operation *op = gl.fctx;
    wirec_tolv_sdr_swp_update_req req{};
    instmgr_fsm_fill_sdr_hdr(&req.hdr);
    WIREC_SET(&req, 1);
    req.op_id = gl.operation_id;
    WIREC_SET(&req, 2);
    if (const uint8_t change = instmgr_op_kind_or_none(op->fsm_op.current_action)->sw_change;
        change != INSTMGR_SW_CHANGE_NONE) {
        req.change_kind = change;
        WIREC_SET(&req, 4);
    }
    req.issu = gl.issu_op != 0;
    WIREC_SET(&req, 7);
    req.req_type = k_req_sp_update;
    WIREC_SET(&req, 3);
    req.vm_type = k_vm_zorv;
    WIREC_SET(&req, 9);
    if (op->sp_detail != nullptr) {
        instmgr_show_serv_pack(op->sp_detail, "instmgr_tolv_update_sps_in_swp");
        // The request is encoded while it is sent: the list is lent, not copied.
        req.sp_list.sp_details = op->sp_detail->sp_details;
        req.sp_list.sp_cnt = op->sp_detail->sp_cnt;
        if (op->sp_detail->present & 1u)
            WIREC_SET(&req.sp_list, 1);
        WIREC_SET(&req, 12);
    }
    INSTMGR_LOG("SPINFO: Sending request to tolv_instmgr for updating zorv mswp\n");
    if (tolv_instmgr_sdr_swp_update(gl.tolv_instmgr_hdl, &req, &op->cxt) != 0) {
        INSTMGR_LOG("SPERROR: %s Failed asking tolv knock or add SW Profile\n", "instmgr_tolv_update_sps_in_swp");
        swp_update_failed();
        return 0;
    }
    INSTMGR_LOG("SPINFO: Sent knock or add swp update request to tolv_instmgr\n");
    return 1;
}

extern "C" uint64_t instmgr_fsm_sys_reload(void)
{
    INSTMGR_LOG("Sending request to tolv_instmgr for system reload\n");
    wirec_tolv_sdr_install_system_reload_req req{};
    instmgr_fsm_fill_sdr_hdr(&req.hdr);
    WIREC_SET(&req, 1);
    req.op_id = gl.operation_id;
    WIREC_SET(&req, 2);
    req.crvm_smu = gl.fctx != nullptr && gl.fctx->fsm_op.crvm_smu_op != 0;
    WIREC_SET(&req, 3);
    uint64_t rc = tolv_instmgr_sdr_install_system_reload(gl.tolv_instmgr_hdl, &req, gl.fctx);
    if (rc != 0) {
        INSTMGR_LOG("Failed to send system reload request to Admin, rc=%ld\n", static_cast<long>(rc));
        yoss_errmsg(&yoss_msg_rec_instmgr_sys_reload_failure, 3);
    } else {
        INSTMGR_LOG("%s: Sent system_reload request to tolv_instmgr\n", "instmgr_fsm_sys_reload");
    }
    return rc;
}

// The entry is a software profile (six fields) with the image's package
// entry embedded as its second field: any present field, of the profile or
// of the image, is content.
extern "C" uint32_t instmgr_swp_entry_has_data(const wirec_inst_sw_profile *entry)
{
    if (entry == nullptr)
        return 0;
    if (WIREC_HAS(entry, 1) || WIREC_HAS(entry, 2))
        return 1;
    // Every presence bit of the image counts, whatever fields it has.
    for (uint8_t bits : entry->image.present)
        if (bits != 0)
            return 1;
    for (uint32_t k = 3; k <= 5; ++k)
        if (WIREC_HAS(entry, k))
            return 1;
    return WIREC_HAS(entry, 6) ? 1 : 0;
}
