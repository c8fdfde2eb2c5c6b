// The run time of the install machine.
//
// The FIFOs: sets of FIFOs, each two inter-thread channels (queued and free
// items) over a fixed block of items, the scheduling call of the posters and
// the dispatcher that runs on the loop owning the set. No allocation per
// event: posting takes a free item, fills it and queues it under the set's
// lock; the dispatcher drains the queue in one callback and returns every item
// to the free channel.
//
// The transitions: one table lookup per event, the guard, the transition
// action, then for the state entered and every completion transition after it
// the entry hook and the entry action; the last state reached is stored at the
// end, so actions see the source state as the current one. The machine's
// tables are the ones start-up gives (instmgr_fsm_use_machine); until then
// there is no machine, and every transition answers that no state is valid.
// The dispatcher takes transitions and a transition may queue the next event:
// one file, so that the two halves do not call each other.
#include "fsa_internal.h"
#include "fsm_table.h"
#include "instcomm_log.h"
#include "thrmark.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdlib>

fsa_channel_ops fsa_channel_ops_in_use = {itchan_handle_create, itchan_handle_destroy, reactor_attach_itchan_handle};

namespace
{

std::atomic<uint32_t> next_instance_id{0};
thread_local bool in_dispatch = false;
// The machine in use; nullptr until start-up gives it.
const fsm_machine_table *T = nullptr;

// Undoes whatever exists of one FIFO.
void fifo_release(fsa_fifo &f, reactor_t *loop)
{
    const fsa_channel_ops &ops = fsa_channel_ops_in_use;
    if (f.attached)
        ops.attach(loop, f.queue, nullptr, 2, 0, nullptr);
    f.attached = false;
    free(f.items);
    f.items = nullptr;
    ops.destroy(f.free);
    f.free = nullptr;
    ops.destroy(f.queue);
    f.queue = nullptr;
}

bool fifo_build(fsa_schedulable_set *set, uint32_t index, reactor_t *loop)
{
    const fsa_channel_ops &ops = fsa_channel_ops_in_use;
    fsa_fifo &f = set->fifos[index];
    f.set = set;
    f.queue = ops.create(set->depth);
    if (f.queue == nullptr)
        return false;
    f.free = ops.create(set->depth);
    if (f.free == nullptr)
        return false;
    f.items = static_cast<fsa_event_item_t *>(calloc(set->depth, sizeof(fsa_event_item_t)));
    if (f.items == nullptr)
        return false;
    for (uint32_t i = 0; i < set->depth; ++i)
        if (itchan_put(f.free, &f.items[i]) != 0)
            return false;
    if (ops.attach(loop, f.queue, fsa_fifo_dispatch, 2, index, &f) != 0)
        return false;
    f.attached = true;
    return true;
}

// Takes the set's lock, announcing a contended wait to the blocking markers.
bool lock_set(fsa_schedulable_set *set, const char *what, int line)
{
    int rc = pthread_mutex_trylock(&set->lock);
    if (rc == EBUSY) {
        thrmark_set_mutex_block(&set->lock, what, line);
        rc = pthread_mutex_lock(&set->lock);
        thrmark_unset_mutex_block();
    }
    return rc == 0;
}

} // namespace

bool fsa_dispatching()
{
    return in_dispatch;
}

extern "C" fsa_schedulable_set_t *fsa_schedulable_set_create(reactor_t *loop, uint32_t fifo_count, uint32_t depth)
{
    if (loop == nullptr || fifo_count == 0 || depth == 0)
        return nullptr;
    auto *set = static_cast<fsa_schedulable_set *>(calloc(1, sizeof(fsa_schedulable_set)));
    if (set == nullptr)
        return nullptr;
    set->fifos = static_cast<fsa_fifo *>(calloc(fifo_count, sizeof(fsa_fifo)));
    if (set->fifos == nullptr) {
        free(set);
        return nullptr;
    }
    pthread_mutexattr_t attr;
    bool locked_ok = pthread_mutexattr_init(&attr) == 0;
    if (locked_ok) {
        locked_ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
                    pthread_mutex_init(&set->lock, &attr) == 0;
        pthread_mutexattr_destroy(&attr);
    }
    if (!locked_ok) {
        free(set->fifos);
        free(set);
        return nullptr;
    }
    set->depth = depth;
    for (uint32_t i = 0; i < fifo_count; ++i) {
        if (!fifo_build(set, i, loop)) {
            for (uint32_t j = 0; j <= i; ++j)
                fifo_release(set->fifos[j], loop);
            pthread_mutex_destroy(&set->lock);
            free(set->fifos);
            free(set);
            return nullptr;
        }
    }
    set->fifo_count = fifo_count;
    set->loop = loop;
    return set;
}

extern "C" int fsa_schedulable_set_destroy(fsa_schedulable_set_t *set)
{
    if (set == nullptr)
        return 0;
    bool locked = lock_set(set, "fsa_schedulable_set_destroy", 461);
    for (uint32_t i = 0; i < set->fifo_count; ++i)
        fifo_release(set->fifos[i], set->loop);
    if (locked)
        pthread_mutex_unlock(&set->lock);
    pthread_mutex_destroy(&set->lock);
    free(set->fifos);
    free(set);
    return 0;
}

extern "C" int fsa_schedulable_set_attach(instmgr_fsm_instance_t *m, fsa_schedulable_set_t *set)
{
    if (m != nullptr)
        m->fifo_set = set;
    return 0;
}

extern "C" int fsa_schedulable_set_detach(instmgr_fsm_instance_t *m)
{
    if (m != nullptr)
        m->fifo_set = nullptr;
    return 0;
}

extern "C" fsa_schedulable_set_t *fsa_get_schedulable_set(instmgr_fsm_instance_t *m)
{
    return m != nullptr ? m->fifo_set : nullptr;
}

extern "C" int fsa_internal_asynchronous_schedule(instmgr_fsm_instance_t *m, uint64_t user_arg, int32_t fifo,
                                                  uint32_t arg, fsa_schedulable_set_t *set, uint32_t kind,
                                                  uint32_t event)
{
    if (set == nullptr || fifo < 0 || static_cast<uint32_t>(fifo) >= set->fifo_count)
        return -1;
    fsa_fifo &f = set->fifos[fifo];
    if (!lock_set(set, "fsa_internal_asynchronous_schedule", 566))
        return -1;
    void *got = nullptr;
    if (itchan_get(f.free, &got) != 0) {
        pthread_mutex_unlock(&set->lock);
        return -1;
    }
    auto *item = static_cast<fsa_event_item_t *>(got);
    item->kind = kind;
    item->event = event;
    item->machine = m;
    item->user_arg = user_arg;
    item->arg = arg;
    if (itchan_put(f.queue, item) != 0) {
        itchan_put(f.free, item); // room for every item: cannot fail
        pthread_mutex_unlock(&set->lock);
        return -1;
    }
    pthread_mutex_unlock(&set->lock);
    return 0;
}

extern "C" void fsa_fifo_dispatch(itchan_handle_t *chan, void *ctx)
{
    auto *f = static_cast<fsa_fifo *>(ctx);
    for (;;) {
        void *got = nullptr;
        int rc = itchan_get(chan, &got);
        if (rc == -1)
            return;
        if (rc != 0)
            continue;
        auto *item = static_cast<fsa_event_item_t *>(got);
        if (item->kind == 1 && T != nullptr && item->event >= 1 && item->event <= T->event_count) {
            instmgr_fsm_instance_t *m = item->machine;
            // An item queued before a direct time-out was meant for the state
            // the time-out left; running it now could walk the operation on
            // from wherever the time-out took it.
            if (m != nullptr && item->user_arg != __atomic_load_n(&m->direct_timeouts, __ATOMIC_ACQUIRE)) {
                instcomm_log("FSM: dropping %s, queued before the state timed out\n", T->event_names[item->event]);
            } else {
                in_dispatch = true;
                fsm_take(m, item->event);
                in_dispatch = false;
            }
        }
        itchan_put(f->free, item);
    }
}

extern "C" uint32_t fsa_next_instance_id(void)
{
    return next_instance_id.fetch_add(1);
}

namespace
{

// Runs the entry of `step`'s target and the completion transitions after it;
// returns the last state entered.
uint32_t enter(instmgr_fsm_instance_t *m, const fsm_step *step)
{
    void *uctx = &m->user_ctx;
    for (;;) {
        T->hook(uctx, step->transition, step->target);
        const fsm_state_entry &s = T->states[step->target];
        if (s.entry != nullptr)
            s.entry(uctx);
        if (s.completion < 0)
            return step->target;
        step = &T->steps[s.completion];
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
    if (T == nullptr || state == 0 || state > T->state_count)
        return -2;
    int16_t r = T->pair_rows[state * (T->event_count + 2) + event];
    if (r < 0)
        return -1;
#ifndef NDEBUG
    if (m->fifo_set != nullptr)
        assert(reactor_in_loop_thread(m->fifo_set->loop));
#endif
    // A direct time-out makes every item queued so far stale; counted before
    // any action runs, so that what the actions post is not.
    if (event == T->timer_event && !fsa_dispatching())
        __atomic_add_fetch(&m->direct_timeouts, 1, __ATOMIC_ACQ_REL);
    const fsm_row &row = T->rows[r];
    void *uctx = &m->user_ctx;
    const fsm_step *step = &T->steps[row.nonzero];
    if (row.guard != nullptr && row.guard(uctx) == 0)
        step = &T->steps[row.zero];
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

extern "C" void instmgr_fsm_use_machine(const fsm_machine_table *machine)
{
    T = machine;
}

extern "C" int32_t instmgr_fsm_machine_init(instmgr_fsm_instance_t *m, uint32_t state)
{
    if (m == nullptr || state != 1 || T == nullptr)
        return -2;
    T->hook(&m->user_ctx, 0, 1);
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
    return T != nullptr && event <= T->event_count + 1 ? T->event_names[event] : nullptr;
}

extern "C" const char *instmgr_fsm_event_description(uint32_t event)
{
    return T != nullptr && event <= T->event_count + 1 ? T->event_descriptions[event] : nullptr;
}

extern "C" const char *instmgr_fsm_state_name(uint32_t state)
{
    return T != nullptr && state <= T->state_count + 1 ? T->state_names[state] : nullptr;
}

extern "C" const char *instmgr_fsm_state_description(uint32_t state)
{
    return T != nullptr && state <= T->state_count + 1 ? T->state_descriptions[state] : nullptr;
}

extern "C" int32_t instmgr_fsm_state_limit(uint32_t state)
{
    return T != nullptr && state >= 1 && state <= T->state_count ? T->states[state].limit : -1;
}

extern "C" int instmgr_fsm_state_checkpoints(uint32_t state)
{
    return T != nullptr && state >= 1 && state <= T->state_count ? T->states[state].checkpoint : 0;
}

extern "C" const char *instmgr_fsm_transition_name(uint32_t transition)
{
    return T != nullptr && transition <= T->transition_count + 1 ? T->transition_names[transition] : nullptr;
}

extern "C" const char *instmgr_fsm_transition_description(uint32_t transition)
{
    return T != nullptr && transition <= T->transition_count + 1 ? "" : nullptr;
}
