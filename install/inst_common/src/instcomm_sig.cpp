// Signature verification of an input file of any package type, of one RPM,
// and the verification result file.
#include "instcomm_sig.h"

#include "icu_internal.h"
#include "icu_sig.h"
#include "icu_work.h"
#include "inst_err_str.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "instcomm_arch.h"
#include "instcomm_bundle.h"
#include "instcomm_file.h"
#include "instcomm_rpm_input_file.h"
#include "instcomm_rpm_iso_info.h"
#include "noderoot.h"
#include "swd/cptr.hpp"
#include "swd/rc.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace
{

const char *const SIGNATURE_LOGS[] = {"/tmp/Signature_verify.log", "/tmp/Debug1.log", "/tmp/Debug2.log"};

uint64_t add_cmd_failure(char **err, const std::string &cmd)
{
    inst_err_str_add_error(err, "Failed to run the command '%s' (%s)\n", cmd.c_str(), strerror(errno));
    return INSTCOMM_RC_SIGNATURE_FAILED;
}

// An ISO image (package types 1 and 11): the information record must be
// readable; then every RPM of the image is checked, whatever its ISO type.
uint64_t verify_iso(const char *path, const std::string &tmp, iso_info_t **iso, char **err)
{
    ICU_LOG("verifying signatures for ISO file\n");
    ICU_LOG("ISO path is %s\n", path);
    ICU_LOG("temporary directory is %s\n", tmp.c_str());
    uint64_t rc = instcomm_get_iso_info_from_iso(path, nullptr, iso, nullptr, err);
    if (rc != 0) {
        ICU_ERR("unable to fetch ISO info from ISO\n");
        inst_err_str_add_error(err, "Failed to extract metadata information from ISO file %s\n", path);
        return rc;
    }
    if (*iso != nullptr) {
        if ((*iso)->type == ISO_TYPE_BUNDLE)
            ICU_LOG("Verifying the Bundle ISO\n");
        else
            ICU_LOG("ISO TYPE HERE IS %d\n", static_cast<int>((*iso)->type));
    }
    return icu::sig_verify_image(path, 0, err);
}

// A bundle (package types 2, 3, 4 and 7): unpacked, then every member.
uint64_t verify_bundle(const char *path, const std::string &tmp, char **err)
{
    if (instcomm_extract_rpm_packages_from_bundle(path, tmp.c_str(), err) != 0) {
        inst_err_str_add_error(err, "Failed to extract RPM packages from bundle %s\n", path);
        return INSTCOMM_RC_SIGNATURE_FAILED;
    }
    std::error_code ec;
    if (std::filesystem::is_empty(tmp, ec) || ec) {
        inst_err_str_add_error(err, "Failed to get list of RPMs from directory %s\n", tmp.c_str());
        return INSTCOMM_RC_SIGNATURE_FAILED;
    }
    return icu::sig_verify_tree(tmp, true, 0, err);
}

// A host-ISO bundle (package type 6): unpacked, its "host.iso" mounted and
// every RPM of it checked, and the other members of the bundle as well.
uint64_t verify_host_iso_bundle(const char *path, const std::string &tmp, char **err)
{
    ICU_LOG("Verifying Host SMU\n");
    const std::string unpacked = tmp + "/bundle";
    if (mkdir(unpacked.c_str(), 0700) != 0 ||
        instcomm_extract_rpm_packages_from_bundle(path, unpacked.c_str(), err) != 0) {
        ICU_ERR("Failed to extract RPM packages\n");
        inst_err_str_add_error(err, "Failed to extract RPM packages from bundle %s\n", path);
        return INSTCOMM_RC_SIGNATURE_FAILED;
    }
    const std::string mnt = tmp + "/host_iso";
    const std::string mkdir_cmd = "mkdir -- " + swd::shell_quote(mnt);
    if (inst_marker_exists("/tmp/err_msg_UT_stub_mkdir_failure")) {
        wsystem(mkdir_cmd.c_str());
        unlink(swd::root_path("/tmp/err_msg_UT_stub_mkdir_failure").c_str());
    }
    if (wsystem(mkdir_cmd.c_str()) != 0) {
        ICU_ERR("Unable to create Directory %s/host_iso", tmp.c_str());
        add_cmd_failure(err, mkdir_cmd);
        inst_err_str_add_resolution(
            err, "Check the error string, take necessary actions if applicable and retry the operation\n");
    }
    const std::string image = unpacked + "/host.iso";
    if (icu::sig_mount_loop(image, mnt) != 0) {
        ICU_ERR("%s: ERROR! failed to mount iso %s/host.iso to directory %s/host_iso: %d(%s)\n",
                "instcomm_verify_signature", unpacked.c_str(), tmp.c_str(), errno, strerror(errno));
        return add_cmd_failure(err, "mount -o loop " + image + " " + mnt + "/");
    }
    uint64_t rc = 0;
    const std::string rpm_dir = mnt + "/rpm";
    std::error_code ec;
    if (!std::filesystem::is_directory(rpm_dir, ec) || std::filesystem::is_empty(rpm_dir, ec)) {
        ICU_ERR("No packages to verify\n");
        inst_err_str_add_error(err, "Failed to get list of RPMs from the directory %s\n", rpm_dir.c_str());
        rc = INSTCOMM_RC_SIGNATURE_FAILED;
    } else {
        // Every file of the RPM directory counts as an RPM; the walk of the
        // image checks the files named ".rpm", so here the others.
        for (const auto &e : std::filesystem::directory_iterator(rpm_dir, ec)) {
            if (e.path().extension() == ".rpm")
                continue;
            if ((rc = instcomm_verify_rpm_signature(e.path().c_str())) != 0) {
                inst_err_str_add_error(err, "Signature verification failed for %s\n", e.path().c_str());
                break;
            }
        }
        if (rc == 0)
            rc = icu::sig_verify_tree(mnt, false, 0, err);
    }
    if (icu::sig_unmount(mnt) != 0)
        ICU_ERR("Unable to Umount %s/host_iso", tmp.c_str());
    if (rc == 0) {
        // The other members of the bundle, without the image itself.
        std::filesystem::remove(image, ec);
        rc = icu::sig_verify_tree(unpacked, true, 0, err);
    }
    return rc;
}

// A service-pack input is verified as an image when it is one (an SP
// information text carries no RPM).
uint64_t verify_sp(const char *path, char **err)
{
    std::string text;
    if (inst_runcmd_output("file -Lb -- " + swd::shell_quote(path), text) != 0) {
        inst_err_str_add_error(err, "Failed to classify the file %s for signature verification\n", path);
        return INSTCOMM_RC_SIGNATURE_FAILED;
    }
    if (text.find("CD-ROM") == std::string::npos)
        return 0;
    return icu::sig_verify_image(path, 0, err);
}

} // namespace

extern "C" uint64_t instcomm_verify_rpm_signature(const char *rpm_path)
{
    if (!instcomm_pkg_fmt_is_new())
        return 0;
    if (rpm_path == nullptr) {
        ICU_LOG_NULL_ARG();
        return INSTCOMM_RC_SIGNATURE_FAILED;
    }
    if (icu::script_check(swd::swtasks_sh_source() + "verify_signature " + swd::shell_quote(rpm_path)) == 0)
        return 0;
    ICU_ERR(" Signature Verification failed for %s \n", rpm_path);
    return INSTCOMM_RC_SIGNATURE_FAILED;
}

extern "C" uint64_t instcomm_verify_signature(const char *path, uint32_t pkg_type, char **err_str)
{
    static const char *const FN = "instcomm_verify_signature";
    swd::ErrText err(err_str);
    if (path == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    swd::ScratchDir work(swd::root_path("/install/tmp"), "bundle");
    const std::string tmp = work.path();
    if (!work.ok()) {
        int e = errno;
        ICU_ERR("%s: mkdtemp failed, %d \n", FN, e);
        inst_err_str_add_error(err.own(), "Failed to mkdtemp() directory %s (%s)\n",
                               swd::root_path("/install/tmp/bundle.XXXXXX").c_str(), strerror(e));
        return swd::rc_errno(RC_FAC_INSTLIB, e);
    }
    iso_info_t *iso = nullptr;
    uint64_t rc = 0;
    switch (pkg_type) {
    case INST_PKG_TYPE_ISO:
        rc = verify_iso(path, tmp, &iso, err.own());
        break;
    case INST_PKG_TYPE_TAR:
    case INST_PKG_TYPE_BUNDLE:
    case INST_PKG_TYPE_SMU_BUNDLE:
    case INST_PKG_TYPE_KERNEL_SMU_BUNDLE:
        rc = verify_bundle(path, tmp, err.own());
        break;
    case INST_PKG_TYPE_HOST_ISO_BUNDLE:
        rc = verify_host_iso_bundle(path, tmp, err.own());
        break;
    case INST_PKG_TYPE_RPM:
        rc = instcomm_verify_rpm_signature(path);
        if (rc != 0)
            inst_err_str_add_error(err.own(), "Signature verification failed for %s\n", path);
        break;
    case INST_PKG_TYPE_SP:
        rc = verify_sp(path, err.own());
        break;
    case INST_PKG_TYPE_TEXT:
        break;
    default:
        // An input of unknown type cannot be shown to hold no RPM.
        ICU_ERR("Unable to verify %s of package type %u\n", path, pkg_type);
        inst_err_str_add_error(err.own(), "Failed to classify the file %s for signature verification\n", path);
        rc = INSTCOMM_RC_SIGNATURE_FAILED;
        break;
    }
    if (int e = work.remove(); e != 0) {
        ICU_ERR("failed to delete temp directory\n");
        inst_err_str_add_error(err.own(), "Failed to run the command '%s' (%s)\n", ("rm -rf " + tmp).c_str(),
                               strerror(e));
        rc = swd::rc_errno(RC_FAC_INSTLIB, e);
    }
    if (rc == 0) {
        ICU_LOG("Digital signature verification successful\n");
        // Only the script's own signature logs go; other logs of "/tmp/" stay.
        for (const char *log : SIGNATURE_LOGS) {
            const std::string p = swd::root_path(log);
            if (unlink(p.c_str()) != 0 && errno != ENOENT)
                ICU_ERR("Failed to Delete Signature logs\n");
        }
    }
    ICU_LOG("freeing up iso info\n");
    free_iso_info(&iso);
    return rc;
}

extern "C" uint64_t verify_generate_err_string(char **text)
{
    static const char *const FN = "verify_generate_err_string";
    if (text == nullptr)
        return RC_INSTLIB_NULL_ARG;
    // The file the repository verification writes, at its fixed name in the
    // root-only scratch directory: opened without following a link, and only
    // when it is a regular file.
    const std::string path = swd::scratch_dir() + "/" + INSTCOMM_VERIFICATION_RESULT_NAME;
    swd::UniqueFd fd(inst_scratch_open(INSTCOMM_VERIFICATION_RESULT_NAME, O_RDONLY, 0));
    if (!fd) {
        ICU_ERR("failed to open the file %s\n", path.c_str());
        return RC_INSTLIB_FAILED;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) > UINT32_MAX - 4) {
        ICU_ERR("failed to get size of file %s \n", path.c_str());
        return RC_INSTLIB_FAILED;
    }
    std::string bytes;
    if (!icu::read_all(fd.get(), bytes)) {
        ICU_ERR("failed to read %s\n", path.c_str());
        return RC_INSTLIB_FAILED;
    }
    // The text as a command's output reads: without its final line end.
    if (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r'))
        bytes.pop_back();
    char *buf = swd::dup_text(bytes);
    if (buf == nullptr) {
        ICU_ERR("failed to allocate memory in %s\n", FN);
        return RC_INSTLIB_FAILED;
    }
    *text = buf;
    return 0;
}
