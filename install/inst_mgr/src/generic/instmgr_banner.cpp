// The start banner of an operation in the operation log: the command and
// the package list (the operations' rows name it, or a banner of their own).
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_op_kinds.h"
#include "generic/instmgr_fsm_generic.h"

#include <cstring>

extern "C" void instmgr_log_op_start_banner(const char *command, int32_t id_cnt, char **pkgs, uint32_t pkg_cnt,
                                            const char *user)
{
    instmgr_log_internal('I', 1, "Install operation %d started by %s:\n  %s\n", gl.operation_id, user, command);
    if (gl.sdr_name == nullptr || std::strcmp(gl.sdr_name, "default-sdr") != 0)
        instmgr_log_internal('I', 1,
                             "NOTE:System is in multi tenant mode\nOperations on Admin packages not permitted.\n"
                             "Admin packages will not be considered\nfor any operation triggered in multi-tenancy "
                             "mode \n");
    if (id_cnt < 1 && pkg_cnt == 0)
        return;
    instmgr_log_internal('I', 1, "Package list:\n");
    for (uint32_t i = 0; i < pkg_cnt && pkgs != nullptr; ++i)
        instmgr_log_internal('I', 1, "    %s\n", pkgs[i]);
}

extern "C" void instmgr_op_start_banner(const instmgr_fsm_operation *op)
{
    instmgr_log_op_start_banner(op->command, static_cast<int32_t>(op->cli_id_cnt), op->fsm_input.pkgs,
                                op->fsm_input.pkg_cnt, op->user);
}
