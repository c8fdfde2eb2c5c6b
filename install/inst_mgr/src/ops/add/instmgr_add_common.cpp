// The helpers the add's states share: the words of an action and of a
// source kind, the user's abort seen between steps, and the check of a service
// pack's name.
#include "ops/add/instmgr_add.h"

#include "core/instmgr_daemon.h"
#include "inst_string_list.h"
#include "instcomm_pkgkind.h"
#include "instcomm_sp.h"
#include "swd/format.hpp"

#include <cctype>
#include <string>

const char *instmgr_add::action_word(const instmgr_fsm_operation &op, uint32_t index)
{
    const char *w = instmgr_fsm_get_action_string(index < INSTMGR_ACTION_MAX ? op.fsm_input.action[index] : 0);
    return w != nullptr ? w : "";
}

const char *instmgr_add::kind_word(uint32_t kind)
{
    static const char *const words[] = {"", "local", "scp", "tftp", "sftp", "ftp", "http", "https"};
    return kind < 8 ? words[kind] : "";
}

bool instmgr_add::user_aborted(const instmgr_fsm_operation &op)
{
    if (op.fsm_op.user_abort == 0)
        return false;
    uint32_t idx = op.fsm_op.action_index;
    instmgr_log_internal('I', gl.sync_op, "Action %d: install %s action aborted by user\n", static_cast<int>(idx + 1),
                         action_word(op, idx));
    return true;
}

bool instmgr_add::sp_name_ok(std::string_view name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '+' && c != '-')
            return false;
    return true;
}
