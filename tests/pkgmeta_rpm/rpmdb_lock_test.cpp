// Reads of the node's package database in this process while another process
// holds the database: a writer's lock does not hold them up; a lock that
// keeps readers out ends their wait after 300 s of the clock, then the
// database check and one more read, and the read fails as a failed rpm
// command did.
#include "instcomm_rpm_cache.h"
#include "instcomm_rpm_files.h"
#include "instcomm_rpm_mdata.h"
#include "instcomm_rpm_vmprep.h"
#include "rpm_test_util.h"
#include "tstamp.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace
{

constexpr uint64_t LOCK_SEC_NS = 1000000000ULL;

// A process that holds the sqlite file of the database the way `how` says
// until the holder is destroyed: "write" as an rpm transaction holds it (a
// write transaction), "exclusive" so that no reader gets in.
class DbHolder
{
  public:
    DbHolder(const std::string &file, const std::string &how)
    {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            sqlite3 *db = nullptr;
            bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
            const char *sql = how == "exclusive" ? "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;"
                                                 : "BEGIN IMMEDIATE; CREATE TABLE held(x);";
            ok = ok && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
            char c = ok ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1 || !ok)
                _exit(1);
            while (read(release[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char c = 'n';
        held_ = pid_ > 0 && read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
    }
    ~DbHolder()
    {
        if (release_ >= 0)
            close(release_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    DbHolder(const DbHolder &) = delete;
    DbHolder &operator=(const DbHolder &) = delete;
    bool held() const { return held_; }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

class RpmDbLockTest : public swdtest::RootedTest
{
  protected:
    void SetUp() override
    {
        std::string pkg = swdfixture::build_rpm(
            rpmtest::new_format_recipe("quilvane-mgmt", "2.0.0.1", "r611", "SMU", "optional"), root.path("/pkgs"));
        const std::vector<std::string> rpm = {"rpm", "--root", root.dir(), "--dbpath", "/var/lib/rpm"};
        std::vector<std::string> initdb = rpm, install = rpm;
        initdb.push_back("--initdb");
        install.insert(install.end(), {"-i", "--justdb", "--nodeps", "--noscripts", "--nosignature", pkg});
        ASSERT_EQ(swdfixture::run_argv(initdb), 0);
        ASSERT_EQ(swdfixture::run_argv(install), 0);
        // A package file of the old format, read with the database's keys.
        old_pkg = swdfixture::build_rpm(rpmtest::old_format_recipe("plainpkg", "1.0", "Tolvaran//two//quilvane/rp/PKG"),
                                        root.path("/old"));
        db = root.path("/var/lib/rpm/rpmdb.sqlite");
        tstamp_set_manual(0);
    }
    void TearDown() override
    {
        tstamp_reset();
        instcomm_rpm_cleanup_rpm_mdata_list();
    }

    // The first entry of the active package list ("" when it failed).
    static std::string first_active()
    {
        char **list = nullptr;
        uint32_t count = 0;
        uint32_t rc = instcomm_rpm_get_active_pkg_list(&list, &count);
        std::string first = rc == 0 && count > 0 ? list[0] : "";
        for (uint32_t i = 0; i < count; ++i)
            free(list[i]);
        free(list);
        return first;
    }

    // Every in-process road to the database: its packaging format, the read
    // (its answer, "" when it failed) and the answer of an unlocked database.
    struct Road {
        const char *what;
        bool new_fmt;
        std::function<std::string()> read;
        std::string answer;
    };
    std::vector<Road> roads() const
    {
        std::string file = old_pkg;
        return {
            // The cache-miss query; the record is the cache's.
            {"cache-miss query", true,
             [] {
                 const package_mdata_t *m = do_rpm_query("quilvane-mgmt", 1, nullptr);
                 return std::string(m != nullptr && m->name != nullptr ? m->name : "");
             },
             "quilvane-mgmt"},
            {"active list", true, first_active, "quilvane-mgmt-2.0.0.1-r611"},
            {"active list, old format", false, first_active, "quilvane-mgmt-2.0.0.1"},
            {"header of a package file, old format", false,
             [file] {
                 package_mdata_t *m = nullptr;
                 std::string name;
                 if (instcomm_rpm_get_rpm_mdata_from_file(file.c_str(), &m) == 0 && m != nullptr)
                     name = m->name != nullptr ? m->name : "";
                 instcomm_rpm_cleanup_package_mdata(&m);
                 return name;
             },
             "plainpkg"},
        };
    }

    std::string db, old_pkg;
};

// Moves the manual clock on by a second at a time until `f` is ready or
// `limit` has passed; the clock time that passed.
template <typename T> uint64_t drive_clock(std::future<T> &f, uint64_t limit)
{
    uint64_t passed = 0;
    while (passed < limit && f.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        tstamp_advance_ns(LOCK_SEC_NS);
        passed += LOCK_SEC_NS;
    }
    return passed;
}

} // namespace

TEST_F(RpmDbLockTest, WriterDoesNotHoldUpTheReads)
{
    DbHolder writer(db, "write");
    ASSERT_TRUE(writer.held());
    // The clock stands still: a read that waited for the lock would not end.
    for (const auto &road : roads()) {
        rpmtest::ScopedFormat fmt(road.new_fmt);
        auto answer = std::async(std::launch::async, road.read);
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(120)), std::future_status::ready)
            << road.what << ": the read waited for the writer";
        EXPECT_EQ(answer.get(), road.answer) << road.what;
    }
}

TEST_F(RpmDbLockTest, LockThatKeepsReadersOutFailsTheReadAfterTheBoundAndOneRetry)
{
    for (const auto &road : roads()) {
        rpmtest::ScopedFormat fmt(road.new_fmt);
        const size_t log_from = rpmtest::read_log(root).size();
        {
            std::optional<DbHolder> holder;
            holder.emplace(db, "exclusive");
            ASSERT_TRUE(holder->held());
            auto answer = std::async(std::launch::async, road.read);
            uint64_t passed = drive_clock(answer, 1200 * LOCK_SEC_NS);
            // A read still waiting ends once the holder lets go.
            holder.reset();
            EXPECT_EQ(answer.get(), "") << road.what << ": the read failed, as a failed rpm command made it";
            EXPECT_GE(passed, 600 * LOCK_SEC_NS) << road.what;
            EXPECT_LT(passed, 1200 * LOCK_SEC_NS) << road.what << ": the read did not give up";
            std::string log = rpmtest::read_log(root).substr(log_from);
            EXPECT_TRUE(rpmtest::contains(log, "INFO: Retrying the read of the rpm database upon timeout.\n"))
                << road.what << "\n"
                << log;
            EXPECT_TRUE(rpmtest::contains(log, "ERROR: Unable to read the rpm database upon retry.\n"))
                << road.what << "\n"
                << log;
        }
        // Once the lock is let go the next read answers, without the clock.
        auto answer = std::async(std::launch::async, road.read);
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(120)), std::future_status::ready) << road.what;
        EXPECT_EQ(answer.get(), road.answer) << road.what;
    }
}
