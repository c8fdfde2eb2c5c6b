// printf-style formatting into a std::string.
#pragma once

#include "platform_api.h"

#include <cstdarg>
#include <string>

namespace swd
{

PLATFORM_API std::string vformat(const char *fmt, va_list ap);
PLATFORM_API std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace swd
