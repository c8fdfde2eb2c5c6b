// The operation ids: the id file read and the next id written and pushed to
// the other route processors. Apart from the log, since the parts the log
// reports to (the data managers' request status) read the current id too.
#include "core/instmgr_log.h"

#include "core/instmgr_daemon.h"
#include "core/ports.h"
#include "instmgr_chkpt_wire.h"
#include "noderoot.h"
#include "swd/files.hpp"
#include "swd/format.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace
{

constexpr uint32_t k_instdb_loc = 2; // storage location of the install database
constexpr uint32_t k_push_prio = 2;
constexpr const char *k_chkpt_file = "/var/log/install/instdb/operation_checkpoint";

// An id file holds one number: read without following a link or waiting on
// a FIFO, and only from a regular file of root or of the daemon's user, so
// that what another user put at its place neither chooses the next id nor
// holds the daemon.
constexpr size_t k_id_file_max = 64;

// Whether the damaged id file was told in the daemon's log since it last
// read whole: it is read often (the views, every log line's push).
std::atomic<bool> g_damage_told{false};

// The id file's number: false when the text is not one number of 0 or more
// (an empty file, one a power loss left cut to nothing or to garbage).
bool parse_id(const std::string &text, uint32_t *id)
{
    int v = 0, used = 0;
    if (std::sscanf(text.c_str(), " %d %n", &v, &used) != 1 || v < 0 || static_cast<size_t>(used) != text.size())
        return false;
    *id = static_cast<uint32_t>(v);
    return true;
}

} // namespace

// The encoding runs in field order, and a checkpoint is always written with
// its id, resume point and count (fields 1 to 3) and its lock and sync flags
// (13 and 15, the last of them): bytes cut between two fields decode without
// error, and lack the last. Taken as whole, such a record would resume or
// abort its operation without its abort record and with no lock held.
int32_t swd::decode_checkpoint(wirec_instmgr_chkpt *c, const uint8_t *data, size_t size)
{
    if (int32_t rc = wirec_instmgr_chkpt_decode_ext(c, data, size, wirec_plain_alloc, nullptr, 0); rc != 0)
        return rc;
    for (uint32_t field : {1u, 2u, 3u, 13u, 15u})
        if (!WIREC_HAS(c, field))
            return WIREC_ERR_MALFORMED;
    return 0;
}

uint32_t swd::checkpointed_op_id()
{
    std::string bytes;
    if (swd::read_state_file(swd::root_path(k_chkpt_file), WIREC_INSTMGR_CHKPT_MAX_SIZE, &bytes) != 0 || bytes.empty())
        return 0;
    wirec_instmgr_chkpt c{};
    uint32_t id = 0;
    if (swd::decode_checkpoint(&c, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()) == 0 &&
        c.operation_id <= INT32_MAX)
        id = c.operation_id;
    wirec_instmgr_chkpt_free_ext(&c, wirec_plain_free, nullptr, 0);
    return id;
}

uint32_t swd::highest_known_op_id()
{
    return std::max(swd::highest_logged_op_id(), swd::checkpointed_op_id());
}

// The highest id of an operation log in the log directory (0 for none): a
// new id goes past it even when the id file was lost or not trusted, so
// that no operation appends to an older one's log.
uint32_t swd::highest_logged_op_id()
{
    uint32_t top = 0;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(swd::root_path(INSTMGR_OP_LOG_DIR), ec)) {
        const std::string name = e.path().filename().string();
        unsigned id = 0;
        int used = 0;
        if (std::sscanf(name.c_str(), "install_operation_%u.log%n", &id, &used) == 1 &&
            static_cast<size_t>(used) == name.size() && id <= INT32_MAX)
            top = std::max(top, static_cast<uint32_t>(id));
    }
    return top;
}

uint64_t swd::push_instdb_file(const std::string &name, instcomm_rp_sync_push_cb_t cb, void *ctx)
{
    std::string copy = name;
    char *names[] = {copy.data()};
    return instmgr_ports.rp_push(names, 1, k_instdb_loc, k_push_prio, 0, cb, ctx);
}

extern "C" uint64_t instmgr_get_current_operation_id(uint32_t *op_id)
{
    std::string path = swd::root_path(INSTMGR_OP_ID_FILE);
    std::string text;
    int e = swd::read_state_file(path, k_id_file_max, &text);
    if (e == ENOENT || e == ELOOP || e == EPERM || e == EFBIG) {
        if (e != ENOENT)
            INSTMGR_LOG("%s: %s is not a regular file of root or of this user, or too large (%s): no id file\n",
                        __func__, path.c_str(), std::strerror(e));
        *op_id = 0;
        return 0;
    }
    if (e != 0) {
        INSTMGR_LOG("ERROR! %s failed to open %s file for read: %d(%s)\n", __func__, path.c_str(), e, std::strerror(e));
        return INSTMGR_RC_ERRNO(e);
    }
    uint32_t id = 0;
    if (parse_id(text, &id)) {
        g_damage_told = false;
        *op_id = id;
        return 0;
    }
    // A damaged id file (emptied or cut by a power loss before it reached
    // the disk) is not an error that stops every operation: the current
    // operation is the highest one the install database names, as it is
    // for an id file cut to a shorter number.
    id = swd::highest_known_op_id();
    if (!g_damage_told.exchange(true))
        INSTMGR_LOG("The operation id file %s is damaged (%zu bytes that are not an id): the current operation is "
                    "%u, the highest id of the logs and the checkpoint\n",
                    path.c_str(), text.size(), id);
    *op_id = id;
    return 0;
}

uint64_t swd::repair_operation_id_file()
{
    std::string path = swd::root_path(INSTMGR_OP_ID_FILE);
    std::string text;
    uint32_t id = 0;
    int e = swd::read_state_file(path, k_id_file_max, &text);
    const bool whole = e == 0 && parse_id(text, &id);
    const uint32_t known = swd::highest_known_op_id();
    if (e == ENOENT && known == 0)
        return 0;
    if (whole && id >= known)
        return 0;
    if (whole)
        INSTMGR_LOG("The operation id file holds %u, behind operation %u of the logs or the checkpoint: repaired\n", id,
                    known);
    else
        INSTMGR_LOG("The operation id file %s is damaged or missing: repaired to %u, the highest id of the logs and "
                    "the checkpoint\n",
                    path.c_str(), known);
    if (int w = swd::atomic_write_file(path, swd::format("%d", static_cast<int>(known)), INSTMGR_INSTDB_FILE_MODE);
        w != 0) {
        INSTMGR_LOG("ERROR! %s failed to write %s: %d(%s)\n", __func__, path.c_str(), w, std::strerror(w));
        return INSTMGR_RC_ERRNO(w);
    }
    g_damage_told = false;
    return swd::push_instdb_file("operation_id.txt", nullptr, nullptr);
}

extern "C" uint64_t instmgr_update_operation_id(uint32_t *op_id)
{
    return swd::update_operation_id(op_id, nullptr, nullptr);
}

uint64_t swd::update_operation_id(uint32_t *op_id, instcomm_rp_sync_push_cb_t pushed, void *ctx, uint32_t plane_last)
{
    uint32_t id = 0;
    if (uint64_t rc = instmgr_get_current_operation_id(&id); rc != 0)
        return rc;
    // Past every id the install database names: an id file that a failover
    // or a power loss left behind the logs or the checkpoint must not give an
    // id that another operation (on this or the other route processor) had.
    if (uint32_t known = swd::highest_known_op_id(); known > id) {
        INSTMGR_LOG("%s: operation %u of the logs or the checkpoint is past the id file's %u: ids go on from it\n",
                    __func__, known, id);
        id = known;
    }
    // Past every id the plane has had from this SDR: a route processor made
    // primary while the other is down holds none of the operations that the
    // other ran while this one was away, and the plane keeps what it holds
    // (deposited packages, stored replies) by operation id.
    if (plane_last > id && plane_last <= INT32_MAX) {
        INSTMGR_LOG("%s: the administration plane has had operation %u of this SDR, past this route processor's %u: "
                    "ids go on from it\n",
                    __func__, plane_last, id);
        id = plane_last;
    }
    ++id;
    // Written whole through a flushed temporary file: a torn id file would
    // refuse every later operation.
    std::string path = swd::root_path(INSTMGR_OP_ID_FILE);
    if (int e = swd::atomic_write_file(path, swd::format("%d", static_cast<int>(id)), INSTMGR_INSTDB_FILE_MODE);
        e != 0) {
        INSTMGR_LOG("ERROR! %s failed to open %s file for write: %d(%s)\n", __func__, path.c_str(), e,
                    std::strerror(e));
        return INSTMGR_RC_ERRNO(e);
    }
    if (uint64_t rc = swd::push_instdb_file("operation_id.txt", pushed, ctx); rc != 0)
        return rc;
    *op_id = id;
    return 0;
}
