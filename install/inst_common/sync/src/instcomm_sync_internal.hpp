// Private parts of libpeersync: the repository table, the library state,
// the owned file lists and the log macros.
#pragma once

#include "instcomm_log.h"
#include "instcomm_sync.h"
#include "peersync_deps.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace rpsync
{

constexpr uint32_t REPO_MAGIC = 0x6789abcd;
constexpr uint32_t INSTDB_LOC = 2;
constexpr uint32_t TFTPBOOT_LOC = 5;
constexpr int32_t REPULL_MAX = 20;
constexpr uint64_t RC_FAILED = 0x40101278ca100801ULL;
constexpr uint64_t RC_NOMEM = 0x40101278ca100802ULL;
constexpr uint64_t RC_NOT_INIT = 0x40101278ca100806ULL;
constexpr uint64_t RC_PULL_TIMEOUT = 0x40001278ca10006eULL;
inline uint64_t rc_errno(int err)
{
    return 0x40001278ca100000ULL | (static_cast<uint64_t>(err) & 0x7ffu);
}

// A file list that owns its entries (each released with the codec's free).
class FileList
{
  public:
    FileList() = default;
    FileList(FileList &&o) noexcept : v_(std::move(o.v_)) {}
    FileList &operator=(FileList &&o) noexcept;
    FileList(const FileList &) = delete;
    FileList &operator=(const FileList &) = delete;
    ~FileList() { clear(); }

    void clear();
    // Takes the entry over (its strings now belong to the list).
    void push(const wirec_inst_sync_file &f) { v_.push_back(f); }
    // Appends a deep copy; false when memory is exhausted.
    bool push_copy(const wirec_inst_sync_file &f, uint32_t diff);
    // Drops (and frees) the entries `drop` holds true of, keeping the order.
    void remove_if(const std::function<bool(const wirec_inst_sync_file &)> &drop);
    size_t size() const { return v_.size(); }
    bool empty() const { return v_.empty(); }
    wirec_inst_sync_file &operator[](size_t i) { return v_[i]; }
    const wirec_inst_sync_file &operator[](size_t i) const { return v_[i]; }
    auto begin() const { return v_.begin(); }
    auto end() const { return v_.end(); }

  private:
    std::vector<wirec_inst_sync_file> v_;
};

// One registered directory.
struct Repo {
    std::string dir;
    uint32_t magic = 0;
    uint32_t version = 0;
    uint32_t in_sync = 0;
    uint32_t msg_version = 0;
    uint32_t in_flight = 0;
    uint64_t err = 0;
    char err_text[512] = {};
    uint32_t dirty = 1;
    uint32_t card_class = 0;
    FileList files; // the master list, on the lead
    int32_t repull_budget = REPULL_MAX;
    uint32_t type = 0;

    bool registered() const { return magic == REPO_MAGIC; }
    // Records the first failure of the current synchronisation.
    void record(uint64_t rc, const std::string &text);
};

struct State {
    bool initialised = false;
    ringlog_handle_t trace = nullptr;
    ringlog_handle_t trace_err = nullptr;
    reactor_t *loop = nullptr;
    uint32_t pull_xact = 100;
    uint32_t push_xact = 300;
    bool node_in_sync = false;
    bool idt = false;
    instcomm_rp_sync_idt_cb_t idt_cb = nullptr;
    void *idt_data = nullptr;
    instcomm_rp_sync_ended_log_cb_t ended_log_cb = nullptr;
    void *ended_log_data = nullptr;
    // The ended logs handed on, by name: the lead's copy and the local one
    // (their sizes and digests) as they were then.
    std::map<std::string, std::string> ended_logs_sent;
    bool non_modular = false;
    Repo repo[INST_SYNC_LOC_MAX + 1];
};

State &st();
inline bool valid_loc(uint32_t t)
{
    return t >= 1 && t <= INST_SYNC_LOC_MAX;
}
// The next value of a 32-bit transaction counter, skipping 0.
uint32_t next_xact(uint32_t &counter);
// Re-evaluates the node's sync state.
void check_in_sync();
// True when the verbose marker exists.
bool verbose();
// The master (master=true) or local list of a directory.
uint64_t compute_list(const Repo &r, bool master, FileList &out);
void print_list(const FileList &l);
// Repository r's relative name of an entry: "path/file" or "file".
std::string rel_name(const wirec_inst_sync_file &f);

} // namespace rpsync

#define RPS_LOG(...) instcomm_log_with_trace(rpsync::st().trace, __LINE__, RINGLOG_LEVEL_INFO, __VA_ARGS__)
#define RPS_ERR(...) instcomm_log_with_trace(rpsync::st().trace_err, __LINE__, RINGLOG_LEVEL_ERROR, __VA_ARGS__)
