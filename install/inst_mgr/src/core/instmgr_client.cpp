// What the daemon says to a command client: a console line and the release
// (with or without a respawn of the client, which then carries a token), and
// who may come back after one. The parts that answer a client
// (the console, the abort, the shows, the gate) call these and not the gate,
// so that none of them and the gate call each other.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_instcmd.h"
#include "core/instmgr_log.h"

#include "noderoot.h"
#include "swd/files.hpp"
#include "swd/format.hpp"
#include "swd/loop.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <openssl/evp.h>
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
    // The digest of the token an earlier instance (of this daemon, or of the
    // other route processor's) gave the copy of the operation taken over, as
    // that instance left it in the install database ("" none). The copy,
    // which comes back here once its daemon went, shows the token.
    std::string digest;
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

// The token's SHA-256 as hex ("" when it cannot be taken): what the install
// database keeps of it, so that the file holds nothing a client could show.
std::string token_digest(const std::string &token)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(token.data(), token.size(), md, &len, EVP_sha256(), nullptr) != 1)
        return "";
    std::string out;
    for (unsigned int i = 0; i < len; ++i)
        out += swd::format("%02x", md[i]);
    return out;
}

// The token of a release to the background outlives this instance: a file of
// the install database, "<operation id> <digest>", pushed to the other route
// processors, from which a daemon that takes the operation over (this one
// restarted, or the other after a failover) knows the copy that comes back.
constexpr const char *k_digest_file = "/var/log/install/instdb/reattach_digest";
constexpr const char *k_digest_name = "reattach_digest";
constexpr size_t k_digest_file_max = 128;

// Set while the file written last has not been pushed.
std::atomic<bool> g_digest_unpushed{false};

void keep_digest(uint32_t op_id, const std::string &token)
{
    const std::string digest = token_digest(token);
    if (digest.empty())
        return;
    const std::string path = swd::root_path(k_digest_file);
    if (int e = swd::atomic_write_file(path, swd::format("%u %s\n", op_id, digest.c_str()), 0600); e != 0) {
        INSTMGR_LOG("ERROR! %s failed to write %s: %d(%s)\n", __func__, path.c_str(), e, std::strerror(e));
        return;
    }
    g_digest_unpushed = true;
    // The release is given under the command-client lock, which no push may
    // run under: the caller that holds it pushes once it let it go
    // (instcmd_push_reattach_digest), or else the reactor does.
    if (gl.reactor_loop != nullptr && swd::post(gl.reactor_loop, [] { swd::instcmd_push_reattach_digest(); }) != 0)
        INSTMGR_LOG("Failed request to push %s\n", k_digest_name);
}

// The digest kept for operation `op_id` ("" none).
std::string digest_kept_for(uint32_t op_id)
{
    std::string text;
    if (op_id == 0 || swd::read_state_file(swd::root_path(k_digest_file), k_digest_file_max, &text) != 0)
        return "";
    unsigned id = 0;
    char hex[65] = {};
    if (std::sscanf(text.c_str(), "%u %64[0-9a-f]", &id, hex) != 2 || id != op_id || std::strlen(hex) != 64)
        return "";
    return hex;
}

// The digest kept for the operation whose id the id file holds ("" none).
std::string kept_digest()
{
    uint32_t current = 0;
    if (instmgr_get_current_operation_id(&current) != 0)
        return "";
    return digest_kept_for(current);
}

// The client (user and process) that started an operation outlives the
// daemon that took the start: a file of the install database, "<operation
// id> <uid> <pid>", pushed to the other route processors, from which any
// daemon that is primary once the operation ended knows the client that
// comes back for its end.
constexpr const char *k_client_file = "/var/log/install/instdb/operation_client";
constexpr const char *k_client_name = "operation_client";

void push_instdb(const char *name)
{
    if (uint64_t rc = swd::push_instdb_file(name, nullptr, nullptr); rc != 0)
        INSTMGR_LOG("Failed request to push %s, rc=0x%lx\n", name, static_cast<unsigned long>(rc));
}

// Whether the client file names operation `op_id` and that user and process.
bool client_kept_for(uint32_t op_id, uint32_t uid, uint32_t pid)
{
    std::string text;
    if (op_id == 0 || swd::read_state_file(swd::root_path(k_client_file), k_digest_file_max, &text) != 0)
        return false;
    unsigned id = 0, u = 0, p = 0;
    return std::sscanf(text.c_str(), "%u %u %u", &id, &u, &p) == 3 && id == op_id && u == uid && p == pid;
}
} // namespace

void swd::instcmd_note_starter(instmgr_client_handle_t *conn)
{
    uint32_t uid = 0, pid = 0;
    bool known = conn != nullptr && peer_cred(conn, uid, pid);
    std::lock_guard lk(g_reattach_mu);
    g_reattach = Reattach{"", "", known, uid, pid, false};
}

void swd::instcmd_note_taken_over()
{
    std::string digest = kept_digest();
    // An operation that went to the background stays there: its resumed
    // steps do not let its copy, come back, go a second time.
    if (!digest.empty() && gl.fctx != nullptr)
        gl.fctx->in_background = 1;
    std::lock_guard lk(g_reattach_mu);
    g_reattach = Reattach{"", std::move(digest), false, 0, 0, true};
}

void swd::instcmd_note_client_lost()
{
    std::lock_guard lk(g_reattach_mu);
    g_reattach.lost = true;
}

void swd::instcmd_push_reattach_digest()
{
    if (!g_digest_unpushed.exchange(false))
        return;
    push_instdb(k_digest_name);
}

void swd::instcmd_keep_starter(uint32_t op_id)
{
    uint32_t uid = 0, pid = 0;
    {
        std::lock_guard lk(g_reattach_mu);
        if (!g_reattach.starter_known)
            return;
        uid = g_reattach.starter_uid;
        pid = g_reattach.starter_pid;
    }
    const std::string path = swd::root_path(k_client_file);
    if (int e = swd::atomic_write_file(path, swd::format("%u %u %u\n", op_id, uid, pid), 0600); e != 0) {
        INSTMGR_LOG("ERROR! %s failed to write %s: %d(%s)\n", __func__, path.c_str(), e, std::strerror(e));
        return;
    }
    push_instdb(k_client_name);
}

bool swd::instcmd_is_ended_ops_client(instmgr_client_handle_t *conn, const char *token, uint32_t op_id)
{
    uint32_t uid = 0, pid = 0;
    if (!peer_cred(conn, uid, pid))
        return false;
    const std::string digest = digest_kept_for(op_id);
    // The end of an operation that had gone to the background is its
    // copy's, which shows the token; a client without one is the process
    // that started it.
    if (token != nullptr && token[0] != '\0')
        return same_token(digest, token_digest(token).c_str());
    return digest.empty() && client_kept_for(op_id, uid, pid);
}

bool swd::instcmd_may_reattach(instmgr_client_handle_t *conn, const char *token, bool op_running, bool lines_kept)
{
    uint32_t uid = 0, pid = 0;
    if (!peer_cred(conn, uid, pid))
        return false;
    std::lock_guard lk(g_reattach_mu);
    Reattach &r = g_reattach;
    if (token != nullptr && token[0] != '\0') {
        if (same_token(r.token, token)) {
            r.token.clear();
            return true;
        }
        if (r.token.empty() && same_token(r.digest, token_digest(token).c_str())) {
            r.digest.clear();
            return true;
        }
        return false;
    }
    if (op_running)
        return !r.starter_known || r.starter_uid == uid;
    // The end of an operation taken over that had gone to the background is
    // its copy's, which shows the token.
    if (!r.lost || !lines_kept || !r.digest.empty() ||
        (r.starter_known && (r.starter_uid != uid || r.starter_pid != pid)))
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
        {
            std::lock_guard lk(g_reattach_mu);
            g_reattach.token = token;
        }
        keep_digest(gl.operation_id, token);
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
