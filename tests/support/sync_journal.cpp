/*
 * Puts its own flush and rename calls in front of the C library's, so a test can check the order
 * in which a writer used them. Each wrapper records the inode it is about to act on and then
 * forwards to the real function. The steps collect in one mutex-guarded vector, only between start
 * and take, and synced_before_rename searches that list by device and inode.
 */
#include "sync_journal.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

std::mutex g_mu;
bool g_on = false;
std::vector<swdtest::SyncStep> g_steps;

void note(char what, const struct stat &st)
{
    // The flag is read under the lock that guards the push, so no step can slip in once
    // sync_journal_take has emptied the list.
    std::lock_guard g(g_mu);
    if (g_on)
        g_steps.push_back({what, st.st_dev, st.st_ino});
}

void note_fd(int fd)
{
    struct stat st {
    };
    if (::fstat(fd, &st) == 0)
        note('s', st);
}

// Must run before the real rename, while the old name still exists. A symlink is noted as itself,
// since rename moves the link and not its target.
void note_path(int dir_fd, const char *path)
{
    struct stat st {
    };
    if (path != nullptr && ::fstatat(dir_fd, path, &st, AT_SYMLINK_NOFOLLOW) == 0)
        note('r', st);
}

template <typename Fn> Fn real(const char *name)
{
    // RTLD_NEXT searches the objects after this one; a plain lookup could return the wrapper
    // itself and recurse without end.
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// Where the step `what` on (dev, ino) first comes from `from` on; npos: never.
size_t find(const std::vector<swdtest::SyncStep> &steps, size_t from, char what, const struct stat &st)
{
    for (size_t i = from; i < steps.size(); ++i)
        if (steps[i].what == what && steps[i].dev == st.st_dev && steps[i].ino == st.st_ino)
            return i;
    return std::string::npos;
}

} // namespace

extern "C" int fsync(int fd)
{
    static auto fn = real<int (*)(int)>("fsync");
    note_fd(fd);
    return fn(fd);
}

extern "C" int fdatasync(int fd)
{
    static auto fn = real<int (*)(int)>("fdatasync");
    note_fd(fd);
    return fn(fd);
}

extern "C" int rename(const char *from, const char *to)
{
    static auto fn = real<int (*)(const char *, const char *)>("rename");
    note_path(AT_FDCWD, from);
    return fn(from, to);
}

extern "C" int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    static auto fn = real<int (*)(int, const char *, int, const char *)>("renameat");
    note_path(from_dir, from);
    return fn(from_dir, from, to_dir, to);
}

void swdtest::sync_journal_start()
{
    std::lock_guard g(g_mu);
    g_steps.clear();
    g_on = true;
}

std::vector<swdtest::SyncStep> swdtest::sync_journal_take()
{
    std::lock_guard g(g_mu);
    g_on = false;
    return std::move(g_steps);
}

bool swdtest::synced_before_rename(const std::vector<SyncStep> &steps, const std::string &path, std::string *why)
{
    // Keeps the slash: "/a/b" gives "/a/". A path without a slash gives "", which stat refuses, so
    // it is reported as missing.
    const std::string dir = path.substr(0, path.rfind('/') + 1);
    struct stat file {
    }, folder{};
    if (::stat(path.c_str(), &file) != 0 || ::stat(dir.c_str(), &folder) != 0) {
        *why = path + " or its directory is missing";
        return false;
    }
    // A rename within a file system keeps the inode, so the file now at `path` matches the step
    // noted under its old name.
    const size_t renamed = find(steps, 0, 'r', file);
    if (renamed == std::string::npos) {
        *why = path + " was not renamed";
        return false;
    }
    // npos is the largest size_t, so a file never flushed fails here too. Steps s(file), r(file),
    // s(folder) give 0 > 1, which is false, and pass.
    if (find(steps, 0, 's', file) > renamed) {
        *why = path + " was renamed before its data was flushed";
        return false;
    }
    if (find(steps, renamed + 1, 's', folder) == std::string::npos) {
        *why = "the directory of " + path + " was not flushed after the rename";
        return false;
    }
    return true;
}
