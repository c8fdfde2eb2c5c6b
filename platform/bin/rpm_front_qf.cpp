/*
 * Splits an rpm query format into literal text, which stays in rpm's syntax, and slots for the
 * system's own tags. The parser makes one pass, gathering literal text until an own tag forces it
 * out as a segment, so segments stay in format order. When the format is filled, each value is
 * padded first and escaped second, so the added backslashes don't count towards the width. Tag 0
 * marks a literal segment.
 */
#include "rpm_front_qf.h"

#include "rpmtagnum.h"

#include <cstdio>
#include <cstring>

namespace swd::rpmfront
{

namespace
{

// The prefix matches in any letter case; a bare "RPMTAG_" with nothing after it comes back
// unchanged.
std::string strip_rpmtag_prefix(const std::string &name)
{
    if (name.size() > 7 && swd::rpmtag::iequal(std::string_view(name).substr(0, 7), "RPMTAG_"))
        return name.substr(7);
    return name;
}

} // namespace

bool QueryFormat::has_own_tags() const
{
    for (const auto &s : segments)
        if (s.tag != 0)
            return true;
    return false;
}

std::string QueryFormat::escape(const std::string &value)
{
    std::string out;
    for (char c : value) {
        // strchr also finds the string's terminator, so a NUL in the value needs its own test.
        if (std::strchr("\\[]{}%|", c) != nullptr && c != '\0')
            out += '\\';
        out += c;
    }
    return out;
}

std::string QueryFormat::pad(const std::string &value, const std::string &flags)
{
    if (flags.empty())
        return value;
    // flags holds only '-', digits and '.', checked by the parser.
    std::string spec = "%" + flags + "s";
    // The first call only measures; the buffer then takes one byte more for the terminator, which
    // the resize drops.
    int n = std::snprintf(nullptr, 0, spec.c_str(), value.c_str());
    if (n < 0)
        return value;
    std::string out(size_t(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), spec.c_str(), value.c_str());
    out.resize(size_t(n));
    return out;
}

// On failure, out may already hold the segments before the bad tag, so use it only after true.
bool parse_query_format(const std::string &fmt, QueryFormat &out, std::string &error)
{
    out.segments.clear();
    std::string literal;
    int depth = 0; // array iteration brackets
    auto flush = [&] {
        if (!literal.empty())
            out.segments.push_back({literal, 0, {}});
        literal.clear();
    };
    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        // A backslash and its next character are copied as a pair, so an escaped '[' or '%'
        // neither changes the depth nor starts a tag.
        if (c == '\\') {
            literal += c;
            if (i + 1 < fmt.size())
                literal += fmt[++i];
            continue;
        }
        if (c == '[')
            ++depth;
        else if (c == ']' && depth > 0)
            --depth;
        if (c != '%') {
            literal += c;
            continue;
        }
        if (i + 1 < fmt.size() && fmt[i + 1] == '|') {
            size_t q = fmt.find('?', i + 2);
            std::string name = strip_rpmtag_prefix(fmt.substr(i + 2, q == std::string::npos ? 0 : q - i - 2));
            if (swd::rpmtag::find_custom(name)) {
                error = "tag " + name + " cannot be the test of a conditional";
                return false;
            }
            literal += c;
            continue;
        }
        // For "%-20{VMTYPE}", j stops at the '{' and the slot's flags become "-20".
        size_t j = i + 1;
        while (j < fmt.size() && (fmt[j] == '-' || fmt[j] == '.' || (fmt[j] >= '0' && fmt[j] <= '9')))
            ++j;
        if (j >= fmt.size() || fmt[j] != '{') {
            literal += c;
            continue;
        }
        size_t close = fmt.find('}', j + 1);
        if (close == std::string::npos) {
            literal += c; // rpm's own formatter reports the missing brace
            continue;
        }
        std::string body = fmt.substr(j + 1, close - j - 1);
        std::string name = body, modifier;
        if (auto colon = body.find(':'); colon != std::string::npos) {
            name = body.substr(0, colon);
            modifier = body.substr(colon + 1);
        }
        name = strip_rpmtag_prefix(name);
        auto tag = swd::rpmtag::find_custom(name);
        if (!tag) {
            // Other tags are copied whole, up to their '}', for rpm to format.
            literal.append(fmt, i, close - i + 1);
            i = close;
            continue;
        }
        if (depth > 0) {
            error = "tag " + name + " cannot be used inside an array iteration";
            return false;
        }
        if (!modifier.empty() && modifier != "string") {
            error = "tag " + name + " takes no :" + modifier + " modifier";
            return false;
        }
        flush();
        out.segments.push_back({{}, *tag, fmt.substr(i + 1, j - i - 1)});
        i = close;
    }
    flush();
    return true;
}

} // namespace swd::rpmfront
