// Temporary mount points and unmounting (pkgmeta_mount.h).
#include "pkgmeta_mount.h"

#include "inst_safety.h"
#include "instcomm_rpm_internal.h"
#include "noderoot.h"
#include "swd/clock.hpp"

#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

// Makes, unmounts and removes the temporary directories on which images are mounted, and supplies
// the pause between attempts. A directory is unmounted before it is removed, because rmdir refuses
// one that is still a mount point.
extern char **environ;

namespace pkgmeta
{

std::string make_iso_mount_dir()
{
    char path[PATH_MAX];
    if (inst_scratch_mkdtemp("iso", path, sizeof path) != 0)
        return {};
    return path;
}

int unmount_dir(const std::string &dir)
{
    if (umount(dir.c_str()) == 0)
        return 0;
    int err = errno;
    // Only EPERM leads to the umount program; other errors go straight back. If the program fails
    // too, the caller gets the original EPERM, not its exit status.
    if (err != EPERM)
        return err;
    // Not privileged: the mount front knows how to release a FUSE mount.
    const char *argv[] = {"umount", dir.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "umount", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
        return err;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return err;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : err;
}

void remove_mount_dir(const char *func, const std::string &dir)
{
    // rmdir deletes only an empty directory, so the contents of an image still mounted there are
    // not touched.
    if (rmdir(dir.c_str()) != 0)
        IRPM_ERR("%s: Error removing %s dir (%s), ignoring...\n", func, dir.c_str(), strerror(errno));
    else
        IRPM_LOG("%s: Deleted %s dir \n", func, dir.c_str());
}

void sleep_one_second()
{
    swd::clock_sleep(1000000000ULL);
}

} // namespace pkgmeta
