/* The router's run directory: where the processes of one simulated router
 * meet (message-channel sockets, directory-service publications, data
 * managers). It is $SWDEPLOY_RUN_DIR when set (a host path shared by every
 * node of the router), else "/run/swdeployd/<router number>" under the node
 * root. Directories made here are world-writable with the sticky bit, like
 * /tmp, so that processes of every user can meet in them. */
#ifndef SWD_PLATFORM_RUNDIR_H
#define SWD_PLATFORM_RUNDIR_H

#include <stddef.h>

#include "platform_api.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Writes the run directory joined with `sub` ("" or a relative path such as
 * "msgchan") into out (size n), creating the directories; returns out, or
 * NULL with errno set. */
char *rundir_path(char *out, size_t n, const char *sub);

#pragma GCC visibility pop
#ifdef __cplusplus
}

#include <string>

namespace swd
{
/* The same for C++ callers: the path, or "" with errno set. */
PLATFORM_API std::string run_dir(const std::string &sub = "");
} // namespace swd
#endif
#endif
