// The receiver's data side (not exported): the timing table, the storage
// locations, the two file databases, callback delivery, the reports to the
// lead, the two data threads and the hooks the control channel calls on
// CTRL_RX.
#pragma once

#include "pkgdist_data_recv.h"
#include "pkgdist_rx.hpp"

#include "swd/cptr.hpp"

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace pkgdist::rx
{

// ---- hooks of the control channel (CTRL_RX) ----

// A lead or a lead pid was adopted: every file still being received is
// requested again from the new lead, from its start. Called with no lock of
// the control side held.
void pkgdist_data_recv_new_lead();
// A complete file command from the lead (msg class 1: send, cancel, delete),
// read during the call only. Called with the receive-message lock held.
void pkgdist_data_send_file_msg_hdlr(const uint8_t *payload, uint64_t size);

// ---- timing ----

struct DataTiming {
    uint64_t select_timeout_us = 5000000;
    uint64_t timeout_check_ns = 500000000ULL;
    uint64_t info_timeout_ns = 1000000000ULL;
    uint64_t repair_timeout_ns = 2000000000ULL;
    uint64_t not_done_timeout_ns = 2000000000ULL;
    uint64_t stat_hold_ns = 30000000000ULL;
    uint32_t max_retries = 5;
    uint32_t socket_buffer_bytes = 3145728;
};
extern DataTiming G_data_rto;

extern std::atomic<uint32_t> G_data_tx_mc_addr;
extern std::atomic<uint16_t> G_data_tx_mc_port;
extern std::atomic<uint16_t> G_data_req_uc_port;

// ---- statistics ("PKGDIST_DRT", "PKGDIST_DRS") ----

enum class Drt : uint32_t {
    mc_rx_recv,
    mc_file_info,
    mc_single_seg,
    mc_segment,
    mc_miss_done,
    mc_send_file,
    mc_send_cancel,
    mc_send_delete,
    uc_sndreq_sent,
    uc_sndsingl_sent,
    uc_snddone_sent,
    mc_recvfrom_err,
    mc_select_fail,
    mc_bad_pkt_recv,
    mc_outofseq_rcv,
    file_info_drop,
    file_seg_dup,
    file_not_found,
    file_seg_toobig,
    file_info_tmout,
    file_missseg_to,
    file_seg_tmout,
    file_not_dne_to,
    file_timeout,
    file_queue_drop,
};
enum class DrtTime : uint32_t { uc_send, mc_rx, rx_queue, file_info, miss_seg };
enum class Drs : uint32_t {
    file_add,
    file_remove,
    xact_add,
    file_error,
    file_badstatrcv,
    file_skip,
    file_start_cb,
    file_xfer_cb,
    file_done_cb,
    stat_add,
    stat_remove,
    rx_thrd_start,
    rx_thrd_stop,
    file_thrd_start,
    file_thrd_stop,
};
enum class DrsTime : uint32_t { file_stat, file_open, file_write, file_rename, file_unlink, file_itchan, symlink };

void register_data_stats();
void count(Drt c);
void count(Drs c);
bool drt_times_on();
bool drs_times_on();
void record(DrtTime h, uint64_t ns);
void record(DrsTime h, uint64_t ns);
void file_queue_mark(uint64_t depth);
// The time since `t0` into a histogram, when t0 was taken (not 0).
uint64_t stamp_if(bool on);
void since(DrtTime h, uint64_t t0);
void since(DrsTime h, uint64_t t0);

// ---- storage locations and names ----

constexpr uint32_t kLocations = 6;
constexpr size_t kDirMax = 128;  // a directory with its terminator
constexpr size_t kPathMax = 256; // a final path with its terminator
// The directory of location 1 to 6 ("" when never set), and its memory flag.
std::string location_dir(uint32_t loc);
bool location_memory(uint32_t loc);

// Whether a relative name from the network or a caller may name a file of a
// location: not empty, not absolute, no "." or ".." component, no empty
// component, no control character, no component beginning with '-', and its
// final path fits kPathMax.
bool name_is_confined(uint32_t loc, const std::string &name);

// A file of a location opened beneath the location's directory: the
// directory holding the file (no component followed as a link) and the
// file's own name in it.
struct Place {
    swd::UniqueFd dir;
    std::string base;
    std::string path; // the final path, for log lines
};
// 0 or an errno (ENAMETOOLONG for a path that does not fit, ELOOP for a
// link in a component, EINVAL for a name that is not confined). With
// `make_dirs` missing directories are made, with the mode of the location's
// directory.
int place_of(uint32_t loc, const std::string &name, bool make_dirs, Place &out);

// ---- file databases ----

struct XactEntry {
    uint32_t xact_id;
    uint32_t ctx_id;
};

// One file this node has asked for and not yet finished.
struct RecvRec {
    RecvRec() = default;
    RecvRec(const RecvRec &) = delete;
    RecvRec &operator=(const RecvRec &) = delete;
    // Releases the record: an unfinished temporary file or memory object goes
    // with it.
    ~RecvRec();

    uint32_t file_id = 0;
    std::string name;
    std::vector<XactEntry> xacts;
    uint32_t file_type = 0;
    uint32_t loc = 0;
    uint32_t prio = 0;
    bool memory = false;
    bool awaiting_info = true;
    bool symlink = false;
    uint32_t size = 0;
    uint32_t seg_size = 0;
    uint64_t status = 0;
    uint32_t mode = 0;
    uint64_t mtime = 0;
    int fd = -1;
    void *map = nullptr;
    // The temporary file (or memory object) exists and is not yet in place.
    bool unfinished = false;
    uint32_t seg_count = 0;
    uint32_t rcvd = 0;
    uint32_t missing = 0;
    std::vector<uint8_t> seg_bm;
    std::vector<uint8_t> miss_bm;
    uint32_t first_seg = 0;
    uint32_t last_seg = 0;
    uint64_t repair_time = 0;
    uint64_t repair_req_time = 0;
    uint64_t request_time = 0;
    uint32_t retries = 0;
    // The lead's MISS DONE for this transfer came while segments were
    // lacking: its pass is over, so no later pass segment will show what is
    // missing, and the time-out pass asks for all of it however much that
    // is. A FILE INFO (a new pass) clears it.
    bool pass_over = false;
    // Segments wait here to be written in one call with the ones that
    // follow them: the bytes of consecutive segments from `run_offset` of
    // the file, written when the run breaks or grows to kRunMax, when
    // DATA_FILE has emptied its queue, and before the file is put in place.
    std::vector<uint8_t> run;
    uint64_t run_offset = 0;
    // Write-behind (see write_behind): the span of the bytes written since
    // their write-out was last started, how many they are, and the span
    // whose write-out was started then.
    uint64_t wb_lo = 0;
    uint64_t wb_hi = 0;
    uint64_t wb_bytes = 0;
    uint64_t wb_prev_lo = 0;
    uint64_t wb_prev_hi = 0;

    bool seg_set(uint32_t i) const { return i < seg_count && (seg_bm[i / 8] >> (i % 8) & 1) != 0; }
    bool miss_set(uint32_t i) const { return i < seg_count && (miss_bm[i / 8] >> (i % 8) & 1) != 0; }
    void set_seg(uint32_t i);
    void set_miss(uint32_t i);
    void clr_miss(uint32_t i);
    bool all_segments() const { return rcvd == seg_count; }
    bool has_xact(uint32_t xact) const;
    // Closes the descriptor and removes the unfinished object, if any.
    void discard();
};
using RecvPtr = std::unique_ptr<RecvRec>;

struct RecvDb {
    DbMutex mu{"G_file_recv_db"};
    std::list<RecvPtr> list;
};
extern Immortal<RecvDb> G_file_recv_db;

struct StatRec {
    uint32_t file_id;
    std::string name;
    uint32_t loc;
    uint64_t status;
    uint64_t done_at;
};
struct StatDb {
    DbMutex mu{"G_file_stat_db"};
    std::list<StatRec> list;
};
extern Immortal<StatDb> G_file_stat_db;

// With the receive lock held: the record of (name, location), location 0
// matching any.
RecvRec *pkgdist_file_recv_find(const std::string &name, uint32_t loc);
// With the receive lock held: a new record (starts the data threads first).
uint64_t pkgdist_file_recv_add_file(const std::string &name, uint32_t file_type, uint32_t loc, uint32_t prio,
                                    uint32_t ctx_id, uint32_t xact_id);
uint64_t pkgdist_file_recv_add_xact(RecvRec &r, uint32_t file_type, uint32_t prio, uint32_t ctx_id, uint32_t xact_id);
// With the receive lock held: takes `r` out of the database.
RecvPtr pkgdist_file_recv_unlink(RecvRec *r);
// Ends a record that is out of the database, without the receive lock.
uint64_t pkgdist_file_recv_file_done(uint64_t status, RecvPtr r);
uint64_t pkgdist_file_stat_add(uint32_t file_id, const std::string &name, uint32_t loc, uint64_t status);
void pkgdist_file_stat_purge(uint64_t now);

// ---- reports and requests to the lead ----

uint64_t pkgdist_data_send_file_req(const std::string &name, uint32_t file_type, uint32_t loc, uint32_t prio);
uint64_t pkgdist_data_send_req_single(uint32_t file_id, uint32_t first, uint32_t count);
uint64_t pkgdist_data_send_file_done(uint32_t file_id, uint64_t status, const std::string &name, uint32_t loc);

// ---- callback delivery ----

constexpr uint32_t kStartCtx = 1;
constexpr uint32_t kFileCtx = 2;
constexpr uint32_t kDoneCtx = 3;
uint64_t pkgdist_data_recv_alloc_ctx(reactor *loop, pkgdist_data_file_cb_t file_cb,
                                     pkgdist_data_xact_start_cb_t start_cb, pkgdist_data_xact_done_cb_t done_cb,
                                     void *ctx, uint32_t *id);
void pkgdist_data_recv_free_ctx(uint32_t id);
uint32_t pkgdist_data_recv_take_id();
uint64_t pkgdist_data_file_invoke_cb(uint64_t status, uint32_t ctx_id, uint32_t xact_id,
                                     const std::vector<std::string> &names, uint32_t file_type, uint32_t loc);

// ---- threads ----

// Makes sure DATA_FILE and DATA_RX run (withdrawing pending stops).
uint64_t pkgdist_data_recv_rx_start();
uint64_t pkgdist_data_recv_rx_stop();
uint64_t pkgdist_file_recv_init();
void pkgdist_data_recv_file_stop();
// The most datagrams DATA_RX reads from its socket in one call.
constexpr size_t kRxBatch = 64;
// A buffer of one datagram (wire::kMaxPacket bytes). DATA_RX receives into
// it, hands it to DATA_FILE with the datagram, and DATA_FILE gives it back
// to be received into again: no copy and no allocation per datagram.
using RxBuf = std::unique_ptr<uint8_t[]>;
// One datagram as read from the data socket: `src` is its UDP source.
struct RxDatagram {
    RxBuf buf;
    size_t len = 0;
    uint32_t src = 0;
};
// Gives every empty slot of bufs[0..n) a buffer (one given back by DATA_FILE,
// else a new one; a slot stays empty when none can be had).
void pkgdist_file_recv_refill(RxBuf *bufs, size_t n);
// The most bytes of consecutive segments written in one call.
constexpr size_t kRunMax = 64 * 1024;
// Writes R's run of segments, if any. 0 or the failed write's status.
uint64_t flush_run(RecvRec &r);
// Bytes written to a file between two starts of their write-out.
constexpr uint64_t kWriteBehind = 8u << 20;
// The most datagrams waiting for DATA_FILE. DATA_RX leaves what does not fit
// in its socket; what would be queued past the bound is dropped and counted
// (the lead repairs it as any loss).
constexpr size_t kFileQueueMax = 16384;
// How many more datagrams the queue takes now (DATA_RX reads no more than
// that: the rest waits in the socket's buffer).
size_t pkgdist_file_recv_room();
// Queues `n` datagrams for DATA_FILE in their order, taking their buffers;
// those dropped because the queue is full keep theirs.
void pkgdist_file_recv_queue_msgs(RxDatagram *d, size_t n);
// Framing, source check and handling of one datagram of the data group (on
// DATA_FILE). 0 or PKGDIST_RC_BAD_ARG for a packet not taken.
uint64_t pkgdist_data_rx_process_msg(const uint8_t *data, size_t len, uint32_t src);
// Written by DATA_FILE: when it last processed a data packet.
extern std::atomic<uint64_t> G_data_recv_file_last_msg;
// The time-out pass (DATA_FILE) as of time `t`: stamps later than `t`
// (datagrams handled after it) count as no time passed.
void pkgdist_data_recv_timeout(uint64_t t);
// With the receive lock held: asks the lead for R's missing segments in runs,
// walking the circle from after the first segment received. With
// `mark_unreceived` every segment not received is marked missing first;
// otherwise only the marked ones are asked for.
void request_missing_runs(RecvRec &r, bool mark_unreceived);
// ---- the parts of DATA_FILE ----

// With the receive lock held: takes R out of the database, releases the
// lock and ends R with `status`.
void end_file(DbLock &lk, RecvRec *r, uint64_t status);
// Logs and counts a failed file operation; the errno as a status.
uint64_t fail_file(const char *func, const char *what, const std::string &path, int e);
// The temporary file of R, made anew (never through a link), with R's mode;
// or R's memory object. 0 or a status.
uint64_t open_temp(RecvRec &r);
uint64_t open_memory(RecvRec &r);
// Adds a segment's bytes at `offset` to R's run (see RecvRec::run).
uint64_t write_in_run(RecvRec &r, uint64_t offset, const uint8_t *data, uint32_t len);
// With the receive lock held, after DATA_FILE emptied its queue: every run
// is written; a file whose write failed ends.
void flush_runs(DbLock &lk);
// Puts a finished file in its place. 0 or a status.
uint64_t pkgdist_data_file_rename(RecvRec &r);
// Ends DATA_WB once the write-out starts queued before are done.
void stop_write_out();
// DATA_WB's body: the write-out starts queued, until stop_write_out.
void *pkgdist_data_recv_wb_thread(void *);
// Makes R's link from the target the lead sent. 0 or a status.
uint64_t pkgdist_data_file_symlink(RecvRec &r, uint32_t len, const uint8_t *data);
// Whether DATA_RX / DATA_FILE run (for tests of the library's own state).
bool data_rx_running();

// A failure of a system call as a status.
inline uint64_t errno_rc(int e)
{
    return PKGDIST_RC_ERRNO(e);
}

} // namespace pkgdist::rx
