// Operands of the commands the libraries run. Quoting keeps a word one word,
// but a tool still reads a word that starts with "-" as an option (rpm
// evaluates "--eval=%(...)" in every mode). So commands put "--" before their
// operands where the tool accepts it, a name that starts with "-" is refused,
// and a path is written so that it cannot start with "-". rpm also expands
// macros in package-file operands: see rpm_expands.
#pragma once

#include <string>
#include <string_view>

namespace swd
{

// True when a tool would read the word as an option.
constexpr bool option_like(std::string_view word)
{
    return !word.empty() && word.front() == '-';
}

// The path as an operand: "./-x" for "-x", the path itself otherwise (the
// same file either way).
inline std::string path_operand(std::string_view path)
{
    std::string out;
    if (option_like(path))
        out = "./";
    out += path;
    return out;
}

// True when rpm would expand macros in the package-file operand of a query
// or verify (-qp, -Vp): there "%(...)" runs a command even after "--", and
// "%%" stands for "%". Such a file is refused rather than named.
constexpr bool rpm_expands(std::string_view path)
{
    return path.find('%') != std::string_view::npos;
}

} // namespace swd
