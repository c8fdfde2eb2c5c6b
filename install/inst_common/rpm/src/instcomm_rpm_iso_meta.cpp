// The image-metadata query: what an ISO or service-pack file supports, as the
// administration plane's hint script reads it from the image's metadata file.
#include "instcomm_rpm_iso_info.h"

#include "inst_err_str.h"
#include "inst_runcmd.h"
#include "instcomm_file.h"
#include "instcomm_rpm_internal.h"
#include "noderoot.h"
#include "pkgmeta_mount.h"
#include "swd/quote.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace
{

// Finds out what an image supports by running an external script over its metadata file and
// handing the captured output to the caller. A service-pack image is looked up by its base name in
// a fixed directory, while any other image is loop-mounted on a temporary directory and its
// metadata file is read there. Failures go to the log and the error text but the return value
// stays 0, so a caller must test the supported flag, which becomes 1 when the script has run
// successfully. After a successful mount, control runs on to the shared unmount and directory
// removal at the end.
constexpr const char *HINT_SCRIPT = "/opt/ostrela/tolvaran/bin/capsguide.py";
constexpr const char *SP_MDATA_DIR = "/misc/disk1/tftpboot/";
constexpr const char *IMAGE_MDATA = "yosszorv_image_mdata.yml";
constexpr size_t CMD_MAX = 4095;

// Logs a message and adds the same words to the error text.
template <typename... A> void fail(char **err, const char *fmt, A... args)
{
    IRPM_ERR(fmt, args...);
    inst_err_str_add_error(err, fmt, args...);
}

} // namespace

// *output is written only together with *supported = 1; on the other paths it keeps the value the
// caller gave it.
extern "C" uint64_t instcomm_get_bundle_meta(const char *image, uint32_t *supported, char **output, int all,
                                             const char *selector, char **err_str)
{
    static const char *const func = "instcomm_get_bundle_meta";
    swd::ErrText err(err_str);
    if (image == nullptr || output == nullptr || supported == nullptr) {
        IRPM_ERR("Unexpected NULL pointer found in function %s:%d\n", func, __LINE__);
        if (supported != nullptr)
            *supported = 0;
        return 0;
    }
    *supported = 0;
    uint32_t type = 0;
    if (instcomm_get_file_type(image, &type) != 0) {
        fail(err.own(), "ERROR:%s: Failed to get package type\n", func);
        return 0;
    }
    std::string mount_dir, mdata;
    bool golden = false;
    if (type == INST_FILE_TYPE_SP) {
        // Just the base name counts: "/a/b/x.sp" and "x.sp" both lead to "x.sp" in the metadata
        // directory.
        const char *slash = std::strrchr(image, '/');
        mdata = swd::root_path(SP_MDATA_DIR) + "/" + (slash != nullptr ? slash + 1 : image);
    } else {
        if (access(image, F_OK) != 0) {
            fail(err.own(), "ERROR: %s: File %s doesn't exist\n", func, image);
            return 0;
        }
        // The text is searched in the whole path, so a directory name holding "-golden" counts as
        // well.
        golden = std::strstr(image, "-golden") != nullptr;
        mount_dir = pkgmeta::make_iso_mount_dir();
        if (mount_dir.empty()) {
            fail(err.own(), "ERROR: %s: Failure mkdtemp %s\n", func, pkgmeta::ISO_MOUNT_DIR_NAME);
            return 0;
        }
        uint64_t rc = inst_runcmd_outbuff(nullptr, 0, "mount -o loop -- %s %s  2>&1", swd::shell_quote(image).c_str(),
                                          swd::shell_quote(mount_dir).c_str());
        if (rc != 0) {
            fail(err.own(), "ERROR: mount of %s failed in %s, rc=%ld\n", image, func, static_cast<long>(rc));
            // This early return skips the cleanup at the end, so the empty mount directory is
            // removed here.
            pkgmeta::remove_mount_dir(func, mount_dir);
            return 0;
        }
        mdata = mount_dir + "/" + IMAGE_MDATA;
    }
    // Missing metadata counts as information, not as an error: the words still reach the error
    // text, and *supported stays 0.
    if (access(mdata.c_str(), F_OK) != 0) {
        IRPM_LOG("INFO: %s: File %s doesn't exist. Will execute default behavior\n", func, mdata.c_str());
        inst_err_str_add_error(err.own(), "INFO: %s: File %s doesn't exist. Will execute default behavior\n", func,
                               mdata.c_str());
    } else {
        std::string cmd = swd::shell_quote(swd::root_path(HINT_SCRIPT).c_str()) + " -f " + swd::shell_quote(mdata);
        if (golden)
            cmd += " -g ";
        // A non-zero `all` wins over the selector, which is then ignored.
        if (all != 0)
            cmd += " -a ";
        else if (selector != nullptr)
            cmd += " -v " + swd::shell_quote(selector);
        char *out = nullptr;
        // The length is tested first, so an overlong command is not run at all; any partial output
        // of a failed run is freed.
        if (cmd.size() > CMD_MAX || inst_runcmd_buffer(cmd.c_str(), &out) != 0) {
            std::free(out);
            fail(err.own(), "ERROR: %s: Failed to get output of %s\n", func, cmd.c_str());
        } else {
            IRPM_LOG("INFO: %s: Meta data support retrieved.\n", func);
            *output = out;
            *supported = 1;
        }
    }
    // The name is empty for a service pack, where nothing was mounted. The unmount has to come
    // before the removal, because a directory in use as a mount point cannot be removed.
    if (!mount_dir.empty()) {
        if (int e = pkgmeta::unmount_dir(mount_dir); e != 0)
            fail(err.own(), "ERROR: %s: Failed to unmount ISO file %s:%d(%s)\n", func, image, e, strerror(e));
        pkgmeta::remove_mount_dir(func, mount_dir);
    }
    return 0;
}
