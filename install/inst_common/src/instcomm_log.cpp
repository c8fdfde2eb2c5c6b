// The install log: one file per process under "/var/log/install/", rotated
// into gzip-compressed slots when it grows past 256 KiB.
#include "icu_internal.h"
#include "noderoot.h"
#include "swd/clock.hpp"
#include "swd/format.hpp"
#include "thrmark.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{

constexpr long LOG_ROTATE_SIZE = 262144;
constexpr int LOG_SLOTS = 256;
constexpr int LOG_SLOTS_KEPT = 16;

pthread_mutex_t g_log_lock = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
FILE *g_log_stream = nullptr;
std::string g_log_path;    // the file g_log_stream writes
std::string g_failed_path; // the file that could not be opened last

std::string log_dir()
{
    return swd::root_path("/var/log/install/");
}

std::string log_file_path()
{
    return swd::format("%s/%s.log", log_dir().c_str(), program_invocation_short_name);
}

std::string slot_name(const std::string &dir, int slot, bool gz)
{
    return swd::format(gz ? "%s/%s.log.%d.gz" : "%s/%s.log.%d", dir.c_str(), program_invocation_short_name, slot);
}

bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

void make_dirs(const std::string &path)
{
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/')
            mkdir(path.substr(0, pos).c_str(), 0755);
    }
}

// A slot is taken while its plain file waits for gzip, too.
bool slot_taken(const std::string &dir, int slot)
{
    return exists(slot_name(dir, slot, true)) || exists(slot_name(dir, slot, false));
}

// The slot after the newest of the run of existing slots (which may wrap past
// 255); 0 when no slot or every slot exists.
int choose_slot(const std::string &dir)
{
    bool have[LOG_SLOTS];
    for (int i = 0; i < LOG_SLOTS; ++i)
        have[i] = slot_taken(dir, i);
    for (int i = 0; i < LOG_SLOTS; ++i) {
        if (have[i] && !have[(i + 1) % LOG_SLOTS])
            return (i + 1) % LOG_SLOTS;
    }
    return 0;
}

// gzip runs without a shell and after the log lock is released, so that
// other threads go on logging meanwhile; its failure is seen by the missing
// ".gz" file, and the plain text then takes the slot's name.
void compress_slot(const std::string &plain, const std::string &gz)
{
    const char *argv[] = {"gzip", "-f", plain.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "gzip", nullptr, nullptr, const_cast<char *const *>(argv), environ) == 0) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (!exists(gz))
        rename(plain.c_str(), gz.c_str());
    sync();
}

// Under the log lock: closes the full log and moves it into the next slot
// (uncompressed), and drops the slots beyond the sixteen newest. Returns the
// plain slot file, for compress_slot once the lock is released.
std::string rotate(const std::string &log_path)
{
    fclose(g_log_stream);
    g_log_stream = nullptr;
    g_log_path.clear();

    std::string dir = log_dir();
    int slot = choose_slot(dir);
    std::string plain = slot_name(dir, slot, false);
    rename(log_path.c_str(), plain.c_str());
    // Keep the 16 newest: slot-15 .. slot. Delete slot+1 .. slot-16.
    for (int k = 1; k <= LOG_SLOTS - LOG_SLOTS_KEPT; ++k)
        unlink(slot_name(dir, (slot + k) % LOG_SLOTS, true).c_str());
    return plain;
}

bool take_log_lock()
{
    int rc = pthread_mutex_trylock(&g_log_lock);
    if (rc == EBUSY) {
        thrmark_set_mutex_block(&g_log_lock, "instcomm_log", __LINE__);
        rc = pthread_mutex_lock(&g_log_lock);
        thrmark_unset_mutex_block();
    }
    return rc == 0;
}

} // namespace

namespace
{
// Writes one line under the log lock; may throw std::bad_alloc, the lock
// stays the caller's. Sets `rotated` to a slot to compress after the lock.
void log_locked(const char *fmt, va_list ap, std::string &rotated)
{
    // The node root is read at every call: when it changes, the next line
    // goes to the log under the new root.
    std::string path = log_file_path();
    if (g_log_stream != nullptr && path != g_log_path) {
        fclose(g_log_stream);
        g_log_stream = nullptr;
    }
    if (g_log_stream == nullptr) {
        make_dirs(log_dir());
        // The log is the daemon's and its group's only, also when an older
        // one was left readable by all.
        int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
        if (fd >= 0)
            fchmod(fd, 0640);
        g_log_stream = fd >= 0 ? fdopen(fd, "a") : nullptr;
        if (g_log_stream == nullptr) {
            if (fd >= 0)
                close(fd);
            // Said once: the lines after it fail for the same reason.
            if (path != g_failed_path)
                fputs("Unable to create log file.\n", stderr);
            g_failed_path = path;
            return;
        }
        g_failed_path.clear();
        g_log_path = path;
    }

    timespec now{};
    swd::wall_now(now);
    struct tm tm;
    localtime_r(&now.tv_sec, &tm);
    // Every record ends its line, also one whose text has no line end: the
    // next record's stamp then starts a line of its own.
    std::string text = swd::vformat(fmt, ap);
    if (text.empty() || text.back() != '\n')
        text += '\n';
    fprintf(g_log_stream, "%04d-%02d-%02d %02d:%02d:%02d.%06lu %s", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
            tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<unsigned long>(now.tv_nsec / 1000), text.c_str());
    fflush(g_log_stream);
    if (ftell(g_log_stream) > LOG_ROTATE_SIZE)
        rotated = rotate(path);
}
} // namespace

// No exception leaves the log: a line that cannot be written for want of
// memory is dropped and the lock is released all the same.
extern "C" int instcomm_log(const char *fmt, ...)
{
    int saved_errno = errno;
    if (fmt == nullptr || !take_log_lock()) {
        errno = saved_errno;
        return -1;
    }
    std::string rotated;
    va_list ap;
    va_start(ap, fmt);
    try {
        log_locked(fmt, ap, rotated);
    } catch (const std::bad_alloc &) {
        rotated.clear();
    }
    va_end(ap);
    int rc = pthread_mutex_unlock(&g_log_lock);
    try {
        if (!rotated.empty())
            compress_slot(rotated, rotated + ".gz");
    } catch (const std::bad_alloc &) {
    }
    errno = saved_errno;
    return rc;
}

extern "C" void instcomm_log_with_trace(ringlog_handle_t h, uint32_t id, int level, const char *fmt, ...)
{
    int saved_errno = errno;
    va_list ap;
    va_start(ap, fmt);
    std::string text;
    try {
        text = swd::vformat(fmt, ap);
    } catch (const std::bad_alloc &) {
        // Without memory for the line it is dropped; the caller goes on.
        va_end(ap);
        errno = saved_errno;
        return;
    }
    va_end(ap);
    if (h != nullptr)
        ringlog_trace_text(h, id, level, text.c_str());
    instcomm_log("%s", text.c_str());
    errno = saved_errno;
}
