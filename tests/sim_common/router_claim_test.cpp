// The claim of a router number: the claimer and the processes it starts hold
// it, any other process is refused and told the holder, and the claim ends
// with the holder; another user can neither take a claimed number nor block
// a free one, neither with an old lock file nor with the number's socket
// name bound first (and then held only in flight), nor hang a claim with a
// FIFO in the old claim folder, nor make a user's claim folder first.
#include "router_claim.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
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

// Binds `fd` to the socket name of router number `n`.
bool bind_name(int fd, uint32_t n)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = "swdtest-router-" + std::to_string(n);
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    return bind(fd, reinterpret_cast<const sockaddr *>(&addr),
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0;
}

// Binds a socket to the name of number `n` and leaves it only in flight: sent
// over a socket pair that the caller keeps (and never reads), its own
// descriptor closed, so that no process holds it.
bool bind_in_flight(uint32_t n)
{
    int pair[2];
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0 || !bind_name(s, n) || socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0)
        return false;
    char byte = 'x';
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &s, sizeof s);
    const bool sent = sendmsg(pair[0], &m, 0) == 1;
    close(s);
    return sent;
}

// A number free now: claimed by a child that ends at once.
uint32_t free_from(uint32_t wanted)
{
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
}

bool drop_to(uid_t uid)
{
    return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(uid) == 0;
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
// binding the number's socket name before the claimer, whether it holds
// that socket or only has it in flight.
TEST(RouterClaim, AnotherUserCanNeitherTakeNorBlockANumber)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    // Another user's process, started before this one claims anything (it
    // inherits no claim): it tries the number claimed here, holds the old
    // lock file of a free one (made open to all, as those files were), the
    // socket name of another free one, and that of a fourth in flight only,
    // until told to end.
    int go[2], up[2], release[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t other = fork();
    if (other == 0) {
        close(go[1]);
        close(up[0]);
        close(release[1]);
        if (!drop_to(65534))
            _exit(10);
        uint32_t n[4] = {};
        if (read(go[0], n, sizeof n) != static_cast<ssize_t>(sizeof n))
            _exit(11);
        int squat = socket(AF_UNIX, SOCK_STREAM, 0);
        const bool bound = bind_name(squat, n[2]);
        const bool flying = bind_in_flight(n[3]);
        simcommon::RouterClaim taken = simcommon::claim_router_number(n[0]);
        mkdir(simcommon::kOldRouterClaimDir, 01777);
        const std::string path = std::string(simcommon::kOldRouterClaimDir) + "/" + std::to_string(n[1]);
        int fd = open(path.c_str(), O_RDWR | O_CREAT, 0666);
        if (fd < 0)
            fd = open(path.c_str(), O_RDONLY);
        char answer[4] = {taken.claimed ? 'y' : 'n', fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n',
                          bound ? 'y' : 'n', flying ? 'y' : 'n'};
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
    const uint32_t free_n = free_from(mine + 1);
    ASSERT_NE(free_n, 0u);
    const uint32_t squatted = free_from(free_n + 1);
    ASSERT_NE(squatted, 0u);
    const uint32_t flying = free_from(squatted + 1);
    ASSERT_NE(flying, 0u);
    const uint32_t numbers[4] = {mine, free_n, squatted, flying};
    ASSERT_EQ(write(go[1], numbers, sizeof numbers), static_cast<ssize_t>(sizeof numbers));
    char answer[4] = {};
    ASSERT_EQ(read(up[0], answer, sizeof answer), 4);
    EXPECT_EQ(answer[0], 'n') << "another user took a claimed number";
    EXPECT_EQ(answer[1], 'y') << "the other user holds the old lock file";
    EXPECT_EQ(answer[2], 'y') << "the other user holds the number's socket name";
    EXPECT_EQ(answer[3], 'y') << "the other user has a socket on the number's name in flight";
    simcommon::RouterClaim in_flight = simcommon::claim_router_number(flying);
    EXPECT_TRUE(in_flight.claimed) << "another user's socket in flight blocks no number";
    EXPECT_EQ(in_flight.error, 0);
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

// Another user can neither hang a claim nor refuse a user every number: a
// FIFO of its own in the old claim folder (whose open would wait for a
// writer) is passed over, a socket it has on a number's name only in flight
// blocks no non-root user either, and a folder of a non-root user's name
// that it made first in /tmp is not where that user's claims are. A root
// number still counts for the user. All in a /tmp of the test's own (a
// mount namespace), so that no other process on the host meets the FIFO.
TEST(RouterClaim, AnotherUserCanNeitherHangAClaimNorMakeAUsersFolderFirst)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as other users";
    constexpr uid_t kUser = 65533; // the non-root user whose claims are tried; 65534 is the other user
    const uint32_t fifo_n = free_from(211);
    ASSERT_NE(fifo_n, 0u);
    const uint32_t flying_n = free_from(fifo_n + 1);
    ASSERT_NE(flying_n, 0u);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t ns = fork();
    if (ns == 0) {
        close(report[0]);
        auto say = [&](const std::string &text) {
            (void)!write(report[1], text.data(), text.size());
            _exit(0);
        };
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", "/tmp", "tmpfs", 0, "mode=1777") != 0)
            say("no /tmp of its own");
        if (mkdir(simcommon::kOldRouterClaimDir, 01777) != 0 || chmod(simcommon::kOldRouterClaimDir, 01777) != 0 ||
            mkdir("/tmp/home", 0700) != 0 || chown("/tmp/home", kUser, 65534) != 0)
            say("no folders");
        const std::string fifo = std::string(simcommon::kOldRouterClaimDir) + "/" + std::to_string(fifo_n);
        int up[2], release[2];
        if (pipe(up) != 0 || pipe(release) != 0)
            say("no pipes");
        if (fork() == 0) {
            close(up[0]);
            close(release[1]);
            const std::string folder = "/tmp/swdtest-routers-" + std::to_string(kUser);
            const bool made = drop_to(65534) && mkfifo(fifo.c_str(), 0666) == 0 && mkdir(folder.c_str(), 0777) == 0 &&
                              chmod(folder.c_str(), 0777) == 0 && bind_in_flight(flying_n);
            (void)!write(up[1], made ? "y" : "n", 1);
            char c;
            (void)!read(release[0], &c, 1);
            _exit(0);
        }
        close(up[1]);
        char made = 0;
        if (read(up[0], &made, 1) != 1 || made != 'y')
            say("the other user could not make its traps");
        // A root number: held by a process of root's that is no ancestor of
        // the user's.
        int held[2];
        if (pipe(held) != 0)
            say("no pipe");
        if (fork() == 0) {
            close(release[1]);
            const uint32_t n = simcommon::claim_free_router(flying_n + 1);
            (void)!write(held[1], &n, sizeof n);
            char c;
            (void)!read(release[0], &c, 1);
            _exit(0);
        }
        close(release[0]);
        uint32_t root_n = 0;
        if (read(held[0], &root_n, sizeof root_n) != static_cast<ssize_t>(sizeof root_n) || root_n == 0)
            say("no root number");

        // Root's claim of the number with the FIFO, in a child: answered
        // within 20 s or taken for hung (the FIFO opened for writing then,
        // to let it go).
        std::string text;
        int answer[2];
        if (pipe(answer) != 0)
            say("no pipe");
        pid_t claimer = fork();
        if (claimer == 0) {
            const bool claimed = simcommon::claim_router_number(fifo_n).claimed;
            (void)!write(answer[1], claimed ? "y" : "n", 1);
            _exit(0);
        }
        close(answer[1]);
        pollfd p{answer[0], POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) {
            text += "root's claim hung on the FIFO; ";
            int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0)
                close(w);
        }
        char c = 0;
        if (read(answer[0], &c, 1) != 1 || c != 'y')
            text += "root's claim refused; ";
        waitpid(claimer, nullptr, 0);

        // The user's claims, with a home folder of its own and no runtime
        // folder.
        int user_answer[2];
        if (pipe(user_answer) != 0)
            say("no pipe");
        pid_t user = fork();
        if (user == 0) {
            if (!drop_to(kUser) || setenv("HOME", "/tmp/home", 1) != 0 || unsetenv("XDG_RUNTIME_DIR") != 0) {
                (void)!write(user_answer[1], "cannot become the user; ", 24);
                _exit(0);
            }
            const simcommon::RouterClaim own = simcommon::claim_router_number(flying_n);
            const simcommon::RouterClaim roots = simcommon::claim_router_number(root_n);
            std::string out;
            if (!own.claimed)
                out += "the user's claim refused (error " + std::to_string(own.error) + "); ";
            if (roots.claimed)
                out += "the user took root's number; ";
            (void)!write(user_answer[1], out.data(), out.size());
            _exit(0);
        }
        close(user_answer[1]);
        char buf[256];
        ssize_t n = read(user_answer[0], buf, sizeof buf);
        if (n > 0)
            text.append(buf, static_cast<size_t>(n));
        waitpid(user, nullptr, 0);
        close(release[1]);
        while (wait(nullptr) > 0) {
        }
        say(text.empty() ? "ok" : text);
    }
    close(report[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(report[0]);
    ASSERT_EQ(waitpid(ns, nullptr, 0), ns);
    EXPECT_EQ(text, "ok");
}

} // namespace
