// The deactivate: DEACT_GET_PKGS has the administration plane split the
// named packages into the SDR's and its own and drop the inactive ones;
// DEACT_PRECHECK has the plane check the SDR's removal, runs the rpm removal
// test and asks every node agent which restart the removal needs, and settles
// the restart type; DEACT_TOLV_PRECHECK and TOLV_DEACT check and deactivate
// the plane's own packages of a cross-VM set. The removal on the nodes is the
// software change that follows. Also the request for the superseded packages
// of "deactivate superseded". Everything runs on the reactor thread.
//
// Package names reach the plane only as request fields, the agents only as
// message fields, the logs only as text arguments; the rpm removal test gets
// them by argument vector after "--", once each has passed the package-name
// grammar; it runs off the reactor under a time limit (instmgr_deact_rpm.h)
// and its output is kept by the daemon in its own log (never through a link).
#include "ops/deactivate/instmgr_deactivate.h"
#include "core/instmgr_daemon.h"
#include "core/instmgr_instcmd.h"
#include "core/instmgr_ip4.h"
#include "core/ports.h"
#include "generic/agent_round.h"
#include "generic/instmgr_entry.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_step.h"
#include "generic/instmgr_fsm_track.h"
#include "generic/instmgr_prep_run.h"
#include "inst_string_list.h"
#include "instcomm_pkgkind.h"
#include "noderoot.h"
#include "ops/deactivate/instmgr_deact_rpm.h"
#include "plane/instmgr_replies.h"
#include "plane/instmgr_tolv.h"
#include "swd/format.hpp"

#include "inst_safety.h"
#include "zorv_os.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

extern "C" {
// The four handlers are declared here because enqueue() is handed each of them before its
// definition further down. instmgr_fsm_deact_mc_cb likewise has to be known before k_prechk_round
// names it.
int32_t instmgr_fsm_evt_tolv_instmgr_ol_zorv_tol_pkgs(instcm_cxt *cxt, instcm_evt *evt);
int32_t instmgr_fsm_evt_tolv_instmgr_ol_deactivate(instcm_cxt *cxt, instcm_evt *evt);
int32_t instmgr_fsm_evt_tolv_instmgr_ol_tolv_precheck(instcm_cxt *cxt, instcm_evt *evt);
int32_t instmgr_fsm_evt_tolv_instmgr_ol_tolv_deactivate(instcm_cxt *cxt, instcm_evt *evt);
void instmgr_fsm_deact_mc_cb(uint64_t status, void *ctx, pkgdist_node_status *nodes, uint32_t count);
void instmgr_fsm_deact_get_pkgs(void *);
void instmgr_fsm_deact_precheck(void *);
void instmgr_fsm_deact_tolv_precheck(void *);
void instmgr_fsm_deact_tolv_start(void *);
}

namespace
{
// Upper bound on the names in one request, checked in instmgr_fsm_deact_get_pkgs: 128 names pass,
// 129 are refused. It also bounds the pairwise duplicate search there to 128 * 127 / 2 = 8128
// comparisons.
constexpr uint32_t k_max_pkgs = 128;
// Four hours. Each request to the plane in this step chain is queued with this limit, and
// plane_request ends the wait when it has run out.
constexpr uint32_t k_request_limit_s = 14400;
constexpr int32_t k_precheck_timer_s = 1800;
constexpr int32_t k_tolv_deact_timer_s = 3600;
// One number serves as the id of the request, as the id of the answers and as the id the tracking
// table is started with; the three have to stay equal for answers to be matched to the round.
constexpr uint32_t k_msg_deact_prechk = 5;
constexpr uint32_t k_card_class_one = 4;
// Cap on the list of restart words in the refusal text. With quotes and a trailing space the four
// words take 18 + 7 + 9 + 16 = 50 characters, so they all fit today; a new word has to keep the
// sum within 75 or it is dropped from the text.
constexpr size_t k_supported_max = 75;
constexpr const char *k_rpm_log = "/var/log/rpm_cmd.log";
constexpr const char *k_respawn_marker = "/tmp/inst_ut_sp_swdeployd_restart";
constexpr const char *k_to_admin = "to send deactivate request to admin";

// The agents' restart masks: bit (1 << t) for every restart type t the
// removal allows (0x02 process restart, 0x04 manual reload, 0x08 and 0x10
// reload, 0x20 ISSU). The overall mask starts with all but one reload bit and
// keeps what every agent allows.
constexpr uint32_t k_mask_start = 0x2E;
constexpr uint32_t k_mask_process = 0x02;
constexpr uint32_t k_mask_manual = 0x04;
constexpr uint32_t k_mask_reboot = 0x08;
constexpr uint32_t k_mask_reload = 0x10;
constexpr uint32_t k_mask_issu = 0x20;
// The types are the shift counts of the masks above: 1 gives 0x02, 2 gives 0x04, 3 gives 0x08 and
// 5 gives 0x20. Type 4, bit 0x10, has no constant of its own here and counts merely as a "reload"
// in the refusal text. Changing a type means changing its mask with it.
constexpr uint32_t k_rt_process = 1;
constexpr uint32_t k_rt_manual = 2;
constexpr uint32_t k_rt_reboot = 3;
constexpr uint32_t k_rt_issu = 5;

using instmgr_step::fail_step;
using instmgr_step::post_abort;
using instmgr_step::reply_usable;
using instmgr_step::write;

// The log call passes the text as an argument of "%s" and not as the format, so a percent sign in
// a composed message is logged as it stands.
void say(const char *text)
{
    INSTMGR_LOG("%s", text);
    write(text);
}

// The index is checked against INSTMGR_ACTION_MAX before the array is read; an index beyond it is
// looked up as action 0 instead of reading past the end.
const char *action_word(const instmgr_fsm_operation &op)
{
    const uint32_t idx = op.fsm_op.action_index;
    return instmgr_fsm_get_action_string(idx < INSTMGR_ACTION_MAX ? op.fsm_input.action[idx] : 0);
}

// Only reports the abort; ending the step is left to the caller. The reply handlers ask it before
// they change the package lists, so an abort given while the plane was working takes effect when
// its answer arrives. The logged number counts from one: index 0 is shown as action 1.
bool user_aborted(const instmgr_fsm_operation &op)
{
    if (op.fsm_op.user_abort == 0)
        return false;
    instmgr_log_internal('I', gl.sync_op, "Action %d: install %s action aborted by user\n",
                         static_cast<int>(op.fsm_op.action_index + 1), action_word(op));
    return true;
}

// Queues fn on the operation's own context, to run against the plane connection. False means that
// nothing was queued and no reply can be expected, so the caller has to fail the step itself;
// nothing has been posted at that point. Without a current operation there is no context to queue
// on, which also gives false.
bool enqueue(instcm_cb_t fn, uint32_t limit_s, const char *fn_name)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return false;
    if (int32_t rc = instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &op->cxt, fn, limit_s); rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", fn_name, static_cast<long>(rc));
        return false;
    }
    return true;
}

// The common form of the deactivate's queue handlers: 0 when the wait ended
// (time-out), 1 to keep waiting; `send` fills and sends the request.
template <typename Send> int32_t plane_request(instcm_cxt *cxt, const char *timeout_line, Send send)
{
    if (is_instcm_timer_expired(cxt)) {
        INSTMGR_LOG("%s", timeout_line);
        write("Aborting install operation because of timeout\n");
        fail_step(k_to_admin);
        return 0;
    }
    if (gl.tolv_instmgr_connected != 0 && gl.fctx != nullptr)
        send(*gl.fctx);
    return 1;
}

// The count is needed to free the list, so it is cleared last. Afterwards the pair reads as an
// empty list, and freeing or replacing it again is harmless.
void free_list(char **&list, uint32_t &cnt)
{
    inst_free_string_list(cnt, &list);
    list = nullptr;
    cnt = 0;
}

// Replaces `list` by copies of `src`; false when memory runs out (the old
// list stays).
bool replace_list(char **&list, uint32_t &cnt, char *const *src, uint32_t src_cnt)
{
    char **copy = nullptr;
    if (src_cnt != 0 && inst_dup_string_list(src_cnt, const_cast<char **>(src), &copy) != 0)
        return false;
    inst_free_string_list(cnt, &list);
    list = copy;
    cnt = src_cnt;
    return true;
}

// Names that are not active: the deactivation goes on to the nodes' self
// test (which names a node that still runs one) and its precheck stops it.
void log_not_active(instmgr_fsm_deact_input &d, char *const *names, uint32_t cnt)
{
    d.deact_not_active = 1;
    say("ERROR: Following packages are not active:\n");
    for (uint32_t i = 0; i < cnt; ++i) {
        INSTMGR_LOG("\t%s\n", names[i]);
        instmgr_log_internal('I', gl.sync_op, "\t%s\n", names[i]);
    }
}

// The rpm removal test's argument vector for the deactivate list; false
// (logged) for a name outside the package-name grammar.
bool rpm_removal_argv(const instmgr_fsm_deact_input &d, std::vector<std::string> &argv)
{
    argv = {"rpm", "-e", "--test", "--"};
    for (uint32_t i = 0; i < d.deact_pkg_cnt; ++i) {
        const char *n = d.deact_pkgs[i];
        if (!swd::package_word_ok(n)) {
            INSTMGR_LOG("ERROR: package name '%s' is not valid, refused\n", n != nullptr ? n : "");
            instmgr_log_internal('I', gl.sync_op, "ERROR: package name \"%s\" is not valid\n", n != nullptr ? n : "");
            return false;
        }
        argv.emplace_back(n);
    }
    return true;
}

// The restart type from the overall mask and the type the user asked for;
// false when they do not fit.
bool settle_restart_type(uint32_t mask, uint32_t &rt)
{
    // An empty mask means that the agents have no restart type in common, or that one of them sent
    // no mask. There is then nothing to choose from, but a type the user named is still followed,
    // with a warning.
    if (mask == 0) {
        if (rt == 0) {
            say("Error: Could not calculate possible restart type from install base. Cannot proceed with install "
                "operation.");
            return false;
        }
        say("Warning: Could not calculate possible restart type from install base. Proceeding with restart type user "
            "specified");
        return true;
    }
    if (rt == 0) {
        // Preference order when the choice is free: process restart, then reload, then manual
        // reload as the fallback. A mask of 0x0E gives type 1, 0x0C gives type 3 and 0x04 gives
        // type 2. ISSU is not chosen here; it has to be asked for.
        rt = (mask & k_mask_process) != 0 ? k_rt_process : (mask & k_mask_reboot) != 0 ? k_rt_reboot : k_rt_manual;
        return true;
    }
    // Types 1, 3 and 5 are checked against their bit. A manual reload, like a type not listed
    // here, is accepted whatever the mask holds, as long as the mask is not 0.
    const bool refused = (rt == k_rt_process && (mask & k_mask_process) == 0) ||
                         (rt == k_rt_reboot && (mask & k_mask_reboot) == 0) ||
                         (rt == k_rt_issu && (mask & k_mask_issu) == 0);
    if (!refused)
        return true;
    struct Kind {
        bool on;
        const char *word;
    };
    // Words for the refusal text, in the order they are shown. For a mask of 0x0C and a user who
    // asked for a process restart, the text lists "reload" and "manual-reload".
    const Kind kinds[] = {{(mask & k_mask_process) != 0 && rt != k_rt_process, "process-restart"},
                          {(mask & k_mask_issu) != 0, "issu"},
                          {(mask & (k_mask_reboot | k_mask_reload)) != 0, "reload"},
                          {(mask & k_mask_manual) != 0, "manual-reload"}};
    std::string supported;
    for (const Kind &k : kinds) {
        const std::string item = swd::format("\"%s\" ", k.word);
        if (k.on && supported.size() + item.size() <= k_supported_max)
            supported += item;
    }
    say(swd::format("Error: User opted for install operation %s. The package list specified in the command only "
                    "supports %s\n",
                    instmgr_restart_type_str(rt), supported.c_str())
            .c_str());
    return false;
}

// An ISSU deactivation becomes a prepare and activation of what stays
// active: the boot image and every package of the SDR's profile that is not
// deactivated. 0 or the failure.
uint64_t issu_deactivation(instmgr_fsm_operation &op)
{
    const wirec_inst_sw_profile_sdr_ext &p = gl.sdr_sw_profile;
    // Presence is checked from the outside in, since each part of the profile may be read only
    // when the one around it was set.
    if (!WIREC_HAS(&p, 1) || !WIREC_HAS(&p.sdr, 3)) {
        INSTMGR_LOG("SDR sw profile doesn't exist.\n");
        return INSTMGR_RC_FAILED;
    }
    const wirec_inst_sw_profile &swp = p.sdr.swp;
    if (!WIREC_HAS(&swp, 2)) {
        INSTMGR_LOG("ERROR, the sw_profile has no image\n");
        return INSTMGR_RC_FAILED;
    }
    if (!WIREC_HAS(&swp.image, 1) || swp.image.name == nullptr) {
        INSTMGR_LOG("ERROR, failed to get the boot image\n");
        return INSTMGR_RC_FAILED;
    }
    INSTMGR_LOG("Boot Image = %s\n", swp.image.name);
    free_list(op.fsm_swc_input.swc_rpms, op.fsm_swc_input.swc_rpm_cnt);
    // Holds borrowed pointers into the profile, with the boot image always first, so the list has
    // at least one entry. The copies that the operation will own are made below. With image img,
    // packages a, b and c, and b deactivated, the list becomes img, a, c.
    std::vector<char *> keep{swp.image.name};
    const instmgr_fsm_deact_input &d = op.fsm_deact_input;
    for (uint32_t i = 0; i < swp.pkg_cnt && swp.packages != nullptr; ++i) {
        const char *n = swp.packages[i].name;
        if (n == nullptr)
            continue;
        bool deactivated = false;
        for (uint32_t j = 0; j < d.deact_pkg_cnt && !deactivated; ++j)
            deactivated = d.deact_pkgs[j] != nullptr && std::strcmp(d.deact_pkgs[j], n) == 0;
        if (!deactivated)
            keep.push_back(swp.packages[i].name);
    }
    char **pkgs = nullptr;
    if (inst_dup_string_list(static_cast<uint32_t>(keep.size()), keep.data(), &pkgs) != 0) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", __func__, __LINE__);
        return INSTMGR_RC_NOMEM;
    }
    // Zeroed, one entry for each name kept. Both new arrays are obtained before the old ones are
    // freed, so running out of memory leaves the operation's package input as it was; the names
    // already copied are released again.
    auto *repos = static_cast<uint32_t *>(std::calloc(keep.size() + 1, sizeof(uint32_t)));
    if (repos == nullptr) {
        inst_free_string_list(static_cast<uint32_t>(keep.size()), &pkgs);
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", __func__, __LINE__);
        return INSTMGR_RC_NOMEM;
    }
    instmgr_fsm_input &in = op.fsm_input;
    inst_free_string_list(in.pkg_cnt, &in.pkgs);
    std::free(in.pkg_repos);
    in.pkgs = pkgs;
    in.pkg_repos = repos;
    in.pkg_cnt = static_cast<uint32_t>(keep.size());
    // Actions, count, index and current action have to agree, because action_word and the step
    // messages look the action up through the index. Starting again at index 0 makes the prepare
    // the first of two actions.
    in.action[0] = INSTMGR_ACT_PREPARE;
    in.action[1] = INSTMGR_ACT_ACTIVATE;
    in.action_cnt = 2;
    op.fsm_op.action_index = 0;
    op.fsm_op.current_action = INSTMGR_ACT_PREPARE;
    // Ends the timer that ask_the_agents started for the precheck round, so that it does not run
    // on into the prepare.
    instmgr_fsm_stop_timer();
    INSTMGR_FSM_POST(EV_INST_PREP_START, ev_inst_prep_start);
    return 0;
}

// Declared first because the two refer to each other: k_prechk_round holds this function as its
// hook, and the function reads the handler name from k_prechk_round.
void all_answered(instmgr_fsm_operation *op);

// The deactivate precheck to the agents and their answers.
const instmgr_agent_round k_prechk_round = {
    .msg_id = k_msg_deact_prechk,
    .answer_id = k_msg_deact_prechk,
    .card_class = k_card_class_one,
    .mc_done = instmgr_fsm_deact_mc_cb,
    .uc_done = instmgr_fsm_deact_mc_cb,
    .sender = "instmgr_fsm_deact_mc_prechk",
    .sending = "Sending INSTMSG_MSG_DEACT_PRECHK msg\n",
    .too_large = "Error! %s buf size %d too small to encode msg of size %ld\n",
    .mc_failed = "Error: failed to send UC deack_prechk msg to agents, rc=%ld\n",
    .uc_failed = "Error: failed to send MC deact_prechk msg to agents, rc=%ld\n",
    .handler = "instmgr_fsm_deact_uc_handler",
    .not_taken = "ERROR! %s failed to update track tble, rc=%ld\n",
    .no_name = "ERROR! %s failed to get node name from nodeid, rc=%ld",
    .error_reply = "ERROR! %s received error reply from %s (%d.%d.%d.%d)\n",
    .all_answered = all_answered,
};

// End of the precheck round, entered from instmgr_fsm_deact_uc_handler or through the hook in
// k_prechk_round. By now rtype_mask holds what the agents agreed on. Three ways lead out: the step
// fails when no restart type fits, it succeeds for an ordinary deactivation, or an ISSU operation
// goes on as prepare and activate.
void all_answered(instmgr_fsm_operation *op)
{
    INSTMGR_LOG("%s received reply from all nodes\n", k_prechk_round.handler);
    instmgr_fsm_track_tbl_reset();
    // A reference and not a copy: settle_restart_type writes the chosen type straight into the
    // software change's input.
    uint32_t &rt = op->fsm_swc_input.swc_restart_type;
    if (!settle_restart_type(op->rtype_mask, rt)) {
        fail_step("while handling deactivate precheck");
        return;
    }
    // The message is left out when the plane has packages of its own in the set, which the
    // get-packages reply marks with crvm_smu_op.
    if (op->fsm_op.crvm_smu_op == 0)
        instmgr_log_internal('I', gl.sync_op, "The software will be deactivated with %s\n",
                             instmgr_restart_type_str(rt));
    if (gl.issu_op == 0) {
        instmgr_fsm_stop_timer();
        INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
        return;
    }
    // Only the failure is handled here, since a successful conversion has already stopped the
    // timer and posted its own event.
    if (issu_deactivation(*op) != 0)
        fail_step("while handling deactivate precheck");
}
} // namespace

// First step of the deactivate. The checks run from cheap to costly under one `ok` flag: the first
// that fails skips the rest, and the step is failed once at the end. The step then stays open
// until instmgr_fsm_deact_get_zorv_tol_pkgs_reply handles the plane's answer.
extern "C" void instmgr_fsm_deact_get_pkgs(void *)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    instmgr_log_internal('I', gl.sync_op, "Action %d: install %s action started\n",
                         static_cast<int>(op->fsm_op.action_index + 1), action_word(*op));
    if (gl.issu_op == 0)
        instmgr_fm_fault(gl.my_nodeid, 1);
    const instmgr_fsm_deact_input &d = op->fsm_deact_input;
    bool ok = true;
    // Has to come before the duplicate search, whose cost grows with the square of the count.
    if (d.deact_pkg_cnt > k_max_pkgs) {
        const std::string text =
            swd::format("ERROR: Number of packages to deactivate exceeds maximum allowed limit of %d per operation\n",
                        static_cast<int>(k_max_pkgs));
        say(text.c_str());
        ok = false;
    }
    // Each name is compared with those after it, so a pair is looked at once; `ok` in both loop
    // conditions stops the search at the first duplicate and reports that name alone. The
    // comparison is exact: names that differ in their architecture suffix count as different here.
    for (uint32_t i = 0; ok && i < d.deact_pkg_cnt; ++i)
        for (uint32_t j = i + 1; ok && j < d.deact_pkg_cnt; ++j)
            if (std::strcmp(d.deact_pkgs[i], d.deact_pkgs[j]) == 0) {
                INSTMGR_LOG("ERROR! %s pkg %s being specified twice\n", __func__, d.deact_pkgs[i]);
                instmgr_log_internal('I', gl.sync_op, "ERROR: package \"%s\" has been specified more than once\n",
                                     d.deact_pkgs[i]);
                ok = false;
            }
    if (ok) {
        if (uint64_t rc = instmgr_fsm_track_tbl_init(0); rc != 0) {
            INSTMGR_LOG("ERROR! %s failed to init tracking table\n", __func__);
            ok = false;
        }
    }
    if (ok && !enqueue(instmgr_fsm_evt_tolv_instmgr_ol_zorv_tol_pkgs, k_request_limit_s, __func__))
        ok = false;
    if (!ok)
        fail_step("in deactivation precheck");
}

extern "C" int32_t instmgr_fsm_evt_tolv_instmgr_ol_zorv_tol_pkgs(instcm_cxt *cxt, instcm_evt *)
{
    return plane_request(
        cxt, "Timed out getting reply for deactivate precheck from tolv_instmgr. Abort install deactivate precheck\n",
        [cxt](instmgr_fsm_operation &op) {
            INSTMGR_LOG("Sending request to tolv_instmgr for zorv tolvaran pkg seperationbefore deactivation\n");
            wirec_tolv_swdeployd_get_zorv_tol_pkgs_req req{};
            instmgr_fsm_fill_sdr_hdr(&req.hdr);
            req.op_id = gl.operation_id;
            // The request borrows the operation's list and does not copy it, so the list must not
            // be replaced or freed before the send call below has returned.
            req.pkg_names = op.fsm_deact_input.deact_pkgs;
            req.pkg_names_cnt = op.fsm_deact_input.deact_pkg_cnt;
            for (uint32_t k = 1; k <= 3; ++k)
                WIREC_SET(&req, k);
            const char *fn = "instmgr_fsm_evt_tolv_instmgr_ol_zorv_tol_pkgs";
            if (uint64_t rc = tolv_instmgr_swdeployd_get_zorv_tol_pkgs(gl.tolv_instmgr_hdl, &req, cxt); rc != 0)
                INSTMGR_LOG("%s: Failed to send get_zorv_tol_pkgs request to tolv_instmgr, rc=%ld\n", fn,
                            static_cast<long>(rc));
            else
                INSTMGR_LOG("%s: Sent get_zorv_tol_pkgs request to instmgr\n", fn);
        });
}

// Takes the plane's split of the named packages into the operation: deact_pkgs is left with the
// SDR's active names and deact_tolv_pkgs gets the plane's own. What is left in the two lists then
// picks the next event. Failures all leave through the same fail_step text.
extern "C" void instmgr_fsm_deact_get_zorv_tol_pkgs_reply(const wirec_tolv_swdeployd_get_zorv_tol_pkgs_reply *reply,
                                                          uint32_t flags, uint32_t error, void *context)
{
    const char *fn = "instmgr_fsm_deact_get_zorv_tol_pkgs_reply";
    instmgr_fsm_operation *op = gl.fctx;
    auto failed = [] { fail_step("in deactivation get pkgs"); };
    // The transport result is judged before the reply is read; the flags or the error can rule a
    // reply out even when the pointer is set.
    if (!reply_usable(fn, flags, error, context) || reply == nullptr || op == nullptr) {
        failed();
        return;
    }
    if (reply->result != 0) {
        write(WIREC_HAS(reply, 2) && reply->errmsg != nullptr ? reply->errmsg : "Failed to deactivate the packages\n");
        failed();
        return;
    }
    if (user_aborted(*op)) {
        failed();
        return;
    }
    instmgr_fsm_deact_input &d = op->fsm_deact_input;
    if (WIREC_HAS(reply, 3)) {
        INSTMGR_LOG("%d ZORV packages found\n", static_cast<int>(reply->sdr_pkgs_cnt));
        // The list is replaced only when the counts differ; with equal counts the names the user
        // gave stay in place.
        if (reply->sdr_pkgs_cnt != d.deact_pkg_cnt &&
            !replace_list(d.deact_pkgs, d.deact_pkg_cnt, reply->sdr_pkgs, reply->sdr_pkgs_cnt)) {
            INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", fn, __LINE__);
            failed();
            return;
        }
        // Takes the inactive names out of the SDR's list and lowers the count through its address.
        // With a, b and c in the list and b skipped, a and c stay; when all are skipped the count
        // reaches 0, which the tests below rely on.
        if (WIREC_HAS(reply, 5) && reply->sdr_skipped_cnt > 0)
            instcomm_remove_from_list(&d.deact_pkgs, &d.deact_pkg_cnt, reply->sdr_skipped, reply->sdr_skipped_cnt);
    } else {
        // Without this field the plane found no package for the SDR, so the list is emptied and
        // the later steps see a set of the plane's packages alone, or nothing.
        free_list(d.deact_pkgs, d.deact_pkg_cnt);
    }
    if (WIREC_HAS(reply, 5) && reply->sdr_skipped_cnt > 0)
        log_not_active(d, reply->sdr_skipped, reply->sdr_skipped_cnt);
    if (WIREC_HAS(reply, 4)) {
        if (reply->tolv_pkgs_cnt > 0) {
            // Marks the operation as touching the plane's own packages; all_answered reads it to
            // decide on its message.
            op->fsm_op.crvm_smu_op = 1;
            if (!replace_list(d.deact_tolv_pkgs, d.deact_tolv_pkg_cnt, reply->tolv_pkgs, reply->tolv_pkgs_cnt)) {
                INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", fn, __LINE__);
                failed();
                return;
            }
        }
        d.deact_tolv_pkg_cnt = reply->tolv_pkgs_cnt;
        INSTMGR_LOG("%d Sysadmin packages found\n", static_cast<int>(d.deact_tolv_pkg_cnt));
    }
    // Said whether or not the plane found any of its own packages active.
    if (WIREC_HAS(reply, 6) && reply->tolv_skipped_cnt > 0)
        log_not_active(d, reply->tolv_skipped, reply->tolv_skipped_cnt);
    // One non-empty list is enough to go on. A set with only the plane's packages passes through
    // the precheck without asking the agents.
    if (d.deact_pkg_cnt != 0 || d.deact_tolv_pkg_cnt != 0) {
        if (INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success) < 0)
            failed();
        return;
    }
    INSTMGR_LOG("No pkgs to deactivate\n");
    int32_t posted;
    // With nothing left, sp_detail decides: an operation without it takes the normal path with
    // empty lists, one that has it goes to the event for service packs, after each named one has
    // been logged.
    if (op->sp_detail == nullptr) {
        // The SDR runs none of them, but a node may still run one beyond the
        // SDR's set (a card lost past the point of no return): the nodes'
        // self test against the SDR's set comes first and names such a node;
        // the precheck then ends the operation without impact.
        d.deact_pkg_cnt = 0;
        d.deact_tolv_pkg_cnt = 0;
        posted = INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
    } else {
        write("None of the SMU(s)s will be deactivated as they are part of another active SP.\n");
        for (uint32_t i = 0; i < op->fsm_input.sp_name_cnt && op->fsm_input.sp_names != nullptr; ++i)
            instmgr_log_internal('I', gl.sync_op, "Deactivating SP %s\n", op->fsm_input.sp_names[i]);
        posted = INSTMGR_FSM_POST(EV_INST_KNOCK_OR_ADD_SP, ev_inst_knock_or_add_sp);
    }
    // A negative result means that the event was not posted. Nothing else would move the operation
    // on, so the step is failed.
    if (posted < 0)
        failed();
}

// Second step. The order of its tests matters, from refusal through nothing to do to nothing for
// the SDR; only what passes all three is sent to the plane for checking.
extern "C" void instmgr_fsm_deact_precheck(void *)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    // Tested before the empty lists: when all the names were inactive both counts are 0 as well,
    // and the operation would otherwise end as one without impact instead of as an error.
    if (op->fsm_deact_input.deact_not_active != 0) {
        say("ERROR: Packages that are not active cannot be deactivated: nothing was deactivated\n");
        fail_step("as packages named are not active");
        return;
    }
    if (op->fsm_deact_input.deact_pkg_cnt == 0 && op->fsm_deact_input.deact_tolv_pkg_cnt == 0) {
        static const char k_no_impact[] = "It is a NO IMPACT OPERATION\n as all the packages specified are already "
                                          "inactive or do not exist on the system\n";
        write("All the packages are inactive\n");
        instmgr_log_internal('I', 1, "%s", k_no_impact);
        zorv_syslog(LOG_INFO, "%s", k_no_impact);
        INSTMGR_FSM_POST(EV_INST_NO_PKGS, ev_inst_no_pkgs);
        return;
    }
    // Only packages of the plane are left. The plane's SDR check, the rpm removal test and the
    // round to the agents concern the SDR's list, so the step succeeds at once.
    if (op->fsm_deact_input.deact_pkg_cnt == 0) {
        INSTMGR_LOG("No ZORV pkgs to deactivate\n");
        INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
        return;
    }
    if (!enqueue(instmgr_fsm_evt_tolv_instmgr_ol_deactivate, k_request_limit_s, __func__))
        fail_step("in deactivation precheck");
}

extern "C" int32_t instmgr_fsm_evt_tolv_instmgr_ol_deactivate(instcm_cxt *cxt, instcm_evt *)
{
    return plane_request(
        cxt, "Timed out getting reply for deactivate precheck from tolv_instmgr. Abort install deactivate precheck\n",
        [cxt](instmgr_fsm_operation &op) {
            INSTMGR_LOG("Sending request to tolv_instmgr for package pre-checks before deactivation\n");
            wirec_tolv_sdr_install_deactivate_req req{};
            instmgr_fsm_fill_sdr_hdr(&req.hdr);
            req.op_id = gl.operation_id;
            req.pkg_names = op.fsm_deact_input.deact_pkgs;
            req.pkg_names_cnt = op.fsm_deact_input.deact_pkg_cnt;
            for (uint32_t k = 1; k <= 3; ++k)
                WIREC_SET(&req, k);
            const char *fn = "instmgr_fsm_evt_tolv_instmgr_ol_deactivate";
            if (uint64_t rc = tolv_instmgr_sdr_install_deactivate(gl.tolv_instmgr_hdl, &req, cxt); rc != 0)
                INSTMGR_LOG("%s: Failed to send sdr_install_deactivate request to tolv_instmgr, rc=%ld\n", fn,
                            static_cast<long>(rc));
            else
                INSTMGR_LOG("%s: Sent sdr_install_deactivate request to instmgr\n", fn);
        });
}

namespace
{
// Common exit for failures from the plane's check up to the sending of the precheck. It drops the
// name list that ask_the_agents may already have filled, so that no half-prepared software change
// stays behind. `op` may be null, since the reply handler also comes here when no operation is
// current.
void fail_deactivating(instmgr_fsm_operation *op)
{
    if (op != nullptr)
        free_list(op->fsm_swc_input.swc_rpms, op->fsm_swc_input.swc_rpm_cnt);
    fail_step("while deactivating packages");
}

// After the plane's check (and the rpm removal test): the software change's
// input, then every node agent is asked which restart the removal needs.
void ask_the_agents(instmgr_fsm_operation *op)
{
    const char *fn = "instmgr_fsm_deact_tol_deactivate";
    auto failed = [op] { fail_deactivating(op); };
    instmgr_fsm_deact_input &d = op->fsm_deact_input;
    // The software change's input is ready before the first answer can come.
    op->rtype_mask = k_mask_start;
    instmgr_fsm_swc_input &s = op->fsm_swc_input;
    // The type the user asked for, 0 when none was given; settle_restart_type checks or fills it
    // once the answers are in.
    s.swc_restart_type = op->fsm_prep_op.restart_type;
    std::free(s.swc_base_iso);
    s.swc_base_iso = strdup("NONE");
    if (s.swc_base_iso == nullptr || !replace_list(s.swc_rpms, s.swc_rpm_cnt, d.deact_pkgs, d.deact_pkg_cnt)) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", fn, __LINE__);
        failed();
        return;
    }
    // Timer and tracking table are started before the message goes out: an answer is recorded in
    // the table, so one that came before its start could not be counted. all_answered stops the
    // timer on success.
    instmgr_fsm_start_timer(k_precheck_timer_s);
    if (uint64_t rc = instmgr_fsm_track_tbl_start(k_msg_deact_prechk, 0, nullptr); rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to start tracking table, rc=%ld\n", fn, static_cast<long>(rc));
        failed();
        return;
    }
    if (uint64_t rc = instmgr_fsm_deact_mc_prechk(0); rc != 0) {
        INSTMGR_LOG("ERROR! %s instmgr_fsm_deact_mc_prechk failed, rc=%ld\n", fn, static_cast<long>(rc));
        failed();
        return;
    }
}
} // namespace

// Takes the plane's verdict on the SDR's removal. The names it returns replace both the deactivate
// list and the operation's input list, and from here on they are used without their architecture
// suffix. Then either the agents are asked at once or the rpm removal test goes first.
extern "C" void instmgr_fsm_deact_tol_deactivate(const wirec_tolv_sdr_install_deactivate_reply *reply, uint32_t flags,
                                                 uint32_t error, void *context)
{
    const char *fn = "instmgr_fsm_deact_tol_deactivate";
    instmgr_fsm_operation *op = gl.fctx;
    auto failed = [op] { fail_deactivating(op); };
    if (!reply_usable(fn, flags, error, context) || reply == nullptr || op == nullptr) {
        failed();
        return;
    }
    if (reply->result != 0) {
        write(WIREC_HAS(reply, 2) && reply->errmsg != nullptr ? reply->errmsg : "Failed to deactivate the packages\n");
        failed();
        return;
    }
    if (user_aborted(*op)) {
        failed();
        return;
    }
    instmgr_fsm_deact_input &d = op->fsm_deact_input;
    instmgr_fsm_input &in = op->fsm_input;
    if (WIREC_HAS(reply, 3)) {
        if (WIREC_HAS(&reply->info, 1) && reply->info.text != nullptr)
            instmgr_log_internal('I', gl.sync_op, "%s\n", reply->info.text);
        // A reply without names gives 0, and the two replace_list calls below then empty both
        // lists.
        const uint32_t n = WIREC_HAS(&reply->info, 2) ? reply->info.pkg_names_cnt : 0;
        if (!replace_list(d.deact_pkgs, d.deact_pkg_cnt, reply->info.pkg_names, n)) {
            INSTMGR_LOG("Error! failed to dup str, %s, %d\n", fn, __LINE__);
            failed();
            return;
        }
        // Saved beforehand because replace_list overwrites pkg_cnt through its reference.
        const uint32_t old_cnt = in.pkg_cnt;
        if (!replace_list(in.pkgs, in.pkg_cnt, reply->info.pkg_names, n)) {
            INSTMGR_LOG("Error! failed to dup str, %s, %d\n", fn, __LINE__);
            failed();
            return;
        }
        // The repositories follow the names: none is known for the plane's.
        if (n != old_cnt) {
            std::free(in.pkg_repos);
            // One entry more than there are names, so that the request is not for zero bytes when
            // the list is empty.
            in.pkg_repos = static_cast<uint32_t *>(std::calloc(n + 1, sizeof(uint32_t)));
        }
    }
    // The suffix is cut in place, in the copies the operation owns and not in the reply. It has to
    // be done before the rpm vector is built and the agents' message is sent, as both take these
    // names.
    for (uint32_t i = 0; i < in.pkg_cnt && in.pkgs != nullptr; ++i)
        if (in.pkgs[i] != nullptr)
            instcomm_strip_arch_from_package_name(in.pkgs[i]);
    for (uint32_t i = 0; i < d.deact_pkg_cnt; ++i)
        if (d.deact_pkgs[i] != nullptr)
            instcomm_strip_arch_from_package_name(d.deact_pkgs[i]);
    // The rpm removal test applies to the new package format only; for the old one the agents are
    // asked right away.
    if (gl.pkg_fmt_info.is_new_pkg_fmt == 0) {
        ask_the_agents(op);
        return;
    }
    // The rpm removal test runs off the reactor; its answer counts only for
    // the step that started it.
    std::vector<std::string> argv;
    if (!rpm_removal_argv(d, argv)) {
        failed();
        return;
    }
    // Logged before the start call below, which moves the vector away.
    INSTMGR_LOG("cmd: %s\n", prepchk::joined(argv).c_str());
    // Taken by value now, to be compared with the live values when the test ends. That can be
    // minutes later, as the limit of a single run is 300 seconds and a hung run is repeated once.
    const uint32_t op_id = gl.operation_id, state = gl.fsm.current_state;
    // The pointer alone would not do, since a later operation may be allocated at the same
    // address; the operation id tells those two apart, and the state tells whether the same
    // operation has moved on. `op` is compared here but not read, so the test holds even when the
    // old operation has been freed.
    auto wanted = [op, op_id, state] {
        return gl.fctx == op && gl.operation_id == op_id && gl.fsm.current_state == state;
    };
    // Runs on the reactor after this function has returned, which is why it captures values and
    // its own copy of wanted(). A late verdict is logged and dropped: it must neither fail nor
    // advance a step that did not ask for it.
    auto on_verdict = [op, op_id, wanted](instmgr_deact::RpmVerdict v) {
        if (!wanted()) {
            INSTMGR_LOG("The rpm removal test of operation %d ended after its step\n", static_cast<int>(op_id));
            return;
        }
        if (v.rc == 0) {
            ask_the_agents(op);
            return;
        }
        // A failure may come without any words from rpm; the step fails all the same, just without
        // the compatibility message.
        if (!v.text.empty()) {
            INSTMGR_LOG("compatibility error occured: %s\n", v.text.c_str());
            instmgr_log_internal('I', gl.sync_op, "Package Compatibility failed %s\n", v.text.c_str());
        }
        fail_deactivating(op);
    };
    // With a non-zero result on_verdict will not be called, so the failure has to be handled here.
    // With 0 the step stays open and on_verdict carries it on.
    if (int err = instmgr_deact::start_rpm_test(std::move(argv), k_rpm_log, wanted, std::move(on_verdict)); err != 0) {
        INSTMGR_LOG("ERROR! %s failed to start the rpm removal test: %d\n", fn, err);
        failed();
    }
}

// Builds the precheck message from the current deactivate list, which it borrows, and hands it to
// the agent round with `node_ip`; ask_the_agents passes 0. The list must already hold the plane's
// final names without their suffix. Without an operation nothing is sent and INSTMGR_RC_NULL is
// returned.
extern "C" uint64_t instmgr_fsm_deact_mc_prechk(uint32_t node_ip)
{
    const instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return INSTMGR_RC_NULL;
    wirec_instmsg_mgr_msg m{};
    m.msg_id = k_msg_deact_prechk;
    m.op_id = gl.operation_id;
    m.pkg_names = op->fsm_deact_input.deact_pkgs;
    m.pkg_count = op->fsm_deact_input.deact_pkg_cnt;
    for (uint32_t k = 1; k <= 3; ++k)
        WIREC_SET(&m, k);
    return instmgr_agent_round_send(&k_prechk_round, &m, node_ip);
}

// Serves as the completion callback for both ways of sending in k_prechk_round. It only logs, so a
// bad status does not fail the step here; the step moves on by the agents' answers.
extern "C" void instmgr_fsm_deact_mc_cb(uint64_t status, void *, pkgdist_node_status *, uint32_t count)
{
    INSTMGR_LOG("MC command was sent with status=%ld, %d nodes got the message\n", static_cast<long>(status),
                static_cast<int>(count));
}

// Called for an agent's message. The round code first decides whether it is an answer to this
// round and records it; one agent's error fails the step for all nodes, a good answer narrows the
// overall mask, and the last one settles the restart type.
extern "C" void instmgr_fsm_deact_uc_handler(wirec_instmsg_agt_msg *msg, uint32_t sender, void *)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr || msg == nullptr)
        return;
    instmgr_round_answer a;
    // A result of 0 means that the message needs nothing further here, and `a` is not looked at.
    if (instmgr_agent_round_take(&k_prechk_round, msg, sender, &a) == 0)
        return;
    if (a.error != 0) {
        if (WIREC_HAS(msg, 5) && msg->error_text != nullptr)
            instmgr_show_agent_error(msg->error_text, op->node_name);
        fail_step("while handling deactivate precheck");
        return;
    }
    if (msg->msg_id == k_msg_deact_prechk) {
        // An answer without the mask field counts as allowing nothing. It clears the overall mask
        // for good, and settle_restart_type then accepts only a type the user named.
        const uint32_t mask = WIREC_HAS(msg, 7) ? msg->deact_prechk.restart_mask : 0;
        // Only bits that every answer carries survive. From 0x2E, answers of 0x0A and 0x2C leave
        // first 0x0A and then 0x08; with no type asked for, that settles on type 3, a reload.
        op->rtype_mask &= mask;
        INSTMGR_LOG("Received prechk response from %d.%d.%d.%d with rtype=0x%x Overall rtype=0x%x\n", IP4(sender), mask,
                    op->rtype_mask);
    }
    if (a.all != 0)
        all_answered(op);
}

// Has no check for a current operation of its own, because enqueue() returns false without one and
// the step then fails.
extern "C" void instmgr_fsm_deact_tolv_precheck(void *)
{
    if (!enqueue(instmgr_fsm_evt_tolv_instmgr_ol_tolv_precheck, k_request_limit_s, __func__))
        fail_step("in deactivation precheck");
}

extern "C" int32_t instmgr_fsm_evt_tolv_instmgr_ol_tolv_precheck(instcm_cxt *cxt, instcm_evt *)
{
    return plane_request(
        cxt,
        "Timed out getting reply for deactivate tolv precheck from tolv_instmgr. Abort install deactivate precheck\n",
        [cxt](instmgr_fsm_operation &op) {
            if (inst_marker_exists(k_respawn_marker)) {
                INSTMGR_LOG("HA UT:swdeployd respawn \n");
                ::unlink(swd::root_path(k_respawn_marker).c_str());
                instmgr_ports.exit(1);
            }
            wirec_tolv_swdeployd_deactivate_tolv_pkgs_precheck_req req{};
            instmgr_fsm_fill_sdr_hdr(&req.hdr);
            req.op_id = gl.operation_id;
            req.pkg_names = op.fsm_deact_input.deact_tolv_pkgs;
            req.pkg_names_cnt = op.fsm_deact_input.deact_tolv_pkg_cnt;
            for (uint32_t k = 1; k <= 3; ++k)
                WIREC_SET(&req, k);
            // Field 4 is optional and is marked present only for a forced reload; otherwise the
            // plane receives the request without it.
            if (gl.is_reload != 0) {
                INSTMGR_LOG("This is a user initiated force reload crvm operation. Proceeding with reload "
                            "deactivate\n");
                req.reload_forced = 1;
                WIREC_SET(&req, 4);
            }
            INSTMGR_LOG("Sending request to tolv_instmgr for tolv pkgs deactivate precheckbefore deactivation\n");
            const char *fn = "instmgr_fsm_evt_tolv_instmgr_ol_tolv_precheck";
            if (uint64_t rc = tolv_instmgr_swdeployd_deactivate_tolv_pkgs_precheck(gl.tolv_instmgr_hdl, &req, cxt);
                rc != 0)
                INSTMGR_LOG("%s: Failed to send deact_tolv_precheck request to tolv_instmgr, rc=%ld\n", fn,
                            static_cast<long>(rc));
            else
                INSTMGR_LOG("%s: Sent deact_tolv_precheck to instmgr\n", fn);
        });
}

extern "C" void instmgr_fsm_deact_tolv_start(void *)
{
    instmgr_fsm_ready_go_background();
    // The step's timer is set to 3600 against the 14400 of the queued request, so it is the
    // shorter of the two limits on the plane's deactivation.
    instmgr_fsm_start_timer(k_tolv_deact_timer_s);
    if (!enqueue(instmgr_fsm_evt_tolv_instmgr_ol_tolv_deactivate, k_request_limit_s, __func__))
        fail_step("in sysadmin package deactivation.");
}

// Asks the plane to deactivate its own packages. Like the other requests it lends the operation's
// lists for the duration of the send call.
extern "C" int32_t instmgr_fsm_evt_tolv_instmgr_ol_tolv_deactivate(instcm_cxt *cxt, instcm_evt *)
{
    return plane_request(
        cxt,
        "Timed out getting reply for instmgr_crvm_smu_deactivate from tolv_instmgr. Abort install deactivate "
        "precheck\n",
        [cxt](instmgr_fsm_operation &op) {
            INSTMGR_LOG("Sending request instmgr_crvm_smu_deactivate\n");
            wirec_tolv_swdeployd_crvm_smu_deactivate_req req{};
            instmgr_fsm_fill_sdr_hdr(&req.hdr);
            req.op_id = gl.operation_id;
            req.pkg_names = op.fsm_deact_input.deact_tolv_pkgs;
            req.pkg_names_cnt = op.fsm_deact_input.deact_tolv_pkg_cnt;
            for (uint32_t k = 1; k <= 3; ++k)
                WIREC_SET(&req, k);
            // The service pack names go along only when the user gave some; both the count and the
            // pointer are checked, and field 4 stays unmarked otherwise.
            if (op.fsm_input.sp_name_cnt != 0 && op.fsm_input.sp_names != nullptr) {
                req.cli_sps = op.fsm_input.sp_names;
                req.cli_sps_cnt = op.fsm_input.sp_name_cnt;
                WIREC_SET(&req, 4);
            }
            const char *fn = "instmgr_fsm_evt_tolv_instmgr_ol_tolv_deactivate";
            if (uint64_t rc = tolv_instmgr_swdeployd_crvm_smu_deactivate(gl.tolv_instmgr_hdl, &req, cxt); rc != 0) {
                INSTMGR_LOG("%s: Failed to send deact_tolv_precheck request to tolv_instmgr, rc=%ld\n", fn,
                            static_cast<long>(rc));
                return;
            }
            INSTMGR_LOG("%s: Sent deact_tolv_precheck to instmgr\n", fn);
            // The progress text is changed only after the request went out, so a failed send
            // leaves the earlier one. The slot owns heap memory: the old text is freed before the
            // new copy is stored, and whatever is put there must be freeable too.
            std::free(gl.req_status_text[1]);
            gl.req_status_text[1] = strdup("Deactivation of sysadmin SMU(s) in progress\n");
        });
}

// Does not use plane_request because its rules differ: it needs no current operation, its request
// carries just the header, and a time-out or a failed send ends it with post_abort() and 0 instead
// of failing a step. After a successful send it returns 1, so the time limit covers the wait for
// the reply.
extern "C" int32_t instmgr_get_superseded_pkgs_req(instcm_cxt *cxt, instcm_evt *)
{
    if (is_instcm_timer_expired(cxt)) {
        INSTMGR_LOG("Timed out getting reply for get superseded pkgsfrom tolv_instmgr.\n");
        post_abort();
        return 0;
    }
    // Not an error yet: 1 keeps the request waiting for the plane to come online, until the timer
    // check above ends it.
    if (gl.tolv_instmgr_connected == 0) {
        INSTMGR_LOG("WARNING: tolv_instmgr is not online\n");
        return 1;
    }
    INSTMGR_LOG("Initailizing local variables\n");
    wirec_tolv_sdr_get_superseded_req req{};
    instmgr_fsm_fill_sdr_hdr(&req.hdr);
    WIREC_SET(&req, 1);
    if (uint64_t rc = tolv_instmgr_sdr_get_superseded(gl.tolv_instmgr_hdl, &req, cxt); rc != 0) {
        INSTMGR_LOG("%s: Failed to send sdr_get_superseded request to tolv_instmgr, rc=%ld\n", __func__,
                    static_cast<long>(rc));
        post_abort();
        return 0;
    }
    INSTMGR_LOG("%s: Sent sdr_get_superseded request to tolv_instmgr\n", __func__);
    return 1;
}
