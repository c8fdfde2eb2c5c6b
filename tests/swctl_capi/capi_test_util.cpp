#include "capi_test_util.h"

#include "ringlog.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace capitest
{

void LoopThread::run(std::function<void()> fn)
{
    struct Job {
        std::function<void()> fn;
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    } job;
    job.fn = std::move(fn);
    reactor_delayed_ev_item_enqueue(
        loop_,
        [](void *p) {
            auto *j = static_cast<Job *>(p);
            j->fn();
            std::lock_guard lk(j->m);
            j->done = true;
            j->cv.notify_all();
        },
        &job);
    std::unique_lock lk(job.m);
    job.cv.wait(lk, [&] { return job.done; });
}

void Events::push(std::string line)
{
    std::lock_guard lk(m_);
    q_.push_back(line);
    seen_.push_back(std::move(line));
    cv_.notify_all();
}

std::string Events::next(const std::string &prefix)
{
    std::unique_lock lk(m_);
    auto deadline = std::chrono::steady_clock::now() + k_guard;
    for (;;) {
        while (!q_.empty()) {
            std::string l = std::move(q_.front());
            q_.pop_front();
            if (l.rfind(prefix, 0) == 0)
                return l;
        }
        if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && q_.empty())
            return "";
    }
}

std::vector<std::string> Events::all()
{
    std::lock_guard lk(m_);
    return seen_;
}

Child::Child(const std::vector<std::string> &args)
{
    int pin[2], pout[2];
    if (pipe2(pin, O_CLOEXEC) != 0)
        return;
    if (pipe2(pout, O_CLOEXEC) != 0) {
        close(pin[0]);
        close(pin[1]);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
    posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
    std::vector<std::string> copy = args;
    std::vector<char *> argv;
    for (auto &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(pin[0]);
    close(pout[1]);
    in_ = pin[1];
    out_ = pout[0];
}

Child::~Child()
{
    if (in_ >= 0)
        close(in_);
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0)
        close(out_);
}

void Child::send(const std::string &line)
{
    std::string l = line + "\n";
    if (write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
        perror("write to child");
}

bool Child::read_line(std::string &out)
{
    auto deadline = std::chrono::steady_clock::now() + k_guard;
    for (;;) {
        auto nl = buf_.find('\n');
        if (nl != std::string::npos) {
            out = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            lines_.push_back(out);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char chunk[4096];
        ssize_t n = read(out_, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        buf_.append(chunk, static_cast<size_t>(n));
    }
}

std::string Child::expect(const std::string &prefix)
{
    std::string l;
    while (read_line(l))
        if (l.rfind(prefix, 0) == 0)
            return l;
    return "";
}

int trace_count(const char *buffer, const std::string &text)
{
    ringlog_handle_t h = ringlog_find(buffer);
    if (h == nullptr)
        return 0;
    struct Ctx {
        const std::string *text;
        int n;
    } ctx{&text, 0};
    ringlog_read(
        h,
        [](void *p, uint64_t, uint32_t, int, const char *line) {
            auto *c = static_cast<Ctx *>(p);
            if (std::string(line).find(*c->text) != std::string::npos)
                ++c->n;
        },
        &ctx);
    return ctx.n;
}

std::vector<std::string> big_argv(size_t words, size_t length)
{
    std::vector<std::string> v;
    for (size_t i = 0; i < words; ++i)
        v.push_back(std::string(length, static_cast<char>('a' + i % 26)) + std::to_string(i));
    return v;
}

uint64_t words_digest(const std::vector<std::string> &words)
{
    uint64_t h = 1469598103934665603ULL;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i)
            h = (h ^ '\n') * 1099511628211ULL;
        for (unsigned char c : words[i])
            h = (h ^ c) * 1099511628211ULL;
    }
    return h;
}

} // namespace capitest
