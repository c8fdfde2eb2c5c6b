// The trace handle of libpkgmeta.
#include "pkgmeta_log.h"

ringlog_handle_t instcomm_rpm_ringlog_hdl_g = nullptr;
