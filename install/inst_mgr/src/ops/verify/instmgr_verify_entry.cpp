// The entry of verify and its words: everything, or the listed locations.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_op_kinds.h"
#include "generic/instmgr_entry.h"
#include "ops/verify/instmgr_verify.h"
#include "platform.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace swd::entry;

namespace
{
// A location as the operator gives it: a node's name as the views print it
// ("0/1/VM1"), or its node id in decimal. A word that is neither (a name no
// node has, "0x…", "65536x") is no location rather than read as node 0,
// which would verify another node than the one asked for.
bool location_id(std::string_view word, uint32_t *id)
{
    const std::string text(word);
    if (!text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
        errno = 0;
        unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
        if (errno != 0 || v > UINT32_MAX)
            return false;
        *id = static_cast<uint32_t>(v);
        return true;
    }
    return !text.empty() && nodeid_from_str_external(text.c_str(), id) == 0;
}

// The first location word of the command that is no node ("" when all are).
std::string unknown_location(wirec_instcmd_install_operation_start *req)
{
    uint32_t id = 0;
    for (uint32_t i = 4; i < req->argc; ++i)
        if (!location_id(word(req, i), &id))
            return std::string(word(req, i));
    return "";
}
} // namespace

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
    if (req->argc < 4)
        return 0;
    // The verification reports anomalies and repairs nothing: "repair", or
    // any word but "location", is refused rather than passed over.
    if (scope != "location")
        return INSTMGR_RC_SYNTAX;
    if (req->argc < 5)
        return INSTMGR_RC_FAILED;
    const uint32_t n = req->argc - 4;
    auto *list = static_cast<uint32_t *>(std::calloc(n, sizeof(uint32_t)));
    if (list == nullptr)
        return INSTMGR_RC_NOMEM;
    for (uint32_t i = 0; i < n; ++i) {
        if (!location_id(word(req, 4 + i), &list[i])) {
            INSTMGR_LOG("ERROR: verify, location '%s' is no node\n", std::string(word(req, 4 + i)).c_str());
            std::free(list);
            return INSTMGR_RC_SYNTAX;
        }
    }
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
    // "install verify packages …": any other word in the third place is
    // refused rather than verifying everything.
    if (req->argc >= 3 && word(req, 2) != "packages")
        return invalid_word(req, 2, err, err_len);
    uint64_t rc = instmgr_fsm_verify_cli_args_processing(req, cmd, sizeof cmd, &locations, &cnt, &opt);
    if (rc != 0) {
        if (req->argc >= 4 && word(req, 3) == "location" && req->argc < 5)
            std::snprintf(err, err_len, "ERROR: verify, location keyword given but no location specified\n");
        else if (rc == INSTMGR_RC_SYNTAX && word(req, 3) == "repair")
            std::snprintf(err, err_len,
                          "ERROR: verify, repair is not supported: the verification only reports "
                          "anomalies\n");
        else if (rc == INSTMGR_RC_SYNTAX && word(req, 3) != "location")
            std::snprintf(err, err_len, "ERROR: verify, unknown option %s\n", std::string(word(req, 3)).c_str());
        else if (rc == INSTMGR_RC_SYNTAX)
            std::snprintf(err, err_len, "Invalid node %s : Please enter a valid location\n",
                          unknown_location(req).c_str());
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
