// ISO images: mounting, listing their RPMs, their version; and the
// install areas.
#include "instcomm_iso_mount.h"

#include "icu_internal.h"
#include "icu_work.h"
#include "inst_pd.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_bundle.h"
#include "instcomm_file.h"
#include "instcomm_pkgname.h"
#include "instcomm_rpm_iso_info.h"
#include "noderoot.h"
#include "swd/cptr.hpp"
#include "swd/format.hpp"
#include "swd/rc.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace
{

// Mounts ISO images and reads their package lists, versions and names, and prepares the install
// areas. Both mounting functions retry a failed loop mount, trying an umount between attempts. The
// version and name functions share one reader of the image's information record, but only the
// version can fall back on the image's path. An install area is bound to a hidden directory on
// platform storage where that is possible, and otherwise remains a plain local directory.
constexpr int MOUNT_TRIES = 3;
constexpr size_t PD_PATH_MAX = 4096;
constexpr uint32_t ISO_NAME_BUF = 256;

// Types other than 2 and 3 use the top "rpm" directory.
const char *rpm_dir_of(uint32_t vm_type)
{
    return vm_type == 2 ? "rpm/tolvaran" : vm_type == 3 ? "rpm/zorv" : "rpm";
}

// The hidden directory on platform storage that stands for an install area.
const char *hidden_dir_of(const char *area)
{
    // Rows are compared as whole strings, trailing slash included: "/install/tmp/" gives "/.tmp",
    // while "/install/tmp" gives nullptr and so the local directory is used.
    static const struct {
        const char *area;
        const char *hidden;
    } table[] = {{"/install_repo/cache/", "/.repo_cache"},
                 {"/install_repo/tmp/", "/.repo_tmp"},
                 {"/install/tmp/", "/.tmp"},
                 {"/install/instmgr_cache/", "/.mgr_cache"},
                 {"/install/instagt_cache/", "/.agt_cache"},
                 {"/install/tmp_staging/", "/.tmp_staging"}};
    for (const auto &row : table)
        if (std::strcmp(area, row.area) == 0)
            return row.hidden;
    return nullptr;
}

bool image_exists(const char *iso)
{
    if (access(iso, F_OK) == 0)
        return true;
    ICU_ERR("Failed to access ISO %s\n", iso);
    return false;
}

// Reads the image's information record; nullptr on failure (logged).
iso_info_t *read_info(const char *iso)
{
    iso_info_t *info = nullptr;
    char *err = nullptr;
    uint64_t rc = instcomm_get_iso_info_from_iso(iso, nullptr, &info, nullptr, &err);
    // The error text is not used, but it belongs to this caller, so it is freed whatever the
    // result was.
    free(err);
    if (rc != 0) {
        ICU_ERR("Failed to extract meta-data for ISO %s: %ld\n", iso, static_cast<long>(rc));
        free_iso_info(&info);
    }
    return info;
}

} // namespace

// mount_dir may be null, in which case the mount is made but its directory appears only in the
// log. *err_msg is written on failure only and is then the caller's to free, so initialise it
// before the call.
extern "C" uint64_t instcomm_mount_iso(const char *iso, char **mount_dir, char **err_msg)
{
    if (iso == nullptr || err_msg == nullptr) {
        ICU_LOG_NULL_ARG();
        if (err_msg != nullptr)
            *err_msg = strdup("");
        return RC_INSTLIB_NULL_ARG;
    }
    // The mount directory is handed out once mounted; otherwise it goes.
    swd::ScratchDir made(swd::root_path("/tmp"), "iso");
    const std::string dir = made.path();
    std::string msg;
    if (!made.ok()) {
        ICU_ERR("%s: failed to mkdtemp %s\n", __func__, swd::root_path("/tmp/iso.XXXXXX").c_str());
        *err_msg = strdup("ERROR: Failed to create temp for mounting Service Pack\n");
        return icu::RC_MISSING;
    }
    inst_runcmd_outbuff(nullptr, 0, "losetup -a 2>&1");
    const std::string qiso = swd::shell_quote(iso), qdir = swd::shell_quote(dir);
    uint64_t rc = 0;
    // A failed try is followed by a sleep, an umount and another sleep, the last try included. The
    // code of the last mount is what the function returns.
    for (int attempt = 0; attempt < MOUNT_TRIES; ++attempt) {
        rc = inst_runcmd_outbuff(nullptr, 0, "mount -o loop -- %s %s  2>&1", qiso.c_str(), qdir.c_str());
        if (rc == 0) {
            ICU_LOG("%s: Mounted ISO %s to %s\n", __func__, iso, dir.c_str());
            // Done only once the mount stands, so that the directory outlives this function; the
            // returns after a failure leave it to the scratch object.
            made.release();
            if (mount_dir != nullptr)
                *mount_dir = strdup(dir.c_str());
            return 0;
        }
        ICU_ERR("%s: Failed to mount ISO %s to %s : rc=%ld\n", __func__, iso, dir.c_str(), static_cast<long>(rc));
        icu::sleep_one_second();
        inst_runcmd_outbuff(nullptr, 0, "umount -- %s", qdir.c_str());
        icu::sleep_one_second();
        msg = swd::format("ERROR: Failed to mount ISO %s\n", iso);
    }
    *err_msg = strdup(msg.c_str());
    return rc;
}

// With mount_flag 0, dir must already show the image's content; otherwise the image is mounted
// there first. The mount is left in place, also when listing fails afterwards, and the caller
// unmounts it.
extern "C" uint64_t instcomm_extract_rpm_from_iso(const char *iso, const char *dir, uint32_t vm_type, uint32_t card,
                                                  int32_t mount_flag, uint32_t *mounted, uint32_t *count, char ***list)
{
    if (count == nullptr || list == nullptr || dir == nullptr || iso == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    if (access(iso, F_OK) != 0) {
        ICU_ERR("%s: Error! file %s doesn't exist\n", __func__, iso);
        return RC_INSTLIB_FAILED;
    }
    if (access(dir, F_OK) != 0) {
        ICU_ERR("Failed to access directory %s\n", dir);
        return RC_INSTLIB_FAILED;
    }
    if (mount_flag != 0) {
        inst_runcmd_outbuff(nullptr, 0, "losetup -a 2>&1");
        const std::string qiso = swd::shell_quote(iso), qdir = swd::shell_quote(dir);
        uint64_t rc = 0;
        for (int attempt = 0; attempt < MOUNT_TRIES; ++attempt) {
            if (inst_runcmd_outbuff(nullptr, 0, "mount -o loop -- %s %s  2>&1", qiso.c_str(), qdir.c_str()) == 0) {
                rc = 0;
                // Set only when a mount was made here and not cleared otherwise, so the caller
                // sets it to 0 beforehand.
                if (mounted != nullptr)
                    *mounted = 1;
                break;
            }
            int e = errno != 0 ? errno : EIO;
            ICU_ERR("%s: ERROR! failed to mount iso %s to directory %s: %d(%s)\n", __func__, iso, dir, e, strerror(e));
            rc = swd::rc_errno(RC_FAC_INSTLIB, e);
            icu::sleep_one_second();
            inst_runcmd_outbuff(nullptr, 0, "umount -- %s ", qdir.c_str());
            icu::sleep_one_second();
        }
        if (rc != 0)
            return rc;
    }
    // The RPM directory is named by its full path: the process keeps its
    // working directory (so that the caller can unmount the image).
    const std::string rpm_dir = std::string(dir) + "/" + rpm_dir_of(vm_type);
    uint32_t n = 0;
    char **paths = nullptr;
    char *err = nullptr;
    uint64_t rc = instcomm_get_rpm_package_list_from_dir(rpm_dir.c_str(), &n, &paths, card, &err);
    free(err);
    if (rc != 0) {
        ICU_ERR("Error getting list of rpms from iso %s dir %s\n", iso, rpm_dir.c_str());
        return rc;
    }
    ICU_LOG("Read %d RPMs from %s directory %s\n", static_cast<int>(n), iso, rpm_dir.c_str());
    // An image without matching packages is a success that leaves *count and *list as they were,
    // so the caller initialises both.
    if (n == 0)
        return 0;
    auto **names = static_cast<char **>(calloc(n, sizeof(char *)));
    if (names == nullptr) {
        ICU_ERR("Error allocating memory to rpm list\n");
        inst_free_string_list(n, &paths);
        return swd::rc_errno(RC_FAC_INSTLIB, ENOMEM);
    }
    uint32_t made = 0;
    for (; made < n; ++made) {
        // base points into paths[made] and is null for a path without "/", when the whole string
        // is taken. "/mnt/rpm/a.rpm" gives "a.rpm". The copy is needed because paths is released
        // after the loop.
        const char *base = instcomm_extract_file_name_from_path(paths[made]);
        names[made] = strdup(base != nullptr ? base : paths[made]);
        if (names[made] == nullptr) {
            ICU_ERR("%s: Error allocating memory\n", __func__);
            // The names copied so far are still handed out with the error code: *count tells how
            // many, and the caller releases them.
            rc = swd::rc_errno(RC_FAC_INSTLIB, ENOMEM);
            break;
        }
    }
    inst_free_string_list(n, &paths);
    *count = made;
    *list = names;
    return rc;
}

// Platform storage is optional: trouble with it is logged and the function still returns 0,
// leaving the local directory in use. Only a null path or a failure to create that directory is an
// error.
extern "C" uint64_t instcomm_mount_install_path(const char *path, uint32_t vm_type)
{
    if (path == nullptr) {
        ICU_ERR("Error:local_path is NULL \n");
        return RC_INSTLIB_NULL_ARG;
    }
    const std::string local = swd::root_path(path);
    uint64_t rc = inst_runcmd_outbuff(nullptr, 0, "mkdir -p -- %s", swd::shell_quote(local).c_str());
    if (rc != 0)
        return rc;
    // The lookup takes the caller's path, not local, since the table holds names without the node
    // root.
    const char *hidden = hidden_dir_of(path);
    const int use_pd = hidden != nullptr ? 1 : 0;
    ICU_LOG("DEBUG: local_hidden_dir = %s local_path = %s vm_type = %d use_pd = %d\n", hidden != nullptr ? hidden : "",
            path, static_cast<int>(vm_type), use_pd);
    char *pd_root = nullptr;
    rc = inst_pd_set_local_install_pd_path(&pd_root, vm_type);
    ICU_LOG("DEBUG:rc=%lu\n", static_cast<unsigned long>(rc));
    // Takes ownership of the string, which is thus freed on each way out.
    swd::c_ptr<char> keep(pd_root);
    if (rc == 0 && pd_root != nullptr && use_pd) {
        std::string pd_dir = std::string(pd_root) + hidden;
        if (pd_dir.size() > PD_PATH_MAX)
            pd_dir.resize(PD_PATH_MAX);
        ICU_LOG("INFO: Using PD specific install temp path %s\n", pd_dir.c_str());
        const std::string qpd = swd::shell_quote(pd_dir), qlocal = swd::shell_quote(local);
        uint64_t mk = inst_runcmd_outbuff(nullptr, 0, "mkdir -p -- %s", qpd.c_str());
        if (mk != 0) {
            ICU_ERR("WARNING: Failed to use PD specific install path rc =%lu\n", static_cast<unsigned long>(mk));
        } else {
            // Runs before the mountpoint test below, so that a staging mount it releases no longer
            // counts as already mounted. Its result is ignored.
            inst_runcmd_outbuff(nullptr, 0, "%s umount_staging_loc %s %s", swd::swtasks_sh_source().c_str(),
                                swd::shell_quote(pd_root).c_str(), qlocal.c_str());
            // An area that is already a mount point counts as success and is not mounted over. For
            // "/install/tmp/" the bind source is pd_root followed by "/.tmp".
            if (inst_runcmd_outbuff(nullptr, 0, "mountpoint -q -- %s || mount --bind -- %s %s", qlocal.c_str(),
                                    qpd.c_str(), qlocal.c_str()) != 0) {
                // The "*" stands outside the quoted path so that the shell expands it. By default
                // it does not match names beginning with a dot, so those stay.
                inst_runcmd_outbuff(nullptr, 0, "rm -rf -- %s/* ", qpd.c_str());
                ICU_ERR("WARNING: Mount failed\n");
            }
        }
    } else {
        ICU_LOG("INFO: Local install path will be used %s \n", path);
    }
    return 0;
}

// Prefers the version in the information record. If that is not available, the text after the last
// hyphen of the path is taken, so "/x/image-7.3.1" gives "7.3.1", and a path without a hyphen
// fails. The caller frees *version.
extern "C" uint64_t instcomm_get_version_from_iso(const char *iso, char **version)
{
    if (iso == nullptr || version == nullptr)
        return RC_INSTLIB_NULL_ARG;
    if (!image_exists(iso))
        return RC_INSTLIB_FAILED;
    iso_info_t *info = read_info(iso);
    std::string found;
    if (info != nullptr && info->version != nullptr) {
        found = info->version;
    } else {
        const char *h = std::strrchr(iso, '-');
        if (h == nullptr) {
            ICU_ERR("ERROR: Failed to extract image version from path %s\n", iso);
            free_iso_info(&info);
            return RC_INSTLIB_FAILED;
        }
        found = h + 1;
    }
    // found already holds its own copy, so the record that owned the version string can go.
    free_iso_info(&info);
    *version = strdup(found.c_str());
    if (*version == nullptr)
        return RC_INSTLIB_NOMEM;
    ICU_LOG("Version : %s \n", *version);
    return 0;
}

// Unlike the version, the name has no fallback: without the information record the call fails. The
// caller frees *name.
extern "C" uint64_t instcomm_get_iso_name_with_ver(const char *iso, char **name)
{
    if (iso == nullptr || name == nullptr)
        return RC_INSTLIB_NULL_ARG;
    if (!image_exists(iso))
        return RC_INSTLIB_FAILED;
    iso_info_t *info = read_info(iso);
    if (info == nullptr)
        return RC_INSTLIB_FAILED;
    char buf[ISO_NAME_BUF] = "";
    instcomm_calc_pkg_name(info->name, info->version, nullptr, nullptr, buf, sizeof buf);
    std::string full = buf;
    // True when the rename file exists and the committed partition file does not; the label is
    // then left out of the name.
    const bool rename_pending =
        access(swd::root_path("/etc/label-rename.txt").c_str(), F_OK) == 0 &&
        access(swd::root_path("/install/instdb/local/committed_partition.txt").c_str(), F_OK) != 0;
    // With "img-7.3.1" in buf and the label "L1" the result is "img-7.3.1-L1". The label belongs
    // to the record, so it is appended before the record is freed.
    if (info->giso_label != nullptr && !rename_pending)
        full += std::string("-") + info->giso_label;
    free_iso_info(&info);
    *name = strdup(full.c_str());
    return *name != nullptr ? 0 : RC_INSTLIB_NOMEM;
}
