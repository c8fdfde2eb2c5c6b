// Completion of the file commands: when the control channel has finished
// with a send, cancel or delete command it calls one of these on CTRL_RX.
// A send's files start to be served to the nodes that took it; a cancel stops
// serving the files only the cancelled send wanted; a delete stops serving
// the deleted files and removes the lead's own copies. Every caller with a
// callback gets a status, also when its transaction ended another way.
#define PDTX_TP_BASE 1500
#include "pkgdist_data_send.hpp"

#include "tstamp.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace pkgdist::tx
{

namespace
{

// The command holder: the transaction id, freed on every path.
uint32_t take_holder(void *holder)
{
    std::unique_ptr<uint32_t> h(static_cast<uint32_t *>(holder));
    return *h;
}

std::unique_ptr<XactRec> unlink_xact(DbLock &lk, std::list<std::unique_ptr<XactRec>>::iterator it)
{
    (void)lk;
    count(Dss::send_remove);
    std::unique_ptr<XactRec> r = std::move(*it);
    G_data_send_file_db->list.erase(it);
    return r;
}

// A copy of a report for a caller; false when it cannot be made.
bool copy_report(const pkgdist_node_status *nodes, uint32_t count_, std::vector<pkgdist_node_status> &out)
{
    try {
        out.assign(nodes, nodes + count_);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Serves one name of a send to the nodes that took it. False when its file
// record could not be made.
bool serve_file(const XactRec &x, const std::string &path, const std::vector<pkgdist_node_status> &report)
{
    DbLock db(G_file_send_db->mu);
    FilePtr f = find_file_by_path(path, x.loc);
    const bool existed = f != nullptr;
    if (existed) {
        PDTX_DBG("DATA Send File Add Xact - File %s Id %d Xact Id %d\n", path.c_str(), f->file_id, x.xact_id);
        if (pkgdist_file_send_add_xact(*f, x.xact_id, x.file_type, x.prio) != 0)
            return false;
    }
    for (const auto &n : report) {
        if (n.status != 0)
            continue;
        if (f) {
            if (pkgdist_file_send_add_nodeid(*f, n.node_ip, 0) != 0)
                return false;
            continue;
        }
        const uint32_t id = take_file_id();
        PDTX_DBG("DATA Send File Add - File %s Id %d Xact Id %d\n", path.c_str(), id, x.xact_id);
        if (pkgdist_file_send_add_file(id, x.xact_id, path, x.file_type, x.loc, x.prio, n.node_ip, 0, f) != 0)
            return false;
    }
    db.unlock();
    if (existed)
        pkgdist_file_queue_remove(f, false);
    pkgdist_file_queue_send_info(f, true);
    return true;
}

// Takes a file that left the database off every queue and releases it with
// the database lock held.
void drop_file(FilePtr f)
{
    pkgdist_file_queue_remove(f, true);
    DbLock db(G_file_send_db->mu);
    f.reset();
}

} // namespace

void pkgdist_data_send_file_msg_cb(uint64_t, void *holder, pkgdist_node_status *nodes, uint32_t count_)
{
    const uint32_t xact_id = take_holder(holder);
    DbLock lk(G_data_send_file_db->mu);
    auto it = find_xact(xact_id);
    if (it == G_data_send_file_db->list.end())
        return;
    XactRec &x = **it;
    try {
        x.nodes.assign(nodes, nodes + count_);
        x.files_done.assign(count_, 0);
    } catch (const std::bad_alloc &) {
        PDTX_ERR("ERR:%s: malloc() %zu bytes for DATA_SEND_DB_NODE_ARRAY failed\n", __func__,
                 count_ * sizeof(pkgdist_node_status));
        // Ended at once, so that its caller is not left waiting.
        std::unique_ptr<XactRec> gone = unlink_xact(lk, it);
        lk.unlock();
        if (gone->report)
            pkgdist_data_send_status_invoke_cb(xact_id, 0, PKGDIST_RC_NOMEM, {});
        return;
    }
    x.reported = true;
    x.nodes_done = 0;
    const auto path_count = static_cast<uint32_t>(x.paths.size());
    for (uint32_t i = 0; i < count_; ++i)
        if (x.nodes[i].status != 0) {
            x.files_done[i] = path_count;
            ++x.nodes_done;
        }
    if (x.nodes_done == x.nodes.size()) {
        PDTX_EVT("DATA Send File Failed - Xact Id %d Num Files %d Status %lx\n", xact_id, static_cast<int>(path_count),
                 static_cast<unsigned long>(PKGDIST_RC_XACT_FAILED));
        std::unique_ptr<XactRec> gone = unlink_xact(lk, it);
        lk.unlock();
        if (gone->report)
            pkgdist_data_send_status_invoke_cb(xact_id, 0, PKGDIST_RC_XACT_FAILED, std::move(gone->nodes));
        return;
    }
    // The record stays in the database; what is needed of it is copied.
    XactRec copy;
    copy.xact_id = x.xact_id;
    copy.loc = x.loc;
    copy.file_type = x.file_type;
    copy.prio = x.prio;
    std::vector<std::string> paths;
    std::vector<pkgdist_node_status> report;
    try {
        paths = x.paths;
        report = x.nodes;
    } catch (const std::bad_alloc &) {
        paths.clear();
    }
    lk.unlock();
    size_t handled = 0;
    for (; handled < paths.size(); ++handled)
        if (!serve_file(copy, paths[handled], report))
            break;
    // Files that could not be served count as finished with the failure on
    // every node that took the command, so the transaction still completes.
    for (size_t k = handled; k < path_count; ++k)
        for (const auto &n : report)
            if (n.status == 0)
                pkgdist_data_send_file_done_update(xact_id, n.node_ip, PKGDIST_RC_NOMEM);
}

void pkgdist_data_send_file_cancel_cb(uint64_t status, void *holder, pkgdist_node_status *nodes, uint32_t count_)
{
    const uint32_t xact_id = take_holder(holder);
    std::unique_ptr<XactRec> x;
    {
        DbLock lk(G_data_send_file_db->mu);
        auto it = find_xact(xact_id);
        if (it != G_data_send_file_db->list.end()) {
            PDTX_EVT("DATA Send File Cancel Complete - Xact Id %d Status %lx\n", xact_id,
                     static_cast<unsigned long>(status));
            x = unlink_xact(lk, it);
        }
    }
    if (!x) {
        // The send ended before its cancel completed: the cancel's caller
        // learns that there was nothing left to cancel.
        if (pkgdist_data_send_has_ctx(xact_id, 1))
            pkgdist_data_send_status_invoke_cb(xact_id, 1, PKGDIST_RC_NOT_FOUND, {});
        return;
    }
    DbLock db(G_file_send_db->mu);
    auto &l = G_file_send_db->list;
    for (auto it = l.begin(); it != l.end();) {
        FilePtr f = *it;
        for (auto t = f->xacts.begin(); t != f->xacts.end(); ++t)
            if (*t == xact_id) {
                f->xacts.erase(t);
                break;
            }
        if (!f->xacts.empty()) {
            ++it;
            continue;
        }
        PDTX_EVT("DATA Send File Cancel - removing File %s Id %d\n", f->path.c_str(), f->file_id);
        count(Dss::file_remove);
        unlink_file(f);
        db.unlock();
        drop_file(std::move(f));
        db.lock();
        it = l.begin();
    }
    db.unlock();
    if (x->report)
        pkgdist_data_send_status_invoke_cb(xact_id, 0, PKGDIST_RC_CANCELLED, std::move(x->nodes));
    if (x->cancel_pending) {
        std::vector<pkgdist_node_status> rep;
        if (!copy_report(nodes, count_, rep))
            PDTX_ERR("ERR:%s: malloc() %zu bytes for DATA_CANCEL_NODE_ARRAY failed\n", __func__,
                     count_ * sizeof(pkgdist_node_status));
        else
            pkgdist_data_send_status_invoke_cb(xact_id, 1, status, std::move(rep));
    }
}

void pkgdist_data_send_file_delete_cb(uint64_t status, void *holder, pkgdist_node_status *nodes, uint32_t count_)
{
    const uint32_t xact_id = take_holder(holder);
    std::unique_ptr<XactRec> x;
    {
        DbLock lk(G_data_send_file_db->mu);
        auto it = find_xact(xact_id);
        if (it == G_data_send_file_db->list.end())
            return;
        PDTX_EVT("DATA Send File Delete Ack Complete - Xact Id %d Status %lx\n", xact_id,
                 static_cast<unsigned long>(status));
        x = unlink_xact(lk, it);
    }
    const std::string dir = repository(x->loc);
    DbLock db(G_file_send_db->mu);
    for (const auto &name : x->paths) {
        if (FilePtr f = find_file_by_path(name, x->loc)) {
            PDTX_EVT("DATA Send Done due to File Deleted - removing File %s Id %d\n", f->path.c_str(), f->file_id);
            count(Dss::file_remove);
            unlink_file(f);
            std::vector<uint32_t> waiting;
            for (const auto &n : f->nodes)
                if (!node_finished(n.state))
                    waiting.push_back(n.ip);
            const std::vector<uint32_t> xacts = f->xacts;
            db.unlock();
            for (uint32_t ip : waiting)
                for (uint32_t t : xacts)
                    if (t != 0)
                        pkgdist_data_send_file_done_update(t, ip, PKGDIST_RC_DELETED);
            drop_file(std::move(f));
            db.lock();
        }
        // The lead's own copy. A path that does not fit is never cut short
        // (another file would go), and a name that leaves the location is
        // not followed: an absolute name or one that climbs out is refused
        // also for a location whose directory was never set (whose names
        // are relative to the working directory).
        const std::string path = dir + name;
        if (path.size() >= kPathMax || !name_is_confined(name)) {
            const int e = path.size() >= kPathMax ? ENAMETOOLONG : EACCES;
            PDTX_ERR("ERR:%s: failed to unlink file %s, rc=%d, errno=%d(%s)\n", __func__, path.c_str(), -1, e,
                     strerror(e));
            continue;
        }
        PDTX_EVT("DATA Send File Deleted - Path %s\n", path.c_str());
        const uint64_t t0 = tstamp_get_stamp_fast();
        int rc = ::unlink(path.c_str());
        if (rc != 0 && errno != ENOENT)
            PDTX_ERR("ERR:%s: failed to unlink file %s, rc=%d, errno=%d(%s)\n", __func__, path.c_str(), rc, errno,
                     strerror(errno));
        if (dss_times_on())
            record(DssTime::file_unlink, tstamp_get_stamp_fast() - t0);
    }
    db.unlock();
    if (x->report) {
        std::vector<pkgdist_node_status> rep;
        if (!copy_report(nodes, count_, rep))
            PDTX_ERR("ERR:%s: malloc() %zu bytes for DATA_DELETE_NODE_ARRAY failed\n", __func__,
                     count_ * sizeof(pkgdist_node_status));
        else
            pkgdist_data_send_status_invoke_cb(xact_id, 0, status, std::move(rep));
    }
}

} // namespace pkgdist::tx
