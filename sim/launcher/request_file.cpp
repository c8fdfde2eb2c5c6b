#include "request_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace simrouter
{

std::optional<RequestLine> parse_request_line(const std::string &line)
{
    std::istringstream in(line);
    RequestLine r;
    if (!(in >> r.verb >> r.node))
        return std::nullopt;
    for (std::string w; in >> w;)
        r.args.push_back(w);
    return r;
}

int RequestFile::open(reactor_t *loop, const std::string &path, OnLine on_line)
{
    swd::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return errno;
    inotify_ = swd::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify_ || ::inotify_add_watch(inotify_.get(), path.c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0)
        return errno;
    path_ = path;
    on_line_ = std::move(on_line);
    offset_ = 0;
    return watch_.watch(loop, inotify_.get(), REACTOR_EV_READ, [this](int ifd, uint32_t) {
        char buf[4096];
        while (::read(ifd, buf, sizeof buf) > 0) {
        }
        read_new();
    });
}

int RequestFile::append(const std::string &line) const
{
    swd::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return errno;
    std::string text = line + "\n";
    ::flock(fd.get(), LOCK_EX);
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    int err = n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? errno : EIO);
    ::flock(fd.get(), LOCK_UN);
    return err;
}

void RequestFile::read_new()
{
    swd::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()))
        return;
    if (st.st_size < offset_) { // cut short by someone: read it again from the start
        offset_ = 0;
        partial_.clear();
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::pread(fd.get(), buf, sizeof buf, offset_)) > 0) {
        offset_ += n;
        partial_.append(buf, static_cast<size_t>(n));
    }
    size_t nl;
    while ((nl = partial_.find('\n')) != std::string::npos) {
        std::string line = partial_.substr(0, nl);
        partial_.erase(0, nl + 1);
        if (std::optional<RequestLine> r = parse_request_line(line))
            on_line_(*r);
    }
}

} // namespace simrouter
