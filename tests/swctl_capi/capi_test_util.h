// Helpers of the command-client tests: a loop run by its own thread, a queue
// of event lines that a test waits on (with a real-time guard so that a
// fault fails the test instead of hanging it), and a child process spoken to
// through its standard input and output.
#pragma once

#include "reactor.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace capitest
{

constexpr auto k_guard = std::chrono::seconds(30);

class LoopThread
{
  public:
    LoopThread() : loop_(reactor_create("capi-test", 0))
    {
        thread_ = std::thread([this] { reactor_block(loop_); });
    }
    ~LoopThread()
    {
        stop();
        reactor_destroy(loop_);
    }
    void stop()
    {
        if (thread_.joinable()) {
            reactor_exit_from_block(loop_);
            thread_.join();
        }
    }
    reactor_t *loop() const { return loop_; }
    // Runs fn on the loop's thread and waits for it.
    void run(std::function<void()> fn);

  private:
    reactor_t *loop_;
    std::thread thread_;
};

// Lines that callbacks push from any thread, taken in order by the test.
class Events
{
  public:
    void push(std::string line);
    // The next line starting with `prefix` (lines before it are skipped and
    // kept in skipped()); "" when the guard passes first.
    std::string next(const std::string &prefix);
    // Everything pushed so far, in order.
    std::vector<std::string> all();

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::string> q_;
    std::vector<std::string> seen_;
};

class Child
{
  public:
    explicit Child(const std::vector<std::string> &args);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void send(const std::string &line);
    // The next output line starting with `prefix` (others are skipped); ""
    // when the guard passes or the child ends first.
    std::string expect(const std::string &prefix);
    // Every line read so far.
    const std::vector<std::string> &lines() const { return lines_; }

  private:
    bool read_line(std::string &out);
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buf_;
    std::vector<std::string> lines_;
};

// Count of the lines of the named trace buffer that contain `text`.
int trace_count(const char *buffer, const std::string &text);

// The words of a large operation start and the digest the peer prints of
// them (FNV-1a over the words joined by '\n').
std::vector<std::string> big_argv(size_t words, size_t length);
uint64_t words_digest(const std::vector<std::string> &words);

} // namespace capitest
