// The transition engine of the generated machine: one table lookup per
// event, the guard, the transition action, then for the state entered and
// every completion transition after it the entry hook and the entry action;
// the last state reached is stored at the end, so actions see the source
// state as the current one.
#include "fsa_internal.h"
#include "fsm_table.h"
#include "instcomm_log.h"

#include <cassert>

namespace
{

const fsm_machine_table &T = instmgr_fsm_table;

// Runs the entry of `step`'s target and the completion transitions after it;
// returns the last state entered.
uint32_t enter(instmgr_fsm_instance_t *m, const fsm_step *step)
{
    void *uctx = &m->user_ctx;
    for (;;) {
        T.hook(uctx, step->transition, step->target);
        const fsm_state_entry &s = T.states[step->target];
        if (s.entry != nullptr)
            s.entry(uctx);
        if (s.completion < 0)
            return step->target;
        step = &T.steps[s.completion];
    }
}

} // namespace

void fsm_not_built(const char *name)
{
    instcomm_log("%s not built\n", name);
}

int32_t fsm_take(instmgr_fsm_instance_t *m, uint32_t event)
{
    if (m == nullptr)
        return -4;
    uint32_t state = m->current_state;
    if (state == 0 || state > T.state_count)
        return -2;
    int16_t r = T.pair_rows[state * (T.event_count + 2) + event];
    if (r < 0)
        return -1;
#ifndef NDEBUG
    if (m->fifo_set != nullptr)
        assert(reactor_in_loop_thread(m->fifo_set->loop));
#endif
    // A direct time-out makes every item queued so far stale; counted before
    // any action runs, so that what the actions post is not.
    if (event == T.timer_event && !fsa_dispatching())
        __atomic_add_fetch(&m->direct_timeouts, 1, __ATOMIC_ACQ_REL);
    const fsm_row &row = T.rows[r];
    void *uctx = &m->user_ctx;
    const fsm_step *step = &T.steps[row.nonzero];
    if (row.guard != nullptr && row.guard(uctx) == 0)
        step = &T.steps[row.zero];
    if (step->action != nullptr)
        step->action(uctx);
    m->current_state = enter(m, step);
    return 0;
}

int32_t fsm_post(instmgr_fsm_instance_t *m, uint32_t fifo, uint32_t arg, uint32_t event)
{
    if (m == nullptr)
        return -1;
    uint64_t stamp = __atomic_load_n(&m->direct_timeouts, __ATOMIC_ACQUIRE);
    return fsa_internal_asynchronous_schedule(m, stamp, static_cast<int32_t>(fifo), arg, m->fifo_set, 1, event);
}

extern "C" int32_t instmgr_fsm_machine_init(instmgr_fsm_instance_t *m, uint32_t state)
{
    if (m == nullptr || state != 1)
        return -2;
    T.hook(&m->user_ctx, 0, 1);
    m->current_state = 1;
    m->instance_id = fsa_next_instance_id();
    m->user_data = 0;
    m->fifo_set = nullptr;
    return 0;
}

extern "C" void instmgr_fsm_set_user_data(instmgr_fsm_instance_t *m, uint64_t data)
{
    if (m != nullptr)
        m->user_data = data;
}

extern "C" const char *instmgr_fsm_event_name(uint32_t event)
{
    return event <= T.event_count + 1 ? T.event_names[event] : nullptr;
}

extern "C" const char *instmgr_fsm_event_description(uint32_t event)
{
    return event <= T.event_count + 1 ? T.event_descriptions[event] : nullptr;
}

extern "C" const char *instmgr_fsm_state_name(uint32_t state)
{
    return state <= T.state_count + 1 ? T.state_names[state] : nullptr;
}

extern "C" const char *instmgr_fsm_state_description(uint32_t state)
{
    return state <= T.state_count + 1 ? T.state_descriptions[state] : nullptr;
}

extern "C" int32_t instmgr_fsm_state_limit(uint32_t state)
{
    return state >= 1 && state <= T.state_count ? T.states[state].limit : -1;
}

extern "C" int instmgr_fsm_state_checkpoints(uint32_t state)
{
    return state >= 1 && state <= T.state_count ? T.states[state].checkpoint : 0;
}

extern "C" const char *instmgr_fsm_transition_name(uint32_t transition)
{
    return transition <= T.transition_count + 1 ? T.transition_names[transition] : nullptr;
}

extern "C" const char *instmgr_fsm_transition_description(uint32_t transition)
{
    return transition <= T.transition_count + 1 ? "" : nullptr;
}
