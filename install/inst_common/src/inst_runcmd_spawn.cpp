// The core of the piped runners. The child is started with posix_spawn, so
// that a large process is not copied for each command, and leads its own
// process group. /bin/sh runs the command unless it needs bash.
#include "inst_runcmd_spawn.h"

#include "icu_internal.h"
#include "icu_proc.h"
#include "inst_safety.h"
#include "swd/cptr.hpp"
#include "tstamp.h"
#include "zorv_os.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{

constexpr size_t CHUNK = 2047;
constexpr uint64_t TIME_BUDGET_NS = 360ULL * 1000000000ULL;
constexpr int MAX_POLL_MS = 100; // so that a driven clock is noticed

bool starts_with(std::string_view s, size_t pos, std::string_view what)
{
    return s.compare(pos, what.size(), what) == 0;
}

// Words that only bash knows (or that /bin/sh runs as something else).
bool bash_word(std::string_view w)
{
    static constexpr std::string_view WORDS[] = {
        "source", "function", "declare", "typeset",  "shopt", "let",     "select", "mapfile", "readarray",
        "pushd",  "popd",     "disown",  "coproc",   "time",  "read",    "[[",     "]]",      "pipefail",
        "enable", "caller",   "compgen", "complete", "dirs",  "suspend", "bind",   "ERR"};
    return std::find(std::begin(WORDS), std::end(WORDS), w) != std::end(WORDS);
}

// Variables that only bash sets.
bool bash_variable(std::string_view s, size_t dollar)
{
    static constexpr std::string_view VARS[] = {"RANDOM", "PIPESTATUS", "BASH",   "SECONDS",  "FUNCNAME",
                                                "EPOCH",  "SRANDOM",    "LINENO", "HOSTNAME", "GROUPS"};
    for (auto v : VARS)
        if (starts_with(s, dollar + 1, v))
            return true;
    return false;
}

// A file descriptor at 4 or above, so that the child's dup2 onto 0..3 never
// meets a descriptor it still needs. The old one is closed.
bool raise_fd(int &fd)
{
    if (fd > icu::SECRET_FD)
        return true;
    int hi = fcntl(fd, F_DUPFD_CLOEXEC, icu::SECRET_FD + 1);
    if (hi < 0)
        return false;
    close(fd);
    fd = hi;
    return true;
}

// A pipe whose two ends are at descriptor 4 or above.
struct Pipe {
    swd::UniqueFd r, w;
    bool open()
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return false;
        r.reset(p[0]);
        w.reset(p[1]);
        return raise(r) && raise(w);
    }
    static bool raise(swd::UniqueFd &fd)
    {
        int n = fd.get();
        if (!raise_fd(n))
            return false;
        fd.release();
        fd.reset(n);
        return true;
    }
};

// The environment of a secret command: this process's, with the descriptor
// variable set.
std::vector<char *> secret_env(std::string &entry)
{
    std::vector<char *> env;
    const size_t name_len = std::strlen(icu::SECRET_FD_ENV);
    for (char **e = environ; e != nullptr && *e != nullptr; ++e)
        if (!(std::strncmp(*e, icu::SECRET_FD_ENV, name_len) == 0 && (*e)[name_len] == '='))
            env.push_back(*e);
    entry = std::string(icu::SECRET_FD_ENV) + "=" + std::to_string(icu::SECRET_FD);
    env.push_back(entry.data());
    env.push_back(nullptr);
    return env;
}

// The descriptors a child gets: the two output pipes, the secret, and the
// opened redirection files (each with its target descriptor, or -1 for a
// copy of from_fd).
struct ChildFds {
    int out_w = -1, err_w = -1, secret_r = -1;
    struct Move {
        int fd, target, from_fd;
    };
    std::vector<Move> moves;
};

// Starts the program (found on PATH) in a process group of its own. 0 or an
// errno value.
int spawn_program(const char *file, const std::vector<const char *> &argv, const ChildFds &fds, pid_t &pid)
{
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&fa, fds.out_w, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, fds.err_w, STDERR_FILENO);
    for (const auto &m : fds.moves)
        posix_spawn_file_actions_adddup2(&fa, m.fd >= 0 ? m.fd : m.from_fd, m.target);
    std::string env_entry;
    std::vector<char *> env;
    if (fds.secret_r >= 0) {
        posix_spawn_file_actions_adddup2(&fa, fds.secret_r, icu::SECRET_FD);
        env = secret_env(env_entry);
    }
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = zorv_posix_spawnp(&pid, file, &fa, &attr, const_cast<char *const *>(argv.data()),
                               fds.secret_r >= 0 ? env.data() : environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return rc;
}

// A chunk as the log shows it: a string without one trailing line end
// (a full chunk stays whole).
std::string chunk_text(const char *data, size_t n)
{
    std::string s(data, strnlen(data, n));
    if (n < CHUNK && !s.empty() && s.size() == n && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

enum class ReadEnd { more, eof, error };

class Reader
{
  public:
    Reader(const icu::PipedRun &run, icu::PipedResult &res) : run_(run), res_(res) {}

    // Reads until standard output ends. Returns true when the budget ran out
    // (the group is killed then).
    bool read_all(int out_fd, int err_fd, pid_t pid, bool limited);

  private:
    ReadEnd drain(int fd, bool is_out);
    void take(const char *data, size_t n, bool is_out);

    const icu::PipedRun &run_;
    icu::PipedResult &res_;
};

void Reader::take(const char *data, size_t n, bool is_out)
{
    if (is_out) {
        if (res_.out.size() < run_.keep_out)
            res_.out.append(data, std::min(n, run_.keep_out - res_.out.size()));
        res_.out_total += n;
        res_.out_last = data[n - 1];
        if (run_.log_out)
            ICU_LOG("%s\n", chunk_text(data, n).c_str());
        return;
    }
    if (run_.keep_err > 0) {
        if (res_.err.size() < run_.keep_err)
            res_.err.append(data, std::min(n, run_.keep_err - res_.err.size()));
    } else if (run_.log_err) {
        ICU_LOG("%s\n", chunk_text(data, n).c_str());
    }
}

// Reads one descriptor until a read would block.
ReadEnd Reader::drain(int fd, bool is_out)
{
    char buf[CHUNK + 1];
    for (;;) {
        ssize_t n = read(fd, buf, CHUNK);
        if (n > 0) {
            buf[n] = '\0';
            take(buf, static_cast<size_t>(n), is_out);
            continue;
        }
        if (n == 0)
            return ReadEnd::eof;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return ReadEnd::more;
        ICU_ERR("Command output read error: %s\n", strerror(errno));
        res_.read_error = true;
        return ReadEnd::error;
    }
}

bool Reader::read_all(int out_fd, int err_fd, pid_t pid, bool limited)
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
        } else {
            timeout_ms = -1;
        }
        struct pollfd pfd[2] = {{out_fd, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
        int r = poll(pfd, 2, timeout_ms);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            ICU_ERR("select() error: %s\n", strerror(errno));
            res_.read_error = true;
            return false;
        }
        if (r == 0)
            continue;
        bool end = false;
        if (pfd[0].revents != 0) {
            if (drain(out_fd, true) != ReadEnd::more) {
                out_open = false;
                end = true;
            }
        }
        if (err_open && (pfd[1].revents != 0 || end)) {
            // After the end of standard output, what standard error still
            // holds is read too, without waiting for more.
            if (drain(err_fd, false) != ReadEnd::more)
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

// What a shell would print on standard error for a command it could not
// start, kept or logged as the command's standard error.
void shell_message(const icu::PipedRun &run, icu::PipedResult &res, const std::string &text)
{
    if (run.keep_err > 0)
        res.err.append(text.substr(0, run.keep_err > res.err.size() ? run.keep_err - res.err.size() : 0));
    else if (run.log_err)
        ICU_LOG("%s\n", chunk_text(text.data(), text.size()).c_str());
}

} // namespace

namespace icu
{

bool cmd_needs_bash(std::string_view s)
{
    bool has_echo = false;
    const bool has_backslash = s.find('\\') != std::string_view::npos;
    char quote = 0; // the open quote: ', " or none
    std::string word;
    auto end_word = [&]() {
        bool bash = bash_word(word);
        has_echo = has_echo || word == "echo";
        word.clear();
        return bash;
    };
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                word += c;
            continue;
        }
        if (c == '\\') {
            // The next character is taken as it is, by both shells.
            if (++i < s.size())
                word += s[i];
            continue;
        }
        if (c == '$') {
            char n = i + 1 < s.size() ? s[i + 1] : '\0';
            // ${...} may hold bash-only expansions; $'...' and $"..." are
            // bash-only quoting; $[ is bash's old arithmetic, $(< its file
            // reading.
            if (n == '{' || n == '[' || (quote == 0 && (n == '\'' || n == '"')) || bash_variable(s, i) ||
                starts_with(s, i + 1, "(<"))
                return true;
            if (starts_with(s, i + 1, "((")) {
                word += "$((";
                i += 2;
                continue;
            }
        }
        if (quote == '"') {
            if (c == '"')
                quote = 0;
            else
                word += c;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            continue;
        }
        // Outside quotes.
        static constexpr std::string_view BASH_OPERATORS[] = {
            "&>", "|&", "<(", ">(", "<<<", "((", "==", "=~", "=(", "+=", ";&", "{", "}"};
        for (auto op : BASH_OPERATORS)
            if (starts_with(s, i, op))
                return true;
        if (starts_with(s, i, ">&")) {
            // "2>&1" and ">&-" are POSIX; ">& file" sends both streams (bash).
            char n = i + 2 < s.size() ? s[i + 2] : '\0';
            if (!(n >= '0' && n <= '9') && n != '-')
                return true;
        }
        if (std::strchr(" \t\n;|&<>()", c) != nullptr) {
            if (end_word())
                return true;
            continue;
        }
        word += c;
    }
    if (end_word())
        return true;
    // The echo of /bin/sh reads backslash escapes in its arguments.
    return has_echo && has_backslash;
}

PipedResult run_piped(const PipedRun &run)
{
    PipedResult res;
    Pipe out, err, secret;
    if (!out.open() || !err.open()) {
        ICU_ERR("%s pipe error: %s\n", "inst_runcmd_outbuff", strerror(errno));
        return res;
    }
    if (run.with_secret) {
        if (run.secret.size() > MAX_SECRET) {
            ICU_ERR("The secret of the command is too long (%zu bytes)\n", run.secret.size());
            return res;
        }
        if (!secret.open()) {
            ICU_ERR("%s pipe error: %s\n", "inst_runcmd_outbuff", strerror(errno));
            return res;
        }
        // It fits the empty pipe: the write cannot block.
        if (!run.secret.empty() &&
            write(secret.w.get(), run.secret.data(), run.secret.size()) != static_cast<ssize_t>(run.secret.size())) {
            ICU_ERR("The secret could not be handed over: %s\n", strerror(errno));
            return res;
        }
        secret.w.reset();
    }
    const bool limited = run.time_limit && !inst_marker_exists("/tmp/wise");
    ChildFds fds;
    fds.out_w = out.w.get();
    fds.err_w = err.w.get();
    fds.secret_r = run.with_secret ? secret.r.get() : -1;
    std::vector<swd::UniqueFd> files;
    pid_t pid = -1;
    int rc = 0;
    if (auto simple = parse_simple_cmd(run.cmd)) {
        // Redirection files are opened here, so that their failure is told
        // apart from a missing program.
        for (const auto &r : simple->redirects) {
            if (r.from_fd >= 0) {
                fds.moves.push_back({-1, r.fd, r.from_fd});
                continue;
            }
            int fd = open(r.path.c_str(), r.flags | O_CLOEXEC, 0666);
            if (fd < 0 || !raise_fd(fd)) {
                res.started = true;
                res.status = 2 << 8;
                shell_message(run, res, r.path + ": cannot open: " + strerror(errno) + "\n");
                if (fd >= 0)
                    close(fd);
                return res;
            }
            files.emplace_back(fd);
            fds.moves.push_back({fd, r.fd, -1});
        }
        std::vector<const char *> argv;
        for (const auto &a : simple->argv)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        rc = spawn_program(argv[0], argv, fds, pid);
        if (rc == ENOENT || rc == EACCES || rc == ENOEXEC || rc == ENOTDIR || rc == EISDIR) {
            res.started = true;
            res.status = (rc == ENOENT || rc == ENOTDIR ? 127 : 126) << 8;
            shell_message(run, res,
                          simple->argv[0] + (rc == ENOENT ? ": not found\n" : ": " + std::string(strerror(rc)) + "\n"));
            return res;
        }
    } else {
        const bool bash = cmd_needs_bash(run.cmd);
        rc = spawn_program(bash ? "/bin/bash" : "/bin/sh", {bash ? "bash" : "sh", "-c", run.cmd, nullptr}, fds, pid);
    }
    if (rc != 0) {
        ICU_ERR("%s fork failure: %s\n", "inst_runcmd_outbuff", strerror(rc));
        return res;
    }
    files.clear();
    res.started = true;
    child_started(pid);
    out.w.reset();
    err.w.reset();
    secret.r.reset();

    if (set_nonblocking(out.r.get()) && set_nonblocking(err.r.get())) {
        Reader reader(run, res);
        res.timed_out = reader.read_all(out.r.get(), err.r.get(), pid, limited);
    } else {
        res.read_error = true;
        // Nobody reads: the command must not wait on a full pipe forever.
        kill(-pid, SIGKILL);
    }
    out.r.reset();
    err.r.reset();

    child_ending();
    int status = 0;
    if (wait_child(pid, &status, 0) < 0) {
        ICU_ERR("Cmd waitpid error = %s\n", strerror(errno));
        return res;
    }
    res.status = status;
    return res;
}

} // namespace icu
