// The password of a remote source ("proto://user:password@host/path",
// "user:password@host:path"): found, masked for logs, and taken out of the
// text before it reaches a command line.
#pragma once

#include "platform_api.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace swd
{

// Where a source's password lies: the user information runs from after
// "://" (or the start) to the last '@'; the password is everything after
// its first ':' (colons and '@' inside it included). Nothing when the
// source names no password.
struct SecretSpan {
    size_t begin = 0; // the password's first character
    size_t end = 0;   // the '@' after it
};
PLATFORM_API std::optional<SecretSpan> source_password(std::string_view source);

// The source with every character of its password written as '*' ("u:***@h").
PLATFORM_API std::string mask_source(std::string_view source);

// The source without its password ("u:pw@h" gives "u@h").
PLATFORM_API std::string source_without_password(std::string_view source);

// `text` with every occurrence of `secret` written as '*' (for the output
// of a program that was handed the secret). An empty secret changes nothing.
PLATFORM_API std::string mask_secret(std::string_view text, std::string_view secret);

} // namespace swd
