// The small pieces of the shared kit: text copies, formatting, whole writes,
// line reading, shell quoting and the masking of source passwords.
#include "swd/cptr.hpp"
#include "swd/files.hpp"
#include "swd/format.hpp"
#include "swd/lines.hpp"
#include "swd/quote.hpp"
#include "swd/secret.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>
#include <utility>
#include <vector>

char *swd::dup_text(std::string_view text)
{
    // The copy comes from malloc, so the caller gives it back with free. A view need not end in a
    // NUL, which is why one byte more is taken and set below.
    char *out = static_cast<char *>(std::malloc(text.size() + 1));
    if (out == nullptr)
        return nullptr;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

std::string swd::vformat(const char *fmt, va_list ap)
{
    char small[256];
    va_list copy;
    // vsnprintf uses up the list it is given, so the first try reads a copy and ap stays fresh for
    // the second pass.
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0)
        return {};
    // n leaves out the terminator: 255 characters still fit the 256 bytes, while 256 need the
    // second pass.
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n), '\0');
    // The size counts the terminator, which lands on the string's own closing NUL.
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    return out;
}

std::string swd::format(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string out = vformat(fmt, ap);
    va_end(ap);
    return out;
}

// A cut line keeps its newline in place of the last character kept: "abcdef\n" cut to 4 becomes
// "abc\n". With max 0 nothing is left, not even the newline.
void swd::cut_line(std::string &text, size_t max)
{
    if (text.size() <= max)
        return;
    const bool ended = !text.empty() && text.back() == '\n';
    text.resize(max);
    if (ended && max > 0)
        text.back() = '\n';
}

// Returns the bytes stored without the terminator, at most size - 1, and not the length the whole
// text would have had as vsnprintf does. With size 0 the buffer is not touched.
size_t swd::vformat_to(char *buf, size_t size, const char *fmt, va_list ap)
{
    if (size == 0)
        return 0;
    va_list copy;
    // A list of its own for the catch branch, which must not depend on what vformat did with ap.
    va_copy(copy, ap);
    size_t n = 0;
    try {
        std::string text = vformat(fmt, ap);
        cut_line(text, size - 1);
        std::memcpy(buf, text.c_str(), text.size() + 1);
        n = text.size();
    } catch (const std::bad_alloc &) {
        // Without memory for the whole text: the plain cut.
        int w = std::vsnprintf(buf, size, fmt, copy);
        // A result of size or more means that vsnprintf cut the text: with size 8 and w 20, 7
        // bytes were stored.
        n = w < 0 ? 0 : std::min(static_cast<size_t>(w), size - 1);
        buf[n] = '\0';
    }
    va_end(copy);
    return n;
}

size_t swd::format_to(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    size_t n = vformat_to(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

swd::LineReader::~LineReader()
{
    // getline grows this buffer with malloc, so free is its match. The FILE is not closed here.
    std::free(buf_);
}

// Returns 0 or an errno value. After a failure, a first part of the bytes may already have been
// written.
int swd::write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // A write of nothing sets no errno, and trying again could loop for ever.
        if (n == 0)
            return EIO;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

// The view points into buf_, which the next call overwrites or moves, so it must be used or copied
// before then. An empty line gives an empty view; the end of the file and a read error both give
// nullopt, and failed() tells them apart.
std::optional<std::string_view> swd::LineReader::next()
{
    if (f_ == nullptr)
        return std::nullopt;
    ssize_t n = ::getline(&buf_, &cap_, f_);
    if (n < 0)
        return std::nullopt;
    size_t len = static_cast<size_t>(n);
    // A last line without a newline is handed out whole.
    if (len > 0 && buf_[len - 1] == '\n')
        --len;
    return std::string_view(buf_, len);
}

bool swd::LineReader::failed() const
{
    return f_ != nullptr && std::ferror(f_) != 0;
}

namespace
{
bool is_plain_char(unsigned char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    // strchr also finds the terminator of its list, so a NUL has to be ruled out first.
    return c != '\0' && std::strchr("._+:/=@%,-", c) != nullptr;
}
} // namespace

std::string swd::shell_quote(std::string_view word)
{
    // An empty word needs the quotes, or the shell would see no word at all.
    bool plain = !word.empty();
    for (unsigned char c : word) {
        if (!is_plain_char(c)) {
            plain = false;
            break;
        }
    }
    if (plain)
        return std::string(word);
    std::string out = "'";
    for (char c : word) {
        // Nothing can be escaped inside single quotes: the quote is closed, an escaped one added
        // and a new one opened, so it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

namespace
{
// The first character of the user part (after "://", else the start) and
// the '@' that ends it (npos when there is no user part).
std::pair<size_t, size_t> user_part(std::string_view source)
{
    size_t start = source.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    size_t at = source.rfind('@');
    if (at == std::string_view::npos || at < start)
        return {start, std::string_view::npos};
    return {start, at};
}
} // namespace

size_t swd::source_host_start(std::string_view source)
{
    auto [start, at] = user_part(source);
    return at == std::string_view::npos ? start : at + 1;
}

// "bob:pw@host" gives "bob". A source that starts with '@' gives an empty user, not nullopt.
std::optional<std::string_view> swd::source_user(std::string_view source)
{
    auto [start, at] = user_part(source);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view user = source.substr(start, at - start);
    return user.substr(0, user.find(':'));
}

size_t swd::source_vrf_separator(std::string_view source)
{
    // The search starts at the host, so a ';' in the user name or password is passed over.
    return source.find(';', source_host_start(source));
}

std::optional<swd::SecretSpan> swd::source_password(std::string_view source)
{
    auto [start, at] = user_part(source);
    if (at == std::string_view::npos || at == start)
        return std::nullopt;
    size_t colon = source.find(':', start);
    if (colon == std::string_view::npos || colon >= at)
        return std::nullopt;
    return SecretSpan{colon + 1, at};
}

namespace
{
// What stands for a password in a text: the same whatever its length, which
// would tell a part of it.
constexpr std::string_view k_password_mask = "******";
} // namespace

std::string swd::mask_source(std::string_view source)
{
    std::string out(source);
    if (auto span = source_password(source))
        out.replace(span->begin, span->end - span->begin, k_password_mask);
    return out;
}

std::string swd::source_without_password(std::string_view source)
{
    auto span = source_password(source);
    if (!span)
        return std::string(source);
    // The ':' before the password goes with it.
    return std::string(source.substr(0, span->begin - 1)) + std::string(source.substr(span->end));
}

std::string swd::mask_secret(std::string_view text, std::string_view secret)
{
    std::string out(text);
    // An empty text is found at every place, and the loop below would never end.
    if (secret.empty())
        return out;
    // The search goes on behind the mask just written; a secret of "*" would otherwise be found in
    // it again and again.
    for (size_t at = 0; (at = out.find(secret, at)) != std::string::npos; at += k_password_mask.size())
        out.replace(at, secret.size(), k_password_mask);
    return out;
}

// Turns "bob@host" and "pw" into "bob:pw@host". It refuses a source without a user name and one
// that already has a password, even an empty one.
std::optional<std::string> swd::source_with_password(std::string_view source, std::string_view password)
{
    auto [start, at] = user_part(source);
    if (at == std::string_view::npos || at == start || source_password(source))
        return std::nullopt;
    std::string out(source.substr(0, at));
    out += ':';
    out += password;
    out += source.substr(at);
    return out;
}

// nullopt means that the variable is not set. Otherwise a string comes back, and on failure it is
// empty with err filled in; err is left alone on success. The variable is removed on each of these
// ways out, so that later children do not inherit it.
std::optional<std::string> swd::take_handed_secret(std::string &err)
{
    const char *name = std::getenv(secret_fd_env);
    if (name == nullptr)
        return std::nullopt;
    char *end = nullptr;
    errno = 0;
    long fd = std::strtol(name, &end, 10);
    std::string secret;
    // The test for an empty text is needed because strtol reads it as 0 without an error, which
    // would pass for descriptor 0.
    if (*name == '\0' || *end != '\0' || errno != 0 || fd < 0 || fd > INT_MAX) {
        // name points into the environment, so the message is made before the variable is removed.
        err = swd::format("%s=%s names no descriptor", secret_fd_env, name);
        ::unsetenv(secret_fd_env);
        return secret;
    }
    char buf[512];
    for (;;) {
        ssize_t n = ::read(static_cast<int>(fd), buf, sizeof buf);
        if (n > 0) {
            secret.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = swd::format("cannot read descriptor %ld: %s", fd, std::strerror(errno));
            // A secret read only in part is wiped and not handed on.
            explicit_bzero(secret.data(), secret.size());
            secret.clear();
        }
        break;
    }
    // The compiler may leave out a plain memset of a buffer that is not read again.
    explicit_bzero(buf, sizeof buf);
    ::close(static_cast<int>(fd));
    ::unsetenv(secret_fd_env);
    // One newline at the end is taken off, as a line written with echo would have it.
    if (!secret.empty() && secret.back() == '\n')
        secret.pop_back();
    return secret;
}

namespace
{
// The words as given; plain storage, set before any constructor runs.
char **g_given_argv = nullptr;
bool g_argv_held_password = false;
} // namespace

// Keeps a copy of the words, then overwrites the passwords in argv itself, which is the memory
// that process listings show. A second call does nothing, since it would copy words already
// masked.
void swd::hide_argv_passwords(int argc, char **argv, char **)
{
    if (argc <= 0 || argv == nullptr || g_given_argv != nullptr)
        return;
    // The extra entry stays null and ends the list as in argv.
    char **kept = static_cast<char **>(std::calloc(static_cast<size_t>(argc) + 1, sizeof(char *)));
    if (kept == nullptr)
        return;
    for (int i = 0; i < argc; ++i) {
        kept[i] = ::strdup(argv[i]);
        if (kept[i] == nullptr)
            return; // the copies are incomplete: the words stay as they are
    }
    // Set only once each word is copied, so given_argv() does not hand out a partial list.
    g_given_argv = kept;
    for (int i = 1; i < argc; ++i)
        if (auto span = source_password(argv[i])) {
            // The word is overwritten in place and cannot grow, so the stars match the password's
            // length.
            std::memset(argv[i] + span->begin, '*', span->end - span->begin);
            g_argv_held_password = true;
        }
}

bool swd::argv_held_password()
{
    return g_argv_held_password;
}

// Null until hide_argv_passwords has made its copies. These words still hold the passwords, so
// they should not be logged as they are.
char *const *swd::given_argv()
{
    return g_given_argv;
}
