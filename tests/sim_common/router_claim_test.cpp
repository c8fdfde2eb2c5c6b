// The claim of a router number: the claimer and the processes it starts hold
// it, any other process is refused and told the holder, and the claim ends
// with the holder.
#include "router_claim.hpp"

#include <gtest/gtest.h>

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

} // namespace
