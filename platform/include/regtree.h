/* System database: data managers serve the items below a root path, readers
 * get items, data lists and name lists by path and set plain items.
 *
 * A data manager binds its root in mode REGTREE_BIND_EDM and registers get,
 * list and datalist functions on an event manager; the root is then served
 * over a Unix socket in the router's run directory ("regtree/" + a hash of the
 * root, rundir.h), and every request runs on the thread that drives that
 * event manager, one at a time. A function answers at once, or returns
 * REGTREE_SUSPENDED and answers later from any thread with a resume call.
 * The reader waits REGTREE_EDM_TIMEOUT_S seconds (on the tstamp clock) for an
 * answer, a limit the data manager can extend per request.
 *
 * The server checks every reader's credentials (SO_PEERCRED) and gives them
 * to the functions with the request. Roots under "/action/" start operations:
 * only root, the data manager's own user and members of the install group
 * ($SWDEPLOY_INSTALL_GROUP, default "swdeploy") may read them. Readers accept
 * only servers and stored items of root or their own user.
 *
 * Items set with regtree_item_set are stored in the run directory and
 * answered when no data manager serves the root.
 *
 * Paths below a root are elements joined by '/'; a text that may hold '/' or
 * other special bytes travels as one element in the string encoding
 * (regtree_string_encode). Results are 0 or one of the REGTREE_ codes. */
#ifndef SWD_PLATFORM_REGTREE_H
#define SWD_PLATFORM_REGTREE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Event manager of event_manager.h. */
typedef struct event_manager event_manager_t;

#define REGTREE_OK 0u
#define REGTREE_NO_DATA 0x2f870200u     /* nothing at that path */
#define REGTREE_SUSPENDED 0x40829200u   /* the answer follows with a resume call */
#define REGTREE_FAILURE 0x40818600u     /* request failed (also: refused, timed out, server gone) */
#define REGTREE_DISPATCH 0x40818400u    /* the dispatcher's own: request does not fit the path table */
#define REGTREE_LIB_ABSENT 0x8081c200u  /* the system database is not installed on this node */
#define REGTREE_INVALID_ARG 0x40818800u /* missing or malformed argument */
#define REGTREE_NOMEM 0x40818a00u       /* out of memory */
#define REGTREE_BUSY 0x40818c00u        /* root already served by a live data manager */

/* "Library present" marker: the system database is usable on a node when
 * this file, under the node root, is readable. */
#define REGTREE_LIBRARY_MARKER "/pkg/lib/libregtree.so"

#define REGTREE_BIND_READER 0u
#define REGTREE_BIND_EDM 2u

/* Item kinds. */
#define REGTREE_KIND_TEXT 3u   /* a NUL-terminated text, the NUL counted in the length */
#define REGTREE_KIND_PARCEL 7u /* an encoded parcel record (parcel.h) */

#define REGTREE_EDM_TIMEOUT_S 60u

/* Installs the marker under the current node root (a link to the library
 * that carries the system database), creating its directories. */
uint32_t regtree_install_library_marker(void);
/* 1 when the marker is readable under the current node root. */
int regtree_library_present(void);

typedef struct regtree_conn regtree_conn_t;

/* Binds `root` ("/oper/swdeployd/gl/"; a missing trailing '/' is added).
 * Mode REGTREE_BIND_EDM makes this process the root's data manager; mode
 * REGTREE_BIND_READER only names the root for reads. REGTREE_LIB_ABSENT when
 * the marker is not readable. */
uint32_t _regtree_bind(regtree_conn_t **conn, const char *root, uint32_t mode);
/* Unbinds; a data manager stops serving and its open requests are dropped
 * (no resume may follow). NULL is fine. */
uint32_t _regtree_unbind(regtree_conn_t *conn);

/* ---- Data managers ---- */

typedef struct regtree_edm_list regtree_edm_list_t;
typedef struct regtree_edm_datalist regtree_edm_datalist_t;

typedef struct regtree_value {
    uint32_t kind;
    uint32_t length;
    void *buffer; /* from malloc; the system database takes it over */
} regtree_value_t;

#define REGTREE_EDM_OP_GET 1u
#define REGTREE_EDM_OP_LIST 2u
#define REGTREE_EDM_OP_DATALIST 3u

#define REGTREE_COUNT_UNSET 0xffffffffu

/* One request. The functions fill `value` (get) or hand over `count` and
 * `list` / `datalist` (list, datalist); the system database takes over what
 * they hold when the request is answered. The request is valid until it is
 * answered: at the return of its function, or at its resume. */
typedef struct regtree_edm_req {
    uint32_t op;      /* REGTREE_EDM_OP_ */
    const char *path; /* item path below the root */
    regtree_value_t value;
    uint32_t count; /* count word for the reader; left REGTREE_COUNT_UNSET, the number of entries */
    regtree_edm_list_t *list;
    regtree_edm_datalist_t *datalist;
    uint32_t peer_uid; /* the reader's identity (SO_PEERCRED) */
    uint32_t peer_gid;
    int32_t peer_pid;
    void *internal; /* the system database's own */
} regtree_edm_req_t;

/* A registered function: the request, the registration's context, the path,
 * then the answer slots of the operation (&req->value for a get, else NULL;
 * &req->count for list and datalist, else NULL; &req->list or &req->datalist,
 * else NULL). Returns 0, REGTREE_NO_DATA, REGTREE_SUSPENDED or a failure. */
typedef uint32_t (*regtree_edm_fn_t)(regtree_edm_req_t *req, void *ctx, const char *path, regtree_value_t *value,
                                     uint32_t *count, void **list);

typedef struct regtree_edm_fns {
    regtree_edm_fn_t get;
    regtree_edm_fn_t list;
    regtree_edm_fn_t datalist;
} regtree_edm_fns_t;

typedef struct regtree_edm_reg regtree_edm_reg_t;

uint32_t regtree_edm_fns_init(regtree_edm_fns_t *fns);
uint32_t regtree_edm_fns_get_init(regtree_edm_fns_t *fns, regtree_edm_fn_t fn);
uint32_t regtree_edm_fns_list_init(regtree_edm_fns_t *fns, regtree_edm_fn_t fn);
uint32_t regtree_edm_fns_datalist_init(regtree_edm_fns_t *fns, regtree_edm_fn_t fn);

/* Registers the functions for the paths below `path` ("" for the whole root)
 * on a connection bound in mode REGTREE_BIND_EDM; requests run on the thread
 * that drives `evm`. The registration lives until the unbind. */
uint32_t regtree_register_edm2(regtree_conn_t *conn, const char *path, const regtree_edm_fns_t *fns,
                               event_manager_t *evm, void *ctx, uint32_t flags, regtree_edm_reg_t **reg);
/* The connection's id (the listening socket). */
uint32_t regtree_conn_to_coid(regtree_conn_t *conn, int32_t *id);

/* Answers a suspended request, from any thread: code 0 sends what the request
 * holds, any other code the failure. The request is gone afterwards. */
uint32_t regtree_edm_get_resume(regtree_edm_req_t *req, uint32_t code);
uint32_t regtree_edm_list_resume(regtree_edm_req_t *req, uint32_t code);
uint32_t regtree_edm_datalist_resume(regtree_edm_req_t *req, uint32_t code);
/* Gives the request `seconds` from now before the reader stops waiting; from
 * any thread, while the request is open. */
uint32_t regtree_restart_timeout_edm(regtree_edm_req_t *req, uint32_t seconds);

uint32_t regtree_edm_list_create(regtree_edm_list_t **list);
/* Adds a name; `type` (-3 for a plain name) and `flags` are kept. */
uint32_t regtree_edm_list_add(regtree_edm_list_t *list, const char *name, int32_t type, uint32_t flags);
void regtree_edm_list_free(regtree_edm_list_t *list);
uint32_t regtree_edm_datalist_create(regtree_edm_datalist_t **list);
/* Adds an entry with a copy of the buffer. */
uint32_t regtree_edm_datalist_add(regtree_edm_datalist_t *list, const char *name, uint32_t kind, uint32_t flags,
                                  const void *buffer, uint32_t length);
void regtree_edm_datalist_free(regtree_edm_datalist_t *list);

/* ---- Path tables and the dispatcher ----
 * A data manager's paths as a table of nodes (one per path element) and
 * handler entries; the dispatcher walks it for a request and calls the
 * handler at the end of the path with the keys met on the way. */

#define REGTREE_TGEN_NONE 0xffffffffu
#define REGTREE_TGEN_NAMED 1u       /* fixed element */
#define REGTREE_TGEN_STRING_KEY 2u  /* any element, handed over string-encoded */
#define REGTREE_TGEN_NUMBER_KEY5 5u /* number key of the issuv2 and issuloadv2 actions */
#define REGTREE_TGEN_NUMBER_KEY 7u  /* a 32-bit number (decimal, 0x hexadecimal or 0 octal) */

#define REGTREE_TGEN_CONT_END 0u   /* the path ends here */
#define REGTREE_TGEN_CONT_CHILD 1u /* element with children */
#define REGTREE_TGEN_CONT_RUN 2u   /* key of a repeated run; its child is the run's next key */

#define REGTREE_EDM_MAX_KEYS 32u

typedef struct regtree_tgen_node {
    const char *name; /* element text for a named element, NULL for a key */
    uint32_t zero0;
    uint32_t kind;         /* REGTREE_TGEN_ */
    uint32_t first_child;  /* index, or REGTREE_TGEN_NONE */
    uint32_t next_sibling; /* index, or REGTREE_TGEN_NONE */
    uint32_t handler;      /* index of the handler entry, or REGTREE_TGEN_NONE */
    uint32_t optional;     /* 1 on the keys of a repeated run */
    uint32_t continuation; /* REGTREE_TGEN_CONT_ */
    uint32_t zero1[3];
} regtree_tgen_node_t;

/* Keys of the matched path, in path order: a string key is its element
 * (string-encoded, see regtree_string_decode), a number key points to its
 * 32-bit value. `count` keys were given; bit k of `absent` marks slot k as
 * not given (the rest of a repeated run the path stopped in). */
typedef struct regtree_edm_keys {
    uint32_t count;
    uint32_t absent;
    const void *key[REGTREE_EDM_MAX_KEYS];
} regtree_edm_keys_t;

typedef uint64_t (*regtree_edm_get_handler_t)(regtree_edm_req_t *req, const regtree_edm_keys_t *keys);
typedef uint64_t (*regtree_edm_list_handler_t)(regtree_edm_req_t *req);
typedef uint64_t (*regtree_edm_datalist_handler_t)(regtree_edm_req_t *req, const regtree_edm_keys_t *keys);

typedef struct regtree_tgen_handler {
    void *zero0[6];
    regtree_edm_get_handler_t get; /* word 6 */
    void *zero1[4];
    regtree_edm_list_handler_t list;         /* word 11 */
    regtree_edm_datalist_handler_t datalist; /* word 12 */
} regtree_tgen_handler_t;

typedef struct regtree_tgen_table {
    const regtree_tgen_node_t *nodes; /* node 0: the first element below the root */
    const regtree_tgen_handler_t *handlers;
    uint64_t handler_count;
    uint64_t zero;
} regtree_tgen_table_t;

/* Dispatch of a request through a path table: the registered function passes
 * its table, then its own arguments but the second. REGTREE_NO_DATA when no
 * path of the table leads to a function for the operation, REGTREE_DISPATCH
 * for a request the table cannot take (more than 32 keys, a bad table),
 * else the handler's result. */
uint64_t backend_edm_get(const regtree_tgen_table_t *table, regtree_edm_req_t *req, const char *path,
                         regtree_value_t *value, uint32_t *count, void **list);
uint64_t backend_edm_list(const regtree_tgen_table_t *table, regtree_edm_req_t *req, const char *path,
                          regtree_value_t *value, uint32_t *count, void **list);
uint64_t backend_edm_datalist(const regtree_tgen_table_t *table, regtree_edm_req_t *req, const char *path,
                              regtree_value_t *value, uint32_t *count, void **list);

/* ---- Readers ---- */

/* Gets one item of the bound root: a new buffer (release with free()) and its
 * length. `kind` is the kind expected; an answer of another kind fails. */
uint32_t regtree_item_get(regtree_conn_t *conn, const char *path, uint32_t kind, void **buffer, uint32_t *length,
                          uint32_t flags);
/* Stores an item under the bound root, replacing an earlier value; `flag`
 * (1 on a process's first set) is kept. */
uint32_t regtree_item_set(regtree_conn_t *conn, const char *name, uint32_t kind, const void *buffer, uint32_t length,
                          uint32_t flag);

typedef struct regtree_datalist regtree_datalist_t;
/* Reads the data list of a path; `filter` is kept; `count` (preset to -1 by
 * callers) receives the data manager's count word. */
uint32_t regtree_datalist(regtree_conn_t *conn, const char *path, const char *filter, int32_t *count,
                          regtree_datalist_t **list, uint32_t flags);
/* Reads the name list of a path, walked like a data list (no values). */
uint32_t regtree_list(regtree_conn_t *conn, const char *path, int32_t *count, regtree_datalist_t **list);
uint32_t regtree_datalist_start(regtree_datalist_t *list);
/* The next entry; at the end 0 with *name NULL. The texts and buffers belong
 * to the list. */
uint32_t regtree_datalist_next(regtree_datalist_t *list, const char **name, uint32_t *kind, const void **buffer,
                               uint32_t *length, uint32_t flags);
void regtree_datalist_free(regtree_datalist_t *list);

/* String encoding of path elements: '%', '/', control bytes and bytes of 0x7f
 * and above become "%XX"; decoding turns every "%XX" back and leaves other
 * bytes as they are. New texts (release with free()) and their lengths. */
uint32_t regtree_string_encode(const char *text, char **encoded, uint32_t *length);
uint32_t regtree_string_decode(const char *encoded, char **text, uint32_t *length);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
