// The activation's precheck: the intake of the prepare checkpoint, and the
// completion of its delete on every node once the activation consumed it.
#include "ops/activate/instmgr_activate.h"

#include "core/instmgr_log.h"
#include "core/ports.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_track.h"
#include "generic/instmgr_prep_chkpt.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_pkgkind.h"
#include "noderoot.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{
namespace pc = instmgr::prep_chkpt;
// Loads the prepare checkpoint into the current operation and decides whether the activation goes
// on, asks for a reload or aborts. The precheck calls intake, which reads the file into a
// temporary Contents, and take then replaces the operation's own strings and lists with copies.
// Results leave as state-machine events, and a later callback handles the outcome of deleting the
// checkpoint on the nodes. The operation record and gl are shared with the rest of the daemon, so
// what is read here steers the later steps.
constexpr const char *k_fn = "instmgr_fsm_act_precheck";
constexpr const char *k_sp_fn = "instmgr_read_sp_info_from_prep_chkpt";
constexpr const char *k_path = INSTMGR_PREP_CHKPT_FILE;

// The activation's line for a read that stopped (the items of the file in
// the activation's wording).
void log_read_error(const pc::ReadError &e)
{
    const int err = e.err;
    const char *text = std::strerror(err);
    const char *what = nullptr;
    // Items that need an index or a wording of their own log and return inside the switch. The
    // plain ones only set what and share the line at the end.
    switch (e.item) {
    case pc::Item::open:
        INSTMGR_LOG("ERROR! %s failed to open %s file for read: %d(%s)\n", k_fn, k_path, err, text);
        return;
    // Both items are logged as an rpm, but the position of a package name is kept in e.package and
    // that of an rpm in e.index.
    case pc::Item::rpm:
    case pc::Item::pkg_name:
        INSTMGR_LOG("ERROR! %s failed to read rpm %d from %s: %d(%s)\n", k_fn,
                    e.item == pc::Item::rpm ? e.index : e.package, k_path, err, text);
        return;
    case pc::Item::nodeid:
        INSTMGR_LOG("ERROR! %s failed to read node ID %d from %s: %d(%s)\n", k_fn, e.index, k_path, err, text);
        return;
    case pc::Item::pkg_rpm:
        INSTMGR_LOG("ERROR! %s failed to read rpm %d of pkg %d from %s: %d(%s)\n", k_fn, e.index, e.package, k_path,
                    err, text);
        return;
    case pc::Item::sp_count:
        INSTMGR_LOG("SPERROR! %s failed to read sp_count from %s: %d(%s)\n", k_sp_fn, k_path, err, text);
        return;
    case pc::Item::sp_name:
        INSTMGR_LOG("SPERROR! %s failed to read sp name %d from %s: %d(%s)\n", k_sp_fn, e.index, k_path, err, text);
        INSTMGR_LOG("SPERROR: %s\n", k_sp_fn);
        return;
    case pc::Item::sp_rpm_count:
        INSTMGR_LOG("SPERROR! %s failed to read rpm_count from %s: %d(%s)\n", k_sp_fn, k_path, err, text);
        INSTMGR_LOG("SPERROR: %s\n", k_sp_fn);
        return;
    case pc::Item::sp_rpm:
        INSTMGR_LOG("SPERROR! %s failed to read rpm name %d from %s: %d(%s)\n", k_sp_fn, e.package, k_path, err, text);
        INSTMGR_LOG("SPERROR: %s\n", k_sp_fn);
        return;
    case pc::Item::operation_id:
        what = "operation id";
        break;
    case pc::Item::base_iso:
        what = "base_iso";
        break;
    case pc::Item::restart_type:
        what = "restart_type";
        break;
    case pc::Item::system_op:
        what = "system_op";
        break;
    case pc::Item::is_optim_prepare:
        what = "is_optim_prep";
        break;
    case pc::Item::prepare_only:
        what = "prepare_only";
        break;
    case pc::Item::rpm_cnt:
        what = "rpm_cnt";
        break;
    case pc::Item::is_host_iso_smu_present:
        what = "is_host_iso_smu_present";
        break;
    case pc::Item::host_iso_smu:
        what = "host_iso_smu";
        break;
    case pc::Item::node_cnt:
        what = "node_cnt";
        break;
    case pc::Item::pkg_count:
        what = "Package count";
        break;
    case pc::Item::pkg_type:
        what = "pkg type";
        break;
    case pc::Item::pkg_rpm_count:
        what = "RPM count";
        break;
    case pc::Item::crvm_smu_op:
        what = "crvm_smu_op";
        break;
    case pc::Item::sdr_upgrade:
        what = "sdr_upgrade";
        break;
    case pc::Item::none:
        what = "file";
        break;
    }
    INSTMGR_LOG("ERROR! %s failed to read %s from %s: %d(%s)\n", k_fn, what, k_path, err, text);
}

// Copies the strings into a C array that ends with a null pointer: three names take four slots. An
// empty vector therefore still gives a non-null list, and null means only that memory ran out. The
// caller owns the result.
char **dup_list(const std::vector<std::string> &v)
{
    auto **out = static_cast<char **>(std::calloc(v.size() + 1, sizeof(char *)));
    if (out == nullptr)
        return nullptr;
    for (size_t i = 0; i < v.size(); ++i) {
        out[i] = ::strdup(v[i].c_str());
        if (out[i] == nullptr) {
            // Only the first i entries were filled, so only those are released, together with the
            // array.
            inst_free_string_list(static_cast<uint32_t>(i), &out);
            return nullptr;
        }
    }
    return out;
}

// Null has two meanings here, no service packs or no memory, and nomem tells them apart. On
// success the caller owns the list.
inst_sp_list *sp_list_of(const std::vector<pc::ServicePack> &sps, bool *nomem)
{
    *nomem = false;
    if (sps.empty())
        return nullptr;
    auto *list = static_cast<inst_sp_list *>(std::calloc(1, sizeof(inst_sp_list)));
    auto *details = static_cast<wirec_sp_detail *>(std::calloc(sps.size(), sizeof(wirec_sp_detail)));
    // Either allocation may have failed alone; free accepts null, so both can be released without
    // a further test.
    if (list == nullptr || details == nullptr) {
        std::free(list);
        std::free(details);
        *nomem = true;
        return nullptr;
    }
    list->sp_details = details;
    list->present = INST_SP_LIST_DETAILS_PRESENT;
    for (const pc::ServicePack &sp : sps) {
        // The entry is counted before its strings are copied, so free_service_pack also covers a
        // half-filled entry when a copy fails.
        wirec_sp_detail &d = details[list->sp_cnt++];
        d.sp_name = ::strdup(sp.name.c_str());
        d.rpm_names = dup_list(sp.rpms);
        d.rpm_cnt = d.rpm_names != nullptr ? static_cast<uint32_t>(sp.rpms.size()) : 0;
        d.present[0] = INST_SP_DETAIL_NAME_PRESENT | INST_SP_DETAIL_RPMS_PRESENT;
        if (d.sp_name == nullptr || d.rpm_names == nullptr) {
            free_service_pack(list);
            *nomem = true;
            return nullptr;
        }
    }
    return list;
}

// Moves what was read into the operation's software-change input; false when
// memory ran out.
bool take(instmgr_fsm_operation &op, const pc::Contents &c)
{
    // The operation owns its strings and lists, so each old one is freed before its replacement is
    // stored. A false result can leave the record partly replaced, with counts that match what was
    // stored; intake then reports the failure and the precheck aborts.
    instmgr_fsm_swc_input &swc = op.fsm_swc_input;
    op.prep_op_id = static_cast<uint32_t>(c.operation_id);
    std::free(swc.swc_base_iso);
    swc.swc_base_iso = ::strdup(c.base_iso.c_str());
    swc.swc_restart_type = static_cast<uint32_t>(c.restart_type);
    // The flag is only set here and never cleared, so another restart type leaves an earlier value
    // in place.
    if (c.restart_type == INSTMGR_RESTART_ISSU)
        gl.issu_op = 1;
    swc.swc_system_op = static_cast<uint32_t>(c.system_op);
    // The operation's flag is reduced to 0 or 1, while the software-change input keeps the number
    // from the file.
    op.fsm_op.system_op = c.system_op != 0 ? 1 : 0;
    op.optim_prepare = static_cast<uint32_t>(c.is_optim_prepare);
    if (c.is_optim_prepare != 0) {
        // The abort record is set as soon as the file shows this kind of prepare, so that any
        // abort from here on already finds it.
        gl.abort_rec.func = 2;
        INSTMGR_LOG("INFO: Optim prepare, set prep VM the abort handler\n");
        INSTMGR_LOG("Setting operation start time\n");
        instmgr_fsm_get_time_str(gl.op_start_time);
    }
    swc.swc_prepare_only = static_cast<uint32_t>(c.prepare_only);
    op.fsm_prep_op.is_host_iso_smu_present = static_cast<uint32_t>(c.is_host_iso_smu_present);
    op.fsm_op.crvm_smu_op = c.crvm_smu_op != 0 ? 1 : 0;
    op.sdr_upgrade = static_cast<uint32_t>(c.sdr_upgrade);

    // The old list is freed with its old count, so the count may be reset only afterwards.
    inst_free_string_list(swc.swc_rpm_cnt, &swc.swc_rpms);
    swc.swc_rpm_cnt = 0;
    std::vector<std::string> rpms = c.rpms;
    // For a cross-VM SMU operation the list holds package names in place of the file's rpm list.
    // Two packages with three rpms each give two entries here, and the six rpms are kept in the
    // package groups below.
    if (c.crvm_smu_op != 0) {
        INSTMGR_LOG("MIXED SMU OP\n");
        rpms.clear();
        for (const pc::Package &p : c.packages)
            rpms.push_back(p.name);
    }
    swc.swc_rpms = dup_list(rpms);
    swc.swc_rpm_cnt = swc.swc_rpms != nullptr ? static_cast<uint32_t>(rpms.size()) : 0;

    instmgr_free_pkg_groups(&swc.swc_pkg_list, static_cast<int32_t>(swc.swc_pkg_list_cnt));
    swc.swc_pkg_list = nullptr;
    swc.swc_pkg_list_cnt = 0;
    if (!c.packages.empty()) {
        swc.swc_pkg_list = static_cast<instmgr_pkg_group *>(std::calloc(c.packages.size(), sizeof(instmgr_pkg_group)));
        if (swc.swc_pkg_list == nullptr)
            return false;
        for (const pc::Package &p : c.packages) {
            // The count grows with each group as it is started. After a failure it covers the
            // incomplete group too, and the next instmgr_free_pkg_groups call gets the right
            // number.
            instmgr_pkg_group &g = swc.swc_pkg_list[swc.swc_pkg_list_cnt++];
            g.pkg_name = ::strdup(p.name.c_str());
            g.pkg_type = static_cast<uint32_t>(p.type);
            g.rpm_names = dup_list(p.rpms);
            g.rpm_cnt = g.rpm_names != nullptr ? static_cast<uint32_t>(p.rpms.size()) : 0;
            if (g.pkg_name == nullptr || g.rpm_names == nullptr)
                return false;
        }
    }
    // The old list must go before the pointer is overwritten. Without service packs in the file
    // the new value is null, which is not an error.
    if (op.sp_detail != nullptr)
        free_service_pack(op.sp_detail);
    bool nomem = false;
    op.sp_detail = sp_list_of(c.service_packs, &nomem);
    // The base ISO and rpm copies made earlier are checked only here, so this line decides whether
    // the intake was complete.
    return swc.swc_base_iso != nullptr && swc.swc_rpms != nullptr && !nomem;
}

// Reads the prepare checkpoint into the operation; 0 or the failure.
uint64_t intake(instmgr_fsm_operation &op)
{
    pc::Contents c;
    pc::ReadError e;
    int rc = pc::read(&c, &e, pc::Upto::service_packs);
    // Only a missing file at the open step means that no prepare was done, and the user is told
    // so. An ENOENT at another item, or another error at the open, is logged as a read failure.
    if (rc == ENOENT && e.item == pc::Item::open) {
        instmgr_log_internal('I', gl.sync_op, "ERROR! Need to perform install prepare operation first \n");
        INSTMGR_LOG("%s: %s file does not exists. Could not continue install activate operation\n", k_fn, k_path);
        return 0x4010133fca100e22ULL;
    }
    if (rc != 0) {
        log_read_error(e);
        return INSTMGR_RC_ERRNO(rc);
    }
    if (!take(op, c)) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", k_fn, __LINE__);
        return INSTMGR_RC_NOMEM;
    }
    instmgr_fsm_swc_input &swc = op.fsm_swc_input;
    // This must follow take, which stores the file's restart type, and come before the message
    // below, which names the type that will be used.
    if (gl.is_reload != 0 && op.fsm_op.crvm_smu_op != 0)
        swc.swc_restart_type = INSTMGR_RESTART_RELOAD_UPGRADE;
    INSTMGR_LOG("Read prepare chkpt file: %s\n", pc::summary(c).c_str());
    // The comparison needs a non-null name, which a successful take guarantees. For a real base
    // ISO the node table is set up and the errors of its nodes are cleared, so the activation
    // starts without old results.
    if (std::strncmp(swc.swc_base_iso, "NONE", 4) != 0) {
        if (uint64_t trc = instmgr_fsm_track_tbl_init(0); trc != 0)
            return trc;
        for (uint32_t i = 0; op.node_tbl != nullptr && i < op.node_cnt; ++i)
            op.node_tbl[i].last_error = 0;
    }
    instmgr_log_internal('I', gl.sync_op, "The software will be activated with %s\n",
                         instmgr_restart_type_str(swc.swc_restart_type));
    return 0;
}
} // namespace

// Starts the timer, loads the checkpoint and posts exactly one event, unless there is no
// operation. The timer is stopped here only after a good intake; on a failure it is still running
// when the abort is posted.
extern "C" void instmgr_fsm_act_precheck(void *)
{
    instmgr_fsm_start_timer(360);
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d (%ld)", k_fn, __LINE__, 0L);
        return;
    }
    instmgr_log_internal('I', gl.sync_op, "Action %d: install %s action started\n",
                         static_cast<int>(op->fsm_op.action_index + 1), instmgr_swc_action_word());
    const char *marker = "/tmp/inst_ut__sp_restart_actiavte";
    // The marker is removed before the exit, so that the restarted daemon does not find it and
    // exit again.
    if (inst_marker_exists(marker)) {
        INSTMGR_LOG("HA UT:swdeployd respawn \n");
        ::unlink(swd::root_path(marker).c_str());
        instmgr_ports.exit(1);
    }
    const uint64_t rc = intake(*op);
    // This is tested before rc, so a cross-VM operation is checkpointed even if the intake failed
    // after setting the flag. If the read itself failed, the flag still has its earlier value.
    if (op->fsm_op.crvm_smu_op != 0) {
        // A restart or failover from here runs the cross-VM prepare clean
        // and aborts instead of resuming.
        gl.resume_state = 18;
        instmgr_swc_chkpt(k_fn, nullptr);
    }
    instmgr_push_op_log_to_rps(nullptr, nullptr);
    // The error text is set before the abort event, so that the abort has a reason to show.
    if (rc != 0) {
        instmgr_fsm_set_error_text("during activate precheck");
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return;
    }
    instmgr_fsm_stop_timer();
    instmgr_send_progress_update_to_edm(2, 5, "Activate precheck in progress");
    const uint32_t rt = op->fsm_swc_input.swc_restart_type;
    // The user is asked only when prompts are allowed, the prepare_only value from the file is set
    // and the restart type is one of the two reload kinds. With noprompt set, even a reload type
    // goes straight to success.
    if (op->noprompt == 0 && op->fsm_swc_input.swc_prepare_only != 0 &&
        (rt == INSTMGR_RESTART_SYSTEM_REBOOT || rt == INSTMGR_RESTART_RELOAD_UPGRADE))
        INSTMGR_FSM_POST(EV_INST_ACT_RELOAD_PROMPT, ev_inst_act_reload_prompt);
    else
        INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}

// Handles the per-node results of the checkpoint delete. It posts an abort or nothing at all, so
// the success event has to come from elsewhere.
extern "C" void instmgr_fsm_act_precheck_cb(uint64_t, uint32_t, uint32_t, void *, pkgdist_node_status *nodes,
                                            uint32_t count)
{
    INSTMGR_LOG("prepare_chkpt delete now completed successfully\n");
    if (nodes == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d (%ld)", "instmgr_fsm_act_precheck_cb", __LINE__,
                    static_cast<long>(INSTMGR_RC_NULL));
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return;
    }
    // A node that failed the delete is only reported: the prepared set is
    // consumed either way.
    instmgr_swc_log_push_results(nodes, count);
    // The operation's overall failure code decides here, not the result of a single node.
    if (gl.op_failure_rc != 0)
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
}
