// Helpers of the event-loop tests: a loop run by its own thread, and a wait
// for a condition with a real-time guard (a test fails instead of hanging).
#pragma once

#include "reactor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace evtest
{

class LoopThread
{
  public:
    explicit LoopThread(const char *name = "test") : loop_(reactor_create(name, 0)) {}
    ~LoopThread()
    {
        stop();
        reactor_destroy(loop_);
    }
    reactor_t *loop() const { return loop_; }
    void start()
    {
        thread_ = std::thread([this] { rc_ = reactor_block(loop_); });
    }
    void stop()
    {
        if (thread_.joinable()) {
            reactor_exit_from_block(loop_);
            thread_.join();
        }
    }
    uint64_t rc() const { return rc_; }

  private:
    reactor_t *loop_;
    std::thread thread_;
    uint64_t rc_ = 0;
};

// A flag other threads raise; wait() gives up after the guard.
class Latch
{
  public:
    void open()
    {
        std::lock_guard lk(m_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds guard = std::chrono::seconds(30))
    {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, guard, [this] { return open_; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Gives up on a loop that runs too long: the test fails instead of hanging.
class Guard
{
  public:
    Guard(reactor_t *r, int seconds)
        : t_([this, r, seconds] {
              std::unique_lock lk(m_);
              if (!cv_.wait_for(lk, std::chrono::seconds(seconds), [this] { return done_; })) {
                  fired = true;
                  reactor_exit_from_block(r);
              }
          })
    {
    }
    ~Guard()
    {
        {
            std::lock_guard lk(m_);
            done_ = true;
        }
        cv_.notify_all();
        t_.join();
    }
    std::atomic<bool> fired{false};

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread t_;
};

// Runs `fn` on the loop's thread and waits for it. With `idle`, while `fn`
// has not run, `idle` is called every 50 ms (for at most 30 s), e.g. to move
// a manual clock on which the loop is waiting.
inline void on_loop(reactor_t *r, std::function<void()> fn, const std::function<void()> &idle = {})
{
    struct Job {
        std::function<void()> fn;
        Latch done;
    } job{std::move(fn), {}};
    ASSERT_EQ(reactor_delayed_ev_item_enqueue(
                  r,
                  [](void *p) {
                      auto *j = static_cast<Job *>(p);
                      j->fn();
                      j->done.open();
                  },
                  &job),
              0);
    for (int i = 0; idle && i < 600 && !job.done.wait(std::chrono::milliseconds(50)); ++i)
        idle();
    ASSERT_TRUE(job.done.wait());
}

} // namespace evtest
