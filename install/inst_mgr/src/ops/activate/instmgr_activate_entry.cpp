// The entry of activate and its word rules: a short reload or noprompt
// word, the option word checked against a prepare already done, then the
// packages by id or by name (with packages, a prepare runs first). A
// replace commit marker goes to the other RPs before anything else.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_op_kinds.h"
#include "generic/instmgr_entry.h"
#include "generic/instmgr_fsm_track.h"
#include "ops/activate/instmgr_activate.h"

#include <string_view>

using namespace swd::entry;

namespace
{
bool is_prefix_of(std::string_view w, std::string_view full)
{
    return w.size() <= full.size() && full.substr(0, w.size()) == w;
}

// "install activate 0x1..." alone asks for a reload; "install activate n..."
// alone for no prompt. With more words the third is the mode's.
void short_word(instmgr_args_run &run)
{
    if (run.argc != 3 || run.req->argv[2] == nullptr)
        return;
    if (is_prefix_of(run.w(2), "0x10000000")) {
        gl.is_reload = 1;
        run.lead_taken = true;
    } else if (is_prefix_of(run.w(2), "noprompt")) {
        run.op->noprompt = 1;
        run.lead_taken = true;
        --run.argc;
    }
}

// After a prepare, the activate takes the prepare's restart type and may not
// ask for another one nor name packages in an ISSU.
void prepared_restart(instmgr_args_run &run, uint64_t &rc)
{
    uint32_t prepared = 0, prep_type = 0;
    char key[32] = {};
    if (uint64_t r = get_prepare_restart_type(&prepared, &prep_type, key); r != 0) {
        rc = r;
        return;
    }
    if ((run.opt_given & INSTMGR_OPT_ISSU) && prepared && (run.w(2) == "id" || run.w(2) == "pkg")) {
        instmgr_log_internal('I', 1,
                             "Invalid syntax: No package name or id can be specified during install activate if "
                             "prepare was executed previously.\n");
        rc = INSTMGR_RC_SYNTAX;
        return;
    }
    bool refused = false;
    if (prepared) {
        if (run.restart_type == 0)
            run.restart_type = prep_type;
        if (run.restart_type == 5)
            run.opt |= INSTMGR_OPT_ISSU;
        uint32_t prep_number = (run.restart_type == 4 && prep_type == 1) ? 4 : prep_type;
        const bool non_issu = !(run.opt_given & INSTMGR_OPT_ISSU) && run.restart_type == 5;
        const char *requested = non_issu ? "non-ISSU" : instmgr_restart_type_str(run.restart_type);
        if (non_issu || run.restart_type != prep_number) {
            instmgr_log_internal('C', 1,
                                 "Error: Cannot perform install activate operation by %s, preparation is "
                                 "done with %s. Please select activate option accordingly.",
                                 requested, instmgr_restart_type_str(prep_type));
            rc = INSTMGR_RC_FAILED;
            refused = true;
        }
        run.op->fsm_prep_op.restart_type = run.restart_type;
    }
    if (!refused && (run.opt & INSTMGR_OPT_ISSU)) {
        if (uint64_t r = set_activate_issu_variables(run.opt, nullptr); r != 0) {
            INSTMGR_LOG("%s: Failed to set issu variables\n", "instmgr_fsm_cli_args_processing");
            rc = r;
        }
    }
}
} // namespace

extern "C" const instmgr_args_rules instmgr_activate_args = {
    .name = "ACTIVATE",
    .items_optional = 1,
    .mode_index = 3,
    .option_word = true,
    .mode_word = nullptr,
    .pkg_without_items = false,
    .lead_word = short_word,
    .option_rules = prepared_restart,
    .itemless = nullptr,
    .item_refused = nullptr,
    .finish = nullptr,
    .action = INSTMGR_ACT_ACTIVATE,
    .first_with_pkgs = INSTMGR_ACT_PREPARE,
    .replace_marker = true,
    .drop_smu_bases = true,
    .keep_ids = false,
    .to_plane = wildcards_to_inactive_list,
};

extern "C" uint64_t instmgr_op_activate(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len)
{
    return start_with_args(instmgr_activate_args, req, err, err_len);
}
