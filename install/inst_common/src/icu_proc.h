// Private process helpers of the runners: a popen with a known child, reaping
// with EINTR retries, and the abort seam of wsystem_wrap threads.
#pragma once

#include "inst_runcmd.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace icu
{

// waitpid that retries an interrupted wait. Returns waitpid's result.
pid_t wait_child(pid_t pid, int *status, int options);

// A command run by the system shell with its standard output on a pipe, like
// popen, but with the child's pid known so that an aborted wsystem_wrap can
// kill it. Inside a wsystem_wrap thread the child gets its own process group.
class ShellReader
{
  public:
    ShellReader() = default;
    ~ShellReader();
    ShellReader(const ShellReader &) = delete;
    ShellReader &operator=(const ShellReader &) = delete;

    bool start(const char *cmd); // false with errno set
    int fd() const { return fd_; }
    // Closes the pipe and reaps the child: the wait status, or -1.
    int finish();

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

// Runs the command with "/bin/sh -c" and waits: the wait status, or -1.
// Nothing is logged (the install log itself uses it).
int run_shell(const char *cmd);

// Runs a program with an argument vector (no shell), found on PATH, and
// collects its standard output and standard error. Returns the wait status,
// or -1 when it cannot be started.
int run_argv(const std::vector<std::string> &argv, std::string *out, std::string *err);

// The abort seam. A runner that forked a command calls child_started after
// the fork (it kills the group at once when the thread's wsystem_wrap was
// aborted already) and child_ending before it reaps the child.
void child_started(pid_t pgid);
void child_ending();
// True when the calling thread's command should run in its own process group.
bool in_wrap_thread();
// Waits until `clock_ns` of the time-stamp clock has passed or the calling
// thread's wsystem_wrap is aborted. Returns false when aborted.
bool wrap_sleep(uint64_t clock_ns);
bool wrap_aborted();
// Marks the calling thread as running `arg` (nullptr to clear).
void set_wrap(wsystem_wrap_arg_t *arg);

} // namespace icu
