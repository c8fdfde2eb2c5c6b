/*
 * Builds the surroundings in which the lead's tests run and turns asynchronous results into calls
 * that a test can wait on. The router has to be set up first, as its claimed number fixes the
 * addresses handed to the receivers. Callbacks travel from the loop's thread through a locked
 * queue, with a pipe byte as the wake-up. Receiver processes are driven over a pipe pair, and
 * their output passes from a line buffer to a packet queue that the matching calls consume.
 */
#include "pkgdist_lead_harness.hpp"

#include "platform.h"
#include "ringlog.h"
#include "ship.h"
#include "swd/router_conf.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace pdtest
{

constexpr uint32_t wire_group_id = 7; // the control group

std::string ip_text(uint32_t ip)
{
    return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xff) + "." + std::to_string((ip >> 8) & 0xff) +
           "." + std::to_string(ip & 0xff);
}

// Every address comes from the number claim_router returned, not from the one asked for. number_
// must stay declared ahead of group_, whose initialiser reads it: number 5 gives group
// 239.255.5.7.
Router::Router(uint32_t wanted, bool simulation)
    : number_(swdtest::claim_router(wanted)), group_((239u << 24) | (255u << 16) | (number_ << 8) | 7u)
{
    swd::RouterConf conf;
    conf.number = number_;
    conf.simulation = simulation;
    // On a manual clock the lead's pacing sleeps until the clock moves: the
    // tests' passes and repair runs (up to 64 packets) fit in one batch.
    conf.pkgdist_batch_size = 64;
    conf.add_node("0/RP0/CPU0", 0, 0, 0, 0, PLATFORM_CARD_RP).daemon = true;
    conf.nodes.back().card_class = 1;
    conf.add_node("0/1/CPU0", 0, 1, 0, 0, PLATFORM_CARD_LC).card_class = 2;
    conf.add_node("0/2/CPU0", 0, 2, 0, 0, PLATFORM_CARD_LC).card_class = 5;
    root_.write("/router.conf", conf.print());
    // The variable has to name the new file before platform_reload() runs.
    conf_.emplace("SWDEPLOY_ROUTER_CONF", root_.path("/router.conf"));
    platform_reload();
    if (conf.mcast(wire_group_id) != group_ || conf.nodes[1].address_in(number_) != ip(1))
        ADD_FAILURE() << "the router's groups or addresses are not the ones the tests use";
}

Router::~Router()
{
    // Dropped by hand because members are destroyed only after this body, which would be too late
    // for the reload below.
    conf_.reset();
    platform_reload();
}

Events::Events()
{
    // Non-blocking ends keep push() from stalling the loop's thread when the pipe is full.
    if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        abort();
}

Events::~Events()
{
    close(pipe_[0]);
    close(pipe_[1]);
}

void Events::push(std::string e)
{
    {
        // The record is queued before the byte is written, so a reader woken by the byte finds it.
        // A write refused by a full pipe loses nothing, since the unread bytes already wake the
        // reader.
        std::lock_guard g(mu_);
        q_.push_back(std::move(e));
    }
    (void)!write(pipe_[1], "x", 1);
}

std::string Events::next(int ms)
{
    // The queue is looked at before each poll, because one read can swallow the bytes of several
    // records. Bytes left over from records already taken cause just one more turn. A poll error
    // gives "" like a time-out.
    for (;;) {
        {
            std::lock_guard g(mu_);
            if (!q_.empty()) {
                std::string e = q_.front();
                q_.pop_front();
                return e;
            }
        }
        pollfd p{pipe_[0], POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return "";
        char c[64];
        (void)!read(pipe_[0], c, sizeof c);
    }
}

bool Events::empty()
{
    std::lock_guard g(mu_);
    return q_.empty();
}

Loop::Loop() : loop_(reactor_create("pkgdist_test", 0))
{
    thread_ = std::thread([this] { reactor_block(loop_); });
    // The loop runs once a posted item has run on it.
    Events ready;
    reactor_delayed_ev_item_enqueue(
        loop_, [](void *e) { static_cast<Events *>(e)->push("ready"); }, &ready);
    ready.next();
}

Loop::~Loop()
{
    // The thread must have left reactor_block() before the loop is destroyed, hence exit, join,
    // destroy.
    reactor_exit_from_block(loop_);
    thread_.join();
    reactor_destroy(loop_);
}

uint64_t Pkt::num(const std::string &k) const
{
    // A missing field gives the largest 64-bit value rather than zero. A field holding "-" makes
    // stoull throw, so ask has() first where that can occur.
    auto it = f.find(k);
    return it == f.end() ? ~0ULL : std::stoull(it->second);
}

bool Pkt::has(const std::string &k) const
{
    auto it = f.find(k);
    return it != f.end() && it->second != "-";
}

FakeRx::FakeRx(uint32_t own_ip, uint32_t lead_ip, uint32_t group, uint32_t card_class, uint32_t nodeid)
{
    int to[2], from[2];
    // Close-on-exec keeps these descriptors out of other programs the test starts; dup2 clears the
    // flag on the child's 0 and 1.
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0)
        abort();
    std::string prog = std::string(SWD_BUILD_DIR) + "/bin/pkgdist_fake_rx";
    std::string args[] = {ip_text(own_ip), ip_text(lead_ip), ip_text(group), std::to_string(card_class),
                          std::to_string(nodeid)};
    pid_ = fork();
    if (pid_ == 0) {
        dup2(to[0], 0);
        dup2(from[1], 1);
        execl(prog.c_str(), prog.c_str(), args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str(),
              args[4].c_str(), static_cast<char *>(nullptr));
        // _exit skips the exit handlers and stdio buffers copied from the test process.
        _exit(127);
    }
    // With the child's ends closed here, its death shows up as end of file on out_ instead of a
    // full time-out.
    close(to[0]);
    close(from[1]);
    in_ = to[1];
    out_ = from[0];
    auto l = line(kWaitMs);
    if (!l || *l != "ready")
        ADD_FAILURE() << "fake receiver did not start: " << l.value_or("(nothing)");
}

FakeRx::~FakeRx()
{
    close(in_);
    close(out_);
    // After a failed fork pid_ is -1, and kill(-1) would signal every process the user may signal.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

std::optional<std::string> FakeRx::line(int ms)
{
    // One read may bring several lines or part of one, so the rest stays in buf_ for the next
    // call.
    for (;;) {
        size_t nl = buf_.find('\n');
        if (nl != std::string::npos) {
            std::string l = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            return l;
        }
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return std::nullopt;
        char chunk[4096];
        ssize_t n = read(out_, chunk, sizeof chunk);
        if (n <= 0)
            return std::nullopt;
        buf_.append(chunk, static_cast<size_t>(n));
    }
}

namespace
{
Pkt parse(const std::string &l)
{
    Pkt p;
    std::istringstream in(l);
    in >> p.chan >> p.type;
    std::string tok;
    while (in >> tok) {
        // The split is at the first '=', so a value may contain more of them; words without one
        // are skipped.
        size_t eq = tok.find('=');
        if (eq != std::string::npos)
            p.f[tok.substr(0, eq)] = tok.substr(eq + 1);
    }
    return p;
}
} // namespace

void FakeRx::cmd(const std::string &text)
{
    std::string l = text + "\n";
    ASSERT_EQ(write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    for (;;) {
        auto got = line(kWaitMs);
        ASSERT_TRUE(got.has_value()) << "no answer to " << text;
        if (*got == "ok")
            return;
        // Packets reported before the "ok" are kept for next().
        pkts_.push_back(parse(*got));
    }
}

std::optional<Pkt> FakeRx::next(const std::function<bool(const Pkt &)> &match, int ms)
{
    for (;;) {
        // Queued packets go first, which keeps arrival order; a rejected one is gone for later
        // calls too.
        while (!pkts_.empty()) {
            Pkt p = pkts_.front();
            pkts_.pop_front();
            if (match(p))
                return p;
        }
        auto got = line(ms);
        if (!got)
            return std::nullopt;
        pkts_.push_back(parse(*got));
    }
}

std::optional<Pkt> FakeRx::next_type(const std::string &type, int ms)
{
    return next([&](const Pkt &p) { return p.type == type; }, ms);
}

bool traced(const char *buffer, const std::string &line)
{
    ringlog_handle_t h = ringlog_find(buffer);
    if (h == nullptr)
        return false;
    struct Find {
        const std::string &want;
        bool found = false;
    } f{line};
    ringlog_read(
        h,
        [](void *ctx, uint64_t, uint32_t, int, const char *text) {
            auto *f = static_cast<Find *>(ctx);
            if (f->want == text)
                f->found = true;
        },
        &f);
    return f.found;
}

uint64_t counter(const char *group, uint32_t slot)
{
    // A group that is not found reads as 0, the same as a counter still at zero.
    ship_handle_t h = ship_find(group, program_invocation_short_name);
    return h ? ship_counter_get(h, slot) : 0;
}

bool wait_until(const std::function<bool()> &pred, int ms)
{
    // The predicate is tried once more after the last sleep: ms = 3 allows four tries and three
    // sleeps.
    for (int waited = 0; !pred(); ++waited) {
        if (waited >= ms)
            return false;
        poll(nullptr, 0, 1);
    }
    return true;
}

} // namespace pdtest
