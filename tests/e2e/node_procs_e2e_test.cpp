// The processes of a node end with the node and with its router: fibd, run
// from first boot, replaced by an activation and kept across an agent's
// restart, is gone once node down has answered and runs anew after node up;
// a supervisor killed outright leaves no process of the router behind.
#include "e2e_router.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

using e2e::Router;

using e2e::kNodes;

std::string link_of(const std::string &path)
{
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Processes whose executable or working directory lies under `dir`: pid →
// executable.
std::map<pid_t, std::string> procs_under(const std::string &dir)
{
    const std::string prefix = fs::weakly_canonical(dir).string() + "/";
    std::map<pid_t, std::string> out;
    std::unique_ptr<DIR, int (*)(DIR *)> d(::opendir("/proc"), ::closedir);
    while (struct dirent *e = d ? ::readdir(d.get()) : nullptr) {
        char *end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        const std::string p = "/proc/" + std::string(e->d_name);
        std::string exe = link_of(p + "/exe"), cwd = link_of(p + "/cwd");
        if (exe.rfind(prefix, 0) == 0 || (cwd + "/").rfind(prefix, 0) == 0)
            out[static_cast<pid_t>(pid)] = exe;
    }
    return out;
}

// The node's running fibd (its pids), read from the processes themselves.
std::set<pid_t> fibd_of(const Router &r, const std::string &node)
{
    std::set<pid_t> out;
    for (const auto &[pid, exe] : procs_under(r.root(node)))
        if (exe.ends_with("/bin/fibd"))
            out.insert(pid);
    return out;
}

// Each end of the router on a router of its own: "down" from simctl (as
// simrouter down asks it) leaves nothing once answered; a supervisor killed
// outright takes every process with it.
TEST(NodeProcsE2E, ProcessesEndWithTheirNodeAndTheirRouter)
{
    const std::string rpm = e2e::node_package("quilvane-fibd", "1.1");
    ASSERT_FALSE(rpm.empty());
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "supervisor killed" : "router taken down");
        Router r(92, 5, e2e::with_fibd);
        ASSERT_NO_FATAL_FAILURE(r.up());
        const std::string roots = fs::path(r.root(e2e::kRp0)).parent_path().string();
        const std::string name = r.seed_package(rpm);
        ASSERT_FALSE(name.empty());
        {
            e2e::Client c(r);
            ASSERT_TRUE(c.connected());
            c.start("install prepare pkg 0 " + name + " synchronous");
            ASSERT_TRUE(e2e::holds(c.until_release(), "Install operation 1 finished successfully\n"));
            c.start("install activate noprompt synchronous");
            ASSERT_TRUE(e2e::holds(c.until_release(), "Install operation 2 finished successfully\n"));
        }
        for (const std::string &node : kNodes) {
            SCOPED_TRACE(node);
            ASSERT_TRUE(e2e::eventually([&] {
                std::set<pid_t> now = fibd_of(r, node);
                return now.size() == 1 &&
                       procs_under(r.root(node))[*now.begin()].find(e2e::kFibdNew) != std::string::npos;
            })) << r.agent_log(node);
        }

        // The line card's agent dies; the next one keeps the running fibd.
        const std::set<pid_t> kept = fibd_of(r, e2e::kLc0);
        std::string err;
        ASSERT_TRUE(r.sim().call("agent " + e2e::kLc0 + " kill -9", &err)) << err;
        ASSERT_EQ(r.sim().wait(e2e::kLc0, "agent-log=of an earlier run kept", e2e::kWaitNs), "");
        EXPECT_EQ(fibd_of(r, e2e::kLc0), kept);

        // Down: nothing of the node runs once the supervisor has answered.
        // Up: fibd runs again, as a new process.
        ASSERT_EQ(r.sim().call("node " + e2e::kLc0 + " down", &err).value_or(err), "ok\n");
        EXPECT_EQ(procs_under(r.root(e2e::kLc0)), (std::map<pid_t, std::string>{}));
        ASSERT_EQ(r.sim().call("node " + e2e::kLc0 + " up", &err).value_or(err), "ok\n");
        ASSERT_TRUE(e2e::eventually([&] { return fibd_of(r, e2e::kLc0).size() == 1; })) << r.agent_log(e2e::kLc0);
        EXPECT_EQ(fibd_of(r, e2e::kLc0).count(*kept.begin()), 0u);

        EXPECT_FALSE(procs_under(roots).empty());
        if (killed) {
            r.down(SIGKILL);
            e2e::eventually([&] { return procs_under(roots).empty(); }, 30 * e2e::kSec);
        } else {
            ASSERT_EQ(r.sim().call("down", &err).value_or(err), "ok\n");
        }
        for (const auto &[pid, exe] : procs_under(roots))
            ADD_FAILURE() << "left running: pid " << pid << " " << exe;
    }
}

} // namespace
