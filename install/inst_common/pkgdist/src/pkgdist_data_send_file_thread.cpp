// DATA_FILE: turns the file records into data packets for DATA_TX. It
// examines a file and announces it with FILE INFO, sends its segments pass by
// pass (four queues by file priority, each giving the next lower one a turn
// after prio_burst segments), sends the repairs receivers asked for (after
// repair_delay_ns, so that equal requests coalesce) and backs off while a
// transmit queue is full. It also builds MISS DONE for the request channel.
//
// Files are opened beneath their storage location's directory without
// following links; only regular files and symbolic links are served.
#define PDTX_TP_BASE 1300
#include "pkgdist_data_send.hpp"

#include "pkgdist_wire.hpp"

#include "swd/clock.hpp"
#include "tstamp.h"
#include "zorv_thread.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/openat2.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <set>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pkgdist::tx
{

namespace
{

// The shared pointer keeps the record alive while it is queued, even after unlink_file. `stamp` is
// what the repair and info delays are measured from; `seg` matters only in the repair queue.
struct QItem {
    FilePtr f;
    uint64_t stamp = 0;
    uint32_t seg = 0;
};

// State shared by the queueing functions and the DATA_FILE thread, guarded by `mu`. Lock order is
// file database first, then `mu`: the thread queues a pass while it holds the database lock, so it
// must let go of `mu` before it takes that lock, or the two could deadlock.
struct FileQueues {
    std::mutex mu;
    std::condition_variable cond;
    bool wake = false;
    bool waiting = false;
    bool running = false;
    std::deque<QItem> info;
    // Index is priority minus 1: pass[0] serves priority 1, the most urgent.
    std::deque<QItem> pass[4];
    std::deque<QItem> seg;
    std::set<std::pair<const FileRec *, uint32_t>> seg_keys; // what `seg` holds
};
Immortal<FileQueues> G_pkgdist_filesq;

uint64_t errno_rc(int e)
{
    return PKGDIST_RC_ERRNO(e);
}

// ---- Opening files beneath their location ----

// One component after the other with O_NOFOLLOW where openat2 is missing.
int open_beneath_walk(int dirfd, const std::string &name, int flags)
{
    // A duplicate, because the loop replaces `cur` at each directory and must not close the
    // caller's descriptor.
    swd::UniqueFd cur(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (!cur)
        return -1;
    size_t start = 0;
    for (;;) {
        size_t end = name.find('/', start);
        std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // The last part is opened with the caller's flags. With O_PATH and O_NOFOLLOW a link
        // yields a descriptor of the link itself; without O_PATH it fails with ELOOP.
        if (end == std::string::npos)
            return ::openat(cur.get(), part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
        // "a//./b" opens directory a, skips the empty part and ".", then opens b. ".." gets no
        // special treatment here, so the name must have passed name_is_confined() before, as
        // locate() sees to.
        if (!part.empty() && part != ".") {
            int next = ::openat(cur.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0)
                return -1;
            cur.reset(next);
        }
        start = end + 1;
    }
}

int open_beneath(int dirfd, const std::string &name, int flags)
{
    // Remembers for the whole process that the kernel lacks openat2. Relaxed order is enough: a
    // thread that misses the update merely tries the call once more.
    static std::atomic<bool> no_openat2{false};
    if (!no_openat2.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
        // A link in any directory part fails the call. A link as the last part is still returned
        // as itself when the flags hold O_PATH and O_NOFOLLOW, which is how locate() reaches
        // symbolic links.
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        long fd = ::syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how);
        // Only ENOSYS leads to the walk. Any other error is the answer for this name and must not
        // be retried by the other method.
        if (fd >= 0 || errno != ENOSYS)
            return static_cast<int>(fd);
        no_openat2.store(true);
    }
    return open_beneath_walk(dirfd, name, flags);
}

// The file of a record: an O_PATH descriptor of it (a link itself, never its
// target) and its status. 0 or an errno value; `full` is the path for logs.
int locate(const FileRec &f, swd::UniqueFd &path_fd, struct stat &st, std::string &full)
{
    const std::string dir = repository(f.loc);
    full = dir + f.path;
    if (full.size() >= kPathMax)
        return ENAMETOOLONG;
    if (dir.empty()) {
        // A location without directory: the caller's name as it is.
        path_fd.reset(::open(full.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    } else {
        if (!name_is_confined(f.path))
            return EACCES;
        // Links in the location's own path are followed; the restriction applies to the name
        // beneath it.
        swd::UniqueFd d(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!d)
            return errno;
        path_fd.reset(open_beneath(d.get(), f.path, O_PATH));
    }
    if (!path_fd || ::fstat(path_fd.get(), &st) != 0)
        return errno;
    return 0;
}

// Opens a regular file for reading: never blocks (O_NONBLOCK), and the file
// opened must be the one located. 0 or an errno value.
int open_regular(const FileRec &f, swd::UniqueFd &fd, std::string &full)
{
    // Looking through O_PATH first means that a device or FIFO is refused without being opened for
    // real. This descriptor stays open until the end, so the inode number can't be given to
    // another file before the comparison below.
    swd::UniqueFd pfd;
    struct stat st {
    };
    if (int e = locate(f, pfd, st, full); e != 0)
        return e;
    if (!S_ISREG(st.st_mode))
        return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    const std::string dir = repository(f.loc);
    // O_NONBLOCK matters if a FIFO took the file's place after locate(): opening it for reading
    // would otherwise hang the thread.
    int r = dir.empty() ? ::open(full.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (!dir.empty()) {
        swd::UniqueFd d(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!d)
            return errno;
        r = open_beneath(d.get(), f.path, O_RDONLY | O_NONBLOCK);
    }
    if (r < 0)
        return errno;
    swd::UniqueFd out(r);
    struct stat st2 {
    };
    if (::fstat(out.get(), &st2) != 0)
        return errno;
    // The name now leads to another file than the one examined; EAGAIN reports the exchange, and
    // `fd` is left untouched.
    if (st2.st_dev != st.st_dev || st2.st_ino != st.st_ino || !S_ISREG(st2.st_mode))
        return EAGAIN;
    fd = std::move(out);
    return 0;
}

void histo(DssTime h, uint64_t since)
{
    if (dss_times_on())
        record(h, tstamp_get_stamp_fast() - since);
}

// ---- Packets ----

void send_file_info(FileRec &f);

// Fills `buf` with exactly `len` bytes or returns an error. The descriptor stays open in the
// record between calls, and pread keeps no position, so passes and repairs can share it.
uint64_t read_data(FileRec &f, uint32_t offset, uint32_t len, uint8_t *buf)
{
    uint64_t rc = 0;
    std::string full;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!f.fd) {
            const uint64_t t0 = tstamp_get_stamp_fast();
            int e = open_regular(f, f.fd, full);
            histo(DssTime::file_open, t0);
            // A failed open ends the call at once; only failed or short reads are tried again.
            if (e != 0) {
                PDTX_ERR("ERR:%s: data file read data open failed, path '%s' rc=%d(%s)\n", "pkgdist_file_read_data",
                         full.c_str(), e, strerror(e));
                count(Dss::file_error);
                return errno_rc(e);
            }
        }
        const uint64_t t0 = tstamp_get_stamp_fast();
        ssize_t n = ::pread(f.fd.get(), buf, len, offset);
        if (n == static_cast<ssize_t>(len)) {
            histo(DssTime::file_read, t0);
            return 0;
        }
        if (n < 0) {
            int e = errno;
            PDTX_ERR("ERR:%s: data file send read failed, path '%s' offset %d rc=%d(%s)\n", "pkgdist_file_read_data",
                     f.path.c_str(), static_cast<int>(offset), e, strerror(e));
            rc = errno_rc(e);
        } else {
            PDTX_ERR("ERR:%s: data file send read incomplete, path '%s' read=%zd expected=%zd offset %d\n",
                     "pkgdist_file_read_data", f.path.c_str(), n, static_cast<ssize_t>(len), static_cast<int>(offset));
            rc = PKGDIST_RC_SHORT_IO;
        }
        // Closing forces the next attempt to open the path anew, which helps if the file was
        // replaced or the descriptor went stale. After three failures the last attempt's code is
        // returned and no descriptor is left open.
        f.fd.reset();
        count(Dss::file_error);
    }
    return rc;
}

// Sends one segment (a repair when `repair`), with the file database locked.
void send_segment(FileRec &f, uint32_t seg, uint32_t prio, bool repair)
{
    thread_local uint8_t data[kSegSize];
    // For a file of two and a half segments, segment 2 starts at 2 * kSegSize and carries the
    // remaining half. An empty file has one segment with length 0, which is sent without reading.
    const uint64_t off = static_cast<uint64_t>(seg) * kSegSize;
    const uint32_t len = off >= f.size ? 0 : static_cast<uint32_t>(std::min<uint64_t>(kSegSize, f.size - off));
    if (f.symlink) {
        if (len > 0)
            memcpy(data, f.link_target.data() + off, len);
    } else if (len > 0) {
        // The offset fits 32 bits because examine() refuses larger files. On failure the error
        // becomes the file's status and goes out in a FILE INFO in place of the segment; the
        // worker then drops further repairs of this file.
        if (uint64_t rc = read_data(f, static_cast<uint32_t>(off), len, data); rc != 0) {
            f.status = rc;
            send_file_info(f);
            return;
        }
    }
    Packet p = packet_alloc(wire::kSegmentBuf);
    if (!p.buf) {
        PDTX_ERR("ERR:%s: malloc() %zu bytes for DATA_SEND_SEGMENT failed\n", "pkgdist_file_send_segment",
                 wire::kSegmentBuf);
        // The segment is simply not sent. do_send_segment still moves on, so the pass isn't held
        // up by it.
        return;
    }
    wirec_pkgdist_data_msg_hdr h{};
    h.type = wire::kSegment;
    h.sender_ip = G_my_node_ip.load();
    wire::set(h, 0);
    wire::set(h, 1);
    wirec_pkgdist_data_send_segment b{};
    b.file_id = f.file_id;
    b.segment = seg;
    b.data = data;
    b.data_len = len;
    for (unsigned k : {0u, 1u, 3u})
        wire::set(b, k);
    if (repair) {
        b.repair = 1;
        wire::set(b, 2);
    }
    p.len = wire::build(p.buf.get(), wire::kSegmentBuf, h, &b);
    if (p.len > wire::kSegmentBuf) {
        PDTX_ERR("ERR:%s: data segment encode size '%zd' exceeds alloc size '%zd'\n", "pkgdist_file_send_segment",
                 static_cast<ssize_t>(p.len), static_cast<ssize_t>(wire::kSegmentBuf));
        return;
    }
    // Renewed before the packet is queued, so it counts as activity even if the transmit queue
    // refuses it.
    f.last_activity = tstamp_get_stamp_fast();
    if (pkgdist_data_enqueue(p, prio) == 0)
        count(repair ? Dst::mc_single_seg : Dst::mc_segment);
}

// Announces the file and names the nodes in INFO_DUE as those addressed. It changes no node state:
// do_send_info moves nodes into INFO_DUE before and on to INFO_SENT afterwards. Needs the file
// database locked.
void send_file_info(FileRec &f)
{
    PDTX_DBG("DATA Send File Info - File %s Id %d Size %ld Seg Size %d Status %lx\n", f.path.c_str(), f.file_id,
             static_cast<long>(f.size), kSegSize, static_cast<unsigned long>(f.status));
    std::vector<uint32_t> req;
    for (const auto &n : f.nodes)
        if (n.state == PKGDIST_NODE_INFO_DUE)
            req.push_back(n.ip);
    wirec_pkgdist_data_msg_hdr h{};
    h.type = wire::kFileInfo;
    h.sender_ip = G_my_node_ip.load();
    wire::set(h, 0);
    wire::set(h, 1);
    wirec_pkgdist_data_send_file_info b{};
    b.file_id = f.file_id;
    b.file_name = f.path.data();
    b.size = static_cast<uint32_t>(f.size);
    b.segment_size = kSegSize;
    b.status = f.status;
    b.mode = f.mode;
    b.mtime = f.mtime;
    for (unsigned k : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 9u})
        wire::set(b, k);
    // With no node due the packet still goes out, just without the list, as when a read error is
    // announced during a pass.
    if (!req.empty()) {
        b.req_ids = req.data();
        b.req_cnt = static_cast<uint32_t>(req.size());
        wire::set(b, 7);
    }
    if (f.symlink) {
        b.symlink = 1;
        wire::set(b, 8);
    }
    b.storage_loc = f.loc;
    const size_t cap = wire::file_info_buf(req.size());
    Packet p = packet_alloc(cap);
    if (!p.buf) {
        PDTX_ERR("ERR:%s: malloc() %zu bytes for DATA_SEND_FILE_INFO failed\n", "pkgdist_file_send_file_info", cap);
        return;
    }
    p.len = wire::build(p.buf.get(), cap, h, &b);
    if (p.len > cap) {
        PDTX_ERR("ERR:%s: data file info encode size '%zd' exceeds alloc size '%zd'\n", "pkgdist_file_send_file_info",
                 static_cast<ssize_t>(p.len), static_cast<ssize_t>(cap));
        return;
    }
    if (pkgdist_data_enqueue(p, f.xacts.size() <= 1 ? 1 : 0) == 0)
        count(Dst::mc_file_info);
}

// Moves only the nodes that are in `from`, and overwrites their status. Nodes in other states,
// such as ENDED, keep both.
void node_state_update(FileRec &f, uint64_t status, uint32_t from, uint32_t to)
{
    for (auto &n : f.nodes)
        if (n.state == from) {
            n.state = to;
            n.status = status;
        }
}

// Receivers skip a file whose size and modification second match their own
// copy. A file rewritten at the same size within the second it last went out
// in (a state file mirrored on every change) would so never arrive: it goes
// out with the second after the one it last went out with. A file that did
// not change since (same inode and times to the nanosecond) goes out with the
// time it went out with before, so that receivers still skip it.
uint32_t mtime_to_send(const std::string &full, const struct stat &st)
{
    // `mtim` is the file's real time; `mtime` is the second that was sent, which can be one ahead
    // of it.
    struct Sent {
        dev_t dev;
        ino_t ino;
        off_t size;
        timespec mtim, ctim;
        uint32_t mtime;
    };
    static std::mutex mu;
    static std::map<std::string, Sent> sent;
    const auto same_time = [](const timespec &a, const timespec &b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    auto mtime = static_cast<uint32_t>(st.st_mtime);
    std::lock_guard<std::mutex> lk(mu);
    auto it = sent.find(full);
    if (it != sent.end()) {
        const Sent &last = it->second;
        // The change time is compared too, because a program can set a modification time back but
        // not the change time.
        if (last.dev == st.st_dev && last.ino == st.st_ino && last.size == st.st_size &&
            same_time(last.mtim, st.st_mtim) && same_time(last.ctim, st.st_ctim))
            return last.mtime;
        // A file first sent with second 100 and rewritten in that second goes out with 101.
        // Rewritten once more in second 100, it goes out with 100 again, which differs from the
        // 101 sent last.
        if (last.size == st.st_size && last.mtime == mtime)
            mtime = last.mtime + 1;
    } else if (sent.size() >= 65536) {
        sent.clear(); // bounded: a forgotten file goes out with its own time again
    }
    sent[full] = Sent{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, mtime};
    return mtime;
}

// Examines a new file: 0 or the status that stops it from being sent.
uint64_t examine(FileRec &f)
{
    // A descriptor from an earlier examination may belong to a file since replaced, so it is
    // closed before the path is looked up.
    f.fd.reset();
    swd::UniqueFd pfd;
    struct stat st {
    };
    std::string full;
    const uint64_t t0 = tstamp_get_stamp_fast();
    int e = locate(f, pfd, st, full);
    if (e != 0) {
        PDTX_ERR("ERR:%s: data file send lstat failed, path '%s' rc=%d(%s)\n", "pkgdist_file_do_send_info",
                 full.c_str(), e, strerror(e));
        count(Dss::file_error);
        return errno_rc(e);
    }
    f.symlink = S_ISLNK(st.st_mode);
    if (f.symlink) {
        // A target travels whole in segment 0 or not at all.
        char target[kSegSize + 1];
        // The empty name makes readlinkat read the link that `pfd` refers to, without going
        // through the path again. The buffer's extra byte tells a target of exactly kSegSize,
        // which is allowed, from a longer one that would be cut off.
        ssize_t n = ::readlinkat(pfd.get(), "", target, sizeof target);
        if (n < 0 || n > static_cast<ssize_t>(kSegSize)) {
            e = n < 0 ? errno : ENAMETOOLONG;
            PDTX_ERR("ERR:%s: data file send readlink failed, path '%s' rc=%d(%s)\n", "pkgdist_file_read_link",
                     full.c_str(), e, strerror(e));
            count(Dss::file_error);
            return errno_rc(e);
        }
        histo(DssTime::readlink, t0);
        f.link_target.assign(target, static_cast<size_t>(n));
        // The length actually read replaces the reported size, so size and link_target agree when
        // send_segment copies from it.
        st.st_size = n;
    } else if (S_ISDIR(st.st_mode)) {
        PDTX_ERR("ERR:%s: data file send is not file, path '%s' rc=%d(%s)\n", "pkgdist_file_do_send_info", full.c_str(),
                 EISDIR, strerror(EISDIR));
        count(Dss::file_error);
        return errno_rc(EISDIR);
    } else {
        // Segment offsets are 32-bit on both sides.
        e = S_ISREG(st.st_mode) ? (static_cast<uint64_t>(st.st_size) > 0xFFFFFFFFULL ? EFBIG : 0) : EINVAL;
        // Opened already here, so that a file that can't be read is reported in its FILE INFO; the
        // descriptor is then kept for the segments.
        if (e == 0)
            e = open_regular(f, f.fd, full);
        histo(DssTime::file_open, t0);
        if (e != 0) {
            PDTX_ERR("ERR:%s: data file send open failed, path '%s' rc=%d(%s)\n", "pkgdist_file_do_send_info",
                     full.c_str(), e, strerror(e));
            count(Dss::file_error);
            return errno_rc(e);
        }
    }
    // Size, mode and time are set only after every check has passed. A link keeps its own time,
    // without the adjustment for rewritten files.
    f.size = static_cast<uint64_t>(st.st_size);
    f.mode = st.st_mode;
    f.mtime = f.symlink ? static_cast<uint32_t>(st.st_mtime) : mtime_to_send(full, st);
    return 0;
}

// Examines the file if it is NEW, announces it and sets up the pass. For a file already examined
// it only announces again, which is how nodes that join later are served. Runs with the file
// database locked.
void do_send_info(FileRec &f)
{
    if (f.state == PKGDIST_FILE_FINISHED || f.unlinked)
        return;
    uint64_t status = 0;
    if (f.state == PKGDIST_FILE_NEW) {
        status = examine(f);
        f.state = PKGDIST_FILE_EXAMINED;
        f.status = status;
        if (status == 0) {
            // Rounded up, at least 1: sizes 0 and kSegSize both give 1, kSegSize + 1 gives 2. The
            // minimum lets an empty file complete a pass like any other.
            f.seg_count = static_cast<uint32_t>(std::max<uint64_t>(1, (f.size + kSegSize - 1) / kSegSize));
        } else {
            f.fd.reset();
            f.size = 0;
        }
    }
    // Must come before send_file_info, which lists only nodes in INFO_DUE; the update after it
    // keeps them from being listed again next time.
    node_state_update(f, status, PKGDIST_NODE_NEW, PKGDIST_NODE_INFO_DUE);
    send_file_info(f);
    if (f.state == PKGDIST_FILE_EXAMINED)
        f.state = PKGDIST_FILE_INFO_SENT;
    node_state_update(f, f.status, PKGDIST_NODE_INFO_DUE, PKGDIST_NODE_INFO_SENT);
    if (f.status != 0) {
        // Announced with its error: the done time-out looks after it.
        f.last_activity = tstamp_get_stamp_fast();
        return;
    }
    // A pass is a cycle from wherever the file stands. With 5 segments and next_seg 3 it sends 3,
    // 4, 0, 1, 2 and ends when next_seg is 3 again, so a node joining midway still gets each
    // segment.
    f.pass_start = f.next_seg;
    // Nodes that join after a completed pass start another one; without this do_send_segment would
    // send nothing.
    if (f.state == PKGDIST_FILE_PASS_DONE)
        f.state = PKGDIST_FILE_SENDING;
    // With a pass under way (or restarted just now) the nodes announced here
    // receive from this segment on, a full cycle: they finish this pass with
    // the others and are asked by its MISS DONE. Left in INFO SENT they would
    // be listed by no MISS DONE.
    if (f.state == PKGDIST_FILE_SENDING)
        node_state_update(f, 0, PKGDIST_NODE_INFO_SENT, PKGDIST_NODE_RECEIVING);
}

// One pass segment; true when it completed the pass.
bool do_send_segment(FileRec &f)
{
    // Reported as complete so that the thread takes the entry off its queue.
    if (f.unlinked)
        return true;
    // The first segment after the announcement opens the pass and turns the announced nodes into
    // receivers.
    if (f.state == PKGDIST_FILE_INFO_SENT) {
        f.state = PKGDIST_FILE_SENDING;
        node_state_update(f, 0, PKGDIST_NODE_INFO_SENT, PKGDIST_NODE_RECEIVING);
    }
    // For instance a file set back to NEW by another transaction: it stays queued and sends
    // nothing until it has been announced again.
    if (f.state != PKGDIST_FILE_SENDING)
        return false;
    send_segment(f, f.next_seg, 0, false);
    ++f.next_seg;
    if (++f.segs_sent % 10000 == 0)
        PDTX_DBG("DATA File '%s' Tx %d%% done\n", f.path.c_str(),
                 static_cast<int>(static_cast<uint64_t>(f.segs_sent) * 100 / f.seg_count));
    if (f.next_seg >= f.seg_count)
        f.next_seg = 0;
    // Compared after the wrap to 0: a file with one segment goes from 0 to 1, back to 0, and is
    // done at once.
    if (f.next_seg != f.pass_start)
        return false;
    f.state = PKGDIST_FILE_PASS_DONE;
    // Only nodes that were receiving are moved on; miss_done_listed() picks them by this state.
    node_state_update(f, 0, PKGDIST_NODE_RECEIVING, PKGDIST_NODE_PASS_DONE);
    f.last_activity = tstamp_get_stamp_fast();
    PDTX_DBG("DATA Send File Complete - File %s Id %d \n", f.path.c_str(), f.file_id);
    return true;
}

bool queues_empty(const FileQueues &q)
{
    if (!q.info.empty() || !q.seg.empty())
        return false;
    for (const auto &p : q.pass)
        if (!p.empty())
            return false;
    return true;
}

// Each round serves at most one item, looking at repairs, then FILE INFO, then the passes, and
// starts again from the top. The queue mutex is released while an item is worked on. The thread
// ends itself after an idle period and is started again by the next queueing call.
void *pkgdist_data_send_file_thread(void *)
{
    pthread_setname_np(pthread_self(), "DATA_FILE");
    PDTX_DBG("DATA Send File Thread starting\n");
    FileQueues &q = *G_pkgdist_filesq;
    const DataTiming &t = G_data_sto;
    uint32_t repairs = 0;
    uint32_t burst[4] = {0, 0, 0, 0};
    std::unique_lock lk(q.mu);
    for (;;) {
        // `wait` gathers the shortest time until something queued may go on; it means something
        // only when `pending` is set.
        uint64_t wait = 0;
        bool pending = false;
        bool stood_aside = false; // the repairs' burst is used up, the queue is due
        const uint64_t now = tstamp_get_stamp_fast();
        // Repairs.
        if (!q.seg.empty()) {
            // Looking at the front is enough: repairs are appended with the current time, so no
            // later one is due earlier.
            const uint64_t age = now - q.seg.front().stamp;
            if (age < t.repair_delay_ns) {
                wait = t.repair_delay_ns - age;
                repairs = 0;
                pending = true;
            } else if (pkgdist_data_queue_depth(2) >= t.tx_queue_limit || repairs >= t.repair_burst) {
                // With repair_burst 8, eight repairs go out in a row; the ninth round clears the
                // counter and falls through, so that a FILE INFO or a pass segment gets a turn. A
                // full transmit queue also ends up here, but then the thread does pause.
                stood_aside = pkgdist_data_queue_depth(2) < t.tx_queue_limit;
                wait = t.queue_full_backoff_ns;
                repairs = 0;
                pending = true;
            } else {
                QItem it = std::move(q.seg.front());
                q.seg.pop_front();
                // The key goes when the item leaves the queue, so a request for the same segment
                // that arrives from now on is queued again.
                q.seg_keys.erase({it.f.get(), it.seg});
                mark(DssMark::single_q, q.seg.size());
                ++repairs;
                lk.unlock();
                {
                    DbLock db(G_file_send_db->mu);
                    // The file may have been unlinked, finished, failed or examined anew while the
                    // request waited, so its state and the segment number are checked under the
                    // database lock.
                    if (!it.f->unlinked && it.f->state != PKGDIST_FILE_FINISHED && it.f->status == 0 &&
                        it.seg < it.f->seg_count)
                        send_segment(*it.f, it.seg, 2, true);
                }
                lk.lock();
                continue;
            }
        }
        // FILE INFO.
        if (!q.info.empty()) {
            const uint64_t age = now - q.info.front().stamp;
            if (age < t.info_delay_ns) {
                uint64_t w = t.info_delay_ns - age;
                wait = pending ? std::min(wait, w) : w;
                pending = true;
            } else {
                QItem it = std::move(q.info.front());
                q.info.pop_front();
                lk.unlock();
                {
                    DbLock db(G_file_send_db->mu);
                    do_send_info(*it.f);
                    // Only a file that was announced without error gets a pass. This takes the
                    // queue mutex with the database locked, hence the unlock above.
                    if (!it.f->unlinked && it.f->status == 0)
                        pkgdist_file_queue_send_data(it.f);
                }
                lk.lock();
                continue;
            }
        }
        // Passes.
        bool rescan = false;
        bool served = false;
        for (int k = 0; k < 4 && !served; ++k) {
            if (q.pass[k].empty())
                continue;
            // Passes of every priority share transmit queue 0, so when it is full none of them is
            // served, and the round ends in a wait.
            if (pkgdist_data_queue_depth(0) >= t.tx_queue_limit) {
                burst[k] = 0;
                wait = pending ? std::min(wait, t.queue_full_backoff_ns) : t.queue_full_backoff_ns;
                pending = true;
                continue;
            }
            // With prio_burst 10 and files in pass[0] and pass[1], ten segments of the first are
            // followed by one of the second, then ten of the first again. `rescan` starts the next
            // round without a pause if no lower queue had anything.
            if (burst[k] >= t.prio_burst) {
                burst[k] = 0;
                wait = pending ? std::min(wait, t.queue_full_backoff_ns) : t.queue_full_backoff_ns;
                pending = true;
                rescan = true;
                continue;
            }
            ++burst[k];
            // The copy keeps the record alive while the mutex is released. The entry stays at the
            // front until its pass is complete, so files of one priority go out one after the
            // other.
            FilePtr f = q.pass[k].front().f;
            lk.unlock();
            bool complete;
            {
                DbLock db(G_file_send_db->mu);
                complete = do_send_segment(*f);
            }
            lk.lock();
            // pkgdist_file_queue_remove may have changed the queue in the meantime; popping
            // without this comparison could drop another file.
            if (complete && !q.pass[k].empty() && q.pass[k].front().f == f) {
                q.pass[k].pop_front();
                mark(static_cast<DssMark>(static_cast<uint32_t>(DssMark::prio1_q) + k), q.pass[k].size());
            }
            served = true;
        }
        // The repairs stood aside for a FILE INFO or a pass segment and
        // none was ready: they go on at once rather than pausing (the
        // transmit queue's limit and pacing still bound them).
        if (served || rescan || stood_aside)
            continue;
        if (!pending)
            wait = t.thread_idle_ns;
        q.waiting = true;
        // Cleared with the mutex still held, which is given up only inside the wait, so a signal
        // from a queueing call can't be lost in between.
        q.wake = false;
        bool woke = swd::clock_wait_for(lk, q.cond, wait, [&] { return q.wake; });
        q.waiting = false;
        // The thread ends only after a full idle wait without a wake-up and with nothing queued.
        // `running` is cleared under the mutex, so a caller sees either a live thread that will
        // find its item or none, and then starts one.
        if (!woke && !pending && queues_empty(q)) {
            q.running = false;
            lk.unlock();
            PDTX_DBG("DATA Send File Thread exiting\n");
            return nullptr;
        }
    }
}

// With the queue mutex held: starts the thread unless it runs.
uint64_t thread_start(FileQueues &q)
{
    if (q.running)
        return 0;
    int rc = zorv_thread_start(nullptr, nullptr, pkgdist_data_send_file_thread, nullptr, 0);
    if (rc != 0) {
        PDTX_ERR("ERR:%s: pthread_create() pkgdist_data_send_file_thread failed: %d(%s)\n",
                 "pkgdist_file_send_thread_start", rc, strerror(rc));
        return PKGDIST_RC_FAILED;
    }
    // The new thread may already exist, but it needs the mutex the caller holds before it can look
    // at the queues or clear this flag.
    q.running = true;
    return 0;
}

// Needs the queue mutex. A thread that isn't waiting needs no signal, since it goes through the
// queues again before it next waits.
void signal(FileQueues &q)
{
    if (q.waiting) {
        q.wake = true;
        q.cond.notify_one();
    }
}

bool holds(const std::deque<QItem> &d, const FileRec *f)
{
    for (const auto &i : d)
        if (i.f.get() == f)
            return true;
    return false;
}

} // namespace

// Cuts short a back-off wait so that the transmit queue's depth is checked again at once. It
// doesn't start the thread.
void pkgdist_file_queue_room()
{
    FileQueues &q = *G_pkgdist_filesq;
    std::lock_guard g(q.mu);
    signal(q);
}

// Queues an announcement. A file already queued keeps its place and stamp, so several requests
// within the delay are answered by one FILE INFO. A non-zero return means that the thread couldn't
// be started; a failed allocation is only logged.
uint64_t pkgdist_file_queue_send_info(const FilePtr &f, bool immediate)
{
    FileQueues &q = *G_pkgdist_filesq;
    std::lock_guard g(q.mu);
    if (uint64_t rc = thread_start(q); rc != 0)
        return rc;
    if (holds(q.info, f.get())) {
        count(Dss::file_info_dup);
        return 0;
    }
    const uint64_t now = tstamp_get_stamp_fast();
    try {
        // An immediate item is stamped as if it had already waited: its age is at least
        // info_delay_ns from the start. Should the subtraction wrap, the unsigned age computed
        // later still comes out right.
        q.info.push_back(QItem{f, immediate ? now - G_data_sto.info_delay_ns : now, 0});
    } catch (const std::bad_alloc &) {
        PDTX_ERR("ERR:%s: malloc() %zu bytes for FILE_SEND_Q1 failed\n", __func__, sizeof(QItem));
        return 0;
    }
    signal(q);
    mark(DssMark::info_q, q.info.size());
    return 0;
}

// Puts the file on the queue of its current priority, at most once per queue. May be called with
// the file database locked, as the thread does after an announcement.
uint64_t pkgdist_file_queue_send_data(const FilePtr &f)
{
    FileQueues &q = *G_pkgdist_filesq;
    std::lock_guard g(q.mu);
    if (uint64_t rc = thread_start(q); rc != 0)
        return rc;
    // Guards the index below: priorities 1 to 4 map to pass[0] to pass[3]. Another value is logged
    // and the file isn't queued, yet the return is 0.
    if (f->prio < 1 || f->prio > 4) {
        PDTX_ERR("ERR:%s: file priority %d of file %s is invalid\n", __func__, f->prio, f->path.c_str());
        return 0;
    }
    auto &d = q.pass[f->prio - 1];
    if (holds(d, f.get())) {
        count(Dss::file_data_dup);
        return 0;
    }
    try {
        d.push_back(QItem{f, tstamp_get_stamp_fast(), 0});
    } catch (const std::bad_alloc &) {
        PDTX_ERR("ERR:%s: malloc() %zu bytes for FILE_SEND_Q2 failed\n", __func__, sizeof(QItem));
        return 0;
    }
    signal(q);
    mark(static_cast<DssMark>(static_cast<uint32_t>(DssMark::prio1_q) + f->prio - 1), d.size());
    return 0;
}

uint64_t pkgdist_file_queue_send_single(const FilePtr &f, uint32_t segment)
{
    FileQueues &q = *G_pkgdist_filesq;
    std::lock_guard g(q.mu);
    if (uint64_t rc = thread_start(q); rc != 0)
        return rc;
    try {
        // The set finds duplicates without walking a long queue. Using the record's address as key
        // works because the queued item keeps the record alive, so the address can't pass to
        // another record meanwhile.
        if (!q.seg_keys.insert({f.get(), segment}).second) {
            count(Dss::file_single_dup);
            return 0;
        }
        q.seg.push_back(QItem{f, tstamp_get_stamp_fast(), segment});
    } catch (const std::bad_alloc &) {
        // Without this a key would stay behind with no item, and later requests for the segment
        // would be dropped as duplicates. If the insertion itself failed there is nothing to
        // erase, which does no harm.
        q.seg_keys.erase({f.get(), segment});
        PDTX_ERR("ERR:%s: malloc() %zu bytes for FILE_SEND_Q3 failed\n", __func__, sizeof(QItem));
        return 0;
    }
    signal(q);
    mark(DssMark::single_q, q.seg.size());
    return 0;
}

// Takes the file off the pass queues and, with `all`, also drops its announcement and repairs. A
// segment the thread is already working on is not stopped.
void pkgdist_file_queue_remove(const FilePtr &f, bool all)
{
    FileQueues &q = *G_pkgdist_filesq;
    std::lock_guard g(q.mu);
    auto drop = [&](std::deque<QItem> &d) {
        for (auto it = d.begin(); it != d.end();)
            it = it->f == f ? d.erase(it) : it + 1;
    };
    for (auto &d : q.pass)
        drop(d);
    if (!all)
        return;
    drop(q.info);
    for (auto it = q.seg.begin(); it != q.seg.end();) {
        if (it->f == f) {
            // Key and item must go together, and the key first, while the iterator still refers to
            // the item.
            q.seg_keys.erase({f.get(), it->seg});
            it = q.seg.erase(it);
        } else {
            ++it;
        }
    }
}

// Tells whether MISS DONE should name the node: it has completed a pass, or the file was announced
// with an error and will have no pass, so the node remains in INFO_SENT.
bool miss_done_listed(const FileRec &f, const FileNode &n)
{
    return n.state == PKGDIST_NODE_PASS_DONE ||
           (f.state == PKGDIST_FILE_INFO_SENT && f.status != 0 && n.state == PKGDIST_NODE_INFO_SENT);
}

// Builds the packet from the nodes' present states and changes none of them. The record is read
// throughout, so the caller must hold the file database lock.
void pkgdist_file_send_miss_done(FileRec &f)
{
    std::vector<uint32_t> ids;
    for (const auto &n : f.nodes)
        if (miss_done_listed(f, n))
            ids.push_back(n.ip);
    PDTX_DBG("DATA Send Miss Done - File %s Id %d Nodes %d\n", f.path.c_str(), f.file_id, static_cast<int>(ids.size()));
    wirec_pkgdist_data_msg_hdr h{};
    h.type = wire::kMissDone;
    h.sender_ip = G_my_node_ip.load();
    wire::set(h, 0);
    wire::set(h, 1);
    wirec_pkgdist_data_send_miss_done b{};
    b.file_id = f.file_id;
    b.file_name = f.path.data();
    b.storage_loc = f.loc;
    for (unsigned k : {0u, 1u, 3u})
        wire::set(b, k);
    // With no node to name, the packet is sent without the list.
    if (!ids.empty()) {
        b.miss_ids = ids.data();
        b.miss_cnt = static_cast<uint32_t>(ids.size());
        wire::set(b, 2);
    }
    const size_t cap = wire::miss_done_buf(ids.size());
    Packet p = packet_alloc(cap);
    if (!p.buf) {
        PDTX_ERR("ERR:%s: malloc() %zu bytes for DATA_SEND_MISS_DONE failed\n", __func__, cap);
        return;
    }
    p.len = wire::build(p.buf.get(), cap, h, &b);
    if (p.len > cap) {
        PDTX_ERR("ERR:%s: data miss done encode size '%zd' exceeds alloc size '%zd'\n", __func__,
                 static_cast<ssize_t>(p.len), static_cast<ssize_t>(cap));
        return;
    }
    if (pkgdist_data_enqueue(p, 1) == 0)
        count(Dst::mc_miss_done);
}

} // namespace pkgdist::tx
