// Verification state, report lines, the `rpm -V` output check and the RPM
// verifications of a profile's packages, service packs and image, with the
// self test's worker thread.
#include "icu_internal.h"
#include "icu_verify.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_pkgkind.h"
#include "instcomm_rpm_cmd.h"
#include "instcomm_rpm_ksmu.h"
#include "instcomm_rpm_sp.h"
#include "instcomm_sp.h"
#include "instcomm_swprofile.h"
#include "noderoot.h"
#include "ship.h"
#include "swd/clock.hpp"
#include "swd/format.hpp"
#include "swd/lines.hpp"
#include "tstamp.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
// Runs `rpm -V` on the RPMs named by a software profile and judges each by searching the logged
// output for known texts. This global holds the report stream, the report switch and the anomaly
// flag that the functions here share. In report mode a finding is written down, the flag is raised
// and the walk continues; otherwise the first finding is returned at once. On a worker thread,
// report lines and the flag pass through its stop token. The thread entry runs packages and
// service packs first, then the image in report mode.
inst_verify_info_t gl_verify;
}

namespace
{

// The image pass has its own log, so it does not overwrite the output of the last package RPM.
// Within a pass each command truncates the log, which therefore covers a single RPM.
const char *const VERIFY_LOG = "/var/log/rpm_verify_cmd_log";
const char *const VERIFY_ISO_LOG = "/var/log/rpm_verify_cmd_iso_log";
// Test hooks: the first pauses the worker, the second turns a passing service-pack RPM into a
// finding, and the third adds a log line.
const char *const BLOCK_MARKER = "/tmp/inst_ut_agt_block_rpm_verify";
const char *const FAIL_MARKER = "/tmp/inst_ut_verify_fail";
const char *const SP_DEBUG_MARKER = "/tmp/enable_sp_debugs";
// How long the worker pauses under the block marker (clock seconds): longer
// than either deadline of the self test, so that the self test's deadline is
// what ends the pause.
constexpr uint64_t BLOCK_PAUSE_NS = 1200ULL * 1000000000ULL;

// One pointer per thread, null on threads that cannot be stopped. It is borrowed, so the token
// must outlive its use by the thread.
thread_local const swd::StopToken *tl_stop = nullptr;

struct Finding {
    const char *text;
    uint64_t rc;
};
// Rows are tried in order and the first match on a line decides the code. For example, "missing
// /usr/bin/foo" gives INSTCOMM_RC_RPM_MISSING_FILE, while the three database texts share one code.
const Finding FINDINGS[] = {{"missing", INSTCOMM_RC_RPM_MISSING_FILE},
                            {"run database recovery", INSTCOMM_RC_RPMDB_LOCK},
                            {"Lock is no longer valid", INSTCOMM_RC_RPMDB_LOCK},
                            {"cannot open Packages", INSTCOMM_RC_RPMDB_LOCK}};

// Returns 0 unless the presence bit is set and the array exists, so loops bounded by this count
// never index a null rpms.
uint32_t rpm_count(const wirec_inst_sw_profile_pkg &p)
{
    return WIREC_HAS(&p, 2) && p.rpms != nullptr ? p.rpm_cnt : 0;
}

// Runs `rpm -V` on one RPM into the log file and checks its output: 0, or
// the check's finding.
uint64_t verify_one(const char *rpm, const char *log, bool timed)
{
    // The RPM name comes from a profile, possibly a peer's: a name that rpm
    // would read as an option (rpm evaluates --eval in every mode) is
    // refused, and the name is quoted and put after "--".
    if (rpm[0] == '-') {
        ICU_ERR("Refusing to verify the RPM name %s: it reads as an option\n", rpm);
        return RC_INSTLIB_FAILED;
    }
    const std::string out = swd::root_path(log);
    // Redirecting stderr after stdout sends both to the log. Database errors that rpm prints on
    // stderr are thus searched along with the file differences.
    const std::string cmd = "rpm -V --nodeps -- " + swd::shell_quote(rpm) + " > " + swd::shell_quote(out) + " 2>&1";
    ICU_LOG("RPM Verify START: %s \n", cmd.c_str());
    uint64_t start = tstamp_get_stamp_fast();
    uint64_t rc = instcomm_rpm_retry_on_failure(cmd.c_str(), 0);
    if (timed) {
        if (icu_rpm_op_time_hdl != nullptr)
            ship_hist_update(icu_rpm_op_time_hdl, ICU_STAT_SELF_TEST_QUERY, tstamp_get_stamp_fast() - start);
        // Where both handles are the same object, the histogram update above has already recorded
        // the operation, and a counter step would record it twice.
        if (icu_rpm_op_counter_hdl != nullptr && icu_rpm_op_counter_hdl != icu_rpm_op_time_hdl)
            ship_counter_inc(icu_rpm_op_counter_hdl, ICU_STAT_SELF_TEST_QUERY);
    }
    // The exit status is logged but does not decide. `rpm -V` also exits nonzero for a merely
    // changed file, such as an edited configuration file, and that output holds none of the listed
    // texts, so the result is 0.
    if (rc != 0)
        ICU_ERR("rpm cmd returned rc=%ld\n", static_cast<long>(rc));
    return instcomm_check_rpm_rpmdb_issues(out.c_str());
}

// The argument check shared by the two RPM verifications.
uint64_t profile_check(const wirec_inst_sw_profile_sdr_ext *sdr)
{
    if (sdr == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    if (swd::swp_sdr_ext_empty(sdr)) {
        ICU_ERR("SWPROFILE is empty\n");
        return RC_INSTLIB_NULL_ARG;
    }
    // Both presence bits must be set before callers read the nested profile through sdr->sdr.swp.
    if (!WIREC_HAS(sdr, 1) || !WIREC_HAS(&sdr->sdr, 3))
        return RC_INSTLIB_NULL_ARG;
    return 0;
}

// Service-pack RPMs of the profile, each with the highest service pack that
// lists it.
struct SpRpms {
    // Parallel lists: sps[k] is the service pack under which rpms[k] is verified.
    std::vector<std::string> rpms, sps;
};

} // namespace

// Affects the calling thread only, so a worker has to register its token itself. Passing null
// detaches it.
void icu::set_worker_stop(const swd::StopToken *stop)
{
    tl_stop = stop;
}

// A thread without a token counts as never stopped, which lets the same loops run in direct calls.
bool icu::worker_stopped()
{
    return tl_stop != nullptr && tl_stop->stop_requested();
}

// With a token the wait goes through it, so a stop request can cut it short; other threads sleep
// the full time.
void icu::worker_pause(uint64_t clock_ns)
{
    if (tl_stop != nullptr)
        tl_stop->pause(clock_ns);
    else
        swd::clock_sleep(clock_ns);
}

bool icu::report_mode()
{
    return gl_verify.report_on != 0;
}

void icu::report(const char *fmt, ...)
{
    std::string line;
    va_list ap;
    va_start(ap, fmt);
    line = swd::vformat(fmt, ap);
    va_end(ap);
    // The text is formatted beforehand, so only the output runs under the token. The mode and
    // stream are tested inside the lambda, at the moment of writing, because they are shared
    // state.
    auto write = [&] {
        if (!report_mode() || gl_verify.report == nullptr)
            return;
        fputs(line.c_str(), gl_verify.report);
        fflush(gl_verify.report);
    };
    if (tl_stop != nullptr)
        tl_stop->unless_stopped(write);
    else
        write();
}

// Sets the flag only, and nothing in this function clears it. On a worker the store goes through
// the token, so an abandoned worker does not alter the state of a later run.
void icu::raise_anomaly()
{
    if (tl_stop != nullptr)
        tl_stop->unless_stopped([] { gl_verify.anomaly_found = 1; });
    else
        gl_verify.anomaly_found = 1;
}

extern "C" void instcomm_reset_gl_verify(void)
{
    // Drops the report pointer without closing it, so the owner must close the stream beforehand.
    memset(&gl_verify, 0, sizeof gl_verify);
}

extern "C" uint32_t instcomm_is_anomoly_found(void)
{
    return gl_verify.anomaly_found;
}

extern "C" void instcomm_set_anomoly_found(uint32_t value)
{
    gl_verify.anomaly_found = value;
}

// Returns a list of one path for VM types 2 and 3. The caller owns both the array and the string,
// which is why the path is duplicated.
extern "C" uint64_t instcomm_find_symlink_farms(int vm_type, char ***farms, uint32_t *count)
{
    if (farms == nullptr || count == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    const char *farm = vm_type == 2 ? tolvaran_symlink_farm : vm_type == 3 ? zorv_symlink_farm : nullptr;
    if (farm == nullptr) {
        ICU_ERR("ERROR: in %s, unknown VM type\n", __func__);
        *farms = nullptr;
        *count = 0;
        // An unknown type is logged but still returns 0, so callers have to look at the count.
        return 0;
    }
    auto **list = static_cast<char **>(calloc(1, sizeof(char *)));
    char *copy = list != nullptr ? strdup(farm) : nullptr;
    // Covers both allocations: copy is also null when the array could not be allocated, and free()
    // accepts null.
    if (copy == nullptr) {
        free(list);
        if (vm_type == 2)
            ICU_ERR("ERROR: in %s, could not allocate memoryfor path", __func__);
        else
            ICU_ERR("ERROR: could not allocate memory for path");
        return RC_INSTLIB_NOMEM;
    }
    list[0] = copy;
    *farms = list;
    *count = 1;
    return 0;
}

// Searches a log for the texts in FINDINGS. Outside report mode it stops at the first hit and
// returns that row's code. In report mode it reads to the end, reports each hit and returns the
// general RC_INSTLIB_FAILED.
extern "C" uint64_t instcomm_check_rpm_rpmdb_issues(const char *path)
{
    FILE *f = path != nullptr ? fopen(path, "re") : nullptr;
    if (f == nullptr) {
        ICU_ERR("Error opening %s for including in ringlog (%s)\n", path ? path : "(null)", strerror(errno));
        return 0;
    }
    const bool rep = icu::report_mode();
    bool found = false;
    uint64_t rc = 0;
    // Lines are read whole, so a finding is never split between two pieces.
    swd::LineReader lines(f);
    std::string held;
    while (rc == 0) {
        auto next = lines.next();
        if (!next)
            break;
        // Copied because strstr and %s need a terminated string, which a view of a line does not
        // promise.
        held.assign(*next);
        const char *line = held.c_str();
        for (const auto &fd : FINDINGS) {
            if (strstr(line, fd.text) == nullptr)
                continue;
            ICU_ERR("RPM detected '%s'\n", line);
            found = true;
            if (rep)
                icu::report("RPM detected '%s'\n", line);
            else
                rc = fd.rc;
            // Leaves the table loop only, so a line holding two of the texts is reported once.
            break;
        }
    }
    fclose(f);
    if (rep)
        return found ? RC_INSTLIB_FAILED : 0;
    return rc;
}

extern "C" int instcomm_check_status_string(const char *needle, const char *path)
{
    FILE *f = path != nullptr ? fopen(path, "re") : nullptr;
    if (f == nullptr) {
        ICU_ERR("Error opening %s for checking rpm status (%s)\n", path ? path : "(null)", strerror(errno));
        return 0;
    }
    int hit = 0;
    swd::LineReader lines(f);
    // Stops at the first line containing the text. A null needle skips the loop and gives 0.
    while (!hit && needle != nullptr) {
        auto line = lines.next();
        if (!line)
            break;
        hit = line->find(needle) != std::string_view::npos;
    }
    fclose(f);
    return hit;
}

// Verifies the RPMs of the profile's image. Findings go to the report and the anomaly flag, never
// to the return value, which is nonzero only for an unusable profile. A null profile is logged and
// returns 0.
extern "C" uint64_t instcomm_verify_rpm_iso(const wirec_inst_sw_profile_sdr_ext *sdr)
{
    if (sdr == nullptr) {
        ICU_LOG_NULL_ARG();
        return 0;
    }
    if (uint64_t rc = profile_check(sdr); rc != 0)
        return rc;
    const wirec_inst_sw_profile_pkg &img = sdr->sdr.swp.image;
    for (uint32_t i = 0; i < rpm_count(img) && !icu::worker_stopped(); ++i) {
        const char *rpm = img.rpms[i] != nullptr ? img.rpms[i] : "";
        icu::report("Verifying %s\n", rpm);
        if (verify_one(rpm, VERIFY_ISO_LOG, false) != 0) {
            icu::report("%s: ANOMALIES found\n", rpm);
            icu::raise_anomaly();
        } else {
            icu::report("%s: no anomalies found\n", rpm);
        }
    }
    return 0;
}

// Works in two passes: ordinary RPMs are verified while walking the packages, and service-pack
// RPMs are collected and then verified pack by pack. A stop request returns 0, so 0 does not prove
// that every RPM was verified.
extern "C" uint64_t instcomm_verify_rpm_rpmdb(const wirec_inst_sw_profile_sdr_ext *sdr)
{
    if (uint64_t rc = profile_check(sdr); rc != 0)
        return rc;
    const wirec_inst_sw_profile &swp = sdr->sdr.swp;
    const bool rep = icu::report_mode();
    // All three conditions are needed because sp_details[0] is read below.
    const bool have_sp = WIREC_HAS(&swp, 5) && swp.sp_details != nullptr && swp.sp_detail_cnt > 0;
    inst_sp_list sp_list{};
    if (have_sp) {
        // sp_list borrows the profile's array, so it is not freed here.
        sp_list.sp_details = swp.sp_details;
        sp_list.sp_cnt = swp.sp_detail_cnt;
        sp_list.present = INST_SP_LIST_DETAILS_PRESENT;
    }
    SpRpms sp;
    const uint32_t npkg = WIREC_HAS(&swp, 3) && swp.packages != nullptr ? swp.pkg_cnt : 0;
    for (uint32_t i = 0; i < npkg; ++i) {
        const wirec_inst_sw_profile_pkg &p = swp.packages[i];
        // Packages of the host class are left out, as are packages without RPMs.
        if ((WIREC_HAS(&p, 5) && p.pkg_class == INSTCOMM_PKG_CLASS_HOST) || rpm_count(p) == 0)
            continue;
        for (uint32_t j = 0; j < rpm_count(p); ++j) {
            if (icu::worker_stopped())
                return 0;
            const char *rpm = p.rpms[j] != nullptr ? p.rpms[j] : "";
            uint32_t is_sp = 0;
            // If the test itself fails, the RPM is treated as an ordinary one and verified
            // immediately.
            if (have_sp && instcomm_is_sp_rpm(&swp.sp_details[0], rpm, &is_sp) == 0 && is_sp) {
                if (inst_marker_exists(SP_DEBUG_MARKER))
                    ICU_LOG("SPDEBUG: %s: is an SP RPM\n", rpm);
                char **names = nullptr;
                uint32_t count = 0;
                uint64_t rc = instcomm_get_sp_names_from_rpm(&sp_list, rpm, &names, &count, nullptr);
                if (rc != 0) {
                    ICU_ERR("SPERROR: %s Failed to find sp info for %s\n", __func__, rpm);
                    return rc;
                }
                // After the descending sort names[0] is the highest pack, so an RPM listed by
                // several packs is verified once, under that one.
                sort_spdescending(names, static_cast<int>(count));
                if (count > 0 && names[0] != nullptr) {
                    sp.rpms.emplace_back(rpm);
                    sp.sps.emplace_back(names[0]);
                }
                inst_free_string_list(count, &names);
                continue;
            }
            icu::report("verifying %s\n", rpm);
            uint64_t rc = verify_one(rpm, VERIFY_LOG, true);
            if (rc != 0) {
                if (!rep)
                    return rc;
                icu::report("%s : ANOMALIES found\n", rpm);
                icu::raise_anomaly();
            } else {
                icu::report("%s : no anomalies found\n ", rpm);
            }
        }
    }
    const uint32_t nsp = WIREC_HAS(&swp, 6) && swp.sp_names != nullptr ? swp.sp_cnt : 0;
    // With nothing collected, no service-pack lines are reported, even if the profile names packs.
    if (sp.rpms.empty())
        return 0;
    for (uint32_t s = 0; s < nsp; ++s) {
        const char *name = swp.sp_names[s] != nullptr ? swp.sp_names[s] : "";
        icu::report("Verifying %s\n", name);
        for (size_t k = 0; k < sp.rpms.size(); ++k) {
            if (sp.sps[k] != name)
                continue;
            if (icu::worker_stopped())
                return 0;
            uint64_t rc = verify_one(sp.rpms[k].c_str(), VERIFY_LOG, true);
            // The marker is consulted after the real check, so a forced failure still runs rpm and
            // still yields to a genuine code only where the marker is absent.
            const bool forced = inst_marker_exists(FAIL_MARKER) != 0;
            if (rc == 0 && !forced)
                continue;
            if (!rep)
                return forced ? RC_INSTLIB_FAILED : rc;
            icu::raise_anomaly();
            icu::report("      %s : ANOMALIES found\n", sp.rpms[k].c_str());
        }
        if (gl_verify.anomaly_found)
            icu::report("%s : ANOMALIES found\n", name);
        else
            icu::report("%s : no anomalies found\n ", name);
    }
    return 0;
}

extern "C" void *instcomm_verify_rpm_rpmdb_thread(void *arg)
{
    const auto *sdr = static_cast<const wirec_inst_sw_profile_sdr_ext *>(arg);
    if (inst_marker_exists(BLOCK_MARKER)) {
        // Removed before the pause, so the marker blocks a single run.
        unlink(swd::root_path(BLOCK_MARKER).c_str());
        ICU_LOG("UT: blocking RPM verification\n");
        icu::worker_pause(BLOCK_PAUSE_NS);
    }
    // Needs both the switch and an open stream. The value is taken once and steers the error
    // handling and the image pass below.
    const bool rep = icu::report_mode() && gl_verify.report != nullptr;
    icu::report(" PACKAGE VERIFICATION START\n");
    ICU_LOG("Verifying RPM/RPMDB\n");
    uint64_t rc = instcomm_verify_rpm_rpmdb(sdr);
    if (rc != 0) {
        ICU_ERR("ERROR! failed to verify RPM(s)/RPMDB rc = %ld\n", static_cast<long>(rc));
        if (rep) {
            icu::report("ERROR: failed to verify RPM(s)/RPMDB\n");
            // The failure is now in the report, so the image pass still runs and the thread ends
            // with 0.
            rc = 0;
        }
    }
    if (rep) {
        uint64_t irc = instcomm_verify_rpm_iso(sdr);
        if (irc != 0) {
            ICU_ERR("ERROR! failed to verify RPM(s)/ISO rc = %ld\n", static_cast<long>(irc));
            icu::report("ERROR: failed to verify RPM(s)/ISO\n");
        }
        icu::report(" PACKAGE VERIFICATION END\n");
        rc = 0;
    }
    ICU_LOG("RPM Verify thread done.\n");
    // The status travels in the pointer value itself. The joining thread converts it back and must
    // not dereference or free it.
    return reinterpret_cast<void *>(static_cast<uintptr_t>(rc));
}
