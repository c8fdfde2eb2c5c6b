// Contexts of libevtctx: allocation, validity, waits on events, notification
// and time limits.
#include "instcm_internal.hpp"
#include "swd/clock.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

// Links request contexts to the events they wait on and calls them back on enqueue, notify and
// expiry. All three paths meet in invoke_user_cb, which runs the callback and puts the context on
// the event's wait list only if it asks to go on. A context's evt_p is set while it is on a wait
// list and cleared when it leaves, and its presence on its template's list is what proves it
// alive. Entry points take the library's lock and the helpers expect it held; callbacks run under
// it and may call back in, so it has to be recursive.
constexpr int32_t RC_EINVAL = 22;
uint64_t g_next_serial = 1; // under the library's lock

// A clock that cannot be read gives a zero time instead of failing the caller.
void stamp(timespec &t)
{
    if (!swd::wall_now(t))
        t = timespec{};
}

// Compares addresses only and does not look into the item, so it may be asked about a pointer to
// freed memory.
bool on_list(list_t *l, const void *item)
{
    for (uint32_t i = 0; i < list_count(l); i++)
        if (list_get(l, i) == item)
            return true;
    return false;
}

// Checks shared by both enqueue calls; 0 or 22.
int32_t check_enqueue(const char *func, instcm_evt *evt, instcm_cxt *cxt, instcm_cb_t cb)
{
    if (cxt == nullptr || evt == nullptr || cb == nullptr) {
        INSTCM_NULL_ARG(func);
        return RC_EINVAL;
    }
    // Tested before validity, which is also false without initialisation, so that the log names
    // the real cause.
    if (!instcm_gl.initialised) {
        instcm::not_initialised(func);
        return RC_EINVAL;
    }
    if (!instcm::valid_locked(cxt)) {
        INSTCM_ERR("ERROR! %s not a valid context\n", func);
        return RC_EINVAL;
    }
    return 0;
}

// A context has a single evt_p and so can wait on one event at a time; even the same event is
// refused. It reads the context, so check_enqueue must have passed.
int32_t refuse_if_waiting(const char *func, instcm_cxt *cxt)
{
    if (cxt->evt_p == nullptr)
        return 0;
    INSTCM_ERR("ERROR! %s context %s is already enqueued in another event %s\n", func, cxt->desc, cxt->evt_p->desc);
    return RC_EINVAL;
}

// Puts nothing on the list itself. The callback runs first, so a request whose condition already
// holds finishes without waiting. The fields are set beforehand because the callback may look at
// them and start_limit reads the timeout.
int32_t enqueue(instcm_evt *evt, instcm_cxt *cxt, instcm_cb_t cb, uint32_t timeout_s)
{
    cxt->cb = cb;
    cxt->timeout = timeout_s;
    stamp(cxt->eq_time);
    return instcm::invoke_user_cb(cxt, evt);
}

// Starts the context's time limit once per enqueue; a failure leaves the
// context waiting without one.
void start_limit(instcm_cxt *cxt)
{
    // A leaf that exists is left running, so notifies do not extend the limit: with 30 seconds and
    // a notify after 10, it still expires at 30. A leaf that has expired stays too, so a context
    // that goes on waiting afterwards gets no second limit.
    if (cxt->timeout == 0 || cxt->timer_leaf != nullptr)
        return;
    treetimer_node_t *root = treetimer_tree_get_root(instcm_gl.tree);
    if (root == nullptr) {
        int err = errno;
        INSTCM_ERR("ERROR: %s Unable to get timer tree root: %d(%s)\n", "instcm_invoke_user_cb", err, strerror(err));
        return;
    }
    // The leaf carries the context's address, which instcm_timer_cb reads back, so the leaf must
    // be freed before the context is.
    cxt->timer_leaf = treetimer_leaf_new(instcm_gl.tree, root, INSTCM_TIMER_LEAF_TYPE, cxt);
    if (cxt->timer_leaf == nullptr) {
        int err = errno;
        INSTCM_ERR("ERROR: %s creating new timer leaf: %d(%s)\n", "instcm_invoke_user_cb", err, strerror(err));
        return;
    }
    timespec limit{static_cast<time_t>(cxt->timeout), 0};
    treetimer_leaf_start(cxt->timer_leaf, &limit);
    INSTCM_LOG("instcm ctx %p: started %ds timer leaf %p\n", static_cast<void *>(cxt), static_cast<int>(cxt->timeout),
               static_cast<void *>(cxt->timer_leaf));
}

} // namespace

namespace instcm
{

bool valid_locked(const void *p)
{
    if (!instcm_gl.initialised || p == nullptr)
        return false;
    for (uint32_t t = 0; t < list_count(instcm_gl.tmpl_list); t++) {
        auto *tmpl = static_cast<instcm_tmpl *>(list_get(instcm_gl.tmpl_list, t));
        if (on_list(tmpl->cxt_list, p)) {
            auto *cxt = static_cast<const instcm_cxt *>(p);
            // Reached only for an address found on a list, so this is the first read through the
            // pointer.
            return cxt->magic == INSTCM_CXT_MAGIC && cxt->tmpl != nullptr;
        }
    }
    return false;
}

void free_leaf(instcm_cxt *cxt)
{
    treetimer_leaf_free(cxt->timer_leaf);
    // Cleared so that no stale leaf is used and the next enqueue can start a new limit.
    cxt->timer_leaf = nullptr;
}

int32_t invoke_user_cb(instcm_cxt *cxt, instcm_evt *evt)
{
    int32_t keep = 0;
    if (cxt->cb != nullptr) {
        // The serial tells this context from a new one that the callback
        // may have allocated at the same address after freeing this one.
        const uint64_t serial = cxt->serial;
        keep = cxt->cb(cxt, evt);
        // Validity comes first, because the serial may be read only from a live context. After a
        // free inside the callback nothing of the old context is touched.
        if (!valid_locked(cxt) || cxt->serial != serial)
            return 0;
    }
    if (keep == 0) {
        if (cxt->timer_leaf != nullptr) {
            INSTCM_LOG("instcm ctx %p not requeued: stop timer\n", static_cast<void *>(cxt));
            free_leaf(cxt);
        }
        return 0;
    }
    if (cxt->evt_p != nullptr) {
        // The callback made the context wait on an event itself.
        return 0;
    }
    if (list_requeue(evt->wait_list, cxt) != 0) {
        INSTCM_ERR("ERROR! %s failed to enqueue context %s\n", "instcm_invoke_user_cb", cxt->desc);
        if (cxt->timer_leaf != nullptr) {
            INSTCM_LOG("instcm ctx requeued failure: stop timer\n");
            free_leaf(cxt);
        }
        // The context is not waiting now but is still allocated and remains its owner's. Only the
        // enqueue calls pass this result on; notify and the timer ignore it.
        return -1;
    }
    // Set only after the list has accepted the context, so that evt_p does not name an event whose
    // list lacks it.
    cxt->evt_p = evt;
    start_limit(cxt);
    return 0;
}

} // namespace instcm

extern "C" EVTCTX_API instcm_cxt *instcm_cxt_calloc(instcm_tmpl *tmpl, const char *desc)
{
    std::lock_guard g(instcm::lock());
    if (tmpl == nullptr || desc == nullptr) {
        INSTCM_NULL_ARG(__func__);
        return nullptr;
    }
    if (!instcm_gl.initialised) {
        instcm::not_initialised(__func__);
        return nullptr;
    }
    if (list_count(tmpl->cxt_list) >= list_max(tmpl->cxt_list)) {
        INSTCM_ERR("ERROR! %s %s list full\n", __func__, tmpl->desc);
        return nullptr;
    }
    // The zeroed block is what makes evt_p, cb and timer_leaf null at the start, and it supplies
    // the NUL after the at most 63 characters copied into desc.
    auto *cxt = static_cast<instcm_cxt *>(calloc(1, tmpl->cxt_size));
    if (cxt == nullptr) {
        INSTCM_ERR("Failed to allocate memory in function %s:%d\n", __func__, __LINE__);
        return nullptr;
    }
    cxt->magic = INSTCM_CXT_MAGIC;
    cxt->tmpl = tmpl;
    cxt->expired = 0;
    std::strncpy(cxt->desc, desc, INSTCM_DESC_LEN - 1);
    stamp(cxt->create_time);
    // Serials are not reused, unlike addresses, which is what invoke_user_cb depends on.
    cxt->serial = g_next_serial++;
    if (list_enqueue(tmpl->cxt_list, cxt) != 0) {
        INSTCM_ERR("ERROR! %s failed to enqueue context, tmpl=%s desc=%s\n", __func__, tmpl->desc, cxt->desc);
        free(cxt);
        return nullptr;
    }
    INSTCM_LOG("Allocated instcm context %p for '%s'\n", static_cast<void *>(cxt), cxt->desc);
    return cxt;
}

extern "C" EVTCTX_API void instcm_cxt_free(instcm_cxt *cxt)
{
    std::lock_guard g(instcm::lock());
    if (cxt == nullptr) {
        INSTCM_NULL_ARG(__func__);
        return;
    }
    if (!instcm_gl.initialised) {
        instcm::not_initialised(__func__);
        return;
    }
    // Nothing of a block that is not a live context is read: freed twice,
    // its description would be read from freed memory.
    if (!instcm::valid_locked(cxt)) {
        INSTCM_ERR("ERROR! %s invalid context\n", __func__);
        return;
    }
    INSTCM_LOG("Freeing instcm ctx %p '%s'\n", static_cast<void *>(cxt), cxt->desc);
    cxt->magic = 0;
    // The context leaves both lists and loses its timer before its memory goes; otherwise a list
    // would keep a dangling address and valid_locked would accept it. The callback is not called
    // for a freed context.
    list_remove(cxt->tmpl->cxt_list, cxt);
    if (cxt->evt_p != nullptr)
        list_remove(cxt->evt_p->wait_list, cxt);
    instcm::free_leaf(cxt);
    free(cxt);
}

extern "C" EVTCTX_API int32_t instcm_cxt_valid(const void *cxt)
{
    std::lock_guard g(instcm::lock());
    return instcm::valid_locked(cxt) ? 1 : 0;
}

extern "C" EVTCTX_API int32_t instcm_evt_enqueue(instcm_evt *evt, instcm_cxt *cxt, instcm_cb_t cb)
{
    std::lock_guard g(instcm::lock());
    int32_t rc = check_enqueue(__func__, evt, cxt, cb);
    if (rc == 0)
        rc = refuse_if_waiting(__func__, cxt);
    return rc != 0 ? rc : enqueue(evt, cxt, cb, 0);
}

extern "C" EVTCTX_API int32_t instcm_evt_enqueue2(instcm_evt *evt, instcm_cxt *cxt, instcm_cb_t cb, uint32_t timeout_s)
{
    std::lock_guard g(instcm::lock());
    int32_t rc = check_enqueue(__func__, evt, cxt, cb);
    if (rc != 0)
        return rc;
    // Limits expire on the event loop, so without one a limit would not fire. A timeout of 0 is
    // accepted either way.
    if (timeout_s != 0 && instcm_gl.evm == nullptr) {
        INSTCM_ERR("ERROR! %s EVM is NULL, cannot use timeout\n", __func__);
        return RC_EINVAL;
    }
    rc = refuse_if_waiting(__func__, cxt);
    if (rc != 0)
        return rc;
    // Reset before the callback runs, so that is_instcm_timer_expired inside it speaks of this
    // wait and not of an earlier one.
    cxt->expired = 0;
    return enqueue(evt, cxt, cb, timeout_s);
}

// Ends the wait without calling the callback; the context stays allocated and can be enqueued
// again. For a context that is not waiting this is no error.
extern "C" EVTCTX_API void instcm_cxt_evt_dequeue(instcm_cxt *cxt)
{
    std::lock_guard g(instcm::lock());
    if (!instcm_gl.initialised) {
        instcm::not_initialised(__func__);
        return;
    }
    if (!instcm::valid_locked(cxt)) {
        INSTCM_ERR("ERROR! %s invalid context\n", __func__);
        return;
    }
    if (cxt->evt_p != nullptr) {
        INSTCM_LOG("Dequeueing instcm ctx %p '%s'\n", static_cast<void *>(cxt), cxt->desc);
        list_remove(cxt->evt_p->wait_list, cxt);
    }
    if (cxt->timer_leaf != nullptr) {
        instcm::free_leaf(cxt);
        cxt->timeout = 0;
        cxt->expired = 0;
    }
    cxt->evt_p = nullptr;
}

extern "C" EVTCTX_API void instcm_evt_notify(instcm_evt *evt)
{
    std::lock_guard g(instcm::lock());
    if (evt == nullptr) {
        INSTCM_NULL_ARG(__func__);
        return;
    }
    if (!instcm_gl.initialised) {
        instcm::not_initialised(__func__);
        return;
    }
    // Each context waiting when the notify begins is called back once, newest
    // first. The walk goes over a copy of the list, so a callback that
    // changes the list (its own context requeued at the head, another one
    // dequeued or freed) never makes it skip, repeat or read a freed entry.
    std::vector<void *> waiting;
    for (uint32_t i = 0; i < list_count(evt->wait_list); i++)
        waiting.push_back(list_get(evt->wait_list, i));
    for (void *item : waiting) {
        // An earlier callback in this walk may have freed or dequeued the item. With A, B and C
        // waiting, if A's callback frees B, then B is skipped here and C is still called.
        if (!on_list(evt->wait_list, item))
            continue;
        if (!instcm::valid_locked(item)) {
            INSTCM_ERR("ERROR! %s not a valid context, evt=%s\n", __func__, evt->desc);
            continue;
        }
        auto *cxt = static_cast<instcm_cxt *>(item);
        INSTCM_LOG("instcm event '%s' happened, calling back '%s' cb\n", evt->desc, cxt->desc);
        // Taken off before the callback so that it finds its context free to enqueue elsewhere.
        // Those that go on waiting return to the head one by one, so A, B, C ends up as C, B, A.
        list_remove(evt->wait_list, cxt);
        cxt->evt_p = nullptr;
        instcm::invoke_user_cb(cxt, evt);
    }
}

extern "C" EVTCTX_API int32_t is_instcm_timer_expired(const instcm_cxt *cxt)
{
    std::lock_guard g(instcm::lock());
    // An invalid context reads as not expired.
    return instcm::valid_locked(cxt) && cxt->expired ? 1 : 0;
}

void instcm_timer_cb(treetimer_tree_t *tree, void *)
{
    std::lock_guard g(instcm::lock());
    // Asks for the first expired leaf anew each time, because a callback may free other contexts
    // along with their leaves.
    while (treetimer_leaf_t *leaf = treetimer_tree_first_expired(tree)) {
        // Stopped before anything else, so that the paths that continue below do not meet the same
        // leaf again. It is not freed here: invoke_user_cb does that when the callback returns 0.
        treetimer_leaf_stop(leaf);
        auto *cxt = static_cast<instcm_cxt *>(treetimer_leaf_get_context(leaf));
        if (!instcm::valid_locked(cxt)) {
            INSTCM_ERR("ERROR! %s invalid context\n", "instcm_timer_cb");
            continue;
        }
        // Set before the callback, which can then tell an expiry from a notify through
        // is_instcm_timer_expired.
        cxt->expired = 1;
        instcm_evt *evt = cxt->evt_p;
        if (evt == nullptr) {
            INSTCM_ERR("ERROR! %s evt_p is NULL!\n", "instcm_timer_cb");
            continue;
        }
        list_remove(evt->wait_list, cxt);
        cxt->evt_p = nullptr;
        INSTCM_LOG("instcm ctx %p timer expired, doing '%s' callback\n", static_cast<void *>(cxt), cxt->desc);
        instcm::invoke_user_cb(cxt, evt);
    }
}
