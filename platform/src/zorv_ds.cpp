// Directory-service handles (zorv_ds.h): publications written as locked files
// (zorv_ds_store.h), registrations answered by scanning the service
// directories whenever inotify reports a change there or a publisher's
// process ends (pidfd). Every callback is queued and run by the handle's
// notification source on its loop.
#include "zorv_ds.h"

#include "rcode.h"
#include "reactor_impl.h"
#include "ringlog.h"
#include "rundir.h"
#include "zorv_ds_store.h"

#include <event2/event.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace
{

using swd::loop::SourcePtr;

// One publication of this handle. The open descriptor holds the lock that tells scanners the
// publisher is alive, so it stays open as long as the publication stands.
struct Pub {
    std::string file; // "<pid>.<handle>" in the service directory
    int lock_fd = -1;
};

// One registration. An empty `signature` means that nothing is currently reported to the owner;
// rescan compares it with a fresh scan to decide whether to call back.
struct Reg {
    uint32_t id = 0;
    std::string name, instance;
    std::string signature; // of the publications last reported
};

// A pidfd and the loop source that waits on it. Both are released through drop_pid_watch, the
// source first.
struct PidWatch {
    int fd = -1;
    SourcePtr src;
};

// Numbers the handles of this process, so that two handles publishing the same service use
// different file names.
std::atomic<uint32_t> g_handle_seq{0};

uint64_t err_rc(int e)
{
    return RC_MAKE_ERRNO(RC_FAC_PLATFORM, e);
}

// A descriptor that becomes readable when the process ends.
int pidfd_of(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

} // namespace

// `mu` guards the mutable state and is not recursive, so user callbacks run with it released.
// Publications and registrations are keyed to this handle, and destroying it ends them all.
struct zorv_ds_handle {
    std::mutex mu;
    // Keeps the handle alive while the C caller holds only a raw pointer; zorv_ds_handle_destroy
    // gives this reference up.
    std::shared_ptr<zorv_ds_handle> self;
    bool dead = false;
    reactor_t *loop = nullptr;
    zorv_ds_callbacks_t cbs{};
    void *user_ctx = nullptr;
    std::string label = "zorv_ds";
    void *trace_info = nullptr, *trace_error = nullptr;
    zorv_ds_endpoint_factory_t factory = nullptr;
    void *factory_ctx = nullptr;
    uint32_t hid = 0;

    bool connected = false;
    std::string dir;
    int ifd = -1;
    // Watch on the service root itself, used by on_inotify to tell the loss of the root from
    // changes inside it.
    int root_wd = -1;
    SourcePtr isrc, notify;

    std::map<std::string, Pub> pubs;
    std::vector<Reg> regs;
    uint32_t next_reg = 1;
    std::map<pid_t, PidWatch> pid_watches;
    // Calls waiting for the loop, run in the order they were posted.
    std::deque<std::function<void()>> calls;
};

namespace
{

using Handle = std::shared_ptr<zorv_ds_handle>;

void trace(void *buf, const std::string &label, const std::string &text)
{
    if (buf)
        ringlog_trace_text(static_cast<ringlog_handle_t>(buf), 0, RINGLOG_LEVEL_INFO, (label + ": " + text).c_str());
}

// Queues a call for the loop (h->mu held).
void post(zorv_ds_handle *h, std::function<void()> fn)
{
    h->calls.push_back(std::move(fn));
    swd::loop::source_activate(h->notify);
}

// Takes one call at a time and runs it unlocked, because a callback may call back into this API,
// which locks `mu`. `dead` is tested again before each call, so a callback that destroys the
// handle stops the rest.
void run_calls(const Handle &h)
{
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lk(h->mu);
            if (h->dead || h->calls.empty())
                return;
            fn = std::move(h->calls.front());
            h->calls.pop_front();
        }
        fn();
    }
}

// The source goes before the descriptor it waits on is closed, so the loop never watches a closed
// or reused number.
void drop_pid_watch(PidWatch &w)
{
    w.src.reset();
    if (w.fd >= 0)
        close(w.fd);
    w.fd = -1;
}

// Used when connecting fails, when the root is lost and on destruction, so it accepts a state that
// is only partly set up. Closing the inotify descriptor ends all its watches at once.
void close_watch(zorv_ds_handle *h)
{
    h->isrc.reset();
    if (h->ifd >= 0)
        close(h->ifd);
    h->ifd = -1;
    h->root_wd = -1;
    for (auto &[pid, w] : h->pid_watches)
        drop_pid_watch(w);
    h->pid_watches.clear();
}

void rescan(const Handle &h);

// Watches the processes of the publishers seen, so that their end is noticed
// (h->mu held).
void watch_pids(const Handle &h, const std::vector<pid_t> &seen)
{
    // The sources are stored in the handle, so a strong reference in their callbacks would be a
    // cycle that keeps it alive.
    std::weak_ptr<zorv_ds_handle> weak = h;
    for (pid_t pid : seen) {
        // `seen` may name a process several times, once per file or registration; the map keeps
        // one watch for each. This process cannot be told of its own end, and a file name without
        // a leading number gives pid 0.
        if (pid <= 0 || pid == getpid() || h->pid_watches.count(pid))
            continue;
        PidWatch w;
        w.fd = pidfd_of(pid);
        if (w.fd < 0)
            continue; // already gone: the next scan drops its files
        w.src = swd::loop::source_new(h->loop, w.fd, EV_READ, [weak](short) {
            if (Handle hh = weak.lock())
                rescan(hh);
        });
        if (w.src)
            swd::loop::source_arm(w.src);
        h->pid_watches[pid] = std::move(w);
    }
}

// Drops the watches of processes that no longer hold a publication in any registered service.
// Without this, descriptors would pile up as publishers come and go.
void prune_pids(zorv_ds_handle *h, const std::vector<pid_t> &alive)
{
    for (auto it = h->pid_watches.begin(); it != h->pid_watches.end();) {
        bool keep = false;
        for (pid_t p : alive)
            keep = keep || p == it->first;
        if (keep) {
            ++it;
        } else {
            drop_pid_watch(it->second);
            it = h->pid_watches.erase(it);
        }
    }
}

// Compares every registration with the publications now standing and tells
// the owner what changed.
void rescan(const Handle &h)
{
    struct Report {
        uint32_t id;
        std::string name;
        std::vector<swd::ds::Entry> entries;
        bool deleted;
    };
    // Filled under the lock and delivered after it is released, so that callbacks can use the
    // handle.
    std::vector<Report> reports;
    zorv_ds_callbacks_t cbs;
    void *uctx;
    {
        std::lock_guard lk(h->mu);
        if (h->dead || !h->connected)
            return;
        std::vector<pid_t> alive;
        for (Reg &r : h->regs) {
            std::string svc = h->dir + "/" + r.name;
            // Repeated at every scan: adding a watch for a path already watched just updates it,
            // and a directory created since the last scan gets its first one. A failure for a
            // missing directory is ignored, as the root watch reports its creation. The watch
            // precedes the scan so that a change in between still raises an event.
            inotify_add_watch(h->ifd, svc.c_str(),
                              IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_ONLYDIR);
            swd::ds::Scan s = swd::ds::scan(svc, r.instance);
            alive.insert(alive.end(), s.pids.begin(), s.pids.end());
            if (s.signature == r.signature)
                continue;
            // An empty signature means no matching entry. Going from some entries to none yields a
            // report with an empty list, followed by the deleted callback; going from none to some
            // yields only the service callback.
            bool was = !r.signature.empty();
            r.signature = s.signature;
            if (!s.entries.empty() || was)
                reports.push_back({r.id, r.name, std::move(s.entries), s.signature.empty() && was});
        }
        watch_pids(h, alive);
        prune_pids(h.get(), alive);
        cbs = h->cbs;
        uctx = h->user_ctx;
    }
    for (Report &r : reports) {
        // The view points into `r.entries`, so the pointers given to the callback are good only
        // until this round ends.
        swd::ds::CView view(r.entries);
        if (cbs.service_cb)
            cbs.service_cb(h.get(), r.id, r.name.c_str(), view.entries.data(),
                           static_cast<uint32_t>(view.entries.size()), uctx);
        if (r.deleted && cbs.deleted_cb)
            cbs.deleted_cb(h.get(), r.id, r.name.c_str(), uctx);
        // The callback may have destroyed the handle. Its memory is still held by `h`, but no
        // further report may be delivered.
        std::lock_guard lk(h->mu);
        if (h->dead)
            return;
    }
}

// Drains the queued events and answers them with one full rescan. Which file changed does not
// matter, because rescan compares complete signatures.
void on_inotify(const Handle &h)
{
    bool lost = false;
    int failed = 0;
    {
        std::lock_guard lk(h->mu);
        if (h->ifd < 0)
            return;
        alignas(inotify_event) char buf[8192];
        for (;;) {
            ssize_t n = read(h->ifd, buf, sizeof buf);
            if (n <= 0) {
                // EAGAIN is the normal end, the descriptor being non-blocking; neither it nor
                // EINTR is reported.
                if (n < 0 && errno != EAGAIN && errno != EINTR)
                    failed = errno;
                break;
            }
            for (char *p = buf; p < buf + n;) {
                auto *ev = reinterpret_cast<inotify_event *>(p);
                if (ev->wd == h->root_wd && (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)))
                    lost = true;
                // Events vary in size: the fixed part is followed by `len` bytes of name.
                p += sizeof(inotify_event) + ev->len;
            }
        }
        if (lost) {
            trace(h->trace_error, h->label, "service directory " + h->dir + " went away");
            h->connected = false;
            close_watch(h.get());
            // The registrations survive the loss. With their signatures cleared, the first scan
            // after a new connect reports standing publications again.
            for (Reg &r : h->regs)
                r.signature.clear();
        }
    }
    zorv_ds_callbacks_t cbs = h->cbs;
    if (failed && cbs.error_cb)
        cbs.error_cb(h.get(), failed, h->user_ctx);
    if (lost) {
        if (cbs.disconnect_cb)
            cbs.disconnect_cb(h.get(), ENOENT, h->user_ctx);
        return;
    }
    rescan(h);
}

// Picks the root directory: the factory's answer if one is set, otherwise the run directory.
// Returns an empty string with `*err` set on failure.
std::string ds_dir(zorv_ds_handle *h, int *err)
{
    if (h->factory) {
        char buf[4096] = {};
        // Called with `mu` held, so the factory must not call functions that lock this handle. It
        // has to return 0 and leave an absolute path in the buffer.
        int rc = h->factory(h->factory_ctx, buf, sizeof buf);
        if (rc != 0 || buf[0] != '/') {
            *err = rc ? rc : EINVAL;
            return "";
        }
        std::string d = buf;
        // The chmod undoes the effect of the umask on a new directory; an existing one keeps its
        // mode.
        if (mkdir(d.c_str(), 0750) == 0)
            chmod(d.c_str(), 0750);
        else if (errno != EEXIST) {
            *err = errno;
            return "";
        }
        return d;
    }
    std::string d = swd::run_dir("ds");
    if (d.empty())
        *err = errno ? errno : EIO;
    return d;
}

// The service directory of `name`, made for this user when missing; EACCES
// when another user owns it.
int service_dir(zorv_ds_handle *h, const std::string &name, std::string *out)
{
    std::string svc = h->dir + "/" + name;
    if (mkdir(svc.c_str(), 0755) == 0) {
        // mkdir's mode is reduced by the umask; this restores read access for other users.
        chmod(svc.c_str(), 0755);
    } else if (errno != EEXIST) {
        return errno;
    }
    struct stat st {
    };
    // lstat does not follow links, so a link under this name is refused as ENOTDIR even when it
    // leads to a directory.
    if (lstat(svc.c_str(), &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    if (st.st_uid != geteuid())
        return EACCES;
    *out = svc;
    return 0;
}

// Unlinks before closing: the close releases the lock, and a file still standing without its lock
// would look like one left by an ended publisher.
void withdraw(zorv_ds_handle *h, const std::string &name, Pub &p)
{
    std::string svc = h->dir + "/" + name;
    unlink((svc + "/" + p.file).c_str());
    if (p.lock_fd >= 0)
        close(p.lock_fd);
    p.lock_fd = -1;
    rmdir(svc.c_str()); // only succeeds when no other publication stands
}

} // namespace

extern "C" uint64_t zorv_ds_handle_create(zorv_ds_handle_t **out, reactor_t *loop, const zorv_ds_callbacks_t *cbs,
                                          void *user_ctx)
{
    if (out == nullptr || loop == nullptr)
        return err_rc(EINVAL);
    // The handle is created unconnected. Its notification source has no descriptor and fires only
    // when post activates it.
    auto h = std::make_shared<zorv_ds_handle>();
    h->loop = loop;
    if (cbs)
        h->cbs = *cbs;
    h->user_ctx = user_ctx;
    h->hid = ++g_handle_seq;
    h->self = h;
    std::weak_ptr<zorv_ds_handle> weak = h;
    h->notify = swd::loop::source_new(
        loop, -1, 0,
        [weak](short) {
            if (Handle hh = weak.lock())
                run_calls(hh);
        },
        [raw = h.get()] {
            // The loop is being destroyed: forget every source on it.
            std::lock_guard g(raw->mu);
            raw->notify.reset();
            raw->isrc.reset();
            for (auto &[pid, w] : raw->pid_watches)
                w.src.reset();
            raw->loop = nullptr;
        });
    if (h->notify == nullptr) {
        // The handle refers to itself through `self`, so without this reset it would never be
        // freed.
        h->self.reset();
        return err_rc(ENOMEM);
    }
    *out = h.get();
    return 0;
}

extern "C" void zorv_ds_handle_destroy(zorv_ds_handle_t *h)
{
    if (h == nullptr)
        return;
    // Declared before the lock guard and so destroyed after it: `mu` is unlocked before the last
    // reference can free the handle that contains it.
    std::shared_ptr<zorv_ds_handle> keep;
    std::lock_guard lk(h->mu);
    h->dead = true;
    for (auto &[name, p] : h->pubs)
        withdraw(h, name, p);
    h->pubs.clear();
    close_watch(h);
    h->notify.reset();
    // Queued calls hold strong references to the handle, so leaving them in its own queue would
    // keep it alive for good. Callbacks still pending are dropped unrun.
    h->calls.clear();
    keep.swap(h->self);
}

extern "C" void *zorv_ds_get_user_context(const zorv_ds_handle_t *h)
{
    // Read without the lock, since the context is set once at creation.
    return h ? h->user_ctx : nullptr;
}

extern "C" void zorv_ds_set_trace_parents(zorv_ds_handle_t *h, void *info, void *error)
{
    if (h == nullptr)
        return;
    std::lock_guard lk(h->mu);
    h->trace_info = info;
    h->trace_error = error;
}

extern "C" void zorv_ds_set_ds_endpoint_factory(zorv_ds_handle_t *h, zorv_ds_endpoint_factory_t factory, void *ctx)
{
    if (h == nullptr)
        return;
    std::lock_guard lk(h->mu);
    // Takes effect at the next connect; a directory already in use is not changed.
    h->factory = factory;
    h->factory_ctx = ctx;
}

extern "C" uint64_t zorv_ds_set_option(zorv_ds_handle_t *h, uint32_t option, const void *value)
{
    // The label is the only option, and `value` must be a null-terminated string, which is copied.
    if (h == nullptr || value == nullptr || option != ZORV_DS_OPT_LABEL)
        return err_rc(EINVAL);
    std::lock_guard lk(h->mu);
    h->label = static_cast<const char *>(value);
    return 0;
}

extern "C" uint64_t zorv_ds_connect(zorv_ds_handle_t *h)
{
    if (h == nullptr)
        return err_rc(EINVAL);
    std::lock_guard lk(h->mu);
    // `loop` is null once the loop has been destroyed, and the handle cannot connect again after
    // that.
    if (h->dead || h->loop == nullptr)
        return err_rc(EINVAL);
    if (h->connected)
        return err_rc(EISCONN);
    int err = 0;
    std::string dir = ds_dir(h, &err);
    if (dir.empty())
        return err_rc(err);
    h->ifd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (h->ifd < 0)
        return err_rc(errno);
    // Reports service directories that appear or vanish as well as the loss of the root itself.
    h->root_wd = inotify_add_watch(h->ifd, dir.c_str(),
                                   IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF |
                                       IN_ONLYDIR);
    std::weak_ptr<zorv_ds_handle> weak = h->self;
    if (h->root_wd >= 0)
        h->isrc = swd::loop::source_new(h->loop, h->ifd, EV_READ, [weak](short) {
            if (Handle hh = weak.lock())
                on_inotify(hh);
        });
    if (h->root_wd < 0 || h->isrc == nullptr || swd::loop::source_arm(h->isrc) != 0) {
        // Saved before close_watch, whose close could overwrite errno.
        int e = errno ? errno : ENOMEM;
        close_watch(h);
        return err_rc(e);
    }
    h->dir = dir;
    h->connected = true;
    trace(h->trace_info, h->label, "connected to " + dir);
    Handle self = h->self;
    // Posted before the scan, so the owner hears of the connection before any service. Calls go
    // through the queue instead of running here because `mu` is held.
    post(h, [self] {
        if (self->cbs.connect_cb)
            self->cbs.connect_cb(self.get(), 0, self->user_ctx);
    });
    post(h, [self] { rescan(self); });
    return 0;
}

extern "C" uint64_t zorv_ds_publish_service(zorv_ds_handle_t *h, const zorv_ds_publish_info_t *info)
{
    if (h == nullptr || info == nullptr || !swd::ds::valid_name(info->name))
        return err_rc(EINVAL);
    std::vector<swd::ds::Entry> entries;
    // Checks and copies the caller's data before locking, so nothing is created for bad input.
    if (int e = swd::ds::copy_entries(info, entries))
        return err_rc(e);
    std::lock_guard lk(h->mu);
    if (!h->connected)
        return err_rc(ENOTCONN);
    std::string name = info->name, svc;
    if (int e = service_dir(h, name, &svc)) {
        trace(h->trace_error, h->label, "publishing " + name + " refused");
        return err_rc(e);
    }
    // Publishing a name again reuses its record and replaces the earlier entries as a whole.
    Pub &p = h->pubs[name];
    // Process 1234 with handle number 2 writes "1234.2"; scanners read the pid back from the front
    // of that name.
    p.file = std::to_string(getpid()) + "." + std::to_string(h->hid);
    int fd = swd::ds::write_locked(svc, p.file, entries);
    if (fd < 0) {
        int e = errno;
        // Without a lock the record was only just created and goes away. Otherwise the earlier
        // publication still stands, because write_locked replaces the file only in its last step.
        if (p.lock_fd < 0)
            h->pubs.erase(name);
        return err_rc(e);
    }
    if (p.lock_fd >= 0)
        close(p.lock_fd); // the file it locked was replaced
    p.lock_fd = fd;
    trace(h->trace_info, h->label, "published " + name);
    Handle self = h->self;
    post(h, [self, name] {
        if (self->cbs.published_cb)
            self->cbs.published_cb(self.get(), 0, name.c_str(), self->user_ctx);
    });
    return 0;
}

extern "C" uint64_t zorv_ds_register_service_notification(zorv_ds_handle_t *h, const char *name, const char *instance,
                                                          uint32_t *reg_id)
{
    if (h == nullptr || !swd::ds::valid_name(name))
        return err_rc(EINVAL);
    std::lock_guard lk(h->mu);
    if (!h->connected)
        return err_rc(ENOTCONN);
    Reg r;
    r.id = h->next_reg++;
    r.name = name;
    // An empty instance matches every entry of the service.
    r.instance = instance ? instance : "";
    h->regs.push_back(r);
    if (reg_id)
        *reg_id = r.id;
    Handle self = h->self;
    std::string n = name;
    uint32_t id = r.id;
    post(h, [self, id, n] {
        if (self->cbs.registered_cb)
            self->cbs.registered_cb(self.get(), 0, id, n.c_str(), self->user_ctx);
    });
    // The new signature is empty, so publications already standing are reported at once; if there
    // are none, only the registered callback runs.
    post(h, [self] { rescan(self); });
    return 0;
}

// Needs no connection, since registrations outlive a lost root. The inotify watch on the service
// directory stays, as other registrations may share it.
extern "C" uint64_t zorv_ds_unregister_service_notification(zorv_ds_handle_t *h, uint32_t reg_id)
{
    if (h == nullptr)
        return err_rc(EINVAL);
    std::lock_guard lk(h->mu);
    for (auto it = h->regs.begin(); it != h->regs.end(); ++it) {
        if (it->id != reg_id)
            continue;
        h->regs.erase(it);
        Handle self = h->self;
        post(h, [self, reg_id] {
            if (self->cbs.unregistered_cb)
                self->cbs.unregistered_cb(self.get(), 0, reg_id, self->user_ctx);
        });
        // Returns from inside the loop because the erase has invalidated the iterator.
        return 0;
    }
    return err_rc(ENOENT);
}
