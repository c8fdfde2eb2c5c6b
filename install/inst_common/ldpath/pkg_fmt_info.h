/* The load-path library's setter of the process's packaging-format record
 * g_inst_pkg_fmt_info (defined by the common install library; the load-path
 * library reads and writes that same record and keeps no copy). */
#ifndef LDPATH_PKG_FMT_INFO_H
#define LDPATH_PKG_FMT_INFO_H

#include "instcomm_arch.h"
#include "ldpath_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the format word (at most 15 characters, always terminated) and the
 * low byte of the new-format flag of `info` into g_inst_pkg_fmt_info; the
 * option words are kept. A null record changes nothing. */
LDPATH_API void instcomm_ldpath_set_pkg_fmt_info(const inst_pkg_fmt_info_t *info);

#ifdef __cplusplus
}
#endif
#endif
