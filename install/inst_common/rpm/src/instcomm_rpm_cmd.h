/* The rpm command runner.
 *
 * Argument layer: an operation (install, erase, query, verify), a mask of
 * user options and a package list become one "rpm" command line; results are
 * small errno values (0, 12 no memory, 22 bad arguments) or the runner's
 * value in 32 bits. Package names and paths reach the command line quoted by
 * the shell-quoting helper, after "--", so that rpm reads none as an option:
 * a package name that starts with "-", or any package text longer than 1023
 * characters, is refused (22); an install path "-x" is written "./-x".
 * instcomm_rpm_run_command_with_options refuses every package text that
 * starts with "-". instcomm_rpm_process_cli runs the words it is given: its
 * callers put "--" before their operands.
 *
 * Execution layer: instcomm_rpm_retry_on_failure runs a command line in a
 * joinable worker thread and waits at most 300 seconds of the time-stamp
 * clock; a hung command is killed (never cancelled), the rpm database is
 * checked and the command runs once more. 64-bit results. Every command runs
 * under the process-wide rpm lock. */
#ifndef SWD_PKGMETA_INSTCOMM_RPM_CMD_H
#define SWD_PKGMETA_INSTCOMM_RPM_CMD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* RPM modes. */
#define INSTCOMM_RPM_MODE_INSTALL 1
#define INSTCOMM_RPM_MODE_ERASE 2
#define INSTCOMM_RPM_MODE_QUERY_ALL 16
#define INSTCOMM_RPM_MODE_QUERY 32
#define INSTCOMM_RPM_MODE_VERIFY_ALL 256
#define INSTCOMM_RPM_MODE_VERIFY 512

/* User option bits. */
#define INSTCOMM_RPM_OPT_TEST 0x1
#define INSTCOMM_RPM_OPT_NODEPS 0x2
#define INSTCOMM_RPM_OPT_NOSCRIPTS 0x8
#define INSTCOMM_RPM_OPT_ALLMATCHES 0x20
#define INSTCOMM_RPM_OPT_INFO 0x80
#define INSTCOMM_RPM_OPT_LIST 0x100

/* Seconds an rpm command may run before it counts as hung. */
#define INSTCOMM_RPM_CMD_TIMEOUT_SEC 300

typedef struct rpm_option_list {
    uint32_t ol_option;
    const char *ol_option_name;
} rpm_option_list_t;

extern const rpm_option_list_t supported_rpm_option_list_g[6];

/* Argument layer. */
uint32_t instcomm_rpm_get_supported_rpm_option_list(const rpm_option_list_t **list, uint32_t *count);
uint32_t instcomm_rpm_get_user_specified_rpm_options(uint32_t mask, uint32_t *count, char ***names);
uint32_t instcomm_rpm_create_rpm_command_by_mode(uint32_t mode, uint32_t mask, uint32_t count, char **list);
uint32_t instcomm_rpm_install_with_options(uint32_t mask, uint32_t count, char **list);
uint32_t instcomm_rpm_install(uint32_t count, char **list);
uint32_t instcomm_rpm_install_test(uint32_t count, char **list);
uint32_t instcomm_rpm_install_no_deps(uint32_t count, char **list);
uint32_t instcomm_rpm_install_no_deps_test(uint32_t count, char **list);
uint32_t instcomm_rpm_erase_with_options(uint32_t mask, uint32_t count, char **list);
uint32_t instcomm_rpm_erase(uint32_t count, char **list);
uint32_t instcomm_rpm_erase_test(uint32_t count, char **list);
uint32_t instcomm_rpm_query_all(void);
uint32_t instcomm_rpm_query_with_options(uint32_t mask, uint32_t count, char **list);
uint32_t instcomm_rpm_query_package_info(uint32_t count, char **list);
uint32_t instcomm_rpm_query_package_file_list(uint32_t count, char **list);
uint32_t instcomm_rpm_verify_all(void);
uint32_t instcomm_rpm_verify_with_options(uint32_t mask, uint32_t count, char **list);
uint32_t instcomm_rpm_verify_package(uint32_t count, char **list);
uint32_t instcomm_rpm_run_command_with_options(uint32_t option_count, char **options, uint32_t pkg_count, char **pkgs,
                                               char **err_str);
uint32_t instcomm_rpm_process_cli(uint32_t argc, char **argv, char **err_str);
uint32_t check_package_list(uint32_t count, char **list);

/* Execution layer. */
uint64_t instcomm_rpm_retry_on_failure(const char *cmd, uint32_t debug);
uint64_t instcomm_rpm_worker_thread(const char *cmd, uint32_t debug, uint32_t *timed_out);
/* Runs the command; after a failure once more with rpm's verbose flag "-v"
 * (put before a " -- " that ends the options, else at the end). */
uint32_t instcomm_rpm_retry(const char *cmd);
uint64_t rpm_remove_stale_db_lock(void);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
