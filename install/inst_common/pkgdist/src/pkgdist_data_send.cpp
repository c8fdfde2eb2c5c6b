// The lead's data sending interface: init, storage locations, the three
// transaction calls, the data status contexts and their delivery to the
// callers' event loops, and the data sender's statistics.
#define PDTX_TP_BASE 1000
#include "pkgdist_data_send.hpp"

#include "pkgdist_ctrl_node_db.hpp"
#include "pkgdist_ctrl_send_cb.hpp"
#include "pkgdist_ctrl_send_msg.hpp"
#include "pkgdist_wire.hpp"

#include "platform.h"
#include "ship.h"
#include "swd/loop.hpp"
#include "tstamp.h"

#include <cerrno>
#include <cstring>
#include <mutex>

namespace pkgdist::tx
{

// Starts with its built-in defaults; instcomm_pkgdist_data_send_init puts in the platform's batch
// size and, on a simulated platform, longer times.
DataTiming G_data_sto;
// Address and ports are stored by the init call before it opens the request port. They are atomics
// because they are read and written without a lock.
std::atomic<uint32_t> G_data_tx_mc_addr{0};
std::atomic<uint16_t> G_data_tx_mc_port{0};
std::atomic<uint16_t> G_data_req_uc_port{0};

namespace
{

// The last id handed out. It starts at 0, so the first caller of instcomm_pkgdist_get_send_xact_id
// gets 1.
std::atomic<uint32_t> g_send_xact_id{0};

// The storage locations; set at start-up, read by every data thread.
struct Repository {
    // Guards every access to dir; readers take a copy of the string under it and keep no
    // reference.
    std::mutex mu;
    // Location numbers are 1-based and slots 0-based: location 1 is dir[0]. A slot is empty until
    // its directory is set.
    std::string dir[kStorageLocs];
};
Immortal<Repository> G_data_sw_repository;

// ---- Statistics ----

const char *const kDstCounters[] = {
    "MC TX SENT     ", "MC DELAY       ", "MC FILE INFO   ", "MC SINGLE SEG  ", "MC SEGMENT     ", "MC MISS DONE   ",
    "UC SNDREQ RECV ", "UC SNDSINGLERCV", "UC SNDDONE RECV", "UC RECVFROM ERR", "UC SELECT FAIL ", "UC BAD PKT RECV",
    "FILE ID NFOUND ", "FILE NOT DONE  ", "FILE DONE TMOUT", "FILE TIMEOUT   ",
};
const char *const kDstMarks[] = {"TX QHI PRIO    ", "TX QMED PRIO   ", "TX QLO PRIO    "};
const char *const kDstTimes[] = {"MC TX TIME     ", "MC DELAY       ", "TX QUEUE TIME  ", "MISS DONE TIME "};
const char *const kDssCounters[] = {
    "FILE ADD       ", "FILE REMOVE    ", "NODE ADD       ", "XAXT ADD       ", "SEND ADD       ", "SEND REMOVE    ",
    "FILE ERROR     ", "CANCEL STATUSCB", "FILE STATUS CB ", "FILE INFO DUP  ", "FILE DATA DUP  ", "FILE SINGLE DUP",
};
const char *const kDssMarks[] = {"FILE INFO Q    ", "FILE PRIO1 Q   ", "FILE PRIO2 Q   ",
                                 "FILE PRIO3 Q   ", "FILE PRIO4 Q   ", "FILE SINGLE Q  "};
const char *const kDssTimes[] = {"FILE OPEN TIME ", "FILE READ TIME ", "FILE UNLINKTIME", "STATUS ITCHANTIME",
                                 "READLINK TIME  "};

// The six handles are filled by register_data_stats; the count, mark, record and times_on
// functions below are the way the rest of the sender reaches them.
StatGroup<Dst> pkgdist_dst_ship_counter_hdl;
StatGroup<DstMark> pkgdist_dst_ship_watermark_hdl;
StatGroup<DstTime> pkgdist_dst_ship_histogram_hdl;
StatGroup<Dss> pkgdist_dss_ship_counter_hdl;
StatGroup<DssMark> pkgdist_dss_ship_watermark_hdl;
StatGroup<DssTime> pkgdist_dss_ship_histogram_hdl;

// N is deduced from the name array, so a table and its length cannot disagree. A failed enrolment
// is logged and not returned: statistics never stop the sender from starting.
template <typename E, size_t N>
void register_group(const char *group, uint32_t kind, const char *const (&names)[N], StatGroup<E> &out,
                    const char *what)
{
    if (uint64_t rc = out.enroll(group, kind, names); rc != 0)
        log_at(Kind::err, PDTX_TP, "instcomm_pkgdist_data_send_init", __LINE__,
               "ERR:%s: data send %s ship register failed: %d\n", "instcomm_pkgdist_data_send_init", what,
               static_cast<int>(rc));
}

// ---- Data status contexts ----

struct Ctx {
    // Together with cancel this is the key of a context. A transaction may have two at once:
    // cancel 0 for the outcome of its send or delete, cancel 1 for the outcome of a later cancel.
    uint32_t xact_id = 0;
    uint32_t cancel = 0;
    // The event loop the callback runs on. The transaction calls refuse a callback without a loop.
    reactor *loop = nullptr;
    // Only handed back to the callback. A delete has no type of its own and carries 1; a cancel
    // carries the type of the transaction it cancels.
    uint32_t file_type = 0;
    void *user = nullptr;
    pkgdist_data_status_cb_t cb = nullptr;
};
// The lock is held for a single list operation at a time, never while a callback runs or a
// delivery is posted.
struct CtxDb {
    DbMutex mu{"G_data_send_ctx_db"};
    std::list<Ctx> list;
};
Immortal<CtxDb> G_data_send_ctx_db;

// Copies the entry out rather than returning a pointer, because another thread may erase it as
// soon as the lock is released.
bool lookup_ctx(uint32_t xact_id, uint32_t cancel, Ctx &out)
{
    DbLock lk(G_data_send_ctx_db->mu);
    for (const auto &c : G_data_send_ctx_db->list)
        if (c.xact_id == xact_id && c.cancel == cancel) {
            // A plain copy of numbers and pointers: what user and loop point to still belongs to
            // the caller and has to outlive the delivery.
            out = c;
            return true;
        }
    return false;
}

// The delivery on the caller's loop.
void deliver(uint32_t xact_id, uint32_t cancel, uint64_t status, std::vector<pkgdist_node_status> &nodes, uint64_t made)
{
    const char *func = "pkgdist_data_send_status_itchan_handler";
    Ctx c;
    // Looked up again although the poster already did so: between the post and this run on the
    // loop the context may have been freed, and then the callback must not be called.
    if (!lookup_ctx(xact_id, cancel, c)) {
        log_at(Kind::err, PDTX_TP, func, __LINE__,
               "ERR:%s: data send status ctx client unable to locate id '%d' cancel %d\n", func, xact_id, cancel);
        return;
    }
    // The poster sets made to 0 when timings were off, so a delivery posted then is not recorded
    // as an absurdly long wait, even if timings were switched on since.
    if (made != 0)
        record(DssTime::status_itchan, tstamp_get_stamp_fast() - made);
    if (c.cb != nullptr) {
        const char *what = cancel ? "DATA Cancel Status Callback" : "DATA File Status Callback";
        log_at(Kind::debug, PDTX_TP, func, __LINE__, "%s - Xact id %d Status %lx Node cnt %d\n", what, xact_id,
               static_cast<unsigned long>(status), static_cast<int>(nodes.size()));
        // Only nodes with a non-zero status are logged; the callback still gets the whole list.
        for (const auto &n : nodes)
            if (n.status != 0)
                log_at(Kind::debug, PDTX_TP, func, __LINE__, "%s - Node %d.%d.%d.%d (%s) Status %lx\n", what,
                       PDTX_IP(n.node_ip), pkgdist_get_node_str_for_ip(n.node_ip),
                       static_cast<unsigned long>(n.status));
        count(cancel ? Dss::cancel_statuscb : Dss::file_status_cb);
        // Called from the copy with no lock held, so the callback may itself start or cancel
        // transactions. The node array belongs to the posted closure and is gone after the
        // delivery: a callback that needs it later must copy it.
        c.cb(status, c.file_type, xact_id, c.user, nodes.data(), static_cast<uint32_t>(nodes.size()));
    }
    // A context serves one delivery. It is freed after the callback, so pkgdist_data_send_has_ctx
    // still finds it while the callback runs, and a later post for the same key is refused as not
    // found.
    pkgdist_data_send_free_ctx(xact_id, cancel);
}

// ---- Transaction calls ----

struct Args {
    // The arguments of a send or a delete as the caller passed them, so that both go through the
    // same checks and the same start. The pointers are borrowed, not owned.
    char **names;
    uint32_t count;
    uint32_t loc;
    uint32_t file_type;
    uint32_t prio;
    uint32_t xact_id;
    uint32_t card_class;
    uint32_t *dest;
    uint32_t dest_count;
    reactor *loop;
    pkgdist_data_status_cb_t cb;
};

// The argument checks in their order; the first failing one is logged.
bool args_ok(const char *func, const Args &a, bool send)
{
    // Puts the function name in front of the values, so each format must begin with a %s for it.
    // It returns false so that a failed check can log and leave in one statement.
    auto bad = [func](const char *fmt, auto... v) {
        log_at(Kind::err, PDTX_TP, func, __LINE__, fmt, func, v...);
        return false;
    };
    if (a.names == nullptr)
        return bad("ERR:%s: file_path_list passed is NULL\n");
    if (a.count == 0)
        return bad("ERR:%s: num_files '%d' is invalid\n", a.count);
    if (a.loc < 1 || a.loc > kStorageLocs)
        return bad("ERR:%s: storage loc '%d' is invalid\n", a.loc);
    // Type and priority are checked for a send only; a delete gets fixed values from its entry
    // point.
    if (send && (a.file_type < 1 || a.file_type > 10))
        return bad("ERR:%s: file type '%d' is invalid\n", a.file_type);
    if (send && (a.prio < 1 || a.prio > 4))
        return bad("ERR:%s: file prio '%d' is invalid\n", a.prio);
    if (a.xact_id == 0)
        return bad("ERR:%s: xact id '%d' is invalid\n", a.xact_id);
    if (a.card_class < 1 || a.card_class > wire::kCardClassMax)
        return bad("ERR:%s: card class '%d' is invalid\n", a.card_class);
    // Destinations are required only when the card class says that a list follows; for the other
    // classes dest may be null.
    if (a.card_class == wire::kCardClassList && (a.dest == nullptr || a.dest_count == 0))
        return bad("ERR:%s: dest id '%p' or dest cnt '%d' is invalid\n", static_cast<const void *>(a.dest),
                   a.dest_count);
    // Reads a.count entries, so the array must hold at least that many. It comes after the checks
    // of names and count, which it relies on.
    for (uint32_t i = 0; i < a.count; ++i)
        if (a.names[i] == nullptr)
            return bad("ERR:%s: file_path_list passed is NULL\n");
    if (a.cb != nullptr && a.loop == nullptr)
        return bad("ERR:%s: reactor cannot be NULL to specify cb_func\n");
    return true;
}

// Queues a file command on the control channel: add and first send under
// the message database lock; on failure nothing of it is left.
uint64_t queue_command(uint32_t ctrl_id, const std::vector<uint8_t> &cmd, uint32_t card_class, const uint32_t *dest,
                       uint32_t dest_count)
{
    // A count passed along with another card class is ignored, so no destination list is used for
    // it.
    if (card_class != wire::kCardClassList)
        dest_count = 0;
    // Held over both the add and the first send, so that no other holder of this lock sees a
    // message that was added but not yet sent.
    DbLock lk(G_ctrl_send_msg_db->mu);
    uint64_t rc = pkgdist_ctrl_send_msg_add(ctrl_id, cmd.data(), cmd.size(), wire::kMsgClassFileCmd, card_class, dest,
                                            dest_count, true, true);
    if (rc != 0)
        return rc;
    rc = pkgdist_ctrl_send_msg_id_send(ctrl_id, false);
    // The removal below is called without the lock, unlike the two calls above.
    lk.unlock();
    if (rc != 0)
        pkgdist_ctrl_send_msg_remove(ctrl_id);
    return rc;
}

// Encodes a file command into `out` (at most `cap` bytes): 0 or
// PKGDIST_RC_TOO_BIG with the size it needs in `need`.
uint64_t encode_command(const wirec_pkgdist_file_send_ctrl &c, size_t cap, std::vector<uint8_t> &out, uint64_t &need)
{
    // Room for the largest allowed command is made first and cut to size afterwards. This may
    // throw std::bad_alloc, which start_xact turns into PKGDIST_RC_NOMEM.
    out.resize(cap);
    need = wire::codec<wirec_pkgdist_file_send_ctrl>::encode(c, out.data(), cap);
    // A size of 0 counts as a failure like one above cap. In both cases out keeps its full cap
    // bytes and must not be sent.
    if (need == 0 || need > cap)
        return PKGDIST_RC_TOO_BIG;
    out.resize(static_cast<size_t>(need));
    return 0;
}

// The send and the delete.
uint64_t start_xact(const char *func, const Args &a, bool send, void *ctx)
{
    // The id lives on the heap because the control context gets a pointer to it that outlasts this
    // call. Until the command is queued holder owns it, and each early return frees it.
    std::unique_ptr<uint32_t> holder(new (std::nothrow) uint32_t(a.xact_id));
    if (!holder) {
        log_at(Kind::err, PDTX_TP, func, __LINE__,
               send ? "ERR:%s: malloc() %zu bytes for DATA_XACT_CTX failed\n"
                    : "ERR:%s: malloc() %zu bytes for DATA_DEL_XACT_CTX failed\n",
               func, sizeof(uint32_t));
        return PKGDIST_RC_NOMEM;
    }
    const uint32_t file_type = send ? a.file_type : 1;
    // The status context exists before the command goes out, since an outcome could otherwise
    // arrive with nobody to deliver it to.
    if (a.cb != nullptr)
        if (uint64_t rc = pkgdist_data_send_alloc_ctx(a.loop, 0, file_type, a.cb, ctx, a.xact_id); rc != 0)
            return rc;
    uint32_t ctrl_id = 0;
    // The callback chosen here is the main difference between send and delete on the control
    // channel; both get the transaction id as their context.
    uint64_t rc = pkgdist_ctrl_send_alloc_ctx(nullptr, nullptr,
                                              send ? pkgdist_data_send_file_msg_cb : pkgdist_data_send_file_delete_cb,
                                              nullptr, nullptr, holder.get(), &ctrl_id);
    if (rc != 0) {
        if (a.cb != nullptr)
            pkgdist_data_send_free_ctx(a.xact_id, 0);
        return rc;
    }
    {
        DbLock lk(G_data_send_file_db->mu);
        // The file database must be locked by the caller of the add. A delete is entered with type
        // 1 and priority 4, and the last argument tells whether a status callback is wanted.
        rc = pkgdist_data_send_file_add(a.xact_id, a.names, a.count, a.loc, file_type, send ? a.prio : 4, a.card_class,
                                        a.dest, a.dest_count, a.cb != nullptr);
    }
    // Undoes the steps above. The flag says whether the file record was added and has to be
    // removed too; the id itself is freed by holder when start_xact returns.
    auto fail = [&](uint64_t r, bool record) {
        if (a.cb != nullptr)
            pkgdist_data_send_free_ctx(a.xact_id, 0);
        pkgdist_ctrl_send_free_ctx(ctrl_id);
        if (record)
            pkgdist_data_send_file_remove(a.xact_id);
        return r;
    };
    // The add itself failed, so there is no record of this call to remove.
    if (rc != 0)
        return fail(rc, false);
    if (send)
        PDTX_DBG("DATA Send File List - Xact Id %d Name %s Num %d Type %d Loc %d Prio %d\n", a.xact_id, a.names[0],
                 a.count, a.file_type, a.loc, a.prio);
    else
        PDTX_DBG("DATA Send File Delete List - Xact Id %d Name %s Num %d Loc %d\n", a.xact_id, a.names[0], a.count,
                 a.loc);
    wirec_pkgdist_file_send_ctrl c{};
    // 1 sends and 3 deletes; the cancel call below uses 2 in the same message.
    c.command = send ? 1 : 3;
    c.xact_id = a.xact_id;
    c.storage_loc = a.loc;
    c.file_names = a.names; // encoded from the caller's names, not kept
    c.file_cnt = a.count;
    // These fields are marked as set for both commands. Fields 2 and 4 follow for a send only,
    // together with file_type and prio, which a delete leaves at zero and unmarked.
    for (unsigned f : {0u, 1u, 3u, 5u})
        wire::set(c, f);
    if (send) {
        c.file_type = a.file_type;
        c.prio = a.prio;
        wire::set(c, 2);
        wire::set(c, 4);
    }
    std::vector<uint8_t> cmd;
    uint64_t need = 0;
    try {
        // The names are the variable part of the command, so a long list can exceed kFileCmdMax.
        // The whole transaction is then refused and rolled back, not split.
        rc = encode_command(c, wire::kFileCmdMax, cmd, need);
    } catch (const std::bad_alloc &) {
        log_at(Kind::err, PDTX_TP, func, __LINE__,
               send ? "ERR:%s: malloc() %zu bytes for DATA_SEND_FILE_CTRL failed\n"
                    : "ERR:%s: malloc() %zu bytes for DATA_SEND_FILE_DELETE failed\n",
               func, wire::kFileCmdMax);
        return fail(PKGDIST_RC_NOMEM, true);
    }
    if (rc != 0) {
        log_at(Kind::err, PDTX_TP, func, __LINE__,
               send ? "ERR:%s: data send file ctrl encode size '%zd' exceeds alloc size '%zd'\n"
                    : "ERR:%s: data send file delete encode size '%zd' exceeds alloc size '%zd'\n",
               func, static_cast<ssize_t>(need), static_cast<ssize_t>(wire::kFileCmdMax));
        return fail(rc, true);
    }
    // From here on nodes may answer, so the status context, the control context and the file
    // record all have to be in place by now.
    rc = queue_command(ctrl_id, cmd, a.card_class, a.dest, a.dest_count);
    if (rc != 0)
        return fail(rc, true);
    holder.release(); // the control context's now
    return 0;
}

} // namespace

// Returns a copy, so the caller can build paths without the lock while another thread sets a new
// directory. An empty result means that the location is out of range or was not set.
std::string repository(uint32_t loc)
{
    if (loc < 1 || loc > kStorageLocs)
        return {};
    std::lock_guard g(G_data_sw_repository->mu);
    return G_data_sw_repository->dir[loc - 1];
}

// Accepts a relative path that does not climb out of the directory it is appended to. It judges
// the text alone and does not look at the disk.
bool name_is_confined(const std::string &name)
{
    // The name must be non-empty, relative, shorter than kPathMax, without an embedded NUL (which
    // would cut it short when used as a C string) and made of characters the wire format accepts.
    if (name.empty() || name.front() == '/' || name.size() >= kPathMax || name.find('\0') != std::string::npos ||
        !wire::name_chars_ok(name.data(), name.size()))
        return false;
    size_t start = 0;
    for (;;) {
        size_t end = name.find('/', start);
        // The last part has no slash after it and runs to the end of the name: in "x/yy" it starts
        // at 2 and has length 4 - 2 = 2.
        std::string_view part(name.data() + start, (end == std::string::npos ? name.size() : end) - start);
        // Whole parts are compared, so "a/../b" is refused while "a..b/c" passes. Empty parts, as
        // in "a//b", pass too.
        if (part == "..")
            return false;
        if (end == std::string::npos)
            return true;
        // For a name ending in a slash start becomes name.size(), which is still a valid position:
        // the next round finds no slash, sees an empty part and accepts.
        start = end + 1;
    }
}

// Counters, watermarks and histograms of a group are enrolled one by one under the same group name
// and told apart by the kind: 32 for watermarks and 31 for histograms in both groups, 0 and 1 for
// the two groups' counters.
void register_data_stats()
{
    register_group("PKGDIST_DST", 0, kDstCounters, pkgdist_dst_ship_counter_hdl, "transport counters");
    register_group("PKGDIST_DST", 32, kDstMarks, pkgdist_dst_ship_watermark_hdl, "transport watermark");
    register_group("PKGDIST_DST", 31, kDstTimes, pkgdist_dst_ship_histogram_hdl, "transport histograms");
    register_group("PKGDIST_DSS", 1, kDssCounters, pkgdist_dss_ship_counter_hdl, "server counters");
    register_group("PKGDIST_DSS", 32, kDssMarks, pkgdist_dss_ship_watermark_hdl, "server watermark");
    register_group("PKGDIST_DSS", 31, kDssTimes, pkgdist_dss_ship_histogram_hdl, "server histograms");
}

// The overloads differ only in their enum type, so the argument alone decides whether the
// transport or the server group is updated.
void count(Dst c)
{
    pkgdist_dst_ship_counter_hdl.count(c);
}
void count(Dss c)
{
    pkgdist_dss_ship_counter_hdl.count(c);
}
void mark(DstMark m, uint64_t depth)
{
    pkgdist_dst_ship_watermark_hdl.mark(m, depth);
}
void mark(DssMark m, uint64_t depth)
{
    pkgdist_dss_ship_watermark_hdl.mark(m, depth);
}
// Asked before a time is taken, so that the clock is not read for a histogram that is off;
// pkgdist_data_send_status_invoke_cb does this.
bool dst_times_on()
{
    return pkgdist_dst_ship_histogram_hdl.on();
}
bool dss_times_on()
{
    return pkgdist_dss_ship_histogram_hdl.on();
}
void record(DstTime t, uint64_t ns)
{
    pkgdist_dst_ship_histogram_hdl.record(t, ns);
}
void record(DssTime t, uint64_t ns)
{
    pkgdist_dss_ship_histogram_hdl.record(t, ns);
}

// cancel is 0 for a send or delete and 1 for a cancel. On success the entry stays until its
// delivery or until a failed start frees it.
uint64_t pkgdist_data_send_alloc_ctx(reactor *loop, uint32_t cancel, uint32_t file_type, pkgdist_data_status_cb_t cb,
                                     void *ctx, uint32_t xact_id)
{
    DbLock lk(G_data_send_ctx_db->mu);
    try {
        // The values follow the member order of Ctx, where the user pointer comes before the
        // callback, the reverse of this function's parameters.
        G_data_send_ctx_db->list.push_back(Ctx{xact_id, cancel, loop, file_type, ctx, cb});
    } catch (const std::bad_alloc &) {
        PDTX_ERR("ERR:%s: malloc() %zu bytes for DATA_SEND_CTX_CL failed\n", __func__, sizeof(Ctx));
        return PKGDIST_RC_NOMEM;
    }
    return 0;
}

// Does nothing when there is no such entry, so it can be called whether or not a delivery has
// already freed it.
void pkgdist_data_send_free_ctx(uint32_t xact_id, uint32_t cancel)
{
    DbLock lk(G_data_send_ctx_db->mu);
    auto &l = G_data_send_ctx_db->list;
    for (auto it = l.begin(); it != l.end(); ++it)
        if (it->xact_id == xact_id && it->cancel == cancel) {
            // The iterator is invalid after the erase, so the search ends here.
            l.erase(it);
            return;
        }
}

// The answer holds only for the moment of the lookup, as the lock is released before it is
// returned.
bool pkgdist_data_send_has_ctx(uint32_t xact_id, uint32_t cancel)
{
    Ctx c;
    return lookup_ctx(xact_id, cancel, c);
}

// Hands an outcome over to the caller's loop. A return of 0 means that the delivery was posted,
// not that the callback has run; that happens later in deliver. The node list is taken by value
// and moved into the closure, so it needs no lock or copy.
uint64_t pkgdist_data_send_status_invoke_cb(uint32_t xact_id, uint32_t cancel, uint64_t status,
                                            std::vector<pkgdist_node_status> nodes)
{
    Ctx c;
    // An outcome nobody waits for is refused here, before anything is posted. A context that goes
    // away after this point is caught by the second lookup in deliver.
    if (!lookup_ctx(xact_id, cancel, c)) {
        PDTX_ERR("ERR:%s: data send status ctx id '%d' not found\n", __func__, xact_id);
        return PKGDIST_RC_NOT_FOUND;
    }
    if (c.loop == nullptr) {
        PDTX_ERR("ERR:%s: data send status itchan id '%d' not found\n", __func__, 0);
        return PKGDIST_RC_NOT_FOUND;
    }
    PDTX_DBG("%s - Xact id %d Status %lx Node cnt %d\n",
             cancel ? "DATA Cancel Status Invoke CB" : "DATA File Status Invoke CB", xact_id,
             static_cast<unsigned long>(status), static_cast<int>(nodes.size()));
    const uint64_t made = dss_times_on() ? tstamp_get_stamp_fast() : 0;
    // Only the key is captured, not the context, so that deliver works from what is in the list
    // when it runs. The lambda is mutable because deliver takes the node list by non-const
    // reference.
    int rc = swd::post(c.loop, [xact_id, cancel, status, n = std::move(nodes), made]() mutable {
        deliver(xact_id, cancel, status, n, made);
    });
    if (rc != 0) {
        // The context stays in the list, since nothing was delivered.
        PDTX_ERR("ERR:%s: data send status itchan_put() failed, rc=%d(%s)\n", __func__, rc, strerror(rc));
        return PKGDIST_RC_FAILED;
    }
    return 0;
}

} // namespace pkgdist::tx

using namespace pkgdist::tx;
namespace wire = pkgdist::wire;

// Everything the data threads read is set first: address, ports, statistics and timing. Then the
// request port is opened, and only when that succeeded is its handling started.
extern "C" uint64_t instcomm_pkgdist_data_send_init(uint32_t mc_addr, uint32_t mc_port, uint32_t req_port)
{
    G_data_tx_mc_addr.store(mc_addr);
    // Only the low 16 bits of a port are kept, which is why the log line below masks the values in
    // the same way.
    G_data_tx_mc_port.store(static_cast<uint16_t>(mc_port));
    G_data_req_uc_port.store(static_cast<uint16_t>(req_port));
    PDTX_DBG("DATA send init - mc addr %d.%d.%d.%d port %d uc port %d\n", PDTX_IP(mc_addr), mc_port & 0xffff,
             req_port & 0xffff);
    register_data_stats();
    platform_get_pkgdist_batch_size(&G_data_sto.batch_size);
    PDTX_DBG("DATA send init pkgdist batch size: '%d'\n", G_data_sto.batch_size);
    // Static, so that a repeated init does not multiply the times again: a second pass would make
    // them 100 times the defaults instead of 10.
    static bool lengthened = false;
    if (!lengthened && platform_is_sim_platform()) {
        lengthened = true;
        G_data_sto.select_timeout_us *= 10;
        G_data_sto.timeout_check_ns *= 10;
        G_data_sto.done_timeout_ns *= 10;
        G_data_sto.thread_idle_ns *= 10;
        // Unlike the times above, these two are set to fixed values; the batch size from the
        // platform is replaced.
        G_data_sto.batch_min_ns = 500000;
        G_data_sto.batch_size = 3;
    }
    if (uint64_t rc = pkgdist_data_send_req_port_init(); rc != 0)
        return rc;
    return pkgdist_data_send_req_start();
}

// Sets or replaces the directory of one location. The string is copied, so the caller may free it
// afterwards; on an error the earlier directory stays.
extern "C" uint64_t instcomm_pkgdist_set_send_repository(const char *dir, uint32_t loc)
{
    // The length of a null pointer is taken as 0 only to keep strlen from reading it; null is
    // refused in the next test.
    const size_t len = dir == nullptr ? 0 : strlen(dir);
    if (dir == nullptr || len >= kRepoSlot) {
        PDTX_ERR("ERR:%s: path size of %zd exceeds max %d\n", __func__, static_cast<ssize_t>(len),
                 static_cast<int>(kRepoSlot));
        return PKGDIST_RC_BAD_ARG;
    }
    if (loc < 1 || loc > kStorageLocs) {
        PDTX_ERR("ERR:%s: storage location value %d is invalid\n", __func__, loc);
        return PKGDIST_RC_BAD_ARG;
    }
    {
        std::lock_guard g(G_data_sw_repository->mu);
        G_data_sw_repository->dir[loc - 1] = dir;
    }
    PDTX_DBG("DATA Storage Loc %d '%s'\n", loc, dir);
    return 0;
}

// Returns once the command is queued: 0 says only that the transaction has started, and its
// outcome comes through cb on loop. Without a callback no outcome is reported to the caller.
extern "C" uint64_t instcomm_pkgdist_data_send_file(char **names, uint32_t count, uint32_t loc, uint32_t file_type,
                                                    uint32_t prio, uint32_t xact_id, uint32_t card_class,
                                                    uint32_t *dest, uint32_t dest_count, reactor *loop,
                                                    pkgdist_data_status_cb_t cb, void *ctx)
{
    Args a{names, count, loc, file_type, prio, xact_id, card_class, dest, dest_count, loop, cb};
    if (!args_ok(__func__, a, true))
        return PKGDIST_RC_BAD_ARG;
    return start_xact(__func__, a, true, ctx);
}

extern "C" uint64_t instcomm_pkgdist_data_send_file_delete(char **names, uint32_t count, uint32_t loc, uint32_t xact_id,
                                                           uint32_t card_class, uint32_t *dest, uint32_t dest_count,
                                                           reactor *loop, pkgdist_data_status_cb_t cb, void *ctx)
{
    // Type 1 and priority 4 only fill the structure: the checks skip both for a delete, and
    // start_xact uses the same constants itself.
    Args a{names, count, loc, 1, 4, xact_id, card_class, dest, dest_count, loop, cb};
    if (!args_ok(__func__, a, false))
        return PKGDIST_RC_BAD_ARG;
    return start_xact(__func__, a, false, ctx);
}

// Cancels a transaction by its id alone; card class and destinations come from the record of the
// transaction, so the cancel is addressed to the same nodes.
extern "C" uint64_t instcomm_pkgdist_data_send_file_cancel(uint32_t xact_id, reactor *loop, pkgdist_data_status_cb_t cb,
                                                           void *ctx)
{
    if (xact_id == 0) {
        PDTX_ERR("ERR:%s: xact id '%d' is invalid\n", __func__, xact_id);
        return PKGDIST_RC_BAD_ARG;
    }
    if (cb != nullptr && loop == nullptr) {
        PDTX_ERR("ERR:%s: reactor cannot be NULL to specify cb_func\n", __func__);
        return PKGDIST_RC_BAD_ARG;
    }
    uint32_t file_type = 0, card_class = 0;
    std::vector<uint32_t> dests;
    {
        // What is needed later is copied under the lock, because the record may be removed as soon
        // as it is released.
        DbLock lk(G_data_send_file_db->mu);
        auto it = find_xact(xact_id);
        if (it == G_data_send_file_db->list.end()) {
            PDTX_ERR("ERR:%s: xact id '%d' not found\n", __func__, xact_id);
            return PKGDIST_RC_NOT_FOUND;
        }
        file_type = (*it)->file_type;
        card_class = (*it)->card_class;
        try {
            dests = (*it)->dests;
        } catch (const std::bad_alloc &) {
            PDTX_ERR("ERR:%s: malloc() %zu bytes for DATA_SEND_DEST_IDS failed\n", __func__,
                     (*it)->dests.size() * sizeof(uint32_t));
            return PKGDIST_RC_NOMEM;
        }
    }
    if (cb != nullptr) {
        // Kept under cancel 1, beside the context of the send itself, so that each of the two
        // outcomes finds its own callback.
        if (uint64_t rc = pkgdist_data_send_alloc_ctx(loop, 1, file_type, cb, ctx, xact_id); rc != 0)
            return rc;
        DbLock lk(G_data_send_file_db->mu);
        // Searched for again, since the lock was released after the first search and the iterator
        // from it may no longer be valid. If the transaction has ended meanwhile there is nothing
        // to mark, and the cancel is still sent.
        if (auto it = find_xact(xact_id); it != G_data_send_file_db->list.end())
            (*it)->cancel_pending = true;
    }
    // Frees the cancel's own context only; the one under cancel 0 still waits for the outcome of
    // the transaction.
    auto fail = [&](uint64_t rc) {
        if (cb != nullptr)
            pkgdist_data_send_free_ctx(xact_id, 1);
        return rc;
    };
    std::unique_ptr<uint32_t> holder(new (std::nothrow) uint32_t(xact_id));
    if (!holder) {
        PDTX_ERR("ERR:%s: malloc() %zu bytes for DATA_XACT_CANCEL_CTX failed\n", __func__, sizeof(uint32_t));
        return fail(PKGDIST_RC_NOMEM);
    }
    uint32_t ctrl_id = 0;
    if (uint64_t rc = pkgdist_ctrl_send_alloc_ctx(nullptr, nullptr, pkgdist_data_send_file_cancel_cb, nullptr, nullptr,
                                                  holder.get(), &ctrl_id);
        rc != 0)
        return fail(rc);
    PDTX_EVT("DATA Send File Cancel - Xact Id %d\n", xact_id);
    wirec_pkgdist_file_send_ctrl c{};
    // A cancel carries just the command and the transaction id, so only fields 0 and 1 are marked
    // and the smaller kFileCancelCmdMax is enough.
    c.command = 2;
    c.xact_id = xact_id;
    wire::set(c, 0);
    wire::set(c, 1);
    std::vector<uint8_t> cmd;
    uint64_t need = 0;
    uint64_t rc = encode_command(c, wire::kFileCancelCmdMax, cmd, need);
    if (rc != 0) {
        PDTX_ERR("ERR:%s: data send file cancel encode size '%zd' exceeds alloc size '%zd'\n", __func__,
                 static_cast<ssize_t>(need), static_cast<ssize_t>(wire::kFileCancelCmdMax));
    } else {
        rc = queue_command(ctrl_id, cmd, card_class, dests.data(), static_cast<uint32_t>(dests.size()));
    }
    // Failures of encoding and of queueing meet here, as both leave the same control context to be
    // freed.
    if (rc != 0) {
        pkgdist_ctrl_send_free_ctx(ctrl_id);
        return fail(rc);
    }
    // The command is queued, so the id now belongs to the control context and must not be freed on
    // return.
    holder.release();
    return 0;
}

// One atomic step per id, so that concurrent callers never get the same one;
// the value 0 is skipped on wrap-around.
extern "C" uint32_t instcomm_pkgdist_get_send_xact_id(void)
{
    // fetch_add returns the value before the step, so 1 is added to get this caller's own id: with
    // the counter at 7 the caller gets 8. Relaxed order is enough because only the uniqueness of
    // the number matters.
    uint32_t id = g_send_xact_id.fetch_add(1, std::memory_order_relaxed) + 1;
    // With the counter at 4294967295 the sum wraps to 0, which the transaction calls refuse as an
    // id; the next step then yields 1.
    while (id == 0)
        id = g_send_xact_id.fetch_add(1, std::memory_order_relaxed) + 1;
    return id;
}
