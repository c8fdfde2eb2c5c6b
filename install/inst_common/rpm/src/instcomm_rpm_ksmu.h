/* Kernel SMUs, host-ISO SMUs and service-pack RPM rules.
 *
 * One operation may carry only one update of the kernel and its companions
 * per kind (kernel SMUs, old packaging format) and only one host-ISO SMU.
 * These functions find the clashes, with the build time of each clashing
 * update as local time "%Y-%m-%d %H:%M:%S" and which of them is newest.
 * Package paths are "<repository dir><name>" (the directory ends in '/').
 * Results are 64-bit codes unless said otherwise. */
#ifndef SWD_PKGMETA_INSTCOMM_RPM_KSMU_H
#define SWD_PKGMETA_INSTCOMM_RPM_KSMU_H

#include "wirec_inst_admin.h"

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Kernel package classes. */
enum {
    INST_KERNEL_CLASS_KERNEL = 1,
    INST_KERNEL_CLASS_LIBEXEC = 2,
    INST_KERNEL_CLASS_QEMU = 3,
    INST_KERNEL_CLASS_NONE = 4,
};

/* Kernel SMU types: 0..2 administration plane (base, libexec, qemu), 3..5
 * Zorv, -1 unknown. */
#define INST_KERNEL_SMU_TYPES 6
#define INST_KERNEL_SMU_UNKNOWN (-1)

/* One clashing update. */
typedef struct smu_timestamp {
    char *name;      /* the package name as the caller gave it */
    char *time_text; /* its build time, local "%Y-%m-%d %H:%M:%S" */
} smu_timestamp_t;

/* The clashes of one kernel SMU type. */
typedef struct kernel_smu_info {
    smu_timestamp_t **items; /* present only when the type clashes */
    uint32_t item_count;
    uint32_t newest; /* index of the latest build time in items */
} kernel_smu_info_t;

uint64_t instcomm_get_kernel_pkg_class(const char *name, uint32_t *cls);
uint64_t instcomm_get_kernel_smu_type(const char *dir, const char *pkg, int32_t *type, time_t *build_time);
/* Hands out an array of INST_KERNEL_SMU_TYPES entry pointers (entry t for
 * type t), released with free_kernel_smu_info; writes the verdict 0 when a
 * type clashes, else leaves it. Does nothing in the new packaging format. */
uint64_t instcomm_find_multiple_kernel_smu(const char *dir, uint32_t count, char **pkgs, uint32_t *verdict,
                                           kernel_smu_info_t ***info, uint32_t *entry_count);
void free_kernel_smu_info(kernel_smu_info_t ***info, uint32_t entry_count);
/* The host-ISO SMUs (package type 6) among the packages when there is more
 * than one: the list (freed item by item, then the array), its count and the
 * index of the newest (-1 when none). Messages for the operator go to
 * msg (msg_size bytes). */
uint64_t instcomm_find_multiple_host_iso_smu(const char *dir, int32_t count, char **pkgs, uint32_t *verdict, char *msg,
                                             uint32_t msg_size, smu_timestamp_t ***list, uint32_t *list_count,
                                             int32_t *newest);
uint64_t instcomm_validate_kernel_smu(const char *path, uint32_t *valid);
uint64_t instcomm_is_sp_rpm(const wirec_sp_detail *sp, const char *rpm, uint32_t *is_sp_rpm);
uint64_t instcomm_is_sp_rpm_valid_to_be_installed(const wirec_sp_detail *sp, const char *rpm, char **no_base,
                                                  uint32_t no_base_count, uint32_t *valid);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
