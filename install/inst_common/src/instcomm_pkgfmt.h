/* Packaging-format detection: decides once, at start-up, whether the
 * installed packages come in the old or the new packaging format, from their
 * GROUP tags, and records it in g_inst_pkg_fmt_info. */
#ifndef SWD_SWCOMMON_INSTCOMM_PKGFMT_H
#define SWD_SWCOMMON_INSTCOMM_PKGFMT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

struct inst_pkg_fmt_info;

/* Fills the caller's record and the shared one when the first matching GROUP
 * is exactly "sysadmin" or "YOSS-ZORV"; returns the rpm query's result. */
uint64_t instcomm_get_pkg_fmt_info(struct inst_pkg_fmt_info *info);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
