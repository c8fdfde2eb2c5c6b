// The entries of core's calls upward (instmgr_hooks.h) until their
// owners are registered: each logs that it is not registered and fails.
#include "core/instmgr_hooks.h"

#include "core/instmgr_gl.h"

namespace
{
void not_registered(const char *name)
{
    INSTMGR_LOG("ERROR! %s is not registered\n", name);
}

#define UNREGISTERED_RC(name, ...)                                                                                     \
    uint64_t no_##name(__VA_ARGS__)                                                                                    \
    {                                                                                                                  \
        not_registered(#name);                                                                                         \
        return INSTMGR_RC_FAILED;                                                                                      \
    }

UNREGISTERED_RC(show_install_repository, instmgr_client_handle_t *, uint32_t)
UNREGISTERED_RC(chkpt_write, void)
UNREGISTERED_RC(abort_current_operation, instmgr_client_handle_t *, const wirec_instcmd_install_operation_start *)

int32_t no_issu_cmd_pass_through(wirec_instcmd_install_operation_start *, uint32_t)
{
    not_registered("issu_cmd_pass_through");
    return -1;
}

// With no return value, the log line is the only sign the caller's show went unanswered.
void no_show_install_inactive(instmgr_client_handle_t *)
{
    not_registered("show_install_inactive");
}

// Initialisers must keep the field order of instmgr_hooks_t. A field left out would be null, and
// the operation-start callback calls its entries without a null check.
constexpr instmgr_hooks_t k_unregistered = {
    .issu_cmd_pass_through = no_issu_cmd_pass_through,
    .show_install_inactive = no_show_install_inactive,
    .show_install_repository = no_show_install_repository,
    .chkpt_write = no_chkpt_write,
    .abort_current_operation = no_abort_current_operation,
};
} // namespace

extern "C" {
const instmgr_hooks_t instmgr_hooks_unregistered = k_unregistered;
// Constant-initialised, so the entries are callable before any dynamic initialiser runs.
instmgr_hooks_t instmgr_hooks = k_unregistered;
}
