// The show fan-out: a view of the nodes' package sets takes one of ten show
// contexts, multicasts a show request to every node's agent and leaves its
// system-database request open; the agents' answers are gathered in the
// context on the reactor thread, and when every node that took the request
// has answered, or 30 seconds after the start, the answer is built (the
// command-line views with a row for each node of the SDR that the request
// did not reach) and the request resumed.
//
// The context table and the transaction counter are shared by the oper
// data-manager thread (the starts) and the reactor thread (completion,
// answers, timer, answer) under instmgr_sh_cmd_ctx_lock. The timer tree
// belongs to the reactor: the start posts the creation of its leaf there.
// Everything that arrives for a context carries the transaction id of the
// request it belongs to, and what carries another id than the context's
// present one is left alone.
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_gl.h"
#include "core/ports.h"
#include "generic/instmgr_fsm_track.h"
#include "views/instmgr_edm.h"

#include "platform.h"
#include "rcode.h"
#include "swd/loop.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern "C" {
// A plain, non-recursive mutex: a function that already runs under it must not take it again.
// instmgr_sh_cmd_ctx_get_free, _release, _valid, _clear, instmgr_sh_show_start_timer and
// install_sh_active_resp_send_cli therefore do not lock; their callers do.
pthread_mutex_t instmgr_sh_cmd_ctx_lock = PTHREAD_MUTEX_INITIALIZER;
// Heap string with the location for a one-node view. start_show takes it over and sets this back
// to null on every start, so a location left by one request cannot reach the next.
char *node_name;
// The last transaction id given out. 0 is not used as an id, because a tx_id of 0 marks a free
// context.
uint32_t instmgr_sh_tx_counter;
}

namespace
{

constexpr uint32_t k_msg_class_install = 2;
constexpr uint32_t k_card_class_all = 3;

// What the send completion and the timer leaf carry: the context and the
// transaction id of the request they belong to.
struct CtxRef {
    uint32_t index;
    uint32_t tx_id;
};

struct Lock {
    Lock() { pthread_mutex_lock(&instmgr_sh_cmd_ctx_lock); }
    ~Lock() { pthread_mutex_unlock(&instmgr_sh_cmd_ctx_lock); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
};

// The answer id each request type expects.
uint16_t expected_answer(uint32_t type)
{
    // Relies on each answer id being numbered directly after its request id; a message type
    // inserted between the two would send answer() to the wrong case.
    return static_cast<uint16_t>(type + 1);
}

// Each text holds exactly one %d, for the node count that start_show passes. The default serves
// both superseded request types.
const char *sending_line(uint32_t type)
{
    switch (type) {
    case INSTMSG_SH_ACTIVE:
        return "Sending INSTMSG_SH_ACTIVE msg to %d nodes\n";
    case INSTMSG_YANG_SH_ACTIVE:
    case INSTMSG_YANG_SH_ALL_ACTIVE:
        return "Sending INSTMSG_YANG_SH_ACTIVE msg to %d nodes\n";
    case INSTMSG_SH_COMMITTED:
        return "Sending INSTMSG_SH_COMMITTED msg to %d nodes\n";
    case INSTMSG_YANG_SH_COMMITTED:
        return "Sending INSTMSG_YANG_SH_COMMITTED msg to %d nodes\n";
    case INSTMSG_YANG_SH_ALL_COMMITTED:
        return "Sending INSTMSG_YANG_SH_ALL_COMMITTED msg to %d nodes\n";
    default:
        return "Sending INSTMSG_SH_SUPERSEDED msg to %d nodes\n";
    }
}

// The leaf's context is the CtxRef that start_leaf allocated, so it is fetched and freed while the
// leaf still exists. A null timer_leaf means the posted creation has not run yet or made no leaf;
// a creation that runs later finds another tx_id and does nothing.
void stop_timer(instmgr_sh_cmd_ctx_entry &c)
{
    if (c.timer_leaf == nullptr)
        return;
    treetimer_leaf_stop(c.timer_leaf);
    std::free(treetimer_leaf_get_context(c.timer_leaf));
    treetimer_leaf_free(c.timer_leaf);
    c.timer_leaf = nullptr;
}

// On the reactor thread: the context's 30-second leaf, unless the request
// was answered meanwhile. A leaf that cannot be made leaves the request
// without a time limit: it is answered at once with what has arrived.
void start_leaf(CtxRef ref)
{
    // start_show holds this lock from claiming the context until the send has returned, so a
    // creation posted in between waits here and then sees either a complete context or a released
    // one.
    Lock lock;
    instmgr_sh_cmd_ctx_entry &c = gl_sh_cmd_ctx[ref.index];
    if (c.tx_id != ref.tx_id)
        return;
    treetimer_node_t *root = treetimer_tree_get_root(gl.timer_tree);
    if (root == nullptr) {
        // errno is saved before the log call, which may change it.
        int e = errno;
        INSTMGR_LOG("ERROR: %s Unable to get timer tree root: %d(%s)\n", "instmgr_sh_show_start_timer", e,
                    std::strerror(e));
        // This clears and releases the context, so c must not be used afterwards.
        install_sh_active_resp_send_cli(ref.index);
        return;
    }
    // The leaf gets its own heap copy because it outlives this call. stop_timer frees it, or
    // instmgr_show_timer when the leaf belongs to no context any more.
    CtxRef *leaf_ref = static_cast<CtxRef *>(std::malloc(sizeof(CtxRef)));
    treetimer_leaf_t *leaf =
        leaf_ref == nullptr ? nullptr : treetimer_leaf_new(gl.timer_tree, root, INSTMGR_TIMER_SHOW, leaf_ref);
    if (leaf == nullptr) {
        int e = errno;
        std::free(leaf_ref);
        INSTMGR_LOG("ERROR: %s unable to create new timer leaf: %d(%s)\n", "instmgr_sh_show_start_timer", e,
                    std::strerror(e));
        install_sh_active_resp_send_cli(ref.index);
        return;
    }
    *leaf_ref = ref;
    const struct timespec d = {INSTMGR_SH_TIMEOUT_S, 0};
    treetimer_leaf_start(leaf, &d);
    c.timer_leaf = leaf;
}

// Returns 0 when the request stays open for the reactor thread to answer, otherwise an error code
// with the context given back. datalist_too keeps the request for a datalist answer as well, which
// only the two "all" types use.
uint64_t start_show(const char *fn, regtree_edm_req_t *req, uint32_t type, bool datalist_too)
{
    // The location of a one-node view is taken over whatever happens.
    char *location = node_name;
    node_name = nullptr;
    Lock lock;
    // This claims the context by giving it a new tx_id, so each failure path below has to release
    // it.
    uint32_t i = instmgr_sh_cmd_ctx_get_free();
    if (i >= INSTMGR_SH_CTX_MAX) {
        INSTMGR_LOG("%s: Max number of show context exceeded\n", fn);
        std::free(location);
        return INSTMGR_RC_FAILED;
    }
    instmgr_sh_cmd_ctx_entry &c = gl_sh_cmd_ctx[i];
    wirec_instmsg_mgr_msg m{};
    m.msg_id = type;
    WIREC_SET(&m, 1);
    // Index and transaction id travel with the request and come back in each agent's answer, where
    // take_answer compares them with the context.
    m.sh_ctx_index = i;
    WIREC_SET(&m, 7);
    m.sh_txid = c.tx_id;
    WIREC_SET(&m, 8);
    uint8_t *buf = nullptr;
    uint64_t size = 0;
    if (uint64_t rc = instmgr_fsm_encode_mgr_msg(&m, &buf, &size, fn)) {
        std::free(location);
        instmgr_sh_cmd_ctx_release(i);
        return rc;
    }
    // Owned by the send: install_instcmd_sent frees it once the send completes, and this function
    // frees it when the send is refused.
    CtxRef *ref = static_cast<CtxRef *>(std::malloc(sizeof(CtxRef)));
    if (ref == nullptr) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", fn, __LINE__);
        std::free(buf);
        std::free(location);
        instmgr_sh_cmd_ctx_release(i);
        return INSTMGR_RC_NOMEM;
    }
    *ref = {i, c.tx_id};
    c.resp_cnt = 0;
    c.get_req = req;
    c.datalist_req = datalist_too ? req : nullptr;
    c.msg_type = expected_answer(type);
    // From here on the location has an owner: the context for the one-node types, where
    // instmgr_sh_cmd_ctx_clear frees it, while the other types drop it now. The failure paths
    // below therefore no longer free it themselves.
    if (type == INSTMSG_YANG_SH_ACTIVE || type == INSTMSG_YANG_SH_COMMITTED)
        c.req_location = location;
    else
        std::free(location);
    // The timer is posted before anything is sent, so a request that cannot get its time limit
    // never goes out to the agents.
    if (uint64_t rc = instmgr_sh_show_start_timer(i)) {
        std::free(ref);
        std::free(buf);
        instmgr_sh_cmd_ctx_clear(i);
        instmgr_sh_cmd_ctx_release(i);
        return rc;
    }
    // A provisional count, taken before the send. install_instcmd_sent replaces it with the number
    // of nodes that really took the request; answers arriving earlier are measured against this
    // one.
    c.agent_sent_cnt = static_cast<uint32_t>(instmgr_ports.agent_nodes(k_card_class_all, nullptr));
    INSTMGR_LOG(sending_line(type), c.agent_sent_cnt);
    uint64_t rc = instmgr_ports.agent_send(buf, size, k_msg_class_install, k_card_class_all, nullptr, 0,
                                           gl.reactor_loop, install_instcmd_sent, ref);
    std::free(buf);
    if (rc != 0) {
        INSTMGR_LOG(type == INSTMSG_SH_SUPERSEDED || type == INSTMSG_YANG_SH_SUPERSEDED
                        ? "Error: failed to send INSTMSG_SH_SUPERSEDED command msg to agents \n"
                        : "Error: failed to send command msg to agents \n");
        // No leaf needs stopping here: its creation is still waiting for the lock and will find
        // the tx_id changed.
        std::free(ref);
        instmgr_sh_cmd_ctx_clear(i);
        instmgr_sh_cmd_ctx_release(i);
        return rc;
    }
    return 0;
}

// The answer of context `i` and its request, by the expected answer id.
// Returns the builder's or the encoder's code.
uint64_t answer(uint32_t i)
{
    // Runs under the lock and before the context is cleared, since the row builders work from what
    // the context has gathered. Each case encodes before it frees its rows, because the record
    // only points at them.
    instmgr_sh_cmd_ctx_entry &c = gl_sh_cmd_ctx[i];
    void *buf = nullptr;
    uint32_t len = 0;
    uint64_t rc = 0;
    switch (c.msg_type) {
    case INSTMSG_SH_COMMITTED_RESP: {
        INSTMGR_LOG(" Show install committed request \n");
        instmgr_tolv_show_inst_commit_row *rows = nullptr;
        rc = static_cast<uint32_t>(instmgr_prepare_sh_cmd_output_lines_committed(i, &rows));
        if (rc == 0) {
            instmgr_tolv_show_inst_commit_td rec{};
            rec.CommittedPackageInfo = {c.num_nodes, rows};
            rc = parcel_encode(&buf, &len, &rec, &instmgr_tolv_show_inst_commit_td_parcel);
        }
        free_tolv_show_inst_committed(rows, i);
        break;
    }
    case INSTMSG_SH_ACTIVE_RESP: {
        INSTMGR_LOG(" Show install active request \n");
        instmgr_tolv_show_inst_act_row *rows = nullptr;
        rc = static_cast<uint32_t>(instmgr_prepare_sh_cmd_output_lines_active(i, &rows));
        if (rc == 0) {
            instmgr_tolv_show_inst_act_td rec{};
            rec.ActivePackageInfo = {c.num_nodes, rows};
            rc = parcel_encode(&buf, &len, &rec, &instmgr_tolv_show_inst_act_td_parcel);
        }
        free_tolv_show_inst_active(rows, i);
        break;
    }
    case INSTMSG_YANG_SH_ACTIVE_RESP:
    case INSTMSG_YANG_SH_COMMITTED_RESP: {
        INSTMGR_LOG(" Show install request for yang\n");
        instmgr_pkg_ *rows = nullptr;
        rc = static_cast<uint32_t>(instmgr_prepare_yang_sh_cmd_output_lines_active(i, &rows));
        if (rc == 0) {
            inst_packages_parcel rec{};
            rec.Packages = {c.num_nodes, rows};
            rc = parcel_encode(&buf, &len, &rec, &inst_packages_parcel_parcel);
        }
        free_yang_per_node_data(rows, i);
        break;
    }
    case INSTMSG_YANG_SH_ALL_ACTIVE_RESP:
    case INSTMSG_YANG_SH_ALL_COMMITTED_RESP: {
        // One list entry per node that answered, built with the same builder as the one-node view.
        // This case resumes the request itself and returns, as its result is a datalist and not a
        // single parcel.
        swd::EdmDatalist list("install_sh_active_resp_send_cli");
        if ((rc = list.create()) != 0)
            return rc;
        // req_location is borrowed to point the builder at one node at a time. It must be put back
        // before any return, or instmgr_sh_cmd_ctx_clear would free a string that belongs to a
        // node's response.
        char *saved = c.req_location;
        for (instmgr_sh_node_resp *r = c.node_resp; r != nullptr && rc == 0; r = r->next) {
            // The location becomes the entry's key, so a response without one cannot be listed.
            if (r->location == nullptr || r->location[0] == '\0')
                continue;
            c.req_location = r->location;
            instmgr_pkg_ *rows = nullptr;
            // A node whose rows cannot be built is skipped and the list goes on; a failed key copy
            // or a failed add ends the loop through rc.
            if (instmgr_prepare_yang_sh_cmd_output_lines_active(i, &rows) == 0) {
                inst_packages_parcel rec{};
                rec.Packages = {c.num_nodes, rows};
                // The separators are changed in place, so this works on a copy and leaves the
                // response's own location as it was.
                char *key = strdup(r->location);
                if (key == nullptr) {
                    rc = INSTMGR_RC_NOMEM;
                } else {
                    instmgr_edm_swap_path_separators(key);
                    rc = list.add(key, &rec, &inst_packages_parcel_parcel, nullptr);
                    std::free(key);
                }
            }
            free_yang_per_node_data(rows, i);
        }
        c.req_location = saved;
        if (rc != 0)
            return rc;
        regtree_edm_req_t *req = c.datalist_req;
        req->datalist = list.take();
        req->count = static_cast<uint32_t>(instmgr_ports.agent_nodes(k_card_class_all, nullptr));
        INSTMGR_LOG("Resuming datalist\n");
        regtree_edm_datalist_resume(req, 0);
        c.get_req = nullptr;
        c.datalist_req = nullptr;
        return 0;
    }
    case INSTMSG_SH_SUPERSEDED_RESP: {
        INSTMGR_LOG(" Show install superseded request \n");
        instmgr_show_inst_sup_row *rows = nullptr;
        // When the rows cannot be built, the superseded views answer with a single row holding an
        // error text. That row lives on the stack and its text is a literal, so it is kept apart
        // from rows, which are freed below.
        instmgr_show_inst_sup_row fallback{};
        instmgr_show_inst_sup_td rec{};
        if (instmgr_prepare_sh_cmd_output_lines_superseded(i, &rows) == 0) {
            rec.SupersededPackageInfo = {c.num_nodes, rows};
        } else {
            fallback.ErrorMessage = const_cast<char *>("unable to process request...Try again");
            rec.SupersededPackageInfo = {1, &fallback};
        }
        rc = parcel_encode(&buf, &len, &rec, &instmgr_show_inst_sup_td_parcel);
        free_show_inst_superseded(rows, i);
        break;
    }
    case INSTMSG_YANG_SH_SUPERSEDED_RESP: {
        INSTMGR_LOG(" Show install yang superseded request \n");
        instmgr_show_inst_superseded_row *rows = nullptr;
        instmgr_show_inst_superseded_row fallback{};
        instmgr_show_inst_superseded_td rec{};
        if (instmgr_yang_prepare_sh_cmd_output_lines_superseded(i, &rows) == 0) {
            rec.PackageInfo = {c.num_nodes, rows};
        } else {
            fallback.Error = const_cast<char *>("unable to process request...Try again");
            rec.PackageInfo = {1, &fallback};
        }
        rc = parcel_encode(&buf, &len, &rec, &instmgr_show_inst_superseded_td_parcel);
        free_yang_show_inst_superseded(rows, i);
        break;
    }
    default:
        return INSTMGR_RC_FAILED;
    }
    // On failure the buffer is still ours to free; on success it passes to the request with the
    // value below.
    if (rc != 0) {
        std::free(buf);
        return rc;
    }
    regtree_edm_req_t *req = c.get_req;
    req->value.kind = REGTREE_KIND_PARCEL;
    req->value.buffer = buf;
    req->value.length = len;
    regtree_edm_get_resume(req, 0);
    c.get_req = nullptr;
    c.datalist_req = nullptr;
    return 0;
}

} // namespace

extern "C" {

// Wipes the table without freeing anything, so it belongs before the first show request. The
// transaction counter is left as it is.
uint64_t instmgr_sh_cmd_ctx_init(void)
{
    Lock lock;
    std::memset(gl_sh_cmd_ctx, 0, sizeof(gl_sh_cmd_ctx));
    return 0;
}

// Takes the first context with tx_id 0 and marks it in use at once, so two starts cannot get the
// same one while the caller holds the lock. Returns INSTMGR_SH_CTX_MAX when all are taken.
uint32_t instmgr_sh_cmd_ctx_get_free(void)
{
    for (uint32_t i = 0; i < INSTMGR_SH_CTX_MAX; ++i) {
        if (gl_sh_cmd_ctx[i].tx_id != 0)
            continue;
        // Steps over 0 when the counter wraps: 0xFFFFFFFF plus 2 is 1 in 32 bits, while 5 simply
        // becomes 6.
        instmgr_sh_tx_counter += instmgr_sh_tx_counter == 0xFFFFFFFFu ? 2 : 1;
        gl_sh_cmd_ctx[i].tx_id = instmgr_sh_tx_counter;
        return i;
    }
    return INSTMGR_SH_CTX_MAX;
}

// Only marks the context free. What it owns has to be freed by instmgr_sh_cmd_ctx_clear first,
// since the next start reuses the entry as it stands.
void instmgr_sh_cmd_ctx_release(uint32_t index)
{
    if (index < INSTMGR_SH_CTX_MAX)
        gl_sh_cmd_ctx[index].tx_id = 0;
}

// Says that the context is in use, not by whom: a caller holding an older reference must compare
// the tx_id as well.
int instmgr_sh_cmd_ctx_valid(uint32_t index)
{
    if (index >= INSTMGR_SH_CTX_MAX) {
        INSTMGR_LOG("Error: gl_sh_cmd_ctx index of %d is out of range\n", static_cast<int>(index));
        return 0;
    }
    return gl_sh_cmd_ctx[index].tx_id != 0;
}

// Frees what the context owns and resets its counts and request pointers, but leaves tx_id,
// msg_type and timer_leaf alone. A running leaf must be stopped before this, and the context stays
// claimed until it is released.
void instmgr_sh_cmd_ctx_clear(uint32_t index)
{
    if (index >= INSTMGR_SH_CTX_MAX)
        return;
    instmgr_sh_cmd_ctx_entry &c = gl_sh_cmd_ctx[index];
    while (instmgr_sh_node_resp *r = c.node_resp) {
        // The next response becomes the head before this one is freed, as its next pointer is gone
        // afterwards.
        c.node_resp = r->next;
        instmgr_sh_node_resp_free(r);
    }
    std::free(c.node_ids);
    c.node_ids = nullptr;
    std::free(c.req_location);
    c.req_location = nullptr;
    c.agent_sent_cnt = 0;
    c.resp_cnt = 0;
    c.get_req = nullptr;
    c.datalist_req = nullptr;
    c.num_nodes = 0;
}

uint64_t instmgr_sh_show_start_timer(uint32_t index)
{
    // The id is copied while the caller holds the lock. The posted call carries it by value, so it
    // can tell later whether the context still serves this request.
    CtxRef ref{index, gl_sh_cmd_ctx[index].tx_id};
    int rc = swd::post(gl.reactor_loop, [ref] { start_leaf(ref); });
    if (rc != 0) {
        INSTMGR_LOG("ERROR: %s unable to create new timer leaf: %d(%s)\n", "instmgr_sh_show_start_timer", rc,
                    std::strerror(rc));
        return INSTMGR_RC_ERRNO(rc);
    }
    return 0;
}

uint64_t install_show_active(regtree_edm_req_t *req, uint32_t type)
{
    return start_show("install_show_active", req, type, true);
}

uint64_t install_show_committed(regtree_edm_req_t *req, uint32_t type)
{
    return start_show("install_show_committed", req, type, true);
}

uint64_t install_show_superseded(regtree_edm_req_t *req, uint32_t type)
{
    // No datalist request is kept: answer() returns both superseded views as a single parcel.
    return start_show("install_show_superseded", req, type, false);
}

// The send's completion: corrects the expected number of answers to the nodes that took the
// request, and answers right away if those have all reported before this ran.
void install_instcmd_sent(uint64_t, void *context, pkgdist_node_status *nodes, uint32_t count)
{
    CtxRef ref{};
    if (context != nullptr)
        ref = *static_cast<CtxRef *>(context);
    // The reference was copied above, so it can be freed here once for all paths, the stale one
    // included.
    std::free(context);
    Lock lock;
    if (context == nullptr || !instmgr_sh_cmd_ctx_valid(ref.index) || gl_sh_cmd_ctx[ref.index].tx_id != ref.tx_id) {
        // Answered already, or the context serves a newer request now.
        INSTMGR_LOG("show command context of %u is invalid - skipping response\n", ref.tx_id);
        return;
    }
    instmgr_sh_cmd_ctx_entry &c = gl_sh_cmd_ctx[ref.index];
    if (c.agent_sent_cnt != count)
        INSTMGR_LOG("Warning: agent_sent_cnt = %d, node_cnt = %d\n", c.agent_sent_cnt, count);
    uint32_t good = 0;
    for (uint32_t k = 0; nodes != nullptr && k < count; ++k) {
        if (nodes[k].status == 0) {
            ++good;
            continue;
        }
        uint32_t ip = nodes[k].node_ip;
        INSTMGR_LOG("node %d.%d.%d.%d had error 0x%lx\n", static_cast<int>(ip >> 24),
                    static_cast<int>((ip >> 16) & 0xff), static_cast<int>((ip >> 8) & 0xff),
                    static_cast<int>(ip & 0xff), static_cast<unsigned long>(nodes[k].status));
    }
    c.agent_sent_cnt = good;
    INSTMGR_LOG("set gl_sh_cmd_ctx[%d].agent_sent_cnt=%d, node_cnt = %d\n", static_cast<int>(ref.index), good, count);
    // Example: 5 nodes were expected, 4 took the request and all 4 answered before this ran.
    // take_answer saw 4 against 5 and waited; with the count now 4 no further answer is due, so
    // the request is finished here. If no node took it, 0 equals 0 and it is answered without
    // waiting for the timer.
    if (c.resp_cnt == c.agent_sent_cnt) {
        if (good < count)
            install_sh_active_resp_send_cli(ref.index);
        else
            INSTMGR_LOG("response already send for show command\n");
        return;
    }
    std::free(c.node_ids);
    c.node_ids = static_cast<uint32_t *>(std::calloc(good, sizeof(uint32_t)));
    if (c.node_ids == nullptr) {
        // resp_cnt is at least 1 after any answer, so with a count of 0 answers no longer complete
        // the request and the timer leaf ends it.
        c.agent_sent_cnt = 0;
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", "install_instcmd_sent", __LINE__);
        return;
    }
    uint32_t n = 0;
    // The same status test that counted good, so n ends at good and stays within the array.
    for (uint32_t k = 0; k < count; ++k) {
        if (nodes[k].status != 0)
            continue;
        uint32_t id = 0;
        nodeid_from_InternalEtherIPAddr(nodes[k].node_ip, &id);
        c.node_ids[n++] = id;
    }
}

namespace
{
void take_answer(wirec_instmsg_agt_msg *msg, bool superseded)
{
    uint32_t i = msg->sh_ctx_index;
    uint32_t tx = msg->sh_txid;
    Lock lock;
    // The index comes from the message, so its range is checked before it is used. The test for 0
    // keeps a message with transaction id 0 from matching a free context.
    if (i >= INSTMGR_SH_CTX_MAX || gl_sh_cmd_ctx[i].tx_id == 0 || gl_sh_cmd_ctx[i].tx_id != tx) {
        INSTMGR_LOG("Obsolete response received for ctx_index %d,txid %d \n", static_cast<int>(i),
                    static_cast<int>(tx));
        return;
    }
    INSTMGR_LOG("ctx_index[%d],tx_id[%u]\n", static_cast<int>(i), tx);
    if (superseded)
        instmgr_create_superseded_resp_str(msg, i);
    else
        instmgr_create_active_resp_str(msg, i);
    instmgr_sh_cmd_ctx_entry &c = gl_sh_cmd_ctx[i];
    // Counted after the response has been stored, so the last answer is part of what gets built.
    // If the count is still the provisional one and too high, install_instcmd_sent makes up for
    // it.
    ++c.resp_cnt;
    if (c.resp_cnt == c.agent_sent_cnt)
        install_sh_active_resp_send_cli(i);
}
} // namespace

void install_sh_active_resp_rcvd(wirec_instmsg_agt_msg *msg, uint32_t, void *)
{
    if (msg != nullptr)
        take_answer(msg, false);
}

void install_sh_superseded_resp_rcvd(wirec_instmsg_agt_msg *msg, uint32_t, void *)
{
    if (msg != nullptr)
        take_answer(msg, true);
}

void instmgr_show_timer(treetimer_leaf_t *leaf, void *)
{
    CtxRef *ref = static_cast<CtxRef *>(treetimer_leaf_get_context(leaf));
    if (ref == nullptr)
        return;
    Lock lock;
    // Copied out because install_sh_active_resp_send_cli frees the reference and the leaf through
    // stop_timer; neither may be touched after that call.
    uint32_t i = ref->index;
    if (i >= INSTMGR_SH_CTX_MAX || gl_sh_cmd_ctx[i].timer_leaf != leaf || gl_sh_cmd_ctx[i].tx_id != ref->tx_id) {
        // A leaf no context holds any more.
        std::free(ref);
        treetimer_leaf_free(leaf);
        return;
    }
    INSTMGR_LOG("%s response not received from inst_agent within specified time.so timeout has happend %d\n",
                "instmgr_show_timer", static_cast<int>(i));
    // Has to come before the answer is built, because the context is cleared as soon as the answer
    // is done.
    instmgr_fill_unrcvd_response(i);
    install_sh_active_resp_send_cli(i);
}

// Ends a request: the last answer, the send's completion, the timer and a failed leaf creation all
// come here. The caller must hold the lock and must not use the context afterwards, as it is
// cleared and released whether or not the answer could be built.
uint64_t install_sh_active_resp_send_cli(uint32_t index)
{
    if (index >= INSTMGR_SH_CTX_MAX)
        return INSTMGR_RC_FAILED;
    instmgr_sh_cmd_ctx_entry &c = gl_sh_cmd_ctx[index];
    INSTMGR_LOG("Sending response corresponding to show request\n");
    // Stopped first, so the leaf cannot fire later for a context that has been given to another
    // request.
    stop_timer(c);
    INSTMGR_LOG(" \n Message type is  %d\n", c.msg_type);
    // The command-line views show every node of the SDR: one the request
    // did not reach is named as such, not left out.
    if (c.msg_type == INSTMSG_SH_ACTIVE_RESP || c.msg_type == INSTMSG_SH_COMMITTED_RESP ||
        c.msg_type == INSTMSG_SH_SUPERSEDED_RESP)
        instmgr_fill_unreached_nodes(index);
    uint64_t rc = answer(index);
    if (rc != 0)
        INSTMGR_LOG("parcel_encode failed, rc(%d): %s", static_cast<int>(rc), rcode_strerror(rc));
    instmgr_sh_cmd_ctx_clear(index);
    instmgr_sh_cmd_ctx_release(index);
    return rc;
}

// Returns 1 when the view may run and 0 when the operation in progress blocks it. A null view, no
// operation or an operation without actions allows it.
uint32_t instmgr_is_show_allowed(const char *view)
{
    if (view == nullptr || gl.op_in_progress == 0 || gl.fctx == nullptr || gl.fctx->fsm_input.action_cnt == 0)
        return 1;
    const uint32_t *action = gl.fctx->fsm_input.action;
    INSTMGR_LOG("INFO:  [%d] [%s] \n", static_cast<int>(action[0]), view);
    // The first action blocks when it is 2, 3, 4 or 7, the second only when it is 3: actions 1, 3
    // block, while 1, 2 do not.
    bool blocking = action[0] == 2 || action[0] == 3 || action[0] == 4 || action[0] == 7 ||
                    (gl.fctx->fsm_input.action_cnt >= 2 && action[1] == 3);
    if (!blocking)
        return 1;
    // Compared as prefixes, so a longer view name that begins with one of these words is refused
    // too. "inactive" needs its own entry because it does not begin with "active".
    for (const char *word : {"active", "superseded", "committed", "prepare", "inactive"})
        if (std::strncmp(view, word, std::strlen(word)) == 0)
            return 0;
    return 1;
}

} // extern "C"
