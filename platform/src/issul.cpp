// ISSU library stand-in (issul.h).
#include "issul.h"

#include "rcode.h"
#include "rundir.h"
#include "sim_control.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <unistd.h>

// Writes the calls of ISSU clients as text records to a shared file and answers the role query
// from the node's lines. A handle from issul_init supplies the node and client names that start
// each record, and remembers which milestones were registered through it. A milestone can be met
// only after the same handle has registered it. The role query needs no handle.
struct issul_handle {
    std::string client;
    std::string node;
    std::set<uint32_t> milestones;
};

namespace
{
constexpr uint64_t bad_arg = RC_PLATFORM_NULL_ARG;

// Stops at max bytes, so a fixed-size array that is full and has no terminator is not read past
// its end.
std::string bounded(const char *text, size_t max)
{
    return std::string(text, strnlen(text, max));
}

// Appends "<node> <client> <what>" to <run dir>/sim/issu.
uint64_t record(const issul_handle *h, const std::string &what)
{
    std::string dir = swd::run_dir("sim");
    // ENOENT is used when errno is 0, so that the returned code still names an error.
    if (dir.empty())
        return RC_MAKE_ERRNO(RC_FAC_PLATFORM, errno ? errno : ENOENT);
    std::string line = h->node + " " + h->client + " " + what;
    // A newline inside the caller's text would split one record in two, so it becomes a space
    // before the real line end is added.
    std::replace(line.begin(), line.end(), '\n', ' ');
    line += '\n';
    // O_APPEND puts each write at the current end of the file, and O_NOFOLLOW refuses to open a
    // symbolic link of that name.
    int fd = ::open((dir + "/issu").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return RC_MAKE_ERRNO(RC_FAC_PLATFORM, errno);
    ::flock(fd, LOCK_EX);
    // The record goes out in one write under the lock, so records of writers that take the same
    // lock do not mix.
    ssize_t w = ::write(fd, line.data(), line.size());
    // Saved before the unlock and close can change errno. A short write sets no errno and is
    // reported as EIO.
    int err = w < 0 ? errno : EIO;
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return w == static_cast<ssize_t>(line.size()) ? 0 : RC_MAKE_ERRNO(RC_FAC_PLATFORM, err);
}
} // namespace

extern "C" uint64_t issul_init(const issul_init_info_t *info, issul_handle_t *out)
{
    if (!info || !out || !info->evm || info->client_name[0] == '\0')
        return bad_arg;
    if (uint64_t rc = swd::sim::take_failure(__func__))
        return rc;
    auto *h = new issul_handle;
    h->client = bounded(info->client_name, sizeof info->client_name);
    h->node = swd::sim::own_node();
    *out = h;
    return 0;
}

extern "C" void issul_fini(issul_handle_t h)
{
    delete h;
}

extern "C" uint64_t issul_register_milestones(issul_handle_t h, const issul_milestones_t *m)
{
    if (!h || !m)
        return bad_arg;
    if (uint64_t rc = swd::sim::take_failure(__func__))
        return rc;
    // Registering a milestone twice keeps one entry in the set but writes two records.
    h->milestones.insert(m->milestone);
    return record(h, "register " + std::to_string(m->milestone) + " " +
                         bounded(m->debug_script, sizeof m->debug_script) + " " + std::to_string(m->flags));
}

extern "C" uint64_t issul_milestone_met(issul_handle_t h, uint32_t milestone)
{
    if (!h)
        return bad_arg;
    if (uint64_t rc = swd::sim::take_failure(__func__))
        return rc;
    // An unregistered milestone fails with ENOENT and leaves no record.
    if (!h->milestones.count(milestone))
        return RC_MAKE_ERRNO(RC_FAC_PLATFORM, ENOENT);
    return record(h, "milestone " + std::to_string(milestone));
}

extern "C" uint64_t issul_send_issu_abort(issul_handle_t h, const issul_abort_t *request)
{
    if (!h || !request)
        return bad_arg;
    if (uint64_t rc = swd::sim::take_failure(__func__))
        return rc;
    return record(h, "abort " + std::to_string(request->reason) + " " + bounded(request->text, sizeof request->text));
}

extern "C" uint64_t issul_invoke_debug_script(issul_handle_t h, const char *script, uint32_t flags)
{
    if (!h || !script || !*script)
        return bad_arg;
    if (uint64_t rc = swd::sim::take_failure(__func__))
        return rc;
    return record(h, "debug " + std::string(script) + " " + std::to_string(flags));
}

extern "C" uint32_t issul_get_issu_role(void)
{
    std::string me = swd::sim::own_node();
    auto lines = swd::sim::lines();
    // Runs from the newest line back and passes over unknown role words, so "secondary" followed
    // by "other" still gives 2.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->verb != "role" || it->node != me || it->args.empty())
            continue;
        const std::string &r = it->args[0];
        if (r == "primary" || r == "secondary" || r == "tertiary")
            return r == "primary" ? 1 : r == "secondary" ? 2 : 3;
    }
    // Without a usable role line the node counts as primary.
    return 1;
}
