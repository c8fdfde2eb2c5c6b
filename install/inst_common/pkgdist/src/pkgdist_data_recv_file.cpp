// DATA_FILE of the receiver: the queue DATA_RX fills, the thread that takes
// FILE INFO, SEGMENT and MISS DONE for every file being received, writes the
// segments beneath the location's directory, asks the lead for missing runs,
// puts finished files in place, and runs the time-out pass; and what a new
// lead means for the files being received.
#define PDRX_TP_BASE PDRX_TP_DATA_RECV_FILE
#include "pkgdist_data_recv.hpp"

#include "pkgdist_wire.hpp"

#include "swd/clock.hpp"
#include "tstamp.h"
#include "zorv_thread.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

constexpr uint32_t kSymlinkMax = 255;

// ---- loss for tests ----

// SWDEPLOY_PKGDIST_TEST_DROP makes this node lose data segments on purpose:
// "N" drops every N-th SEGMENT it takes, "pP" each one with probability P %.
// It only ever makes this node's own reception worse.
struct Loss {
    uint32_t every = 0;
    uint32_t percent = 0;
    uint64_t seen = 0;
    std::minstd_rand rng{static_cast<uint32_t>(getpid())};
};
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
    if (l.every != 0)
        return ++l.seen % l.every == 0;
    if (l.percent != 0)
        return l.rng() % 100 < l.percent;
    return false;
}

// ---- endings ----

// Takes R out of the database, releases the receive lock and ends it.
void end_file(DbLock &lk, RecvRec *r, uint64_t status)
{
    r->status = status;
    RecvPtr p = pkgdist_file_recv_unlink(r);
    lk.unlock();
    if (p)
        pkgdist_file_recv_file_done(status, std::move(p));
}

// ---- the target ----

uint64_t fail_file(const char *func, const char *what, const std::string &path, int e)
{
    log_at(Kind::err, PDRX_TP, func, __LINE__, "ERR:%s: data file recv %s %s failed, rc=%d(%s)\n", func, what,
           path.c_str(), e, strerror(e));
    count(Drs::file_error);
    return errno_rc(e);
}

// The temporary file of R, made anew (never through a link), with R's mode.
uint64_t open_temp(RecvRec &r)
{
    const uint64_t t0 = stamp_if(drs_times_on());
    Place p;
    int e = place_of(r.loc, r.name, true, p);
    if (e != 0) {
        PDRX_ERR("ERR:%s: Failed to create dir %s, errno %d(%s)", "pkgdist_data_process_file_segment", p.path.c_str(),
                 e, strerror(e));
        count(Drs::file_error);
        return errno_rc(e);
    }
    const std::string tmp = p.base + ".tmp";
    if (::unlinkat(p.dir.get(), tmp.c_str(), 0) != 0 && errno != ENOENT) {
        e = errno;
        return fail_file("pkgdist_data_process_file_segment", "unlink", p.path + ".tmp", e);
    }
    const mode_t mode = r.mode & 0777;
    int fd = ::openat(p.dir.get(), tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        e = errno;
        PDRX_ERR("ERR:%s: failed to open %s for writing, rc=%d (%s)\n", "pkgdist_data_process_file_segment",
                 (p.path + ".tmp").c_str(), e, strerror(e));
        count(Drs::file_error);
        return errno_rc(e);
    }
    // The mode as the lead has it, whatever the process's umask.
    (void)::fchmod(fd, mode);
    r.fd = fd;
    r.unfinished = true;
    since(DrsTime::file_open, t0);
    return 0;
}

uint64_t open_memory(RecvRec &r)
{
    const std::string path = location_dir(r.loc) + r.name;
    int fd = ::shm_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail_file("pkgdist_data_process_file_segment", "shm_open", path, errno);
    r.fd = fd;
    r.unfinished = true;
    if (::ftruncate(fd, r.size) != 0)
        return fail_file("pkgdist_data_process_file_segment", "ftruncate", path, errno);
    if (r.size > 0) {
        void *m = ::mmap(nullptr, r.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m == MAP_FAILED)
            return fail_file("pkgdist_data_process_file_segment", "mmap", path, errno);
        r.map = m;
    }
    return 0;
}

// ---- write-out starts (DATA_WB) ----

// Starting the write-out of written pages (sync_file_range) waits while the
// disk's request queue is full: with other writes to the disk it held
// DATA_FILE for 0.1-0.4 s at a time, in every receiver of a host at once.
// While DATA_FILE is held DATA_RX stops reading at the queue's bound and the
// datagrams wait in the kernel, whose memory for the receive buffers of all
// UDP sockets of the host (net.ipv4.udp_mem) is less than the buffers of
// eight receivers: held long enough, every receiver loses a run of
// datagrams at once. So the starts run on a thread of their own, on a
// duplicate of the file's descriptor, and DATA_FILE only queues them: a
// congested disk then lets the pages wait in the page cache, whose room the
// kernel's own marks govern. DATA_WB ends with DATA_FILE (after the starts
// queued before). With kWbJobsMax starts waiting (the disk far behind) no
// more are queued: the kernel's flusher writes those pages.
struct WbJob {
    swd::UniqueFd fd;
    // The span whose write-out is started (0, 0: the whole file) and the one
    // dropped from the page cache afterwards (none when empty).
    uint64_t lo = 0, len = 0;
    uint64_t drop_lo = 0, drop_len = 0;
};
constexpr size_t kWbJobsMax = 64;
struct WbQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<WbJob> q;
    bool running = false;
    bool exit = false;
};
Immortal<WbQueue> G_pkgdist_wb_q;

void *pkgdist_data_recv_wb_thread(void *)
{
    pthread_setname_np(pthread_self(), "DATA_WB");
    WbQueue &wq = *G_pkgdist_wb_q;
    std::unique_lock lk(wq.mu);
    for (;;) {
        if (!wq.q.empty()) {
            WbJob j = std::move(wq.q.front());
            wq.q.pop_front();
            lk.unlock();
            (void)::sync_file_range(j.fd.get(), static_cast<off_t>(j.lo), static_cast<off_t>(j.len),
                                    SYNC_FILE_RANGE_WRITE);
            if (j.drop_len != 0)
                (void)::posix_fadvise(j.fd.get(), static_cast<off_t>(j.drop_lo), static_cast<off_t>(j.drop_len),
                                      POSIX_FADV_DONTNEED);
            j.fd.reset();
            lk.lock();
            continue;
        }
        if (wq.exit)
            break;
        wq.cv.wait(lk);
    }
    wq.running = false;
    wq.exit = false;
    return nullptr;
}

// Queues the start of the write-out of `len` bytes of FD from `lo` (0, 0:
// all of it), then the dropping of the span `drop_lo`, `drop_len` from the
// page cache.
void queue_write_out(int fd, uint64_t lo, uint64_t len, uint64_t drop_lo, uint64_t drop_len)
{
    WbQueue &wq = *G_pkgdist_wb_q;
    std::lock_guard g(wq.mu);
    if (wq.q.size() >= kWbJobsMax)
        return;
    if (!wq.running) {
        int rc = zorv_thread_start(nullptr, nullptr, pkgdist_data_recv_wb_thread, nullptr, 0);
        if (rc != 0) {
            PDRX_ERR("ERR:%s: pthread_create() pkgdist_data_recv_wb_thread failed: %d(%s)\n", __func__, rc,
                     strerror(rc));
            return;
        }
        wq.running = true;
    }
    swd::UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!dup)
        return;
    wq.q.push_back(WbJob{std::move(dup), lo, len, drop_lo, drop_len});
    wq.cv.notify_one();
}

// Ends DATA_WB once the starts queued before are done.
void stop_write_out()
{
    WbQueue &wq = *G_pkgdist_wb_q;
    std::lock_guard g(wq.mu);
    if (!wq.running)
        return;
    wq.exit = true;
    wq.cv.notify_one();
}

// Write-behind. Pages written to a file stay dirty in the page cache until
// the kernel's flusher writes them out, which it starts only once the host's
// dirty pages pass its background threshold; past a higher mark the kernel
// holds every process that dirties more pages in pauses of up to 200 ms at a
// time. A receiver writing faster than the flusher goes would fill the host's
// dirty pages up to that mark and then be held in such pauses, and while
// DATA_FILE is held it takes nothing from its queue, DATA_RX stops reading
// and the data socket overflows. So every kWriteBehind bytes written to a
// file their write-out is started (on DATA_WB, without waiting for it): the
// file's dirty pages stay about one window while the disk keeps up. The
// window before, whose write-out was started a window ago, is dropped from
// the page cache, so that a receive does not push other data out of it; what
// of it is still being written stays (the kernel drops only clean pages).
void write_behind(RecvRec &r, uint64_t offset, uint64_t len)
{
    if (r.wb_bytes == 0) {
        r.wb_lo = offset;
        r.wb_hi = offset + len;
    } else {
        r.wb_lo = std::min(r.wb_lo, offset);
        r.wb_hi = std::max(r.wb_hi, offset + len);
    }
    r.wb_bytes += len;
    if (r.wb_bytes < kWriteBehind)
        return;
    queue_write_out(r.fd, r.wb_lo, r.wb_hi - r.wb_lo, r.wb_prev_lo, r.wb_prev_hi - r.wb_prev_lo);
    r.wb_prev_lo = r.wb_lo;
    r.wb_prev_hi = r.wb_hi;
    r.wb_bytes = 0;
}

uint64_t pkgdist_file_write_data(RecvRec &r, uint64_t offset, uint32_t len, const uint8_t *data)
{
    const uint64_t t0 = stamp_if(drs_times_on());
    uint64_t rc = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (r.fd < 0) {
            Place p;
            int e = place_of(r.loc, r.name, false, p);
            int fd = e == 0 ? ::openat(p.dir.get(), (p.base + ".tmp").c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC) : -1;
            if (fd < 0) {
                e = e != 0 ? e : errno;
                PDRX_ERR("ERR:%s: data file write data open failed, path '%s' rc=%d(%s)\n", __func__,
                         (p.path + ".tmp").c_str(), e, strerror(e));
                count(Drs::file_error);
                return errno_rc(e);
            }
            r.fd = fd;
        }
        ssize_t n = ::pwrite(r.fd, data, len, offset);
        if (n == static_cast<ssize_t>(len)) {
            write_behind(r, offset, len);
            since(DrsTime::file_write, t0);
            return 0;
        }
        int e = n < 0 ? errno : 0;
        if (n < 0) {
            PDRX_ERR("ERR:%s: data file write failed, path '%s' offset %lu rc=%d(%s)\n", __func__,
                     (location_dir(r.loc) + r.name + ".tmp").c_str(), static_cast<unsigned long>(offset), e,
                     strerror(e));
            rc = errno_rc(e);
        } else {
            PDRX_ERR("ERR:%s: data file write incomplete, path '%s' writesize=%zd expected=%d\n", __func__,
                     (location_dir(r.loc) + r.name + ".tmp").c_str(), n, len);
            rc = PKGDIST_RC_SHORT_IO;
        }
        count(Drs::file_error);
        ::close(r.fd);
        r.fd = -1;
        if (e == ENOSPC) {
            PDRX_ERR("ERR:%s: Deleting partially downloaded file '%s' as there is no space \n", __func__,
                     (location_dir(r.loc) + r.name).c_str());
            return rc;
        }
    }
    return rc;
}

// Adds a segment's bytes at `offset` to R's run, writing the run first when
// the segment does not continue it and afterwards when it is full.
uint64_t write_in_run(RecvRec &r, uint64_t offset, const uint8_t *data, uint32_t len)
{
    if (!r.run.empty() && r.run_offset + r.run.size() != offset)
        if (uint64_t rc = flush_run(r); rc != 0)
            return rc;
    if (r.run.empty()) {
        r.run_offset = offset;
        r.run.reserve(kRunMax);
    }
    r.run.insert(r.run.end(), data, data + len);
    return r.run.size() >= kRunMax ? flush_run(r) : 0;
}

// With the receive lock held, after DATA_FILE emptied its queue: every run
// is written; a file whose write failed ends.
void flush_runs(DbLock &lk)
{
    auto &list = G_file_recv_db->list;
    for (auto it = list.begin(); it != list.end();) {
        RecvRec *r = it->get();
        if (uint64_t rc = flush_run(*r); rc != 0) {
            end_file(lk, r, rc);
            lk.lock();
            it = list.begin();
            continue;
        }
        ++it;
    }
}

namespace
{
// Whether a link named `name` (inside its location) with this target points
// inside the location: relative, and no ".." climbs above the location.
bool target_is_confined(const std::string &name, const std::string &target)
{
    if (target.empty() || target[0] == '/' || target.find('\0') != std::string::npos)
        return false;
    long depth = static_cast<long>(std::count(name.begin(), name.end(), '/'));
    size_t start = 0;
    while (start <= target.size()) {
        size_t end = target.find('/', start);
        if (end == std::string::npos)
            end = target.size();
        std::string_view comp(target.data() + start, end - start);
        if (comp == "..") {
            if (--depth < 0)
                return false;
        } else if (!comp.empty() && comp != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return true;
}
} // namespace

uint64_t pkgdist_data_file_symlink(RecvRec &r, uint32_t len, const uint8_t *data)
{
    const uint64_t t0 = stamp_if(drs_times_on());
    const std::string target(reinterpret_cast<const char *>(data), std::min(len, kSymlinkMax));
    Place p;
    if (int e = place_of(r.loc, r.name, true, p); e != 0)
        return fail_file("pkgdist_data_file_symlink", "symlink", p.path, e);
    // The lead's link points inside the location only: an absolute target
    // or one that climbs out would lead a later reader of the link astray.
    if (!target_is_confined(r.name, target))
        return fail_file("pkgdist_data_file_symlink", "symlink", p.path, EINVAL);
    if (::unlinkat(p.dir.get(), p.base.c_str(), 0) != 0 && errno != ENOENT)
        return fail_file("pkgdist_data_file_symlink", "symlink", p.path, errno);
    if (::symlinkat(target.c_str(), p.dir.get(), p.base.c_str()) != 0)
        return fail_file("pkgdist_data_file_symlink", "symlink", p.path, errno);
    if (r.mtime != 0) {
        timespec ts[2] = {{static_cast<time_t>(r.mtime), 0}, {static_cast<time_t>(r.mtime), 0}};
        if (::utimensat(p.dir.get(), p.base.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
            PDRX_ERR("ERR:%s: data file recv futime %s failed, rc=%d(%s)\n", "pkgdist_data_file_symlink",
                     p.path.c_str(), errno, strerror(errno));
    }
    since(DrsTime::symlink, t0);
    return 0;
}

// Puts a finished file in its place.
uint64_t pkgdist_data_file_rename(RecvRec &r)
{
    if (r.symlink)
        return 0;
    if (r.memory) {
        if (r.map != nullptr)
            ::munmap(r.map, r.size);
        r.map = nullptr;
        if (r.fd >= 0)
            ::close(r.fd);
        r.fd = -1;
        r.unfinished = false;
        return 0;
    }
    if (uint64_t rc = flush_run(r); rc != 0)
        return rc;
    const uint64_t t0 = stamp_if(drs_times_on());
    Place p;
    int e = place_of(r.loc, r.name, false, p);
    if (e == 0 && r.fd < 0) {
        // The zero-length file of a transfer whose descriptor was closed by a
        // failed write has no data to lose: open it again for the times.
        r.fd = ::openat(p.dir.get(), (p.base + ".tmp").c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    }
    // The rest of the file's write-out is started now too (on DATA_WB):
    // files smaller than a window would otherwise all stay dirty until the
    // flusher comes.
    if (r.fd >= 0)
        queue_write_out(r.fd, 0, 0, 0, 0);
    if (r.fd >= 0 && r.mtime != 0) {
        timespec ts[2] = {{static_cast<time_t>(r.mtime), 0}, {static_cast<time_t>(r.mtime), 0}};
        if (::futimens(r.fd, ts) != 0)
            PDRX_ERR("ERR:%s: data file recv futime %s failed, rc=%d(%s)\n", "pkgdist_data_file_rename", p.path.c_str(),
                     errno, strerror(errno));
    }
    if (r.fd >= 0)
        ::close(r.fd);
    r.fd = -1;
    if (e == 0 && ::renameat(p.dir.get(), (p.base + ".tmp").c_str(), p.dir.get(), p.base.c_str()) != 0)
        e = errno;
    if (e != 0) {
        PDRX_ERR("ERR:%s: data file recv rename %s to %s failed, rc=%d(%s)\n", "pkgdist_data_file_rename",
                 (p.path + ".tmp").c_str(), p.path.c_str(), e, strerror(e));
        count(Drs::file_error);
        return errno_rc(e);
    }
    r.unfinished = false;
    since(DrsTime::file_rename, t0);
    return 0;
}

// Completion with the lock held: R leaves the database and ends.
void complete(DbLock &lk, RecvRec *r)
{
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
    uint32_t i = from;
    for (uint32_t steps = 0; steps < r.seg_count; ++steps) {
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

void process_file_info(const uint8_t *body, size_t len, uint32_t sender)
{
    wire::Decoded<wirec_pkgdist_data_send_file_info> d;
    if (int32_t rc = d.decode(body, len); rc < 0 || d.rec.file_name == nullptr) {
        PDRX_ERR("ERR:%s: data send file info msg decode failed: %d\n", "pkgdist_data_process_file_info", rc);
        count(Drt::mc_bad_pkt_recv);
        return;
    }
    const auto &b = d.rec;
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
    if (drt_times_on())
        record(DrtTime::file_info, tstamp_get_stamp_fast() - r->request_time);
    if (r->file_id != 0 && r->file_id == b.file_id && b.status == 0 && r->size == b.size && r->mtime == b.mtime &&
        r->seg_size == b.segment_size) {
        r->awaiting_info = false;
        r->pass_over = false;
        if (r->seg_count != 0 && r->all_segments())
            complete(lk, r);
        return;
    }
    r->file_id = b.file_id;
    r->size = b.size;
    r->seg_size = b.segment_size;
    r->status = b.status;
    r->mode = b.mode & 0777;
    r->mtime = b.mtime;
    r->awaiting_info = false;
    r->pass_over = false;
    if (symlink) {
        r->symlink = true;
        r->file_type = 8;
    }
    if (b.status != 0) {
        count(Drs::file_badstatrcv);
        end_file(lk, r, b.status);
        return;
    }
    r->discard();
    r->seg_count = std::max<uint32_t>(1, wire::segment_count(b.size, b.segment_size));
    const size_t bytes = (static_cast<size_t>(r->seg_count) + 7) / 8;
    try {
        r->seg_bm.assign(bytes, 0);
        r->miss_bm.assign(bytes, 0);
    } catch (const std::bad_alloc &) {
        PDRX_ERR("ERR:%s: malloc() %zu bytes for RECV_FILE_BITMAP failed\n", "pkgdist_data_process_file_info", bytes);
        end_file(lk, r, PKGDIST_RC_NOMEM);
        return;
    }
    r->rcvd = r->missing = 0;
    r->first_seg = r->last_seg = 0;
    r->request_time = tstamp_get_stamp_fast();
    r->retries = 0;
    if (r->memory)
        return;
    Place p;
    struct stat st {
    };
    const uint64_t t0 = stamp_if(drs_times_on());
    if (place_of(r->loc, r->name, false, p) != 0 ||
        ::fstatat(p.dir.get(), p.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
        return;
    since(DrsTime::file_stat, t0);
    if (sender == G_my_node_ip.load()) {
        PDRX_DBG("DATA Recv File - Same node, skip xfer\n");
    } else if (static_cast<uint64_t>(st.st_size) == r->size && static_cast<uint64_t>(st.st_mtime) == r->mtime &&
               r->file_type != 6) {
        PDRX_DBG("DATA Recv File - Same size and timestamp, skip xfer\n");
    } else {
        return;
    }
    count(Drs::file_skip);
    end_file(lk, r, 0);
}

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
    if (b.data_len != expect) {
        PDRX_ERR("ERR:%s: data send segment num %d of file %s has %d bytes, expected %d\n",
                 "pkgdist_data_process_file_segment", s, r->name.c_str(), b.data_len, static_cast<int>(expect));
        count(Drt::mc_bad_pkt_recv);
        return;
    }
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
        if (b.data_len > 0)
            memcpy(static_cast<uint8_t *>(r->map) + static_cast<uint64_t>(s) * r->seg_size, b.data, b.data_len);
    } else
        rc = write_in_run(*r, static_cast<uint64_t>(s) * r->seg_size, b.data, b.data_len);
    if (rc != 0) {
        end_file(lk, r, rc);
        return;
    }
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
        r->clr_miss(s);
        r->repair_time = now;
        if (r->repair_req_time != 0)
            record(DrtTime::miss_seg, now - r->repair_req_time);
    } else if (!repair) {
        PDRX_DBG("DATA Out of Seq Segment Received - New Seg %d Last %d First %d\n", s, r->last_seg, r->first_seg);
        count(Drt::mc_outofseq_rcv);
        const uint32_t first = r->first_seg, last = r->last_seg;
        const bool ahead = (last >= first && (s < first || s > last)) || (last < first && s > last);
        if (ahead)
            r->last_seg = s;
        RecvRec &rr = *r;
        request_runs(
            rr, e, rr.last_seg, !ahead,
            [&rr](uint32_t i) {
                if (rr.seg_set(i) || rr.miss_set(i))
                    return false;
                rr.set_miss(i);
                return true;
            },
            false);
    }
    if (r->all_segments() && !r->awaiting_info)
        complete(lk, r);
}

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
        if (hit == nullptr)
            for (const auto &s : G_file_stat_db->list)
                if (s.name == name && (b.storage_loc == 0 || s.loc == b.storage_loc)) {
                    hit = &s;
                    break;
                }
        if (hit != nullptr) {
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
        receiving = receiving || pkgdist_file_recv_find(name, b.storage_loc) != nullptr;
    }
    pkgdist_data_send_file_done(b.file_id, receiving ? PKGDIST_RC_MISS_RECEIVING : PKGDIST_RC_MISS_NOT_RECV, name,
                                b.storage_loc);
}

} // namespace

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
    if (lead == 0 || h.rec.sender_ip != lead || src != lead) {
        count(Drt::mc_bad_pkt_recv);
        return PKGDIST_RC_BAD_ARG;
    }
    switch (h.rec.type) {
    case wire::kFileInfo:
        process_file_info(f.body, f.body_len, h.rec.sender_ip);
        break;
    case wire::kSegment:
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

uint64_t flush_run(RecvRec &r)
{
    if (r.run.empty())
        return 0;
    uint64_t rc = pkgdist_file_write_data(r, r.run_offset, static_cast<uint32_t>(r.run.size()), r.run.data());
    r.run.clear();
    return rc;
}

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
    const uint32_t from = whole ? r.first_seg : r.first_seg + 1 == r.seg_count ? 0 : r.first_seg + 1;
    if (mark_unreceived)
        request_runs(
            r, from, r.first_seg, whole,
            [&r](uint32_t i) {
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
                if (r.miss_set(i) && r.seg_set(i)) {
                    r.clr_miss(i);
                    return false;
                }
                return r.miss_set(i);
            },
            false);
}

} // namespace pkgdist::rx

PDRX_TP_END(PDRX_TP_DATA_RECV_RX);
