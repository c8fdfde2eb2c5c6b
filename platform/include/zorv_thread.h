/* Thread start convention of the system: the real-time signals SIGRTMIN+6 and
 * SIGRTMIN+10 are blocked in the creating thread first (they stay blocked
 * there) so that the new thread inherits them; a thread is detached unless
 * its creator joins it with a deadline. Functions give 0 or an errno value. */
#ifndef SWD_PLATFORM_ZORV_THREAD_H
#define SWD_PLATFORM_ZORV_THREAD_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Blocks SIGRTMIN+6 and SIGRTMIN+10 in the calling thread. */
int zorv_thread_block_signals(void);

/* Starts fn(arg) under the convention. With `joinable` 0 the thread is
 * detached; otherwise the caller must end it with zorv_thread_join_deadline.
 * `attr` may be NULL; its detach state is overridden by `joinable`. The id
 * goes to *out when out is not NULL. */
int zorv_thread_start(pthread_t *out, const pthread_attr_t *attr, void *(*fn)(void *), void *arg, int joinable);

/* Waits at most `timeout_ns` (tstamp clock) for a joinable thread. 0 with the
 * thread's result in *ret (when not NULL); ETIMEDOUT when the deadline passed,
 * after which the thread is detached and, with `cancel` set, cancelled. */
int zorv_thread_join_deadline(pthread_t thread, uint64_t timeout_ns, int cancel, void **ret);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
