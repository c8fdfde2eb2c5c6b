// Signature verification of directory trees and ISO images: every RPM that
// an unpacked bundle or a mounted image holds, also inside its boot image
// and inside nested images.
#include "instcomm_sig.h"

#include "icu_internal.h"
#include "icu_sig.h"
#include "icu_work.h"
#include "inst_archive.h"
#include "inst_err_str.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "instcomm_arch.h"
#include "instcomm_bundle.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// The length is compared first, since the subtraction would wrap for a shorter string: "rpm" is
// refused at once, while "x.rpm" is compared from position 1. Case counts, so "x.RPM" does not
// match.
bool ends_with(const std::string &s, const char *suffix)
{
    size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The entries under dir, every level, in path order; links are not followed.
bool walk(const std::string &dir, std::vector<fs::directory_entry> &out)
{
    // With an error code the iterator reports a failure instead of throwing. A directory that may
    // not be read is an error too, not skipped.
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec))
        out.push_back(*it);
    // After an error the loop ends just as it does after the last entry; only this test tells a
    // partial list from a full one.
    if (ec) {
        ICU_ERR("Unable to walk %s: %s\n", dir.c_str(), ec.message().c_str());
        return false;
    }
    // A directory is read in no fixed order; sorting makes the same tree fail at the same file
    // each time.
    std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.path() < b.path(); });
    return true;
}

// The format must hold exactly one "%s", which takes the text in what. The result is the signature
// failure code in every case, so callers can return it directly.
uint64_t fail(char **err, const char *fmt, const std::string &what)
{
    inst_err_str_add_error(err, fmt, what.c_str());
    return INSTCOMM_RC_SIGNATURE_FAILED;
}

// The RPMs and images of the boot image, unpacked into dir: only those
// members, never outside dir.
uint64_t verify_boot_image(const std::string &initrd, const std::string &dir, int depth, char **err)
{
    if (inst_archive_unpack(initrd.c_str(), dir.c_str(), "*.rpm *.iso") != 0) {
        ICU_ERR("Unable to unpack the boot image %s\n", initrd.c_str());
        return fail(err, "Failed to unpack the boot image %s\n", initrd);
    }
    // The depth is passed on unchanged: the boot image is no level of its own, only an image found
    // in it is.
    return icu::sig_verify_tree(dir, false, depth, err);
}

} // namespace

// Returns the status of the mount command, 0 when the image is mounted; the caller must then call
// sig_unmount.
int icu::sig_mount_loop(const std::string &image, const std::string &dir)
{
    swd::ScratchFile out("mount.txt");
    std::string cmd = "mount -o loop -- " + swd::shell_quote(image) + " " + swd::shell_quote(dir);
    // Without a scratch file the mount is still tried; only its messages are lost.
    cmd += out.ok() ? " >" + swd::shell_quote(out.path()) + " 2>&1" : " > /dev/null 2>&1";
    ICU_LOG("cmd: %s \n", cmd.c_str());
    int status = wsystem(cmd.c_str());
    ICU_LOG("cmd returned: %lx\n", static_cast<unsigned long>(static_cast<long>(status)));
    if (status != 0 && out.ok())
        instcomm_dump_file_to_trace("mount", out.path().c_str());
    return status;
}

int icu::sig_unmount(const std::string &dir)
{
    return wsystem(("umount -- " + swd::shell_quote(dir)).c_str());
}

// Checks the entries in path order and stops at the first failure. With classify false, files are
// judged by name alone and those not ending in ".rpm" or ".iso" are passed over; with it true, the
// file command also looks at the content.
uint64_t icu::sig_verify_tree(const std::string &dir, bool classify, int depth, char **err)
{
    std::vector<fs::directory_entry> entries;
    if (!walk(dir, entries))
        return fail(err, "Failed to get file list from directory %s\n", dir);
    for (const auto &e : entries) {
        const std::string path = e.path().string();
        std::error_code ec;
        // Looks at the link itself, not at its target. A link, device, socket or pipe fails the
        // whole call rather than being left out.
        fs::file_status st = e.symlink_status(ec);
        if (ec || fs::is_symlink(st) || (!fs::is_directory(st) && !fs::is_regular_file(st))) {
            ICU_ERR("Unable to classify %s for verification\n", path.c_str());
            return fail(err, "Failed to classify the file %s for signature verification\n", path);
        }
        if (fs::is_directory(st))
            continue;
        bool rpm = ends_with(path, ".rpm");
        bool image = ends_with(path, ".iso");
        if (classify && !rpm) {
            std::string type;
            if (inst_runcmd_output("file -b -- " + swd::shell_quote(path), type) != 0) {
                ICU_ERR("Unable to fetch file type\n");
                return fail(err, "Failed to classify the file %s for signature verification\n", path);
            }
            rpm = type.find("RPM") != std::string::npos;
            // A file named ".iso" stays an image whatever the file command says. If the content is
            // an RPM, that comes first in the choice below.
            image = image || type.find("CD-ROM") != std::string::npos;
        }
        uint64_t rc = 0;
        if (rpm) {
            rc = instcomm_verify_rpm_signature(path.c_str());
            if (rc != 0)
                inst_err_str_add_error(err, "Signature verification failed for %s\n", path.c_str());
        } else if (image) {
            // An image given directly is checked at depth 0 and one found inside it at 1. One
            // inside a bundle starts at 1, because the bundle's own tree has depth 0.
            rc = sig_verify_image(path, depth + 1, err);
        }
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Calls sig_verify_tree, which calls this again for a nested image. Every level keeps its image
// mounted while the deeper ones are checked.
uint64_t icu::sig_verify_image(const std::string &iso, int depth, char **err)
{
    // Tested before anything is created or mounted, so the limit also bounds how many images are
    // mounted at once.
    if (depth > SIG_MAX_IMAGE_DEPTH) {
        ICU_ERR("Image %s is nested too deep for verification\n", iso.c_str());
        return fail(err, "Failed to verify the image %s: images nested too deep\n", iso);
    }
    swd::ScratchDir work(swd::bundle_area(), "bundle");
    if (!work.ok()) {
        // Saved first, because the calls that follow may change errno.
        int e = errno;
        ICU_ERR("%s: mkdtemp failed, %d \n", "sig_verify_image", e);
        return fail(err, "Failed to make a directory to verify the image %s\n", iso);
    }
    const std::string mnt = work.path() + "/mnt";
    const std::string boot = work.path() + "/boot";
    if (mkdir(mnt.c_str(), 0700) != 0 || mkdir(boot.c_str(), 0700) != 0)
        return fail(err, "Failed to make a directory to verify the image %s\n", iso);
    if (sig_mount_loop(iso, mnt) != 0) {
        ICU_ERR("Unable to mount the image %s for verification\n", iso.c_str());
        return fail(err, "Failed to mount the image %s\n", iso);
    }
    uint64_t rc = sig_verify_tree(mnt, false, depth, err);
    // The walk above passes over this file, as its name ends in neither suffix, so its members
    // need a pass of their own. In the old format RPMs count as verified and the unpacking is
    // spared.
    if (rc == 0 && instcomm_pkg_fmt_is_new() && fs::is_regular_file(mnt + "/boot/initrd.img"))
        rc = verify_boot_image(mnt + "/boot/initrd.img", boot, depth, err);
    // Each level adds its own line, so the text for a nested image names the failing file first
    // and then the images from the inside out.
    if (rc != 0)
        inst_err_str_add_error(err, "Signature verification failed for image %s\n", iso.c_str());
    // Also done after a failed check, and before work ends its life, since the mount point lies in
    // its directory. A failed unmount is logged and does not change the result.
    if (sig_unmount(mnt) != 0)
        ICU_ERR("Failed to Umount iso directory\n");
    return rc;
}

extern "C" uint64_t instcomm_verify_iso_signature(const char *mount_dir)
{
    if (mount_dir == nullptr) {
        ICU_LOG_NULL_ARG();
        return INSTCOMM_RC_SIGNATURE_FAILED;
    }
    if (!instcomm_pkg_fmt_is_new()) {
        ICU_LOG("Skipping digital image verification as of now\n");
        return 0;
    }
    // The error text is collected because the tree check needs a place for it, then dropped: the
    // caller gets only the code.
    char *err = nullptr;
    uint64_t rc = icu::sig_verify_tree(mount_dir, false, 0, &err);
    free(err);
    if (rc != 0)
        ICU_ERR("Digital signature verification failure\n");
    return rc;
}
