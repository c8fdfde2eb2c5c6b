// The start-up registration: once it ran, every call of the lower parts into
// the operations and views has its owner, every operation its row, every
// answer of the administration plane its owner, and the engine its machine. A hook or an operation added without its
// registration fails here rather than on the rare road that calls it.
#include "app/instmgr_register.h"
#include "core/instmgr_hooks.h"
#include "core/instmgr_op_kinds.h"
#include "instmgr_fsm.h"
#include "plane/instmgr_tolv.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
TEST(Register, EveryHookOperationAndTheMachineHaveTheirOwner)
{
    instmgr_register_all();

    using fn = void (*)();
    static_assert(sizeof(instmgr_hooks_t) % sizeof(fn) == 0);
    constexpr size_t n = sizeof(instmgr_hooks_t) / sizeof(fn);
    fn now[n], before[n];
    std::memcpy(now, &instmgr_hooks, sizeof now);
    std::memcpy(before, &instmgr_hooks_unregistered, sizeof before);
    for (size_t i = 0; i < n; ++i)
        EXPECT_NE(now[i], before[i]) << "hook entry " << i << " is not registered";

    for (uint32_t action :
         {INSTMGR_ACT_ADD, INSTMGR_ACT_PREPARE, INSTMGR_ACT_ACTIVATE, INSTMGR_ACT_COMMIT, INSTMGR_ACT_REMOVE,
          INSTMGR_ACT_PREP_CLEAN, INSTMGR_ACT_DEACTIVATE, INSTMGR_ACT_VERIFY, INSTMGR_ACT_EXTRACT}) {
        const instmgr_op_kind *k = instmgr_op_kind_of(action);
        ASSERT_NE(k, nullptr) << action;
        EXPECT_NE(k->first_step, nullptr) << action;
        EXPECT_NE(k->banner, nullptr) << action;
        EXPECT_EQ(k->word == nullptr, k->entry == nullptr) << action;
    }
    // The steps one operation provides to the others: each has its row.
    auto provided = [](auto field) {
        for (uint32_t i = 0; i < instmgr_op_kind_count; ++i)
            if (instmgr_op_kinds[i].*field != nullptr)
                return true;
        return false;
    };
    EXPECT_TRUE(provided(&instmgr_op_kind::swc_end_subop));
    EXPECT_TRUE(provided(&instmgr_op_kind::local_abort_step2));
    EXPECT_TRUE(provided(&instmgr_op_kind::prep_clean_request));
    EXPECT_TRUE(provided(&instmgr_op_kind::cross_vm_prep_clean_request));
    EXPECT_TRUE(provided(&instmgr_op_kind::cross_vm_prep_clean2));
    EXPECT_TRUE(provided(&instmgr_op_kind::delete_replace_commit_marker));
    EXPECT_TRUE(provided(&instmgr_op_kind::delete_rep_commit_remove_marker));
    EXPECT_TRUE(provided(&instmgr_op_kind::trigger_replace_commit));
    EXPECT_TRUE(provided(&instmgr_op_kind::free_beside_record));
    EXPECT_TRUE(provided(&instmgr_op_kind::cut_off_op_done));

    // Every answer of the administration plane has the part that takes it.
#define EXPECT_OWNED(kind, key) EXPECT_NE(instmgr_tolv_replies.kind, nullptr) << #kind " has no owner";
    INSTMGR_TOLV_REPLIES(EXPECT_OWNED)
#undef EXPECT_OWNED
    EXPECT_NE(instmgr_tolv_replies.operation_progress, nullptr);
    EXPECT_NE(instmgr_tolv_replies.repo_inv_show, nullptr);

    // Every resume point a state leaves in the checkpoint has its handler;
    // 0 (none) and the points no state sets are not resumable.
    for (uint32_t point : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15, 16, 17, 18, 19, 20, 21, 22})
        EXPECT_NE(instmgr_resume_point_of(point), nullptr) << "resume point " << point << " is not registered";
    for (uint32_t point : {0, 12, 13, 23})
        EXPECT_EQ(instmgr_resume_point_of(point), nullptr) << point;

    EXPECT_STREQ(instmgr_fsm_state_name(1), "IDLE");
}
} // namespace
