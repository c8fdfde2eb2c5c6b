/* The daemon's side of the command client: the gate of operation starts,
 * the release of a client, yes/no and password questions, going to the
 * background, the command-client shows answered by the administration plane
 * and the user abort.
 *
 * Threads: the server callbacks, the gate, the answers and the starts of the
 * shows run on the service thread; the questions, the show replies and
 * time-outs on the reactor thread. gl.instcmd_hdl, gl.show_instcmd_hdl, the
 * pending question (gl.query_yesno_cb, gl.query_yesno_default) and con_output
 * are read, used, replaced and destroyed under instmgr_instcmd_lock; a handle
 * leaves gl before it is destroyed. The lock is never held across a call
 * into libevtctx (whose callbacks take it) nor across a continuation. */
#ifndef SWD_INSTMGR_INSTCMD_H
#define SWD_INSTMGR_INSTCMD_H

#include "core/instmgr_gl.h"
#include "instcm.h"
#include "instmgr_server.h"
#include "tolv_instmgr.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct wirec_serv_packs;

/* Continuation of a password question: the password (NULL when the client
 * answered with an error). The text is wiped when the continuation returns. */
typedef void (*instmgr_password_cb_t)(const char *password);

/* ---- client ---- */
/* One console message; the server library's result (0 sent). */
int instmgr_console_send(instmgr_client_handle_t *conn, const char *text);
uint64_t instmgr_release_cli(instmgr_client_handle_t *conn, uint32_t respawn);
void instmgr_release_cli_on_error(instmgr_client_handle_t *conn, const char *text, uint32_t respawn);
uint64_t instmgr_server_start(void);
/* Going active has dealt with what an earlier instance left: the starts and
 * returning clients held until then go on. */
void instmgr_note_leftovers_done(void);
/* The end of an operation announced a reload or reboot of the system: no
 * operation starts until it has happened ("a system reload is in progress"). */
void instmgr_note_reload_announced(void);

/* ---- questions ---- */
void instmgr_fsm_query_yesno(const char *question, uint32_t default_yes, instmgr_query_yesno_cb_t cb);
void instmgr_fsm_get_password(const char *prompt, uint64_t ctx);
void instmgr_fsm_ready_go_background(void);

/* ---- shows for the command client ---- */
/* The data of a show context (template 2) behind its header. */
typedef struct instmgr_show_cxt {
    instcm_cxt cxt;
    uint32_t all;
    instmgr_client_handle_t *client;
    void *edm_req;
    uint32_t dest; /* 1 command client, 0 data-manager show */
} instmgr_show_cxt;

uint64_t instmgr_show_install_repository(instmgr_client_handle_t *conn, uint32_t all);
void instmgr_show_install_inactive(instmgr_client_handle_t *conn);
int32_t instmgr_show_install_repository_req(instcm_cxt *cxt, instcm_evt *evt);
int32_t instmgr_show_install_inactive_req(instcm_cxt *cxt, instcm_evt *evt);
void instmgr_show_install_repository_reply(instcm_cxt *cxt, const wirec_tolv_sdr_get_repo_inv_reply *reply);
void instmgr_show_install_inactive_reply(instcm_cxt *cxt, const wirec_tolv_sdr_get_show_inactive_reply *reply);
void instmgr_filter_show_inactive_pkgs(char ***names, uint32_t *count, const struct wirec_serv_packs *sp_list);
void instmgr_invalidate_add_ids(char **names, uint32_t count);

/* ---- user abort ---- */
uint64_t instmgr_fsm_abort_current_operation(instmgr_client_handle_t *conn,
                                             const wirec_instcmd_install_operation_start *req);

/* ---- owned by the daemon's other parts ---- */
uint32_t instmgr_is_show_allowed(const char *show);
/* Request callback that sends the ISSU-director command of the operation. */
int32_t instmgr_fsm_evt_issudir_cmd_req(instcm_cxt *cxt, instcm_evt *evt);

#ifdef __cplusplus
}

namespace swd
{
/* instmgr_instcmd_lock as a C++ lockable. */
struct InstcmdMutex {
    void lock() { pthread_mutex_lock(&instmgr_instcmd_lock); }
    void unlock() { pthread_mutex_unlock(&instmgr_instcmd_lock); }
};
inline InstcmdMutex instcmd_mutex;

/* Who may take the console back with a respawned start. A client released
 * to the background was given a token in its release: a start that shows it
 * attaches (once), one that shows another is refused. The token's digest is
 * kept in the install database with the operation's id, so that a daemon
 * that takes the operation over (restarted, or after a failover) attaches
 * the copy that shows it too (once per daemon). A start without a
 * token (a client whose connection was lost, or `swctl respawn` by hand)
 * attaches to the running operation when its user started it (any user when
 * the daemon took the operation over and knows none), replacing the client
 * attached; once the operation ended it takes the lines kept for the client
 * the operation lost, only when it is that client (its user and process), or
 * any client when the operation was taken over and had not gone to the
 * background (whose end is its copy's), and only once. */
void instcmd_note_starter(instmgr_client_handle_t *conn);
/* This daemon took over an operation of an earlier instance: its client is
 * not known; the token digest kept for that operation is taken, and an
 * operation that had gone to the background stays there. */
void instcmd_note_taken_over();
/* The attached client of the running operation went without a release. */
void instcmd_note_client_lost();
bool instcmd_may_reattach(instmgr_client_handle_t *conn, const char *token, bool op_running, bool lines_kept);
/* Keeps the client that started operation `op_id` (its user and process) in
 * the install database and pushes it to the other route processors; on the
 * reactor, once the operation has its id. */
void instcmd_keep_starter(uint32_t op_id);
/* Whether the client that comes back (with `token`, or none) is the one of
 * operation `op_id`, which has ended: the copy that shows the token its
 * release to the background gave, else the process that started it. Known
 * from the install database, so on any route processor's daemon. */
bool instcmd_is_ended_ops_client(instmgr_client_handle_t *conn, const char *token, uint32_t op_id);
/* Pushes the token's digest that the last release to the background kept,
 * when it has not gone yet; on the reactor, without the command-client lock. */
void instcmd_push_reattach_digest();

/* Called by the pre-start abort once it has shown its text to the attached
 * client. When an entry point run by the operation-start callback on this
 * thread ends its start so, the callback's refusal only releases the client:
 * the text is not shown twice. */
void instcmd_note_start_text_shown();
} // namespace swd
#endif
#endif
