// install commit and install deactivate on a whole router of real processes,
// in the new packaging format: an added optional package is prepared and
// activated on every node, committed (the plane's committed profile becomes
// the active one and every agent learns it from the system-status round),
// then deactivated by name with a process restart, the daemon respawned
// once the nodes took SWC_GO and resuming it. Deactivations that name no
// package follow: "superseded" while an active package obsoletes another,
// then with nothing superseded; and a pattern of the active packages, with a
// failover once the nodes took SWC_GO.
#include "e2e_router.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

namespace
{

using e2e::Client;
using e2e::holds;
using e2e::holds_in_order;
using e2e::Router;

using e2e::kNodes;
const std::string kExtra = "quilvane-extra-1.0-r701", kExtrb = "quilvane-extrb-1.0-r701",
                  kExtrc = "quilvane-extrc-1.0-r701";

// The log of operation `op` once it has ended (its last line) and the daemon
// is idle again.
std::string wait_op_end(const Router &r, int op, uint64_t limit_ns = e2e::kWaitNs)
{
    const std::string end = "Ending operation " + std::to_string(op) + "\n";
    e2e::eventually([&] { return r.op_log(op).find(end) != std::string::npos; }, limit_ns);
    EXPECT_TRUE(e2e::wait_idle(r));
    return r.op_log(op);
}

// Starts an operation of these words; its id, from the console text sent
// until the client is released (0 when it names none).
int started(Client &c, const std::string &words)
{
    c.start(words);
    const std::string text = c.until_release();
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("Install operation ([0-9]+) started")))
        return 0;
    return std::stoi(m[1].str());
}

// The daemon log's last lines, for a failure's message.
std::string log_tail(const Router &r)
{
    const std::string log = r.daemon_log();
    return log.substr(log.size() - std::min<size_t>(log.size(), 6000));
}

// Operation `op` ended successfully, with `texts` in its log before that.
::testing::AssertionResult succeeded(const Router &r, int op, std::vector<std::string> texts = {},
                                     uint64_t limit_ns = e2e::kWaitNs)
{
    if (op == 0)
        return ::testing::AssertionFailure() << "no operation started:\n" << log_tail(r);
    texts.push_back("Install operation " + std::to_string(op) + " finished successfully\n");
    ::testing::AssertionResult ok = holds_in_order(wait_op_end(r, op, limit_ns), texts);
    if (!ok)
        ok << "\n" << log_tail(r);
    return ok;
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
    const std::string extrc = r.seed_package(e2e::node_package("quilvane-extrc", "1.0"));
    ASSERT_FALSE(extra.empty() || extrc.empty());
    Client c(r);
    ASSERT_TRUE(c.connected());

    c.start("install prepare pkg 0 " + extra + " " + extrc);
    ASSERT_TRUE(holds_in_order(wait_op_end(r, 1), {"Install operation 1 finished successfully\n"}));
    // The two are activated one after the other.
    c.start("install activate noprompt");
    ASSERT_TRUE(holds_in_order(wait_op_end(r, 2, 2 * e2e::kWaitNs), {"Install operation 2 finished successfully\n"}));
    for (const std::string &n : kNodes)
        for (const std::string &p : {kExtra, kExtrc})
            ASSERT_EQ(r.sim().wait(n, "active-contains=" + p, e2e::kWaitNs), "") << n << " " << p;

    c.start("install commit");
    EXPECT_TRUE(holds_in_order(wait_op_end(r, 3), {"Install operation 3 finished successfully\n"}));
    EXPECT_EQ(profile_rpms(r, "committed"), profile_rpms(r, "active"));
    EXPECT_EQ(profile_rpms(r, "committed").count(kExtra), 1u);
    EXPECT_EQ(r.sim().wait("all", "committed-contains=" + kExtra, e2e::kWaitNs), "");

    // The daemon ends once it sent the nodes SWC_GO (its marker in RP0's
    // root) and is respawned: the deactivation resumes from its checkpoint
    // and still removes the package from every node and from the SDR's
    // profile.
    const size_t mark = r.log_mark();
    swdtest::write_file(r.root(e2e::kRp0) + "/tmp/instmgr_restart_after_msg_swc_go", "");
    const uint32_t starts = r.sim().status()->proc("daemon", e2e::kRp0)->starts;
    c.start("install deactivate pkg 0 " + kExtra);
    ASSERT_EQ(r.sim().wait(e2e::kRp0, "daemon-starts>=" + std::to_string(starts + 1), e2e::kWaitNs), "");
    const std::string log = wait_op_end(r, 4);
    EXPECT_TRUE(holds_in_order(log, {"The software will be deactivated with process restart\n",
                                     "Restart/failover detected, initiating install operation again.\n",
                                     "Install operation 4 finished successfully\n"}))
        << r.daemon_log().substr(mark);
    for (const std::string &n : kNodes)
        EXPECT_TRUE(e2e::eventually([&] { return ldpath(r, n).find(kExtra) == std::string::npos; })) << n;
    EXPECT_EQ(profile_rpms(r, "active").count(kExtra), 0u);

    // extrb, which obsoletes extrc, activated beside it: extrc is superseded,
    // goes from every node, and extrb stays (a client of its own: the one
    // above has releases unread).
    const std::string extrb =
        r.seed_package(e2e::node_package("quilvane-extrb", "1.0", "dependent", {"quilvane-extrc"}));
    ASSERT_FALSE(extrb.empty());
    Client d(r);
    ASSERT_TRUE(d.connected());
    ASSERT_TRUE(succeeded(r, started(d, "install activate pkg 0 " + extrb), {}, 2 * e2e::kWaitNs));
    EXPECT_TRUE(succeeded(r, started(d, "install deactivate superseded"),
                          {"The software will be deactivated with process restart\n"}));
    for (const std::string &n : kNodes)
        EXPECT_TRUE(e2e::eventually([&] {
            const std::string p = ldpath(r, n);
            return p.find(kExtrc) == std::string::npos && p.find(kExtrb) != std::string::npos;
        })) << n
            << ": " << ldpath(r, n);

    // Nothing is superseded any more: the operation ends before it starts,
    // with the text, and frees the daemon for the next one.
    const size_t idle = r.log_mark();
    d.start("install deactivate superseded");
    EXPECT_TRUE(holds(d.until_release(), "No fully superseded package(s) found on the system\n"));
    ASSERT_EQ(r.wait_log({"FSM_OP.system_reload:"}, idle), "");

    // A pattern: the active packages it matches go from every node, also
    // when the primary fails over once every node took SWC_GO: the
    // standby's daemon resumes from its copy of the checkpoint.
    const int id = r.last_op_id() + 1;
    d.start("install deactivate pkg 0 quilvane-extr?-*");
    for (const std::string &n : kNodes)
        ASSERT_TRUE(e2e::eventually([&] {
            return r.agent_log(n).find("message 12 of op " + std::to_string(id) + "\n") != std::string::npos;
        })) << n;
    std::string err;
    ASSERT_TRUE(r.sim().call("failover", &err)) << err;
    const std::string end = "Install operation " + std::to_string(id) + " finished successfully\n";
    EXPECT_TRUE(e2e::eventually([&] { return r.op_log(id, e2e::kRp1).find(end) != std::string::npos; }))
        << r.op_log(id, e2e::kRp1);
    for (const std::string &n : {e2e::kRp1, e2e::kLc0, e2e::kLc1})
        EXPECT_TRUE(e2e::eventually([&] { return ldpath(r, n).find(kExtrb) == std::string::npos; })) << n;
    EXPECT_EQ(profile_rpms(r, "active").count(kExtrb), 0u);
}

} // namespace
