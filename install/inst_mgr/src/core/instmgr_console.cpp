// The console of the attached command client: log lines the operation shows
// to the user go to the client while an operation runs, else into the
// offline buffer that a client reconnecting after a respawn receives. The
// console is the log's sink: it gives itself to the log when the program is
// loaded, so the log never calls the command-client side, which calls the
// log.
#include "core/instmgr_console.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_instcmd.h"
#include "core/instmgr_log.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace
{

// The text unchanged to the attached client, if any; nothing is buffered.
void send_text(const char *text)
{
    int rc = 0;
    {
        std::lock_guard lk(swd::instcmd_mutex);
        if (gl.instcmd_hdl == nullptr)
            return;
        rc = instmgr_console_send(gl.instcmd_hdl, text);
    }
    if (rc != 0)
        INSTMGR_LOG("ERROR! %s failed to send console message: crc=%d\n", "instmgr_log_append_internal", rc);
}

const instmgr_console_sink k_console = {instmgr_log_to_console, send_text};
[[maybe_unused]] const bool k_given = (instmgr_log_set_console(&k_console), true);

} // namespace

extern "C" void instmgr_log_to_console(const char *text)
{
    if (text == nullptr)
        return;
    std::unique_lock lk(swd::instcmd_mutex);
    if (gl.op_in_progress != 0 && gl.instcmd_hdl != nullptr) {
        int rc = instmgr_console_send(gl.instcmd_hdl, text);
        lk.unlock();
        if (rc != 0)
            INSTMGR_LOG("Failed to send console message: crc=%d\n", rc);
        return;
    }
    instmgr_offline_buf_t &buf = instmgr_offline_buf;
    if (buf.count >= INSTMGR_OFFLINE_BUF_MAX) {
        lk.unlock();
        INSTMGR_LOG("Failed to enqueue log to instcmd offline buffer, Max messages enqueued\n");
        return;
    }
    char *copy = strdup(text);
    if (copy == nullptr) {
        lk.unlock();
        INSTMGR_LOG("Failed to alloc memory, for enqueueing log\n");
        return;
    }
    buf.lines[buf.count++] = copy;
}

extern "C" void instmgr_log_flush_buffer_to_instcmd(void)
{
    std::vector<int> failed;
    {
        std::lock_guard lk(swd::instcmd_mutex);
        instmgr_offline_buf_t &buf = instmgr_offline_buf;
        INSTMGR_LOG("Transfering %d logs from buffer to swctl\n", static_cast<int>(buf.count));
        for (uint32_t i = 0; i < buf.count; ++i) {
            int rc = instmgr_console_send(gl.instcmd_hdl, buf.lines[i]);
            if (rc != 0)
                failed.push_back(rc);
            std::free(buf.lines[i]);
            buf.lines[i] = nullptr;
        }
        buf.count = 0;
    }
    for (int rc : failed)
        INSTMGR_LOG("Failed to send queued log to swctl, rc=%d\n", rc);
}

extern "C" uint32_t instmgr_log_offline_count(void)
{
    std::lock_guard lk(swd::instcmd_mutex);
    return instmgr_offline_buf.count;
}

extern "C" void instmgr_log_clear_offline_buffer(void)
{
    std::lock_guard lk(swd::instcmd_mutex);
    instmgr_offline_buf_t &buf = instmgr_offline_buf;
    for (uint32_t i = 0; i < buf.count; ++i) {
        std::free(buf.lines[i]);
        buf.lines[i] = nullptr;
    }
    buf.count = 0;
    // The lines dropped end the console they were written to: a line one of
    // them left open is not ended on the next operation's console.
    instmgr_log_console_restart();
}
