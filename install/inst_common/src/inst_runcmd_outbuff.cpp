// The main runner: bash with standard output and standard error on two pipes,
// read together, and one 360-second budget for the whole command.
#include "icu_internal.h"
#include "icu_proc.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "tstamp.h"
#include "zorv_os.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

constexpr size_t CMD_BUF = 10240;
constexpr size_t CHUNK = 2047;
constexpr uint64_t TIME_BUDGET_NS = 360ULL * 1000000000ULL;
constexpr int MAX_POLL_MS = 100; // so that a driven clock is noticed
constexpr const char *EXIT_SUFFIX = " ; E=$?; sleep 0.1; exit $E";

std::atomic<bool> g_quiet{false};

// A chunk as the log shows it: a string without one trailing line end
// (a full chunk stays whole).
std::string chunk_text(const char *data, size_t n)
{
    std::string s(data, strnlen(data, n));
    if (n < CHUNK && !s.empty() && s.size() == n && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// Standard output kept for the caller: the first `keep` bytes, the total and
// the last byte, so that only the final line end of the whole output is
// dropped.
struct Output {
    explicit Output(size_t k) : keep(k) {}
    size_t keep;
    std::string head;
    size_t total = 0;
    char last = 0;

    void add(const char *data, size_t n)
    {
        if (head.size() < keep)
            head.append(data, std::min(n, keep - head.size()));
        total += n;
        last = data[n - 1];
    }
    void deliver(char *out, uint32_t size) const
    {
        if (out == nullptr || size == 0)
            return;
        size_t len = total;
        if (len > 0 && (last == '\n' || last == '\r'))
            --len;
        len = std::min({len, head.size(), static_cast<size_t>(size) - 1});
        std::memcpy(out, head.data(), len);
        out[len] = '\0';
    }
};

enum class ReadEnd { more, eof, error };

// Reads one descriptor until a read would block.
ReadEnd drain(int fd, bool is_stdout, bool quiet, Output &output)
{
    char buf[CHUNK + 1];
    for (;;) {
        ssize_t n = read(fd, buf, CHUNK);
        if (n > 0) {
            buf[n] = '\0';
            std::string text = chunk_text(buf, static_cast<size_t>(n));
            if (!is_stdout || !quiet)
                ICU_LOG("%s\n", text.c_str());
            if (is_stdout)
                output.add(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0)
            return ReadEnd::eof;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return ReadEnd::more;
        ICU_ERR("Command output read error: %s\n", strerror(errno));
        return ReadEnd::error;
    }
}

// Read phase. Returns true when the budget ran out.
bool read_output(int out_fd, int err_fd, pid_t pid, bool limited, bool quiet, Output &output)
{
    const uint64_t deadline = tstamp_get_stamp_fast() + TIME_BUDGET_NS;
    bool out_open = true, err_open = true;
    while (out_open) {
        int timeout_ms = MAX_POLL_MS;
        if (limited) {
            uint64_t now = tstamp_get_stamp_fast();
            if (now >= deadline) {
                ICU_ERR("select() timedout waiting for output\n");
                // The whole process group: the shell and what it started.
                kill(-pid, SIGKILL);
                return true;
            }
            uint64_t real_ms = tstamp_real_wait_ns(deadline - now) / 1000000ULL + 1;
            timeout_ms = static_cast<int>(std::min<uint64_t>(real_ms, MAX_POLL_MS));
        }
        struct pollfd pfd[2] = {{out_fd, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
        int r = poll(pfd, 2, timeout_ms);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            ICU_ERR("select() error: %s\n", strerror(errno));
            return false;
        }
        if (r == 0)
            continue;
        bool end = false;
        if (pfd[0].revents != 0) {
            ReadEnd e = drain(out_fd, true, quiet, output);
            if (e != ReadEnd::more) {
                out_open = false;
                end = true;
            }
        }
        if (err_open && (pfd[1].revents != 0 || end)) {
            // After the end of standard output, what standard error still
            // holds is read too, without waiting for more.
            if (drain(err_fd, false, quiet, output) != ReadEnd::more)
                err_open = false;
        }
    }
    return false;
}

bool set_nonblocking(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
        ICU_ERR("fcntl error = %s\n", strerror(errno));
        return false;
    }
    return true;
}

[[noreturn]] void exec_child(const char *cmd, int out_w, int err_w)
{
    setpgid(0, 0);
    // Move the write ends above 2 first so that neither overwrites the other.
    if (out_w < 3)
        out_w = fcntl(out_w, F_DUPFD_CLOEXEC, 3);
    if (err_w < 3)
        err_w = fcntl(err_w, F_DUPFD_CLOEXEC, 3);
    dup2(out_w, STDOUT_FILENO);
    dup2(err_w, STDERR_FILENO);
    zorv_execl("/bin/bash", "bash", "-c", cmd, static_cast<char *>(nullptr));
    _exit(6);
}

} // namespace

extern "C" void inst_runcmd_nologs(void)
{
    g_quiet.store(true);
}

extern "C" uint64_t inst_runcmd_outbuff(char *out, uint32_t size, const char *fmt, ...)
{
    if (fmt == nullptr) {
        ICU_ERR("%s: NULL command.\n", "inst_runcmd_outbuff");
        return RC_INSTLIB_FAILED;
    }
    char cmd[CMD_BUF];
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(cmd, sizeof cmd, fmt, ap);
    va_end(ap);
    if (len < 0 || static_cast<size_t>(len) >= CMD_BUF) {
        ICU_ERR("Command buffer creation failed: %d\n", len);
        return RC_INSTLIB_FAILED;
    }

    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        ICU_ERR("%s pipe error: %s\n", "inst_runcmd_outbuff", strerror(errno));
        return RC_INSTLIB_FAILED;
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        ICU_ERR("%s pipe error: %s\n", "inst_runcmd_outbuff", strerror(errno));
        close(out_pipe[0]);
        close(out_pipe[1]);
        return RC_INSTLIB_FAILED;
    }
    if (out != nullptr && size > 0)
        out[0] = '\0';

    bool quiet = g_quiet.exchange(false);
    if (!quiet && !inst_cmd_carries_secret(cmd))
        ICU_LOG("\nRun cmd >> %s\n", cmd);
    quiet = quiet || inst_cmd_carries_secret(cmd);

    if (static_cast<size_t>(len) + std::strlen(EXIT_SUFFIX) < CMD_BUF)
        std::strcat(cmd, EXIT_SUFFIX);
    const bool limited = !inst_marker_exists("/tmp/wise");

    pid_t pid = fork();
    if (pid < 0) {
        ICU_ERR("%s fork failure: %s\n", "inst_runcmd_outbuff", strerror(errno));
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        return RC_INSTLIB_FAILED;
    }
    if (pid == 0)
        exec_child(cmd, out_pipe[1], err_pipe[1]);
    setpgid(pid, pid);
    icu::child_started(pid);
    close(out_pipe[1]);
    close(err_pipe[1]);

    uint64_t rc = 0;
    bool timed_out = false;
    Output output(out != nullptr && size > 0 ? static_cast<size_t>(size) : 0);
    bool ok_out = set_nonblocking(out_pipe[0]);
    bool ok_err = set_nonblocking(err_pipe[0]);
    if (ok_out && ok_err)
        timed_out = read_output(out_pipe[0], err_pipe[0], pid, limited, quiet, output);
    else
        rc = RC_INSTLIB_FAILED;
    close(out_pipe[0]);
    close(err_pipe[0]);
    output.deliver(out, size);

    icu::child_ending();
    int status = 0;
    if (icu::wait_child(pid, &status, 0) < 0) {
        ICU_ERR("Cmd waitpid error = %s\n", strerror(errno));
        return RC_INSTLIB_FAILED;
    }
    if (WIFEXITED(status)) {
        ICU_LOG("Cmd exited. Waitpid status = 0x%04X, Exit status = %d\n", status, WEXITSTATUS(status));
        if (WEXITSTATUS(status) != 0)
            rc = RC_INSTLIB_FAILED;
    } else {
        ICU_ERR("Cmd killed by signal. Waitpid status = 0x%04X\n", WTERMSIG(status));
        rc = RC_INSTLIB_FAILED;
    }
    if (timed_out) {
        ICU_ERR("INFO: select timed-out. Returning error\n");
        rc = RC_INSTLIB_FAILED;
    }
    return rc;
}
