// ISSU sub-commands (load, run, cleanup, abort, abort cleanup) of a running
// ISSU operation: checked against it, recorded in its record and queued for
// the ISSU director; they never start an operation of their own.
#include "ops/issu/instmgr_issu_cmd.h"
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "generic/instmgr_entry.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
constexpr uint32_t k_issu_abort = 7;
constexpr uint32_t k_issu_abort_cleanup = 9;

// Joins the words for the log, with a space after each one. A null word adds only its space, and a
// null request or argv gives an empty text: "install", null, "x" becomes "install  x ".
std::string command_line(const wirec_instcmd_install_operation_start *req)
{
    std::string text;
    for (uint32_t i = 0; req != nullptr && req->argv != nullptr && i < req->argc; ++i)
        text += std::string(req->argv[i] != nullptr ? req->argv[i] : "") + " ";
    return text;
}

// Relies on its caller for a non-null gl.fctx and argv[1]. Returns 1 only once the command is
// queued for the director; each refusal logs its reason and returns 0.
int32_t hand_over(wirec_instcmd_install_operation_start *req, uint32_t background, uint32_t opt)
{
    instmgr_fsm_operation *op = gl.fctx;
    const std::string cli = command_line(req);
    if (gl.op_in_progress) {
        uint32_t idx = op->fsm_op.action_index;
        // The bound is tested first because action_index may stand past the end of the action
        // array.
        if (idx < INSTMGR_ACTION_MAX && op->fsm_input.action[idx] == INSTMGR_ACT_PREPARE) {
            INSTMGR_LOG("Error: %s The prepare operation %d is in progress.\n", __func__, gl.operation_id);
            return 0;
        }
        // An index equal to the count means no action of the list is current: with action_cnt 1,
        // index 0 goes on and index 1 is refused.
        if (idx == op->fsm_input.action_cnt) {
            INSTMGR_LOG("Error: There is an already operation in progress\n");
            return 0;
        }
    }
    if ((opt & INSTMGR_OPT_ISSU) == 0) {
        INSTMGR_LOG("Non-ISSU action command received, blocking , CLI=(%s)\n", cli.c_str());
        INSTMGR_LOG("Install ISSU operation %d ongoing. Rejecting command:\n %s\n", gl.operation_id, cli.c_str());
        return 0;
    }
    // The verb has to match the direction of the running ISSU: during a deactivation "deactivate"
    // goes on, while "activate" is out of sequence and changes nothing in the record.
    const bool deact = op->fsm_issu_op.issu_deact != 0;
    const std::string verb = req->argv[1];
    if (verb != (deact ? "deactivate" : "activate")) {
        instmgr_log_internal('I', 1, "Out-of-sequence command\n");
        return 0;
    }
    INSTMGR_LOG(deact ? "INSTALL DEACTIVATE ISSU operation continuing, CLI=(%s)\n"
                      : "INSTALL ACTIVATE ISSU operation continuing, CLI=(%s)\n",
                cli.c_str());
    uint64_t rc = deact ? set_deactivate_issu_variables(opt, nullptr) : set_activate_issu_variables(opt, nullptr);
    if (rc != 0)
        INSTMGR_LOG("%s: Failed to set issu variables\n", __func__);
    std::vector<char> text(INSTMGR_COMMAND_LEN);
    instmgr_build_issu_cmd_str(req->argc, req->argv, opt, text.data(), INSTMGR_COMMAND_LEN);
    instmgr_log_internal('I', gl.sync_op, "Install ISSU operation %d continuing:\n %s\n", gl.operation_id, text.data());
    const uint32_t cmd = op->fsm_issu_op.issu_cmd;
    // An abort takes the context's queued event off before the new one is queued below. Command 7
    // always marks a user abort; command 9 does so only if the last command was not 7, so a 9 that
    // follows a 7 leaves the mark as it was.
    if (cmd == k_issu_abort || cmd == k_issu_abort_cleanup) {
        instcm_cxt_evt_dequeue(&op->cxt);
        if (cmd == k_issu_abort || op->fsm_issu_op.issu_last_cmd != k_issu_abort)
            op->fsm_op.user_abort = 1;
        op->fsm_issu_op.issu_op_id = gl.operation_id;
    }
    int32_t q = instcm_evt_enqueue(&gl.issudir_online, &op->cxt, instmgr_fsm_evt_issudir_cmd_req);
    if (q == 0) {
        if (background) {
            instmgr_log_internal('I', 1, "Install operation will continue in the background\n");
            op->in_background = 1;
        } else {
            op->in_background = 0;
            instmgr_fsm_ready_go_background();
        }
        return 1;
    }
    INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", __func__, static_cast<long>(q));
    // The queue's result 22 is reported to the user as a busy director, any other failure as an
    // event that could not be posted.
    if (q == 22)
        instmgr_log_internal('I', gl.sync_op, "ISSU director busy with operation %d. Cannot execute command:\n %s\n",
                             gl.operation_id, cli.c_str());
    else
        instmgr_log_internal('I', gl.sync_op,
                             "Could not post event to ISSU director. Failed to start install operation:\n %s\n",
                             cli.c_str());
    return 0;
}
} // namespace

// Each check that fails leaves `taken` at 0, so only hand_over can report the command as taken.
extern "C" int32_t instmgr_issu_cmd_pass_through(wirec_instcmd_install_operation_start *req, uint32_t background)
{
    int32_t taken = 0;
    if (gl.fctx == nullptr || req == nullptr || req->argv == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
    } else if (req->argc < 3) {
        INSTMGR_LOG("Insufficient number of arguments received. Cmd:\n %s\n", command_line(req).c_str());
    } else if (req->argv[1] == nullptr ||
               (std::strcmp(req->argv[1], "activate") != 0 && std::strcmp(req->argv[1], "deactivate") != 0)) {
        INSTMGR_LOG("Non-activate command received. Cmd:%s\n", command_line(req).c_str());
    } else {
        // The options are the fourth word, though three words pass the count check above. With
        // exactly three, the text is empty, strtoul consumes nothing, `end` equals `w3` and the
        // command is refused.
        const char *w3 = req->argc > 3 && req->argv[3] != nullptr ? req->argv[3] : "";
        char *end = nullptr;
        // strtoul leaves errno alone on success, so a value left from an earlier call would look
        // like a failure. Base 0 lets the word be decimal, hex or octal: "0x10" reads as 16.
        errno = 0;
        unsigned long opt = std::strtoul(w3, &end, 0);
        if (end == w3 || errno != 0)
            INSTMGR_LOG("ERROR: %s strtoul failed to read string:%s, errno=%d\n", __func__, w3, errno);
        else
            taken = hand_over(req, background, static_cast<uint32_t>(opt));
    }
    // Reached by refused and accepted commands alike, so the lines logged above are pushed in both
    // cases.
    instmgr_push_op_log_to_rps(nullptr, nullptr);
    return taken;
}
