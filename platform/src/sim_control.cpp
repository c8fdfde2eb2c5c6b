// The simulation control file: read at first use, then followed by one
// thread of the process (see sim_control.h).
#include "sim_control.h"

#include "platform.h"
#include "swd/control_file.hpp"
#include "swd/env.hpp"
#include "swd/loop.hpp"
#include "zorv_thread.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>

namespace swd::sim
{
namespace
{
// Mirrors the control file in memory and passes its new lines to subscribers and waiters. Reading
// lines, waiting, subscribing and taking a failure lock the one shared state and first catch up
// with the file, starting the watcher thread if none runs. That thread sleeps until the file
// changes, then does the same catch-up and delivery. Callbacks are posted to the subscriber's loop
// instead of being called under the lock.
struct Sub {
    reactor_t *loop;
    std::function<void(const Line &)> fn;
};

struct State {
    std::mutex mu;
    std::condition_variable changed;
    ControlFileReader reader; // the file the lines below came from
    std::vector<Line> lines;
    // Holds indexes into lines, so both must be cleared together.
    std::set<size_t> failures_taken;
    std::map<uint64_t, Sub> subs;
    uint64_t next_id = 1;
    bool watching = false;
};

State &state()
{
    static State *s = new State; // lives as long as the watcher thread
    return *s;
}

std::string control_path()
{
    return swd::env("SWDEPLOY_SIM_CONTROL").value_or("");
}

// Reads what was appended since the last read; the new lines. Under s.mu.
std::vector<Line> refresh_locked(State &s)
{
    std::string path = control_path();
    bool restarted = path != s.reader.path();
    if (restarted)
        s.reader.reset(path);
    // After a path change the flag is already true; passing nullptr keeps read_new from
    // overwriting it.
    std::vector<Line> fresh = s.reader.read_new(restarted ? nullptr : &restarted);
    if (restarted) {
        s.lines.clear();
        s.failures_taken.clear();
    }
    s.lines.insert(s.lines.end(), fresh.begin(), fresh.end());
    return fresh;
}

void deliver(State &s, const std::vector<Line> &fresh)
{
    for (const Line &l : fresh)
        for (auto &[id, sub] : s.subs) {
            // The posted item owns copies of the callback and the line, because unsubscribe may
            // erase the map entry before the loop gets to it. A call already posted can therefore
            // still run after unsubscribe.
            auto fn = sub.fn;
            swd::post(sub.loop, [fn, l] { fn(l); });
        }
    if (!fresh.empty())
        s.changed.notify_all();
}

void *watch_main(void *)
{
    State &s = state();
    UniqueFd ifd;
    {
        std::lock_guard lk(s.mu);
        ifd = s.reader.watch();
        if (!ifd) {
            // With the flag cleared, the next call through start_locked tries to start a watcher
            // again.
            s.watching = false;
            return nullptr;
        }
        // Lines appended while the watch was being set up raised no event.
        deliver(s, refresh_locked(s));
    }
    for (;;) {
        pollfd p{ifd.get(), POLLIN, 0};
        int n = ::poll(&p, 1, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || (p.revents & (POLLERR | POLLNVAL)))
            break;
        // Locked only after poll returns; holding the mutex while sleeping would block the other
        // users of the state.
        std::lock_guard lk(s.mu);
        if (s.reader.take_events(ifd.get()))
            deliver(s, refresh_locked(s));
    }
    std::lock_guard lk(s.mu);
    s.watching = false;
    return nullptr;
}

// Reads the file and makes sure the watcher runs. Under s.mu.
void start_locked(State &s)
{
    deliver(s, refresh_locked(s));
    if (s.watching || s.reader.path().empty())
        return;
    // The new thread needs s.mu, which the caller holds, so it cannot clear the flag before both
    // assignments here are done.
    s.watching = true;
    if (zorv_thread_start(nullptr, nullptr, watch_main, nullptr, 0) != 0)
        s.watching = false;
}
} // namespace

std::string own_node()
{
    uint32_t me = 0;
    char name[64];
    if (platform_get_my_nodeid(&me) != 0 || nodeid_to_str_external(me, name, sizeof name) != 0)
        return "";
    return name;
}

std::vector<Line> lines()
{
    State &s = state();
    std::lock_guard lk(s.mu);
    start_locked(s);
    return s.lines;
}

void wait_until(const std::function<bool(const std::vector<Line> &)> &pred)
{
    State &s = state();
    std::unique_lock lk(s.mu);
    start_locked(s);
    // The predicate runs with the mutex held, so it must not call lines, subscribe or another
    // function here that locks it.
    s.changed.wait(lk, [&] { return pred(s.lines); });
}

uint64_t subscribe(reactor_t *loop, std::function<void(const Line &)> fn)
{
    State &s = state();
    std::lock_guard lk(s.mu);
    // Done before the new entry is added, so lines already in the file are not delivered to this
    // subscriber.
    start_locked(s);
    // Ids start at 1, which lets PeerLink use 0 for "no subscription".
    uint64_t id = s.next_id++;
    s.subs.emplace(id, Sub{loop, std::move(fn)});
    return id;
}

void unsubscribe(uint64_t id)
{
    State &s = state();
    std::lock_guard lk(s.mu);
    s.subs.erase(id);
}

int append(const std::string &line)
{
    std::string path = control_path();
    return path.empty() ? EPERM : append_control_line(path, line);
}

uint64_t take_failure(const char *function)
{
    State &s = state();
    std::lock_guard lk(s.mu);
    start_locked(s);
    std::string me = own_node();
    for (size_t i = 0; i < s.lines.size(); ++i) {
        const Line &l = s.lines[i];
        // Taken lines are remembered by index, not by text, so two identical lines fail two calls.
        if (l.verb != "fail" || l.node != me || l.args.size() < 2 || l.args[0] != function || s.failures_taken.count(i))
            continue;
        s.failures_taken.insert(i);
        // Base 0 accepts "0x10" as 16 and "010" as 8. A code of zero or one that is not a number
        // is replaced by a nonzero value, since 0 tells the caller that no failure is pending.
        uint64_t code = std::strtoull(l.args[1].c_str(), nullptr, 0);
        return code ? code : 0x4010133fca100e27ULL;
    }
    return 0;
}
} // namespace swd::sim
