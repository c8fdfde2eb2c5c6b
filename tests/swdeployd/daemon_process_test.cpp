// swdeployd as a process: each test gives it its own router number, run
// directory, node root and simulation control file, waits on its install log
// (inotify) and ends it by its pid.
#include "daemon_proc.h"

using namespace swdproc;

namespace
{
TEST(SwdeploydProcess, FreshRootStartsUpInOrderAndMakesItsDirectories)
{
    swdtest::TempRoot root;
    Daemon d(root, 71, one_rp());
    // The install areas are the daemon's to make.
    ASSERT_EQ(std::system(("rm -rf " + root.path("/install") + " " + root.path("/var/log/install/instdb")).c_str()), 0);
    d.start();
    ASSERT_TRUE(d.wait_for("Going into reactor loop")) << d.log();
    ASSERT_TRUE(d.wait_for("INSTMGR Service started...")) << d.log();
    std::string log = d.log();
    expect_in_order(log, {"----swdeployd has been spawned,pid=" + std::to_string(d.pid()) + "----",
                          "Resetting gl.chkpt_file_exist", "Initializing instmgr FSM...", "Pkgdist lib initialized"});
    std::string after_fsm = log.substr(log.find("Initializing instmgr FSM..."));
    EXPECT_EQ(after_fsm.find("Failed"), std::string::npos) << after_fsm;
    // The install database and its logs can be searched by the owner and
    // the group.
    const struct {
        const char *dir;
        mode_t mode;
    } dirs[] = {{"/var/log/install/instdb/", 0750},
                {"/var/log/install/instdb/log/", 0750},
                {"/install/", 0644},
                {"/install/tmp/", 0644}};
    for (const auto &[dir, mode] : dirs) {
        EXPECT_NE(log.find(std::string("Created ") + dir + " directory"), std::string::npos) << dir;
        struct stat st;
        ASSERT_EQ(stat(root.path(dir).c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 07777, mode) << dir;
    }
    EXPECT_EQ(Daemon::occurrences(log, "unmount_deleted_files"), 1) << log;
    EXPECT_TRUE(d.alive());
}

TEST(SwdeploydProcess, CheckpointLeftByAnEarlierInstanceIsNoticed)
{
    swdtest::TempRoot root;
    Daemon d(root, 72, one_rp());
    root.write("/var/log/install/instdb/operation_checkpoint", "x");
    d.start();
    ASSERT_TRUE(d.wait_for("Going into reactor loop")) << d.log();
    EXPECT_NE(d.log().find("Setting gl.chkpt_file_exist"), std::string::npos);
}

TEST(SwdeploydProcess, FailedStartUpStepLeavesTheProcessIdleWithoutItsReactorThread)
{
    struct Case {
        const char *name;
        int platform_type;
        const char *control;
        const char *expected;
    };
    const Case cases[] = {
        {"unknown card type", 1, "", "ERROR! instmgr_platform_init platform_get_type return unknown type:1"},
        {"fault manager refuses", 0, "fail 0/RP0/VM0 fm_lib_register 0x40101108ca100816",
         "Failed to register FM library, rc = "},
    };
    uint32_t router = 73;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        swdtest::TempRoot root;
        swd::RouterConf conf = one_rp();
        conf.platform_type = c.platform_type;
        Daemon d(root, router++, conf);
        if (*c.control)
            d.control(c.control);
        d.start();
        ASSERT_TRUE(d.wait_for(c.expected)) << d.log();
        // The clean-up step runs after a failed step too; the reactor thread
        // is never started.
        ASSERT_TRUE(d.wait_for("unmount_deleted_files")) << d.log();
        EXPECT_EQ(d.log().find("Going into reactor loop"), std::string::npos);
        EXPECT_EQ(d.log().find("pthread_create() reactor block is done"), std::string::npos);
        EXPECT_TRUE(d.alive());
    }
}

TEST(SwdeploydProcess, SecondRouteProcessorWaitsUntilItIsNamedPrimary)
{
    swdtest::TempRoot root;
    swd::RouterConf conf = one_rp();
    swd::RouterConf::Node rp1;
    rp1.name = "0/RP1/VM0";
    rp1.slot = 1;
    rp1.daemon = true;
    rp1.card_class = 1;
    conf.nodes.push_back(rp1);
    Daemon d(root, 75, conf);
    swdtest::ScopedEnv node("SWDEPLOY_NODE", "0/RP1/VM0");
    d.start();
    ASSERT_TRUE(d.wait_for("Established signal-handler to handle SIGHUP")) << d.log();
    std::string before = d.log();
    d.control("primary 0/RP1/VM0");
    ASSERT_TRUE(d.wait_for("Going into reactor loop")) << d.log();
    // Nothing came between the signal handler and the primary line.
    EXPECT_EQ(before.substr(before.find("Established signal-handler")).find('\n'),
              before.substr(before.find("Established signal-handler")).size() - 1)
        << before;
}

TEST(SwdeploydProcess, SighupWithoutLabelFileIsLoggedOnTheReactor)
{
    swdtest::TempRoot root;
    Daemon d(root, 76, one_rp());
    d.start();
    ASSERT_TRUE(d.wait_for("Going into reactor loop")) << d.log();
    kill(d.pid(), SIGHUP);
    ASSERT_TRUE(d.wait_for("/tmp/label-info.txt : File not present. Returning")) << d.log();
    kill(d.pid(), SIGHUP);
    ASSERT_TRUE(d.wait_for("INFO: sig_instmgr - Received SIGHUP", 2)) << d.log();
    EXPECT_TRUE(d.alive());
}
// The inventory manager and the ISSU director going away and coming back, and
// the director's error notice, through the daemon's own connections: each is
// logged, the inventory manager is tried again on the service timer until it
// answers, and the answer starts the plane's connection again.
TEST(SwdeploydProcess, PeersThatDropTheirConnectionAreTakenBackWhenTheyReturn)
{
    swdtest::TempRoot root;
    Daemon d(root, 77, one_rp());
    d.start();
    ASSERT_TRUE(d.wait_for("INSTMGR Service started...")) << d.log();
    ASSERT_TRUE(d.wait_for("successful connection to issu director\n")) << d.log();
    // Each text once more than the log held when the step's line was written.
    const struct {
        const char *control;
        const char *logged;
    } steps[] = {
        {"invmgr down", "Received invmgr disconnect cb\n"},
        {"", "failed to connect to invmgr, status=111, will retry\n"},
        {"invmgr up", "Received invmgr_sdr_info, sdr_id=1, sdr_name=default-sdr\n"},
        {"", "Connection to tolv_instmgr initialized\n"},
        {"issudir 0/RP0/VM0 error 5", "received issudir error callback. error = 0x5.\n"},
        {"issudir 0/RP0/VM0 down", "successful disconnection from issu director\n"},
        {"issudir 0/RP0/VM0 up", "successful connection to issu director\n"},
    };
    std::string before;
    for (const auto &s : steps) {
        SCOPED_TRACE(s.logged);
        if (*s.control) {
            before = d.log();
            d.control(s.control);
        }
        ASSERT_TRUE(d.wait_for(s.logged, Daemon::occurrences(before, s.logged) + 1)) << d.log();
    }
    EXPECT_TRUE(d.alive());
}
} // namespace
