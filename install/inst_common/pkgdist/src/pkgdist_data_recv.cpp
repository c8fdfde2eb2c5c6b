// The exported data interface of libfilecast_rx: init, storage locations,
// handlers and transaction ids; the statistics of the data side; delivery of
// its callbacks to the callers' loops; and the confinement of file names to
// their location's directory.
#define PDRX_TP_BASE PDRX_TP_DATA_RECV
#include "pkgdist_data_recv.hpp"

#include "pkgdist_wire.hpp"

#include "filecast_rx_deps.h"
#include "platform.h"
#include "ship.h"
#include "swd/loop.hpp"
#include "tstamp.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pkgdist::rx
{

// Holds what the receiving node needs to take files from its lead: the channel's addresses and
// timings, a directory per storage location, and the callbacks to run as files end. Init stores
// the lead's addresses first and then opens the one UDP socket that requests and reports leave
// through. A callback takes two steps: pkgdist_data_file_invoke_cb finds the context and posts to
// its loop, and deliver looks the context up again there and calls the handler. File names pass a
// textual check and then a walk from directory to directory, so a location must be registered
// before place_of can succeed. The locations and the contexts each have their own mutex, while
// addresses, socket and transaction id are atomics.
DataTiming G_data_rto;
std::atomic<uint32_t> G_data_tx_mc_addr{0};
std::atomic<uint16_t> G_data_tx_mc_port{0};
std::atomic<uint16_t> G_data_req_uc_port{0};

namespace
{

// ---- statistics ----

const char *const kDrtCounters[] = {
    "MC RX RECV     ", "MC FILE INFO   ", "MC SINGLE SEG  ", "MC SEGMENT     ", "MC MISS DONE   ",
    "MC SEND FILE   ", "MC SEND CANCEL ", "MC SEND DELETE ", "UC SNDREQ SENT ", "UC SNDSINGLSENT",
    "UC SNDDONE SENT", "MC RECVFROM ERR", "MC SELECT FAIL ", "MC BAD PKT RECV", "MC OUTOFSEQ RCV",
    "FILE INFO DROP ", "FILE SEG DUP   ", "FILE NOT FOUND ", "FILE SEG TOOBIG", "FILE INFO TMOUT",
    "FILE MISSSEG TO", "FILE SEG TMOUT ", "FILE NOT DNE TO", "FILE TIMEOUT   ", "FILE QUEUE DROP",
};
const char *const kDrtMarks[] = {"FILE QUEUE     "};
const char *const kDrtTimes[] = {"UC SEND TIME   ", "MC RX TIME     ", "RX QUEUE TIME  ", "FILE INFO TIME ",
                                 "MISS SEG TIME  "};
const char *const kDrsCounters[] = {
    "FILE ADD       ", "FILE REMOVE    ", "XAXT ADD       ", "FILE ERROR     ", "FILE BADSTATRCV",
    "FILE SKIP      ", "FILE START CB  ", "FILE XFER CB   ", "FILE DONE CB   ", "STAT ADD       ",
    "STAT REMOVE    ", "RX THRD START  ", "RX THRD STOP   ", "FILE THRD START", "FILE THRD STOP ",
};
const char *const kDrsTimes[] = {"FILE STAT TIME ", "FILE OPEN TIME ",  "FILE WRITE TIME", "FILE RENAMETIME",
                                 "FILE UNLINKTIME", "FILE ITCHAN TIME", "SYMLINK TIME   "};

StatGroup<Drt> g_drt_counters;
StatGroup<uint32_t> g_drt_marks;
StatGroup<DrtTime> g_drt_times;
StatGroup<Drs> g_drs_counters;
StatGroup<DrsTime> g_drs_times;

// A group registers once; a later init keeps it.
template <typename E, size_t N>
void register_group(const char *group, uint32_t kind, const char *const (&names)[N], StatGroup<E> &out,
                    const char *what)
{
    if (out.on())
        return;
    if (uint64_t rc = out.enroll(group, kind, names); rc != 0)
        log_at(Kind::err, PDRX_TP, "instcomm_pkgdist_data_recv_init", __LINE__,
               "ERR:%s: data recv %s ship register failed: %d\n", "instcomm_pkgdist_data_recv_init", what,
               static_cast<int>(rc));
}

// ---- storage locations ----

struct Locations {
    // Guards both arrays. Slots count from 0 while locations count from 1, so location 1 lives in
    // slot 0.
    std::mutex mu;
    std::string dir[kLocations];
    bool memory[kLocations] = {};
};
Immortal<Locations> G_data_recv_repository;

// ---- callback contexts ----

struct Ctx {
    reactor *loop = nullptr;
    void *user = nullptr;
    pkgdist_data_file_cb_t file_cb = nullptr;
    pkgdist_data_xact_start_cb_t start_cb = nullptr;
    pkgdist_data_xact_done_cb_t done_cb = nullptr;
};
struct CtxDb {
    DbMutex mu{"G_data_recv_ctx_db"};
    std::map<uint32_t, Ctx> ctxs;
    // Generated ids start at 10, which leaves the lower ones for fixed contexts. deliver tests
    // against the same 10 to decide which contexts it frees, so the two numbers must change
    // together.
    uint32_t next = 10;
};
Immortal<CtxDb> G_data_recv_ctx_db;

// Copies the context out under the lock, so callers can use it after the lock is released and no
// handler runs with the database locked.
bool lookup(uint32_t id, Ctx &out)
{
    DbLock lk(G_data_recv_ctx_db->mu);
    auto it = G_data_recv_ctx_db->ctxs.find(id);
    if (it == G_data_recv_ctx_db->ctxs.end())
        return false;
    out = it->second;
    return true;
}

// Runs one delivery on the loop: the context is looked up again, so that a
// handler detached meanwhile gets nothing.
void deliver(uint64_t status, uint32_t id, uint32_t xact, std::vector<std::string> &names, uint32_t type, uint32_t loc,
             uint64_t made)
{
    Ctx c;
    if (!lookup(id, c)) {
        PDRX_ERR("ERR:%s: data file recv client unable to locate id '%d'\n", "pkgdist_data_file_itchan_handler", id);
        return;
    }
    // A zero stamp means timing was off when the callback was posted. Otherwise the time recorded
    // is the wait between posting and running on the loop.
    if (made != 0)
        since(DrsTime::file_itchan, made);
    if (id == kStartCtx) {
        if (c.start_cb != nullptr) {
            PDRX_DBG("DATA Send File Start Callback - Xact Id %d Num Files %d Status %lx\n", xact,
                     static_cast<int>(names.size()), static_cast<unsigned long>(status));
            count(Drs::file_start_cb);
            // The handler takes an array of writable char pointers, so one is built that points
            // into the strings of names. The pointers hold as long as that vector does, which is
            // until the posted call ends.
            std::vector<char *> v;
            for (auto &n : names)
                v.push_back(n.data());
            c.start_cb(status, v.data(), static_cast<uint32_t>(v.size()), type, loc, xact, c.user);
        }
        // Returns before the free at the end, so the start handler stays attached for the next
        // transaction. The done branch does the same.
        return;
    }
    if (id == kDoneCtx) {
        if (c.done_cb != nullptr) {
            PDRX_DBG("DATA Send File Done Callback - Xact Id %d Status %lx\n", xact,
                     static_cast<unsigned long>(status));
            count(Drs::file_done_cb);
            c.done_cb(status, xact, c.user);
        }
        return;
    }
    if (c.file_cb != nullptr) {
        // A report without names still hands the callback a valid empty string, not a null
        // pointer.
        const char *name = names.empty() ? "" : names[0].c_str();
        PDRX_DBG("DATA Send File Xfer Callback - Xact Id %d File %s Loc %d Status %lx\n", xact, name, loc,
                 static_cast<unsigned long>(status));
        count(Drs::file_xfer_cb);
        c.file_cb(status, name, type, loc, xact, c.user);
    }
    // A context with a generated id serves one file: it is dropped once its outcome has been
    // delivered, even if it had no file callback. A second post for the same id would then find
    // nothing.
    if (id >= 10)
        pkgdist_data_recv_free_ctx(id);
}

// The simulation platform's time entries are ten times longer; once per
// process.
void lengthen_for_simulation()
{
    // Remembers that the factor has been applied. Without it a second init would multiply again,
    // and an entry of 5 would go to 50 and then to 500.
    static bool done = false;
    if (done || !platform_is_sim_platform())
        return;
    done = true;
    DataTiming &t = G_data_rto;
    for (uint64_t *v :
         {&t.select_timeout_us, &t.timeout_check_ns, &t.info_timeout_ns, &t.repair_timeout_ns, &t.not_done_timeout_ns})
        *v *= 10;
}

// -1 stands for no socket; pkgdist_data_recv_req_init puts the real descriptor here.
std::atomic<int> G_data_req_socket{-1};
std::atomic<uint32_t> G_recv_xact_id{0};

uint64_t attach(uint32_t id, reactor *loop, pkgdist_data_file_cb_t file_cb, pkgdist_data_xact_start_cb_t start_cb,
                pkgdist_data_xact_done_cb_t done_cb, void *ctx)
{
    // No handler at all means detach, and erasing an id that is not present does no harm.
    // Otherwise the given id is passed on, so attaching twice replaces the earlier handler instead
    // of adding one.
    if (file_cb == nullptr && start_cb == nullptr && done_cb == nullptr) {
        pkgdist_data_recv_free_ctx(id);
        return 0;
    }
    return pkgdist_data_recv_alloc_ctx(loop, file_cb, start_cb, done_cb, ctx, &id);
}

long openat2_call(int dirfd, const char *path, int flags, mode_t mode)
{
    // The structure must start zeroed, because the kernel refuses a call with unknown bits set. It
    // also refuses a mode other than 0 when the flags create nothing, which is why place_of passes
    // 0.
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = mode;
    // The kernel itself refuses a path that leaves dirfd or has a symbolic link in any component,
    // the last one included. Such a call returns -1 with errno set, like any failed open.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
}

} // namespace

void register_data_stats()
{
    register_group("PKGDIST_DRT", 0, kDrtCounters, g_drt_counters, "transport counters");
    register_group("PKGDIST_DRT", 32, kDrtMarks, g_drt_marks, "transport watermark");
    register_group("PKGDIST_DRT", 31, kDrtTimes, g_drt_times, "transport histograms");
    register_group("PKGDIST_DRS", 1, kDrsCounters, g_drs_counters, "server counters");
    register_group("PKGDIST_DRS", 31, kDrsTimes, g_drs_times, "server histograms");
}

void count(Drt c)
{
    g_drt_counters.count(c);
}
void count(Drs c)
{
    g_drs_counters.count(c);
}
bool drt_times_on()
{
    return g_drt_times.on();
}
bool drs_times_on()
{
    return g_drs_times.on();
}
void record(DrtTime t, uint64_t ns)
{
    g_drt_times.record(t, ns);
}
void record(DrsTime t, uint64_t ns)
{
    g_drs_times.record(t, ns);
}
// The watermark keeps the deepest the queue has been.
void file_queue_mark(uint64_t depth)
{
    // Kept for the whole process and raised only while the watermark group has a handle, so depths
    // seen before registration are not remembered.
    static std::atomic<uint64_t> high{0};
    ship_handle_t h = g_drt_marks.handle();
    uint64_t was = high.load();
    // A failed exchange loads the current value into was, and the test runs again. With high at 5
    // and depth 8, the first exchange stores 8 and sets the counter; the next one fails, loads 8
    // into was, and the loop ends.
    while (h != nullptr && depth > was)
        if (high.compare_exchange_weak(was, depth))
            ship_counter_set(h, 0, depth);
}
uint64_t stamp_if(bool on)
{
    // Zero doubles as the mark for "not timed": since() skips it, so callers need no second test
    // of whether statistics are on.
    return on ? tstamp_get_stamp_fast() : 0;
}
void since(DrtTime h, uint64_t t0)
{
    if (t0 != 0)
        record(h, tstamp_get_stamp_fast() - t0);
}
void since(DrsTime h, uint64_t t0)
{
    if (t0 != 0)
        record(h, tstamp_get_stamp_fast() - t0);
}

std::string location_dir(uint32_t loc)
{
    // An out-of-range location gives the same empty string as one that was never registered, so
    // callers have a single case to test. The result is a copy, which stays valid if the location
    // is set again.
    if (loc < 1 || loc > kLocations)
        return {};
    std::lock_guard g(G_data_recv_repository->mu);
    return G_data_recv_repository->dir[loc - 1];
}

bool location_memory(uint32_t loc)
{
    if (loc < 1 || loc > kLocations)
        return false;
    std::lock_guard g(G_data_recv_repository->mu);
    return G_data_recv_repository->memory[loc - 1];
}

// Checks the text of the name alone and does not touch the file system. Symbolic links are dealt
// with by place_of, which opens each directory in turn.
bool name_is_confined(uint32_t loc, const std::string &name)
{
    if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos ||
        !wire::name_chars_ok(name.data(), name.size()))
        return false;
    // A location this node has not registered has no place for anything:
    // never the current directory.
    const std::string dir = location_dir(loc);
    // Directory, name and the 4 bytes of the suffix must come to less than kPathMax, which leaves
    // one byte for the terminating NUL.
    if (dir.empty() || dir.size() + name.size() + 4 >= kPathMax) // room for ".tmp"
        return false;
    size_t start = 0;
    for (;;) {
        // Each pass checks one component. "a/b" passes as "a" and "b"; "a//b" fails on the empty
        // middle part, and "a/" on the empty part after the slash, so a name cannot end in a
        // slash.
        size_t end = name.find('/', start);
        std::string comp = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (comp.empty() || comp == "." || comp == "..")
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

// Returns 0 or an errno value. For "a/b/f" it opens the location, then "a", then "b", and leaves
// the descriptor of "b" in out.dir and "f" in out.base. The last component is not opened or
// checked for existence, so the caller should work on it relative to out.dir.
int place_of(uint32_t loc, const std::string &name, bool make_dirs, Place &out)
{
    const std::string dir = location_dir(loc);
    // Plain joining: a directory must end in '/', or "/data" and "f" would give "/dataf". The path
    // is filled in on failure too.
    out.path = dir + name;
    // name_is_confined makes the same length test but can only say no. Testing here first lets the
    // caller tell ENAMETOOLONG from EINVAL, which also covers an unregistered location.
    if (dir.size() + name.size() + 4 >= kPathMax)
        return ENAMETOOLONG;
    if (!name_is_confined(loc, name))
        return EINVAL;
    // The location's directory itself is the node's own setting.
    swd::UniqueFd cur(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // A missing location directory is created only when make_dirs is set; a lookup without it gets
    // ENOENT.
    if (!cur && make_dirs && errno == ENOENT) {
        if (instcomm_create_filepath_dirs(dir.c_str()) != 0)
            return errno != 0 ? errno : ENOENT;
        cur.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (!cur)
        return errno;
    // Directories made below the location take the location's own mode: a
    // location closed to other users stays closed in its sub-directories.
    mode_t dir_mode = 0755;
    // A location of mode 0750 gives 0750 below it, and 0550 gives 0750 because the owner's bits
    // are added. The process umask still applies, and 0755 remains if fstat fails.
    if (struct stat st{}; make_dirs && ::fstat(cur.get(), &st) == 0)
        dir_mode = (st.st_mode & 0777) | 0700;
    size_t start = 0;
    for (;;) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos) {
            out.base = name.substr(start);
            out.dir = std::move(cur);
            return 0;
        }
        std::string comp = name.substr(start, slash - start);
        // Opens one component relative to the directory already held, not the joined path again. A
        // directory renamed or replaced by a link during the walk therefore cannot lead it outside
        // the location.
        long fd = openat2_call(cur.get(), comp.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
        if (fd < 0 && errno == ENOENT && make_dirs) {
            // EEXIST means someone else created the entry since the failed open. That is fine,
            // because the open that follows still requires a real directory and no link.
            if (::mkdirat(cur.get(), comp.c_str(), dir_mode) != 0 && errno != EEXIST)
                return errno;
            fd = openat2_call(cur.get(), comp.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
        }
        if (fd < 0)
            return errno == ENOTDIR && make_dirs ? ENOTDIR : errno;
        // The child takes the parent's place in cur, so one directory descriptor is held at a
        // time, however deep the name goes.
        cur.reset(static_cast<int>(fd));
        start = slash + 1;
    }
}

// ---- callback delivery ----

uint64_t pkgdist_data_recv_alloc_ctx(reactor *loop, pkgdist_data_file_cb_t file_cb,
                                     pkgdist_data_xact_start_cb_t start_cb, pkgdist_data_xact_done_cb_t done_cb,
                                     void *ctx, uint32_t *id)
{
    DbLock lk(G_data_recv_ctx_db->mu);
    // An id of 0 asks for a generated one; any other value is used as it is and overwrites the
    // context stored there. The caller's *id is written only on success.
    uint32_t want = *id;
    Ctx c{loop, ctx, file_cb, start_cb, done_cb};
    try {
        if (want == 0)
            want = next_id(G_data_recv_ctx_db->next);
        G_data_recv_ctx_db->ctxs[want] = c;
    } catch (const std::bad_alloc &) {
        PDRX_ERR("ERR:%s: malloc() %zu bytes for DATA_RECV_CTX_CL failed\n", __func__, sizeof(Ctx));
        return PKGDIST_RC_NOMEM;
    }
    *id = want;
    return 0;
}

void pkgdist_data_recv_free_ctx(uint32_t id)
{
    DbLock lk(G_data_recv_ctx_db->mu);
    G_data_recv_ctx_db->ctxs.erase(id);
}

uint32_t pkgdist_data_recv_take_id()
{
    // Draws from the same counter as the generated context ids, under the same lock, without
    // storing a context.
    DbLock lk(G_data_recv_ctx_db->mu);
    return next_id(G_data_recv_ctx_db->next);
}

// Returning 0 means the callback was queued, not that it has run or will run: deliver looks the
// context up again and drops the call if it has been detached. The lookup here supplies the loop
// to post to.
uint64_t pkgdist_data_file_invoke_cb(uint64_t status, uint32_t ctx_id, uint32_t xact_id,
                                     const std::vector<std::string> &names, uint32_t file_type, uint32_t loc)
{
    Ctx c;
    if (!lookup(ctx_id, c)) {
        // Having no start or done handler attached is an ordinary state, so the low ids fail
        // without a log line. The caller still gets PKGDIST_RC_NOT_FOUND.
        if (ctx_id > kDoneCtx)
            PDRX_ERR("ERR:%s: data file recv id '%d' not found\n", __func__, ctx_id);
        return PKGDIST_RC_NOT_FOUND;
    }
    if (ctx_id == kStartCtx)
        PDRX_DBG("DATA Send File Start Invoke CB - Xact Id %d Num Files %d Status %lx\n", xact_id,
                 static_cast<int>(names.size()), static_cast<unsigned long>(status));
    else if (ctx_id == kDoneCtx)
        PDRX_DBG("DATA Send File Done Invoke CB - Xact Id %d Status %lx\n", xact_id,
                 static_cast<unsigned long>(status));
    else
        PDRX_DBG("DATA Send File Xfer Invoke CB - Xact Id %d File %s Loc %d Status %lx\n", xact_id,
                 names.empty() ? "" : names[0].c_str(), loc, static_cast<unsigned long>(status));
    const uint64_t made = stamp_if(drs_times_on());
    int rc;
    try {
        // The names are copied into the closure, since the caller's vector may be gone when the
        // loop runs it. It is mutable because deliver hands out writable pointers into that copy.
        rc = swd::post(c.loop, [status, ctx_id, xact_id, n = names, file_type, loc, made]() mutable {
            deliver(status, ctx_id, xact_id, n, file_type, loc, made);
        });
    } catch (const std::bad_alloc &) {
        PDRX_ERR("ERR:%s: malloc() %zu bytes for DATA_FILE_ITCHAN_ENTRY failed\n", __func__, sizeof(Ctx));
        return PKGDIST_RC_NOMEM;
    }
    if (rc != 0) {
        PDRX_ERR("ERR:%s: data recv file itchan put failed, rc=%d(%s)\n", __func__, rc, strerror(rc));
        return PKGDIST_RC_FAILED;
    }
    return 0;
}

// ---- SEND REQ ----

uint64_t pkgdist_data_send_file_req(const std::string &name, uint32_t file_type, uint32_t loc, uint32_t prio)
{
    wirec_pkgdist_data_msg_hdr h{};
    h.type = wire::kSendReq;
    h.sender_ip = G_my_node_ip.load();
    wire::set(h, 0);
    wire::set(h, 1);
    wirec_pkgdist_data_send_req b{};
    b.file_type = file_type;
    b.storage_loc = loc;
    b.prio = prio;
    // The message structure wants a writable char pointer, so the name is copied. The copy has to
    // outlive wire::build, which reads through the pointer.
    std::string copy = name;
    b.file_name = copy.data();
    // One call for each field filled in above: four here, three in the SINGLE report. A field
    // added to a message needs its own index in this list.
    for (unsigned k : {0u, 1u, 2u, 3u})
        wire::set(b, k);
    uint8_t buf[wire::kSendReqBuf + 64];
    const size_t n = wire::build(buf, wire::kSendReqBuf, h, &b);
    // A size above the limit means the message did not fit, typically because of a long file name.
    // Nothing has been sent at that point.
    if (n > wire::kSendReqBuf) {
        PDRX_ERR("ERR:%s: data file req encode size '%zd' exceeds alloc size '%zd'\n", __func__,
                 static_cast<ssize_t>(n), static_cast<ssize_t>(wire::kSendReqBuf));
        return PKGDIST_RC_TOO_BIG;
    }
    const uint32_t lead = G_lead_uc_addr.load();
    PDRX_DBG("DATA Send File Req - File %s Type %d Loc %d Prio %d Node %d.%d.%d.%d (%s)\n", name.c_str(), file_type,
             loc, prio, PDRX_IP(lead), lead_node_str().c_str());
    // Address, port and socket are loaded afresh for each send, so a new init takes effect with
    // the next request.
    sockaddr_in to = wire::sock_addr(lead, G_data_req_uc_port.load());
    const uint64_t t0 = stamp_if(drt_times_on());
    ssize_t rc = ::sendto(G_data_req_socket.load(), buf, n, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    // Covers both -1 and a short count. The counter and the send time are updated only after a
    // complete send.
    if (rc != static_cast<ssize_t>(n)) {
        PDRX_ERR("ERR:%s: data req uc sendto of %zd bytes failed, rc=%zd, errno=%d(%s)\n", __func__,
                 static_cast<ssize_t>(n), rc, errno, strerror(errno));
        return PKGDIST_RC_SEND_SHORT;
    }
    count(Drt::uc_sndreq_sent);
    since(DrtTime::uc_send, t0);
    return 0;
}

// Sends one report (SEND REQ SINGLE or DONE) of at most `cap` bytes to the
// lead's request port.
template <typename B> uint64_t send_report(uint32_t type, const B &body, size_t cap, const char *func, const char *what)
{
    wirec_pkgdist_data_msg_hdr h{};
    h.type = type;
    h.sender_ip = G_my_node_ip.load();
    wire::set(h, 0);
    wire::set(h, 1);
    // Sized from the DONE limit for both kinds of report, so a cap passed in must not be larger
    // than that.
    uint8_t buf[wire::kSendReqDoneBuf + 64];
    const size_t n = wire::build(buf, cap, h, &body);
    if (n > cap) {
        // Logs under the caller's function name, passed in as func, so the message tells which
        // kind of report failed.
        log_at(Kind::err, PDRX_TP, func, __LINE__, "ERR:%s: data req %s encode size '%zd' exceeds alloc size '%zd'\n",
               func, what, static_cast<ssize_t>(n), static_cast<ssize_t>(cap));
        return PKGDIST_RC_TOO_BIG;
    }
    sockaddr_in to = wire::sock_addr(G_lead_uc_addr.load(), G_data_req_uc_port.load());
    const uint64_t t0 = stamp_if(drt_times_on());
    ssize_t rc = ::sendto(G_data_req_socket.load(), buf, n, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    if (rc != static_cast<ssize_t>(n)) {
        log_at(Kind::err, PDRX_TP, func, __LINE__,
               "ERR:%s: data req %s uc sendto of %zd bytes failed, rc=%zd, errno=%d(%s)\n", func, what,
               static_cast<ssize_t>(n), rc, errno, strerror(errno));
        return PKGDIST_RC_SEND_SHORT;
    }
    since(DrtTime::uc_send, t0);
    return 0;
}

// Names a run of segments by its start and length: first 40 with cnt 3 stands for segments 40 to
// 42.
uint64_t pkgdist_data_send_req_single(uint32_t file_id, uint32_t first, uint32_t cnt)
{
    wirec_pkgdist_data_send_req_single b{};
    b.file_id = file_id;
    b.segment = first;
    b.count = cnt;
    for (unsigned k : {0u, 1u, 2u})
        wire::set(b, k);
    uint64_t rc = send_report(wire::kSendReqSingle, b, wire::kSendReqSingleBuf, __func__, "single");
    if (rc == 0) {
        PDRX_DBG("DATA Send File Req Single - File Id %d Segment %d Num %d\n", file_id, first, cnt);
        count(Drt::uc_sndsingl_sent);
    }
    return rc;
}

// Reports to the lead how one file ended, with its status and location. It does not run the local
// callback, which goes through pkgdist_data_file_invoke_cb.
uint64_t pkgdist_data_send_file_done(uint32_t file_id, uint64_t status, const std::string &name, uint32_t loc)
{
    wirec_pkgdist_data_send_req_done b{};
    b.file_id = file_id;
    b.status = status;
    std::string copy = name;
    b.file_name = copy.data();
    b.storage_loc = loc;
    for (unsigned k : {0u, 1u, 2u, 3u})
        wire::set(b, k);
    uint64_t rc = send_report(wire::kSendReqDone, b, wire::kSendReqDoneBuf, __func__, "done");
    if (rc == 0) {
        PDRX_DBG("DATA Send File Done - File Id %d Name %s Status %lx\n", file_id, name.c_str(),
                 static_cast<unsigned long>(status));
        count(Drt::uc_snddone_sent);
    }
    return rc;
}

uint64_t pkgdist_data_recv_req_init()
{
    // The old descriptor is taken out of the global before it is closed, so a send that loads it
    // afterwards finds -1 and not a number the system may have given to another file.
    int old = G_data_req_socket.exchange(-1);
    if (old >= 0)
        ::close(old);
    int fd = wire::udp_socket();
    if (fd < 0) {
        PDRX_ERR("ERR:%s: data req socket create failed: %d(%s)\n", __func__, errno, strerror(errno));
        return PKGDIST_RC_FAILED;
    }
    // Stored before priority and address are set. If either step fails the descriptor stays here,
    // and the next init closes it.
    G_data_req_socket.store(fd);
    if (wire::set_priority(fd, wire::kDataPriority) != 0) {
        PDRX_ERR("ERR:%s: data req setsockopt prio failed: %d(%s)\n", __func__, errno, strerror(errno));
        return PKGDIST_RC_FAILED;
    }
    // The lead's request channel takes requests only from a node's own
    // address: on a host shared by several nodes the source must be this
    // node's.
    if (wire::bind_to(fd, G_my_node_ip.load(), 0) != 0) {
        PDRX_ERR("ERR:%s: data req bind failed: %d(%s)\n", __func__, errno, strerror(errno));
        return PKGDIST_RC_FAILED;
    }
    return 0;
}

} // namespace pkgdist::rx

using namespace pkgdist::rx;

extern "C" uint64_t instcomm_pkgdist_data_recv_init(uint32_t mc_addr, uint16_t mc_port, uint16_t req_port)
{
    // The targets are stored before the socket is opened, since sends read them from these
    // atomics. Calling init again replaces the targets and the socket but keeps the registered
    // statistics and the lengthened timings.
    G_data_tx_mc_addr.store(mc_addr);
    G_data_tx_mc_port.store(mc_port);
    G_data_req_uc_port.store(req_port);
    PDRX_EVT("DATA recv init - mc addr %d.%d.%d.%d port %d uc port %d\n", PDRX_IP(mc_addr), mc_port, req_port);
    register_data_stats();
    lengthen_for_simulation();
    return pkgdist_data_recv_req_init();
}

extern "C" uint64_t instcomm_pkgdist_set_recv_repository(const char *dir, uint32_t storage_loc, uint32_t memory)
{
    if (dir == nullptr) {
        PDRX_ERR("ERR:%s: path passed is NULL\n", __func__);
        return PKGDIST_RC_BAD_ARG;
    }
    const size_t len = strlen(dir);
    // A length equal to kDirMax is already too long, as the limit counts the terminating NUL.
    if (len >= kDirMax) {
        PDRX_ERR("ERR:%s: path size of %zd exceeds max %d\n", __func__, static_cast<ssize_t>(len),
                 static_cast<int>(kDirMax));
        return PKGDIST_RC_BAD_ARG;
    }
    if (storage_loc < 1 || storage_loc > kLocations) {
        PDRX_ERR("ERR:%s: storage location value %d is invalid\n", __func__, storage_loc);
        return PKGDIST_RC_BAD_ARG;
    }
    {
        // Directory and memory flag change under one lock. Setting a location again overwrites it,
        // and since the string is copied the caller may free dir afterwards.
        std::lock_guard g(G_data_recv_repository->mu);
        G_data_recv_repository->dir[storage_loc - 1] = dir;
        G_data_recv_repository->memory[storage_loc - 1] = memory != 0;
    }
    PDRX_EVT("DATA Storage Loc %d '%s' Mem '%d'\n", storage_loc, dir, memory);
    return 0;
}

extern "C" uint64_t instcomm_pkgdist_data_file_xact_start_hdlr_attach(reactor *loop,
                                                                      pkgdist_data_xact_start_cb_t handler, void *ctx)
{
    // Tested before the handler is looked at, so detaching with a null handler must name a loop as
    // well.
    if (loop == nullptr) {
        PDRX_ERR("ERR:%s: reactor passed is NULL\n", __func__);
        return PKGDIST_RC_BAD_ARG;
    }
    PDRX_EVT("DATA File Xact Start Hdlr Attach - reactor '%p' Xact_start_hdlr '%p' Ctx '%p'\n",
             static_cast<void *>(loop), reinterpret_cast<void *>(handler), ctx);
    return attach(kStartCtx, loop, nullptr, handler, nullptr, ctx);
}

extern "C" uint64_t instcomm_pkgdist_data_file_hdlr_attach(reactor *loop, pkgdist_data_file_cb_t handler, void *ctx)
{
    if (loop == nullptr) {
        PDRX_ERR("ERR:%s: reactor passed is NULL\n", __func__);
        return PKGDIST_RC_BAD_ARG;
    }
    PDRX_EVT("DATA File Hdlr Attach - reactor '%p' File_hdlr '%p' Ctx '%p'\n", static_cast<void *>(loop),
             reinterpret_cast<void *>(handler), ctx);
    return attach(kFileCtx, loop, handler, nullptr, nullptr, ctx);
}

extern "C" uint64_t instcomm_pkgdist_data_file_xact_done_hdlr_attach(reactor *loop, pkgdist_data_xact_done_cb_t handler,
                                                                     void *ctx)
{
    if (loop == nullptr) {
        PDRX_ERR("ERR:%s: reactor passed is NULL\n", __func__);
        return PKGDIST_RC_BAD_ARG;
    }
    PDRX_EVT("DATA File Xact Done Hdlr Attach - reactor '%p' Xact_done_hdlr '%p' Ctx '%p'\n", static_cast<void *>(loop),
             reinterpret_cast<void *>(handler), ctx);
    // The id and the handler's position must agree: deliver picks the callback field by id, and a
    // handler stored in another field would not be called.
    return attach(kDoneCtx, loop, nullptr, nullptr, handler, ctx);
}

// Wraps from 4294967295 to 1: 0 is never an id.
extern "C" uint32_t instcomm_pkgdist_get_receive_xact_id(void)
{
    // fetch_add returns the old value, so the first caller gets 0 + 1 = 1. After 4294967295 the
    // sum wraps to 0, and the loop draws again and returns 1. Callers on different threads draw
    // different numbers.
    uint32_t id = G_recv_xact_id.fetch_add(1) + 1;
    while (id == 0)
        id = G_recv_xact_id.fetch_add(1) + 1;
    return id;
}

PDRX_TP_END(PDRX_TP_DATA_RECV_DB);
