// Test helpers of the administration-plane client: records filled with a
// value in every field, their bytes for comparison, and a scripted plane
// (the server side of the library on a loop of its own) whose per-kind
// handlers answer through the loop, never inline.
#pragma once

#include "tolv_instmgr.h"
#include "wirec_engine.hpp"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tolvtest
{

// A record of a descriptor, owned: malloc'd members released with it.
class Rec
{
  public:
    explicit Rec(const void *desc);
    ~Rec();
    Rec(const Rec &) = delete;
    Rec &operator=(const Rec &) = delete;
    void *get() { return mem_.data(); }
    const void *get() const { return mem_.data(); }
    template <class T> T *as() { return static_cast<T *>(get()); }
    // Every field present with a value derived from `seed`; lists of two.
    void fill(uint32_t seed);

  private:
    const wirec::msg_desc &d_;
    std::vector<uint64_t> mem_; // zeroed, aligned for every member
};

// The encoded bytes of a record (equal bytes: equal field by field).
std::string bytes_of(const void *desc, const void *rec);

// Waits on a condition other threads change (real-time guard: a test fails
// instead of hanging).
class Waiter
{
  public:
    template <typename Fn> void change(Fn fn)
    {
        std::lock_guard g(mu_);
        fn();
        cv_.notify_all();
    }
    template <typename Pred> bool wait(Pred pred, int seconds = 20)
    {
        std::unique_lock g(mu_);
        return cv_.wait_for(g, std::chrono::seconds(seconds), pred);
    }
    std::mutex &mutex() { return mu_; }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
};

struct Request {
    uint32_t conn, kind, request_id, peer_uid, peer_pid;
    int32_t claimed_pid;
    std::string claimed_by;
    std::string bytes; // the request record encoded again
};

// The scripted plane. Its handlers run on its loop's thread with the request;
// the default handler answers every answered kind with a filled reply.
class ScriptedPeer
{
  public:
    using Handler = std::function<void(ScriptedPeer &, const Request &, const void *record)>;

    ScriptedPeer(reactor_t *loop, const msgchan_endpoint_t &ep);
    ~ScriptedPeer();
    bool ok() const { return server_ != nullptr; }
    tolv_instmgr_server_t *server() const { return server_; }

    void on(uint32_t kind, Handler h);
    // Answers later, through the loop: a reply record (status 0) or, with
    // reply nullptr, the status.
    void reply_later(const Request &r, std::shared_ptr<Rec> reply, int32_t status = 0);
    void unasked_later(uint32_t conn, uint32_t function, uint32_t request_id, std::shared_ptr<Rec> msg);
    void raw_later(uint32_t conn, std::string bytes);
    void close_later(uint32_t conn);
    // Runs fn on the peer's loop and waits for it.
    void run(std::function<void()> fn);

    Waiter seen;                   // guards the two lists below
    std::vector<Request> requests; // in arrival order
    std::vector<std::pair<uint32_t, int>> conn_events;

  private:
    static void on_request(tolv_instmgr_server_t *s, const tolv_instmgr_request_info_t *info, const void *req,
                           void *user);
    static void on_conn(tolv_instmgr_server_t *s, uint32_t conn, int up, void *user);
    reactor_t *loop_;
    tolv_instmgr_server_t *server_ = nullptr;
    std::map<uint32_t, Handler> handlers_;
};

} // namespace tolvtest
