// The local ISSU steps arm a 3600-s timer for the agents' answers: its
// expiry, like an abort, must lead each into its operation's abort state,
// or silent agents would hold the operation for ever.
#include "fsm_table.h"
#include "instmgr_fsm_gen.h"

#include <gtest/gtest.h>

namespace
{
uint32_t target_of(uint32_t state, uint32_t event)
{
    const fsm_machine_table &t = instmgr_fsm_table;
    int16_t row = t.pair_rows[state * (t.event_count + 2) + event];
    return row < 0 ? 0 : t.steps[t.rows[row].nonzero].target;
}
} // namespace

TEST(IssuRows, LocalIssuStatesLeaveOnTimeOutAndAbort)
{
    struct Case {
        uint32_t state, event, target;
    };
    const Case cases[] = {
        {PREP_ISSU_LOCAL, EV_INST_TIMEOUT, PREP_ABORT},
        {PREP_ISSU_LOCAL, EV_INST_ABORT, PREP_ABORT},
        {SWC_ISSU_LOCAL, EV_INST_TIMEOUT, SWC_ABORT},
        {SWC_ISSU_LOCAL, EV_INST_ABORT, SWC_ABORT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(instmgr_fsm_state_name(c.state));
        EXPECT_EQ(target_of(c.state, c.event), c.target) << instmgr_fsm_event_name(c.event);
    }
}
