/* The install state machine and the event FIFOs that feed it.
 *
 * The machine is data: its events, states and transitions come from
 * instmgr_fsm.machine, from which the build generates instmgr_fsm_gen.h (the
 * enumerations, one poster instmgr_fsm_post_<event> and one transition
 * function instmgr_fsm_on_<event> per event, and the declarations of every
 * entry action, transition action, guard and of the entry hook).
 *
 * Posters run on any thread and only queue an item on the machine's FIFO set;
 * the set's dispatcher runs the transition of each item, in queue order, on
 * the thread of the loop that owns the set. A transition function may also be
 * called directly on that thread (the state timer's time-out does so); events
 * queued before a direct time-out that was taken are dropped when they come
 * up, because they were meant for the state the time-out left.
 *
 * Actions, guards and the hook have weak defaults in the library that log
 * "<name> not built" (guards answer 0); their owners define them normally in
 * the same link (the library is static for that reason). */
#ifndef SWD_INSTMGR_FSM_H
#define SWD_INSTMGR_FSM_H

#include "instmgr_fsm_gen.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct reactor;
struct itchan_handle;
typedef struct fsa_schedulable_set fsa_schedulable_set_t;

/* The generated machine (its tables and the weak defaults of its actions),
 * and the engine's use of it: start-up gives it to the engine before any
 * instance is initialised. The engine does not name the machine itself, since
 * the machine names every action and the actions post to the engine. Until
 * it is given, no instance can be initialised and every transition answers
 * -2. */
struct fsm_machine_table;
extern const struct fsm_machine_table instmgr_fsm_table;
void instmgr_fsm_use_machine(const struct fsm_machine_table *machine);

/* One machine instance. */
typedef struct instmgr_fsm_instance {
    uint32_t current_state;          /* written once, at the end of each transition */
    uint32_t instance_id;            /* from fsa_next_instance_id at initialisation */
    uint64_t user_data;              /* only instmgr_fsm_set_user_data writes it */
    fsa_schedulable_set_t *fifo_set; /* the set the posters queue on */
    void *user_ctx;                  /* its address is what actions, guards and the hook get */
    uint32_t direct_timeouts;        /* direct time-out transitions taken; items carry it as their stamp */
} instmgr_fsm_instance_t;

/* State IDLE (1): calls the hook with (0, IDLE), sets the state, a new
 * instance id, user data 0 and no FIFO set, and returns 0; the user context
 * is left alone. Any other state: -2, nothing changed. */
int32_t instmgr_fsm_machine_init(instmgr_fsm_instance_t *m, uint32_t state);
void instmgr_fsm_set_user_data(instmgr_fsm_instance_t *m, uint64_t data);

/* Names and descriptions by number (events 0..62, states 0..84, transitions
 * 0..252; other numbers give NULL). Every transition description is "". */
const char *instmgr_fsm_event_name(uint32_t event);
const char *instmgr_fsm_event_description(uint32_t event);
const char *instmgr_fsm_state_name(uint32_t state);
const char *instmgr_fsm_state_description(uint32_t state);
const char *instmgr_fsm_transition_name(uint32_t transition);

/* What the description says about entering a state: the seconds its timer
 * runs from entry (0: the timer stops; -1: the timer is left as it is, also
 * for a number that is no state), and whether entering it writes the
 * operation checkpoint (1) or not (0). */
int32_t instmgr_fsm_state_limit(uint32_t state);
int instmgr_fsm_state_checkpoints(uint32_t state);
const char *instmgr_fsm_transition_description(uint32_t transition);

/* Event item of a FIFO. */
typedef struct fsa_event_item {
    uint32_t kind;  /* 1 = event; the dispatcher skips any other */
    uint32_t event; /* 1..61 */
    instmgr_fsm_instance_t *machine;
    uint64_t user_arg; /* the machine's direct_timeouts when the item was queued */
    uint32_t arg;      /* the poster's argument, carried only */
} fsa_event_item_t;

/* A set of `fifo_count` FIFOs of `depth` items, each attached to `loop`. NULL
 * on any failure, with nothing left behind. */
fsa_schedulable_set_t *fsa_schedulable_set_create(struct reactor *loop, uint32_t fifo_count, uint32_t depth);
/* Detaches and destroys every FIFO and frees the set; 0. NULL is ignored. */
int fsa_schedulable_set_destroy(fsa_schedulable_set_t *set);
int fsa_schedulable_set_attach(instmgr_fsm_instance_t *m, fsa_schedulable_set_t *set);
int fsa_schedulable_set_detach(instmgr_fsm_instance_t *m);
fsa_schedulable_set_t *fsa_get_schedulable_set(instmgr_fsm_instance_t *m);

/* Queues one item on FIFO `fifo` of the set: 0, or -1 when the lock cannot
 * be taken, no item is free or the index is out of range. */
int fsa_internal_asynchronous_schedule(instmgr_fsm_instance_t *m, uint64_t user_arg, int32_t fifo, uint32_t arg,
                                       fsa_schedulable_set_t *set, uint32_t kind, uint32_t event);
/* The loop callback of each FIFO's queue channel; `fifo` is the FIFO. */
void fsa_fifo_dispatch(struct itchan_handle *chan, void *fifo);
/* 0, 1, 2, ... across all threads. */
uint32_t fsa_next_instance_id(void);

#ifdef __cplusplus
}
#endif
#endif
