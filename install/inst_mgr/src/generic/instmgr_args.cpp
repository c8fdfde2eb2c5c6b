// Argument processing of the operations that take packages by words
// (prepare, activate, deactivate, remove, extract): the word vector becomes
// the record's options, the restart type, the rebuilt command text, and a
// package list (package mode) or the packages recorded under add ids (id
// mode). What differs per operation is in its rules (instmgr_args_rules,
// in its folder).
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_op_kinds.h"
#include "generic/instmgr_entry.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "instcomm_add_id.h"
#include "instcomm_pkgkind.h"
#include "swd/format.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace
{
// Turns the word vector of an install command into what the operation record needs. process_args
// drives it: trailing options are cut off the end, the rule hooks and the option word settle
// restart type and flags, and the command text is rebuilt for the log. Then either ids are
// translated to packages or package words are collected. The helpers share one instmgr_args_run,
// whose rc is set at the first refusal and makes the later item steps fall through. The lists are
// copied to heap arrays last, on success and on error alike. instmgr_fsm_cli_args_processing picks
// the rules by operation name before calling it.
constexpr const char *k_prepare_chkpt = "/var/log/install/instdb/prepare_chkpt";
constexpr uint32_t k_user_log_max = 32;

// An index at or past argc and a null entry both give an empty view, so callers compare words
// without checking bounds first. The argc passed in may be smaller than the request's own, which
// hides the trailing options already taken.
std::string_view word(const wirec_instcmd_install_operation_start *req, uint32_t i, uint32_t argc)
{
    if (i >= argc || req->argv[i] == nullptr)
        return {};
    return req->argv[i];
}

// Appends within the buffer's size.
void append(char *buf, uint32_t size, std::string_view text)
{
    size_t len = std::strlen(buf);
    if (size == 0 || len + 1 >= size)
        return;
    size_t n = std::min(text.size(), size - 1 - len);
    std::memcpy(buf + len, text.data(), n);
    buf[len + n] = '\0';
}

void set_err(char *err, uint32_t err_len, const std::string &text)
{
    if (err != nullptr && err_len > 0)
        std::snprintf(err, err_len, "%s", text.c_str());
}

bool has_wildcard(std::string_view name)
{
    return name.find_first_of("*?") != std::string_view::npos;
}

// Takes the trailing options off the end of the vector: each at most once,
// in any order ("restrict-release force optim replace noprompt" as the page
// writes them); "force", "optim" and "replace" only in the new packaging
// format.
uint32_t take_trailing_options(const wirec_instcmd_install_operation_start *req, uint32_t argc,
                               instmgr_fsm_operation *op)
{
    // In the old format "replace", "optim" and "force" start out as taken, so they never match and
    // stay in the vector as ordinary words.
    const bool new_fmt = gl.pkg_fmt_info.is_new_pkg_fmt != 0;
    bool restrict_release = false;
    struct Option {
        const char *word;
        bool taken;
        uint32_t *flag;
    } options[] = {{"noprompt", false, &op->noprompt},
                   {"replace", !new_fmt, &op->is_replace},
                   {"optim", !new_fmt, &op->optim},
                   {"force", !new_fmt, &op->force},
                   {"restrict-release", false, nullptr}};
    // Each pass looks only at the last word still counted and starts over after a match, so the
    // order of the options does not matter. In the new format "install activate pkg a force
    // noprompt" goes from argc 6 to 4. A second "noprompt" finds its entry taken, ends the loop
    // and stays in the vector, where package mode later refuses it.
    for (bool took = true; took && argc > 0;) {
        took = false;
        for (Option &o : options) {
            if (o.taken || word(req, argc - 1, argc) != o.word)
                continue;
            o.taken = took = true;
            if (o.flag != nullptr)
                *o.flag = 1;
            else
                restrict_release = true;
            // Only the count shrinks; the request's argv is left as it is, so a refusal can still
            // quote the words by their original positions.
            --argc;
            break;
        }
    }
    if (op->is_replace)
        INSTMGR_LOG("INFO: setting is_replace to TRUE\n");
    if (restrict_release)
        INSTMGR_LOG("INFO: restrict-release given\n");
    op->restrict_release = 1;
    return argc;
}

// A word of the command that belongs to no place it stands in: refused with
// its position (the command's first word, "install", is 0) and its text.
void refuse_word(instmgr_args_run &run, uint32_t i, uint64_t &rc)
{
    rc = swd::entry::invalid_word(run.req, i, run.err, run.err_len);
}

// A word that only the end of the command takes: never a package name.
bool option_word(std::string_view w)
{
    for (const char *o : {"noprompt", "restrict-release", "synchronous", "nooptim"})
        if (w == o)
            return true;
    // In the old format the three words below may be package names, matching
    // take_trailing_options, which leaves them in the vector there.
    if (gl.pkg_fmt_info.is_new_pkg_fmt == 0)
        return false;
    return w == "replace" || w == "optim" || w == "force";
}

// A whole number, decimal, octal or "0x" hexadecimal, that fits 32 bits.
bool read_number(std::string_view text, int base, unsigned long &v)
{
    std::string s(text);
    // strtoul would accept leading blanks and a sign, and would turn "-1" into a huge value, so
    // the first character must be a digit. With base 0 "0x10" reads as 16 and "010" as 8; with
    // base 10 "010" is 10 and "0x10" fails at the "x".
    if (s.empty() || s[0] < '0' || s[0] > '9')
        return false;
    char *end = nullptr;
    // strtoul reports overflow through errno but never clears it, so an old error would otherwise
    // refuse a good number.
    errno = 0;
    v = std::strtoul(s.c_str(), &end, base);
    return errno == 0 && *end == '\0' && v <= UINT32_MAX;
}

// The word in the mode's place (the third): "pkg", "id", the operation's own
// form word, or one the operation's lead took. 0, or the refusal.
uint64_t check_mode_word(instmgr_args_run &run)
{
    uint64_t rc = 0;
    // With two words or fewer there is no mode word to judge; a command that is too short is
    // caught by the item count check in process_args.
    if (run.argc <= 2 || run.lead_taken)
        return 0;
    std::string_view m = run.w(2);
    if (m != "pkg" && m != "id" && (run.rules.mode_word == nullptr || m != run.rules.mode_word))
        refuse_word(run, 2, rc);
    return rc;
}

// The reload the user asked for: the prepare checkpoint's restart type
// becomes a reboot and the operation checkpoint records the reload.
void forced_reload()
{
    struct stat st {
    };
    std::string path = swd::root_path(k_prepare_chkpt);
    // Without a prepare checkpoint there is nothing to change, and the reload is still recorded
    // below. A failure in either step is only logged; the caller gets no result from here.
    if (::stat(path.c_str(), &st) == 0) {
        if (inst_runcmd(nullptr, 0, "%smodify_prep_chkpt %d %s", swd::swtasks_sh_source().c_str(), 3,
                        swd::shell_quote(path).c_str()) != 0)
            INSTMGR_LOG("Failed to set restart type to reboot");
    }
    // Must be set before the checkpoint is written, or the checkpoint would not carry the reload.
    gl.is_reload = 1;
    INSTMGR_LOG("User initiated force reload\n");
    if (instmgr_fsm_chkpt_write() != 0)
        INSTMGR_LOG("ERROR! %s failed to write chkpt, ignore this problem and continue\n", __func__);
}

// Hands the lists over as heap arrays the record can own.
uint64_t hand_over(instmgr_args_run &o, char ***pkgs, uint32_t **pkg_repos, uint32_t *pkg_cnt, uint32_t **ids,
                   uint32_t *id_cnt)
{
    // Outputs are assigned only once their array is complete, so the caller never sees a
    // half-filled list. If the id list cannot be allocated, the package list has already been
    // handed over and stays with the caller.
    size_t n = o.pkgs.size();
    if (n > 0 || !o.repos.empty()) {
        auto *names = static_cast<char **>(std::calloc(n + 1, sizeof(char *)));
        // Both arrays are zeroed and one entry longer than needed, so the names end with a null
        // pointer. The repo array is sized by the longer of the two lists because a rule may leave
        // more repos than packages.
        auto *repos = static_cast<uint32_t *>(std::calloc(std::max(n, o.repos.size()) + 1, sizeof(uint32_t)));
        if (names == nullptr || repos == nullptr) {
            std::free(names);
            std::free(repos);
            return INSTMGR_RC_NOMEM;
        }
        for (size_t i = 0; i < n; ++i) {
            names[i] = strdup(o.pkgs[i].c_str());
            if (names[i] == nullptr) {
                for (size_t k = 0; k < i; ++k)
                    std::free(names[k]);
                std::free(names);
                std::free(repos);
                return INSTMGR_RC_NOMEM;
            }
        }
        std::copy(o.repos.begin(), o.repos.end(), repos);
        *pkgs = names;
        *pkg_repos = repos;
    }
    *pkg_cnt = static_cast<uint32_t>(n);
    if (!o.ids.empty()) {
        auto *list = static_cast<uint32_t *>(std::calloc(o.ids.size(), sizeof(uint32_t)));
        if (list == nullptr)
            return INSTMGR_RC_NOMEM;
        std::copy(o.ids.begin(), o.ids.end(), list);
        *ids = list;
    }
    *id_cnt = static_cast<uint32_t>(o.ids.size());
    return 0;
}

// Id mode: the packages recorded under the ids.
uint64_t packages_of_ids(instmgr_args_run &o, char *err, uint32_t err_len)
{
    // Ids are checked in three steps: the validator, then each id's record alone, then one lookup
    // for the whole set. With ids 4 and 7 where 7 names nothing, the joint lookup could still
    // return the packages of 4, so only the lookup per id notices it.
    uint32_t valid = 0;
    auto count = static_cast<uint32_t>(o.ids.size());
    if (uint64_t rc = instmgr_validate_add_ids(count, o.ids.data(), &valid, err, err_len); rc != 0)
        return rc;
    if (valid == 0)
        return INSTMGR_RC_SYNTAX;
    // An add id whose file names no package (emptied or cut by a power loss,
    // or unreadable) is refused: taken as an add of nothing, the operation
    // would report every package of it as already active.
    for (uint32_t id : o.ids) {
        char **one = nullptr;
        int32_t *one_numbers = nullptr;
        uint32_t n = 0, cap = 0;
        uint64_t rc = instcomm_add_id_get_package_names_from_id(id, &one, &one_numbers, &n, &cap);
        // The names are freed before the result is looked at, so a refused id leaks nothing. Only
        // the count matters here; the names themselves are fetched again below.
        for (uint32_t i = 0; i < n && one != nullptr; ++i)
            std::free(one[i]);
        std::free(one);
        std::free(one_numbers);
        if (rc != 0 || n == 0) {
            INSTMGR_LOG("The file of add id %u names no package (rc=0x%lx): it is damaged or cannot be read\n", id,
                        static_cast<unsigned long>(rc));
            std::snprintf(err, err_len,
                          "ERROR! Add operation id %u cannot be used: its record of the added packages is empty or "
                          "cannot be read",
                          id);
            return INSTMGR_RC_SYNTAX;
        }
    }
    std::vector<int32_t> ids(o.ids.begin(), o.ids.end());
    char **names = nullptr;
    int32_t *numbers = nullptr;
    uint32_t n = 0;
    uint64_t rc = instcomm_add_id_get_package_names_from_ids(ids.data(), count, &names, &numbers, &n);
    INSTMGR_LOG("Translate ID into pkg names: rc=%lu, local_pkg_cnt=%d, local_pkg_names[0]=%s\n",
                static_cast<unsigned long>(rc), n, names != nullptr && n > 0 ? names[0] : "");
    // The strings are copied into the run and the lookup's own memory is released at once. pkgs
    // and repos grow together, so entry i of one belongs to entry i of the other; without numbers
    // the repo is 0.
    for (uint32_t i = 0; i < n && names != nullptr; ++i) {
        o.pkgs.emplace_back(names[i]);
        o.repos.push_back(numbers != nullptr ? static_cast<uint32_t>(numbers[i]) : 0);
        std::free(names[i]);
    }
    std::free(names);
    std::free(numbers);
    return rc;
}
} // namespace

// Rebuilds the text of an ISSU command. Word 2 is replaced by "issu" and word 3, the numeric
// option word, by the names of its bits; the other words are copied. "install activate id <load
// bit> 5" becomes "install activate issu load id 5 ". Text is appended, so buf must hold a
// terminated string on entry.
extern "C" void instmgr_build_issu_cmd_str(uint32_t argc, char **argv, uint32_t opt, char *buf, uint32_t size)
{
    static const struct {
        uint32_t bit;
        const char *text;
    } k_options[] = {{INSTMGR_OPT_HA_REQUIRED, "ha-required "},
                     {INSTMGR_OPT_ABORT_DISABLE, "abort-disable "},
                     {INSTMGR_OPT_PRESERVE_STATE, "preserve-state "},
                     {INSTMGR_OPT_AUTO_ABORT_CLEANUP, "auto-abort-cleanup "},
                     {INSTMGR_OPT_AUTO_ABORT_TIMER_OFF, "auto-abort-timer-off "},
                     {INSTMGR_OPT_NON_TIMER_ABORT_OFF, "non-timer-abort-off "}};
    if (argv == nullptr || buf == nullptr)
        return;
    for (uint32_t i = 0; i < argc; ++i) {
        if (i == 2) {
            append(buf, size, "issu ");
        } else if (i == 3) {
            // One sub-operation is named, with load before run and run before the abort pair.
            // Cleanup and abort are compared as a pair, since both bits together have a text of
            // their own.
            const uint32_t cleanup_abort = opt & (INSTMGR_OPT_ISSU_CLEANUP | INSTMGR_OPT_ISSU_ABORT);
            if (opt & INSTMGR_OPT_ISSU_LOAD)
                append(buf, size, "load ");
            else if (opt & INSTMGR_OPT_ISSU_RUN)
                append(buf, size, "run ");
            else if (cleanup_abort == INSTMGR_OPT_ISSU_CLEANUP)
                append(buf, size, "cleanup ");
            else if (cleanup_abort == INSTMGR_OPT_ISSU_ABORT)
                append(buf, size, "abort ");
            else if (cleanup_abort != 0)
                append(buf, size, "abort cleanup ");
            for (const auto &o : k_options)
                if (opt & o.bit)
                    append(buf, size, o.text);
            if (argc > 2 && argv[2] != nullptr && std::strcmp(argv[2], "id") == 0)
                append(buf, size, "id ");
        } else {
            append(buf, size, argv[i] != nullptr ? argv[i] : "");
            append(buf, size, " ");
        }
    }
}

std::string_view instmgr_args_run::w(uint32_t i) const
{
    return word(req, i, argc);
}

// Returns 0 or the first lasting refusal, with the reason in err where a step has one. After the
// null check the outputs are reset, and they may come back filled even with an error, because the
// lists built so far are handed over regardless. The caller therefore has to release them whatever
// the result.
uint64_t swd::entry::process_args(const instmgr_args_rules &rules, wirec_instcmd_install_operation_start *req,
                                  char *cmd, uint32_t cmd_len, char ***pkgs, uint32_t **pkg_repos, uint32_t *pkg_cnt,
                                  uint32_t **ids, uint32_t *id_cnt, char *err, uint32_t err_len, uint32_t *wildcard)
{
    instmgr_fsm_operation *op = gl.fctx;
    const char *op_name = rules.name;
    if (req == nullptr || op_name == nullptr || cmd == nullptr || pkgs == nullptr || pkg_repos == nullptr ||
        pkg_cnt == nullptr || ids == nullptr || id_cnt == nullptr || wildcard == nullptr || op == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", "instmgr_fsm_cli_args_processing", __LINE__);
        return INSTMGR_RC_NULL;
    }
    const uint32_t mode_index = rules.mode_index;
    if (cmd_len > 0)
        cmd[0] = '\0';
    *pkgs = nullptr;
    *pkg_repos = nullptr;
    *pkg_cnt = 0;
    *ids = nullptr;
    *id_cnt = 0;
    *wildcard = 0;
    uint64_t rc = 0;
    // The options are taken off before the run is built, so its argc already excludes them and
    // every later index check works on the remaining words.
    instmgr_args_run run(req, op, rules, take_trailing_options(req, req->argv != nullptr ? req->argc : 0, op), err,
                         err_len);
    // This, opt and restart_type are references into the run, so a change a rule hook makes there
    // takes effect in the steps below.
    uint32_t &argc = run.argc;
    auto w = [&](uint32_t i) { return run.w(i); };

    if (rules.lead_word != nullptr)
        rules.lead_word(run);
    rc = check_mode_word(run);

    uint32_t &opt = run.opt;
    // The option word is read from position 3 whenever the rules have one and the command reaches
    // mode_index; a shorter command leaves opt untouched.
    const bool has_opt_word = rules.option_word && argc > mode_index;
    if (has_opt_word && rc == 0) {
        unsigned long v = 0;
        if (!read_number(w(3), 0, v)) {
            INSTMGR_LOG("ERROR: %s option word is not a number:%s\n", "instmgr_fsm_cli_args_processing",
                        std::string(w(3)).c_str());
            refuse_word(run, 3, rc);
        }
        opt = static_cast<uint32_t>(v);
    }
    // Keeps the option word as the user gave it, before the rules get a chance to alter opt.
    run.opt_given = opt;

    if (opt & INSTMGR_OPT_ISSU) {
        instmgr_build_issu_cmd_str(argc, req->argv, opt, cmd, cmd_len);
    } else {
        for (uint32_t i = 0; i < argc; ++i) {
            // The word at mode_index is left out of the text unless it is "id" or the operation's
            // own form word. With mode_index 2, "install remove pkg a" is shown as "install remove
            // a ", while "install remove id 5" keeps its "id".
            if (i == mode_index) {
                std::string_view m = w(i);
                if (!(m == "id" || (rules.mode_word != nullptr && m == rules.mode_word)))
                    continue;
            }
            append(cmd, cmd_len, w(i));
            append(cmd, cmd_len, " ");
        }
        // These words were cut from argc at the start, so the text gets them back from the flags,
        // in this fixed order and not the one the user typed.
        if (op->force)
            append(cmd, cmd_len, "force ");
        if (op->is_replace)
            append(cmd, cmd_len, "replace ");
        if (op->noprompt)
            append(cmd, cmd_len, "noprompt ");
        if (gl.sync_op)
            append(cmd, cmd_len, "synchronous ");
    }

    std::string user;
    if (WIREC_HAS(req, 1) && req->user_name != nullptr) {
        // At most 32 characters of the name are read, which bounds the log line.
        user.assign(req->user_name, strnlen(req->user_name, k_user_log_max));
    } else {
        INSTMGR_LOG("Username information missing\n");
        user = "unknown";
        rc = INSTMGR_RC_NO_USER;
    }
    INSTMGR_LOG("INSTALL %s operation started by %s, CLI=(%s)\n", op_name, user.c_str(), cmd);

    uint32_t &restart_type = run.restart_type;
    bool run_rules = true;
    if (has_opt_word) {
        // When several bits are set the first match wins: process restart gives 1, then reload 3,
        // then ISSU 5. No match leaves the type the run already had.
        if (opt & INSTMGR_OPT_PROC_RESTART) {
            restart_type = 1;
        } else if (opt & INSTMGR_OPT_RELOAD) {
            restart_type = 3;
        } else if (opt & INSTMGR_OPT_ISSU) {
            restart_type = 5;
            if (opt & (INSTMGR_OPT_ISSU_RUN | INSTMGR_OPT_ISSU_CLEANUP | INSTMGR_OPT_ISSU_ABORT)) {
                INSTMGR_LOG("Attempted ISSU sub-operation, but no ISSU operation is in progress.\n");
                set_err(err, err_len, "No ISSU operation in progress.\n");
                // A run, cleanup or abort ends here with an error, unless a reload is already
                // under way; then processing goes on to the reload step.
                if (gl.is_reload == 0) {
                    rc = INSTMGR_RC_FAILED;
                    run_rules = false;
                }
            }
        }
        op->fsm_prep_op.restart_type = restart_type;
    }
    if (run_rules) {
        // A reload lets the option rules run even when rc already holds an error; without one an
        // error skips them. The rules get rc itself and so can see it.
        if ((opt & INSTMGR_OPT_RELOAD) || gl.is_reload)
            forced_reload();
        else if (rc != 0)
            run_rules = false;
    }
    if (run_rules && rules.option_rules != nullptr)
        rules.option_rules(run, rc);

    const bool itemless = rules.itemless != nullptr && rules.itemless(run);
    // A form without items takes no word past its own.
    if (itemless && rc == 0 && argc > run.itemless_words)
        refuse_word(run, run.itemless_words, rc);
    bool no_items = false;
    // Words 0 to mode_index come before the items, so one item needs mode_index + 2 words: with
    // mode_index 3, argc 4 means none were given. The check is skipped while gl.issu_op is set.
    if (gl.issu_op == 0 && rc == 0 && argc < mode_index + 2) {
        if (rules.items_optional || itemless) {
            no_items = true;
        } else {
            INSTMGR_LOG("ERROR! %s command syntax error, argc=%d, cli=%s\n", op_name, argc, cmd);
            rc = INSTMGR_RC_SYNTAX;
        }
    }
    if (itemless)
        no_items = true;

    const uint32_t first_item = mode_index + 1;
    bool id_mode = false, pkg_mode = false;
    if (rc == 0 && !no_items) {
        if (w(2) == "id") {
            id_mode = true;
            INSTMGR_LOG("This is an id mode activation\n");
            for (uint32_t i = first_item; i < argc; ++i) {
                unsigned long v = 0;
                // Id 0 is refused like text that is no number. The loop stops at the first bad
                // word, so err names that one.
                if (!read_number(w(i), 10, v) || v == 0) {
                    INSTMGR_LOG("ERROR! %s failed to convert argv[%d]=%s to uint\n", "instmgr_fsm_cli_args_processing",
                                i, std::string(w(i)).c_str());
                    refuse_word(run, i, rc);
                    break;
                }
                run.ids.push_back(static_cast<uint32_t>(v));
            }
            // Compares each id with those after it: for 3 5 3 the first round finds the match. The
            // inner break leaves one loop and the rc test ends the other.
            for (size_t i = 0; rc == 0 && i < run.ids.size(); ++i) {
                for (size_t k = i + 1; k < run.ids.size(); ++k) {
                    if (run.ids[i] == run.ids[k]) {
                        set_err(err, err_len, swd::format("ERROR: id %d given more than once.\n", run.ids[i]));
                        rc = INSTMGR_RC_SYNTAX;
                        break;
                    }
                }
            }
        } else if (w(2) == "pkg") {
            pkg_mode = true;
            INSTMGR_LOG("This is a pkg mode activation\n");
        } else {
            INSTMGR_LOG("ERROR! %s command syntax error, not sure id or pkg mode, cmd=%s\n", op_name, cmd);
            refuse_word(run, 2, rc);
        }
    }
    // A form without items skipped the mode choice above. This turns package mode on for it, so
    // words from first_item on are still read; when there are none the loop below does nothing.
    if (rules.pkg_without_items && w(2) == "pkg")
        pkg_mode = true;

    if (id_mode && rc == 0) {
        rc = packages_of_ids(run, err, err_len);
    } else if (pkg_mode && rc == 0) {
        for (uint32_t i = first_item; i < argc; ++i) {
            std::string item(w(i));
            // An option word out of its place at the end names no package.
            if (option_word(item)) {
                refuse_word(run, i, rc);
                break;
            }
            if (rules.item_refused != nullptr && rules.item_refused(run, item)) {
                rc = INSTMGR_RC_SYNTAX;
                break;
            }
            if (has_wildcard(item))
                run.wildcard = 1;
            run.pkgs.push_back(std::move(item));
            // Words typed by the user carry no repo number, and the 0 keeps repos as long as pkgs.
            run.repos.push_back(0);
        }
    }

    // The last hook sees the complete lists and may still refuse, so it has to run before they are
    // copied out.
    if (rc == 0 && rules.finish != nullptr)
        rules.finish(run, rc);

    if (uint64_t r = hand_over(run, pkgs, pkg_repos, pkg_cnt, ids, id_cnt); r != 0 && rc == 0)
        rc = r;
    *wildcard = run.wildcard;
    // The operation log is pushed after failures too, not just after a success.
    instmgr_push_op_log_to_rps(nullptr, nullptr);
    return rc;
}

// The rules of the operation whose log name is op_name, with the caller's
// item and mode settings.
extern "C" uint64_t instmgr_fsm_cli_args_processing(wirec_instcmd_install_operation_start *req, const char *op_name,
                                                    uint32_t items_optional, uint32_t mode_index, char *cmd,
                                                    uint32_t cmd_len, char ***pkgs, uint32_t **pkg_repos,
                                                    uint32_t *pkg_cnt, uint32_t **ids, uint32_t *id_cnt, char *err,
                                                    uint32_t err_len, uint32_t *wildcard)
{
    instmgr_args_rules rules{};
    rules.name = op_name;
    // Without a match the rules hold just the name and the two settings below, so no hook runs. A
    // null op_name is left for process_args to refuse.
    for (uint32_t i = 0; op_name != nullptr && i < instmgr_op_kind_count; ++i) {
        const instmgr_args_rules *r = instmgr_op_kinds[i].args;
        if (r != nullptr && std::strcmp(r->name, op_name) == 0)
            rules = *r;
    }
    // The caller's values replace those of the table even when the operation was found there.
    rules.items_optional = items_optional;
    rules.mode_index = mode_index;
    return swd::entry::process_args(rules, req, cmd, cmd_len, pkgs, pkg_repos, pkg_cnt, ids, id_cnt, err, err_len,
                                    wildcard);
}

// The operations' entries and the argument rules refuse a word alike; it is
// defined here, beside the rules, so that the rules use nothing of the entry.
uint64_t swd::entry::invalid_word(const wirec_instcmd_install_operation_start *req, uint32_t i, char *err,
                                  uint32_t err_len)
{
    // Uses the request's full argc, not the shortened one of the run, so a word already taken as a
    // trailing option can be quoted too. A missing request or vector gives an empty word.
    const std::string w(req != nullptr && req->argv != nullptr ? ::word(req, i, req->argc) : std::string_view());
    INSTMGR_LOG("ERROR! word %u \"%s\" of the command is not valid in its place\n", i, w.c_str());
    if (err != nullptr && err_len > 0)
        std::snprintf(err, err_len, "ERROR: Invalid argument %u: %s\n", i, w.c_str());
    return INSTMGR_RC_SYNTAX;
}
