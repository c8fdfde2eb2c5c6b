// The entry of commit: "install commit sdr" commits the SDR alone; a plain
// commit needs the default SDR.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_op_kinds.h"
#include "generic/instmgr_entry.h"
#include "inst_safety.h"
#include "noderoot.h"
#include "ops/commit/instmgr_commit.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

using namespace swd::entry;

namespace
{
// Checks the words and user of a commit request, starts the operation through begin, fills the
// shared record gl.fctx and posts the first event, after which the state machine does the work.
// Refusals before begin return their code directly, while later failures go through fail_start.
// The banner prints another text when the replace marker file exists.
constexpr const char *k_fail_commit_marker = "/tmp/inst_ut_fail_commit_trigger";
constexpr const char *k_replace_commit_marker = "/var/log/install/instdb/replace_commit_marker_file.txt";
} // namespace

extern "C" uint64_t instmgr_op_commit(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len)
{
    if (req == nullptr)
        return INSTMGR_RC_NULL;
    std::string cmd;
    // Each word gets a trailing blank, so three words give "install commit sdr ", and gl.sync_op
    // then appends "synchronous ".
    for (uint32_t i = 0; i < req->argc; ++i)
        cmd += std::string(word(req, i)) + " ";
    if (gl.sync_op)
        cmd += "synchronous ";
    std::string user;
    // A missing user is only noted here, so a wrong word is still reported first; the code is
    // returned after the word and SDR checks.
    uint64_t rc = user_for_log(req, user) ? 0 : INSTMGR_RC_NO_USER;
    uint32_t sdr_only = 0;
    // "install commit" or "install commit sdr": any other word is refused.
    if (req->argc > 3 || (req->argc == 3 && strcasecmp(std::string(word(req, 2)).c_str(), "sdr") != 0)) {
        INSTMGR_LOG("Fail to process Commit cli args\n");
        // Index 3 is the first surplus word; index 2 is the third word when it is not "sdr".
        return invalid_word(req, req->argc > 3 ? 3 : 2, err, err_len);
    }
    if (req->argc == 3) {
        sdr_only = 1;
        INSTMGR_LOG("INSTALL %s System operation started by %s, CLI=(%s)\n", "COMMIT", user.c_str(), cmd.c_str());
    } else if (gl.sdr_name == nullptr || std::strcmp(gl.sdr_name, "default-sdr") != 0) {
        if (err != nullptr && err_len > 0)
            std::snprintf(err, err_len,
                          "System is not in default-sdr mode, please trigger \ninstall commit sdr \nto proceed with "
                          "commit\n");
        rc = INSTMGR_RC_NOT_DEFAULT_SDR;
    }
    if (rc != 0) {
        INSTMGR_LOG("Fail to process Commit cli args\n");
        return rc;
    }
    // A false return hands rc straight back; true with a nonzero rc still needs fail_start.
    if (!begin(&rc))
        return rc;
    if (rc != 0) {
        INSTMGR_LOG("ERROR: in %s, failed to initiate the operation\n", __func__);
        return fail_start(rc, err, err_len);
    }
    instmgr_fsm_operation *op = gl.fctx;
    set_actions(op, {INSTMGR_ACT_COMMIT});
    op->fsm_input.sdr_only = sdr_only;
    copy_text(op->command, sizeof op->command, cmd);
    copy_text(op->user, sizeof op->user, req->user_name);
    // Tested once the record is filled, so a forced failure takes the same fail_start route as a
    // failed post.
    if (inst_marker_exists(k_fail_commit_marker)) {
        INSTMGR_LOG("DEBUG: Faked error\n");
        return fail_start(INSTMGR_RC_FAILED, err, err_len);
    }
    if (uint64_t r = post_first_event(); r != 0)
        return fail_start(r, err, err_len);
    return 0;
}

// The commit that follows a replace says so instead of the command.
extern "C" void instmgr_commit_banner(const instmgr_fsm_operation *op)
{
    if (access(swd::root_path(k_replace_commit_marker).c_str(), F_OK) == 0) {
        instmgr_log_internal('I', 1, "Auto commit operation %d started for the replace commit\n", gl.operation_id);
        return;
    }
    instmgr_op_start_banner(op);
}
