// The plane's answers on a whole router of real processes (the simulator as
// the plane, the agents, swdeployd going active), driven by a command
// client: a repository show rendered from the simulator's repository, a
// remove whose pattern matches nothing, and a lock the plane refuses.
#include "control.hpp"
#include "e2e_router.hpp"

#include <gtest/gtest.h>

namespace
{

using e2e::Client;
using e2e::Router;

// A control command to the router's plane simulator; its answer's "ok".
bool plane_control(const Router &r, simcommon::Json::Object cmd)
{
    const std::string &ep = r.sim().launch().conf.admin_endpoint;
    std::string ctl = r.run_dir() + "/tolv_instmgr_sim_" + ep.substr(0, ep.find(':')) + ".ctl";
    std::string err;
    std::optional<simcommon::Json> answer = simcommon::control_call(ctl, simcommon::Json(std::move(cmd)), &err);
    EXPECT_TRUE(answer.has_value()) << err;
    return answer && (*answer)["ok"].as_bool();
}

TEST(RepliesE2E, ShowNoMatchAndLockRefusal)
{
    Router r(64);
    ASSERT_NO_FATAL_FAILURE(r.up());
    std::string pkg = r.seed_package(r.build_package("zorv-e2e-show"));
    ASSERT_FALSE(pkg.empty());
    Client c(r);
    ASSERT_TRUE(c.connected());

    // The simulator's Zorv repository, rendered for the client.
    c.start("show install repository");
    std::string text = c.until_release();
    EXPECT_EQ(text.rfind("1 package(s) in Zorv repository:\n", 0), 0u) << text;
    EXPECT_NE(text.find("    " + pkg + "\n"), std::string::npos) << text;

    // A remove whose pattern matches no inactive package ends before its
    // start, and the next command is taken.
    // The plane holds the inactive list back a little: the start goes on
    // preparing its record after the request is sent.
    ASSERT_TRUE(
        plane_control(r, {{"cmd", "fault"}, {"kind", "sdr_get_inactive"}, {"action", "delay"}, {"delay_ms", 5000}}));
    size_t mark = r.log_mark();
    c.start("install remove pkg nomatch*");
    EXPECT_NE(c.until_release().find("No matching packages found, aborting the operation\n"), std::string::npos);
    ASSERT_EQ(r.wait_log({"Released swctl"}, mark), "");
    // An operation that ended before its start leaves no end line in an
    // operation log for the next start to wait on: wait for the daemon to
    // be idle as an operator's next command would find it.
    ASSERT_TRUE(e2e::wait_idle(r));

    // The plane is busy with an operation of its own: it refuses the lock
    // and the client is told so.
    ASSERT_TRUE(plane_control(r, {{"cmd", "admin-op"}, {"seconds", 3600}}));
    c.start("install remove pkg " + pkg);
    EXPECT_TRUE(e2e::holds(c.until_release(),
                           "ERROR! there is an active Admin install operation already running, please try later\n"));
}

} // namespace
