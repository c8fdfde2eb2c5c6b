// The lead's data sender inside libfilecast_tx (not exported): the timing
// table, the data channel settings and storage locations, the statistics of
// "PKGDIST_DST" and "PKGDIST_DSS", the transaction and file databases, the
// file thread's queues, the transmit queue and the request channel.
//
// Lock order: the file-queue mutex, then G_file_send_db, then the transmit
// queue mutex; G_file_send_db before the receiver database. The transaction
// database and G_file_send_db are never held together.
#pragma once

#include "pkgdist.h"
#include "pkgdist_data_send.h"
#include "pkgdist_tx.hpp"

#include "swd/cptr.hpp"

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

struct reactor;

namespace pkgdist::tx
{

// Lead data timing. The init replaces batch_size by the platform's and, on
// the simulation platform, lengthens four time entries tenfold and sets its
// own batch values, before any data thread reads the table.
struct DataTiming {
    uint64_t select_timeout_us = 250000;
    uint64_t timeout_check_ns = 500000000ULL;
    uint64_t repair_delay_ns = 200000000ULL;
    uint64_t info_delay_ns = 200000000ULL;
    uint64_t queue_full_backoff_ns = 100000000ULL;
    uint64_t done_timeout_ns = 3000000000ULL;
    uint64_t thread_idle_ns = 10000000000ULL;
    uint64_t batch_min_ns = 3000000ULL;
    uint32_t batch_size = 30;
    uint32_t tx_queue_limit = 500;
    uint32_t repair_burst = 20;
    uint32_t prio_burst = 20;
    uint32_t done_retries = 5;
    uint32_t socket_buffer_bytes = 844800;
};
extern DataTiming G_data_sto;

extern std::atomic<uint32_t> G_data_tx_mc_addr;
extern std::atomic<uint16_t> G_data_tx_mc_port;
extern std::atomic<uint16_t> G_data_req_uc_port;

constexpr uint32_t kStorageLocs = 6;
constexpr size_t kRepoSlot = 128; // a directory of at most 127 characters
constexpr size_t kPathMax = 256;  // a file path with its terminator
constexpr uint32_t kSegSize = 1436;

// The directory of a storage location 1 to 6 ("" when never set).
std::string repository(uint32_t loc);
// Whether a relative name received from a peer is acceptable: not empty,
// not absolute, no ".." component, no control character, no component
// beginning with '-', and short enough for a path.
bool name_is_confined(const std::string &name);

// Statistics.
enum class Dst : uint32_t {
    mc_tx_sent,
    mc_delay,
    mc_file_info,
    mc_single_seg,
    mc_segment,
    mc_miss_done,
    uc_sndreq_recv,
    uc_sndsinglercv,
    uc_snddone_recv,
    uc_recvfrom_err,
    uc_select_fail,
    uc_bad_pkt_recv,
    file_id_nfound,
    file_not_done,
    file_done_tmout,
    file_timeout,
};
enum class DstMark : uint32_t { tx_qhi, tx_qmed, tx_qlo };
enum class DstTime : uint32_t { mc_tx_time, mc_delay, tx_queue_time, miss_done_time };
enum class Dss : uint32_t {
    file_add,
    file_remove,
    node_add,
    xaxt_add,
    send_add,
    send_remove,
    file_error,
    cancel_statuscb,
    file_status_cb,
    file_info_dup,
    file_data_dup,
    file_single_dup,
};
enum class DssMark : uint32_t { info_q, prio1_q, prio2_q, prio3_q, prio4_q, single_q };
enum class DssTime : uint32_t { file_open, file_read, file_unlink, status_itchan, readlink };

void register_data_stats();
void count(Dst c);
void count(Dss c);
void mark(DstMark m, uint64_t depth);
void mark(DssMark m, uint64_t depth);
bool dst_times_on();
bool dss_times_on();
void record(DstTime h, uint64_t ns);
void record(DssTime h, uint64_t ns);

// ---- Transaction database --------------------------------------------------

struct XactRec {
    uint32_t xact_id = 0;
    std::vector<std::string> paths;
    uint32_t loc = 0;
    uint32_t file_type = 0;
    uint32_t prio = 0;
    uint32_t card_class = 0;
    std::vector<uint32_t> dests; // card class 4 only
    bool report = false;         // a callback waits for the final status
    bool cancel_pending = false;
    bool reported = false;                  // the command's delivery report arrived
    std::vector<pkgdist_node_status> nodes; // per node of that report
    std::vector<uint32_t> files_done;       // same index
    uint32_t nodes_done = 0;
};

struct XactDb {
    DbMutex mu{"G_data_send_file_db"};
    std::list<std::unique_ptr<XactRec>> list;
};
extern Immortal<XactDb> G_data_send_file_db;

// With the lock held: appends a transaction. 0 or PKGDIST_RC_NOMEM.
uint64_t pkgdist_data_send_file_add(uint32_t xact_id, char **paths, uint32_t path_count, uint32_t loc,
                                    uint32_t file_type, uint32_t prio, uint32_t card_class, const uint32_t *dests,
                                    uint32_t dest_count, bool report);
// Takes the lock; unlinks and frees the transaction, no callback.
void pkgdist_data_send_file_remove(uint32_t xact_id);
// Takes the lock; one finished file of the transaction on the node, which
// may complete the transaction and deliver its status.
void pkgdist_data_send_file_done_update(uint32_t xact_id, uint32_t node_ip, uint64_t status);
// With the lock held: the first transaction of the id, or end().
std::list<std::unique_ptr<XactRec>>::iterator find_xact(uint32_t xact_id);

// ---- File send database ----------------------------------------------------

enum FileState : uint32_t {
    PKGDIST_FILE_NEW = 1,
    PKGDIST_FILE_EXAMINED = 2,
    PKGDIST_FILE_INFO_SENT = 3,
    PKGDIST_FILE_SENDING = 4,
    PKGDIST_FILE_PASS_DONE = 5,
    PKGDIST_FILE_FINISHED = 6,
};
enum NodeState : uint32_t {
    PKGDIST_NODE_NEW = 1,
    PKGDIST_NODE_INFO_DUE = 2,
    PKGDIST_NODE_INFO_SENT = 3,
    PKGDIST_NODE_RECEIVING = 4,
    PKGDIST_NODE_PASS_DONE = 5,
    PKGDIST_NODE_DONE = 6,
    PKGDIST_NODE_ENDED = 7,
};
inline bool node_finished(uint32_t state)
{
    return state == PKGDIST_NODE_DONE || state == PKGDIST_NODE_ENDED;
}

struct FileNode {
    uint32_t ip = 0;
    uint32_t state = 0;
    uint64_t status = 0;
};

// One file being served. Shared by the database and the file queues, so a
// thread that still holds it after its removal never touches freed memory;
// every field is read and written under G_file_send_db's lock, and a record
// that has left the database (`unlinked`) is left alone.
struct FileRec {
    uint32_t file_id = 0;
    std::vector<uint32_t> xacts; // 0: a receiver's pull
    std::string path;            // relative to the storage location
    uint32_t file_type = 0;
    uint32_t loc = 0;
    uint32_t prio = 0;
    uint32_t state = PKGDIST_FILE_NEW;
    std::vector<FileNode> nodes;
    uint64_t status = 0;
    uint64_t size = 0;
    uint32_t mode = 0;
    uint32_t mtime = 0;
    swd::UniqueFd fd;
    uint32_t seg_count = 1;
    uint32_t next_seg = 0;
    uint32_t pass_start = 0;
    uint32_t segs_sent = 0;
    uint64_t last_activity = 0;
    uint32_t miss_rounds = 0;
    bool symlink = false;
    std::string link_target; // a symbolic link's target, read when examined
    bool unlinked = false;

    bool all_finished() const
    {
        for (const auto &n : nodes)
            if (!node_finished(n.state))
                return false;
        return true;
    }
};
using FilePtr = std::shared_ptr<FileRec>;

struct FileDb {
    DbMutex mu{"G_file_send_db"};
    std::list<FilePtr> list;
    uint32_t next = 10;
};
extern Immortal<FileDb> G_file_send_db;

// With the lock held.
FilePtr find_file_by_path(const std::string &path, uint32_t loc);
FilePtr find_file_by_id(uint32_t file_id);
uint32_t take_file_id();
uint64_t pkgdist_file_send_add_file(uint32_t file_id, uint32_t xact_id, const std::string &path, uint32_t file_type,
                                    uint32_t loc, uint32_t prio, uint32_t node_ip, uint64_t node_status, FilePtr &out);
uint64_t pkgdist_file_send_add_nodeid(FileRec &f, uint32_t node_ip, uint64_t status);
uint64_t pkgdist_file_send_add_xact(FileRec &f, uint32_t xact_id, uint32_t file_type, uint32_t prio);
// With the lock held: unlinks the record (marking it so).
void unlink_file(const FilePtr &f);

// ---- File thread -------------------------------------------------------------

uint64_t pkgdist_file_queue_send_info(const FilePtr &f, bool immediate);
uint64_t pkgdist_file_queue_send_data(const FilePtr &f);
uint64_t pkgdist_file_queue_send_single(const FilePtr &f, uint32_t segment);
void pkgdist_file_queue_remove(const FilePtr &f, bool all);
// Wakes the file thread when it waits: a transmit queue it feeds has room.
void pkgdist_file_queue_room();
// With G_file_send_db's lock held.
void pkgdist_file_send_miss_done(FileRec &f);
// The nodes a MISS DONE lists: those waiting for the end of a pass, or, for
// a file announced with an error, those that have not answered it.
bool miss_done_listed(const FileRec &f, const FileNode &n);

// ---- Transmit thread ---------------------------------------------------------

// A whole datagram.
struct Packet {
    std::unique_ptr<uint8_t[]> buf;
    size_t cap = 0;
    size_t len = 0;
};
// A packet buffer of at least `cap` bytes, reused from sent packets when
// possible.
Packet packet_alloc(size_t cap);
// 0 when queued (the packet then belongs to the transmit thread), or the
// error with the packet left with the caller.
uint64_t pkgdist_data_enqueue(Packet &p, uint32_t prio);
// Packets waiting in the queue of a transmit priority (2 high, 1 medium,
// other low); read without the lock.
uint32_t pkgdist_data_queue_depth(int32_t prio);
uint64_t pkgdist_data_send_mc_tx_port_init();
// While held, the transmit thread takes no packet (a test queues a known
// backlog with it).
void pkgdist_data_tx_hold(bool on);

// ---- Request channel ---------------------------------------------------------

uint64_t pkgdist_data_send_req_port_init();
uint64_t pkgdist_data_send_req_start();
// Framing, source check and dispatch of one datagram on the request port.
void pkgdist_data_req_process_msg(const uint8_t *data, size_t n, uint32_t src_ip);
// A receiver's process changed (CTRL_RX).
void pkgdist_data_send_recv_change(uint32_t recv_ip);

// ---- Status delivery and command callbacks -----------------------------------

// Queues a data status for the caller's loop; the node array passes to it.
uint64_t pkgdist_data_send_status_invoke_cb(uint32_t xact_id, uint32_t cancel, uint64_t status,
                                            std::vector<pkgdist_node_status> nodes);
uint64_t pkgdist_data_send_alloc_ctx(reactor *loop, uint32_t cancel, uint32_t file_type, pkgdist_data_status_cb_t cb,
                                     void *ctx, uint32_t xact_id);
void pkgdist_data_send_free_ctx(uint32_t xact_id, uint32_t cancel);
// Whether a context waits for (xact id, cancel flag).
bool pkgdist_data_send_has_ctx(uint32_t xact_id, uint32_t cancel);

void pkgdist_data_send_file_msg_cb(uint64_t status, void *holder, pkgdist_node_status *nodes, uint32_t count);
void pkgdist_data_send_file_cancel_cb(uint64_t status, void *holder, pkgdist_node_status *nodes, uint32_t count);
void pkgdist_data_send_file_delete_cb(uint64_t status, void *holder, pkgdist_node_status *nodes, uint32_t count);

} // namespace pkgdist::tx
