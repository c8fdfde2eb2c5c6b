// The operation log, the copy of log lines to the console sink it is given,
// its push to the other route processors, the repair of a log cut off by a
// reload and the progress percentage. The operation ids are
// instmgr_op_id.cpp's.
#include "core/instmgr_log.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_node.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_ip4.h"
#include "core/instmgr_op_kinds.h"
#include "core/ports.h"
#include "inst_err_str.h"
#include "instcomm_disk.h"
#include "noderoot.h"
#include "swd/clock.hpp"
#include "swd/cptr.hpp"
#include "swd/files.hpp"
#include "swd/format.hpp"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// Where lines for the user go (instmgr_console.cpp gives itself when the
// program is loaded); none: nowhere.
const instmgr_console_sink *console_sink = nullptr;
// The console's last text did not end its line (a question waiting for its
// appended answer, or a text given without a line end): the next line of the
// log starts a line of its own.
std::atomic<bool> console_line_open{false};

// "%b %d %H:%M:%S" of the local time, or the text of an unreadable clock.
std::string stamp()
{
    timespec now{};
    tm local{};
    char out[32];
    if (!swd::wall_now(now) || localtime_r(&now.tv_sec, &local) == nullptr ||
        std::strftime(out, sizeof out, "%b %d %H:%M:%S", &local) == 0)
        return "<Unknown Time>       : ";
    return out;
}

// The level character, the stamp, a blank and the text.
std::string make_line(char level, const char *text)
{
    std::string line(1, level);
    line += stamp();
    line += ' ';
    line += text;
    return line;
}

// Writes the line with the level repeated after every inner newline.
void write_continued(FILE *f, const std::string &line, char level)
{
    for (size_t i = 0; i < line.size(); ++i) {
        std::fputc(line[i], f);
        if (line[i] == '\n' && i + 1 < line.size())
            std::fputc(level, f);
    }
}

// A record starts a line of its own: after a text that did not end its
// line (see console_line_open) the log gets the line end first, so that no
// level character lands inside a line.
void end_open_line(FILE *f)
{
    const int fd = ::fileno(f);
    struct stat st {
    };
    char last = '\n';
    if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 &&
        last != '\n')
        std::fputc('\n', f);
}

// Sends a text to the console, first ending a line that an earlier text
// left open when `record` starts a line of its own.
void to_console(const std::string &text, bool record)
{
    const bool was_open = console_line_open.exchange(!text.empty() ? text.back() != '\n' : console_line_open.load());
    if (record && was_open)
        console_sink->line(("\n" + text).c_str());
    else if (record)
        console_sink->line(text.c_str());
    else
        console_sink->text(text.c_str());
}

// The name of operation `op_id`'s log in the log directory.
std::string log_name(uint32_t op_id)
{
    return swd::format("%s_%d.log", "install_operation", static_cast<int>(op_id));
}

// Opens operation `op_id`'s log below the install database's directory, one
// component at a time and following no link: a link planted at the log's
// place (or at the log directory's, or pushed there by a peer) would
// otherwise take the daemon's lines, or its reading, to a file outside the
// node root. Only a regular file is taken; O_NONBLOCK keeps a FIFO there from
// holding the daemon. `flags`: O_RDWR | O_APPEND | O_CREAT to append,
// O_RDONLY to read. -1 with errno set on failure.
int open_log_fd(uint32_t op_id, int flags)
{
    std::string log_dir = INSTMGR_OP_LOG_DIR;
    while (log_dir.size() > 1 && log_dir.back() == '/')
        log_dir.pop_back();
    const size_t slash = log_dir.rfind('/');
    const int dir_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    swd::UniqueFd db(::open(swd::root_path(log_dir.substr(0, slash)).c_str(), dir_flags));
    if (!db)
        return -1;
    swd::UniqueFd dir(::openat(db.get(), log_dir.substr(slash + 1).c_str(), dir_flags));
    if (!dir)
        return -1;
    // Operation logs are the daemon's and its group's only.
    swd::UniqueFd fd(::openat(dir.get(), log_name(op_id).c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640));
    struct stat st {
    };
    if (!fd || ::fstat(fd.get(), &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    if ((flags & O_ACCMODE) != O_RDONLY && (st.st_mode & 0007) != 0)
        ::fchmod(fd.get(), st.st_mode & 0770);
    return fd.release();
}

// Card class of the route processors' agents.
constexpr uint32_t k_card_class_rp = 1;

// Read as well as written: a record looks at the log's last byte first.
constexpr int k_append = O_RDWR | O_APPEND | O_CREAT;

// The log as a stream (open_log_fd); a failure is logged with `failure`
// (the caller's name, the path, errno and its text).
swd::FilePtr open_log(const char *who, uint32_t op_id, int flags = k_append,
                      const char *failure = "ERROR! %s failed to open %s log file:%d(%s)\n")
{
    int fd = open_log_fd(op_id, flags);
    swd::FilePtr f(fd >= 0 ? ::fdopen(fd, (flags & O_ACCMODE) == O_RDONLY ? "r" : "a") : nullptr);
    if (!f) {
        int e = errno;
        if (fd >= 0)
            ::close(fd);
        INSTMGR_LOG(failure, who, swd::instmgr_op_log_path(op_id).c_str(), e, std::strerror(e));
    }
    return f;
}

bool record_silenced()
{
    return gl.fctx == nullptr || gl.fctx->prestart_failed != 0;
}

// The lines a synchronous client is shown (those logged with the console
// flag of gl.sync_op) that an operation without "synchronous" logged before
// its end: kept so that an abort shows its reason to the client that
// follows it in the background as to a synchronous one. The last ones are
// kept (the reason comes last); the end's own lines are not kept.
struct Held {
    std::mutex mu;
    uint32_t op = 0;
    bool closed = false;
    std::deque<std::string> lines;
};
Held held;
constexpr size_t k_held_max = 150;

// Whether a line of the log only is kept: a running operation's, without
// "synchronous", before its end writes its final lines.
bool keeps(const Held &h)
{
    return gl.sync_op == 0 && gl.op_in_progress != 0 && gl.fctx != nullptr && gl.fctx->end_logged == 0 &&
           !record_silenced() && !(h.op == gl.operation_id && h.closed);
}

// Keeps a line (`record`) or a text appended to the last one.
void hold(const std::string &text, bool record)
{
    std::lock_guard lk(held.mu);
    if (!keeps(held))
        return;
    if (held.op != gl.operation_id) {
        held.op = gl.operation_id;
        held.closed = false;
        held.lines.clear();
    }
    if (!record && !held.lines.empty() && held.lines.back().back() != '\n') {
        held.lines.back() += text;
        return;
    }
    held.lines.push_back(text);
    while (held.lines.size() > k_held_max)
        held.lines.pop_front();
}

} // namespace

extern "C" void instmgr_log_close_held(void)
{
    std::lock_guard lk(held.mu);
    held.op = gl.operation_id;
    held.closed = true;
    held.lines.clear();
}

extern "C" void instmgr_log_show_held(void)
{
    std::deque<std::string> lines;
    {
        std::lock_guard lk(held.mu);
        if (held.op == gl.operation_id)
            lines.swap(held.lines);
        held.op = gl.operation_id;
        held.closed = true;
    }
    if (console_sink == nullptr)
        return;
    for (const std::string &l : lines)
        to_console(l, true);
    if (!lines.empty() && lines.back().back() != '\n')
        to_console("\n", false);
}

extern "C" void instmgr_log_set_console(const instmgr_console_sink *sink)
{
    console_sink = sink;
}

extern "C" void instmgr_log_console_restart(void)
{
    console_line_open = false;
}

std::string swd::render_peer_error(const char *text, const char *location, uint32_t *stack)
{
    *stack = 0;
    if (text == nullptr || location == nullptr)
        return "";
    // The renderer writes into a buffer it is given and cuts what does not
    // fit: the buffer grows until the rendering leaves room in it. The text
    // is rendered from a fresh copy each time, as the renderer cuts it up.
    for (size_t size = 4096;; size *= 2) {
        std::string work(text);
        std::vector<char> out(size, '\0');
        inst_parse_n_dump_err_str(work.data(), location, out.data(), static_cast<uint32_t>(size), stack);
        const size_t used = strnlen(out.data(), size);
        if (used + 1 < size || size > (std::strlen(text) + 4096) * 16)
            return std::string(out.data(), used);
    }
}

std::string swd::instmgr_op_log_path(uint32_t op_id)
{
    return swd::root_path(INSTMGR_OP_LOG_DIR) + "/" + log_name(op_id);
}

std::string swd::instmgr_op_logged_command(uint32_t id)
{
    // "Install operation N started by U:", then the command on a line of its
    // own, each line led by its level character.
    std::ifstream in(instmgr_op_log_path(id));
    const std::string start = swd::format("Install operation %u started by ", id);
    for (std::string line; std::getline(in, line);) {
        if (line.find(start) == std::string::npos)
            continue;
        if (!std::getline(in, line) || line.empty())
            return {};
        const size_t word = line.find_first_not_of(' ', 1);
        return word == std::string::npos ? std::string() : line.substr(word);
    }
    return {};
}

std::string swd::instmgr_op_log_instdb_name(uint32_t op_id)
{
    return "log/" + log_name(op_id);
}

extern "C" void instmgr_log_write(char level, uint32_t console, const char *text)
{
    std::string line = make_line(level, text);
    // A log that cannot be opened (logged by open_log) takes nothing; the
    // console line is the operator's and goes out all the same. A refused
    // or missing record's line is not written: no log is opened (nor made)
    // for it.
    if (level != 'C' && !record_silenced()) {
        swd::FilePtr f = open_log("instmgr_log_internal", gl.operation_id);
        if (f) {
            end_open_line(f.get());
            write_continued(f.get(), line, level);
        }
    }
    if (console != 0 && !record_silenced() && console_sink != nullptr)
        to_console(line.substr(1), true);
    else if (console == 0 && level == 'I')
        hold(line.substr(1), true);
    swd::sync_node_fs();
}

extern "C" void instmgr_log_append_internal(uint32_t console, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string text = swd::vformat(fmt, ap);
    va_end(ap);
    // At most 16383 bytes; a cut text keeps its line end, so that the log's
    // next line starts a line of its own.
    swd::cut_line(text, 16383);
    swd::FilePtr f = open_log(__func__, gl.operation_id);
    if (f && std::fputs(text.c_str(), f.get()) == EOF) {
        int e = errno;
        INSTMGR_LOG("ERROR! %s fputs error:%d(%s)\n", __func__, e, std::strerror(e));
    }
    if (console != 0 && console_sink != nullptr)
        to_console(text, false);
    else if (console == 0)
        hold(text, false);
}

extern "C" void instmgr_log_append_line(char level, uint32_t op_id, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string line = make_line(level, swd::vformat(fmt, ap).c_str());
    va_end(ap);
    if (level == 'C')
        return;
    swd::FilePtr f = open_log(__func__, op_id);
    if (f) {
        end_open_line(f.get());
        write_continued(f.get(), line, level);
    }
}

extern "C" uint64_t instmgr_op_log_push_rps(instcomm_rp_sync_push_cb_t cb, void *ctx)
{
    uint32_t id = 0;
    if (uint64_t rc = instmgr_get_current_operation_id(&id); rc != 0)
        return rc;
    std::string name = swd::instmgr_op_log_instdb_name(id);
    INSTMGR_LOG("Pushing %s to other RPs\n", name.c_str());
    uint64_t rc = swd::push_instdb_file(name, cb, ctx);
    if (rc != 0)
        INSTMGR_LOG("Failed request to push %s log file, rc=0x%lx\n", name.c_str(), static_cast<unsigned long>(rc));
    return rc;
}

namespace
{
// Whether the log line is the notice that operation `n`'s end reboots or
// reloads the nodes (written just before its success line).
bool is_reload_notice(const char *line, int n)
{
    return std::strstr(line, swd::format("The system will be rebooted to complete install operation %d", n).c_str()) !=
               nullptr ||
           std::strstr(line, swd::format("The system will be reloaded to complete install operation %d", n).c_str()) !=
               nullptr;
}

// What the log of operation `id` holds of its end. False when it cannot be
// read (a log that is not there holds nothing).
struct LogEnd {
    bool ended = false, issu = false;
    // A reboot or reload of the nodes announced, and the success line.
    bool reload_announced = false, finished = false;
    // The time stamp of the success line, as the log holds it.
    std::string finished_stamp;
    // The operation's final line ("finished successfully" or "aborted") as
    // the console showed it, when the log holds one.
    std::string told;
    // The start banner names a verify, which changes nothing.
    bool verify = false;
};

// Whether a banner's command line (its level character, then the words
// after blanks) is a verify.
bool is_verify_command(const char *line)
{
    const char *w = line + (line[0] != '\0' ? 1 : 0);
    while (*w == ' ')
        ++w;
    return std::strncmp(w, "install verify", 14) == 0 && (w[14] == ' ' || w[14] == '\n' || w[14] == '\0');
}

bool read_log_end(uint32_t id, LogEnd &out)
{
    const int n = static_cast<int>(id);
    errno = 0;
    int fd = open_log_fd(id, O_RDONLY);
    if (fd < 0 && errno != ENOENT) {
        int e = errno;
        INSTMGR_LOG("ERROR! %s failed to open %s log file: %d(%s)\n", "instmgr_rectify_incomplete_op_logs",
                    swd::instmgr_op_log_path(id).c_str(), e, std::strerror(e));
        return false;
    }
    swd::FilePtr f(fd >= 0 ? ::fdopen(fd, "r") : nullptr);
    if (fd >= 0 && !f)
        ::close(fd);
    const std::string done = swd::format("Install operation %d finished successfully", n);
    const std::string aborted = swd::format("Install operation %d aborted", n);
    const std::string ending = swd::format("Ending operation %d", n);
    const std::string started = swd::format("Install operation %d started by ", n);
    bool command_next = false;
    char part[1024];
    while (f && !out.ended && std::fgets(part, sizeof part, f.get()) != nullptr) {
        if (command_next)
            out.verify = is_verify_command(part);
        command_next = std::strstr(part, started.c_str()) != nullptr;
        if (std::strstr(part, "install activate issu") != nullptr) {
            INSTMGR_LOG("Found 'issu activate' operation.\n");
            out.issu = true;
        }
        if (is_reload_notice(part, n))
            out.reload_announced = true;
        if (std::strstr(part, done.c_str()) != nullptr) {
            out.finished = true;
            const char *sp = std::strstr(part, done.c_str());
            out.finished_stamp.assign(part + 1, static_cast<size_t>(sp - part - 1));
        }
        if (std::strstr(part, done.c_str()) != nullptr || std::strstr(part, aborted.c_str()) != nullptr)
            out.told = part + 1; // without the level character
        out.ended = std::strstr(part, ending.c_str()) != nullptr;
    }
    return true;
}
} // namespace

std::vector<std::string> swd::op_log_end_lines(uint32_t id)
{
    const int n = static_cast<int>(id);
    errno = 0;
    int fd = open_log_fd(id, O_RDONLY);
    if (fd < 0)
        return {};
    swd::FilePtr f(::fdopen(fd, "r"));
    if (!f) {
        ::close(fd);
        return {};
    }
    const std::string done = swd::format("Install operation %d finished successfully", n);
    const std::string aborted = swd::format("Install operation %d aborted", n);
    const std::string ending = swd::format("Ending operation %d", n);
    std::vector<std::string> end;
    bool issu = false, ended = false;
    // `end` holds only the reload notice, which the success line follows.
    bool notice = false;
    char *raw = nullptr;
    size_t cap = 0;
    for (ssize_t len; !ended && (len = ::getline(&raw, &cap, f.get())) > 0;) {
        std::string line(raw, static_cast<size_t>(len));
        issu = issu || line.find("install activate issu") != std::string::npos;
        // The last final line starts the end, with the notice of the nodes'
        // reboot or reload just before it (the operator must hear that the
        // nodes go down); a line of the operation written after it (a node's
        // error) belongs to it, up to its "Ending" line.
        const bool was_notice = notice;
        notice = is_reload_notice(line.c_str(), n);
        if (notice || line.find(done) != std::string::npos || line.find(aborted) != std::string::npos) {
            if (!was_notice || notice)
                end.clear();
        } else if (end.empty() || was_notice) {
            end.clear();
            continue;
        }
        // Without the level character, as the console showed it.
        end.push_back(line.substr(1));
        ended = line.find(ending) != std::string::npos;
    }
    std::free(raw);
    if (!ended || issu)
        return {};
    if (end.back().back() != '\n')
        end.back() += '\n';
    return end;
}

extern "C" uint32_t instmgr_op_log_holds_final_line(void)
{
    uint32_t id = 0;
    LogEnd e;
    if (instmgr_get_current_operation_id(&id) != 0 || id == 0 || !read_log_end(id, e))
        return 0;
    return !e.told.empty() && !e.issu ? 1 : 0;
}

namespace
{
// The time of a line's stamp ("%b %d %H:%M:%S", local time, no year): in
// this year, or the last when that would be more than a day ahead. False
// when it does not read as a stamp.
bool stamp_time(const std::string &text, time_t *out)
{
    timespec now{};
    tm local{}, at{};
    if (!swd::wall_now(now) || localtime_r(&now.tv_sec, &local) == nullptr)
        return false;
    const char *end = strptime(text.c_str(), "%b %d %H:%M:%S", &at);
    if (end == nullptr)
        return false;
    at.tm_year = local.tm_year;
    at.tm_isdst = -1;
    tm copy = at;
    time_t t = std::mktime(&copy);
    if (t != -1 && t > now.tv_sec + 86400) {
        at.tm_year -= 1;
        at.tm_isdst = -1;
        t = std::mktime(&at);
    }
    if (t == -1)
        return false;
    *out = t;
    return true;
}
} // namespace

uint32_t swd::reload_announced_op(time_t *written)
{
    uint32_t id = 0;
    LogEnd e;
    if (instmgr_get_current_operation_id(&id) != 0 || id == 0 || !read_log_end(id, e) || e.issu ||
        !e.reload_announced || !e.finished || !stamp_time(e.finished_stamp, written))
        return 0;
    return id;
}

extern "C" uint32_t instmgr_rectify_incomplete_op_logs(void)
{
    uint32_t id = 0;
    if (instmgr_get_current_operation_id(&id) != 0 || id == 0)
        return INSTMGR_LOG_LEFT;
    const int n = static_cast<int>(id);
    // A log that is not there is one the operation's route processor had
    // not pushed yet when it went: the id was taken, so it is closed too.
    LogEnd e;
    if (!read_log_end(id, e))
        return INSTMGR_LOG_LEFT;
    const bool ended = e.ended, issu = e.issu;
    const std::string &told = e.told;
    if (ended || issu)
        return INSTMGR_LOG_LEFT;
    if (!told.empty()) {
        // The operation ended, and the end was cut between its final line
        // (written before its checkpoint went) and the release of its
        // client: the log gets the line the end did not write, and the
        // client that comes back is told the end as the log now holds it
        // (a reboot it announced included).
        const std::string line = swd::format("Ending operation %d\n", n);
        instmgr_log_append_line('I', id, "%s", line.c_str());
        if (console_sink != nullptr) {
            std::vector<std::string> end = swd::op_log_end_lines(id);
            if (end.empty())
                end = {told, make_line('I', line.c_str()).substr(1)};
            for (const std::string &l : end)
                to_console(l, true);
        }
        instmgr_push_op_log_to_rps(nullptr, nullptr);
        return INSTMGR_LOG_END_KEPT;
    }
    // An operation whose work was done (no checkpoint left to resume it,
    // only its end left) is closed as what it was: telling its client that
    // it aborted would leave the change it made unsaid.
    const bool finished = swd::op_kind_any(&instmgr_op_kind::cut_off_op_done, id);
    if (finished)
        INSTMGR_LOG("Operation %d was cut off after its work was done; closing its log as finished\n", n);
    else
        swd::op_kind_any(&instmgr_op_kind::cut_off_op_aborted, id);
    std::vector<std::string> lines;
    if (finished) {
        // Not told to the client: it marks the log as closed without its
        // operation's real end, which another route processor may hold.
        instmgr_log_append_line('D', id, INST_SYNC_CUT_OFF_FINISHED_FMT, id);
        lines = {swd::format("Install operation %d finished successfully\n", n),
                 swd::format("Ending operation %d\n", n)};
    } else {
        lines.push_back(swd::format(INST_SYNC_CUT_OFF_ABORTED_FMT, id));
        // A verify changes nothing: the system is as it was before it.
        if (!e.verify)
            lines.push_back("The system may be in an inconsistent state. Please run 'install verify packages' to "
                            "check for anomalies\n");
        lines.push_back(swd::format("Ending operation %d\n", n));
    }
    for (const std::string &line : lines) {
        instmgr_log_append_line('I', id, "%s", line.c_str());
        // The client of the operation, when it comes back, is shown its end.
        if (console_sink != nullptr)
            to_console(make_line('I', line.c_str()).substr(1), true);
    }
    instmgr_push_op_log_to_rps(nullptr, nullptr);
    return INSTMGR_LOG_CLOSED;
}

namespace
{
// The largest operation log taken from another route processor.
constexpr size_t k_returned_log_max = 4u << 20;

// Whether `text` holds a line that ends with `line` (its text and line end,
// after the level and stamp).
bool holds_line(const std::string &text, const std::string &line)
{
    return text.find(line) != std::string::npos;
}

std::string first_line(const std::string &text)
{
    return text.substr(0, text.find('\n'));
}
} // namespace

bool swd::take_ended_op_log(uint32_t id, const std::string &text, std::string *why)
{
    auto refuse = [why](std::string r) {
        if (why != nullptr)
            *why = std::move(r);
        return false;
    };
    const int n = static_cast<int>(id);
    const std::string end = swd::format("Ending operation %d", n);
    const std::string cut_off[] = {swd::format(INST_SYNC_CUT_OFF_ABORTED_FMT, id),
                                   swd::format(INST_SYNC_CUT_OFF_FINISHED_FMT, id)};
    auto closed_cut_off = [&cut_off](const std::string &log) {
        return holds_line(log, cut_off[0]) || holds_line(log, cut_off[1]);
    };
    if (id == 0 || text.empty() || text.size() > k_returned_log_max || text.back() != '\n' ||
        text.find('\0') != std::string::npos)
        return refuse("not an operation log");
    if (!holds_line(text, end + "\n") || closed_cut_off(text))
        return refuse("it does not hold the operation's end");
    if (gl.op_in_progress != 0 && gl.operation_id == id)
        return refuse("the operation runs here");
    std::string here;
    {
        const int fd = open_log_fd(id, O_RDONLY);
        if (fd < 0)
            return refuse("no log of it here");
        swd::UniqueFd held(fd);
        if (swd::read_bounded(fd, k_returned_log_max, &here) != 0)
            return refuse("its log here cannot be read");
    }
    // The log here closed by a daemon that took over without knowing the
    // operation's fate, or not ended at all: the other route processor's end
    // is the record of how it ended. A log here that holds an end of its own
    // is kept.
    if (holds_line(here, end + "\n") && !closed_cut_off(here))
        return refuse("its log here holds its own end");
    // The same operation: a log of another that took the same id stays.
    if (first_line(here) != first_line(text))
        return refuse("its log here is of another operation");
    if (int err = swd::atomic_write_file(swd::instmgr_op_log_path(id), text, 0640); err != 0)
        return refuse(swd::format("its log cannot be written: %s", std::strerror(err)));
    return true;
}

extern "C" void instmgr_ended_op_log_uc_handler(wirec_instmsg_agt_msg *msg, uint32_t sender_ip, void *)
{
    const uint32_t id = msg->op_id;
    // Only the other route processors keep operation logs.
    uint32_t *ips = nullptr;
    const uint64_t count = instmgr_ports.agent_nodes(k_card_class_rp, &ips);
    bool rp = false;
    for (uint64_t i = 0; i < count && ips != nullptr; ++i)
        rp = rp || (ips[i] == sender_ip && sender_ip != gl.my_ip);
    std::free(ips);
    if (!rp || !WIREC_HAS(msg, 3) || !WIREC_HAS(msg, 18) || msg->op_log == nullptr) {
        INSTMGR_LOG("The end of an operation's log from %d.%d.%d.%d is not taken: not a route processor's whole "
                    "message\n",
                    IP4(sender_ip));
        return;
    }
    std::string why;
    if (!swd::take_ended_op_log(id, msg->op_log, &why)) {
        INSTMGR_LOG("The log of install operation %u from %d.%d.%d.%d is not taken: %s\n", id, IP4(sender_ip),
                    why.c_str());
        return;
    }
    INSTMGR_LOG("The log of install operation %u is taken from %d.%d.%d.%d, which holds its end\n", id, IP4(sender_ip));
    const std::string name = swd::instmgr_op_log_instdb_name(id);
    if (uint64_t rc = swd::push_instdb_file(name, nullptr, nullptr); rc != 0)
        INSTMGR_LOG("Failed request to push %s log file, rc=0x%lx\n", name.c_str(), static_cast<unsigned long>(rc));
}

extern "C" void instmgr_set_progress_stage(uint32_t pct, uint32_t stage)
{
    gl.progress_pct = pct;
    gl.progress_stage = stage;
    if (pct == 0 && gl.fctx != nullptr && gl.fctx->node_tbl != nullptr)
        for (uint32_t i = 0; i < gl.fctx->node_cnt; ++i)
            gl.fctx->node_tbl[i].percent = 0;
    INSTMGR_LOG("gl %%age stage -> %d %d\n", static_cast<int>(pct), static_cast<int>(stage));
}

extern "C" void instmgr_send_progress_update_to_edm(uint32_t type, uint32_t pct, const char *text)
{
    gl.progress_pct = pct;
    if (type > 3) {
        INSTMGR_LOG("Error: invalid operation type %d passed to instmgr_send_progress_update_to_edm()\n",
                    static_cast<int>(type));
        return;
    }
    static const char *const k_names[] = {"add", "prepare", "activate"};
    const char *name = type < 3 ? k_names[type] : "activate/deactivate";
    if (type == 3 && gl.fctx != nullptr)
        if (const char *word = instmgr_op_kind_or_none(gl.fctx->fsm_op.current_action)->progress_word)
            name = word;
    std::string stage = text != nullptr ? std::string(text).substr(0, 255) : std::string();
    std::string line = swd::format("\nThe install %s operation %d is %d%% complete\n%s\n", name,
                                   static_cast<int>(gl.operation_id), static_cast<int>(pct), stage.c_str());
    if (line.size() > 1023)
        line.resize(1023);
    INSTMGR_LOG("The install operation %d is %d%% complete\n%s\n", static_cast<int>(gl.operation_id),
                static_cast<int>(pct), stage.c_str());
    instmgr_edm_update_request_status(line.c_str(), 0);
}
