// The daemon's one client of the administration plane's install manager: its
// creation and callbacks, the connection's ups and downs and the three kinds
// of message the plane sends unasked. Every callback runs on the reactor
// thread.
#include "plane/instmgr_tolv.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_log.h"
#include "core/instmgr_op_kinds.h"
#include "ds_ha.h"
#include "generic/instmgr_fsm_generic.h"
#include "plane/instmgr_replies.h"
#include "yoss.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <unistd.h>

namespace
{
// Creates the client handle, attaches its callbacks and opens the connection, then reacts to what
// arrives on it. Replies pass through relays that look up their owner in instmgr_tolv_replies,
// which instmgr_tolv_register and the other owners fill. When the connection comes up it is
// numbered and marked up, a held lock is taken again, queued requests are released, and only then
// is the SDR information asked for. gl.tolv_instmgr_connected and the connection number are the
// state that plane/'s request queue reads to decide whether a try has already gone out. An
// operation update is accepted only with a valid context and ends in the operation log or in a
// longer operation timer.
constexpr uint32_t k_state_prep_pkg_info = 17;

// Handed to the data-store endpoint factory: four zeroed words, kept for the
// process's life.
uint64_t *factory_data = nullptr;
std::mutex factory_lock;

// The relays the client is given: each calls the owner of its kind as it
// stands when the reply arrives.
#define INSTMGR_TOLV_RELAY(kind, key)                                                                                  \
    void relay_##kind(tolv_instmgr_handle_t *h, const wirec_tolv_##kind##_reply *reply, uint32_t flags,                \
                      uint32_t error, void *context)                                                                   \
    {                                                                                                                  \
        if (instmgr_tolv_replies.kind != nullptr)                                                                      \
            instmgr_tolv_replies.kind(h, reply, flags, error, context);                                                \
    }
// Expands to one relay function per reply kind. Only kind matters here; key is for the setter
// names in register_callbacks. A reply whose owner is null is dropped without a log line.
INSTMGR_TOLV_REPLIES(INSTMGR_TOLV_RELAY)
#undef INSTMGR_TOLV_RELAY

void relay_progress(tolv_instmgr_handle_t *h, const wirec_tolv_sdr_install_operation_progress_msg *msg, uint32_t flags,
                    uint32_t error, void *context)
{
    if (instmgr_tolv_replies.operation_progress != nullptr)
        instmgr_tolv_replies.operation_progress(h, msg, flags, error, context);
}

// Has to run before tolv_instmgr_connect, or an early event could find no callback.
void register_callbacks(tolv_instmgr_handle_t *h)
{
    tolv_instmgr_set_connect_callback(h, instmgr_tolv_instmgr_connect_cb);
    tolv_instmgr_set_disconnect_callback(h, instmgr_tolv_instmgr_disconnect_cb);
    tolv_instmgr_set_error_callback(h, instmgr_tolv_instmgr_error_cb);
    tolv_instmgr_set_sdr_install_operation_progress_callback(h, relay_progress);
    tolv_instmgr_set_syslog_message_to_zorv_callback(h, instmgr_tolv_syslog_message_to_zorv_cb);
    tolv_instmgr_set_sdr_install_operation_update_callback(h, instmgr_tolv_instmgr_install_operation_update_cb);
// kind picks the relay and key the client's setter, since the two names need not agree.
#define INSTMGR_TOLV_SET(kind, key) tolv_instmgr_set_##key##_callback(h, relay_##kind);
    INSTMGR_TOLV_REPLIES(INSTMGR_TOLV_SET)
#undef INSTMGR_TOLV_SET
}

// The factory data and the plane's address, under their own lock; a lock
// failure stops the process.
void set_up_data_store()
{
    // std::mutex::lock reports failure by throwing, so the error code is carried out of the
    // handler in e; 0 means the lock is held.
    int e = 0;
    try {
        factory_lock.lock();
    } catch (const std::system_error &err) {
        e = err.code().value();
    }
    if (e != 0) {
        std::fprintf(stderr, "ds ha mutex lock error:%s", std::strerror(e));
        std::abort();
    }
    // Allocated once: a later call hands the same block to the factory again.
    if (factory_data == nullptr)
        factory_data = static_cast<uint64_t *>(std::calloc(4, sizeof(uint64_t)));
    if (factory_data != nullptr) {
        tolv_instmgr_set_ds_endpoint_factory(gl.tolv_instmgr_hdl, ds_ha_endpoint_factory_cb, factory_data);
        ds_ha_get_local_tolvaran_ip();
    }
    // No path returns between the lock and this line; an early return added above would leave the
    // mutex held.
    factory_lock.unlock();
}

// The header borrows its strings: sdr_name points to gl's own storage and requester_name to a
// literal, so neither may be freed or written through the header.
wirec_tolv_sdr_hdr sdr_header()
{
    wirec_tolv_sdr_hdr h{};
    h.rack = gl.rack;
    h.slot = gl.slot;
    h.instance = gl.inst;
    h.sdr_id = gl.sdr_id;
    h.sdr_name = gl.sdr_name;
    h.requester_pid = static_cast<int32_t>(::getpid());
    h.requester_name = const_cast<char *>("swdeployd");
    // Marks fields 1 to 7 as present, one for each of the seven values set above. A field added to
    // the header needs its own mark as well.
    for (uint32_t k = 1; k <= 7; ++k)
        WIREC_SET(&h, k);
    return h;
}

// Sent with a null context, as it belongs to no operation. A failed send is only logged, so the
// connect callback goes on to its next request.
void send_sw_profile_request()
{
    INSTMGR_LOG("Sending request to tolv_instmgr for active sw_profile information.\n");
    wirec_tolv_sdr_get_sw_profile_req req{};
    req.hdr = sdr_header();
    WIREC_SET(&req, 1);
    if (uint64_t rc = tolv_instmgr_sdr_get_sw_profile(gl.tolv_instmgr_hdl, &req, nullptr); rc != 0)
        INSTMGR_LOG("%s: Failed to send sdr_get_sw_profile request to tolv_instmgr, rc=%ld\n",
                    "instmgr_tolv_instmgr_connect_cb", static_cast<long>(rc));
}

// Unlike the two information requests, this one passes gl.fctx along. The caller has just found it
// non-null through activate_of_system_upgrade.
void send_su_activate_cleanup()
{
    wirec_tolv_su_activate_cleanup_req req{};
    req.op_id = gl.operation_id;
    WIREC_SET(&req, 1);
    INSTMGR_LOG("Triggering SU activate cleanup\n");
    if (tolv_instmgr_su_activate_cleanup(gl.tolv_instmgr_hdl, &req, gl.fctx) != 0)
        INSTMGR_LOG("SU activate cleanup CAPI trigger failed\n");
    else
        INSTMGR_LOG("SU activate cleanup CAPI trigger succeeded\n");
}

void send_ver_pkg_info_request()
{
    INSTMGR_LOG("Sending request to tolv_instmgr for show version package information.\n");
    wirec_tolv_sdr_get_ver_pkg_info_req req{};
    req.hdr = sdr_header();
    WIREC_SET(&req, 1);
    if (uint64_t rc = tolv_instmgr_sdr_get_ver_pkg_info(gl.tolv_instmgr_hdl, &req, nullptr); rc != 0)
        INSTMGR_LOG("%s: Failed to send sdr_get_ver_pkg_info request to tolv_instmgr, rc=%ld\n",
                    "instmgr_tolv_instmgr_connect_cb", static_cast<long>(rc));
}

// True only when a running operation is a system one and its action's row asks for cleanup on
// reconnect. An action without a row counts as false.
bool activate_of_system_upgrade()
{
    if (gl.fctx == nullptr || gl.fctx->fsm_op.system_op == 0)
        return false;
    const instmgr_op_kind *kind = instmgr_op_kind_of(gl.fctx->fsm_op.current_action);
    return kind != nullptr && kind->su_cleanup_on_reconnect != 0;
}

// Step 5 of an operation update: the plane's text goes to the operation
// log as text, never as a format.
void write_update_text(char *text, uint32_t is_err, const char *location)
{
    // Ordinary text needs no parsing and goes out as it is; only an error update needs a location.
    if (!is_err) {
        instmgr_log_internal('I', gl.sync_op, "%s", text);
        return;
    }
    if (location == nullptr)
        return;
    uint32_t structured = 0;
    // Parses text in place, so the caller must pass a buffer it can lose. An empty report means
    // there is nothing to log.
    const std::string report = swd::render_peer_error(text, location, &structured);
    if (report.empty())
        return;
    // A structured report is split: a short pointer in the 'I' entry, the whole report in the 'D'
    // entry. With location 0/1 and operation 12, the first reads "Node 0/1 has encountered
    // error(s)" and points to 'show install log 12 detail'.
    if (structured) {
        instmgr_log_internal('I', gl.sync_op,
                             "Node %s has encountered error(s) during operation. Please check 'show install log %d "
                             "detail' for error details\n",
                             location, gl.operation_id);
        instmgr_log_internal('D', 0, "%s", report.c_str());
    } else {
        instmgr_log_internal('I', gl.sync_op, "%s", report.c_str());
    }
}
} // namespace

// Sets only the owners named here and leaves the other table entries alone. The relays read the
// table as each reply arrives, so an entry must be in place before its reply comes, not before the
// handle is created.
extern "C" void instmgr_tolv_register(void)
{
    // The lock's answer is the generic lock step's own (generic/); the
    // others are plane/'s.
    instmgr_tolv_replies.sdr_check_n_set_op = instmgr_tolv_instmgr_check_n_set_op_reply_cb;
    instmgr_tolv_replies.sdr_inst_crvm_smu_prepare = instmgr_tolv_instmgr_crvm_smu_prepare_cb;
    instmgr_tolv_replies.sdr_get_inactive = instmgr_tolv_instmgr_get_inactive_reply_cb;
    instmgr_tolv_replies.sdr_get_repo_inv = instmgr_tolv_instmgr_get_repo_inv_reply_cb;
    instmgr_tolv_replies.sdr_install_prepare_clean = instmgr_tolv_instmgr_prep_clean_reply_cb;
    instmgr_tolv_replies.sdr_get_sw_profile = instmgr_tolv_instmgr_get_sw_profile_reply_cb;
    instmgr_tolv_replies.sdr_master_swp_update = instmgr_tolv_instmgr_get_master_swp_update_cb;
    instmgr_tolv_replies.instmgr_disk_space_precheck = instmgr_tolv_instmgr_disk_space_precheck_reply_cb;
    instmgr_tolv_replies.sdr_download_sp = instmgr_sdr_download_sp_reply_cb;
    instmgr_tolv_replies.sdr_knock_or_add_sp = instmgr_sdr_knock_or_add_sp_reply_cb;
}

// The order matters: the handle must exist before anything can be attached to it, and the
// callbacks and endpoint factory are set before the connection starts.
extern "C" uint64_t instmgr_tolv_instmgr_init(void)
{
    if (uint64_t rc = tolv_instmgr_handle_create(&gl.tolv_instmgr_hdl, gl.reactor_loop, 0); rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to create tolv_instmgr handle: rc=0x%ld\n", "instmgr_tolv_instmgr_init",
                    static_cast<long>(rc));
        return rc;
    }
    register_callbacks(gl.tolv_instmgr_hdl);
    set_up_data_store();
    if (uint64_t rc = tolv_instmgr_connect(gl.tolv_instmgr_hdl, 0); rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to initiate connection with tolv_instmgr: rc=0x%lx\n",
                    "instmgr_tolv_instmgr_init", static_cast<unsigned long>(rc));
        return rc;
    }
    // Zero says only that connecting has begun; the outcome comes later through the connect
    // callback's status.
    return 0;
}

namespace
{
// Atomic because requests may be queued from threads other than the reactor's, and their callback
// reads it.
std::atomic<uint64_t> g_connection{0};
} // namespace

// Lets the queue tell one connection from the next: a try sent on connection 1 is held back while
// the number stays 1, and may go out again once a reconnect makes it 2. The number is not reset on
// a disconnect, so the connected flag has to be checked along with it; 0 means no connection has
// come up so far.
extern "C" uint64_t instmgr_tolv_connection(void)
{
    return g_connection.load();
}

extern "C" void instmgr_tolv_instmgr_connect_cb(tolv_instmgr_handle_t *, uint32_t status)
{
    // A failed attempt changes neither the connection number nor the connected flag.
    if (status != 0) {
        INSTMGR_LOG("ERROR connecting to tolvaran instmgr, status=%d\n", static_cast<int>(status));
        return;
    }
    INSTMGR_LOG("Connected to tolvaran instmgr\n");
    // Counted before it is marked up: a request that finds it up finds its
    // number too.
    ++g_connection;
    gl.tolv_instmgr_connected = 1;
    if (gl.fctx != nullptr) {
        if (activate_of_system_upgrade())
            gl.tolv_restart_in_su = 1;
        // The plane forgot the lock with the connection: it is taken again
        // before any other request goes out.
        if (gl.fctx->has_fsm_lock)
            instmgr_fsm_reconnect_n_set_op();
    }
    // Releases the requests waiting for the connection, and so must stay after the lock step
    // above.
    instcm_evt_notify(&gl.tolv_instmgr_online);
    // The requests below carry a header built from gl's SDR fields, so they wait for that
    // information; the queued requests have been released by now.
    if (!gl.sdr_info_received) {
        INSTMGR_LOG("Error! SDR information is not available\n");
        return;
    }
    send_sw_profile_request();
    // Asked afresh, since the steps since the first check may have run callbacks that changed the
    // operation.
    if (activate_of_system_upgrade())
        send_su_activate_cleanup();
    send_ver_pkg_info_request();
}

extern "C" void instmgr_tolv_instmgr_disconnect_cb(tolv_instmgr_handle_t *)
{
    // Cleared first, so that whatever the time-out below sets off already sees the plane as down.
    gl.tolv_instmgr_connected = 0;
    INSTMGR_LOG("Received tolv_instmgr disconnect cb\n");
    if (gl.fsm_state != k_state_prep_pkg_info)
        return;
    // The package information cannot arrive any more: the state's time-out
    // is taken at once, ahead of the events already queued.
    instmgr_fsm_stop_timer();
    if (instmgr_fsm_on_ev_inst_timeout(&gl.fsm) < 0)
        INSTMGR_LOG("FSA error state detected, on timer event.\n");
}

extern "C" void instmgr_tolv_instmgr_error_cb(tolv_instmgr_handle_t *, uint32_t code)
{
    INSTMGR_LOG("Received tolv_instmgr error cb, err code=0x%x\n", code);
}

extern "C" void instmgr_tolv_syslog_message_to_zorv_cb(tolv_instmgr_handle_t *,
                                                       const wirec_tolv_syslog_message_to_zorv_msg *msg, uint32_t,
                                                       uint32_t, void *)
{
    if (msg == nullptr || !WIREC_HAS(msg, 2) || msg->text == nullptr) {
        INSTMGR_LOG("WARNING! %s no message in the message\n", "instmgr_tolv_syslog_message_to_zorv_cb");
        return;
    }
    // Only a present level of 3 is reported as a failure; another level, or none, goes out as
    // information at 6.
    if (WIREC_HAS(msg, 1) && msg->level == 3)
        yoss_errmsg(&yoss_msg_rec_instmgr_sys_upgrade_failure, 3, msg->text);
    else
        yoss_errmsg(&yoss_msg_rec_instmgr_sys_upgrade_info, 6, msg->text);
}

extern "C" void instmgr_tolv_instmgr_install_operation_update_cb(tolv_instmgr_handle_t *h,
                                                                 const wirec_tolv_sdr_install_operation_update_msg *msg,
                                                                 uint32_t flags, uint32_t error, void *context)
{
    if (h == nullptr || msg == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        INSTMGR_LOG("install_operation_update, msg or hdl is NULL\n");
        return;
    }
    // These defaults stand when the update carries an error: with no text and no extension, the
    // steps at the end do nothing.
    const char *text = nullptr;
    uint32_t extension = 0, is_err = 0;
    const char *location = nullptr;
    if (error != 0) {
        INSTMGR_LOG("Received tolv_instmgr install_operation_update response with error:%d\n", static_cast<int>(error));
    } else {
        text = msg->text;
        extension = WIREC_HAS(msg, 2) ? msg->extension : 0;
        // The error flag and the location are read together under field 3; without it the text is
        // treated as ordinary.
        if (WIREC_HAS(msg, 3)) {
            is_err = msg->is_err_msg_update != 0;
            location = msg->location;
            INSTMGR_LOG("Received is_err_msg_update : [%s]\n", is_err ? "TRUE" : "FALSE");
            INSTMGR_LOG("Received error location : [%s]\n", location != nullptr ? location : "");
        }
        INSTMGR_LOG("Received tolv_instmgr install_operation_update, flags=0x%x, cxt=0x%lx, msg=%s\n", flags,
                    reinterpret_cast<unsigned long>(context), text != nullptr ? text : "");
    }
    // The operation may have ended since its request went out, so the pointer must be checked
    // before anything is read through it.
    if (!instcm_cxt_valid(context)) {
        INSTMGR_LOG("%s received invalid context ptr\n", __func__);
        return;
    }
    auto *cxt = static_cast<instcm_cxt *>(context);
    INSTMGR_LOG("%s received valid context with label=%d\n", __func__, cxt->tmpl->label);
    if (cxt->tmpl->label != 1) {
        INSTMGR_LOG("%s(): Unexpected context label %d\n", __func__, cxt->tmpl->label);
        return;
    }
    // The plane's literal text "NULL" counts as no text.
    if (text != nullptr && std::strcmp(text, "NULL") != 0) {
        // The parser turns the text into a report in place: work on a copy.
        std::string copy = text;
        write_update_text(copy.data(), is_err, location);
    }
    // Applies even to an update without text; 0 leaves the operation's timer as it is.
    if (extension != 0)
        instmgr_fsm_extend_op_timer(extension);
}
