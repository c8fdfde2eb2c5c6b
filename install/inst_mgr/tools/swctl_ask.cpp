// swctl's answers to the daemon's questions on the terminal: yes/no
// questions read by a thread of their own under the question's time limit
// (a reader whose question timed out is stopped through a pipe), and the
// password prompt read with echo off. Lines read ahead of a question wait
// for the next one; what was read of a password does not stay in memory.
#include "swctl_state.h"

#include "swd/clock.hpp"
#include "tstamp.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr uint64_t YESNO_WAIT_SECS = 120;
constexpr int YESNO_MAX_TRIES = 10;
constexpr const char *TIMEOUT_REASON = "Timeout happened waiting for input. Cancelling the operation.\n";

pthread_mutex_t yesno_mutex = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
pthread_cond_t yesno_cond = PTHREAD_COND_INITIALIZER;
uint32_t yesno_answer = 1;
bool yesno_done = false;

// Input read from the terminal and not yet taken as a line.
std::string stdin_pending;
// Written to by the question handler to stop a reader whose question has
// timed out (a cancelled thread would be left mid-read).
int reader_stop[2] = {-1, -1};

// Reads one line (its newline kept, when it has one) from standard input.
// 1 a line, 0 end of input or a read error, -1 stopped through `stop_fd`.
int read_line(std::string &out, int stop_fd)
{
    for (;;) {
        size_t nl = stdin_pending.find('\n');
        if (nl != std::string::npos) {
            out.assign(stdin_pending, 0, nl + 1);
            // Answers may be passwords: the taken bytes do not stay behind.
            explicit_bzero(stdin_pending.data(), nl + 1);
            stdin_pending.erase(0, nl + 1);
            return 1;
        }
        struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        int n = poll(fds, stop_fd >= 0 ? 2 : 1, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return 0;
        if (stop_fd >= 0 && (fds[1].revents & POLLIN) != 0)
            return -1;
        char buf[512];
        ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (stdin_pending.empty())
                return 0;
            out.swap(stdin_pending);
            stdin_pending.clear();
            return 1;
        }
        stdin_pending.append(buf, static_cast<size_t>(got));
        explicit_bzero(buf, sizeof buf);
    }
}

// Normalises one answer line in place: blanks removed, lower case, the
// newline kept, at most five characters kept.
void normalise_answer(char *line)
{
    size_t out = 0;
    for (const char *p = line; *p != '\0' && out < 5; ++p) {
        if (*p == ' ' || *p == '\t')
            continue;
        line[out++] = static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p - 'A' + 'a' : *p);
    }
    line[out] = '\0';
}

void *instcmd_handle_yesno_req_thr(void *arg)
{
    uint32_t default_yes = *static_cast<uint32_t *>(arg);
    swlog("In instcmd_handle_yesno_req_thr\n");
    // The question handler holds the mutex until it waits: reading starts
    // only once it can be woken.
    if (pthread_mutex_lock(&yesno_mutex) != 0) {
        yesno_answer = default_yes;
        return nullptr;
    }
    pthread_mutex_unlock(&yesno_mutex);
    std::string text;
    uint32_t answer = default_yes;
    for (int tries = 1;; ++tries) {
        int got = read_line(text, reader_stop[0]);
        if (got < 0)
            return nullptr; // the question has timed out
        if (got == 0) {
            answer = default_yes;
            break;
        }
        std::vector<char> copy(text.begin(), text.end());
        copy.push_back('\0');
        char *line = copy.data();
        normalise_answer(line);
        swlog("user answer after parsing: %s", line);
        if (std::strcmp(line, "yes\n") == 0 || std::strcmp(line, "ye\n") == 0 || std::strcmp(line, "y\n") == 0) {
            answer = 1;
            break;
        }
        if (std::strcmp(line, "no\n") == 0 || std::strcmp(line, "n\n") == 0) {
            answer = 0;
            break;
        }
        if (std::strcmp(line, "\n") == 0) {
            answer = default_yes;
            break;
        }
        if (tries >= YESNO_MAX_TRIES) {
            std::printf("Max retry count exceeded, defaulting to 'no'\n");
            std::fflush(stdout);
            answer = 0;
            break;
        }
        std::printf("Invalid answer; Valid answer [yes/no]:[%s] ", default_yes != 0 ? "yes" : "no");
        std::fflush(stdout);
    }
    swlog("Final answer being returned for the prompt: %s\n", answer != 0 ? "YES" : "NO");
    pthread_mutex_lock(&yesno_mutex);
    yesno_answer = answer;
    yesno_done = true;
    pthread_cond_signal(&yesno_cond);
    pthread_mutex_unlock(&yesno_mutex);
    return nullptr;
}

} // namespace

void instcmd_instmgr_query_yesno_req(instmgr_handle_t *h, const wirec_instcmd_query_yesno_req *rec, uint32_t id)
{
    uint32_t default_yes = rec != nullptr && rec->default_yes != 0 ? 1 : 0;
    // The limit runs on the time-stamp clock from the question's arrival,
    // before it is shown.
    const uint64_t deadline = tstamp_get_stamp_fast() + YESNO_WAIT_SECS * 1000000000ULL;
    std::printf("%s\n [yes/no]:[%s] ", rec != nullptr && rec->question != nullptr ? rec->question : "",
                default_yes != 0 ? "yes" : "no");
    std::fflush(stdout);
    wirec_instcmd_query_yesno_resp resp{};
    resp.answer_yes = default_yes != 0 ? 0 : 1;
    WIREC_SET(&resp, 1);
    int rc = pthread_mutex_lock(&yesno_mutex);
    if (rc != 0) {
        swlog("%s: pthread_mutex_lock returned. rc = %d\n", __func__, rc);
        std::printf("System issue. Cancelling the operation.\n");
    } else {
        yesno_answer = default_yes;
        static uint32_t thread_default;
        thread_default = default_yes;
        sigset_t block, old;
        sigemptyset(&block);
        sigaddset(&block, SIGRTMIN + 6);
        sigaddset(&block, SIGRTMIN + 10);
        pthread_sigmask(SIG_BLOCK, &block, &old);
        pthread_t reader;
        if (reader_stop[0] < 0 && pipe2(reader_stop, O_CLOEXEC) != 0)
            reader_stop[0] = reader_stop[1] = -1;
        rc = pthread_create(&reader, nullptr, instcmd_handle_yesno_req_thr, &thread_default);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (rc != 0) {
            swlog("%s: Thread creation returned. rc = %d\n", __func__, rc);
            pthread_mutex_unlock(&yesno_mutex);
            std::printf("System issue. Cancelling the operation.\n");
        } else {
            // The reader signals once it has stored its answer; a spurious
            // wake-up waits again.
            // Each wait is a slice of the rest, so that a test clock that
            // is advanced or scaled is followed.
            yesno_done = false;
            rc = 0;
            while (!yesno_done && rc == 0) {
                uint64_t slice = swd::clock_slice_ns(deadline);
                if (slice == 0) {
                    rc = ETIMEDOUT;
                    break;
                }
                const struct timespec until = swd::realtime_after(slice);
                rc = pthread_cond_timedwait(&yesno_cond, &yesno_mutex, &until);
                if (rc == ETIMEDOUT)
                    rc = 0;
            }
            bool done = yesno_done;
            if (done) {
                resp.answer_yes = static_cast<uint8_t>(yesno_answer);
                pthread_mutex_unlock(&yesno_mutex);
                pthread_join(reader, nullptr);
            } else {
                if (rc == ETIMEDOUT) {
                    std::printf("\nTimeout happened waiting for input. Cancelling the operation\n");
                    swlog("%s: pthread_cond_timedwait timed out\n", __func__);
                } else {
                    swlog("%s: pthread_cond_timedwait failed.rc = %d\n", __func__, rc);
                    std::printf("System issue. Cancelling the operation.\n");
                }
                resp.reason_text = const_cast<char *>(TIMEOUT_REASON);
                WIREC_SET(&resp, 2);
                pthread_mutex_unlock(&yesno_mutex);
                char stop = 1;
                if (write(reader_stop[1], &stop, 1) == 1) {
                    pthread_join(reader, nullptr);
                    if (read(reader_stop[0], &stop, 1) != 1)
                        swlog("%s: reader stop not taken back\n", __func__);
                } else {
                    pthread_detach(reader);
                }
            }
        }
    }
    std::fflush(stdout);
    instmgr_query_yesno_resp(h, &resp, 1, 0, id);
    swlog("Sent out instcmd_query_yesno_resp, answer_yes=%d, crc=%d\n", resp.answer_yes, 0);
}

void instcmd_instmgr_get_password_req(instmgr_handle_t *h, const wirec_instcmd_get_password_req *rec, uint32_t id)
{
    std::printf("%s", rec != nullptr && rec->prompt != nullptr ? rec->prompt : "");
    std::fflush(stdout);
    wirec_instcmd_get_password_resp resp{};
    std::string line;
    struct termios saved {
    };
    if (tcgetattr(STDIN_FILENO, &saved) != 0) {
        swlog("%s: failed to get old properties of stdin\n", __func__);
    } else {
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
            swlog("%s: could not mute echoing on the screen\n", __func__);
        } else {
            int got = read_line(line, -1);
            // Echo comes back whatever the read gave.
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
            if (got <= 0) {
                swlog("%s: failed to get password\n", __func__);
            } else {
                if (!line.empty() && line.back() == '\n')
                    line.back() = '\0';
                resp.password = line.data();
                WIREC_SET(&resp, 1);
            }
        }
    }
    std::printf("\n");
    std::fflush(stdout);
    instmgr_get_password_resp(h, &resp, 1, 0, id);
    swlog("Sent out instcmd_get_password_resp, crc=%d\n", 0);
    // The password does not stay in the process's memory.
    explicit_bzero(line.data(), line.size());
}
