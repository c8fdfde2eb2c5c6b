// install commit and install deactivate on a whole router of real processes,
// in the new packaging format: an added optional package is prepared and
// activated on every node, committed (the plane's committed profile becomes
// the active one and every agent learns it from the system-status round),
// then deactivated by name with a process restart.
#include "e2e_router.hpp"

#include <gtest/gtest.h>

#include <set>

namespace
{

using e2e::Client;
using e2e::holds_in_order;
using e2e::Router;

const std::vector<std::string> kNodes = {e2e::kRp0, e2e::kRp1, e2e::kLc0, e2e::kLc1};
const std::string kExtra = "quilvane-extra-1.0-r701";

// The log of operation `op` once it has ended (its last line comes after
// the daemon is idle again).
std::string wait_op_end(const Router &r, int op)
{
    const std::string end = "Ending operation " + std::to_string(op) + "\n";
    e2e::eventually([&] { return r.op_log(op).find(end) != std::string::npos; });
    return r.op_log(op);
}

std::string ldpath(const Router &r, const std::string &node)
{
    return swdtest::read_file(r.root(node) + "/install/instdb/local/zorv_ldpath.txt");
}

// The RPMs of a profile of the plane's default SDR ("active" or "committed").
std::set<std::string> profile_rpms(const Router &r, const char *which)
{
    std::set<std::string> out;
    std::optional<simcommon::Json> dump = r.plane({{"cmd", "dump"}});
    if (!dump || !(*dump)["ok"].as_bool())
        return out;
    for (const simcommon::Json &e : (*dump)["state"]["sdrs"]["default-sdr"][which]["packages"].as_array())
        for (const simcommon::Json &n : e["rpms"].as_array())
            out.insert(n.as_string());
    return out;
}

TEST(CommitDeactE2E, CommittedOnEveryNodeThenDeactivatedWithProcessRestart)
{
    Router r(86, 5, e2e::with_fibd);
    ASSERT_NO_FATAL_FAILURE(r.up());
    swdtest::write_file(r.root(e2e::kRp0) + "/etc/build-info.txt", "ZORV version = 7.0.1\n");
    const std::string extra = r.seed_package(e2e::node_package("quilvane-extra", "1.0"));
    ASSERT_FALSE(extra.empty());
    Client c(r);
    ASSERT_TRUE(c.connected());

    c.start("install prepare pkg 0 " + extra);
    ASSERT_TRUE(holds_in_order(wait_op_end(r, 1), {"Install operation 1 finished successfully\n"}));
    c.start("install activate noprompt");
    ASSERT_TRUE(holds_in_order(wait_op_end(r, 2), {"Install operation 2 finished successfully\n"}));
    for (const std::string &n : kNodes)
        ASSERT_EQ(r.sim().wait(n, "active-contains=" + kExtra, e2e::kWaitNs), "") << n;

    c.start("install commit");
    EXPECT_TRUE(holds_in_order(wait_op_end(r, 3), {"Install operation 3 finished successfully\n"}));
    EXPECT_EQ(profile_rpms(r, "committed"), profile_rpms(r, "active"));
    EXPECT_EQ(profile_rpms(r, "committed").count(kExtra), 1u);
    EXPECT_EQ(r.sim().wait("all", "committed-contains=" + kExtra, e2e::kWaitNs), "");

    const size_t mark = r.log_mark();
    c.start("install deactivate pkg 0 " + kExtra);
    const std::string console = c.until_release();
    const std::string log = wait_op_end(r, 4);
    EXPECT_TRUE(holds_in_order(log, {"The software will be deactivated with process restart\n",
                                     "Install operation 4 finished successfully\n"}))
        << console << r.daemon_log().substr(mark);
    for (const std::string &n : kNodes)
        EXPECT_TRUE(e2e::eventually([&] { return ldpath(r, n).find(kExtra) == std::string::npos; })) << n;
    EXPECT_EQ(profile_rpms(r, "active").count(kExtra), 0u);
}

} // namespace
