// The choice of a checked prepare's road (ISSU, cross VM, new VM or local),
// the operator's confirmation when an activation that reboots, reloads or
// upgrades in service follows, and the administration plane's check that
// the SDR's software is compatible with its own, which may come first.
//
// Threads: everything runs on the reactor thread, except the operator's
// answer, which may arrive on the service thread: it is handed to the
// reactor as it is.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_gl.h"
#include "core/instmgr_instcmd.h"
#include "core/instmgr_log.h"
#include "core/ports.h"
#include "generic/instmgr_fsm_checks.h"
#include "generic/instmgr_fsm_generic.h"
#include "instmgr_fsm_gen.h"
#include "ops/prepare/instmgr_prep_road.h"
#include "plane/instmgr_replies.h"

#include "swd/loop.hpp"
#include "tolv_instmgr.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{
constexpr uint32_t k_restart_reboot = 3;
constexpr uint32_t k_restart_reload = 4;
constexpr uint32_t k_restart_issu = 5;
constexpr uint64_t k_not_online = INSTMGR_RC_FAILED;
// The plane's answer to the compatibility request; past the limit the
// operation ends rather than hold the plane's install lock.
constexpr uint32_t k_comp_limit_s = 600;
// How long the operator's answer is awaited.
constexpr int32_t k_question_limit_s = 1800;
constexpr uint32_t k_progress_prepare = 1;

void say(const char *text)
{
    instmgr_log_internal('I', gl.sync_op, "%s", text);
    INSTMGR_LOG("%s", text);
}

void progress(uint32_t pct, const char *text)
{
    instmgr_send_progress_update_to_edm(k_progress_prepare, pct, text);
}

// The image list of the compatibility request: the prepare's packages for
// an ISSU, the base image of a reload upgrade, else nothing.
std::vector<char *> comp_images(instmgr_fsm_operation &op)
{
    instmgr_fsm_prep_op &p = op.fsm_prep_op;
    std::vector<char *> names;
    if (p.restart_type == k_restart_issu) {
        INSTMGR_LOG("Prepare case : instmgr_fsm_admin_sdr_comp_validate \n");
        for (uint32_t i = 0; i < p.prep_pkg_cnt; ++i)
            names.push_back(p.prep_pkgs[i]);
    } else if (p.base_iso != nullptr && op.fsm_op.crvm_smu_op == 0) {
        INSTMGR_LOG("Zorv upgrade Prepare case : instmgr_fsm_admin_sdr_comp_validate \n");
        names.push_back(p.base_iso);
    }
    return names;
}

// The road after a "yes" (or "noprompt").
void choose_confirmed(instmgr_fsm_operation &op)
{
    op.fsm_op.reboot_reload_confirmed = 1;
    if (gl.issu_op == 1) {
        say("Start preparing for issu\n");
        INSTMGR_FSM_POST(EV_INST_PREP_ISSU_START, ev_inst_prep_issu_start);
    } else if (op.fsm_op.crvm_smu_op != 0) {
        say("Start preparing software across VM\n");
        instmgr_fsm_stop_timer();
        INSTMGR_FSM_POST(EV_INST_CROSS_VM_TOLV_PREP_START, ev_inst_cross_vm_tolv_prep_start);
    } else if (op.fsm_prep_op.base_iso != nullptr) {
        say("Start preparing new VM for reload upgrade\n");
        instmgr_fsm_stop_timer();
        INSTMGR_FSM_POST(EV_INST_PREP_VM_START, ev_inst_prep_vm_start);
    } else {
        say("Start preparing software for local installation\n");
        instmgr_fsm_stop_timer();
        INSTMGR_FSM_POST(EV_INST_PREP_LOCAL_START, ev_inst_prep_local_start);
    }
}

// The road when nobody is asked.
void choose_unasked(instmgr_fsm_operation &op)
{
    const instmgr_fsm_prep_op &p = op.fsm_prep_op;
    if (p.restart_type == k_restart_issu) {
        say("Start preparing for issu\n");
        INSTMGR_FSM_POST(EV_INST_PREP_ISSU_START, ev_inst_prep_issu_start);
    } else if (op.fsm_op.crvm_smu_op != 0) {
        say(p.restart_type == k_restart_reload ? "Start preparing software across VM with reload\n"
                                               : "Start preparing software across VM \n");
        progress(gl.progress_pct, "Starting cross-VM prepare");
        instmgr_fsm_stop_timer();
        INSTMGR_FSM_POST(EV_INST_CROSS_VM_TOLV_PREP_START, ev_inst_cross_vm_tolv_prep_start);
    } else if (p.restart_type == k_restart_reload || (p.restart_type == k_restart_reboot && p.base_iso != nullptr)) {
        say("Start preparing new VM for reload upgrade\n");
        progress(gl.progress_pct, "Starting to prepare new partition");
        instmgr_fsm_stop_timer();
        INSTMGR_FSM_POST(EV_INST_PREP_VM_START, ev_inst_prep_vm_start);
    } else {
        say("Start preparing software for local installation\n");
        progress(80, "Prepare for local installation started");
        instmgr_fsm_stop_timer();
        INSTMGR_FSM_POST(EV_INST_PREP_LOCAL_START, ev_inst_prep_local_start);
    }
}

// The operator's answer, on the reactor thread.
void take_answer(uint32_t yes, const std::optional<std::string> &text)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr) {
        INSTMGR_LOG("Skipping further processing as no valid context can be found.\n");
        return;
    }
    // An answer that comes after the question's time limit ended the wait
    // finds the operation elsewhere (aborting): it changes nothing there.
    if (gl.fsm_state != PRE_OP_CHECK_AGENTS_STATUS) {
        INSTMGR_LOG("%s: answer_yes=%d comes too late, ignored\n", "instmgr_fsm_prep_reload_confirm",
                    static_cast<int>(yes));
        return;
    }
    if (op->noprompt != 0) {
        instmgr_log_append_internal(gl.sync_op, "default yes\n");
        INSTMGR_LOG("%s noprompt given, defaulting to yes\n", "instmgr_fsm_prep_reload_confirm");
    } else if (text) {
        instmgr_log_append_internal(gl.sync_op, "\n");
    } else {
        instmgr_log_append_internal(gl.sync_op, "%s", yes != 0 ? "yes\n" : "no\n");
    }
    instmgr_fsm_ready_go_background();
    INSTMGR_LOG("%s received user response, answer_yes=%d\n", "instmgr_fsm_prep_reload_confirm", static_cast<int>(yes));
    if (yes != 0) {
        choose_confirmed(*op);
        return;
    }
    if (text)
        instmgr_log_internal('I', gl.sync_op, "%s", text->c_str());
    else
        instmgr_log_internal('I', gl.sync_op, "User aborted this install operation\n");
    op->fsm_op.user_abort = 1;
    instmgr_fm_fault(gl.my_nodeid, 0);
    instmgr_fsm_stop_timer();
    INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
}
} // namespace

extern "C" void instmgr_fsm_prep_reload_confirm(uint32_t yes, const char *text)
{
    std::optional<std::string> copy;
    if (text != nullptr)
        copy = text;
    reactor_t *loop = gl.reactor_loop;
    if (loop == nullptr || reactor_in_loop_thread(loop)) {
        take_answer(yes, copy);
        return;
    }
    if (int rc = swd::post(loop, [yes, copy]() { take_answer(yes, copy); }); rc != 0)
        INSTMGR_LOG("ERROR! %s could not hand the answer to the reactor: %d\n", __func__, rc);
}

extern "C" uint64_t instmgr_move_prepare_fsm(void)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr || op->fsm_op.current_action != INSTMGR_ACT_PREPARE)
        return 0;
    const uint32_t idx = op->fsm_op.action_index;
    const bool activate_next = idx + 1 < INSTMGR_ACTION_MAX && op->fsm_input.action[idx + 1] == INSTMGR_ACT_ACTIVATE;
    const uint32_t rt = op->fsm_prep_op.restart_type;
    if (!activate_next || rt < k_restart_reboot || rt > k_restart_issu) {
        choose_unasked(*op);
        return 0;
    }
    const char *question = "This install operation will reload the system, continue?";
    if (rt == k_restart_issu)
        question = "This install operation will start the issu, continue?";
    else if (rt == k_restart_reboot && !(op->fsm_op.crvm_smu_op != 0 && gl.is_reload != 0))
        question = "This install operation will reboot the sdr, continue?";
    if (op->noprompt != 0) {
        instmgr_log_internal('I', gl.sync_op, "%s\n [yes/no]:[%s] ", question, "yes");
        instmgr_fsm_prep_reload_confirm(1, nullptr);
        return 0;
    }
    // The question holds the plane's install lock: the state timer bounds
    // the wait for an answer that may never come.
    instmgr_fsm_start_timer(k_question_limit_s);
    instmgr_fsm_query_yesno(question, 1, instmgr_fsm_prep_reload_confirm);
    return 0;
}

extern "C" uint64_t instmgr_fsm_abt_prepare_op(void)
{
    if (gl.fctx != nullptr)
        gl.fctx->fsm_op.user_abort = 1;
    instmgr_fm_fault(gl.my_nodeid, 0);
    INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
    return 0;
}

// The compatibility request, through the plane's request queue so that a
// lost reply ends at the limit. A request that cannot be sent lets the
// choice go on, as if the plane had found the software compatible.
extern "C" int32_t instmgr_fsm_evt_tolv_sdr_admin_comp(instcm_cxt *cxt, instcm_evt *)
{
    if (is_instcm_timer_expired(cxt)) {
        INSTMGR_LOG("Timed out getting reply for sdr_check_sdr_admin_comp from tolv_instmgr\n");
        instmgr_log_internal('I', gl.sync_op, "Aborting install operation because of timeout\n");
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return 0;
    }
    if (gl.tolv_instmgr_connected == 0)
        return 1;
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr || &op->cxt != cxt)
        return 0;
    std::vector<char *> names = comp_images(*op);
    wirec_tolv_sdr_check_sdr_admin_comp_req req{};
    instmgr_fsm_fill_sdr_hdr(&req.hdr);
    WIREC_SET(&req, 1);
    req.image_names = names.empty() ? nullptr : names.data();
    req.image_names_cnt = static_cast<uint32_t>(names.size());
    WIREC_SET(&req, 2);
    if (uint64_t rc = tolv_instmgr_sdr_check_sdr_admin_comp(gl.tolv_instmgr_hdl, &req, op); rc != 0) {
        INSTMGR_LOG("Failed to send sdr_check_sdr_admin_comp request to tolv_instmgr: %ld\n", static_cast<long>(rc));
        instmgr_move_prepare_fsm();
        return 0;
    }
    INSTMGR_LOG("Sent sdr_check_sdr_admin_comp request to tolv_instmgr\n");
    return 1;
}

extern "C" uint64_t instmgr_fsm_admin_sdr_comp_validate(void)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (gl.tolv_instmgr_connected == 0 || op == nullptr)
        return k_not_online;
    if (int32_t rc = instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &op->cxt, instmgr_fsm_evt_tolv_sdr_admin_comp,
                                               k_comp_limit_s);
        rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", __func__, static_cast<long>(rc));
        return INSTMGR_RC_FAILED;
    }
    return 0;
}
