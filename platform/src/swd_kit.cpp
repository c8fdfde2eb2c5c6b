// The small pieces of the shared kit: text copies, formatting, line reading
// and shell quoting.
#include "swd/cptr.hpp"
#include "swd/format.hpp"
#include "swd/lines.hpp"
#include "swd/quote.hpp"

#include <cstring>
#include <vector>

char *swd::dup_text(std::string_view text)
{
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
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0)
        return {};
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n), '\0');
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

swd::LineReader::~LineReader()
{
    std::free(buf_);
}

std::optional<std::string_view> swd::LineReader::next()
{
    if (f_ == nullptr)
        return std::nullopt;
    ssize_t n = ::getline(&buf_, &cap_, f_);
    if (n < 0)
        return std::nullopt;
    size_t len = static_cast<size_t>(n);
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
    return c != '\0' && std::strchr("._+:/=@%,-", c) != nullptr;
}
} // namespace

std::string swd::shell_quote(std::string_view word)
{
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
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}
