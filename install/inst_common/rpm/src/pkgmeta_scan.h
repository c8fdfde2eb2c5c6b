// Matching the lines of the metadata text files found inside bundles and
// images (read with swd::LineReader) by the rules of sscanf, with values
// taken into std::string (so a crafted file cannot overflow anything).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace pkgmeta
{

// One conversion target of scan: "%s" into a string, "%d" into an int.
struct ScanArg {
    ScanArg(std::string *p) : s(p) {}
    ScanArg(int *p) : d(p) {}
    std::string *s = nullptr;
    int *d = nullptr;
};

// Matches `in` against `fmt` like sscanf: white space in the format matches
// any run of white space (none included), other characters match
// themselves, "%s" takes the next word, "%d" the next decimal number.
// Returns the number of conversions made, or -1 when the input ended before
// the first one.
int scan(std::string_view in, std::string_view fmt, std::initializer_list<ScanArg> args);

// "<key>%s": the word after the key when the line begins with it.
bool scan_key(const std::string &line, const char *key, std::string &value);

} // namespace pkgmeta
