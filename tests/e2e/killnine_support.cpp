// What the kill-nine router scenarios share: the router's software as the
// plane records it, an operation run to its end, and the wait for the end of
// an operation a disturbance cut off.
#include "killnine_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>

namespace killnine
{

using e2e::Client;
using e2e::Router;

const std::string kInstdb = "/var/log/install/instdb";

bool full_suite()
{
    const char *v = std::getenv("SWDEPLOY_E2E_FULL_SUITE");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

// A package name less its architecture and ".rpm".
std::string bare(std::string rpm)
{
    for (const char *tail : {".rpm", ".x86_64", ".noarch"})
        if (rpm.size() > std::strlen(tail) && rpm.compare(rpm.size() - std::strlen(tail), std::strlen(tail), tail) == 0)
            rpm.resize(rpm.size() - std::strlen(tail));
    return rpm;
}

std::ostream &operator<<(std::ostream &o, const Sets &s)
{
    return o << "active " << testing::PrintToString(s.active) << ", committed " << testing::PrintToString(s.committed);
}

Sets router_sets(const Router &r)
{
    Sets s;
    std::optional<simcommon::Json> dump = r.plane({{"cmd", "dump"}});
    if (!dump || !(*dump)["ok"].as_bool())
        return s;
    for (auto [which, into] : {std::pair{"active", &s.active}, std::pair{"committed", &s.committed}}) {
        const simcommon::Json &profile = (*dump)["state"]["sdrs"]["default-sdr"][which];
        for (const simcommon::Json &n : profile["image_rpms"].as_array())
            into->insert(bare(n.as_string()));
        for (const simcommon::Json &e : profile["packages"].as_array())
            for (const simcommon::Json &n : e["rpms"].as_array())
                into->insert(bare(n.as_string()));
    }
    return s;
}

// The names of the plane's Zorv repository entries.
std::set<std::string> plane_repo(const Router &r)
{
    std::set<std::string> out;
    std::optional<simcommon::Json> dump = r.plane({{"cmd", "dump"}});
    if (dump && (*dump)["ok"].as_bool())
        for (const simcommon::Json &e : (*dump)["state"]["repository"]["zorv"].as_array())
            out.insert(bare(e["name"].as_string()));
    return out;
}

// Runs one operation to its end through a new client; its console text.
std::string run_op(const Router &r, const std::string &words)
{
    Client c(r);
    if (!c.connected())
        return "";
    c.start(words + " synchronous");
    return c.until_release();
}

bool finished(const std::string &text, int id)
{
    return text.find("Install operation " + std::to_string(id) + " finished successfully\n") != std::string::npos;
}

// Runs one operation that must finish.
void must_finish(const Router &r, const std::string &words)
{
    const int id = r.last_op_id(r.client_rp()) + 1;
    const std::string text = run_op(r, words);
    EXPECT_TRUE(finished(text, id)) << words << ":\n" << text;
}

const std::string &other_rp(const std::string &rp)
{
    return rp == e2e::kRp0 ? e2e::kRp1 : e2e::kRp0;
}

// Waits until operation `id` ended on `rp`: "finished successfully",
// "aborted", or "" when it did not end in time. A failover before the
// operation's first checkpoint leaves the RP that took over nothing to
// resume: no log of it once that RP's daemon is idle ("none").
std::string wait_end(const Router &r, const std::string &rp, int id, bool may_be_unknown)
{
    std::string outcome;
    e2e::eventually(
        [&] {
            std::string text = r.op_log(id, rp);
            // An add's abort ends without the "aborted" line (its handler
            // marks the operation, not the default one).
            if (text.find("Ending operation " + std::to_string(id)) != std::string::npos) {
                outcome = finished(text, id) ? "finished successfully" : "aborted";
                return true;
            }
            if (may_be_unknown && text.empty() && r.last_op_id(rp) < id && e2e::wait_idle(r) &&
                r.op_log(id, rp).empty()) {
                outcome = "none";
                return true;
            }
            return false;
        },
        kResumeNs);
    return outcome;
}

// An optional package of its own, added once: the deactivation and commit
// roads activate and deactivate it.
const std::string kExtra = "quilvane-kxtra-1.0-r701";

void add_extra(Router &r)
{
    const std::string rpm = e2e::node_package("quilvane-kxtra", "1.0");
    ASSERT_FALSE(rpm.empty());
    must_finish(r, "install add source /misc/disk1 " + r.onto_disk(rpm));
}

void activate_extra(Router &r)
{
    must_finish(r, "install prepare pkg 0 " + kExtra);
    must_finish(r, "install activate noprompt");
}

} // namespace killnine
