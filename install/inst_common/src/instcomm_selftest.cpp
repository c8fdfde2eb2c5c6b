// The self test: the node's own software profile against the master
// profile, then the node's rpm database against its profile (the RPM
// verification on a worker thread with a deadline, then the two package
// lists), and in report mode the symbolic-link and load-path checks.
#include "icu_internal.h"
#include "icu_verify.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_rpm_cache.h"
#include "instcomm_rpm_vmprep.h"
#include "instcomm_swprofile.h"
#include "noderoot.h"
#include "swd/loop.hpp"
#include "swd/rc.hpp"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace
{

// While this marker exists the whole run is replaced by a result of 0; the two markers below are
// still looked at afterwards.
const char *const SKIP_MARKER = "/install/inst_ut_skip_self_test";
// Turns a non-zero result into 0 once the run is over, so the log and report lines of the failure
// are still written.
const char *const FORCE_OK_MARKER = "/tmp/inst_ut_force_self_test_ok";
// Works once: the file is removed when it is seen. It is tested last and so wins over the other
// two markers.
const char *const FORCE_FAIL_MARKER = "/tmp/inst_ut_force_self_test_failure";
// 64 bits wide, so that a 32-bit number of seconds widens before the multiplication: 10 s gives
// 10000000000, more than 32 bits can hold.
constexpr uint64_t NS_PER_SEC = 1000000000ULL;

// The worker's own copy of the local profile, so that a worker left to end
// by itself after the deadline never reads the caller's record.
struct ProfileCopy {
    // Starts zeroed because the destructor frees its contents in every case, also when there was
    // no local profile to copy or the copy failed.
    wirec_inst_sw_profile_sdr_ext sdr{};
    ~ProfileCopy() { wirec_inst_sw_profile_sdr_ext_free_ext(&sdr, wirec_plain_free, nullptr, 0); }
};

// The self test's workers, those left to end by themselves included.
swd::WorkerGroup &self_test_workers()
{
    // Created at the first use and shared by run_worker, which adds workers, and
    // instcomm_wait_self_test_workers, which waits for them.
    static swd::WorkerGroup group;
    return group;
}

// Receives a list that a C function allocates through the two members, and frees it on every
// return path. The count must fit the list, since the free goes by it. Copying an object would
// free the list twice.
struct OwnedList {
    char **list = nullptr;
    uint32_t count = 0;
    ~OwnedList() { inst_free_string_list(count, &list); }
};

// A null text matches nothing. The word may stand anywhere in the text, in upper or lower case:
// "HOST" is found in "my-hostos".
bool contains_nocase(const char *text, const char *word)
{
    return text != nullptr && strcasestr(text, word) != nullptr;
}

// One object serves one self test. run() goes through compare_profiles, run_worker and check_rpmdb
// in that order. Without a report the first failure ends the run with its code; in report mode a
// finding is mostly written to the report and raised as an anomaly, and the run goes on.
class SelfTest
{
  public:
    // The mode is read once, here, so one run cannot change mode halfway. instcomm_do_self_test
    // fills gl_verify before it builds the object, and that order must stay.
    SelfTest(const wirec_inst_sw_profile_sdr_ext *master, const wirec_inst_sw_profile_sdr_ext *local,
             const char *tolerated)
        : master_(master), local_(local), tolerated_(tolerated), rep_(icu::report_mode())
    {
    }
    uint64_t run(uint32_t arg1, uint32_t arg2);

  private:
    // false: the run ends with *rc.
    bool compare_profiles(uint32_t arg1, uint32_t arg2, uint64_t *rc);
    // false: the run ends with *rc.
    bool run_worker(uint64_t *rc);
    uint64_t check_rpmdb();
    uint64_t count_mismatch();
    bool installed(const char *rpm) const;
    bool in_profile(const char *pkg) const;

    // Borrowed from the caller for the length of the run. Either may be null in report mode, where
    // the run goes on without it.
    const wirec_inst_sw_profile_sdr_ext *master_, *local_;
    // One text that is searched for RPM names, not a list; null means that nothing is tolerated.
    const char *tolerated_;
    const bool rep_;
    bool end_ = false; // the profile's RPMs could not be listed: no final checks
    // The installed packages and the RPMs of the local profile. Both are empty until check_rpmdb
    // fills them, so count_mismatch can print them at any stage.
    OwnedList active_, rpms_;
};

// In report mode this returns true whatever the comparison gave: a mismatch becomes an anomaly and
// *rc stays untouched. Without a report a mismatch sets *rc and returns false.
bool SelfTest::compare_profiles(uint32_t arg1, uint32_t arg2, uint64_t *rc)
{
    // Both flags start at 0, so a comparison that fails without setting them is handled as an
    // image mismatch.
    int32_t match = 0, image = 0;
    uint64_t crc = instcomm_cmp_swprofile_ext(master_, local_, arg1, &match, &image, arg2, nullptr);
    if (crc == 0 && match) {
        icu::report("%s\n", "SUCCESS: local and master software profile MATCH");
        icu::report("SOFTWARE PROFILE VERIFICATION END\n");
        return true;
    }
    if (image) {
        const char *line = "ERROR! Master & Local SWP mismatch found\n";
        ICU_ERR("%s", line);
        if (!rep_) {
            *rc = INSTCOMM_RC_SWP_PKG_MISMATCH;
            return false;
        }
        icu::report("%s", line);
    } else {
        const char *line = "ERROR! Master & Local SWP Image mismatch found\n";
        ICU_ERR("%s", line);
        if (!rep_) {
            // Only the low 11 bits are compared with 29, the higher ones may differ: a code ending
            // in 0x81d gives 0x01d, which is 29. Such a code reaches the caller unchanged; others
            // are replaced by the image mismatch code.
            if (crc != 0 && (crc & 0x7ffu) == 29) {
                ICU_ERR("BIV: Version Mismatch\n");
                *rc = crc;
            } else {
                *rc = INSTCOMM_RC_SWP_IMAGE_MISMATCH;
            }
            return false;
        }
        icu::report("%s", line);
    }
    icu::raise_anomaly();
    icu::report("SOFTWARE PROFILE VERIFICATION END\n");
    return true;
}

// Returns true only when the worker ended in time with result 0. A failure here ends the run in
// report mode too, before the package lists are compared.
bool SelfTest::run_worker(uint64_t *rc)
{
    const uint32_t wait_sec = rep_ ? INSTCOMM_SELF_TEST_REPORT_WAIT_SEC : INSTCOMM_SELF_TEST_WAIT_SEC;
    // Copied before the thread starts and then moved into its function, so the copy lives as long
    // as the worker needs it, even when this call has long returned.
    auto profile = std::make_unique<ProfileCopy>();
    if (local_ != nullptr &&
        wirec_inst_sw_profile_sdr_ext_duplicate(&profile->sdr, local_, wirec_plain_alloc, nullptr) != 0) {
        *rc = RC_INSTLIB_NOMEM;
        return false;
    }
    // Without a local profile the worker gets none, as the checks expect.
    const bool have_local = local_ != nullptr;
    swd::Worker<uint64_t> worker;
    int err = worker.start(
        [profile = std::move(profile), have_local](const swd::StopToken &stop) {
            // The verification function has no parameter for the stop token, so it is handed over
            // by this call and withdrawn again before the worker's function returns.
            icu::set_worker_stop(&stop);
            void *ret = instcomm_verify_rpm_rpmdb_thread(have_local ? &profile->sdr : nullptr);
            icu::set_worker_stop(nullptr);
            return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ret));
        },
        &self_test_workers());
    if (err != 0) {
        ICU_ERR("ERROR! pthread_create failed for performing RPMDB Verification: %d(%s)\n", err, strerror(err));
        *rc = swd::rc_errno(RC_FAC_INSTLIB, err);
        return false;
    }
    // Waits on the time-stamp clock; a worker past its deadline is never
    // cancelled: it is stopped (it writes nothing more and its waits end) and
    // left to end by itself, holding its own copy of the profile.
    std::optional<uint64_t> ended = worker.wait(wait_sec * NS_PER_SEC);
    // An empty result means that the deadline passed, which differs from a worker that ended with
    // an error code.
    if (!ended) {
        ICU_ERR("ERROR! RPM self-test thread stalled more than %d s, database must be corrupted\n",
                static_cast<int>(wait_sec));
        *rc = INSTCOMM_RC_SELF_TEST_STALLED;
        ICU_ERR("Killed the RPM/RPMDB Verify thread as it failed to join successfully\n");
        return false;
    }
    const uint64_t result = *ended;
    if (result != 0) {
        ICU_ERR("RPM Verify thread returned error=%ld\n", static_cast<long>(result));
        *rc = result;
        return false;
    }
    ICU_LOG("RPM Verify thread done, back in main thread\n");
    return true;
}

// Compares whole strings, so both lists must write a package in the same form. Null entries are
// passed over.
bool SelfTest::installed(const char *rpm) const
{
    for (uint32_t i = 0; i < active_.count; ++i)
        if (active_.list[i] != nullptr && strcmp(active_.list[i], rpm) == 0)
            return true;
    return false;
}

bool SelfTest::in_profile(const char *pkg) const
{
    for (uint32_t i = 0; i < rpms_.count; ++i)
        if (rpms_.list[i] != nullptr && strcmp(rpms_.list[i], pkg) == 0)
            return true;
    return false;
}

// Also called when a profile RPM is missing although both lists are equally long, so the two
// numbers logged can be the same. In report mode it closes the report section and returns 0, so
// that the run goes on.
uint64_t SelfTest::count_mismatch()
{
    ICU_ERR("ERROR! RPM's installed in the system (%d) do NOT match with the RPM's in the SWP (%d)\n",
            static_cast<int>(active_.count), static_cast<int>(rpms_.count));
    ICU_LOG("Printing RPM's(%u) locally installed in the RPMDB..\n", active_.count);
    for (uint32_t i = 0; i < active_.count; ++i)
        ICU_LOG("    %s\n", active_.list[i] ? active_.list[i] : "");
    ICU_LOG("Printing RPM's(%u) in the Local SWP..\n", rpms_.count);
    for (uint32_t i = 0; i < rpms_.count; ++i)
        ICU_LOG("    %s\n", rpms_.list[i] ? rpms_.list[i] : "");
    if (!rep_)
        return INSTCOMM_RC_RPMDB_MISMATCH;
    icu::report("ERROR: number of packages in rpmdb and SWP do not match\n");
    icu::raise_anomaly();
    icu::report("RPMDB VERIFICATION END\n");
    return 0;
}

// Steps 7 to 9: the installed packages against the profile's RPMs. Returns
// the result; in report mode the run goes on to the final checks whatever
// it is, without a report a non-zero result ends it.
uint64_t SelfTest::check_rpmdb()
{
    uint32_t arc = instcomm_rpm_get_active_pkg_list(&active_.list, &active_.count);
    if (arc != 0) {
        ICU_ERR("%s: failed to get installed/active pkg list\n", "instcomm_do_self_test");
        // The 32-bit status is widened with its sign: 0xfffffffe (-2) becomes 0xfffffffffffffffe,
        // while 5 stays 5.
        if (!rep_)
            return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(arc)));
        icu::report("Failed to get installed/active pkg_list.RPMDB is corrupt\n");
        icu::raise_anomaly();
        // Reached in report mode only, so this returns 0. The profile's RPMs are not listed yet
        // and are logged as 0.
        return count_mismatch();
    }
    if (active_.count == 0) {
        ICU_ERR("%s: installed pkg list is empty: installed_pkg_count=%d\n", "instcomm_do_self_test", 0);
        if (!rep_)
            return RC_INSTLIB_FAILED;
        icu::report("RPMDB returned empty package list.RPMDB is corrupt\n");
        icu::raise_anomaly();
        // Called for its log and report lines; the failure code below is returned instead of its
        // 0.
        count_mismatch();
        return RC_INSTLIB_FAILED;
    }
    int32_t n = 0;
    uint64_t rc = instcomm_get_rpms_in_swprofile(local_, &rpms_.list, &n);
    // Set before rc is looked at, so that a list handed over by a failed call is freed too. A
    // negative n counts as 0; cast directly, -1 would become 4294967295.
    rpms_.count = static_cast<uint32_t>(n > 0 ? n : 0);
    if (rc != 0) {
        ICU_ERR("ERROR! failed to retrieve RPM's in SWP\n");
        end_ = true;
        return rc;
    }
    icu::report("RPMDB VERIFICATION START\n");
    // First direction: what the profile names must be installed. The first RPM that is missing
    // ends the check, and the other direction is then not tried.
    for (uint32_t i = 0; i < rpms_.count; ++i) {
        const char *rpm = rpms_.list[i] != nullptr ? rpms_.list[i] : "";
        // The RPM's name is searched in the tolerated text, so "abc-1.0" passes when that text is
        // "xyz-2.0 abc-1.0".
        if (installed(rpm) || strstr(rpm, "sysadmin-hostos") != nullptr ||
            (tolerated_ != nullptr && strstr(tolerated_, rpm) != nullptr))
            continue;
        ICU_ERR("ERROR: %s RPM is present in the SWP but not in the installed list\n", rpm);
        return count_mismatch();
    }
    // Second direction: installed packages that the profile does not name.
    bool found = false;
    for (uint32_t i = 0; i < active_.count; ++i) {
        const char *pkg = active_.list[i];
        if (pkg == nullptr || in_profile(pkg))
            continue;
        ICU_LOG("RPMINFO: RPM name %s\n", pkg);
        // The record stays valid until this thread's next lookup.
        package_mdata_t *md = nullptr;
        uint64_t lrc = search_in_list(pkg, 1, &md, nullptr);
        // A failed lookup ends the scan and its code becomes the result. A package without a
        // record, or with no os or license in it, is only logged and passed over.
        if (lrc != 0) {
            ICU_ERR("RPMERROR: Failed to get rpm mdata information\n");
            ICU_ERR("RPMDBERROR: Failed to fetch rpm mdata for checking ostrela zorv rpm");
            rc = lrc;
            break;
        }
        if (!md) {
            ICU_ERR("RPMERROR: Failed to get rpm mdata information\n");
            continue;
        }
        if (md->os == nullptr || md->license == nullptr) {
            ICU_ERR("RPMERROR: os or license is NULL\n");
            continue;
        }
        bool own = false;
        // The license decides first, then the os: a "GPL" package with os "zorv" counts as own,
        // one with os "linux" as third party. Third-party packages may be installed without being
        // in the profile.
        if (contains_nocase(md->license, "Ostrela Systems")) {
            ICU_LOG("%s: OSTRELA RPM. License: %s\n", pkg, md->license);
            own = true;
        } else if (contains_nocase(md->os, "HOST") || contains_nocase(md->os, "ZORV") ||
                   contains_nocase(md->os, "TOLVARAN")) {
            own = true;
        } else {
            ICU_LOG("%s: Third party RPM\n", pkg);
        }
        if (!own)
            continue;
        if (!rep_)
            return INSTCOMM_RC_RPMDB_MISMATCH;
        icu::report("ERROR:installed rpm %s is NOT present in SWP\n", pkg);
        icu::raise_anomaly();
        // Changes only the closing report text; rc stays as it is, because the anomaly carries the
        // finding.
        found = true;
    }
    if (rep_) {
        if (!found)
            icu::report("No inconsistencies found\n");
        icu::report("RPMDB VERIFICATION END\n");
    }
    return rc;
}

uint64_t SelfTest::run(uint32_t arg1, uint32_t arg2)
{
    uint64_t rc = 0;
    if (rep_) {
        ICU_LOG(".....VERIFY START.....\n");
        icu::report("SOFTWARE PROFILE VERIFICATION START\n");
        if (master_ == nullptr) {
            icu::report("ERROR:master software profile doesn't exist\n");
            icu::raise_anomaly();
        }
        if (local_ == nullptr) {
            fprintf(stderr, "ERROR: local software profile doesn't exist\n");
            icu::raise_anomaly();
        }
        // compare_profiles closes its own report section; when a profile is missing it is not
        // called, so the section is closed here.
        if (master_ == nullptr || local_ == nullptr)
            icu::report("SOFTWARE PROFILE VERIFICATION END\n");
        else if (!compare_profiles(arg1, arg2, &rc))
            return rc;
    } else {
        ICU_LOG("....Initiating self-test....\n");
        if (master_ == nullptr || local_ == nullptr) {
            ICU_LOG_NULL_ARG();
            return RC_INSTLIB_NULL_ARG;
        }
        if (!compare_profiles(arg1, arg2, &rc))
            return rc;
    }
    if (!run_worker(&rc))
        return rc;
    rc = check_rpmdb();
    if (!rep_) {
        if (rc == 0)
            ICU_LOG("RPMDB is in sync with ACTIVE SWP\n");
        return rc;
    }
    // Without the profile's RPMs the run ends with the code of that failure, even in report mode.
    if (end_)
        return rc;
    instcomm_symlink_verify(gl_verify.vm_type);
    // Replaces the code from check_rpmdb, so in report mode the result of a run that gets this far
    // is that of the load-path check.
    rc = instcomm_verify_ldpath(local_, gl_verify.vm_type);
    if (rc == 0)
        ICU_LOG("RPMDB is in sync with ACTIVE SWP\n");
    return rc;
}

} // namespace

// Covers the workers that run_worker left behind at their deadline as well. Returns 1 when the
// group became idle, 0 when the wait ended before that.
extern "C" int instcomm_wait_self_test_workers(uint64_t clock_ns)
{
    return self_test_workers().wait_idle(clock_ns) ? 1 : 0;
}

extern "C" uint64_t instcomm_do_self_test(const wirec_inst_sw_profile_sdr_ext *master,
                                          const wirec_inst_sw_profile_sdr_ext *local, const char *tolerated,
                                          const inst_verify_info_t *verify, uint32_t arg1, uint32_t arg2)
{
    if (verify != nullptr) {
        gl_verify.report = verify->report;
        gl_verify.report_on = verify->report_on;
        gl_verify.vm_type = verify->vm_type;
        gl_verify.reserved1 = verify->reserved1;
        // Taken over as well, so an anomaly the caller already knows of is not reset by this run.
        // Nothing is copied back into verify.
        gl_verify.anomaly_found = verify->anomaly_found;
    } else {
        instcomm_reset_gl_verify();
    }
    uint64_t rc = 0;
    if (inst_marker_exists(SKIP_MARKER))
        ICU_LOG("UT: skip self-test\n");
    else
        rc = SelfTest(master, local, tolerated).run(arg1, arg2);
    if (rc != 0 && inst_marker_exists(FORCE_OK_MARKER)) {
        ICU_LOG("UT: forcing self-test result to be OK\n");
        rc = 0;
    }
    // Comes after the forced success, so the failure wins when both markers exist.
    if (inst_marker_exists(FORCE_FAIL_MARKER)) {
        unlink(swd::root_path(FORCE_FAIL_MARKER).c_str());
        ICU_LOG("UT: forcing self-test failure\n");
        rc = INSTCOMM_RC_SELF_TEST_FORCED;
    }
    return rc;
}
