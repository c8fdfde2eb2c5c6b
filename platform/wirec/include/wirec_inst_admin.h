/* Shared install records of the administration plane: node locations,
 * service packs and the software profile of an SDR. Field numbers are
 * written beside each member and stay as they are. */
#ifndef SWD_WIREC_INST_ADMIN_H
#define SWD_WIREC_INST_ADMIN_H

#include "wirec.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct wirec_inst_node_loc {
    uint32_t rack;     /* 1 */
    uint32_t slot;     /* 2 */
    uint32_t instance; /* 3 */
    uint8_t present[1];
} wirec_inst_node_loc;

/* One service pack: its name and the names of its RPMs. */
typedef struct wirec_sp_detail {
    char *sp_name;    /* 1 */
    char **rpm_names; /* 2 */
    uint32_t rpm_cnt;
    uint8_t present[1];
} wirec_sp_detail;

/* A service-pack list. */
typedef struct wirec_serv_packs {
    wirec_sp_detail *sp_details; /* 1 */
    uint32_t sp_cnt;
    uint8_t present[1];
} wirec_serv_packs;

/* A package entry of a software profile (also its image entry). */
typedef struct wirec_inst_sw_profile_pkg {
    char *name;  /* 1 package name */
    char **rpms; /* 2 RPM names */
    uint32_t rpm_cnt;
    char *md5;           /* 3 MD5 text */
    int64_t build_time;  /* 4 seconds since the epoch */
    uint32_t pkg_class;  /* 5 where the package belongs; 5 marks a host package */
    uint32_t superseded; /* 6 1 when superseded by another SMU */
    char **sup_pkgs;     /* 7 the SMUs this one supersedes */
    uint32_t sup_cnt;
    uint32_t sp_flag; /* 8 1 when the package belongs to a service pack */
    uint8_t present[1];
} wirec_inst_sw_profile_pkg;

/* A software profile. */
typedef struct wirec_inst_sw_profile {
    char *lv_name;                       /* 1 */
    wirec_inst_sw_profile_pkg image;     /* 2 the image (ISO) */
    wirec_inst_sw_profile_pkg *packages; /* 3 packages on top of the image */
    uint32_t pkg_cnt;
    char *version;               /* 4 image version */
    wirec_sp_detail *sp_details; /* 5 service packs with their RPMs */
    uint32_t sp_detail_cnt;
    char **sp_names; /* 6 names of the active service packs */
    uint32_t sp_cnt;
    uint8_t present[1];
} wirec_inst_sw_profile;

/* A profile that applies to particular node locations. */
typedef struct wirec_inst_sw_profile_loc {
    wirec_inst_node_loc *nodes; /* 1 */
    uint32_t node_cnt;
    wirec_inst_sw_profile swp; /* 2 */
    uint8_t present[1];
} wirec_inst_sw_profile_loc;

/* The inner part of an SDR's profile. */
typedef struct wirec_inst_sw_profile_sdr {
    uint32_t vm_type;                     /* 1 1 host, 2 administration plane, 3 Zorv, 6 Zel */
    char *sdr_key;                        /* 2 */
    wirec_inst_sw_profile swp;            /* 3 */
    wirec_inst_sw_profile_loc *locations; /* 4 */
    uint32_t loc_cnt;
    uint8_t present[1];
} wirec_inst_sw_profile_sdr;

/* The software profile of an SDR. */
typedef struct wirec_inst_sw_profile_sdr_ext {
    wirec_inst_sw_profile_sdr sdr; /* 1 */
    char *checksum;                /* 2 */
    int32_t length;                /* 3 */
    uint8_t present[1];
} wirec_inst_sw_profile_sdr_ext;

WIREC_CODEC_DECLARE(wirec_inst_node_loc)
WIREC_CODEC_DECLARE(wirec_sp_detail)
WIREC_CODEC_DECLARE(wirec_serv_packs)
WIREC_CODEC_DECLARE(wirec_inst_sw_profile_pkg)
WIREC_CODEC_DECLARE(wirec_inst_sw_profile)
WIREC_CODEC_DECLARE(wirec_inst_sw_profile_loc)
WIREC_CODEC_DECLARE(wirec_inst_sw_profile_sdr)
WIREC_CODEC_DECLARE(wirec_inst_sw_profile_sdr_ext)

#ifdef __cplusplus
}
#endif

#endif
