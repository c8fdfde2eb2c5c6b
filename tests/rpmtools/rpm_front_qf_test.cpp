/*
 * Checks how a query format is split between the front and rpm, without running rpm.
 * parse_query_format reads the format once, then fill replaces the system's own tags with values
 * from a callback. Everything else stays as format text for rpm to expand, so filled values have
 * their special characters escaped.
 */
#include "rpm_front_qf.h"

#include "rpmtagnum.h"

#include <gtest/gtest.h>

#include <map>

using swd::rpmfront::parse_query_format;
using swd::rpmfront::QueryFormat;
using swd::rpmtag::number;

namespace
{

std::string fill(const QueryFormat &f, const std::map<uint32_t, std::string> &values)
{
    return f.fill([&](uint32_t tag) -> std::optional<std::string> {
        auto it = values.find(tag);
        // A tag without a value is reported as nullopt, which fill turns into "(none)".
        if (it == values.end())
            return std::nullopt;
        return it->second;
    });
}

} // namespace

TEST(RpmFrontFormat, OwnTagsAreFilledAndEscaped)
{
    const std::map<uint32_t, std::string> values{
        {number("SUPPCARDS"), "RP,LC"},
        {number("VMTYPE"), "a%{NAME}[x]\\y|"},
        {number("PIPD"), "PI"},
    };
    struct Case {
        const char *format;
        const char *filled;
    } cases[] = {
        {"SUPPCARDS;%{SUPPCARDS};NAME;%{NAME};\\n", "SUPPCARDS;RP,LC;NAME;%{NAME};\\n"},
        {"%{RPMTAG_SUPPCARDS} %{suppcards:string}", "RP,LC RP,LC"},
        {"%{VMTYPE}", "a\\%\\{NAME\\}\\[x\\]\\\\y\\|"},
        {"%-4{PIPD}|%4{PIPD}|", "PI  |  PI|"},
        {"%{CARDTYPE}", "(none)"},
        {"[%{REQUIRENAME} ]%{PIPD}", "[%{REQUIRENAME} ]PI"},
        {"\\%{PIPD}", "\\%{PIPD}"},
        {"%|EPOCH?{%{EPOCH}}:{0}|", "%|EPOCH?{%{EPOCH}}:{0}|"},
    };
    for (const auto &c : cases) {
        QueryFormat f;
        std::string error;
        ASSERT_TRUE(parse_query_format(c.format, f, error)) << c.format << ": " << error;
        EXPECT_EQ(fill(f, values), c.filled) << c.format;
    }
}

TEST(RpmFrontFormat, RefusesOwnTagsWhereItCannotFillThem)
{
    for (const char *format : {"[%{SUPPCARDS}\\n]", "%{PIPD:arraysize}", "%|PIPD?{yes}:{no}|"}) {
        QueryFormat f;
        std::string error;
        EXPECT_FALSE(parse_query_format(format, f, error)) << format;
        // Passes when the error names either tag: if PIPD is found the expression is 0, otherwise
        // it is the position of SUPPCARDS, or npos when that is missing too.
        EXPECT_NE(error.find("PIPD") == std::string::npos ? error.find("SUPPCARDS") : 0, std::string::npos);
    }
    QueryFormat f;
    std::string error;
    ASSERT_TRUE(parse_query_format("%{NAME}", f, error));
    EXPECT_FALSE(f.has_own_tags());
}
