// Verification of the node's load-path file against its software profile
// and of the symbolic links of the package view.
#include "icu_internal.h"
#include "icu_verify.h"
#include "icu_work.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_arch.h"
#include "instcomm_rpm_name_tests.h"
#include "instcomm_swprofile.h"
#include "noderoot.h"
#include "swd/lines.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

// Owned texts of the load-path check, freed on every path.
struct Lists {
    // The empty defaults matter: a step that fails or is not reached leaves its member as it is,
    // and the destructor then has nothing to release for it.
    char *ldpath = nullptr;
    char **elements = nullptr;
    int32_t element_count = 0;
    char **rpms = nullptr;
    int32_t rpm_count = 0;
    ~Lists()
    {
        free(ldpath);
        // The loop tests the pointer too, so a count without a list does no harm, and a negative
        // count runs no round.
        for (int32_t i = 0; elements != nullptr && i < element_count; ++i)
            free(elements[i]);
        free(elements);
        // A negative count is turned into 0 before the cast, which would otherwise make it a huge
        // unsigned number.
        inst_free_string_list(static_cast<uint32_t>(rpm_count > 0 ? rpm_count : 0), &rpms);
    }
};

// Names the packages whose absence from the load path is tolerated. It is consulted only for the
// new package format and only for profile RPMs missing from the load path, not the other way
// round.
bool ignorable(const char *rpm)
{
    return rpm != nullptr && (strstr(rpm, "sysadmin-hostos") != nullptr || instcomm_is_tp_pkg(rpm));
}

// Closes the report section opened by the START line and passes the code through, so that a
// failing step can end with a single return. It does not raise the anomaly flag; the caller does
// that first where it applies.
uint64_t ldpath_failure_end(uint64_t rc)
{
    icu::report("ERROR: could not do ldpat verification rc = (%ld)\n", static_cast<long>(rc));
    icu::report("LOADPATH VERIFICATION END\n");
    return rc;
}

uint64_t symlink_error_end(uint64_t rc)
{
    ICU_ERR("ERROR: in %s, got error rc = %ld", "instcomm_symlink_verify", static_cast<long>(rc));
    icu::report("SYMLINK VERIFICATION END\n");
    return rc;
}

// access follows links, so a path that leads through a further link to nothing counts as missing.
bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

} // namespace

// Compares the packages named in the load path with the RPMs of the profile, in both directions. A
// mismatch is signalled by the anomaly flag and the report while the result stays 0; a nonzero
// result means that the comparison could not be carried out.
extern "C" uint64_t instcomm_verify_ldpath(const wirec_inst_sw_profile_sdr_ext *sdr, uint32_t vm_type)
{
    if (sdr == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    // Checked before the first report line, which would have no stream to go to.
    if (icu::report_mode() && gl_verify.report == nullptr) {
        ICU_ERR("%s: fhandle not set when doing verify\n", __func__);
        return INSTCOMM_RC_NO_REPORT_STREAM;
    }
    icu::report("LOADPATH VERIFICATION START\n");
    Lists l;
    char *err = nullptr;
    if (instcomm_ldpath_get_local_ldpath_str == nullptr || instcomm_ldpath_get_packages_from_ldpath_str == nullptr)
        ICU_ERR("libactiveview is not loaded: the load path cannot be read\n");
    // The function's address is tested before the call, since calling through a null address would
    // crash. The missing function is then handled like any other failed query.
    uint64_t rc = instcomm_ldpath_get_local_ldpath_str == nullptr
                      ? RC_INSTLIB_FAILED
                      : instcomm_ldpath_get_local_ldpath_str(&l.ldpath, nullptr, static_cast<int32_t>(vm_type), &err);
    // The message text is released unread, as only the code is used. The pointer is reset before
    // the next call, so the second free cannot meet the same block again.
    free(err);
    if (rc != 0) {
        ICU_ERR("Failed to query local ldpath string: 0x%lx\n", static_cast<unsigned long>(rc));
        icu::report("ERROR: failed to retrive loadptah for the node loadpath file may be corrupt\n");
        icu::raise_anomaly();
        return ldpath_failure_end(rc);
    }
    // A file without a usable line gives no text: nothing to split.
    err = nullptr;
    rc = l.ldpath == nullptr || instcomm_ldpath_get_packages_from_ldpath_str == nullptr
             ? RC_INSTLIB_NULL_ARG
             : instcomm_ldpath_get_packages_from_ldpath_str(l.ldpath, &l.elements, &l.element_count, &err);
    free(err);
    if (rc != 0) {
        ICU_ERR("Failed to get packages from local ldpath string: 0x%lx\n", static_cast<unsigned long>(rc));
        icu::report("ERROR: failed to get packages from loadpath loadpath may be corrupt\n");
        icu::raise_anomaly();
        return ldpath_failure_end(rc);
    }
    // For an empty profile this returns 0 and leaves the list null and the count 0, which the
    // defaults in Lists provide for.
    rc = instcomm_get_rpms_in_swprofile(sdr, &l.rpms, &l.rpm_count);
    if (rc != 0) {
        ICU_ERR("Failed to get rpm from loadpath\n");
        icu::report("ERROR: failed to get rpms loadpath file may be corrupt\n");
        icu::raise_anomaly();
        return ldpath_failure_end(rc);
    }
    const bool new_fmt = instcomm_pkg_fmt_is_new();
    // In the old format the two lists must have the same length, so differing counts settle the
    // matter without comparing names. The new format skips this test because some profile RPMs may
    // rightly be absent from the load path.
    if (!new_fmt && l.element_count != l.rpm_count) {
        ICU_ERR("rpm count from swprofile does not match ldpath package count loadpath count = (%d), , optional rpm "
                "count = (%d)\n",
                l.element_count, l.rpm_count);
        icu::report("rpm count in swprofile and rpm count in ldpath do not match\n");
        icu::raise_anomaly();
        icu::report("ERROR: Anomalies found \n");
        icu::report("LOADPATH VERIFICATION END\n");
        return 0;
    }
    bool found = false;
    const uint32_t ne = static_cast<uint32_t>(l.element_count), nr = static_cast<uint32_t>(l.rpm_count);
    char **unmatched = nullptr;
    uint32_t n_unmatched = 0;
    // First direction: load-path packages unknown to the profile. Equal counts do not make this
    // needless: with a and c in the load path and a and b in the profile, both counts are 2, yet c
    // is found here and b in the second comparison.
    if (instcomm_compare_package_sets(&l.elements, ne, &l.rpms, nr, &unmatched, &n_unmatched) != 0)
        return ldpath_failure_end(RC_INSTLIB_NOMEM);
    if (n_unmatched > 0) {
        const char *line = "following packages from loadpath did not find a match in software profile\n";
        ICU_ERR("%s", line);
        icu::report("%s", line);
        for (uint32_t i = 0; i < n_unmatched; ++i) {
            ICU_ERR("%s\n", unmatched[i]);
            icu::report("%s\n", unmatched[i]);
        }
        icu::raise_anomaly();
        // Remembered for the closing line, because the second comparison still has to run.
        found = true;
    }
    // Releases the array alone, not the texts in it. Pointer and count are then cleared so that
    // the second comparison starts from an empty result.
    free(unmatched);
    unmatched = nullptr;
    n_unmatched = 0;
    if (instcomm_compare_package_sets(&l.rpms, nr, &l.elements, ne, &unmatched, &n_unmatched) != 0)
        return ldpath_failure_end(RC_INSTLIB_NOMEM);
    bool report_rpms = n_unmatched > 0;
    // One mismatch that cannot be ignored is enough to report, so the loop stops at the first.
    // With sysadmin-hostos-x and foo unmatched, the first is skipped, foo sets report_rpms, and
    // the list printed below names just foo.
    if (report_rpms && new_fmt) {
        report_rpms = false;
        for (uint32_t i = 0; i < n_unmatched && !report_rpms; ++i) {
            if (ignorable(unmatched[i])) {
                ICU_LOG("Ignore mismatch for %s\n", unmatched[i]);
            } else {
                ICU_LOG("Do not ignore mismatch for %s\n", unmatched[i]);
                report_rpms = true;
            }
        }
    }
    if (report_rpms) {
        const char *line = "following packages from swprofile did not find a match in loadpath \n";
        ICU_ERR("%s", line);
        icu::report("%s", line);
        for (uint32_t i = 0; i < n_unmatched; ++i) {
            if (new_fmt && ignorable(unmatched[i]))
                continue;
            ICU_ERR("%s\n", unmatched[i]);
            icu::report("%s\n", unmatched[i]);
        }
        free(unmatched);
        icu::raise_anomaly();
        icu::report("ERROR: Anomalies found \n");
        icu::report("LOADPATH VERIFICATION END\n");
        return 0;
    }
    free(unmatched);
    // Reached when the second comparison has nothing to report; found still carries the result of
    // the first.
    icu::report(found ? "ERROR: Anomalies found \n" : "No inconsistencies found\n");
    icu::report("LOADPATH VERIFICATION END\n");
    return 0;
}

// Checks the links in two ways: a shell function for the SP links, then a walk over the links
// found in the symlink farms. Dangling links raise the anomaly flag and appear in the report,
// while the result stays 0; a failed step ends through symlink_error_end with its code.
extern "C" uint64_t instcomm_symlink_verify(uint32_t vm_type)
{
    if (icu::report_mode() && gl_verify.report == nullptr) {
        ICU_ERR("ERROR:in %s , we do not have file handle to write output to ", __func__);
        return symlink_error_end(INSTCOMM_RC_NO_REPORT_STREAM);
    }
    icu::report("SYMLINK VERIFICATION START\n");
    bool found = false;
    std::string out;
    // A failure here does not end the check. The command's output goes into the report, and the
    // farms are still examined.
    if (inst_runcmd_output(swd::swtasks_sh_source() + "verify_sp_symlinks", out) != 0) {
        ICU_ERR("SPERROR: SP symlink verification failed\n");
        icu::report("%s : target for symlink does  not exist\n", out.c_str());
        icu::raise_anomaly();
        found = true;
    }
    char **farms = nullptr;
    uint32_t nfarms = 0;
    // The return value is not used; a count of 0 afterwards stands for failure as well as for an
    // empty result.
    instcomm_find_symlink_farms(static_cast<int>(vm_type), &farms, &nfarms);
    struct FarmList {
        char ***l;
        uint32_t *n;
        // Releases the farm list on each of the returns below. It holds the addresses of the two
        // variables, so it works on their values at that moment.
        ~FarmList() { inst_free_string_list(*n, l); }
    } farm_owner{&farms, &nfarms};
    if (nfarms == 0) {
        ICU_ERR("could not get list of symlink farms\n");
        return symlink_error_end(RC_INSTLIB_FAILED);
    }
    // The list of links goes to a file of this call, removed at its end.
    swd::ScratchFile list("symlink_farm.txt");
    if (!list.ok()) {
        ICU_ERR("ERROR: in %s, the symlink farm file %s could not be found\n", __func__, "symlink_farm.txt");
        return symlink_error_end(RC_INSTLIB_FAILED);
    }
    // Each find appends with >>, so the links of all farms gather in one file. A single > would
    // keep those of the last farm alone.
    for (uint32_t i = 0; i < nfarms; ++i) {
        std::string cmd =
            "find " + swd::shell_quote(swd::root_path(farms[i])) + " -type l >> " + swd::shell_quote(list.path());
        int status = wsystem(cmd.c_str());
        // A failed search ends the check, because the list would be incomplete and missing links
        // could pass unnoticed.
        if (status != 0) {
            ICU_ERR("find  cmd returned rc=%ld\n", static_cast<long>(status));
            return symlink_error_end(static_cast<uint64_t>(status));
        }
    }
    FILE *f = fopen(list.path().c_str(), "re");
    if (f == nullptr) {
        ICU_ERR("ERROR: in %s, failed to open %s", __func__, list.path().c_str());
        return symlink_error_end(RC_INSTLIB_FAILED);
    }
    // Links and their targets are read whole, whatever their length.
    uint64_t rc = 0;
    bool error_end = false;
    swd::LineReader lines(f);
    while (auto next = lines.next()) {
        const std::string link(*next);
        const char *line = link.c_str();
        std::error_code ec;
        // The form with an error code reports a failure through ec instead of throwing, so no
        // exception leaves this C interface from here.
        const std::string held = std::filesystem::read_symlink(link, ec).string();
        if (ec) {
            ICU_ERR("readlink returned ERROR for symlink %s\n", line);
            icu::raise_anomaly();
            if (icu::report_mode()) {
                icu::report("Above inconsistencies were found\n");
                icu::report("SYMLINK VERIFICATION END\n");
                fclose(f);
                return 0;
            }
            error_end = true;
            break;
        }
        const char *target = held.c_str();
        // The links name their targets as the node sees its files: an
        // absolute target lies below the node root, a relative one next to
        // the link. A simulated node's root also links to files of the host
        // itself (the system database's library), found as they stand.
        if (target[0] == '/' && (exists(swd::root_path(target)) || exists(target)))
            continue;
        // The directory part of the link is needed to resolve a relative target. An absolute
        // target that was not found above takes this way too and gets one more lookup below the
        // link's directory.
        const char *slash = strrchr(line, '/');
        if (slash == nullptr) {
            ICU_ERR("ERROR: in %s, invalid path\n", __func__);
            rc = RC_INSTLIB_FAILED;
            error_end = true;
            break;
        }
        // For the link /opt/v/lib/x.so with target ../y.so the prefix is /opt/v/lib, giving
        // /opt/v/lib/../y.so. The kernel resolves the dots, so the path is not normalised here.
        std::string joined = std::string(line, static_cast<size_t>(slash - line)) + "/" + target;
        if (exists(joined))
            continue;
        ICU_ERR("target corresponding to %s doesn't exist %s \n", line, target);
        ICU_ERR("checked %s as well\n", joined.c_str());
        icu::report("%s : target for symlink does  not exist\n", line);
        icu::raise_anomaly();
        // The walk goes on after a dangling link, so one run names all of those it meets.
        found = true;
    }
    // Closed before the outcome is looked at, so the break paths and the normal end share this one
    // call.
    fclose(f);
    if (error_end)
        return symlink_error_end(rc);
    icu::report(found ? "Above inconsistencies were found\n" : "No inconsistencies found \n ");
    icu::report("SYMLINK VERIFICATION END\n");
    return 0;
}
