// The operation checkpoint: the running operation encoded as one
// wirec_instmgr_chkpt in "operation_checkpoint" of the install database,
// replaced whole after each significant step and pushed to the other route
// processors, so that a restarted daemon or the standby can resume the
// operation or clean it up. Also its text form for the trace and install log.
#include "instmgr_daemon.h"
#include "instmgr_fsm_checks.h"
#include "instmgr_fsm_generic.h"
#include "instmgr_fsm_op.h"

#include "inst_safety.h"
#include "instcomm_sync.h"
#include "noderoot.h"
#include "swd/clock.hpp"
#include "swd/files.hpp"
#include "swd/loop.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace
{
constexpr const char *k_func = "instmgr_fsm_chkpt_write";
constexpr const char *k_trace_marker = "/tmp/inst_ut_trace_chkpt_write";
constexpr const char *k_chkpt_name = "operation_checkpoint";
constexpr uint32_t k_loc_instdb = 2, k_push_prio = 2;
constexpr uint64_t k_push_pause_ns = 1'000'000'000ull;

uint8_t flag(uint32_t v)
{
    return v != 0 ? 1 : 0;
}

void fill_input(wirec_instmgr_fsm_input_chkpt &c, const instmgr_fsm_input &in)
{
    if (in.action_cnt != 0) {
        c.action = const_cast<uint32_t *>(in.action);
        c.action_count = in.action_cnt;
        WIREC_SET(&c, 1);
    }
    if (in.pkgs != nullptr) {
        c.pkgs = in.pkgs;
        c.pkg_count = in.pkg_cnt;
        WIREC_SET(&c, 2);
    }
    if (in.pkg_repos != nullptr) {
        c.pkg_repos = in.pkg_repos;
        c.pkg_repo_count = in.pkg_cnt;
        WIREC_SET(&c, 3);
    }
    if (in.add_ids != nullptr) {
        c.add_ids = in.add_ids;
        c.add_id_count = in.add_id_cnt;
        WIREC_SET(&c, 4);
    }
    if (in.sp_names != nullptr) {
        c.sp_names = in.sp_names;
        c.sp_count = in.sp_name_cnt;
        WIREC_SET(&c, 5);
    }
}

void fill_op(wirec_instmgr_fsm_op_chkpt &c, const instmgr_fsm_op_state &o)
{
    c.action_index = o.action_index;
    c.system_op = flag(o.system_op);
    c.system_reload = flag(o.system_reload);
    c.sdr_reboot = flag(o.sdr_reboot);
    c.sdr_reload = flag(o.sdr_reload);
    c.instmgr_proc_restart = flag(o.instmgr_proc_restart);
    c.user_abort = flag(o.user_abort);
    c.reboot_reload_confirmed = flag(o.reboot_reload_confirmed);
    c.current_action = o.current_action;
    c.crvm_smu_op = flag(o.crvm_smu_op);
    for (uint32_t k = 1; k <= 10; ++k)
        WIREC_SET(&c, k);
}

void fill_prep(wirec_instmgr_fsm_prep_op_chkpt &c, const instmgr_fsm_prep_op &p)
{
    if (p.nodeid_list != nullptr) {
        c.nodeid_list = p.nodeid_list;
        c.nodeid_count = p.nodeid_cnt;
        WIREC_SET(&c, 1);
    }
    if (p.node_locs != nullptr) {
        c.node_locs = p.node_locs;
        c.node_loc_count = p.nodeid_cnt;
        WIREC_SET(&c, 2);
    }
    c.prepare_only = flag(p.prepare_only);
    WIREC_SET(&c, 3);
    if (p.base_iso != nullptr) {
        c.base_iso = p.base_iso;
        WIREC_SET(&c, 4);
    }
    if (p.rpms != nullptr) {
        c.rpms = p.rpms;
        c.rpm_count = p.rpm_cnt;
        WIREC_SET(&c, 5);
    }
    if (p.vmtypes != nullptr) {
        c.vmtypes = p.vmtypes;
        c.vmtype_count = p.rpm_cnt;
        WIREC_SET(&c, 6);
    }
    c.restart_type = p.restart_type;
    WIREC_SET(&c, 7);
}

// The sub-operations are copied into `infos` (their strings referenced).
void fill_swc(wirec_instmgr_fsm_swc_input_chkpt &c, const instmgr_fsm_swc_input &s,
              std::vector<wirec_inst_pkg_list_td> &infos)
{
    c.restart_type = s.swc_restart_type;
    WIREC_SET(&c, 1);
    if (s.swc_base_iso != nullptr) {
        c.base_iso = s.swc_base_iso;
        WIREC_SET(&c, 2);
    }
    if (s.swc_pkgs != nullptr) {
        c.pkgs = s.swc_pkgs;
        c.pkg_count = s.swc_pkg_cnt;
        WIREC_SET(&c, 3);
    }
    if (s.is_seq_op != 0) {
        c.is_seq_op = 1;
        c.cur_pkg_index = s.cur_pkg_index;
        WIREC_SET(&c, 4);
        WIREC_SET(&c, 5);
    }
    if (s.sorted_pkgs != nullptr) {
        c.sorted_pkgs = s.sorted_pkgs;
        c.sorted_pkg_count = s.sorted_pkg_cnt;
        WIREC_SET(&c, 6);
    }
    if (s.swc_pkg_list_cnt == 0 || s.swc_pkg_list == nullptr)
        return;
    infos.resize(s.swc_pkg_list_cnt);
    for (uint32_t i = 0; i < s.swc_pkg_list_cnt; ++i) {
        const instmgr_pkg_group &g = s.swc_pkg_list[i];
        wirec_inst_pkg_list_td &t = infos[i];
        t = wirec_inst_pkg_list_td{};
        if (g.pkg_name != nullptr) {
            t.pkg_name = g.pkg_name;
            WIREC_SET(&t, 1);
        }
        // The entry's second word has no meaning here: it goes to the file
        // and back unchanged (it is always 0 in the daemon's groups).
        t.reserved_2 = 0;
        WIREC_SET(&t, 2);
        if (g.rpm_names != nullptr) {
            t.rpms = g.rpm_names;
            t.rpm_count = g.rpm_cnt;
            WIREC_SET(&t, 3);
        }
        t.pkg_type = g.pkg_type;
        WIREC_SET(&t, 5);
    }
    c.pkg_list = infos.data();
    c.pkg_list_count = s.swc_pkg_list_cnt;
    WIREC_SET(&c, 7);
}

void fill_issu(wirec_instmgr_fsm_issu_op_chkpt &c, const instmgr_fsm_issu_op &o)
{
    c.issu_cmd = o.issu_cmd;
    if (o.issu_base_iso != nullptr) {
        c.base_iso = o.issu_base_iso;
        WIREC_SET(&c, 2);
    }
    if (o.issu_rpms != nullptr) {
        c.rpms = o.issu_rpms;
        c.rpm_count = o.issu_rpm_cnt;
        WIREC_SET(&c, 3);
    }
    c.ha_disabled = flag(o.ha_disabled);
    c.state_preserve = flag(o.state_preserve);
    c.timer_off = flag(o.timer_off);
    c.abort_disabled = flag(o.abort_disabled);
    c.swp_type = o.swp_req_type;
    c.step_by_step = flag(o.step_by_step);
    c.swp_vm_type = o.swp_vm_type;
    c.swp_update_done = flag(o.issu_swp_update_done);
    c.swp_update_sent = flag(o.issu_swp_update_sent);
    c.issu_done = flag(o.issu_done);
    c.issu_cmd_sent = o.issu_last_cmd;
    c.auto_abort_cleanup = o.auto_abort_cleanup;
    c.issu_type = o.issu_type;
    for (uint32_t k = 1; k <= 16; ++k)
        if (k != 2 && k != 3)
            WIREC_SET(&c, k);
}

// The record of the checkpoint, pointing into gl and the operation record;
// only the sub-operation entries (in `infos`) and the abort copy (released
// by the caller) are its own.
wirec_instmgr_chkpt record_of(const instmgr_fsm_operation &op, std::vector<wirec_inst_pkg_list_td> &infos)
{
    wirec_instmgr_chkpt c{};
    c.op_id = gl.operation_id;
    c.resume_state = gl.resume_state;
    c.resume_count = gl.resume_count;
    for (uint32_t k = 1; k <= 3; ++k)
        WIREC_SET(&c, k);
    fill_input(c.fsm_input, op.fsm_input);
    fill_op(c.fsm_op, op.fsm_op);
    fill_prep(c.fsm_prep_op, op.fsm_prep_op);
    fill_swc(c.fsm_swc_input, op.fsm_swc_input, infos);
    if (op.fsm_deact_input.deact_pkgs != nullptr) {
        c.fsm_deact_input.pkgs = op.fsm_deact_input.deact_pkgs;
        c.fsm_deact_input.pkg_count = op.fsm_deact_input.deact_pkg_cnt;
        WIREC_SET(&c.fsm_deact_input, 1);
    }
    if (gl.issu_op != 0)
        fill_issu(c.fsm_issu_op, op.fsm_issu_op);
    if (op.fsm_extract_input.extract_input_pkgs != nullptr) {
        c.fsm_extract_input.pkgs = op.fsm_extract_input.extract_input_pkgs;
        c.fsm_extract_input.pkg_count = op.fsm_extract_input.extract_input_cnt;
        WIREC_SET(&c.fsm_extract_input, 1);
    }
    if (gl.pkg_fmt_info.pkg_fmt_ver[0] != '\0') {
        c.pkg_fmt_ver = const_cast<char *>(gl.pkg_fmt_info.pkg_fmt_ver);
        WIREC_SET(&c, 12);
    }
    c.has_fsm_lock = flag(op.has_fsm_lock);
    WIREC_SET(&c, 13);
    if (gl.issu_op == 0 && gl.is_reload != 0) {
        c.is_reload = 1;
        WIREC_SET(&c, 14);
    }
    c.sync_op = flag(gl.sync_op);
    WIREC_SET(&c, 15);
    return c;
}

// Starts the push of the checkpoint to the other route processors. The push
// belongs to the reactor: a writer on another thread (an entry point's
// forced reload) hands it over and counts it as started.
uint64_t push_chkpt()
{
    INSTMGR_LOG("Chkpt: pushing file %s to other RPs\n", k_chkpt_name);
    auto push = [] {
        char name[] = "operation_checkpoint";
        char *names[] = {name};
        uint64_t rc = instcomm_rp_sync_push_files(names, 1, k_loc_instdb, k_push_prio, 0, nullptr, nullptr);
        if (rc != 0)
            INSTMGR_LOG("Error, failed to initiate chkpt file <%s> sync, rc=0x%lx\n", k_chkpt_name,
                        static_cast<unsigned long>(rc));
        return rc;
    };
    if (gl.reactor_loop == nullptr || reactor_in_loop_thread(gl.reactor_loop))
        return push();
    if (swd::post(gl.reactor_loop, [push] { push(); }) != 0) {
        INSTMGR_LOG("Error, failed to initiate chkpt file <%s> sync, rc=0x%lx\n", k_chkpt_name,
                    static_cast<unsigned long>(INSTMGR_RC_FAILED));
        return INSTMGR_RC_FAILED;
    }
    return 0;
}

uint64_t write_file(const uint8_t *bytes, uint64_t n)
{
    // A state file: written to a new temporary file in the same directory
    // (created exclusively, so no link is followed), flushed to disk before
    // the rename and the directory after it, so that a power cut leaves the
    // old checkpoint or the new one, never an empty one.
    const std::string path = swd::root_path(INSTMGR_OP_CHKPT);
    swd::WriteStage stage = swd::WriteStage::create;
    int e = swd::atomic_write_file(path, {reinterpret_cast<const char *>(bytes), n}, 0644, &stage);
    if (e == 0)
        return 0;
    switch (stage) {
    case swd::WriteStage::create:
        INSTMGR_LOG("ERROR! %s fopen failed, rc=%d\n", k_func, e);
        break;
    case swd::WriteStage::write:
    case swd::WriteStage::sync_dir:
        INSTMGR_LOG("ERROR! %s failed to write chkpt data, rc=%d\n", k_func, e);
        break;
    case swd::WriteStage::rename:
        INSTMGR_LOG("Error! %s failed to rename checkpoint file %s, errno=%d (%s)\n", k_func, INSTMGR_OP_CHKPT ".tmp",
                    e, std::strerror(e));
        break;
    }
    return INSTMGR_RC_ERRNO(e);
}

// ---- the text form ----

void dump_strings(const char *fmt, char *const *items, uint32_t count)
{
    if (items == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i)
        INSTMGR_LOG(fmt, i, count, items[i] != nullptr ? items[i] : "");
}

void dump_words(const char *fmt, const uint32_t *items, uint32_t count)
{
    if (items == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i)
        INSTMGR_LOG(fmt, i, count, items[i]);
}
} // namespace

extern "C" void instmgr_fsm_dump_global_ctx(void)
{
    const instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    INSTMGR_LOG("Global context: \n");
    INSTMGR_LOG("    op_id %d, resume_state %d, resume_count %d, is_reload %d\n", gl.operation_id, gl.resume_state,
                gl.resume_count, gl.is_reload);
    const instmgr_fsm_input &in = op->fsm_input;
    INSTMGR_LOG("    fsm_input \n");
    dump_words("        action %d (of %d): %d \n", in.action, in.action_cnt);
    dump_strings("        pkgs %d (of %d): %s \n", in.pkgs, in.pkg_cnt);
    dump_words("        pkg_repos %d (of %d): %d \n", in.pkg_repos, in.pkg_cnt);
    dump_words("        add_ids %d (of %d): %d \n", in.add_ids, in.add_id_cnt);
    const instmgr_fsm_op_state &o = op->fsm_op;
    INSTMGR_LOG("    fsm_op \n");
    INSTMGR_LOG("      action_index %d, system_op %d, system_reload %d, sdr_reboot %d, sdr_reload %d, "
                "instmgr_proc_restart %d, user_abort %d, reboot_reload_confirmed %d, current_action %d \n",
                o.action_index, o.system_op, o.system_reload, o.sdr_reboot, o.sdr_reload, o.instmgr_proc_restart,
                o.user_abort, o.reboot_reload_confirmed, o.current_action);
    const instmgr_fsm_prep_op &p = op->fsm_prep_op;
    INSTMGR_LOG("    fsm_prep_op \n");
    INSTMGR_LOG("        prepare_only %d, restart_type %d, base_iso %s \n", p.prepare_only, p.restart_type,
                p.base_iso != nullptr ? p.base_iso : "none");
    dump_strings("        rpms %d (of %d): %s \n", p.rpms, p.rpm_cnt);
    dump_words("        vmtypes %d (of %d): %d \n", p.vmtypes, p.rpm_cnt);
    dump_words("        nodeid_list %d (of %d): 0x%x \n", p.nodeid_list, p.nodeid_cnt);
    INSTMGR_LOG("    fsm_deact_input \n");
    dump_strings("        pkgs %d (of %d): %s \n", op->fsm_deact_input.deact_pkgs, op->fsm_deact_input.deact_pkg_cnt);
    const instmgr_fsm_swc_input &s = op->fsm_swc_input;
    INSTMGR_LOG("    fsm_swc_input \n");
    INSTMGR_LOG("         restart_type %d, is_seq_op %d, cur_pkg_index %d \n", s.swc_restart_type, s.is_seq_op,
                s.cur_pkg_index);
    dump_strings("        pkgs %d (of %d): %s \n", s.swc_pkgs, s.swc_pkg_cnt);
    dump_strings("        sorted pkgs %d (of %d): %s \n", s.sorted_pkgs, s.sorted_pkg_cnt);
    for (uint32_t i = 0; s.swc_pkg_list != nullptr && i < s.swc_pkg_list_cnt; ++i) {
        const instmgr_pkg_group &g = s.swc_pkg_list[i];
        INSTMGR_LOG("        Pkg %d (of %d): %s \n", i, s.swc_pkg_list_cnt, g.pkg_name != nullptr ? g.pkg_name : "");
        INSTMGR_LOG("\t\tRPM count: %d\n", g.rpm_cnt);
        for (uint32_t j = 0; g.rpm_names != nullptr && j < g.rpm_cnt; ++j)
            INSTMGR_LOG("\t\t\tRPM %d: %s\n", j, g.rpm_names[j] != nullptr ? g.rpm_names[j] : "");
    }
    dump_strings("EXTRACT INPUT Pkg %d (of %d): %s \n", op->fsm_extract_input.extract_input_pkgs,
                 op->fsm_extract_input.extract_input_cnt);
    dump_strings("EXTRACT OP Pkg %d (of %d): %s \n", op->extract_op_pkgs, op->extract_op_cnt);
    const wirec_instmgr_abort &a = gl.abort_rec;
    INSTMGR_LOG("    fsm_abort \n");
    INSTMGR_LOG("        reason=%d, action=%d, op_id=%d, pid=%d, nodeid=%d, func=%d\n", a.reason, a.action, a.op_id,
                a.pid, a.nodeid, a.func);
    INSTMGR_LOG("    pkg_fmt_ver: %s\n", gl.pkg_fmt_info.pkg_fmt_ver);
    INSTMGR_LOG("    has_fsm_lock: %s\n", op->has_fsm_lock != 0 ? "TRUE" : "FALSE");
    INSTMGR_LOG("    sync_op: %s\n", gl.sync_op != 0 ? "TRUE" : "FALSE");
    INSTMGR_LOG("End global context \n");
}

extern "C" uint64_t instmgr_fsm_chkpt_write(void)
{
    if (gl.op_in_progress == 0 || gl.fctx == nullptr) {
        INSTMGR_LOG("No install operation is progress, skipping check pointing\n");
        return 0;
    }
    if (inst_marker_exists(k_trace_marker))
        instmgr_fsm_dump_global_ctx();
    std::vector<wirec_inst_pkg_list_td> infos;
    std::vector<uint8_t> buf;
    wirec_instmgr_chkpt c{};
    try {
        c = record_of(*gl.fctx, infos);
        buf.assign(WIREC_INSTMGR_CHKPT_MAX_SIZE, 0);
    } catch (const std::bad_alloc &) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", k_func, __LINE__);
        return INSTMGR_RC_NOMEM;
    }
    if (wirec_instmgr_abort_duplicate(&c.fsm_abort, &gl.abort_rec, wirec_plain_alloc, nullptr) != 0) {
        wirec_instmgr_abort_free_ext(&c.fsm_abort, wirec_plain_free, nullptr, 0);
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", k_func, __LINE__);
        return INSTMGR_RC_NOMEM;
    }
    uint64_t n = wirec_instmgr_chkpt_encode_ext(&c, buf.data(), buf.size(), nullptr, nullptr, 0);
    wirec_instmgr_abort_free_ext(&c.fsm_abort, wirec_plain_free, nullptr, 0);
    if (n > buf.size()) {
        INSTMGR_LOG("ERROR! %s hint size %ld too small, %ld needed\n", k_func, static_cast<long>(buf.size()),
                    static_cast<long>(n));
        return INSTMGR_RC_FAILED;
    }
    if (uint64_t rc = write_file(buf.data(), n); rc != 0)
        return rc;
    INSTMGR_LOG("Chkpt: wrote %ld bytes to %s\n", static_cast<long>(n), INSTMGR_OP_CHKPT);
    if (uint64_t rc = push_chkpt(); rc != 0)
        return rc;
    // The pause lets the push get under way before the caller goes on (a
    // reload may follow); it is measured on the clock seam.
    swd::clock_sleep(k_push_pause_ns);
    return 0;
}
