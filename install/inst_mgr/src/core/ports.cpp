// The daemon's doors to the outside: the table in use and the daemon's own
// names for those calls, which go through it. The table holds safe entries
// (nothing leaves, every call fails, the log goes to standard error) until
// the production ones are set (ports_production.cpp), so that the parts that
// log or send through the table and the parts that are its production entries
// do not call each other in a circle.
#include "core/ports.h"

#include "core/instmgr_daemon.h"
#include "swd/format.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
uint64_t no_agent_send(const void *, uint64_t, uint32_t, uint32_t, const uint32_t *, uint32_t, struct reactor *,
                       pkgdist_ctrl_mc_status_cb_t, void *)
{
    return INSTMGR_RC_FAILED;
}

uint64_t no_agent_nodes(uint32_t, uint32_t **ips)
{
    if (ips != nullptr)
        *ips = nullptr;
    return 0;
}

uint64_t no_node_name(uint32_t, char *buf, size_t len)
{
    if (buf != nullptr && len > 0)
        buf[0] = '\0';
    return INSTMGR_RC_FAILED;
}

int32_t no_plane_queue(instcm_evt *, instcm_cxt *, instcm_cb_t, uint32_t)
{
    return -1;
}

uint64_t no_rp_push(char **, uint32_t, uint32_t, uint32_t, uint32_t, instcomm_rp_sync_push_cb_t, void *)
{
    return INSTMGR_RC_FAILED;
}

uint64_t no_op_log_push(instcomm_rp_sync_push_cb_t, void *)
{
    return INSTMGR_RC_FAILED;
}

void no_timer_start(int32_t) {}

void no_timer_stop() {}

int32_t no_post(const char *, int, instmgr_fsm_poster_t, uint32_t)
{
    return -1;
}

void stderr_log(char level, uint32_t, const char *text)
{
    std::fprintf(stderr, "%c %s", level, text);
}

void flush_exit(int status)
{
    std::fflush(nullptr);
    std::_Exit(status);
}
} // namespace

extern "C" {
// Constant-initialised, so that the entries hold before any code of the
// process runs.
instmgr_ports_t instmgr_ports = {no_agent_send, no_agent_nodes, no_node_name,   no_plane_queue,
                                 no_rp_push,    no_op_log_push, no_timer_start, no_timer_stop,
                                 no_post,       stderr_log,     flush_exit};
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
