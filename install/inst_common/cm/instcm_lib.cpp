// Start of libevtctx, templates, events and the diagnostic listing.
#include "instcm_internal.hpp"
#include "swd/clock.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

// Sets up the shared state in instcm_gl and registers the caller's templates and events there.
// instcm_init opens the trace log and creates the two lists, and instcm_init2 adds a timer tree
// driven by the reactor. Both must come before instcm_tmpl_init and instcm_evt_init, which refuse
// to work until the initialised flag is set. Each template gets a list for its contexts and each
// event a list for its waiters, and instcm_print_all walks them all into the log. Every extern "C"
// function here holds the library lock for its whole run.
EVTCTX_API instcm_gl_t instcm_gl = {};

namespace
{

constexpr const char *TRACE_FORMAT_ID = "9e41c07a5b3d48f2a1c6e0d7b8f92a35";
constexpr int32_t RC_EINVAL = 22;
constexpr uint32_t NO_MAX = UINT32_MAX; // a platform list of maximum 0 holds nothing
// Both values are above INT32_MAX, so the casts give negative results. Callers should test for
// non-zero rather than for greater than zero.
constexpr int32_t RC_RINGLOG_OPEN = static_cast<int32_t>(0xca100811u);
constexpr int32_t RC_RINGLOG_CONF = static_cast<int32_t>(0xca100812u);

void copy_desc(char (&dst)[INSTCM_DESC_LEN], const char *src)
{
    // Longer descriptions are cut to INSTCM_DESC_LEN - 1 characters. strncpy adds no terminator
    // when it cuts, so the next line sets one.
    std::strncpy(dst, src, INSTCM_DESC_LEN - 1);
    dst[INSTCM_DESC_LEN - 1] = '\0';
}

void destroy_lists()
{
    // Only the list objects go here. Clearing the pointers afterwards keeps a later start or
    // listing from using a freed list.
    list_destroy(instcm_gl.tmpl_list);
    list_destroy(instcm_gl.evt_list);
    instcm_gl.tmpl_list = nullptr;
    instcm_gl.evt_list = nullptr;
}

// Undoes a start whose timer tree could not be set up.
void undo_start()
{
    if (instcm_gl.tree != nullptr) {
        // The reactor is called with a null callback while the tree still exists, and only then is
        // the tree freed. The other order would pass it a dangling pointer.
        if (instcm_gl.evm != nullptr)
            reactor_attach_tree_timer(instcm_gl.evm, instcm_gl.tree, nullptr, nullptr, 0, 0, nullptr);
        treetimer_tree_free(instcm_gl.tree);
        instcm_gl.tree = nullptr;
    }
    destroy_lists();
    instcm_gl.initialised = 0;
}

// "%b %d %H:%M:%S" in local time followed by ".%03ld" milliseconds.
void format_time(const timespec &t, char *out, size_t n)
{
    tm parts{};
    time_t secs = t.tv_sec;
    localtime_r(&secs, &parts);
    // strftime returns the length without the terminator, so the milliseconds overwrite the
    // terminator and join on directly. With tv_nsec 45600000 the division gives 45 and the text
    // ends in ".045".
    size_t len = strftime(out, n, "%b %d %H:%M:%S", &parts);
    snprintf(out + len, n - len, ".%03ld", t.tv_nsec / 1000000L);
}

} // namespace

namespace instcm
{

std::recursive_mutex &lock()
{
    // Built on the first call, which C++ makes thread-safe, so the lock works even when used
    // before this file's globals are set up.
    static std::recursive_mutex mu;
    return mu;
}

void not_initialised(const char *func)
{
    // Goes to standard error because the trace log is opened only by instcm_init.
    fprintf(stderr, "ERROR! %s instcm lib not initialized rc: %d\n", func, RC_EINVAL);
}

} // namespace instcm

extern "C" EVTCTX_API int32_t instcm_init(ringlog_handle_t parent)
{
    std::lock_guard g(instcm::lock());
    // The log is opened first, since the failures further down are reported through its handle.
    // Its own failure can only go to standard error.
    if (ringlog_open("instcomm_cm", 40000, 54, "libevtctx_ringlog_dir", TRACE_FORMAT_ID, parent, &instcm_gl.trace) !=
        0) {
        fprintf(stderr, "ERROR! %s failed to open ringlog\n", __func__);
        return RC_RINGLOG_OPEN;
    }
    instcm_gl.tmpl_list = list_create("instcm_tmpl_list", NO_MAX, nullptr, nullptr);
    if (instcm_gl.tmpl_list == nullptr) {
        INSTCM_ERR("ERROR! %s failed to create context tmpl list\n", __func__);
        destroy_lists();
        return -1;
    }
    instcm_gl.evt_list = list_create("instcm_evt_list", NO_MAX, nullptr, nullptr);
    if (instcm_gl.evt_list == nullptr) {
        INSTCM_ERR("ERROR! %s failed to create event list\n", __func__);
        // The template list already exists at this point, so a failed event list takes it down
        // too.
        destroy_lists();
        return -1;
    }
    // Set only once both lists exist, because the other entry points take this flag as proof that
    // they can use them.
    instcm_gl.initialised = 1;
    INSTCM_LOG("INSTCM library initialization succeeded!\n");
    return 0;
}

extern "C" EVTCTX_API int32_t instcm_init2(ringlog_handle_t parent, reactor_t *evm)
{
    std::lock_guard g(instcm::lock());
    instcm_gl.evm = evm;
    // instcm_init takes the same lock again, which works only because the mutex is recursive.
    // Without a reactor this function does no more than the plain start.
    int32_t rc = instcm_init(parent);
    if (rc != 0 || evm == nullptr)
        return rc;
    uint64_t conf = ringlog_enable_configuration(instcm_gl.trace, evm);
    if (conf != 0) {
        fprintf(stderr, "Failed to enable ringlog config instcomm_cm:0x%d\n", static_cast<int>(conf));
        return RC_RINGLOG_CONF;
    }
    instcm_gl.tree = treetimer_tree_new(0, 0);
    if (instcm_gl.tree == nullptr) {
        // errno is saved before logging, as the log call could change it.
        int err = errno;
        INSTCM_ERR("ERROR! %s failed to create timer tree, rc=%d\n", __func__, err);
        if (err != 0)
            undo_start();
        return err;
    }
    int att = reactor_attach_tree_timer(evm, instcm_gl.tree, instcm_timer_cb, nullptr, 0, 0, nullptr);
    if (att != 0) {
        INSTCM_ERR("ERROR: %s failed to attach timer to reactor, rc=%d\n", __func__, att);
        // The tree exists but is not attached, so the whole start is undone, lists included.
        undo_start();
        return att;
    }
    return 0;
}

extern "C" EVTCTX_API int32_t instcm_tmpl_init(instcm_tmpl *tmpl, uint32_t label, const char *desc, uint32_t cxt_size,
                                               uint32_t max)
{
    std::lock_guard g(instcm::lock());
    if (tmpl == nullptr || desc == nullptr) {
        INSTCM_NULL_ARG(__func__);
        return RC_EINVAL;
    }
    if (!instcm_gl.initialised) {
        instcm::not_initialised(__func__);
        return RC_EINVAL;
    }
    // Entries of a context list are read as instcm_cxt, so a smaller size could not hold the
    // fields the library uses.
    if (cxt_size < sizeof(instcm_cxt)) {
        INSTCM_ERR("ERROR! %s context size is too small %d, should be at least %zu\n", __func__,
                   static_cast<int>(cxt_size), sizeof(instcm_cxt));
        return RC_EINVAL;
    }
    *tmpl = instcm_tmpl{};
    tmpl->label = label;
    tmpl->cxt_size = cxt_size;
    copy_desc(tmpl->desc, desc);
    // A maximum of 0 means no limit to the caller but an always full list to the platform, so 0
    // becomes UINT32_MAX while 5 stays 5.
    tmpl->cxt_list = list_create("instcm_cxt_list", max == 0 ? NO_MAX : max, nullptr, nullptr);
    if (tmpl->cxt_list == nullptr) {
        INSTCM_ERR("ERROR! %s failed to create context list\n", __func__);
        return -1;
    }
    // The list holds the caller's pointer and instcm_print_all reads through it later, so the
    // template must stay in place while it is listed. On failure its context list is destroyed
    // again.
    if (list_enqueue(instcm_gl.tmpl_list, tmpl) != 0) {
        INSTCM_ERR("ERROR! %s failed to enqueue template, label=%d\n", __func__, static_cast<int>(label));
        list_destroy(tmpl->cxt_list);
        tmpl->cxt_list = nullptr;
        return -1;
    }
    return 0;
}

extern "C" EVTCTX_API int32_t instcm_evt_init(instcm_evt *evt, const char *desc)
{
    std::lock_guard g(instcm::lock());
    if (evt == nullptr || desc == nullptr) {
        INSTCM_NULL_ARG(__func__);
        return RC_EINVAL;
    }
    if (!instcm_gl.initialised) {
        instcm::not_initialised(__func__);
        return RC_EINVAL;
    }
    *evt = instcm_evt{};
    copy_desc(evt->desc, desc);
    evt->wait_list = list_create("instcm_evt_list", NO_MAX, nullptr, nullptr);
    if (evt->wait_list == nullptr) {
        INSTCM_ERR("ERROR! %s failed to create context list, desc=%s\n", __func__, evt->desc);
        return -1;
    }
    // As with templates, the event is listed by address and must outlive its entry. A failed
    // enqueue leaves it without a wait list.
    if (list_enqueue(instcm_gl.evt_list, evt) != 0) {
        INSTCM_ERR("ERROR! %s failed to enqueue event, desc=%s\n", __func__, evt->desc);
        list_destroy(evt->wait_list);
        evt->wait_list = nullptr;
        return -1;
    }
    return 0;
}

extern "C" EVTCTX_API void instcm_print_all(const char *title)
{
    std::lock_guard g(instcm::lock());
    if (!instcm_gl.initialised) {
        fprintf(stderr, "ERROR! %s instcm lib not initialized\n", __func__);
        return;
    }
    if (title != nullptr)
        INSTCM_LOG("**INSTCM_PRINT_ALL: %s\n", title);
    for (uint32_t t = 0; t < list_count(instcm_gl.tmpl_list); t++) {
        auto *tmpl = static_cast<instcm_tmpl *>(list_get(instcm_gl.tmpl_list, t));
        INSTCM_LOG("Template %u: desc=%s, label=%u, cxt_size=%u, cxt_count=%zu\n", t + 1, tmpl->desc, tmpl->label,
                   tmpl->cxt_size, static_cast<size_t>(list_count(tmpl->cxt_list)));
        for (uint32_t c = 0; c < list_count(tmpl->cxt_list); c++) {
            auto *cxt = static_cast<instcm_cxt *>(list_get(tmpl->cxt_list, c));
            // Validity is checked before a field is read, so a stale entry is reported and skipped
            // rather than followed.
            if (!instcm::valid_locked(cxt)) {
                INSTCM_LOG("Cxt %u: invalid cxt\n", c + 1);
                continue;
            }
            if (cxt->tmpl != tmpl) {
                INSTCM_LOG("Cxt %u: wrong tmpl pointer\n", c + 1);
                continue;
            }
            char created[48], queued[48];
            format_time(cxt->create_time, created, sizeof created);
            format_time(cxt->eq_time, queued, sizeof queued);
            // A context with no event prints "n/a".
            INSTCM_LOG("  Cxt %p (%s) create_time=%s, evt=%s, eq_time=%s, timeout=%d timer %s, %s\n",
                       static_cast<void *>(cxt), cxt->desc, created, cxt->evt_p ? cxt->evt_p->desc : "n/a", queued,
                       static_cast<int>(cxt->timeout), cxt->timer_leaf ? "on" : "off",
                       cxt->expired ? "expired" : "not_expired");
        }
    }
    for (uint32_t e = 0; e < list_count(instcm_gl.evt_list); e++) {
        auto *evt = static_cast<instcm_evt *>(list_get(instcm_gl.evt_list, e));
        INSTCM_LOG("Event: %u: desc=%s, cxt_count=%zu\n", e + 1, evt->desc,
                   static_cast<size_t>(list_count(evt->wait_list)));
    }
}
