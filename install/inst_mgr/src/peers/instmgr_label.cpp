// The software label update on SIGHUP. The signal handler only records the
// signal (a byte on a self-pipe); the reactor thread reads the label file and
// sends the label to the administration plane, once per signal.
#include "core/instmgr_daemon.h"

#include "inst_safety.h"
#include "instcomm_file.h"
#include "noderoot.h"
#include "tolv_instmgr.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace
{
constexpr const char *k_label_file = "/tmp/label-info.txt";
int sighup_pipe[2] = {-1, -1};

void record_sighup(int)
{
    int saved = errno;
    char one = 1;
    [[maybe_unused]] ssize_t w = ::write(sighup_pipe[1], &one, 1);
    errno = saved;
}

void sighup_readable(int fd, uint32_t, void *)
{
    char buf[64];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        for (ssize_t i = 0; i < n; ++i)
            signal_usr1_handler();
}
} // namespace

extern "C" void signal_usr1_handler(void)
{
    INSTMGR_LOG("INFO: sig_instmgr - Received SIGHUP\n");
    if (!inst_marker_exists(k_label_file)) {
        INSTMGR_LOG("%s : File not present. Returning\n", k_label_file);
        return;
    }
    char label[128] = {0};
    // The file is read where the marker rule found it: under the node root.
    if (instcomm_get_token_from_file(swd::root_path(k_label_file).c_str(), "Label", ':', label, sizeof label) != 0) {
        INSTMGR_LOG("Could not get the token from file(%s)\n", k_label_file);
        return;
    }
    INSTMGR_LOG("INFO: New label = %s\n", label);
    wirec_tolv_sdr_update_label_info_req req{};
    req.label = label;
    WIREC_SET(&req, 1);
    if (uint64_t rc = tolv_instmgr_sdr_update_label_info(gl.tolv_instmgr_hdl, &req); rc != 0)
        INSTMGR_LOG("%s: Failed to send update_label_info request to tolv_instagt, rc=%ld\n", "signal_usr1_handler",
                    static_cast<long>(rc));
    else
        INSTMGR_LOG("%s: Sent update_label_info request to tolv_instagt\n", "signal_usr1_handler");
}

extern "C" int instmgr_sighup_install(void)
{
    if (sighup_pipe[0] < 0 && ::pipe2(sighup_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
        return -1;
    struct sigaction sa {
    };
    sa.sa_handler = record_sighup;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return ::sigaction(SIGHUP, &sa, nullptr);
}

extern "C" int instmgr_sighup_attach(reactor_t *loop)
{
    if (sighup_pipe[0] < 0)
        return -1;
    return reactor_attach_fd(loop, sighup_pipe[0], 0, sighup_readable, REACTOR_EV_READ, 0, nullptr, 0);
}
