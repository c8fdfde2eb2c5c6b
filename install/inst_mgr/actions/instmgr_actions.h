/* libswactions: loaded by the management agent to run install operations.
 * A command number and a text of arguments become an action path under
 * "/action/swdeployd/gl/" of the system database; reading it makes the
 * daemon start the operation and answer {OperationID, Log}. The library
 * also carries the descriptors of the daemon's operational records and
 * their registration (operschema_records.h). */
#ifndef SWD_INSTMGR_ACTIONS_H
#define SWD_INSTMGR_ACTIONS_H

#include "regtree.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define INSTMGR_ACTIONS_API __attribute__((visibility("default")))

#define INSTMGR_ACTION_ROOT "/action/swdeployd/gl/"
#define INSTMGR_ACTION_CMD_MAX 57u

/* Runs command `cmd` (0 to 57) with the text of arguments. 0 when the action
 * answered: *out is then a new copy of the operation id, or of the log text
 * when there is no id. 1 for a command above 57 (*out untouched). Otherwise
 * the system database's or the decoder's error, with *out a new empty text.
 * The caller frees *out. */
INSTMGR_ACTIONS_API uint32_t install_action_cmd(uint32_t cmd, char **out, const char *text);

/* The handlers of the command table, each reading the paths of its rows. */
INSTMGR_ACTIONS_API uint32_t install_add(regtree_conn_t *conn, char **out, const char *text);
INSTMGR_ACTIONS_API uint32_t install_prepare(regtree_conn_t *conn, char **out, const char *text, uint32_t cmd);
INSTMGR_ACTIONS_API uint32_t install_activate(regtree_conn_t *conn, char **out, const char *text, uint32_t cmd);
INSTMGR_ACTIONS_API uint32_t install_activate_prepared_pkg(regtree_conn_t *conn, char **out, const char *text,
                                                           uint32_t cmd);
INSTMGR_ACTIONS_API uint32_t install_commit(regtree_conn_t *conn, char **out, const char *text, uint32_t cmd);
INSTMGR_ACTIONS_API uint32_t install_verify(regtree_conn_t *conn, char **out, const char *text, uint32_t cmd);
INSTMGR_ACTIONS_API uint32_t install_deactivate(regtree_conn_t *conn, char **out, const char *text, uint32_t cmd);
INSTMGR_ACTIONS_API uint32_t install_remove(regtree_conn_t *conn, char **out, const char *text, uint32_t cmd);
INSTMGR_ACTIONS_API uint32_t install_update(regtree_conn_t *conn, char **out, const char *text, uint32_t cmd);
INSTMGR_ACTIONS_API uint32_t install_extract(regtree_conn_t *conn, char **out, const char *text);

#ifdef __cplusplus
}
#endif
#endif
