// The production entries of the daemon's doors to the outside, and the
// daemon's own names for those calls, which go through the doors. The
// names stand here, not beside the production entries, so that a part and
// the table do not call each other in a circle.
#include "ports.h"

#include "instmgr_daemon.h"
#include "instmgr_log.h"
#include "instmgr_peers.h"
#include "platform.h"
#include "swd/format.hpp"

#include <cstdarg>
#include <string>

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

extern "C" void instmgr_exit_process(int status)
{
    instmgr_ports.exit(status);
}

extern "C" int32_t instmgr_fsm_post_guarded(const char *func, int line, instmgr_fsm_poster_t poster, uint32_t event)
{
    return instmgr_ports.post(func, line, poster, event);
}

extern "C" void instmgr_fsm_stop_timer(void)
{
    instmgr_ports.timer_stop();
}

extern "C" void instmgr_fsm_start_timer(int32_t seconds)
{
    instmgr_ports.timer_start(seconds);
}

extern "C" void instmgr_log_internal(char level, uint32_t console, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string text = swd::vformat(fmt, ap);
    va_end(ap);
    instmgr_ports.log(level, console, text.c_str());
}

extern "C" uint64_t instmgr_push_op_log_to_rps(instcomm_rp_sync_push_cb_t cb, void *ctx)
{
    return instmgr_ports.op_log_push(cb, ctx);
}
