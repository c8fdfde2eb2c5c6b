// The commit: COMMIT_PRECHECK hands over to the agents' self test, COMMIT
// (and COMMIT_LCP for the line cards' VM of a centralised platform) has the
// administration plane commit the active software (a restarted daemon
// resumes there, once the plane's active software is still the one the
// commit began with), COMMIT_SUCCESS turns an
// automatic commit after a replace into the removal of the inactive packages.
// Everything runs on the reactor thread.
#include "ops/commit/instmgr_commit.h"
#include "core/instmgr_daemon.h"
#include "core/instmgr_syslog.h"
#include "core/ports.h"
#include "generic/instmgr_entry.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_step.h"
#include "noderoot.h"
#include "ops/remove/instmgr_remove.h"
#include "pkgdist_data_send.h"
#include "plane/instmgr_replies.h"
#include "swd/cptr.hpp"

#include "inst_string_list.h"
#include "instcomm_disk.h"
#include "instcomm_swprofile.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern "C" int32_t instmgr_fsm_evt_tolv_commit(instcm_cxt *cxt, instcm_evt *);
extern "C" uint64_t instmgr_get_profiles_init(void);

namespace
{
constexpr uint32_t k_abort_commit = 17;
constexpr uint32_t k_commit_limit_s = 1560;
constexpr uint32_t k_profile_limit_s = 600;
constexpr const char *k_profile_phrase = "to get software profile or it is empty";
constexpr uint32_t k_vm_zorv = 3;
constexpr uint32_t k_vm_lc_zorv = 4;
constexpr const char *k_replace_marker = "/var/log/install/instdb/replace_commit_marker_file.txt";

using instmgr_step::fail_step;
using instmgr_step::post_abort;
using instmgr_step::reply_usable;
using instmgr_step::write;

bool plain_file(const char *path)
{
    struct stat st {
    };
    return ::lstat(swd::root_path(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void unlink_and_sync(const char *path)
{
    ::unlink(swd::root_path(path).c_str());
    instcomm_sync_node_fs();
}

// Creates the file in process (never through a link), closed to others as
// every file of the install database, and flushes the node's file system so
// that the marker outlives a power cut; 0 or an errno value.
int create_marker(const char *path)
{
    swd::UniqueFd fd(::open(swd::root_path(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            INSTMGR_INSTDB_FILE_MODE));
    if (!fd)
        return errno;
    instcomm_sync_node_fs();
    return 0;
}

// A profile's RPM names, sorted; false when they cannot be read.
bool rpms_of(const wirec_inst_sw_profile_sdr_ext &profile, std::vector<std::string> &out)
{
    char **rpms = nullptr;
    int32_t n = 0;
    if (instcomm_get_rpms_in_swprofile(&profile, &rpms, &n) != 0)
        return false;
    out.clear();
    for (int32_t i = 0; rpms != nullptr && i < n; ++i)
        if (rpms[i] != nullptr)
            out.emplace_back(rpms[i]);
    inst_free_string_list(n > 0 ? static_cast<uint32_t>(n) : 0, &rpms);
    std::sort(out.begin(), out.end());
    return true;
}

// The first time the commit asks the plane, the active software it is to
// commit (the set the nodes' self test just checked) becomes the commit's
// own and goes into the checkpoint. Unknown here, it stays unknown and a
// resumed commit is asked again unchecked.
void take_software_to_commit(instmgr_fsm_operation &op)
{
    std::vector<std::string> names;
    if (op.commit_rpms != nullptr || !rpms_of(gl.sdr_sw_profile, names) || names.empty())
        return;
    std::vector<char *> list;
    for (std::string &n : names)
        list.push_back(n.data());
    char *err = nullptr;
    if (inst_dup_string_list(static_cast<uint32_t>(list.size()), list.data(), &op.commit_rpms, &err) == 0)
        op.commit_rpm_cnt = static_cast<uint32_t>(list.size());
    std::free(err);
}

void queue_step(instcm_cb_t step, uint32_t limit_s)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (int32_t rc = instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &op->cxt, step, limit_s); rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", __func__, static_cast<long>(rc));
        fail_step("to enqueue commit context");
    }
}

// The commit of one VM's software. The request is in the checkpoint before
// it goes (the state as resume point, the option in the user's input, the
// software it is to commit): cut off after the plane committed, the
// operation is resumed in this state and the same request sent again, not
// aborted with the software committed. Resumed, it first asks the plane for
// its active software: a reload of the system in between made the committed
// software the active one, and the commit asked then would commit that, not
// what the operator had active.
void queue_commit(uint32_t vm_type, uint32_t resume_point)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    op->commit_vm = vm_type;
    op->commit_opt = op->fsm_input.sdr_only;
    take_software_to_commit(*op);
    gl.resume_state = resume_point;
    if (uint64_t rc = instmgr_fsm_chkpt_write(); rc != 0)
        INSTMGR_LOG("ERROR! %s failed to write chkpt, ignore this problem and continue: %ld\n", __func__,
                    static_cast<long>(rc));
    const bool recheck = op->commit_recheck != 0 && op->commit_rpms != nullptr;
    op->commit_recheck = 0;
    if (recheck)
        queue_step(instmgr_fsm_evt_tolv_instmgr_get_sw_profile, k_profile_limit_s);
    else
        queue_step(instmgr_fsm_evt_tolv_commit, k_commit_limit_s);
}
} // namespace

extern "C" uint64_t instmgr_get_profiles_init(void)
{
    INSTMGR_LOG("Sending request to tolv_instmgr for active sw_profile information.\n");
    wirec_tolv_sdr_get_sw_profile_req req{};
    instmgr_fsm_fill_sdr_hdr(&req.hdr);
    WIREC_SET(&req, 1);
    uint64_t rc = tolv_instmgr_sdr_get_sw_profile(gl.tolv_instmgr_hdl, &req, nullptr);
    if (rc != 0)
        INSTMGR_LOG("%s: Failed to send sdr_get_sw_profile request to tolv_instmgr, rc=%ld\n", __func__,
                    static_cast<long>(rc));
    return rc;
}

extern "C" void instmgr_fsm_commit_precheck(void *)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    gl.abort_rec.func = k_abort_commit;
    WIREC_SET(&gl.abort_rec, 6);
    instmgr_fsm_ready_go_background();
    op->commit_opt = op->fsm_input.sdr_only;
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}

extern "C" void instmgr_fsm_commit(void *)
{
    queue_commit(k_vm_zorv, INSTMGR_RESUME_COMMIT);
}

extern "C" void instmgr_fsm_commit_lcp(void *)
{
    queue_commit(k_vm_lc_zorv, INSTMGR_RESUME_COMMIT_LCP);
}

extern "C" int32_t instmgr_fsm_evt_tolv_commit(instcm_cxt *cxt, instcm_evt *)
{
    if (is_instcm_timer_expired(cxt)) {
        INSTMGR_LOG("Timed out getting reply for commit from tolv_instmgr. Abort install commit\n");
        write("Aborting install operation because of timeout\n");
        write("Reload the box as the system may be in point of no return state\n");
        fail_step("to send commit request to admin");
        return 0;
    }
    instmgr_fsm_operation *op = gl.fctx;
    if (gl.tolv_instmgr_connected == 0 || op == nullptr)
        return 1;
    INSTMGR_LOG("Sending request to tolv_instmgr to do the commit for VM %d\n", static_cast<int>(op->commit_vm));
    wirec_tolv_sdr_install_commit_req req{};
    instmgr_fsm_fill_sdr_hdr(&req.hdr);
    WIREC_SET(&req, 1);
    req.op_id = gl.operation_id;
    WIREC_SET(&req, 2);
    req.vm_type = op->commit_vm;
    WIREC_SET(&req, 3);
    req.sdr_only = op->commit_opt != 0 ? 1 : 0;
    WIREC_SET(&req, 4);
    if (uint64_t rc = tolv_instmgr_sdr_install_commit(gl.tolv_instmgr_hdl, &req, cxt); rc != 0)
        INSTMGR_LOG("%s: Failed to send commit request to tolv_instmgr, rc2=%ld\n", __func__, static_cast<long>(rc));
    else
        INSTMGR_LOG("%s: Sent commit request to tolv_instmgr\n", __func__);
    return 1;
}

extern "C" void instmgr_fsm_tolv_commit(const wirec_tolv_sdr_install_commit_reply *reply, uint32_t flags,
                                        uint32_t error, void *context)
{
    if (!reply_usable("instmgr_fsm_tolv_commit", flags, error, context) || reply == nullptr) {
        post_abort();
        return;
    }
    instmgr_fsm_operation *op = gl.fctx;
    if (reply->result != 0) {
        INSTMGR_LOG("ERROR! %s received tolv instmgr commit error reply\n", "instmgr_fsm_tolv_commit");
        if (WIREC_HAS(reply, 2) && reply->errmsg != nullptr)
            write(reply->errmsg);
        if (op != nullptr) {
            op->success = 0;
            op->abort = 1;
        }
        gl.post_op_self_test_requested = 1;
        post_abort();
        return;
    }
    INSTMGR_LOG("Received commit successful response from tolv_instmgr.\n");
    if (instmgr_get_profiles_init() != 0) {
        INSTMGR_LOG("ERROR: Unable to send get software profile .request to tolv_instmgr\n");
        post_abort();
        return;
    }
    if (centralized_platform == 1 && op != nullptr && op->commit_vm == k_vm_zorv)
        INSTMGR_FSM_POST(EV_INST_STATE_COMMIT_LCP, ev_inst_state_commit_lcp);
    else
        INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}

extern "C" void instmgr_commit_resume(uint32_t point)
{
    if (gl.fctx != nullptr)
        gl.fctx->commit_recheck = 1;
    instmgr_resume_again(point);
}

extern "C" void instmgr_fsm_commit_tolv_get_sw_profile(const wirec_tolv_sdr_get_sw_profile_reply *reply, uint32_t flags,
                                                       uint32_t error, void *context)
{
    const char *name = "instmgr_fsm_commit_tolv_get_sw_profile";
    instmgr_fsm_operation *op = gl.fctx;
    if (!reply_usable(name, flags, error, context) || reply == nullptr || op == nullptr) {
        fail_step(k_profile_phrase);
        return;
    }
    std::vector<std::string> active;
    if (reply->err_no != 0 || (WIREC_HAS(reply, 2) && reply->errmsg != nullptr) || !WIREC_HAS(reply, 3) ||
        !rpms_of(reply->active, active) || active.empty()) {
        INSTMGR_LOG("ERROR: %s failed to get sdr sw_profile information\n", name);
        write("ERROR: Failed to get sdr sw_profile information\n");
        fail_step(k_profile_phrase);
        return;
    }
    std::vector<std::string> to_commit(op->commit_rpms, op->commit_rpms + op->commit_rpm_cnt);
    std::sort(to_commit.begin(), to_commit.end());
    if (active != to_commit) {
        INSTMGR_LOG("The plane's active software is not the software the commit began with; nothing is committed\n");
        write("The active software is no longer the software this commit was to commit (a reload of the system "
              "makes the committed software active again); nothing was committed\n");
        post_abort();
        return;
    }
    INSTMGR_LOG("The plane's active software is the software the commit began with; asking for the commit again\n");
    queue_step(instmgr_fsm_evt_tolv_commit, k_commit_limit_s);
}

extern "C" void instmgr_fsm_commit_success(void *)
{
    gl.act_comm_swp_equal = 1;
    INSTMGR_LOG("is act and comm swp equal : %d \n", static_cast<int>(gl.act_comm_swp_equal));
    if (plain_file(k_replace_marker)) {
        INSTMGR_LOG("INFO: This is auto-commit, creating marker file for removal of inactive packages\n");
        if (plain_file(INSTMGR_REP_COMMIT_REMOVE_MARKER))
            unlink_and_sync(INSTMGR_REP_COMMIT_REMOVE_MARKER);
        if (create_marker(INSTMGR_REP_COMMIT_REMOVE_MARKER) != 0) {
            INSTMGR_LOG("WARNING: Unable to create marker file %s\n", INSTMGR_REP_COMMIT_REMOVE_MARKER);
            yoss_errmsg(&yoss_msg_rec_instmgr_rep_com_remove_trigger_failure, 2);
            if (instmgr_delete_rep_commit_remove_marker_file() != 0)
                unlink_and_sync(INSTMGR_REP_COMMIT_REMOVE_MARKER);
        } else {
            INSTMGR_LOG("DEBUG: Created marker file for auto removal of inactive pkgs\n");
        }
    }
    if (instmgr_delete_replace_commit_marker_file() != 0) {
        INSTMGR_LOG("ERROR: Deleting the replace commit marker file\n");
        ::unlink(swd::root_path(k_replace_marker).c_str());
    } else {
        INSTMGR_LOG("DEBUG: commit marker file deleted\n");
    }
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
    instmgr_fm_fault(gl.my_nodeid, 0);
}

extern "C" void instmgr_fsm_commit_abort(void *)
{
    INSTMGR_LOG("ERROR: Commit aborted\n");
}

extern "C" uint64_t instmgr_fsm_commit_abort_handler(void)
{
    if (gl.fctx != nullptr)
        gl.fctx->abort = 1;
    if (plain_file(k_replace_marker)) {
        write("Auto commit failed. Please check the operation log for failure details\n");
        yoss_errmsg(&yoss_msg_rec_instmgr_rep_com_remove_not_triggered, 2);
    } else {
        write("Install commit operation aborted\n");
    }
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
    return 0;
}

extern "C" uint64_t instmgr_delete_replace_commit_marker_file(void)
{
    if (!plain_file(k_replace_marker))
        return 0;
    char name[] = "replace_commit_marker_file.txt";
    char *names[] = {name};
    uint64_t rc = instcomm_pkgdist_data_send_file_delete(names, 1, 2, instcomm_pkgdist_get_send_xact_id(), 1, nullptr,
                                                         0, nullptr, nullptr, nullptr);
    if (rc == 0)
        INSTMGR_LOG("Success sending pkgdist delete for replace commit marker file\n");
    else
        INSTMGR_LOG("ERROR: Failed pkgdist delete replace commit marker file, rc=%ld.\n", static_cast<long>(rc));
    return rc;
}
