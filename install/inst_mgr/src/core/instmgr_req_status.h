/* The request status ("show install request"): the text the daemon rebuilds
 * at every notable point of an operation (core/instmgr_req_status.cpp), which
 * the data managers' request view reads. */
#ifndef SWD_INSTMGR_REQ_STATUS_H
#define SWD_INSTMGR_REQ_STATUS_H

#include <pthread.h>
#include <stdint.h>

#define INSTMGR_REQ_STATUS_LEN 16384
#define INSTMGR_REQ_WAITING_LEN 1024

#ifdef __cplusplus
extern "C" {
#endif

/* The request-status text, under gl_req_status_mutex (an error-checking
 * mutex), which guards the ISSU director's last text of the view too. It is
 * held while gl.fctx lets go of its record: readers on other threads take the
 * status together with fields of gl.fctx. */
extern char gl_req_status[INSTMGR_REQ_STATUS_LEN];
extern pthread_mutex_t gl_req_status_mutex;
/* Rebuilds the status: the lock's request data, with the operation's progress
 * when with_progress, then `text`. Outside an operation it also clears the
 * waiting line. */
void instmgr_edm_update_request_status(const char *text, uint32_t with_progress);
/* The line of what the running operation waits for (the nodes whose answer
 * it awaits; "" when none), shown after the status while an operation runs.
 * Under gl_req_status_mutex as the status. */
extern char gl_req_waiting[INSTMGR_REQ_WAITING_LEN];
void instmgr_edm_set_request_waiting(const char *text);

#ifdef __cplusplus
}

namespace swd
{
/* Takes and releases gl_req_status_mutex; a failure is logged with the
 * caller's function and line. */
void req_status_lock(const char *fn, int line);
void req_status_unlock(const char *fn, int line);
} // namespace swd
#endif
#endif
