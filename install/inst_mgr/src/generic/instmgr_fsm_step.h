/* The small steps the operations' own states share: a line of text into the
 * operation log, the abort of the running step, and the first checks of a
 * reply from the administration plane. Reactor thread only. */
#ifndef SWD_INSTMGR_FSM_STEP_H
#define SWD_INSTMGR_FSM_STEP_H

#include <stdint.h>

namespace instmgr_step
{
/* `text` into the operation log (and its console) as it stands, never read
 * as a format. */
void write(const char *text);
/* Posts EV_INST_ABORT. */
void post_abort();
/* Aborts the running step: the error text "ERROR!! failed <phrase>\n" and
 * EV_INST_ABORT. */
void fail_step(const char *phrase);
/* The checks every reply handler makes first: the context taken off its
 * queue, then the call's error and flags; false when the reply failed
 * (logged with the handler's `name`). */
bool reply_usable(const char *name, uint32_t flags, uint32_t error, void *context);
} // namespace instmgr_step
#endif
