// The four data-manager servers: each thread owns an event manager, a
// connection object whose connect callback binds the server's root and
// registers its functions, and one registered data manager. The registered
// functions (shims) hand every request to the dispatcher with the server's
// path table and pass on only the results the system database tells apart
// for that server and operation; any other result becomes a failure.
#include "core/instmgr_gl.h"
#include "views/instmgr_edm.h"

#include "operschema_records.h"
#include "rcode.h"
#include "zorv_os.h"

#include <cstdio>
#include <syslog.h>

extern "C" {
// One event manager and one connection per server. run_server and connect_server reach them
// through the pointers in the servers table. The event manager has to be set before the connection
// opens, because connect_server hands it to the registration.
event_manager_t *instmgr_edm_evm;
event_manager_t *instmgr_edm_action_evm;
event_manager_t *instmgr_edm_tolv_oper_evm;
event_manager_t *instmgr_edm_tolv_action_evm;
regtree_conn_t *instmgr_edm_connid;
regtree_conn_t *instmgr_edm_action_connid;
regtree_conn_t *instmgr_edm_tolv_oper_connid;
regtree_conn_t *instmgr_edm_tolv_action_connid;
// The SDR oper server's own flag, shared with the show-version item, which tests and sets it too.
// The other three servers keep theirs in lib_action, lib_tolv_oper and lib_tolv_action.
uint32_t instmgr_edm_regtree_lib_present;
}

namespace
{

// event_conn_open returns 64 bits, so run_server compares its low half with this value and takes a
// match as success.
constexpr uint32_t rc_conn_open_again = static_cast<uint32_t>(EVENT_CONN_ALREADY_OPEN);

// Results a shim passes on; a list ends at 0 (0 itself always passes).
struct Passes {
    // Four slots bound the scan in map_result, so a full list needs no closing 0. A code placed
    // after a 0 would be ignored.
    uint32_t get[4];
    uint32_t list[4];
    uint32_t datalist[4];
};

// Holds what differs between the servers, so that one run_server, one connect_server and one shim
// serve all four. The globals are held by address because their values are set only at run time,
// while the table itself is constant.
struct Server {
    const char *start_line;
    const char *cb_name; // the connect callback's name, in its lines
    const char *root;
    const regtree_tgen_table_t *table;
    event_manager_t **evm;
    regtree_conn_t **conn;
    uint32_t *lib_present;
    event_conn_connect_cb_t connect;
    // A null datalist means that connect_server registers no such function for the server.
    regtree_edm_fn_t get, list, datalist;
    Passes passes;
    bool sdr_oper;  // every line to the install log; the others use the system log for failures
    bool action;    // "ERROR:" lines, the "anager" line, system-log line first on a bind failure
    bool tolv_oper; // its bind line names the plane
};

uint32_t lib_action, lib_tolv_oper, lib_tolv_action;

// Indexes into servers. The rows must keep this order, since handlers, connect callbacks and shims
// pick their server by these numbers alone.
enum { sdr_oper = 0, sdr_action = 1, tolv_oper = 2, tolv_action = 3 };

constexpr uint32_t D = REGTREE_DISPATCH, N = REGTREE_NO_DATA, S = REGTREE_SUSPENDED;

// The rows are initialised by position, so a new field in Server needs a value at the same place
// in all four. The lists differ per operation: for the SDR oper server REGTREE_NO_DATA passes from
// a get or a datalist, but from a list it becomes REGTREE_FAILURE.
const Server servers[4] = {
    {"Instmgr edm handler thread started\n",
     "instmgr_edm_regtree_connect",
     "/oper/swdeployd/gl/",
     &instmgr_edm_tgen_data,
     &instmgr_edm_evm,
     &instmgr_edm_connid,
     &instmgr_edm_regtree_lib_present,
     instmgr_edm_regtree_connect,
     instmgr_edm_get_shim,
     instmgr_edm_list_shim,
     instmgr_edm_datalist_shim,
     {{D, N, S, 0}, {D, S, 0, 0}, {D, N, S, 0}},
     true,
     false,
     false},
    {"Instmgr edm action handler thread started\n",
     "instmgr_edm_action_regtree_connect",
     "/action/swdeployd/gl/",
     &instmgr_edm_action_tgen_data,
     &instmgr_edm_action_evm,
     &instmgr_edm_action_connid,
     &lib_action,
     instmgr_edm_action_regtree_connect,
     instmgr_edm_action_get_shim,
     instmgr_edm_action_list_shim,
     nullptr,
     {{D, 0, 0, 0}, {D, 0, 0, 0}, {0, 0, 0, 0}},
     false,
     true,
     false},
    {"Instmgr edm handler thread started for Tolv oper commands\n",
     "instmgr_edm_tolv_oper_regtree_connect",
     "/oper/tolv-instmgr/gl/",
     &instmgr_edm_tolv_oper_tgen_data,
     &instmgr_edm_tolv_oper_evm,
     &instmgr_edm_tolv_oper_connid,
     &lib_tolv_oper,
     instmgr_edm_tolv_oper_regtree_connect,
     instmgr_edm_tolv_oper_get_shim,
     instmgr_edm_tolv_oper_list_shim,
     instmgr_edm_tolv_oper_datalist_shim,
     {{D, S, 0, 0}, {D, S, 0, 0}, {D, 0, 0, 0}},
     false,
     false,
     true},
    {"Instmgr edm action handler thread for tolvaran actions command started\n",
     "instmgr_edm_tolv_action_regtree_connect",
     "/action/instmgr-action/gl/",
     &instmgr_edm_tolv_action_tgen_data,
     &instmgr_edm_tolv_action_evm,
     &instmgr_edm_tolv_action_connid,
     &lib_tolv_action,
     instmgr_edm_tolv_action_regtree_connect,
     instmgr_edm_tolv_action_get_shim,
     instmgr_edm_tolv_action_list_shim,
     nullptr,
     {{D, S, 0, 0}, {D, S, 0, 0}, {0, 0, 0, 0}},
     false,
     true,
     false},
};

// Only the low 32 bits of the result are looked at. With the Tolv oper get list {D, S, 0, 0},
// REGTREE_NO_DATA is compared with D and S, the scan ends at the 0 and REGTREE_FAILURE comes back.
uint32_t map_result(uint64_t result, const uint32_t *passes)
{
    uint32_t rc = static_cast<uint32_t>(result);
    if (rc == 0)
        return 0;
    for (int i = 0; i < 4 && passes[i] != 0; ++i)
        if (passes[i] == rc)
            return rc;
    return REGTREE_FAILURE;
}

// The thread's failure lines: install log for the SDR oper server, system
// log (level 3) for the others.
void thread_fail(const Server &s, const char *line)
{
    // The line goes through "%s" because it may already hold error text, in which a percent sign
    // must not be read as a format.
    if (s.sdr_oper)
        INSTMGR_LOG("%s", line);
    else
        zorv_syslog(LOG_ERR, "%s", line);
}

// fmt must hold exactly one %s, which takes the text for rc. A result longer than 255 characters
// is cut by snprintf.
void thread_fail(const Server &s, const char *fmt, uint64_t rc)
{
    char line[256];
    std::snprintf(line, sizeof(line), fmt, rcode_strerror(rc));
    thread_fail(s, line);
}

// Clearing the pointer makes a second call do nothing, so connect_server can call this both before
// a new bind and on its failure paths.
void unbind(const Server &s)
{
    if (*s.conn == nullptr)
        return;
    if (*s.lib_present != 0)
        _regtree_unbind(*s.conn);
    *s.conn = nullptr;
}

// Returns the connection's id, or -1 on failure. It may run again for a server that is already
// bound: the old binding is released first. A failure after the bind undoes the bind, so the next
// attempt starts from a null connection.
int connect_server(const Server &s)
{
    const char *err = s.action ? "ERROR:" : "ERROR!";
    unbind(s);
    // Only a positive answer is remembered. While the library is absent, each connect attempt asks
    // again.
    if (*s.lib_present == 0) {
        if (regtree_library_present() != 0) {
            *s.lib_present = 1;
        } else {
            INSTMGR_LOG("%s %s regtree_bind failed, %d(%s)", err, s.cb_name, static_cast<int32_t>(REGTREE_LIB_ABSENT),
                        rcode_strerror(REGTREE_LIB_ABSENT));
            return -1;
        }
    }
    uint32_t rc = _regtree_bind(s.conn, s.root, REGTREE_BIND_EDM);
    // The pointer is cleared so that the next unbind does not act on whatever the failed bind left
    // there.
    if (rc != 0) {
        *s.conn = nullptr;
        // An absent library gets the install-log line alone. Other codes get a second line: before
        // it in the system log for the action servers, after it in the install log for SDR oper
        // and after it in the system log for Tolv oper.
        bool other = rc != REGTREE_LIB_ABSENT;
        if (other && s.action)
            zorv_syslog(LOG_ERR, "%s: regtree bind, %s", s.cb_name, rcode_strerror(rc));
        INSTMGR_LOG("%s %s regtree_bind failed, %d(%s)", err, s.cb_name, static_cast<int32_t>(rc), rcode_strerror(rc));
        if (other && !s.action) {
            if (s.sdr_oper)
                INSTMGR_LOG("%s: regtree bind, %s", s.cb_name, rcode_strerror(rc));
            else
                zorv_syslog(LOG_ERR, "%s: regtree bind, %s", s.cb_name, rcode_strerror(rc));
        }
        return -1;
    }
    INSTMGR_LOG(s.tolv_oper ? "%s Tolv Regtree_bind successfull\n" : "%s Regtree_bind successfull\n", s.cb_name);
    regtree_edm_fns_t fns;
    rc = regtree_edm_fns_init(&fns);
    if (rc != 0) {
        INSTMGR_LOG("%s %s regtree_edm_fns_init failed, %d(%s)", err, s.cb_name, static_cast<int32_t>(rc),
                    rcode_strerror(rc));
        unbind(s);
        return -1;
    }
    regtree_edm_fns_get_init(&fns, s.get);
    regtree_edm_fns_list_init(&fns, s.list);
    if (s.datalist != nullptr)
        regtree_edm_fns_datalist_init(&fns, s.datalist);
    regtree_edm_reg_t *reg = nullptr;
    // Registration ties the functions to this server's event manager, the one whose events
    // run_server blocks on.
    rc = regtree_register_edm2(*s.conn, "", &fns, *s.evm, nullptr, 0, &reg);
    if (rc != 0) {
        INSTMGR_LOG("%s %s regtree_register_edm2() failed, %d(%s)", err, s.cb_name, static_cast<int32_t>(rc),
                    rcode_strerror(rc));
        unbind(s);
        return -1;
    }
    // The id is the callback's success value, so it is fetched last, when binding and registration
    // are both done.
    int32_t id = -1;
    rc = regtree_conn_to_coid(*s.conn, &id);
    if (rc != 0) {
        INSTMGR_LOG("%s %s regtree_conn_to_coid() failed, %d(%s)", err, s.cb_name, static_cast<int32_t>(rc),
                    rcode_strerror(rc));
        unbind(s);
        return -1;
    }
    return id;
}

// Returns null only when the setup fails; once the loop is reached the thread stays in it. The
// order matters: the event manager exists before the connection that uses it.
void *run_server(const Server &s)
{
    INSTMGR_LOG("%s", s.start_line);
    *s.evm = event_manager_create(6, 0, 0, 0);
    if (*s.evm == nullptr) {
        thread_fail(s, "Failed to create evm\n");
        return nullptr;
    }
    event_conn_t *conn = nullptr;
    uint64_t rc = event_conn_create(&conn, *s.evm, s.connect, nullptr, 2);
    if (rc != 0) {
        thread_fail(s, s.action ? "Failed to create connection anager, %s" : "Failed to create connection manager, %s",
                    rc);
        return nullptr;
    }
    rc = event_conn_open(conn);
    // A connection that is already open is good enough to go on with.
    if (rc != 0 && static_cast<uint32_t>(rc) != rc_conn_open_again) {
        thread_fail(s, "Failed to create conn open, %s", rc);
        event_conn_destroy(conn);
        return nullptr;
    }
    // Done before the loop, so this thread dispatches no event from it while the parcels are
    // unregistered.
    uint32_t prc = parcel_register_all_instmgr_edm_oper_parcels();
    if (prc != 0) {
        thread_fail(s, "Failed to register parcels, %s", static_cast<uint64_t>(prc));
        event_conn_destroy(conn);
        return nullptr;
    }
    char buf[40];
    for (;;) {
        // The message is built afresh on each turn, because event_block fills it in, while the
        // 40-byte buffer behind it is reused. A message must therefore be dispatched before the
        // next wait.
        event_msg_t msg{};
        msg.evm = *s.evm;
        msg.buf = buf;
        msg.buf_size = sizeof(buf);
        // On -1 there is nothing to dispatch, so the thread goes back to waiting.
        if (event_block(&msg) == -1)
            continue;
        zorv_event_dispatch(&msg, 0);
    }
}

// The server number selects the path table for the request and, through instmgr_edm_shim_result,
// the list that filters the answer. An op other than get or list is handled as a datalist.
uint32_t shim(int server, uint32_t op, regtree_edm_req_t *req, const char *path, regtree_value_t *value,
              uint32_t *count, void **list)
{
    const Server &s = servers[server];
    switch (op) {
    case REGTREE_EDM_OP_GET:
        return instmgr_edm_shim_result(server, op, backend_edm_get(s.table, req, path, value, count, list));
    case REGTREE_EDM_OP_LIST:
        return instmgr_edm_shim_result(server, op, backend_edm_list(s.table, req, path, value, count, list));
    default:
        return instmgr_edm_shim_result(server, op, backend_edm_datalist(s.table, req, path, value, count, list));
    }
}

} // namespace

// A registered function has no parameter for its server or operation, so the macro makes one
// function per pair with both fixed. The unnamed second argument is ignored.
#define SHIM(fn, server, op)                                                                                           \
    uint32_t fn(regtree_edm_req_t *req, void *, const char *path, regtree_value_t *value, uint32_t *count,             \
                void **list)                                                                                           \
    {                                                                                                                  \
        return shim(server, op, req, path, value, count, list);                                                        \
    }

extern "C" {
// Uses the same fallback as shim: an op that is neither get nor list is judged by the datalist
// list. That list is empty for the two action servers, so there any nonzero result becomes
// REGTREE_FAILURE.
uint32_t instmgr_edm_shim_result(int server, uint32_t op, uint64_t result)
{
    const Passes &p = servers[server].passes;
    return map_result(result, op == REGTREE_EDM_OP_GET ? p.get : op == REGTREE_EDM_OP_LIST ? p.list : p.datalist);
}

// The four thread entry points ignore their argument; the row of servers is fixed in each.
void *instmgr_edm_hdlr(void *)
{
    return run_server(servers[sdr_oper]);
}
void *instmgr_edm_action_hdlr(void *)
{
    return run_server(servers[sdr_action]);
}
void *instmgr_edm_tolv_oper_hdlr(void *)
{
    return run_server(servers[tolv_oper]);
}
void *instmgr_edm_tolv_action_hdlr(void *)
{
    return run_server(servers[tolv_action]);
}

// The connect callback type passes no argument, so each server needs its own function naming its
// row. The servers table refers to these by address.
int instmgr_edm_regtree_connect(void)
{
    return connect_server(servers[sdr_oper]);
}
int instmgr_edm_action_regtree_connect(void)
{
    return connect_server(servers[sdr_action]);
}
int instmgr_edm_tolv_oper_regtree_connect(void)
{
    return connect_server(servers[tolv_oper]);
}
int instmgr_edm_tolv_action_regtree_connect(void)
{
    return connect_server(servers[tolv_action]);
}

// The action servers have no datalist shim, in step with the null datalist in their rows.
SHIM(instmgr_edm_get_shim, sdr_oper, REGTREE_EDM_OP_GET)
SHIM(instmgr_edm_list_shim, sdr_oper, REGTREE_EDM_OP_LIST)
SHIM(instmgr_edm_datalist_shim, sdr_oper, REGTREE_EDM_OP_DATALIST)
SHIM(instmgr_edm_action_get_shim, sdr_action, REGTREE_EDM_OP_GET)
SHIM(instmgr_edm_action_list_shim, sdr_action, REGTREE_EDM_OP_LIST)
SHIM(instmgr_edm_tolv_oper_get_shim, tolv_oper, REGTREE_EDM_OP_GET)
SHIM(instmgr_edm_tolv_oper_list_shim, tolv_oper, REGTREE_EDM_OP_LIST)
SHIM(instmgr_edm_tolv_oper_datalist_shim, tolv_oper, REGTREE_EDM_OP_DATALIST)
SHIM(instmgr_edm_tolv_action_get_shim, tolv_action, REGTREE_EDM_OP_GET)
SHIM(instmgr_edm_tolv_action_list_shim, tolv_action, REGTREE_EDM_OP_LIST)
}
