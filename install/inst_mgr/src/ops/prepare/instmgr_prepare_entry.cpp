// The entry of prepare and its word rules: "install prepare clean" goes to
// the prepare clean's entry; otherwise an option word, then the packages
// by id or by name.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_op_kinds.h"
#include "generic/instmgr_entry.h"
#include "ops/prepare/instmgr_prepare.h"
#include "ops/prepare_clean/instmgr_prepare_clean.h"

using namespace swd::entry;

// Rules that start_with_args applies to both entries below. The option word stands before the
// packages, so plain "clean" has to be split off before these rules are used.
extern "C" const instmgr_args_rules instmgr_prepare_args = {
    .name = "PREPARE",
    .items_optional = 0,
    .mode_index = 3,
    .option_word = true,
    .mode_word = nullptr,
    .pkg_without_items = false,
    .lead_word = nullptr,
    .option_rules = nullptr,
    .itemless = nullptr,
    .item_refused = nullptr,
    .finish = nullptr,
    .action = INSTMGR_ACT_PREPARE,
    .first_with_pkgs = 0,
    .replace_marker = false,
    .drop_smu_bases = true,
    .keep_ids = false,
    .to_plane = wildcards_to_inactive_list,
};

// Applies only the word rules. The checks for null, user and word count stand in
// instmgr_op_prepare, so a direct caller does not pass through them here.
extern "C" uint64_t instmgr_op_prepare_pkgs(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len)
{
    return start_with_args(instmgr_prepare_args, req, err, err_len);
}

extern "C" uint64_t instmgr_op_prepare(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len)
{
    if (req == nullptr)
        return INSTMGR_RC_NULL;
    if (!has_user(req)) {
        INSTMGR_LOG("Username information missing\n");
        return INSTMGR_RC_NO_USER;
    }
    // Word 2 is read next, so a shorter request is refused first: argc 2 gives INSTMGR_RC_SYNTAX,
    // argc 3 goes on.
    if (req->argc < 3) {
        INSTMGR_LOG("ERROR! %s command syntax error, argc=%d\n", "PREPARE", req->argc);
        return INSTMGR_RC_SYNTAX;
    }
    // Only the exact word branches off; any other third word is left to the word rules.
    if (word(req, 2) == "clean")
        return instmgr_op_prepare_clean(req, err, err_len);
    return instmgr_op_prepare_pkgs(req, err, err_len);
}
