// What the daemon says to a command client: a console line and the release
// (with or without a respawn of the client). The parts that answer a client
// (the console, the abort, the shows, the gate) call these and not the gate,
// so that none of them and the gate call each other.
#include "instmgr_daemon.h"
#include "instmgr_instcmd.h"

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
    return 0;
}

extern "C" void instmgr_release_cli_on_error(instmgr_client_handle_t *conn, const char *text, uint32_t respawn)
{
    if (instmgr_console_send(conn, text != nullptr ? text : "") != 0)
        INSTMGR_LOG("%s: ERROR! Failed to write to instcmd\n", __func__);
    instmgr_release_cli(conn, respawn);
}
