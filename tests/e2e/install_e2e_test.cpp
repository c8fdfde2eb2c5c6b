// Install operations on a whole router of real processes, driven through the
// command client: the gates an operation start passes in swdeployd, the shows
// the administration plane answers, the node disk-space precheck with a line
// card short of space, and the operation checkpoint mirrored on the standby
// RP. One router serves every step of a test: each step leaves the daemon in
// the state the next one starts from.
#include "e2e_router.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace
{

using e2e::Client;
using e2e::holds_in_order;
using e2e::Router;

const std::string kDefaultError = "Install manager hit an error while processing this command.\n";

std::string file_or_empty(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0 ? swdtest::read_file(path) : "";
}

TEST(InstallE2E, StartGatesShowsDiskPrecheckAndMirroredCheckpoint)
{
    Router r(60);
    ASSERT_NO_FATAL_FAILURE(r.up());
    Client c(r);
    ASSERT_TRUE(c.connected());

    // Starts that end at the gates, each answered and released. The
    // trailing words are taken off last first: the add's word count in its
    // syntax error shows which were.
    struct Gate {
        std::string words, console;
        std::vector<std::string> logged, not_logged;
    } gates[] = {
        {"install", kDefaultError, {"Invalid number of command parameters: argc=1"}, {}},
        {"install add synchronous nooptim",
         kDefaultError,
         {"NO OPTIM Add flag is set from install add CLI", "Set gl.sync_op flag and removed 'synchronous' argument",
          "ERROR! ADD command syntax error, argc=2"},
         {}},
        // The page's order: "nooptim" before "synchronous" is the add's word,
        // never a file name.
        {"install add nooptim synchronous",
         kDefaultError,
         {"Set gl.sync_op flag and removed 'synchronous' argument", "NO OPTIM Add flag is set from install add CLI",
          "ERROR! ADD command syntax error, argc=2"},
         {}},
        {"install abort", "No install operation in progress, nothing to abort\n", {}, {}},
    };
    for (const Gate &g : gates) {
        SCOPED_TRACE(g.words);
        size_t mark = r.log_mark();
        c.start(g.words);
        EXPECT_EQ(c.until_release(), g.console);
        std::vector<std::string> seq = {"Received instcmd operation start request"};
        seq.insert(seq.end(), g.logged.begin(), g.logged.end());
        seq.push_back("Released swctl");
        ASSERT_EQ(r.wait_log(seq, mark), "");
        std::string window = r.daemon_log().substr(mark);
        for (const std::string &t : g.not_logged)
            EXPECT_EQ(window.find(t), std::string::npos) << t;
    }

    // A package of the plane's repository; the second line card's agent
    // finds too little space for it.
    std::string pkg = r.seed_package(r.build_package("zorv-e2e-pkg"));
    ASSERT_FALSE(pkg.empty());

    // Shows answered by the plane through the daemon.
    struct Show {
        std::string words, console;
    } shows[] = {
        {"show install repository all", "No package in Host repository\nNo package in Admin repository\n"
                                        "1 package(s) in Zorv repository:\n    " +
                                            pkg + "\n"},
        {"show install repository", "1 package(s) in Zorv repository:\n    " + pkg + "\n"},
        {"show install inactive", "1 inactive package(s) found:\n    " + pkg + "\n"},
    };
    for (const Show &s : shows) {
        SCOPED_TRACE(s.words);
        c.start(s.words);
        EXPECT_EQ(c.until_release(), s.console);
    }

    ASSERT_EQ(r.fault(e2e::kLc1, "disk free_kb=0"), "");
    c.start("install prepare pkg 0 " + pkg);
    std::string text = c.until_release();
    EXPECT_TRUE(holds_in_order(
        text,
        {"Install operation 1 started by operator:\n", pkg,
         "On Zorv Node " + e2e::kLc1 + ":\n\t\tNot enough disk space on " + e2e::kLc1 + ": 0 KB free on /install, ",
         " KB required\n", "Error! Not enough free disk space for installation.\n", "Install operation 1 aborted\n"}));
    // Only the node short of space is named.
    for (const std::string &node : {e2e::kRp0, e2e::kRp1, e2e::kLc0})
        EXPECT_EQ(text.find("On Zorv Node " + node + ":"), std::string::npos) << node;
    // The console's release comes before the daemon is idle again: the next
    // start waits for that.
    ASSERT_TRUE(e2e::wait_idle(r));

    // With enough space the next operation passes START and checkpoints; the
    // standby RP receives the same file. The plane keeps back the package
    // upload, so that the operation stays in progress.
    ASSERT_EQ(r.clear_faults(e2e::kLc1), "");
    std::optional<simcommon::Json> held =
        r.plane({{"cmd", "fault"}, {"kind", "sdr_get_pkg_files"}, {"action", "delay"}, {"delay_ms", 3600000}});
    ASSERT_TRUE(held && (*held)["ok"].as_bool());
    size_t mark = r.log_mark();
    c.start("install prepare pkg 0 " + pkg);
    ASSERT_TRUE(holds_in_order(e2e::console_text(c.next("console")), {"Install operation 2 started by operator:\n"}));
    ASSERT_EQ(r.wait_log({"FSM: entering state DISK_SPACE_PRECHECK", "FSM: entering state START", "Chkpt: wrote ",
                          "Operation checkpointed"},
                         mark),
              "");
    const std::string chkpt = "/var/log/install/instdb/operation_checkpoint";
    std::string primary = file_or_empty(r.root(e2e::kRp0) + chkpt);
    // Field 1, the operation id, comes first.
    ASSERT_GE(primary.size(), 2u);
    EXPECT_EQ(primary.substr(0, 2), std::string("\x08\x02", 2));
    EXPECT_TRUE(e2e::eventually([&] {
        primary = file_or_empty(r.root(e2e::kRp0) + chkpt);
        return !primary.empty() && file_or_empty(r.root(e2e::kRp1) + chkpt) == primary;
    })) << "the standby's checkpoint differs from the primary's";
    // Closed to other users on both RPs.
    for (const std::string &node : {e2e::kRp0, e2e::kRp1})
        EXPECT_TRUE(e2e::instdb_closed(r, node, {"operation_checkpoint", "operation_id.txt"}));

    // While that operation holds the lock, another start waits three times
    // for it and is refused.
    Client other(r);
    ASSERT_TRUE(other.connected());
    mark = r.log_mark();
    other.start("install activate x");
    EXPECT_EQ(other.until_release(),
              "Could not start this install operation. Install operation 2 is still in progress\n");
    EXPECT_EQ(r.wait_log({"INFO: operation flag is not yet unset. retry(1)", "retry(2)", "retry(3)",
                          "there is already an active install operation 2", "Released swctl"},
                         mark),
              "");
    EXPECT_EQ(r.daemon_log().find("op_in_progress flag was free", mark), std::string::npos);

    // A prepare may be aborted: the operation is marked and goes on in the
    // background; the abort's own client is released.
    other.start("install abort");
    EXPECT_EQ(other.until_release(), "Install operation 2 is set to abort, will continue in the background\n");
}

// On a platform other than the two that optimise an add, every start is made
// without the optimisation, whatever its words.
TEST(InstallE2E, OtherPlatformStartsWithoutAddOptimisation)
{
    Router r(61, 10, [](swd::RouterConf &conf) { conf.platform = "vethx"; });
    ASSERT_NO_FATAL_FAILURE(r.up());
    Client c(r);
    ASSERT_TRUE(c.connected());
    for (const char *words : {"install add synchronous", "install prepare synchronous"}) {
        SCOPED_TRACE(words);
        size_t mark = r.log_mark();
        c.start(words);
        EXPECT_EQ(c.until_release(), kDefaultError);
        EXPECT_EQ(r.wait_log({"platform name =vethx", "NO OPTIM Add flag is set by default for this platform vethx",
                              "Set gl.sync_op flag and removed 'synchronous' argument", "Released swctl"},
                             mark),
                  "");
    }
}

} // namespace
