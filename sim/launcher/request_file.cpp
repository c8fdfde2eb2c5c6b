/*
 * Empties the request file, then hands each line appended later that names a node to a callback on
 * the reactor loop; append() writes to the same path the reader holds.
 */
#include "request_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace simrouter
{

int RequestFile::open(reactor_t *loop, const std::string &path, OnLine on_line)
{
    // This descriptor only creates and empties the file; O_NOFOLLOW makes a symbolic link at the
    // path fail.
    swd::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return errno;
    reader_.reset(path);
    // Set before the watch starts, because read_new() can call it before open() returns.
    on_line_ = std::move(on_line);
    inotify_ = reader_.watch();
    if (!inotify_)
        return errno;
    if (int err = watch_.watch(loop, inotify_.get(), REACTOR_EV_READ,
                               [this](int ifd, uint32_t) {
                                   if (reader_.take_events(ifd))
                                       read_new();
                               });
        err != 0)
        return err;
    // Lines appended while the watch was being set up raised no event.
    read_new();
    return 0;
}

int RequestFile::append(const std::string &line) const
{
    return swd::append_control_line(reader_.path(), line);
}

void RequestFile::read_new()
{
    for (const RequestLine &r : reader_.read_new())
        if (!r.node.empty())
            on_line_(r);
}

} // namespace simrouter
