// A few worker threads for the plane's file work (copies, RPM header reads,
// tar): at most `size` jobs run at once, each on a swd::Worker, and the end
// of a batch of jobs is reported on the loop, so that replies are always
// sent from the loop.
#pragma once

#include "reactor.h"
#include "swd/loop.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace tolvsim
{

class FilePool
{
  public:
    using Job = std::function<void()>;

    FilePool(reactor_t *loop, unsigned size);
    ~FilePool() { stop_all(); }
    FilePool(const FilePool &) = delete;
    FilePool &operator=(const FilePool &) = delete;

    // Runs every job off the loop (a job reads and writes only what it
    // captured); `done` runs on the loop once all of them have ended. Call
    // on the loop.
    void run(std::vector<Job> jobs, std::function<void()> done);
    // Stops the running jobs and drops the waiting ones: no `done` of a batch
    // started before runs after this.
    void stop_all();

  private:
    struct Batch {
        size_t left = 0;
        std::function<void()> done;
        uint64_t generation = 0;
    };
    struct Waiting {
        std::shared_ptr<Job> job;
        std::shared_ptr<Batch> batch;
    };
    void pump();
    // Runs fn later on the loop unless the pool is gone by then.
    void later(std::function<void()> fn);
    void finish_one(const std::shared_ptr<Batch> &batch, bool empty);

    reactor_t *loop_;
    unsigned size_;
    std::deque<Waiting> waiting_;
    std::map<uint64_t, swd::Worker<int>> running_;
    uint64_t next_id_ = 1;
    uint64_t generation_ = 0; // a batch of an older generation never reports
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

} // namespace tolvsim
