// A data manager for the system database's tests, run as its own process:
// binds the root given as its argument the way the daemon's servers do (an
// event manager, a connection object whose connect callback binds and
// registers, shims in front of the dispatcher) and prints "ready" once it
// serves. A second argument makes its clock run that many times faster.
// Paths below the root:
//   now/N       get: instmgr_operation_id {OperationID "12", Log "x"} at once
//   later/N     get: the same record, resumed from another thread 200 ms later
//   slow/N      get: extends its time limit to an hour, then as later/N
//   never/N     get: suspended, never answered
//   text        get: the text "hello" (kind 3)
//   whoami      get: the reader's identity as "uid gid pid" (kind 3)
//   items/N     datalist: 1,000 install_log records "item <i>", count word N
//   names       list: "a", "b", "c"
#include "event_manager.h"
#include "operschema_records.h"
#include "regtree.h"
#include "swd/clock.hpp"
#include "tstamp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace
{

const char *g_root = nullptr;
event_manager_t *g_evm = nullptr;
regtree_conn_t *g_conn = nullptr;

uint32_t answer_operation_id(regtree_edm_req_t *req)
{
    instmgr_operation_id rec{const_cast<char *>("12"), const_cast<char *>("x")};
    void *buf = nullptr;
    uint32_t len = 0;
    if (parcel_encode(&buf, &len, &rec, &instmgr_operation_id_parcel) != 0)
        return REGTREE_FAILURE;
    req->value = regtree_value_t{REGTREE_KIND_PARCEL, len, buf};
    return 0;
}

void resume_later(regtree_edm_req_t *req)
{
    std::thread([req] {
        // The delay is the point of this path: the answer comes from another
        // thread well after the request was suspended.
        swd::clock_sleep(200 * 1000000ULL);
        regtree_edm_get_resume(req, answer_operation_id(req));
    }).detach();
}

uint32_t answer_text(regtree_edm_req_t *req, const std::string &text)
{
    char *buf = strdup(text.c_str());
    req->value = regtree_value_t{REGTREE_KIND_TEXT, static_cast<uint32_t>(text.size() + 1), buf};
    return 0;
}

uint64_t get_now(regtree_edm_req_t *req, const regtree_edm_keys_t *)
{
    return answer_operation_id(req);
}
uint64_t get_later(regtree_edm_req_t *req, const regtree_edm_keys_t *)
{
    resume_later(req);
    return REGTREE_SUSPENDED;
}
uint64_t get_slow(regtree_edm_req_t *req, const regtree_edm_keys_t *)
{
    if (regtree_restart_timeout_edm(req, 3600) != 0)
        return REGTREE_FAILURE;
    resume_later(req);
    return REGTREE_SUSPENDED;
}
uint64_t get_never(regtree_edm_req_t *, const regtree_edm_keys_t *)
{
    return REGTREE_SUSPENDED;
}
uint64_t get_text(regtree_edm_req_t *req, const regtree_edm_keys_t *)
{
    return answer_text(req, "hello");
}
uint64_t get_whoami(regtree_edm_req_t *req, const regtree_edm_keys_t *)
{
    return answer_text(req, std::to_string(req->peer_uid) + " " + std::to_string(req->peer_gid) + " " +
                                std::to_string(req->peer_pid));
}

uint64_t datalist_items(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    regtree_edm_datalist_t *dl = nullptr;
    if (regtree_edm_datalist_create(&dl) != 0)
        return REGTREE_FAILURE;
    for (int i = 0; i < 1000; ++i) {
        std::string text = "item " + std::to_string(i);
        install_log rec{text.data()};
        void *buf = nullptr;
        uint32_t len = 0;
        if (parcel_encode(&buf, &len, &rec, &install_log_parcel) != 0 ||
            regtree_edm_datalist_add(dl, "log", REGTREE_KIND_PARCEL, 0, buf, len) != 0) {
            free(buf);
            regtree_edm_datalist_free(dl);
            return REGTREE_FAILURE;
        }
        free(buf);
    }
    req->count = *static_cast<const uint32_t *>(keys->key[0]);
    req->datalist = dl;
    return 0;
}

uint64_t list_names(regtree_edm_req_t *req)
{
    regtree_edm_list_t *l = nullptr;
    if (regtree_edm_list_create(&l) != 0)
        return REGTREE_FAILURE;
    for (const char *n : {"a", "b", "c"})
        regtree_edm_list_add(l, n, -3, 0);
    req->list = l;
    return 0;
}

constexpr uint32_t X = REGTREE_TGEN_NONE;
// Elements below the root: now, later, slow, never, text, whoami, items,
// names (nodes 0-7); the number keys of the first four and of items (8-12).
const regtree_tgen_node_t nodes[] = {
    {"now", 0, REGTREE_TGEN_NAMED, 8, 1, X, 0, 1, {}},        {"later", 0, REGTREE_TGEN_NAMED, 9, 2, X, 0, 1, {}},
    {"slow", 0, REGTREE_TGEN_NAMED, 10, 3, X, 0, 1, {}},      {"never", 0, REGTREE_TGEN_NAMED, 11, 4, X, 0, 1, {}},
    {"text", 0, REGTREE_TGEN_NAMED, X, 5, 4, 0, 0, {}},       {"whoami", 0, REGTREE_TGEN_NAMED, X, 6, 5, 0, 0, {}},
    {"items", 0, REGTREE_TGEN_NAMED, 12, 7, X, 0, 1, {}},     {"names", 0, REGTREE_TGEN_NAMED, X, X, 6, 0, 0, {}},
    {nullptr, 0, REGTREE_TGEN_NUMBER_KEY, X, X, 0, 0, 0, {}}, {nullptr, 0, REGTREE_TGEN_NUMBER_KEY, X, X, 1, 0, 0, {}},
    {nullptr, 0, REGTREE_TGEN_NUMBER_KEY, X, X, 2, 0, 0, {}}, {nullptr, 0, REGTREE_TGEN_NUMBER_KEY, X, X, 3, 0, 0, {}},
    {nullptr, 0, REGTREE_TGEN_NUMBER_KEY, X, X, 7, 0, 0, {}},
};

regtree_tgen_handler_t handler(regtree_edm_get_handler_t get, regtree_edm_list_handler_t list = nullptr,
                               regtree_edm_datalist_handler_t datalist = nullptr)
{
    regtree_tgen_handler_t h{};
    h.get = get;
    h.list = list;
    h.datalist = datalist;
    return h;
}

const regtree_tgen_handler_t handlers[] = {
    handler(get_now),
    handler(get_later),
    handler(get_slow),
    handler(get_never),
    handler(get_text),
    handler(get_whoami),
    handler(nullptr, list_names),
    handler(nullptr, nullptr, datalist_items),
};
const regtree_tgen_table_t table = {nodes, handlers, sizeof handlers / sizeof handlers[0], 0};

uint32_t get_shim(regtree_edm_req_t *req, void *, const char *path, regtree_value_t *value, uint32_t *count,
                  void **list)
{
    return static_cast<uint32_t>(backend_edm_get(&table, req, path, value, count, list));
}
uint32_t list_shim(regtree_edm_req_t *req, void *, const char *path, regtree_value_t *value, uint32_t *count,
                   void **list)
{
    return static_cast<uint32_t>(backend_edm_list(&table, req, path, value, count, list));
}
uint32_t datalist_shim(regtree_edm_req_t *req, void *, const char *path, regtree_value_t *value, uint32_t *count,
                       void **list)
{
    return static_cast<uint32_t>(backend_edm_datalist(&table, req, path, value, count, list));
}

int connect_cb()
{
    if (g_conn != nullptr) {
        _regtree_unbind(g_conn);
        g_conn = nullptr;
    }
    regtree_edm_fns_t fns;
    int32_t id = -1;
    if (_regtree_bind(&g_conn, g_root, REGTREE_BIND_EDM) != 0 || regtree_edm_fns_init(&fns) != 0 ||
        regtree_edm_fns_get_init(&fns, get_shim) != 0 || regtree_edm_fns_list_init(&fns, list_shim) != 0 ||
        regtree_edm_fns_datalist_init(&fns, datalist_shim) != 0 ||
        regtree_register_edm2(g_conn, "", &fns, g_evm, nullptr, 0, nullptr) != 0 ||
        regtree_conn_to_coid(g_conn, &id) != 0) {
        _regtree_unbind(g_conn);
        g_conn = nullptr;
        return -1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return id;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3)
        return 2;
    g_root = argv[1];
    if (argc == 3)
        tstamp_set_scale(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)));
    g_evm = event_manager_create(6, 0, 0, 0);
    event_conn_t *conn = nullptr;
    if (g_evm == nullptr || event_conn_create(&conn, g_evm, connect_cb, nullptr, 2) != 0 || event_conn_open(conn) != 0)
        return 1;
    char buf[40];
    for (;;) {
        event_msg_t msg{g_evm, 0, buf, sizeof buf, 0, {0, 0}};
        int ev = event_block(&msg);
        if (ev != -1)
            zorv_event_dispatch(&msg, 0);
    }
}
