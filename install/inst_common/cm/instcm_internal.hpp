// Private parts of libevtctx shared by its sources: the library's lock, its
// log macros and the checks every entry point makes.
#pragma once

#include "instcm.h"
#include "instcomm_log.h"

#include <mutex>

namespace instcm
{

// The one lock of the library's state: templates, events, contexts and their
// leaves. Recursive because callbacks run under it and may call back in.
std::recursive_mutex &lock();

// Prints the not-initialised message for `func` on standard error.
void not_initialised(const char *func);

// The call-back step shared by enqueue, notify and expiry (lock held).
int32_t invoke_user_cb(instcm_cxt *cxt, instcm_evt *evt);

// True when `cxt` is live (lock held).
bool valid_locked(const void *cxt);

// Frees the context's leaf and clears the pointer (lock held).
void free_leaf(instcm_cxt *cxt);

} // namespace instcm

// The expiry callback of the library's timer tree.
void instcm_timer_cb(treetimer_tree_t *tree, void *ctx);

#define INSTCM_LOG(...) instcomm_log_with_trace(instcm_gl.trace, __LINE__, RINGLOG_LEVEL_INFO, __VA_ARGS__)
#define INSTCM_ERR(...) instcomm_log_with_trace(instcm_gl.trace, __LINE__, RINGLOG_LEVEL_ERROR, __VA_ARGS__)
#define INSTCM_NULL_ARG(func) INSTCM_ERR("Unexpected NULL pointer found in function %s:%d\n", func, __LINE__)
