/* Bounded string copy and append: the destination size is given, the result
 * is always terminated, and truncation returns an error code. */
#ifndef SWD_PLATFORM_STRSAFE_H
#define SWD_PLATFORM_STRSAFE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Results: 0, or one of these (the values follow the bounds-checked C
 * interfaces: EINVAL for a bad argument, ERANGE for a zero size, and
 * STRSAFE_TRUNCATED when the source did not fit). */
#define STRSAFE_EINVAL 22
#define STRSAFE_ERANGE 34
#define STRSAFE_TRUNCATED 75 /* EOVERFLOW */

/* Copies src into dest (dmax bytes) and terminates it; what does not fit is
 * cut and STRSAFE_TRUNCATED returned. */
int strncpy_s(char *dest, size_t dmax, const char *src);
/* Appends src to the terminated text in dest (dmax bytes in all); what does
 * not fit is cut and STRSAFE_TRUNCATED returned. */
int strncat_s(char *dest, size_t dmax, const char *src);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
