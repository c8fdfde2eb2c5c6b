// adminexec: runs one command line in the administration plane through its
// install manager's execute-command request, prints the command's output
// (or its error) and ends with status 0 for a successful command, 255 for
// every failure. Lines about the run go to the program's trace buffer.
//
// Without a connection (no plane, or a plane that refuses this user) or a
// reply within its limit, the program says so in one line on standard error
// and fails, instead of waiting for ever.
#include "platform.h"
#include "reactor.h"
#include "ringlog.h"
#include "swd/loop.hpp"
#include "tolv_instmgr.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace
{

constexpr int k_failed = 255;
// The limit of the whole run, on the time-stamp clock (scaled in tests).
constexpr uint64_t k_limit_s = 300;
constexpr const char *k_format_id = "5a0c6e1d93b74f28a1e0c47d2b9f8e36";

ringlog_handle_t g_trace = nullptr;
reactor_t *g_loop = nullptr;
tolv_instmgr_handle_t *g_handle = nullptr;
const char *g_cmd = nullptr;
uint32_t g_action = 0;

#define TRACE(...) ringlog_trace(g_trace, 0, RINGLOG_LEVEL_INFO, __VA_ARGS__)

[[noreturn]] void finish(int status)
{
    std::fflush(stdout);
    std::exit(status);
}

bool g_connected = false;
// The reason of the last failed connection attempt (an errno value).
uint32_t g_last_failure = 0;

void connect_cb(tolv_instmgr_handle_t *h, uint32_t status)
{
    if (status == EACCES) {
        // This user may not reach the plane, nor will it by trying again.
        TRACE("Connection to tolv_instmgr refused: %s\n", std::strerror(EACCES));
        std::fprintf(stderr, "adminexec: the administration plane refused the connection: %s\n", std::strerror(EACCES));
        finish(k_failed);
    }
    if (status != 0) {
        g_last_failure = status;
        return; // the client reconnects by itself
    }
    g_connected = true;
    wirec_tolv_sdr_execute_cmd_req req{};
    // The requester names only itself: its process id and "inst_reimage".
    req.hdr.requester_pid = static_cast<int32_t>(getpid());
    req.hdr.requester_name = const_cast<char *>("inst_reimage");
    WIREC_SET(&req.hdr, 6);
    WIREC_SET(&req.hdr, 7);
    WIREC_SET(&req, 1);
    TRACE("Input command %s\n", g_cmd);
    req.cmd = const_cast<char *>(g_cmd);
    WIREC_SET(&req, 2);
    TRACE("DEBUG: Action cmd [%d]\n", static_cast<int>(g_action));
    req.action = g_action;
    WIREC_SET(&req, 3);
    if (tolv_instmgr_sdr_execute_cmd(h, &req, nullptr) != 0) {
        TRACE("%s: Failed to send sdr_execute_cmd request to tolv_instmgr.\n", "inst_exec_sysadmin_connect_cb");
        finish(k_failed);
    }
    TRACE("%s:  sent sdr_execute_cmd request to tolv_instmgr.\n", "inst_exec_sysadmin_connect_cb");
}

void disconnect_cb(tolv_instmgr_handle_t *) {}

void reply_cb(tolv_instmgr_handle_t *h, const wirec_tolv_sdr_execute_cmd_reply *reply, uint32_t, uint32_t error, void *)
{
    TRACE("Received output of executed commmand from tolv_instmgr\n");
    if (error != 0) {
        TRACE("Received instmgr execute_cmd cb with error:%d\n", static_cast<int>(error));
        std::printf("%d\n", static_cast<int>(error));
        finish(k_failed);
    }
    if (h == nullptr || reply == nullptr) {
        TRACE("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        finish(0);
    }
    if (WIREC_HAS(reply, 2) && reply->errmsg != nullptr) {
        TRACE("Received instmgr execute cmd cb with error message \n");
        std::printf("%s\n", reply->errmsg);
        finish(k_failed);
    }
    TRACE("Received instmgr execute cmd cb with success:%d\n", 0);
    std::printf("%s\n", reply->output != nullptr ? reply->output : "");
    finish(0);
}

} // namespace

int main(int argc, char **argv)
{
    ringlog_set_process_name("adminexec");
    if (ringlog_open("main", 50000, 16, "adminexec_ringlog_dir", k_format_id, nullptr, &g_trace) != 0) {
        std::fprintf(stderr, "adminexec: Unable to open main ringlog\n");
        return k_failed;
    }
    TRACE("----adminexec: has been spawned,pid=%d----\n", static_cast<int>(getpid()));
    if (argc == 3) {
        g_cmd = argv[1];
        g_action = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    } else if (argc == 2) {
        g_cmd = argv[1];
    } else {
        TRACE("Error: There should be only one argument\n");
        return k_failed;
    }
    // Without the plane's address (a router configuration this user may
    // not read) no attempt can ever succeed: say why at once.
    errno = 0;
    const char *address = platform_get_admin_endpoint();
    if (address == nullptr || *address == '\0') {
        const char *why = std::strerror(errno != 0 ? errno : ENOENT);
        TRACE("No administration plane address: %s\n", why);
        std::fprintf(stderr, "adminexec: the administration plane's address is unknown: %s\n", why);
        return k_failed;
    }
    g_loop = reactor_create("inst_exec_sysadm", 0);
    if (g_loop == nullptr) {
        TRACE("Unable to instantiate server reactor\n");
        return k_failed;
    }
    if (tolv_instmgr_handle_create(&g_handle, g_loop, 0) != 0 || g_handle == nullptr) {
        TRACE("Unable to create instmgr hdl\n");
        return k_failed;
    }
    tolv_instmgr_set_connect_callback(g_handle, connect_cb);
    tolv_instmgr_set_disconnect_callback(g_handle, disconnect_cb);
    tolv_instmgr_set_sdr_execute_cmd_reply_callback(g_handle, reply_cb);
    if (tolv_instmgr_connect(g_handle, 0) != 0) {
        TRACE("Failed to connect tolv instmgr \n");
        return k_failed;
    }
    swd::TimerTree timers;
    swd::TimerLeaf limit;
    if (timers.attach(g_loop) == 0)
        limit = swd::TimerLeaf(timers, [] {
            TRACE("No answer within %u seconds\n", static_cast<unsigned>(k_limit_s));
            if (g_connected || g_last_failure == 0)
                std::fprintf(stderr, "adminexec: %s within %u seconds\n",
                             g_connected ? "no answer from the administration plane"
                                         : "no connection to the administration plane",
                             static_cast<unsigned>(k_limit_s));
            else
                std::fprintf(stderr, "adminexec: no connection to the administration plane within %u seconds: %s\n",
                             static_cast<unsigned>(k_limit_s), std::strerror(static_cast<int>(g_last_failure)));
            finish(k_failed);
        });
    if (!limit.valid() || limit.start(k_limit_s * 1000000000ULL) != 0) {
        TRACE("Unable to start the time limit\n");
        return k_failed;
    }
    reactor_block(g_loop);
    tolv_instmgr_handle_destroy(g_handle);
    reactor_destroy(g_loop);
    TRACE("Process exits, cleaning up\n");
    return 0;
}
