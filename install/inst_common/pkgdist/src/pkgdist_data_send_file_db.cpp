// The lead's transaction database (what each send or delete asked for and
// how far each node is through it) and the file send database (one record
// per file being served, shared by every transaction and pull naming it).
#define PDTX_TP_BASE 1100
#include "pkgdist_data_send.hpp"

#include <new>

namespace pkgdist::tx
{

// Both databases carry their own mutex. The add and find functions below take no lock, so their
// caller must hold it; pkgdist_data_send_file_remove and pkgdist_data_send_file_done_update lock
// for themselves and must be called without it.
Immortal<XactDb> G_data_send_file_db;
Immortal<FileDb> G_file_send_db;

// Linear search in order of addition; if an id was added twice the older record is found. The
// iterator is good only while the database stays locked.
std::list<std::unique_ptr<XactRec>>::iterator find_xact(uint32_t xact_id)
{
    auto &l = G_data_send_file_db->list;
    for (auto it = l.begin(); it != l.end(); ++it)
        if ((*it)->xact_id == xact_id)
            return it;
    return l.end();
}

// Copies the request into a new record. An id already present is not noticed. A failed allocation
// at any step frees the partial record and leaves the list as it was.
uint64_t pkgdist_data_send_file_add(uint32_t xact_id, char **paths, uint32_t path_count, uint32_t loc,
                                    uint32_t file_type, uint32_t prio, uint32_t card_class, const uint32_t *dests,
                                    uint32_t dest_count, bool report)
{
    try {
        auto r = std::make_unique<XactRec>();
        r->xact_id = xact_id;
        r->paths.assign(paths, paths + path_count);
        r->loc = loc;
        r->file_type = file_type;
        r->prio = prio;
        r->card_class = card_class;
        // Only class 4 keeps the destination list; for other classes dests and dest_count are not
        // looked at.
        if (card_class == 4)
            r->dests.assign(dests, dests + dest_count);
        r->report = report;
        G_data_send_file_db->list.push_back(std::move(r));
    } catch (const std::bad_alloc &) {
        PDTX_ERR("ERR:%s: malloc() %zu bytes for DATA_SEND_FILE_DB failed\n", __func__, sizeof(XactRec));
        return PKGDIST_RC_NOMEM;
    }
    count(Dss::send_add);
    return 0;
}

void pkgdist_data_send_file_remove(uint32_t xact_id)
{
    // Declared before the lock so that it is destroyed after it: the record is freed with the
    // mutex already released.
    std::unique_ptr<XactRec> gone;
    DbLock lk(G_data_send_file_db->mu);
    auto it = find_xact(xact_id);
    if (it == G_data_send_file_db->list.end())
        return;
    count(Dss::send_remove);
    gone = std::move(*it);
    G_data_send_file_db->list.erase(it);
}

// Books one file's result for one node and, once each node has reported for each path, takes the
// record out and calls back. Reports for an unknown transaction, or one whose `reported` is not
// yet set, are dropped.
void pkgdist_data_send_file_done_update(uint32_t xact_id, uint32_t node_ip, uint64_t status)
{
    DbLock lk(G_data_send_file_db->mu);
    auto it = find_xact(xact_id);
    if (it == G_data_send_file_db->list.end() || !(*it)->reported)
        return;
    XactRec &r = **it;
    for (size_t i = 0; i < r.nodes.size(); ++i) {
        if (r.nodes[i].node_ip != node_ip)
            continue;
        // The first error of a node stays; a later success or another error does not replace it.
        // With 3 paths, files_done goes 1, 2, 3 and the third report raises nodes_done; a fourth
        // changes neither counter.
        if (r.nodes[i].status == 0)
            r.nodes[i].status = status;
        // A node counts once per file; more reports than files are ignored.
        if (r.files_done[i] < r.paths.size() && ++r.files_done[i] == r.paths.size())
            ++r.nodes_done;
    }
    if (r.nodes_done != r.nodes.size())
        return;
    uint64_t st = 0;
    for (const auto &n : r.nodes)
        if (n.status != 0) {
            st = n.status;
            break;
        }
    if (st != 0 && PKGDIST_RC_CODE(st) == PKGDIST_RC_CODE(PKGDIST_RC_CANCELLED))
        return; // the cancel's completion ends it
    // The callback gets one general failure code; the cause per node travels in the nodes vector.
    if (st != 0)
        st = PKGDIST_RC_XACT_FAILED;
    PDTX_EVT("DATA Send File List Complete - Xact Id %d Num Files %d Status %lx\n", r.xact_id,
             static_cast<int>(r.paths.size()), static_cast<unsigned long>(st));
    count(Dss::send_remove);
    // Taken out of the list before the mutex is released, so a late report can't find the record
    // and complete it twice. The callback then runs without the lock.
    std::unique_ptr<XactRec> done = std::move(*it);
    G_data_send_file_db->list.erase(it);
    lk.unlock();
    if (done->report)
        pkgdist_data_send_status_invoke_cb(done->xact_id, 0, st, std::move(done->nodes));
}

// A loc of 0 matches any location, and the first record with that path wins.
FilePtr find_file_by_path(const std::string &path, uint32_t loc)
{
    for (const auto &f : G_file_send_db->list)
        if (f->path == path && (loc == 0 || f->loc == loc))
            return f;
    return nullptr;
}

FilePtr find_file_by_id(uint32_t file_id)
{
    for (const auto &f : G_file_send_db->list)
        if (f->file_id == file_id)
            return f;
    return nullptr;
}

// Hands out `next` and advances it: 10 gives 10 and leaves 11, while 0xFFFFFFFF is still handed
// out and leaves 10.
uint32_t take_file_id()
{
    uint32_t &next = G_file_send_db->next;
    uint32_t id = next;
    next = (id < 9 || id == 0xFFFFFFFFu) ? 10 : id + 1;
    return id;
}

// `out` is set only on success. A node that arrives with an error starts as ENDED, so no
// announcement or pass takes it up.
uint64_t pkgdist_file_send_add_file(uint32_t file_id, uint32_t xact_id, const std::string &path, uint32_t file_type,
                                    uint32_t loc, uint32_t prio, uint32_t node_ip, uint64_t node_status, FilePtr &out)
{
    try {
        auto f = std::make_shared<FileRec>();
        f->file_id = file_id;
        f->xacts.push_back(xact_id);
        f->path = path;
        f->file_type = file_type;
        f->loc = loc;
        f->prio = prio;
        f->nodes.push_back(FileNode{node_ip, node_status != 0 ? PKGDIST_NODE_ENDED : PKGDIST_NODE_NEW, node_status});
        G_file_send_db->list.push_back(f);
        out = std::move(f);
    } catch (const std::bad_alloc &) {
        PDTX_ERR("ERR:%s: malloc() %zu bytes for FILE_SEND_DB failed\n", __func__, sizeof(FileRec));
        return PKGDIST_RC_NOMEM;
    }
    count(Dss::file_add);
    return 0;
}

// A node already listed is reset rather than added twice, so one that asks again starts over.
uint64_t pkgdist_file_send_add_nodeid(FileRec &f, uint32_t node_ip, uint64_t status)
{
    FileNode *n = nullptr;
    for (auto &e : f.nodes)
        if (e.ip == node_ip)
            n = &e;
    if (n == nullptr) {
        try {
            n = &f.nodes.emplace_back(FileNode{node_ip, 0, 0});
        } catch (const std::bad_alloc &) {
            PDTX_ERR("ERR:%s: realloc() file send node state array %zu bytes failed\n", __func__,
                     (f.nodes.size() + 1) * sizeof(FileNode));
            return PKGDIST_RC_NOMEM;
        }
        count(Dss::node_add);
    }
    n->status = status;
    // In a file not yet examined the node waits as NEW until do_send_info has the result;
    // otherwise it is due for the next FILE INFO.
    n->state = status != 0                   ? PKGDIST_NODE_ENDED
               : f.state == PKGDIST_FILE_NEW ? PKGDIST_NODE_NEW
                                             : PKGDIST_NODE_INFO_DUE;
    return 0;
}

uint64_t pkgdist_file_send_add_xact(FileRec &f, uint32_t xact_id, uint32_t file_type, uint32_t prio)
{
    try {
        f.xacts.push_back(xact_id);
    } catch (const std::bad_alloc &) {
        PDTX_ERR("ERR:%s: realloc() file send xact list %zu bytes failed\n", __func__,
                 (f.xacts.size() + 1) * sizeof(uint32_t));
        return PKGDIST_RC_NOMEM;
    }
    count(Dss::xaxt_add);
    if (file_type == 6)
        f.file_type = 6;
    // A lower number is more urgent; the file takes the most urgent priority of its transactions.
    if (prio < f.prio)
        f.prio = prio;
    // Back to NEW makes the next do_send_info examine the file again; until then do_send_segment
    // sends nothing of it.
    f.state = PKGDIST_FILE_NEW;
    return 0;
}

void unlink_file(const FilePtr &f)
{
    // Queue entries may still hold the record, so it can outlive its place in the list; the flag
    // tells the DATA_FILE thread to skip it.
    f->unlinked = true;
    G_file_send_db->list.remove(f);
}

} // namespace pkgdist::tx
