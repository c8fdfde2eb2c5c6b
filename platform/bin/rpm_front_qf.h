// Query formats of the rpm front: rpm's own formatter knows only its built-in
// tags, so the system's own tag names in a query format are taken out first
// and their values put back, escaped, for every header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace swd::rpmfront
{

// A query format split into literal text (still in rpm's format syntax) and
// slots for the system's own tags.
struct QueryFormat {
    struct Segment {
        std::string text;         // literal format text, when tag == 0
        uint32_t tag = 0;         // own tag number of a slot
        std::string printf_flags; // width and flags written before the '{', e.g. "-20"
    };
    std::vector<Segment> segments;

    bool has_own_tags() const;
    // The format with every slot filled by value(tag) (nullopt prints
    // "(none)", as rpm does for an absent tag); values are escaped so that
    // rpm's formatter prints them as they are.
    template <class F> std::string fill(F value) const
    {
        std::string out;
        for (const auto &s : segments) {
            if (s.tag == 0)
                out += s.text;
            else
                out += escape(pad(value(s.tag).value_or("(none)"), s.printf_flags));
        }
        return out;
    }

    static std::string escape(const std::string &value);
    static std::string pad(const std::string &value, const std::string &flags);
};

// Splits a query format. Fails (with a message) when an own tag is used where
// the front cannot fill it: inside an array iteration "[...]", with a ":type"
// modifier, or as the test of a "%|TAG?{...}|" conditional.
bool parse_query_format(const std::string &fmt, QueryFormat &out, std::string &error);

} // namespace swd::rpmfront
