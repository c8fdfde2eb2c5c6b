// A remove or commit cut off once it sent the plane its request, by a kill
// of the primary's daemon, a failover, two failovers with the old primary's
// return between them, or a reload of the whole system: the operator is told
// what the plane did.
#include "e2e_router.hpp"
#include "killnine_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

using e2e::Router;
using namespace killnine;

// An operation cut off once it sent the plane its request: the plane's
// answer held back (the work itself done at once), not held, or the request
// dropped (the plane never did the work), then the primary's daemon killed
// (started again on the same RP), a failover, two failovers with the old
// primary's return between them, or a reload of the whole system. The
// operator's swctl is told what happened: the operation finished (exit 0)
// and its work is done, or it aborted (exit 40) and the router is as it was.
// One router per test, a row per operation and disturbance.
struct CutCase {
    const char *name;
    // Run before the operation; its words.
    std::function<std::string(Router &)> setup;
    const char *plane_kind; // the request held back or dropped, or none
    const char *asked;      // the operation log's line once the plane has the request
    // What the router holds once the operation ended `finished` after `d`.
    std::function<void(Router &, bool finished, Disturb d)> check;
    // The plane drops the request: it never does the work nor answers.
    bool dropped = false;
};

// The add ids the RP's install database still holds that name `pkg`.
std::vector<std::string> add_ids_naming(const Router &r, const std::string &rp, const std::string &pkg)
{
    std::vector<std::string> out;
    const std::string dir = r.root(rp) + kInstdb + "/add_ids";
    for (int id = 1; id <= r.last_op_id(r.client_rp()); ++id) {
        const std::string path = dir + "/add_id." + std::to_string(id);
        if (access(path.c_str(), F_OK) == 0 && swdtest::read_file(path).find(pkg) != std::string::npos)
            out.push_back(path);
    }
    return out;
}

// Removes of packages each row adds: gone from the repository and no add
// id naming them on either RP when the remove finished; all of them still
// in the repository when it aborted.
// With `inactive`, the remove of every inactive package of the Zorv VM
// (those the row adds are the only ones).
CutCase remove_case(const char *name, std::vector<std::string> stems, const char *held, bool inactive = false)
{
    auto names = std::make_shared<std::vector<std::string>>();
    return {name,
            [stems, names, inactive](Router &r) {
                names->clear();
                std::string words = "install remove pkg";
                for (const std::string &stem : stems) {
                    const std::string file = r.onto_disk(r.build_package(stem));
                    must_finish(r, "install add source /misc/disk1 " + file);
                    names->push_back(file.substr(0, file.size() - 4));
                    words += " " + names->back();
                }
                return inactive ? std::string("install remove inactive") : words;
            },
            held, "Sysadmin: Install remove for operation",
            [names](Router &r, bool finished, Disturb) {
                for (const std::string &n : *names) {
                    EXPECT_EQ(plane_repo(r).count(bare(n)), finished ? 0u : 1u) << n;
                    for (const std::string &rp : {e2e::kRp0, e2e::kRp1}) {
                        if (finished) {
                            EXPECT_TRUE(e2e::eventually([&] { return add_ids_naming(r, rp, n).empty(); }))
                                << rp << " still names " << n << ": "
                                << testing::PrintToString(add_ids_naming(r, rp, n));
                        }
                    }
                }
            }};
}

// A commit of an activation each row makes (the extra package activated,
// or deactivated again): the committed software is the active one when the
// commit finished, the one before when it aborted; a reload of the whole
// system then makes the committed software the active one.
CutCase commit_case(const char *name, const char *held, bool dropped = false)
{
    auto before = std::make_shared<Sets>();
    CutCase c{name,
              [before](Router &r) {
                  if (router_sets(r).active.count(kExtra) != 0)
                      must_finish(r, "install deactivate pkg 0 " + kExtra + " noprompt");
                  else
                      activate_extra(r);
                  *before = router_sets(r);
                  return std::string("install commit");
              },
              held, "Sysadmin: Install commit for operation",
              [before](Router &r, bool finished, Disturb d) {
                  Sets want = *before;
                  if (finished)
                      want.committed = want.active;
                  if (d == Disturb::system_reload)
                      want.active = want.committed;
                  EXPECT_EQ(router_sets(r), want);
                  if (!finished)
                      must_finish(r, "install commit");
              }};
    c.dropped = dropped;
    return c;
}

// Whether the plane's journal holds a request `kind` of operation `id`.
bool plane_got(const Router &r, const std::string &kind, int id)
{
    std::optional<simcommon::Json> j = r.plane({{"cmd", "journal"}});
    if (j && (*j)["ok"].as_bool())
        for (const simcommon::Json &e : (*j)["entries"].as_array())
            if (e["name"].as_string() == kind && e["fields"]["op_id"].as_int() == id)
                return true;
    return false;
}

const char *disturb_name(Disturb d)
{
    switch (d) {
    case Disturb::kill:
        return "kill";
    case Disturb::failover:
        return "failover";
    case Disturb::failover_twice:
        return "two failovers, the old primary back between them";
    case Disturb::system_reload:
        break;
    }
    return "system reload";
}

// Fails the router over and waits until `to` leads.
void fail_over_to(Router &r, const std::string &to)
{
    std::string err;
    std::optional<std::string> answer = r.sim().call("failover", &err);
    ASSERT_TRUE(answer) << err;
    ASSERT_EQ(answer->rfind("ok", 0), 0u) << *answer;
    ASSERT_EQ(r.sim().wait(to, "lead", kResumeNs), "");
    r.use_rp(to);
}

// Brings the route processor back after a failover, as a standby caught up
// with the primary.
void bring_back(Router &r, const std::string &rp)
{
    std::string err;
    ASSERT_TRUE(r.sim().call("node " + rp + " up", &err)) << err;
    ASSERT_EQ(r.sim().wait(rp, "synced", kResumeNs), "");
}

using CutRows = std::vector<std::pair<Disturb, CutCase>>;

CutRows rows_of(Disturb d, const std::vector<CutCase> &cases)
{
    CutRows rows;
    for (const CutCase &c : cases)
        rows.emplace_back(d, c);
    return rows;
}

void run_cut_cases(uint32_t router, const CutRows &rows)
{
    Router r(router, 5, e2e::with_fibd);
    ASSERT_NO_FATAL_FAILURE(r.up());
    ASSERT_NO_FATAL_FAILURE(add_extra(r));
    for (const auto &[d, c] : rows) {
        SCOPED_TRACE(std::string(c.name) + ", " + disturb_name(d));
        const std::string words = c.setup(r);
        const std::string rp = r.client_rp(), other = other_rp(rp);
        if (c.plane_kind != nullptr) {
            ASSERT_TRUE(r.plane({{"cmd", "fault"},
                                 {"kind", c.plane_kind},
                                 {"action", c.dropped ? "drop" : "delay"},
                                 {"delay_ms", 8000}}));
        }
        const int id = r.last_op_id(rp) + 1;
        std::future<e2e::Output> swctl =
            std::async(std::launch::async, [&r, words] { return e2e::simctl_swctl(r, words + " synchronous"); });
        // The plane tells the operation's log of the request as it takes it
        // up (the daemon's own log may turn over meanwhile); a dropped one
        // shows in the plane's journal only.
        const std::string asked = std::string(c.asked) + " " + std::to_string(id) + "\n";
        if (!e2e::eventually([&] {
                return c.dropped ? plane_got(r, c.plane_kind, id) : r.op_log(id, rp).find(asked) != std::string::npos;
            })) {
            const bool ended = swctl.wait_for(std::chrono::nanoseconds(e2e::kWaitNs)) == std::future_status::ready;
            FAIL() << "the plane did not get the request of operation " << id << ":\n"
                   << r.op_log(id, rp) << "\nswctl " << (ended ? swctl.get().out : std::string("still waits"));
        }
        std::string err;
        std::string end_rp = rp;
        if (d == Disturb::system_reload) {
            ASSERT_EQ(r.sim().reload_committed(), "");
            ASSERT_EQ(r.sim().wait("all", "up", e2e::kWaitNs), "");
        } else if (d == Disturb::kill) {
            std::optional<std::string> answer = r.sim().call("daemon " + rp + " kill -9", &err);
            ASSERT_TRUE(answer) << err;
            ASSERT_EQ(answer->rfind("ok", 0), 0u) << *answer;
        } else {
            ASSERT_NO_FATAL_FAILURE(fail_over_to(r, other));
            end_rp = other;
            if (d == Disturb::failover_twice) {
                // The operation goes back to the RP it began on, whose
                // own copy of its checkpoint the primary's file list
                // confirmed; the plane may still hold its answer.
                ASSERT_NO_FATAL_FAILURE(bring_back(r, rp));
                ASSERT_NO_FATAL_FAILURE(fail_over_to(r, rp));
                end_rp = rp;
            }
        }
        ASSERT_EQ(swctl.wait_for(std::chrono::nanoseconds(kResumeNs)), std::future_status::ready);
        const e2e::Output o = swctl.get();
        const std::string outcome = wait_end(r, end_rp, id, false);
        ASSERT_FALSE(outcome.empty()) << r.op_log(id, end_rp);
        const bool done = outcome == "finished successfully";
        std::printf("[ cut %s, %s ] operation %d %s\n", c.name, disturb_name(d), id, outcome.c_str());
        std::fflush(stdout);
        EXPECT_EQ(o.status, done ? 0 : 40) << o.out;
        EXPECT_NE(
            o.out.find("Install operation " + std::to_string(id) + (done ? " finished successfully" : " aborted")),
            std::string::npos)
            << o.out;
        if (d == Disturb::failover || d == Disturb::failover_twice) {
            ASSERT_NO_FATAL_FAILURE(bring_back(r, end_rp == rp ? other : rp));
        }
        c.check(r, done, d);
        if (testing::Test::HasFailure())
            std::printf("%s\n", r.op_log(id, end_rp).c_str());
    }
    must_finish(r, "install add source /misc/disk1 " + r.onto_disk(r.build_package("zorv-after")));
}

// Every row after a kill; after a failover (a return of the old primary
// to wait for each time) the rows whose request the plane holds back, and
// the others with SWDEPLOY_E2E_FULL_SUITE=1.
std::vector<CutCase> cut_cases(bool all)
{
    std::vector<CutCase> cases = {
        remove_case("remove, the plane's answer held", {"zorv-rm-late"}, "sdr_install_remove"),
        commit_case("commit, the plane's answer held", "sdr_install_commit")};
    if (all) {
        cases.push_back(remove_case("remove of two, the plane's answer held", {"zorv-rm-two-a", "zorv-rm-two-b"},
                                    "sdr_install_remove"));
        cases.push_back(remove_case("remove, the plane's answer at once", {"zorv-rm-quick"}, nullptr));
        cases.push_back(remove_case("remove of the inactive packages, the plane's answer held", {"zorv-rm-inact"},
                                    "sdr_install_remove", true));
    }
    return cases;
}

TEST(KillNineE2E, CutOffOnceThePlaneWasAsked)
{
    run_cut_cases(71, rows_of(Disturb::kill, cut_cases(true)));
}

// After a reload of the whole system the committed software is the active
// one: a commit the plane had not done before it would commit that, not
// the software the operator had active.
TEST(KillNineE2E, SystemReloadOnceThePlaneWasAsked)
{
    CutRows rows = rows_of(Disturb::system_reload, cut_cases(full_suite()));
    rows.emplace_back(Disturb::system_reload,
                      commit_case("commit, the plane's request lost", "sdr_install_commit", true));
    run_cut_cases(77, rows);
}

TEST(KillNineE2E, FailoverOnceThePlaneWasAsked)
{
    CutRows rows = rows_of(Disturb::failover, cut_cases(full_suite()));
    for (auto &row : rows_of(Disturb::failover_twice, cut_cases(false)))
        rows.push_back(row);
    run_cut_cases(75, rows);
}

} // namespace
