// The operator's programs on a whole router, run with the primary RP's
// environment: swctl's shows read the daemon's views (every node's active,
// committed and superseded software, the version, the package of a node's
// file, an operation's log, the prepare view, the request status while a
// node reports progress, the ISSU director's stage), and adminquery runs a
// command in the administration plane through the daemon's plane root.
#include "e2e_router.hpp"
#include "swd/control_file.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace
{

using e2e::Output;
using e2e::Router;
using e2e::simctl_swctl;

// A program with the primary RP's environment.
Output run(const Router &r, std::vector<std::string> args)
{
    return e2e::run_program(std::move(args), r.client_env());
}

TEST(SwctlE2E, ShowsAndAdminQuery)
{
    Router r(72, 5, e2e::with_fibd);
    ASSERT_NO_FATAL_FAILURE(r.up());

    // Every node's row, the route processors first, each with its boot image
    // and fibd, in the active and the committed views.
    for (const char *view : {"active", "committed"}) {
        SCOPED_TRACE(view);
        Output shown = simctl_swctl(r, std::string("show install ") + view);
        EXPECT_EQ(shown.status, 0) << shown.out;
        std::vector<std::string> rows;
        for (const std::string &node : {e2e::kRp0, e2e::kRp1, e2e::kLc0, e2e::kLc1})
            for (const std::string &part : {"Node " + node + " [", std::string("[Boot image]\n"), e2e::kFibdOld + "\n"})
                rows.push_back(part);
        EXPECT_TRUE(e2e::holds_in_order(shown.out, rows));
    }
    Output shown = simctl_swctl(r, "show install committed summary");
    EXPECT_EQ(shown.status, 0) << shown.out;
    EXPECT_TRUE(e2e::holds_in_order(shown.out, {"    Committed Packages: 2\n", "[Boot image]\n", e2e::kFibdOld}))
        << shown.out;
    // No node runs a package that another one obsoletes: each row says so.
    shown = simctl_swctl(r, "show install superseded");
    EXPECT_EQ(shown.status, 0) << shown.out;
    for (const std::string &node : {e2e::kRp0, e2e::kRp1, e2e::kLc0, e2e::kLc1})
        EXPECT_TRUE(e2e::holds_in_order(
            shown.out.substr(shown.out.find(" Node " + node + " [")),
            {"    Boot Partition: zorv_lv0\n", "    Superseded Packages: 0\n\tNo fully superseded"}))
            << node << "\n"
            << shown.out;
    shown = simctl_swctl(r, "show install superseded summary");
    EXPECT_EQ(shown.status, 0) << shown.out;
    EXPECT_TRUE(e2e::holds(shown.out, "No fully superseded package(s) found on the system\n")) << shown.out;

    // The version of the software the primary RP runs, from its node's build
    // information.
    shown = simctl_swctl(r, "show install version");
    EXPECT_EQ(shown.status, 0) << shown.out;
    EXPECT_TRUE(e2e::holds_in_order(shown.out, {"Ostrela Yoss Zorv Software, Version 7.0.1\n", "Version    : 7.0.1\n",
                                                "Built By   : ", "System uptime is ",
                                                "Packages location: /opt/ostrela/Zorv/packages/\n"}))
        << shown.out;

    // The package of a file of the node: by its bare name, by the path every
    // node shows and by the package's own path; a name the node does not
    // have is not looked for on the host, and ".." is refused.
    const std::string owner = e2e::kFibdOld + ".x86_64\n";
    for (const std::string &name : {std::string("fibd"), std::string("/pkg/bin/fibd"),
                                    "/opt/ostrela/ZORV/packages/" + e2e::kFibdOld + "/all/bin/fibd"}) {
        shown = simctl_swctl(r, "show install which " + name);
        EXPECT_EQ(shown.status, 0) << name << ": " << shown.out;
        EXPECT_EQ(shown.out, owner + "\n") << name;
    }
    shown = simctl_swctl(r, "show install which /etc/hostname");
    EXPECT_EQ(shown.out, "error: file /etc/hostname: No such file or directory\n\n");
    shown = simctl_swctl(r, "show install which ../../../../etc/hostname");
    EXPECT_NE(shown.status, 0) << shown.out;

    // A prepare of the active package: its log and the prepare view.
    const std::string rpm = e2e::shared_pkg_dir() + "/base/" + e2e::kFibdOld + ".x86_64.rpm";
    std::optional<simcommon::Json> seeded = r.plane({{"cmd", "seed"}, {"path", rpm}, {"active", true}});
    ASSERT_TRUE(seeded && (*seeded)["ok"].as_bool());
    const std::string active = (*seeded)["name"].as_string();
    e2e::Client c(r);
    ASSERT_TRUE(c.connected());
    c.start("install prepare pkg 0 " + active + " synchronous");
    ASSERT_TRUE(e2e::holds(c.until_release(), "Install operation 1 finished successfully\n"));
    // The console's release comes before the daemon is idle again: the next
    // start waits for that.
    ASSERT_TRUE(e2e::wait_idle(r));
    // A start past the message limit is refused with a text and a failing
    // status; no operation is started (the next one is still operation 2).
    shown = simctl_swctl(r, "install prepare pkg 0 " + std::string(70000, 'w'));
    EXPECT_EQ(shown.status, 39);
    EXPECT_EQ(shown.out, "ERROR! The command is too long\n");
    EXPECT_EQ(r.wait_log({"Refused an operation start from uid "}), "");
    shown = simctl_swctl(r, "show install log 1");
    EXPECT_EQ(shown.status, 0);
    EXPECT_TRUE(e2e::holds_in_order(shown.out, {"Install operation 1 started by", "install prepare", active,
                                                "Install operation 1 finished successfully\n"}));
    shown = simctl_swctl(r, "show install prepare");
    EXPECT_EQ(shown.status, 0);
    EXPECT_TRUE(e2e::holds(shown.out, "No prepare operation in effect")) << shown.out;
    // The package view asks the plane for the package's details.
    shown = simctl_swctl(r, "show install package " + active);
    EXPECT_EQ(shown.status, 0) << shown.out;
    EXPECT_TRUE(e2e::holds(shown.out, "Version     : 1.0\n")) << shown.out;

    // A node that takes its time and reports its progress: the request
    // status shows the percentage and the node table meanwhile. The delay
    // leaves room for several shows on a loaded host.
    const std::string inactive = r.seed_package(e2e::node_package("quilvane-fibd", "1.1"));
    ASSERT_FALSE(inactive.empty());
    ASSERT_EQ(r.fault(e2e::kLc0, "delay msg=2 secs=20 progress=1"), "");
    c.start("install prepare pkg 0 " + inactive);
    EXPECT_TRUE(e2e::eventually([&] {
        shown = simctl_swctl(r, "show install request");
        return shown.out.find("% complete.\n") != std::string::npos;
    })) << shown.out;
    EXPECT_TRUE(std::regex_search(shown.out, std::regex("The install operation 2 is [0-9]+% complete\\.\n")))
        << shown.out;
    EXPECT_TRUE(e2e::holds(shown.out, "Node(s)\t\t\tState")) << shown.out;
    EXPECT_TRUE(e2e::holds(shown.out, "Node " + e2e::kLc0)) << shown.out;
    c.until_release();
    ASSERT_EQ(r.clear_faults(e2e::kLc0), "");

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

    // The ISSU stage as the primary's daemon reads it from the director.
    ASSERT_EQ(swd::append_control_line(r.sim().launch().control_file(), "issudir " + e2e::kRp0 + " stage 3 4 3 75 1 0"),
              0);
    shown = simctl_swctl(r, "show install issu stage");
    EXPECT_EQ(shown.status, 0) << shown.out;
    EXPECT_TRUE(e2e::holds_in_order(shown.out, {"Current status          : Run", "Percentage complete     : 75%"}))
        << shown.out;
}

} // namespace
