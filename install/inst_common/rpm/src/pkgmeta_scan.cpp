// sscanf-style matching into std::string (pkgmeta_scan.h).
#include "pkgmeta_scan.h"

#include <cctype>
#include <climits>
#include <vector>

namespace pkgmeta
{

namespace
{

// Matches a line against a small sscanf-like format and stores the words and numbers it finds.
// scan walks the format once while a second index moves through the input, and stops at the first
// mismatch, keeping the values stored so far; scan_key builds on it for lines made of a key and
// one word.
bool is_space(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

} // namespace

int scan(std::string_view in, std::string_view fmt, std::initializer_list<ScanArg> args)
{
    std::vector<ScanArg> targets(args);
    size_t next_arg = 0, i = 0;
    int done = 0;
    // Input that runs out before any conversion gives -1, as sscanf's EOF does; after one or more
    // it gives their count. A mismatch returns the count, even 0.
    auto input_end = [&]() { return done == 0 ? -1 : done; };
    for (size_t f = 0; f < fmt.size(); ++f) {
        char fc = fmt[f];
        if (is_space(fc)) {
            while (i < in.size() && is_space(in[i]))
                ++i;
            continue;
        }
        if (fc == '%' && f + 1 < fmt.size() && (fmt[f + 1] == 's' || fmt[f + 1] == 'd')) {
            ++f;
            while (i < in.size() && is_space(in[i]))
                ++i;
            if (i >= in.size())
                return input_end();
            if (next_arg >= targets.size())
                return done;
            ScanArg &t = targets[next_arg++];
            if (fmt[f] == 's') {
                size_t start = i;
                while (i < in.size() && !is_space(in[i]))
                    ++i;
                if (t.s != nullptr)
                    t.s->assign(in.substr(start, i - start));
            } else {
                size_t start = i;
                bool neg = false;
                if (in[i] == '+' || in[i] == '-')
                    neg = in[i++] == '-';
                long long v = 0;
                size_t digits = i;
                while (i < in.size() && std::isdigit(static_cast<unsigned char>(in[i]))) {
                    // Stops adding digits once v reaches INT_MAX, so long long cannot overflow,
                    // while the remaining digits are still consumed. "99999999999" is stored as
                    // 2147483647, and with a minus sign as -2147483647.
                    if (v < INT_MAX)
                        v = v * 10 + (in[i] - '0');
                    ++i;
                }
                if (i == digits) {
                    i = start;
                    return done;
                }
                if (v > INT_MAX)
                    v = INT_MAX;
                if (t.d != nullptr)
                    *t.d = static_cast<int>(neg ? -v : v);
            }
            ++done;
            continue;
        }
        if (i >= in.size())
            return input_end();
        if (in[i] != fc)
            return done;
        ++i;
    }
    return done;
}

// With key "VER=", the line "VER= 7.1 x" gives "7.1", since %s skips leading blanks and stops at
// the next one. On a mismatch value keeps its old content.
bool scan_key(const std::string &line, const char *key, std::string &value)
{
    std::string fmt = std::string(key) + "%s";
    return scan(line, fmt, {&value}) == 1;
}

} // namespace pkgmeta
