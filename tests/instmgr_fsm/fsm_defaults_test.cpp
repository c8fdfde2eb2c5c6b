// Without the owners' definitions, the machine runs on the generated weak
// defaults: each logs "<name> not built" and every guard answers 0.
#include "instmgr_fsm.h"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

class FsmDefaults : public swdtest::RootedTest
{
  protected:
    std::string log() { return root.read("/var/log/install/" + std::string(program_invocation_short_name) + ".log"); }
};

TEST_F(FsmDefaults, NotBuiltActionsLogAndGuardsAnswerZero)
{
    instmgr_fsm_use_machine(&instmgr_fsm_table);
    instmgr_fsm_instance_t m{};
    ASSERT_EQ(instmgr_fsm_machine_init(&m, IDLE), 0);
    m.current_state = ADD_VALIDATE;
    ASSERT_EQ(instmgr_fsm_on_ev_inst_state_success(&m), 0);
    EXPECT_EQ(m.current_state, static_cast<uint32_t>(ADD_SUCCESS)); // the guard's 0 picks the optimised road
    std::string text = log();
    for (const char *line : {"instmgr_fsm_enter_state not built\n", "instmgr_fsm_add_is_no_optim not built\n",
                             "instmgr_fsm_add_success not built\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(text.find("instmgr_fsm_add_deposit not built"), std::string::npos);
}

} // namespace
