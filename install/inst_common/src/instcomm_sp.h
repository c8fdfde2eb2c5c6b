/* Service packs (SPs): images that carry RPMs for several planes at once,
 * handled as one set. An SP is named "<platform>-sp<number>-..."; SPs are
 * ordered by their number, highest first.
 *
 * The daemon keeps a copy of each SP's "sp_info.txt" under the SP's name in
 * a directory of its own. This file reads the lines "Hostcount:",
 * "Sysadmincount:" and "Zorvcount:" (the last of each counts) and
 * "Packagepath: <plane dir>/<path>.rpm" with the plane directories
 * "host_rpms", "tolvaran_rpms" and "zorv_rpms".
 *
 * VM types of SP queries: 1 host, 2 administration plane, 3 router plane, 7
 * all three together.
 *
 * Lists handed out are string lists (inst_free_string_list) unless said
 * otherwise; a service-pack list is released with free_service_pack. Results
 * are 64-bit codes: 0, 0x40101278ca100801 failure, 0x40101278ca100802 out of
 * memory, 0x40101278ca100803 missing argument, 0x40101278ca100815 file not
 * accessible, or a runner's result. While the marker "/tmp/enable_sp_debugs"
 * exists, per-RPM debug lines and the list display are logged. */
#ifndef SWD_SWCOMMON_INSTCOMM_SP_H
#define SWD_SWCOMMON_INSTCOMM_SP_H

#include "wirec_inst_admin.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

struct installed_rpm;

/* A service-pack list: one wirec_sp_detail per SP (the record's name has
 * presence bit 0, its RPM list bit 1). The list owns the records, their
 * texts and arrays. */
typedef struct inst_sp_list {
    wirec_sp_detail *sp_details;
    uint32_t sp_cnt;
    uint32_t present; /* bit 0: sp_details is present */
} inst_sp_list;

#define INST_SP_LIST_DETAILS_PRESENT 0x1u
#define INST_SP_DETAIL_NAME_PRESENT 0x1u
#define INST_SP_DETAIL_RPMS_PRESENT 0x2u

/* VM type of SP queries that selects the RPMs of every plane. */
#define INST_SP_VM_TYPE_ALL 7u

/* Operation codes of instcomm_check_if_pkg_part_of_sp. */
#define INST_SP_OP_ADD 1u
#define INST_SP_OP_PREPARE 2u
#define INST_SP_OP_ACTIVATE 3u
#define INST_SP_OP_REMOVE 5u
#define INST_SP_OP_DEACTIVATE 7u

/* Order. desc_spcompare is a qsort comparison of two pointers to names. */
int desc_spcompare(const void *a, const void *b);
void sort_spdescending(char **names, int count);
void find_latest_active_sp(char **active, uint32_t active_count, char **sorted, int sorted_count, char **next);

/* Images and names. */
uint64_t instcomm_validate_sp_rpms(const char *mount_point, char **err_str);
/* err_buf holds 4096 bytes. */
uint64_t instcomm_validate_sp(const char *image, char **sp_name, char *err_buf);
uint64_t find_if_file_name_is_service_pack(const char *file_name, uint32_t *is_sp);
uint64_t instcomm_get_sp_names_from_list(char **files, uint32_t count, char ***sp_names, uint32_t *sp_count);
uint64_t instcomm_get_sp_count(char **files, uint32_t count, char ***sp_names, uint32_t *sp_count);
uint64_t instcomm_get_sp_files_in_dir(const char *dir, char ***sp_files, uint32_t *sp_count);
uint64_t instcomm_get_sp_names_from_sp_list(const inst_sp_list *list, char ***names, uint32_t *count);

/* Information files. */
uint64_t instcomm_get_pkg_count_from_sp(const char *info_file, uint32_t *count, uint32_t vm_type);
uint64_t instcomm_get_sp_rpms_from_info(const char *info_file, uint32_t vm_type, char ***rpms, uint32_t *count);
uint64_t instcomm_get_sp_rpms_from_info_separate(const char *dir, char **sp_names, uint32_t sp_count, char ***zorv_rpms,
                                                 uint32_t *zorv_count, char ***admin_rpms, uint32_t *admin_count,
                                                 char ***host_rpms, uint32_t *host_count);

/* Service-pack lists. */
uint64_t instcomm_fill_splist(char **sp_names, const char *dir, int count, inst_sp_list **out, uint32_t vm_type);
void instmgr_show_serv_pack(const inst_sp_list *list, const char *caller);
void free_service_pack(inst_sp_list *list);
uint64_t instcomm_get_rpms_from_sp_list(const inst_sp_list *list, char ***rpms, uint32_t *rpm_count, char ***sp_names,
                                        uint32_t *sp_count);

/* Package lists. */
uint64_t instcomm_delete_sp_rpms_no_arch_match(char ***list, uint32_t *count, char **to_delete, uint32_t delete_count);
uint64_t instcomm_delete_sp_nontp_rpms_no_arch_match(char ***list, uint32_t *count, char **to_delete,
                                                     uint32_t delete_count);
uint64_t instcomm_filter_sprpms_from_pkg_list(char ***list, uint32_t *count, char ***sp_names, uint32_t *sp_count,
                                              const inst_sp_list *sp_list);
uint64_t instcomm_filter_sp_nontp_rpms_from_pkg_list(char ***list, uint32_t *count, char ***sp_names,
                                                     uint32_t *sp_count, const inst_sp_list *sp_list);
uint64_t instcomm_remove_sp_rpms_from_list(const char *info_file, char ***list, uint32_t *count);
uint64_t instcomm_check_if_pkg_part_of_sp(char **pkgs, uint32_t count, uint32_t op, const char *sp_dir, char **err_str);
uint64_t instcomm_wrap_get_installed_rpms(struct installed_rpm **list, uint32_t *count);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
