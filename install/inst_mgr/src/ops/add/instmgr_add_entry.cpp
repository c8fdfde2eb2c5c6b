// The entry of add: the source (its VRF, its password masked in the
// command text) and the package names become the record's inputs.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_op_kinds.h"
#include "generic/instmgr_entry.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "ops/add/instmgr_add.h"
#include "swd/format.hpp"
#include "swd/lines.hpp"
#include "swd/secret.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/stat.h>

using namespace swd::entry;

namespace
{
constexpr const char *k_swtasks_py = "/pkg/bin/swtasks.py";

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
// descriptor; the answer comes back in a fresh scratch file. The two words
// are the command's last two: with one package the first of them is the
// source itself, so a password in either reaches the command line masked.
uint64_t modified_source(const std::string &source, std::string_view w1, std::string_view w2, std::string &out)
{
    if (!plain_word(w1) || !plain_word(w2)) {
        INSTMGR_LOG("ERROR: Failed to get modified path\n");
        return INSTMGR_RC_FAILED;
    }
    swd::ScratchFile file("modified_path_out");
    if (!file.ok())
        return INSTCOMM_RC_FAILED;
    std::string cmd = swd::shell_quote(swd::root_path(k_swtasks_py)) + " get_modified_path - " +
                      swd::shell_quote(swd::mask_source(w1)) + " " + swd::shell_quote(swd::mask_source(w2)) + " " +
                      swd::shell_quote(file.path());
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
    // Only the host part's ';' names a VRF: one of the password is text.
    size_t semi = swd::source_vrf_separator(source);
    if (semi != std::string::npos) {
        source[semi] = '%';
        vrf = true;
    }
    std::string result;
    if (uint64_t rc = modified_source(source, w1, w2, result); rc != 0)
        return rc;
    if (semi != std::string::npos) {
        if (size_t pct = result.find('%', swd::source_host_start(result)); pct != std::string::npos)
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

extern "C" uint64_t instmgr_op_add(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len)
{
    if (req == nullptr)
        return INSTMGR_RC_NULL;
    // "install add source <source> <file>…": the third word names no file.
    if (req->argc >= 3 && word(req, 2) != "source")
        return invalid_word(req, 2, err, err_len);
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

extern "C" void instmgr_add_banner(const instmgr_fsm_operation *op)
{
    instmgr_log_internal('I', 1, "Install operation %d started by %s:\n %s\n", gl.operation_id, op->user, op->command);
}
