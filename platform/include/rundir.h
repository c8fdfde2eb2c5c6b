/* The router's run directory: where the processes of one simulated router
 * meet (message-channel sockets, directory-service publications, data
 * managers). It is $SWDEPLOY_RUN_DIR when set (a host path shared by every
 * node of the router), else "/run/swdeployd/<router number>" under the node
 * root. The run directory and the directories made below it belong to the
 * user that makes them, mode 0750, group the install group when it exists
 * ($SWDEPLOY_INSTALL_GROUP, default "swdeploy"): other users can plant
 * nothing there. An existing one that is a link, or a directory of another
 * user than root and this one, is refused (EPERM or ELOOP). */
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
#include <sys/types.h>

namespace swd
{
/* The same for C++ callers: the path, or "" with errno set. */
PLATFORM_API std::string run_dir(const std::string &sub = "");
/* Makes the run directory `base` (an absolute path) and `sub` below it with
 * the same rules, for the one that sets $SWDEPLOY_RUN_DIR: 0 or an errno
 * value. */
PLATFORM_API int make_run_dir(const std::string &base, const std::string &sub = "");
/* The install group ($SWDEPLOY_INSTALL_GROUP, default "swdeploy"): false when
 * no such group exists. */
PLATFORM_API bool install_group(gid_t *gid);
/* The one rule of every door of the install manager (operation starts of
 * command clients, the system database's actions, the plane's commands):
 * root, the serving process's own user, or a user whom the user database
 * puts in the install group (as its primary or a supplementary group). The
 * group ids of the peer process do not count: a process may run with a
 * group its user is not given. */
PLATFORM_API bool install_peer_authorised(uid_t uid);
} // namespace swd
#endif
#endif
