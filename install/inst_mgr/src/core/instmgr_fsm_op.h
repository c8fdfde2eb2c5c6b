/* The operation record: one per running install operation, from its entry
 * point to its end; gl.fctx points to it and is NULL between operations. It
 * is a request context of the template "instmgr_fsm_operation" (the header
 * first), so that it can wait on request-context events with a time limit.
 * The template is sized from this struct.
 *
 * Conventions: integers are u32 and flags u32 holding 0 or 1 unless said
 * otherwise; a list is a heap array with its count in a separate field; a
 * string list holds heap strings. Everything the record points to is owned
 * by it and released when the operation ends. Fixed arrays hold terminated
 * text. All fields start zero (the context is allocated zeroed).
 *
 * The groups the operation checkpoint saves are sub-records whose saved
 * fields come from the lists of instmgr_chkpt_table.h, followed by the
 * fields they do not save: fsm_input, fsm_op, fsm_prep_op, fsm_swc_input,
 * fsm_deact_input, fsm_extract_input and fsm_issu_op (the ISSU options).
 * Field names as other texts call them: install/inst_mgr/src/README.md.
 */
#ifndef SWD_INSTMGR_FSM_OP_H
#define SWD_INSTMGR_FSM_OP_H
#include "core/instmgr_fsm_node.h"
#include "core/instmgr_op_actions.h"
#include "instcm.h"
#include "instcomm_sp.h"
#include "instmgr_chkpt_table.h"
#include "instmgr_fsm.h"
#include "wirec_inst_admin.h"
#include <pthread.h>
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

/* The length of the action list (action codes: instmgr_op_actions.h). */
#define INSTMGR_ACTION_MAX 11
#define INSTMGR_USER_LEN 256
#define INSTMGR_COMMAND_LEN 8192
#define INSTMGR_ERROR_TEXT_LEN 512
#define INSTMGR_ADD_ID_STR_LEN 48
#define INSTMGR_NODE_NAME_LEN 32
#define INSTMGR_VERIFY_LOCATION_MAX 32

/* One package with its RPMs: a sub-operation of a software change, a package
 * of a prepare. Released with instmgr_free_pkg_groups. */
typedef struct instmgr_pkg_group {
    INSTMGR_CHKPT_PKG_GROUP(INSTMGR_CHKPT_REC_MEMBER)
} instmgr_pkg_group;

/* One repository group of a prepare's package check. */
typedef struct instmgr_prep_pkg_grp {
    char *repo_path; /* NULL for a group without packages */
    uint32_t pkg_cnt;
    char **grp_pkgs;
} instmgr_prep_pkg_grp;

/* What the user asked for. */
typedef struct instmgr_fsm_input {
    /* action: one code per step; pkg_repos: the repository (VM type) of each
       package, for a remove without packages the first entry is the kind (8
       all repositories, 3 the Zorv repository); sp_names: the service packs
       named on the command line */
    INSTMGR_CHKPT_INPUT(INSTMGR_CHKPT_REC_MEMBER)
} instmgr_fsm_input;

/* The running step and how the operation ends. */
typedef struct instmgr_fsm_op_state {
    /* action_index: index of the current step in fsm_input.action */
    INSTMGR_CHKPT_OP(INSTMGR_CHKPT_REC_MEMBER)
} instmgr_fsm_op_state;

/* The prepare. */
typedef struct instmgr_fsm_prep_op {
    /* node_locs: location of each nodeid_list entry; base_iso: printed as
       "none" when NULL; vmtypes: VM type of each RPM (0 unknown, 1 host, 2
       admin plane, 3 Zorv); restart_type: 0 none named, else the restart
       types */
    INSTMGR_CHKPT_PREP_OP(INSTMGR_CHKPT_REC_MEMBER)
    char **prep_pkgs;
    char **prep_zorv_pkgs;
    char **prep_tolv_pkgs;
    uint32_t prep_pkg_cnt;
    uint32_t prep_zorv_pkg_cnt;
    uint32_t prep_tolv_pkg_cnt;
    uint32_t pkg_grp_cnt;
    instmgr_prep_pkg_grp *pkg_grp_list;
    uint32_t is_host_iso_smu_present;
    char *host_iso_smu;
    uint32_t prep_vm_value;
    uint32_t giso_rpm_cnt;
    char **giso_rpms;
    uint32_t prep_abort_kind;
    pthread_t prep_thread; /* the prepare download thread */
    uint32_t prep_thread_running;
} instmgr_fsm_prep_op;

/* The software change. */
typedef struct instmgr_fsm_swc_input {
    /* swc_base_iso: "NONE" when absent; cur_pkg_index: index in sorted_pkgs
       of the running sub-operation */
    INSTMGR_CHKPT_SWC_INPUT(INSTMGR_CHKPT_REC_MEMBER)
    char **swc_rpms;
    uint32_t swc_rpm_cnt;
    uint32_t swc_system_op;
    uint32_t swc_prepare_only;
} instmgr_fsm_swc_input;

typedef struct instmgr_fsm_deact_input {
    INSTMGR_CHKPT_DEACT_INPUT(INSTMGR_CHKPT_REC_MEMBER)
    char **deact_tolv_pkgs;
    uint32_t deact_tolv_pkg_cnt;
    /* A package named is not active: the precheck stops the deactivation. */
    uint32_t deact_not_active;
} instmgr_fsm_deact_input;

typedef struct instmgr_fsm_extract_input {
    INSTMGR_CHKPT_EXTRACT_INPUT(INSTMGR_CHKPT_REC_MEMBER)
} instmgr_fsm_extract_input;

/* ISSU command and options. */
typedef struct instmgr_fsm_issu_op {
    /* issu_cmd: 2 load, 3 one-shot, 4 load with the prepare's packages, 5
       run, 6 cleanup, 7 abort, 9 abort cleanup; issu_type: 1 packages, 0
       image */
    INSTMGR_CHKPT_ISSU_OP(INSTMGR_CHKPT_REC_MEMBER)
    uint32_t issu_op_id;
    uint32_t *issu_vmtypes;
    char **issu_v2_pkgs;
    uint32_t issu_v2_pkg_cnt;
    uint32_t issu_restart_type;
    uint32_t issu_load; /* the command is an ISSU load */
    uint32_t issu_deact;
    uint32_t issu_swp_update_failed;
} instmgr_fsm_issu_op;

typedef struct instmgr_fsm_operation {
    instcm_cxt cxt; /* request-context header, description "instmgr fsm" */
    char user[INSTMGR_USER_LEN];
    uint32_t cli_id_cnt; /* add ids named on the command line */
    char command[INSTMGR_COMMAND_LEN];
    char error_text[INSTMGR_ERROR_TEXT_LEN]; /* "ERROR!! failed %s\n" */
    uint32_t prestart_failed;                /* refused before it started: no log, console, syslog or banner */
    uint32_t has_fsm_lock;                   /* the administration plane's install lock is held */
    uint32_t end_logged;                     /* DONE wrote the final lines to the log; the end shows them */
    uint32_t prep_vm_clean_done;
    uint32_t aborted; /* the default abort handling has run */
    uint32_t restrict_release;
    uint32_t force;
    uint32_t noprompt;
    uint32_t is_replace;
    uint32_t optim;
    uint32_t async_opt;
    instmgr_fsm_input fsm_input;
    uint32_t wildcard_pending;
    char *add_source;
    uint32_t *verify_locations;
    uint32_t verify_location_cnt;
    uint32_t verify_opt;  /* 0 plain or repair, 1 with locations */
    uint32_t *verify_tbl; /* internal address of each verify location */
    uint32_t deact_sup_all;
    uint32_t superseded_found;
    uint32_t in_background; /* the command client was released */
    instmgr_fsm_op_state fsm_op;
    uint32_t sdr_upgrade;
    instmgr_fsm_node_rec *node_tbl; /* the node tracking table */
    uint32_t node_cnt;
    uint32_t expected_msg_id; /* 0 when the table waits for nothing */
    uint32_t pending_replies;
    uint32_t agent_restart_pending;
    uint8_t pnr_fail_addr[4];
    uint32_t event_sent; /* one event per state visit; see instmgr_fsm_post_guarded */
    uint32_t declined;
    uint32_t host_smu_op;
    uint32_t keep_prepare; /* SWC_ABORT leaves the prepare checkpoint in place */
    char failed_node_name[INSTMGR_NODE_NAME_LEN];
    char node_name[INSTMGR_NODE_NAME_LEN]; /* scratch for node names in error lines */
    /* add */
    char *add_src;
    char **add_pkgs;
    uint32_t add_pkg_cnt;
    uint32_t add_dnld_flag;
    char *add_enc_pwd;
    char *add_user;
    char *add_server;
    char *add_path;
    char add_id_str[INSTMGR_ADD_ID_STR_LEN];
    char **add_files;
    uint32_t add_file_cnt;
    uint32_t staging_node;
    char *staging_dir;
    pthread_t dnld_thread;
    pthread_t dist_thread;
    void *valid_info;
    char **valid_pkgs;
    uint32_t *valid_pkg_repos;
    uint32_t valid_pkg_cnt;
    uint32_t add_clean_kind;
    uint32_t add_kind; /* source kind, 1 local to 7 https */
    char **skipped_pkgs;
    uint32_t *skipped_pkg_repos;
    uint32_t skipped_pkg_cnt;
    char **tmp_pkgs; /* staged names of the validate reply; count valid_pkg_cnt, repositories valid_pkg_repos */
    uint32_t clean_after_abort;
    char add_sp_name[INSTMGR_ADD_ID_STR_LEN]; /* service pack found in the input */
    char *add_pwd_file;                       /* the enciphered password's scratch file */
    char *add_pwd_key;                        /* its pass phrase, one per add */
    /* remove */
    char **rmv_pkgs;
    uint32_t *rmv_pkg_repos;
    uint32_t rmv_pkg_cnt;
    uint32_t rmv_all_inact_zorv;
    uint32_t rmv_all_inact;
    char **ignored_pkgs;
    uint32_t ignored_pkg_cnt;
    /* prepare */
    instmgr_fsm_prep_op fsm_prep_op;
    /* software change */
    instmgr_fsm_swc_input fsm_swc_input;
    uint32_t chkpt_system_op;
    uint32_t chkpt_prepare_only;
    uint32_t rtype_mask;     /* deactivate: restart mask of the agents' prechecks */
    inst_sp_list *sp_detail; /* the operation's service packs */
    uint32_t optim_prepare;
    uint32_t commit_vm;
    uint32_t commit_opt;
    /* The RPMs of the active software the commit is to commit, taken when it
     * first asks the plane and kept in the checkpoint. */
    char **commit_rpms;
    uint32_t commit_rpm_cnt;
    /* Resumed: the plane's active software is compared with commit_rpms
     * before the commit is asked again. */
    uint32_t commit_recheck;
    /* extract */
    instmgr_fsm_extract_input fsm_extract_input;
    char **extract_op_pkgs;
    uint32_t *extract_op_repos;
    uint32_t extract_op_cnt;
    /* ISSU */
    instmgr_fsm_issu_op fsm_issu_op;
    uint32_t prep_op_id; /* the prepare that a prepare clean or an abort cleans */
    uint32_t prep_clean_issu;
    uint32_t *prep_clean_nodeids;
    wirec_inst_node_loc *prep_clean_node_locs;
    uint32_t prep_clean_node_cnt;
    uint32_t prep_clean_optim;
    uint32_t lcp_clean_sent; /* the line-card plane's prepare-clean request is outstanding */
    instmgr_fsm_deact_input fsm_deact_input;
    uint32_t success;
    uint32_t abort;
} instmgr_fsm_operation;

/* Begins an operation: op_in_progress, an empty offline console buffer and a
 * zeroed record in gl.fctx. 0, or INSTMGR_RC_NOMEM with op_in_progress left
 * set and no record; INSTMGR_RC_FAILED, with nothing changed, when an
 * operation is in progress already (the flag is tested and set atomically). */
uint64_t instmgr_fsm_op_init(void);
/* Marks the starts made next on the calling thread as the management agent's
 * (1) or not (0): the operation that instmgr_fsm_op_init begins there takes
 * it as its xml_reload_sdr, which its end clears again. A start that is
 * refused leaves xml_reload_sdr to the operation that runs. */
void instmgr_fsm_op_set_start_reload_sdr(int32_t reload_sdr);
/* The same for xml_install_add: the add that the management agent's action
 * starts on this thread (1) takes it; a refused start leaves it alone. */
void instmgr_fsm_op_set_start_install_add(int32_t install_add);
/* Refills gl.abort_rec for a new operation; always 0. */
uint64_t instmgr_fsm_abort_info_init(void);
/* Puts abort id `id` (instmgr_op_kinds.h) in gl.abort_rec: the handler ABORT
 * runs from now on. */
void instmgr_abort_handler_set(uint32_t id);
/* Checks user-given add ids: *valid 1 when all exist, 0 at the first that
 * does not (its text in err_buf); count 0 leaves *valid alone. */
uint64_t instmgr_validate_add_ids(uint32_t count, const uint32_t *ids, uint32_t *valid, char *err_buf,
                                  uint32_t err_len);

/* Posts an event to the machine in gl under the one-event-per-state guard,
 * which every poster of the daemon goes through: refused (1, nothing posted)
 * when the current state visit already posted one, else the poster's result
 * (0 or negative; a failure frees the guard again). func and line name the
 * caller in the log lines. Without an operation record there is no guard. */
typedef int32_t (*instmgr_fsm_poster_t)(instmgr_fsm_instance_t *m, uint32_t fifo, uint32_t arg);
int32_t instmgr_fsm_post_guarded(const char *func, int line, instmgr_fsm_poster_t poster, uint32_t event);
/* INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort) */
#define INSTMGR_FSM_POST(EV, ev) instmgr_fsm_post_guarded(__func__, __LINE__, instmgr_fsm_post_##ev, EV)

/* Verify locations (node ids) to internal addresses of live nodes, in
 * gl.fctx->verify_tbl. */
uint64_t instmgr_validate_node_locations(uint32_t **locations, uint32_t *count);
void instmgr_free_pkg_groups(instmgr_pkg_group **groups, int32_t count);

#ifdef __cplusplus
}
#endif
#endif
