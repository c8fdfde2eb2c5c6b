// swdeployd as a process on a node root of its own: each test gives it its
// own router number, run directory, node root and simulation control file,
// waits on its install log (inotify) and ends it by its pid.
#pragma once

#include "swd/router_conf.hpp"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace swdproc
{
constexpr int k_wait_ms = 30000; // guard against a daemon that never writes

class Daemon
{
  public:
    Daemon(const swdtest::TempRoot &root, uint32_t router, const swd::RouterConf &conf_in) : root_(root)
    {
        conf_ = conf_in;
        conf_.number = swdtest::claim_router(router);
        const swd::RouterConf &conf = conf_;
        swdtest::provision_node(root, conf);
        root.write("/router.conf", conf.print());
        root.write("/sim.ctl", "");
        swdtest::make_dirs(root.path("/run"));
        swdtest::make_dirs(root.path("/var/log/install"));
    }
    ~Daemon() { stop(); }
    // The router as written, with the number claimed for it.
    const swd::RouterConf &conf() const { return conf_; }
    std::string conf_path() const { return root_.path("/router.conf"); }

    // Starts the daemon on a clock running `scale` times faster than real time.
    void start(uint32_t scale = 100)
    {
        std::vector<std::string> env = {
            "SWDEPLOY_ROOT=" + root_.dir(), "SWDEPLOY_ROUTER_CONF=" + root_.path("/router.conf"),
            "SWDEPLOY_RUN_DIR=" + root_.path("/run"), "SWDEPLOY_SIM_CONTROL=" + root_.path("/sim.ctl"),
            "SWDEPLOY_CLOCK_SCALE=" + std::to_string(scale)};
        for (char **e = environ; *e; ++e)
            if (std::strncmp(*e, "SWDEPLOY_", 9) != 0 || std::strncmp(*e, "SWDEPLOY_NODE=", 14) == 0)
                env.push_back(*e);
        std::vector<char *> envp;
        for (auto &s : env)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        char *argv[] = {const_cast<char *>(SWDEPLOYD_BIN), nullptr};
        ASSERT_EQ(posix_spawn(&pid_, SWDEPLOYD_BIN, nullptr, nullptr, argv, envp.data()), 0);
    }
    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    pid_t pid() const { return pid_; }
    std::string log() const
    {
        struct stat st;
        return stat(log_path().c_str(), &st) == 0 ? swdtest::read_file(log_path()) : "";
    }
    std::string log_path() const { return root_.path("/var/log/install/swdeployd.log"); }
    // Waits until the log holds `text` (count times).
    bool wait_for(const std::string &text, int count = 1) const
    {
        int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        inotify_add_watch(fd, root_.path("/var/log/install").c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
        bool found = false;
        for (;;) {
            if (occurrences(log(), text) >= count) {
                found = true;
                break;
            }
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, k_wait_ms) <= 0)
                break;
            char buf[4096];
            while (read(fd, buf, sizeof buf) > 0) {
            }
        }
        close(fd);
        return found;
    }
    static int occurrences(const std::string &hay, const std::string &needle)
    {
        int n = 0;
        for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
            ++n;
        return n;
    }
    void control(const std::string &line) const { swdtest::append_file(root_.path("/sim.ctl"), line + "\n"); }

  private:
    const swdtest::TempRoot &root_;
    swd::RouterConf conf_;
    pid_t pid_ = -1;
};

inline swd::RouterConf one_rp()
{
    swd::RouterConf conf;
    swd::RouterConf::Node rp;
    rp.name = "0/RP0/VM0";
    rp.daemon = true;
    rp.card_class = 1;
    conf.nodes.push_back(rp);
    return conf;
}

// Positions of the texts in the log, in the order given; npos when missing.
inline void expect_in_order(const std::string &log, const std::vector<std::string> &texts)
{
    size_t at = 0;
    for (const auto &t : texts) {
        size_t found = log.find(t, at);
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << t << "\n" << log;
        at = found + t.size();
    }
}

} // namespace swdproc
