/* Facts about the running system: the VM types of a node, the
 * packaging-format record with its one reader and writer, the supported
 * architectures per plane and the platform name. The lowest install header:
 * the other install libraries take these from here. */
#ifndef SWD_SWCOMMON_INSTCOMM_ARCH_H
#define SWD_SWCOMMON_INSTCOMM_ARCH_H

#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#ifndef INST_VM_TYPE_DEFINED
#define INST_VM_TYPE_DEFINED
/* VM types of a node. */
typedef enum inst_vm_type {
    INST_VM_TYPE_UNKNOWN = 0,
    INST_VM_TYPE_HOST = 1,
    INST_VM_TYPE_TOLVARAN = 2, /* administration plane */
    INST_VM_TYPE_ZORV = 3,
    INST_VM_TYPE_LC_ZORV = 4,
    INST_VM_TYPE_SERVICE = 5,
    INST_VM_TYPE_ZEL = 6,
} inst_vm_type;
#endif

/* The packaging-format record; one per process (g_inst_pkg_fmt_info), zero
 * (the old format) until the format detection sets it. The metadata and
 * load path libraries read and write this same record. */
typedef struct inst_pkg_fmt_info {
    char pkg_fmt_ver[16];    /* "sysadmin" or "YOSS-ZORV"; empty in the old format */
    uint32_t is_new_pkg_fmt; /* 1 new package format, 0 old */
    uint32_t async_opt1;     /* options of the rpm runner */
    uint32_t async_opt2;
} inst_pkg_fmt_info_t;

extern inst_pkg_fmt_info_t g_inst_pkg_fmt_info;

/* The reader of the record: 1 in the new packaging format, else 0. */
static inline int instcomm_pkg_fmt_is_new(void)
{
    return g_inst_pkg_fmt_info.is_new_pkg_fmt != 0 ? 1 : 0;
}

/* The writer of the record, behind every setter: copies the format word of
 * `info` (at most 15 characters, always terminated; the word need not be
 * terminated within its field) and the bits of its new-format flag that
 * flag_mask selects into g_inst_pkg_fmt_info; the other flag bits and the
 * option words are kept. A null record changes nothing; the record itself
 * may be given. */
static inline void instcomm_pkg_fmt_store(const inst_pkg_fmt_info_t *info, uint32_t flag_mask)
{
    if (info == NULL)
        return;
    size_t len = strnlen(info->pkg_fmt_ver, sizeof info->pkg_fmt_ver - 1);
    memmove(g_inst_pkg_fmt_info.pkg_fmt_ver, info->pkg_fmt_ver, len);
    g_inst_pkg_fmt_info.pkg_fmt_ver[len] = '\0';
    g_inst_pkg_fmt_info.is_new_pkg_fmt =
        (g_inst_pkg_fmt_info.is_new_pkg_fmt & ~flag_mask) | (info->is_new_pkg_fmt & flag_mask);
}

/* Supported architectures. The record owns the administration-plane and
 * router-plane lists; the local list is the administration-plane list again
 * (not a copy). Zero a record before filling it. */
typedef struct plat_arch_info {
    int32_t tolv_arch_count;
    char **tolv_arch_list;
    int32_t zorv_arch_count;
    char **zorv_arch_list;
    int32_t local_arch_count;
    char **local_arch_list;
} plat_arch_info;

/* Copies the record's new-format flag and format text into
 * g_inst_pkg_fmt_info (options untouched); NULL changes nothing. */
void instcomm_utils_set_pkg_fmt_info(const inst_pkg_fmt_info_t *info);

void instcomm_get_arch_info(plat_arch_info *info);
void instcomm_set_default_arch(plat_arch_info *info, uint32_t vm_type);
/* The architectures of a VM type (2 administration plane, 3 and 4 router
 * plane, 1 host, else the default "x86_64"); the list belongs to the record
 * or the library. *count is at least 1. */
char **instcomm_get_arch_list(uint32_t vm_type, plat_arch_info *info, uint8_t *count);
void free_plat_arch_info(plat_arch_info *info);
/* "arm", "x86_64" or the output of "arch", as a heap text. */
void instcomm_get_local_card_arch(char **arch);
/* The platform name as the installer uses it (not owned by the caller). */
const char *instcomm_platform_get_name(void);

void instcomm_nodeid_to_nodeloc(void);
void instcomm_nodeloc_to_nodeid(uint32_t rack, uint32_t slot, uint32_t inst);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
