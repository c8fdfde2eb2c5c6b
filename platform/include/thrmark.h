/* Blocking markers: a thread announces that it is about to block on a
 * contended mutex (after a failed try-lock) or in a wait, and withdraws the
 * announcement afterwards. Diagnostics only: the platform keeps counters. */
#ifndef SWD_PLATFORM_THRMARK_H
#define SWD_PLATFORM_THRMARK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

void thrmark_set_mutex_block(const void *lock, const char *what, int line);
void thrmark_unset_mutex_block(void);
void thrmark_set_wait_block(const char *what, int line);
void thrmark_unset_wait_block(void);

typedef struct thrmark_counts {
    uint64_t mutex_blocks; /* announcements of contended mutexes */
    uint64_t wait_blocks;  /* announcements of blocking waits */
    uint64_t active;       /* announcements not yet withdrawn */
} thrmark_counts_t;

void thrmark_get_counts(thrmark_counts_t *out);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
