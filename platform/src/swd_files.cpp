// The one writer of state files (temporary file, flush, rename, directory
// flush) and their careful reader.
#include "swd/cptr.hpp"
#include "swd/files.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Replaces files in one step and reads them back with limits on size and, for state files, on type
// and owner. The writer fills a temporary file beside the target, then flushes it, renames it over
// the target and flushes the directory, so a reader opening the path finds either the old content
// or the new. Copying feeds the bounded reader into that writer. Errors come back as errno values,
// and the stage tells how far a failed write got.
std::atomic<swd::detail::AtomicWriteHook> g_hook{nullptr};

// "a" gives ".", "/a" gives "/" and "/x/a" gives "/x"; without the root case "/a" would give an
// empty string.
std::string dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

} // namespace

void swd::detail::set_atomic_write_hook(AtomicWriteHook hook)
{
    g_hook.store(hook);
}

int swd::atomic_write_file(const std::string &path, std::string_view bytes, mode_t mode)
{
    return atomic_write_file(path, bytes, mode, nullptr);
}

int swd::atomic_write_file(const std::string &path, std::string_view bytes, mode_t mode, WriteStage *failed_at)
{
    WriteStage unused;
    WriteStage &stage = failed_at != nullptr ? *failed_at : unused;
    stage = WriteStage::create;
    if (path.empty() || path.back() == '/')
        return EINVAL;
    const size_t slash = path.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    UniqueFd dir(::open(dir_of(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return errno;
    // For "/x/state" base is 3 and the template "/x/.state.XXXXXX". Staying in the target's
    // directory matters because a rename cannot cross file systems.
    std::string tmp = path.substr(0, base) + "." + path.substr(base) + ".XXXXXX";
    UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd)
        return errno;
    stage = WriteStage::write;
    int err = 0;
    // mkostemp creates the file with mode 0600; fchmod sets the wanted mode without the umask.
    if (::fchmod(fd.get(), mode) != 0)
        err = errno;
    if (err == 0)
        err = write_all(fd.get(), bytes);
    if (err == 0)
        err = sync_and_rename(fd.get(), dir.get(), tmp.substr(base), path.substr(base), &stage);
    if (err == 0) {
        // Released first so that UniqueFd does not close the number again. An error from close is
        // returned although the new file is already in place.
        int fd_num = fd.release();
        if (::close(fd_num) != 0)
            err = errno;
    }
    // Only a failure before the rename leaves the temporary file behind.
    if (err != 0 && stage != WriteStage::sync_dir)
        ::unlink(tmp.c_str());
    return err;
}

int swd::sync_and_rename(int fd, int dir_fd, const std::string &tmp, const std::string &name, WriteStage *failed_at)
{
    WriteStage unused;
    WriteStage &stage = failed_at != nullptr ? *failed_at : unused;
    // A failed flush counts as a write failure: the target is still untouched.
    stage = WriteStage::write;
    if (::fsync(fd) != 0)
        return errno;
    // The hook runs with the data flushed and the target not yet replaced; it gets the temporary
    // name as passed in, relative to dir_fd.
    if (auto hook = g_hook.load())
        hook(tmp.c_str());
    stage = WriteStage::rename;
    if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0)
        return errno;
    // The rename is durable only once the directory is flushed (an O_PATH
    // descriptor cannot be flushed: the directory is opened for it).
    stage = WriteStage::sync_dir;
    UniqueFd dir(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return errno;
    if (::fsync(dir.get()) != 0)
        return errno;
    return 0;
}

int swd::atomic_copy_file(const std::string &from, const std::string &to, mode_t keep)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the check for a regular file then
    // refuses.
    UniqueFd fd(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {
    };
    if (!fd || ::fstat(fd.get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    std::string bytes;
    if (int err = read_bounded(fd.get(), static_cast<size_t>(st.st_size) + 1, &bytes); err != 0)
        return err;
    // keep can only remove permission bits: a 0755 source with keep 0640 gives 0640.
    return atomic_write_file(to, bytes, st.st_mode & keep & 07777);
}

int swd::open_state_file(const std::string &path, UniqueFd *fd, struct stat *st)
{
    // A link as the last path component is refused. The checks below use the open descriptor, so
    // they hold for the very file that is read later.
    UniqueFd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!f)
        return errno;
    if (::fstat(f.get(), st) != 0)
        return errno;
    if (!S_ISREG(st->st_mode) || (st->st_uid != 0 && st->st_uid != ::geteuid()))
        return EPERM;
    *fd = std::move(f);
    return 0;
}

int swd::read_bounded(int fd, size_t max, std::string *out)
{
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        // Tested before appending, so exactly max bytes pass and one more gives EFBIG; on an error
        // *out is left as it was.
        if (text.size() + static_cast<size_t>(n) > max)
            return EFBIG;
        text.append(buf, static_cast<size_t>(n));
    }
    if (out != nullptr)
        *out = std::move(text);
    return 0;
}

int swd::read_state_file(const std::string &path, size_t max, std::string *out)
{
    UniqueFd fd;
    struct stat st {
    };
    if (int err = open_state_file(path, &fd, &st); err != 0)
        return err;
    // Refuses a file already too large without reading it.
    if (static_cast<uint64_t>(st.st_size) > max)
        return EFBIG;
    // The file may grow while it is read: no more than `max` is taken.
    return read_bounded(fd.get(), max, out);
}
