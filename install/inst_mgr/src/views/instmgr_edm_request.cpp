// "show install request": the view that answers the request-status text
// (core/instmgr_req_status.cpp) as text
// (key 0) or as a structured record (key 1) on the SDR oper data-manager
// thread.
//
// The view copies the status, and what it needs of a running in-service
// upgrade, under its mutex and runs the status scripts and the ISSU
// director's read on the copy, so that updates from the reactor never wait
// for a script or for the director.
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_gl.h"
#include "core/instmgr_log.h"
#include "views/instmgr_edm.h"

#include "inst_runcmd.h"
#include "inst_safety.h"
#include "instcomm_pkgkind.h"
#include "issudir.h"
#include "rcode.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" {
char gl_req_issu_status[INSTMGR_REQ_STATUS_LEN];
}

namespace
{

constexpr const char *k_none = "No install operation in progress";
constexpr const char *k_log_dir = "/var/log/install/instdb/log/";

// What the view needs of the running operation, taken with the status.
struct IssuFacts {
    bool running = false; // an in-service upgrade runs
    uint32_t cmd = 0;     // its ISSU command
    uint32_t deact = 0;   // it deactivates
};

// The status lookup of the structured form: State and, for a failed
// operation, Error; false when a script fails or answers no number.
bool status_lookup(const std::string &path, uint32_t id, instmgr_show_inst_request_td &rec, std::string &error,
                   bool log_answer)
{
    std::string out;
    if (!swd::edm_swtasks("get_status", path, std::to_string(id), out)) {
        INSTMGR_LOG("ERROR: Could not get status of the operation\n");
        return false;
    }
    if (log_answer)
        INSTMGR_LOG("status is: %s\n", out.c_str());
    if (out.empty())
        return true;
    errno = 0;
    char *end = nullptr;
    unsigned long state = std::strtoul(out.c_str(), &end, 0);
    if (end == out.c_str() || errno != 0) {
        int e = errno != 0 ? errno : EINVAL;
        INSTMGR_LOG("ERROR: %s strtoul failed to read string:%s,errno=%d errmsg=%s\n", __func__, out.c_str(), e,
                    std::strerror(e));
        return false;
    }
    INSTMGR_LOG("status is %d\n", static_cast<int>(state));
    rec.State = static_cast<inst_req_state_type>(state);
    if (state != 2)
        return true;
    if (!swd::edm_swtasks("get_error", path, "", error)) {
        INSTMGR_LOG("ERROR: Could not get error_msg\n");
        return false;
    }
    if (!error.empty()) {
        rec.Error = error.data();
        INSTMGR_LOG("YANG ERROR: %s\n", error.c_str());
    }
    return true;
}

// The ISSU director's operation information for operation `id`, kept in
// gl_req_issu_status as the last text fetched: the director's text, or
// nothing when the read failed (logged).
std::optional<std::string> director_oper_info(uint32_t id, const IssuFacts &issu)
{
    std::vector<char> text(INSTMGR_REQ_STATUS_LEN);
    uint64_t rc = issudir_edm_oper_info_get("director/operInfo", id, issu.cmd, issu.deact, text.data(),
                                            static_cast<uint32_t>(text.size()));
    if (rc != 0) {
        INSTMGR_LOG("Instmgr to ISSU director EDM request failed, rc(%d): %s", static_cast<int>(rc),
                    rcode_strerror(rc));
        return std::nullopt;
    }
    text.back() = '\0';
    swd::req_status_lock(__func__, __LINE__);
    std::memcpy(gl_req_issu_status, text.data(), sizeof gl_req_issu_status);
    swd::req_status_unlock(__func__, __LINE__);
    return std::string(text.data());
}

// The text form: during an in-service upgrade the director's text, unless
// the director has no operation.
uint64_t text_answer(regtree_edm_req_t *req, const std::string &status, uint32_t id, const IssuFacts &issu)
{
    std::string shown = status;
    if (issu.running) {
        std::optional<std::string> info = director_oper_info(id, issu);
        if (!info)
            return REGTREE_FAILURE;
        if (*info != ISSUDIR_NO_OPERATION_TEXT)
            shown = *info;
    } else {
        INSTMGR_LOG("REQUEST STATUS: %s\n", status.c_str());
    }
    current_install_operation rec{};
    rec.CurrInstOper = shown.data();
    return instmgr_edm_set_parcel(req, &rec, &current_install_operation_parcel, "parcel_encode failed, rc(%d): %s");
}

// The structured form: the last operation's id and action word, and its
// State and Error from the status scripts once it is no longer running.
uint64_t structured_answer(regtree_edm_req_t *req, const std::string &status, uint32_t id, const IssuFacts &issu)
{
    instmgr_show_inst_request_td rec{};
    char no_op[] = "No Install operation is performed till now";
    char action[20] = {};
    int32_t op_id = static_cast<int32_t>(id);
    std::string error;
    std::string path; // the operation's log, when it could be opened
    if (id == 0) {
        INSTMGR_LOG("No Install operation is performed till now \n");
        rec.Error = no_op;
    } else {
        rec.OpId = &op_id;
        char name[512];
        std::snprintf(name, sizeof name, "%s/%s_%u.log", k_log_dir, "install_operation", id);
        std::string log = swd::root_path(name);
        struct stat st {
        };
        if (::stat(log.c_str(), &st) != 0) {
            // The operation's id alone: there is no log to look the status up in.
            INSTMGR_LOG("Install log not found for operation id %u\n", id);
        } else {
            FILE *f = std::fopen(log.c_str(), "re");
            if (f == nullptr) {
                INSTMGR_LOG("Failed to open log file for operation id %u\n", id);
                return REGTREE_FAILURE;
            }
            instmgr_get_action_from_log(f, action);
            std::fclose(f);
            if (action[0] != '\0')
                rec.Request = action;
            path = log;
        }
    }
    if (issu.running) {
        // While the director runs the operation, State stays InProgress;
        // once it has none, the scripts tell how the operation ended. A
        // failed read is answered only when they can tell.
        std::optional<std::string> info = director_oper_info(id, issu);
        if (info && *info != ISSUDIR_NO_OPERATION_TEXT)
            return instmgr_edm_set_parcel(req, &rec, &instmgr_show_inst_request_td_parcel,
                                          "parcel_encode failed, rc(%d): %s");
        if (path.empty() ? !info : !status_lookup(path, id, rec, error, false))
            return REGTREE_FAILURE;
    } else if (!path.empty()) {
        INSTMGR_LOG("REQUEST STATUS: %s\n", status.c_str());
        if (status == k_none && !status_lookup(path, id, rec, error, true))
            return REGTREE_FAILURE;
    }
    return instmgr_edm_set_parcel(req, &rec, &instmgr_show_inst_request_td_parcel, "parcel_encode failed, rc(%d): %s");
}

} // namespace

extern "C" {

uint64_t instmgr_edm_request_get(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    const bool structured = keys != nullptr && keys->count > 0 && keys->key[0] != nullptr &&
                            *static_cast<const uint32_t *>(keys->key[0]) == 1;
    // The status as it is now: the scripts and the director's read below run
    // on this copy. The operation record is read under the same mutex, which
    // the operation's end holds while it lets go of the record.
    std::string status;
    IssuFacts issu;
    swd::req_status_lock(__func__, __LINE__);
    try {
        status = gl_req_status;
        if (gl.op_in_progress != 0 && gl_req_waiting[0] != '\0') {
            if (!status.empty() && status.back() != '\n')
                status += '\n';
            status += gl_req_waiting;
        }
    } catch (const std::bad_alloc &) {
        swd::req_status_unlock(__func__, __LINE__);
        return REGTREE_NOMEM;
    }
    issu.running = __atomic_load_n(&gl.issu_op, __ATOMIC_ACQUIRE) == 1;
    if (const instmgr_fsm_operation *op = gl.fctx; op != nullptr) {
        issu.cmd = op->fsm_issu_op.issu_cmd;
        issu.deact = op->fsm_issu_op.issu_deact;
    }
    swd::req_status_unlock(__func__, __LINE__);

    uint32_t id = 0;
    if (instmgr_get_current_operation_id(&id) != 0) {
        INSTMGR_LOG("ERROR! %s failed to get current operation id\n", __func__);
        return REGTREE_FAILURE;
    }
    try {
        return structured ? structured_answer(req, status, id, issu) : text_answer(req, status, id, issu);
    } catch (const std::bad_alloc &) {
        return REGTREE_NOMEM;
    }
}

} // extern "C"
