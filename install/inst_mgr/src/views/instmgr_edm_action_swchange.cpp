// The SDR action server's workers of the software change: activate and
// deactivate (by package, by operation id, by keyword), the ISSU v2 paths and
// update. As in instmgr_edm_action_server.cpp, a path becomes the command
// line's argument vector, and its control-flag word option and keyword words.
#include "views/instmgr_edm_action.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_gl.h"
#include "platform.h"
#include "swd/format.hpp"

#include <cstdlib>

using swd::edm_action::Answer;
using swd::edm_action::append;
using swd::edm_action::done;
using swd::edm_action::entry_of;
using swd::edm_action::first_key_is;
using swd::edm_action::k_decode_failed;
using swd::edm_action::Start;
using Args = std::vector<std::string>;

namespace
{

// Shared by the activate workers, through warm_marker, and by update, so a failed marker reads the
// same to the user on both roads.
constexpr const char *k_warm_failed = "ERROR! Failed to create warm_activate.txt";
// The "%d" is filled in with the ISSU operation's id by the pass-through step, so a replacement
// text must keep exactly that one conversion. The v2 worker passes its own wording, without the
// "ERROR!" prefix.
constexpr const char *k_issu_busy =
    "ERROR! Could not start this install operation. ISSU operation %d is in progress.\n";
// Answer for an activation that arrives while an ISSU runs and this instance's role is not 1.
constexpr const char *k_non_primary =
    "ERROR! Could not start this install operation from this VM. Please  execute command from primary VM\n";
// Takes the worker's name and then a number, in that order. It is used both as a member of Start
// and directly as a log format in the v2 worker, so a change to its conversions must suit both.
constexpr const char *k_activate_failed_line = "ERROR: %s failed to start install activate FSM:%d\n";
// Holds one "%s" for the failure's description; the two activate workers share it.
constexpr const char *k_activate_failure =
    "ERROR! Install activate Operation failed with:%s\n Please retry the operation";
// Used twice by update, as the program that is run and as the first word of the logged line, so
// the log cannot name a different program.
constexpr const char *k_install = "/pkg/bin/install";

// Reads a word of the global state that other threads may change. Each call is a fresh read, so
// two calls in a row may return different values.
uint32_t load(const uint32_t &v)
{
    // Acquire order means that whatever a thread wrote before a release store of this word is
    // visible here once the new value is seen.
    return __atomic_load_n(&v, __ATOMIC_ACQUIRE);
}

// Option word, trailing words, log line and warm check of a control flag
// (activate by package or id).
struct FlagRow {
    // The search key. The first row with an equal flag is used, so each flag should appear once.
    uint32_t flag;
    // Always placed right after "pkg" or "id" and before the items, also when it is "0x0", which
    // keeps the items at a fixed index.
    const char *option;
    // Words that go after the last item, in the order given; empty for flags that the option word
    // alone expresses.
    Args trailing;
    // Null means that the flag is not logged, so callers test it before printing.
    const char *logged;
    // True asks the caller to check for platform support and, if it is there, to make the warm
    // marker before the activation starts.
    bool warm;
};

// Maps a control flag to its row by a linear search. The result refers to static data, so callers
// may hold the reference for as long as they like. A flag without a row, such as the keyword flag,
// gets the neutral row.
const FlagRow &activate_flag(uint32_t flag)
{
    // Built once, on the first call. RELOAD and RELOAD_FORCE share the option "0x10000000" and
    // differ only in the trailing "force"; the warm rows carry no option of their own and differ
    // from the plain rows by the warm column.
    static const FlagRow rows[] = {
        {INSTCMD_CTRL_ISSU, "0x40020000", {}, nullptr, false},
        {INSTCMD_CTRL_ISSU_LOAD, "0x48020000", {}, nullptr, false},
        {INSTCMD_CTRL_PROC_RESTART, "0x20000000", {}, nullptr, false},
        {INSTCMD_CTRL_RELOAD, "0x10000000", {}, nullptr, false},
        {INSTCMD_CTRL_RELOAD_FORCE, "0x10000000", {"force"}, "The flag is INSTCMD_CTRL_RELOAD_FORCE \n", false},
        {INSTCMD_CTRL_REPLACE, "0x0", {"replace"}, nullptr, false},
        {INSTCMD_CTRL_REPLACE_FORCE, "0x0", {"force", "replace"}, "The flag is INSTCMD_CTRL_REPLACE_FORCE \n", false},
        {INSTCMD_CTRL_FORCE, "0x0", {"force"}, "The flag is INSTCMD_CTRL_FORCE\n", false},
        {INSTCMD_CTRL_WARM, "0x0", {}, "The flag is INSTCMD_CTRL_WARM\n", true},
        {INSTCMD_CTRL_WARM_FORCE, "0x0", {"force"}, "The flag is INSTCMD_CTRL_WARM_FORCE\n", true},
        {INSTCMD_CTRL_WARM_REPLACE, "0x0", {"replace"}, "The flag is INSTCMD_CTRL_WARM_REPLACE\n", true},
        {INSTCMD_CTRL_WARM_REPLACE_FORCE,
         "0x0",
         {"force", "replace"},
         "The flag is INSTCMD_CTRL_WARM_REPLACE_FORCE\n",
         true},
    };
    // The fallback: option "0x0", no trailing words, no log line and no warm check, which is a
    // plain activation. It also serves flags that are not in the table.
    static const FlagRow other{INSTCMD_CTRL_NONE, "0x0", {}, nullptr, false};
    for (const FlagRow &r : rows)
        if (r.flag == flag)
            return r;
    return other;
}

// The option word of both deactivate workers. It returns string literals, so the pointer stays
// valid. Deactivation has no trailing words, which is why a plain switch is enough where
// activation needs a row.
const char *deactivate_option(uint32_t flag)
{
    switch (flag) {
    case INSTCMD_CTRL_ISSU:
        return "0x40020000";
    case INSTCMD_CTRL_ISSU_LOAD:
        return "0x48020000";
    case INSTCMD_CTRL_RELOAD:
        return "0x10000000";
    // Covers the no-flag and keyword paths as well as any value without a case of its own.
    default:
        return "0x0";
    }
}

// The warm marker of a warm form whose check said supported; false with the
// answer set when the marker could not be made.
bool warm_marker(Answer &a)
{
    // Zero is success. The caller must have found warm support first; this helper does not check
    // it.
    if (instmgr_edm_action_warm_marker() == 0)
        return true;
    INSTMGR_LOG("Failed to create warm_activate.txt");
    // Setting the answer here lets callers simply return done(req, a) on false.
    a.log = k_warm_failed;
    return false;
}

} // namespace

extern "C" {

// ---- deactivate ----

uint64_t instmgr_edm_action_install_deactivate_operation_exec(regtree_edm_req_t *req, const regtree_edm_keys_t *keys,
                                                              uint32_t flag)
{
    const char *worker = __func__;
    Answer a;
    // Decoding comes first in every mode, so an unreadable key is reported before a keyword is
    // considered or the ISSU state is read.
    std::optional<Args> items = swd::edm_action::items(
        worker, keys,
        {"ERROR! Install dectivate commmand requires atleast one package as input.Syntax:install deactivate package1 "
         "package2 ....\n",
         "ERROR! Install deactivate commmand requires atleast one package as input.Syntax: install deactivate "
         "package1 package2 ....\n",
         "regtree_string_decode failed"},
        a);
    if (!items)
        return done(req, a);
    // Keywords that arrive as the first key, each with its complete vector. "issu" and "issuabort"
    // are beginnings of other words in the table, so the rows depend on whole-word comparison and
    // not on their order.
    static const struct {
        const char *word;
        Args args;
    } keywords[] = {
        {"issurun", {"install", "deactivate", "issu", "0x44000000"}},
        {"issucleanup", {"install", "deactivate", "issu", "0x42000000"}},
        {"issuabort", {"install", "deactivate", "issu", "0x41000000"}},
        {"issuabortcleanup", {"install", "deactivate", "issu", "0x43000000"}},
        {"issu", {"install", "deactivate", "pkg", "0x40020000"}},
        {"issuload", {"install", "deactivate", "pkg", "0x48020000"}},
    };
    // Stays empty until a keyword matches. Since no row has an empty vector, emptiness afterwards
    // safely means that the keys are package names.
    Args args;
    for (const auto &k : keywords)
        if (first_key_is(keys, k.word)) {
            // The row's vector is taken as it is. The decoded items are left out, because the
            // first of them is the keyword itself.
            args = k.args;
            break;
        }
    if (args.empty()) {
        // Package mode: the flag picks the option and all items follow. Package a under the reload
        // flag gives "install deactivate pkg 0x10000000 a".
        args = {"install", "deactivate", "pkg", deactivate_option(flag)};
        append(args, *items);
    }
    // A running ISSU takes the command on every instance.
    if (load(gl.issu_op) != 0)
        return done(req, swd::edm_action::issu_pass_through(req, args, worker, k_issu_busy));
    Start s{worker, entry_of("deactivate"), "ERROR: %s failed to start install deactivate FSM:%d\n",
            "ERROR! Install Deactivate Operation failed with: %s\n Please retry the operation"};
    // Set by all deactivations by package or id and by the activations in the same way; start()
    // has to see it, so it comes before the call.
    s.reload_sdr = 1;
    return done(req, swd::edm_action::start(req, args, s));
}

// Deactivation by operation id. There is no keyword table, so every key counts as an id and the
// flag alone chooses the option: ids 3 and 4 under the reload flag give "install deactivate id
// 0x10000000 3 4".
uint64_t instmgr_edm_action_install_deactivate_id_operation_exec(regtree_edm_req_t *req, const regtree_edm_keys_t *keys,
                                                                 uint32_t flag)
{
    const char *worker = __func__;
    Answer a;
    std::optional<Args> items = swd::edm_action::items(
        worker, keys,
        {"ERROR! install deactivate commmand requires atleast one valid operation number to deactivate packages "
         ".Syntax: install prepare id id1 id2 ....\n",
         "ERROR! install deactivate commmand requires atleast one valid operation number to deactivate package. "
         "Syntax: install deactivate id id1 id2 ....\n",
         k_decode_failed},
        a);
    if (!items)
        return done(req, a);
    Args args{"install", "deactivate", "id", deactivate_option(flag)};
    append(args, *items);
    Start s{worker, entry_of("deactivate"), "ERROR: %s failed to start install deactivate FSM:%d\n",
            "ERROR! Install deactivate Operation failed with: %s\n Please retry the operation"};
    s.reload_sdr = 1;
    return done(req, swd::edm_action::start(req, args, s));
}

// The vector is fixed, so the keys parameter is left unnamed and the number of keys does not
// matter.
uint64_t instmgr_edm_action_install_deactivate_superseded_operation(regtree_edm_req_t *req, const regtree_edm_keys_t *)
{
    INSTMGR_LOG("Inside function %s\n", __func__);
    Start s{__func__, entry_of("deactivate"), "ERROR: %s failed to start install deactivate  FSM:%d\n",
            "ERROR! Install Deactivate Operation failed with: %s\n Please retry the operation"};
    // Replaces the default text for the case that another operation is running. The "%d" takes
    // that operation's id and must be kept.
    s.in_progress = "ERROR! Could not start this install operation.  Install operation %d is still in progress\n";
    return done(req, swd::edm_action::start(req, {"install", "deactivate", "superseded"}, s));
}

// ---- activate ----

uint64_t instmgr_edm_action_install_activate_operation_exec(regtree_edm_req_t *req, const regtree_edm_keys_t *keys,
                                                            uint32_t flag)
{
    // One text serves both error cases of the decoding step below.
    constexpr const char *syntax = "ERROR! Install activate commmand requires atleast one package as input.Syntax: "
                                   "install activate package1 package2 ....\n";
    const char *worker = __func__;
    Answer a;
    // Keywords arrive as ordinary keys, so at least one item is needed in keyword mode too.
    std::optional<Args> items = swd::edm_action::items(worker, keys, {syntax, syntax, k_decode_failed}, a);
    if (!items)
        return done(req, a);
    // warm: 0 not a warm form, 1 the marker only when supported, 2 refused
    // when unsupported.
    static const struct {
        // Compared with the first key only. "warm" and "activate" are beginnings of other rows, so
        // the match has to cover the whole word.
        const char *word;
        Args args;
        // A row with a value other than 0 must also have a logged text, since that is printed
        // without a null test.
        int warm;
        const char *logged;
        // Needed in rows with warm 2, whose text becomes the answer; the other rows leave it null
        // because it is never read for them.
        const char *refusal;
    } keywords[] = {
        {"activate", {"install", "activate"}, 0, nullptr, nullptr},
        {"force", {"install", "activate", "force"}, 0, nullptr, nullptr},
        {"warm", {"install", "activate"}, 1, "INSTCMD_KEYWORD_WARM_STR\n", nullptr},
        {"warm-force",
         {"install", "activate", "warm", "force"},
         2,
         "INSTCMD_KEYWORD_WARM_FORCE_STR\n",
         "ERROR! 'install activate warm force' not supported on this platform"},
        {"warm-replace",
         {"install", "activate", "warm", "replace"},
         2,
         "INSTCMD_KEYWORD_WARM_REPLACE_STR\n",
         "ERROR! 'install activate warm replace' not supported on this platform"},
        {"warm-force-replace",
         {"install", "activate", "warm", "force", "replace"},
         2,
         "INSTCMD_KEYWORD_WARM_FORCE_REPLACE_STR\n",
         "ERROR! 'install activate warm force replace' not supported on this platform"},
        {"activate-reload", {"install", "activate", "0x10000000"}, 0, nullptr, nullptr},
        {"activate-reload-force", {"install", "activate", "0x10000000", "force"}, 0, nullptr, nullptr},
        {"issurun", {"install", "activate", "issu", "0x44000000"}, 0, nullptr, nullptr},
        {"issucleanup", {"install", "activate", "issu", "0x42000000"}, 0, nullptr, nullptr},
        {"issuabort", {"install", "activate", "issu", "0x41000000"}, 0, nullptr, nullptr},
        {"issuabortcleanup", {"install", "activate", "issu", "0x43000000"}, 0, nullptr, nullptr},
        {"issu", {"install", "activate", "issu", "0x40020000"}, 0, nullptr, nullptr},
        {"issuload", {"install", "activate", "issu", "0x48020000"}, 0, nullptr, nullptr},
        {"reload", {"install", "activate", "", "0x10000000"}, 0, nullptr, nullptr},
        {"proc-restart", {"install", "activate", "", "0x20000000"}, 0, nullptr, nullptr},
    };
    // Empty means that no keyword has matched yet. Every row's vector has at least two words, so a
    // match always leaves it non-empty.
    Args args;
    // The keyword table is tried before the flag is looked at, and a match makes the flag
    // irrelevant.
    for (const auto &k : keywords) {
        if (!first_key_is(keys, k.word))
            continue;
        // Copies the row, because the table is static and shared by all requests, and leaves the
        // decoded keys out.
        args = k.args;
        if (k.warm != 0) {
            INSTMGR_LOG("%s", k.logged);
            // Asked once and kept, so that the refusal and the marker below are decided on the
            // same answer.
            const bool supported = check_if_warm_supported_in_cli() != 0;
            // On a platform without warm support "warm-force" is refused here, while "warm" goes
            // on as a plain "install activate" with no marker.
            if (!supported && k.warm == 2) {
                a.log = k.refusal;
                return done(req, a);
            }
            // The marker is made only with support present, and before the start, so that it
            // already exists when the activation runs. If it cannot be made, the answer is already
            // set and nothing is started.
            if (supported && !warm_marker(a))
                return done(req, a);
        }
        break;
    }
    // Package mode: the first key matched no keyword, so all keys are package names and the flag
    // supplies the options.
    if (args.empty()) {
        const FlagRow &row = activate_flag(flag);
        args = {"install", "activate", "pkg", row.option};
        append(args, *items);
        // The trailing words must follow the packages. Packages a and b under the
        // replace-and-force flag give "install activate pkg 0x0 a b force replace".
        append(args, row.trailing);
        if (row.logged != nullptr)
            INSTMGR_LOG("%s", row.logged);
        // In package mode an unsupported warm form is not refused: the
        // activation starts without the marker.
        if (row.warm && check_if_warm_supported_in_cli() != 0 && !warm_marker(a))
            return done(req, a);
    }
    // No ISSU is running, so this is an ordinary start. With one running, the command goes to that
    // ISSU if this instance has role 1, and is refused otherwise.
    if (load(gl.issu_op) == 0) {
        Start s{worker, entry_of("activate"), k_activate_failed_line, k_activate_failure};
        s.reload_sdr = 1;
        // Only activation by package or keyword sets this; the by-id worker leaves it at its
        // default.
        s.log_con_output = true;
        return done(req, swd::edm_action::start(req, args, s));
    }
    // The role matters only while an ISSU runs, so it is read after the operation word was found
    // to be non-zero.
    if (load(gl.issu_role) == 1)
        return done(req, swd::edm_action::issu_pass_through(req, args, worker, k_issu_busy));
    INSTMGR_LOG("Error: %s Install action command received in non-primary VM", worker);
    a.log = k_non_primary;
    return done(req, a);
}

// Activation by operation id. It uses the same flag table as package mode but has no keywords, so
// the vector is always "install activate id", the option, the ids and then the trailing words.
uint64_t instmgr_edm_action_install_activate_id_operation_exec(regtree_edm_req_t *req, const regtree_edm_keys_t *keys,
                                                               uint32_t flag)
{
    const char *worker = __func__;
    Answer a;
    std::optional<Args> items = swd::edm_action::items(
        worker, keys,
        {"ERROR! install activate commmand requires atleast one valid operation id to activate packages .Syntax: "
         "install activate id id1 id2 ....\n",
         "ERROR! install activate commmand requires atleast one valid operation number to activate package. Syntax: "
         "install activate id id1 id2 ....\n",
         k_decode_failed},
        a);
    if (!items)
        return done(req, a);
    const FlagRow &row = activate_flag(flag);
    if (row.logged != nullptr)
        INSTMGR_LOG("%s", row.logged);
    // An unsupported platform skips the marker and goes on, as in package mode; only a marker that
    // fails to be made stops the request.
    if (row.warm && check_if_warm_supported_in_cli() != 0 && !warm_marker(a))
        return done(req, a);
    Args args{"install", "activate", "id", row.option};
    append(args, *items);
    // Id 8 under the reload-and-force flag gives "install activate id 0x10000000 8 force".
    append(args, row.trailing);
    Start s{worker, entry_of("activate"), k_activate_failed_line, k_activate_failure};
    s.reload_sdr = 1;
    return done(req, swd::edm_action::start(req, args, s));
}

// Serves the four v2 paths, which accept an option number, package names and operation ids as
// separate groups of keys. It does not use start() but carries out the steps itself: busy checks,
// timeout, the call of the entry point and the reply with a predicted id.
uint64_t instmgr_edm_action_install_exec_v2(regtree_edm_req_t *req, const regtree_edm_keys_t *keys, uint32_t flag,
                                            uint32_t activate)
{
    const char *worker = __func__;
    Answer a;
    // Remains 0 when the first key is absent, which means no automatic clean.
    uint32_t option = 0;
    // This key is a binary number and not encoded text, so it is read directly and kept out of the
    // string parsing below.
    if (swd::edm_action::key_present(keys, 0))
        option = *static_cast<const uint32_t *>(keys->key[0]);
    // The parser fills these arrays with strings from the heap, which this function owns. All
    // slots start as null.
    char *pkgs[INSTMGR_EDM_ACTION_MAX_TOKENS] = {};
    char *ids[INSTMGR_EDM_ACTION_MAX_TOKENS] = {};
    uint32_t pkg_cnt = 0, id_cnt = 0;
    // Frees the strings on every return path. It holds references to the counts, so it sees what
    // the parser stored later and not the zeros present when it was created.
    struct Release {
        char **p, **i;
        uint32_t &pc, &ic;
        ~Release()
        {
            for (uint32_t k = 0; k < pc; ++k)
                std::free(p[k]);
            for (uint32_t k = 0; k < ic; ++k)
                std::free(i[k]);
        }
    } release{pkgs, ids, pkg_cnt, id_cnt};
    // Packages are parsed from index 1 and ids from index 11. Index 0, the option, belongs to
    // neither group.
    uint32_t rc = instmgr_edm_action_parse_tgen_items(pkgs, INSTMGR_EDM_ACTION_MAX_TOKENS, &pkg_cnt, 1, 11, keys);
    if (rc == 0)
        rc = instmgr_edm_action_parse_tgen_items(ids, INSTMGR_EDM_ACTION_MAX_TOKENS, &id_cnt, 11, 21, keys);
    // Tested before the general failure below, because this case has a text that tells the user
    // the limit.
    if (rc == INSTMGR_EDM_ACTION_TOO_MANY) {
        INSTMGR_LOG("The user has specified more than %u package names or operation ids\n",
                    INSTMGR_EDM_ACTION_MAX_TOKENS);
        a.log = swd::format("This install operation is not valid.  Specify at most %u package names or operation "
                            "ids\n",
                            INSTMGR_EDM_ACTION_MAX_TOKENS);
        return done(req, a);
    }
    // Any other parse failure ends the request before a vector is built; strings parsed up to then
    // are freed by release.
    if (rc != 0) {
        INSTMGR_LOG("Error occured parsing the tgen arguments which are used to construct the CLI");
        return done(req, a);
    }
    // The vector has one place for "pkg" or "id" and so cannot hold both kinds. After this check
    // at most one of the two copy loops below does any work.
    if (pkg_cnt > 0 && id_cnt > 0) {
        INSTMGR_LOG("The user has specified both, packages and operation id's which is not supported");
        a.log = "This install operation is not valid.  Specify either package names or operation ids, not both";
        return done(req, a);
    }
    // Only the exact value 1 counts; every other number is treated like 0.
    const bool auto_clean = option == 1;
    // Two choices give four options: the flag selects the load or the plain ISSU pair, and
    // auto_clean selects within the pair. The load flag with option 1 gives "0x48020000", and the
    // plain one with option 0 gives "0x40000000".
    const char *opt = flag == INSTCMD_CTRL_ISSU_LOAD ? (auto_clean ? "0x48020000" : "0x48000000")
                                                     : (auto_clean ? "0x40020000" : "0x40000000");
    // With neither packages nor ids the third word is "issu" and nothing follows the option.
    // Packages a and b, option 1 and the plain ISSU flag give "install activate pkg 0x40020000 a
    // b".
    Args args{"install", activate == 1 ? "activate" : "deactivate",
              pkg_cnt > 0  ? "pkg"
              : id_cnt > 0 ? "id"
                           : "issu",
              opt};
    // Each string is copied into the vector, so args does not depend on the arrays that release
    // frees.
    for (uint32_t k = 0; k < pkg_cnt; ++k)
        args.emplace_back(pkgs[k]);
    for (uint32_t k = 0; k < id_cnt; ++k)
        args.emplace_back(ids[k]);
    if (load(gl.issu_op) != 0) {
        // The role is checked before the pass-through, as in the activate worker, because only the
        // instance with role 1 may take a command for a running ISSU.
        if (load(gl.issu_role) != 1) {
            INSTMGR_LOG("Error: %s Install action command received in non-primary VM", worker);
            a.log = "Could not start this install operation from this VM. Please  execute command from primary VM\n";
            return done(req, a);
        }
        return done(
            req, swd::edm_action::issu_pass_through(req, args, worker,
                                                    "Could not start this install operation. ISSU operation %d is in "
                                                    "progress.\n"));
    }
    // With no ISSU running, another install operation may still hold things up; the user then gets
    // its id in this worker's own wording.
    if (std::optional<std::string> busy = swd::edm_action::in_progress_text(
            "Could not start this install operation. Install operation %d is still in progress\n")) {
        a.log = *busy;
        return done(req, a);
    }
    // The request's timeout is restarted before the start, because the call below runs inside this
    // request. If that fails, the operation is not started.
    if (uint32_t trc = regtree_restart_timeout_edm(req, swd::edm_action::k_start_limit_s); trc != 0) {
        INSTMGR_LOG("%s: Failed to increase RegTree EDM timeout, rc = %d\n", worker, static_cast<int>(trc));
        return done(req, a);
    }
    INSTMGR_LOG("%s: Increased RegTree EDM timeout to %d seconds\n", worker,
                static_cast<int>(swd::edm_action::k_start_limit_s));
    // A named object, since the entry point gets a pointer into it and it has to live until that
    // call returns.
    swd::edm_action::StartRecord rec(req, args);
    char err[512] = {};
    // The setting has to surround the call: it is 1 when the operation starts and goes back to 0
    // so that a later start does not inherit it.
    instmgr_fsm_op_set_start_reload_sdr(1);
    uint64_t erc = entry_of("activate")(&rec.rec, err, sizeof err);
    // Cleared before the result is examined, so the failure return below cannot leave it set.
    instmgr_fsm_op_set_start_reload_sdr(0);
    if (erc != 0) {
        INSTMGR_LOG(k_activate_failed_line, worker, 0);
        a.log = "Install activate Operation failed\n";
        return done(req, a);
    }
    // The id is predicted, not waited for: the operation takes the next id
    // once the plane grants its lock.
    uint32_t last = 0;
    // If the last id is 41, the answer carries "42". If the id cannot be read, the operation has
    // been started all the same, so the reply goes out without an id instead of reporting a
    // failure.
    if (swd::edm_action::last_operation_id(worker, &last) == 0) {
        INSTMGR_LOG("oper_id + 1 = %d\n", static_cast<int>(last));
        a.op_id = std::to_string(last + 1);
    } else {
        INSTMGR_LOG("Error occured when attempting to get the current operation id");
    }
    // Uses reply() in place of done() because this worker has its own text for an answer that
    // cannot be encoded.
    return swd::edm_action::reply(req, a, "Failed to encode the parcel\n");
}

// ---- update ----

uint64_t instmgr_edm_action_install_update_operation_exec(regtree_edm_req_t *req, const regtree_edm_keys_t *keys,
                                                          uint32_t flag)
{
    const char *worker = __func__;
    INSTMGR_LOG("Inside function %s\n", worker);
    Answer a;
    // Catches a request with no keys at all; keys that are present but yield nothing are caught
    // after decoding.
    if (swd::edm_action::key_count(keys) == 0) {
        a.log = "ERROR! Install update commmand requires atleast one input to add.Syntax: install update source "
                "<dir>\n";
        return done(req, a);
    }
    Args items;
    // Set by the decoding helper and tested in the loop condition, which tells a key that cannot
    // be decoded from one that is merely absent. An absent or empty key is skipped and the loop
    // goes on.
    bool failed = false;
    // A key that does not decode ends the joining; the items so far are used.
    for (uint32_t i = 0; i < REGTREE_EDM_MAX_KEYS && !failed; ++i)
        if (std::optional<std::string> t = swd::edm_action::decoded_key(keys, i, &failed); t && !t->empty())
            items.push_back(std::move(*t));
    // Reached when the keys were all empty, or when decoding failed before the first usable one.
    if (items.empty()) {
        a.log = "ERROR! Install update commmand requires atleast one input to add Syntax: install update source "
                "<dir>\n";
        return done(req, a);
    }
    // The update command's own table. Its words go after the items, and "replace" stands before
    // "force" here, whereas activation puts "force" first.
    static const struct {
        uint32_t flag;
        Args words;
        // Doubles as the warm mark: a row with a text goes through the warm check below. Giving a
        // text to a row that is not warm would therefore create the marker for it.
        const char *logged;
    } rows[] = {
        {INSTCMD_CTRL_FORCE, {"force"}, nullptr},
        {INSTCMD_CTRL_REPLACE, {"replace"}, nullptr},
        {INSTCMD_CTRL_REPLACE_FORCE, {"replace", "force"}, nullptr},
        {INSTCMD_CTRL_REPLACE_COMMIT, {"replace", "commit"}, nullptr},
        {INSTCMD_CTRL_REPLACE_COMMIT_FORCE, {"replace", "commit", "force"}, nullptr},
        {INSTCMD_CTRL_WARM, {}, "The flag is INSTCMD_CTRL_WARM\n"},
        {INSTCMD_CTRL_WARM_FORCE, {"force"}, "The flag is INSTCMD_CTRL_WARM_FORCE\n"},
        {INSTCMD_CTRL_WARM_REPLACE, {"replace"}, "The flag is INSTCMD_CTRL_WARM_REPLACE\n"},
        {INSTCMD_CTRL_WARM_REPLACE_FORCE, {"replace", "force"}, "The flag is INSTCMD_CTRL_WARM_REPLACE_FORCE\n"},
    };
    // The install command's words: never one shell line, so that no decoded
    // key is read by a shell.
    Args words{"source"};
    // The items follow "source" directly, so the first key stands where the command's syntax has
    // the directory.
    append(words, items);
    // A flag without a row, such as that of the plain update path, adds no words and needs no
    // marker.
    for (const auto &r : rows) {
        if (r.flag != flag)
            continue;
        append(words, r.words);
        if (r.logged != nullptr) {
            INSTMGR_LOG("%s", r.logged);
            // Without platform support the marker is skipped and the update goes on with the row's
            // other words. With support, a marker that cannot be made ends the request before the
            // command is run.
            if (check_if_warm_supported_in_cli() != 0 && instmgr_edm_action_warm_marker() != 0) {
                INSTMGR_LOG("Failed to create warm_activate.txt");
                a.log = k_warm_failed;
                return done(req, a);
            }
        }
        break;
    }
    // These two words close the command for every flag. Key "/dir" under the replace-and-commit
    // flag gives "source /dir replace commit noprompt aux".
    words.emplace_back("noprompt");
    words.emplace_back("aux");
    // This joined line exists only for the log. The program is run with the separate words, so a
    // space inside an item does not split it there, although the log cannot show the difference.
    std::string line = k_install;
    for (const std::string &w : words)
        line += " " + w;
    INSTMGR_LOG("The cmd is %s\n", line.c_str());
    // Checked just before the command is run, so the user hears about a running operation in this
    // answer and not only through the detached command.
    if (std::optional<std::string> busy = swd::edm_action::in_progress_text()) {
        INSTMGR_LOG("Another Install operation is in progress in Zorv");
        a.log = *busy;
        return done(req, a);
    }
    // A non-zero result means that the command could not be launched, so no id is predicted and
    // the user is asked to retry.
    if (swd::edm_action::run_detached(k_install, words) != 0) {
        INSTMGR_LOG("Install script execution failed\n");
        a.log = "ERROR! Install script execution failed. Please retry the operation";
        return done(req, a);
    }
    // The install command reaches the daemon later by the command line's
    // road; its operation is predicted to take the next id.
    uint32_t last = 0;
    // A last id of 17 is answered as "18". If the id cannot be read, the answer has none, but it
    // is still sent as a success because the command was launched.
    if (swd::edm_action::last_operation_id(worker, &last) == 0) {
        INSTMGR_LOG("operation_id = %d\n", static_cast<int>(last));
        a.op_id = std::to_string(last + 1);
    }
    return done(req, a);
}

// ---- per-path entries: one worker and one control flag each ----

#define INSTMGR_ACTION_ENTRY_V2(entry, flag, activate)                                                                 \
    uint64_t entry(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)                                             \
    {                                                                                                                  \
        return instmgr_edm_action_install_exec_v2(req, keys, flag, activate);                                          \
    }

// Short names for the workers, so that each entry line shows path, worker and flag at a glance.
#define DEACT instmgr_edm_action_install_deactivate_operation_exec
#define DEACT_ID instmgr_edm_action_install_deactivate_id_operation_exec
#define ACT instmgr_edm_action_install_activate_operation_exec
#define ACT_ID instmgr_edm_action_install_activate_id_operation_exec
// Update has one worker for all its paths; there is no by-id form.
#define UPD instmgr_edm_action_install_update_operation_exec

// One exported function for each path. The keyword paths use the same workers as the package
// paths: their flag has no row or case of its own, so the first key decides, and a key that is no
// keyword is taken as a package with option "0x0". The v2 entries pass a second number, 1 for
// activate and 0 for deactivate.
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_deactivate_operation, DEACT, INSTCMD_CTRL_NONE)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_deactivate_reload_operation, DEACT, INSTCMD_CTRL_RELOAD)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_deactivate_issu_operation, DEACT, INSTCMD_CTRL_ISSU)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_deactivate_issuload_operation, DEACT, INSTCMD_CTRL_ISSU_LOAD)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_deactivate_keyword_operation, DEACT, INSTCMD_CTRL_KEYWORD)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_deactivate_id_operation, DEACT_ID, INSTCMD_CTRL_NONE)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_deactivate_reload_id_operation, DEACT_ID, INSTCMD_CTRL_RELOAD)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_deactivate_issu_id_operation, DEACT_ID, INSTCMD_CTRL_ISSU)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_deactivate_issuload_id_operation, DEACT_ID, INSTCMD_CTRL_ISSU_LOAD)

INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_activate_operation, ACT, INSTCMD_CTRL_NONE)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_activate_keyword_operation, ACT, INSTCMD_CTRL_KEYWORD)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_activate_force_operation, ACT, INSTCMD_CTRL_FORCE)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_activate_proc_restart_operation, ACT, INSTCMD_CTRL_PROC_RESTART)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_activate_reload_operation, ACT, INSTCMD_CTRL_RELOAD)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_activate_reload_force_operation, ACT, INSTCMD_CTRL_RELOAD_FORCE)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_activate_replace_operation, ACT, INSTCMD_CTRL_REPLACE)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_activate_replace_force_operation, ACT, INSTCMD_CTRL_REPLACE_FORCE)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_activate_warm_operation, ACT, INSTCMD_CTRL_WARM)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_activate_warm_force_operation, ACT, INSTCMD_CTRL_WARM_FORCE)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_activate_warm_replace_operation, ACT, INSTCMD_CTRL_WARM_REPLACE)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_activate_warm_replace_force_operation, ACT,
                     INSTCMD_CTRL_WARM_REPLACE_FORCE)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_activate_issu_operation, ACT, INSTCMD_CTRL_ISSU)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_activate_issuload_operation, ACT, INSTCMD_CTRL_ISSU_LOAD)

INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_activate_id_operation, ACT_ID, INSTCMD_CTRL_NONE)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_activate_force_id_operation, ACT_ID, INSTCMD_CTRL_FORCE)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_activate_proc_restart_id_operation, ACT_ID, INSTCMD_CTRL_PROC_RESTART)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_activate_reload_id_operation, ACT_ID, INSTCMD_CTRL_RELOAD)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_activate_reload_force_id_operation, ACT_ID, INSTCMD_CTRL_RELOAD_FORCE)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_activate_replace_id_operation, ACT_ID, INSTCMD_CTRL_REPLACE)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_activate_replace_force_id_operation, ACT_ID, INSTCMD_CTRL_REPLACE_FORCE)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_activate_warm_id_operation, ACT_ID, INSTCMD_CTRL_WARM)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_activate_warm_force_id_operation, ACT_ID, INSTCMD_CTRL_WARM_FORCE)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_activate_warm_replace_id_operation, ACT_ID, INSTCMD_CTRL_WARM_REPLACE)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_activate_warm_replace_force_id_operation, ACT_ID,
                     INSTCMD_CTRL_WARM_REPLACE_FORCE)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_activate_issu_id_operation, ACT_ID, INSTCMD_CTRL_ISSU)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_activate_issuload_id_operation, ACT_ID, INSTCMD_CTRL_ISSU_LOAD)

INSTMGR_ACTION_ENTRY_V2(instmgr_edm_action_install_activate_issuv2_operation, INSTCMD_CTRL_ISSU, 1)
INSTMGR_ACTION_ENTRY_V2(instmgr_edm_action_install_activate_issuloadv2_operation, INSTCMD_CTRL_ISSU_LOAD, 1)
INSTMGR_ACTION_ENTRY_V2(instmgr_edm_action_install_deactivate_issuv2_operation, INSTCMD_CTRL_ISSU, 0)
INSTMGR_ACTION_ENTRY_V2(instmgr_edm_action_install_deactivate_issuloadv2_operation, INSTCMD_CTRL_ISSU_LOAD, 0)

INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_update_operation, UPD, INSTCMD_CTRL_NONE)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_update_force_operation, UPD, INSTCMD_CTRL_FORCE)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_update_replace_operation, UPD, INSTCMD_CTRL_REPLACE)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_update_replace_force_operation, UPD, INSTCMD_CTRL_REPLACE_FORCE)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_update_replace_commit_operation, UPD, INSTCMD_CTRL_REPLACE_COMMIT)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_update_replace_commit_force_operation, UPD,
                     INSTCMD_CTRL_REPLACE_COMMIT_FORCE)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_update_warm_operation, UPD, INSTCMD_CTRL_WARM)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_update_warm_force_operation, UPD, INSTCMD_CTRL_WARM_FORCE)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_update_warm_replace_operation, UPD, INSTCMD_CTRL_WARM_REPLACE)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_update_warm_replace_force_operation, UPD,
                     INSTCMD_CTRL_WARM_REPLACE_FORCE)

} // extern "C"
