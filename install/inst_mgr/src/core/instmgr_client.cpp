// What the daemon says to a command client: a console line and the release
// (with or without a respawn of the client, which then carries a token), and
// who may come back after one. The parts that answer a client
// (the console, the abort, the shows, the gate) call these and not the gate,
// so that none of them and the gate call each other.
#include "core/instmgr_daemon.h"
#include "core/instmgr_instcmd.h"

#include "swd/format.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/random.h>

namespace
{
// Taken inside the console's lock by some callers: a lock of its own.
std::mutex g_reattach_mu;
struct Reattach {
    // The token of the last release to the background, until its client's
    // copy shows it or another operation starts ("" none).
    std::string token;
    // The user and process of the running (or last) operation's client.
    bool starter_known = false;
    uint32_t starter_uid = 0;
    uint32_t starter_pid = 0;
    // The operation's client went without a release: the lines kept for it
    // are its own. The lines of an operation that a daemon took over from
    // its earlier instance (or from the other route processor) are for
    // whichever client comes back, once.
    bool lost = false;
} g_reattach;

bool peer_cred(instmgr_client_handle_t *conn, uint32_t &uid, uint32_t &pid)
{
    int32_t authorised = 0;
    return instmgr_client_get_peer_cred(conn, &uid, &pid, &authorised) == 0;
}

// 128 random bits as hex; "" when the kernel gives none.
std::string new_token()
{
    unsigned char raw[16];
    size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return "";
        got += static_cast<size_t>(n);
    }
    std::string out;
    for (unsigned char c : raw)
        out += swd::format("%02x", c);
    return out;
}

// Compares in time independent of where the texts differ.
bool same_token(const std::string &a, const char *b)
{
    size_t n = std::strlen(b);
    if (a.empty() || n != a.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < n; ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}
} // namespace

void swd::instcmd_note_starter(instmgr_client_handle_t *conn)
{
    uint32_t uid = 0, pid = 0;
    bool known = conn != nullptr && peer_cred(conn, uid, pid);
    std::lock_guard lk(g_reattach_mu);
    g_reattach = Reattach{"", known, uid, pid, false};
}

void swd::instcmd_note_taken_over()
{
    std::lock_guard lk(g_reattach_mu);
    g_reattach = Reattach{"", false, 0, 0, true};
}

void swd::instcmd_note_client_lost()
{
    std::lock_guard lk(g_reattach_mu);
    g_reattach.lost = true;
}

bool swd::instcmd_may_reattach(instmgr_client_handle_t *conn, const char *token, bool op_running, bool lines_kept)
{
    uint32_t uid = 0, pid = 0;
    if (!peer_cred(conn, uid, pid))
        return false;
    std::lock_guard lk(g_reattach_mu);
    Reattach &r = g_reattach;
    if (token != nullptr && token[0] != '\0') {
        if (!same_token(r.token, token))
            return false;
        r.token.clear();
        return true;
    }
    if (op_running)
        return !r.starter_known || r.starter_uid == uid;
    if (!r.lost || !lines_kept || (r.starter_known && (r.starter_uid != uid || r.starter_pid != pid)))
        return false;
    r.lost = false;
    return true;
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
    // The token is in force before the release leaves: the client's copy may
    // come back before this call returns.
    std::string token = respawn != 0 ? new_token() : std::string();
    if (!token.empty()) {
        rec.token = token.data();
        rec.present[0] |= 0x2;
        std::lock_guard lk(g_reattach_mu);
        g_reattach.token = token;
    }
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
