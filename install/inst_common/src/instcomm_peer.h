/* Operable package files and RPM peers.
 *
 * A package an operator names is not always one file: in the new packaging
 * format the maker builds it once per architecture of its plane, and the
 * host and administration-plane copies of a thirdparty host package travel
 * as separate RPMs. These functions tell which files of a package are in a
 * directory and which are missing, and whether the administration-plane
 * RPMs of an add operation come with a peer for every architecture.
 *
 * Found and missing lists are arrays the caller provides; each comes with its
 * room (inst_name_slots) so that a function never writes past it, and with a
 * 32-bit counter that the functions advance. A list or a counter may be
 * NULL where said. Names stored belong to the caller (free each, e.g. with
 * inst_free_string_list). With the names-without-directory flag set, a
 * stored name is the file name without its directory; otherwise the path. */
#ifndef SWD_SWCOMMON_INSTCOMM_PEER_H
#define SWD_SWCOMMON_INSTCOMM_PEER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* A caller's array of `capacity` slots for heap texts. A name that finds no
 * free slot is not stored; the call logs it and, where it has a result,
 * fails with 0x40101278ca100801. */
typedef struct inst_name_slots {
    char **names;
    uint32_t capacity;
} inst_name_slots_t;

/* Architecture bitmap of the peer check: one byte per file, bit i for the
 * architecture at position i of the plane's list, so at most 8. */
#define INST_PEER_MAX_ARCHS 8u
/* Thirdparty peer candidates of one check, and the hook's command size. */
#define INST_PEER_MAX_TP_CANDIDATES 256u
#define INST_PEER_HOOK_CMD_SIZE 4096u

void instcomm_list_operable_files(const char *dir, const char *pkg_name, inst_name_slots_t *found,
                                  uint32_t *found_count, inst_name_slots_t *missing, uint32_t *missing_count,
                                  int names_without_dir, char **archs, uint32_t arch_count);
void instcomm_list_operable_files_ostrela_pkgs(const char *dir, const char *pkg_name, inst_name_slots_t *found,
                                               uint32_t *found_count, inst_name_slots_t *missing,
                                               uint32_t *missing_count, int names_without_dir, char **archs,
                                               uint32_t arch_count);
void instcomm_list_operable_files_tp_host_pkgs(const char *dir, const char *pkg_name, inst_name_slots_t *found,
                                               uint32_t *found_count, inst_name_slots_t *missing,
                                               uint32_t *missing_count, int names_without_dir, char **archs,
                                               uint32_t arch_count);
uint64_t instcomm_get_host_rpm_peers(const char *dir, char **rpms, uint32_t rpm_count, inst_name_slots_t *found,
                                     uint32_t *found_count, inst_name_slots_t *missing, uint32_t *missing_count,
                                     int names_without_dir, char **archs, int arch_count);

/* Sets in *bitmap the bit of every position of the VM type's architecture
 * list that holds `arch` (positions 8 and above have no bit). */
void update_check_marks(uint32_t vm_type, uint8_t *bitmap, const char *arch);
/* The peer check of an add operation. `types` may be NULL (all 0). The
 * message (heap text) is handed out when not empty; the missing-peer and
 * thirdparty-peer lists are string lists (inst_free_string_list). */
uint64_t instcomm_check_for_rpm_peers(char **files, const uint32_t *types, uint32_t count, char **msg, char ***missing,
                                      int *missing_count, char ***tp_peers, int *tp_count);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
