// The claim of a router number: the claimer and the processes it starts hold
// it, any other process is refused and told the holder, and the claim ends
// with the holder; another user can neither take a claimed number nor block
// a free one, neither with an old lock file nor with the number's socket
// name bound first.
#include "router_claim.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Runs `fn` in a child process; its exit status (1 = true).
template <class Fn> int in_child(Fn fn)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn() ? 1 : 0);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(RouterClaim, HeldByTheClaimerAndItsChildrenRefusedToOthersUntilItEnds)
{
    const uint32_t mine = simcommon::claim_free_router(171);
    ASSERT_NE(mine, 0u);
    EXPECT_TRUE(simcommon::claim_router_number(mine).claimed) << "the claimer itself";
    EXPECT_EQ(in_child([mine] { return simcommon::claim_router_number(mine).claimed; }), 1) << "a child";
    EXPECT_EQ(
        in_child([mine] { return in_child([mine] { return simcommon::claim_router_number(mine).claimed; }) == 1; }), 1)
        << "a grandchild";
    EXPECT_NE(simcommon::claim_free_router(mine), mine) << "a held number is not free";

    // A number that a process this one did not start holds.
    int up[2], release[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t other = fork();
    if (other == 0) {
        close(up[0]);
        close(release[1]);
        uint32_t n = simcommon::claim_free_router(mine + 1);
        (void)!write(up[1], &n, sizeof n);
        char c;
        (void)!read(release[0], &c, 1);
        _exit(0);
    }
    close(up[1]);
    close(release[0]);
    uint32_t theirs = 0;
    ASSERT_EQ(read(up[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
    ASSERT_NE(theirs, 0u);
    simcommon::RouterClaim refused = simcommon::claim_router_number(theirs);
    EXPECT_FALSE(refused.claimed);
    EXPECT_EQ(refused.holder, other);
    EXPECT_EQ(refused.error, 0);
    close(release[1]);
    int st = 0;
    ASSERT_EQ(waitpid(other, &st, 0), other);
    close(up[0]);
    EXPECT_TRUE(simcommon::claim_router_number(theirs).claimed) << "free again once its holder ended";
}

// A user that is not the claimer's cannot take its number, and cannot block
// a free one with the lock files earlier builds claimed numbers with, nor by
// binding the number's socket name before the claimer.
TEST(RouterClaim, AnotherUserCanNeitherTakeNorBlockANumber)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    // Another user's process, started before this one claims anything (it
    // inherits no claim): it tries the number claimed here, holds the old
    // lock file of a free one (made open to all, as those files were) and
    // the socket name of another free one until told to end.
    int go[2], up[2], release[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t other = fork();
    if (other == 0) {
        close(go[1]);
        close(up[0]);
        close(release[1]);
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        uint32_t n[3] = {};
        if (read(go[0], n, sizeof n) != static_cast<ssize_t>(sizeof n))
            _exit(11);
        int squat = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string name = "swdtest-router-" + std::to_string(n[2]);
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        const bool bound = bind(squat, reinterpret_cast<const sockaddr *>(&addr),
                                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0;
        simcommon::RouterClaim taken = simcommon::claim_router_number(n[0]);
        mkdir(simcommon::kOldRouterClaimDir, 01777);
        const std::string path = std::string(simcommon::kOldRouterClaimDir) + "/" + std::to_string(n[1]);
        int fd = open(path.c_str(), O_RDWR | O_CREAT, 0666);
        if (fd < 0)
            fd = open(path.c_str(), O_RDONLY);
        char answer[3] = {taken.claimed ? 'y' : 'n', fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n',
                          bound ? 'y' : 'n'};
        (void)!write(up[1], answer, sizeof answer);
        char c;
        (void)!read(release[0], &c, 1);
        _exit(0);
    }
    close(go[0]);
    close(up[1]);
    close(release[0]);
    const uint32_t mine = simcommon::claim_free_router(191);
    ASSERT_NE(mine, 0u);
    // Numbers free now: each claimed by a child that ends at once.
    auto free_from = [](uint32_t wanted) {
        uint32_t n = 0;
        int p[2];
        if (pipe(p) != 0)
            return n;
        pid_t child = fork();
        if (child == 0) {
            n = simcommon::claim_free_router(wanted);
            (void)!write(p[1], &n, sizeof n);
            _exit(0);
        }
        if (read(p[0], &n, sizeof n) != static_cast<ssize_t>(sizeof n))
            n = 0;
        waitpid(child, nullptr, 0);
        close(p[0]);
        close(p[1]);
        return n;
    };
    const uint32_t free_n = free_from(mine + 1);
    ASSERT_NE(free_n, 0u);
    const uint32_t squatted = free_from(free_n + 1);
    ASSERT_NE(squatted, 0u);
    const uint32_t numbers[3] = {mine, free_n, squatted};
    ASSERT_EQ(write(go[1], numbers, sizeof numbers), static_cast<ssize_t>(sizeof numbers));
    char answer[3] = {};
    ASSERT_EQ(read(up[0], answer, sizeof answer), 3);
    EXPECT_EQ(answer[0], 'n') << "another user took a claimed number";
    EXPECT_EQ(answer[1], 'y') << "the other user holds the old lock file";
    EXPECT_EQ(answer[2], 'y') << "the other user holds the number's socket name";
    EXPECT_TRUE(simcommon::claim_router_number(free_n).claimed) << "another user's lock blocks no number";
    simcommon::RouterClaim squat = simcommon::claim_router_number(squatted);
    EXPECT_TRUE(squat.claimed) << "another user's socket blocks no number";
    EXPECT_EQ(squat.error, 0);
    EXPECT_TRUE(simcommon::claim_router_number(squatted).claimed) << "and the claim is this process's";
    EXPECT_EQ(in_child([squatted] { return simcommon::claim_router_number(squatted).claimed; }), 1) << "a child";
    close(release[1]);
    ASSERT_EQ(waitpid(other, nullptr, 0), other);
    close(go[1]);
    close(up[0]);
}

} // namespace
