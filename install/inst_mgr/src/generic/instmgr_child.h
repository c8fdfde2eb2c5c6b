// The programs the operations' workers run (the add's copy tool, download
// script, scp and optimised distribution; the prepare's and the deactivate's
// package tools): each by argument vector, in a process group of its own that
// the owner kills when it stops the worker.
#pragma once

#include "swd/loop.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace instmgr_child
{
// Shared by a worker and its owner. run() is called on the worker's thread,
// kill() from any thread.
class ChildSlot
{
  public:
    // Runs argv[0] (looked up on PATH when it holds no "/") with the
    // arguments, no shell: standard input from /dev/null, standard output
    // and standard error into out_fd (or /dev/null for -1). With a secret,
    // the program reads it to its end on descriptor 3, named by
    // SWD_SECRET_FD in its environment. Returns the wait status, or -1 when
    // it could not start (errno kept in *err) or was killed.
    int run(const std::vector<std::string> &argv, int out_fd, const std::string *secret, int *err = nullptr);
    // Kills the process group running now and refuses every later run.
    void kill();
    bool killed();

  private:
    std::mutex mu_;
    pid_t pgid_ = 0;
    bool killed_ = false;
};

// One worker of an operation with the program it runs: started on the reactor,
// its result handed to `done` there; stop() asks it to stop and kills its
// program's process group, after which nothing of it reaches the owner. Used
// on the reactor thread only.
template <typename R> class WorkerSlot
{
  public:
    // work(child, stop) on a thread of its own. 0 or the errno value of the
    // thread's start.
    template <typename Work, typename Done> int start(reactor_t *loop, Work work, Done done)
    {
        stop();
        child_ = std::make_shared<ChildSlot>();
        worker_.emplace();
        int rc = worker_->start(
            loop,
            [work = std::move(work), child = child_](const swd::StopToken &token) mutable {
                return work(*child, token);
            },
            [this, done = std::move(done)](R r) mutable {
                release();
                done(std::move(r));
            });
        if (rc != 0)
            release();
        return rc;
    }
    // True when a worker was running.
    bool stop()
    {
        if (!worker_)
            return false;
        worker_->stop();
        child_->kill();
        release();
        return true;
    }

  private:
    void release()
    {
        worker_.reset();
        child_.reset();
    }
    std::optional<swd::Worker<R>> worker_;
    std::shared_ptr<ChildSlot> child_;
};

// A new scratch file for a program's output: its descriptor (close-on-exec)
// and path; removed with the object.
class OutputFile
{
  public:
    explicit OutputFile(const char *prefix);
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    int fd() const { return fd_; }
    const std::string &path() const { return path_; }
    // The first `max` bytes written so far.
    std::string read(size_t max) const;
    // Everything written so far.
    std::string read() const;

  private:
    int fd_ = -1;
    std::string path_;
};
} // namespace instmgr_child
