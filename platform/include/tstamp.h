/* Monotonic time stamps with one seam through which tests drive time. */
#ifndef SWD_PLATFORM_TSTAMP_H
#define SWD_PLATFORM_TSTAMP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Monotonic nanoseconds. Every wait and time limit of the system reads this. */
uint64_t tstamp_get_stamp_fast(void);

/* Test seam. A manual clock stops real time: the stamp is the value set and
 * moves only by tstamp_advance_ns. A scale multiplies elapsed real time
 * (scale 100 makes 1 real ms count as 100 ms). tstamp_reset returns to the
 * pace of the real clock without going back: after a scaled or manual clock
 * that ran ahead, the stamp goes on from where that clock stood. Process-wide, thread-safe.
 * A process started with $SWDEPLOY_CLOCK_FILE (a regular file of its user) runs
 * on a manual clock kept in that file's first 8 bytes, which another process
 * advances. */
void tstamp_set_manual(uint64_t start_ns);
void tstamp_advance_ns(uint64_t delta_ns);
void tstamp_set_scale(uint32_t factor);
void tstamp_reset(void);

/* Scales a duration meant in real time to the current clock: with a scale of
 * 100 a wait of 300 s becomes 3 s of real time. Timers use it. */
uint64_t tstamp_real_wait_ns(uint64_t clock_ns);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
