// The operator's programs on a whole router, run with the primary RP's
// environment: adminquery runs a command in the administration plane
// through the daemon's plane root.
#include "e2e_router.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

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

// Runs a program of the build with the RP's environment; its standard
// output and exit status.
Output run(const Router &r, std::vector<std::string> args)
{
    args[0] = std::string(SWD_BUILD_DIR) + "/bin/" + args[0];
    std::vector<std::string> env = r.client_env();
    int out[2];
    if (pipe(out) != 0)
        return {};
    std::vector<char *> argv, envp;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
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

TEST(SwctlE2E, ShowsAndAdminQuery)
{
    Router r(72);
    ASSERT_NO_FATAL_FAILURE(r.up());

    // The daemon starts adminquery from the node's program folder.
    EXPECT_EQ(access((r.root(e2e::kRp0) + "/pkg/bin/adminquery").c_str(), X_OK), 0);

    // A command of the administration plane: one "name:ip:percent:kb"
    // record per node, '#'-separated.
    Output q = run(r, {"adminquery", "source /opt/ostrela/tolvaran/bin/swtasks.sh ; tol_dir_usage_in_pcent /tmp"});
    EXPECT_EQ(q.status, 0) << q.out;
    EXPECT_TRUE(std::regex_match(q.out, std::regex(R"([^:#]+:[0-9.]+:[0-9]+:[0-9]+(#[^:#]+:[0-9.]+:[0-9]+:[0-9]+)*)")))
        << q.out;
    // A command the plane refuses fails with its message.
    q = run(r, {"adminquery", "reboot"});
    EXPECT_EQ(q.status, 255);
    EXPECT_NE(q.out.find("Command not supported"), std::string::npos) << q.out;
}

} // namespace
