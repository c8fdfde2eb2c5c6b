// The request for the administration plane's repository inventory, queued
// by the operations that check package names against the repository (the
// prepare and the remove); each takes the reply in its own handler.
#include "core/instmgr_fsm_op.h"
#include "generic/instmgr_entry.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_step.h"
#include "tolv_instmgr.h"

#include <cstring>

namespace
{
bool is_default_sdr()
{
    return gl.sdr_name != nullptr && std::strcmp(gl.sdr_name, "default-sdr") == 0;
}
} // namespace

extern "C" int32_t instmgr_fsm_evt_tolv_instmgr_ol_get_repo_inv(instcm_cxt *cxt, instcm_evt *)
{
    if (is_instcm_timer_expired(cxt)) {
        INSTMGR_LOG("Timed out getting the repository inv from tolv_instmgr. Abort at get repository inventory\n");
        instmgr_step::write("Aborting install operation because of timeout\n");
        instmgr_step::fail_step("to send request to admin for repository inventory");
        return 0;
    }
    if (!gl.tolv_instmgr_connected)
        return 1;
    wirec_tolv_sdr_get_repo_inv_req req{};
    instmgr_fsm_fill_sdr_hdr(&req.hdr);
    WIREC_SET(&req, 1);
    req.reserved = 0;
    WIREC_SET(&req, 2);
    if (!is_default_sdr()) {
        req.vm_type = 3;
        WIREC_SET(&req, 3);
    }
    if (uint64_t rc = tolv_instmgr_sdr_get_repo_inv(gl.tolv_instmgr_hdl, &req, cxt); rc != 0)
        INSTMGR_LOG("ERROR: Failed to send get repository inventory request to tolv_instmgr: %ld\n",
                    static_cast<long>(rc));
    return 1;
}
