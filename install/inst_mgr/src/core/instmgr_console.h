/* The console of the attached command client (gl.instcmd_hdl): lines go to
 * the client while an operation runs or, while none can take them, into the
 * offline buffer (200 lines) that a client reconnecting after a respawn
 * receives. The client handle and the buffer are used under
 * instmgr_instcmd_lock; nothing here holds the lock while it calls out, so
 * any thread may write. The console is the sink of the operation log
 * (instmgr_log_set_console). */
#ifndef SWD_INSTMGR_CONSOLE_H
#define SWD_INSTMGR_CONSOLE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The text to the attached client while an operation runs, else into the
 * offline buffer. */
void instmgr_log_to_console(const char *text);
void instmgr_log_flush_buffer_to_instcmd(void);
void instmgr_log_clear_offline_buffer(void);
/* Lines waiting in the offline buffer. */
uint32_t instmgr_log_offline_count(void);

#ifdef __cplusplus
}
#endif
#endif
