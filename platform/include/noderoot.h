/* Node root: every fixed absolute path the system reads or writes goes
 * through noderoot_path, which puts the node root in front of it. The root
 * is $SWDEPLOY_ROOT (default "/"), read at every call so that each test and
 * each simulated node has its own. */
#ifndef SWD_PLATFORM_NODEROOT_H
#define SWD_PLATFORM_NODEROOT_H

#include <stddef.h>

#include "platform_api.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* The node root without a trailing slash ("" for "/"). */
const char *noderoot_get(void);

/* Writes root + abs_path into out (size n). abs_path must be absolute; a
 * relative path is copied as it stands. Returns out, or NULL when the result
 * does not fit (out is then the empty string). A path already under the root
 * is not prefixed twice. */
char *noderoot_path(char *out, size_t n, const char *abs_path);

#pragma GCC visibility pop
#ifdef __cplusplus
}

#include <string>
#include <string_view>

namespace swd
{
/* The same mapping for C++ callers. */
PLATFORM_API std::string root_path(std::string_view abs_path);
} // namespace swd
#endif
#endif
