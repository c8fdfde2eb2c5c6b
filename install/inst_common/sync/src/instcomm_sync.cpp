// Start of libpeersync, the repository table and the node's sync state.
#include "inst_safety.h"
#include "instcomm_sync_internal.hpp"
#include "noderoot.h"

#include <cstdio>
#include <cstring>

namespace
{
// Holds the one process-wide state that the whole library works on and the entry points that
// register, reset and mark directories. instcomm_rp_sync_init has to run first, then the callbacks
// and the non-modular flag are set, then instcomm_rp_sync_set_dir fills a slot for each directory.
// From there a slot's dirty flag tells the list code to walk the directory again, while its
// in_sync flag is moved by the processing of received lists. check_in_sync folds the in_sync flags
// of the registered slots into one node state and reports initial data sync.
constexpr const char *TRACE_FORMAT_ID = "3f8d2a6c1b7e40959c0e5a4d2b8f1c63";
} // namespace

namespace rpsync
{

State &st()
{
    static State s;
    return s;
}

// Returns the current value and then steps it: a counter at 100 gives 100 and holds 101.
// 0xffffffff is followed by 1, since a push request reads id 0 as "take the next one".
uint32_t next_xact(uint32_t &counter)
{
    uint32_t id = counter;
    counter = counter == 0xffffffffu ? 1 : counter + 1;
    return id;
}

bool verbose()
{
    return inst_marker_exists("/tmp/inst_ut_verbose_trace") != 0;
}

FileList &FileList::operator=(FileList &&o) noexcept
{
    // Own entries are freed before the vector is replaced, because the vector knows nothing of the
    // strings behind them. Moving a list onto itself would free the entries it is meant to keep,
    // hence the test.
    if (this != &o) {
        clear();
        v_ = std::move(o.v_);
    }
    return *this;
}

void FileList::clear()
{
    for (wirec_inst_sync_file &f : v_)
        wirec_inst_sync_file_free_ext(&f, wirec_plain_free, nullptr, 0);
    v_.clear();
}

void FileList::remove_if(const std::function<bool(const wirec_inst_sync_file &)> &drop)
{
    // Compacts in place: kept never passes the entry being read, so no unread entry is
    // overwritten. With A, B, C and B dropped, C moves to slot 1 and the size becomes 2. The cut
    // tail needs no free, as its strings were either released or now belong to an earlier slot.
    size_t kept = 0;
    for (wirec_inst_sync_file &f : v_) {
        if (drop(f))
            wirec_inst_sync_file_free_ext(&f, wirec_plain_free, nullptr, 0);
        else
            v_[kept++] = f;
    }
    v_.resize(kept);
}

bool FileList::push_copy(const wirec_inst_sync_file &f, uint32_t diff)
{
    wirec_inst_sync_file copy{};
    if (wirec_inst_sync_file_duplicate(&copy, &f, wirec_plain_alloc, nullptr) != 0) {
        // A failed duplicate may have filled some fields already; copy started zeroed, so the rest
        // are null here.
        wirec_inst_sync_file_free_ext(&copy, wirec_plain_free, nullptr, 0);
        return false;
    }
    copy.diff = diff;
    WIREC_SET(&copy, 6);
    v_.push_back(copy);
    return true;
}

void Repo::record(uint64_t rc, const std::string &text)
{
    // Later failures are ignored until err is zeroed again, which registering, unregistering or
    // applying a new set of differences does. Text beyond 511 bytes is cut.
    if (err != 0)
        return;
    err = rc;
    snprintf(err_text, sizeof err_text, "%s", text.c_str());
}

std::string rel_name(const wirec_inst_sync_file &f)
{
    const char *path = f.path ? f.path : "";
    const char *file = f.file ? f.file : "";
    return *path ? std::string(path) + "/" + file : std::string(file);
}

void check_in_sync()
{
    State &s = st();
    // Unregistered slots do not count. With types 1, 2 and 5 registered, one pull outstanding for
    // 5 keeps the whole node out of sync.
    bool all = true;
    for (uint32_t t = 1; t <= INST_SYNC_LOC_MAX; t++)
        if (s.repo[t].registered() && s.repo[t].in_sync == 0)
            all = false;
    if (!all) {
        if (s.node_in_sync) {
            RPS_LOG("Node is no longer in-sync with lead instmgr\n");
            s.node_in_sync = false;
        }
        return;
    }
    if (!s.idt) {
        RPS_LOG("Node achieved Initial Data Sync (IDT)\n");
        // Set before the callback runs, so a callback that leads back here does not fire it again.
        // Only another init clears it; losing and regaining sync does not.
        s.idt = true;
        if (s.idt_cb != nullptr)
            s.idt_cb(s.idt_data);
    }
    if (!s.node_in_sync) {
        RPS_LOG("Node is now in-sync with lead instmgr\n");
        s.node_in_sync = true;
    }
}

} // namespace rpsync

using rpsync::st;

extern "C" PEERSYNC_API uint64_t instcomm_rp_sync_init(ringlog_handle_t trace, reactor_t *loop)
{
    rpsync::State &s = st();
    ringlog_handle_t first = nullptr;
    if (ringlog_open("rpsync", 40000, 111, "libpeersync_ringlog_dir", TRACE_FORMAT_ID, trace, &first) != 0)
        fputs("Failed to open ringlog for RP sync lib\n", stderr);
    if (ringlog_open("rpsync", 40000, 111, "libpeersync_ringlog_dir", TRACE_FORMAT_ID, nullptr, &s.trace) != 0)
        fputs("Failed to open ringlog 'rpsync' buffer\n", stderr);
    if (ringlog_open("rpsync_err", 40000, 111, "libpeersync_ringlog_dir", TRACE_FORMAT_ID, nullptr, &s.trace_err) != 0)
        fputs("Failed to open ringlog 'rpsync_err' buffer\n", stderr);
    s.loop = loop;
    uint64_t rc = ringlog_enable_configuration(s.trace, loop);
    if (rc != 0)
        RPS_ERR("Error ringlog_enable_configuration rc=%d on rpsync\n", static_cast<int>(rc));
    rc = ringlog_enable_configuration(s.trace_err, loop);
    if (rc != 0)
        RPS_ERR("Error ringlog_enable_configuration rc=%d on rpsync_err\n", static_cast<int>(rc));
    s.pull_xact = 100;
    s.push_xact = 300;
    s.node_in_sync = false;
    s.idt = false;
    s.idt_cb = nullptr;
    s.idt_data = nullptr;
    s.ended_log_cb = nullptr;
    s.ended_log_data = nullptr;
    s.ended_logs_sent.clear();
    // Init clears this flag and both callbacks, so they have to be set after it.
    s.non_modular = false;
    s.initialised = true;
    return rc;
}

extern "C" PEERSYNC_API void instcomm_rp_sync_set_dir(uint32_t type, const char *dir, uint32_t value)
{
    rpsync::State &s = st();
    if (!s.initialised) {
        RPS_ERR("Error in %s:%d, library has not been init!\n", __func__, __LINE__);
        return;
    }
    if (!rpsync::valid_loc(type)) {
        RPS_ERR("Error setting RP sync directory, param 1 is too large\n");
        return;
    }
    if (dir == nullptr) {
        RPS_ERR("Error setting RP sync directory, param 2 is NULL\n");
        return;
    }
    rpsync::Repo &r = s.repo[type];
    r.dir = swd::root_path(dir);
    // Version 0 with dirty set makes the first master list built for this slot version 1.
    // Registering a type again starts it over in the same way.
    r.version = r.in_sync = r.msg_version = r.in_flight = 0;
    r.err = 0;
    r.err_text[0] = '\0';
    r.dirty = 1;
    r.card_class = value;
    r.files.clear();
    r.repull_budget = rpsync::REPULL_MAX;
    r.type = type;
    r.magic = rpsync::REPO_MAGIC;
    // On a non-modular node the slot starts clean and in sync, so no walk is due and a received
    // entry of version 0 is skipped as already matching.
    if (s.non_modular) {
        r.dirty = 0;
        r.in_sync = 1;
    }
    // A newly registered directory that is not in sync takes the node out of sync at once.
    rpsync::check_in_sync();
}

extern "C" PEERSYNC_API void instcomm_rp_sync_unset_dir(uint32_t type)
{
    rpsync::State &s = st();
    if (!s.initialised) {
        RPS_ERR("Error in %s:%d, library has not been init!\n", __func__, __LINE__);
        return;
    }
    if (!rpsync::valid_loc(type) || !s.repo[type].registered())
        return;
    rpsync::Repo &r = s.repo[type];
    r.dir.clear();
    r.files.clear();
    r.in_sync = r.version = r.in_flight = r.msg_version = 0;
    r.err_text[0] = '\0';
    r.err = 0;
    r.dirty = 1;
    // Pulls still under way hold a pointer to this slot. The slot is part of the static state, so
    // the pointer stays valid, and the cleared magic makes their completion return early.
    r.magic = 0;
    r.repull_budget = rpsync::REPULL_MAX;
}

extern "C" PEERSYNC_API uint64_t instcomm_rp_sync_set_dirty(uint32_t type)
{
    rpsync::State &s = st();
    if (!s.initialised) {
        RPS_ERR("Error, set repo dirty because libpeersync library has not been initialized\n");
        return rpsync::RC_NOT_INIT;
    }
    if (!rpsync::valid_loc(type)) {
        RPS_ERR("Error, repository %d is out of range, cannot set dirty\n", static_cast<int>(type));
        return rpsync::RC_FAILED;
    }
    // Only leaves a mark; the walk and the version step wait for the next master list request.
    // Three calls in between therefore cost one walk and take version 4 to 5.
    if (!s.non_modular)
        s.repo[type].dirty = 1;
    return 0;
}

extern "C" PEERSYNC_API void instcomm_rp_sync_set_idt_cb(instcomm_rp_sync_idt_cb_t cb, void *data)
{
    rpsync::State &s = st();
    if (!s.initialised)
        return;
    // The callback runs only at the moment initial data sync is reached, so one set after that is
    // not called for it.
    s.idt_cb = cb;
    s.idt_data = data;
}

extern "C" PEERSYNC_API void instcomm_rp_sync_set_ended_log_cb(instcomm_rp_sync_ended_log_cb_t cb, void *data)
{
    rpsync::State &s = st();
    if (!s.initialised)
        return;
    s.ended_log_cb = cb;
    s.ended_log_data = data;
    // Forgetting what was handed on lets a new callback be offered ended logs that the previous
    // one already took.
    s.ended_logs_sent.clear();
}

extern "C" PEERSYNC_API void instcomm_rp_sync_mark_non_modular(void)
{
    // set_dir reads this flag when it registers a directory, so slots filled earlier keep their
    // dirty and in_sync values.
    st().non_modular = true;
}
