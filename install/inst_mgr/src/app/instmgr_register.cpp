// The start-up registration (instmgr_register.h): the top of the daemon,
// which nothing of the daemon calls but its start-up.
#include "app/instmgr_register.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_hooks.h"
#include "core/instmgr_instcmd.h"
#include "core/instmgr_op_kinds.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_track.h"
#include "instmgr_fsm.h"
#include "ops/issu/instmgr_issu_cmd.h"
#include "peers/instmgr_peers.h"
#include "plane/instmgr_tolv.h"
#include "views/instmgr_tolv_edm_reply.h"

extern "C" void instmgr_register_all(void)
{
    instmgr_fsm_use_machine(&instmgr_fsm_table);
    // The operations, in the order their command words are looked up.
    instmgr_add_register();
    instmgr_remove_register();
    instmgr_prepare_register();
    instmgr_activate_register();
    instmgr_deactivate_register();
    instmgr_verify_register();
    instmgr_commit_register();
    instmgr_extract_register();
    instmgr_prepare_clean_register();
    instmgr_issu_register();
    // The resume points whose states are simply entered again after a
    // restart: the software change's (1, 3 to 5), the prepare's (2), the
    // cross-VM prepare's and activate's (16, 17).
    for (uint32_t point : {1, 2, 3, 4, 5, 16, 17})
        instmgr_resume_point_register(point, instmgr_resume_again);

    // The plane's answers that plane/ takes itself and those the views own.
    instmgr_tolv_register();
    instmgr_views_tolv_register();

    // The generic rounds' answers, and the show answers of the agents.
    instmgr_uc_msg_handler_register(22, instmgr_fsm_progress_uc_handler);
    instmgr_uc_msg_handler_register(26, instmgr_fsm_self_test_done_uc_handler);
    instmgr_uc_msg_handler_register(27, instmgr_fsm_disk_space_precheck_zorv_uc_handler);
    instmgr_uc_msg_handler_register(29, instmgr_fsm_knock_or_add_sp_uc_handler);
    instmgr_uc_msg_handler_register(11, instmgr_fsm_system_status_req_uc_handler);
    instmgr_uc_msg_handler_register(INSTMSG_MSG_ENDED_OP_LOG, instmgr_ended_op_log_uc_handler);
    for (uint32_t id : {9, 21, 31, 35, 37, 39})
        instmgr_uc_msg_handler_register(id, install_sh_active_resp_rcvd);
    for (uint32_t id : {24, 33})
        instmgr_uc_msg_handler_register(id, install_sh_superseded_resp_rcvd);

    // The timers of the tree other than the state timer.
    instmgr_timer_handler_register(INSTMGR_TIMER_SERVICE, instmgr_service_timer_cb);
    instmgr_timer_handler_register(INSTMGR_TIMER_MFL, instmgr_rp_sync_mfl_timer_cb);
    instmgr_timer_handler_register(INSTMGR_TIMER_SHOW, instmgr_show_timer);
    instmgr_timer_handler_register(INSTMGR_TIMER_AGENT_DOWN, instmgr_agt_down_timer_cb);
    instmgr_timer_handler_register(INSTMGR_TIMER_RELOAD, instmgr_reload_watch_timer_cb);

    // The command gate's calls into the ISSU pass-through and the shows.
    instmgr_hooks.issu_cmd_pass_through = instmgr_issu_cmd_pass_through;
    instmgr_hooks.show_install_inactive = instmgr_show_install_inactive;
    instmgr_hooks.show_install_repository = instmgr_show_install_repository;

    // Core's calls into the generic states.
    instmgr_hooks.chkpt_write = instmgr_fsm_chkpt_write;
    instmgr_hooks.abort_current_operation = instmgr_fsm_abort_current_operation;
}
