// The daemon's two platform peers that stay connected for the whole process
// life: the process manager (the ISSU role) and the inventory manager (the
// SDR's id and name, the inventory of the nodes running install agents).
// Both handles are made on the reactor's loop, so every callback here runs on
// the reactor thread.
#include "peers/instmgr_peers.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/ports.h"
#include "invmgr.h"
#include "plane/instmgr_tolv.h"
#include "platform.h"
#include "processmgr.h"
#include "rcode.h"
#include "swd/format.hpp"
#include "swd/loop.hpp"
#include "sysmgr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace
{
// The role callback compares this value and the kind below with each notification, and drops those
// that differ. The registration sends the same kind constant, but takes its value from the
// argument of the connect callback.
constexpr uint64_t k_pm_reg_value = PROCESSMGR_CONNECT_VALUE;
constexpr uint32_t k_pm_notify_kind = 7;
// Both the first capacity and the step by which it grows, counted in entries and not in bytes: 288
// at first, then 576, then 864.
constexpr uint32_t k_inv_grow = 288;
constexpr uint64_t k_sdr_retry_ns = 1'000'000'000ull;

// Capacity of both node-inventory arrays.
uint32_t node_inv_capacity = k_inv_grow;

// The one-second retry of the SDR information: a leaf of a tree of its own on
// the reactor's loop (the daemon's tree dispatches only its own leaf types).
struct SdrRetry {
    reactor_t *loop = nullptr;
    // The leaf is built on this tree, so the tree is declared first: members are destroyed in
    // reverse order, and the leaf goes while its tree still exists.
    swd::TimerTree tree;
    swd::TimerLeaf leaf;
};
// Empty until the first retry is needed. It is replaced only when the reactor loop has changed,
// and otherwise the same leaf is started again for each retry.
std::unique_ptr<SdrRetry> sdr_retry;

// Only starts the request. The name and id arrive later in instmgr_invmgr_sdr_info_cb, and nothing
// reads scratch after the call.
void ask_sdr_info(invmgr_handle_t h)
{
    uint32_t scratch = 0;
    if (uint64_t rc = invmgr_sdr_info_get(h, &scratch, 0); rc != 0)
        INSTMGR_LOG("ERROR! %s calling invmgr_sdr_info_get returns error: 0x%x\n", "instmgr_invmgr_sdr_info_cb",
                    static_cast<unsigned>(rc));
}

void retry_sdr_info_later()
{
    INSTMGR_LOG("Failed to get sdr name from invmgr. Retrying 1 sec later\n");
    // A retry object belongs to the loop its tree was attached to. If gl.reactor_loop is now
    // another loop, the old object cannot be used for it and a new one is built.
    if (!sdr_retry || sdr_retry->loop != gl.reactor_loop) {
        auto r = std::make_unique<SdrRetry>();
        r->loop = gl.reactor_loop;
        // The new object is still local here, so a failed attach destroys it on return and leaves
        // sdr_retry as it was, with no retry started by this call.
        if (r->tree.attach(gl.reactor_loop) != 0) {
            INSTMGR_LOG("ERROR! %s failed to start the SDR info retry\n", __func__);
            return;
        }
        // The callback captures nothing and reads gl.invmgr_hdl when it fires, so a handle
        // replaced or cleared during the second of waiting is seen as it is then.
        r->leaf = swd::TimerLeaf(r->tree, [] {
            if (gl.invmgr_hdl != nullptr)
                ask_sdr_info(gl.invmgr_hdl);
        });
        // Moving the pointer does not move the object itself, so the leaf made on r->tree still
        // refers to the same tree.
        sdr_retry = std::move(r);
    }
    sdr_retry->leaf.start(k_sdr_retry_ns);
}

// Returns the index shared by gl.node_inv_id and gl.node_inv_ip, or UINT32_MAX when the id is not
// listed. Only the first node_inv_cnt entries are searched, as slots beyond the count may hold
// leftovers.
uint32_t find_node(uint32_t id)
{
    for (uint32_t i = 0; i < gl.node_inv_cnt; ++i)
        if (gl.node_inv_id[i] == id)
            return i;
    return UINT32_MAX;
}

// Grows both arrays by k_inv_grow entries; false (and a log line) on failure.
bool grow_node_inv()
{
    // The new capacity is kept local until both arrays have it. With 288 entries, cap is 576 and
    // each array is asked for 2304 bytes.
    uint32_t cap = node_inv_capacity + k_inv_grow;
    auto *ids = static_cast<uint32_t *>(std::realloc(gl.node_inv_id, cap * sizeof(uint32_t)));
    if (ids == nullptr) {
        INSTMGR_LOG("Failed to reallocate memory for gl.node_inv_id on adding an element");
        return false;
    }
    // Stored at once, because a successful realloc has already released the old block. If the
    // second realloc then fails, the id array is larger than node_inv_capacity says; the capacity
    // still holds for both arrays, and the next attempt asks for the same size again.
    gl.node_inv_id = ids;
    auto *ips = static_cast<uint32_t *>(std::realloc(gl.node_inv_ip, cap * sizeof(uint32_t)));
    if (ips == nullptr) {
        INSTMGR_LOG("Failed to reallocate memory for gl.node_inv_ip on adding an element");
        return false;
    }
    gl.node_inv_ip = ips;
    node_inv_capacity = cap;
    return true;
}

// Adds one node that went up; false when the loop over the notification
// must stop.
// The node is known down, or no longer.
void note_down(uint32_t id, bool down)
{
    // After the search, i is either the position of the id or node_down_cnt, which means not
    // found. Both branches below rely on this, so an id is never entered twice and removing an
    // unknown id changes nothing.
    uint32_t i = 0;
    while (i < gl.node_down_cnt && gl.node_down_id[i] != id)
        ++i;
    // The last entry fills the gap, so the order is not kept: with 4, 7, 9 in the list, removing 4
    // leaves 9, 7. When INSTMGR_NODE_DOWN_MAX ids are already held, a further one is not recorded.
    if (!down && i < gl.node_down_cnt)
        gl.node_down_id[i] = gl.node_down_id[--gl.node_down_cnt];
    else if (down && i == gl.node_down_cnt && gl.node_down_cnt < INSTMGR_NODE_DOWN_MAX)
        gl.node_down_id[gl.node_down_cnt++] = id;
}

// Returns true also for a node that is already listed, since that is no reason to give up the rest
// of the notification. False means that the arrays could not grow or that the node has no address.
bool node_up(uint32_t id)
{
    // Comes before the duplicate check, so that a node still in the inventory is also taken off
    // the down list when it is reported up.
    note_down(id, false);
    if (find_node(id) != UINT32_MAX) {
        INSTMGR_LOG("%d already in the gl.node_inv_id, Ignoring update\n", static_cast<int>(id));
        INSTMGR_LOG("Skipping the node\n");
        return true;
    }
    // The count equals the capacity when the arrays are full, so the 289th node is the first to
    // make them grow. This has to happen before the writes below, which use the slot at index
    // node_inv_cnt.
    if (gl.node_inv_cnt >= node_inv_capacity && !grow_node_inv())
        return false;
    gl.node_inv_id[gl.node_inv_cnt] = id;
    INSTMGR_LOG("Node gone up : %d\n", static_cast<int>(id));
    // The id and the address are written to the slot just past the counted entries. On failure the
    // count stays the same, so the half-filled slot is not part of the list and the next node
    // added overwrites it.
    if (uint64_t rc = nodeid_to_InternalEtherIPAddr(id, &gl.node_inv_ip[gl.node_inv_cnt]); rc != 0) {
        INSTMGR_LOG("ERROR! nodeid_to_InternalEtherIPAddr failed for node id %d: err=%ld\n", static_cast<int>(id),
                    static_cast<long>(rc));
        return false;
    }
    ++gl.node_inv_cnt;
    return true;
}

// Records the node as down and removes each entry with its id from the inventory. An id that was
// not listed is still recorded as down, and with an empty inventory the loop does nothing.
void node_down(uint32_t id)
{
    INSTMGR_LOG("Node to be removed : %d\n", static_cast<int>(id));
    note_down(id, true);
    for (uint32_t i = 0; i < gl.node_inv_cnt;) {
        if (gl.node_inv_id[i] != id) {
            ++i;
            continue;
        }
        // The last entry moves into the gap in both arrays, so that id and address stay paired at
        // one index. i is not advanced, because the entry moved here has not been compared yet.
        // Removing B from A, B, C gives A, C, and C is checked next. If the match is the last
        // entry, it is copied onto itself and the count drops.
        uint32_t last = gl.node_inv_cnt - 1;
        gl.node_inv_id[i] = gl.node_inv_id[last];
        gl.node_inv_ip[i] = gl.node_inv_ip[last];
        gl.node_inv_cnt = last;
        INSTMGR_LOG("The new global count is %d\n", static_cast<int>(gl.node_inv_cnt));
    }
}

// A log line of at most `cap` characters.
void log_capped(std::string line, size_t cap)
{
    // One place is left for the newline added below: a cap of 4096 keeps at most 4095 characters
    // of the text. cap must be at least 1, since cap - 1 is unsigned and would wrap to a huge
    // value for 0.
    if (line.size() > cap - 1)
        line.resize(cap - 1);
    INSTMGR_LOG("%s\n", line.c_str());
}
} // namespace

// The caller borrows the tree. It belongs to sdr_retry, and the pointer becomes stale when a retry
// on another reactor loop replaces that object.
extern "C" treetimer_tree_t *instmgr_sdr_retry_tree(void)
{
    return sdr_retry ? sdr_retry->tree.get() : nullptr;
}

// Also returns 288 before the first notification, when the arrays themselves have not been
// allocated yet.
extern "C" uint32_t instmgr_node_inv_capacity(void)
{
    return node_inv_capacity;
}

// ---- process manager ----

extern "C" uint64_t instmgr_pm_init(void)
{
    processmgr_handle_t h = nullptr;
    if (uint64_t rc = processmgr_handle_create(&h, gl.reactor_loop, 0); rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to create pm handle: rc=0x%lx\n", __func__, static_cast<unsigned long>(rc));
        return rc;
    }
    // The handle is published and all callbacks are set before the connect call below, so no
    // callback can find them missing once the connection is up.
    gl.pm_hdl = h;
    processmgr_set_connect_callback(h, instmgr_pm_connect_cb);
    processmgr_set_disconnect_callback(h, instmgr_pm_disconnect_cb);
    processmgr_set_error_callback(h, instmgr_pm_error_cb);
    processmgr_set_proc_ready_callback(h, instmgr_notify_proc_ready_cb);
    processmgr_set_notify_callback(h, instmgr_pm_notify_register_cb);
    if (uint64_t rc = processmgr_connect(h, 0); rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to initiate connection with pm: rc=0x%lx\n", __func__,
                    static_cast<unsigned long>(rc));
        return rc;
    }
    return 0;
}

extern "C" void instmgr_pm_connect_cb(processmgr_handle_t h, int32_t status, uint64_t value)
{
    if (status != 0) {
        INSTMGR_LOG("ERROR! %s failed to connect to pm, status=%d\n", __func__, static_cast<int>(status));
        return;
    }
    INSTMGR_LOG("Received pm connect cb\n");
    // Readiness is declared first, and a failure here ends the callback, so the role registration
    // is sent only after a successful call.
    if (uint64_t rc = sysmgr_proc_ready(); rc != 0) {
        INSTMGR_LOG("ERROR! %s sysmgr_proc_ready returns error, rc=0x%lx\n", __func__, static_cast<unsigned long>(rc));
        return;
    }
    processmgr_register_req_t req{};
    // The present bits name the three fields filled in below; a field added to this request needs
    // its bit here too.
    req.present = PROCESSMGR_REG_PID | PROCESSMGR_REG_KIND | PROCESSMGR_REG_VALUE;
    req.pid = static_cast<int32_t>(::getpid());
    req.kind = k_pm_notify_kind;
    req.value = value;
    if (uint64_t rc = processmgr_register(h, &req); rc != 0)
        INSTMGR_LOG("%s: processmgr_register failure 2: %s", __func__, rcode_strerror(rc));
}

extern "C" void instmgr_pm_disconnect_cb(processmgr_handle_t)
{
    INSTMGR_LOG("Received PM disconnect cb\n");
}

extern "C" void instmgr_pm_error_cb(processmgr_handle_t, uint32_t code)
{
    INSTMGR_LOG("Received PM error cb, err code=0x%x\n", code);
}

extern "C" void instmgr_notify_proc_ready_cb(processmgr_handle_t, int64_t answer)
{
    if (answer != 0)
        INSTMGR_LOG("%s: PM returns error for proc_ready : val=%ld", __func__, static_cast<long>(answer));
    else
        INSTMGR_LOG("%s:Successfully declared proc_ready", __func__);
}

extern "C" void instmgr_pm_notify_register_cb(processmgr_handle_t, const processmgr_notification_t *n)
{
    // The null test must stay first, as the other conditions read through n. A notification has to
    // match in value, flag and kind to go further; all others are dropped without a log line.
    if (n == nullptr || n->value != k_pm_reg_value || (n->flags & PROCESSMGR_NOTIFY_FLAG_NOTICE) == 0 ||
        n->kind != k_pm_notify_kind)
        return;
    INSTMGR_LOG("Received role change notification from PM\n");
    if ((n->flags & PROCESSMGR_NOTIFY_FLAG_ROLE) == 0) {
        INSTMGR_LOG("ERROR: Role change notification does not have role information");
        return;
    }
    switch (n->role) {
    // Needs no action of its own: it breaks out to the common end, which stores the role and
    // checks whether the daemon can go active.
    case PROCESSMGR_ROLE_SECONDARY:
        INSTMGR_LOG("ISSU role notification SECONDARY received\n");
        break;
    case PROCESSMGR_ROLE_TERTIARY:
        INSTMGR_LOG("ISSU role notification TERTIARY received\n");
        // The primary of a running ISSU steps down: its server goes.
        if (gl.server_hdl != nullptr && gl.issu_op && gl.issu_role == PROCESSMGR_ROLE_PRIMARY) {
            instmgr_server_handle_destroy(gl.server_hdl);
            gl.server_hdl = nullptr;
            gl.server_started = 0;
        }
        // Stored only after the test above, which needs the previous role. The return skips
        // instmgr_check_go_active, so a tertiary role never triggers going active from here.
        gl.issu_role = PROCESSMGR_ROLE_TERTIARY;
        gl.issu_role_known = 1;
        return;
    case PROCESSMGR_ROLE_PRIMARY:
        INSTMGR_LOG("ISSU role notification PRIMARY received\n");
        // The new primary of a running ISSU serves commands from now on.
        if (gl.issu_op && gl.issu_role == PROCESSMGR_ROLE_SECONDARY) {
            // The server has to run before the switchover event is posted. If it does not start,
            // the abort event is posted instead and the return leaves gl.issu_role at SECONDARY.
            if (instmgr_server_start() != 0) {
                INSTMGR_LOG("ERROR: Failed to start instmgr server\n");
                INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
                return;
            }
            INSTMGR_FSM_POST(EV_INST_SWC_ISSU_V2, ev_inst_swc_issu_v2);
        }
        break;
    default:
        INSTMGR_LOG("%s incorrect ISSU role notification %d received\n", __func__, static_cast<int>(n->role));
        return;
    }
    // The role is replaced last because the PRIMARY case compares the old one. With an ISSU
    // running, SECONDARY followed by PRIMARY starts the server; a second PRIMARY finds PRIMARY
    // stored and does not start it again.
    gl.issu_role = n->role;
    gl.issu_role_known = 1;
    instmgr_check_go_active();
}

// ---- inventory manager ----

extern "C" uint64_t instmgr_invmgr_init(void)
{
    // Only a failure to create the handle is returned to the caller. Unlike in instmgr_pm_init, a
    // failed connect is logged and the result is still 0.
    invmgr_handle_t h = nullptr;
    if (uint64_t rc = invmgr_handle_create(&h, gl.reactor_loop, 0); rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to create invmgr handle: rc=0x%lx\n", __func__, static_cast<unsigned long>(rc));
        return rc;
    }
    gl.invmgr_hdl = h;
    invmgr_set_connect_callback(h, instmgr_invmgr_connect_cb);
    invmgr_set_disconnect_callback(h, instmgr_invmgr_disconnect_cb);
    invmgr_set_error_callback(h, instmgr_invmgr_error_cb);
    invmgr_set_sdr_info_callback(h, instmgr_invmgr_sdr_info_cb);
    invmgr_set_node_inv_callback(h, instmgr_invmgr_node_inv_cb);
    invmgr_set_node_inv_registered_callback(h, instmgr_invmgr_node_inv_registered_cb);
    invmgr_set_node_inv_data_callback(h, instmgr_invmgr_node_inv_data_cb);
    if (uint64_t rc = invmgr_connect(h, 0); rc != 0)
        INSTMGR_LOG("%s failed to initiate connection with invmgr: rc=0x%lx, will rety\n", __func__,
                    static_cast<unsigned long>(rc));
    return 0;
}

extern "C" void instmgr_invmgr_connect_cb(invmgr_handle_t h, int32_t status)
{
    INSTMGR_LOG("Received invmgr connect cb\n");
    if (status != 0) {
        INSTMGR_LOG("%s failed to connect to invmgr, status=%d, will retry\n", __func__, static_cast<int>(status));
        return;
    }
    // Set before the notification, so that whoever reacts to the event already finds the
    // connection marked as up.
    gl.invmgr_connected = 1;
    instcm_evt_notify(&gl.invmgr_online);
    uint32_t scratch = 0;
    // The SDR request goes out before the inventory registration, and if it cannot be started the
    // registration is not sent on this connection.
    if (uint64_t rc = invmgr_sdr_info_get(h, &scratch, 0); rc != 0) {
        INSTMGR_LOG("ERROR! %s calling invmgr_sdr_info_get returns error: 0x%x\n", __func__, static_cast<unsigned>(rc));
        return;
    }
    invmgr_node_inv_reg_req_t req{};
    req.present = 0x7;
    req.value[0] = 1;
    req.value[1] = 3;
    req.value[2] = gl.jid;
    // The return value is not used; the outcome arrives in instmgr_invmgr_node_inv_registered_cb,
    // where a status of 1 means success.
    invmgr_node_inv_register(h, &req, 0);
}

extern "C" void instmgr_invmgr_disconnect_cb(invmgr_handle_t)
{
    INSTMGR_LOG("Received invmgr disconnect cb\n");
    gl.invmgr_connected = 0;
}

extern "C" void instmgr_invmgr_error_cb(invmgr_handle_t, uint32_t code)
{
    INSTMGR_LOG("Received invmgr error cb, err code=0x%x\n", code);
}

extern "C" void instmgr_invmgr_node_inv_registered_cb(invmgr_handle_t h, const invmgr_reg_reply_t *reply,
                                                      uint32_t flags, uint32_t error)
{
    INSTMGR_LOG("Received invmgr_inv_registered cb\n");
    if (h == nullptr || reply == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d (%ld)", __func__, __LINE__,
                    static_cast<long>(INSTMGR_RC_NULL));
        return;
    }
    if (error != 0) {
        INSTMGR_LOG("Received invmgr_node_inv_reg reply with error:%d\n", static_cast<int>(error));
        return;
    }
    if ((flags & 1u) != 0) {
        INSTMGR_LOG("%s received unexpected CAPI flags:%x\n", __func__, flags);
        return;
    }
    if (reply->status != 1)
        INSTMGR_LOG("%s Failed to register with invmgr for inventory, rc=%d\n", __func__,
                    static_cast<int>(reply->status));
}

extern "C" void instmgr_invmgr_sdr_info_cb(invmgr_handle_t h, const invmgr_sdr_info_t *reply, uint32_t flags,
                                           uint32_t error)
{
    INSTMGR_LOG("Received invmgr_sdr_info\n");
    // Stays false through each refusal below, so all of them end in the retry at the bottom. The
    // checks are one chain: reply is read only once it is known not to be null, and sdr_name is
    // copied only once it is known to be present.
    bool accepted = false;
    if (h == nullptr || reply == nullptr)
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d (%ld)", __func__, __LINE__,
                    static_cast<long>(INSTMGR_RC_NULL));
    else if (error != 0)
        INSTMGR_LOG("Received invmgr_sdr_info reply with error:%d\n", static_cast<int>(error));
    else if (flags == 0)
        INSTMGR_LOG("%s received unexpected CAPI flags:%x\n", __func__, flags);
    else if ((reply->present & INVMGR_SDR_NAME_PRESENT) == 0 || reply->sdr_name == nullptr)
        INSTMGR_LOG("%s received msg does not contain sdr_name.\n", __func__);
    else if (char *name = strdup(reply->sdr_name); name == nullptr)
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d (%ld)", __func__, __LINE__,
                    static_cast<long>(INSTMGR_RC_NOMEM));
    else {
        // The copy was made before the old name is freed, so running out of memory leaves the
        // earlier name and id in place.
        std::free(gl.sdr_name);
        gl.sdr_name = name;
        gl.sdr_id = reply->sdr_id;
        gl.sdr_info_received = 1;
        INSTMGR_LOG("Received invmgr_sdr_info, sdr_id=%d, sdr_name=%s\n", static_cast<int>(gl.sdr_id), gl.sdr_name);
        accepted = true;
    }
    if (accepted) {
        // A later reply starts the connection again: the earlier client goes
        // first, so that only one connection to the plane exists.
        if (gl.tolv_instmgr_hdl != nullptr) {
            tolv_instmgr_handle_destroy(gl.tolv_instmgr_hdl);
            gl.tolv_instmgr_hdl = nullptr;
            gl.tolv_instmgr_connected = 0;
        }
        // A good reply is not enough: if the plane connection cannot be initialized, control falls
        // through to the retry. The information is then asked for again, and the next accepted
        // reply repeats the whole setup.
        if (instmgr_tolv_instmgr_init() == 0) {
            INSTMGR_LOG("Connection to tolv_instmgr initialized\n");
            instmgr_check_go_active();
            return;
        }
        INSTMGR_LOG("Failed to initialize connection to tolv_instmgr\n");
    }
    // Without a handle no retry is armed from here. The timer does not use h itself but reads
    // gl.invmgr_hdl when it fires.
    if (h != nullptr)
        retry_sdr_info_later();
}

extern "C" void instmgr_invmgr_node_inv_cb(invmgr_handle_t h, const invmgr_node_inv_t *reply, uint32_t flags,
                                           uint32_t error, uint64_t context)
{
    if (h == nullptr || reply == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        return;
    }
    // An error is only logged and does not end the callback, because the context is still looked
    // up below. Neither branch on the label changes any state; both write a log line.
    if (error != 0) {
        INSTMGR_LOG("Received invmgr node_inv cb with error:%d\n", static_cast<int>(error));
    } else {
        std::string line =
            swd::format("Received node inventory from invmgr, flags=0x%x, cxt=0x%lx, node_cnt=%d node_list=", flags,
                        static_cast<unsigned long>(context), static_cast<int>(reply->node_cnt));
        for (uint32_t i = 0; i < reply->node_cnt && reply->nodes != nullptr; ++i) {
            const invmgr_node_rec_t &n = reply->nodes[i];
            line += swd::format("(%d,%d,%d,%d,%d)", n.node_id, n.card_type, n.card_class, n.address, n.state);
        }
        log_capped(std::move(line), 4096);
    }
    // The context is a value the daemon gave; it is looked up, never used as
    // a pointer before the library has found it among the live contexts.
    auto *cxt = reinterpret_cast<instcm_cxt *>(static_cast<uintptr_t>(context));
    if (!instcm_cxt_valid(cxt)) {
        INSTMGR_LOG("%s received invalid context ptr\n", __func__);
        return;
    }
    uint32_t label = cxt->tmpl->label;
    INSTMGR_LOG("%s received valid context with label=%d\n", __func__, static_cast<int>(label));
    if (label == 1)
        INSTMGR_LOG("%s(): Unexpected action for FSM %d\n", __func__,
                    gl.fctx != nullptr ? static_cast<int>(gl.fctx->fsm_op.current_action) : 0);
    else
        INSTMGR_LOG("%s(): Unexpected context label %d\n", __func__, static_cast<int>(label));
}

extern "C" void instmgr_invmgr_node_inv_data_cb(invmgr_handle_t h, const invmgr_node_inv_t *data, uint64_t,
                                                uint32_t error)
{
    INSTMGR_LOG("Entered the instmgr invmgr callback\n");
    if (h == nullptr || data == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d (%ld)", __func__, __LINE__,
                    static_cast<long>(INSTMGR_RC_NULL));
        return;
    }
    if (error != 0) {
        INSTMGR_LOG("Received invmgr_node_inv_data with error:%d\n", static_cast<int>(error));
        return;
    }
    // A missing array counts as no nodes, whatever node_cnt says. With node_cnt 5 and no array,
    // the log line shows 5 but the loops below do not run.
    uint32_t count = data->nodes != nullptr ? data->node_cnt : 0;
    std::string line = swd::format("Received invmgr inv_data, flag=%d, node_cnt=%d, node_array=(",
                                   static_cast<int>(data->flag), static_cast<int>(data->node_cnt));
    for (uint32_t i = 0; i < count; ++i) {
        const invmgr_node_rec_t &n = data->nodes[i];
        line += swd::format("%d/%d/%d/%d/%d,", n.node_id, n.card_type, n.card_class, n.address, n.state);
    }
    line += ")";
    log_capped(std::move(line), 8192);
    // This one pointer stands for both arrays: if it is set, the address array exists too.
    if (gl.node_inv_id == nullptr) {
        // Nothing empties the list during the process life: the arrays are
        // made once, with the first capacity.
        node_inv_capacity = k_inv_grow;
        gl.node_inv_id = static_cast<uint32_t *>(std::calloc(node_inv_capacity, sizeof(uint32_t)));
        if (gl.node_inv_id == nullptr) {
            INSTMGR_LOG("Failed to allocate mem for id\n");
            return;
        }
        gl.node_inv_ip = static_cast<uint32_t *>(std::calloc(node_inv_capacity, sizeof(uint32_t)));
        if (gl.node_inv_ip == nullptr) {
            INSTMGR_LOG("Failed to allocate mem for ip\n");
            // Freeing and clearing the id array keeps that rule. The next notification finds null
            // again and retries both allocations.
            std::free(gl.node_inv_id);
            gl.node_inv_id = nullptr;
            return;
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        const invmgr_node_rec_t &n = data->nodes[i];
        if (n.state == INVMGR_NODE_UP) {
            // Ends the loop, not the callback: later records of this notification are skipped, and
            // the nodes added before the failure stay listed.
            if (!node_up(n.node_id))
                break;
        } else if (n.state == INVMGR_NODE_DOWN) {
            // Noted down even before any node is in the list: the first
            // notice after a failover may name the old primary first.
            node_down(n.node_id);
        }
    }
    // Set even when the notification held no nodes or the loop stopped early, so it says that
    // inventory data arrived, not that the list has entries.
    gl.node_inv_received = 1;
    std::string list = swd::format("New inv cnt=%d, list=(", static_cast<int>(gl.node_inv_cnt));
    for (uint32_t i = 0; i < gl.node_inv_cnt; ++i)
        list += swd::format("%x/%x, ", gl.node_inv_id[i], gl.node_inv_ip[i]);
    list += ")";
    INSTMGR_LOG("%s\n", list.c_str());
}
