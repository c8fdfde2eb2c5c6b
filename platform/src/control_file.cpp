// The follower of the simulation control file (see swd/control_file.hpp).
#include "swd/control_file.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace swd
{

// Splits at spaces, tabs and carriage returns, and runs of them count as one break. "node a
// down\r" gives verb "node", node "a" and args {"down"}; a blank line gives nullopt.
std::optional<ControlLine> parse_control_line(std::string_view text)
{
    ControlLine l;
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r'))
            ++i;
        size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r')
            ++i;
        if (i > start)
            words.emplace_back(text.substr(start, i - start));
    }
    if (words.empty())
        return std::nullopt;
    l.verb = std::move(words[0]);
    if (words.size() > 1)
        l.node = std::move(words[1]);
    for (size_t k = 2; k < words.size(); ++k)
        l.args.push_back(std::move(words[k]));
    return l;
}

// Returns 0 or an errno value. The caller passes the line without its newline.
int append_control_line(const std::string &path, const std::string &line)
{
    // O_APPEND puts the write at the current end of the file, and O_NOFOLLOW refuses a symbolic
    // link as the last path component.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return errno;
    std::string text = line + "\n";
    ::flock(fd.get(), LOCK_EX);
    // Text and newline go out in one write under the lock, so writers that take the same lock do
    // not mix their lines.
    ssize_t w = ::write(fd.get(), text.data(), text.size());
    // A short write has no errno of its own and is reported as EIO. The value is taken before the
    // unlock can change errno.
    int err = w == static_cast<ssize_t>(text.size()) ? 0 : (w < 0 ? errno : EIO);
    ::flock(fd.get(), LOCK_UN);
    return err;
}

// Forgets the position and the unfinished line, so the next read_new starts at the beginning of
// the new path.
void ControlFileReader::reset(std::string path)
{
    path_ = std::move(path);
    offset_ = 0;
    partial_.clear();
    skipping_ = false;
}

// Returns the lines completed since the last call. Text after the last newline waits in partial_
// until a later call sees the rest of its line.
std::vector<ControlLine> ControlFileReader::read_new(bool *restarted)
{
    if (restarted)
        *restarted = false;
    std::vector<ControlLine> fresh;
    if (path_.empty())
        return fresh;
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG test then turns away.
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {
    };
    // Only a regular file owned by root or the effective user is read. Otherwise the position is
    // kept, and a later call resumes there.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()))
        return fresh;
    // A file shorter than the offset was truncated or replaced, so reading restarts at 0 and the
    // half line from the old content is dropped.
    if (st.st_size < offset_) {
        offset_ = 0;
        partial_.clear();
        skipping_ = false;
        if (restarted)
            *restarted = true;
    }
    char buf[4096];
    ssize_t n;
    // The file is opened anew on each call, so the position lives in offset_ and not in the
    // descriptor.
    while ((n = ::pread(fd.get(), buf, sizeof buf, offset_)) > 0) {
        offset_ += n;
        for (std::string_view rest(buf, static_cast<size_t>(n)); !rest.empty();) {
            size_t nl = rest.find('\n');
            std::string_view piece = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            if (!skipping_)
                partial_.append(piece);
            // An overlong line is thrown away at once to bound memory. skipping_ outlasts this
            // call if need be, and the next newline ends it.
            if (partial_.size() > kControlFileMaxLine) {
                partial_.clear();
                skipping_ = true;
            }
            if (nl == std::string_view::npos)
                break;
            if (!skipping_)
                if (std::optional<ControlLine> l = parse_control_line(partial_))
                    fresh.push_back(std::move(*l));
            partial_.clear();
            skipping_ = false;
        }
    }
    return fresh;
}

// Watches the directory, not the file, so that creating the file or renaming one into place is
// noticed too. "/ctl" watches "/", and a bare "ctl" watches ".".
UniqueFd ControlFileReader::watch() const
{
    size_t slash = path_.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
    UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (fd && ::inotify_add_watch(fd.get(), dir.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO) < 0) {
        // Closing the descriptor may change errno, so the reason for the failed watch is put back
        // for the caller.
        int err = errno;
        fd.reset();
        errno = err;
    }
    return fd;
}

// Drains the queued events and tells whether one of them named the control file; events for its
// neighbours in the directory are discarded.
bool ControlFileReader::take_events(int fd) const
{
    // Without a slash, rfind gives npos, and npos + 1 is 0, so the whole path is the base name.
    std::string base = path_.substr(path_.rfind('/') + 1);
    bool ours = false;
    // The buffer holds at least one event with the longest possible name; a smaller one could make
    // read fail.
    alignas(struct inotify_event) char buf[4096 + NAME_MAX + 1];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        for (char *p = buf; p < buf + n;) {
            auto *ev = reinterpret_cast<struct inotify_event *>(p);
            if (ev->len > 0 && base == ev->name)
                ours = true;
            // Events vary in size: ev->len counts the name field with its padding and is 0 when
            // there is no name.
            p += sizeof(struct inotify_event) + ev->len;
        }
    }
    return ours;
}

} // namespace swd
