// The SMU list optimisation of a prepare or activate on the daemon's
// library: the administration plane is asked through the node's adminexec
// (the built program) whether one SMU obsoletes the other, and the scripted
// plane answers the command (kind 28) from a table the test sets.
#include "generic/instmgr_entry.h"
#include "install_test_util.h"
#include "instcomm_arch.h"
#include "peers_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace
{

// Runs a table of package lists through instmgr_fsm_optimize_smu_list and checks both the list
// that comes back and the questions it raised. The fixture provisions a node and starts the plane;
// optimised() wraps the C arrays the call works on. Each case first loads the shared answer table,
// then makes the call, then compares only the commands logged since the previous case.
class SmuOptimTest : public peerstest::DaemonTest
{
  protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        swd::NodeRootOptions options;
        options.rpm_database = false;
        swdtest::provision_node(root, {}, "", options);
        start_plane();
    }

    // The list as the optimisation leaves it.
    static std::vector<std::string> optimised(const std::vector<std::string> &in)
    {
        // One spare zeroed slot in each array leaves names null-terminated: three packages take
        // four slots. The strings come from strdup because the list is released with free.
        uint32_t n = static_cast<uint32_t>(in.size());
        auto **names = static_cast<char **>(std::calloc(n + 1, sizeof(char *)));
        auto *repos = static_cast<uint32_t *>(std::calloc(n + 1, sizeof(uint32_t)));
        for (uint32_t i = 0; i < n; ++i)
            names[i] = strdup(in[i].c_str());
        // Arrays and count go in by address, so everything below reads them as the call left them.
        // EXPECT lets the copying and freeing go on after a failure.
        EXPECT_EQ(instmgr_fsm_optimize_smu_list(&names, &repos, &n), 0u);
        std::vector<std::string> out;
        for (uint32_t i = 0; i < n; ++i)
            out.emplace_back(names[i]);
        // This loop stops at the null entry and not at n, so it relies on the list still being
        // null-terminated after the call.
        for (uint32_t i = 0; names[i] != nullptr; ++i)
            std::free(names[i]);
        std::free(names);
        std::free(repos);
        return out;
    }
};

TEST_F(SmuOptimTest, ThePlaneSaysWhichSmuSurvives)
{
    swdtest::ScopedFormat fmt(true);
    const std::string p = instcomm_platform_get_name();
    auto smu = [&](const char *base, int v) {
        return p + "-" + base + "-1.0.0." + std::to_string(v) + "-r1.DFXab12345.x86_64";
    };
    const std::string find = "source /opt/ostrela/tolvaran/bin/swtasks.sh; find_obsolete ";
    // The plane's output for the pair "p q" ("" when not listed); nothing:
    // the plane refuses every command.
    using Outputs = std::map<std::string, std::string>;
    // Static storage lets the callback use these without capturing them; mu guards the table
    // between the callback and the test body.
    static std::mutex mu;
    static std::optional<Outputs> outputs;
    answer_commands([find](const std::string &line) -> peerstest::CommandAnswer {
        std::lock_guard g(mu);
        // A refusal carries an error text, whereas a pair missing from the table gets empty output
        // and no error; the cases tell these apart.
        if (!outputs || line.rfind(find, 0) != 0)
            return {"", "Command not supported: " + line};
        // find_obsolete 'p' 'q'
        std::string pair = line.substr(find.size());
        // Without its quotes, 'a' 'b' becomes a b, the form of the table's keys.
        pair.erase(std::remove(pair.begin(), pair.end(), '\''), pair.end());
        auto it = outputs->find(pair);
        return {it != outputs->end() ? it->second : "", std::nullopt};
    });
    const std::string obsoletes = "Obsoletes the other pkg";
    struct Case {
        const char *name;
        std::vector<std::string> in;
        std::optional<Outputs> outputs;
        std::vector<std::string> out;
        std::vector<std::string> asked; // the pairs the plane was asked about
    };
    const std::string tp = "other-tool-1.0.0.3-r1.DFXab12345.x86_64";
    const std::string hostos = p + "-sysadmin-hostos-1.0.0.3-r1.DFXab12345.x86_64";
    const std::string base = p + "-base-1.0-r1.x86_64";
    const std::string os5_os3 = smu("os", 5) + " " + smu("os", 3);
    // The newer package is named first in each question, whatever the input order. An empty answer
    // keeps both when the older comes first (3, 5) but drops the older when it comes second (5,
    // 3); there, "no" keeps both. Output order counts too: with two packages, os 5 ends up ahead
    // of bgp 3.
    const Case cases[] = {
        {"newer obsoletes older",
         {smu("os", 3), base, smu("os", 5)},
         Outputs{{os5_os3, obsoletes}},
         {base, smu("os", 5)},
         {os5_os3}},
        {"newer does not obsolete", {smu("os", 3), smu("os", 5)}, Outputs{}, {smu("os", 3), smu("os", 5)}, {os5_os3}},
        {"the plane fails the command: both kept",
         {smu("os", 3), smu("os", 5)},
         std::nullopt,
         {smu("os", 3), smu("os", 5)},
         {os5_os3}},
        {"an older dev SMU after the newer one",
         {smu("os", 5), smu("os", 3)},
         Outputs{{os5_os3, "no"}},
         {smu("os", 5), smu("os", 3)},
         {os5_os3}},
        {"an older SMU with an empty answer", {smu("os", 5), smu("os", 3)}, Outputs{}, {smu("os", 5)}, {os5_os3}},
        {"an older SMU that the newer one obsoletes",
         {smu("os", 5), smu("os", 3)},
         Outputs{{os5_os3, obsoletes}},
         {smu("os", 5)},
         {os5_os3}},
        {"two packages with two SMUs each",
         {smu("os", 3), smu("bgp", 3), smu("os", 5), smu("bgp", 5)},
         Outputs{{os5_os3, obsoletes}},
         {smu("os", 5), smu("bgp", 3), smu("bgp", 5)},
         {os5_os3, smu("bgp", 5) + " " + smu("bgp", 3)}},
        {"same twice", {smu("os", 3), smu("os", 3)}, Outputs{}, {smu("os", 3)}, {}},
        {"third-party and hostos never compared", {tp, tp, hostos}, Outputs{}, {tp, tp, hostos}, {}},
    };
    // The command log grows across cases, so seen marks where the current case's commands begin.
    size_t seen = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The lock must be released before optimised() runs, because the callback takes the
            // same mutex to answer.
            std::lock_guard g(mu);
            outputs = c.outputs;
        }
        EXPECT_EQ(optimised(c.in), c.out);
        std::vector<std::string> commands = plane_commands();
        std::vector<std::string> asked;
        for (size_t i = seen; i < commands.size(); ++i)
            asked.push_back(commands[i]);
        seen = commands.size();
        std::vector<std::string> want;
        for (const std::string &pair : c.asked)
            want.push_back(find + "'" + pair.substr(0, pair.find(' ')) + "' '" + pair.substr(pair.find(' ') + 1) + "'");
        // Exact equality also catches repeated or needless questions: an empty asked list means
        // the plane must not be consulted.
        EXPECT_EQ(asked, want);
    }
    // Each command came from adminexec: its pid and name only.
    for (const peerstest::PlaneRequest &r : plane_requests()) {
        EXPECT_EQ(r.kind, 28u);
        EXPECT_EQ(r.claimed_by, "inst_reimage");
    }
}

} // namespace
