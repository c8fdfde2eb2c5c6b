/* The operations the daemon runs, one row each: the command word, the action
 * code, the entry that begins it from the command's words, the first step
 * that START hands it to, and the word the lock's request data names it by.
 * The parts that used to switch on the action code look the row up here.
 * Beside them, the abort handlers of the operations' states by abort id.
 *
 * Each operation puts its rows here at start-up (instmgr_<op>_register, in
 * its folder, called by instmgr_register_all): the table names no operation,
 * and the operations call the generic parts that read it. Without its row an
 * operation is unknown: its command word is refused, START aborts it. */
#ifndef SWD_INSTMGR_OP_KINDS_H
#define SWD_INSTMGR_OP_KINDS_H

#include "instmgr_fsm_op.h"
#include "swctl_wire.h"
#include "tolv_instmgr.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct instmgr_args_rules;

typedef uint64_t (*instmgr_op_entry_t)(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len);
/* START's part of one operation: the first step's input copied from what the
 * user asked and its start event posted (the post's result in *post_rc);
 * false when the operation must be aborted instead. */
typedef bool (*instmgr_op_first_step_t)(instmgr_fsm_operation *op, int32_t *post_rc);
/* The operation's start banner in the operation log, once the lock is held. */
typedef void (*instmgr_op_banner_t)(const instmgr_fsm_operation *op);
/* The plane's prepare-clean answer while the operation is the current one. */
typedef void (*instmgr_op_prep_clean_reply_t)(const wirec_tolv_sdr_install_prepare_clean_reply *reply, uint32_t flags,
                                              uint32_t error, void *context);

typedef struct instmgr_op_kind {
    uint32_t action;          /* INSTMGR_ACT_* */
    const char *word;         /* the command's second word; NULL: begun through another command */
    const char *action_word;  /* "install <action_word>" of the lock's request data */
    instmgr_op_entry_t entry; /* NULL with word NULL */
    const char *entry_note;   /* written on standard error when the entry fails, or NULL */
    const char *entry_failed; /* logged when the entry fails ("%s": the command handler) */
    instmgr_op_first_step_t first_step;
    /* The word rules of an operation that takes packages by words, or NULL. */
    const struct instmgr_args_rules *args;
    instmgr_op_banner_t banner;
    /* NULL: the answer is unexpected during this operation. */
    instmgr_op_prep_clean_reply_t prep_clean_reply;
} instmgr_op_kind;

/* What undoes an operation's work when it aborts: the id a state puts in the
 * abort record (gl.abort_rec.func, saved in the checkpoint) before work that
 * would have to be undone picks the handler ABORT runs; 0 is the default
 * ending. The ids are the checkpoint's: keep their numbers. */
enum instmgr_abort_id {
    INSTMGR_ABORT_DEFAULT = 0,
    INSTMGR_ABORT_PREP_LOCAL = 1,
    INSTMGR_ABORT_PREP_VM = 2,
    INSTMGR_ABORT_PREP_CLEAN = 3,
    INSTMGR_ABORT_SWC_POST_PONR = 4,
    INSTMGR_ABORT_ADD = 5,
    INSTMGR_ABORT_PREP_ISSU = 6,
    INSTMGR_ABORT_SWC_LOCAL = 7,
    INSTMGR_ABORT_CROSS_VM_PREP_CLEAN = 9,
    INSTMGR_ABORT_EXTRACT_PRE_CHECK = 10,
    INSTMGR_ABORT_EXTRACT_START = 11,
    INSTMGR_ABORT_EXTRACT_DISTRIB = 12,
    INSTMGR_ABORT_SU_ACTIVATE = 13,
    INSTMGR_ABORT_CRVM_ACT_DEACT = 15,
    INSTMGR_ABORT_COMMIT = 17,
};

typedef uint64_t (*instmgr_abort_handler_t)(void);
typedef struct instmgr_abort_kind {
    uint32_t id;                  /* enum instmgr_abort_id */
    instmgr_abort_handler_t run;  /* the handler */
    instmgr_abort_handler_t then; /* run after it, or NULL */
} instmgr_abort_kind;

/* The row of abort id `id`, or NULL for 0 and for an id without a handler. */
const instmgr_abort_kind *instmgr_abort_kind_of(uint32_t id);
/* Sets the handler of abort id `id` (and what runs after it, or NULL). */
void instmgr_abort_kind_register(uint32_t id, instmgr_abort_handler_t run, instmgr_abort_handler_t then);

/* The rows in the order they were put, the first instmgr_op_kind_count. */
extern instmgr_op_kind instmgr_op_kinds[];
extern uint32_t instmgr_op_kind_count;

/* The row of `action`, or NULL. */
const instmgr_op_kind *instmgr_op_kind_of(uint32_t action);
/* Puts a copy of `row`, in place of a row of the same action. The command
 * words are looked up in the order the rows were put. */
void instmgr_op_kind_register(const instmgr_op_kind *row);

/* Each operation's rows put in the tables, in its folder. */
void instmgr_add_register(void);
void instmgr_remove_register(void);
void instmgr_prepare_register(void);
void instmgr_activate_register(void);
void instmgr_deactivate_register(void);
void instmgr_verify_register(void);
void instmgr_commit_register(void);
void instmgr_extract_register(void);
void instmgr_prepare_clean_register(void);

/* The word rules, each in its operation's folder. */
extern const struct instmgr_args_rules instmgr_prepare_args;
extern const struct instmgr_args_rules instmgr_activate_args;
extern const struct instmgr_args_rules instmgr_deactivate_args;
extern const struct instmgr_args_rules instmgr_remove_args;
extern const struct instmgr_args_rules instmgr_extract_args;

/* The start banners: the common one (the command and the package list) and
 * those of the operations that write their own. */
void instmgr_op_start_banner(const instmgr_fsm_operation *op);
void instmgr_add_banner(const instmgr_fsm_operation *op);
void instmgr_commit_banner(const instmgr_fsm_operation *op);
void instmgr_prepare_clean_banner(const instmgr_fsm_operation *op);

/* The prepare-clean answer during an activate (only an ISSU's). */
void instmgr_act_prep_clean_reply(const wirec_tolv_sdr_install_prepare_clean_reply *reply, uint32_t flags,
                                  uint32_t error, void *context);

/* The first steps, each in its operation's folder. */
bool instmgr_add_first_step(instmgr_fsm_operation *op, int32_t *post_rc);
bool instmgr_prepare_first_step(instmgr_fsm_operation *op, int32_t *post_rc);
bool instmgr_activate_first_step(instmgr_fsm_operation *op, int32_t *post_rc);
bool instmgr_commit_first_step(instmgr_fsm_operation *op, int32_t *post_rc);
bool instmgr_remove_first_step(instmgr_fsm_operation *op, int32_t *post_rc);
bool instmgr_prepare_clean_first_step(instmgr_fsm_operation *op, int32_t *post_rc);
bool instmgr_deactivate_first_step(instmgr_fsm_operation *op, int32_t *post_rc);
bool instmgr_verify_first_step(instmgr_fsm_operation *op, int32_t *post_rc);
bool instmgr_extract_first_step(instmgr_fsm_operation *op, int32_t *post_rc);

#ifdef __cplusplus
}

namespace swd
{
/* A copy of a string list (NULL for none); false, nothing kept, when memory
 * runs out. */
bool copy_str_list(char **src, uint32_t count, char ***out);
/* A copy of an array of 32-bit values (NULL for none); false when memory
 * runs out. */
bool copy_u32_list(const uint32_t *src, uint32_t count, uint32_t **out);
/* Logs a failed copy of START (at `line`) and answers false. */
bool first_step_copy_failed(int line);
} // namespace swd
#endif
#endif
