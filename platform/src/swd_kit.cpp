// The small pieces of the shared kit: text copies, formatting, line reading,
// shell quoting and the masking of source passwords.
#include "swd/cptr.hpp"
#include "swd/format.hpp"
#include "swd/lines.hpp"
#include "swd/quote.hpp"
#include "swd/secret.hpp"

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

std::optional<swd::SecretSpan> swd::source_password(std::string_view source)
{
    size_t start = source.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    size_t at = source.rfind('@');
    if (at == std::string_view::npos || at <= start)
        return std::nullopt;
    size_t colon = source.find(':', start);
    if (colon == std::string_view::npos || colon >= at)
        return std::nullopt;
    return SecretSpan{colon + 1, at};
}

std::string swd::mask_source(std::string_view source)
{
    std::string out(source);
    if (auto span = source_password(source))
        for (size_t i = span->begin; i < span->end; ++i)
            out[i] = '*';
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
    if (secret.empty())
        return out;
    for (size_t at = 0; (at = out.find(secret, at)) != std::string::npos; at += secret.size())
        out.replace(at, secret.size(), std::string(secret.size(), '*'));
    return out;
}
