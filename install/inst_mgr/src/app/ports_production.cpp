// The production entries of the daemon's doors to the outside
// (instmgr_ports_production), set in the table from the start of the process
// and again by start-up and the tests (instmgr_ports_set_defaults).
#include "core/ports.h"

#include "core/instmgr_log.h"
#include "peers/instmgr_peers.h"
#include "plane/instmgr_tolv.h"
#include "platform.h"

extern "C" {
// Constant-initialised: the production entries are there before any code
// of the process runs.
const instmgr_ports_t instmgr_ports_production = {instcomm_pkgdist_ctrl_send_mc_msg,
                                                  instcomm_pkgdist_node_class_count,
                                                  nodeid_to_str_external,
                                                  instmgr_plane_queue,
                                                  instcomm_rp_sync_push_files,
                                                  instmgr_op_log_push_rps,
                                                  instmgr_fsm_timer_start_leaf,
                                                  instmgr_fsm_timer_stop_leaf,
                                                  instmgr_fsm_post_once,
                                                  instmgr_log_write,
                                                  instmgr_exit_now};
}

extern "C" void instmgr_ports_set_defaults(void)
{
    instmgr_ports = instmgr_ports_production;
}

namespace
{
// The entries start as the production ones: the table is set when the
// program is loaded, before main.
[[maybe_unused]] const bool k_production_set = (instmgr_ports_set_defaults(), true);
} // namespace
