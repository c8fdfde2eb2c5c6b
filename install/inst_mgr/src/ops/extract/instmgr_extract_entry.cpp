// The entry of extract and its word rules: "pkg" and the packages; a
// wildcard in a name is not expanded.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_op_kinds.h"
#include "generic/instmgr_entry.h"
#include "ops/extract/instmgr_extract.h"

using namespace swd::entry;

extern "C" const instmgr_args_rules instmgr_extract_args = {
    .name = "Extract",
    .items_optional = 1,
    .mode_index = 2,
    .option_word = false,
    .mode_word = nullptr,
    .pkg_without_items = true,
    .lead_word = nullptr,
    .option_rules = nullptr,
    .itemless = nullptr,
    .item_refused = nullptr,
    .finish = nullptr,
    .action = INSTMGR_ACT_EXTRACT,
    .first_with_pkgs = 0,
    .replace_marker = false,
    .drop_smu_bases = false,
    .keep_ids = false,
    .to_plane = nullptr,
};

extern "C" uint64_t instmgr_op_extract(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len)
{
    return start_with_args(instmgr_extract_args, req, err, err_len);
}
