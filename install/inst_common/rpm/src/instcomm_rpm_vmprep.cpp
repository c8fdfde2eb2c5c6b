// Preparing a Zorv VM partition: installing package files into a partition
// mounted under a root directory.
#include "instcomm_rpm_vmprep.h"

#include "inst_err_str.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_rpm_cmd.h"
#include "instcomm_rpm_internal.h"
#include "noderoot.h"
#include "swd/quote.hpp"
#include "swd/rc.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace
{

// Installs package files into a Zorv partition mounted under a node directory, in one of two ways.
// In the new package format the files are copied to a scratch directory that is bind-mounted into
// the partition, and rpm runs there through chroot; in the old format rpm gets the partition
// through --root. The new format needs a fixed order: mount, copy, install, unmount, and only then
// the end of the scratch directory's scope. Both ways share the same fixed rpm options.
constexpr const char *STAGING = INSTCOMM_VMPREP_STAGING_DIR;
const char *const FIXED_OPTIONS[] = {"-iv", "--ignoresize", "--nodeps", "--replacefiles", "--replacepkgs"};

// Takes what follows the last slash: "/tmp/a/x.rpm" gives "x.rpm", and a bare "x.rpm" comes back
// unchanged. cp keeps that name, so the install can find the copy by it.
std::string base_name(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// The package files wait in a private directory of the node's scratch area
// (an absolute path, whatever the working directory), bind-mounted at the
// staging directory inside the partition, where the install names them.
uint32_t stage(const std::string &root, const std::string &staging, char **err)
{
    const std::string q_root = swd::shell_quote(root);
    // With -p a directory left by an earlier run is accepted. The "--" keeps a path that starts
    // with a dash from being read as an option.
    uint64_t rc = inst_runcmd(nullptr, 0, "mkdir -p -- %s/%s", q_root.c_str(), STAGING);
    if (rc != 0) {
        IRPM_ERR("Failed to create %s/%s\n", root.c_str(), STAGING);
        inst_err_str_add_error(err, "Failed to run the command 'mkdir -p %s/%s' (%s)\n", root.c_str(), STAGING,
                               strerror(errno));
        return static_cast<uint32_t>(rc);
    }
    // After chroot, rpm cannot reach node paths outside the partition; the bind mount makes the
    // scratch directory visible below the new root.
    rc = inst_runcmd(nullptr, 0, "mount -o bind -- %s %s/%s", swd::shell_quote(staging).c_str(), q_root.c_str(),
                     STAGING);
    if (rc != 0) {
        IRPM_ERR("Failed to mount %s to %s/%s", staging.c_str(), root.c_str(), STAGING);
        inst_err_str_add_error(err, "Failed to run the command 'mount -o bind %s %s/%s' (%s)\n", staging.c_str(),
                               root.c_str(), STAGING, strerror(errno));
        return static_cast<uint32_t>(rc);
    }
    return 0;
}

// The result of umount is dropped, so the caller still returns the code of the staging or install
// step.
void unstage(const std::string &root)
{
    inst_runcmd(nullptr, 0, "umount -d -- %s/%s", swd::shell_quote(root).c_str(), STAGING);
}

// The install inside the partition (the staging directory is in place).
uint32_t install_new_format(const std::string &root, const std::string &staging, uint32_t count, char **pkgs,
                            uint32_t card_type, char **err)
{
    uint32_t exclude_count = 0;
    char **excludes = nullptr;
    uint32_t rc = instcomm_rpm_create_exclude_path(count, pkgs, card_type, &exclude_count, &excludes, err);
    // An empty exclude list counts as a failure, so a set of only thirdparty packages stops here,
    // before anything is copied. Going on without excludes would install the files of the other
    // card types too.
    if (rc != 0 || excludes == nullptr || exclude_count == 0) {
        IRPM_ERR("Couldn't get the exclude path \n");
        inst_free_string_list(exclude_count, &excludes);
        return static_cast<uint32_t>(irpm::RC_FAILED);
    }
    // Frees the exclude list on every return from here on; the early return above frees it by
    // itself.
    struct Free {
        uint32_t n;
        char ***list;
        ~Free() { inst_free_string_list(n, list); }
    } free_excludes{exclude_count, &excludes};

    // The copies go to the node side of the bind mount and so appear inside the partition without
    // a second copy.
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t cp = inst_runcmd(nullptr, 0, "cp -- %s %s/", swd::shell_quote(pkgs[i]).c_str(),
                                  swd::shell_quote(staging).c_str());
        if (cp != 0) {
            IRPM_ERR("Failed to copy %s to %s\n", pkgs[i], staging.c_str());
            inst_err_str_add_error(err, "Failed to run the command 'cp %s %s/' (%s)\n", pkgs[i], staging.c_str(),
                                   strerror(errno));
            return static_cast<uint32_t>(cp);
        }
    }
    std::string cmd;
    try {
        // chroot starts the command in the new root's top directory, so the relative staging name
        // resolves there. For "/tmp/x.rpm" the last argument names x.rpm under
        // "temp_loc_for_rpm//"; the doubled slash is harmless.
        cmd = "D=/ chroot " + swd::shell_quote(root) + " rpm ";
        for (const char *opt : FIXED_OPTIONS)
            cmd += std::string(opt) + " ";
        // The exclude texts carry their own trailing blank.
        for (uint32_t i = 0; i < exclude_count; ++i)
            cmd += std::string(excludes[i]) + " ";
        cmd += "-- ";
        for (uint32_t i = 0; i < count; ++i)
            cmd += std::string(STAGING) + "/" + swd::shell_quote(base_name(pkgs[i]).c_str()) + " ";
    } catch (const std::bad_alloc &) {
        // Never a partial install: without room for every package, nothing
        // runs.
        IRPM_ERR("ERROR: Failed to reallocate memory for packages\n");
        return static_cast<uint32_t>(irpm::RC_NOMEM);
    }
    // All packages go into one rpm command, hence one transaction, so they can satisfy each other
    // whatever their order in the list.
    uint64_t run = instcomm_rpm_retry_on_failure(cmd.c_str(), 1);
    if (run != 0) {
        IRPM_ERR("Failed to install iso rpms\n");
        inst_err_str_add_error(err, "Failed to run the command '%s'\n", cmd.c_str());
    }
    return static_cast<uint32_t>(run);
}

} // namespace

extern "C" uint32_t instcomm_rpm_install_zorv_vm_prep(const char *root, uint32_t pkg_count, char **pkgs,
                                                      uint32_t card_type, char **err_str)
{
    if (root == nullptr || pkg_count == 0 || pkgs == nullptr) {
        IRPM_LOG_INVALID_ARGS();
        return 22;
    }
    // Every entry is checked before the first side effect, because later steps use the names
    // without a test.
    for (uint32_t i = 0; i < pkg_count; ++i) {
        if (pkgs[i] == nullptr) {
            IRPM_LOG_INVALID_ARGS();
            return 22;
        }
    }
    swd::ErrText err(err_str);
    const std::string node_root = swd::root_path(root);
    if (!irpm::new_pkg_fmt()) {
        IRPM_LOG("card_type = %d\n", static_cast<int>(card_type));
        std::string root_opt = "--root=" + node_root;
        // "--root=" takes 7 characters, so a node root of up to 1016 characters passes (1023 in
        // all) and one of 1017 is refused.
        if (root_opt.size() >= 1024) {
            IRPM_LOG_INVALID_ARGS();
            return 22;
        }
        std::vector<char *> options;
        for (const char *opt : FIXED_OPTIONS)
            options.push_back(const_cast<char *>(opt));
        // The vector borrows this buffer, so root_opt must stay alive and unchanged until the
        // command has returned.
        options.push_back(root_opt.data());
        uint32_t rc = instcomm_rpm_run_command_with_options(static_cast<uint32_t>(options.size()), options.data(),
                                                            pkg_count, pkgs, err.own());
        if (rc != 0) {
            IRPM_ERR("Failed to install packages in Zorv VM partition preparation.\n");
            inst_err_str_add_error(err.own(), "Failed to install packages while preparing the Zorv partition\n");
        }
        return rc;
    }
    swd::ScratchDir staging("vmprep");
    if (!staging.ok()) {
        // Saved first, since the logging calls may change errno before the code is built from it.
        int e = errno;
        IRPM_ERR("Failed to create a staging directory (%s)\n", strerror(e));
        inst_err_str_add_error(err.own(), "Failed to create a staging directory (%s)\n", strerror(e));
        return static_cast<uint32_t>(swd::rc_errno(RC_FAC_INSTLIB, e));
    }
    uint32_t rc = stage(node_root, staging.path(), err.own());
    if (rc == 0) {
        IRPM_LOG("card_type = %d\n", static_cast<int>(card_type));
        rc = install_new_format(node_root, staging.path(), pkg_count, pkgs, card_type, err.own());
    }
    // Runs after a failed stage as well, and before staging is destroyed, so the scratch directory
    // is no longer mounted in the partition when it is removed.
    unstage(node_root);
    return rc;
}
