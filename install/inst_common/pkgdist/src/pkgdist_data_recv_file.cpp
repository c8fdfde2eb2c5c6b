// DATA_FILE of the receiver: the queue DATA_RX fills with datagrams of the
// data group, and the thread that takes them in batches, has every file's
// runs written once the queue is empty, and runs the time-out pass.
#define PDRX_TP_BASE PDRX_TP_DATA_RECV_FILE
#include "pkgdist_data_recv.hpp"

#include "pkgdist_wire.hpp"

#include "swd/clock.hpp"
#include "tstamp.h"
#include "zorv_thread.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

namespace pkgdist::rx
{

std::atomic<uint64_t> G_data_recv_file_last_msg{0};

namespace
{

struct QEntry {
    RxBuf data;
    size_t len;
    uint32_t src;
    uint64_t queued;
};

// The buffers kept for DATA_RX to receive into again: as many as can be
// out at a time (the queue's bound and DATA_RX's own), so that a deep queue
// does not free buffers that DATA_RX then allocates again, each new one a
// page fault of the heap's top. They are freed when DATA_FILE ends.
constexpr size_t kSpareBufs = kFileQueueMax + kRxBatch;

struct FileQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<QEntry> q;
    // The datagrams queued or taken by DATA_FILE and not yet handled,
    // readable without the lock.
    std::atomic<size_t> depth{0};
    std::vector<RxBuf> spare;
    bool running = false;
    bool exit = false;
    bool waiting = false;
};
Immortal<FileQueue> G_pkgdist_file_recv_q;

} // namespace

namespace
{

void *pkgdist_data_recv_file_thread(void *)
{
    pthread_setname_np(pthread_self(), "DATA_FILE");
    PDRX_EVT("DATA Recv File Thread starting\n");
    count(Drs::file_thrd_start);
    uint64_t last_pass = tstamp_get_stamp_fast();
    // When the time-out pass that is due found datagrams still queued (none:
    // the pass was not put off).
    std::optional<uint64_t> pass_at;
    FileQueue &fq = *G_pkgdist_file_recv_q;
    std::deque<QEntry> batch;
    std::unique_lock lk(fq.mu);
    for (;;) {
        if (!fq.q.empty()) {
            // Everything queued is taken at once: one lock for the lot, and
            // the segments of the lot are written in runs.
            batch.swap(fq.q);
            lk.unlock();
            for (QEntry &e : batch) {
                if (e.queued != 0)
                    since(DrtTime::rx_queue, e.queued);
                pkgdist_data_rx_process_msg(e.data.get(), e.len, e.src);
                fq.depth.fetch_sub(1);
            }
            G_data_recv_file_last_msg.store(tstamp_get_stamp_fast());
            {
                DbLock db(G_file_recv_db->mu);
                flush_runs(db);
            }
            lk.lock();
            // The buffers go back for DATA_RX, as many as are kept.
            for (QEntry &e : batch)
                if (fq.spare.size() < kSpareBufs)
                    fq.spare.push_back(std::move(e.data));
            batch.clear();
        }
        const uint64_t now = tstamp_get_stamp_fast();
        if (now - last_pass >= G_data_rto.timeout_check_ns) {
            // What DATA_RX queued while the batch above was handled (a write
            // can stall for seconds) was received before now: it is handled
            // first, and the pass judges as of now, so that it takes none of
            // it for lacking. One batch only: the pass is not put off while
            // the queue keeps filling.
            if (!pass_at && !fq.q.empty()) {
                pass_at = now;
                continue;
            }
            const uint64_t t = pass_at.value_or(now);
            pass_at.reset();
            lk.unlock();
            pkgdist_data_recv_timeout(t);
            last_pass = tstamp_get_stamp_fast();
            lk.lock();
        }
        if (!fq.q.empty())
            continue;
        if (fq.exit)
            break;
        fq.waiting = true;
        // Until the next time-out pass is due, but no longer than half its
        // interval; a pass already due is taken after a wait of 1 ns.
        const uint64_t due = last_pass + G_data_rto.timeout_check_ns;
        const uint64_t wait = due > now ? std::min(G_data_rto.timeout_check_ns / 2, due - now) : 1;
        swd::clock_wait_for(lk, fq.cv, wait, [&] { return !fq.q.empty() || fq.exit; });
        fq.waiting = false;
    }
    fq.running = false;
    fq.exit = false;
    std::vector<RxBuf>().swap(fq.spare);
    lk.unlock();
    stop_write_out();
    PDRX_EVT("DATA Recv File Thread exiting\n");
    count(Drs::file_thrd_stop);
    return nullptr;
}

} // namespace

uint64_t pkgdist_file_recv_init()
{
    FileQueue &fq = *G_pkgdist_file_recv_q;
    std::lock_guard g(fq.mu);
    fq.exit = false;
    if (fq.running)
        return 0;
    int rc = zorv_thread_start(nullptr, nullptr, pkgdist_data_recv_file_thread, nullptr, 0);
    if (rc != 0) {
        PDRX_ERR("ERR:%s: pthread_create() pkgdist_data_recv_file_thread failed: %d(%s)\n", __func__, rc, strerror(rc));
        return PKGDIST_RC_FAILED;
    }
    fq.running = true;
    return 0;
}

void pkgdist_data_recv_file_stop()
{
    FileQueue &fq = *G_pkgdist_file_recv_q;
    std::lock_guard g(fq.mu);
    if (!fq.running)
        return;
    fq.exit = true;
    if (fq.waiting)
        fq.cv.notify_one();
}

void pkgdist_file_recv_refill(RxBuf *bufs, size_t n)
{
    FileQueue &fq = *G_pkgdist_file_recv_q;
    {
        std::lock_guard g(fq.mu);
        for (size_t i = 0; i < n && !fq.spare.empty(); ++i)
            if (!bufs[i]) {
                bufs[i] = std::move(fq.spare.back());
                fq.spare.pop_back();
            }
    }
    for (size_t i = 0; i < n; ++i)
        if (!bufs[i]) {
            bufs[i].reset(new (std::nothrow) uint8_t[wire::kMaxPacket]);
            if (!bufs[i])
                PDRX_ERR("ERR:%s: malloc() %zu bytes for RECV_DATA_PKT failed\n", "pkgdist_file_recv_queue_msg",
                         wire::kMaxPacket);
        }
}

size_t pkgdist_file_recv_room()
{
    const size_t depth = G_pkgdist_file_recv_q->depth.load();
    return depth < kFileQueueMax ? kFileQueueMax - depth : 0;
}

void pkgdist_file_recv_queue_msgs(RxDatagram *d, size_t n)
{
    if (n == 0 || pkgdist_file_recv_init() != 0)
        return;
    FileQueue &fq = *G_pkgdist_file_recv_q;
    // The queue is locked and DATA_FILE woken once for the whole batch.
    // Only what fits below the queue's bound is queued (DATA_FILE only ever
    // shortens it meanwhile); the rest is dropped.
    const size_t room = pkgdist_file_recv_room();
    for (size_t i = std::min(n, room); i < n; ++i)
        count(Drt::file_queue_drop);
    n = std::min(n, room);
    const uint64_t queued = stamp_if(drt_times_on());
    bool wake = false;
    {
        std::lock_guard g(fq.mu);
        for (size_t i = 0; i < n; ++i)
            fq.q.push_back(QEntry{std::move(d[i].buf), d[i].len, d[i].src, queued});
        file_queue_mark(fq.depth.fetch_add(n) + n);
        wake = fq.waiting;
    }
    // Woken after the lock is released: DATA_FILE, often woken onto this
    // thread's CPU, then takes the queue at once instead of blocking on the
    // lock while this thread waits to run again.
    if (wake)
        fq.cv.notify_one();
}

} // namespace pkgdist::rx

PDRX_TP_END(PDRX_TP_DATA_RECV_MSG);
