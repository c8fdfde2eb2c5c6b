/* Request contexts and event waits (libevtctx).
 *
 * A template names a kind of request and the size of its contexts; a context
 * is one request: the header below followed by the owner's data; an event is
 * a condition that contexts wait on (a peer coming online). A context handed
 * to an event with a callback is called back at once, whenever the event is
 * notified and when its time limit passes; the callback's result decides
 * whether it keeps waiting (non-zero) or not (0).
 *
 * Results are 0, 22 (bad argument or state) or -1 (a platform list failed).
 *
 * Threads: every entry point may be called from any thread. One process-wide
 * lock serialises them and is held while a callback runs, so a callback sees
 * the library as a single-threaded caller would and may enqueue, dequeue or
 * free its own context. A callback must not wait for another thread that
 * calls this library. Time limits expire on the thread of the event loop
 * given to instcm_init2. */
#ifndef SWD_EVTCTX_INSTCM_H
#define SWD_EVTCTX_INSTCM_H

#include "evtctx_api.h"
#include "queue.h"
#include "reactor.h"
#include "ringlog.h"
#include "treetimer.h"

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define INSTCM_DESC_LEN 64          /* 63 characters and a NUL */
#define INSTCM_CXT_MAGIC 0xd1e9fc6u /* header of a live context */
#define INSTCM_TIMER_LEAF_TYPE 371u /* type of a time-limit leaf */

struct instcm_cxt;
struct instcm_evt;

/* Called with the context and the event; non-zero: go on waiting. */
typedef int32_t (*instcm_cb_t)(struct instcm_cxt *cxt, struct instcm_evt *evt);

/* A kind of request; storage of the caller, kept for the process's life. */
typedef struct instcm_tmpl {
    uint32_t label;             /* the caller's number for this kind */
    char desc[INSTCM_DESC_LEN]; /* description */
    uint32_t cxt_size;          /* bytes of each context, header included */
    list_t *cxt_list;           /* live contexts ("instcm_cxt_list"); its count is cxt_count */
} instcm_tmpl;

/* A condition contexts wait on; storage of the caller. */
typedef struct instcm_evt {
    char desc[INSTCM_DESC_LEN];
    list_t *wait_list; /* waiting contexts, newest first ("instcm_evt_list") */
} instcm_evt;

/* The common header of every context; the owner's data follows it. */
typedef struct instcm_cxt {
    uint32_t magic;               /* INSTCM_CXT_MAGIC while live, 0 once freed */
    char desc[INSTCM_DESC_LEN];   /* description given at allocation */
    instcm_tmpl *tmpl;            /* template it was allocated from */
    struct timespec create_time;  /* real-time clock at allocation */
    instcm_evt *evt_p;            /* event it waits on, or NULL */
    struct timespec eq_time;      /* real-time clock at its last enqueue */
    instcm_cb_t cb;               /* callback of its last enqueue */
    treetimer_leaf_t *timer_leaf; /* time-limit leaf, or NULL */
    uint32_t timeout;             /* time limit in seconds, 0 for none */
    uint32_t expired;             /* 1 once its time limit has passed */
    uint64_t serial;              /* the library's number of this allocation */
} instcm_cxt;

/* The library's state, one per process, zero at load. */
typedef struct instcm_gl_t {
    uint32_t initialised;
    ringlog_handle_t trace;
    list_t *tmpl_list;      /* "instcm_tmpl_list" */
    list_t *evt_list;       /* "instcm_evt_list" */
    reactor_t *evm;         /* loop of the time limits, or NULL */
    treetimer_tree_t *tree; /* timer tree attached to evm, or NULL */
} instcm_gl_t;

EVTCTX_API extern instcm_gl_t instcm_gl;

/* Opens the trace buffer "instcomm_cm" and creates the lists. 0,
 * 0xca100811 when the trace buffer cannot be opened, -1 when a list cannot
 * be created. */
EVTCTX_API int32_t instcm_init(ringlog_handle_t parent);
/* instcm_init, then with a loop its trace configuration and a timer tree on
 * it. Without a loop time limits are refused. */
EVTCTX_API int32_t instcm_init2(ringlog_handle_t parent, reactor_t *evm);

EVTCTX_API int32_t instcm_tmpl_init(instcm_tmpl *tmpl, uint32_t label, const char *desc, uint32_t cxt_size,
                                    uint32_t max);
/* A zeroed context with its header filled, or NULL (list full, no memory,
 * bad argument). Free it with instcm_cxt_free. */
EVTCTX_API instcm_cxt *instcm_cxt_calloc(instcm_tmpl *tmpl, const char *desc);
EVTCTX_API void instcm_cxt_free(instcm_cxt *cxt);
/* 1 when `cxt` is a live context of a registered template; never reads
 * through a pointer it did not find on a template's list. */
EVTCTX_API int32_t instcm_cxt_valid(const void *cxt);

EVTCTX_API int32_t instcm_evt_init(instcm_evt *evt, const char *desc);
EVTCTX_API int32_t instcm_evt_enqueue(instcm_evt *evt, instcm_cxt *cxt, instcm_cb_t cb);
EVTCTX_API int32_t instcm_evt_enqueue2(instcm_evt *evt, instcm_cxt *cxt, instcm_cb_t cb, uint32_t timeout_s);
EVTCTX_API void instcm_cxt_evt_dequeue(instcm_cxt *cxt);
EVTCTX_API void instcm_evt_notify(instcm_evt *evt);
EVTCTX_API int32_t is_instcm_timer_expired(const instcm_cxt *cxt);
EVTCTX_API void instcm_print_all(const char *title);

#ifdef __cplusplus
}
#endif
#endif
