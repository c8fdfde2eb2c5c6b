// The rpm command runner: argument layer with a recording fake rpm, the
// worker's deadline and recovery through the time seam.
#include "instcomm_rpm_cache.h"
#include "instcomm_rpm_cmd.h"
#include "instcomm_rpm_group.h"
#include "instcomm_rpm_installed.h"
#include "instcomm_rpm_mdata.h"
#include "instcomm_rpmdb.h"
#include "rpm_test_util.h"
#include "swd/clock.hpp"
#include "tstamp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

using rpmtest::contains;

namespace
{

constexpr uint64_t SEC_NS = 1000000000ULL;

// Waits (up to a minute of real time) until the file exists: a command has
// reached its hang.
bool wait_for_file(const std::string &path)
{
    for (int i = 0; i < 60000; ++i) {
        if (std::filesystem::exists(path))
            return true;
        swd::pause_real(1000000);
    }
    return false;
}

class RpmCmdTest : public swdtest::RootedTest
{
  protected:
    std::string args() const { return swdtest::read_file(root.path("/rpm_args")); }
};

} // namespace

TEST_F(RpmCmdTest, ArgumentLayerBuildsOneCommandPerCall)
{
    rpmtest::ToolPath path({rpmtest::install_recording_rpm(root)});
    char a[] = "/a.rpm", b[] = "/b.rpm", odd[] = "/x y;touch pwned'.rpm", dash[] = "-x.rpm";
    char *two[] = {a, b};
    char *one[] = {odd};
    char *dashed[] = {dash};
    struct Case {
        const char *what;
        std::function<uint32_t()> call;
        const char *recorded; // the fake's arguments, one per line
    } cases[] = {
        {"install no deps test", [&] { return instcomm_rpm_install_no_deps_test(2, two); },
         "-i\n--test\n--nodeps\n--\n/a.rpm\n/b.rpm\n"},
        {"every option", [&] { return instcomm_rpm_install_with_options(0x1ff, 1, two); },
         "-i\n--test\n--nodeps\n--noscripts\n--allmatches\n--info\n--list\n--\n/a.rpm\n"},
        {"bits that select nothing", [&] { return instcomm_rpm_erase_with_options(0x54, 1, two); }, "-e\n--\n/a.rpm\n"},
        {"query all", [] { return instcomm_rpm_query_all(); }, "-qa\n"},
        {"verify all", [] { return instcomm_rpm_verify_all(); }, "-Va\n"},
        {"package info", [&] { return instcomm_rpm_query_package_info(1, two); }, "-q\n--info\n--\n/a.rpm\n"},
        {"an odd name stays one word", [&] { return instcomm_rpm_install(1, one); }, "-i\n--\n/x y;touch pwned'.rpm\n"},
        {"an install path never starts with -", [&] { return instcomm_rpm_install(1, dashed); }, "-i\n--\n./-x.rpm\n"},
    };
    for (const auto &c : cases) {
        std::filesystem::remove(root.path("/rpm_args"));
        EXPECT_EQ(c.call(), 0u) << c.what;
        EXPECT_EQ(args(), std::string(c.recorded) + "\n") << c.what;
    }
    EXPECT_TRUE(contains(rpmtest::read_log(root), "The command is: rpm -i --test --nodeps -- /a.rpm /b.rpm\n"));
    EXPECT_FALSE(std::filesystem::exists("pwned"));
    EXPECT_FALSE(std::filesystem::exists(root.path("/pwned")));
}

TEST_F(RpmCmdTest, BadPackageListsRunNothing)
{
    rpmtest::ToolPath path({rpmtest::install_recording_rpm(root)});
    char a[] = "/a.rpm";
    char *with_null[] = {a, a, nullptr};
    EXPECT_EQ(instcomm_rpm_install_no_deps_test(0, with_null), 22u);
    EXPECT_EQ(instcomm_rpm_erase(3, with_null), 22u);
    EXPECT_EQ(instcomm_rpm_query_with_options(1, 1, nullptr), 22u);
    EXPECT_FALSE(std::filesystem::exists(root.path("/rpm_args")));
    std::string log = rpmtest::read_log(root);
    EXPECT_TRUE(contains(log, "The number of input packages is 0.\n")) << log;
    EXPECT_TRUE(contains(log, "Input package is NULL (index=2).\n"));
    EXPECT_TRUE(contains(log, "Invalid argument(s) passed to function instcomm_rpm_create_rpm_command_by_mode\n"));

    const rpm_option_list_t *table = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(instcomm_rpm_get_supported_rpm_option_list(&table, &n), 0u);
    EXPECT_EQ(n, 6u);
    EXPECT_STREQ(table[3].ol_option_name, "--allmatches");
    EXPECT_EQ(instcomm_rpm_get_supported_rpm_option_list(nullptr, &n), 22u);
}

// rpm evaluates --eval=%(...) in every mode: a package name that would be
// read as an option is refused on every road that puts names on an rpm
// command line, and a package file is named so that it is no option. The
// real rpm runs behind the front.
TEST_F(RpmCmdTest, NamesThatLookLikeOptionsRunNothing)
{
    rpmtest::ToolPath path;
    const std::string marker = root.path("/M");
    std::string text = "--eval=%(touch " + marker + ")";
    char *name = text.data();
    char *names[] = {name};
    char erase_opt[] = "-e";
    char *opts[] = {erase_opt};
    struct Case {
        const char *what;
        std::function<bool()> refused;
    } cases[] = {
        {"erase", [&] { return instcomm_rpm_erase(1, names) == 22u; }},
        {"erase test", [&] { return instcomm_rpm_erase_test(1, names) == 22u; }},
        {"package info", [&] { return instcomm_rpm_query_package_info(1, names) == 22u; }},
        {"verify", [&] { return instcomm_rpm_verify_package(1, names) == 22u; }},
        {"own options", [&] { return instcomm_rpm_run_command_with_options(1, opts, 1, names, nullptr) == 22u; }},
        {"metadata of an installed package", [&] { return do_rpm_query(name, 1, nullptr) == nullptr; }},
        {"metadata of a package file", [&] { return do_rpm_query(name, 0, nullptr) == nullptr; }},
        {"group",
         [&] {
             char *group = nullptr;
             return instcomm_rpm_get_group_str(name, "1", nullptr, &group) != 0 && group == nullptr;
         }},
        {"details of an installed package",
         [&] {
             char **lines = nullptr;
             uint32_t n = 0;
             return instcomm_rpm_get_rpm_mdata_for_installed_pkg(name, nullptr, &lines, &n) != 0 && lines == nullptr;
         }},
    };
    for (const auto &c : cases) {
        EXPECT_TRUE(c.refused()) << c.what;
        EXPECT_FALSE(std::filesystem::exists(marker)) << c.what;
    }
    EXPECT_TRUE(contains(rpmtest::read_log(root), "Input package " + text + " starts with '-' (index=0).\n"));

    // Longer than a command line takes: refused, never cut.
    std::string longer = "/" + std::string(1100, 'p') + ".rpm";
    char *too_long[] = {longer.data()};
    EXPECT_EQ(instcomm_rpm_install(1, too_long), 22u);
    EXPECT_TRUE(contains(rpmtest::read_log(root), "Input package is longer than 1023 characters (index=0).\n"));
}

TEST_F(RpmCmdTest, FailuresAndTheErrorText)
{
    rpmtest::ToolPath path({rpmtest::install_recording_rpm(root, "exit 3")});
    char a[] = "/a.rpm";
    char *one[] = {a};
    EXPECT_NE(instcomm_rpm_install(1, one), 0u);
    EXPECT_TRUE(contains(rpmtest::read_log(root), "Failed to execute a RPM operation in function "
                                                  "instcomm_rpm_create_rpm_command_by_mode"));

    char opt[] = "--root=/mnt/p";
    char *opts[] = {opt};
    char *err = nullptr;
    EXPECT_NE(instcomm_rpm_run_command_with_options(1, opts, 1, one, &err), 0u);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err, "E:Failed to run the command rpm --root=/mnt/p -- /a.rpm;");
    free(err);
    EXPECT_EQ(instcomm_rpm_run_command_with_options(0, opts, 1, one, nullptr), 22u);
}

TEST_F(RpmCmdTest, HungCommandIsKilledAndRunOnceMore)
{
    // The database directory exists, so the recovery's check passes.
    tstamp_set_manual(0);
    swdtest::make_dirs(root.path("/var/lib/rpm"));
    std::string runs = root.path("/runs"), hung = root.path("/hung");
    std::string script = root.path("/hang_once");
    rpmtest::write_script(script, "echo run >> '" + runs + "'\n[ -e '" + hung + "' ] && exit 0\ntouch '" + hung +
                                      "'\nexec sleep 1000\n");
    // The deadline passes once the command hangs.
    auto rc = std::async(std::launch::async, [&] { return instcomm_rpm_retry_on_failure(script.c_str(), 0); });
    ASSERT_TRUE(wait_for_file(hung));
    tstamp_advance_ns(300 * SEC_NS);
    ASSERT_EQ(rc.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(rc.get(), 0u);
    EXPECT_EQ(swdtest::read_file(runs), "run\nrun\n");
    std::string log = rpmtest::read_log(root);
    EXPECT_TRUE(contains(log, "ERROR! RPM CMD thread stalled more than 300 s, database must be corrupted\n")) << log;
    EXPECT_TRUE(contains(log, "Killed the RPM  thread as it failed to join successfully\n")) << log;
    EXPECT_TRUE(contains(log, "INFO: Retrying command " + script + " upon timeout.\n"));

    // One attempt alone reports the time-out in its flag.
    std::filesystem::remove(hung);
    uint32_t timed_out = 0;
    auto once =
        std::async(std::launch::async, [&] { return instcomm_rpm_worker_thread(script.c_str(), 0, &timed_out); });
    ASSERT_TRUE(wait_for_file(hung));
    tstamp_advance_ns(300 * SEC_NS);
    ASSERT_EQ(once.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(once.get(), 0x40101278ca100801u);
    EXPECT_EQ(timed_out, 1u);
    tstamp_reset();
}

TEST_F(RpmCmdTest, CallerStopsWaitingForAWorkerThatCannotBeStopped)
{
    // The worker waits for the rpm lock, which another thread holds: killing
    // the command's processes does not end that wait.
    tstamp_set_manual(0);
    std::promise<void> held, release;
    std::thread holder([&] {
        instcomm_rpmdb_lock();
        held.set_value();
        release.get_future().wait();
        instcomm_rpmdb_unlock();
    });
    held.get_future().wait();
    std::string late = root.path("/late"), quick = root.path("/quick");
    rpmtest::write_script(late, "echo late >> '" + root.path("/runs") + "'\nexit 1\n");
    rpmtest::write_script(quick, "exit 0\n");
    uint32_t timed_out = 0;
    auto rc = std::async(std::launch::async, [&] { return instcomm_rpm_worker_thread(late.c_str(), 0, &timed_out); });
    uint64_t passed = 0;
    while (passed < 1000 * SEC_NS && rc.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        tstamp_advance_ns(SEC_NS);
        passed += SEC_NS;
    }
    bool gave_up = rc.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    release.set_value();
    holder.join();
    ASSERT_TRUE(gave_up) << "the caller waited for the stuck worker";
    EXPECT_EQ(rc.get(), 0x40101278ca100801u);
    EXPECT_EQ(timed_out, 1u);
    EXPECT_GE(passed, 310 * SEC_NS); // the deadline and the grace after the kill
    EXPECT_TRUE(contains(rpmtest::read_log(root), "Failed to kill the RPM thread: Connection timed out\n"));
    tstamp_reset();

    // The abandoned worker runs its command late, for nobody; the callers
    // after it get their own results, also several at once.
    std::vector<std::future<uint64_t>> calls;
    for (int i = 0; i < 8; ++i)
        calls.push_back(std::async(std::launch::async, [&, i] {
            uint32_t t = 0;
            return instcomm_rpm_worker_thread((i % 2 == 0 ? quick : late).c_str(), 0, &t);
        }));
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(calls[i].wait_for(std::chrono::seconds(120)), std::future_status::ready) << i;
        if (i % 2 == 0)
            EXPECT_EQ(calls[i].get(), 0u) << i;
        else
            EXPECT_NE(calls[i].get(), 0u) << i;
    }
}

TEST_F(RpmCmdTest, QuickFailureIsNotRetried)
{
    // No rpm database under the root: the runner's own retry does not run
    // either, so the command runs exactly once.
    std::string runs = root.path("/runs");
    std::string script = root.path("/fail");
    rpmtest::write_script(script, "echo run >> '" + runs + "'\nexit 1\n");
    uint32_t timed_out = 0;
    EXPECT_NE(instcomm_rpm_retry_on_failure(script.c_str(), 0), 0u);
    EXPECT_EQ(swdtest::read_file(runs), "run\n");
    EXPECT_NE(instcomm_rpm_worker_thread(script.c_str(), 1, &timed_out), 0u);
    EXPECT_EQ(timed_out, 0u);
    EXPECT_EQ(instcomm_rpm_worker_thread(script.c_str(), 0, nullptr), 0x40101278ca100801u);
}

TEST_F(RpmCmdTest, SimpleRetryAndStaleLocks)
{
    // The simple runner tries once more with rpm's verbose flag.
    std::string runs = root.path("/runs");
    std::string script = root.path("/fail");
    rpmtest::write_script(script, "echo \"run $*\" >> '" + runs + "'\nexit 1\n");
    EXPECT_NE(instcomm_rpm_retry(script.c_str()), 0u);
    EXPECT_EQ(swdtest::read_file(runs), "run \nrun -v\n");
    // Before the operands, the flag stays an option.
    std::filesystem::remove(runs);
    EXPECT_NE(instcomm_rpm_retry((script + " -e -- pkg").c_str()), 0u);
    EXPECT_EQ(swdtest::read_file(runs), "run -e -- pkg\nrun -e -v -- pkg\n");
    EXPECT_EQ(instcomm_rpm_retry(nullptr), 0xffffffffu);

    // This test program's own name holds "rpm": the locks stay.
    root.write("/var/lib/rpm/__db.001", "");
    EXPECT_EQ(rpm_remove_stale_db_lock(), 0x40101278ca100813u);
    EXPECT_TRUE(std::filesystem::exists(root.path("/var/lib/rpm/__db.001")));
}
