// Private log macros of libpkgmeta: a trace point on the library's buffer,
// then the install log.
#pragma once

#include "instcomm_log.h"
#include "instcomm_rpm_mdata.h" // instcomm_rpm_ringlog_hdl_g, the library's trace handle
#include "ringlog.h"

#define PKM_LOG(...) instcomm_log_with_trace(instcomm_rpm_ringlog_hdl_g, __LINE__, RINGLOG_LEVEL_INFO, __VA_ARGS__)
#define PKM_ERR(...) instcomm_log_with_trace(instcomm_rpm_ringlog_hdl_g, __LINE__, RINGLOG_LEVEL_ERROR, __VA_ARGS__)
#define PKM_DBG(...) instcomm_log_with_trace(instcomm_rpm_ringlog_hdl_g, __LINE__, RINGLOG_LEVEL_DEBUG, __VA_ARGS__)
