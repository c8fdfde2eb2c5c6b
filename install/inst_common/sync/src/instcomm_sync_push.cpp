// Pushes of files from the lead to the other route processors, and the
// all-storage file lists of the node install agent.
#include "instcomm_sync_internal.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace rpsync
{
namespace
{

// Pushes files to the other route processors through package distribution and reports completion
// to the caller's callback. One push wraps that callback and its context in a ClInfo; push_cb logs
// the result, passes it on and frees the wrapper. The all-storage functions collect file names per
// storage type, free them, or send one push for each type that has names. Those pushes share one
// SyncCtx, where instcomm_rpsync_all_storage_files_send_cb merges their statuses and counts them
// down, so a client callback hears once, after the last.
constexpr uint32_t CL_INFO_MAGIC = 0x8f3e2c74;
constexpr uint32_t RP_CARD_CLASS = 12;
constexpr uint32_t PUSH_FILE_TYPE = 5;
constexpr uint8_t MAX_NAMES_PER_TYPE = 255;

// The caller's completion of one push, handed through the distribution.
struct ClInfo {
    uint32_t magic_nb = CL_INFO_MAGIC;
    instcomm_rp_sync_push_cb_t cb = nullptr;
    void *ctx = nullptr;
};

// One all-storage push: its pushes still outstanding and their statuses.
struct SyncCtx {
    void *client_ctx = nullptr;
    uint32_t storage_location_cnt = 0;
    instcomm_rp_sync_push_cb_t client_cb = nullptr;
    uint64_t status = 0;
};

void call_client(const char *func, instcomm_rp_sync_push_cb_t cb, uint64_t status, uint32_t value, uint32_t xact,
                 void *ctx, pkgdist_node_status *nodes, uint32_t count)
{
    if (cb == nullptr) {
        RPS_LOG("%s: Client callback is not supplied\n", func);
        return;
    }
    RPS_LOG("%s: Calling client callback : %p\n", func, reinterpret_cast<void *>(cb));
    cb(status, value, xact, ctx, nodes, count);
}

// Runs when the distribution finishes a push started with a ClInfo, and from then on owns that
// ClInfo. A successful start in instcomm_rp_sync_push_files therefore must not free it.
void push_cb(uint64_t status, uint32_t value, uint32_t xact_id, void *ctx, pkgdist_node_status *nodes, uint32_t count)
{
    static const char *const func = "instcomm_rp_sync_push_cb";
    for (uint32_t i = 0; i < count && nodes != nullptr; i++) {
        if (nodes[i].status == 0)
            continue;
        uint32_t ip = nodes[i].node_ip;
        // The highest byte of node_ip is printed first, so a value starting with 0x0a begins with
        // 10.
        RPS_ERR("RP Sync PUSH: %d.%d.%d.%d got error 0x%lx\n", static_cast<int>(ip >> 24),
                static_cast<int>((ip >> 16) & 0xff), static_cast<int>((ip >> 8) & 0xff), static_cast<int>(ip & 0xff),
                static_cast<unsigned long>(nodes[i].status));
    }
    if (status == 0)
        RPS_LOG("Push xact_id=%d to %d RPs successful\n", static_cast<int>(xact_id), static_cast<int>(count));
    else
        RPS_ERR("Push xact_id=%d to %d RPs failed, status=0x%lx\n", static_cast<int>(xact_id), static_cast<int>(count),
                static_cast<unsigned long>(status));
    auto *info = static_cast<ClInfo *>(ctx);
    if (info == nullptr) {
        RPS_ERR("ERROR: %s: cl_info is NULL\n", func);
        return;
    }
    // The cast from void * checks nothing, so the magic number is compared before cb is called
    // through this block.
    if (info->magic_nb != CL_INFO_MAGIC) {
        RPS_ERR("ERROR: %s: Client callback data issue, cl_info:%p, cl_info->magic_nb:%u\n ", func,
                static_cast<void *>(info), info->magic_nb);
        return;
    }
    // The client gets its own context back, not the ClInfo, which is freed only after its fields
    // have been read for the call.
    call_client(func, info->cb, status, value, xact_id, info->ctx, nodes, count);
    delete info;
}

} // namespace
} // namespace rpsync

extern "C" PEERSYNC_API uint64_t instcomm_rp_sync_push_files(char **names, uint32_t n, uint32_t type, uint32_t prio,
                                                             uint32_t xact_id, instcomm_rp_sync_push_cb_t cb, void *ctx)
{
    using namespace rpsync;
    State &s = st();
    if (!s.initialised) {
        RPS_ERR("Error, cannot push files because libpeersync library has not been initialized\n");
        return RC_NOT_INIT;
    }
    // Here the callback runs before the function returns, with status 0 and no node list, so a
    // caller must have its context ready beforehand. The test precedes the argument check, so an
    // empty list succeeds too.
    if (s.non_modular) {
        call_client(__func__, cb, 0, 5, xact_id, ctx, nullptr, 0);
        return 0;
    }
    // Must stay ahead of the lines below: they read names[0] and index s.repo by type.
    if (!valid_loc(type) || names == nullptr || n == 0)
        return 0x40101278ca100803ULL;
    if (xact_id == 0)
        xact_id = next_xact(s.push_xact);
    if (n == 1)
        RPS_LOG("Pushing %s with xact_id=%d, repository[%d] is dirty\n", names[0], static_cast<int>(xact_id),
                static_cast<int>(type));
    else
        RPS_LOG("Pushing %d files with xact_id=%d, repository[%d] is dirty\n", static_cast<int>(n),
                static_cast<int>(xact_id), static_cast<int>(type));
    // Marked before the send starts, and left marked when the send fails to start.
    s.repo[type].dirty = 1;
    s.repo[type].card_class = RP_CARD_CLASS;

    pkgdist_data_status_cb_t done = push_cb;
    void *done_ctx = new (std::nothrow) ClInfo{CL_INFO_MAGIC, cb, ctx};
    // Without memory for the wrapper the push still goes ahead: the distribution then calls the
    // client directly, and push_cb's logging is skipped.
    if (done_ctx == nullptr) {
        RPS_ERR("Error allocating %zd bytes for storing client info during push\n", sizeof(ClInfo));
        done = cb;
        done_ctx = ctx;
    }
    const uint64_t rc = instcomm_pkgdist_data_send_file(names, n, type, PUSH_FILE_TYPE, prio, xact_id, RP_CARD_CLASS,
                                                        nullptr, 0, s.loop, done, done_ctx);
    if (rc != 0) {
        RPS_ERR("Error, failed to initiate PUSH for RP sync, rc=0x%lx\n", static_cast<unsigned long>(rc));
        // Only a wrapper made here is freed. In the fallback above, done_ctx is the caller's own
        // pointer.
        if (done == push_cb)
            delete static_cast<ClInfo *>(done_ctx);
    }
    return rc;
}

extern "C" PEERSYNC_API int32_t instcomm_rpsync_allstoragefilelist_add_file(const char *file_name, uint32_t type,
                                                                            inst_storage_filelist *list)
{
    if (file_name == nullptr || list == nullptr) {
        RPS_ERR("Error: %s: Input parameters are invalid file_name=%p storage_filelist=%p\n", __func__,
                static_cast<const void *>(file_name), static_cast<void *>(list));
        return -1;
    }
    if (!rpsync::valid_loc(type)) {
        RPS_ERR("Error: %s: storage location type %u is out of range\n", __func__, type);
        return -1;
    }
    // The 255th name is still accepted, since the count is then 254; the next one is refused.
    if (list->count[type] == rpsync::MAX_NAMES_PER_TYPE) {
        RPS_ERR("Error: %s: storage location type %u already holds %u files\n", __func__, type,
                static_cast<unsigned>(rpsync::MAX_NAMES_PER_TYPE));
        return -1;
    }
    // Grows by one slot per name: with 3 names held, room for 4 pointers is requested. The first
    // add relies on files[type] being null, which makes realloc act as malloc.
    auto **grown = static_cast<char **>(realloc(list->files[type], (list->count[type] + 1u) * sizeof(char *)));
    if (grown == nullptr) {
        RPS_ERR("Error: Mem [Re]allocation failure\n");
        return -1;
    }
    // Stored before strdup can fail, because realloc may have moved the array and released the old
    // block.
    list->files[type] = grown;
    grown[list->count[type]] = strdup(file_name);
    if (grown[list->count[type]] == nullptr) {
        RPS_ERR("Error: Mem strdup failure\n");
        return -1;
    }
    // Counted only once the copy exists, so a failed strdup leaves the new slot outside the range
    // that the free and push functions read.
    list->count[type]++;
    return 0;
}

extern "C" PEERSYNC_API void instcomm_rpsync_allstoragefilelist_free(inst_storage_filelist *list)
{
    if (list == nullptr)
        return;
    // Storage types count from 1, so slot 0 is not visited. The list structure itself stays with
    // the caller, and the reset pointers and counts let it be filled again.
    for (uint32_t t = 1; t <= INST_SYNC_LOC_MAX; t++) {
        for (uint32_t i = 0; i < list->count[t]; i++)
            free(list->files[t][i]);
        free(list->files[t]);
        list->files[t] = nullptr;
        list->count[t] = 0;
    }
}

extern "C" PEERSYNC_API int32_t instcomm_rpsync_allstoragefilelist_push_files(inst_storage_filelist *list,
                                                                              uint32_t prio, void *,
                                                                              instcomm_rp_sync_push_cb_t client_cb)
{
    if (list == nullptr) {
        RPS_ERR("Error: %s Invalid input parameter storage_filelist=%p", __func__, static_cast<void *>(list));
        return -1;
    }
    auto *ctx = new (std::nothrow) rpsync::SyncCtx{};
    if (ctx == nullptr) {
        RPS_ERR("Mem Calloc Failure\n");
        return -1;
    }
    ctx->client_cb = client_cb;
    uint32_t types = 0;
    for (uint32_t t = 1; t <= INST_SYNC_LOC_MAX; t++)
        if (list->count[t] != 0)
            types++;
    // An empty list is a success, but the client callback is not called for it.
    if (types == 0) {
        delete ctx;
        return 0;
    }
    // The full total is set before the first push, because a push may complete inside its own
    // call. Counting up one by one would let the first completion reach zero and free ctx while
    // later pushes still need it.
    ctx->storage_location_cnt = types;
    uint32_t started = 0;
    for (uint32_t t = 1; t <= INST_SYNC_LOC_MAX; t++) {
        if (list->count[t] == 0)
            continue;
        // Transaction id 0 makes each push draw its own number, and priority 0 is replaced by 2.
        uint64_t rc = instcomm_rp_sync_push_files(list->files[t], list->count[t], t, prio != 0 ? prio : 2, 0,
                                                  instcomm_rpsync_all_storage_files_send_cb, ctx);
        if (rc != 0) {
            RPS_ERR("Failed to initiate rp_sync push files\n");
            // The pushes already started complete on their own: the client
            // hears once, after the last of them, with this failure in the
            // status. Without any, no completion will ever come.
            if (started == 0) {
                delete ctx;
            } else {
                // Takes off the failed push and those never tried. With 3 types and a failure on
                // the second, started is 1, so 2 are removed and the count matches the one push
                // that did start.
                ctx->storage_location_cnt -= types - started;
                ctx->status |= rc;
            }
            return static_cast<int32_t>(rc);
        }
        started++;
    }
    return 0;
}

extern "C" PEERSYNC_API void instcomm_rpsync_all_storage_files_send_cb(uint64_t status, uint32_t value, uint32_t,
                                                                       void *ctx, pkgdist_node_status *, uint32_t)
{
    auto *sc = static_cast<rpsync::SyncCtx *>(ctx);
    if (sc == nullptr) {
        RPS_ERR("ERROR: %s : sync_ctx is NULL\n", __func__);
        return;
    }
    // OR keeps a failure from any push, whatever order they finish in. The result may mix several
    // codes, so the client is given just 1 or 0.
    sc->status |= status;
    // The guard stops the unsigned count from wrapping from 0 to 4294967295.
    if (sc->storage_location_cnt > 0)
        sc->storage_location_cnt--;
    if (sc->storage_location_cnt == 0 && sc->client_cb != nullptr) {
        // The value comes from the push that finished last; node lists are not passed on.
        sc->client_cb(sc->status != 0 ? 1 : 0, value, 0, sc->client_ctx, nullptr, 0);
        delete sc;
        return;
    }
    RPS_ERR("ERROR: %s : sync_ctx->client_cb=%p, sync_ctx->storage_location_cnt=%u\n", __func__,
            reinterpret_cast<void *>(sc->client_cb), sc->storage_location_cnt);
    // With no client callback, the last completion still has to free the shared record.
    if (sc->storage_location_cnt == 0)
        delete sc;
}
