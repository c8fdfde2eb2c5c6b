/* The calls of the daemon's lower parts (core, the generic states, the
 * platform peers) into the operations and the show output: one entry each,
 * filled at start-up by the part that owns it (instmgr_register_all), so that
 * the lower parts name nothing above them. Until then an entry logs that it
 * is not registered and fails (-1 or INSTMGR_RC_FAILED) or does nothing.
 *
 * Read on every thread of the daemon; written only while no other thread of
 * it runs (start-up, a test between its steps). */
#ifndef SWD_INSTMGR_HOOKS_H
#define SWD_INSTMGR_HOOKS_H

#include "instcm.h"
#include "instmgr_server.h"
#include "swctl_wire.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct instmgr_hooks {
    /* activate: the end of the software change's last round
     * (instmgr_fsm_swc_end_subop), when the restarted agents are back or the
     * round is kick-started. */
    uint64_t (*swc_end_subop)(uint32_t reset, uint32_t msg_id);
    /* prepare: the download once the cache is clean, the second step of a
     * local abort, and the road after the self test. */
    uint64_t (*prep_dnld_start)(void);
    uint64_t (*prep_abort_step2)(void);
    uint64_t (*admin_sdr_comp_validate)(void);
    uint64_t (*move_prepare_fsm)(void);
    /* add and extract: their abort record restored on a new lock or a
     * resume. */
    void (*add_restore_abort_info)(void);
    void (*extract_restore_abort_info)(void);
    /* prepare clean: its plane requests, as going active and the ISSU
     * director queue them, and the cross-VM clean of a resume. */
    int32_t (*evt_tolv_instmgr_prep_clean)(instcm_cxt *cxt, instcm_evt *evt);
    int32_t (*evt_tolv_cross_vm_prepare_clean)(instcm_cxt *cxt, instcm_evt *evt);
    uint64_t (*tolv_cross_vm_prepare_clean2)(void);
    /* commit and remove: the replace-commit markers, and the replace commit
     * that going active finishes. */
    uint64_t (*delete_replace_commit_marker_file)(void);
    uint64_t (*delete_rep_commit_remove_marker_file)(void);
    uint64_t (*trigger_replace_commit)(void);
    /* The ISSU commands passed through to the director. */
    int32_t (*issu_cmd_pass_through)(wirec_instcmd_install_operation_start *req, uint32_t background);
    /* The command client's shows answered from the plane. */
    void (*show_install_inactive)(instmgr_client_handle_t *conn);
    uint64_t (*show_install_repository)(instmgr_client_handle_t *conn, uint32_t all);
} instmgr_hooks_t;

extern instmgr_hooks_t instmgr_hooks;
/* The entries before registration. */
extern const instmgr_hooks_t instmgr_hooks_unregistered;

#ifdef __cplusplus
}
#endif
#endif
