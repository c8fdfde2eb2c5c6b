// System-log stand-in (yoss.h): one line per message in the node's log file.
#include "yoss.h"

#include "noderoot.h"
#include "swd/cptr.hpp"
#include "swd/format.hpp"
#include "zorv_os.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{
// One message on one line: trailing newlines dropped, inner ones blanks.
std::string one_line(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    for (char &c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}

// Appends the line in one write, so that lines of several processes on the
// node never interleave. The file is never followed through a link.
int append_line(const std::string &line)
{
    std::string path = swd::root_path(YOSS_LOG_FILE);
    swd::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd)
        return errno;
    std::string out = line + "\n";
    ssize_t n = ::write(fd.get(), out.data(), out.size());
    if (n != static_cast<ssize_t>(out.size()))
        return n < 0 ? errno : EIO;
    return 0;
}
} // namespace

extern "C" int yoss_errmsg(const yoss_msg_rec_t *rec, int severity, ...)
{
    if (rec == nullptr || rec->format == nullptr)
        return EINVAL;
    va_list ap;
    va_start(ap, severity);
    std::string text = one_line(swd::vformat(rec->format, ap));
    va_end(ap);
    auto txt = [](const char *s) { return s != nullptr ? s : ""; };
    return append_line(swd::format("%d %%%s-%s-%d-%s : %s", severity, txt(rec->facility), txt(rec->category), severity,
                                   txt(rec->mnemonic), text.c_str()));
}

extern "C" void zorv_syslog(int priority, const char *fmt, ...)
{
    if (fmt == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::string text = one_line(swd::vformat(fmt, ap));
    va_end(ap);
    append_line(swd::format("%d %s", priority, text.c_str()));
}
