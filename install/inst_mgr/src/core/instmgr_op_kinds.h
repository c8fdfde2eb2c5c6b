/* The operations the daemon runs, one row each: the command word, the action
 * code, the entry that begins it from the command's words, the first step
 * that START hands it to, and the word the lock's request data names it by.
 * The parts that used to switch on the action code look the row up here.
 * Beside them, the abort handlers of the operations' states by abort id,
 * and what the resume from the checkpoint does by resume point.
 *
 * Each operation puts its rows here at start-up (instmgr_<op>_register, in
 * its folder, called by instmgr_register_all): the table names no operation,
 * and the operations call the generic parts that read it. Without its row an
 * operation is unknown: its command word is refused, START aborts it. */
#ifndef SWD_INSTMGR_OP_KINDS_H
#define SWD_INSTMGR_OP_KINDS_H

#include "core/instmgr_fsm_op.h"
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

/* The plane's answers routed by the running operation (context: the
 * operation record). */
typedef void (*instmgr_op_sw_profile_reply_t)(const wirec_tolv_sdr_get_sw_profile_reply *reply, uint32_t flags,
                                              uint32_t error, void *context);
typedef void (*instmgr_op_repo_inv_reply_t)(const wirec_tolv_sdr_get_repo_inv_reply *reply, uint32_t flags,
                                            uint32_t error, instmgr_fsm_operation *op);
typedef void (*instmgr_op_inactive_reply_t)(instmgr_fsm_operation *op, const wirec_tolv_sdr_get_inactive_reply *reply);
/* reply: NULL when the plane's answer came without one. */
typedef bool (*instmgr_op_crvm_prepare_reply_t)(const wirec_tolv_sdr_inst_crvm_smu_prepare_reply *reply);

typedef struct instmgr_op_kind {
    uint32_t action;          /* the action code (instmgr_op_actions.h) */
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

    /* What core, the generic states and the peers ask the operation instead
     * of branching on its action code; a row that leaves a field zero or
     * NULL takes the common road. Each names the action whose row is asked. */
    /* LOCK (last action): refused while the plane's software is not
     * committed. */
    bool lock_refused_uncommitted = {};
    /* LOCK (first action, new package format, with packages): the host OS
     * packages' associated packages added to the list. */
    bool lock_adds_hostos_assoc = {};
    /* LOCK (first action, new package format): the SMU list optimised. */
    bool lock_optimises_smu_list = {};
    /* The abort record restored (current action): when the lock of a
     * restarted daemon's operation is granted again; on a resume from the
     * checkpoint. */
    void (*restore_abort_info_on_relock)(void) = {};
    void (*restore_abort_info_on_resume)(void) = {};
    /* DISK_SPACE_PRECHECK (first action) when a prepare left its checkpoint:
     * enum instmgr_after_prepare. */
    uint8_t after_prepare = {};
    /* DISK_SPACE_PRECHECK (first action) on the default SDR with packages:
     * the service packs are not downloaded first. */
    bool no_sp_fetch = {};
    /* DISK_SPACE_PRECHECK (the step's action): the plane checks the disk. */
    bool plane_disk_precheck = {};
    /* The change of the software it makes (enum instmgr_sw_change): the
     * profile request's change kind, the service-pack download's and the
     * software-change begin's flags, the success's manual-reload marker and
     * lost configuration, the unlock's flags, the ISSU sync's action. */
    uint8_t sw_change = {};
    /* The self test before the operation changes anything (current action):
     * what follows a passing test (the result of its post; NULL: no test),
     * what follows when a system operation skips it, what the kick-start of
     * the test decides (NULL: nothing), the line logged when a node failed,
     * and the cross-VM flag of the request unless the operation is SDR only. */
    int32_t (*pre_op_self_test_then)(void) = {};
    void (*pre_op_self_test_skipped)(void) = {};
    uint64_t (*self_test_kick_start)(void) = {};
    const char *self_test_failed_text = {};
    bool self_test_cross_vm_unless_sdr_only = {};
    /* The self test after the operation changed the nodes (current action),
     * with the software-changed flag. */
    bool post_op_self_test = {};
    /* DONE (current action), unless the user declined: the prepare's
     * checkpoint removed everywhere. */
    bool done_removes_prepare_chkpt = {};
    /* The resume of a system operation (current action): aborted with the
     * resume's reason and text rather than the system operation's. */
    bool system_op_resume_reason = {};
    /* A successful end sends the nodes the system status at once, as an
     * operation that changes software does, so that their views show the
     * new sets before the client is let go. */
    bool status_at_end = {};
    /* The kick-start of the cache-clean and deactivate-precheck rounds (the
     * step's action): the decision the last reply would have taken; NULL:
     * the state succeeds. */
    uint64_t (*on_kick_start)(instmgr_fsm_operation *op) = {};
    /* Steps one operation provides to the others and to the lower parts,
     * looked up as the row that sets them (swd::op_kind_call, op_kind_step):
     * the end of the software change's last round, the second step of a
     * local abort, the prepare-clean plane requests as going active, the
     * ISSU director and a resume queue them, the replace-commit markers,
     * and the replace commit that going active finishes. */
    uint64_t (*swc_end_subop)(uint32_t reset, uint32_t msg_id) = {};
    uint64_t (*local_abort_step2)(void) = {};
    int32_t (*prep_clean_request)(instcm_cxt *cxt, instcm_evt *evt) = {};
    int32_t (*cross_vm_prep_clean_request)(instcm_cxt *cxt, instcm_evt *evt) = {};
    uint64_t (*cross_vm_prep_clean2)(void) = {};
    uint64_t (*delete_replace_commit_marker)(void) = {};
    uint64_t (*delete_rep_commit_remove_marker)(void) = {};
    uint64_t (*trigger_replace_commit)(void) = {};
    /* END: frees what the operation keeps beside the record (the add's
     * source and its VRF); the record's own fields tell whether it ran. */
    void (*free_beside_record)(instmgr_fsm_operation *op) = {};
    /* Going active with no checkpoint, the log of operation `op_id` open:
     * non-zero when the operation was this row's and had done its work
     * before it was cut off (an add that recorded its packages under its add
     * id, a prepare whose prepare checkpoint stands, after which only the
     * end was left); its log is then closed as finished rather than as
     * aborted. Every row that sets it is asked; a row may also undo here
     * what an abort of its operation would have (the prepare made for an
     * activation that never began). */
    uint32_t (*cut_off_op_done)(uint32_t op_id) = {};
    /* Then, when no row found it done and its log is closed as aborted:
     * undoes what the operation's abort would have, had its checkpoint been
     * there to run it (the add's abort clean, which takes what the plane
     * deposited for it out of the repository). Non-zero when the operation
     * was this row's; every row that sets it is asked until one was. */
    uint32_t (*cut_off_op_aborted)(uint32_t op_id) = {};

    /* ---- the plane's answers that plane/ routes by the running operation ----
     * NULL or 0 (the default, which a row may leave out) leaves the answer
     * unexpected during this operation, as the reply logs. */
    /* The software profile asked for the operation's step (after a wildcard
     * match), by the step's action. */
    instmgr_op_sw_profile_reply_t sw_profile_reply = {};
    /* The repository inventory asked for the operation's step, by the step's
     * action (the answer to a wildcard match included). */
    instmgr_op_repo_inv_reply_t repo_inv_reply = {};
    /* Non-zero: the step's wildcards are matched against the inactive
     * packages' answer. */
    uint32_t inactive_wildcards = {};
    /* The inactive packages' answer otherwise, by the current action. */
    instmgr_op_inactive_reply_t inactive_reply = {};
    /* The cross-VM SMU prepare's answer by the current action: true when it
     * took the answer, false or NULL for the common ending (the prepare of the
     * plane's SMUs done, or the abort on its failure). */
    instmgr_op_crvm_prepare_reply_t crvm_prepare_reply = {};
    /* The rules of the service packs the plane found for the step
     * (INSTMGR_SP_RULES_*), by the step's action. */
    uint32_t sp_rules = {};
    /* Non-zero: a system operation of this kind is a system upgrade, whose
     * activation the plane cleans when it reconnects. */
    uint32_t su_cleanup_on_reconnect = {};
    /* The operation's name in the progress the data manager shows for an
     * activate-or-deactivate step (current action); NULL: "activate/deactivate". */
    const char *progress_word = {};
} instmgr_op_kind;

/* What an operation started after a prepare left its checkpoint may do. */
enum instmgr_after_prepare {
    INSTMGR_AFTER_PREPARE_REFUSED = 0,
    INSTMGR_AFTER_PREPARE_ALLOWED = 1,
    INSTMGR_AFTER_PREPARE_WITHOUT_PKGS = 2, /* only without packages named */
};

/* The change of the software an operation makes; the values are the
 * profile request's change kinds. */
enum instmgr_sw_change {
    INSTMGR_SW_CHANGE_NONE = 0,
    INSTMGR_SW_CHANGE_ADDS = 1,
    INSTMGR_SW_CHANGE_REMOVES = 2,
};

/* The service packs' rules of an operation (instmgr_op_kind.sp_rules). */
enum instmgr_sp_rules {
    INSTMGR_SP_RULES_NONE = 0,
    /* One SP, not lower than the highest active one; an active SP is
     * skipped; the SP's rpms take the place of its name. */
    INSTMGR_SP_RULES_BRING_IN = 1,
    /* The SPs already inactive are skipped; the rpms the system's script
     * computes are taken out. */
    INSTMGR_SP_RULES_TAKE_OUT = 2,
};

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
    INSTMGR_ABORT_REMOVE = 18,
};

typedef uint64_t (*instmgr_abort_handler_t)(void);
typedef void (*instmgr_abort_cut_off_t)(uint32_t op_id);
typedef struct instmgr_abort_kind {
    uint32_t id;                  /* enum instmgr_abort_id */
    instmgr_abort_handler_t run;  /* the handler */
    instmgr_abort_handler_t then; /* run after it, or NULL */
    /* A first spawn that finds the checkpoint of operation `op_id` cut off
     * (a system reload) while this abort was armed: what of the handler's
     * undoing cannot wait, since a first spawn never aborts the operation;
     * NULL for nothing. */
    instmgr_abort_cut_off_t cut_off;
} instmgr_abort_kind;

/* The row of abort id `id`, or NULL for 0 and for an id without a handler. */
const instmgr_abort_kind *instmgr_abort_kind_of(uint32_t id);
/* Sets the handler of abort id `id` (and what runs after it, or NULL). */
void instmgr_abort_kind_register(uint32_t id, instmgr_abort_handler_t run, instmgr_abort_handler_t then);
/* Sets what a first spawn does for abort id `id` (see cut_off above). */
void instmgr_abort_kind_cut_off_register(uint32_t id, instmgr_abort_cut_off_t cut_off);

/* What a daemon that goes active does with the resume point a state left in
 * the checkpoint (gl.resume_state): the operation resumed, aborted, or
 * cleaned up first. The operation whose states set a point registers it,
 * the common "initiate again" (instmgr_resume_again) is the start-up's; a
 * point without a handler is aborted as one that cannot resume. The points
 * are the checkpoint's: keep their numbers. */
typedef void (*instmgr_resume_handler_t)(uint32_t point);
/* The handler of resume point `point`, or NULL. */
instmgr_resume_handler_t instmgr_resume_point_of(uint32_t point);
/* Sets the handler of resume point `point` (not 0, which is no point). */
void instmgr_resume_point_register(uint32_t point, instmgr_resume_handler_t run);
/* Marks resume point `point` as one a daemon that starts afresh after a
 * reload of the whole system resumes too: its state only asks the
 * administration plane again, which answers a request it carried out before
 * the reload from its replay record. */
void instmgr_resume_point_after_reload(uint32_t point);
/* Non-zero when `point` was so marked. */
uint32_t instmgr_resume_point_resumes_after_reload(uint32_t point);

/* The rows in the order they were put, the first instmgr_op_kind_count. */
extern instmgr_op_kind instmgr_op_kinds[];
extern uint32_t instmgr_op_kind_count;

/* The row of `action`, or NULL. */
const instmgr_op_kind *instmgr_op_kind_of(uint32_t action);
/* The row of `action`, or a row of zeros: its fields' common road. */
const instmgr_op_kind *instmgr_op_kind_or_none(uint32_t action);
/* The action of the row that makes software change `change`, or 0. */
uint32_t instmgr_op_kind_action_of_change(uint8_t change);
/* The first row put whose command word is `word`, or NULL. */
const instmgr_op_kind *instmgr_op_kind_of_word(const char *word);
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

/* The common start banner (the command and the package list), for the rows
 * of the operations that write no banner of their own. An operation's own
 * word rules, banner and first step are declared in its folder's header. */
void instmgr_op_start_banner(const instmgr_fsm_operation *op);

#ifdef __cplusplus
}

#include <type_traits>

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
/* Logs that the step `name` no row provides is not registered. */
void op_kind_not_provided(const char *name);

/* Calls the step `field` of the row that provides it (the first row that
 * sets it); without one, logs that `name` is not registered and answers
 * `failed`. */
template <class R, class... A, class... P>
R op_kind_call(R (*instmgr_op_kind::*field)(A...), const char *name, std::type_identity_t<R> failed, P... args)
{
    for (uint32_t i = 0; i < instmgr_op_kind_count; ++i)
        if (R(*f)(A...) = instmgr_op_kinds[i].*field; f != nullptr)
            return f(args...);
    op_kind_not_provided(name);
    return failed;
}
/* Whether any row that provides the step `field` answers non-zero for
 * `args` (each asked in turn until one does). */
template <class... A, class... P> bool op_kind_any(uint32_t (*instmgr_op_kind::*field)(A...), P... args)
{
    for (uint32_t i = 0; i < instmgr_op_kind_count; ++i)
        if (uint32_t(*f)(A...) = instmgr_op_kinds[i].*field; f != nullptr && f(args...) != 0)
            return true;
    return false;
}
/* The step `field` of the row that provides it, or `absent`. */
template <class F> F op_kind_step(F instmgr_op_kind::*field, std::type_identity_t<F> absent)
{
    for (uint32_t i = 0; i < instmgr_op_kind_count; ++i)
        if (F f = instmgr_op_kinds[i].*field; f != nullptr)
            return f;
    return absent;
}
} // namespace swd
#endif
#endif
