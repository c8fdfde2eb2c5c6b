// The system's thread start convention (zorv_thread.h).
#include "zorv_thread.h"

#include "swd/clock.hpp"
#include "tstamp.h"

#include <cerrno>
#include <csignal>

extern "C" int zorv_thread_block_signals(void)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGRTMIN + 6);
    sigaddset(&set, SIGRTMIN + 10);
    return pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

extern "C" int zorv_thread_start(pthread_t *out, const pthread_attr_t *attr, void *(*fn)(void *), void *arg,
                                 int joinable)
{
    if (fn == nullptr)
        return EINVAL;
    int rc = zorv_thread_block_signals();
    if (rc != 0)
        return rc;
    pthread_attr_t own;
    if (attr == nullptr) {
        rc = pthread_attr_init(&own);
        if (rc != 0)
            return rc;
    }
    pthread_attr_t *a = attr ? const_cast<pthread_attr_t *>(attr) : &own;
    int saved_state = PTHREAD_CREATE_JOINABLE;
    pthread_attr_getdetachstate(a, &saved_state);
    rc = pthread_attr_setdetachstate(a, joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
    pthread_t t;
    if (rc == 0)
        rc = pthread_create(&t, a, fn, arg);
    if (attr == nullptr)
        pthread_attr_destroy(&own);
    else
        pthread_attr_setdetachstate(a, saved_state); // the caller's attributes stay as given
    if (rc == 0 && out != nullptr)
        *out = t;
    return rc;
}

extern "C" int zorv_thread_join_deadline(pthread_t thread, uint64_t timeout_ns, int cancel, void **ret)
{
    // The deadline is on the tstamp clock, so it is waited for in short real
    // slices: a scaled or manual test clock ends the wait as it moves.
    const uint64_t deadline = tstamp_get_stamp_fast() + timeout_ns;
    for (;;) {
        timespec abs = swd::realtime_after(swd::clock_slice_ns(deadline));
        int rc = pthread_timedjoin_np(thread, ret, &abs);
        if (rc != ETIMEDOUT)
            return rc;
        if (tstamp_get_stamp_fast() >= deadline)
            break;
    }
    if (cancel)
        pthread_cancel(thread);
    pthread_detach(thread);
    return ETIMEDOUT;
}
