/* Superseded SMUs: SMUs of one defect id given in more than one version, the
 * rule by which one SMU fully supersedes another and its application to a
 * set of SMUs, the supersede information of a profile's packages (through
 * the install scripts), the obsoletes of an RPM and the `rpm -V` check that
 * forgives changed files owned by more than one package.
 *
 * In the new package format the sub-commands of "/pkg/bin/swtasks.py" are
 * asked about whole package lists at once; in the old format the functions
 * of "/pkg/bin/swtasks.sh" package by package. Names from a profile reach
 * the scripts quoted. Results are 64-bit codes: 0, 0x40101278ca100801
 * failure, 0x40101278ca100802 out of memory, 0x40101278ca100803 missing
 * argument, 0x40101278ca10082b a changed digest on a file only one package
 * owns. */
#ifndef SWD_SWCOMMON_INSTCOMM_SUPERSEDED_H
#define SWD_SWCOMMON_INSTCOMM_SUPERSEDED_H

#include "inst_string_list.h"
#include "wirec_inst_admin.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define INSTCOMM_RC_RPM_VERIFY_DIGEST 0x40101278ca10082bULL
/* Directory of the SMUs' list files of the supersede rule. */
#define INSTCOMM_SUP_LIST_DIR "/install/tmp"

/* One SMU of the supersede rule, built by the caller. */
typedef struct inst_sup_smu {
    char *name;     /* also the name of its list file */
    uint32_t kind;  /* SMUs of kind 6 or 7 take no part */
    uint64_t stamp; /* age: lower is older */
    uint32_t was_sup;
    uint32_t is_sup;
    char **sup_list; /* room for every name that can be added */
    uint32_t sup_count;
} inst_sup_smu;

uint64_t instcomm_check_for_multiple_version_smu(char **active_ids, uint32_t active_count, char **active_versions,
                                                 char **input_ids, uint32_t input_count, char **input_versions,
                                                 inst_one_to_n_mapping_td_t **active_map, uint32_t *active_map_count,
                                                 inst_one_to_n_mapping_td_t **input_map, uint32_t *input_map_count);
int instcomm_cmp_sup_files(const char *smu_a, const char *smu_b);
int instcomm_get_sup_check_needed(const char *text, char **list, int count);
uint64_t instcomm_check_new_supersedes_active(inst_sup_smu **smus, uint32_t count, const char *new_name,
                                              uint64_t new_stamp, uint32_t filter_count, char **filter,
                                              uint32_t *new_is_sup);
uint64_t instcomm_verify_rpm_checksup(const char *root, const char *verify_output);
uint64_t instcomm_get_superseded_relations(char ***list, uint32_t *count, const char *rpm, int opt1, int opt2);
void instcomm_verify_superseded_data(wirec_inst_sw_profile_sdr_ext *sdr);
void instcomm_filter_superseded_smus(wirec_inst_sw_profile_sdr_ext *sdr);
int instcomm_is_smu_superseded(const char *smu);
void instcomm_need_sup_cache_refresh(void);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
