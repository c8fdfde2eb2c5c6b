// The datagrams of the data group on DATA_FILE: framing and the lead's
// source check, FILE INFO, SEGMENT and MISS DONE for every file being
// received, the requests for missing runs, and what a new lead means for the
// files being received.
#define PDRX_TP_BASE PDRX_TP_DATA_RECV_MSG
#include "pkgdist_data_recv.hpp"

#include "pkgdist_wire.hpp"

#include "tstamp.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace pkgdist::rx
{

// Takes R out of the database, releases the receive lock and ends it.
void end_file(DbLock &lk, RecvRec *r, uint64_t status)
{
    // The status is stored while the lock still protects R. Afterwards the lock is released and
    // the record is gone from the list, so a caller must touch neither R nor the database again;
    // the callers in this file return at once.
    r->status = status;
    RecvPtr p = pkgdist_file_recv_unlink(r);
    lk.unlock();
    // The unlinked record is owned here alone, so ending the file runs without the database lock
    // held.
    if (p)
        pkgdist_file_recv_file_done(status, std::move(p));
}

namespace
{

// ---- loss for tests ----

// SWDEPLOY_PKGDIST_TEST_DROP makes this node lose data segments on purpose:
// "N" drops every N-th SEGMENT it takes, "pP" each one with probability P %.
// It only ever makes this node's own reception worse.
struct Loss {
    uint32_t every = 0;
    uint32_t percent = 0;
    uint64_t seen = 0;
    // Seeded with the process id, so that agents running as separate processes on one host do not
    // all lose the same segments.
    std::minstd_rand rng{static_cast<uint32_t>(getpid())};
};
// The variable is read once, at the first call; a later change of the environment has no effect.
// "20" sets every to 20 and "p5" sets percent to 5. Text that strtoul reads as 0 leaves dropping
// off.
Loss &loss()
{
    static Loss l = [] {
        Loss v;
        if (const char *e = getenv("SWDEPLOY_PKGDIST_TEST_DROP"); e != nullptr && *e != '\0') {
            if (*e == 'p')
                v.percent = static_cast<uint32_t>(strtoul(e + 1, nullptr, 10));
            else
                v.every = static_cast<uint32_t>(strtoul(e, nullptr, 10));
        }
        return v;
    }();
    return l;
}
bool drop_for_test()
{
    Loss &l = loss();
    // With every = 3 the calls count 1, 2, 3 and the third is dropped, then the sixth, and so on.
    // The count runs over the segments of all files together.
    if (l.every != 0)
        return ++l.seen % l.every == 0;
    if (l.percent != 0)
        return l.rng() % 100 < l.percent;
    return false;
}

// Completion with the lock held: R leaves the database and ends.
void complete(DbLock &lk, RecvRec *r)
{
    // The rename runs under the database lock, and its result becomes the file's final status: a
    // failed rename ends the file as failed although every segment arrived.
    uint64_t rc = pkgdist_data_file_rename(*r);
    end_file(lk, r, rc);
}

// Requests the runs of segments from `from` (wrapping at the segment count)
// up to, not including, `to`; `pick` says whether a segment joins a run.
template <typename Pick>
void request_runs(RecvRec &r, uint32_t from, uint32_t to, bool whole_circle, Pick pick, bool set_request_time)
{
    const uint64_t now = tstamp_get_stamp_fast();
    uint32_t run_start = 0, run_len = 0;
    // Sends the run gathered so far, if there is one, and empties it. With no run open it does
    // nothing, so the loop can call it at every break.
    auto flush = [&] {
        if (run_len == 0)
            return;
        pkgdist_data_send_req_single(r.file_id, run_start, run_len);
        r.repair_time = now;
        if (set_request_time)
            r.request_time = now;
        if (drt_times_on())
            r.repair_req_time = now;
        run_len = 0;
    };
    // With 5 segments, from = 3 and to = 2, the walk visits 3, 4, 0, 1. If all are picked, two
    // requests go out, (3, 2 segments) and (0, 2 segments): a run never crosses the wrap, because
    // 3 + 2 is 5 and not 0.
    uint32_t i = from;
    for (uint32_t steps = 0; steps < r.seg_count; ++steps) {
        // When from equals to, the walk would end before it began. whole_circle lets the first
        // step through, and the bound on steps then ends the walk after one full turn.
        if (i == to && !(whole_circle && steps == 0))
            break;
        if (pick(i)) {
            if (run_len == 0 || run_start + run_len != i) {
                flush();
                run_start = i;
            }
            ++run_len;
        } else {
            flush();
        }
        i = i + 1 == r.seg_count ? 0 : i + 1;
    }
    flush();
}

// Either confirms the transfer already under way, or starts a new one by resetting the record and
// its bitmaps, or ends the file at once: on a status from the lead, for lack of memory, or because
// the copy on disk will do.
void process_file_info(const uint8_t *body, size_t len, uint32_t sender)
{
    wire::Decoded<wirec_pkgdist_data_send_file_info> d;
    if (int32_t rc = d.decode(body, len); rc < 0 || d.rec.file_name == nullptr) {
        PDRX_ERR("ERR:%s: data send file info msg decode failed: %d\n", "pkgdist_data_process_file_info", rc);
        count(Drt::mc_bad_pkt_recv);
        return;
    }
    const auto &b = d.rec;
    // A list of node addresses limits the message to those nodes; an empty list addresses every
    // receiver.
    if (b.req_cnt != 0 && std::find(b.req_ids, b.req_ids + b.req_cnt, G_my_node_ip.load()) == b.req_ids + b.req_cnt) {
        count(Drt::file_info_drop);
        return;
    }
    // The lead cuts every file into segments of one size; any other would
    // give a segment count (and bitmaps) the data cannot fill. Refused
    // before anything is allocated for it.
    if (b.segment_size != wire::kFileSegmentSize) {
        PDRX_ERR("ERR:%s: data send file info segment size %u, file %s dropped\n", "pkgdist_data_process_file_info",
                 b.segment_size, b.file_name);
        count(Drt::mc_bad_pkt_recv);
        return;
    }
    const bool symlink = wire::has(b, 8) && b.symlink != 0;
    PDRX_DBG("DATA Recv File Info - File %s Id %d Size %d Seg Size %d Status %lx symlink %d\n", b.file_name, b.file_id,
             b.size, b.segment_size, static_cast<unsigned long>(b.status), symlink ? 1 : 0);
    count(Drt::mc_file_info);
    DbLock lk(G_file_recv_db->mu);
    RecvRec *r = pkgdist_file_recv_find(b.file_name, b.storage_loc);
    if (r == nullptr) {
        count(Drt::file_not_found);
        return;
    }
    // The time from this node's last request for the file, or its last sign of progress, to this
    // answer.
    if (drt_times_on())
        record(DrtTime::file_info, tstamp_get_stamp_fast() - r->request_time);
    // The info repeats what is already being received, so the bitmaps and the segments gathered
    // are kept. A file_id of 0, which a new lead leaves behind, never matches and so leads to a
    // fresh start below.
    if (r->file_id != 0 && r->file_id == b.file_id && b.status == 0 && r->size == b.size && r->mtime == b.mtime &&
        r->seg_size == b.segment_size) {
        r->awaiting_info = false;
        r->pass_over = false;
        // process_segment does not complete a file that awaits its info. If the last segment came
        // in that state, this is where the file is completed.
        if (r->seg_count != 0 && r->all_segments())
            complete(lk, r);
        return;
    }
    r->file_id = b.file_id;
    r->size = b.size;
    r->seg_size = b.segment_size;
    r->status = b.status;
    // Only the permission bits are taken over: 04755 becomes 0755, so set-user-ID, set-group-ID
    // and sticky bits from the message are not kept.
    r->mode = b.mode & 0777;
    r->mtime = b.mtime;
    r->awaiting_info = false;
    r->pass_over = false;
    if (symlink) {
        r->symlink = true;
        r->file_type = 8;
    }
    // A status other than 0 ends the file with that status, before any bitmap is allocated for it.
    if (b.status != 0) {
        count(Drs::file_badstatrcv);
        end_file(lk, r, b.status);
        return;
    }
    r->discard();
    // An empty file still counts one segment, of 0 bytes. Its arrival is what completes the file;
    // with a count of 0 there would be no segment to wait for.
    r->seg_count = std::max<uint32_t>(1, wire::segment_count(b.size, b.segment_size));
    // One bit a segment, rounded up to whole bytes: 8 segments need 1 byte, 9 need 2.
    const size_t bytes = (static_cast<size_t>(r->seg_count) + 7) / 8;
    try {
        r->seg_bm.assign(bytes, 0);
        r->miss_bm.assign(bytes, 0);
    } catch (const std::bad_alloc &) {
        PDRX_ERR("ERR:%s: malloc() %zu bytes for RECV_FILE_BITMAP failed\n", "pkgdist_data_process_file_info", bytes);
        // The file alone ends with an out-of-memory status; the exception does not leave
        // DATA_FILE, which goes on with the other files.
        end_file(lk, r, PKGDIST_RC_NOMEM);
        return;
    }
    r->rcvd = r->missing = 0;
    r->first_seg = r->last_seg = 0;
    r->request_time = tstamp_get_stamp_fast();
    r->retries = 0;
    // A file received into memory has no copy on disk to compare with, so the skip check below
    // does not apply.
    if (r->memory)
        return;
    Place p;
    // Looks for a copy that makes the transfer needless. If the place cannot be reached, nothing
    // is there, or a directory is, the function returns and the segments are awaited. A link is
    // examined itself, not what it points to.
    struct stat st {
    };
    const uint64_t t0 = stamp_if(drs_times_on());
    if (place_of(r->loc, r->name, false, p) != 0 ||
        ::fstatat(p.dir.get(), p.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
        return;
    since(DrsTime::file_stat, t0);
    // The sender was checked to be the lead, so an equal address means that this node is the lead
    // and already has the file in place.
    if (sender == G_my_node_ip.load()) {
        PDRX_DBG("DATA Recv File - Same node, skip xfer\n");
    } else if (static_cast<uint64_t>(st.st_size) == r->size && static_cast<uint64_t>(st.st_mtime) == r->mtime &&
               r->file_type != 6) {
        PDRX_DBG("DATA Recv File - Same size and timestamp, skip xfer\n");
    } else {
        return;
    }
    // Reached only by the two skip cases above: the file ends with status 0 without a segment
    // written.
    count(Drs::file_skip);
    end_file(lk, r, 0);
}

// Stores one segment, marks it received and, if it shows a gap in the sequence, requests what was
// passed over. Segments are taken in any order; first_seg and last_seg describe the arc of the
// circle covered so far.
void process_segment(const uint8_t *body, size_t len)
{
    wire::Decoded<wirec_pkgdist_data_send_segment> d;
    if (int32_t rc = d.decode(body, len); rc < 0) {
        PDRX_ERR("ERR:%s: data send segment msg decode failed: %d\n", "pkgdist_data_process_file_segment", rc);
        count(Drt::mc_bad_pkt_recv);
        return;
    }
    const auto &b = d.rec;
    const bool repair = wire::has(b, 2) && b.repair != 0;
    const uint32_t s = b.segment;
    DbLock lk(G_file_recv_db->mu);
    RecvRec *r = nullptr;
    // Segments name their file only by id. Id 0 matches nothing, so a record reset by a new lead
    // takes no segments until its file info gives it an id.
    for (auto &x : G_file_recv_db->list)
        if (b.file_id != 0 && x->file_id == b.file_id) {
            r = x.get();
            break;
        }
    if (r == nullptr) {
        count(Drt::file_not_found);
        return;
    }
    const uint64_t now = tstamp_get_stamp_fast();
    // Done before the checks below, so that even a duplicate restarts the waiting time and the
    // retries: it shows that the lead is still sending this file.
    r->request_time = now;
    r->retries = 0;
    if (r->seg_set(s)) {
        count(Drt::file_seg_dup);
        return;
    }
    if (s >= r->seg_count) {
        PDRX_ERR("ERR:%s: data send segment num %d is too large, file %s num segments %d\n",
                 "pkgdist_data_process_file_segment", s, r->name.c_str(), r->seg_count);
        count(Drt::file_seg_toobig);
        return;
    }
    // Segment i carries exactly min(seg_size, size - i * seg_size) bytes.
    const uint64_t expect = wire::segment_range(r->size, r->seg_size, s).length;
    // The copy into memory below relies on this check for its bound. With size 2500 and segments
    // of 1000, segments 0 and 1 must carry 1000 bytes and segment 2 must carry 500.
    if (b.data_len != expect) {
        PDRX_ERR("ERR:%s: data send segment num %d of file %s has %d bytes, expected %d\n",
                 "pkgdist_data_process_file_segment", s, r->name.c_str(), b.data_len, static_cast<int>(expect));
        count(Drt::mc_bad_pkt_recv);
        return;
    }
    // e is the segment expected next: the one after last_seg, wrapping to 0 at the end. The first
    // segment to arrive opens the destination and is its own expected one, so reception can start
    // anywhere in the file without reporting a gap.
    uint32_t e;
    if (r->fd >= 0 || r->symlink || (r->memory && r->unfinished)) {
        e = r->last_seg + 1 == r->seg_count ? 0 : r->last_seg + 1;
    } else {
        uint64_t rc = r->memory ? open_memory(*r) : open_temp(*r);
        if (rc != 0) {
            end_file(lk, r, rc);
            return;
        }
        r->first_seg = s;
        r->last_seg = s;
        e = s;
    }
    uint64_t rc = 0;
    if (r->symlink)
        rc = pkgdist_data_file_symlink(*r, b.data_len, b.data);
    else if (r->memory) {
        // An empty segment copies nothing; memcpy requires valid pointers even for a length of 0.
        if (b.data_len > 0)
            memcpy(static_cast<uint8_t *>(r->map) + static_cast<uint64_t>(s) * r->seg_size, b.data, b.data_len);
    } else
        rc = write_in_run(*r, static_cast<uint64_t>(s) * r->seg_size, b.data, b.data_len);
    if (rc != 0) {
        end_file(lk, r, rc);
        return;
    }
    // Marked only after the data was taken without error, since the bitmap decides when the file
    // is complete.
    r->set_seg(s);
    count(repair ? Drt::mc_single_seg : Drt::mc_segment);
    if (r->rcvd % 10000 == 0)
        PDRX_DBG("DATA File '%s' Rx %d%% done\n", r->name.c_str(),
                 static_cast<int>(static_cast<uint64_t>(r->rcvd) * 100 / r->seg_count));
    if (s == e) {
        r->last_seg = s;
        if (r->miss_set(s)) {
            r->clr_miss(s);
            r->repair_time = now;
            if (r->repair_req_time != 0)
                record(DrtTime::miss_seg, now - r->repair_req_time);
        }
    } else if (r->miss_set(s)) {
        // A requested segment that arrives out of turn fills its gap; last_seg stays, as the
        // sequence did not advance.
        r->clr_miss(s);
        r->repair_time = now;
        if (r->repair_req_time != 0)
            record(DrtTime::miss_seg, now - r->repair_req_time);
    } else if (!repair) {
        PDRX_DBG("DATA Out of Seq Segment Received - New Seg %d Last %d First %d\n", s, r->last_seg, r->first_seg);
        count(Drt::mc_outofseq_rcv);
        const uint32_t first = r->first_seg, last = r->last_seg;
        // Tells a segment beyond the covered arc from one inside it. With 10 segments, first 2,
        // last 4 and s = 7, s is ahead: last_seg becomes 7, and the walk from e = 5 up to 7
        // requests segments 5 and 6 as one run.
        const bool ahead = (last >= first && (s < first || s > last)) || (last < first && s > last);
        if (ahead)
            r->last_seg = s;
        RecvRec &rr = *r;
        request_runs(
            rr, e, rr.last_seg, !ahead,
            [&rr](uint32_t i) {
                // Segments received or already marked missing are passed by, so a gap is requested
                // once here however many segments follow it. Repeating a request is left to
                // request_missing_runs.
                if (rr.seg_set(i) || rr.miss_set(i))
                    return false;
                rr.set_miss(i);
                return true;
            },
            false);
    }
    // Last step, because complete() gives up both the lock and the record.
    if (r->all_segments() && !r->awaiting_info)
        complete(lk, r);
}

// Answers the lead's question about one file: with the final status if the file has ended here,
// otherwise with whether it is still being received.
void process_miss_done(const uint8_t *body, size_t len)
{
    wire::Decoded<wirec_pkgdist_data_send_miss_done> d;
    if (int32_t rc = d.decode(body, len); rc < 0 || d.rec.file_name == nullptr) {
        PDRX_ERR("ERR:%s: data send miss done msg decode failed: %d\n", "pkgdist_data_process_miss_done", rc);
        count(Drt::mc_bad_pkt_recv);
        return;
    }
    const auto &b = d.rec;
    if (b.miss_cnt != 0 &&
        std::find(b.miss_ids, b.miss_ids + b.miss_cnt, G_my_node_ip.load()) == b.miss_ids + b.miss_cnt)
        return;
    PDRX_DBG("DATA Recv Miss Done - File %s Id %d\n", b.file_name, b.file_id);
    count(Drt::mc_miss_done);
    const std::string name = b.file_name;
    {
        DbLock lk(G_file_stat_db->mu);
        const StatRec *hit = nullptr;
        for (const auto &s : G_file_stat_db->list)
            if (b.file_id != 0 && s.file_id == b.file_id) {
                hit = &s;
                break;
            }
        // The id is tried over the whole list before the name, so an exact match wins. By name, a
        // storage_loc of 0 in the message accepts any location.
        if (hit == nullptr)
            for (const auto &s : G_file_stat_db->list)
                if (s.name == name && (b.storage_loc == 0 || s.loc == b.storage_loc)) {
                    hit = &s;
                    break;
                }
        if (hit != nullptr) {
            // Copied before the lock is released, because hit points into the list, which may
            // change from then on.
            const StatRec s = *hit;
            lk.unlock();
            pkgdist_data_send_file_done(s.file_id, s.status, s.name, s.loc);
            return;
        }
    }
    bool receiving = false;
    {
        DbLock lk(G_file_recv_db->mu);
        for (const auto &r : G_file_recv_db->list) {
            if (b.file_id == 0 || r->file_id != b.file_id)
                continue;
            receiving = true;
            // The lead asks because its pass of this transfer ended: what is
            // still lacking now comes only on request (time-out pass).
            if (r->seg_count != 0 && !r->awaiting_info && !r->all_segments())
                r->pass_over = true;
        }
        // A file requested again after a new lead has id 0 and is missed by the loop above; the
        // lookup by name still reports it as being received.
        receiving = receiving || pkgdist_file_recv_find(name, b.storage_loc) != nullptr;
    }
    pkgdist_data_send_file_done(b.file_id, receiving ? PKGDIST_RC_MISS_RECEIVING : PKGDIST_RC_MISS_NOT_RECV, name,
                                b.storage_loc);
}

} // namespace

// Returns 0 once a datagram is framed, comes from the lead and has a known type. Errors inside the
// body are counted by the handlers and do not change the result.
uint64_t pkgdist_data_rx_process_msg(const uint8_t *data, size_t len, uint32_t src)
{
    wire::Frame f;
    switch (wire::split(data, len, f)) {
    case wire::FrameError::no_length:
        PDRX_ERR("ERR:%s: data rx received %zd bytes, hdr msg too small\n", __func__, static_cast<ssize_t>(len));
        count(Drt::mc_bad_pkt_recv);
        return PKGDIST_RC_BAD_ARG;
    case wire::FrameError::short_header:
        PDRX_ERR("ERR:%s: data rx received %zd bytes, msg too small\n", __func__, static_cast<ssize_t>(len));
        count(Drt::mc_bad_pkt_recv);
        return PKGDIST_RC_BAD_ARG;
    case wire::FrameError::none:
        break;
    }
    wire::Decoded<wirec_pkgdist_data_msg_hdr> h;
    if (int32_t rc = h.decode(f.hdr, f.hdr_len); rc < 0) {
        PDRX_ERR("ERR:%s: data rx hdr decode failed: %d\n", __func__, rc);
        count(Drt::mc_bad_pkt_recv);
        return PKGDIST_RC_BAD_ARG;
    }
    // Only the current lead speaks on the data group: its address in the
    // header and as the datagram's source.
    const uint32_t lead = G_lead_uc_addr.load();
    // DATA_RX compared the source when it read the datagram, but the lead may have changed while
    // it waited in the queue. A lead of 0 means that none is known, and everything is dropped.
    if (lead == 0 || h.rec.sender_ip != lead || src != lead) {
        count(Drt::mc_bad_pkt_recv);
        return PKGDIST_RC_BAD_ARG;
    }
    switch (h.rec.type) {
    case wire::kFileInfo:
        process_file_info(f.body, f.body_len, h.rec.sender_ip);
        break;
    case wire::kSegment:
        // Only segments are dropped for tests; file info and miss done always get through. A
        // dropped segment still returns 0.
        if (!drop_for_test())
            process_segment(f.body, f.body_len);
        break;
    case wire::kMissDone:
        process_miss_done(f.body, f.body_len);
        break;
    default:
        PDRX_ERR("ERR:%s: data rx received has invalid msg id '%d'\n", __func__, h.rec.type);
        count(Drt::mc_bad_pkt_recv);
        return PKGDIST_RC_BAD_ARG;
    }
    return 0;
}

// Keeps every record but cuts it loose from the old lead's transfer, then asks for the file again.
// Progress made so far is given up when the new file info arrives.
void pkgdist_data_recv_new_lead()
{
    const uint32_t lead = G_lead_uc_addr.load();
    DbLock lk(G_file_recv_db->mu);
    if (G_file_recv_db->list.empty()) {
        PDRX_EVT("DATA New Lead %d.%d.%d.%d - no file being received\n", PDRX_IP(lead));
        return;
    }
    PDRX_EVT("DATA New Lead %d.%d.%d.%d - %d files requested again\n", PDRX_IP(lead),
             static_cast<int>(G_file_recv_db->list.size()));
    const uint64_t t = tstamp_get_stamp_fast();
    for (auto &r : G_file_recv_db->list) {
        // The old id would mean nothing to the new lead, or could name another file there. With 0,
        // late segments find no record.
        r->file_id = 0;
        r->retries = 0;
        pkgdist_data_send_file_req(r->name, r->file_type, r->loc, r->prio);
        r->request_time = t;
        r->awaiting_info = true;
        r->pass_over = false;
    }
}

// Exposed for the time-out pass.
void request_missing_runs(RecvRec &r, bool mark_unreceived)
{
    // Before any segment arrived the circle starts with the first segment
    // itself, which is lacking too.
    const bool whole = !r.seg_set(r.first_seg);
    // With 4 segments and first_seg = 2 already received, the walk visits 3, 0, 1. If segment 2 is
    // lacking, it starts at 2 itself and visits all four.
    const uint32_t from = whole ? r.first_seg : r.first_seg + 1 == r.seg_count ? 0 : r.first_seg + 1;
    if (mark_unreceived)
        request_runs(
            r, from, r.first_seg, whole,
            [&r](uint32_t i) {
                // Here every segment not yet received is requested and marked missing, whether or
                // not a gap was noticed before. The request also restarts request_time.
                if (r.seg_set(i))
                    return false;
                r.set_miss(i);
                return true;
            },
            true);
    else
        request_runs(
            r, from, r.first_seg, whole,
            [&r](uint32_t i) {
                // Here only segments already marked missing are requested again. A mark left on a
                // segment that has since been received is cleared on the way, and that segment
                // ends the run.
                if (r.miss_set(i) && r.seg_set(i)) {
                    r.clr_miss(i);
                    return false;
                }
                return r.miss_set(i);
            },
            false);
}

} // namespace pkgdist::rx

PDRX_TP_END(PDRX_TP_DATA_RECV_WRITE);
