// The lead's test harness: a router of the test's own (configuration file,
// groups and addresses from its number), an event loop on a thread collecting
// callbacks, scripted fake receivers in processes of their own, and readers
// of the library's trace buffers and counters. Waits have a real time limit
// and end on the awaited event.
#pragma once

#include "swd_test_support.h"

#include "reactor.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>

namespace pdtest
{

constexpr int kWaitMs = 5000;
// The bound on a helper process or a router's nodes coming up.
constexpr int kStartMs = 60000;

std::string ip_text(uint32_t ip);

// A router numbered `number`: the lead 0/RP0/CPU0 (127.R.0.1) and receivers
// 0/1/CPU0 (127.R.1.1, card class 2) and 0/2/CPU0 (127.R.2.1, class 5); a
// simulated router when `simulation` is set.
class Router
{
  public:
    explicit Router(uint32_t number, bool simulation = false);
    ~Router();
    uint32_t group() const { return group_; }
    uint32_t lead_ip() const { return ip(0); }
    uint32_t rx_ip(uint32_t slot) const { return ip(slot); }
    uint32_t rx_nodeid(uint32_t slot) const { return slot << 16; }

  private:
    uint32_t ip(uint32_t slot) const { return (127u << 24) | (number_ << 16) | (slot << 8) | 1u; }
    uint32_t number_;
    uint32_t group_;
    swdtest::TempRoot root_;
    std::optional<swdtest::ScopedEnv> conf_;
};

// Callback records, in the order the loop ran them.
class Events
{
  public:
    Events();
    ~Events();
    void push(std::string e);
    // The next record, or "" after `ms` of real time.
    std::string next(int ms = kWaitMs);
    bool empty();

  private:
    std::mutex mu_;
    std::deque<std::string> q_;
    int pipe_[2];
};

// An event loop blocking on its own thread.
class Loop
{
  public:
    Loop();
    ~Loop();
    reactor_t *get() const { return loop_; }

  private:
    reactor_t *loop_;
    std::thread thread_;
};

// One received packet line of a fake receiver: channel, type and fields.
struct Pkt {
    std::string chan, type;
    std::map<std::string, std::string> f;
    uint64_t num(const std::string &k) const;
    bool has(const std::string &k) const;
};

// A scripted receiver process (pkgdist_fake_rx).
class FakeRx
{
  public:
    FakeRx(uint32_t own_ip, uint32_t lead_ip, uint32_t group, uint32_t card_class, uint32_t nodeid);
    ~FakeRx();
    pid_t pid() const { return pid_; }
    // Runs one command and waits for its "ok".
    void cmd(const std::string &line);
    // The next received packet that `match` accepts (others are dropped), or
    // nothing after `ms` of real time.
    std::optional<Pkt> next(const std::function<bool(const Pkt &)> &match, int ms = kWaitMs);
    std::optional<Pkt> next_type(const std::string &type, int ms = kWaitMs);

  private:
    std::optional<std::string> line(int ms);
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buf_;
    std::deque<Pkt> pkts_;
};

// Whether the library's error ("pkgdist_send_err") or information
// ("pkgdist_send_lib") trace buffer holds exactly this line.
bool traced(const char *buffer, const std::string &line);
// A counter of "PKGDIST_CST" or "PKGDIST_CSS" by slot.
uint64_t counter(const char *group, uint32_t slot);
// Waits (real time limit) until pred() holds.
bool wait_until(const std::function<bool()> &pred, int ms = kWaitMs);

} // namespace pdtest
