/* Software profiles: the library's view of the SDR profile record of the
 * administration plane (wirec_inst_sw_profile_sdr_ext), which it only reads.
 * Text forms for logs and show output, the RPM names a profile lists, and the
 * comparisons between two profiles, two package sets and two service-pack
 * lists. A field counts only when its presence bit is set; a record with no
 * bit set, nested records included, is empty.
 *
 * Lists handed out are string lists (inst_free_string_list); texts are heap
 * texts the caller frees. Results are 64-bit codes: 0, 0x40101278ca100802 out
 * of memory, 0x40101278ca100803 missing argument, 0x40101278ca10081d image
 * versions differ (instcomm_cmp_swprofile_ext). A comparison that finds a
 * difference is no failure: it clears the match word and logs what differed. */
#ifndef SWD_SWCOMMON_INSTCOMM_SWPROFILE_H
#define SWD_SWCOMMON_INSTCOMM_SWPROFILE_H

#include "wirec_inst_admin.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define INSTCOMM_RC_SWP_VERSION_MISMATCH 0x40101278ca10081dULL
/* Size of the work buffer of the SDR profile text. */
#define INSTCOMM_SWP_STR_SIZE 102400u
/* pkg_class of a host package. */
#define INSTCOMM_PKG_CLASS_HOST 5u

/* Comparison types of instcomm_compare_commitswp_activeswp and
 * instcomm_compare_swp_profiles. */
enum {
    INSTCOMM_SWP_CMP_HOST = 0,     /* host packages, by name */
    INSTCOMM_SWP_CMP_NON_HOST = 1, /* every other package, by class and name */
    INSTCOMM_SWP_CMP_ALL = 2,      /* every package, by position and name */
};

uint64_t instcomm_get_swprofile_str(const wirec_inst_sw_profile *swp, char *buf, uint32_t size, uint32_t verbose);
uint64_t instcomm_get_swprofile_sdr_str(const wirec_inst_sw_profile_sdr_ext *sdr, char **out, uint32_t verbose,
                                        char **err_str);
uint64_t instcomm_get_rpms_in_swprofile(const wirec_inst_sw_profile_sdr_ext *sdr, char ***rpms, int32_t *count);
uint64_t instcomm_get_swprofile_pkg_rpms(const wirec_inst_sw_profile_sdr_ext *sdr, const char *pkg_name,
                                         uint32_t *found, char ***rpms, uint32_t *count);
/* The profile's version text itself (not copied; presence not checked). */
char *instcomm_version_str_from_wirec_inst_sw_profile_sdr_ext(const wirec_inst_sw_profile_sdr_ext *sdr);

/* The elements of A that match nothing of B (either text containing the
 * other); the out array borrows A's texts and is freed with free() alone.
 * 0, or -1 when memory runs out. */
int instcomm_compare_package_sets(char ***set_a, uint32_t count_a, char ***set_b, uint32_t count_b, char ***out,
                                  uint32_t *out_count);
uint32_t instcomm_compare_commitswp_activeswp(uint32_t count_a, const wirec_inst_sw_profile_pkg *pkgs_a,
                                              uint32_t count_b, const wirec_inst_sw_profile_pkg *pkgs_b,
                                              uint32_t cmp_type);
uint64_t inst_compare_sps_in_swprofile(const wirec_inst_sw_profile *src, const wirec_inst_sw_profile *dst,
                                       uint32_t *match);
uint64_t instcomm_compare_swp_profiles(const wirec_inst_sw_profile_sdr_ext *a, const wirec_inst_sw_profile_sdr_ext *b,
                                       uint32_t *match, uint32_t cmp_type);
uint64_t instcomm_cmp_swprofile_ext(const wirec_inst_sw_profile_sdr_ext *src, const wirec_inst_sw_profile_sdr_ext *dst,
                                    uint32_t unused1, int32_t *match, int32_t *image_match, uint32_t unused2,
                                    uint32_t *sp_match);
/* Presence tests of the profile record (field numbers of wirec_inst_admin.h):
 * 1 when the profile has an image entry (its field bit or any of the entry's
 * own bits set); 1 when the SDR record is NULL or has no bit set, nested
 * records included. Else 0. */
int instcomm_swp_has_image(const wirec_inst_sw_profile *swp);
int instcomm_swp_sdr_ext_empty(const wirec_inst_sw_profile_sdr_ext *sdr);

#pragma GCC visibility pop
#ifdef __cplusplus
}

namespace swd
{
/* Presence tests of the profile record, inside libswcommon. */
bool swp_pkg_any(const wirec_inst_sw_profile_pkg &p);
bool swp_any(const wirec_inst_sw_profile &p);
/* The two above for every library. */
inline bool swp_sdr_ext_empty(const wirec_inst_sw_profile_sdr_ext *p)
{
    return instcomm_swp_sdr_ext_empty(p) != 0;
}
inline bool swp_has_image(const wirec_inst_sw_profile &p)
{
    return instcomm_swp_has_image(&p) != 0;
}
} // namespace swd
#endif
#endif
