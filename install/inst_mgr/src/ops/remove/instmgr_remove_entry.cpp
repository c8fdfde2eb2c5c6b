// The entry of remove and its word rules: "install remove inactive [all]"
// names no package; otherwise the packages by id or by name (the record
// keeps the add ids), at least one.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_op_kinds.h"
#include "generic/instmgr_entry.h"
#include "ops/remove/instmgr_remove.h"

using namespace swd::entry;

namespace
{
// The repository the inactive packages are taken from: all of them, or
// those of the SDR.
bool inactive_form(instmgr_args_run &run)
{
    if (run.w(2) != "inactive")
        return false;
    const bool all = run.w(3) == "all";
    run.repos.push_back(all ? 8 : 3);
    run.itemless_words = all ? 4 : 3;
    return true;
}
} // namespace

extern "C" const instmgr_args_rules instmgr_remove_args = {
    .name = "REMOVE",
    // Only the inactive form goes without items: a remove that names no
    // package and no id (a name typed where "pkg" belongs, or "pkg" or "id"
    // alone) is a syntax error, not an operation that removes nothing.
    .items_optional = 0,
    .mode_index = 2,
    .option_word = false,
    .mode_word = "inactive",
    .pkg_without_items = false,
    .lead_word = nullptr,
    .option_rules = nullptr,
    .itemless = inactive_form,
    .item_refused = nullptr,
    .finish = nullptr,
    .action = INSTMGR_ACT_REMOVE,
    .first_with_pkgs = 0,
    .replace_marker = false,
    .drop_smu_bases = false,
    .keep_ids = true,
    .to_plane = wildcards_to_inactive_list,
};

extern "C" uint64_t instmgr_op_remove(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len)
{
    return start_with_args(instmgr_remove_args, req, err, err_len);
}
