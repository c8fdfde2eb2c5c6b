// The entry of "install prepare clean" (reached through prepare's entry).
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_op_kinds.h"
#include "generic/instmgr_entry.h"
#include "inst_safety.h"
#include "ops/activate/instmgr_activate.h"
#include "ops/prepare_clean/instmgr_prepare_clean.h"

#include <cstring>
#include <string>

using namespace swd::entry;

extern "C" {
// Cleared at each call of the entry and filled only once the request is known to have exactly
// three words, so a null or misshapen request leaves it empty.
char gl_prep_clean_cli[INSTMGR_COMMAND_LEN];
}

namespace
{
constexpr const char *k_su_cleanup_marker = "/tmp/su_activate_cleanup";

// The first three words of the prepare-clean command line.
std::string first_words(const char *command, int count)
{
    // Leading and repeated spaces are dropped and a short command just ends the loop: "install
    // prepare clean " with count 3 gives "install prepare clean".
    std::string out;
    const char *p = command;
    for (int w = 0; w < count; ++w) {
        while (*p == ' ')
            ++p;
        if (*p == '\0')
            break;
        const char *e = p;
        while (*e != '\0' && *e != ' ')
            ++e;
        if (!out.empty())
            out += ' ';
        out.append(p, e);
        p = e;
    }
    return out;
}
} // namespace

extern "C" uint64_t instmgr_op_prepare_clean(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len)
{
    // Built before the null test further down, hence the test inside the loop condition.
    std::string cmd;
    for (uint32_t i = 0; req != nullptr && i < req->argc; ++i)
        cmd += std::string(word(req, i)) + " ";
    std::memset(gl_prep_clean_cli, 0, sizeof gl_prep_clean_cli);
    // A refusal before the operation began has nothing to end.
    if (req == nullptr)
        return INSTMGR_RC_NULL;
    // With more than three words, index 3 is the first surplus word, the one reported to the
    // operator.
    if (req->argc != 3) {
        INSTMGR_LOG("ERROR! %s command syntax error, argc=%d\n", "PREPARE CLEAN", req->argc);
        return req->argc > 3 ? invalid_word(req, 3, err, err_len) : INSTMGR_RC_SYNTAX;
    }
    std::string first3;
    for (uint32_t i = 0; i < 3; ++i)
        first3 += std::string(word(req, i)) + " ";
    copy_text(gl_prep_clean_cli, sizeof gl_prep_clean_cli, first3);
    if (!has_user(req))
        return INSTMGR_RC_NO_USER;
    uint64_t rc = 0;
    // False returns the code as it stands; true with a nonzero code goes through fail_start, which
    // also gets the caller's error buffer.
    if (!begin(&rc))
        return rc;
    if (rc != 0)
        return fail_start(rc, err, err_len);
    instmgr_fsm_operation *op = gl.fctx;
    // The record is filled before the first event is posted, because the banner reads the command
    // and the user from it.
    copy_text(op->command, sizeof op->command, cmd);
    copy_text(op->user, sizeof op->user, req->user_name);
    set_actions(op, {INSTMGR_ACT_PREP_CLEAN});
    rc = post_first_event();
    // Done before the post's result is looked at, so a failed post does not skip this cleanup.
    if (inst_marker_exists(k_su_cleanup_marker))
        instmgr_fsm_su_activate_cleanup();
    if (rc != 0)
        return fail_start(rc, err, err_len);
    return 0;
}

// The banner names the first three words of the command only.
extern "C" void instmgr_prepare_clean_banner(const instmgr_fsm_operation *op)
{
    instmgr_log_internal('I', 1, "Install operation %d started by %s:\n%s\n", gl.operation_id, op->user,
                         first_words(op->command, 3).c_str());
}
