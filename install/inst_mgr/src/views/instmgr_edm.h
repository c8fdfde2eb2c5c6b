/* The daemon's data managers on the system database: the four server threads
 * (the SDR's views and actions, the administration plane's views and actions),
 * their registered functions, the show fan-out to the node agents, and the
 * small functions the views share.
 *
 * Each server's connect callback and handlers run on that server's thread;
 * the fan-out's completion, answers and timer run on the reactor thread. */
#ifndef SWD_INSTMGR_EDM_H
#define SWD_INSTMGR_EDM_H

#include "core/instmgr_req_status.h"
#include "event_manager.h"
#include "instmgr_edm_tgen.h"
#include "instmsg_wire.h"
#include "operschema_records.h"
#include "pkgdist_ctrl_send.h"
#include "regtree.h"
#include "treetimer.h"

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- servers ---- */
extern event_manager_t *instmgr_edm_evm;
extern event_manager_t *instmgr_edm_action_evm;
extern event_manager_t *instmgr_edm_tolv_oper_evm;
extern event_manager_t *instmgr_edm_tolv_action_evm;
extern regtree_conn_t *instmgr_edm_connid;
extern regtree_conn_t *instmgr_edm_action_connid;
extern regtree_conn_t *instmgr_edm_tolv_oper_connid;
extern regtree_conn_t *instmgr_edm_tolv_action_connid;
/* Set to 1 once the SDR oper server found the database library. */
extern uint32_t instmgr_edm_regtree_lib_present;

int instmgr_edm_regtree_connect(void);
int instmgr_edm_action_regtree_connect(void);
int instmgr_edm_tolv_oper_regtree_connect(void);
int instmgr_edm_tolv_action_regtree_connect(void);

uint32_t instmgr_edm_get_shim(regtree_edm_req_t *req, void *ctx, const char *path, regtree_value_t *value,
                              uint32_t *count, void **list);
uint32_t instmgr_edm_list_shim(regtree_edm_req_t *req, void *ctx, const char *path, regtree_value_t *value,
                               uint32_t *count, void **list);
uint32_t instmgr_edm_datalist_shim(regtree_edm_req_t *req, void *ctx, const char *path, regtree_value_t *value,
                                   uint32_t *count, void **list);
uint32_t instmgr_edm_action_get_shim(regtree_edm_req_t *req, void *ctx, const char *path, regtree_value_t *value,
                                     uint32_t *count, void **list);
uint32_t instmgr_edm_action_list_shim(regtree_edm_req_t *req, void *ctx, const char *path, regtree_value_t *value,
                                      uint32_t *count, void **list);
uint32_t instmgr_edm_tolv_oper_get_shim(regtree_edm_req_t *req, void *ctx, const char *path, regtree_value_t *value,
                                        uint32_t *count, void **list);
uint32_t instmgr_edm_tolv_oper_list_shim(regtree_edm_req_t *req, void *ctx, const char *path, regtree_value_t *value,
                                         uint32_t *count, void **list);
uint32_t instmgr_edm_tolv_oper_datalist_shim(regtree_edm_req_t *req, void *ctx, const char *path,
                                             regtree_value_t *value, uint32_t *count, void **list);
uint32_t instmgr_edm_tolv_action_get_shim(regtree_edm_req_t *req, void *ctx, const char *path, regtree_value_t *value,
                                          uint32_t *count, void **list);
uint32_t instmgr_edm_tolv_action_list_shim(regtree_edm_req_t *req, void *ctx, const char *path, regtree_value_t *value,
                                           uint32_t *count, void **list);

/* What a server's shim answers for a handler's result: server 0 SDR oper,
 * 1 SDR action, 2 plane oper, 3 plane action; op REGTREE_EDM_OP_. */
uint32_t instmgr_edm_shim_result(int server, uint32_t op, uint64_t result);

/* ---- small functions the views share ---- */
/* Key i of a read's path: a string key as it arrives (string-encoded), NULL
 * when the path did not give it; a number key's value, 0 when not given. */
const char *instmgr_edm_string_key(const regtree_edm_keys_t *keys, uint32_t i);
uint32_t instmgr_edm_number_key(const regtree_edm_keys_t *keys, uint32_t i);
/* The decoded text of string key i in *text (free()) and its length in *len
 * (when not NULL): 0, or the failure (REGTREE_INVALID_ARG for a key not
 * given), logged "regtree_string_decode failed, rc(%d): %s", *text NULL. */
uint32_t instmgr_edm_decode_string_key(const regtree_edm_keys_t *keys, uint32_t i, char **text, uint32_t *len);
/* In place: every '_' becomes '/' and every '/' becomes '_'. */
void instmgr_edm_swap_path_separators(char *text);
void instmgr_get_action_from_log(FILE *log, char *action);
int instmgr_edm_skipped_pkgs_text(FILE *log);
void instmgr_get_label_info(char *buf, int32_t size);
uint32_t instmgr_edm_get_last_op_id(uint32_t *op_id);
/* The requester's user name (a new text, free()), or NULL. */
char *instmgr_edm_action_get_user_name(const regtree_edm_req_t *req);
/* Encodes the record into a get's answer (kind 7): 0, or the encoder's code
 * after logging it with `fail_fmt` (code, its text). */
uint64_t instmgr_edm_set_parcel(regtree_edm_req_t *req, const void *rec, const parcel_descriptor *desc,
                                const char *fail_fmt);
/* Name, Version (when the name has one) and Release of a package name into
 * *p, each logged behind `prefix`; 0 when the name does not split (logged)
 * or a copy fails. */
int instmgr_edm_split_pkg_name(const char *name, instmgr_pkg_ *p, const char *prefix);
void instmgr_edm_free_yang_log(instmgr_show_inst_log_td *rec);
void instmgr_edm_free_pkg_array(uint32_t count, instmgr_pkg_ *array);
void instmgr_edm_free_pkg_list(uint32_t count, package_list *list, instmgr_pkg_ *array);
void instmgr_edm_free_nested_pkg_list(package_list *rec);
void instmgr_edm_free_superseded_info(uint32_t count, package_info_sup *entries);
void instmgr_edm_free_yang_prepare(instmgr_yang_show_install_prepare *rec, package_list *list, instmgr_pkg_ *array);
void instmgr_edm_free_prepare(instmgr_show_install_prepare *rec);

/* ---- show fan-out to the node agents ---- */
#define INSTMGR_SH_CTX_MAX 10
#define INSTMGR_SH_TIMEOUT_S 30

typedef struct instmgr_sh_node_resp {
    struct instmgr_sh_node_resp *next;
    uint32_t sort_key;
    uint32_t node_id;
    char *error_msg;
    char *location;
    char *node_type;
    char *boot_partition_name;
    uint32_t num_of_pkg;
    char *packages;
} instmgr_sh_node_resp;

typedef struct instmgr_sh_cmd_ctx_entry {
    regtree_edm_req_t *get_req;
    regtree_edm_req_t *datalist_req;
    uint32_t tx_id;
    uint32_t agent_sent_cnt;
    uint32_t resp_cnt;
    treetimer_leaf_t *timer_leaf;
    uint32_t *node_ids;
    uint16_t msg_type;
    uint16_t num_nodes;
    instmgr_sh_node_resp *node_resp;
    char *req_location;
} instmgr_sh_cmd_ctx_entry;

extern instmgr_sh_cmd_ctx_entry gl_sh_cmd_ctx[INSTMGR_SH_CTX_MAX];
/* Guards gl_sh_cmd_ctx and the transaction counter. */
extern pthread_mutex_t instmgr_sh_cmd_ctx_lock;
/* The last transaction id given (0 at start; 0 is never given). */
extern uint32_t instmgr_sh_tx_counter;
/* The location of the last one-node view, taken over by the fan-out start. */
extern char *node_name;

uint64_t instmgr_sh_cmd_ctx_init(void);
uint32_t instmgr_sh_cmd_ctx_get_free(void);
void instmgr_sh_cmd_ctx_release(uint32_t index);
int instmgr_sh_cmd_ctx_valid(uint32_t index);
void instmgr_sh_cmd_ctx_clear(uint32_t index);
uint64_t instmgr_sh_show_start_timer(uint32_t index);
uint64_t install_show_active(regtree_edm_req_t *req, uint32_t type);
uint64_t install_show_committed(regtree_edm_req_t *req, uint32_t type);
uint64_t install_show_superseded(regtree_edm_req_t *req, uint32_t type);
void install_instcmd_sent(uint64_t status, void *context, pkgdist_node_status *nodes, uint32_t count);
void install_sh_active_resp_rcvd(wirec_instmsg_agt_msg *msg, uint32_t sender_ip, void *ctx);
void install_sh_superseded_resp_rcvd(wirec_instmsg_agt_msg *msg, uint32_t sender_ip, void *ctx);
void instmgr_show_timer(treetimer_leaf_t *leaf, void *ctx);
uint64_t install_sh_active_resp_send_cli(uint32_t index);
uint32_t instmgr_is_show_allowed(const char *view);

/* ---- node answers (under instmgr_sh_cmd_ctx_lock) ---- */
uint32_t instmgr_sh_card_sort_key(const char *location, const char *card_type);
uint64_t instmgr_create_active_resp_str(const wirec_instmsg_agt_msg *msg, uint32_t index);
uint64_t instmgr_create_superseded_resp_str(const wirec_instmsg_agt_msg *msg, uint32_t index);
void instmgr_fill_unrcvd_response(uint32_t index);
/* A node answer naming each node of the SDR's inventory that the request did
 * not reach (reported down, or its agent not reachable). */
void instmgr_fill_unreached_nodes(uint32_t index);
void instmgr_sh_node_resp_free(instmgr_sh_node_resp *resp);
int32_t instmgr_prepare_sh_cmd_output_lines_active(uint32_t index, instmgr_tolv_show_inst_act_row **rows);
int32_t instmgr_prepare_sh_cmd_output_lines_committed(uint32_t index, instmgr_tolv_show_inst_commit_row **rows);
int32_t instmgr_prepare_sh_cmd_output_lines_superseded(uint32_t index, instmgr_show_inst_sup_row **rows);
int32_t instmgr_prepare_yang_sh_cmd_output_lines_active(uint32_t index, instmgr_pkg_ **rows);
int32_t instmgr_yang_prepare_sh_cmd_output_lines_superseded(uint32_t index, instmgr_show_inst_superseded_row **rows);
void free_tolv_show_inst_active(instmgr_tolv_show_inst_act_row *rows, uint32_t index);
void free_tolv_show_inst_committed(instmgr_tolv_show_inst_commit_row *rows, uint32_t index);
void free_show_inst_superseded(instmgr_show_inst_sup_row *rows, uint32_t index);
void free_yang_show_inst_superseded(instmgr_show_inst_superseded_row *rows, uint32_t index);
void free_yang_per_node_data(instmgr_pkg_ *rows, uint32_t index);

/* ---- request view ---- */
/* The ISSU director's last text, under gl_req_status_mutex with the
 * request-status text (instmgr_req_status.h). */
extern char gl_req_issu_status[INSTMGR_REQ_STATUS_LEN];

/* ---- operation log views ---- */
/* One operation's log: "detail" keeps every line without its level
 * character, any other kind the summary; a missing log gives the text that
 * says so. 0 with a new text (free()), or 1. */
int instmgr_edm_get_log_by_id(uint32_t id, const char *kind, char **text);
/* One operation's structured log record (released with
 * instmgr_edm_free_yang_log): 0, or the failure. */
uint64_t instmgr_edm_get_log_by_id_yang(uint32_t id, const char *kind, instmgr_show_inst_log_td *rec);

/* ---- the administration plane's views ---- */
/* 1 while an install operation runs on the SDR or in the administration
 * plane (asked through adminexec), else 0. */
uint32_t is_operation_in_progress(void);
/* 1 for the numbers that ask for the structured answer: 2, 3 and 64. */
uint32_t instmgr_edm_is_yang_request(uint32_t value);
/* 1 when the location names a route processor ("RP" or "RSC"). */
uint32_t instmgr_edm_is_rp_location(const char *location);
/* The structured package lists of the plane's answers, built with the
 * parser "admin_yang_edm_data_parse" of swtasks.py: 0, or 1 after freeing
 * what was built. `form` is the read's number (3 the summary: the first
 * route processor only; 64 superseded packages). */
uint64_t instmgr_update_yang_response(instmgr_pkg_ **rows, const char *text, uint32_t count);
void instmgr_yang_inactive_clean(instmgr_pkg_ *rows, uint32_t count);
int32_t instmgr_edm_admin_yang_inactive_get_resp(const char *text, package_list *list, regtree_edm_req_t *req);
int32_t instmgr_edm_admin_yang_commit_get_resp(const instmgr_tolv_show_inst_act_row *rows, uint32_t *count,
                                               show_inst_all_nodes **out, uint32_t form, regtree_edm_req_t *req);
void instmgr_yang_act_sum_mem_clean(show_inst_all_nodes *rows, uint32_t count);

/* ---- version view ---- */
extern char version_info[32];
extern char irouter[1284];
uint32_t get_version(char *buf);
uint32_t get_build_details(char *builder, char *date, char *host, char *workspace);
void instmgr_edm_get_hw_info(char *a, char *b);
void instmgr_edm_get_uptime(long *years, long *weeks, long *days, long *hours, long *minutes);
void instmgr_edm_strip_newline(char *text);

#ifdef __cplusplus
}

#include <string>
namespace swd
{
/* Runs "/pkg/bin/swtasks.py <sub> <path> [more]" (the path one quoted word,
 * `more` as given) and reads its whole answer: false when it fails; `out`
 * without its trailing line ends. */
bool edm_swtasks(const char *sub, const std::string &path, const std::string &more, std::string &out);

/* The data list a view answers with: records encoded one at a time and
 * added under a name (kind 7); freed unless taken. A failure is logged and
 * its code returned: the creation's and the add's lines name `caller`, an
 * encoding's is `encode_fail` (with the code and its text; NULL: not
 * logged). */
class EdmDatalist
{
  public:
    explicit EdmDatalist(const char *caller) : caller_(caller) {}
    ~EdmDatalist();
    EdmDatalist(const EdmDatalist &) = delete;
    EdmDatalist &operator=(const EdmDatalist &) = delete;
    uint32_t create();
    uint32_t add(const char *name, const void *rec, const parcel_descriptor *desc, const char *encode_fail);
    /* The list, now the caller's (the request's answer). */
    regtree_edm_datalist_t *take();

  private:
    const char *caller_;
    regtree_edm_datalist_t *list_ = nullptr;
};
} // namespace swd
#endif
#endif
