// The prepare's package download: once every agent has cleaned its package
// cache, each repository group keeps only the prepare's names and the
// administration plane is asked, from a worker, to upload them (and the
// service packs) into the package cache. With nothing to download the
// prepare ends without impact or turns into its service-pack step.
//
// The worker gets its own copy of the request: it reads and writes nothing
// of the operation record. It is stopped at the state's time-out, and its
// result reaches the machine only while the operation is still in
// PREP_PKG_INFO.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_gl.h"
#include "core/instmgr_log.h"
#include "generic/instmgr_fsm_generic.h"
#include "ops/prepare/instmgr_prepare.h"
#include "plane/instmgr_replies.h"
#include "plane/instmgr_tolv.h"

#include "inst_string_list.h"
#include "swd/format.hpp"
#include "swd/loop.hpp"
#include "zorv_os.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <syslog.h>
#include <vector>

namespace
{
constexpr uint32_t k_action_activate = 3;
constexpr const char *k_cache = "/install/instmgr_cache/";
constexpr const char *k_sp_repo = "/install_repo/gl/zorv/";

// What the worker sends: its own copy.
struct Upload {
    // The sdr_name in this header is filled in only by send_upload, since a pointer into the
    // string below could go stale when the record is moved into the worker.
    wirec_tolv_sdr_hdr hdr{};
    std::string sdr_name;
    uint32_t op_id = 0;
    void *context = nullptr;
    // Parallel lists: paths[i] is the repository of names[i], so an entry is added to both or to
    // neither.
    std::vector<std::string> names, paths;
};

// Called on the worker's thread, so it should be replaced only while no worker is running.
instmgr_pkg_files_sender g_sender = tolv_instmgr_sdr_get_pkg_files;
std::optional<swd::Worker<uint64_t>> g_worker;
// Kept apart from g_worker so that instmgr_prep_dnld_idle can still wait after that slot has been
// emptied.
swd::WorkerGroup g_workers;

uint64_t send_upload(Upload &u)
{
    // The request holds bare pointers into the strings of u, so they are gathered here, after u
    // has reached its final place, and u must stay unchanged until the sender returns.
    std::vector<char *> names, paths;
    for (std::string &n : u.names)
        names.push_back(n.data());
    for (std::string &p : u.paths)
        paths.push_back(p.data());
    wirec_tolv_sdr_get_pkg_files_req req{};
    req.hdr = u.hdr;
    req.hdr.sdr_name = u.sdr_name.data();
    req.op_id = u.op_id;
    req.dest = const_cast<char *>(k_cache);
    req.names = names.data();
    req.names_cnt = static_cast<uint32_t>(names.size());
    req.repo_paths = paths.data();
    req.repo_paths_cnt = static_cast<uint32_t>(paths.size());
    for (uint32_t k = 1; k <= 5; ++k)
        WIREC_SET(&req, k);
    return g_sender(gl.tolv_instmgr_hdl, &req, u.context);
}

void fail(const char *phrase)
{
    // The phrase is set before the abort is posted, so that it is in place when the event is
    // handled.
    instmgr_fsm_set_error_text(phrase);
    INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
}

// Keeps in each group the names that begin with a prepare name; the count
// of (group name, prepare name) matches.
uint32_t prune_groups(instmgr_fsm_prep_op &p)
{
    // Counts matches, not names: a name that begins with two of the prepare names adds two. The
    // start function adds one upload entry per match by the same test, so the totals agree.
    uint32_t kept = 0;
    for (uint32_t g = 0; g < p.pkg_grp_cnt; ++g) {
        instmgr_prep_pkg_grp &grp = p.pkg_grp_list[g];
        uint32_t k = 0;
        while (k < grp.pkg_cnt) {
            uint32_t matches = 0;
            // A null group entry matches nothing and is dropped below. A prepare name matches as a
            // prefix, so "foo-1" keeps both "foo-1.0" and "foo-10".
            for (uint32_t i = 0; i < p.prep_pkg_cnt; ++i)
                if (grp.grp_pkgs[k] != nullptr && p.prep_pkgs[i] != nullptr &&
                    std::strncmp(grp.grp_pkgs[k], p.prep_pkgs[i], std::strlen(p.prep_pkgs[i])) == 0)
                    ++matches;
            if (matches > 0) {
                kept += matches;
                ++k;
                continue;
            }
            // The name is owned by the group and freed before the rest slide down. With A, B, C
            // and B unwanted, the list becomes A, C, null with a count of 2. The index stays put
            // because C now stands in B's place.
            std::free(grp.grp_pkgs[k]);
            for (uint32_t m = k; m + 1 < grp.pkg_cnt; ++m)
                grp.grp_pkgs[m] = grp.grp_pkgs[m + 1];
            grp.grp_pkgs[--grp.pkg_cnt] = nullptr;
        }
    }
    return kept;
}
} // namespace

extern "C" void instmgr_prep_nothing_left(const char *sp_available_fmt, const char *syslog_text)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    // The timer is stopped before any of the three endings posts its event, as the wait in this
    // state is over.
    instmgr_fsm_stop_timer();
    const instmgr_fsm_input &in = op->fsm_input;
    const char *first_sp = in.sp_name_cnt > 0 && in.sp_names != nullptr ? in.sp_names[0] : nullptr;
    // With a service pack and a second action, the operation goes on: that action becomes
    // activate, is made the current one, and the add-service-pack event is posted instead of
    // completion. The count test guarantees that action[1] exists.
    if (op->sp_detail != nullptr && in.action_cnt > 1) {
        op->fsm_input.action[1] = k_action_activate;
        instmgr_log_internal('I', 1, "%s", "All the SMU(s) of SP are already active.\n");
        // The caller's format must take exactly one string, the first service pack's name, which
        // is empty if there is none.
        instmgr_log_internal('I', 1, sp_available_fmt, first_sp != nullptr ? first_sp : "");
        op->fsm_op.current_action = k_action_activate;
        INSTMGR_FSM_POST(EV_INST_KNOCK_OR_ADD_SP, ev_inst_knock_or_add_sp);
    } else if (op->sp_detail != nullptr) {
        instmgr_log_internal('I', 1, "%s", "Prepare completed as all the SMU(s) of SP are already active.\n");
        instmgr_log_internal('I', 1, "Please use \"install activate %s\" to activate the SP.\n",
                             first_sp != nullptr ? first_sp : "<servicepack>");
        INSTMGR_FSM_POST(EV_INST_PREP_COMPLETE, ev_inst_prep_complete);
    } else {
        instmgr_log_internal('I', 1, "%s", "Prepare completed as all the packages are already active\n");
        // Only a prepare without a service pack writes to the system log.
        zorv_syslog(LOG_INFO, "%s", syslog_text);
        INSTMGR_FSM_POST(EV_INST_PREP_COMPLETE, ev_inst_prep_complete);
    }
}

// Returns 0 also when there is no operation or nothing to download; a nonzero code means that the
// worker could not be started, and an abort has then been posted as well.
extern "C" uint64_t instmgr_fsm_prep_dnld_start(void)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return 0;
    INSTMGR_LOG("Starting prep_local_dnld thread\n");
    instmgr_fsm_prep_op &p = op->fsm_prep_op;
    const char *nothing_fmt = "These SMU(s) are now available as Service Pack %s\n";
    const char *nothing_syslog = "Prepare completed as all the packages are already active \n";
    if (p.pkg_grp_cnt == 0 || p.pkg_grp_list == nullptr) {
        INSTMGR_LOG("%s: nothing to download\n", __func__);
        instmgr_prep_nothing_left(nothing_fmt, nothing_syslog);
        return 0;
    }
    const uint32_t kept = prune_groups(p);
    // A null list counts as empty, so the loop that copies the names below needs no test of its
    // own for it.
    const uint32_t sp_cnt = op->fsm_input.sp_names != nullptr ? op->fsm_input.sp_name_cnt : 0;
    // Tested only after pruning, since groups may be present and yet hold none of the prepare's
    // names.
    if (kept + sp_cnt == 0) {
        INSTMGR_LOG("No packages to download\n");
        instmgr_prep_nothing_left(nothing_fmt, nothing_syslog);
        return 0;
    }
    Upload u;
    // Pruning has removed null and unmatched entries, so the names need no null test here. A name
    // matching two prepare names is listed twice, each time with its group's repository, or an
    // empty path if the group has none.
    for (uint32_t g = 0; g < p.pkg_grp_cnt; ++g) {
        const instmgr_prep_pkg_grp &grp = p.pkg_grp_list[g];
        for (uint32_t k = 0; k < grp.pkg_cnt; ++k)
            for (uint32_t i = 0; i < p.prep_pkg_cnt; ++i)
                if (p.prep_pkgs[i] != nullptr &&
                    std::strncmp(grp.grp_pkgs[k], p.prep_pkgs[i], std::strlen(p.prep_pkgs[i])) == 0) {
                    u.names.emplace_back(grp.grp_pkgs[k]);
                    u.paths.emplace_back(grp.repo_path != nullptr ? grp.repo_path : "");
                }
    }
    for (uint32_t s = 0; s < sp_cnt; ++s) {
        // A null name becomes an empty one, which keeps names and paths the same length.
        u.names.emplace_back(op->fsm_input.sp_names[s] != nullptr ? op->fsm_input.sp_names[s] : "");
        u.paths.emplace_back(k_sp_repo);
    }
    INSTMGR_LOG("Final list of packages to be downloaded\n");
    INSTMGR_LOG("pkgcount %d\n", static_cast<int>(u.names.size()));
    for (const std::string &n : u.names)
        INSTMGR_LOG("pkg : %s\n", n.c_str());
    instmgr_fsm_fill_sdr_hdr(&u.hdr);
    u.sdr_name = gl.sdr_name != nullptr ? gl.sdr_name : "";
    u.op_id = gl.operation_id;
    // Handed through to the sender as an opaque value; the worker itself never looks inside it.
    u.context = op;
    INSTMGR_LOG("Requesting upload of %d pkgs from Tolvaran\n", static_cast<int>(u.names.size()));

    // The result reaches the machine only for this operation and while it
    // waits in this state.
    const uint32_t op_id = gl.operation_id;
    const uint32_t state = gl.fsm_state;
    // Replaces a worker left in the slot, so that at most one is held here.
    g_worker.emplace();
    int err = g_worker->start(
        gl.reactor_loop,
        [u = std::move(u)](const swd::StopToken &) mutable {
            uint64_t rc = send_upload(u);
            if (rc != 0)
                INSTMGR_LOG("Failed to send upload request to Tolvaran, crc=%d\n", static_cast<int>(rc));
            return rc;
        },
        [op, op_id, state](uint64_t rc) {
            g_worker.reset();
            // The pointer is compared before it is used, as the operation may be gone. The
            // identifier is compared too, because a later operation could lie at the same address,
            // and the state because the same operation may have moved on.
            if (gl.fctx != op || gl.operation_id != op_id || gl.fsm_state != state)
                return;
            op->fsm_prep_op.prep_thread_running = 0;
            // Success posts no event: it means only that the request was sent, and the machine
            // stays in its state.
            if (rc != 0)
                fail("while trying download packages");
        },
        &g_workers);
    // No worker is running, so the slot is emptied again, and the running flag has not been set.
    if (err != 0) {
        g_worker.reset();
        INSTMGR_LOG("ERROR! %s pthread_create failed:%d(%s)\n", __func__, err, std::strerror(err));
        fail("to create a download thread");
        return INSTMGR_RC_ERRNO(err);
    }
    // Set only once the worker has started; the completion above or instmgr_prep_dnld_stop clears
    // it.
    p.prep_thread_running = 1;
    return 0;
}

extern "C" int instmgr_prep_dnld_stop(void)
{
    // Cleared even when no worker is held, so the flag cannot outlive a stop. The result is 1 only
    // if there was a worker to drop.
    if (gl.fctx != nullptr)
        gl.fctx->fsm_prep_op.prep_thread_running = 0;
    if (!g_worker)
        return 0;
    g_worker.reset();
    return 1;
}

extern "C" int instmgr_prep_dnld_idle(uint64_t clock_ns)
{
    // Asks the group and not g_worker, which a stop or a completion may already have emptied.
    return g_workers.wait_idle(clock_ns) ? 1 : 0;
}

void instmgr_prep_dnld_set_sender(instmgr_pkg_files_sender sender)
{
    // A null sender brings back the default one, so g_sender can be called without a test.
    g_sender = sender != nullptr ? sender : tolv_instmgr_sdr_get_pkg_files;
}
