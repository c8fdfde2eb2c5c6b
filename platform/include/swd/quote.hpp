// Quoting of words for a shell command line.
#pragma once

#include "platform_api.h"

#include <string>
#include <string_view>

namespace swd
{

// A word made only of [A-Za-z0-9._+:/=@%,-] is returned unchanged, so
// commands of ordinary names read as always; anything else (and the empty
// word) is single-quoted ("'" becomes "'\''"), so it stays one word and runs
// nothing. Quoting does not stop a word that starts with "-" from being read
// as an option: put "--" before operands where the tool accepts it.
PLATFORM_API std::string shell_quote(std::string_view word);

} // namespace swd
