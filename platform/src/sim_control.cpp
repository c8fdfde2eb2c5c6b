// The simulation control file: read at first use, then followed by one
// inotify thread of the process (see sim_control.h).
#include "sim_control.h"

#include "platform.h"
#include "swd/loop.hpp"
#include "zorv_thread.h"

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace swd::sim
{
namespace
{
struct Sub {
    reactor_t *loop;
    std::function<void(const Line &)> fn;
};

struct State {
    std::mutex mu;
    std::condition_variable changed;
    std::string path; // the file the lines below came from
    off_t offset = 0;
    std::string partial;
    std::vector<Line> lines;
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
    const char *p = std::getenv("SWDEPLOY_SIM_CONTROL");
    return p ? p : "";
}

Line parse(const std::string &text)
{
    std::istringstream in(text);
    Line l;
    in >> l.verb >> l.node;
    for (std::string w; in >> w;)
        l.args.push_back(w);
    return l;
}

// Reads what was appended since the last read; the new lines. Under s.mu.
std::vector<Line> refresh_locked(State &s)
{
    std::string path = control_path();
    if (path != s.path) {
        s.path = path;
        s.offset = 0;
        s.partial.clear();
        s.lines.clear();
        s.failures_taken.clear();
    }
    std::vector<Line> fresh;
    if (path.empty())
        return fresh;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return fresh;
    struct stat st {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::getuid())) {
        ::close(fd);
        return fresh;
    }
    if (st.st_size < s.offset) { // rewritten from the start
        s.offset = 0;
        s.partial.clear();
        s.lines.clear();
        s.failures_taken.clear();
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::pread(fd, buf, sizeof buf, s.offset)) > 0) {
        s.offset += n;
        s.partial.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    size_t start = 0, nl;
    while ((nl = s.partial.find('\n', start)) != std::string::npos) {
        Line l = parse(s.partial.substr(start, nl - start));
        start = nl + 1;
        if (l.verb.empty())
            continue;
        s.lines.push_back(l);
        fresh.push_back(std::move(l));
    }
    s.partial.erase(0, start);
    return fresh;
}

void deliver(State &s, const std::vector<Line> &fresh)
{
    for (const Line &l : fresh)
        for (auto &[id, sub] : s.subs) {
            auto fn = sub.fn;
            swd::post(sub.loop, [fn, l] { fn(l); });
        }
    if (!fresh.empty())
        s.changed.notify_all();
}

void *watch_main(void *)
{
    State &s = state();
    std::string dir, base;
    {
        std::lock_guard lk(s.mu);
        std::string p = s.path;
        size_t slash = p.rfind('/');
        dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
        base = slash == std::string::npos ? p : p.substr(slash + 1);
    }
    int ifd = inotify_init1(IN_CLOEXEC);
    if (ifd < 0 || inotify_add_watch(ifd, dir.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO) < 0) {
        std::lock_guard lk(s.mu);
        s.watching = false;
        if (ifd >= 0)
            ::close(ifd);
        return nullptr;
    }
    {
        // Lines appended while the watch was being set up raised no event.
        std::lock_guard lk(s.mu);
        deliver(s, refresh_locked(s));
    }
    alignas(struct inotify_event) char buf[4096 + NAME_MAX + 1];
    for (;;) {
        ssize_t n = ::read(ifd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bool ours = false;
        for (char *p = buf; p < buf + n;) {
            auto *ev = reinterpret_cast<struct inotify_event *>(p);
            if (ev->len > 0 && base == ev->name)
                ours = true;
            p += sizeof(struct inotify_event) + ev->len;
        }
        if (!ours)
            continue;
        std::lock_guard lk(s.mu);
        deliver(s, refresh_locked(s));
    }
    ::close(ifd);
    std::lock_guard lk(s.mu);
    s.watching = false;
    return nullptr;
}

// Reads the file and makes sure the watcher runs. Under s.mu.
void start_locked(State &s)
{
    deliver(s, refresh_locked(s));
    if (s.watching || s.path.empty())
        return;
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
    s.changed.wait(lk, [&] { return pred(s.lines); });
}

uint64_t subscribe(reactor_t *loop, std::function<void(const Line &)> fn)
{
    State &s = state();
    std::lock_guard lk(s.mu);
    start_locked(s);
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
    if (path.empty())
        return EPERM;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    std::string text = line + "\n";
    ::flock(fd, LOCK_EX);
    ssize_t w = ::write(fd, text.data(), text.size());
    int err = w == static_cast<ssize_t>(text.size()) ? 0 : (w < 0 ? errno : EIO);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return err;
}

uint64_t take_failure(const char *function)
{
    State &s = state();
    std::lock_guard lk(s.mu);
    start_locked(s);
    std::string me = own_node();
    for (size_t i = 0; i < s.lines.size(); ++i) {
        const Line &l = s.lines[i];
        if (l.verb != "fail" || l.node != me || l.args.size() < 2 || l.args[0] != function || s.failures_taken.count(i))
            continue;
        s.failures_taken.insert(i);
        uint64_t code = std::strtoull(l.args[1].c_str(), nullptr, 0);
        return code ? code : 0x4010133fca100e27ULL;
    }
    return 0;
}
} // namespace swd::sim
