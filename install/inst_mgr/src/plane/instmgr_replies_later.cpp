// Placeholders of the operations' handlers that the administration plane's
// answers are handed to. Each is a weak definition; the part that owns the
// name defines it normally in the same library and its definition is taken.
#include "instmgr_fsm_generic.h"
#include "instmgr_fsm_op.h"
#include "instmgr_gl.h"
#include "instmgr_replies.h"

#include "inst_string_list.h"
#include "parcel.h"

// Weak fallbacks that let the library link and the daemon keep running while a handler has no
// normal definition. Most of them log their own name and drop the plane's answer. Where something
// waits on the result the fallback does more: the prepare abort posts its event to the state
// machine, and the three SDR views resume their request with a failure code. instmgr_add_to_list
// does its full work through instcomm_add_to_list. The functions share no state and can be called
// in any order.
#define LATER __attribute__((weak))

namespace
{
// For the plain reply handlers this log line is the only trace of the dropped answer, since they
// return nothing to the relay that called them.
void not_built(const char *name)
{
    INSTMGR_LOG("%s not built\n", name);
}
} // namespace

extern "C" {
LATER void instmgr_fsm_add_tolv_validate_reply_handler(const wirec_tolv_sdr_install_add_validate_reply *, uint32_t,
                                                       uint32_t, void *)
{
    not_built(__func__);
}
LATER void instmgr_fsm_add_tolv_deposit_reply_handler(const wirec_tolv_sdr_install_add_deposit_reply *, uint32_t,
                                                      uint32_t, void *)
{
    not_built(__func__);
}
LATER void instmgr_fsm_add_tolv_distribute_reply_handler(const wirec_tolv_sdr_install_add_distribute_reply *, uint32_t,
                                                         uint32_t, void *)
{
    not_built(__func__);
}
LATER void instmgr_fsm_remove_tol_instmgr_get_sw_profile(const wirec_tolv_sdr_get_sw_profile_reply *, uint32_t,
                                                         uint32_t, void *)
{
    not_built(__func__);
}
LATER void instmgr_fsm_prep_tol_instmgr_get_sw_profile(const wirec_tolv_sdr_get_sw_profile_reply *, uint32_t, uint32_t,
                                                       void *)
{
    not_built(__func__);
}
// kind is pasted into the reply type and name becomes both the symbol and the logged text:
// (instmgr_fsm_tolv_commit, sdr_install_commit) gives a handler taking a const
// wirec_tolv_sdr_install_commit_reply *. With C linkage the symbol carries no parameter types, so
// the linker cannot notice a kind that differs from the normal definition's.
#define LATER_HANDLER(name, kind)                                                                                      \
    LATER void name(const wirec_tolv_##kind##_reply *, uint32_t, uint32_t, void *)                                     \
    {                                                                                                                  \
        not_built(#name);                                                                                              \
    }
LATER_HANDLER(instmgr_fsm_rmv_tol_remove, sdr_install_remove)
LATER_HANDLER(instmgr_fsm_swc_act_swp_update, sdr_swp_update)
LATER_HANDLER(instmgr_fsm_swc_sort_pkgs_reply_handler, sdr_install_seq_sort_pkgs)
LATER_HANDLER(instmgr_fsm_extract_tol_instmgr_get_pre_check_reply, sdr_extract_pre_check_req)
LATER_HANDLER(instmgr_fsm_extract_tol_instmgr_get_redistrib_reply, sdr_extract_distribute_req)
LATER_HANDLER(instmgr_fsm_extract_tol_instmgr_get_start_reply, sdr_extract_start_req)
LATER_HANDLER(instmgr_add_tolv_get_staging_location_reply_handler, sdr_get_staging_location)
LATER_HANDLER(instmgr_fsm_prep_tolv_prep_lv, sdr_install_prepare_lv)
LATER_HANDLER(instmgr_fsm_act_tolv_activate_lv, sdr_install_activate)
LATER_HANDLER(instmgr_fsm_deact_tol_deactivate, sdr_install_deactivate)
LATER_HANDLER(instmgr_fsm_deact_get_zorv_tol_pkgs_reply, swdeployd_get_zorv_tol_pkgs)
LATER_HANDLER(instmgr_fsm_tolv_commit, sdr_install_commit)
LATER_HANDLER(instmgr_fsm_prep_tolv_prep_clean, sdr_install_prepare_clean)
LATER_HANDLER(instmgr_fsm_prepc_tolv_prep_clean, sdr_install_prepare_clean)
LATER_HANDLER(instmgr_fsm_prep_tol_instmgr_get_repo_inv, sdr_get_repo_inv)
LATER_HANDLER(instmgr_fsm_rmv_tol_instmgr_get_repo_inv, sdr_get_repo_inv)
#undef LATER_HANDLER
LATER uint64_t instmgr_fsm_abt_prepare_op(void)
{
    not_built(__func__);
    // Logging alone would leave the state machine without its event, so the abort is still posted
    // and 0 returned.
    INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
    return 0;
}
LATER uint64_t instmgr_edm_sh_ver_update(char **, uint32_t)
{
    not_built(__func__);
    return 0;
}
LATER void display_sp_message(char **, uint32_t, const char *, uint32_t)
{
    not_built(__func__);
}
LATER void instmgr_display_sp_rpms(char **, uint32_t)
{
    not_built(__func__);
}
// Appends the names that match the start of no entry of the list.
LATER uint64_t instmgr_add_to_list(char ***list, uint32_t *count, char **names, uint32_t name_cnt)
{
    // The list and its count go by address, so the callee can replace the array and update the
    // count together.
    return instcomm_add_to_list(list, count, names, name_cnt);
}
// The SDR's own views answered from the plane's lists are not built yet:
// their requests end at once with a failure.
LATER void instmgr_edm_show_inactive_resp(regtree_edm_req_t *req, const wirec_tolv_sdr_get_show_inactive_reply *)
{
    not_built(__func__);
    // A request left without a resume would stay pending; a null one has nobody to answer.
    if (req != nullptr)
        regtree_edm_get_resume(req, INSTMGR_EDM_RC_NO_ANSWER);
}
LATER void instmgr_edm_show_repository_resp(regtree_edm_req_t *req, const wirec_tolv_sdr_get_repo_inv_reply *)
{
    not_built(__func__);
    if (req != nullptr)
        regtree_edm_get_resume(req, INSTMGR_EDM_RC_NO_ANSWER);
}
LATER void instmgr_edm_show_package_resp(regtree_edm_req_t *req, const wirec_tolv_sdr_get_repo_inv_reply *)
{
    // This view is resumed through the list call, where the two above use the get call; keep that
    // pairing when replacing the body.
    not_built(__func__);
    if (req != nullptr)
        regtree_edm_list_resume(req, INSTMGR_EDM_RC_NO_ANSWER);
}
}
