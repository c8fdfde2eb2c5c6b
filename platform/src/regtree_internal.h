// Pieces shared by the system database's server, readers and item store.
#pragma once

#include "regtree.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace regtree
{

struct Server; // a data manager's side of a bound root (regtree_server.cpp)

// Serves `root` from this process (REGTREE_BUSY when a live data manager
// serves it already); stop_server closes and frees.
uint32_t start_server(const std::string &root, Server *&out);
void stop_server(Server *srv);

// A bound root. A reader's binding only names the root; a data manager's
// binding owns the server.
struct Binding {
    std::string root; // normalized: leading and trailing '/'
    uint32_t mode = REGTREE_BIND_READER;
    Server *server = nullptr;
};

// "/oper/x/gl" -> "/oper/x/gl/"; empty for an unusable root.
std::string normalize_root(const char *root);
// Name of the root's socket in the run directory: "regtree/<hash>.sock".
std::string socket_path(const std::string &root);
// Directory of the root's stored items; made (mode 0755) when `create`.
std::string store_dir(const std::string &root, bool create);
bool is_action_root(const std::string &root);

// Unix sockets whose path may exceed sun_path: the directory is reached
// through /proc/self/fd. Return an fd or -1 with errno set.
int listen_unix(const std::string &path);
int connect_unix(const std::string &path);

// Peer credentials of a connected Unix socket.
struct Peer {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    pid_t pid = 0;
};
bool peer_of(int fd, Peer &peer);

// Who may read a root: any local user, except for the action roots, which
// start operations: root, the server's own user, or a member of the install
// group.
bool peer_may_read(const std::string &root, const Peer &peer, uid_t server_uid);
// A server or stored item is trusted when it belongs to root or to us.
bool owner_trusted(uid_t owner);

// ---- Frames: a 32-bit little-endian length, then the payload. ----
constexpr uint32_t max_frame = 256u << 20;
constexpr uint32_t max_request = 64u << 10;

enum : uint8_t { answer_extend = 1, answer_result = 2 };

class Out
{
  public:
    void u8(uint8_t v) { s_.push_back(static_cast<char>(v)); }
    void u32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            s_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
    void bytes(const void *p, uint32_t n)
    {
        u32(n);
        if (n)
            s_.append(static_cast<const char *>(p), n);
    }
    void str(std::string_view s) { bytes(s.data(), static_cast<uint32_t>(s.size())); }
    // The payload with its length in front.
    std::string frame() const;

  private:
    std::string s_;
};

class In
{
  public:
    explicit In(std::string_view s) : s_(s) {}
    bool u8(uint8_t &v);
    bool u32(uint32_t &v);
    bool bytes(std::string_view &v);
    bool done() const { return pos_ == s_.size(); }

  private:
    std::string_view s_;
    size_t pos_ = 0;
};

// One whole frame at the front of `buf` (its payload, and the bytes it takes
// in `used`); `more` while it is incomplete, `bad` when it announces more than
// `max` bytes.
enum class Split { more, whole, bad };
Split split_frame(std::string_view buf, uint32_t max, std::string_view &payload, size_t &used);

// A reader's request: operation, item kind and path.
struct RequestFrame {
    uint8_t op = 0;
    uint32_t kind = 0;
    std::string_view path;
};
std::string request_frame(uint8_t op, uint32_t kind, std::string_view path);
// A payload that is exactly one request of a known operation.
bool parse_request(std::string_view payload, RequestFrame &out);
// An answer: its type (answer_extend, answer_result), its word (seconds or
// result code) and what follows it.
bool parse_answer(std::string_view payload, uint8_t &type, uint32_t &word, std::string_view &rest);
// What follows a successful item answer: the kind and the value.
bool parse_item(std::string_view rest, uint32_t &kind, std::string_view &value);
// What follows a successful list answer: the count word and the entries.
struct Entry;
bool parse_list(std::string_view rest, uint32_t &count, std::vector<Entry> &entries);

// Writes all of `data` to a socket, waiting for room up to `limit_ns` of the
// tstamp clock. False when the peer is gone or stopped reading.
bool send_all(int fd, std::string_view data, uint64_t limit_ns);

} // namespace regtree

// The binding handed out as regtree_conn_t.
struct regtree_conn {
    regtree::Binding b;
};
