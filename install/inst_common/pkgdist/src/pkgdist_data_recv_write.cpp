// The write path of the receiver (DATA_FILE): the temporary file or memory
// object a file is received into, its segments written in runs, the
// write-behind that starts their write-out on DATA_WB, and the finished file
// put in its place.
#define PDRX_TP_BASE PDRX_TP_DATA_RECV_WRITE
#include "pkgdist_data_recv.hpp"

#include "swd/files.hpp"

#include "zorv_thread.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pkgdist::rx
{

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

namespace
{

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

} // namespace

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

namespace
{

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

} // namespace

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

namespace
{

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
        int e = n < 0 ? errno : 0;
        if (n > 0 && n < static_cast<ssize_t>(len)) {
            // A write cut short says nothing of why (a disk that filled up
            // takes what still fits): the rest is written at once, which
            // either completes the write or fails with the cause.
            ssize_t more = 0;
            while (n < static_cast<ssize_t>(len) && (more = ::pwrite(r.fd, data + n, len - n, offset + n)) > 0)
                n += more;
            e = more < 0 ? errno : 0;
        }
        if (n == static_cast<ssize_t>(len)) {
            write_behind(r, offset, len);
            since(DrsTime::file_write, t0);
            return 0;
        }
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

} // namespace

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

uint64_t flush_run(RecvRec &r)
{
    if (r.run.empty())
        return 0;
    uint64_t rc = pkgdist_file_write_data(r, r.run_offset, static_cast<uint32_t>(r.run.size()), r.run.data());
    r.run.clear();
    return rc;
}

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
        if (r.fd < 0)
            e = errno;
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
    // The file takes its name only once its data is on the disk, and the
    // directory is flushed after the rename: a power cut leaves the old file
    // or the whole new one, never a name on a file cut short or empty.
    swd::WriteStage stage = swd::WriteStage::rename;
    if (e == 0)
        e = swd::sync_and_rename(r.fd, p.dir.get(), p.base + ".tmp", p.base, &stage);
    if (r.fd >= 0)
        ::close(r.fd);
    r.fd = -1;
    if (e != 0) {
        const char *what = stage == swd::WriteStage::write      ? "sync"
                           : stage == swd::WriteStage::sync_dir ? "directory sync after rename of"
                                                                : "rename";
        PDRX_ERR("ERR:%s: data file recv %s %s to %s failed, rc=%d(%s)\n", "pkgdist_data_file_rename", what,
                 (p.path + ".tmp").c_str(), p.path.c_str(), e, strerror(e));
        count(Drs::file_error);
        return errno_rc(e);
    }
    r.unfinished = false;
    since(DrsTime::file_rename, t0);
    return 0;
}

} // namespace pkgdist::rx

PDRX_TP_END(PDRX_TP_DATA_RECV_LINK);
