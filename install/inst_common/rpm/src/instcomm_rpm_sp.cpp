// Service-pack services of the package metadata library.
#include "instcomm_rpm_sp.h"

#include "inst_runcmd.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_pkgkind.h"
#include "instcomm_rpm_cache.h"
#include "instcomm_rpm_internal.h"
#include "instcomm_rpm_name_tests.h"
#include "noderoot.h"
#include "swd/quote.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Decides which SMU files lack their base package, and builds or searches service-pack lists. The
// base search goes from cheap to costly: the operation's packages, then the installed records,
// then the RPM list of an image, and it stops at the first hit. The two matching helpers share one
// idea of a base, equal name plus a version ending in ".0", and work on metadata that the exported
// function has already looked up. Results are heap arrays that pass to the caller. The marker file
// tested here switches on the extra SPDEBUG lines.
bool sp_debug()
{
    return inst_marker_exists("/tmp/enable_sp_debugs") != 0;
}

// A base version: longer than two characters and ending in ".0".
bool base_version(const char *v)
{
    if (v == nullptr)
        return false;
    // The length test comes first because v + n - 2 would point before the text for strings of
    // zero or one character. "7.3.0" has n = 5 and its tail ".0" matches; "7.3.1" and "7.10" fail
    // on the tail, and a bare ".0" fails on the length.
    size_t n = std::strlen(v);
    return n > 2 && std::strcmp(v + n - 2, ".0") == 0;
}

// Two null strings do not count as equal, so records that both lack a name can't be paired as SMU
// and base.
bool same(const char *a, const char *b)
{
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

// A package file named relative to dir (an absolute name stays as it is).
std::string in_dir(const char *dir, const char *name)
{
    return name[0] == '/' ? std::string(name) : std::string(dir) + "/" + name;
}

// Is the SMU's base among the operation's packages?
bool base_in_operation(const package_mdata_t &smu, const char *smu_file, char **op_pkgs, uint32_t op_count,
                       const char *dir)
{
    for (uint32_t k = 0; k < op_count; ++k) {
        // Service packs in the operation are passed over before the metadata lookup, so one SMU
        // can't serve as the base of another.
        if (op_pkgs[k] == nullptr || instcomm_is_sp(op_pkgs[k]))
            continue;
        std::shared_ptr<const package_mdata_t> op;
        // A package whose metadata can't be had only drops out as a candidate; a later one may
        // still match.
        if (pkgmeta::cache_lookup(in_dir(dir, op_pkgs[k]).c_str(), 0, nullptr, op) != 0 || !op)
            continue;
        // The version is tested only for its ".0" ending and is not compared with the SMU's own
        // version.
        if (same(op->name, smu.name) && same(op->package_presence, "optional") && base_version(op->version)) {
            IRPM_LOG("SPINFO: Compatibility satisfied at CLI for %s by %s\n", smu_file, op_pkgs[k]);
            return true;
        }
    }
    return false;
}

// Unlike the search in the operation, this one asks for no "optional" presence: name and version
// decide.
bool base_installed(const package_mdata_t &smu, const char *smu_file, const installed_rpm_t *installed,
                    uint32_t installed_count)
{
    const bool debug = sp_debug();
    // A null array counts as nothing installed, whatever the count says.
    for (uint32_t k = 0; installed != nullptr && k < installed_count; ++k) {
        const installed_rpm_t &r = installed[k];
        if (debug)
            IRPM_LOG("SPDEBUG: Installed Info Name %s Version %s\n", r.name != nullptr ? r.name : "(null)",
                     r.version != nullptr ? r.version : "(null)");
        if (same(r.name, smu.name) && base_version(r.version)) {
            IRPM_LOG("SPINFO: Compatibility satisfied at CLI for %s by inst pkg %s\n", smu_file, r.name);
            return true;
        }
    }
    return false;
}

} // namespace

// Each SP RPM either finds a base, is skipped because it can't or needn't be checked, or has its
// name copied into the list. A skipped RPM is therefore not reported as incompatible.
extern "C" uint64_t instcomm_find_incompat_zorv_sp_rpms(char **sp_rpms, uint32_t sp_rpm_count, char ***incompat,
                                                        uint32_t *incompat_count, const installed_rpm_t *installed,
                                                        uint32_t installed_count, char **op_pkgs, uint32_t op_count,
                                                        const char *dir, const char *iso_name)
{
    static const char *const FN = "instcomm_find_incompat_zorv_sp_rpms";
    // With no SP RPMs the outputs are left unwritten, so the caller has to set them beforehand.
    if (sp_rpm_count == 0)
        return 0;
    // installed and iso_name are not tested here because null is valid for both: it means no
    // installed records and no image step.
    if (sp_rpms == nullptr || incompat == nullptr || incompat_count == nullptr || op_pkgs == nullptr ||
        dir == nullptr) {
        IRPM_LOG_NULL_ARG();
        return irpm::RC_NULL;
    }
    // One slot per SP RPM is enough, since each pass of the loop adds at most one name.
    auto **list = static_cast<char **>(calloc(sp_rpm_count, sizeof(char *)));
    if (list == nullptr) {
        IRPM_ERR("SPERROR: Unable to alloc memory for incompat_list\n");
        return irpm::RC_NOMEM;
    }
    // The package names are relative to dir: each file is read through its
    // path there, the process's working directory (every thread's) stays.
    struct stat st;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        IRPM_ERR("SPERROR: %s Failed to access directory %s\n", FN, dir);
        free(list);
        return UINT64_MAX;
    }
    // The image is listed once, ahead of the loop, and the same text serves every SP RPM checked
    // later.
    std::string iso_rpms;
    if (iso_name != nullptr) {
        // An image carries any number of RPMs: the whole list is read.
        uint64_t rc =
            inst_runcmd_output(swd::shell_quote(swd::root_path("/pkg/bin/swtasks.py").c_str()) + " get_iso_rpms " +
                                   swd::shell_quote(dir) + " " + swd::shell_quote(iso_name) + " zorv",
                               iso_rpms);
        // A failed listing ends the whole call with the command's code. The list holds no strings
        // yet, so freeing the array is enough.
        if (rc != 0) {
            IRPM_ERR("SPERROR: %s Failed to get zorv rpms from iso %s\n", FN, iso_name);
            free(list);
            return rc;
        }
    }

    uint64_t result = 0;
    uint32_t n = 0;
    for (uint32_t i = 0; i < sp_rpm_count; ++i) {
        const char *rpm = sp_rpms[i];
        if (rpm == nullptr)
            continue;
        IRPM_LOG("SPINFO: Looking for optional package requirement for %s\n", rpm);
        const std::string file = in_dir(dir, rpm);
        if (access(file.c_str(), F_OK) != 0) {
            IRPM_LOG("SPINFO: %s is not downloaded. Skip check\n", rpm);
            continue;
        }
        if (instcomm_is_hostos_pkg(rpm) || instcomm_is_tp_pkg(rpm)) {
            IRPM_LOG("SPINFO: Continuing as it a keldra-boot or tp smu\n");
            continue;
        }
        std::shared_ptr<const package_mdata_t> md;
        if (pkgmeta::cache_lookup(file.c_str(), 0, nullptr, md) != 0 || !md) {
            IRPM_ERR("SPERROR: Bundle mdata info missing for %s\n", rpm);
            continue;
        }
        // The installed records are searched only if the operation has no base.
        if (base_in_operation(*md, rpm, op_pkgs, op_count, dir) || base_installed(*md, rpm, installed, installed_count))
            continue;
        if (iso_name != nullptr) {
            // The image's RPM list is another script's output: one quoted
            // word, of any length (the command is not formatted into a
            // buffer).
            std::string base;
            uint64_t rc = inst_runcmd_output(swd::swtasks_sh_source() + "check_base_rpms_for_smu " +
                                                 swd::shell_quote(rpm) + " " + swd::shell_quote(iso_rpms),
                                             base);
            // Only a zero code counts as a base found in the image; any other code lets the RPM go
            // on to the list.
            if (rc == 0) {
                IRPM_LOG("SPINFO: Compatibility satisfied for %s in %s in %s\n", rpm, base.c_str(), iso_name);
                continue;
            }
            IRPM_LOG("SPINFO: No dependent smu found for %s\n", rpm);
        }
        // The copy keeps the name as the caller gave it, without dir in front.
        list[n] = strdup(rpm);
        // The names gathered so far are still handed out along with the error code: if the third
        // copy fails, the caller gets two names and must free them.
        if (list[n] == nullptr) {
            IRPM_ERR("SPERROR: Unable to allocate memory for incompat rpms\n");
            result = irpm::RC_NOMEM;
            break;
        }
        IRPM_LOG("SPINFO: Base package not found for %s. Skipping\n", rpm);
        ++n;
    }
    for (uint32_t k = 0; k < n; ++k)
        IRPM_LOG("SPINFO: Incompatible SP rpm %d: %s\n", static_cast<int>(k + 1), list[k]);
    *incompat = list;
    *incompat_count = n;
    return result;
}

// Collects the SP file names under the node's root, then has the list built from them into the
// caller's place.
extern "C" uint64_t instcomm_memboot_get_sp_list_from_sp_info(const void *sp_info, inst_sp_list **out)
{
    static const char *const FN = "instcomm_memboot_get_sp_list_from_sp_info";
    if (sp_info == nullptr || out == nullptr) {
        IRPM_LOG_NULL_ARG();
        return irpm::RC_NULL;
    }
    const std::string dir = swd::root_path("/");
    char **files = nullptr;
    uint32_t count = 0;
    uint64_t rc = instcomm_get_sp_files_in_dir(dir.c_str(), &files, &count);
    if (rc == 0 && count > 0)
        IRPM_LOG("INFO: %s: Number of SP present: %d\n", FN, static_cast<int>(count));
    else
        IRPM_LOG("INFO: %s No SP Present\n", FN);
    rc = instcomm_fill_splist(files, dir.c_str(), static_cast<int>(count), out, INST_SP_VM_TYPE_ALL);
    // Without SPs the caller's list place is left as it was.
    if (rc == 0 && count > 0)
        instmgr_show_serv_pack(*out, FN);
    if (rc == 0)
        IRPM_LOG("SP list is filled successfully\n");
    // The file names are needed until the fill is done, and are released whether it succeeded or
    // not.
    inst_free_string_list(count, &files);
    return rc;
}

// Gathers matches into two parallel arrays and writes the outputs only if every copy succeeded, so
// a caller sees a full result or none.
extern "C" uint64_t instcomm_get_sp_names_from_rpm(const inst_sp_list *list, const char *pkg_name, char ***names,
                                                   uint32_t *count, wirec_sp_detail **details)
{
    static const char *const FN = "instcomm_get_sp_names_from_rpm";
    if (names == nullptr || count == nullptr) {
        IRPM_LOG_NULL_ARG();
        return irpm::RC_NULL;
    }
    const bool debug = sp_debug();
    // An empty list is a success, but names, count and details stay unwritten.
    if (list == nullptr || list->sp_cnt == 0 || list->sp_details == nullptr) {
        if (debug)
            IRPM_LOG("SPDEBUG: %s No SP info\n", FN);
        return 0;
    }
    if (debug)
        IRPM_LOG("SPDEBUG: %s Found %d sp's in input list\n", FN, static_cast<int>(list->sp_cnt));
    // Both arrays are sized for the case that every SP matches. Being zeroed, their unused slots
    // hold null pointers.
    auto **found = static_cast<char **>(calloc(list->sp_cnt, sizeof(char *)));
    auto *dups = static_cast<wirec_sp_detail *>(calloc(list->sp_cnt, sizeof(wirec_sp_detail)));
    if (found == nullptr || dups == nullptr) {
        free(found);
        free(dups);
        return irpm::RC_NOMEM;
    }
    uint64_t result = 0;
    uint32_t n = 0;
    for (uint32_t i = 0; i < list->sp_cnt; ++i) {
        const wirec_sp_detail &sp = list->sp_details[i];
        const char *sp_name = sp.sp_name != nullptr ? sp.sp_name : "(null)";
        if (debug)
            IRPM_LOG("SPDEBUG:Checking if rpm %s belongs to SP %s\n", pkg_name != nullptr ? pkg_name : "(null)",
                     sp_name);
        // Without a package name any SP that has RPMs matches at once, and the name loop below is
        // not entered.
        bool match = pkg_name == nullptr && sp.rpm_cnt > 0;
        if (debug)
            IRPM_LOG("SPDEBUG: No of rpms : %d\n", static_cast<int>(sp.rpm_cnt));
        // The loop ends at the first hit, so an SP with several matching RPMs is still added once.
        for (uint32_t k = 0; !match && pkg_name != nullptr && sp.rpm_names != nullptr && k < sp.rpm_cnt; ++k) {
            if (debug)
                IRPM_LOG("SPDEBUG: RPM %d %s comparing with %s\n", static_cast<int>(k),
                         sp.rpm_names[k] != nullptr ? sp.rpm_names[k] : "(null)", pkg_name);
            // This is a substring test: "abc" matches "abc-1.0.rpm" and also "xabc.rpm".
            match = sp.rpm_names[k] != nullptr && std::strstr(sp.rpm_names[k], pkg_name) != nullptr;
        }
        if (!match)
            continue;
        if (debug)
            IRPM_LOG("SPDEBUG: Match found\n");
        char *copy = sp.sp_name != nullptr ? strdup(sp.sp_name) : nullptr;
        if (copy == nullptr ||
            (details != nullptr && wirec_sp_detail_duplicate(&dups[n], &sp, wirec_plain_alloc, nullptr) != 0)) {
            if (debug)
                IRPM_LOG("SPDEBUG: %s Failed to duplicate sp_detail\n", FN);
            free(copy);
            // A failed duplicate may be partly filled. It is released and the slot zeroed, because
            // n does not advance and the next match uses the same slot.
            wirec_sp_detail_free_ext(&dups[n], wirec_plain_free, nullptr, 0);
            std::memset(&dups[n], 0, sizeof dups[n]);
            // The scan goes on, but the error code stays set and later discards everything
            // gathered.
            result = irpm::RC_NOMEM;
            continue;
        }
        // The name and its record share index n, so names[k] and details[k] describe the same SP.
        found[n++] = copy;
        if (debug)
            IRPM_LOG("SPDEBUG: MATCHED count %d\n", static_cast<int>(n));
    }
    // The records go when the call failed or the caller did not ask for them; otherwise the array
    // passes to the caller.
    if (result != 0 || details == nullptr) {
        for (uint32_t k = 0; k < n; ++k)
            wirec_sp_detail_free_ext(&dups[k], wirec_plain_free, nullptr, 0);
        free(dups);
        dups = nullptr;
    }
    if (result != 0) {
        inst_free_string_list(n, &found);
        return result;
    }
    *names = found;
    *count = n;
    if (details != nullptr)
        *details = dups;
    return 0;
}
