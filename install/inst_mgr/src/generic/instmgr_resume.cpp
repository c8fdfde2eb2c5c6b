// What a daemon that goes active does with the operation checkpoint left by
// its previous life. After a respawn or a failover the interrupted operation
// is rebuilt from it and resumed, aborted or given up; on the first spawn a
// prepare that the previous life of the system left half done is cleaned up
// on the administration plane. Both run on the reactor thread while the
// machine is in IDLE.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_instcmd.h"
#include "core/instmgr_op_kinds.h"
#include "core/ports.h"
#include "generic/instmgr_fsm_checks.h"
#include "generic/instmgr_fsm_generic.h"

#include "noderoot.h"
#include "swd/format.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
// The prepare-clean plane requests of the row that provides them.
int32_t no_prep_clean(instcm_cxt *, instcm_evt *)
{
    swd::op_kind_not_provided("evt_tolv_instmgr_prep_clean");
    return -1;
}

int32_t no_cross_vm_prep_clean(instcm_cxt *, instcm_evt *)
{
    swd::op_kind_not_provided("evt_tolv_cross_vm_prepare_clean");
    return -1;
}

instcm_cb_t prep_clean_request()
{
    return swd::op_kind_step(&instmgr_op_kind::prep_clean_request, &no_prep_clean);
}

instcm_cb_t cross_vm_prep_clean_request()
{
    return swd::op_kind_step(&instmgr_op_kind::cross_vm_prep_clean_request, &no_cross_vm_prep_clean);
}

constexpr const char *k_read_fn = "instmgr_fsm_chkpt_read";
constexpr const char *k_first_fn = "instmgr_fsm_first_spawn_chkpt_handler";
constexpr const char *k_again = "Restart/failover detected, initiating install operation again.\n";
constexpr uint32_t k_reason_resume = 2, k_reason_system_op = 13;
constexpr uint32_t k_resume_limit = 2;
// A request that waits for the plane without a time limit.
constexpr uint32_t k_no_limit = 0;

// A decoded checkpoint; whatever the decoder did, the record is released.
struct Decoded {
    wirec_instmgr_chkpt c{};
    ~Decoded() { wirec_instmgr_chkpt_free_ext(&c, wirec_plain_free, nullptr, 0); }
};

bool any_present(const uint8_t *present, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (present[i] != 0)
            return true;
    return false;
}

// Reads the checkpoint whole and decodes it. The file is a regular file
// opened without following a link, and its size is bounded before anything
// is allocated for it. `fn` names the caller in the log lines.
uint64_t instmgr_fsm_chkpt_read(const char *fn, Decoded &out, long &size)
{
    const std::string path = swd::root_path(INSTMGR_OP_CHKPT);
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        INSTMGR_LOG("ERROR! %s could not open checkpoint file, rc=%d (%s)\n", fn, e, std::strerror(e));
        return INSTMGR_RC_ERRNO(e);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {
    };
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        INSTMGR_LOG("Error! %s could not stat checkpoint file, rc=%d (%s)\n", fn, e, std::strerror(e));
        return INSTMGR_RC_ERRNO(e);
    }
    if (!S_ISREG(st.st_mode)) {
        INSTMGR_LOG("ERROR! %s could not open checkpoint file, rc=%d (%s)\n", fn, EINVAL, "not a regular file");
        return INSTMGR_RC_ERRNO(EINVAL);
    }
    size = static_cast<long>(st.st_size);
    if (st.st_size > static_cast<off_t>(WIREC_INSTMGR_CHKPT_MAX_SIZE)) {
        INSTMGR_LOG("Error! %s checkpoint file size %ld above %ld bytes\n", fn, size,
                    static_cast<long>(WIREC_INSTMGR_CHKPT_MAX_SIZE));
        return INSTMGR_RC_FAILED;
    }
    std::vector<uint8_t> buf;
    try {
        buf.resize(static_cast<size_t>(size) + 1);
    } catch (const std::bad_alloc &) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", fn, __LINE__);
        return INSTMGR_RC_NOMEM;
    }
    size_t got = 0;
    while (got < buf.size()) {
        ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got < static_cast<size_t>(size)) {
        INSTMGR_LOG("Error! %s checkpoint file read error: read %ld instead of %ld bytes\n", fn, static_cast<long>(got),
                    size);
        return INSTMGR_RC_FAILED;
    }
    if (got > static_cast<size_t>(size)) {
        INSTMGR_LOG("Error! %s checkpoint end-of-file not reached\n", fn);
        return INSTMGR_RC_FAILED;
    }
    if (int32_t rc = swd::decode_checkpoint(&out.c, buf.data(), static_cast<size_t>(size)); rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to decode chkpt file, rc=%ld\n", fn, static_cast<long>(rc));
        return INSTMGR_RC_FAILED;
    }
    return 0;
}

// A fresh operation record as the current one.
bool fresh_record()
{
    auto *op = reinterpret_cast<instmgr_fsm_operation *>(instcm_cxt_calloc(&gl.fsm_op_tmpl, "instmgr fsm"));
    if (op == nullptr)
        return false;
    gl.fctx = op;
    return true;
}

// The operation is given up: nothing of it stays in gl, on disk or in the
// request status.
void clean_up()
{
    gl.op_in_progress = 0;
    gl.operation_id = 0;
    gl.resume_state = 0;
    gl.resume_count = 0;
    gl.is_reload = 0;
    wirec_instmgr_abort_free_ext(&gl.abort_rec, wirec_plain_free, nullptr, 0);
    gl.abort_rec = wirec_instmgr_abort{};
    ::unlink(swd::root_path(INSTMGR_OP_CHKPT).c_str());
    instmgr_fsm_free_op_ctx();
    instmgr_edm_update_request_status("No install operation in progress", 0);
}

// Reads the checkpoint into gl and the current record. 0 or the failure.
uint64_t restore()
{
    Decoded d;
    long size = 0;
    if (uint64_t rc = instmgr_fsm_chkpt_read(k_read_fn, d, size); rc != 0)
        return rc;
    if (uint64_t rc = instmgr_fsm_chkpt_restore(&d.c); rc != 0)
        return rc;
    if (auto restore = instmgr_op_kind_or_none(gl.fctx->fsm_op.current_action)->restore_abort_info_on_resume)
        restore();
    INSTMGR_LOG("Checkpoint file %s size %ld \n", INSTMGR_OP_CHKPT, size);
    instmgr_fsm_dump_global_ctx();
    return 0;
}

// A post of the resume: a failed one gives the operation up; a refused one
// (the guard was taken) leaves everything as it is.
void settle(int32_t rc)
{
    if (rc < 0)
        clean_up();
}

#define RESUME_POST(EV, ev) settle(INSTMGR_FSM_POST(EV, ev))

void abort_with(uint32_t reason, const char *phrase)
{
    gl.abort_rec.reason = reason;
    WIREC_SET(&gl.abort_rec, 1);
    if (phrase != nullptr)
        instmgr_fsm_set_error_text(phrase);
    RESUME_POST(EV_INST_ABORT, ev_inst_abort);
}

constexpr const char *k_act_fn = "act_on_resume_point";

struct ResumeEvent {
    uint32_t point;
    uint32_t event;
    instmgr_fsm_poster_t poster;
};
// The state each resume point re-enters, from IDLE.
constexpr ResumeEvent k_resume_events[] = {
    {1, EV_INST_RESUME_SWC_LOCAL, instmgr_fsm_post_ev_inst_resume_swc_local},
    {2, EV_INST_RESUME_PREP_VM, instmgr_fsm_post_ev_inst_resume_prep_vm},
    {3, EV_INST_RESUME_SWC_VM, instmgr_fsm_post_ev_inst_resume_swc_vm},
    {4, EV_INST_RESUME_SWC_GO, instmgr_fsm_post_ev_inst_resume_swc_go},
    {5, EV_INST_RESUME_SWC_END, instmgr_fsm_post_ev_inst_resume_swc_end},
    {7, EV_INST_RESUME_PREP_ISSU, instmgr_fsm_post_ev_inst_resume_prep_issu},
    {8, EV_INST_RESUME_PREP_CLEAN_ISSU, instmgr_fsm_post_ev_inst_resume_prep_clean_issu},
    {9, EV_INST_RESUME_SWC_ISSU, instmgr_fsm_post_ev_inst_resume_swc_issu},
    {10, EV_INST_RESUME_SWC_ISSU_V2, instmgr_fsm_post_ev_inst_resume_swc_issu_v2},
    {11, EV_INST_RESUME_SWC_ISSU_V2_LCP, instmgr_fsm_post_ev_inst_resume_swc_issu_v2_lcp},
    {16, EV_INST_RESUME_CRVM_PREP, instmgr_fsm_post_ev_inst_resume_crvm_prep},
    {17, EV_INST_RESUME_CRVM_ACT, instmgr_fsm_post_ev_inst_resume_crvm_act},
    {19, EV_INST_RESUME_FINISHING_NOTIF_SU, instmgr_fsm_post_ev_inst_resume_finishing_notif_su},
    {20, EV_INST_RESUME_REMOVE, instmgr_fsm_post_ev_inst_resume_remove},
    {21, EV_INST_RESUME_COMMIT, instmgr_fsm_post_ev_inst_resume_commit},
    {22, EV_INST_RESUME_COMMIT_LCP, instmgr_fsm_post_ev_inst_resume_commit_lcp},
};

// The resume point's handler, registered by the operation that owns the
// point; a point without one cannot be resumed.
void act_on_resume_point(uint32_t point)
{
    if (instmgr_resume_handler_t run = instmgr_resume_point_of(point)) {
        run(point);
        return;
    }
    INSTMGR_LOG("Can not resume install operation, aborting.\n");
    abort_with(k_reason_resume, nullptr);
}

// The first-spawn clean-up of a prepare: its record waits for the prepare
// clean's reply; whether the checkpoint said if the plane's lock is held.
struct FirstSpawn {
    instmgr_fsm_operation *op = nullptr;
    bool lock_known = false;
};
FirstSpawn g_first_spawn;

// Ends the first-spawn clean-up: the plane's lock is released when the
// checkpoint knew of it, and the record goes, once.
void finish_first_spawn(instmgr_fsm_operation *op, bool lock_known)
{
    if (gl.fctx != op)
        return;
    if (lock_known) {
        op->aborted = 1;
        instmgr_fsm_op_release_lock();
    }
    if (gl.fctx == op)
        instmgr_fsm_free_op_ctx();
}
} // namespace

extern "C" void instmgr_resume_say(const char *log_text, const char *op_text)
{
    INSTMGR_LOG("%s", log_text);
    instmgr_log_internal('I', gl.sync_op, "%s", op_text);
}

extern "C" void instmgr_resume_say_aborting(void)
{
    instmgr_resume_say("Restart/failover detected, aborting install operation .\n",
                       "Restart/failover detected, aborting install operation.\n");
}

extern "C" void instmgr_resume_post(instmgr_fsm_poster_t poster, uint32_t event)
{
    settle(instmgr_fsm_post_guarded(k_act_fn, __LINE__, poster, event));
}

extern "C" void instmgr_resume_post_event(uint32_t point)
{
    for (const ResumeEvent &r : k_resume_events)
        if (r.point == point) {
            settle(instmgr_fsm_post_guarded("instmgr_fsm_chkpt_handler", __LINE__, r.poster, r.event));
            return;
        }
}

extern "C" void instmgr_resume_again(uint32_t point)
{
    instmgr_resume_say(k_again, k_again);
    instmgr_resume_post_event(point);
}

extern "C" void instmgr_fsm_chkpt_handler(void)
{
    const char *fn = "instmgr_fsm_chkpt_handler";
    struct stat st {
    };
    if (::lstat(swd::root_path(INSTMGR_OP_CHKPT).c_str(), &st) != 0 && errno == ENOENT) {
        INSTMGR_LOG("No checkpoint file found\n");
        return;
    }
    INSTMGR_LOG("Checkpoint file found, trying to recover from previous op\n");
    if (!fresh_record()) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", fn, __LINE__);
        clean_up();
        return;
    }
    if (uint64_t rc = restore(); rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to read chkpt, rc=%ld\n", fn, static_cast<long>(rc));
        clean_up();
        return;
    }
    // op_in_progress is settled before chkpt_read_done is set, so that a
    // respawned command client waiting for the read sees the operation.
    uint32_t file_id = 0;
    if (instmgr_get_current_operation_id(&file_id) != 0) {
        INSTMGR_LOG("ERROR! %s failed to get current op id\n", fn);
        clean_up();
        gl.chkpt_read_done = 1;
        return;
    }
    if (file_id != gl.operation_id) {
        INSTMGR_LOG("Current op_id(%d) and chkpt op_id(%d) are different. This is not a valid chkpt file\n",
                    static_cast<int>(file_id), static_cast<int>(gl.operation_id));
        clean_up();
        gl.chkpt_read_done = 1;
        return;
    }
    swd::instcmd_note_taken_over();
    gl.op_in_progress = 1;
    gl.chkpt_read_done = 1;

    instmgr_fsm_operation *op = gl.fctx;
    if (op->has_fsm_lock != 0 && op->fsm_op.system_op != 0) {
        INSTMGR_LOG("Error: System upgrade operation is aborted  as install manager process restarted  or switch over "
                    "occurred.\n");
        if (instmgr_op_kind_or_none(op->fsm_op.current_action)->system_op_resume_reason)
            abort_with(k_reason_resume, "System upgrade operation is aborted as install manager process\n restarted "
                                        "or switch over occurred.");
        else
            abort_with(k_reason_system_op, "System upgrade operation is aborted as install manager process \n "
                                           "restarted or switch over occurred.");
        return;
    }
    if (gl.issu_op == 0 && gl.resume_count >= k_resume_limit) {
        INSTMGR_LOG("Reached maximum number of attempts to resume  the operation, aborting.\n");
        abort_with(k_reason_resume, "since reached maximum number of attempts resume the operation\n");
        return;
    }
    ++gl.resume_count;
    instmgr_edm_update_request_status(
        swd::format("Install operation %d is still in progress", static_cast<int>(gl.operation_id)).c_str(), 0);
    act_on_resume_point(gl.resume_state);
}

extern "C" uint32_t instmgr_fsm_chkpt_resumes_after_reload(void)
{
    Decoded d;
    long size = 0;
    if (instmgr_fsm_chkpt_read(k_first_fn, d, size) != 0)
        return 0;
    return instmgr_resume_point_resumes_after_reload(d.c.resume_state);
}

extern "C" void instmgr_fsm_first_spawn_chkpt_handler(void)
{
    const char *fn = k_first_fn;
    Decoded d;
    long size = 0;
    if (instmgr_fsm_chkpt_read(fn, d, size) != 0)
        return;
    if (!fresh_record()) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", fn, __LINE__);
        return;
    }
    instmgr_fsm_operation *op = gl.fctx;
    const wirec_instmgr_chkpt &c = d.c;
    const bool prep = WIREC_HAS(&c, 6) || any_present(c.fsm_prep_op.present, sizeof c.fsm_prep_op.present);
    const bool issu = WIREC_HAS(&c, 10) || any_present(c.fsm_issu_op.present, sizeof c.fsm_issu_op.present);
    uint32_t id = 0;
    if (instmgr_get_current_operation_id(&id) != 0) {
        INSTMGR_LOG("ERROR! %s failed to get current op id\n", fn);
        id = 0;
    }
    gl.operation_id = id;
    if (WIREC_HAS(&c.fsm_op, 9))
        op->fsm_op.current_action = c.fsm_op.current_action;
    if (WIREC_HAS(&c.fsm_op, 2))
        op->fsm_op.system_op = c.fsm_op.system_op;
    if (!prep) {
        instmgr_fsm_free_op_ctx();
        return;
    }
    if (!issu && op->fsm_op.system_op == 0) {
        if (WIREC_HAS(&c.fsm_op, 10) && c.fsm_op.crvm_smu_op != 0) {
            // The record waits with the request; the cross-VM clean's reply
            // ends it (instmgr_fsm_first_spawn_clean_reply).
            if (int32_t rc = instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &op->cxt, cross_vm_prep_clean_request(),
                                                       k_no_limit);
                rc != 0) {
                INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", fn, static_cast<long>(rc));
                instmgr_fsm_free_op_ctx();
                return;
            }
            g_first_spawn = {op, false};
            return;
        }
        instmgr_fsm_free_op_ctx();
        return;
    }
    // The prepare clean goes first; its reply releases the plane's lock and
    // ends the record (instmgr_fsm_first_spawn_clean_reply), so the lock's
    // release cannot end the record while the clean still needs it.
    const bool lock_known = WIREC_HAS(&c, 13);
    if (lock_known)
        op->has_fsm_lock = c.has_fsm_lock;
    if (int32_t rc = instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &op->cxt, prep_clean_request(), k_no_limit);
        rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", fn, static_cast<long>(rc));
        finish_first_spawn(op, lock_known);
        return;
    }
    g_first_spawn = {op, lock_known};
}

extern "C" void instmgr_fsm_first_spawn_armed_abort(void)
{
    const char *fn = "instmgr_fsm_first_spawn_armed_abort";
    Decoded d;
    long size = 0;
    if (instmgr_fsm_chkpt_read(fn, d, size) != 0 || !WIREC_HAS(&d.c, 9) || !WIREC_HAS(&d.c.abort_rec, 6))
        return;
    const instmgr_abort_kind *k = instmgr_abort_kind_of(d.c.abort_rec.func);
    uint32_t id = 0;
    // Only the checkpoint of the operation the id file names was cut off.
    if (k == nullptr || k->cut_off == nullptr || instmgr_get_current_operation_id(&id) != 0 || id == 0 ||
        !WIREC_HAS(&d.c, 1) || d.c.operation_id != id)
        return;
    INSTMGR_LOG("Operation %d was cut off with its abort %d armed\n", static_cast<int>(id),
                static_cast<int>(d.c.abort_rec.func));
    k->cut_off(id);
}

extern "C" void instmgr_fsm_release_cut_off_lock(void)
{
    // The plane hears of an aborted operation of this SDR, whoever took the
    // lock; the answer ends what that operation left.
    if (gl.fctx != nullptr || gl.op_in_progress != 0)
        return;
    INSTMGR_LOG("Releasing the plane's lock of the cut-off operation\n");
    instmgr_fsm_release_unheld_lock(1);
}

extern "C" uint32_t instmgr_fsm_first_spawn_clean_reply(instmgr_fsm_operation *op)
{
    if (op == nullptr || op != g_first_spawn.op)
        return 0;
    FirstSpawn done = g_first_spawn;
    g_first_spawn = {};
    instcm_cxt_evt_dequeue(&op->cxt);
    INSTMGR_LOG("Prepare clean of the interrupted operation %d done\n", static_cast<int>(gl.operation_id));
    finish_first_spawn(done.op, done.lock_known);
    return 1;
}
