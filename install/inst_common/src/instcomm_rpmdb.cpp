// Health check of the rpm databases: stale lock files are removed only when
// fuser is certain that nobody holds them.
#include "instcomm_rpmdb.h"

#include "icu_internal.h"
#include "icu_proc.h"
#include "noderoot.h"
#include "swd/clock.hpp"
#include "tstamp.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// Reads the rpm databases within a time limit and clears stale lock files when a read gives up on
// a locked database. The bounded read hands the caller's read function a wait callback with a
// deadline; if the lock outlasts it, the sanity check gathers the lock files, asks fuser about
// them and removes them when nobody holds them, and the read is tried once more. This one mutex
// serialises reads, checks and outside users of the lock calls. It is recursive, so a thread that
// already holds it can still read or check, but it must unlock as often as it locked.
std::recursive_mutex g_rpm_lock;

constexpr uint64_t SEC_NS = 1000000000ULL;
// While the database is locked a read looks again this often.
constexpr uint64_t READ_RETRY_NS = 20000000ULL;

struct ReadDeadline {
    // An absolute time stamp in nanoseconds, not a duration.
    uint64_t at;
};

// Returns 1 after a pause to look again and 0 once the deadline has passed. The pause is the
// smaller of the time left and the retry interval: with 5 ms left it sleeps 5 ms, not 20.
int wait_for_database(void *p)
{
    const uint64_t at = static_cast<ReadDeadline *>(p)->at;
    const uint64_t now = tstamp_get_stamp_fast();
    // Must come before the subtraction below, which is unsigned and would wrap to a huge value
    // past the deadline.
    if (now >= at)
        return 0;
    swd::clock_sleep(std::min(at - now, READ_RETRY_NS));
    return 1;
}

int read_once(instcomm_rpmdb_read_fn read, void *ctx, uint64_t limit_ns, bool &locked)
{
    std::lock_guard lk(g_rpm_lock);
    // The deadline is set after the mutex is taken, so time spent waiting for other threads of
    // this process does not use up the limit.
    ReadDeadline deadline{tstamp_get_stamp_fast() + limit_ns};
    int gave_up = 0;
    int status = read(ctx, wait_for_database, &deadline, &gave_up);
    // Whether the read gave up on the lock is told only by this flag; status is passed on without
    // being interpreted.
    locked = gave_up != 0;
    if (locked)
        ICU_ERR("ERROR! The rpm database stayed locked for more than %llu s\n",
                static_cast<unsigned long long>(limit_ns / SEC_NS));
    return status;
}

const char *const RPMDB_DIRS[] = {"/rpmdb/lib/rpm", "/var/lib/rpm"};

bool is_dir(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The files "__db*.*" of the directory.
void add_lock_files(const std::string &dir, std::vector<std::string> &files)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (struct dirent *e = readdir(d)) {
        if (fnmatch("__db*.*", e->d_name, 0) == 0)
            files.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
}

bool ends_with(const std::string &s, const std::string &tail)
{
    // The size test comes first because the subtraction would wrap for a string shorter than the
    // tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// fuser reports processes whose descriptors it may not inspect; those are
// processes of other users, which cannot be an rpm of this node's root. Any
// other text on its standard error makes its answer uncertain.
std::string fuser_errors(const std::string &err)
{
    std::istringstream in(err);
    std::string line, real;
    while (std::getline(in, line)) {
        // Both the start and the end must fit: "Cannot open /proc/12/fd: Permission denied" is
        // dropped, while the same start with another reason is kept as a real error.
        bool foreign = (line.rfind("Cannot stat file /proc/", 0) == 0 || line.rfind("Cannot open /proc/", 0) == 0) &&
                       ends_with(line, "Permission denied");
        if (!foreign && !line.empty())
            real += line + " ";
    }
    return real;
}

// Serves only the log message, so a failed lsof run just gives an empty string. The line starting
// with "COMMAND" is the column header and is skipped.
std::string first_holder(const std::vector<std::string> &files)
{
    std::vector<std::string> argv{"lsof", "--"};
    argv.insert(argv.end(), files.begin(), files.end());
    std::string out;
    if (icu::run_argv(argv, &out, nullptr) < 0)
        return {};
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.rfind("COMMAND", 0) != 0)
            return line;
    }
    return {};
}

uint64_t remove_lock_files(const std::vector<std::string> &files)
{
    uint64_t rc = 0;
    for (const auto &f : files) {
        // A file that has vanished in the meantime counts as removed. Another error is remembered
        // in rc, but the remaining files are still tried.
        if (unlink(f.c_str()) != 0 && errno != ENOENT) {
            ICU_ERR("ERROR: failed to remove %s (%s)\n", f.c_str(), strerror(errno));
            rc = RC_INSTLIB_FAILED;
        } else {
            ICU_LOG("INFO: removed stale rpmdb lock file %s\n", f.c_str());
        }
    }
    return rc;
}

} // namespace

extern "C" void instcomm_rpmdb_lock(void)
{
    g_rpm_lock.lock();
}
extern "C" void instcomm_rpmdb_unlock(void)
{
    g_rpm_lock.unlock();
}

// Returns 0 when there are no lock files or all of them are gone. *in_use is set to 1 only when
// fuser finds a holder and is never cleared here, so the caller must start it at 0.
extern "C" uint64_t instcomm_check_rpmdb_sanity(uint32_t *in_use)
{
    std::vector<std::string> dirs;
    for (const char *d : RPMDB_DIRS) {
        std::string p = swd::root_path(d);
        if (is_dir(p))
            dirs.push_back(p);
    }
    if (dirs.empty()) {
        ICU_ERR("ERROR: Unable to stat both rpmdb locations\n");
        return RC_INSTLIB_FAILED;
    }

    // Held from listing the files to removing them, so no bounded read in this process can start
    // in between.
    std::lock_guard lk(g_rpm_lock);
    std::vector<std::string> files;
    for (const auto &d : dirs)
        add_lock_files(d, files);
    if (files.empty())
        return 0;

    std::vector<std::string> argv{"fuser", "-s"};
    argv.insert(argv.end(), files.begin(), files.end());
    std::string err;
    int status = icu::run_argv(argv, nullptr, &err);
    // A fuser that did not start or was killed by a signal says nothing about holders, so the
    // files stay.
    if (status < 0 || !WIFEXITED(status)) {
        ICU_ERR("ERROR: fuser could not check the rpmdb lock files (status %d)\n", status);
        return RC_INSTLIB_FAILED;
    }
    std::string errors = fuser_errors(err);
    if (WEXITSTATUS(status) == 0) {
        std::string holder = first_holder(files);
        ICU_ERR("ERROR: Processes using rpmdb are: %s\n", holder.c_str());
        if (in_use != nullptr)
            *in_use = 1;
        return RC_INSTLIB_FAILED;
    }
    // fuser exits with 1 both when nobody uses the files and when it fails, so 1 counts as
    // "nobody" only if no real error text came with it.
    if (WEXITSTATUS(status) != 1 || !errors.empty()) {
        ICU_ERR("ERROR: fuser could not check the rpmdb lock files (status %d): %s\n", WEXITSTATUS(status),
                errors.c_str());
        return RC_INSTLIB_FAILED;
    }
    return remove_lock_files(files);
}

// Tries the read at most twice and returns the status of the last attempt. Each attempt gets the
// full limit, so with a limit of 10 s the waiting can reach about 21 s, plus the checks and any
// wait for the mutex.
extern "C" int instcomm_rpmdb_read_bounded(instcomm_rpmdb_read_fn read, void *ctx, uint64_t limit_ns)
{
    bool locked = false;
    int status = read_once(read, ctx, limit_ns, locked);
    if (!locked)
        return status;
    ICU_LOG("INFO: Retrying the read of the rpm database upon timeout.\n");
    uint32_t in_use = 0;
    uint64_t check = instcomm_check_rpmdb_sanity(&in_use);
    // Only a live holder is worth waiting for, as it may finish within the second. Other check
    // failures skip the delay and end with the status of the first read.
    if (check != 0 && in_use) {
        ICU_LOG("INFO: RPMDB in use. Delay and retry\n");
        swd::clock_sleep(SEC_NS);
        check = instcomm_check_rpmdb_sanity(&in_use);
    }
    if (check != 0) {
        ICU_ERR("ERROR: RPMDB still in use. Unable to continue\n");
        return status;
    }
    status = read_once(read, ctx, limit_ns, locked);
    if (locked)
        ICU_ERR("ERROR: Unable to read the rpm database upon retry.\n");
    return status;
}
