// The generated machine's tables as the engine reads them, and the engine's
// entry points that the generated posters and transition functions call.
#pragma once

#include "instmgr_fsm.h"

#include <stdint.h>

typedef void (*fsm_action_fn)(void *uctx);
typedef int (*fsm_guard_fn)(void *uctx);
typedef void (*fsm_hook_fn)(void *uctx, uint32_t transition, uint32_t state);
typedef int32_t (*fsm_on_fn)(instmgr_fsm_instance_t *m);

// One transition: its number, the state it enters and its action.
struct fsm_step {
    uint32_t transition;
    uint32_t target;
    fsm_action_fn action;
};

// The row of one (state, event) pair: without a guard the step `nonzero`;
// with one, `nonzero` or `zero` by the guard's result (indices into steps).
struct fsm_row {
    fsm_guard_fn guard;
    uint32_t nonzero;
    uint32_t zero;
};

struct fsm_state_entry {
    fsm_action_fn entry;
    int32_t completion; // step taken at once after the entry action, or -1
    int32_t limit;      // seconds the state timer runs from entry, 0 stops it, -1 leaves it as it is
    int32_t checkpoint; // 1: entering the state writes the operation checkpoint
};

struct fsm_machine_table {
    uint32_t event_count, state_count, transition_count, timer_event;
    const char *const *event_names, *const *event_descriptions;
    const char *const *state_names, *const *state_descriptions;
    const char *const *transition_names;
    const fsm_step *steps;
    const fsm_row *rows;
    const fsm_state_entry *states; // state_count + 2 entries
    const int16_t *pair_rows;      // [state_count + 2][event_count + 2]: row index or -1
    fsm_hook_fn hook;
};

extern const fsm_on_fn instmgr_fsm_on_event[]; // by event number, NULL at 0 and past the last

void fsm_not_built(const char *name);
int32_t fsm_take(instmgr_fsm_instance_t *m, uint32_t event);
int32_t fsm_post(instmgr_fsm_instance_t *m, uint32_t fifo, uint32_t arg, uint32_t event);
