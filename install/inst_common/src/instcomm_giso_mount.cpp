// Golden ISOs: mounting an image and unpacking the content of its boot
// image into a fresh private directory.
#include "instcomm_giso.h"

#include "icu_internal.h"
#include "inst_archive.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "instcomm_bundle.h"
#include "noderoot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Mounts an ISO image and unpacks chosen members of its boot image into a newly made directory.
// The extraction first replaces the target directory, then mounts the image if one is given,
// records the target for the caller and finally unpacks. Neither function undoes the steps that
// succeeded before a later one fails, so the caller cleans up with the mount name and the
// extraction path it holds.
constexpr uint64_t RC_NO_SPACE = 0x40101278ca10081cULL;

// Removes whatever is at path (a link is removed, not followed) and makes a
// new directory only this user can enter. 0 or the failing command's status.
int fresh_dir(const std::string &path, const char *func)
{
    std::string dir = path;
    // With a trailing slash lstat would follow a link instead of seeing it, and rfind below would
    // not find the parent. "/install/tmp/x/" becomes "/install/tmp/x" with the parent
    // "/install/tmp"; for "/x" the parent is empty and "/" is used.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0) {
        std::string cmd = "/bin/rm -rf -- " + swd::shell_quote(dir) + " >> " +
                          swd::shell_quote(swd::root_path(INSTCOMM_GISO_EXTRACT_LOG)) + " 2>&1";
        int status = wsystem(cmd.c_str());
        if (status != 0) {
            ICU_ERR("%s: failed to remove directory content  %s (cmd=%s) rc=%ld\n", func, dir.c_str(), cmd.c_str(),
                    static_cast<long>(status));
            return status;
        }
    }
    std::string parent = dir.substr(0, dir.rfind('/'));
    // Parents are made with -p, the directory itself without it: should something reappear at the
    // path after the removal, mkdir fails instead of adopting it.
    std::string cmd = "mkdir -p -- " + swd::shell_quote(parent.empty() ? "/" : parent) + " && mkdir -m 0700 -- " +
                      swd::shell_quote(dir);
    int status = wsystem(cmd.c_str());
    if (status != 0)
        ICU_ERR("%s: failed to create directory %s (cmd=%s) rc=%ld\n", func, dir.c_str(), cmd.c_str(),
                static_cast<long>(status));
    return status;
}

} // namespace

// mount_dir must be writable, because mkdtemp replaces its XXXXXX in place; the caller reads the
// final name from the same buffer.
extern "C" uint64_t instmgr_mount_giso(const char *iso, char *mount_dir)
{
    if (mount_dir == nullptr || iso == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    // An existing directory may still carry an earlier mount, which is released first. It may also
    // carry none, so a failing umount is only a warning.
    if (access(mount_dir, F_OK) == 0) {
        if (inst_runcmd_outbuff(nullptr, 0, "umount -- %s", swd::shell_quote(mount_dir).c_str()) != 0)
            ICU_LOG("WARNING: failed to umount ISO %s\n", mount_dir);
    } else if (mkdtemp(mount_dir) == nullptr) {
        ICU_ERR("ERROR:%s mkdtemp failed(%s)\n", mount_dir, strerror(errno));
        wsystem(("umount -- " + swd::shell_quote(mount_dir) + " && rm -rf -- " + swd::shell_quote(mount_dir)).c_str());
        return RC_INSTLIB_OPEN_FAILED;
    }
    uint64_t rc = inst_runcmd_outbuff(nullptr, 0, "mount -o loop -- %s %s", swd::shell_quote(iso).c_str(),
                                      swd::shell_quote(mount_dir).c_str());
    if (rc != 0) {
        ICU_ERR("ERROR: failed to mount ISO\n");
        wsystem(("umount -- " + swd::shell_quote(mount_dir) + " && rm -rf -- " + swd::shell_quote(mount_dir)).c_str());
        return rc;
    }
    return 0;
}

// *extract_out must be null or a heap string on entry, since it is freed before being replaced.
// With a null iso, the image must already be mounted on mount_dir.
extern "C" uint64_t instmgr_mount_extract_giso(const char *iso, const char *patterns, char *mount_dir,
                                               char **extract_out, const char *extract_path)
{
    static const char *const FN = "instmgr_mount_extract_giso";
    if (mount_dir == nullptr || extract_path == nullptr || extract_out == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    const std::string dir = extract_path;
    // The status is sign-extended on its way to 64 bits: 256 stays 256, while -1 becomes all ones.
    if (int status = fresh_dir(dir, FN); status != 0)
        return static_cast<uint64_t>(static_cast<int64_t>(status));
    if (iso != nullptr) {
        uint64_t rc = instmgr_mount_giso(iso, mount_dir);
        if (rc != 0) {
            ICU_ERR("ERROR: failed to mount ISO %s", iso);
            return rc;
        }
    }
    char *copy = strdup(dir.c_str());
    if (copy == nullptr) {
        ICU_ERR("ERROR: failed to strdup iso_content_dir (%p) to extracted_initrd(%p).\n",
                static_cast<const void *>(dir.c_str()), static_cast<void *>(extract_out));
        return RC_INSTLIB_NOMEM;
    }
    // Handed out before unpacking, so that after a failed unpack the caller still knows which
    // directory to remove.
    free(*extract_out);
    *extract_out = copy;
    // No change of the working directory (it is the whole process's): the
    // members are written below the directory by name.
    const std::string initrd = std::string(mount_dir) + "/boot/initrd.img";
    uint64_t rc = inst_archive_unpack(initrd.c_str(), dir.c_str(), patterns);
    if (rc == 0)
        return 0;
    ICU_ERR("%s: failed to extract Initrd %s: rc=%ld\n", FN, initrd.c_str(), static_cast<long>(rc));
    // Lack of space keeps a code of its own; other unpack errors become the general failure, with
    // the original code only in the log.
    if (rc == INSTCOMM_RC_NO_DISK_SPACE) {
        ICU_ERR("Error! not enough diskspace in %s to proceed. \n", "/install/tmp/");
        return RC_NO_SPACE;
    }
    ICU_ERR("Error ! ISO is corrupted.\n");
    return RC_INSTLIB_FAILED;
}
