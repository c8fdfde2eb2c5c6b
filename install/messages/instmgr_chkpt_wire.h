/* State records of the install manager daemon: the abort record, the
 * operation checkpoint with its parts (file "operation_checkpoint", at most
 * 364,935 bytes) and the ISSU sync record (file "issu_in_progress.txt", at
 * most 8672 bytes). */
#ifndef SWD_INSTMGR_CHKPT_WIRE_H
#define SWD_INSTMGR_CHKPT_WIRE_H

#include "wirec.h"
#include "wirec_inst_admin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- abort record ---- */

/* Packages that an add has placed in the repository. */
typedef struct wirec_instmgr_abort_add {
    char **pkg_names; /* 1 */
    uint32_t pkg_count;
    uint32_t *repo_types; /* 2 repository (VM type) of the name at the same index */
    uint32_t repo_count;
    uint8_t present[1];
} wirec_instmgr_abort_add;

/* Packages of an extract (same fields as the add part). */
typedef struct wirec_instmgr_abort_extract {
    char **pkg_names; /* 1 */
    uint32_t pkg_count;
    uint32_t *repo_types; /* 2 */
    uint32_t repo_count;
    uint8_t present[1];
} wirec_instmgr_abort_extract;

typedef struct wirec_instmgr_abort {
    uint32_t reason;                          /* 1 */
    uint32_t op_id;                           /* 2 */
    uint32_t action;                          /* 3 */
    uint32_t pid;                             /* 4 */
    uint32_t nodeid;                          /* 5 */
    uint32_t func;                            /* 6 abort-handler id */
    wirec_instmgr_abort_add add_info;         /* 7 */
    uint8_t issu_op;                          /* 8 */
    wirec_instmgr_abort_extract extract_info; /* 9 */
    uint8_t present[2];
} wirec_instmgr_abort;

/* ---- operation checkpoint ---- */

typedef struct wirec_instmgr_fsm_input_chkpt {
    uint32_t *action; /* 1 action codes in running order */
    uint32_t action_count;
    char **pkgs; /* 2 */
    uint32_t pkg_count;
    uint32_t *pkg_repos; /* 3 repository of the package at the same index */
    uint32_t pkg_repo_count;
    uint32_t *add_ids; /* 4 */
    uint32_t add_id_count;
    char **sp_names; /* 5 */
    uint32_t sp_count;
    uint8_t present[1];
} wirec_instmgr_fsm_input_chkpt;

typedef struct wirec_instmgr_fsm_op_chkpt {
    uint32_t action_index;           /* 1 */
    uint8_t system_op;               /* 2 */
    uint8_t system_reload;           /* 3 */
    uint8_t sdr_reboot;              /* 4 */
    uint8_t sdr_reload;              /* 5 */
    uint8_t instmgr_proc_restart;    /* 6 */
    uint8_t user_abort;              /* 7 */
    uint8_t reboot_reload_confirmed; /* 8 */
    uint32_t current_action;         /* 9 */
    uint8_t crvm_smu_op;             /* 10 */
    uint8_t present[2];
} wirec_instmgr_fsm_op_chkpt;

typedef struct wirec_instmgr_fsm_prep_op_chkpt {
    uint32_t *nodeid_list; /* 1 */
    uint32_t nodeid_count;
    wirec_inst_node_loc *node_locs; /* 2 location of the node at the same index */
    uint32_t node_loc_count;
    uint8_t prepare_only; /* 3 */
    char *base_iso;       /* 4 */
    char **rpms;          /* 5 */
    uint32_t rpm_count;
    uint32_t *vmtypes; /* 6 VM type of the RPM at the same index */
    uint32_t vmtype_count;
    uint32_t restart_type; /* 7 */
    uint32_t reserved_8;   /* 8 */
    char *reserved_9;      /* 9 */
    uint8_t reserved_10;   /* 10 */
    uint8_t present[2];
} wirec_instmgr_fsm_prep_op_chkpt;

/* One package of a software change with its RPMs. */
typedef struct wirec_inst_pkg_list_td {
    char *pkg_name;      /* 1 */
    uint32_t reserved_2; /* 2 */
    char **rpms;         /* 3 */
    uint32_t rpm_count;
    uint32_t reserved_4; /* 4 */
    uint32_t pkg_type;   /* 5 */
    uint8_t present[1];
} wirec_inst_pkg_list_td;

typedef struct wirec_instmgr_fsm_swc_input_chkpt {
    uint32_t restart_type; /* 1 */
    char *base_iso;        /* 2 */
    char **pkgs;           /* 3 */
    uint32_t pkg_count;
    uint8_t is_seq_op;      /* 4 */
    uint32_t cur_pkg_index; /* 5 */
    char **sorted_pkgs;     /* 6 */
    uint32_t sorted_pkg_count;
    wirec_inst_pkg_list_td *pkg_list; /* 7 */
    uint32_t pkg_list_count;
    uint8_t present[1];
} wirec_instmgr_fsm_swc_input_chkpt;

typedef struct wirec_instmgr_fsm_deact_input_chkpt {
    char **pkgs; /* 1 */
    uint32_t pkg_count;
    uint8_t present[1];
} wirec_instmgr_fsm_deact_input_chkpt;

typedef struct wirec_instmgr_fsm_extract_input_chkpt {
    char **pkgs; /* 1 */
    uint32_t pkg_count;
    uint8_t present[1];
} wirec_instmgr_fsm_extract_input_chkpt;

typedef struct wirec_instmgr_fsm_issu_op_chkpt {
    uint32_t issu_cmd; /* 1 */
    char *base_iso;    /* 2 */
    char **rpms;       /* 3 */
    uint32_t rpm_count;
    uint8_t ha_disabled;         /* 4 */
    uint8_t state_preserve;      /* 5 */
    uint8_t timer_off;           /* 6 */
    uint8_t abort_disabled;      /* 7 */
    uint32_t swp_type;           /* 8 */
    uint8_t step_by_step;        /* 9 */
    uint32_t swp_vm_type;        /* 10 */
    uint8_t swp_update_done;     /* 11 */
    uint8_t swp_update_sent;     /* 12 */
    uint8_t issu_done;           /* 13 */
    uint32_t issu_cmd_sent;      /* 14 */
    uint32_t auto_abort_cleanup; /* 15 */
    uint32_t issu_type;          /* 16 */
    uint8_t present[2];
} wirec_instmgr_fsm_issu_op_chkpt;

typedef struct wirec_instmgr_chkpt {
    uint32_t op_id;                                          /* 1 */
    uint32_t resume_state;                                   /* 2 */
    uint32_t resume_count;                                   /* 3 */
    wirec_instmgr_fsm_input_chkpt fsm_input;                 /* 4 */
    wirec_instmgr_fsm_op_chkpt fsm_op;                       /* 5 */
    wirec_instmgr_fsm_prep_op_chkpt fsm_prep_op;             /* 6 */
    wirec_instmgr_fsm_swc_input_chkpt fsm_swc_input;         /* 7 */
    wirec_instmgr_fsm_deact_input_chkpt fsm_deact_input;     /* 8 */
    wirec_instmgr_abort fsm_abort;                           /* 9 */
    wirec_instmgr_fsm_issu_op_chkpt fsm_issu_op;             /* 10 */
    wirec_instmgr_fsm_extract_input_chkpt fsm_extract_input; /* 11 */
    char *pkg_fmt_ver;                                       /* 12 */
    uint8_t has_fsm_lock;                                    /* 13 */
    uint8_t is_reload;                                       /* 14 */
    uint8_t sync_op;                                         /* 15 */
    uint8_t present[2];
} wirec_instmgr_chkpt;

/* Size of the buffer into which the daemon encodes a checkpoint. */
#define WIREC_INSTMGR_CHKPT_MAX_SIZE 364935u

/* ---- ISSU sync record ---- */

typedef struct wirec_issu_sync_data {
    uint32_t op_id; /* 1 */
    char *base_iso; /* 2 */
    char **rpms;    /* 3 */
    uint32_t rpm_count;
    uint8_t ha_disabled;        /* 4 */
    uint8_t state_preserve;     /* 5 */
    uint8_t timer_off;          /* 6 */
    uint8_t abort_disabled;     /* 7 */
    uint8_t step_by_step;       /* 8 */
    uint8_t is_deact;           /* 9 */
    uint8_t auto_abort_cleanup; /* 10 */
    uint32_t issu_type;         /* 11 */
    uint8_t present[2];
} wirec_issu_sync_data;

/* Size of the buffer into which the daemon encodes the ISSU sync record. */
#define WIREC_ISSU_SYNC_DATA_MAX_SIZE 8672u

WIREC_CODEC_DECLARE(wirec_instmgr_abort_add)
WIREC_CODEC_DECLARE(wirec_instmgr_abort_extract)
WIREC_CODEC_DECLARE(wirec_instmgr_abort)
WIREC_CODEC_DECLARE(wirec_instmgr_fsm_input_chkpt)
WIREC_CODEC_DECLARE(wirec_instmgr_fsm_op_chkpt)
WIREC_CODEC_DECLARE(wirec_instmgr_fsm_prep_op_chkpt)
WIREC_CODEC_DECLARE(wirec_inst_pkg_list_td)
WIREC_CODEC_DECLARE(wirec_instmgr_fsm_swc_input_chkpt)
WIREC_CODEC_DECLARE(wirec_instmgr_fsm_deact_input_chkpt)
WIREC_CODEC_DECLARE(wirec_instmgr_fsm_extract_input_chkpt)
WIREC_CODEC_DECLARE(wirec_instmgr_fsm_issu_op_chkpt)
WIREC_CODEC_DECLARE(wirec_instmgr_chkpt)
WIREC_CODEC_DECLARE(wirec_issu_sync_data)

#ifdef __cplusplus
}
#endif

#endif
