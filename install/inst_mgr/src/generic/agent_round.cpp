// One round of an install message to the node agents and the collection of
// their answers in the tracking table, as a row describes it.
#include "generic/agent_round.h"
#include "core/instmgr_ip4.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/ports.h"
#include "generic/instmgr_fsm_track.h"
#include "swd/cptr.hpp"

#include <cstdlib>

namespace
{
constexpr uint32_t k_msg_class_install = 2;

} // namespace

extern "C" uint64_t instmgr_agent_round_start(const instmgr_agent_round *r)
{
    // The table has to exist before it can be armed for an answer, so a failed build returns at
    // once and the arming step is never tried.
    if (uint64_t rc = instmgr_fsm_track_tbl_init(0); rc != 0) {
        if (r->no_table != nullptr)
            INSTMGR_LOG(r->no_table, static_cast<long>(rc));
        return rc;
    }
    uint64_t rc = instmgr_fsm_track_tbl_start(r->answer_id, 0, nullptr);
    if (rc != 0 && r->not_armed != nullptr)
        INSTMGR_LOG(r->not_armed, static_cast<long>(rc));
    return rc;
}

extern "C" uint64_t instmgr_agent_round_send(const instmgr_agent_round *r, const wirec_instmsg_mgr_msg *m,
                                             uint32_t node_ip)
{
    uint8_t *raw = nullptr;
    uint64_t size = 0;
    // A message that cannot be encoded ends the call here, before the state timer is touched or
    // anything is sent.
    if (uint64_t rc = instmgr_fsm_encode_mgr_msg_as(m, &raw, &size, r->sender, r->too_large); rc != 0)
        return rc;
    swd::c_ptr<uint8_t> buf(raw);
    INSTMGR_LOG("%s", r->sending);
    // A limit of 0 leaves the state timer as it is. Arming comes before the send, so a send that
    // fails returns with the timer already armed.
    if (r->limit_s > 0)
        instmgr_fsm_start_timer(r->limit_s);
    uint64_t rc;
    if (node_ip == 0) {
        rc = instmgr_fsm_select_mc_nodes(buf.get(), size, r->mc_done, nullptr);
        if (rc != 0 && r->mc_failed != nullptr)
            INSTMGR_LOG(r->mc_failed, static_cast<long>(rc));
    } else {
        // The message id itself travels in the pointer value, so the callback must convert it back
        // to an integer and never dereference it.
        void *ctx = r->uc_done != nullptr ? reinterpret_cast<void *>(static_cast<uintptr_t>(r->msg_id)) : nullptr;
        rc = instmgr_ports.agent_send(buf.get(), size, k_msg_class_install, r->card_class, &node_ip, 1, gl.reactor_loop,
                                      r->uc_done, ctx);
        if (rc != 0 && r->uc_failed != nullptr)
            INSTMGR_LOG(r->uc_failed, static_cast<long>(rc));
    }
    return rc;
}

extern "C" int instmgr_agent_round_take(const instmgr_agent_round *r, const wirec_instmsg_agt_msg *msg, uint32_t sender,
                                        instmgr_round_answer *a)
{
    *a = instmgr_round_answer{};
    // The answer was zeroed first, and the table fills in its error and all fields.
    if (uint64_t rc = instmgr_fsm_track_tbl_update(msg, sender, &a->error, &a->all); rc != 0) {
        // An answer the table refuses (another operation, message or node)
        // is not one of this round's and changes nothing.
        INSTMGR_LOG(r->not_taken, r->handler, static_cast<long>(rc));
        return 0;
    }
    instmgr_fsm_operation *op = gl.fctx;
    // A row without no_name also gets no error reply and no error text. The answer still counts as
    // taken, with its error left set for the caller.
    if (a->error == 0 || r->no_name == nullptr)
        return 1;
    if (uint64_t rc = instmgr_ports.node_name(msg->node_id, op->node_name, sizeof op->node_name); rc != 0) {
        INSTMGR_LOG(r->no_name, r->handler, static_cast<long>(rc));
        a->name_failed = 1;
    }
    INSTMGR_LOG(r->error_reply, r->handler, op->node_name, IP4(sender));
    if (r->error_text != nullptr && WIREC_HAS(msg, 5) && msg->error_text != nullptr) {
        INSTMGR_LOG("%s\n", msg->error_text);
        instmgr_log_internal('I', r->error_text_console != 0 ? 1 : gl.sync_op, r->error_text, op->node_name,
                             msg->error_text);
    }
    return 1;
}

extern "C" void instmgr_agent_round_answer(const instmgr_agent_round *r, const wirec_instmsg_agt_msg *msg,
                                           uint32_t sender)
{
    instmgr_round_answer a;
    if (instmgr_agent_round_take(r, msg, sender, &a) == 0)
        return;
    if (r->received != nullptr)
        INSTMGR_LOG(r->received, IP4(sender));
    // A failed name lookup matters only while other nodes are due. With three nodes, a failed
    // lookup on the second answer calls lost(), but on the third it goes on to all_answered().
    if (a.all == 0) {
        if (a.name_failed != 0 && r->lost != nullptr)
            r->lost();
        return;
    }
    // Called without a NULL check, so a row used with this handler must set all_answered.
    r->all_answered(gl.fctx);
}

namespace
{
// Whether a node's result `field` is `only` (any failure when 0).
bool failed_by(uint64_t instmgr_fsm_node_rec::*field, uint64_t only)
{
    // Without an operation or with no nodes the answer is false. For results 0 and 5, `only` 0
    // gives true, 5 gives true and 7 gives false.
    const instmgr_fsm_operation *op = gl.fctx;
    for (uint32_t i = 0; op != nullptr && i < op->node_cnt; ++i) {
        uint64_t rc = op->node_tbl[i].*field;
        if (only != 0 ? rc == only : rc != 0)
            return true;
    }
    return false;
}
} // namespace

extern "C" int instmgr_agent_round_close(uint64_t only)
{
    // The results are read before the reset because they live in the table being reset.
    bool failed = failed_by(&instmgr_fsm_node_rec::error, only);
    instmgr_fsm_track_tbl_reset();
    return failed ? 1 : 0;
}

extern "C" int instmgr_agent_round_failed_unanswered(uint64_t only)
{
    return failed_by(&instmgr_fsm_node_rec::last_error, only) ? 1 : 0;
}
