// DATA_REQ, the lead's request port: receivers pull files (SEND REQ), ask
// again for runs of segments (SEND REQ SINGLE) and report each file's
// outcome (SEND REQ DONE). The same thread runs the done time-out (MISS DONE
// rounds, then giving up the silent nodes), and the control side reports
// here when a receiver's process changed.
//
// Requests are heard only from live receivers of the node database that send
// from the address their header names; a pull is served only from a storage
// location whose directory is set, for a name confined to it.
#define PDTX_TP_BASE 1400
#include "pkgdist_data_send.hpp"

#include "pkgdist_ctrl_node_db.hpp"
#include "pkgdist_wire.hpp"

#include "swd/clock.hpp"
#include "tstamp.h"
#include "zorv_thread.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <pthread.h>

namespace pkgdist::tx
{

namespace
{

// Holds -1 while there is no open port. poll() ignores a negative descriptor, so the thread then
// waits out its time and still runs the time-out check. The thread loads the value anew on each
// turn, so a socket stored by a later port init is picked up on the next one.
std::atomic<int> G_data_req_socket{-1};
// Set to 1 once the thread has been created and not cleared again, as the thread's loop has no way
// out.
std::atomic<uint32_t> G_data_req_thread_running{0};
// Filled only by the DATA_REQ thread, one datagram at a time, so it needs no lock.
uint8_t G_data_req_buffer[wire::kMaxPacket];

// Ends a file record that has left the database: out of every queue, then
// released while the database lock is held (DATA_FILE works on records only
// under that lock and skips unlinked ones).
void drop_file(FilePtr f)
{
    // Takes the database lock itself further down, so callers must have released theirs before the
    // call.
    pkgdist_file_queue_remove(f, true);
    DbLock db(G_file_send_db->mu);
    // Callers move their pointer in, so their reference ends here, under the lock, and not at the
    // end of their own scope.
    f.reset();
}

// Done updates for every transaction of the file, with no lock held.
void done_updates(const std::vector<uint32_t> &xacts, uint32_t ip, uint64_t status)
{
    // Works on a copy of the file's list that the caller took under the lock. An entry of 0 gets
    // no update.
    for (uint32_t x : xacts)
        if (x != 0)
            pkgdist_data_send_file_done_update(x, ip, status);
}

// Adds the asking node to the file's record if one exists for this name and storage location,
// otherwise creates a record with that node. Either way the file's info is then queued, so a
// repeated request is announced again without a second record.
void process_send_req(const uint8_t *body, size_t len, uint32_t ip)
{
    wire::Decoded<wirec_pkgdist_data_send_req> r;
    // A message can decode without carrying a name, so null is ruled out here, before the name is
    // logged and turned into a std::string.
    if (int32_t rc = r.decode(body, len); rc != 0 || r.rec.file_name == nullptr) {
        PDTX_ERR("ERR:%s: data send req msg decode failed: %d\n", "pkgdist_data_process_send_req", rc);
        count(Dst::uc_bad_pkt_recv);
        return;
    }
    const auto &q = r.rec;
    PDTX_DBG("DATA Recv Req - File %s Node %d.%d.%d.%d (%s) Type %d Loc %d Prio %d\n", q.file_name, PDTX_IP(ip),
             pkgdist_get_node_str_for_ip(ip), q.file_type, q.storage_loc, q.prio);
    count(Dst::uc_sndreq_recv);
    const std::string name = q.file_name;
    // Checked before the database is touched, so a refused request leaves no record behind.
    // Priorities 1 to 4 and file types 1 to 10 pass; a priority of 0 or 5 is refused.
    if (repository(q.storage_loc).empty() || !name_is_confined(name) || q.prio < 1 || q.prio > 4 || q.file_type < 1 ||
        q.file_type > 10) {
        PDTX_ERR("ERR:%s: data send req for file %s loc %d refused\n", "pkgdist_data_process_send_req", q.file_name,
                 q.storage_loc);
        count(Dst::uc_bad_pkt_recv);
        return;
    }
    FilePtr f;
    {
        // Lookup and insertion share one hold of the lock, so no other thread can add the same
        // file between finding nothing and adding it.
        DbLock db(G_file_send_db->mu);
        f = find_file_by_path(name, q.storage_loc);
        if (f) {
            if (pkgdist_file_send_add_nodeid(*f, ip, 0) != 0)
                return;
        } else if (pkgdist_file_send_add_file(take_file_id(), 0, name, q.file_type, q.storage_loc, q.prio, ip, 0, f) !=
                   0) {
            return;
        }
    }
    // Queued after the lock's scope has closed; f was declared outside that scope so that it is
    // still held here.
    pkgdist_file_queue_send_info(f, false);
}

// Queues a run of segments again for a file that is already known, wrapping from the last segment
// to the first. The run goes out only if the whole request passes the checks; it is not trimmed to
// fit.
void process_send_req_single(const uint8_t *body, size_t len, uint32_t ip)
{
    wire::Decoded<wirec_pkgdist_data_send_req_single> r;
    if (int32_t rc = r.decode(body, len); rc != 0) {
        PDTX_ERR("ERR:%s: data send req single msg decode failed: %d\n", "pkgdist_data_process_send_req_single", rc);
        count(Dst::uc_bad_pkt_recv);
        return;
    }
    const auto &q = r.rec;
    PDTX_DBG("DATA Recv Req Single - File Id %d Segment %d Number %d Node %d.%d.%d.%d (%s)\n", q.file_id, q.segment,
             q.count, PDTX_IP(ip), pkgdist_get_node_str_for_ip(ip));
    FilePtr f;
    uint32_t sent = 0, segs = 0;
    {
        // Both counts are copied in one hold of the lock, so the checks and the loop below work on
        // the same snapshot although the lock is free by then.
        DbLock db(G_file_send_db->mu);
        f = find_file_by_id(q.file_id);
        if (f) {
            sent = f->segs_sent;
            segs = f->seg_count;
        }
    }
    if (!f) {
        PDTX_ERR("ERR:%s: data send req single file id %d not found\n", "pkgdist_data_process_send_req_single",
                 q.file_id);
        count(Dst::file_id_nfound);
        return;
    }
    count(Dst::uc_sndsinglercv);
    // Segments are numbered from 0 to segs - 1, so a file with no segments fails the first test
    // whatever is asked. Limiting the count to segs keeps one request to at most one full round of
    // the file.
    if (q.segment >= segs || q.count == 0 || q.count > segs) {
        PDTX_ERR("ERR:%s: data send req single: segment %d count %d outside the file's %d segments - dropping "
                 "request\n",
                 "pkgdist_data_process_send_req_single", q.segment, q.count, segs);
        return;
    }
    // Compares totals, not segment numbers: with 5 segments sent, a request for 6 is dropped and
    // one for 5 goes on.
    if (sent < q.count) {
        PDTX_ERR("ERR:%s: data send req single: more segments requested (%d) than sent (%d) - dropping request\n",
                 "pkgdist_data_process_send_req_single", q.count, sent);
        return;
    }
    // With 10 segments, a request for 4 from segment 8 queues 8, 9, 0 and 1.
    uint32_t s = q.segment;
    for (uint32_t k = 0; k < q.count; ++k) {
        pkgdist_file_queue_send_single(f, s);
        s = s + 1 == segs ? 0 : s + 1;
    }
}

// Records one node's outcome for a file, passes it to the file's transactions and removes the file
// once no node is left unfinished. The database lock is held from the lookup to the last change of
// the record, then released for the updates.
void process_send_req_done(const uint8_t *body, size_t len, uint32_t ip)
{
    wire::Decoded<wirec_pkgdist_data_send_req_done> r;
    if (int32_t rc = r.decode(body, len); rc != 0) {
        PDTX_ERR("ERR:%s: data send req done msg decode failed: %d\n", "pkgdist_data_process_send_req_done", rc);
        count(Dst::uc_bad_pkt_recv);
        return;
    }
    const auto &q = r.rec;
    // The name is optional in this message; the substitute keeps null away from the log calls and
    // the path lookup.
    const char *name = q.file_name != nullptr ? q.file_name : "";
    PDTX_DBG("DATA Recv Req Done - File Id %d Name %s Status %lx Node %d.%d.%d.%d (%s)\n", q.file_id, name,
             static_cast<unsigned long>(q.status), PDTX_IP(ip), pkgdist_get_node_str_for_ip(ip));
    DbLock db(G_file_send_db->mu);
    // The id is tried first. An id of 0, or one that is not found, falls back to name and storage
    // location.
    FilePtr f = q.file_id != 0 ? find_file_by_id(q.file_id) : nullptr;
    if (!f)
        f = find_file_by_path(name, q.storage_loc);
    if (!f) {
        db.unlock();
        if (q.file_id == 0)
            PDTX_ERR("ERR:%s: data send req done file name %s not found\n", "pkgdist_data_process_send_req_done", name);
        else
            PDTX_ERR("ERR:%s: data send req done file id %d name %s not found\n", "pkgdist_data_process_send_req_done",
                     q.file_id, name);
        count(Dst::file_id_nfound);
        return;
    }
    // Only a file that has had a MISS DONE round has an answer time to record; req_timeout stamped
    // last_activity when it sent the round.
    if (f->miss_rounds != 0)
        record(DstTime::miss_done_time, tstamp_get_stamp_fast() - f->last_activity);
    // The node is still receiving, so this is no outcome: its state stays as it is and the round
    // count starts over. With done_retries at 3 and two rounds used, the file gets three more
    // before it is given up.
    if (PKGDIST_RC_CODE(q.status) == PKGDIST_RC_CODE(PKGDIST_RC_MISS_RECEIVING)) {
        f->miss_rounds = 0;
        count(Dst::file_not_done);
        return;
    }
    count(Dst::uc_snddone_recv);
    // A node that has already finished the file keeps its first outcome: a
    // later report is a repeat (an answer to a MISS DONE that listed nobody,
    // by which time the node may have forgotten the file) and neither
    // changes its status nor counts as another file done.
    bool listed = false, changed = false;
    for (auto &n : f->nodes)
        if (n.ip == ip) {
            listed = true;
            if (node_finished(n.state))
                continue;
            n.state = PKGDIST_NODE_DONE;
            n.status = q.status;
            changed = true;
        }
    if (!listed)
        return; // a report for a file this node was never given
    if (!changed) {
        PDTX_DBG("DATA Recv Req Done - File Id %d Name %s already done by node %d.%d.%d.%d, report ignored\n",
                 f->file_id, f->path.c_str(), PDTX_IP(ip));
        return;
    }
    bool removed = false;
    // Unlinked while the lock is still held, so no other thread can look the file up once it
    // counts as finished. The local pointer keeps the record usable until drop_file.
    if (f->all_finished()) {
        PDTX_EVT("DATA - File Id %d Name %s received by everyone, removing file\n", f->file_id, f->path.c_str());
        f->state = PKGDIST_FILE_FINISHED;
        count(Dss::file_remove);
        unlink_file(f);
        removed = true;
    }
    // Copied before the unlock, because the record may only be read under the lock.
    const std::vector<uint32_t> xacts = f->xacts;
    db.unlock();
    done_updates(xacts, ip, q.status);
    if (removed)
        drop_file(std::move(f));
}

} // namespace

// Checks a packet in stages: framing, header, sender, then type. The body is decoded only by the
// handler picked at the end, so a packet from an unknown sender is dropped with its body unread.
// src_ip must be in host byte order, as the thread passes it, since it is compared with the
// header's address.
void pkgdist_data_req_process_msg(const uint8_t *data, size_t n, uint32_t src_ip)
{
    const char *func = "pkgdist_data_req_process_msg";
    wire::Frame fr;
    switch (wire::split(data, n, fr)) {
    case wire::FrameError::no_length:
        log_at(Kind::err, PDTX_TP, func, __LINE__, "ERR:%s: data req received %zd bytes, hdr msg too small\n", func,
               static_cast<ssize_t>(n));
        count(Dst::uc_bad_pkt_recv);
        return;
    case wire::FrameError::short_header:
        log_at(Kind::err, PDTX_TP, func, __LINE__, "ERR:%s: data req received %zd bytes, msg too small\n", func,
               static_cast<ssize_t>(n));
        count(Dst::uc_bad_pkt_recv);
        return;
    case wire::FrameError::none:
        break;
    }
    wire::Decoded<wirec_pkgdist_data_msg_hdr> h;
    if (int32_t rc = h.decode(fr.hdr, fr.hdr_len); rc != 0) {
        log_at(Kind::err, PDTX_TP, func, __LINE__, "ERR:%s: data req hdr decode failed: %d\n", func, rc);
        count(Dst::uc_bad_pkt_recv);
        return;
    }
    const uint32_t ip = h.rec.sender_ip;
    if (!wire::has(h.rec, 1) || ip != src_ip || !pkgdist_ctrl_node_is_alive(ip)) {
        log_at(Kind::err, PDTX_TP, func, __LINE__,
               "ERR:%s: data req from %d.%d.%d.%d for sender %d.%d.%d.%d, not a live receiver\n", func, PDTX_IP(src_ip),
               PDTX_IP(ip));
        count(Dst::uc_bad_pkt_recv);
        return;
    }
    // From here on ip identifies the node in all three handlers; they do not check it again.
    switch (h.rec.type) {
    case wire::kSendReq:
        process_send_req(fr.body, fr.body_len, ip);
        break;
    case wire::kSendReqSingle:
        process_send_req_single(fr.body, fr.body_len, ip);
        break;
    case wire::kSendReqDone:
        process_send_req_done(fr.body, fr.body_len, ip);
        break;
    default:
        log_at(Kind::err, PDTX_TP, func, __LINE__, "ERR:%s: data req received has invalid msg id '%d'\n", func,
               h.rec.type);
        count(Dst::uc_bad_pkt_recv);
    }
}

namespace
{

// The files whose pass ended (or that were announced with an error) and
// whose nodes have not all answered: MISS DONE every done_timeout_ns, at
// most done_retries times, then the silent nodes are given up.
void req_timeout()
{
    // With done_retries at 3 and no sign of life, MISS DONE goes out after one, two and three
    // time-outs, and the fourth gives the file up. These are the earliest times, as the thread
    // calls this only every timeout_check_ns.
    const char *func = "pkgdist_data_send_req_timeout";
    DbLock db(G_file_send_db->mu);
    auto &l = G_file_send_db->list;
    for (auto it = l.begin(); it != l.end();) {
        FilePtr f = *it;
        // Read anew for each file, under the lock. The subtraction below is unsigned, so a
        // last_activity later than now would wrap to a huge value and look like a time-out.
        const uint64_t now = tstamp_get_stamp_fast();
        const bool waits = f->state == PKGDIST_FILE_PASS_DONE || (f->state == PKGDIST_FILE_INFO_SENT && f->status != 0);
        if (!waits || now - f->last_activity < G_data_sto.done_timeout_ns) {
            ++it;
            continue;
        }
        if (f->miss_rounds < G_data_sto.done_retries) {
            log_at(Kind::event, PDTX_TP, func, __LINE__, "DATA Send Done Timeout - send miss done File %s Id %d\n",
                   f->path.c_str(), f->file_id);
            count(Dst::file_done_tmout);
            ++f->miss_rounds;
            pkgdist_file_send_miss_done(*f);
            // Restarts the interval, so the nodes get a full done_timeout_ns to answer this round.
            f->last_activity = now;
            ++it;
            continue;
        }
        log_at(Kind::event, PDTX_TP, func, __LINE__, "DATA Send Done Timeout Max Retry - removing File %s Id %d\n",
               f->path.c_str(), f->file_id);
        count(Dst::file_timeout);
        count(Dss::file_remove);
        unlink_file(f);
        // Only nodes without an outcome are told of the failure; finished ones had their update
        // when they reported.
        std::vector<uint32_t> silent;
        for (const auto &n : f->nodes)
            if (!node_finished(n.state))
                silent.push_back(n.ip);
        const std::vector<uint32_t> xacts = f->xacts;
        // The updates and drop_file must run without the lock, and f keeps the unlinked record
        // alive meanwhile.
        db.unlock();
        for (uint32_t ip : silent)
            done_updates(xacts, ip, PKGDIST_RC_RETRIES);
        drop_file(std::move(f));
        db.lock();
        // The old iterator is no longer valid after the unlink and the unlocked stretch, so the
        // walk starts over. It still ends: the removed file is gone, and files that just had a
        // round carry a fresh last_activity.
        it = l.begin();
    }
}

// Waits until the socket is readable or the tstamp clock has reached
// `deadline`: 1 readable, 0 timed out, -1 failed (errno).
int wait_readable(int fd, uint64_t deadline)
{
    // A slice of 0 means that the deadline has been reached. A poll that ends early or is
    // interrupted by a signal comes back here and waits for the rest.
    while (uint64_t ns = swd::clock_slice_ns(deadline)) {
        pollfd p{fd, POLLIN, 0};
        // Rounded up to whole milliseconds: 1,500,000 ns becomes 2 ms, and 1 ns becomes 1 ms.
        // Rounding down would turn the last fraction into a zero time-out and make the loop spin.
        int r = ::poll(&p, 1, static_cast<int>((ns + 999999) / 1000000));
        // poll() also returns a positive count for an error on the socket; the recvfrom that
        // follows then reports it.
        if (r > 0)
            return 1;
        if (r < 0 && errno != EINTR)
            return -1;
    }
    return 0;
}

void *pkgdist_data_send_req_thread(void *)
{
    pthread_setname_np(pthread_self(), "DATA_REQ");
    uint64_t now = tstamp_get_stamp_fast();
    uint64_t last_check = now;
    for (;;) {
        int fd = G_data_req_socket.load();
        // The deadline counts from the stamp taken at the end of the last turn, before any
        // time-out check, so time spent in that check shortens this wait. The factor turns
        // microseconds into nanoseconds.
        int w = wait_readable(fd, now + G_data_sto.select_timeout_us * 1000ULL);
        if (w < 0) {
            PDTX_ERR("ERR:%s: data req select failed, errno=%d(%s)\n", __func__, errno, strerror(errno));
            count(Dst::uc_select_fail);
        } else if (w > 0) {
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            ssize_t n = ::recvfrom(fd, G_data_req_buffer, sizeof G_data_req_buffer, 0,
                                   reinterpret_cast<sockaddr *>(&from), &flen);
            // An empty datagram, which UDP allows, ends up here too and is not passed on.
            if (n < 1) {
                PDTX_ERR("ERR:%s: data req recvfrom failed, rc=%zd, errno=%d(%s)\n", __func__, n, errno,
                         strerror(errno));
                count(Dst::uc_recvfrom_err);
            } else {
                pkgdist_data_req_process_msg(G_data_req_buffer, static_cast<size_t>(n), ntohl(from.sin_addr.s_addr));
            }
        }
        now = tstamp_get_stamp_fast();
        // Reached after every turn, whether a packet came or not, and a turn reads at most one
        // packet, so steady traffic cannot hold off the time-out check.
        if (now - last_check >= G_data_sto.timeout_check_ns) {
            req_timeout();
            last_check = now;
        }
    }
    return nullptr;
}

} // namespace

uint64_t pkgdist_data_send_req_port_init()
{
    // The shared value becomes -1 before the close, so a later load by the thread does not return
    // the closed descriptor.
    int old = G_data_req_socket.exchange(-1);
    if (old >= 0)
        ::close(old);
    int fd = wire::udp_socket();
    if (fd < 0) {
        PDTX_ERR("ERR:%s: data send req socket create failed: %d(%s)\n", __func__, errno, strerror(errno));
        return PKGDIST_RC_FAILED;
    }
    // Holds the message of the first step that failed. The chain below stops there, so errno still
    // belongs to that step when it is logged.
    const char *what = nullptr;
    if (wire::set_priority(fd, wire::kDataPriority) != 0)
        what = "ERR:%s: data req setsockopt prio failed: %d(%s)\n";
    else if (wire::set_recv_buffer(fd, static_cast<int>(G_data_sto.socket_buffer_bytes)) != 0)
        what = "ERR:%s: data req setsockopt failed: %d(%s)\n";
    // The node's own address, like the lead port: only what is sent to this
    // node arrives here.
    else if (wire::bind_to(fd, G_my_node_ip.load(), G_data_req_uc_port.load()) != 0)
        what = "ERR:%s: data send req bind failed: %d(%s)\n";
    if (what != nullptr) {
        // Logged before the close, which may change errno.
        PDTX_ERR(what, __func__, errno, strerror(errno));
        ::close(fd);
        return PKGDIST_RC_FAILED;
    }
    // Published only once the socket is fully set up and bound; until then, and after any failure,
    // the thread sees -1.
    G_data_req_socket.store(fd);
    return 0;
}

uint64_t pkgdist_data_send_req_start()
{
    // Later calls succeed without starting a second thread. A failed start leaves the flag at 0,
    // so the call can be repeated.
    if (G_data_req_thread_running.load() == 1)
        return 0;
    int rc = zorv_thread_start(nullptr, nullptr, pkgdist_data_send_req_thread, nullptr, 0);
    if (rc != 0) {
        PDTX_ERR("ERR:%s: pthread_create() pkgdist_data_send_req_thread failed: %d(%s)\n", __func__, rc, strerror(rc));
        return PKGDIST_RC_FAILED;
    }
    G_data_req_thread_running.store(1);
    return 0;
}

// Ends the restarted receiver's part in every file it had not finished: its entry gets
// PKGDIST_RC_RESTARTED and the file's transactions are told. Outcomes it had already reported stay
// as they are.
void pkgdist_data_send_recv_change(uint32_t recv_ip)
{
    DbLock db(G_file_send_db->mu);
    auto &l = G_file_send_db->list;
    for (auto it = l.begin(); it != l.end();) {
        FilePtr f = *it;
        bool changed = false;
        for (auto &n : f->nodes)
            if (n.ip == recv_ip && !node_finished(n.state)) {
                n.state = PKGDIST_NODE_ENDED;
                n.status = PKGDIST_RC_RESTARTED;
                changed = true;
            }
        bool removed = false;
        // Tested for each file visited, not just for those changed above, so a file whose nodes
        // had all finished before is removed as well.
        if (f->all_finished()) {
            PDTX_EVT("DATA - File Id %d Name %s received by everyone, removing file\n", f->file_id, f->path.c_str());
            f->state = PKGDIST_FILE_FINISHED;
            count(Dss::file_remove);
            unlink_file(f);
            removed = true;
        }
        if (changed) {
            PDTX_EVT("File Recv Pid Change Done - File Id %d Name %s Node %d.%d.%d.%d (%s)\n", f->file_id,
                     f->path.c_str(), PDTX_IP(recv_ip), pkgdist_get_node_str_for_ip(recv_ip));
            const std::vector<uint32_t> xacts = f->xacts;
            // Released for the updates, as in the done handler; for a removed file they go out
            // before the record is dropped.
            db.unlock();
            done_updates(xacts, recv_ip, PKGDIST_RC_RESTARTED);
            db.lock();
        }
        if (removed) {
            db.unlock();
            drop_file(std::move(f));
            db.lock();
            // Starting over does not repeat updates: entries already handled now count as finished
            // and are passed over.
            it = l.begin();
        } else if (changed) {
            // The list may have changed while the lock was released.
            it = l.begin();
            // Finds the place again by pointer. f still holds the record, so its address cannot
            // have been reused for another file.
            while (it != l.end() && *it != f)
                ++it;
            if (it != l.end())
                ++it;
        } else {
            ++it;
        }
    }
}

} // namespace pkgdist::tx
