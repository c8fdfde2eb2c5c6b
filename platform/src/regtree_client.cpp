// Readers of the system database: bind, get an item, read a name list or a
// data list, and set items in the store of a root.
#include "noderoot.h"
#include "regtree_internal.h"
#include "regtree_lists.h"
#include "swd/files.hpp"
#include "tstamp.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace regtree
{

namespace
{

constexpr uint64_t ns_per_s = 1000000000ULL;

// Closes the socket on every return path of ask().
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// The cases are kept apart because only no_server lets regtree_item_get fall back to the stored
// file; failed ends the request.
enum class Asked { answered, no_server, failed };

// Waits for one whole frame, honouring the answer time limit, which the
// data manager may extend while the reader waits.
bool read_frame(int fd, std::string &buf, std::string &frame, uint64_t &deadline)
{
    // Buffered bytes are tried before the clock, so a frame that has already arrived is returned
    // even when the deadline has passed.
    for (;;) {
        std::string_view payload;
        size_t used = 0;
        Split got = split_frame(buf, max_frame, payload, used);
        if (got == Split::bad)
            return false;
        if (got == Split::whole) {
            // Copied out before the erase, which would invalidate a view into buf. Bytes after the
            // frame stay in buf for the next call.
            frame = std::string(payload);
            buf.erase(0, used);
            return true;
        }
        uint64_t now = tstamp_get_stamp_fast();
        if (now >= deadline)
            return false;
        pollfd p{fd, POLLIN, 0};
        // Short slices, so that a clock driven by a test is seen promptly.
        uint64_t wait_ms = tstamp_real_wait_ns(deadline - now) / 1000000 + 1;
        // The added 1 keeps a remainder below a millisecond from becoming a zero timeout and a
        // busy loop. A wait of 120 ms gives 121, is cut to 50, and the deadline is checked again
        // on the next turn.
        int r = poll(&p, 1, static_cast<int>(wait_ms > 50 ? 50 : wait_ms));
        if (r < 0 && errno != EINTR)
            return false;
        if (r <= 0)
            continue;
        char tmp[65536];
        ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        // Zero means the peer closed the connection, so the frame can no longer be completed;
        // EINTR and EAGAIN just go round again.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return false;
        if (n > 0)
            buf.append(tmp, static_cast<size_t>(n));
    }
}

// Sends one request to the root's data manager and waits for its answer:
// `code`, and in `rest` what follows it.
Asked ask(const std::string &root, uint8_t op, uint32_t kind, const char *path, uint32_t &code, std::string &rest)
{
    std::string sock = socket_path(root);
    if (sock.empty())
        return Asked::failed;
    Fd s;
    s.fd = connect_unix(sock);
    // A missing socket file or a refused connection means that no data manager is running. Other
    // errors do not prove that, so they must not lead to the stored file.
    if (s.fd < 0)
        return errno == ENOENT || errno == ECONNREFUSED ? Asked::no_server : Asked::failed;
    Peer server;
    // The peer's uid has to pass owner_trusted before the request is sent.
    if (!peer_of(s.fd, server) || !owner_trusted(server.uid))
        return Asked::failed;
    uint64_t deadline = tstamp_get_stamp_fast() + REGTREE_EDM_TIMEOUT_S * ns_per_s;
    if (!send_all(s.fd, request_frame(op, kind, path), REGTREE_EDM_TIMEOUT_S * ns_per_s))
        return Asked::failed;
    // buf lives across the loop because one recv may bring an extension and the result after it
    // together.
    std::string buf, frame;
    while (read_frame(s.fd, buf, frame, deadline)) {
        uint8_t type = 0;
        uint32_t v = 0;
        std::string_view after;
        if (!parse_answer(frame, type, v, after))
            return Asked::failed;
        if (type == answer_extend) {
            // Counts from now and replaces the old deadline instead of adding to it: an extension
            // of 30 arriving 5 s after the start moves the limit to 35 s after the start.
            deadline = tstamp_get_stamp_fast() + v * ns_per_s;
            continue;
        }
        if (type != answer_result)
            return Asked::failed;
        code = v;
        rest = std::string(after);
        return Asked::answered;
    }
    return Asked::failed; // no answer in time, or the data manager went away
}

// File name of a stored item: the item path in the string encoding, so that
// it is one name inside the root's directory.
bool item_file(const std::string &dir, const char *name, std::string &out)
{
    char *enc = nullptr;
    if (regtree_string_encode(name, &enc, nullptr) != REGTREE_OK)
        return false;
    std::string e = enc;
    std::free(enc);
    // An empty name or a dot name would denote a directory and not an item in it.
    if (e.empty() || e == "." || e == "..")
        return false;
    out = dir + "/" + e;
    return true;
}

// Reads an item without a data manager, from the file that regtree_item_set writes: a four-byte
// kind, then the value. A nine-byte file thus yields a length of 5 in a six-byte allocation, the
// last byte being the terminator. The outputs are set only on success.
uint32_t stored_item(const std::string &root, const char *path, uint32_t kind, void **buffer, uint32_t *length)
{
    std::string file;
    if (!item_file(store_dir(root, false), path, file))
        return REGTREE_NO_DATA;
    swd::UniqueFd f;
    struct stat st {
    };
    // EPERM is reported as a failure; any other open error counts as the item not being there.
    if (int err = swd::open_state_file(file, &f, &st); err != 0)
        return err == EPERM ? REGTREE_FAILURE : REGTREE_NO_DATA;
    std::string data;
    // The size is checked again after reading, as the file may have changed since st was filled.
    // With fewer than four bytes the subtractions below would wrap.
    if (st.st_size < 4 || st.st_size > max_frame || swd::read_bounded(f.get(), max_frame, &data) != 0 ||
        data.size() < 4)
        return REGTREE_FAILURE;
    In in(data);
    uint32_t stored_kind = 0;
    in.u32(stored_kind);
    if (stored_kind != kind)
        return REGTREE_FAILURE;
    char *out = static_cast<char *>(std::malloc(data.size() - 4 + 1));
    if (out == nullptr)
        return REGTREE_NOMEM;
    std::memcpy(out, data.data() + 4, data.size() - 4);
    out[data.size() - 4] = '\0';
    *buffer = out;
    *length = static_cast<uint32_t>(data.size() - 4);
    return REGTREE_OK;
}

// Reads a list answer (count word and entries) into a new reader list.
uint32_t read_list(const std::string &rest, int32_t *count, regtree_datalist_t **list)
{
    uint32_t word = 0;
    std::vector<Entry> entries;
    if (!parse_list(rest, word, entries))
        return REGTREE_FAILURE;
    auto *l = new (std::nothrow) regtree_datalist_t;
    if (l == nullptr)
        return REGTREE_NOMEM;
    l->count = word;
    l->entries = std::move(entries);
    // The count is optional, while ask_list has already refused a null list pointer.
    if (count)
        *count = static_cast<int32_t>(word);
    *list = l;
    return REGTREE_OK;
}

// Shared by both list calls. Unlike regtree_item_get it has no stored form to fall back on, so
// without a data manager the answer is REGTREE_NO_DATA.
uint32_t ask_list(regtree_conn_t *conn, uint8_t op, const char *path, int32_t *count, regtree_datalist_t **list)
{
    if (conn == nullptr || path == nullptr || list == nullptr)
        return REGTREE_INVALID_ARG;
    uint32_t code = 0;
    std::string rest;
    switch (ask(conn->b.root, op, 0, path, code, rest)) {
    case Asked::no_server:
        return REGTREE_NO_DATA;
    case Asked::failed:
        return REGTREE_FAILURE;
    case Asked::answered:
        break;
    }
    // A nonzero code from the data manager goes to the caller unchanged, and the rest of the
    // answer is not parsed.
    if (code != 0)
        return code;
    return read_list(rest, count, list);
}

} // namespace

} // namespace regtree

using namespace regtree;

// Binding as a reader only records the normalised root and contacts nobody, so an absent data
// manager shows up at the first request. Binding with REGTREE_BIND_EDM also starts the server for
// that root.
extern "C" uint32_t _regtree_bind(regtree_conn_t **conn, const char *root, uint32_t mode)
{
    if (conn == nullptr)
        return REGTREE_INVALID_ARG;
    if (!regtree_library_present())
        return REGTREE_LIB_ABSENT;
    std::string r = normalize_root(root);
    if (r.empty() || (mode != REGTREE_BIND_READER && mode != REGTREE_BIND_EDM))
        return REGTREE_INVALID_ARG;
    auto c = new (std::nothrow) regtree_conn;
    if (c == nullptr)
        return REGTREE_NOMEM;
    c->b.root = r;
    c->b.mode = mode;
    if (mode == REGTREE_BIND_EDM) {
        // The caller's pointer is set only after the server has started, so a failed bind leaves
        // it untouched.
        if (uint32_t rc = start_server(r, c->b.server)) {
            delete c;
            return rc;
        }
    }
    *conn = c;
    return REGTREE_OK;
}

extern "C" uint32_t _regtree_unbind(regtree_conn_t *conn)
{
    if (conn == nullptr)
        return REGTREE_OK;
    // Also reached for reader connections, for which start_server was never called.
    stop_server(conn->b.server);
    delete conn;
    return REGTREE_OK;
}

extern "C" uint32_t regtree_item_get(regtree_conn_t *conn, const char *path, uint32_t kind, void **buffer,
                                     uint32_t *length, uint32_t)
{
    if (conn == nullptr || path == nullptr || buffer == nullptr || length == nullptr)
        return REGTREE_INVALID_ARG;
    uint32_t code = 0;
    std::string rest;
    switch (ask(conn->b.root, REGTREE_EDM_OP_GET, kind, path, code, rest)) {
    case Asked::no_server:
        return stored_item(conn->b.root, path, kind, buffer, length);
    case Asked::failed:
        return REGTREE_FAILURE;
    case Asked::answered:
        break;
    }
    if (code != 0)
        return code;
    uint32_t got_kind = 0;
    std::string_view value;
    if (!parse_item(rest, got_kind, value))
        return REGTREE_FAILURE;
    // The answer names its own kind; a mismatch is an error and the value is never converted.
    if (got_kind != kind)
        return REGTREE_FAILURE;
    // One byte more, always zero: a text answer stays a C string.
    char *out = static_cast<char *>(std::malloc(value.size() + 1));
    if (out == nullptr)
        return REGTREE_NOMEM;
    std::memcpy(out, value.data(), value.size());
    out[value.size()] = '\0';
    *buffer = out;
    *length = static_cast<uint32_t>(value.size());
    return REGTREE_OK;
}

extern "C" uint32_t regtree_datalist(regtree_conn_t *conn, const char *path, const char *, int32_t *count,
                                     regtree_datalist_t **list, uint32_t)
{
    return ask_list(conn, REGTREE_EDM_OP_DATALIST, path, count, list);
}

extern "C" uint32_t regtree_list(regtree_conn_t *conn, const char *path, int32_t *count, regtree_datalist_t **list)
{
    return ask_list(conn, REGTREE_EDM_OP_LIST, path, count, list);
}

extern "C" uint32_t regtree_item_set(regtree_conn_t *conn, const char *name, uint32_t kind, const void *buffer,
                                     uint32_t length, uint32_t)
{
    // A null buffer is accepted with length 0, which stores an empty value.
    if (conn == nullptr || name == nullptr || (buffer == nullptr && length > 0))
        return REGTREE_INVALID_ARG;
    std::string dir = store_dir(conn->b.root, true);
    struct stat st {
    };
    // lstat does not follow a symbolic link, so a link in place of the store directory is refused.
    if (dir.empty() || lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !owner_trusted(st.st_uid))
        return REGTREE_FAILURE;
    std::string file;
    if (!item_file(dir, name, file))
        return REGTREE_INVALID_ARG;
    // Replaced whole (a hidden temporary beside the item, flushed and renamed
    // over it): a reader sees the old value or the new one, never a part.
    Out o;
    o.u32(kind);
    // Drops the first four bytes of the frame and keeps the kind word that stored_item reads back.
    // A value of three bytes makes a seven-byte file.
    std::string data = o.frame().substr(4);
    if (length > 0)
        data.append(static_cast<const char *>(buffer), length);
    return swd::atomic_write_file(file, data, 0644) == 0 ? REGTREE_OK : REGTREE_FAILURE;
}
