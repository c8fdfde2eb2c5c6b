/*
 * Copies and appends C strings within a stated buffer size, cutting what does not fit and
 * reporting that in the return value.
 */
#include "strsafe.h"

#include <cstring>

extern "C" int strncpy_s(char *dest, size_t dmax, const char *src)
{
    if (dest == nullptr)
        return STRSAFE_EINVAL;
    if (dmax == 0)
        return STRSAFE_ERANGE;
    if (src == nullptr) {
        dest[0] = '\0';
        return STRSAFE_EINVAL;
    }
    // With dmax 4, "abc" gives 3 and is copied with its terminator; "abcd" gives 4 and is cut to
    // "abc".
    size_t n = strnlen(src, dmax);
    if (n == dmax) {
        std::memmove(dest, src, dmax - 1);
        dest[dmax - 1] = '\0';
        return STRSAFE_TRUNCATED;
    }
    std::memmove(dest, src, n + 1);
    return 0;
}

extern "C" int strncat_s(char *dest, size_t dmax, const char *src)
{
    if (dest == nullptr)
        return STRSAFE_EINVAL;
    if (dmax == 0)
        return STRSAFE_ERANGE;
    size_t used = strnlen(dest, dmax);
    if (used == dmax) { /* destination not terminated within its size */
        dest[dmax - 1] = '\0';
        return STRSAFE_EINVAL;
    }
    if (src == nullptr)
        return STRSAFE_EINVAL;
    // Here used is below dmax, so at least the terminator's byte is left for the copy.
    return strncpy_s(dest + used, dmax - used, src);
}
