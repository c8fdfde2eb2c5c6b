// Measurements over real time (the one place these tests let real time pass):
// an idle daemon's CPU use, and a daemon whose start-up failed staying alive.
#include "daemon_proc.h"

#include <thread>

using namespace swdproc;

namespace
{
TEST(SwdeploydIdle, IdleDaemonUsesUnderTwoPercentOfACoreAndAFailedStartStaysAlive)
{
    swdtest::TempRoot idle_root;
    Daemon idle(idle_root, 81, one_rp());
    swdtest::TempRoot failed_root;
    Daemon failed(failed_root, 82, one_rp());
    failed.control("fail 0/RP0/VM0 fm_lib_register 0x40101108ca100816");
    // The idle daemon runs on the real clock: its timers then fire on their own
    // schedule, which is what idle use means (a scaled clock fires them
    // a hundred times as often).
    idle.start(1);
    failed.start();
    ASSERT_TRUE(idle.wait_for("INSTMGR Service started...")) << idle.log();
    ASSERT_TRUE(idle.wait_for("Going into reactor loop")) << idle.log();
    ASSERT_TRUE(failed.wait_for("Failed to register FM library, rc = ")) << failed.log();

    constexpr double window_s = 5.0;
    double before = swdtest::cpu_seconds(idle.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(window_s * 1000)));
    double used = swdtest::cpu_seconds(idle.pid()) - before;
    RecordProperty("idle_cpu_percent", std::to_string(100.0 * used / window_s));
    std::printf("idle CPU: %.3f s over %.0f s (%.2f %% of a core)\n", used, window_s, 100.0 * used / window_s);
    EXPECT_LT(used / window_s, 0.02);
    EXPECT_TRUE(idle.alive());
    EXPECT_TRUE(failed.alive()) << "more than 3 s after its failed start-up";
}
} // namespace
