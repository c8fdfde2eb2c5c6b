// The helpers the add's states share: the words of an action and of a
// source kind, the user's abort seen between steps, the check of a service
// pack's name and the listing of a service pack's SMUs.
#include "instmgr_add.h"

#include "inst_string_list.h"
#include "instcomm_pkgkind.h"
#include "instcomm_sp.h"
#include "instmgr_daemon.h"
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

extern "C" void display_sp_message(char **sp_names, uint32_t count, const char *dir, uint32_t action)
{
    if (sp_names == nullptr || count == 0 || dir == nullptr)
        return;
    const char *verb = nullptr;
    switch (action) {
    case 1:
        verb = "added";
        break;
    case 2:
        verb = "prepared";
        break;
    case 3:
        verb = "activated";
        break;
    case 5:
        verb = "removed";
        break;
    case 7:
        verb = "deactivated";
        break;
    default:
        INSTMGR_LOG("SPINFO: No explicit message needed for SP %d\n", static_cast<int>(action));
        return;
    }
    instmgr_log_internal('I', gl.sync_op, "Content of the SP will be %s individually.\n", verb);
    for (uint32_t i = 0; i < count; ++i) {
        std::string path = swd::format("%s/%s", dir, sp_names[i] != nullptr ? sp_names[i] : "");
        if (path.size() > 255)
            path.resize(255);
        char **rpms = nullptr;
        uint32_t n = 0;
        if (instcomm_get_sp_rpms_from_info(path.c_str(), 7, &rpms, &n) != 0) {
            INSTMGR_LOG("SPERROR: %s failed to display SP %s rpms \n", __func__, sp_names[i]);
            return;
        }
        instmgr_log_internal('I', gl.sync_op, "SP %s contains the following SMU(s):\n", sp_names[i]);
        for (uint32_t k = 0; k < n; ++k)
            instmgr_log_internal('I', gl.sync_op, "    %d. %s\n", static_cast<int>(k + 1), rpms[k]);
        inst_free_string_list(n, &rpms);
    }
}
