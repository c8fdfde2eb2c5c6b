/*
 * Keeps named in-memory buffers of trace lines, each bounded by the bytes of its text, and hands
 * them back through a callback or as text on a descriptor. Opening a name creates its buffer or
 * returns the existing one. Both trace calls end in keep(), which filters by the buffer's
 * settings, appends the line and drops the oldest ones. The global lock guards the process name
 * and the list of buffers, while each buffer's own lock guards its lines and settings; no function
 * here holds both. A handle is a plain pointer into the list, usable until the last matching
 * close.
 */
#include "ringlog.h"

#include "rcode.h"
#include "tstamp.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

struct Line {
    uint64_t stamp;
    uint32_t id;
    int level;
    std::string text;
};

} // namespace

struct ringlog_buf {
    std::string name;
    std::string dir_key;
    size_t size = 0;
    uint32_t trace_points = 0;
    int level = RINGLOG_LEVEL_DEBUG;
    bool enabled = true;
    bool configured = false;
    std::mutex lock;
    std::deque<Line> lines;
    // Sum of the text sizes in `lines`, without stamps or other overhead; keep() must change both
    // together.
    size_t bytes = 0;
    int opens = 0;
};

namespace
{

std::mutex g_lock;
std::string g_process_name = "unknown";

// Never destroyed: threads of the libraries keep their handles and may still
// trace while the process runs its static destructors.
std::vector<std::unique_ptr<ringlog_buf>> &buffers()
{
    static auto *b = new std::vector<std::unique_ptr<ringlog_buf>>;
    return *b;
}

bool is_hex32(const char *s)
{
    if (s == nullptr || std::strlen(s) != 32)
        return false;
    for (const char *p = s; *p; ++p)
        if (!std::isxdigit(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

// The filter runs under the buffer's lock, so a change by ringlog_configure_word() applies from
// the next line on. Higher levels are the ones left out: with level 3, a line of level 4 is
// dropped.
void keep(ringlog_buf *h, uint32_t id, int level, std::string text)
{
    std::lock_guard lk(h->lock);
    if (!h->enabled || level > h->level)
        return;
    h->bytes += text.size();
    h->lines.push_back(Line{tstamp_get_stamp_fast(), id, level, std::move(text)});
    // The newest line always stays, even if it alone exceeds the size. With size 10 and texts of 6
    // and 7 bytes, 13 is too much, so the first goes and 7 remain.
    while (h->bytes > h->size && h->lines.size() > 1) {
        h->bytes -= h->lines.front().text.size();
        h->lines.pop_front();
    }
}

} // namespace

extern "C" void ringlog_set_process_name(const char *name)
{
    std::lock_guard lk(g_lock);
    g_process_name = name ? name : "unknown";
}

extern "C" const char *ringlog_get_process_name(void)
{
    std::lock_guard lk(g_lock);
    return g_process_name.c_str();
}

extern "C" uint64_t ringlog_open(const char *name, size_t size, uint32_t trace_points, const char *dir_key,
                                 const char *format_id, ringlog_handle_t, ringlog_handle_t *out)
{
    if (name == nullptr || out == nullptr || dir_key == nullptr)
        return RC_PLATFORM_NULL_ARG;
    if (size == 0 || !is_hex32(format_id))
        return RC_MAKE_ERRNO(RC_FAC_PLATFORM, EINVAL);
    std::lock_guard lk(g_lock);
    // A name already open keeps the size, trace points and directory key of its first open; only
    // the count grows.
    for (auto &b : buffers()) {
        if (b->name == name) {
            ++b->opens;
            *out = b.get();
            return 0;
        }
    }
    auto b = std::make_unique<ringlog_buf>();
    b->name = name;
    b->dir_key = dir_key;
    b->size = size;
    b->trace_points = trace_points;
    b->opens = 1;
    *out = b.get();
    buffers().push_back(std::move(b));
    return 0;
}

extern "C" uint64_t ringlog_enable_configuration(ringlog_handle_t h, struct reactor *loop)
{
    if (h == nullptr || loop == nullptr)
        return RC_PLATFORM_NULL_ARG;
    std::lock_guard lk(h->lock);
    h->configured = true;
    return 0;
}

extern "C" uint64_t ringlog_configure_word(ringlog_handle_t h, uint64_t word)
{
    if (h == nullptr)
        return RC_PLATFORM_NULL_ARG;
    std::lock_guard lk(h->lock);
    // A zero low byte leaves the level as it was, while bit 0x100 is applied each time: 0x103 sets
    // level 3 and disables, 0 enables and keeps the level.
    if (word & 0xffu)
        h->level = static_cast<int>(word & 0xffu);
    h->enabled = (word & 0x100u) == 0;
    h->configured = true;
    return 0;
}

extern "C" void ringlog_trace_text(ringlog_handle_t h, uint32_t id, int level, const char *text)
{
    if (h == nullptr || text == nullptr)
        return;
    keep(h, id, level, text);
}

extern "C" void ringlog_trace(ringlog_handle_t h, uint32_t id, int level, const char *fmt, ...)
{
    if (h == nullptr || fmt == nullptr)
        return;
    // Formatting may change errno, so the caller's value is put back at the end.
    int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    // The measuring pass uses up `ap`, so the second pass needs its own copy.
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string text;
    if (n > 0) {
        // vsnprintf also writes a terminating NUL: for "abc" the string grows to 4 bytes, then is
        // cut back to 3.
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), fmt, ap2);
        text.resize(static_cast<size_t>(n));
    }
    va_end(ap2);
    keep(h, id, level, std::move(text));
    errno = saved;
}

extern "C" void ringlog_close(ringlog_handle_t h)
{
    if (h == nullptr)
        return;
    std::lock_guard lk(g_lock);
    auto &v = buffers();
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it->get() == h) {
            // Frees the buffer with its lines at the last close; a handle not in the list is
            // ignored.
            if (--(*it)->opens <= 0)
                v.erase(it);
            return;
        }
    }
}

extern "C" ringlog_handle_t ringlog_find(const char *name)
{
    if (name == nullptr)
        return nullptr;
    std::lock_guard lk(g_lock);
    for (auto &b : buffers())
        if (b->name == name)
            return b.get();
    return nullptr;
}

extern "C" size_t ringlog_count(ringlog_handle_t h)
{
    if (h == nullptr)
        return 0;
    std::lock_guard lk(h->lock);
    return h->lines.size();
}

extern "C" void ringlog_read(ringlog_handle_t h, ringlog_line_cb cb, void *ctx)
{
    if (h == nullptr || cb == nullptr)
        return;
    // The callback runs on a copy without the lock, so it may itself trace to this buffer. Lines
    // added meanwhile are not delivered.
    std::deque<Line> copy;
    {
        std::lock_guard lk(h->lock);
        copy = h->lines;
    }
    for (const auto &l : copy)
        cb(ctx, l.stamp, l.id, l.level, l.text.c_str());
}

extern "C" int ringlog_dump(ringlog_handle_t h, int fd)
{
    if (h == nullptr || fd < 0)
        return -1;
    std::string out;
    ringlog_read(
        h,
        [](void *ctx, uint64_t, uint32_t id, int level, const char *text) {
            auto *o = static_cast<std::string *>(ctx);
            *o += std::to_string(id) + " " + std::to_string(level) + " " + text;
            if (o->empty() || o->back() != '\n')
                *o += '\n';
        },
        &out);
    size_t off = 0;
    // write() may take only part of the text, so the loop goes on from the offset reached. On
    // failure, part of the dump may already be written.
    while (off < out.size()) {
        ssize_t w = ::write(fd, out.data() + off, out.size() - off);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        off += static_cast<size_t>(w);
    }
    return 0;
}
