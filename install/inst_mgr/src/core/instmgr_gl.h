/* The daemon's global record `gl` and the smaller globals several parts of
 * the daemon share.
 *
 * `gl` is zero at load, filled by start-up (instmgr_main.cpp) on the main
 * thread before the reactor thread starts, and by the peers' callbacks on the
 * reactor thread afterwards. There is no lock on the record: every shared
 * field is one aligned word or pointer, read and written whole. The one lock
 * of this header, instmgr_instcmd_lock, guards the attached command client
 * (`instcmd_hdl`) together with the offline console buffer, because the
 * service thread replaces the client and flushes the buffer while the reactor
 * thread writes console lines.
 *
 * fctx is the machine's user context (fsm.user context = &gl.fctx),
 * pkg_fmt_info a copy of g_inst_pkg_fmt_info, timer_tree the daemon's timer
 * tree (leaf types: instmgr_timer_type). Field names as other texts call
 * them: install/inst_mgr/src/README.md.
 */
#ifndef SWD_INSTMGR_GL_H
#define SWD_INSTMGR_GL_H

#include "install_rc.h"
#include "instcm.h"
#include "instcomm_arch.h"
#include "instcomm_log.h"
#include "instmgr_chkpt_wire.h"
#include "instmgr_fsm.h"
#include "reactor.h"
#include "ringlog.h"
#include "treetimer.h"
#include "wirec_inst_admin.h"
#include <pthread.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

struct instmgr_server_handle;
struct instmgr_client_handle;
struct instmgr_fsm_operation;
struct processmgr_handle;
struct invmgr_handle;
struct issudir_handle;
struct issul_handle;
struct tolv_instmgr_handle;

/* Leaf types of the daemon's timer tree, dispatched by instmgr_timer_cb. */
enum instmgr_timer_type {
    INSTMGR_TIMER_SERVICE = 1,    /* service timer, 5 s */
    INSTMGR_TIMER_FSM = 2,        /* the state timer */
    INSTMGR_TIMER_MFL = 3,        /* master-file-list broadcast, 60 s */
    INSTMGR_TIMER_SHOW = 4,       /* one per show context, 30 s */
    INSTMGR_TIMER_AGENT_DOWN = 5, /* one per node of an operation, 45 s */
    INSTMGR_TIMER_RPM = 6,        /* the deactivate's rpm removal test, 300 s */
    INSTMGR_TIMER_RELOAD = 7,     /* the wait for the announced reload, 30 s */
};

/* Continuation of a pending yes/no question: (answer yes, reason or NULL). */
typedef void (*instmgr_query_yesno_cb_t)(uint32_t yes, const char *reason);

/* Number of stage texts of the request-status view. */
#define INSTMGR_REQ_STATUS_TEXTS 4

/* Nodes reported down that are kept (gl.node_down_id). */
#define INSTMGR_NODE_DOWN_MAX 64

/* The install database ("/var/log/install/instdb/") is the daemon's and its
 * group's: its folders 0750 and its files 0640 on every route processor (the
 * copies on the others take the modes of the lead's files). */
#define INSTMGR_INSTDB_DIR_MODE 0750
#define INSTMGR_INSTDB_FILE_MODE 0640

typedef struct instmgr_gl {
    uint64_t op_failure_rc; /* failure code of the running operation; 0 none */
    uint32_t went_active;
    uint32_t server_started;
    /* going active dealt with what an earlier instance left (its checkpoint,
     * an operation cut off before one): a client coming back waits for it */
    uint32_t leftovers_done;
    /* a reload or reboot that ends the last operation was announced at this
     * time-stamp (ns, 0 none): no operation starts before it happens */
    uint64_t reload_announced_ns;
    /* The nodes' reload this daemon sent, watched until its own node goes
     * down with it (reactor thread): the operation it was sent for, the
     * leaf that sends it again, the times it was sent again, and the nodes
     * whose agent took a send of it, went down or came up since it was sent
     * (changed_all: more than are kept), and the wall time (s) of the
     * operation's end that every send of it carries. */
    struct {
        uint32_t op_id;
        uint64_t end_time;
        treetimer_leaf_t *leaf;
        uint32_t resent;
        uint32_t changed_ip[INSTMGR_NODE_DOWN_MAX];
        uint32_t changed_cnt;
        uint32_t changed_all;
        uint32_t others_only; /* sent to the other nodes alone: this node booted since */
    } reload_watch;
    reactor_t *reactor_loop; /* loop of the reactor thread */
    uint32_t jid;
    ringlog_handle_t ringlog_hdl;
    struct instmgr_server_handle *server_hdl;  /* written by the service thread */
    struct instmgr_client_handle *instcmd_hdl; /* attached command client; under instmgr_instcmd_lock */
    uint32_t my_nodeid;
    uint32_t cardtype;
    uint32_t my_ip; /* host byte order; the lead node of manager messages */
    uint32_t rack;
    uint32_t slot;
    uint32_t inst;
    uint32_t issu_id;
    uint32_t instcmd_nodeid;
    treetimer_tree_t *timer_tree;
    treetimer_leaf_t *fsm_timer_leaf; /* the state timer, type 2 */
    uint32_t sdr_info_received;
    uint32_t sdr_id;
    char *sdr_name;
    uint32_t *node_inv_id; /* at least node_inv_cnt entries, ids unique */
    uint32_t *node_inv_ip; /* address of each node_inv_id entry */
    uint32_t node_inv_cnt;
    uint32_t node_inv_received; /* the inventory manager's node list has come */
    /* Nodes the inventory manager reported down and not up since (at most
     * INSTMGR_NODE_DOWN_MAX kept): known down while package distribution
     * may still count their agents until their silence is long enough. */
    uint32_t node_down_id[INSTMGR_NODE_DOWN_MAX];
    uint32_t node_down_cnt;
    uint32_t all_agents_known;
    struct processmgr_handle *pm_hdl;
    struct invmgr_handle *invmgr_hdl;
    uint32_t invmgr_connected;
    struct issudir_handle *issudir_hdl;
    uint32_t issudir_connected;
    uint32_t issu_role_known;
    struct issul_handle *issul_hdl;
    struct tolv_instmgr_handle *tolv_instmgr_hdl;
    uint32_t tolv_instmgr_connected;
    instcm_tmpl fsm_op_tmpl;         /* label 1 "instmgr_fsm_operation" */
    instcm_tmpl show_command_tmpl;   /* label 2 "instmgr_show_command" */
    instcm_tmpl check_n_set_op_tmpl; /* label 3 "instmgr_check_n_set_op" */
    instcm_tmpl unset_op_tmpl;       /* label 4 "instmgr_unset_op" */
    instcm_evt tolv_instmgr_online;
    instcm_evt invmgr_online;
    instcm_evt issudir_online;
    instmgr_fsm_instance_t fsm; /* the machine; its user context is &gl.fctx */
    uint32_t op_in_progress;
    uint32_t sync_op;
    uint32_t chkpt_file_exist;
    uint32_t chkpt_read_done;
    uint32_t operation_id; /* the running operation's id, kept here only */
    struct instmgr_fsm_operation *fctx;
    wirec_instmgr_abort abort_rec;
    uint32_t resume_count;
    uint32_t resume_state;
    uint32_t issu_op;
    uint32_t issu_role; /* 1 PRIMARY, 2 SECONDARY, 3 TERTIARY; 0 unknown */
    instmgr_query_yesno_cb_t query_yesno_cb;
    uint32_t query_yesno_default;
    wirec_inst_sw_profile_sdr_ext sdr_sw_profile;
    wirec_inst_sw_profile_sdr_ext sdr_committed_sw_profile;
    struct instmgr_client_handle *show_instcmd_hdl;
    uint32_t act_comm_swp_equal;
    uint32_t progress_pct;
    uint32_t progress_stage;
    uint32_t exit_status; /* the main loop ends when it becomes non-zero */
    uint32_t post_op_self_test_requested;
    uint32_t send_sw_change;
    inst_pkg_fmt_info_t pkg_fmt_info;
    char op_start_time[15]; /* "%Y%m%d%H%M%S" */
    plat_arch_info arch_info;
    uint32_t tolv_restart_in_su;
    reactor_t *service_reactor; /* written by the service thread */
    pthread_t service_thread;
    uint32_t fsm_state;
    uint32_t is_reload;
    char *disk_precheck_text;
    char *req_status_text[INSTMGR_REQ_STATUS_TEXTS];
    char *cur_subop_text;
    uint32_t no_optim_add;
    uint64_t reserved[8];
} instmgr_gl_t;

extern instmgr_gl_t gl;

/* 1 when the platform is centralised and this node is not a route processor
 * with a data path. */
extern int32_t centralized_platform;
/* Period of the service timer: 5 s. */
extern struct timespec instmgr_service_timer_ts;
/* Last console error kept while no command client is attached (heap text or
 * NULL); the management agent's actions answer with it. */
extern char *con_output;
#define INSTMGR_OP_REQ_DATA_LEN 4096
extern char gl_op_req_data[INSTMGR_OP_REQ_DATA_LEN];
extern int32_t xml_reload_sdr;
extern int32_t xml_install_add;
extern int32_t instmgr_fsm_timer_running;

/* The attached command client and the offline console buffer are used under
 * this lock (a plain mutex; never held across a call into the reactor). */
extern pthread_mutex_t instmgr_instcmd_lock;

/* gl.sdr_sw_profile and gl.sdr_committed_sw_profile are replaced (on the
 * reactor thread) and read by the data-manager views (on their thread) under
 * this lock. */
extern pthread_mutex_t instmgr_sw_profile_lock;

/* Console lines kept, in arrival order, while no command client can take
 * them; each entry is a heap copy. Under instmgr_instcmd_lock. */
#define INSTMGR_OFFLINE_BUF_MAX 200
typedef struct instmgr_offline_buf {
    char *lines[INSTMGR_OFFLINE_BUF_MAX];
    uint32_t count;
} instmgr_offline_buf_t;
extern instmgr_offline_buf_t instmgr_offline_buf;

/* The daemon's log line: a trace point on gl.ringlog_hdl, then the install
 * log, errno kept. */
#define INSTMGR_LOG(...) instcomm_log_with_trace(gl.ringlog_hdl, 0, RINGLOG_LEVEL_INFO, __VA_ARGS__)

#ifdef __cplusplus
}
#endif
#endif
