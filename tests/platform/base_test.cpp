/*
 * Unit tests of the small platform libraries: bounded strings, the clock, counters and histograms,
 * trace rings, return codes, path mapping, queues, lists and the simulated reboot. The clock, the
 * registries and the environment belong to the whole process, so the clock tests end with
 * tstamp_reset and variables are set through scoped guards. One object made before main receives
 * its handles from a test and uses them while the process exits; no assertion covers that step, so
 * a failure there shows only as a crash of the run.
 */
#include "noderoot.h"
#include "platform.h"
#include "queue.h"
#include "rcode.h"
#include "ringlog.h"
#include "ship.h"
#include "strsafe.h"
#include "swd/clock.hpp"
#include "swd_test_support.h"
#include "thrmark.h"
#include "tstamp.h"
#include "zorv_ds.h"
#include "zorv_os.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using swdtest::ScopedEnv;

TEST(StrSafe, CopyAndAppendCases)
{
    // The size counts the terminator: 5 bytes hold ab plus cd, while cde loses its last letter and
    // the call reports the truncation. A truncated result is still a terminated string.
    struct Case {
        const char *start;
        const char *src;
        size_t size;
        bool append;
        const char *want;
        int rc;
    } cases[] = {
        {"", "abcdef", 4, false, "abc", STRSAFE_TRUNCATED},
        {"", "abc", 4, false, "abc", 0},
        {"", "", 1, false, "", 0},
        {"ab", "cd", 5, true, "abcd", 0},
        {"ab", "cde", 5, true, "abcd", STRSAFE_TRUNCATED},
        {"abcd", "x", 5, true, "abcd", STRSAFE_TRUNCATED},
    };
    for (const auto &c : cases) {
        char buf[16];
        // The filler makes an overrun visible. With size 4 and source abcdef, bytes 0 to 3 become
        // abc and the terminator, and byte 4 must still be Z.
        std::memset(buf, 'Z', sizeof buf);
        std::strcpy(buf, c.start);
        int rc = c.append ? strncat_s(buf, c.size, c.src) : strncpy_s(buf, c.size, c.src);
        EXPECT_EQ(rc, c.rc) << c.start << "+" << c.src;
        EXPECT_STREQ(buf, c.want);
        EXPECT_EQ(buf[c.size], 'Z') << "wrote past the destination size";
    }
    char b[4];
    EXPECT_NE(strncpy_s(b, 0, "a"), 0);
    EXPECT_NE(strncpy_s(nullptr, 4, "a"), 0);
    // A null source is refused, yet the destination is emptied, so the caller is not left with the
    // uninitialised bytes of b.
    EXPECT_NE(strncpy_s(b, 4, nullptr), 0);
    EXPECT_STREQ(b, "");
    std::memcpy(b, "abcd", 4); // unterminated destination
    // Without a terminator in the four bytes there is no end to append at. The call reports an
    // invalid argument, not a truncation, and terminates the text in the last byte.
    EXPECT_EQ(strncat_s(b, 4, "x"), STRSAFE_EINVAL);
    EXPECT_EQ(b[3], '\0');
}

TEST(Tstamp, ManualClockMovesOnlyWhenAdvanced)
{
    tstamp_set_manual(1000);
    EXPECT_EQ(tstamp_get_stamp_fast(), 1000u);
    std::this_thread::yield();
    EXPECT_EQ(tstamp_get_stamp_fast(), 1000u);
    // 300 s are 3e11 ns, more than 32 bits hold, hence the ULL factors.
    tstamp_advance_ns(300ULL * 1000000000ULL);
    EXPECT_EQ(tstamp_get_stamp_fast(), 1000u + 300ULL * 1000000000ULL);
    tstamp_reset();
    // Back on real time the values are unknown, so only their order can be checked.
    uint64_t a = tstamp_get_stamp_fast();
    uint64_t b = tstamp_get_stamp_fast();
    EXPECT_LE(a, b);
}

TEST(Tstamp, ScaledClockRunsFasterAndShortensWaits)
{
    tstamp_set_scale(1000);
    uint64_t a = tstamp_get_stamp_fast();
    std::this_thread::sleep_for(std::chrono::milliseconds(5)); // real time passing is the point here
    uint64_t b = tstamp_get_stamp_fast();
    // At scale 1000, 5 ms of real sleep are at least 5 s of clock time. There is no upper bound
    // because a sleep may overrun.
    EXPECT_GE(b - a, 5ULL * 1000000ULL * 1000ULL);
    // The conversion goes the other way for waits: 360 s on the scaled clock take 360 ms of real
    // time. After the reset a wait is passed through unchanged.
    EXPECT_EQ(tstamp_real_wait_ns(360ULL * 1000000000ULL), 360ULL * 1000000ULL);
    tstamp_reset();
    EXPECT_EQ(tstamp_real_wait_ns(7), 7u);
}

TEST(Tstamp, ResetAfterAClockThatRanAheadNeverGoesBack)
{
    // A manual clock far ahead of the real one, as a scaled clock is after a
    // while: a one-second sleep begun there must not last until the real
    // clock catches up once the test returns to real time.
    const uint64_t ahead = tstamp_get_stamp_fast() + 3600ULL * 1000000000ULL;
    tstamp_set_manual(ahead);
    std::thread sleeper([] { swd::clock_sleep(1000000000ULL); });
    tstamp_reset();
    EXPECT_GE(tstamp_get_stamp_fast(), ahead);
    sleeper.join(); // ends after about a second, not an hour
    // The same rule for a scaled clock: 2 ms at scale 1000 move it on by about 2 s, and the reset
    // must not fall back below that reading.
    tstamp_set_scale(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(2)); // real time passing is the point here
    const uint64_t scaled = tstamp_get_stamp_fast();
    tstamp_reset();
    EXPECT_GE(tstamp_get_stamp_fast(), scaled);
}

TEST(Ship, CountersAndHistogramsUnderThreads)
{
    const char *names[] = {"RPM QUERY      ", "RPM ERASE"};
    ship_handle_t h = nullptr;
    ASSERT_EQ(ship_register("TEST_GRP", "owner", SHIP_KIND_HISTOGRAM, 2, names, 2, &h), 0u);
    // Registering the same group and owner again hands out the existing handle instead of a second
    // set of counters.
    ship_handle_t again = nullptr;
    ASSERT_EQ(ship_register("TEST_GRP", "owner", SHIP_KIND_HISTOGRAM, 2, names, 2, &again), 0u);
    EXPECT_EQ(h, again);
    EXPECT_STREQ(ship_item_name(h, 0), "RPM QUERY      ");
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([h] {
            // Eight threads with 10000 rounds each give 80000 in the counter and in both end
            // buckets. A lost update would show as a smaller total.
            for (int i = 0; i < 10000; ++i) {
                ship_counter_inc(h, 1);
                ship_hist_update(h, 0, 500);              // < 1 us
                ship_hist_update(h, 0, 2'000'000'000ULL); // >= 1 s
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(ship_counter_get(h, 1), 80000u);
    EXPECT_EQ(ship_hist_get(h, 0, 0), 80000u);
    EXPECT_EQ(ship_hist_get(h, 0, SHIP_HIST_BUCKETS - 1), 80000u);
    ship_hist_update(h, 0, 5'000'000); // 5 ms: bucket "<10ms"
    // The loop filled only the first and the last bucket, so this 1 comes from the single 5 ms
    // update.
    EXPECT_EQ(ship_hist_get(h, 0, 4), 1u);
    ship_counter_inc(h, 7); // out of range: ignored
    EXPECT_EQ(ship_find("TEST_GRP", "owner"), h);
    // One unregister removes the group although it was registered twice; registrations are not
    // counted.
    ship_unregister(h);
    EXPECT_EQ(ship_find("TEST_GRP", "owner"), nullptr);
}

TEST(Thrmark, MarksAreCountedAndWithdrawn)
{
    thrmark_counts_t before{}, during{}, after{};
    // The counts are shared by the process, so the checks compare with this first reading and not
    // with fixed numbers.
    thrmark_get_counts(&before);
    int lock = 0;
    thrmark_set_mutex_block(&lock, "instcomm_log", 42);
    thrmark_set_wait_block("wait", 1);
    thrmark_get_counts(&during);
    thrmark_unset_wait_block();
    thrmark_unset_mutex_block();
    thrmark_unset_mutex_block(); // extra withdrawal does nothing
    thrmark_get_counts(&after);
    EXPECT_EQ(during.mutex_blocks, before.mutex_blocks + 1);
    EXPECT_EQ(during.wait_blocks, before.wait_blocks + 1);
    EXPECT_EQ(during.active, before.active + 2);
    // Two marks were set and three withdrawals made; if the extra one were counted, this would be
    // one below the start.
    EXPECT_EQ(after.active, before.active);
}

TEST(Ringlog, KeepsNewestLinesWithinSize)
{
    ringlog_handle_t h = nullptr;
    EXPECT_NE(ringlog_open("t_bad", 100, 10, "dir", "not-hex", nullptr, &h), 0u);
    // 20 bytes hold two lines of 7 bytes (14) but not three (21), so of the four lines traced
    // below only 3 and 4 remain.
    ASSERT_EQ(ringlog_open("t_ring", 20, 10, "dir", "0123456789abcdef0123456789ABCDEF", nullptr, &h), 0u);
    // A marker value: tracing must leave errno alone, so that code can trace a failure and still
    // read its cause afterwards.
    errno = 77;
    ringlog_trace(h, 1, RINGLOG_LEVEL_ERROR, "line %d\n", 1); // 7 bytes each
    EXPECT_EQ(errno, 77);
    ringlog_trace(h, 2, RINGLOG_LEVEL_INFO, "line %d\n", 2);
    ringlog_trace(h, 3, RINGLOG_LEVEL_DEBUG, "line %d\n", 3);
    ringlog_trace(h, 4, RINGLOG_LEVEL_DEBUG, "line %d\n", 4);
    std::vector<std::string> got;
    // The callback captures nothing, so it can be passed as a plain C function pointer; the vector
    // reaches it through the context argument.
    ringlog_read(
        h,
        [](void *ctx, uint64_t, uint32_t, int, const char *t) {
            static_cast<std::vector<std::string> *>(ctx)->push_back(t);
        },
        &got);
    EXPECT_EQ(got, (std::vector<std::string>{"line 3\n", "line 4\n"}));
    // With the ring set to errors only, the debug line is dropped on entry and the count stays at
    // the two lines kept before.
    ASSERT_EQ(ringlog_configure_word(h, RINGLOG_LEVEL_ERROR), 0u);
    ringlog_trace(h, 5, RINGLOG_LEVEL_DEBUG, "dropped\n");
    EXPECT_EQ(ringlog_count(h), 2u);
    EXPECT_EQ(ringlog_find("t_ring"), h);
    EXPECT_NE(ringlog_enable_configuration(h, nullptr), 0u);
    ringlog_close(h);
    EXPECT_EQ(ringlog_find("t_ring"), nullptr);
}

// Library threads keep tracing and counting until the process is gone, also
// while it runs its static destructors. This object is made before main, so
// it is destroyed after every static made during the test, and uses its
// handles then.
struct LateUser {
    // Both handles stay null until the ExitRace test fills them in.
    ringlog_handle_t log = nullptr;
    ship_handle_t stats = nullptr;
    ~LateUser()
    {
        ringlog_trace_text(log, 1, RINGLOG_LEVEL_ERROR, "at exit\n");
        ship_counter_inc(stats, 0);
    }
};
LateUser g_late_user;

TEST(ExitRace, HandlesStayUsableWhileTheProcessEnds)
{
    // The handles are left open on purpose: the destructor of g_late_user uses them after main has
    // returned.
    ASSERT_EQ(ringlog_open("t_late", 100, 10, "dir", "0123456789abcdef0123456789ABCDEF", nullptr, &g_late_user.log),
              0u);
    const char *names[] = {"LATE"};
    ASSERT_EQ(ship_register("TEST_LATE", "owner", SHIP_KIND_COUNTER, 0, names, 1, &g_late_user.stats), 0u);
}

TEST(Rcode, LayoutAndTexts)
{
    EXPECT_EQ(RC_MAKE(RC_FAC_INSTLIB, 0x801), RC_INSTLIB_FAILED);
    // The errno form keeps the errno in the low bits, which is why rc_code gives 2 back below.
    EXPECT_EQ(RC_MAKE_ERRNO(RC_FAC_INSTLIB, 2), 0x40001278ca100002ULL);
    EXPECT_TRUE(rc_is_errno_form(0x40001278ca100002ULL));
    EXPECT_EQ(rc_code(0x40001278ca100002ULL), 2u);
    EXPECT_EQ(rc_facility(RC_INSTMGR_FAILED), 0x133fu);
    EXPECT_STREQ(rcode_strerror(0), "Success");
    EXPECT_STREQ(rcode_strerror(RC_MAKE_ERRNO(RC_FAC_INSTLIB, ENOENT)), strerror(ENOENT));
    EXPECT_STREQ(rcode_strerror(0x1234), "Unknown error code 0x1234");

    // A missing library fails, and so does an existing one under the wrong facility. Neither
    // attempt may block the correct registration that follows, which the text lookup after it
    // needs.
    EXPECT_NE(rcode_register_dll(7950, "rcodes/libnosuch.dll"), 0u);
    EXPECT_NE(rcode_register_dll(7951, "rcodes/liberrtext.dll"), 0u) << "facility must match the table";
    ASSERT_EQ(rcode_register_dll(7950, "rcodes/liberrtext.dll"), 0u);
    EXPECT_STREQ(kel_rcodes_strerror(RC_MAKE(7950, 1)),
                 "Install operation is in progress. Please use 'show install request' to monitor the status.");
}

// The platform's own failures carry its facility, never the install
// libraries' (whose codes mean something else to their callers).
TEST(Rcode, PlatformFailuresCarryThePlatformFacility)
{
    ringlog_handle_t h = nullptr;
    zorv_ds_handle_t *ds = nullptr;
    // Two bytes are too short for a node name such as 0/RP0/VM0, which makes the conversion in the
    // last case run out of space.
    char name[2];
    const char *hex = "0123456789abcdef0123456789ABCDEF";
    // The calls run while the table is being built; the loop afterwards only compares the stored
    // results.
    struct {
        const char *call;
        uint64_t rc, want;
    } cases[] = {
        {"ringlog_open without a name", ringlog_open(nullptr, 20, 1, "dir", hex, nullptr, &h), RC_PLATFORM_NULL_ARG},
        {"ringlog_open of size 0", ringlog_open("t_none", 0, 1, "dir", hex, nullptr, &h),
         RC_MAKE_ERRNO(RC_FAC_PLATFORM, EINVAL)},
        {"rcode_register_table", rcode_register_table(nullptr), RC_PLATFORM_NULL_ARG},
        {"rcode_register_dll", rcode_register_dll(7952, "rcodes/libnosuch.dll"),
         RC_MAKE_ERRNO(RC_FAC_PLATFORM, ENOENT)},
        {"zorv_ds_handle_create", zorv_ds_handle_create(&ds, nullptr, nullptr, nullptr),
         RC_MAKE_ERRNO(RC_FAC_PLATFORM, EINVAL)},
        {"nodeid_from_str_external", nodeid_from_str_external(nullptr, nullptr), RC_PLATFORM_NULL_ARG},
        {"nodeid_to_str_external", nodeid_to_str_external(0x01000100, name, 2), RC_MAKE_ERRNO(RC_FAC_PLATFORM, ENOSPC)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.rc, c.want) << c.call;
    EXPECT_STREQ(rcode_strerror(RC_PLATFORM_NULL_ARG), "Unexpected NULL argument");
    EXPECT_STREQ(rcode_strerror(RC_PLATFORM_NOMEM), "Out of memory");
}

TEST(NodeRoot, MapsFixedPathsUnderTheRoot)
{
    {
        ScopedEnv env("SWDEPLOY_ROOT", "/tmp/r");
        char out[64];
        EXPECT_STREQ(noderoot_path(out, sizeof out, "/var/log/install/instdb/"), "/tmp/r/var/log/install/instdb/");
        // A path already under the root is not prefixed twice. The comparison goes by whole path
        // components: /tmp/rx merely begins with the same letters as /tmp/r and is mapped.
        EXPECT_STREQ(noderoot_path(out, sizeof out, "/tmp/r/x"), "/tmp/r/x");
        EXPECT_STREQ(noderoot_path(out, sizeof out, "/tmp/rx"), "/tmp/r/tmp/rx");
        // A result that does not fit is not cut short: the call returns null and empties the
        // buffer, so no caller can go on with a wrong path.
        EXPECT_EQ(noderoot_path(out, 8, "/var/log/install"), nullptr);
        EXPECT_STREQ(out, "");
        EXPECT_EQ(swd::root_path("/install/tmp/"), "/tmp/r/install/tmp/");
    }
    {
        ScopedEnv env("SWDEPLOY_ROOT", "/");
        EXPECT_EQ(swd::root_path("/install/"), "/install/");
    }
}

TEST(Queue, FifoRequeueAndRemove)
{
    // The link must stay the first member: the loop below casts an element pointer straight back
    // to its Item.
    struct Item {
        queue_elem_t link;
        int v;
    } items[4] = {{{}, 0}, {{}, 1}, {{}, 2}, {{}, 3}};
    queue_t q;
    queue_init(&q);
    for (auto &i : items)
        queue_enqueue(&q, &i.link);
    EXPECT_EQ(queue_depth(&q), 4u);
    // The queue goes from 0 1 2 3 to 0 1 2 here, to 1 2 after the dequeue, back to 0 1 2 by the
    // requeue at the front, and to 0 1 2 3 again at the end.
    EXPECT_TRUE(queue_remove(&q, &items[3].link)); // the tail
    EXPECT_FALSE(queue_remove(&q, &items[3].link));
    queue_elem_t *e = queue_dequeue(&q);
    EXPECT_EQ(e, &items[0].link);
    queue_requeue(&q, e);
    queue_enqueue(&q, &items[3].link); // tail must have moved back correctly
    std::vector<int> order;
    while (queue_elem_t *x = queue_dequeue(&q))
        order.push_back(reinterpret_cast<Item *>(x)->v);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(queue_depth(&q), 0u);
}

TEST(List, MaximumAndOwnEnqueue)
{
    // Own enqueue keeps the list sorted.
    auto sorted = [](list_t *l, void *item) -> int {
        uint32_t i = 0;
        while (i < list_count(l) && *static_cast<int *>(list_get(l, i)) < *static_cast<int *>(item))
            ++i;
        // Inserts by position; list_enqueue would lead back into this function.
        return list_insert_at(l, i, item);
    };
    // With a maximum of 3, the values 5, 1 and 3 are stored as 1 3 5 and the fourth enqueue is
    // refused.
    list_t *l = list_create("sorted", 3, sorted, nullptr);
    int a = 5, b = 1, c = 3, d = 0;
    EXPECT_EQ(list_enqueue(l, &a), 0);
    EXPECT_EQ(list_enqueue(l, &b), 0);
    EXPECT_EQ(list_enqueue(l, &c), 0);
    EXPECT_EQ(list_enqueue(l, &d), -1);
    EXPECT_EQ(list_dequeue(l), &b);
    // Taking out 1 made room for one more. Requeue puts 0 at the front, giving 0 3 5, and removing
    // 5 leaves two.
    EXPECT_EQ(list_requeue(l, &d), 0);
    EXPECT_EQ(list_get(l, 0), &d);
    EXPECT_TRUE(list_remove(l, &a));
    EXPECT_EQ(list_count(l), 2u);
    EXPECT_STREQ(list_name(l), "sorted");
    list_destroy(l);
}

TEST(ZorvOs, RebootAsksTheSimulationNeverTheHost)
{
    swdtest::TempRoot root;
    {
        ScopedEnv none("SWDEPLOY_SIM_CONTROL", "");
        // Cleared so that the EPERM below must come from the call.
        errno = 0;
        EXPECT_EQ(zorv_reboot(0), -1);
        EXPECT_EQ(errno, EPERM);
    }
    ScopedEnv ctl("SWDEPLOY_SIM_CONTROL", root.path("/sim.ctl"));
    EXPECT_EQ(zorv_reboot(1), 0);
    EXPECT_EQ(root.read("/sim.ctl"), "reboot 0/RP0/VM0 1\n");
    char buf[8] = "ab";
    // The return value is the length the full text would have had, 2 + 8 = 10. A result not below
    // the buffer size tells the caller of truncation; 7 characters and the terminator are kept.
    EXPECT_EQ(zorv_strlcat(buf, "cdefghij", sizeof buf), 10u);
    EXPECT_STREQ(buf, "abcdefg");
}
