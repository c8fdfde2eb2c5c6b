// The request for the SDR's software profile and the packages' version
// information, shared by the operations that check names against the
// active and committed software. Only the profile request carries the
// operation's context: its reply ends the wait. The version information
// goes without one, so that its reply, which may come after the operation
// has queued its context for its next request, takes nothing off a queue.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "generic/instmgr_entry.h"
#include "generic/instmgr_fsm_generic.h"
#include "tolv_instmgr.h"

extern "C" int32_t instmgr_fsm_evt_tolv_instmgr_get_sw_profile(instcm_cxt *cxt, instcm_evt *)
{
    if (is_instcm_timer_expired(cxt)) {
        INSTMGR_LOG("Timed out getting sw profile from tolv_instmgr. Abort get sw profile\n");
        instmgr_log_internal('I', gl.sync_op, "Aborting install operation because of timeout\n");
        instmgr_fsm_set_error_text("to send get profile request to admin");
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return 0;
    }
    if (gl.tolv_instmgr_connected == 0) {
        INSTMGR_LOG("WARNING: tolv_instmgr is not online.\n");
        return 1;
    }
    wirec_tolv_sdr_get_sw_profile_req prof{};
    instmgr_fsm_fill_sdr_hdr(&prof.hdr);
    WIREC_SET(&prof, 1);
    wirec_tolv_sdr_get_ver_pkg_info_req ver{};
    instmgr_fsm_fill_sdr_hdr(&ver.hdr);
    WIREC_SET(&ver, 1);
    INSTMGR_LOG("Sending request to tolv_instmgr for active sw_profile information.\n");
    if (uint64_t rc = tolv_instmgr_sdr_get_sw_profile(gl.tolv_instmgr_hdl, &prof, cxt); rc != 0)
        INSTMGR_LOG("%s: Failed to send sdr_get_sw_profile request to tolv_instmgr, rc=%ld\n", __func__,
                    static_cast<long>(rc));
    else
        INSTMGR_LOG("Send sdr_get_sw_profile request to tolv_instmgr\n");
    if (uint64_t rc = tolv_instmgr_sdr_get_ver_pkg_info(gl.tolv_instmgr_hdl, &ver, nullptr); rc != 0)
        INSTMGR_LOG("%s: Failed to send sdr_get_ver_pkg_info request to tolv_instmgr, rc=%ld\n", __func__,
                    static_cast<long>(rc));
    else
        INSTMGR_LOG("Sent sdr_get_ver_pkg_info request to tolv_instmgr\n");
    return 1;
}
