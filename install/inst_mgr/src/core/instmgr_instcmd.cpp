// The command-client server callbacks of the daemon: the gates of an
// operation start, the answers to questions, status lines of other
// processes, connection events, the release of a client and the start of
// the server. Every callback runs on the service thread.
#include "core/instmgr_instcmd.h"

#include "core/instmgr_console.h"
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_hooks.h"
#include "core/instmgr_log.h"
#include "core/instmgr_op_kinds.h"
#include "instcomm_arch.h"
#include "platform.h"
#include "swd/clock.hpp"
#include "swd/format.hpp"
#include "tstamp.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace
{

constexpr uint64_t k_second_ns = 1000000000ULL;
constexpr const char *k_default_error = "Install manager hit an error while processing this command.\n";
constexpr const char *k_no_operation = "no install operation in progress\n";
constexpr const char *k_reload_in_progress = "a system reload is in progress\n";
// How long an announced reload keeps operations off: past it the reload is
// taken as one that did not happen.
constexpr uint64_t k_reload_wait_ns = 600 * k_second_ns;

// Set while the operation-start callback runs an entry point on this
// thread, and when that entry's pre-start abort showed the client its text.
thread_local bool t_in_start_entry = false;
thread_local bool t_start_text_shown = false;

uint32_t load(const uint32_t &flag)
{
    return __atomic_load_n(&flag, __ATOMIC_ACQUIRE);
}

bool word_is(const wirec_instcmd_install_operation_start &req, uint32_t i, std::string_view w)
{
    return i < req.argc && req.argv[i] != nullptr && w == req.argv[i];
}

bool last_is(const wirec_instcmd_install_operation_start &req, std::string_view w)
{
    return req.argc > 0 && word_is(req, req.argc - 1, w);
}

// The refusal of an operation start: one console message and a release
// (the release alone when the client was shown the text already).
// A client attached before the refusal (an entry point that made a record
// and then refused) may have been let go already by that record's end on the
// reactor: it is not released twice.
void refuse(instmgr_client_handle_t *conn, std::string text, bool text_shown = false, bool attached = false)
{
    if (text.empty())
        text = k_default_error;
    if (conn == nullptr)
        return;
    if (!text_shown) {
        INSTMGR_LOG("Sending error message \"%s\" to CLI\n", text.c_str());
        if (int rc = instmgr_console_send(conn, text.c_str()); rc != 0)
            INSTMGR_LOG("ERROR! %s failed to send console message: crc=%d\n", __func__, rc);
    }
    // The client leaves with this release: a record made before the refusal
    // ends on the reactor later and must neither release it again nor use
    // the handle once its client has gone.
    std::lock_guard lk(swd::instcmd_mutex);
    if (gl.instcmd_hdl == conn) {
        gl.instcmd_hdl = nullptr;
    } else if (attached) {
        INSTMGR_LOG("Refused client was released by its record's end already\n");
        return;
    }
    instmgr_release_cli(conn, 0);
}

// Replaces the attached client; returns the one it replaced.
instmgr_client_handle_t *attach(instmgr_client_handle_t *conn)
{
    std::lock_guard lk(swd::instcmd_mutex);
    instmgr_client_handle_t *old = gl.instcmd_hdl;
    gl.instcmd_hdl = conn;
    return old;
}

// Woken when going active has dealt with what an earlier instance left.
std::mutex g_leftovers_mu;
std::condition_variable g_leftovers_cv;

// Waits (up to 10 s) for a restarted daemon's checkpoint to be read: the
// operation it resumes is known only then. Going active may also find the
// checkpoint not to be taken up (one of an earlier life or of an operation
// that ended, one the other route processor's file list took away, a first
// spawn's): it is done with the checkpoint once it has dealt with what the
// earlier instance left, and the wait ends there rather than run out.
void wait_for_checkpoint()
{
    if (load(gl.chkpt_file_exist) == 0)
        return;
    INSTMGR_LOG("Waiting for checkpoint file to be read...\n");
    auto dealt_with = [] { return load(gl.went_active) != 0 && load(gl.leftovers_done) != 0; };
    {
        std::unique_lock lk(g_leftovers_mu);
        swd::clock_wait_for(lk, g_leftovers_cv, 10 * k_second_ns, [&] {
            return load(gl.chkpt_read_done) != 0 || load(gl.chkpt_file_exist) == 0 || dealt_with();
        });
    }
    const bool cleared = load(gl.chkpt_file_exist) == 0;
    gl.chkpt_file_exist = 0;
    if (load(gl.chkpt_read_done) != 0) {
        INSTMGR_LOG("Completed reading checkpoint file.\n");
        gl.chkpt_read_done = 0;
    } else if (dealt_with()) {
        INSTMGR_LOG("Checkpoint file not taken up; no operation resumes from it.\n");
    } else if (!cleared) {
        INSTMGR_LOG("Checkpoint file read timed-out. Will be continuing without checkpoint data.\n");
    }
}

// Waits (up to 10 s) until going active has dealt with what an earlier
// instance left: an operation it resumes, or the end it wrote for one cut
// off, is known only then. The request goes on as soon as it is: a client
// that comes back for that end is served before the daemon may go again.
void wait_for_leftovers()
{
    auto left = [] { return load(gl.went_active) != 0 && load(gl.leftovers_done) == 0; };
    if (!left())
        return;
    INSTMGR_LOG("Waiting for what the earlier instance left to be dealt with...\n");
    std::unique_lock lk(g_leftovers_mu);
    swd::clock_wait_for(lk, g_leftovers_cv, 10 * k_second_ns, [&] { return !left(); });
}

// The client of the last operation, which ended while no daemon held it (the
// daemon that wrote the end, or kept it, went before the client came back),
// is told the end that the operation's log holds and let go. True when it
// was.
bool tell_logged_end(instmgr_client_handle_t *conn, const char *token)
{
    uint32_t id = 0;
    if (load(gl.op_in_progress) != 0 || instmgr_get_current_operation_id(&id) != 0 || id == 0)
        return false;
    const std::vector<std::string> end = swd::op_log_end_lines(id);
    if (end.empty() || !swd::instcmd_is_ended_ops_client(conn, token, id))
        return false;
    INSTMGR_LOG("Reconnect request of operation %u's client: telling it the end its log holds\n", id);
    for (const std::string &line : end)
        if (int rc = instmgr_console_send(conn, line.c_str()); rc != 0)
            INSTMGR_LOG("ERROR! %s failed to send console message: crc=%d\n", __func__, rc);
    {
        std::lock_guard lk(swd::instcmd_mutex);
        if (gl.instcmd_hdl == conn)
            gl.instcmd_hdl = nullptr;
    }
    instmgr_release_cli(conn, 0);
    return true;
}

// A command client that restarted itself during an operation, or lost its
// connection, takes the console back with the lines of its operation
// buffered meanwhile; once the operation ended it is let go after them. Any
// other (a start lost before the daemon took it, a client of an operation
// that is not there, a token that is not the last release's) is told so and
// released: it must not take another operation's lines, or nothing, for its
// own.
void reconnect(instmgr_client_handle_t *conn, const char *token)
{
    INSTMGR_LOG("Received reconnect request from swctl\n");
    if (!swd::instcmd_may_reattach(conn, token, load(gl.op_in_progress) != 0, instmgr_log_offline_count() != 0)) {
        if (tell_logged_end(conn, token))
            return;
        INSTMGR_LOG("Reconnect request of a client without an install operation refused\n");
        refuse(conn, k_no_operation);
        return;
    }
    if (instmgr_client_handle_t *old = attach(conn); old != nullptr && old != conn) {
        INSTMGR_LOG("Error, rxd connection from respawned swctl but still attached one swctl\n");
        // The client that comes back takes the console: the one it replaces
        // is let go rather than left waiting for a release.
        instmgr_release_cli(old, 0);
    }
    instmgr_log_flush_buffer_to_instcmd();
    // Nothing releases a client of an operation that has ended (whether or
    // not it was synchronous) but this.
    if (load(gl.op_in_progress) == 0) {
        {
            std::lock_guard lk(swd::instcmd_mutex);
            if (gl.instcmd_hdl == conn)
                gl.instcmd_hdl = nullptr;
        }
        instmgr_release_cli(conn, 0);
    }
}

// Records the client of a command-client show.
void set_show_client(instmgr_client_handle_t *conn)
{
    std::lock_guard lk(swd::instcmd_mutex);
    if (gl.show_instcmd_hdl != nullptr)
        INSTMGR_LOG("Info: Last show operation wasn't cleaned up properly\n");
    gl.show_instcmd_hdl = conn;
}

// The ISSU gate: true when the command may go on, else false with the
// refusal text (empty: the default one).
bool issu_gate(const wirec_instcmd_install_operation_start &req, std::string &text)
{
    const int op = static_cast<int>(gl.operation_id);
    if (gl.issu_role == 2) {
        INSTMGR_LOG("Error: %s Install action command received in secondary VM %d\n", __func__, op);
        text = swd::format("Could not start this install operation from this VM. Please wait for operation %d to "
                           "complete or execute command from primary VM\n",
                           op);
        return false;
    }
    if (gl.issu_role == 3) {
        INSTMGR_LOG("Error: %s Install action command received in tertiary VM %d\n", __func__, op);
        text = "Please execute command from primary VM\n";
        return false;
    }
    uint32_t rack = 0, slot = 0, inst = 0, issu_id = 0;
    if (uint64_t rc = nodeid_extract_fields(req.node_id, &rack, &slot, &inst); rc != 0) {
        INSTMGR_LOG("ERROR! %s failed extract instance from nodeid %d, rc=%ld\n", __func__,
                    static_cast<int>(req.node_id), static_cast<long>(rc));
        return false;
    }
    // The VM byte of the client's node id is its ISSU id, as for gl.issu_id.
    if (uint64_t rc = nodeid_extract_vm_inst_fields(req.node_id, &issu_id); rc != 0) {
        INSTMGR_LOG("ERROR! %s failed extract issu_id from instance %d, rc=%ld\n", __func__, static_cast<int>(inst),
                    static_cast<long>(rc));
        return false;
    }
    if (issu_id != gl.issu_id) {
        INSTMGR_LOG("Error: %s Install action command sent from non-primary VM\n", __func__);
        text = "Please execute command from primary VM\n";
        return false;
    }
    return true;
}

// Waits up to three times 2 s for the running operation to end; false and
// the refusal text when it still runs.
bool single_operation_gate(std::string &text)
{
    if (load(gl.op_in_progress) == 0)
        return true;
    for (int k = 1; k <= 3; ++k) {
        INSTMGR_LOG("INFO: operation flag is not yet unset. retry(%d)\n", k);
        swd::clock_sleep(2 * k_second_ns);
        if (load(gl.op_in_progress) == 0) {
            if (k < 3)
                INSTMGR_LOG("INFO: op_in_progress flag was free on %d attempt\n", k + 1);
            return true;
        }
    }
    if (gl.fctx != nullptr && gl.fctx->has_fsm_lock != 0) {
        INSTMGR_LOG("Error: %s there is already an active install operation %d\n", __func__,
                    static_cast<int>(gl.operation_id));
        text = swd::format("Could not start this install operation. Install operation %d is still in progress\n",
                           static_cast<int>(gl.operation_id));
    } else {
        INSTMGR_LOG("Error: %s there is already a pending install operation\n", __func__);
        text = "Could not start this install operation. Another install operation is pending to be started\n";
    }
    return false;
}

// True while a reload announced by the last operation's end has not
// happened (the daemon goes with it).
bool reload_pending()
{
    uint64_t at = __atomic_load_n(&gl.reload_announced_ns, __ATOMIC_ACQUIRE);
    return at != 0 && tstamp_get_stamp_fast() - at < k_reload_wait_ns;
}

// Takes the last word off the request (the words stay the library's).
void drop_last(wirec_instcmd_install_operation_start &req)
{
    req.argc--;
}

void log_sender(instmgr_client_handle_t *conn, const wirec_instcmd_install_operation_start *req)
{
    uint32_t uid = 0, pid = 0;
    int32_t authorised = 0;
    const char *user = req != nullptr && (req->present[0] & 0x1) != 0 && req->user_name ? req->user_name : "";
    if (instmgr_client_get_peer_cred(conn, &uid, &pid, &authorised) == 0)
        INSTMGR_LOG("Operation start from user \"%s\": authenticated uid=%u pid=%u authorised=%d\n", user, uid, pid,
                    authorised);
    else
        INSTMGR_LOG("Operation start from user \"%s\": no credentials on the connection\n", user);
}

} // namespace

void swd::instcmd_note_start_text_shown()
{
    if (t_in_start_entry)
        t_start_text_shown = true;
}

extern "C" void instmgr_note_leftovers_done(void)
{
    {
        std::lock_guard lk(g_leftovers_mu);
        __atomic_store_n(&gl.leftovers_done, 1, __ATOMIC_RELEASE);
    }
    g_leftovers_cv.notify_all();
}

extern "C" void instmgr_note_reload_announced(void)
{
    uint64_t now = tstamp_get_stamp_fast();
    __atomic_store_n(&gl.reload_announced_ns, now != 0 ? now : 1, __ATOMIC_RELEASE);
}

extern "C" uint64_t instmgr_server_start(void)
{
    msgchan_attr_t attrs[2]{};
    attrs[0].presence = MSGCHAN_ATTR_KEY | MSGCHAN_ATTR_IVAL;
    attrs[0].key = 1;
    attrs[0].ival = 1;
    attrs[1].presence = MSGCHAN_ATTR_KEY | MSGCHAN_ATTR_IVAL;
    attrs[1].key = 2;
    attrs[1].ival = gl.issu_role;
    msgchan_bind_rec_t rec{};
    rec.endpoint.presence = MSGCHAN_EP_IPV4;
    rec.endpoint.ipv4 = gl.my_ip;
    rec.value = 2;
    rec.attr_count = 2;
    rec.attrs = attrs;
    if (int rc = instmgr_server_activate(gl.server_hdl, &rec); rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to bind instmgr server:%ld\n", __func__, static_cast<long>(rc));
        return static_cast<uint64_t>(static_cast<int64_t>(rc));
    }
    INSTMGR_LOG("Instmgr server started\n");
    gl.server_started = 1;
    return 0;
}

extern "C" void instmgr_instcmd_operation_start_cb(instmgr_client_handle_t *conn,
                                                   const wirec_instcmd_install_operation_start *rec)
{
    INSTMGR_LOG("Received instcmd operation start request\n");
    INSTMGR_LOG("%s: issu_op: %d. issu_role: %d\n", __func__, static_cast<int>(gl.issu_op),
                static_cast<int>(gl.issu_role));
    log_sender(conn, rec);
    if (rec == nullptr) {
        refuse(conn, "");
        return;
    }
    // A working copy whose word count the gates shorten; the words stay the
    // library's record's.
    wirec_instcmd_install_operation_start req = *rec;
    if (req.argv == nullptr)
        req.argc = 0;
    // The server answers as soon as the daemon goes active, before what its
    // earlier instance left is dealt with: an operation it resumes, or the
    // end and the plane's lock of one cut off, are known only then. Neither
    // a new start nor a client coming back may be judged before.
    wait_for_checkpoint();
    wait_for_leftovers();
    if (req.respawned != 0) {
        reconnect(conn, (req.present[0] & 0x10) != 0 ? req.token : nullptr);
        return;
    }
    if (req.argc < 2) {
        INSTMGR_LOG("ERROR! %s Invalid number of command parameters: argc=%d\n", __func__, static_cast<int>(req.argc));
        refuse(conn, "");
        return;
    }
    if (req.argc >= 3 && word_is(req, 0, "show") && word_is(req, 1, "install")) {
        if (word_is(req, 2, "repository")) {
            set_show_client(conn);
            instmgr_hooks.show_install_repository(conn, req.argc == 4 && word_is(req, 3, "all") ? 1 : 0);
            return;
        }
        if (word_is(req, 2, "inactive")) {
            set_show_client(conn);
            instmgr_hooks.show_install_inactive(conn);
            return;
        }
    }
    if (!word_is(req, 0, "install")) {
        INSTMGR_LOG("ERROR! %s unexpected argv[0]:%s\n", __func__, req.argv[0] ? req.argv[0] : "");
        refuse(conn, "");
        return;
    }
    std::string text;
    if (gl.issu_op != 0 && !issu_gate(req, text)) {
        refuse(conn, text);
        return;
    }
    if (word_is(req, 1, "abort")) {
        uint64_t rc = instmgr_hooks.abort_current_operation(conn, &req);
        if (rc == 0)
            return;
        INSTMGR_LOG("ERROR! %s install abort failed:%ld\n", __func__, static_cast<long>(rc));
        refuse(conn, "");
        return;
    }
    if (gl.issu_op != 0) {
        attach(conn);
        if (instmgr_hooks.issu_cmd_pass_through(&req, 0) != 0)
            return;
        INSTMGR_LOG("Error: %s ISSU operation %d is in progress. ", __func__, static_cast<int>(gl.operation_id));
        refuse(conn, swd::format("Could not start this install operation. ISSU operation %d is in progress.\n",
                                 static_cast<int>(gl.operation_id)));
        return;
    }
    if (!single_operation_gate(text)) {
        refuse(conn, text);
        return;
    }
    // Checked once the gate let the last operation end: its end announces
    // the reload before it lets the daemon go idle.
    if (reload_pending()) {
        INSTMGR_LOG("Error: %s a system reload is in progress\n", __func__);
        refuse(conn, k_reload_in_progress);
        return;
    }
    if (instmgr_client_handle_t *old = attach(conn); old != nullptr && old != conn)
        instmgr_release_cli(old, 0);
    swd::instcmd_note_starter(conn);
    // The add's "nooptim" is its last word before "synchronous" (or after
    // it, the order taken before): never one of its file names.
    auto take_nooptim = [&req] {
        if (word_is(req, 1, "add") && last_is(req, "nooptim")) {
            gl.no_optim_add = 1;
            INSTMGR_LOG("NO OPTIM Add flag is set from install add CLI\n");
            drop_last(req);
        }
    };
    take_nooptim();
    const char *platform = instcomm_platform_get_name();
    INSTMGR_LOG("platform name =%s\n", platform != nullptr ? platform : "");
    if (platform == nullptr || (std::strcmp(platform, "zibjor") != 0 && std::strcmp(platform, "quilvane") != 0)) {
        gl.no_optim_add = 1;
        INSTMGR_LOG("NO OPTIM Add flag is set by default for this platform %s\n", platform != nullptr ? platform : "");
    }
    if (last_is(req, "synchronous")) {
        gl.sync_op = 1;
        drop_last(req);
        INSTMGR_LOG("Set gl.sync_op flag and removed 'synchronous' argument\n");
    } else {
        gl.sync_op = 0;
        INSTMGR_LOG("Reset gl.sync_op flag\n");
    }
    take_nooptim();
    for (uint32_t i = 0; i < instmgr_op_kind_count; ++i) {
        const instmgr_op_kind &v = instmgr_op_kinds[i];
        if (v.word == nullptr || !word_is(req, 1, v.word))
            continue;
        char err[512] = "";
        t_in_start_entry = true;
        t_start_text_shown = false;
        uint64_t started = v.entry(&req, err, sizeof err);
        t_in_start_entry = false;
        if (started == 0)
            return;
        if (v.entry_note != nullptr)
            std::fputs(v.entry_note, stderr);
        INSTMGR_LOG(v.entry_failed, __func__);
        refuse(conn, err, t_start_text_shown, true);
        return;
    }
    INSTMGR_LOG("ERROR! %s unexpected argv[1]:%s\n", __func__, req.argv[1] ? req.argv[1] : "");
    refuse(conn, "");
}

extern "C" void instmgr_instcmd_query_yesno_resp_cb(instmgr_client_handle_t *conn,
                                                    const wirec_instcmd_query_yesno_resp *rec, uint8_t final_flag,
                                                    int32_t status, uint64_t ctx)
{
    if (conn == nullptr || (rec == nullptr && status == 0)) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
    } else {
        uint32_t yes = 1;
        const char *reason = nullptr;
        if (status != 0) {
            INSTMGR_LOG("Received instcmd query_yesno response with error:%d\n", static_cast<int>(status));
        } else {
            yes = rec->answer_yes;
            if ((rec->present[0] & 0x2) != 0)
                reason = rec->reason_text;
            INSTMGR_LOG(" %s\n", reason != nullptr ? reason : "");
            INSTMGR_LOG("Received instcmd query_yesno resp, flags=0x%x, cxt=0x%lx, usr_yes=%d\n",
                        static_cast<unsigned>(final_flag), static_cast<unsigned long>(ctx), static_cast<int>(yes));
        }
        auto cont = reinterpret_cast<instmgr_query_yesno_cb_t>(ctx);
        if (cont != nullptr) {
            // The pending question ends before its continuation runs, so
            // that a continuation may ask the next one.
            {
                std::lock_guard lk(swd::instcmd_mutex);
                gl.query_yesno_cb = nullptr;
            }
            cont(yes, reason);
            return;
        }
        INSTMGR_LOG("ERROR! %s NULL context\n", __func__);
    }
    instmgr_query_yesno_cb_t pending = nullptr;
    uint32_t def = 0;
    {
        std::lock_guard lk(swd::instcmd_mutex);
        pending = gl.query_yesno_cb;
        def = gl.query_yesno_default;
        gl.query_yesno_cb = nullptr;
    }
    if (pending != nullptr)
        pending(def, nullptr);
}

extern "C" void instmgr_instcmd_get_password_resp_cb(instmgr_client_handle_t *conn,
                                                     const wirec_instcmd_get_password_resp *rec, uint8_t final_flag,
                                                     int32_t status, uint64_t ctx)
{
    if (conn == nullptr || (rec == nullptr && status == 0)) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        return;
    }
    auto cont = reinterpret_cast<instmgr_password_cb_t>(ctx);
    if (status != 0) {
        INSTMGR_LOG("Received instcmd get_password response with error:%d\n", static_cast<int>(status));
        if (cont != nullptr)
            cont(nullptr);
        else
            INSTMGR_LOG("ERROR! %s NULL context\n", __func__);
        return;
    }
    INSTMGR_LOG("Received instcmd get_password resp, flags=0x%x, cxt=0x%lx\n", static_cast<unsigned>(final_flag),
                static_cast<unsigned long>(ctx));
    char *password = rec->password;
    if (load(gl.op_in_progress) == 0) {
        INSTMGR_LOG("%s: received stale reply.. ignoring it\n", __func__);
    } else if (cont == nullptr) {
        INSTMGR_LOG("ERROR! %s NULL context\n", __func__);
    } else {
        cont(password);
    }
    // The record is the library's and freed after this call; the secret is
    // wiped here, once its continuation has used it.
    if (password != nullptr)
        explicit_bzero(password, std::strlen(password));
}

extern "C" void instmgr_server_print_status_info_req_cb(instmgr_client_handle_t *conn,
                                                        const wirec_instmgr_print_status_info_req *rec)
{
    if (rec == nullptr || (rec->present[0] & 0x4) == 0 || rec->info == nullptr || rec->info[0] == '\0')
        return;
    int32_t authorised = 0;
    if (instmgr_client_get_peer_cred(conn, nullptr, nullptr, &authorised) != 0 || authorised == 0)
        return;
    size_t len = std::strlen(rec->info);
    INSTMGR_LOG("Received print_status_info_req: op_id=%u, cat=%u, infolen=%lu\n", rec->op_id, rec->cat,
                static_cast<unsigned long>(len));
    if (load(gl.op_in_progress) != 0 && rec->op_id == gl.operation_id) {
        const char *end = rec->info[len - 1] == '\n' ? "" : "\n";
        instmgr_log_internal('I', gl.sync_op, "%s%s", rec->info, end);
        return;
    }
    INSTMGR_LOG("Ignore stale/invalid print_status_info_req: op_in_progress=%d, current op_id=%u\n",
                static_cast<int>(load(gl.op_in_progress)), gl.operation_id);
}

extern "C" void instmgr_server_connect_cb(instmgr_client_handle_t *conn, instmgr_server_handle_t *, int32_t status)
{
    INSTMGR_LOG("Client %p, pid=%ld connected to instmgr server, status=%d\n", static_cast<void *>(conn),
                static_cast<long>(instmgr_client_get_pid(conn)), static_cast<int>(status));
}

extern "C" void instmgr_server_disconnect_cb(instmgr_client_handle_t *conn, int32_t status)
{
    INSTMGR_LOG("Client %p disconnected from instmgr server, status=%d\n", static_cast<void *>(conn),
                static_cast<int>(status));
    instmgr_query_yesno_cb_t pending = nullptr;
    uint32_t def = 0;
    {
        // Both handles leave gl before the handle is destroyed, under the
        // lock the reactor's console lines and show answers take.
        std::lock_guard lk(swd::instcmd_mutex);
        if (conn == gl.instcmd_hdl) {
            INSTMGR_LOG("swctl disconnected, marking instcmd_hdl NULL\n");
            if (load(gl.op_in_progress) != 0)
                swd::instcmd_note_client_lost();
            if (gl.query_yesno_cb != nullptr) {
                INSTMGR_LOG("swctl disconnect, answering default to question.\n");
                pending = gl.query_yesno_cb;
                def = gl.query_yesno_default;
                gl.query_yesno_cb = nullptr;
            }
            gl.instcmd_hdl = nullptr;
        }
        if (conn == gl.show_instcmd_hdl) {
            INSTMGR_LOG("Marking show_instcmd_hdl NULL\n");
            gl.show_instcmd_hdl = nullptr;
        }
        instmgr_client_handle_destroy(conn);
    }
    if (pending != nullptr)
        pending(def, nullptr);
}

extern "C" void instmgr_server_error_cb(instmgr_client_handle_t *conn, instmgr_server_handle_t *, int32_t code)
{
    INSTMGR_LOG("Received server error cb for client %p, error %d\n", static_cast<void *>(conn),
                static_cast<int>(code));
    if (code != INSTMGR_SERVER_ERR_NOT_AUTHORISED && code != INSTMGR_SERVER_ERR_TOO_LONG)
        return;
    uint32_t uid = 0, pid = 0;
    int32_t authorised = 0;
    if (instmgr_client_get_peer_cred(conn, &uid, &pid, &authorised) != 0)
        uid = pid = UINT32_MAX;
    INSTMGR_LOG("Refused an operation start from uid %u pid %u: %s\n", uid, pid,
                code == INSTMGR_SERVER_ERR_NOT_AUTHORISED ? "not authorised" : "the command is too long");
}
