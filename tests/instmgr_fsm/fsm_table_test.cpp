// The generated machine called directly: the whole (state, event) table, the
// order of steps inside a transition, guards, "any other event" rows, the
// initialiser and the name tables.
#include "fsm_recorder.h"
#include "fsm_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace
{

// The handlers are called straight on the test's thread, with no loop and no FIFO set attached, so
// results can be read as soon as a call returns.
class FsmTable : public ::testing::Test
{
  protected:
    void SetUp() override { fsmrec::reset(); }
    void TearDown() override { fsmrec::reset(); }
    instmgr_fsm_instance_t m{};
};

// Names as the recorder stores them, without the instmgr_fsm_ prefix. The list includes time-out
// actions whose answer picks the next state.
const std::set<std::string> guards = {"add_is_no_optim",   "is_crvm_op",     "has_zorv_pkgs",  "is_crvm_deact",
                                      "swc_local_timeout", "swc_go_timeout", "swc_end_timeout"};

// Tries 83 states with 62 events, 5146 pairs in all, and checks that each is either taken in full
// or refused without a trace. The totals at the end pin the size of the table, so adding or
// removing a row means changing them.
TEST_F(FsmTable, EveryStateAndEventPair)
{
    int taken = 0, guarded = 0;
    std::set<uint32_t> idle_takes;
    for (uint32_t s = 1; s <= 83; ++s) {
        for (uint32_t e = 1; e <= 62; ++e) {
            // Clears the calls of the previous pair. No guard answer is set either, so guarded
            // rows take their zero branch throughout.
            fsmrec::reset();
            m.current_state = s;
            int32_t rc = instmgr_fsm_on_event[e](&m);
            std::vector<fsmrec::Call> calls = fsmrec::calls();
            if (rc == 0) {
                ++taken;
                ASSERT_FALSE(calls.empty()) << s << "/" << e;
                // A guard is called before the hook, so looking at the first call is enough. This
                // counts pairs, not names, which is why seven guards can give 11.
                guarded += guards.count(calls.front().text) ? 1 : 0;
                if (s == IDLE)
                    idle_takes.insert(e);
                // Every call of the transition sees the source state; the
                // entry hook runs at least once.
                bool entered = false;
                for (const fsmrec::Call &c : calls) {
                    // The new state is stored after the last step, even when one event passes
                    // through several states. From ADD_SUCCESS, for example, the calls for
                    // SUCCESS, DONE and IDLE all still see ADD_SUCCESS.
                    EXPECT_EQ(c.current, s) << c.text;
                    entered |= c.text.rfind("enter ", 0) == 0;
                }
                EXPECT_TRUE(entered) << s << "/" << e;
            } else {
                // A valid state without a row for the event answers -1, unlike the -2 for a bad
                // state and -4 for a null machine below.
                ASSERT_EQ(rc, -1) << s << "/" << e;
                EXPECT_TRUE(calls.empty()) << s << "/" << e;
                EXPECT_EQ(m.current_state, s);
            }
        }
    }
    // Rows taken with any guard at 0; a guarded pair counts once, whichever branch it would take.
    EXPECT_EQ(taken, 417);
    EXPECT_EQ(guarded, 11);
    std::set<uint32_t> idle_expected = {EV_INST_CHECK_TOLVARAN_OP, EV_INST_ABORT, EV_INST_SWC_ISSU_V2,
                                        EV_INST_ABORT_VERIFY};
    // Events 40 to 53 are all accepted in IDLE, besides the four named above.
    for (uint32_t e = 40; e <= 53; ++e)
        idle_expected.insert(e);
    EXPECT_EQ(idle_takes, idle_expected);

    // 0 and 84 lie just outside the valid states 1 to 83, and 1000 is far outside.
    for (uint32_t s : {0u, 84u, 1000u}) {
        m.current_state = s;
        for (uint32_t e = 1; e <= 62; ++e)
            EXPECT_EQ(instmgr_fsm_on_event[e](&m), -2) << s << "/" << e;
    }
    for (uint32_t e = 1; e <= 62; ++e)
        EXPECT_EQ(instmgr_fsm_on_event[e](nullptr), -4);
    // The last reset was for state 83 with event 62, so this also relies on that pair being
    // refused.
    EXPECT_TRUE(fsmrec::calls().empty());
}

// Guard answers use the full function name, as set_guard() expects, while `calls` lists the
// shortened texts the recorder produces.
struct StepCase {
    const char *what;
    uint32_t state;
    int32_t (*on)(instmgr_fsm_instance_t *);
    std::vector<std::pair<std::string, int>> guard_answers;
    std::vector<std::string> calls;
    uint32_t final_state;
};

TEST_F(FsmTable, StepsOfOneTransition)
{
    // Each list gives the exact order of one event's steps: a guard or time-out action first, then
    // the entry hook, then the entry action, with the last two repeated for each state passed. A
    // time-out in DISK_SPACE_PRECHECK, for instance, gives its time-out action, "enter 5 ABORT"
    // and op_abort. A state without an entry action, such as ADD_ABORT, shows up as its hook line
    // alone.
    const std::vector<StepCase> cases = {
        {"success runs through DONE to IDLE",
         ADD_SUCCESS,
         instmgr_fsm_on_ev_inst_state_success,
         {},
         {"enter 38 SUCCESS", "op_success", "enter 225 DONE", "op_done", "enter 227 IDLE"},
         IDLE},
        {"an add abort passes ADD_ABORT, which has no entry action",
         ADD_DOWNLOAD,
         instmgr_fsm_on_ev_inst_abort,
         {},
         {"enter 25 ADD_ABORT", "enter 41 ABORT", "op_abort"},
         ABORT},
        {"the time-out action runs before the hook",
         DISK_SPACE_PRECHECK,
         instmgr_fsm_on_ev_inst_timeout,
         {},
         {"disk_space_precheck_timeout", "enter 5 ABORT", "op_abort"},
         ABORT},
        {"a prepare-local abort chains through PREP_ABORT",
         PREP_LOCAL,
         instmgr_fsm_on_ev_inst_abort,
         {},
         {"enter 86 PREP_LOCAL_ABORT", "prep_local_abort", "enter 77 PREP_ABORT", "prep_abort", "enter 79 ABORT",
          "op_abort"},
         ABORT},
        {"an abort of the deactivate's reload prompt goes to SWC_ABORT",
         DEACT_RELOAD_PROMPT,
         instmgr_fsm_on_ev_inst_abort,
         {},
         {"enter 256 SWC_ABORT", "swc_abort"},
         SWC_ABORT},
        {"guard non-zero",
         ADD_VALIDATE,
         instmgr_fsm_on_ev_inst_state_success,
         {{"instmgr_fsm_add_is_no_optim", 1}},
         {"add_is_no_optim", "enter 27 ADD_DEPOSIT", "add_deposit"},
         ADD_DEPOSIT},
        {"guard zero",
         ADD_VALIDATE,
         instmgr_fsm_on_ev_inst_state_success,
         {},
         {"add_is_no_optim", "enter 28 ADD_SUCCESS", "add_success"},
         ADD_SUCCESS},
        {"any other event in SWC_GO",
         SWC_GO,
         instmgr_fsm_on_ev_inst_knock_or_add_sp,
         {},
         {"enter 161 SWC_END", "swc_end"},
         SWC_END},
        {"SWC_GO time-out, no node answered",
         SWC_GO,
         instmgr_fsm_on_ev_inst_timeout,
         {{"instmgr_fsm_swc_go_timeout", 1}},
         {"swc_go_timeout", "enter 160 SWC_ABORT", "swc_abort"},
         SWC_ABORT},
        {"SWC_GO time-out, some nodes answered",
         SWC_GO,
         instmgr_fsm_on_ev_inst_timeout,
         {},
         {"swc_go_timeout", "enter 161 SWC_END", "swc_end"},
         SWC_END},
        {"the row with transition 0",
         PREP_PKG_INFO,
         instmgr_fsm_on_ev_inst_knock_or_add_sp,
         {},
         {"enter 0 KNOCK_OR_ADD_SP", "knock_or_add_sp_to_swp"},
         KNOCK_OR_ADD_SP},
        {"a declined reload goes straight to IDLE",
         ACT_RELOAD_PROMPT,
         instmgr_fsm_on_ev_inst_act_reload_no,
         {},
         {"enter 107 IDLE"},
         IDLE},
        {"a remove's precheck success arms the remove's abort, then the nodes' self test",
         REMOVE_PRECHECK,
         instmgr_fsm_on_ev_inst_state_success,
         {},
         {"remove_self_test_begin", "enter 179 PRE_OP_CHECK_AGENTS_STATUS", "pre_op_check_self_check_status"},
         PRE_OP_CHECK_AGENTS_STATUS},
        {"a remove's passing self test goes on to REMOVE",
         PRE_OP_CHECK_AGENTS_STATUS,
         instmgr_fsm_on_ev_inst_remove_self_test_passed,
         {},
         {"enter 260 REMOVE", "remove"},
         REMOVE},
        {"the deactivate reload refusal runs its action",
         DEACT_RELOAD_PROMPT,
         instmgr_fsm_on_ev_inst_act_reload_no,
         {},
         {"deact_reload_no", "enter 130 IDLE"},
         IDLE},
    };
    for (const StepCase &c : cases) {
        SCOPED_TRACE(c.what);
        fsmrec::reset();
        // Must follow the reset, which clears all answers. Guards not listed in a case answer 0.
        for (const auto &[name, answer] : c.guard_answers)
            fsmrec::set_guard(name, answer);
        m.current_state = c.state;
        EXPECT_EQ(c.on(&m), 0);
        EXPECT_EQ(fsmrec::texts(), c.calls);
        for (const fsmrec::Call &call : fsmrec::calls()) {
            EXPECT_EQ(call.current, c.state) << call.text;
            // Shows that the recorder worked its way back from the context pointer to the right
            // instance.
            EXPECT_EQ(call.machine, &m);
        }
        EXPECT_EQ(m.current_state, c.final_state);
    }

    // ABORT takes no second abort.
    fsmrec::reset();
    m.current_state = ABORT;
    // The refusal matters because ABORT's entry action would otherwise run a second time.
    EXPECT_EQ(instmgr_fsm_on_ev_inst_abort(&m), -1);
    EXPECT_TRUE(fsmrec::calls().empty());
    EXPECT_EQ(m.current_state, static_cast<uint32_t>(ABORT));
}

TEST_F(FsmTable, MachineInit)
{
    int marker = 0;
    // Fills the fields with recognisable values, to tell what a refused init leaves alone and what
    // a successful one clears.
    m.user_ctx = &marker;
    m.current_state = SWC_GO;
    m.user_data = 7;
    // 2 is within the valid range of states, so being a state is not enough to be accepted as the
    // initial one.
    for (uint32_t other : {0u, 2u, 84u})
        EXPECT_EQ(instmgr_fsm_machine_init(&m, other), -2) << other;
    EXPECT_EQ(m.current_state, static_cast<uint32_t>(SWC_GO));
    EXPECT_TRUE(fsmrec::calls().empty());

    // Not a real set, just a non-null pointer that shows init clearing the field. A machine must
    // therefore be attached again after each init.
    m.fifo_set = reinterpret_cast<fsa_schedulable_set_t *>(&marker);
    ASSERT_EQ(instmgr_fsm_machine_init(&m, IDLE), 0);
    // Init reports its entry into IDLE through the hook, with transition 0, and runs no other
    // action.
    EXPECT_EQ(fsmrec::texts(), std::vector<std::string>{"enter 0 IDLE"});
    EXPECT_EQ(m.current_state, static_cast<uint32_t>(IDLE));
    EXPECT_EQ(m.fifo_set, nullptr);
    EXPECT_EQ(m.user_data, 0u);
    // The context belongs to the caller and survives init, unlike user_data and fifo_set.
    EXPECT_EQ(m.user_ctx, &marker);
    uint32_t first = m.instance_id;
    ASSERT_EQ(instmgr_fsm_machine_init(&m, IDLE), 0);
    // Each successful init takes a new id, even on the same instance.
    EXPECT_NE(m.instance_id, first);
    instmgr_fsm_set_user_data(&m, 0x1234);
    EXPECT_EQ(m.user_data, 0x1234u);
}

TEST(FsmNames, Tables)
{
    fsmrec::reset(); // the names come from the machine the engine was given
    EXPECT_STREQ(instmgr_fsm_transition_name(0), "instmgr_fsm_transition___none");
    EXPECT_STREQ(instmgr_fsm_transition_name(8), "t_restart_abort");
    EXPECT_STREQ(instmgr_fsm_transition_name(161), "t_swc_go_success_but_somenodes_timeout");
    EXPECT_STREQ(instmgr_fsm_transition_name(245), "tc7");
    EXPECT_STREQ(instmgr_fsm_transition_name(251), "t_sp_op_done");
    EXPECT_STREQ(instmgr_fsm_transition_name(255), "t_prep_clean_success_timeout");
    EXPECT_STREQ(instmgr_fsm_transition_name(256), "t_deact_reload_prompt_abort");
    EXPECT_STREQ(instmgr_fsm_transition_name(257), "t_prep_issu_local_timeout");
    EXPECT_STREQ(instmgr_fsm_transition_name(259), "t_swc_issu_local_timeout");
    EXPECT_STREQ(instmgr_fsm_transition_name(260), "t_remove_self_test_passed");
    EXPECT_STREQ(instmgr_fsm_transition_name(261), "t_remove_resume");
    EXPECT_STREQ(instmgr_fsm_transition_name(263), "t_commit_lcp_resume");
    EXPECT_STREQ(instmgr_fsm_transition_name(264), "instmgr_fsm_transition___last");
    std::set<std::string> names;
    // Includes both end markers, 0 and 264, so the set must hold 265 different names; two
    // transitions sharing a name would make it smaller.
    for (uint32_t t = 0; t <= 264; ++t) {
        ASSERT_NE(instmgr_fsm_transition_name(t), nullptr) << t;
        names.insert(instmgr_fsm_transition_name(t));
        // Transitions carry no description, but the lookup still gives an empty string and not
        // null.
        EXPECT_STREQ(instmgr_fsm_transition_description(t), "") << t;
    }
    EXPECT_EQ(names.size(), 265u);

    EXPECT_STREQ(instmgr_fsm_state_description(5), "Install operation aborted");
    // The trailing space is part of the text and has to match.
    EXPECT_STREQ(instmgr_fsm_state_description(67), "Install tolvaran prepare clean ");
    EXPECT_STREQ(instmgr_fsm_state_name(0), "instmgr_fsm_state___none");
    EXPECT_STREQ(instmgr_fsm_state_name(47), "SWC_GO");
    // 84 is the end marker, the same value the handlers refuse with -2 as a state.
    EXPECT_STREQ(instmgr_fsm_state_name(84), "instmgr_fsm_state___last");
    EXPECT_STREQ(instmgr_fsm_event_name(0), "instmgr_fsm_event___none");
    EXPECT_STREQ(instmgr_fsm_event_name(5), "EV_INST_TIMEOUT");
    EXPECT_STREQ(instmgr_fsm_event_name(62), "EV_INST_REMOVE_SELF_TEST_PASSED");
    // Events 63 to 65 have names too, although the sweep over the handlers stops at 62.
    EXPECT_STREQ(instmgr_fsm_event_name(63), "EV_INST_RESUME_REMOVE");
    EXPECT_STREQ(instmgr_fsm_event_name(65), "EV_INST_RESUME_COMMIT_LCP");
    EXPECT_STREQ(instmgr_fsm_event_name(66), "instmgr_fsm_event___last");
    EXPECT_STREQ(instmgr_fsm_event_description(47), "Resume from PREP__CLEAN_ISSU state");
}

} // namespace
