// The operation ids: the id file read and the next id written and pushed to
// the other route processors. Apart from the log, since the parts the log
// reports to (the data managers' request status) read the current id too.
#include "core/instmgr_log.h"

#include "core/instmgr_daemon.h"
#include "core/ports.h"
#include "noderoot.h"
#include "swd/files.hpp"
#include "swd/format.hpp"

#include <algorithm>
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

// An id file holds one number: read without following a link or waiting on
// a FIFO, and only from a regular file of root or of the daemon's user, so
// that what another user put at its place neither chooses the next id nor
// holds the daemon.
constexpr size_t k_id_file_max = 64;

} // namespace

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
    int id = 0;
    if (std::sscanf(text.c_str(), "%d", &id) != 1) {
        INSTMGR_LOG("ERROR! %s failed to read operation id from %s\n", __func__, path.c_str());
        return INSTMGR_RC_FAILED;
    }
    *op_id = static_cast<uint32_t>(id);
    return 0;
}

extern "C" uint64_t instmgr_update_operation_id(uint32_t *op_id)
{
    return swd::update_operation_id(op_id, nullptr, nullptr);
}

uint64_t swd::update_operation_id(uint32_t *op_id, instcomm_rp_sync_push_cb_t pushed, void *ctx)
{
    uint32_t id = 0;
    if (uint64_t rc = instmgr_get_current_operation_id(&id); rc != 0)
        return rc;
    if (uint32_t logged = swd::highest_logged_op_id(); logged > id) {
        INSTMGR_LOG("%s: operation log %u is past the id file's %u: ids go on from it\n", __func__, logged, id);
        id = logged;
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
