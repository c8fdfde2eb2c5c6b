// The management agent's road on a whole router: the action library reads
// an action path on the primary RP and the daemon starts the operation and
// answers its id; adminexec runs a command in the administration-plane
// simulator (kind 28).
#include "e2e_router.hpp"
#include "instmgr_actions.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace
{

using e2e::Router;

struct Output {
    int status = -1;
    std::string out;
};

// Runs `body` in a child with the RP's environment (as `uid` when not 0);
// what it writes to its standard output and its exit status.
template <typename Body> Output in_child(const Router &r, Body body, uid_t uid = 0)
{
    std::vector<std::string> env = r.client_env();
    int out[2];
    if (pipe(out) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        clearenv();
        for (std::string &e : env)
            putenv(e.data());
        if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
            _exit(126);
        _exit(body());
    }
    close(out[1]);
    Output o;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        o.out.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        o.status = WEXITSTATUS(status);
    return o;
}

// The action library's command 1 (prepare/packages/) with `text`: prints
// what it answered; the status is its result (capped).
Output prepare_action(const Router &r, const std::string &text, uid_t uid = 0)
{
    return in_child(
        r,
        [&] {
            char *out = nullptr;
            uint32_t rc = install_action_cmd(1, &out, text.c_str());
            std::printf("%s", out != nullptr ? out : "");
            std::fflush(stdout);
            std::free(out);
            return rc == 0 ? 0 : 1;
        },
        uid);
}

Output adminexec(const Router &r, const std::string &line)
{
    return in_child(r, [&] {
        std::string prog = std::string(SWD_BUILD_DIR) + "/bin/adminexec";
        execl(prog.c_str(), prog.c_str(), line.c_str(), static_cast<char *>(nullptr));
        return 127;
    });
}

TEST(ActionsE2E, PrepareByActionAdminexecAndTheReadersGate)
{
    Router r(88);
    ASSERT_NO_FATAL_FAILURE(r.up());

    // adminexec from the node's program folder runs the command in the
    // plane: its records and status 0, or the plane's refusal and 255.
    EXPECT_EQ(access((r.root(e2e::kRp0) + "/pkg/bin/adminexec").c_str(), X_OK), 0);
    Output q = adminexec(r, "source /opt/ostrela/tolvaran/bin/swtasks.sh ; tol_dir_usage_in_pcent /tmp");
    EXPECT_EQ(q.status, 0) << q.out;
    EXPECT_TRUE(
        std::regex_match(q.out, std::regex(R"([^:#]+:[0-9.]+:[0-9]+:[0-9]+(#[^:#]+:[0-9.]+:[0-9]+:[0-9]+)*\n)")))
        << q.out;
    q = adminexec(r, "rm -rf /");
    EXPECT_EQ(q.status, 255);
    EXPECT_NE(q.out.find("Command not supported by the simulated administration plane: rm -rf /"), std::string::npos)
        << q.out;
    EXPECT_EQ(e2e::plane_kinds(r, {28}).size(), 2u);

    // An active package: the prepare ends without impact. Its end is held
    // back (the unlock is delayed) so that a second read meets it running.
    std::optional<simcommon::Json> seeded =
        r.plane({{"cmd", "seed"}, {"path", r.build_package("fibd", "1.1.0")}, {"active", true}});
    ASSERT_TRUE(seeded && (*seeded)["ok"].as_bool());
    const std::string pkg = (*seeded)["name"].as_string();
    ASSERT_TRUE(r.hold_lock_answer(0, 20000));
    const size_t mark = r.log_mark();
    Output started = prepare_action(r, pkg);
    ASSERT_EQ(started.status, 0) << started.out;
    ASSERT_TRUE(std::regex_match(started.out, std::regex("[0-9]+"))) << started.out;
    const std::string id = started.out;

    Output busy = prepare_action(r, pkg);
    EXPECT_EQ(busy.out,
              "ERROR! Could not start this install operation. Install operation " + id + " is still in progress\n");
    // A reader outside root and the install group is refused.
    Output stranger = prepare_action(r, pkg, 65534);
    EXPECT_NE(stranger.status, 0) << stranger.out;

    // The prepare runs to its end.
    EXPECT_EQ(
        r.wait_log({"FSM: entering state PREP_CMD_CHECK", "FSM: entering state SUCCESS", "Ending operation " + id},
                   mark),
        "");
}

} // namespace
