/* File-system primitives of the install view: parent directories of a path
 * and symbolic links that replace what stands at the link path. */
#ifndef LDPATH_FS_H
#define LDPATH_FS_H

#include <stdint.h>

#include "ldpath_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the missing parent directories of path (mode 0755 through the
 * umask); the last component is never created. 0 or -1. */
LDPATH_API int32_t instcomm_create_filepath_dirs(const char *path);

/* Makes link_path a symbolic link to target, replacing a link or file that
 * stands there and creating missing parent directories. 0, or the failed
 * system call's errno in the low 11 bits of 0x40001278ca100000. */
LDPATH_API uint64_t inst_symlink(const char *target, const char *link_path);

#ifdef __cplusplus
}
#endif
#endif
