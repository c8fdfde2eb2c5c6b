// Fault rules in their text form, and the agent's state file.
#include "agent_state.hpp"
#include "swd_test_support.h"

#include <gtest/gtest.h>

namespace
{

using namespace swagent;

TEST(AgentFaults, ParseAndPrint)
{
    // One row per rule: the text given to parse_fault and the text print_fault must make of the
    // result. The last five rows must yield no rule: an unknown action, a message that is not a
    // number, a negative count, an unclosed quote and an empty text.
    struct Case {
        const char *in;
        const char *out; // nullptr: refused
    };
    // Printing uses a fixed key order whatever the input order was: msg, op, seq, count and after
    // come before the keys of the action itself. Defaults are written out, so a rule without msg
    // or count prints msg=* count=always.
    const Case cases[] = {
        {"refuse code=0x40101278ca100801 text=\"E:disk error;\" msg=3",
         "refuse msg=3 count=always code=0x40101278ca100801 text=\"E:disk error;\""},
        {"crash point=after-apply msg=12 count=1", "crash msg=12 count=1 point=after-apply"},
        {"delay secs=5 progress=1 msg=* op=7 seq=2 after=1",
         "delay msg=* op=7 seq=2 count=always after=1 secs=5 progress=1"},
        {"restart agent", "restart msg=* count=always agent"},
        {"explode msg=3", nullptr},
        {"refuse msg=three", nullptr},
        {"refuse count=-1", nullptr},
        {"refuse text=\"open", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        std::optional<FaultRule> r = parse_fault(c.in);
        ASSERT_EQ(r.has_value(), c.out != nullptr) << c.in;
        if (r) {
            EXPECT_EQ(print_fault(*r), c.out);
            // Parsing the printed text must give an equal rule, so printing may not lose or alter
            // a field.
            EXPECT_EQ(parse_fault(print_fault(*r)), r);
        }
    }
}

// Skips come first, then the count runs down; a spent rule stays listed.
TEST(AgentFaults, CountAndSkip)
{
    std::vector<FaultRule> rules = {*parse_fault("refuse msg=3 count=2 after=1"), *parse_fault("refuse msg=4")};
    std::vector<size_t> fired;
    bool changed = false;
    // With after=1 and count=2, call 1 is skipped, calls 2 and 3 fire, and calls 4 and 5 find the
    // rule spent, which gives 0, 1, 1, 0, 0.
    for (int i = 0; i < 5; ++i)
        fired.push_back(fire_faults(rules, "refuse", 3, 1, 0, &changed).size());
    EXPECT_EQ(fired, (std::vector<size_t>{0, 1, 1, 0, 0}));
    EXPECT_TRUE(rules[0].spent());
    // The second rule has no count, so it still fires beside the spent one; the next check shows
    // that the action name must match as well as the message.
    EXPECT_EQ(fire_faults(rules, "refuse", 4, 1, 0, &changed).size(), 1u);
    EXPECT_TRUE(fire_faults(rules, "silent", 4, 1, 0, &changed).empty());
}

TEST(AgentState, RoundTripKeepsEveryItem)
{
    swdtest::TempRoot root;
    AgentState s;
    s.committed = "img-1.0-r1:fibd-1.0-r1";
    s.boot = "";
    s.reload_kind = "install";
    s.reload_op = 4;
    s.reload_done_op = 3;
    // The state file is text read line by line, so these values carry characters that could break
    // it: a blank, a percent sign and, in the change's names below, a newline.
    s.service_packs = {{"sp 1", {"a-1-r1", "b%2-r1"}}};
    s.prepared_op = 7;
    s.prepared = {{"fibd-1.1-r1.x86_64.rpm", "abcd"}};
    s.aborted_prepares = {3};
    ChangeRecord c;
    c.op_id = 7;
    c.seq = 1;
    c.restart_type = 1;
    c.names = {"fibd-1.1-r1", "odd name\nwith line"};
    c.phase = Phase::gone;
    c.installed = {"fibd-1.1-r1.x86_64"};
    c.prev_ldpath = "a:b";
    c.new_ldpath = "a:c";
    c.impacted = {{"fibd", 2}, {"fibd-aux", 3}};
    c.restart_agent = true;
    c.steps_done = step_ldpath;
    s.changes = {c};
    // The length is passed because the reply holds a zero byte, at which a plain C string would
    // end.
    s.cache_reply(7, 12, 1, std::string("\x08\x01\x10\x00", 4));
    s.verify_op = 9;
    s.undone_op = 6;
    s.sdr_profile = std::string("\x0a\x00", 2);
    s.profiles_equal = true;
    s.faults = {*parse_fault("refuse text=\"E:x y;\" msg=3 count=1")};
    ASSERT_EQ(save_state(s), 0);
    std::optional<AgentState> back = load_state();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s);

    // A new operation's reply clears the cache of the old one.
    s.cache_reply(8, 3, 0, "x");
    EXPECT_EQ(s.replies.size(), 1u);
    EXPECT_EQ(s.find_reply(7, 12, 1), nullptr);

    root.write("/var/lib/swagent/state", "committed a\nchange.name x\n");
    std::string why;
    EXPECT_FALSE(load_state(&why).has_value());
    // The error names the line it was found on.
    EXPECT_NE(why.find("line 2: change.name without change"), std::string::npos) << why;
}

} // namespace
