#include "events_test_util.h"
#include "tstamp.h"
#include "zorv_thread.h"

#include <cerrno>
#include <csignal>

namespace
{

bool rt_blocked()
{
    sigset_t cur;
    pthread_sigmask(SIG_BLOCK, nullptr, &cur);
    return sigismember(&cur, SIGRTMIN + 6) == 1 && sigismember(&cur, SIGRTMIN + 10) == 1;
}

struct Seen {
    bool blocked = false;
    int detach_state = -1;
    evtest::Latch done, release;
};

void *probe(void *p)
{
    auto *s = static_cast<Seen *>(p);
    s->blocked = rt_blocked();
    pthread_attr_t a;
    pthread_getattr_np(pthread_self(), &a);
    pthread_attr_getdetachstate(&a, &s->detach_state);
    pthread_attr_destroy(&a);
    s->done.open();
    s->release.wait();
    return p;
}

} // namespace

TEST(ZorvThread, StartsWithTheSignalsBlockedInCreatorAndThread)
{
    // Runs in a fresh thread so that the test runner's own mask is untouched.
    std::thread([] {
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        // The thread is detached and nobody joins it: it may still be inside the
        // latches after done opens, so its record must outlive this scope.
        static Seen s;
        s.release.open();
        ASSERT_EQ(zorv_thread_start(nullptr, nullptr, probe, &s, 0), 0);
        ASSERT_TRUE(s.done.wait());
        EXPECT_TRUE(s.blocked);
        EXPECT_EQ(s.detach_state, PTHREAD_CREATE_DETACHED);
        EXPECT_TRUE(rt_blocked()) << "blocked in the creator first, and kept";
    }).join();
}

TEST(ZorvThread, JoinWithADeadlineOnTheTestClock)
{
    tstamp_set_manual(0);
    static Seen s; // the abandoned thread may outlive the test
    pthread_t t;
    ASSERT_EQ(zorv_thread_start(&t, nullptr, probe, &s, 1), 0);
    ASSERT_TRUE(s.done.wait());
    EXPECT_EQ(s.detach_state, PTHREAD_CREATE_JOINABLE);
    int rc = -1;
    evtest::Latch joined;
    std::thread joiner([&] {
        rc = zorv_thread_join_deadline(t, 300ULL * 1000000000ULL, 0, nullptr);
        joined.open();
    });
    // The 300 s deadline passes on the test clock, whenever the joiner took it.
    int rounds = 0;
    while (!joined.wait(std::chrono::milliseconds(20)) && rounds++ < 1000)
        tstamp_advance_ns(301ULL * 1000000000ULL);
    joiner.join();
    EXPECT_EQ(rc, ETIMEDOUT);
    s.release.open(); // the abandoned thread was detached and ends on its own

    Seen quick;
    quick.release.open();
    ASSERT_EQ(zorv_thread_start(&t, nullptr, probe, &quick, 1), 0);
    void *ret = nullptr;
    EXPECT_EQ(zorv_thread_join_deadline(t, 300ULL * 1000000000ULL, 0, &ret), 0);
    EXPECT_EQ(ret, &quick);
    tstamp_reset();
}
