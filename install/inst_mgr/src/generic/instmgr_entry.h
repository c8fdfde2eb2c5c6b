/* How a typed command becomes an operation: the sequence the entry points
 * share (each operation's entry is declared in its folder's header), the
 * processing of their word vectors, the SMU list optimisation and the
 * expansion of wildcard package names against the administration plane's
 * answers.
 *
 * Threads: the entry points run on the caller's thread
 * (the service thread, or a data-manager thread); they touch the machine only
 * through the guarded poster and the request-context queue. The wildcard
 * handlers and the inactive-list request run on the reactor thread. */
#ifndef SWD_INSTMGR_ENTRY_H
#define SWD_INSTMGR_ENTRY_H

#include "install_rc.h"
#include "instcm.h"
// clang-format off
#include "pkgdist.h" /* before instcomm_sync.h, which declares its records otherwise */
#include "instcomm_sync.h"
// clang-format on
#include "core/instmgr_gl.h"
#include "swctl_wire.h"
#include "tolv_instmgr.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of the option word of prepare, activate and deactivate. */
#define INSTMGR_OPT_ISSU 0x40000000u
#define INSTMGR_OPT_PROC_RESTART 0x20000000u
#define INSTMGR_OPT_RELOAD 0x10000000u
#define INSTMGR_OPT_ISSU_LOAD 0x08000000u
#define INSTMGR_OPT_ISSU_RUN 0x04000000u
#define INSTMGR_OPT_ISSU_CLEANUP 0x02000000u
#define INSTMGR_OPT_ISSU_ABORT 0x01000000u
#define INSTMGR_OPT_AUTO_ABORT_TIMER_OFF 0x00800000u
#define INSTMGR_OPT_PRESERVE_STATE 0x00400000u
#define INSTMGR_OPT_ABORT_DISABLE 0x00200000u
#define INSTMGR_OPT_HA_REQUIRED 0x00100000u
#define INSTMGR_OPT_AUTO_ABORT_CLEANUP 0x00020000u
#define INSTMGR_OPT_NON_TIMER_ABORT_OFF 0x00010000u

/* ---- argument processing ---- */
uint64_t instmgr_fsm_cli_args_processing(wirec_instcmd_install_operation_start *req, const char *op_name,
                                         uint32_t items_optional, uint32_t mode_index, char *cmd, uint32_t cmd_len,
                                         char ***pkgs, uint32_t **pkg_repos, uint32_t *pkg_cnt, uint32_t **ids,
                                         uint32_t *id_cnt, char *err, uint32_t err_len, uint32_t *wildcard);
void instmgr_build_issu_cmd_str(uint32_t argc, char **argv, uint32_t opt, char *buf, uint32_t size);

/* ---- SMU list optimisation ---- */
uint64_t instmgr_fsm_optimize_smu_list(char ***pkgs, uint32_t **pkg_repos, uint32_t *pkg_cnt);

/* ---- wildcards and the administration plane's lists ---- */
int32_t instmgr_get_inactive_pkgs_req(instcm_cxt *cxt, instcm_evt *evt);
void instmgr_fsm_match_wild_card_against_inact_repo(const wirec_tolv_sdr_get_inactive_reply *reply, uint32_t flags,
                                                    uint32_t error, instcm_cxt *cxt);
void instmgr_fsm_match_wild_card_against_repo(const wirec_tolv_sdr_get_repo_inv_reply *reply, uint32_t flags,
                                              uint32_t error, instcm_cxt *cxt);
void instmgr_fsm_match_wild_card_against_swp(const wirec_tolv_sdr_get_sw_profile_reply *reply, uint32_t flags,
                                             uint32_t error, instcm_cxt *cxt);
uint64_t instmgr_fsm_deact_sup_all(const wirec_tolv_sdr_get_superseded_reply *reply, uint32_t flags, uint32_t error,
                                   instcm_cxt *cxt);

/* ---- names of other parts that these call ---- */
void instmgr_fsm_op_prestart_abort(char *text, uint32_t size);
void instmgr_fsm_op_end(void);
void instmgr_fsm_free_op_ctx(void);
uint64_t get_prepare_restart_type(uint32_t *prepared, uint32_t *restart_type, char *key);
uint64_t set_activate_issu_variables(uint32_t flags, uint32_t *skip_pkgs);
uint64_t set_deactivate_issu_variables(uint32_t flags, uint32_t *skip_pkgs);
uint64_t instmgr_fsm_chkpt_write(void);
void instmgr_fsm_ready_go_background(void);
void instmgr_log_internal(char level, uint32_t console, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
uint64_t instmgr_push_op_log_to_rps(instcomm_rp_sync_push_cb_t cb, void *ctx);
int32_t instmgr_fsm_evt_tolv_instmgr_get_sw_profile(instcm_cxt *cxt, instcm_evt *evt);
int32_t instmgr_fsm_evt_tolv_instmgr_ol_get_repo_inv(instcm_cxt *cxt, instcm_evt *evt);
int32_t instmgr_fsm_evt_issudir_cmd_req(instcm_cxt *cxt, instcm_evt *evt);

/* A text for the operator outside the operation log: one console message to
 * the attached command client, or, with none attached, the new con_output. */
void instmgr_console_or_con_output(const char *text);

#ifdef __cplusplus
}

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

struct instmgr_args_rules;

/* One run of the word processing of prepare, activate, deactivate, remove or
 * extract, as an operation's rules see it. */
struct instmgr_args_run {
    wirec_instcmd_install_operation_start *req;
    instmgr_fsm_operation *op;
    const instmgr_args_rules &rules;
    uint32_t argc; /* the words left once the trailing options are taken */
    char *err;     /* the user's error text, or NULL */
    uint32_t err_len;
    uint32_t opt = 0;          /* the option word, as the rules amend it */
    uint32_t opt_given = 0;    /* the option word as typed */
    uint32_t restart_type = 0; /* the restart type the option word asks for */
    std::vector<std::string> pkgs;
    std::vector<uint32_t> repos;
    std::vector<uint32_t> ids;
    uint32_t wildcard = 0;
    /* The lead took the third word (a form of the operation's own). */
    bool lead_taken = false;
    /* The words of a form without items (itemless sets it): a word past
     * them is refused. */
    uint32_t itemless_words = 0;
    instmgr_args_run(wirec_instcmd_install_operation_start *r, instmgr_fsm_operation *o, const instmgr_args_rules &ru,
                     uint32_t words, char *e, uint32_t e_len)
        : req(r), op(o), rules(ru), argc(words), err(e), err_len(e_len)
    {
    }
    /* Word i of the command, empty at or past argc. */
    std::string_view w(uint32_t i) const;
};

/* An operation's entry and word rules: what its word processing and its
 * entry do beyond the common sequence. Each operation that takes packages by
 * words has one in its folder (instmgr_<op>_entry.cpp); the operations'
 * table names it. A hook left NULL does nothing. */
struct instmgr_args_rules {
    const char *name;        /* in the log lines ("INSTALL %s operation started ...") */
    uint32_t items_optional; /* the command is whole without package items */
    uint32_t mode_index;     /* the word after which the items begin */
    bool option_word;        /* word 3 is the option number */
    const char *mode_word;   /* kept in the command text at mode_index, besides "id" */
    bool pkg_without_items;  /* "pkg" is package mode even with no item after it */
    /* Before the option word: a word 2 of its own. */
    void (*lead_word)(instmgr_args_run &run);
    /* After the restart type: the rules of the option word. */
    void (*option_rules)(instmgr_args_run &run, uint64_t &rc);
    /* A form of the command that takes no items. */
    bool (*itemless)(instmgr_args_run &run);
    /* A package item the operation refuses (the user's text set). */
    bool (*item_refused)(instmgr_args_run &run, const std::string &item);
    /* Last, when all went well. */
    void (*finish)(instmgr_args_run &run, uint64_t &rc);

    uint32_t action;          /* the action code the operation runs */
    uint32_t first_with_pkgs; /* with packages, the action that runs before it, or 0 */
    bool replace_marker;      /* pushes the replace commit marker to the other RPs first */
    bool drop_smu_bases;      /* with the new format, a base package of a listed SMU leaves the list */
    bool keep_ids;            /* the record keeps the add ids */
    /* Before the first event: true when the operation went to the plane
     * first (*rc: 0, or the failure that ends the start). */
    bool (*to_plane)(instmgr_fsm_operation *op, uint32_t wildcard, uint64_t *rc);
};

namespace swd
{
/* The source with the password of its "user:password@" part masked by '*'. */
std::string instmgr_mask_source(std::string_view source);

/* The parts every operation's entry shares (generic/instmgr_entry.cpp). */
namespace entry
{
/* Word i of the command, empty past its end. */
std::string_view word(const wirec_instcmd_install_operation_start *req, uint32_t i);
/* Refuses word i, which is not valid in its place: the user's text "ERROR:
 * Invalid argument <i>: <word>" (the first word, "install", is 0) and
 * INSTMGR_RC_SYNTAX. Defined beside the argument rules
 * (generic/instmgr_args.cpp). */
uint64_t invalid_word(const wirec_instcmd_install_operation_start *req, uint32_t i, char *err, uint32_t err_len);
bool has_user(const wirec_instcmd_install_operation_start *req);
/* The user name for the log, "unknown" (and false) when missing. */
bool user_for_log(const wirec_instcmd_install_operation_start *req, std::string &user);
/* Copies within dst's size, always terminated. */
void copy_text(char *dst, size_t size, std::string_view src);
bool file_exists(const char *abs_path);
/* Begins the operation: false when another one holds the daemon (then
 * nothing of ours exists and nothing may be ended); true with *rc set when
 * the record could not be made (the pre-start abort ends the begun start). */
bool begin(uint64_t *rc);
/* The first event, under the one-event guard; 0 or the poster's failure. */
uint64_t post_first_event();
void set_actions(instmgr_fsm_operation *op, std::initializer_list<uint32_t> actions);
/* Ends a start that failed after the record was made; answers rc. */
uint64_t fail_start(uint64_t rc, char *err, uint32_t err_len);
/* The entry of an operation that takes packages by words. */
uint64_t start_with_args(const instmgr_args_rules &rules, wirec_instcmd_install_operation_start *req, char *err,
                         uint32_t err_len);
/* The word processing under the rules (instmgr_fsm_cli_args_processing). */
uint64_t process_args(const instmgr_args_rules &rules, wirec_instcmd_install_operation_start *req, char *cmd,
                      uint32_t cmd_len, char ***pkgs, uint32_t **pkg_repos, uint32_t *pkg_cnt, uint32_t **ids,
                      uint32_t *id_cnt, char *err, uint32_t err_len, uint32_t *wildcard);
/* to_plane of prepare, activate and remove: wildcards are matched against
 * the inactive packages first. */
bool wildcards_to_inactive_list(instmgr_fsm_operation *op, uint32_t wildcard, uint64_t *rc);
} // namespace entry
} // namespace swd
#endif
#endif
