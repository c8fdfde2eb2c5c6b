// A simulated router of one RP and two LCs for tests that run its processes
// (the administration plane's simulator, an agent per node, the daemon) on
// node roots of their own under a test root, on a scaled clock.
#pragma once

#include "platform.h"
#include "swd/cptr.hpp"
#include "swd/provision.hpp"
#include "swd/router_conf.hpp"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace routertest
{
inline constexpr const char *k_nodes[] = {"0/RP0/VM0", "0/0/VM1", "0/1/VM1"};
inline constexpr uint32_t k_scale = 100;
// A process that writes nothing for this long is taken as stuck.
inline constexpr int k_quiet_ms = 30000;

class SmallRouter
{
  public:
    // Claims a router number from `wanted` on, writes the router's
    // configuration and provisions a root per node; its processes run on the
    // clock scale `scale`.
    SmallRouter(const swdtest::TempRoot &root, uint32_t wanted, uint32_t scale = k_scale) : scale_(scale), root_(root)
    {
        conf.number = swdtest::claim_router(wanted);
        conf.admin_endpoint = "127.1.255.1:7950";
        conf.add_node(k_nodes[0], 0, 0, 0, 0, PLATFORM_CARD_RP).daemon = true;
        conf.nodes.back().card_class = 1;
        conf.add_node(k_nodes[1], 0, 2, 0, 1, PLATFORM_CARD_LC).card_class = 2;
        conf.add_node(k_nodes[2], 0, 3, 0, 1, PLATFORM_CARD_LC).card_class = 2;
        conf.simulation_keys.set("roots", root.path("/roots"));
        conf.simulation_keys.set("admin.root", root.path("/admin"));
        conf.simulation_keys.set("admin.nodes", "0/RP0@127.1.255.1");
        conf.simulation_keys.set("admin.sdrs", "default-sdr:1:0/RP0/VM0");
        conf.simulation_keys.set("base.image", "zorv-image-7.0.1");
        conf.simulation_keys.set("base.version", "7.0.1");
        root.write("/router.conf", conf.print());
        root.write("/sim.ctl", "");
        swdtest::make_dirs(root.path("/run"));
        swdtest::make_dirs(root.path("/admin"));
        for (const char *n : k_nodes) {
            swd::NodeRootOptions opt;
            opt.rpm_database = false;
            EXPECT_EQ(swd::provision_node_root(node_root(n), conf, n, opt), "");
        }
        swdtest::make_dirs(node_root(k_nodes[0]) + "/var/log/install");
    }
    // Ends the processes started, by their pids.
    ~SmallRouter()
    {
        for (auto it = pids.rbegin(); it != pids.rend(); ++it) {
            ::kill(*it, SIGKILL);
            ::waitpid(*it, nullptr, 0);
        }
    }
    SmallRouter(const SmallRouter &) = delete;
    SmallRouter &operator=(const SmallRouter &) = delete;

    std::string node_root(std::string node) const
    {
        for (char &c : node)
            if (c == '/')
                c = '_';
        return root_.path("/roots/" + node);
    }
    // Everything a process of the router needs, for one node.
    std::vector<std::pair<std::string, std::string>> env_of(const std::string &node) const
    {
        return {{"SWDEPLOY_ROOT", node_root(node)},
                {"SWDEPLOY_NODE", node},
                {"SWDEPLOY_ROUTER_CONF", root_.path("/router.conf")},
                {"SWDEPLOY_RUN_DIR", root_.path("/run")},
                {"SWDEPLOY_SIM_CONTROL", root_.path("/sim.ctl")},
                {"SWDEPLOY_CLOCK_SCALE", std::to_string(scale_)}};
    }
    // Starts a program of the router for a node; its standard output and
    // error go to the descriptors given (-1: this process's).
    pid_t spawn(const std::string &prog, const std::string &node, int out_fd = -1, int err_fd = -1)
    {
        std::vector<std::string> env;
        for (const auto &[k, v] : env_of(node))
            env.push_back(k + "=" + v);
        for (char **e = environ; *e; ++e)
            if (std::strncmp(*e, "SWDEPLOY_", 9) != 0)
                env.push_back(*e);
        std::vector<char *> envp;
        for (auto &s : env)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (out_fd >= 0)
            posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
        if (err_fd >= 0)
            posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
        std::string p = prog;
        char *argv[] = {p.data(), nullptr};
        pid_t pid = -1;
        int err = posix_spawn(&pid, p.c_str(), &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(err, 0) << prog;
        if (err == 0)
            pids.push_back(pid);
        return pid;
    }
    // The simulator, once it says it listens.
    void start_plane()
    {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        spawn(std::string(SWD_BUILD_DIR) + "/bin/tolv_instmgr_sim", k_nodes[0], out[1]);
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
        ASSERT_NE(line.find("listening"), std::string::npos) << line;
    }
    // Waits until the file holds `text` `times` times at or after `from`:
    // every change in its directory wakes the check; a quiet spell ends the
    // wait (false).
    static bool wait_file(const std::string &path, const std::string &text, size_t from = 0, size_t times = 1)
    {
        std::string dir = path.substr(0, path.rfind('/'));
        swd::UniqueFd fd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        inotify_add_watch(fd.get(), dir.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO);
        for (;;) {
            std::string now = ::access(path.c_str(), F_OK) == 0 ? swdtest::read_file(path) : "";
            size_t n = 0;
            for (size_t at = now.find(text, from); from <= now.size() && at != std::string::npos;
                 at = now.find(text, at + text.size()))
                ++n;
            if (n >= times)
                return true;
            pollfd p{fd.get(), POLLIN, 0};
            if (poll(&p, 1, k_quiet_ms) <= 0)
                return false;
            char buf[4096];
            while (read(fd.get(), buf, sizeof buf) > 0) {
            }
        }
    }

    swd::RouterConf conf;
    std::vector<pid_t> pids;

  private:
    uint32_t scale_;
    const swdtest::TempRoot &root_;
};
} // namespace routertest
