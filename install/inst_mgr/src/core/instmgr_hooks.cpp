// The entries of the lower parts' calls upward (instmgr_hooks.h) until their
// owners are registered: each logs that it is not registered and fails.
#include "instmgr_hooks.h"

#include "instmgr_gl.h"

namespace
{
void not_registered(const char *name)
{
    INSTMGR_LOG("ERROR! %s is not registered\n", name);
}

#define UNREGISTERED_RC(name, ...)                                                                                     \
    uint64_t no_##name(__VA_ARGS__)                                                                                    \
    {                                                                                                                  \
        not_registered(#name);                                                                                         \
        return INSTMGR_RC_FAILED;                                                                                      \
    }

UNREGISTERED_RC(swc_end_subop, uint32_t, uint32_t)
UNREGISTERED_RC(prep_dnld_start)
UNREGISTERED_RC(prep_abort_step2)
UNREGISTERED_RC(admin_sdr_comp_validate)
UNREGISTERED_RC(move_prepare_fsm)
UNREGISTERED_RC(tolv_cross_vm_prepare_clean2)
UNREGISTERED_RC(delete_replace_commit_marker_file)
UNREGISTERED_RC(delete_rep_commit_remove_marker_file)
UNREGISTERED_RC(trigger_replace_commit)
UNREGISTERED_RC(show_install_repository, instmgr_client_handle_t *, uint32_t)

void no_add_restore_abort_info()
{
    not_registered("add_restore_abort_info");
}

void no_extract_restore_abort_info()
{
    not_registered("extract_restore_abort_info");
}

int32_t no_evt_tolv_instmgr_prep_clean(instcm_cxt *, instcm_evt *)
{
    not_registered("evt_tolv_instmgr_prep_clean");
    return -1;
}

int32_t no_evt_tolv_cross_vm_prepare_clean(instcm_cxt *, instcm_evt *)
{
    not_registered("evt_tolv_cross_vm_prepare_clean");
    return -1;
}

int32_t no_issu_cmd_pass_through(wirec_instcmd_install_operation_start *, uint32_t)
{
    not_registered("issu_cmd_pass_through");
    return -1;
}

void no_show_install_inactive(instmgr_client_handle_t *)
{
    not_registered("show_install_inactive");
}
constexpr instmgr_hooks_t k_unregistered = {
    .swc_end_subop = no_swc_end_subop,
    .prep_dnld_start = no_prep_dnld_start,
    .prep_abort_step2 = no_prep_abort_step2,
    .admin_sdr_comp_validate = no_admin_sdr_comp_validate,
    .move_prepare_fsm = no_move_prepare_fsm,
    .add_restore_abort_info = no_add_restore_abort_info,
    .extract_restore_abort_info = no_extract_restore_abort_info,
    .evt_tolv_instmgr_prep_clean = no_evt_tolv_instmgr_prep_clean,
    .evt_tolv_cross_vm_prepare_clean = no_evt_tolv_cross_vm_prepare_clean,
    .tolv_cross_vm_prepare_clean2 = no_tolv_cross_vm_prepare_clean2,
    .delete_replace_commit_marker_file = no_delete_replace_commit_marker_file,
    .delete_rep_commit_remove_marker_file = no_delete_rep_commit_remove_marker_file,
    .trigger_replace_commit = no_trigger_replace_commit,
    .issu_cmd_pass_through = no_issu_cmd_pass_through,
    .show_install_inactive = no_show_install_inactive,
    .show_install_repository = no_show_install_repository,
};
} // namespace

extern "C" {
const instmgr_hooks_t instmgr_hooks_unregistered = k_unregistered;
instmgr_hooks_t instmgr_hooks = k_unregistered;
}
