/* Verification of a node's installed software and the self test.
 *
 * The checks behind `install verify` and the self test: every installed RPM
 * intact (`rpm -V`), the load-path file against the node's software profile,
 * the symbolic links of the package view, and every file of the package
 * repository. Each runs in one of two modes: with a report (gl_verify's
 * report_on set) it writes a section into the report stream, goes on after
 * findings and raises the anomaly flag; without one it stops at the first
 * finding and returns a result code.
 *
 * gl_verify is the verification state of the process, shared by the checks
 * and the self test, used by one thread at a time. Results are 64-bit codes:
 * 0x40101278ca100801 failure, 0x40101278ca100802 out of memory,
 * 0x40101278ca100803 missing argument, 0x40101278ca10080a rpm database lock
 * or recovery problem, 0x40101278ca10080d a missing file, 0x40101278ca100814
 * repository not readable, 0x40101278ca100816 repository inconsistent,
 * 0x40101278ca100819 report mode without a report stream; the self test's
 * codes are listed at instcomm_do_self_test. */
#ifndef SWD_SWCOMMON_INSTCOMM_VERIFY_H
#define SWD_SWCOMMON_INSTCOMM_VERIFY_H

#include "wirec_inst_admin.h"

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define INSTCOMM_RC_RPMDB_LOCK 0x40101278ca10080aULL
#define INSTCOMM_RC_SWP_PKG_MISMATCH 0x40101278ca10080bULL
#define INSTCOMM_RC_RPMDB_MISMATCH 0x40101278ca10080cULL
#define INSTCOMM_RC_RPM_MISSING_FILE 0x40101278ca10080dULL
#define INSTCOMM_RC_SELF_TEST_STALLED 0x40101278ca10080fULL
#define INSTCOMM_RC_SELF_TEST_FORCED 0x40101278ca100810ULL
#define INSTCOMM_RC_REPO_UNREADABLE 0x40101278ca100814ULL
#define INSTCOMM_RC_REPO_INCONSISTENT 0x40101278ca100816ULL
#define INSTCOMM_RC_NO_REPORT_STREAM 0x40101278ca100819ULL
#define INSTCOMM_RC_SWP_IMAGE_MISMATCH 0x40101278ca10081bULL

/* Deadlines of the self test's RPM verification, in seconds of the time-stamp
 * clock. */
#define INSTCOMM_SELF_TEST_WAIT_SEC 600u
#define INSTCOMM_SELF_TEST_REPORT_WAIT_SEC 900u

typedef struct inst_verify_info {
    FILE *report;       /* the open report; meaningful only with report_on */
    char text[8192];    /* cleared by the reset, not otherwise used here */
    uint32_t report_on; /* 1: report mode */
    uint32_t reserved1;
    uint32_t anomaly_found; /* raised by any check that finds something */
    uint32_t vm_type;       /* 2 administration plane, 3 or 4 Zorv, 6 Zel */
    uint32_t reserved2;
} inst_verify_info_t;

extern inst_verify_info_t gl_verify;

void instcomm_reset_gl_verify(void);
uint32_t instcomm_is_anomoly_found(void);
void instcomm_set_anomoly_found(uint32_t value);

uint64_t instcomm_find_symlink_farms(int vm_type, char ***farms, uint32_t *count);
uint64_t instcomm_check_rpm_rpmdb_issues(const char *path);
int instcomm_check_status_string(const char *needle, const char *path);
uint64_t instcomm_verify_rpm_iso(const wirec_inst_sw_profile_sdr_ext *sdr);
uint64_t instcomm_verify_rpm_rpmdb(const wirec_inst_sw_profile_sdr_ext *sdr);
/* Thread body: the argument is the SDR profile; the thread's value is the
 * 64-bit result. */
void *instcomm_verify_rpm_rpmdb_thread(void *sdr);
uint64_t instcomm_verify_ldpath(const wirec_inst_sw_profile_sdr_ext *sdr, uint32_t vm_type);
uint64_t instcomm_symlink_verify(uint32_t vm_type);
uint64_t instcomm_do_repo_verify(char **repo_dir, uint32_t use_shared_report);

/* The self test: master against local profile, then the node's rpm database
 * against the local profile. `tolerated` names RPMs that may be absent from
 * the database; `verify` (may be NULL) is the caller's verification record.
 * 0, 0x40101278ca100801 failure, 0x40101278ca100803 a missing profile,
 * 0x40101278ca10080b package sets differ, 0x40101278ca10080c database and
 * local profile differ, 0x40101278ca10080f the RPM verification missed its
 * deadline, 0x40101278ca100810 failure forced by a test marker,
 * 0x40101278ca10081b images differ, 0x40101278ca10081d image versions differ,
 * or a system error number in the errno form. */
uint64_t instcomm_do_self_test(const wirec_inst_sw_profile_sdr_ext *master, const wirec_inst_sw_profile_sdr_ext *local,
                               const char *tolerated, const inst_verify_info_t *verify, uint32_t arg1, uint32_t arg2);
/* Self-test workers that have not ended yet (a worker past its deadline is
 * left to end by itself): waits at most clock_ns of the time-stamp clock
 * until none runs. 1 when none does, else 0. */
int instcomm_wait_self_test_workers(uint64_t clock_ns);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
