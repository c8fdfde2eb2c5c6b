// The entry of deactivate and its word rules: "install deactivate
// superseded" names no package and asks the plane for the superseded ones;
// wildcards are matched against the software profile; an ISO cannot be
// deactivated.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_op_kinds.h"
#include "core/ports.h"
#include "generic/instmgr_entry.h"
#include "instcomm_pkgkind.h"
#include "ops/deactivate/instmgr_deactivate.h"

#include <cstdio>
#include <string>

using namespace swd::entry;

namespace
{
// Both requests that to_plane queues, superseded packages and software profile, pass this same
// limit to plane_queue.
constexpr uint32_t k_profile_limit_s = 600;

// Writes rc only when setting the variables fails, so a value already in rc survives both the
// early return and a success.
void issu_options(instmgr_args_run &run, uint64_t &rc)
{
    // With mode_index 3 in this operation's rules, the sum is 5: a command of four words or fewer
    // returns here even when the ISSU bit is set.
    if (!(run.opt & INSTMGR_OPT_ISSU) || run.argc < run.rules.mode_index + 2)
        return;
    if (uint64_t r = set_deactivate_issu_variables(run.opt, nullptr); r != 0) {
        INSTMGR_LOG("%s: Failed to set issu variables\n", "instmgr_fsm_cli_args_processing");
        rc = r;
    }
}

// Answers whether the command may come without packages, and stores the word count of that form in
// the run on each call, whatever the answer.
bool superseded_form(instmgr_args_run &run)
{
    run.itemless_words = 3;
    return run.w(2) == "superseded";
}

// True refuses the item. The message is optional: without an error buffer the refusal still
// stands, and snprintf cuts a long name to fit err_len.
bool iso_refused(instmgr_args_run &run, const std::string &item)
{
    if (!instcomm_is_ostrela_iso(item.c_str(), nullptr))
        return false;
    if (run.err != nullptr && run.err_len > 0)
        std::snprintf(run.err, run.err_len, "ERROR! Deactivation of %s is not supported \n", item.c_str());
    return true;
}

// On the new package format this only sets deact_sup_all, which to_plane reads later to choose its
// request. On another format the operation ends here and rc carries the syntax code.
void superseded_all(instmgr_args_run &run, uint64_t &rc)
{
    if (run.w(2) != "superseded")
        return;
    if (gl.pkg_fmt_info.is_new_pkg_fmt) {
        INSTMGR_LOG("DEACTIVATING ALL SUPERSEDED PACKAGES\n");
        run.op->deact_sup_all = 1;
        return;
    }
    instmgr_console_or_con_output("'install deactivate superseded' not supported on this platform\n\n");
    // The flag is set before the end call, so it is already in the operation when that call runs.
    run.op->prestart_failed = 1;
    instmgr_fsm_op_end();
    rc = INSTMGR_RC_SYNTAX;
}

// The superseded packages, or the wildcards against the software profile,
// come from the plane before the first event.
bool to_plane(instmgr_fsm_operation *op, uint32_t wildcard, uint64_t *rc)
{
    *rc = 0;
    // Tested before the wildcard, so a superseded run queues one request only and leaves
    // wildcard_pending alone.
    if (op->deact_sup_all) {
        if (int32_t q = instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &op->cxt, instmgr_get_superseded_pkgs_req,
                                                  k_profile_limit_s);
            q != 0) {
            INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", "start_with_args", static_cast<long>(q));
            // Nothing was queued, so the mark is taken back; the failure travels in *rc.
            op->deact_sup_all = 0;
            *rc = INSTMGR_RC_FAILED;
        }
        // True means that the plane's path was taken, not that the queueing worked: a caller has
        // to look at *rc as well.
        return true;
    }
    if (wildcard) {
        // Set ahead of the queueing and cleared again if that fails, so the flag doesn't stay up
        // for a request that was never queued.
        op->wildcard_pending = 1;
        if (int32_t q = instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &op->cxt,
                                                  instmgr_fsm_evt_tolv_instmgr_get_sw_profile, k_profile_limit_s);
            q != 0) {
            op->wildcard_pending = 0;
            INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", "start_with_args", static_cast<long>(q));
            *rc = INSTMGR_RC_FAILED;
        }
        return true;
    }
    INSTMGR_LOG("Doesn't contain wild cards nor superseded packages\n");
    return false;
}
} // namespace

// C++ wants designated initialisers in the order of the struct's members, so a new field has to go
// in at its declared place. The mode_index here also feeds the word count test in issu_options.
extern "C" const instmgr_args_rules instmgr_deactivate_args = {
    .name = "DEACT",
    .items_optional = 0,
    .mode_index = 3,
    .option_word = true,
    .mode_word = "superseded",
    .pkg_without_items = false,
    .lead_word = nullptr,
    .option_rules = issu_options,
    .itemless = superseded_form,
    .item_refused = iso_refused,
    .finish = superseded_all,
    .action = INSTMGR_ACT_DEACTIVATE,
    .first_with_pkgs = 0,
    .replace_marker = false,
    .drop_smu_bases = false,
    .keep_ids = false,
    .to_plane = to_plane,
};

extern "C" uint64_t instmgr_op_deactivate(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len)
{
    return start_with_args(instmgr_deactivate_args, req, err, err_len);
}
