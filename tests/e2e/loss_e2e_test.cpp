// The main road on a router that drops 5 % of the datagrams to a line card's
// address ([simulation] loss, nftables rules inside the router's own network
// namespace): the rules are there and nowhere else, and the add of the new
// fibd finishes successfully; with SWDEPLOY_E2E_FULL_SUITE=1 its prepare
// and activation too.
#include "e2e_router.hpp"
#include "needs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

using e2e::Client;
using e2e::holds;
using e2e::Router;

// The nftables rule set of the network namespace of process `pid` ("" for
// this process's own), as nft lists it.
std::string ruleset(pid_t pid)
{
    int out[2];
    if (pipe(out) != 0)
        return "";
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        if (pid > 0)
            execlp("nsenter", "nsenter", ("--net=/proc/" + std::to_string(pid) + "/ns/net").c_str(), "nft", "list",
                   "ruleset", static_cast<char *>(nullptr));
        else
            execlp("nft", "nft", "list", "ruleset", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    waitpid(child, nullptr, 0);
    return text;
}

TEST(LossE2E, MainRoadWithLossOnALineCard)
{
    SWD_NEEDS(swdtest::can_make_netns() ? "" : "a network namespace of its own (root)");
    SWD_NEEDS(swdtest::on_path("nft") || access("/usr/sbin/nft", X_OK) == 0 ? "" : "nft (nftables)");
    const char *full = std::getenv("SWDEPLOY_E2E_FULL_SUITE");
    const bool full_suite = full != nullptr && std::strcmp(full, "1") == 0;
    const std::string rpm = e2e::node_package("quilvane-fibd", "1.1");
    ASSERT_FALSE(rpm.empty());
    Router r(97, 5, [](swd::RouterConf &conf) {
        e2e::with_fibd(conf);
        conf.simulation_keys.set("loss", "5");
        conf.simulation_keys.set("loss.nodes", e2e::kLc0);
    });
    ASSERT_NO_FATAL_FAILURE(r.up());
    uint32_t ip = r.sim().launch().find(e2e::kLc0)->ip;
    const std::string rule = "ip daddr " + std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xff) + "." +
                             std::to_string((ip >> 8) & 0xff) + "." + std::to_string(ip & 0xff) +
                             " numgen random mod 100 < 5 drop";
    EXPECT_NE(ruleset(r.sim().status()->supervisor).find(rule), std::string::npos)
        << ruleset(r.sim().status()->supervisor);
    EXPECT_EQ(ruleset(0).find("simrouter_loss"), std::string::npos) << "loss rules in the host's namespace";

    const std::string dir = r.root(e2e::kRp0) + "/misc/disk1";
    fs::create_directories(dir);
    fs::copy_file(rpm, dir + "/" + fs::path(rpm).filename().string());
    Client c(r);
    ASSERT_TRUE(c.connected());
    c.start("install add source /misc/disk1 " + fs::path(rpm).filename().string() + " synchronous");
    EXPECT_TRUE(holds(c.until_release(), "Install operation 1 finished successfully\n"));
    if (!full_suite)
        return;
    c.start("install prepare pkg 0 " + e2e::kFibdNew + " synchronous");
    EXPECT_TRUE(holds(c.until_release(), "Install operation 2 finished successfully\n"));
    c.start("install activate noprompt synchronous");
    EXPECT_TRUE(holds(c.until_release(), "Install operation 3 finished successfully\n"));
}

} // namespace
