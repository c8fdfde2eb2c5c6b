// Compatibility metadata of images and of the running software, gathered
// into one work directory through the metadata script, and two small
// questions about inputs: the package names of the SDR profile and the
// version of an input file.
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "instcomm_compat_internal.h"
#include "instcomm_rpm_input_file.h"
#include "instcomm_rpm_internal.h"
#include "instcomm_swprofile.h"
#include "noderoot.h"
#include "pkgmeta_scan.h"
#include "swd/cptr.hpp"
#include "swd/lines.hpp"
#include "swd/quote.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace
{

// Gathers compatibility metadata from an ISO, from packages and from the running system by running
// a shell script that writes into one work directory, which is emptied and recreated first.
// Commands are built with shell-quoted paths and checked for length; the script's output is caught
// in a scratch file and copied to the log, and the first failing step ends the gathering. Besides
// that path, two lookups hand out heap copies that the caller frees: the package names of an SDR
// profile, and the version of an RPM, bundle or ISO file.
const char *const SWMETA_SCRIPT = "/pkg/bin/swmeta.sh";
const char *const INSTALLED_MDATA_DIR = "/pkg/etc/compat-mdata/";
const char *const WORK_DIR = "/var/XML_EXTRACT_DIR_ZORVISSU/";
const char *const IMAGE_CACHE = "/install/instmgr_cache/";
constexpr size_t CMD_SIZE = 4097;

// F_OK asks only whether the name resolves, so a directory or an unreadable file passes as well.
bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

std::string script()
{
    return swd::shell_quote(swd::root_path(SWMETA_SCRIPT));
}

// A command text that must fit the command buffer.
bool fits(const std::string &cmd)
{
    // The strict comparison keeps a place for the closing NUL: 4096 characters pass, while 4097
    // are refused and logged as needing 4098.
    if (cmd.size() < CMD_SIZE)
        return true;
    IRPM_ERR("Buffer underrun error. Command %s. Buff size given %d, needed %d\n", cmd.c_str(),
             static_cast<int>(CMD_SIZE), static_cast<int>(cmd.size() + 1));
    return false;
}

// Runs a housekeeping command (rm, mkdir) with the shell: the command goes to
// the log, a non-zero status is a failure.
uint64_t run_logged(const std::string &cmd)
{
    IRPM_LOG("cmd:%s \n", cmd.c_str());
    // The text reaches the shell unchanged, so callers must have quoted each path in it.
    int status = wsystem(cmd.c_str());
    if (status != 0) {
        IRPM_ERR("cmd failed, %ld \n", static_cast<long>(status));
        return irpm::RC_FAILED;
    }
    return 0;
}

uint64_t run_script(const std::string &cmd)
{
    // Checked before the redirect is added; the callee checks the longer text again.
    if (!fits(cmd))
        return irpm::RC_FAILED;
    uint64_t rc = instcomm_exec_cmd_with_output_redirect(cmd.c_str());
    if (rc != 0)
        IRPM_ERR("cmd failed, %ld \n", static_cast<long>(rc));
    return rc;
}

} // namespace

// Logs the script's output whether or not the script succeeded, then removes the file. A failed
// script decides the result; after a successful one the status of the removal is returned, so a
// leftover scratch file also counts as a failure.
extern "C" uint64_t instcomm_exec_cmd_with_output_redirect(const char *cmd)
{
    if (cmd == nullptr) {
        IRPM_ERR("Invalid command string passed to exec command");
        return irpm::RC_FAILED;
    }
    // The script's output goes to a file of this call in the scratch
    // directory, not to a fixed name that others could plant.
    swd::ScratchFile out("swmeta.sh.out");
    if (!out.ok()) {
        IRPM_ERR("failed opening %s", "swmeta.sh.out");
        return irpm::RC_FAILED;
    }
    // The order matters: 2>&1 after the file redirect sends error output to the file too. The
    // added text counts against the limit, so a command that passed in run_script can still be
    // refused here.
    std::string full = std::string(cmd) + " > " + swd::shell_quote(out.path()) + " 2>&1";
    if (!fits(full))
        return irpm::RC_FAILED;
    IRPM_LOG("cmd:%s \n", full.c_str());
    // A script that fails has not gathered what was asked: the call fails
    // (after its output is in the log).
    int status = wsystem(full.c_str());
    if (status != 0)
        IRPM_ERR("cmd failed, %ld \n", static_cast<long>(status));
    // The "e" flag closes the descriptor on exec, so commands started by the process do not
    // inherit it.
    FILE *f = std::fopen(out.path().c_str(), "re");
    if (f == nullptr) {
        IRPM_ERR("failed opening %s", out.path().c_str());
        return irpm::RC_FAILED;
    }
    swd::LineReader reader(f);
    while (auto line = reader.next())
        IRPM_LOG("%.*s\n", static_cast<int>(line->size()), line->data());
    std::fclose(f);
    uint64_t rc = run_logged("rm -rf " + swd::shell_quote(out.path()) + " > /dev/null 2>&1");
    return status != 0 ? irpm::RC_FAILED : rc;
}

extern "C" uint64_t instcomm_get_installed_compat_info(const char *out_dir)
{
    if (out_dir == nullptr) {
        IRPM_ERR("Invalid output directory in get compat info\n");
        return irpm::RC_FAILED;
    }
    return run_script(script() + " LATEST_FILE " + swd::shell_quote(swd::root_path(INSTALLED_MDATA_DIR)) + " " +
                      swd::shell_quote(out_dir));
}

// A path that exists as given wins over the image cache: "img.iso" is tried as it stands, then
// below /install/instmgr_cache/ of the node root. The error names the cache path because that was
// the last one tried.
extern "C" uint64_t instcomm_get_compat_info_frm_image(int is_iso, const char *out_dir, const char *file)
{
    if (out_dir == nullptr || file == nullptr) {
        IRPM_ERR("Invalid input to extract compat info \n");
        return irpm::RC_FAILED;
    }
    // At most 4095 characters are taken; a longer name is cut, and the existence tests then see
    // the cut text.
    std::string path(file, strnlen(file, 4095));
    if (!exists(path)) {
        std::string cached = swd::root_path(IMAGE_CACHE) + path;
        if (!exists(cached)) {
            IRPM_ERR("Invalid image path %s specified in get compat info\n", cached.c_str());
            return irpm::RC_FAILED;
        }
        path = cached;
    }
    const char *sub = is_iso ? " COMPAT_FILES_FRM_ISO  " : " COMPAT_FILES_FRM_NON_ISO  ";
    return run_script(script() + sub + swd::shell_quote(path) + " " + swd::shell_quote(out_dir));
}

// Collects in a fixed order: the ISO if given, each package, then the running software. *work_dir
// is NULL until all of it has succeeded, and the copy handed out belongs to the caller. After a
// failure the directory keeps what was gathered so far.
extern "C" uint64_t instcomm_extract_compat_mdata_xml_files(const char *iso, char **pkgs, uint32_t count,
                                                            char **work_dir)
{
    if (work_dir != nullptr)
        *work_dir = nullptr;
    // Not an error: the metadata of the running software is still collected.
    if (iso == nullptr && count == 0)
        IRPM_LOG("Info: No V2 image details passed to init compat validation");
    if (count > 0 && pkgs == nullptr) {
        IRPM_ERR("Invalid v2 package list passed to extract compat mdata files");
        return irpm::RC_FAILED;
    }
    const std::string dir = swd::root_path(WORK_DIR);
    // Removal comes before creation so that files of an earlier run do not mix with the new ones.
    // The "--" keeps a path from being read as an option.
    uint64_t rc = run_logged("rm -rf -- " + swd::shell_quote(dir) + " > /dev/null 2>&1");
    if (rc == 0)
        rc = run_logged("mkdir -p -- " + swd::shell_quote(dir) + " > /dev/null 2>&1");
    if (rc != 0)
        return rc;
    if (iso != nullptr && (rc = instcomm_get_compat_info_frm_image(1, dir.c_str(), iso)) != 0)
        return rc;
    for (uint32_t i = 0; i < count; ++i)
        if ((rc = instcomm_get_compat_info_frm_image(0, dir.c_str(), pkgs[i])) != 0)
            return rc;
    if ((rc = instcomm_get_installed_compat_info(dir.c_str())) != 0)
        return rc;
    if (work_dir != nullptr)
        *work_dir = strdup(dir.c_str());
    return 0;
}

// An empty profile or one without packages is a success with NULL and 0. Otherwise the caller owns
// the array and each string in it.
extern "C" uint64_t instcomm_get_bundles_from_swprofile(const wirec_inst_sw_profile_sdr_ext *swp, char ***names,
                                                        uint32_t *count)
{
    if (names == nullptr || count == nullptr) {
        IRPM_LOG_NULL_ARG();
        return irpm::RC_NULL;
    }
    *names = nullptr;
    *count = 0;
    if (swd::swp_sdr_ext_empty(swp))
        return 0;
    const wirec_inst_sw_profile &p = swp->sdr.swp;
    if (!WIREC_HAS(&p, 3) || p.packages == nullptr || p.pkg_cnt == 0)
        return 0;
    auto **list = static_cast<char **>(std::calloc(p.pkg_cnt, sizeof(char *)));
    if (list == nullptr)
        return irpm::RC_NOMEM;
    for (uint32_t i = 0; i < p.pkg_cnt; ++i) {
        // A package without a name gives an empty string, not a gap, so entry i stays package i
        // and the count equals pkg_cnt.
        const char *name = WIREC_HAS(&p.packages[i], 1) && p.packages[i].name != nullptr ? p.packages[i].name : "";
        if ((list[i] = strdup(name)) == nullptr) {
            // Only entries before i hold copies; they are released along with the array, and the
            // outputs stay NULL and 0.
            for (uint32_t j = 0; j < i; ++j)
                std::free(list[j]);
            std::free(list);
            return irpm::RC_NOMEM;
        }
    }
    *names = list;
    *count = p.pkg_cnt;
    return 0;
}

extern "C" uint64_t instcomm_pkg_get_version(const char *file, char **version)
{
    if (file == nullptr || version == nullptr) {
        IRPM_ERR("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        return irpm::RC_NULL;
    }
    *version = nullptr;
    std::string path = file;
    if (!exists(path)) {
        // The 255 character limit applies to the cache path only, not to a file found as given.
        path = (swd::root_path(IMAGE_CACHE) + file).substr(0, 255);
        if (!exists(path)) {
            IRPM_ERR("ERROR: given file %s does not exist\n", file);
            return irpm::RC_FAILED;
        }
    }
    uint32_t type = 0, second = 0;
    char *bundle_md5 = nullptr, *err = nullptr;
    bundle_info_t *info = nullptr;
    uint64_t rc = instcomm_get_file_package_type(path.c_str(), &type, &second, &bundle_md5, &info, &err);
    // The owners are made after the call because they take over the pointers it has filled in;
    // from here on each return releases them.
    swd::c_ptr<char> md5_owner(bundle_md5), err_owner(err);
    // Keeps the address of info, since free_bundle_info takes a pointer to the pointer.
    struct InfoOwner {
        bundle_info_t **p;
        ~InfoOwner() { free_bundle_info(p); }
    } info_owner{&info};
    if (rc != 0) {
        IRPM_ERR("ERROR! %s failed to determine package type for file '%s'\n", __func__, path.c_str());
        return rc;
    }
    // Bundles, SMUs and RPMs already have their version in info; an ISO needs a second read of the
    // file.
    switch (type) {
    case INST_PKG_TYPE_BUNDLE:
    case INST_PKG_TYPE_SMU_BUNDLE:
    case INST_PKG_TYPE_KERNEL_SMU_BUNDLE:
    case INST_PKG_TYPE_RPM:
        if (info == nullptr || info->version == nullptr) {
            IRPM_ERR("ERROR: invalid package info returned \n");
            return irpm::RC_FAILED;
        }
        *version = strdup(info->version);
        return *version != nullptr ? 0 : irpm::RC_NOMEM;
    case INST_PKG_TYPE_ISO: {
        iso_info_t *iso = nullptr;
        char *iso_err = nullptr;
        rc = instcomm_get_iso_info_from_iso(path.c_str(), nullptr, &iso, nullptr, &iso_err);
        // The error text is not used in the log lines below, so it is released before the status
        // is looked at.
        std::free(iso_err);
        if (rc != 0) {
            IRPM_ERR("%s Failed to extract meta-data for ISO %ld\n", __func__, static_cast<long>(rc));
            free_iso_info(&iso);
            return rc;
        }
        if (iso == nullptr || iso->version == nullptr) {
            IRPM_ERR("ERROR: invalid iso info returned \n");
            free_iso_info(&iso);
            return irpm::RC_FAILED;
        }
        *version = strdup(iso->version);
        // Must follow the strdup above, which still reads the version inside this record.
        free_iso_info(&iso);
        return *version != nullptr ? 0 : irpm::RC_NOMEM;
    }
    default:
        IRPM_ERR("ERROR: unsupported package type %d for which version can't be found\n", static_cast<int>(type));
        return irpm::RC_FAILED;
    }
}
