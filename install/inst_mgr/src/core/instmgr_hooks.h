/* The calls of the daemon's core into what is no one operation's: the ISSU
 * commands, which the director runs rather than a row of the operations,
 * the show output, and the generic states' checkpoint and user abort. One entry each, filled at start-up by the part
 * that owns it (instmgr_register_all), so that core names nothing above it. Until then an entry logs that it is not
 * registered and fails (-1 or INSTMGR_RC_FAILED) or does nothing. What the lower parts ask of an operation is a field
 * of its row (instmgr_op_kinds.h).
 *
 * Read on every thread of the daemon; written only while no other thread of
 * it runs (start-up, a test between its steps). */
#ifndef SWD_INSTMGR_HOOKS_H
#define SWD_INSTMGR_HOOKS_H

#include "instcm.h"
#include "instmgr_server.h"
#include "swctl_wire.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct instmgr_hooks {
    /* The ISSU commands passed through to the director. */
    int32_t (*issu_cmd_pass_through)(wirec_instcmd_install_operation_start *req, uint32_t background);
    /* The command client's shows answered from the plane. */
    void (*show_install_inactive)(instmgr_client_handle_t *conn);
    uint64_t (*show_install_repository)(instmgr_client_handle_t *conn, uint32_t all);

    /* Core's calls into the generic states: the operation checkpoint written
     * on entering a state marked `checkpoint`, and the user's "install
     * abort". */
    uint64_t (*chkpt_write)(void);
    uint64_t (*abort_current_operation)(instmgr_client_handle_t *conn,
                                        const wirec_instcmd_install_operation_start *req);
} instmgr_hooks_t;

extern instmgr_hooks_t instmgr_hooks;
/* The entries before registration. */
extern const instmgr_hooks_t instmgr_hooks_unregistered;

#ifdef __cplusplus
}
#endif
#endif
