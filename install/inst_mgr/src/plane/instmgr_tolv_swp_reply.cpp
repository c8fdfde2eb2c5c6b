// The administration plane's software-profile answers: the profile reply
// (stored at connect time, handed to the waiting operation otherwise), the
// storing of one profile in gl, and the master-profile update a verify asks
// for before it starts.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_op_kinds.h"
#include "generic/instmgr_entry.h"
#include "generic/instmgr_fsm_generic.h"
#include "plane/instmgr_replies.h"

#include "instcomm_swprofile.h"
#include "swd/cptr.hpp"

#include <cstdlib>

namespace
{
// Only the first element of the presence array is looked at, so a profile whose first element is
// zero counts as empty.
bool has_data(const wirec_inst_sw_profile_sdr_ext &p)
{
    return p.present[0] != 0;
}

// Replaces a stored profile by a copy of `from`.
void store_profile(wirec_inst_sw_profile_sdr_ext &to, const wirec_inst_sw_profile_sdr_ext &from)
{
    // The lock spans the free, the reset and the copy, so code that takes the same lock cannot
    // meet a half-replaced profile. `from` must not be the stored record itself, since that record
    // is freed before the copy is made.
    pthread_mutex_lock(&instmgr_sw_profile_lock);
    wirec_inst_sw_profile_sdr_ext_free_ext(&to, wirec_plain_free, nullptr, 0);
    to = wirec_inst_sw_profile_sdr_ext{};
    if (wirec_inst_sw_profile_sdr_ext_duplicate(&to, &from, wirec_plain_alloc, nullptr) != 0) {
        // A failed copy may leave some members allocated. They are freed and the record zeroed, so
        // the slot ends up empty and the earlier profile is gone.
        wirec_inst_sw_profile_sdr_ext_free_ext(&to, wirec_plain_free, nullptr, 0);
        to = wirec_inst_sw_profile_sdr_ext{};
    }
    pthread_mutex_unlock(&instmgr_sw_profile_lock);
}

// The profile as text for the log, or null.
swd::c_ptr<char> profile_text(const wirec_inst_sw_profile_sdr_ext &p)
{
    char *out = nullptr;
    char *err = nullptr;
    uint64_t rc = instcomm_get_swprofile_sdr_str(&p, &out, 0, &err);
    // Both texts start null and free() accepts null, so the error text is released whatever the
    // call returned, and a partly built text is released on failure.
    std::free(err);
    if (rc != 0) {
        std::free(out);
        return nullptr;
    }
    return swd::c_ptr<char>(out);
}

// The running step's action, or 0 once the index has left the table: INSTMGR_ACTION_MAX - 1 still
// reads the last slot, INSTMGR_ACTION_MAX gives 0 without touching the array.
uint32_t step_action(const instmgr_fsm_operation *op)
{
    uint32_t i = op->fsm_op.action_index;
    return i < INSTMGR_ACTION_MAX ? op->fsm_input.action[i] : 0;
}

// A reply without the flag leaves the earlier value in gl untouched, so absent is not the same as
// unequal.
void store_equal_flag(uint32_t has, uint32_t value)
{
    if (has == 0)
        return;
    gl.act_comm_swp_equal = value;
    INSTMGR_LOG("is act and comm swp equal : %d \n", gl.act_comm_swp_equal);
}
} // namespace

// Checks a reply and stores one half of it: the committed profile when `which` is 1, the active
// one for any other value. Each early return comes before the store, so a rejected reply leaves
// the held profile as it was.
extern "C" void instmgr_init_sw_profile_from_cb(const wirec_tolv_sdr_get_sw_profile_reply *reply, uint32_t flags,
                                                uint32_t which, uint32_t error)
{
    const char *fn = "instmgr_init_sw_profile_from_cb";
    if (reply == nullptr)
        return;
    const char *errmsg = WIREC_HAS(reply, 2) && reply->errmsg != nullptr ? reply->errmsg : nullptr;
    INSTMGR_LOG("Rxd sdr sw_profile, errno=%d, errmsg=%s\n", static_cast<int>(reply->err_no),
                errmsg != nullptr ? errmsg : "<EMPTY>");
    if (error != 0) {
        INSTMGR_LOG("%s received CAPI error code:%d\n", fn, static_cast<int>(error));
        return;
    }
    if ((flags & 1u) == 0) {
        INSTMGR_LOG("%s received unexpected  CAPI flags:%x\n", fn, flags);
        return;
    }
    if (reply->err_no != 0) {
        INSTMGR_LOG("ERROR: %s failed to get sdr sw_profile information\n", fn);
        return;
    }
    if (errmsg != nullptr) {
        INSTMGR_LOG("ERROR: %s failed to get sdr sw_profile information. errmsg = %s\n", fn, errmsg);
        return;
    }
    // Both halves must carry data, whichever one is being stored.
    if (!WIREC_HAS(reply, 3) || !has_data(reply->active)) {
        INSTMGR_LOG("SDR profile is empty\n");
        return;
    }
    if (!WIREC_HAS(reply, 4) || !has_data(reply->committed)) {
        INSTMGR_LOG("SDR committed profile is empty\n");
        return;
    }
    const wirec_inst_sw_profile_sdr_ext &chosen = which == 1 ? reply->committed : reply->active;
    // The text is needed for the log, but it also acts as a gate: a profile that cannot be
    // rendered is not stored.
    swd::c_ptr<char> text = profile_text(chosen);
    if (!text) {
        INSTMGR_LOG("Failed to get SW profile str from received msg");
        return;
    }
    INSTMGR_LOG("DEBUG Zorv SW profile: %s\n", text.get());
    // This comes before the alarm test because that test reads gl, not the reply; if the reply
    // lacks the flag, the value left by an earlier reply decides.
    store_equal_flag(WIREC_HAS(reply, 5), reply->act_eq_commit);
    // Activated but not committed: the install-in-progress alarm stands.
    if (gl.act_comm_swp_equal == 0)
        instmgr_fm_fault(gl.my_nodeid, 1);
    store_profile(which == 1 ? gl.sdr_committed_sw_profile : gl.sdr_sw_profile, chosen);
}

extern "C" void instmgr_tolv_instmgr_get_sw_profile_reply_cb(tolv_instmgr_handle_t *h,
                                                             const wirec_tolv_sdr_get_sw_profile_reply *reply,
                                                             uint32_t flags, uint32_t error, void *context)
{
    const char *fn = "instmgr_tolv_instmgr_get_sw_profile_reply_cb";
    INSTMGR_LOG("Received SDR sw_profile information from tolv_instmgr\n");
    if (h == nullptr || reply == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", fn, __LINE__);
        return;
    }
    // No context means no operation is waiting. The same reply is then run through twice, 0
    // filling gl.sdr_sw_profile and 1 filling gl.sdr_committed_sw_profile.
    if (context == nullptr) {
        instmgr_init_sw_profile_from_cb(reply, flags, 0, error);
        instmgr_init_sw_profile_from_cb(reply, flags, 1, error);
        return;
    }
    // Validity has to be settled before the cast, because the label check below already reads
    // through the context.
    if (!instcm_cxt_valid(context)) {
        INSTMGR_LOG("Invalid context for sw_profile reply, ignoring msg\n");
        return;
    }
    auto *cxt = static_cast<instcm_cxt *>(context);
    INSTMGR_LOG("Rxd sw_profile from tolvaran, errno=%d, errmsg=%s\n", static_cast<int>(reply->err_no),
                swd::reply_text_or_empty(WIREC_HAS(reply, 2), reply->errmsg));
    if (cxt->tmpl->label != INSTMGR_LABEL_OP) {
        INSTMGR_LOG("%s(): Unexpected context label %d\n", fn, cxt->tmpl->label);
        if (gl.fctx != nullptr)
            instcm_cxt_evt_dequeue(cxt);
        return;
    }
    // The label check above is what permits this cast: only a context labelled INSTMGR_LABEL_OP is
    // treated as an operation record.
    auto *op = reinterpret_cast<instmgr_fsm_operation *>(cxt);
    INSTMGR_LOG("wild card parsing pending: %d\n", op->wildcard_pending);
    if (op->wildcard_pending != 0) {
        INSTMGR_LOG("Calling instmgr_fsm_match_wild_card_against_swp\n");
        // Cleared before the matching starts, so a later reply for this record goes straight to
        // the step's handler unless the flag is set again.
        op->wildcard_pending = 0;
        instmgr_fsm_match_wild_card_against_swp(reply, flags, error, cxt);
        // The match can end the operation, which shows as a null gl.fctx; `op` must not be read
        // after that. Otherwise the same reply carries on to the step's handler, unlike the
        // inactive-package reply, which stops after its match.
        if (gl.fctx == nullptr) {
            INSTMGR_LOG("Returning as operation has ended in wildcard match\n");
            return;
        }
    }
    uint32_t action = step_action(op);
    const instmgr_op_kind *kind = instmgr_op_kind_of(action);
    if (kind == nullptr || kind->sw_profile_reply == nullptr) {
        INSTMGR_LOG("%s(): Unexpected action for FSM %d\n", fn, action);
        // With no handler to take the reply, the context is taken off its event here. When there
        // is one, it receives the context without this function having dequeued it.
        instcm_cxt_evt_dequeue(cxt);
        return;
    }
    kind->sw_profile_reply(reply, flags, error, context);
}

extern "C" void instmgr_tolv_instmgr_get_master_swp_update_cb(tolv_instmgr_handle_t *,
                                                              const wirec_tolv_sdr_master_swp_update_reply *reply,
                                                              uint32_t, uint32_t, void *context)
{
    // Only a live operation record is taken off its event: a late reply
    // after the record was freed reads nothing through it.
    if (context != nullptr && instcm_cxt_valid(context))
        instcm_cxt_evt_dequeue(static_cast<instcm_cxt *>(context));
    // Stays empty for a null reply, a reply without a profile and a profile that cannot be
    // rendered, so all three share the failure path below.
    swd::c_ptr<char> text;
    if (reply != nullptr && WIREC_HAS(reply, 3))
        text = profile_text(reply->sdr_profile);
    if (!text) {
        INSTMGR_LOG("Failed to get SW profile str from received msg\n");
    } else {
        INSTMGR_LOG("DEBUG Zorv SW profile: %s\n", text.get());
        // The flag and the active profile are both in gl before the success event is posted, so
        // whatever handles the event finds the new values. The committed profile is not touched.
        store_equal_flag(WIREC_HAS(reply, 4), reply->act_eq_commit);
        store_profile(gl.sdr_sw_profile, reply->sdr_profile);
        if (INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success) >= 0)
            return;
    }
    if (reply != nullptr && WIREC_HAS(reply, 2) && reply->errmsg != nullptr) {
        // The plane's reason, whole: it is the operator's only word of why.
        std::string line = std::string(reply->errmsg) + "\n";
        instmgr_log_internal('I', gl.sync_op, "%s\n", line.c_str());
    } else {
        instmgr_log_internal('I', gl.sync_op, "master software profile is CORRUPT or missing\n");
    }
    // Reached for an unusable profile and also when posting the success event returned a negative
    // value, so the operation is told to abort instead of being left waiting.
    INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
}
