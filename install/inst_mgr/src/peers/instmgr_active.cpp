// Going active: the gate that waits for the SDR information, the ISSU role
// and the install agents, the service timer that waits for the agents and
// reconnects the inventory manager, and the step that binds the
// command-client server (or takes over an ISSU) and deals with what an
// earlier instance left. Everything here runs on the reactor thread.
#include "core/instmgr_daemon.h"
#include "core/instmgr_instcmd.h"
#include "core/instmgr_log.h"
#include "core/instmgr_op_kinds.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_track.h"
#include "peers/instmgr_issu.h"
#include "peers/instmgr_peers.h"

#include "core/ports.h"
#include "inst_safety.h"
#include "noderoot.h"
#include "pkgdist_ctrl_send.h"
#include "swd/clock.hpp"
#include "swd/cptr.hpp"
#include "swd/files.hpp"
#include "sysmgr.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr const char *k_chkpt_file = "/var/log/install/instdb/operation_checkpoint";
constexpr const char *k_prepare_chkpt = "/var/log/install/instdb/prepare_chkpt";
constexpr const char *k_replace_commit_marker = "/var/log/install/instdb/replace_commit_marker_file.txt";
constexpr const char *k_label_suppress = "/etc/label-suppress.txt";
constexpr const char *k_restart_bf_commit = "/tmp/inst_ut_restart_bf_commit";
constexpr uint32_t k_agent_card_class = 3;
constexpr uint32_t k_wait_ticks = 59; // the 60th counted tick ends the wait (300 s)
constexpr uint32_t k_wait_seconds = 300;
constexpr uint32_t k_issu_restart_type = 5;

uint32_t invmgr_retry_count = 0;
uint32_t service_tick_count = 0;

bool exists(const char *abs)
{
    return ::access(swd::root_path(abs).c_str(), F_OK) == 0;
}

void remove_file(const char *abs)
{
    ::unlink(swd::root_path(abs).c_str());
}

// A prepare checkpoint of an ISSU prepare (a line holding
// "restart_type 5") gets the line "abort 1" appended, which the prepare view
// looks for. Read in-process and replaced whole with the line added, so that
// a power cut leaves the old checkpoint or the new one; failures are ignored.
void abort_prepared_issu()
{
    std::string path = swd::root_path(k_prepare_chkpt);
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    std::string wanted = "restart_type " + std::to_string(k_issu_restart_type);
    if (text.find(wanted) == std::string::npos)
        return;
    if (int e = swd::atomic_write_file(path, text + "abort 1\n", INSTMGR_INSTDB_FILE_MODE); e != 0)
        INSTMGR_LOG("ERROR! %s failed to append to %s: %s\n", __func__, k_prepare_chkpt, std::strerror(e));
}

// Ends the process so that the platform restarts it or switches over.
uint64_t fail_go_active()
{
    INSTMGR_LOG("Instmgr failed to go active, process exits for another try or switchover\n");
    instmgr_exit_process(1);
    return 1;
}

// An operation cut off with no checkpoint to resume from (before its first
// one, or by a reload of the whole system) is ended here: its log is closed
// as one that a reload cut off, or written whole when it never reached this
// route processor, so that it does not stay open for good, and the plane's
// lock it took is freed. One that had ended, cut off only in the last steps
// of its end, keeps that end for its client. With no log to close, the
// plane's lock is released all the same: an operation cut off after the
// plane granted it and before it took its id left no trace here but that
// lock, which would keep the plane from its own install actions.
void end_cut_off_operation()
{
    const uint32_t done = instmgr_rectify_incomplete_op_logs();
    if (done == INSTMGR_LOG_LEFT) {
        if (gl.fctx == nullptr && gl.op_in_progress == 0) {
            INSTMGR_LOG("Releasing the plane's lock in case an operation cut off before its id holds it\n");
            instmgr_fsm_release_unheld_lock(0);
        }
        return;
    }
    // Its end waits for the operation's client, whom this daemon does not know.
    swd::instcmd_note_taken_over();
    // The lock is released again: an operation that wrote its final line
    // may have been cut off with the release still out.
    instmgr_fsm_release_cut_off_lock();
}

// The one reason below that says nothing of later operations.
constexpr const char *k_older_than_boot = "it is older than this node's boot";

// Why the checkpoint of operation `own` cannot be taken as the latest word on
// its operation, or nullptr. The primary's pushes and deletes do not reach a
// route processor that is down: one that comes back holds the checkpoint of
// its last life, older than its boot, until the primary's file list has
// brought it up to date, while the other route processor may have resumed and
// ended that operation and run others since. The same holds when the logs or
// the id file here name an operation after the checkpoint's: operations run
// one at a time, so that one ended. Resumed, it would replay an ended
// operation and undo what ran after it. A checkpoint written in this life, by
// this daemon's earlier instance or pushed by the primary, was written here
// after the boot: its inode's change time says so. Its modification time does
// not: a push keeps the sender's, so the checkpoint that a returning route
// processor received with the primary's file list, current as it is, may be
// older than the boot. The checkpoint is judged by its own operation's id,
// not by the id file, which a route processor still catching up may hold
// older than the checkpoint and the log that the primary pushed since.
const char *stale_chkpt_reason(uint32_t own)
{
    if (swd::highest_logged_op_id() > own)
        return "the log of a later operation is here";
    uint32_t id = 0;
    if (instmgr_get_current_operation_id(&id) == 0 && id > own)
        return "the id file names a later operation";
    struct stat st {
    };
    uint64_t boot = 0;
    if (::lstat(swd::root_path(k_chkpt_file).c_str(), &st) == 0 && sysmgr_node_boot_time(&boot) == 0 &&
        st.st_ctime >= 0 && static_cast<uint64_t>(st.st_ctime) < boot)
        return k_older_than_boot;
    return nullptr;
}

// An operation whose final lines announce a reboot or reload of the nodes
// sends it to them only after those lines and its "Ending operation" line:
// a daemon killed (or failed over) in between leaves the nodes on the old
// software while the SDR holds the new set active and the operator was told
// they reboot. The reload is sent here when this route processor has not
// booted since the success line was written (a reload that went out reboots
// it too): the line's own stamp tells, since the file's times change when
// the other route processor's sync confirms or pulls it. Both times are in
// whole seconds: a line of the second of the boot counts as older, since a
// reload whose grace time is short may boot the node within the second its
// end was written, and sent again it would reboot the nodes twice. With no
// boot time known nothing is sent. An agent that is sent it again within
// its grace time reloads once. Until the reload comes the daemon refuses new
// operations, as the daemon that wrote the end would have.
//
// A route processor that booted since the line booted with the reload only
// when the reload went out: the daemon that sends it records the operation
// first and pushes the record to the other route processors. Without that
// record this node's boot was another's (a failover or the node's loss came
// before the send, and the daemon that would have sent it went too): the
// other nodes have not taken the reload, and it is sent to them, this node
// left out, as it already runs what the reload boots.
//
// With the record, the reload went out and this boot was most likely its:
// the other nodes took it, but an agent that died as it took it in (its
// node's distribution had acknowledged it) never reloaded its node, and the
// daemon whose watch would have sent it again went down with its own node's
// reload. A daemon that goes active soon after that boot sends it again to
// the other nodes: an agent whose node that operation's reload booted does
// not carry it out again. Long after the boot (a failover to a route
// processor that has run since) nothing is sent: a node that came up in
// between without the reload runs the new software already.
constexpr uint64_t k_reload_follow_up_s = 600;

struct AnnouncedReload {
    uint32_t op_id = 0;
    time_t written = 0;
};

AnnouncedReload announced_reload()
{
    AnnouncedReload a;
    a.op_id = swd::reload_announced_op(&a.written);
    return a;
}

void send_announced_reload(const AnnouncedReload &a)
{
    uint64_t boot = 0;
    if (a.op_id == 0 || a.written < 0 || sysmgr_node_boot_time(&boot) != 0)
        return;
    if (static_cast<uint64_t>(a.written) <= boot) {
        if (instmgr_reload_sent_op() == a.op_id) {
            timespec now{};
            if (!swd::wall_now(now) || now.tv_sec < 0 ||
                static_cast<uint64_t>(now.tv_sec) > boot + k_reload_follow_up_s)
                return;
            INSTMGR_LOG("Install operation %u sent a reload of the nodes before this node booted; sending it again "
                        "to the other nodes, for an agent that did not carry it out\n",
                        a.op_id);
            instmgr_fsm_send_node_reload_to_others(a.op_id, static_cast<uint64_t>(a.written));
            return;
        }
        INSTMGR_LOG("Install operation %u announced a reload of the nodes that had not gone out when this node "
                    "booted; sending it to the other nodes\n",
                    a.op_id);
        instmgr_fsm_send_node_reload_to_others(a.op_id, static_cast<uint64_t>(a.written));
        return;
    }
    INSTMGR_LOG("Install operation %u announced a reload of the nodes and this node has not booted since; sending "
                "it\n",
                a.op_id);
    // As when the end sends it: no operation starts that the reload would
    // cut, and it is watched until it comes.
    instmgr_fsm_send_node_reload(a.op_id, static_cast<uint64_t>(a.written));
}

// Step 4: what the earlier instance left. 0 or a result code.
uint64_t handle_leftovers(uint32_t spawn_count)
{
    const AnnouncedReload announced = announced_reload();
    // The id file first: every step below reads the current operation from
    // it, and a damaged or older one must not be handed on to the other
    // route processor.
    swd::repair_operation_id_file();
    if (spawn_count != 1) {
        const bool issu_sync = exists(INSTMGR_ISSU_SYNC_FILE);
        bool chkpt = exists(k_chkpt_file);
        const uint32_t own = chkpt && !issu_sync ? swd::checkpointed_op_id() : 0;
        if (chkpt && !issu_sync && own == 0) {
            // A checkpoint that a power loss left empty or cut: nothing of it
            // can be resumed. Its operation, the one the id file and the logs
            // name, is closed as one cut off with no checkpoint, its client
            // told its abort and the plane's lock freed.
            INSTMGR_LOG("Checkpoint damaged: it does not decode; the operation it was written for is closed\n");
            remove_file(k_chkpt_file);
            chkpt = false;
        } else if (chkpt && instmgr_op_log_holds_final_line() != 0) {
            // Its end was written before its checkpoint went: it ended, and
            // is told as it ended, never resumed nor aborted again.
            INSTMGR_LOG("Checkpoint of an operation whose log holds its end; it is not resumed\n");
            remove_file(k_chkpt_file);
            chkpt = false;
        } else if (const char *why = chkpt && !issu_sync ? stale_chkpt_reason(own) : nullptr;
                   why == k_older_than_boot && instmgr_fsm_chkpt_resumes_after_reload() != 0) {
            // Written before this node's boot, at a point that only asks the
            // plane again (a commit's, a remove's), and no later operation
            // is known here: the plane may have done the work, and the
            // request asked again is answered as it was carried out (or, for
            // a commit, refused when the active software changed). Closed as
            // aborted, the operation would leave that change unsaid.
            INSTMGR_LOG("Checkpoint older than this node's boot of an operation that asks the plane again, resuming "
                        "it\n");
        } else if (why != nullptr) {
            // What became of its operation is not known here: the operation
            // the id file and the logs name is closed as one cut off with no
            // checkpoint (an operation after it has its own log), and the
            // plane's lock freed.
            INSTMGR_LOG("Checkpoint not resumed: %s; its operation may have ended on the other RP\n", why);
            remove_file(k_chkpt_file);
            chkpt = false;
        }
        instmgr_fsm_chkpt_handler();
        // No operation taken up (none to resume, or a checkpoint that could
        // not be): the last one is ended here.
        if (gl.op_in_progress == 0 && gl.fctx == nullptr && !issu_sync) {
            end_cut_off_operation();
            send_announced_reload(announced);
        }
        return 0;
    }
    INSTMGR_LOG("First spawn of swdeployd; Clear checkpoint\n");
    instmgr_manual_reload_clear();
    if (exists(k_chkpt_file) && !exists(INSTMGR_ISSU_SYNC_FILE) && instmgr_op_log_holds_final_line() == 0 &&
        instmgr_fsm_chkpt_resumes_after_reload() != 0) {
        // Cut off by a reload of the whole system once it asked the plane
        // (a remove, a commit): the plane may have done the work, and the
        // request asked again is answered as it was carried out. Closed as
        // aborted, the operation would leave that change unsaid. One whose
        // log holds its end already ended: its end is kept below.
        INSTMGR_LOG("Checkpoint of an operation that asks the plane again, resuming it\n");
        instmgr_fsm_chkpt_handler();
        if (gl.op_in_progress != 0)
            return 0;
    }
    if (exists(k_chkpt_file) && !exists(INSTMGR_ISSU_SYNC_FILE)) {
        INSTMGR_LOG("Checkpoint file found, trying to cleanup\n");
        const bool prepared = exists(k_prepare_chkpt);
        instmgr_fsm_first_spawn_armed_abort();
        if (!prepared)
            instmgr_fsm_first_spawn_chkpt_handler();
    }
    if (gl.op_in_progress == 0) {
        INSTMGR_LOG("First spawn of swdeployd; Delete ISSU-in-progress file.\n");
        remove_file(INSTMGR_ISSU_SYNC_FILE);
        if (exists(k_prepare_chkpt))
            abort_prepared_issu();
    }
    remove_file(k_chkpt_file);
    if (!exists(INSTMGR_ISSU_SYNC_FILE)) {
        end_cut_off_operation();
        send_announced_reload(announced);
    }
    return 0;
}
} // namespace

extern "C" uint32_t instmgr_all_agents_known(void)
{
    if (exists(INSTMGR_ISSU_SYNC_FILE))
        return 1;
    uint64_t n = instmgr_ports.agent_nodes(k_agent_card_class, nullptr);
    INSTMGR_LOG("pkgdist_node_cnt=%d, gl.node_inv_cnt=%d\n", static_cast<int>(n), static_cast<int>(gl.node_inv_cnt));
    // Before the inventory manager's node list has come, the inventory's
    // count of 0 says nothing: a start-up slower than the first tick would
    // match it with the 0 agents heard so far and go active knowing none.
    return gl.node_inv_received != 0 && n == gl.node_inv_cnt ? 1 : 0;
}

extern "C" void instmgr_check_go_active(void)
{
    if (gl.went_active || !gl.sdr_info_received || !gl.issu_role_known || !gl.all_agents_known)
        return;
    gl.went_active = 1;
    instmgr_go_active();
}

extern "C" uint64_t instmgr_go_active(void)
{
    INSTMGR_LOG("Inst_mgr go active.\n");
    if (gl.issu_role_known && gl.issu_role == 3) {
        INSTMGR_LOG("In %s: Role is Tertiary, skip starting instmgr service\n", __func__);
        return 0;
    }
    uint64_t result = 0;
    uint32_t spawn_count = 0;
    if (gl.issu_role_known && gl.issu_role == 2)
        instmgr_issu_in_process_handler();
    else
        result = instmgr_server_start();
    if (result == 0)
        result = sysmgr_get_respawn_count(&spawn_count);
    if (result == 0)
        result = handle_leftovers(spawn_count);
    instmgr_note_leftovers_done();
    if (exists(k_replace_commit_marker)) {
        if (!exists(k_label_suppress)) {
            INSTMGR_LOG("INFO: Found replace_commit_marker_file.txt, going to trigger commit\n");
            if (inst_marker_exists(k_restart_bf_commit) && spawn_count == 1) {
                INSTMGR_LOG("DEBUG: Exiting\n");
                instmgr_exit_process(1);
                return 1;
            }
            swd::op_kind_call(&instmgr_op_kind::trigger_replace_commit, "trigger_replace_commit", INSTMGR_RC_FAILED);
        } else if (swd::op_kind_call(&instmgr_op_kind::delete_replace_commit_marker,
                                     "delete_replace_commit_marker_file", INSTMGR_RC_FAILED) == 0) {
            INSTMGR_LOG("DEBUG: commit marker file deleted on commit not being triggered\n");
        } else {
            INSTMGR_LOG("ERROR: Deleting the replace commit marker file\n");
            remove_file(k_replace_commit_marker);
            return fail_go_active();
        }
    }
    return result != 0 ? fail_go_active() : 0;
}

extern "C" void instmgr_service_timer_cb(treetimer_leaf_t *leaf, void *)
{
    if (!gl.invmgr_connected) {
        if (invmgr_retry_count++ % 20 == 0)
            INSTMGR_LOG("Trying to connect to invmgr, retry_count=%d\n", static_cast<int>(invmgr_retry_count));
        invmgr_connect(gl.invmgr_hdl, 0);
    }
    if (!gl.went_active && !gl.all_agents_known) {
        ++service_tick_count;
        if (instmgr_all_agents_known()) {
            gl.all_agents_known = 1;
            INSTMGR_LOG("Instmgr has contacted all instagts, system stable\n");
        } else if (service_tick_count > k_wait_ticks) {
            gl.all_agents_known = 1;
            INSTMGR_LOG("Wait period of %d sec reached and we still havn't heard back from all instagts\n",
                        static_cast<int>(k_wait_seconds));
        }
        if (gl.all_agents_known)
            instmgr_check_go_active();
    }
    treetimer_leaf_start(leaf, &instmgr_service_timer_ts);
}

// For the tests of one process that run the daemon's parts many times.
extern "C" void instmgr_active_reset(void)
{
    invmgr_retry_count = 0;
    service_tick_count = 0;
}
