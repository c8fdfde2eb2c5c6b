// Private helpers of the image readers of libpkgmeta: temporary mount
// points, unmounting, and the pause between mount attempts.
#pragma once

#include <string>

namespace pkgmeta
{

// The name of the mount points below, for messages.
constexpr const char *ISO_MOUNT_DIR_NAME = "iso.XXXXXX";

// A new private mount point "iso.XXXXXX" in the node's root-only scratch
// directory; empty when none can be made (errno tells why).
std::string make_iso_mount_dir();

// Unmounts the file system on `dir` with the umount system call; an image
// that an unprivileged process mounted through FUSE is unmounted by the
// platform's umount front instead. 0 or an errno value.
int unmount_dir(const std::string &dir);

// Removes an empty mount point, logging "<func>: Deleted <dir> dir" or the
// failure (which is otherwise ignored).
void remove_mount_dir(const char *func, const std::string &dir);

// One second of the time-stamp clock.
void sleep_one_second();

} // namespace pkgmeta
