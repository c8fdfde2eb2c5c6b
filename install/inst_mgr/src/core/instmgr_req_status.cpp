// The request status ("show install request"): the text the daemon rebuilds
// at every notable point of an operation, under its mutex; the data-manager
// view (views/instmgr_edm_request.cpp) reads it.
#include "core/instmgr_req_status.h"

#include "core/instmgr_fsm_op.h"
#include "core/instmgr_gl.h"
#include "core/instmgr_log.h"
#include "instcomm_pkgkind.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

extern "C" {
// Builds the request status text from scratch at each update: the request data first, then
// progress while an operation is running, then the caller's text. The status and waiting buffers
// are both written under gl_req_status_mutex, and a reader needs the same mutex to avoid seeing a
// half-built string. Text that does not fit is cut and logged, and the buffers stay terminated.
char gl_req_status[INSTMGR_REQ_STATUS_LEN];
char gl_req_waiting[INSTMGR_REQ_WAITING_LEN];
// The error-checking type makes a second lock by the owning thread return an error, which the lock
// helper logs, instead of hanging.
pthread_mutex_t gl_req_status_mutex = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
}

namespace
{
constexpr size_t k_progress_len = 256;

// Appends at most what fits a buffer of `size` bytes; a cut is logged.
void append(char *to, size_t size, const char *text, const char *fn, int line)
{
    size_t used = std::strlen(to);
    size_t n = std::strlen(text);
    if (used + n >= size) {
        INSTMGR_LOG("ERROR: Failed to copy strings %s(%d)\n", fn, line);
        // One byte is kept for the terminator: with size 256, 250 bytes used and 10 to add, n
        // becomes 5 and the zero lands at index 255.
        n = used + 1 < size ? size - 1 - used : 0;
    }
    std::memcpy(to + used, text, n);
    to[used + n] = '\0';
}
} // namespace

namespace swd
{
void req_status_lock(const char *fn, int line)
{
    // EBUSY only means the mutex is held, so the blocking call follows; any other non-zero result
    // is logged as it is.
    int rc = pthread_mutex_trylock(&gl_req_status_mutex);
    if (rc == EBUSY)
        rc = pthread_mutex_lock(&gl_req_status_mutex);
    if (rc != 0)
        INSTMGR_LOG("%s-%d: pthread_mutex_lock failed: %s\n", fn, line, std::strerror(rc));
}

void req_status_unlock(const char *fn, int line)
{
    if (int rc = pthread_mutex_unlock(&gl_req_status_mutex); rc != 0)
        INSTMGR_LOG("%s-%d: pthread_mutex_unlock failed: %s\n", fn, line, std::strerror(rc));
}
} // namespace swd

extern "C" void instmgr_edm_update_request_status(const char *text, uint32_t with_progress)
{
    swd::req_status_lock(__func__, __LINE__);
    gl_req_status[0] = '\0';
    append(gl_req_status, sizeof gl_req_status, gl_op_req_data, __func__, __LINE__);
    char progress[k_progress_len] = {};
    const instmgr_fsm_operation *op = gl.fctx;
    // The progress line needs an operation record, and it reaches the status only if
    // op_in_progress is also set below.
    if (with_progress != 0 && op != nullptr)
        std::snprintf(progress, sizeof progress, "\nThe install %s operation %d is %d%% complete\n",
                      instmgr_fsm_get_action_string(op->fsm_op.current_action), static_cast<int>(gl.operation_id),
                      static_cast<int>(gl.progress_pct));
    if (gl.op_in_progress != 0) {
        // The stage texts share the 256-byte progress buffer with the line above, so long ones are
        // cut there, before the larger status text is assembled.
        if (op != nullptr && op->fsm_op.crvm_smu_op != 0)
            for (const char *stage : {gl.req_status_text[0], gl.req_status_text[1], gl.req_status_text[2]})
                if (stage != nullptr)
                    append(progress, sizeof progress, stage, __func__, __LINE__);
        append(gl_req_status, sizeof gl_req_status, progress, __func__, __LINE__);
    }
    append(gl_req_status, sizeof gl_req_status, text != nullptr ? text : "", __func__, __LINE__);
    // With no operation running nothing can be waiting, so an update also clears the waiting text.
    if (gl.op_in_progress == 0)
        gl_req_waiting[0] = '\0';
    swd::req_status_unlock(__func__, __LINE__);
}

extern "C" void instmgr_edm_set_request_waiting(const char *text)
{
    swd::req_status_lock(__func__, __LINE__);
    gl_req_waiting[0] = '\0';
    // A null text leaves the buffer empty, which is how a caller clears the waiting message.
    append(gl_req_waiting, sizeof gl_req_waiting, text != nullptr ? text : "", __func__, __LINE__);
    swd::req_status_unlock(__func__, __LINE__);
}
