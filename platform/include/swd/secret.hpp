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

// The one reading of a source's user part, for every road that takes a
// source apart and for the masker: the user part runs from after "://" (or
// the start) to the LAST '@', so a password may hold '@', ':', ';' and '/'.
// The host part follows that '@' (or "://", or the start, when there is no
// user part).
PLATFORM_API size_t source_host_start(std::string_view source);

// The user of a source: its user part up to the password's ':'. Nothing
// when the source has no user part.
PLATFORM_API std::optional<std::string_view> source_user(std::string_view source);

// The ';' that names the VRF of a source ("host;vrf/path"): the first one of
// the host part, never one of the password. npos when there is none.
PLATFORM_API size_t source_vrf_separator(std::string_view source);

// Where a source's password lies: everything of the user part after its
// first ':'. Nothing when the source names no password.
struct SecretSpan {
    size_t begin = 0; // the password's first character
    size_t end = 0;   // the '@' after it
};
PLATFORM_API std::optional<SecretSpan> source_password(std::string_view source);

// The source with its password written as "******" whatever its length
// ("u:******@h").
PLATFORM_API std::string mask_source(std::string_view source);

// The source without its password ("u:pw@h" gives "u@h").
PLATFORM_API std::string source_without_password(std::string_view source);

// `text` with every occurrence of `secret` written as "******" (for the output
// of a program that was handed the secret). An empty secret changes nothing.
PLATFORM_API std::string mask_secret(std::string_view text, std::string_view secret);

// The environment variable that names an inherited descriptor carrying a
// secret (read to its end), the form in which a password reaches a program
// without standing in its command line or environment.
inline constexpr const char *secret_fd_env = "SWD_SECRET_FD";

// `source` with `password` put into its user part ("u@h" gives "u:pw@h").
// Nothing when the source has no user part or already names a password.
PLATFORM_API std::optional<std::string> source_with_password(std::string_view source, std::string_view password);

// The secret handed on the descriptor that $SWD_SECRET_FD names: read to
// its end, one final line end dropped; the descriptor is closed and the
// variable removed. Nothing when the variable is not set; an empty result
// and the reason in `err` when it names no readable descriptor.
PLATFORM_API std::optional<std::string> take_handed_secret(std::string &err);

// For a program whose words may hold a source's password, to be called
// before anything else of the program runs (from its .preinit_array, see
// SWD_HIDE_ARGV_PASSWORDS): writes '*' over every password in argv, which
// every user reads in the process list, and keeps the words as given for
// given_argv(). Uses nothing that needs the libraries' constructors.
PLATFORM_API void hide_argv_passwords(int argc, char **argv, char **envp);

// The words as the program was given them; nullptr when
// hide_argv_passwords has not run.
PLATFORM_API char *const *given_argv();

// Whether hide_argv_passwords found a password in the words: until then it
// stood in the process list, which every user reads.
PLATFORM_API bool argv_held_password();

// The one-line warning a program prints on its console at once when
// argv_held_password(): the password is taken, and the forms that keep it
// out of the process list are named.
inline constexpr const char *argv_password_warning =
    "WARNING: The password in the command line was readable in the process list until masked: leave it out to be "
    "asked for it at the \"password:\" prompt, or hand it on a descriptor named by SWD_SECRET_FD\n";

} // namespace swd

// Registers swd::hide_argv_passwords to run before the constructors of the
// program and of its libraries. Written once, at file scope, in the file of
// the program's main.
#define SWD_HIDE_ARGV_PASSWORDS                                                                                        \
    __attribute__((section(".preinit_array"), used)) static void (*const swd_hide_argv_passwords_entry)(               \
        int, char **, char **) = swd::hide_argv_passwords
