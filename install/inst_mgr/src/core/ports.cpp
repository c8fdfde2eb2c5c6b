// The production entries of the daemon's doors to the outside.
#include "ports.h"

#include "platform.h"

// Both tables are constant-initialised, so that the entries hold before any
// code of the process runs.
#define PRODUCTION_PORTS                                                                                               \
    {                                                                                                                  \
        instcomm_pkgdist_ctrl_send_mc_msg, instcomm_pkgdist_node_class_count, nodeid_to_str_external,                  \
            instcm_evt_enqueue2, instcomm_rp_sync_push_files, instmgr_op_log_push_rps, instmgr_fsm_timer_start_leaf,   \
            instmgr_fsm_timer_stop_leaf, instmgr_fsm_post_once, instmgr_log_write, instmgr_exit_now                    \
    }

extern "C" {
const instmgr_ports_t instmgr_ports_production = PRODUCTION_PORTS;
instmgr_ports_t instmgr_ports = PRODUCTION_PORTS;
}

extern "C" void instmgr_ports_set_defaults(void)
{
    instmgr_ports = instmgr_ports_production;
}
