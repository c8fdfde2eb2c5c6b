/* The operation log, the operation ids and the console of the attached
 * command client.
 *
 * Each operation has a log file "<instdb>/log//install_operation_<id>.log";
 * a line is a level character ('I' information, 'D' debug, 'C' console only,
 * never written to the file), a local time stamp "%b %d %H:%M:%S", a blank
 * and the text, every inner newline followed by the level again. A record
 * always starts a line: after a text that did not end its line (a question
 * waiting for its appended answer, a text given without a line end) the line
 * end comes first, in the file and on the console. A line is written with
 * open, append, close and a flush of the node's file system, so that a
 * reload right after it still finds it.
 *
 * Console lines go to the console sink the log is given (instmgr_console.h:
 * the attached command client, or its offline buffer); any thread may log.
 *
 * Results of 64 bits: 0, INSTMGR_RC_FAILED or INSTMGR_RC_ERRNO(errno). */
#ifndef SWD_INSTMGR_LOG_H
#define SWD_INSTMGR_LOG_H

#include "core/instmgr_gl.h"
#include "instcomm_sync.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define INSTMGR_OP_ID_FILE "/var/log/install/instdb/operation_id.txt"
#define INSTMGR_OP_LOG_DIR "/var/log/install/instdb/log/"

/* One line of the current operation's log; with `console` also to the
 * command client. Nothing is written while the operation record is missing
 * or refused before it started (prestart_failed). */
void instmgr_log_internal(char level, uint32_t console, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
/* The text unchanged (no level, no stamp) at the end of the current
 * operation's log; with `console` also to the attached client. */
void instmgr_log_append_internal(uint32_t console, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* One line in the log of operation `op_id`; never to the console. */
void instmgr_log_append_line(char level, uint32_t op_id, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

/* The lines of the log only that an operation without "synchronous" wrote
 * before its end (those a synchronous client is shown), kept for its end:
 * instmgr_log_show_held gives them to the console (before an abort's final
 * line: the abort's reason), instmgr_log_close_held drops them; either ends
 * the keeping for the operation. */
void instmgr_log_show_held(void);
void instmgr_log_close_held(void);

/* Where the lines for the user go: `line` takes a log line shown on the
 * console, `text` the unchanged text of instmgr_log_append_internal. The
 * console of the command client (instmgr_console.h) gives itself. */
typedef struct instmgr_console_sink {
    void (*line)(const char *text);
    void (*text)(const char *text);
} instmgr_console_sink;
void instmgr_log_set_console(const instmgr_console_sink *sink);
/* The console starts afresh (a new operation's, its buffered lines dropped):
 * a line that the last text left open belongs to the console that is gone,
 * and the next record is not put on a line of its own after it. */
void instmgr_log_console_restart(void);

uint64_t instmgr_get_current_operation_id(uint32_t *op_id);
/* Writes the next id to the id file and pushes it to the other route
 * processors; the id is handed out only when the push was accepted. */
uint64_t instmgr_update_operation_id(uint32_t *op_id);
uint64_t instmgr_push_op_log_to_rps(instcomm_rp_sync_push_cb_t cb, void *ctx);
/* Closes the log of the last operation (the id file's) when a reload or
 * failover cut it off, writing it whole when the log never reached this route
 * processor; the lines are kept for the operation's client too. When the
 * operation had ended and only the end's last steps were cut (its final line
 * is in the log, its "Ending operation" line is not), that final line is
 * kept for the client instead and the log is ended. One of the results
 * below. */
enum {
    INSTMGR_LOG_LEFT = 0,     /* nothing to do: no operation, or its log ended */
    INSTMGR_LOG_CLOSED = 1,   /* closed as cut off (aborted, or finished when its work was done) */
    INSTMGR_LOG_END_KEPT = 2, /* the operation's own end kept for its client */
};
uint32_t instmgr_rectify_incomplete_op_logs(void);
/* 1 when the log of the last operation (the id file's) holds its final line:
 * the operation ended, whatever checkpoint is left of it. */
uint32_t instmgr_op_log_holds_final_line(void);

void instmgr_set_progress_stage(uint32_t pct, uint32_t stage);
/* type: 0 add, 1 prepare, 2 activate, 3 activate or deactivate. */
void instmgr_send_progress_update_to_edm(uint32_t type, uint32_t pct, const char *text);

#ifdef __cplusplus
}

#include <ctime>
#include <string>
#include <vector>
namespace swd
{
/* The log path of operation `op_id` under the node root. */
std::string instmgr_op_log_path(uint32_t op_id);
/* The command operation `id`'s log names on the line after its start line
 * ("install add …", "install activate …"), "" when the log holds none. */
std::string instmgr_op_logged_command(uint32_t id);
/* The name of operation `op_id`'s log inside the install database, as it is
 * pushed to the other route processors ("log/install_operation_N.log"). */
std::string instmgr_op_log_instdb_name(uint32_t op_id);
/* A file of the install database (`name` below it) pushed to the other route
 * processors. */
uint64_t push_instdb_file(const std::string &name, instcomm_rp_sync_push_cb_t cb, void *ctx);
/* instmgr_update_operation_id whose push answers `pushed` with `ctx` once the
 * other route processors took the id file or the push ended without them (a
 * push refused at once makes no answer and hands out no id). The new id is
 * also past `plane_last`, the highest id the administration plane has had
 * from this SDR (0: not told). */
uint64_t update_operation_id(uint32_t *op_id, instcomm_rp_sync_push_cb_t pushed, void *ctx, uint32_t plane_last = 0);
/* The end of operation `id` as its log holds it, in the console's form: its
 * final line ("finished successfully" or "aborted"), after the notice of the
 * nodes' reboot or reload that precedes it, and the lines after it up to
 * "Ending operation <id>". Empty when the log holds no such end (or is an
 * ISSU activation's). */
std::vector<std::string> op_log_end_lines(uint32_t id);
/* The last operation (the id file's) when its log's final lines announce a
 * reboot or reload of the nodes and its success, with the time of the
 * success line's stamp (`*written`, to the second); 0 when they do not. The
 * stamp is the line's own: the file's times change when the other route
 * processor's sync confirms or pulls it. */
uint32_t reload_announced_op(time_t *written);
/* Takes `text`, operation `id`'s log as another route processor holds it with
 * the operation's end, in place of the log here when that one was closed as
 * cut off by a daemon that took over ("aborted due to node reload/failover")
 * or holds no end, and is of the same operation (the same start line). False
 * with the reason in *why when it is not taken. */
bool take_ended_op_log(uint32_t id, const std::string &text, std::string *why);
/* The highest id of an operation log in the log directory (0 for none). */
uint32_t highest_logged_op_id();
/* Decodes a checkpoint's bytes, 0 or a decode error: WIREC_ERR_MALFORMED
 * too for a record that lacks a field every checkpoint is written with (the
 * bytes that a power loss cut between two fields decode without error). */
int32_t decode_checkpoint(struct wirec_instmgr_chkpt *c, const uint8_t *data, size_t size);
/* The operation id the checkpoint holds (0 when there is none or it does not
 * decode whole). */
uint32_t checkpointed_op_id();
/* The highest id the install database names: its logs' and its checkpoint's. */
uint32_t highest_known_op_id();
/* Rewrites the id file (and pushes it to the other route processors) when it
 * is damaged, or missing or behind the highest id the logs and the checkpoint
 * name, so that no damaged or older id file is handed on. 0 or a failure. */
uint64_t repair_operation_id_file();
/* A peer's error text as the operator reads it (inst_parse_n_dump_err_str:
 * an "E:" text becomes the error stack of `location`, `*stack` 1; any other
 * is kept, `*stack` 0), rendered whole however long the text is. */
std::string render_peer_error(const char *text, const char *location, uint32_t *stack);
} // namespace swd
#endif

#include "core/instmgr_console.h"
#endif
