// What the daemon says to a command client: a console line and the release
// (with or without a respawn of the client), and who may come back after one. The parts that answer a client
// (the console, the abort, the shows, the gate) call these and not the gate,
// so that none of them and the gate call each other.
#include "core/instmgr_daemon.h"
#include "core/instmgr_instcmd.h"

#include <mutex>

namespace
{
// Taken inside the console's lock by some callers: a lock of its own.
std::mutex g_reattach_mu;
struct Reattach {
    bool released = false; // a client was released to restart itself (until the next start)
    uint32_t released_uid = 0;
    bool starter_known = false; // the user of the running operation
    uint32_t starter_uid = 0;
} g_reattach;

bool peer_uid(instmgr_client_handle_t *conn, uint32_t &uid)
{
    uint32_t pid = 0;
    int32_t authorised = 0;
    return instmgr_client_get_peer_cred(conn, &uid, &pid, &authorised) == 0;
}
} // namespace

void swd::instcmd_note_starter(instmgr_client_handle_t *conn)
{
    uint32_t uid = 0;
    bool known = conn != nullptr && peer_uid(conn, uid);
    std::lock_guard lk(g_reattach_mu);
    g_reattach = Reattach{false, 0, known, uid};
}

bool swd::instcmd_may_reattach(instmgr_client_handle_t *conn, bool op_running, bool other_client_attached)
{
    uint32_t uid = 0;
    if (!peer_uid(conn, uid))
        return false;
    std::lock_guard lk(g_reattach_mu);
    Reattach &r = g_reattach;
    if (r.released && r.released_uid == uid) {
        r.released = false;
        return true;
    }
    return op_running && !other_client_attached && (!r.starter_known || r.starter_uid == uid);
}

extern "C" int instmgr_console_send(instmgr_client_handle_t *conn, const char *text)
{
    wirec_instcmd_console_message msg{};
    msg.text = const_cast<char *>(text);
    msg.present[0] = 0x1;
    return instmgr_instcmd_console_message(conn, &msg);
}

extern "C" uint64_t instmgr_release_cli(instmgr_client_handle_t *conn, uint32_t respawn)
{
    if (conn == nullptr) {
        INSTMGR_LOG("Client handle is NULL, returning\n");
        return 0;
    }
    wirec_instcmd_release rec{};
    rec.respawn = respawn != 0 ? 1 : 0;
    rec.present[0] = 0x1;
    if (int rc = instmgr_instcmd_release(conn, &rec); rc != 0) {
        INSTMGR_LOG("Failed to release swctl %p, rc=%d\n", static_cast<void *>(conn), rc);
        return INSTMGR_RC_FAILED;
    }
    INSTMGR_LOG("Released swctl, client %p\n", static_cast<void *>(conn));
    uint32_t uid = 0;
    if (respawn != 0 && peer_uid(conn, uid)) {
        std::lock_guard lk(g_reattach_mu);
        g_reattach.released = true;
        g_reattach.released_uid = uid;
    }
    return 0;
}

extern "C" void instmgr_release_cli_on_error(instmgr_client_handle_t *conn, const char *text, uint32_t respawn)
{
    if (instmgr_console_send(conn, text != nullptr ? text : "") != 0)
        INSTMGR_LOG("%s: ERROR! Failed to write to instcmd\n", __func__);
    instmgr_release_cli(conn, respawn);
}
