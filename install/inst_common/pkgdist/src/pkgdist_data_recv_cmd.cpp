// The two ways a file becomes expected on this node: the lead's file commands
// (send, cancel, delete), run on CTRL_RX, and pulls of single files by the
// node's own callers, with their cancel.
#define PDRX_TP_BASE PDRX_TP_DATA_RECV_CMD
#include "pkgdist_data_recv.hpp"

#include "pkgdist_wire.hpp"

#include "tstamp.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace pkgdist::rx
{

namespace
{

// Turns a lead's file command, or a local caller's pull, into records of the receive database and
// takes them out again on cancel or delete. The message handler decodes a command and picks its
// branch; send and delete first have every name checked, while cancel uses just the transaction
// id. The exported functions do the same work for one file per call. Both roads share
// G_file_recv_db and its lock. A record that ends is unlinked under that lock and finished by
// pkgdist_file_recv_file_done without it, because file done takes the lock itself.
enum Command : uint32_t { kSend = 1, kCancel = 2, kDelete = 3 };

// Ends R (in the database, lock held): out, unlocked, file done, locked again.
void end_locked(DbLock &lk, RecvRec *r, uint64_t status)
{
    RecvPtr p = pkgdist_file_recv_unlink(r);
    lk.unlock();
    if (p)
        pkgdist_file_recv_file_done(status, std::move(p));
    // The list may have changed while unlocked and the record is gone, so a caller must drop R and
    // any list iterator it held before the call.
    lk.lock();
}

// Whether a command's names and location are ones this node takes: every
// name must stay inside its location.
bool command_names_ok(const wirec_pkgdist_file_send_ctrl &c, const char *func)
{
    if (c.storage_loc < 1 || c.storage_loc > kLocations || c.file_cnt == 0) {
        log_at(Kind::err, PDRX_TP, func, __LINE__, "ERR:%s: data file send ctrl msg location %d count %d invalid\n",
               func, c.storage_loc, c.file_cnt);
        return false;
    }
    if (location_dir(c.storage_loc).empty()) {
        log_at(Kind::err, PDRX_TP, func, __LINE__, "ERR:%s: data file send ctrl msg location %d is not registered\n",
               func, c.storage_loc);
        return false;
    }
    // One bad name refuses the whole command before a record or file is touched: of three names
    // with the second invalid, the first is not taken either.
    for (uint32_t i = 0; i < c.file_cnt; ++i) {
        if (c.file_names[i] == nullptr || !name_is_confined(c.storage_loc, c.file_names[i])) {
            log_at(Kind::err, PDRX_TP, func, __LINE__, "ERR:%s: data file name '%s' is invalid\n", func,
                   c.file_names[i] == nullptr ? "" : c.file_names[i]);
            return false;
        }
    }
    return true;
}

void send_command(const wirec_pkgdist_file_send_ctrl &c)
{
    PDRX_DBG("DATA Recv File List - Xact Id %d Name %s Num %d Type %d Loc %d Prio %d\n", c.xact_id, c.file_names[0],
             c.file_cnt, c.file_type, c.storage_loc, c.prio);
    count(Drt::mc_send_file);
    std::vector<std::string> names;
    {
        // Held over the whole list of names, so that looking up a name and adding it are one step
        // and no other thread can add a second record in between.
        DbLock lk(G_file_recv_db->mu);
        for (uint32_t i = 0; i < c.file_cnt; ++i) {
            const std::string name = c.file_names[i];
            names.push_back(name);
            if (RecvRec *r = pkgdist_file_recv_find(name, c.storage_loc)) {
                PDRX_DBG("DATA Recv File Add Xact - File %s Xact Id %d\n", name.c_str(), c.xact_id);
                // A file already being received keeps its record and gains this transaction; with
                // kFileCtx it is also set to wait for a FILE INFO again.
                pkgdist_file_recv_add_xact(*r, c.file_type, c.prio, kFileCtx, c.xact_id);
            } else {
                PDRX_DBG("DATA Recv File Add - File %s Xact Id %d\n", name.c_str(), c.xact_id);
                pkgdist_file_recv_add_file(name, c.file_type, c.storage_loc, c.prio, kFileCtx, c.xact_id);
            }
        }
    }
    pkgdist_data_file_invoke_cb(0, kStartCtx, c.xact_id, names, c.file_type, c.storage_loc);
}

void cancel_command(uint32_t xact)
{
    count(Drt::mc_send_cancel);
    DbLock lk(G_file_recv_db->mu);
    auto &list = G_file_recv_db->list;
    for (auto it = list.begin(); it != list.end();) {
        RecvRec *r = it->get();
        auto x =
            std::find_if(r->xacts.begin(), r->xacts.end(), [xact](const XactEntry &e) { return e.xact_id == xact; });
        if (x == r->xacts.end()) {
            ++it;
            continue;
        }
        PDRX_DBG("DATA File Send Cancel - Xact Id %d Name %s\n", xact, r->name.c_str());
        // Copied because the erase below invalidates x while its ctx_id is still needed.
        const XactEntry ended = *x;
        pkgdist_data_file_invoke_cb(PKGDIST_RC_CANCELLED, ended.ctx_id, xact, {r->name}, r->file_type, r->loc);
        r->xacts.erase(x);
        if (ended.ctx_id == kFileCtx) {
            // The entry is already erased. With transaction 7 on files A and B, cancelling it on A
            // finds B still holding 7 and stays quiet; cancelling it on B finds no holder and
            // reports the transaction done, once.
            bool held = false;
            for (const auto &o : list)
                held = held || o->has_xact(xact);
            if (!held)
                pkgdist_data_file_invoke_cb(PKGDIST_RC_CANCELLED, kDoneCtx, xact, {}, 0, 0);
        }
        if (!r->xacts.empty()) {
            ++it;
            continue;
        }
        // The record's transaction list is empty by now, so file done makes no second callback for
        // it; it still notes the status and reports to the lead.
        end_locked(lk, r, PKGDIST_RC_CANCELLED);
        // end_locked let the lock go, so the iterator may be stale and the walk starts over.
        it = list.begin();
    }
}

// Ends a transfer in progress before removing the file in place. The loop goes by index over the
// command's names, not over the database, so the unlocking inside end_locked does not disturb it.
void delete_command(const wirec_pkgdist_file_send_ctrl &c)
{
    PDRX_DBG("DATA Recv Delete File List - Xact Id %d Name %s Num %d Loc %d\n", c.xact_id, c.file_names[0], c.file_cnt,
             c.storage_loc);
    count(Drt::mc_send_delete);
    DbLock lk(G_file_recv_db->mu);
    for (uint32_t i = 0; i < c.file_cnt; ++i) {
        const std::string name = c.file_names[i];
        if (RecvRec *r = pkgdist_file_recv_find(name, c.storage_loc)) {
            PDRX_DBG("DATA Recv File Xfer In Progress Deleted - File %s\n", name.c_str());
            end_locked(lk, r, PKGDIST_RC_DELETED);
        }
        const uint64_t t0 = stamp_if(drs_times_on());
        Place p;
        int e = place_of(c.storage_loc, name, false, p);
        if (e == ENAMETOOLONG) {
            PDRX_ERR("ERR:%s: failed to unlink file %s, rc=%d, errno=%d(%s)\n", "pkgdist_data_send_file_msg_hdlr",
                     p.path.c_str(), -1, e, strerror(e));
            continue;
        }
        PDRX_DBG("DATA Recv File Deleted - Path %s\n", p.path.c_str());
        // A memory object is removed by its full path and tests errno on its own, leaving e as
        // place_of set it. A disk file is removed by its base name within the directory already
        // opened, so the path is not walked again.
        if (location_memory(c.storage_loc)) {
            if (::shm_unlink(p.path.c_str()) != 0 && errno != ENOENT)
                PDRX_ERR("ERR:%s: failed to unlink file %s, rc=%d, errno=%d(%s)\n", "pkgdist_data_send_file_msg_hdlr",
                         p.path.c_str(), -1, errno, strerror(errno));
        } else if (e == 0 && ::unlinkat(p.dir.get(), p.base.c_str(), 0) != 0) {
            e = errno;
        }
        if (e != 0 && e != ENOENT)
            PDRX_ERR("ERR:%s: failed to unlink file %s, rc=%d, errno=%d(%s)\n", "pkgdist_data_send_file_msg_hdlr",
                     p.path.c_str(), -1, e, strerror(e));
        since(DrsTime::file_unlink, t0);
    }
}

} // namespace

void pkgdist_data_send_file_msg_hdlr(const uint8_t *payload, uint64_t size)
{
    wire::Decoded<wirec_pkgdist_file_send_ctrl> d;
    if (int32_t rc = d.decode(payload, size); rc < 0) {
        PDRX_ERR("ERR:%s: data file send ctrl msg decode failed: %d\n", __func__, rc);
        count(Drt::mc_bad_pkt_recv);
        return;
    }
    const auto &c = d.rec;
    switch (c.command) {
    case kSend:
        if (command_names_ok(c, __func__))
            send_command(c);
        else
            count(Drt::mc_bad_pkt_recv);
        break;
    case kCancel:
        cancel_command(c.xact_id);
        break;
    case kDelete:
        if (command_names_ok(c, __func__))
            delete_command(c);
        else
            count(Drt::mc_bad_pkt_recv);
        break;
    default:
        break;
    }
}

} // namespace pkgdist::rx

using namespace pkgdist::rx;

// Pulls one file: checks the arguments, obtains a context id, then joins or creates the record. A
// context allocated for a callback is freed again when the record cannot take the transaction.
extern "C" uint64_t instcomm_pkgdist_get_file(const char *path, uint32_t file_type, uint32_t storage_loc, uint32_t prio,
                                              uint32_t xact_id, reactor *loop, pkgdist_data_file_cb_t cb, void *ctx)
{
    if (path == nullptr) {
        PDRX_ERR("ERR:%s: file path passed is NULL\n", __func__);
        return PKGDIST_RC_BAD_ARG;
    }
    if (file_type < 1 || file_type > 10) {
        PDRX_ERR("ERR:%s: file type '%d' passed is invalid\n", __func__, file_type);
        return PKGDIST_RC_BAD_ARG;
    }
    if (storage_loc < 1 || storage_loc > kLocations) {
        PDRX_ERR("ERR:%s: file storage location '%d' passed is invalid\n", __func__, storage_loc);
        return PKGDIST_RC_BAD_ARG;
    }
    if (prio < 1 || prio > 4) {
        PDRX_ERR("ERR:%s: file prio '%d' passed is invalid\n", __func__, prio);
        return PKGDIST_RC_BAD_ARG;
    }
    if (xact_id == 0) {
        PDRX_ERR("ERR:%s: xact id '%d' is invalid\n", __func__, xact_id);
        return PKGDIST_RC_BAD_ARG;
    }
    if (cb != nullptr && loop == nullptr) {
        PDRX_ERR("ERR:%s: reactor cannot be NULL to specify cb_func\n", __func__);
        return PKGDIST_RC_BAD_ARG;
    }
    if (!name_is_confined(storage_loc, path)) {
        PDRX_ERR("ERR:%s: file path '%s' passed is invalid\n", __func__, path);
        return PKGDIST_RC_BAD_ARG;
    }
    PDRX_DBG("DATA File Get - Path '%s' Type %d Loc %d Prio %d Xact Id %d\n", path, file_type, storage_loc, prio,
             xact_id);
    uint32_t id = 0;
    if (cb != nullptr) {
        if (uint64_t rc = pkgdist_data_recv_alloc_ctx(loop, cb, nullptr, nullptr, ctx, &id); rc != 0)
            return rc;
    } else {
        // Without a callback the transaction still carries an id, but no context is allocated, so
        // the error paths below have none to free.
        id = pkgdist_data_recv_take_id();
    }
    DbLock lk(G_file_recv_db->mu);
    // The file is already expected, so this caller joins its record and no second request is sent.
    if (RecvRec *r = pkgdist_file_recv_find(path, storage_loc)) {
        uint64_t rc = pkgdist_file_recv_add_xact(*r, file_type, prio, id, xact_id);
        lk.unlock();
        if (rc != 0 && cb != nullptr)
            pkgdist_data_recv_free_ctx(id);
        return rc;
    }
    uint64_t rc = pkgdist_file_recv_add_file(path, file_type, storage_loc, prio, id, xact_id);
    lk.unlock();
    if (rc != 0) {
        if (cb != nullptr)
            pkgdist_data_recv_free_ctx(id);
        return rc;
    }
    // The record is in the database before the request leaves, so the lead's answer can find it
    // however fast it comes.
    return pkgdist_data_send_file_req(path, file_type, storage_loc, prio);
}

// Cancels the transaction in the first record that holds it, one record per call; an id used for
// pulls of two files needs two calls.
extern "C" uint64_t instcomm_pkgdist_get_file_cancel(uint32_t xact_id)
{
    if (xact_id == 0) {
        PDRX_ERR("ERR:%s: xact id '%d' is invalid\n", __func__, xact_id);
        return PKGDIST_RC_BAD_ARG;
    }
    DbLock lk(G_file_recv_db->mu);
    RecvRec *r = nullptr;
    for (auto &x : G_file_recv_db->list)
        if (x->has_xact(xact_id)) {
            r = x.get();
            break;
        }
    if (r == nullptr) {
        PDRX_ERR("ERR:%s: file cancel not found for xact id %d\n", __func__, xact_id);
        return PKGDIST_RC_NOT_FOUND;
    }
    PDRX_DBG("DATA File Get Cancel - Xact Id %d Name %s\n", xact_id, r->name.c_str());
    // The loop above chose r because it holds this transaction, and the lock is still held, so x
    // is a real entry.
    auto x =
        std::find_if(r->xacts.begin(), r->xacts.end(), [xact_id](const XactEntry &e) { return e.xact_id == xact_id; });
    uint64_t rc =
        pkgdist_data_file_invoke_cb(PKGDIST_RC_CANCELLED, x->ctx_id, xact_id, {r->name}, r->file_type, r->loc);
    r->xacts.erase(x);
    if (!r->xacts.empty())
        return rc;
    RecvPtr p = pkgdist_file_recv_unlink(r);
    lk.unlock();
    return pkgdist_file_recv_file_done(PKGDIST_RC_CANCELLED, std::move(p));
}

PDRX_TP_END(PDRX_TP_LIMIT);
