/* Install messages between the install manager daemon and the node install
 * agents: the manager message (daemon to agents) and the agent message
 * (agents to daemon) with their nested parts, and the one table of message
 * ids that both directions share. */
#ifndef SWD_INSTMSG_WIRE_H
#define SWD_INSTMSG_WIRE_H

#include "wirec.h"
#include "wirec_inst_admin.h"
#include "wirec_inst_sync.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Message ids. Ids 16, 18 and 19 carry the prefix wirec_ in this table. */
typedef enum wirec_instmsg_msg_id {
    INSTMSG_MSG_INVALID = 0,
    INSTMSG_MSG_ACT_RELOAD = 1,
    INSTMSG_MSG_PREP_CLEAN_CACHE = 2,
    INSTMSG_MSG_SWC_BEGIN = 3,
    INSTMSG_MSG_SWC_END = 4,
    INSTMSG_MSG_DEACT_PRECHK = 5,
    INSTMSG_MSG_PREP_LOCAL_ABORT = 6,
    INSTMSG_MSG_MFL = 7,
    INSTMSG_SH_ACTIVE = 8,
    INSTMSG_SH_ACTIVE_RESP = 9,
    INSTMSG_MSG_SYSTEM_STATUS = 10,
    INSTMSG_MSG_GET_SYSTEM_STATUS = 11,
    INSTMSG_MSG_SWC_GO = 12,
    INSTMSG_MSG_SWC_ABORT = 13,
    INSTMSG_MSG_VERIFY_START = 14,
    INSTMSG_MSG_VERIFY_AGT_DONE = 15,
    wirec_INSTMSG_MSG_VERIFY_ABORT = 16,
    INSTMSG_MSG_V2_PARTITION_INFO = 17,
    wirec_INSTMSG_MSG_SWC_ISSU_BEGIN = 18,
    wirec_INSTMSG_MSG_PREP_ISSU_BEGIN = 19,
    INSTMSG_SH_COMMITTED = 20,
    INSTMSG_SH_COMMITTED_RESP = 21,
    INSTMSG_AGENT_PROGRESS = 22,
    INSTMSG_SH_SUPERSEDED = 23,
    INSTMSG_SH_SUPERSEDED_RESP = 24,
    INSTMSG_MSG_SELF_TEST_START = 25,
    INSTMSG_MSG_SELF_TEST_DONE = 26,
    INSTMSG_MSG_DISK_SPACE_PRECHECK_ZORV = 27,
    INSTMSG_MSG_RPM_MDATA_CLEANUP = 28,
    INSTMSG_MSG_KNOCK_OR_ADD_SP = 29,
    INSTMSG_YANG_SH_ACTIVE = 30,
    INSTMSG_YANG_SH_ACTIVE_RESP = 31,
    INSTMSG_YANG_SH_SUPERSEDED = 32,
    INSTMSG_YANG_SH_SUPERSEDED_RESP = 33,
    INSTMSG_YANG_SH_COMMITTED = 34,
    INSTMSG_YANG_SH_COMMITTED_RESP = 35,
    INSTMSG_YANG_SH_ALL_ACTIVE = 36,
    INSTMSG_YANG_SH_ALL_ACTIVE_RESP = 37,
    INSTMSG_YANG_SH_ALL_COMMITTED = 38,
    INSTMSG_YANG_SH_ALL_COMMITTED_RESP = 39,
    /* From a route processor's agent: an operation's log that holds the
     * operation's end where the lead's copy differs (field 18). */
    INSTMSG_MSG_ENDED_OP_LOG = 40
} wirec_instmsg_msg_id;

/* Kind of a software change (manager message field 4). */
typedef struct wirec_instmsg_mgr_swc_begin {
    uint8_t activate;      /* 1 */
    uint32_t restart_type; /* 2 1 process restart, 2 manual reload, 3 system reboot, 4 reload upgrade, 5 ISSU */
    uint8_t force;         /* 3 */
    uint8_t present[1];
} wirec_instmsg_mgr_swc_begin;

typedef struct wirec_instmsg_mgr_v2_partition_info {
    uint8_t flag; /* 1 */
    uint8_t present[1];
} wirec_instmsg_mgr_v2_partition_info;

typedef struct wirec_instmsg_mgr_msg {
    uint32_t msg_id;  /* 1 */
    uint32_t op_id;   /* 2 */
    char **pkg_names; /* 3 */
    uint32_t pkg_count;
    wirec_instmsg_mgr_swc_begin swc_begin;              /* 4 */
    uint32_t lead_ip;                                   /* 5 */
    wirec_inst_sync_mfl mfl;                            /* 6 */
    uint32_t sh_ctx_index;                              /* 7 */
    uint32_t sh_txid;                                   /* 8 */
    uint32_t seq_index;                                 /* 9 */
    wirec_inst_sw_profile_sdr_ext sw_profile;           /* 10 */
    uint8_t new_request;                                /* 11 */
    wirec_instmsg_mgr_v2_partition_info partition_info; /* 12 */
    uint8_t profiles_equal;                             /* 13 */
    char *text;                                         /* 14 */
    uint8_t cross_vm;                                   /* 15 */
    char *disk_space_data;                              /* 16 */
    uint32_t action;                                    /* 17 */
    uint8_t sw_changed;                                 /* 18 */
    wirec_serv_packs serv_packs;                        /* 19 */
    /* 20, on the nodes' reload: the wall time (s) of the end of the operation
     * it is for; a node that booted later runs what the reload boots */
    uint64_t end_time;
    uint8_t present[3];
} wirec_instmsg_mgr_msg;

/* Restart information of a node for SWC_GO (agent message field 6). */
typedef struct wirec_instmsg_agt_swc_go {
    uint8_t restart_manager; /* 1 */
    uint8_t restart_agent;   /* 2 */
    char **proc_names;       /* 3 */
    uint32_t proc_count;
    uint32_t *impact_codes; /* 4 */
    uint32_t impact_count;
    uint8_t present[1];
} wirec_instmsg_agt_swc_go;

typedef struct wirec_instmsg_agt_deact_prechk {
    uint32_t restart_mask; /* 1 bit (1 << t) for every accepted restart type t */
    uint8_t present[1];
} wirec_instmsg_agt_deact_prechk;

typedef struct wirec_instmsg_agt_v2_partition_info {
    uint8_t flag; /* 1 */
    uint8_t present[1];
} wirec_instmsg_agt_v2_partition_info;

typedef struct wirec_instmsg_agt_msg {
    uint32_t node_id;                                   /* 1 */
    uint32_t msg_id;                                    /* 2 */
    uint32_t op_id;                                     /* 3 */
    uint64_t result;                                    /* 4 */
    char *error_text;                                   /* 5 */
    wirec_instmsg_agt_swc_go swc_go;                    /* 6 */
    wirec_instmsg_agt_deact_prechk deact_prechk;        /* 7 */
    wirec_inst_sw_profile_sdr_ext sw_profile;           /* 8 */
    char *node_type;                                    /* 9 */
    uint32_t sh_ctx_index;                              /* 10 */
    uint32_t sh_txid;                                   /* 11 */
    uint8_t agent_restart_pending;                      /* 12 */
    wirec_instmsg_agt_v2_partition_info partition_info; /* 13 */
    uint32_t percent;                                   /* 14 */
    char *admin_node_name;                              /* 15 */
    uint32_t progress_state;                            /* 16 */
    char *current_action;                               /* 17 */
    char *op_log;                                       /* 18 */
    uint8_t present[3];
} wirec_instmsg_agt_msg;

WIREC_CODEC_DECLARE(wirec_instmsg_mgr_swc_begin)
WIREC_CODEC_DECLARE(wirec_instmsg_mgr_v2_partition_info)
WIREC_CODEC_DECLARE(wirec_instmsg_mgr_msg)
WIREC_CODEC_DECLARE(wirec_instmsg_agt_swc_go)
WIREC_CODEC_DECLARE(wirec_instmsg_agt_deact_prechk)
WIREC_CODEC_DECLARE(wirec_instmsg_agt_v2_partition_info)
WIREC_CODEC_DECLARE(wirec_instmsg_agt_msg)

#ifdef __cplusplus
}
#endif

#endif
