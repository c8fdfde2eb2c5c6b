// The operation entry points: each begins the operation, turns the word
// vector into the record's inputs and hands the operation to the machine
// (the first event) or to the administration plane first (wildcards,
// superseded packages). They run on the caller's thread and touch the
// machine only through the guarded poster and the request-context queue.
#include "instmgr_entry.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "instcomm_pkgkind.h"
#include "instmgr_daemon.h"
#include "instmgr_fsm_op.h"
#include "ports.h"
#include "swd/format.hpp"
#include "swd/lines.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

extern "C" {
char gl_prep_clean_cli[INSTMGR_COMMAND_LEN];
}

namespace
{
constexpr const char *k_replace_marker = "/var/log/install/instdb/replace_commit_marker_file.txt";
constexpr const char *k_fail_commit_marker = "/tmp/inst_ut_fail_commit_trigger";
constexpr const char *k_su_cleanup_marker = "/tmp/su_activate_cleanup";
constexpr const char *k_swtasks_py = "/pkg/bin/swtasks.py";
constexpr uint32_t k_wildcard_limit_s = 300;
constexpr uint32_t k_profile_limit_s = 600;
constexpr uint32_t k_user_log_max = 32;

bool file_exists(const char *abs_path)
{
    struct stat st {
    };
    return ::stat(swd::root_path(abs_path).c_str(), &st) == 0;
}

std::string_view word(const wirec_instcmd_install_operation_start *req, uint32_t i)
{
    if (req == nullptr || req->argv == nullptr || i >= req->argc || req->argv[i] == nullptr)
        return {};
    return req->argv[i];
}

bool has_user(const wirec_instcmd_install_operation_start *req)
{
    return req != nullptr && WIREC_HAS(req, 1) && req->user_name != nullptr;
}

void copy_text(char *dst, size_t size, std::string_view src)
{
    size_t n = std::min(src.size(), size - 1);
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// Begins the operation: false when another one holds the daemon (then
// nothing of ours exists and nothing may be ended); true with *rc set when
// the record could not be made (the pre-start abort ends the begun start).
bool begin(uint64_t *rc)
{
    *rc = instmgr_fsm_op_init();
    return *rc == 0 || *rc == INSTMGR_RC_NOMEM;
}

// The first event, under the one-event guard; 0 or the poster's failure.
uint64_t post_first_event()
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op != nullptr && __atomic_load_n(&op->event_sent, __ATOMIC_ACQUIRE) != 0)
        return 0;
    int32_t rc = INSTMGR_FSM_POST(EV_INST_CHECK_TOLVARAN_OP, ev_inst_check_tolvaran_op);
    if (rc < 0)
        return INSTMGR_RC_ERRNO(static_cast<uint32_t>(-rc));
    return 0;
}

// Lists built by the argument processing until the record owns them.
struct Lists {
    char **pkgs = nullptr;
    uint32_t *repos = nullptr;
    uint32_t cnt = 0;
    uint32_t *ids = nullptr;
    uint32_t id_cnt = 0;
    ~Lists()
    {
        for (uint32_t i = 0; pkgs != nullptr && i < cnt; ++i)
            std::free(pkgs[i]);
        std::free(pkgs);
        std::free(repos);
        std::free(ids);
    }
};

void set_actions(instmgr_fsm_operation *op, std::initializer_list<uint32_t> actions)
{
    uint32_t i = 0;
    for (uint32_t a : actions)
        op->fsm_input.action[i++] = a;
    op->fsm_input.action_cnt = i;
}

// Ends a start that failed after the record was made.
uint64_t fail_start(uint64_t rc, char *err, uint32_t err_len)
{
    char local[INSTMGR_ERROR_TEXT_LEN] = {};
    if (err == nullptr || err_len == 0)
        instmgr_fsm_op_prestart_abort(local, sizeof local);
    else
        instmgr_fsm_op_prestart_abort(err, err_len);
    return rc;
}

enum class Verb { prepare, activate, deactivate, remove, extract };

struct Row {
    const char *name;
    uint32_t items_optional;
    uint32_t mode_index;
};

Row row_of(Verb v)
{
    switch (v) {
    case Verb::prepare:
        return {"PREPARE", 0, 3};
    case Verb::activate:
        return {"ACTIVATE", 1, 3};
    case Verb::deactivate:
        return {"DEACT", 0, 3};
    case Verb::remove:
        return {"REMOVE", 1, 2};
    case Verb::extract:
        break;
    }
    return {"Extract", 1, 2};
}

// The common sequence of prepare, activate, deactivate, remove and extract.
uint64_t start_with_args(Verb verb, wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len)
{
    if (req == nullptr)
        return INSTMGR_RC_NULL;
    uint64_t rc = 0;
    if (!begin(&rc))
        return rc;
    if (rc != 0)
        return fail_start(rc, err, err_len);
    instmgr_fsm_operation *op = gl.fctx;
    const bool activate = verb == Verb::activate;
    const bool marker = activate && file_exists(k_replace_marker);
    if (marker) {
        char name[] = "replace_commit_marker_file.txt";
        char *names[] = {name};
        if (instmgr_ports.rp_push(names, 1, 2, 2, 0, nullptr, nullptr) != 0)
            INSTMGR_LOG("ERROR: Failed to send the %s to other RPs Ignored as it may be synced later at the end of "
                        "operation\n",
                        name);
    }
    auto failed = [&](uint64_t code) {
        if (marker && instmgr_delete_replace_commit_marker_file() != 0) {
            INSTMGR_LOG("ERROR: Deleting the replace commit marker file\n");
            ::unlink(swd::root_path(k_replace_marker).c_str());
        }
        return fail_start(code, err, err_len);
    };

    const Row row = row_of(verb);
    Lists l;
    uint32_t wildcard = 0;
    std::vector<char> cmd(INSTMGR_COMMAND_LEN);
    rc = instmgr_fsm_cli_args_processing(req, row.name, row.items_optional, row.mode_index, cmd.data(),
                                         INSTMGR_COMMAND_LEN, &l.pkgs, &l.repos, &l.cnt, &l.ids, &l.id_cnt, err,
                                         err_len, &wildcard);
    if (rc != 0 || gl.fctx != op)
        return failed(rc != 0 ? rc : INSTMGR_RC_FAILED);
    op->cli_id_cnt = l.id_cnt;
    copy_text(op->command, sizeof op->command, cmd.data());
    if (!has_user(req)) {
        INSTMGR_LOG("Username information missing\n");
        return failed(INSTMGR_RC_NO_USER);
    }
    copy_text(op->user, sizeof op->user, req->user_name);
    switch (verb) {
    case Verb::prepare:
        set_actions(op, {INSTMGR_ACT_PREPARE});
        break;
    case Verb::activate:
        if (l.cnt > 0)
            set_actions(op, {INSTMGR_ACT_PREPARE, INSTMGR_ACT_ACTIVATE});
        else
            set_actions(op, {INSTMGR_ACT_ACTIVATE});
        break;
    case Verb::deactivate:
        set_actions(op, {INSTMGR_ACT_DEACTIVATE});
        break;
    case Verb::remove:
        set_actions(op, {INSTMGR_ACT_REMOVE});
        break;
    case Verb::extract:
        set_actions(op, {INSTMGR_ACT_EXTRACT});
        break;
    }
    if ((verb == Verb::prepare || activate) && gl.pkg_fmt_info.is_new_pkg_fmt && l.cnt > 0) {
        if (uint64_t r = instcomm_remove_base_pkg_if_smu_present(l.pkgs, l.repos, &l.cnt); r != 0)
            INSTMGR_LOG("Failed to remove base rpm from input list: 0x%lx\n", static_cast<unsigned long>(r));
    }
    op->fsm_input.pkgs = std::exchange(l.pkgs, nullptr);
    op->fsm_input.pkg_repos = std::exchange(l.repos, nullptr);
    op->fsm_input.pkg_cnt = std::exchange(l.cnt, 0);
    if (verb == Verb::remove) {
        op->fsm_input.add_ids = std::exchange(l.ids, nullptr);
        op->fsm_input.add_id_cnt = std::exchange(l.id_cnt, 0);
    }

    if (verb == Verb::deactivate && op->deact_sup_all) {
        if (int32_t q = instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &op->cxt, instmgr_get_superseded_pkgs_req,
                                                  k_profile_limit_s);
            q != 0) {
            INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", __func__, static_cast<long>(q));
            op->deact_sup_all = 0;
            return failed(INSTMGR_RC_FAILED);
        }
        return 0;
    }
    if (wildcard && verb != Verb::extract) {
        if (verb == Verb::deactivate) {
            op->wildcard_pending = 1;
            if (int32_t q = instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &op->cxt,
                                                      instmgr_fsm_evt_tolv_instmgr_get_sw_profile, k_profile_limit_s);
                q != 0) {
                op->wildcard_pending = 0;
                INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", __func__, static_cast<long>(q));
                return failed(INSTMGR_RC_FAILED);
            }
            return 0;
        }
        INSTMGR_LOG("CAPI req for repo\n");
        // Marked before the request leaves: its reply runs on the reactor
        // and may come back before this thread would get further.
        op->wildcard_pending = 1;
        if (int32_t q = instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &op->cxt, instmgr_get_inactive_pkgs_req,
                                                  k_wildcard_limit_s);
            q != 0) {
            op->wildcard_pending = 0;
            INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", __func__, static_cast<long>(q));
            return failed(INSTMGR_RC_FAILED);
        }
        return 0;
    }
    if (verb == Verb::deactivate)
        INSTMGR_LOG("Doesn't contain wild cards nor superseded packages\n");
    if (uint64_t r = post_first_event(); r != 0)
        return failed(r);
    return 0;
}

// The user name for the log of commit and verify; false when missing.
bool user_for_log(const wirec_instcmd_install_operation_start *req, std::string &user)
{
    if (has_user(req)) {
        user.assign(req->user_name, strnlen(req->user_name, k_user_log_max));
        return true;
    }
    user = "unknown";
    return false;
}

// A word of the add command handed to the source script: one printable
// word (no blank or control character). It reaches the script quoted, so a
// VRF's ';' or a pattern's '*' is only text there; patterns are refused
// later with their own message.
bool plain_word(std::string_view w)
{
    for (char c : w)
        if (!std::isgraph(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// The source as the script rewrites it. The source (it may carry a
// password) goes to the script off its command line, on the runner's secret
// descriptor; the answer comes back in a fresh scratch file.
uint64_t modified_source(const std::string &source, std::string_view w1, std::string_view w2, std::string &out)
{
    if (!plain_word(w1) || !plain_word(w2)) {
        INSTMGR_LOG("ERROR: Failed to get modified path\n");
        return INSTMGR_RC_FAILED;
    }
    swd::ScratchFile file("modified_path_out");
    if (!file.ok())
        return INSTCOMM_RC_FAILED;
    std::string cmd = swd::shell_quote(swd::root_path(k_swtasks_py)) + " get_modified_path - " + swd::shell_quote(w1) +
                      " " + swd::shell_quote(w2) + " " + swd::shell_quote(file.path());
    if (wsystem_secret(cmd.c_str(), source.c_str()) != 0)
        return INSTMGR_RC_FAILED;
    struct stat st {
    };
    if (::stat(file.path().c_str(), &st) != 0)
        return INSTMGR_RC_NO_FILE;
    std::ifstream in(file.path());
    if (!in)
        return INSTCOMM_RC_FAILED;
    std::string line;
    std::getline(in, line);
    if (line.size() > 4095)
        line.resize(4095);
    if (line.empty()) {
        INSTMGR_LOG("ERROR: Failed to get modified path\n");
        return INSTMGR_RC_FAILED;
    }
    out = line;
    return 0;
}

// The source word of the command text, with the password masked.
uint64_t add_source_text(std::string &source, std::string_view w1, std::string_view w2, bool vrf, std::string &cmd,
                         std::string &full)
{
    size_t semi = source.find(';');
    if (semi != std::string::npos) {
        source[semi] = '%';
        vrf = true;
    }
    std::string result;
    if (uint64_t rc = modified_source(source, w1, w2, result); rc != 0)
        return rc;
    if (semi != std::string::npos) {
        if (size_t pct = result.find('%'); pct != std::string::npos)
            result[pct] = ';';
    }
    full = result;
    // Whatever the colon count, a "user:password@" part is masked.
    std::string masked = swd::instmgr_mask_source(result);
    if (masked != result || vrf)
        cmd += masked + " ";
    else
        return 1; // the caller writes the source word unchanged
    return 0;
}
} // namespace

extern "C" uint64_t instmgr_op_prepare_pkgs(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len)
{
    return start_with_args(Verb::prepare, req, err, err_len);
}

extern "C" uint64_t instmgr_op_activate(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len)
{
    return start_with_args(Verb::activate, req, err, err_len);
}

extern "C" uint64_t instmgr_op_deactivate(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len)
{
    return start_with_args(Verb::deactivate, req, err, err_len);
}

extern "C" uint64_t instmgr_op_remove(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len)
{
    return start_with_args(Verb::remove, req, err, err_len);
}

extern "C" uint64_t instmgr_op_extract(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len)
{
    return start_with_args(Verb::extract, req, err, err_len);
}

extern "C" uint64_t instmgr_op_prepare(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len)
{
    if (req == nullptr)
        return INSTMGR_RC_NULL;
    if (!has_user(req)) {
        INSTMGR_LOG("Username information missing\n");
        return INSTMGR_RC_NO_USER;
    }
    if (req->argc < 3) {
        INSTMGR_LOG("ERROR! %s command syntax error, argc=%d\n", "PREPARE", req->argc);
        return INSTMGR_RC_SYNTAX;
    }
    if (word(req, 2) == "clean")
        return instmgr_op_prepare_clean(req, err, err_len);
    return instmgr_op_prepare_pkgs(req, err, err_len);
}

extern "C" uint64_t instmgr_op_prepare_clean(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len)
{
    std::string cmd;
    for (uint32_t i = 0; req != nullptr && i < req->argc; ++i)
        cmd += std::string(word(req, i)) + " ";
    std::memset(gl_prep_clean_cli, 0, sizeof gl_prep_clean_cli);
    // A refusal before the operation began has nothing to end.
    if (req == nullptr)
        return INSTMGR_RC_NULL;
    if (req->argc != 3) {
        INSTMGR_LOG("ERROR! %s command syntax error, argc=%d\n", "PREPARE CLEAN", req->argc);
        return INSTMGR_RC_SYNTAX;
    }
    std::string first3;
    for (uint32_t i = 0; i < 3; ++i)
        first3 += std::string(word(req, i)) + " ";
    copy_text(gl_prep_clean_cli, sizeof gl_prep_clean_cli, first3);
    if (!has_user(req))
        return INSTMGR_RC_NO_USER;
    uint64_t rc = 0;
    if (!begin(&rc))
        return rc;
    if (rc != 0)
        return fail_start(rc, err, err_len);
    instmgr_fsm_operation *op = gl.fctx;
    copy_text(op->command, sizeof op->command, cmd);
    copy_text(op->user, sizeof op->user, req->user_name);
    set_actions(op, {INSTMGR_ACT_PREP_CLEAN});
    rc = post_first_event();
    if (inst_marker_exists(k_su_cleanup_marker))
        instmgr_fsm_su_activate_cleanup();
    if (rc != 0)
        return fail_start(rc, err, err_len);
    return 0;
}

extern "C" uint64_t instmgr_op_add(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len)
{
    if (req == nullptr)
        return INSTMGR_RC_NULL;
    if (req->argc < 5) {
        INSTMGR_LOG("ERROR! %s command syntax error, argc=%d\n", "ADD", req->argc);
        return INSTMGR_RC_SYNTAX;
    }
    if (!has_user(req))
        return INSTMGR_RC_NO_USER;
    uint64_t rc = 0;
    if (!begin(&rc))
        return rc;
    if (rc != 0)
        return fail_start(rc, err, err_len);
    instmgr_fsm_operation *op = gl.fctx;
    copy_text(op->user, sizeof op->user, req->user_name);
    gl.instcmd_nodeid = req->node_id;

    uint32_t n = req->argc;
    bool vrf = false;
    if (word(req, n - 2) == "vrf") {
        vrf = true;
        n -= 2;
    } else if (word(req, n - 1) == "vrf") {
        n -= 1;
    }
    if (n < 4)
        return fail_start(INSTMGR_RC_SYNTAX, err, err_len);
    std::string source(word(req, 3));
    std::string cmd, full = source;
    for (uint32_t i = 0; i < n; ++i) {
        if (i == 3 && gl.pkg_fmt_info.is_new_pkg_fmt) {
            std::string work = source;
            rc = add_source_text(work, word(req, req->argc - 2), word(req, req->argc - 1), vrf, cmd, full);
            if (rc == 1) {
                rc = 0;
                cmd += swd::instmgr_mask_source(source) + " ";
            }
            if (rc != 0)
                return fail_start(rc, err, err_len);
            continue;
        }
        if (i == 3)
            cmd += swd::instmgr_mask_source(source) + " ";
        else
            cmd += std::string(word(req, i)) + " ";
    }
    if (gl.sync_op)
        cmd += "synchronous ";
    copy_text(op->command, sizeof op->command, cmd);
    set_actions(op, {INSTMGR_ACT_ADD});
    op->add_source = strdup(full.c_str());
    if (op->add_source == nullptr)
        return fail_start(INSTMGR_RC_NOMEM, err, err_len);
    if (sdr_instadd_parse_set_vrf_path(op->add_source) != 0)
        INSTMGR_LOG("ERROR: Failed to set VRF interface name\n");

    const uint32_t cnt = n - 4;
    for (uint32_t i = 0; i < cnt; ++i) {
        if (word(req, 4 + i).find_first_of("*?") != std::string_view::npos) {
            if (err != nullptr && err_len > 0)
                std::snprintf(err, err_len, "Install add doesn't support wildcard(s).\n");
            return fail_start(INSTMGR_RC_FAILED, err, err_len);
        }
    }
    if (cnt > 0) {
        op->fsm_input.pkgs = static_cast<char **>(std::calloc(cnt + 1, sizeof(char *)));
        if (op->fsm_input.pkgs == nullptr)
            return fail_start(INSTMGR_RC_NOMEM, err, err_len);
        for (uint32_t i = 0; i < cnt; ++i) {
            op->fsm_input.pkgs[i] = strdup(std::string(word(req, 4 + i)).c_str());
            if (op->fsm_input.pkgs[i] == nullptr)
                return fail_start(INSTMGR_RC_NOMEM, err, err_len);
            op->fsm_input.pkg_cnt = i + 1;
        }
    }
    if (uint64_t r = post_first_event(); r != 0)
        return fail_start(r, err, err_len);
    return 0;
}

extern "C" uint64_t instmgr_op_commit(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len)
{
    if (req == nullptr)
        return INSTMGR_RC_NULL;
    std::string cmd;
    for (uint32_t i = 0; i < req->argc; ++i)
        cmd += std::string(word(req, i)) + " ";
    if (gl.sync_op)
        cmd += "synchronous ";
    std::string user;
    uint64_t rc = user_for_log(req, user) ? 0 : INSTMGR_RC_NO_USER;
    uint32_t sdr_only = 0;
    if (req->argc == 3 && strcasecmp(std::string(word(req, 2)).c_str(), "sdr") == 0) {
        sdr_only = 1;
        INSTMGR_LOG("INSTALL %s System operation started by %s, CLI=(%s)\n", "COMMIT", user.c_str(), cmd.c_str());
    } else if (gl.sdr_name == nullptr || std::strcmp(gl.sdr_name, "default-sdr") != 0) {
        if (err != nullptr && err_len > 0)
            std::snprintf(err, err_len,
                          "System is not in default-sdr mode, please trigger \ninstall commit sdr \nto proceed with "
                          "commit\n");
        rc = INSTMGR_RC_NOT_DEFAULT_SDR;
    }
    if (rc != 0) {
        INSTMGR_LOG("Fail to process Commit cli args\n");
        return rc;
    }
    if (!begin(&rc))
        return rc;
    if (rc != 0) {
        INSTMGR_LOG("ERROR: in %s, failed to initiate the operation\n", __func__);
        return fail_start(rc, err, err_len);
    }
    instmgr_fsm_operation *op = gl.fctx;
    set_actions(op, {INSTMGR_ACT_COMMIT});
    op->sdr_only = sdr_only;
    copy_text(op->command, sizeof op->command, cmd);
    copy_text(op->user, sizeof op->user, req->user_name);
    if (inst_marker_exists(k_fail_commit_marker)) {
        INSTMGR_LOG("DEBUG: Faked error\n");
        return fail_start(INSTMGR_RC_FAILED, err, err_len);
    }
    if (uint64_t r = post_first_event(); r != 0)
        return fail_start(r, err, err_len);
    return 0;
}

extern "C" uint64_t instmgr_fsm_verify_cli_args_processing(wirec_instcmd_install_operation_start *req, char *cmd,
                                                           uint32_t cmd_len, uint32_t **locations,
                                                           uint32_t *location_cnt, uint32_t *verify_opt)
{
    if (req->argc < 3) {
        INSTMGR_LOG("not enough arguments for install verify argc = (%d)\n", req->argc);
        return INSTMGR_RC_FAILED;
    }
    std::string text;
    for (uint32_t i = 0; i < 3; ++i)
        text += std::string(word(req, i)) + " ";
    if (gl.sync_op)
        text += "synchronous ";
    copy_text(cmd, cmd_len, text);
    std::string user;
    if (!user_for_log(req, user))
        return INSTMGR_RC_NO_USER;
    *locations = nullptr;
    *location_cnt = 0;
    *verify_opt = 0;
    std::string_view scope = word(req, 3);
    if (req->argc < 4 || scope == "repair")
        return 0;
    if (scope != "location") {
        *verify_opt = 1;
        return 0;
    }
    if (req->argc < 5)
        return INSTMGR_RC_FAILED;
    const uint32_t n = req->argc - 4;
    auto *list = static_cast<uint32_t *>(std::calloc(n, sizeof(uint32_t)));
    if (list == nullptr)
        return INSTMGR_RC_NOMEM;
    for (uint32_t i = 0; i < n; ++i)
        list[i] = static_cast<uint32_t>(std::strtoul(std::string(word(req, 4 + i)).c_str(), nullptr, 10));
    *locations = list;
    *location_cnt = n;
    *verify_opt = 1;
    return 0;
}

extern "C" uint64_t instmgr_op_verify(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len)
{
    if (req == nullptr || err == nullptr)
        return INSTMGR_RC_NULL;
    char cmd[INSTMGR_COMMAND_LEN] = {};
    uint32_t *locations = nullptr, cnt = 0, opt = 0;
    uint64_t rc = instmgr_fsm_verify_cli_args_processing(req, cmd, sizeof cmd, &locations, &cnt, &opt);
    if (rc != 0) {
        if (req->argc >= 4 && word(req, 3) == "location" && req->argc < 5)
            std::snprintf(err, err_len, "ERROR: verify, location keyword given but no location specified\n");
        INSTMGR_LOG("ERROR: in %s, failed to process cli args\n", __func__);
        return rc;
    }
    if (!begin(&rc)) {
        std::free(locations);
        return rc;
    }
    if (rc != 0) {
        std::free(locations);
        INSTMGR_LOG("ERROR: in %s, failed to initiate the operation\n", __func__);
        return fail_start(rc, err, err_len);
    }
    instmgr_fsm_operation *op = gl.fctx;
    set_actions(op, {INSTMGR_ACT_VERIFY});
    op->verify_locations = locations;
    op->verify_location_cnt = cnt;
    op->verify_opt = opt;
    copy_text(op->command, sizeof op->command, cmd);
    copy_text(op->user, sizeof op->user, req->user_name);
    if (uint64_t r = post_first_event(); r != 0)
        return fail_start(r, err, err_len);
    return 0;
}
