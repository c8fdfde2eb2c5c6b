/* Placeholders of the daemon's parts that are not in this build yet. Each is
 * a weak definition in the daemon's library, in the folder of the part that
 * owns the name (instmgr_<part>_later.cpp); the part defines the name normally
 * in the same library and its definition is taken. Start-up steps answer
 * success so that the chain goes on; handlers log that they were reached and
 * do nothing. The names that still resolve to a placeholder are listed in
 * not_built.list beside this header, and tools/check-not-built compares the
 * list with the program. */
#ifndef SWD_INSTMGR_LATER_H
#define SWD_INSTMGR_LATER_H

#include "instmgr_daemon.h"
#include "instmgr_entry.h"
#include "instmgr_fsm_checks.h"
#include "instmgr_fsm_generic.h"
#include "instmgr_fsm_node.h"
#include "instmgr_fsm_op.h"
#include "instmgr_gl.h"
#include "instmgr_instcmd.h"
#include "instmgr_replies.h"
#include "instmgr_tolv.h"

#include "inst_string_list.h"
#include "parcel.h"

#define LATER __attribute__((weak))

namespace
{
[[maybe_unused]] void not_built(const char *name)
{
    INSTMGR_LOG("%s not built\n", name);
}
} // namespace

// Senders of one message to one node or to all waiting nodes.
#define LATER_SENDER(name)                                                                                             \
    LATER uint64_t name(uint32_t)                                                                                      \
    {                                                                                                                  \
        not_built(#name);                                                                                              \
        return 0;                                                                                                      \
    }

// Abort handlers of the operations' own parts: each ends the abort so that
// the operation still reaches DONE.
#define LATER_ABORT_HANDLER(name)                                                                                      \
    LATER uint64_t name(void)                                                                                          \
    {                                                                                                                  \
        not_built(#name);                                                                                              \
        INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);                                                \
        return 0;                                                                                                      \
    }

// Handlers the administration plane's answers are handed to.
#define LATER_HANDLER(name, kind)                                                                                      \
    LATER void name(const wirec_tolv_##kind##_reply *, uint32_t, uint32_t, void *)                                     \
    {                                                                                                                  \
        not_built(#name);                                                                                              \
    }

#endif
