// The router's run directory belongs to its user alone, and the state files
// read there are taken only as regular files of root or of this user, read
// without waiting and up to a bound.
#include "rundir.h"
#include "swd/files.hpp"
#include "swd_test_support.h"
#include "sysmgr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using swdtest::ScopedEnv;

constexpr uid_t kOther = 65534;

mode_t mode_of(const std::string &path)
{
    struct stat st {
    };
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class RunDir : public swdtest::RootedTest
{
  protected:
    std::string run = root.path("/run");
    ScopedEnv env{"SWDEPLOY_RUN_DIR", run};
};

// Made for this user only: no other user may plant a file, a FIFO or a link
// where the router's processes meet. What is there already must be a
// directory of root or of this user, not a link.
TEST_F(RunDir, MadeForItsUserAloneAndRefusedWhenPlanted)
{
    ASSERT_EQ(swd::run_dir("sim"), run + "/sim");
    EXPECT_EQ(mode_of(run), 0750u);
    EXPECT_EQ(mode_of(run + "/sim"), 0750u);
    EXPECT_EQ(mode_of(root.dir()), 0700u) << "the directory above keeps its mode";

    ASSERT_EQ(symlink(root.dir().c_str(), (run + "/linked").c_str()), 0);
    errno = 0;
    EXPECT_EQ(swd::run_dir("linked/x"), "");
    EXPECT_EQ(errno, ELOOP);
    if (geteuid() == 0) {
        ASSERT_EQ(mkdir((run + "/theirs").c_str(), 0777), 0);
        ASSERT_EQ(chown((run + "/theirs").c_str(), kOther, kOther), 0);
        errno = 0;
        EXPECT_EQ(swd::run_dir("theirs"), "");
        EXPECT_EQ(errno, EPERM);
    }
}

// What swd::read_state_file takes, and what it refuses without blocking.
TEST_F(RunDir, StateFilesAreRegularFilesOfRootOrThisUserUpToABound)
{
    std::string dir = swd::run_dir("sim");
    ASSERT_FALSE(dir.empty());
    root.write("/run/sim/good", "0 41\n");
    root.write("/run/sim/big", std::string(100, '1'));
    ASSERT_EQ(symlink((dir + "/good").c_str(), (dir + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0666), 0);
    std::string text;
    const struct {
        const char *name;
        int err;
    } cases[] = {{"good", 0}, {"missing", ENOENT}, {"big", EFBIG}, {"link", ELOOP}, {"fifo", EPERM}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(swd::read_state_file(dir + "/" + c.name, 64, &text), c.err);
    }
    EXPECT_EQ(text, "0 41\n");
    if (geteuid() == 0) {
        ASSERT_EQ(chown((dir + "/good").c_str(), kOther, kOther), 0);
        EXPECT_EQ(swd::read_state_file(dir + "/good", 64, &text), EPERM);
    }
}

// The respawn count a process reads back from the run directory: a count
// the router's user left is taken; a FIFO, a link, a file of another user or
// an oversized one is no count (the process counts its first start), and
// the question does not block on the FIFO. Each question runs in a child of
// its own (a process asks once), which an alarm ends if it blocks.
TEST_F(RunDir, RespawnCountTakesOnlyItsOwnRegularFile)
{
    std::string dir = swd::run_dir("sim");
    ASSERT_FALSE(dir.empty());
    std::string node = swdtest::own_node_name();
    for (char &c : node)
        if (c == '/')
            c = '_';
    const std::string path = dir + "/respawn." + node;
    struct Case {
        const char *what;
        bool root_only;
        uint32_t count;
        void (*plant)(const std::string &path, const std::string &dir);
    } cases[] = {
        {"its own count", false, 42,
         [](const std::string &p, const std::string &) { swdtest::write_file(p, "0 41\n"); }},
        {"a FIFO", false, 1, [](const std::string &p, const std::string &) { mkfifo(p.c_str(), 0666); }},
        {"a link to a count", false, 1,
         [](const std::string &p, const std::string &d) {
             swdtest::write_file(d + "/elsewhere", "0 41\n");
             (void)!symlink((d + "/elsewhere").c_str(), p.c_str());
         }},
        {"a count of another user", true, 1,
         [](const std::string &p, const std::string &) {
             swdtest::write_file(p, "0 41\n");
             (void)!chown(p.c_str(), kOther, kOther);
         }},
        {"an oversized file", false, 1,
         [](const std::string &p, const std::string &) { swdtest::write_file(p, "0 41" + std::string(100, ' ')); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.root_only && geteuid() != 0)
            continue;
        unlink(path.c_str());
        c.plant(path, dir);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = fork();
        if (pid == 0) {
            alarm(10);
            uint32_t n = 0;
            if (sysmgr_get_respawn_count(&n) != 0)
                _exit(2);
            (void)!write(out[1], &n, sizeof n);
            _exit(0);
        }
        close(out[1]);
        uint32_t count = 0;
        ssize_t got = read(out[0], &count, sizeof count);
        close(out[0]);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
        ASSERT_EQ(got, static_cast<ssize_t>(sizeof count));
        EXPECT_EQ(count, c.count);
        struct stat st_after {
        };
        ASSERT_EQ(lstat(path.c_str(), &st_after), 0);
        EXPECT_TRUE(S_ISREG(st_after.st_mode)) << "the count written replaces what was planted";
    }
}

} // namespace
