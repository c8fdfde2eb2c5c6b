// The receiver's two file databases: the files being received and the files
// that ended in the last stat_hold_ns, and file done, the one road by which a
// file leaves the receive database.
#define PDRX_TP_BASE PDRX_TP_DATA_RECV_DB
#include "pkgdist_data_recv.hpp"

#include "tstamp.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace pkgdist::rx
{

// Keeps the books of files in transfer: segment bitmaps with their counts, the transactions
// waiting for each file, and a timed list of how files ended. Finding, adding and unlinking expect
// the caller to hold the receive lock. A record is unlinked under that lock and then handed to
// file done without it, which tells the waiting transactions, notes the status, reports to the
// lead and destroys the record. The status list has a lock of its own.
Immortal<RecvDb> G_file_recv_db;
Immortal<StatDb> G_file_stat_db;

// A segment counts once: a duplicate or an index past the end changes nothing, since all_segments
// compares rcvd with seg_count. Segment 10 is bit 2 of byte 1, mask 4.
void RecvRec::set_seg(uint32_t i)
{
    if (i >= seg_count || seg_set(i))
        return;
    seg_bm[i / 8] = static_cast<uint8_t>(seg_bm[i / 8] | 1u << (i % 8));
    ++rcvd;
}

void RecvRec::set_miss(uint32_t i)
{
    if (i >= seg_count || miss_set(i))
        return;
    miss_bm[i / 8] = static_cast<uint8_t>(miss_bm[i / 8] | 1u << (i % 8));
    ++missing;
}

// miss_set is false for unmarked and out-of-range segments, so the unsigned `missing` cannot drop
// below zero.
void RecvRec::clr_miss(uint32_t i)
{
    if (!miss_set(i))
        return;
    miss_bm[i / 8] = static_cast<uint8_t>(miss_bm[i / 8] & ~(1u << (i % 8)));
    --missing;
}

bool RecvRec::has_xact(uint32_t xact) const
{
    for (const auto &x : xacts)
        if (x.xact_id == xact)
            return true;
    return false;
}

// Each resource is reset as it is released, so the destructor can run this again. Bytes waiting in
// the run are dropped, not written.
void RecvRec::discard()
{
    run.clear();
    run.shrink_to_fit();
    wb_bytes = wb_prev_lo = wb_prev_hi = 0;
    // munmap refuses length 0, so the map of an empty file is released as one byte.
    if (map != nullptr) {
        ::munmap(map, size == 0 ? 1 : size);
        map = nullptr;
    }
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    if (!unfinished)
        return;
    unfinished = false;
    const uint64_t t0 = stamp_if(drs_times_on());
    if (memory) {
        ::shm_unlink((location_dir(loc) + name).c_str());
    } else {
        Place p;
        if (place_of(loc, name, false, p) == 0)
            ::unlinkat(p.dir.get(), (p.base + ".tmp").c_str(), 0);
    }
    since(DrsTime::file_unlink, t0);
}

RecvRec::~RecvRec()
{
    discard();
}

RecvRec *pkgdist_file_recv_find(const std::string &name, uint32_t loc)
{
    for (auto &r : G_file_recv_db->list)
        if (r->name == name && (loc == 0 || r->loc == loc))
            return r.get();
    return nullptr;
}

// Does not look for an existing record, so callers try the find first under the same lock. The
// threads are started before the list changes, so a failed start adds nothing.
uint64_t pkgdist_file_recv_add_file(const std::string &name, uint32_t file_type, uint32_t loc, uint32_t prio,
                                    uint32_t ctx_id, uint32_t xact_id)
{
    if (uint64_t rc = pkgdist_data_recv_rx_start(); rc != 0)
        return rc;
    try {
        auto r = std::make_unique<RecvRec>();
        r->name = name;
        r->xacts.push_back({xact_id, ctx_id});
        r->file_type = file_type;
        r->loc = loc;
        r->prio = prio;
        r->memory = location_memory(loc);
        r->request_time = tstamp_get_stamp_fast();
        G_file_recv_db->list.push_back(std::move(r));
    } catch (const std::bad_alloc &) {
        PDRX_ERR("ERR:%s: malloc() %zu bytes for FILE_RECV_DB failed\n", __func__, sizeof(RecvRec));
        return PKGDIST_RC_NOMEM;
    }
    count(Drs::file_add);
    return 0;
}

uint64_t pkgdist_file_recv_add_xact(RecvRec &r, uint32_t file_type, uint32_t prio, uint32_t ctx_id, uint32_t xact_id)
{
    try {
        r.xacts.push_back({xact_id, ctx_id});
    } catch (const std::bad_alloc &) {
        PDRX_ERR("ERR:%s: realloc() file recv xact list %zu bytes failed\n", __func__,
                 (r.xacts.size() + 1) * sizeof(XactEntry));
        return PKGDIST_RC_NOMEM;
    }
    // A commanded transaction completes only after the lead's FILE INFO for
    // it has been taken.
    if (ctx_id == kFileCtx) {
        r.awaiting_info = true;
        r.request_time = tstamp_get_stamp_fast();
    }
    // Type 6 sticks once a joining transaction asks for it; other types leave the record's type
    // alone. The smallest prio wins: 3 joined by 1 becomes 1, and a later 4 leaves it 1.
    if (file_type == 6)
        r.file_type = 6;
    if (prio < r.prio)
        r.prio = prio;
    count(Drs::xact_add);
    return 0;
}

RecvPtr pkgdist_file_recv_unlink(RecvRec *r)
{
    auto &list = G_file_recv_db->list;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->get() != r)
            continue;
        RecvPtr out = std::move(*it);
        list.erase(it);
        count(Drs::file_remove);
        return out;
    }
    return nullptr;
}

uint64_t pkgdist_file_recv_file_done(uint64_t status, RecvPtr r)
{
    std::vector<XactEntry> xacts = std::move(r->xacts);
    r->xacts.clear();
    for (const auto &x : xacts)
        pkgdist_data_file_invoke_cb(status, x.ctx_id, x.xact_id, {r->name}, r->file_type, r->loc);
    pkgdist_file_stat_add(r->file_id, r->name, r->loc, status);
    uint64_t rc = pkgdist_data_send_file_done(r->file_id, status, r->name, r->loc);
    // Whatever did not reach its place goes now: a temporary file or memory
    // object is never left behind by a file that ended without success.
    r.reset();
    // Taken here, so the caller must not hold it. The ended record is already out of the list:
    // with transaction 9 on files A and B, ending A finds B and says nothing, ending B reports the
    // transaction done and rc becomes that callback's result.
    DbLock lk(G_file_recv_db->mu);
    for (const auto &x : xacts) {
        if (x.ctx_id != kFileCtx)
            continue;
        bool held = false;
        for (const auto &o : G_file_recv_db->list)
            held = held || o->has_xact(x.xact_id);
        if (!held)
            rc = pkgdist_data_file_invoke_cb(status, kDoneCtx, x.xact_id, {}, 0, 0);
    }
    return rc;
}

uint64_t pkgdist_file_stat_add(uint32_t file_id, const std::string &name, uint32_t loc, uint64_t status)
{
    DbLock lk(G_file_stat_db->mu);
    try {
        G_file_stat_db->list.push_back(StatRec{file_id, name, loc, status, tstamp_get_stamp_fast()});
    } catch (const std::bad_alloc &) {
        PDRX_ERR("ERR:%s: malloc() %zu bytes for FILE_STAT_DB failed\n", __func__, sizeof(StatRec));
        return PKGDIST_RC_NOMEM;
    }
    count(Drs::stat_add);
    return 0;
}

// Testing the order first keeps the unsigned difference from wrapping: with now 3 and done_at 5 it
// would be huge and a fresh entry would be dropped.
void pkgdist_file_stat_purge(uint64_t now)
{
    DbLock lk(G_file_stat_db->mu);
    auto &list = G_file_stat_db->list;
    for (auto it = list.begin(); it != list.end();) {
        // A file may have ended after `now` (the pass's time).
        if (now > it->done_at && now - it->done_at > G_data_rto.stat_hold_ns) {
            it = list.erase(it);
            count(Drs::stat_remove);
        } else {
            ++it;
        }
    }
}

} // namespace pkgdist::rx

PDRX_TP_END(PDRX_TP_DATA_RECV_FILE);
