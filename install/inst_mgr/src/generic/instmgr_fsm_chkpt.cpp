// The operation checkpoint: the running operation encoded as one
// wirec_instmgr_chkpt in "operation_checkpoint" of the install database,
// replaced whole after each significant step and pushed to the other route
// processors, so that a restarted daemon or the standby can resume the
// operation or clean it up. Also its text form for the trace and install log.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "generic/instmgr_fsm_checks.h"
#include "generic/instmgr_fsm_generic.h"

#include "core/ports.h"
#include "inst_safety.h"
#include "inst_string_list.h"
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

#include <unistd.h>

namespace
{
constexpr const char *k_func = "instmgr_fsm_chkpt_write";
constexpr const char *k_trace_marker = "/tmp/inst_ut_trace_chkpt_write";
constexpr const char *k_chkpt_name = "operation_checkpoint";
constexpr uint32_t k_loc_instdb = 2, k_push_prio = 2;
constexpr uint64_t k_push_pause_ns = 1'000'000'000ull;

// ---- the saved sub-records and their wire records, both ways ----
//
// Expanded from the lists of instmgr_chkpt_table.h: encode points the wire
// record at the operation record's data (the software-change groups are
// converted into `groups`, which the caller keeps until the record is
// encoded), decode copies a wire record into the operation record, which
// then owns the copies. Lists that share a count must agree on it.

using Groups = std::vector<wirec_inst_pkg_list_td>;

#define ENC(n, K, name, aux, when) ENC_##K(n, name, aux, when)
#define ENC_SET(n, when, ...)                                                                                          \
    if (when) {                                                                                                        \
        __VA_ARGS__;                                                                                                   \
        WIREC_SET(&w, n);                                                                                              \
    }
#define ENC_FLAG(n, name, aux, when) ENC_SET(n, when, w.name = r.name != 0 ? 1 : 0)
#define ENC_U32(n, name, aux, when) ENC_SET(n, when, w.name = r.name)
#define ENC_STR(n, name, aux, when) ENC_SET(n, when, w.name = r.name)
#define ENC_LIST(n, name, aux, when) ENC_SET(n, when, w.name = r.name, w.name##_cnt = r.aux)
#define ENC_STRS ENC_LIST
#define ENC_U32S ENC_LIST
#define ENC_LOCS ENC_LIST
#define ENC_ACTIONS(n, name, aux, when) ENC_SET(n, when, w.name = const_cast<uint32_t *>(r.name), w.name##_cnt = r.aux)
#define ENC_GROUPS(n, name, aux, when)                                                                                 \
    ENC_SET(n, when, w.name##_cnt = r.aux, groups.resize(r.aux);                                                       \
            for (uint32_t i = 0; i < r.aux; ++i) encode(r.name[i], groups[i], groups); w.name = groups.data())
#define ENC_CNT(n, name, aux, when)
#define ENC_RSV(n, name, aux, when) ENC_SET(n, when, (void)0)
#define ENC_RSV_U32 ENC_RSV
#define ENC_RSV_STR ENC_RSV
#define ENC_RSV_FLAG ENC_RSV

// A list taken over whole, its count checked against the lists that share it.
bool take_count(uint32_t &count, uint32_t n)
{
    if (count != 0 && count != n)
        return false;
    count = n;
    return true;
}

bool copy_strings(char **&out, char *const *in, uint32_t n)
{
    out = static_cast<char **>(calloc(n != 0 ? n : 1, sizeof(char *)));
    if (out == nullptr)
        return false;
    for (uint32_t i = 0; i < n; ++i)
        if ((out[i] = strdup(in[i] != nullptr ? in[i] : "")) == nullptr)
            return false;
    return true;
}

template <class T> bool copy_items(T *&out, const T *in, uint32_t n)
{
    out = static_cast<T *>(calloc(n != 0 ? n : 1, sizeof(T)));
    if (out == nullptr)
        return false;
    if (n != 0)
        std::memcpy(out, in, n * sizeof(T));
    return true;
}

#define DEC(n, K, name, aux, when) DEC_##K(n, name, aux)
#define DEC_HAS(n, ...)                                                                                                \
    if (WIREC_HAS(&w, n) && !(__VA_ARGS__))                                                                            \
        return false;
#define DEC_FLAG(n, name, aux) DEC_HAS(n, (r.name = w.name != 0 ? 1 : 0, true))
#define DEC_U32(n, name, aux) DEC_HAS(n, (r.name = w.name, true))
#define DEC_STR(n, name, aux) DEC_HAS(n, (r.name = strdup(w.name != nullptr ? w.name : "")) != nullptr)
#define DEC_STRS(n, name, aux) DEC_HAS(n, take_count(r.aux, w.name##_cnt) && copy_strings(r.name, w.name, w.name##_cnt))
#define DEC_U32S(n, name, aux) DEC_HAS(n, take_count(r.aux, w.name##_cnt) && copy_items(r.name, w.name, w.name##_cnt))
#define DEC_LOCS(n, name, aux) DEC_HAS(n, take_count(r.aux, w.name##_cnt) && copy_items(r.name, w.name, w.name##_cnt))
#define DEC_ACTIONS(n, name, aux)                                                                                      \
    DEC_HAS(n, w.name##_cnt <= INSTMGR_ACTION_MAX &&                                                                   \
                   (std::memcpy(r.name, w.name, w.name##_cnt * sizeof(uint32_t)), r.aux = w.name##_cnt, true))
#define DEC_GROUPS(n, name, aux) DEC_HAS(n, decode_groups(r.name, r.aux, w.name, w.name##_cnt))
#define DEC_CNT(n, name, aux)
#define DEC_RSV_U32(n, name, aux)
#define DEC_RSV_STR(n, name, aux)
#define DEC_RSV_FLAG(n, name, aux)

bool decode_groups(instmgr_pkg_group *&out, uint32_t &count, const wirec_inst_pkg_list_td *in, uint32_t n);

#define CODEC(L, R, T)                                                                                                 \
    [[maybe_unused]] void encode(const R &r, T &w, [[maybe_unused]] Groups &groups)                                    \
    {                                                                                                                  \
        w = T{};                                                                                                       \
        L(ENC)                                                                                                         \
    }                                                                                                                  \
    [[maybe_unused]] bool decode(const T &w, R &r)                                                                     \
    {                                                                                                                  \
        L(DEC)                                                                                                         \
        return true;                                                                                                   \
    }
INSTMGR_CHKPT_SUBRECORDS(CODEC)

bool decode_groups(instmgr_pkg_group *&out, uint32_t &count, const wirec_inst_pkg_list_td *in, uint32_t n)
{
    out = static_cast<instmgr_pkg_group *>(calloc(n != 0 ? n : 1, sizeof(instmgr_pkg_group)));
    if (out == nullptr)
        return false;
    count = n;
    for (uint32_t i = 0; i < n; ++i)
        if (!decode(in[i], out[i]))
            return false;
    return true;
}

// The remove's request as REMOVE sends it, kept once the names are known
// (or an inactive form is asked for), so that the daemon that takes over
// asks the plane the same again.
void encode_remove(const instmgr_fsm_operation &op, wirec_instmgr_chkpt &c)
{
    if (op.rmv_pkgs == nullptr && op.rmv_all_inact_zorv == 0 && op.rmv_all_inact == 0)
        return;
    wirec_instmgr_fsm_rmv_input_chkpt &w = c.fsm_rmv_input;
    if (op.rmv_pkgs != nullptr) {
        w.pkgs = op.rmv_pkgs;
        w.pkgs_cnt = op.rmv_pkg_cnt;
        WIREC_SET(&w, 1);
    }
    if (op.rmv_pkg_repos != nullptr) {
        w.pkg_repos = op.rmv_pkg_repos;
        w.pkg_repos_cnt = op.rmv_pkg_cnt;
        WIREC_SET(&w, 2);
    }
    w.inactive = op.rmv_all_inact_zorv != 0 ? 1 : 0;
    w.inactive_all = op.rmv_all_inact != 0 ? 1 : 0;
    WIREC_SET(&w, 3);
    WIREC_SET(&w, 4);
    WIREC_SET(&c, 16);
}

bool decode_remove(const wirec_instmgr_chkpt &c, instmgr_fsm_operation &op)
{
    if (!WIREC_HAS(&c, 16))
        return true;
    const wirec_instmgr_fsm_rmv_input_chkpt &w = c.fsm_rmv_input;
    uint32_t &n = op.rmv_pkg_cnt;
    if (WIREC_HAS(&w, 1) && !(take_count(n, w.pkgs_cnt) && copy_strings(op.rmv_pkgs, w.pkgs, w.pkgs_cnt)))
        return false;
    if (WIREC_HAS(&w, 2) &&
        !(take_count(n, w.pkg_repos_cnt) && copy_items(op.rmv_pkg_repos, w.pkg_repos, w.pkg_repos_cnt)))
        return false;
    op.rmv_all_inact_zorv = WIREC_HAS(&w, 3) && w.inactive != 0 ? 1 : 0;
    op.rmv_all_inact = WIREC_HAS(&w, 4) && w.inactive_all != 0 ? 1 : 0;
    return true;
}

// The active software's RPMs that a commit is to commit, kept once COMMIT
// took them: a commit resumed after a reload of the system, which makes
// the committed software the active one, tells by them whether the plane's
// active software is still the one the operator had when the commit began.
void encode_commit(const instmgr_fsm_operation &op, wirec_instmgr_chkpt &c)
{
    if (op.commit_rpms == nullptr)
        return;
    c.commit_rpms = op.commit_rpms;
    c.commit_rpms_cnt = op.commit_rpm_cnt;
    WIREC_SET(&c, 17);
}

bool decode_commit(const wirec_instmgr_chkpt &c, instmgr_fsm_operation &op)
{
    if (!WIREC_HAS(&c, 17))
        return true;
    op.commit_rpm_cnt = c.commit_rpms_cnt;
    return copy_strings(op.commit_rpms, c.commit_rpms, c.commit_rpms_cnt);
}

// The checkpoint of the running operation, pointing into gl and the
// operation record; only the software-change groups (in `groups`) and the
// abort copy (released by the caller) are its own.
wirec_instmgr_chkpt record_of(const instmgr_fsm_operation &op, Groups &groups)
{
    wirec_instmgr_chkpt c{};
    c.operation_id = gl.operation_id;
    c.resume_state = gl.resume_state;
    c.resume_count = gl.resume_count;
    for (uint32_t k = 1; k <= 3; ++k)
        WIREC_SET(&c, k);
    Groups unused;
    encode(op.fsm_input, c.fsm_input, unused);
    encode(op.fsm_op, c.fsm_op, unused);
    encode(op.fsm_prep_op, c.fsm_prep_op, unused);
    encode(op.fsm_swc_input, c.fsm_swc_input, groups);
    encode(op.fsm_deact_input, c.fsm_deact_input, unused);
    if (gl.issu_op != 0)
        encode(op.fsm_issu_op, c.fsm_issu_op, unused);
    encode(op.fsm_extract_input, c.fsm_extract_input, unused);
    encode_remove(op, c);
    encode_commit(op, c);
    if (gl.pkg_fmt_info.pkg_fmt_ver[0] != '\0') {
        c.pkg_fmt_ver = const_cast<char *>(gl.pkg_fmt_info.pkg_fmt_ver);
        WIREC_SET(&c, 12);
    }
    c.has_fsm_lock = op.has_fsm_lock != 0 ? 1 : 0;
    WIREC_SET(&c, 13);
    if (gl.issu_op == 0 && gl.is_reload != 0) {
        c.is_reload = 1;
        WIREC_SET(&c, 14);
    }
    c.sync_op = gl.sync_op != 0 ? 1 : 0;
    WIREC_SET(&c, 15);
    return c;
}

// The change's RPM names are not in the record: they are those of its
// package records, or, for a removal that has none, the deactivate's list
// (the change removes exactly those; an ISSU deactivation has become an
// activation of what stays). Without them a resumed activation's profile
// update finds no package it replaces and adds the new one beside the old,
// and a resumed deactivation tells the nodes and the plane to remove
// nothing. false when memory runs out.
bool restore_change_rpms(instmgr_fsm_operation &op)
{
    instmgr_fsm_swc_input &swc = op.fsm_swc_input;
    if (swc.swc_rpms != nullptr)
        return true;
    std::vector<char *> names;
    for (uint32_t i = 0; swc.swc_pkg_list != nullptr && i < swc.swc_pkg_list_cnt; ++i)
        for (uint32_t j = 0; swc.swc_pkg_list[i].rpm_names != nullptr && j < swc.swc_pkg_list[i].rpm_cnt; ++j)
            names.push_back(swc.swc_pkg_list[i].rpm_names[j]);
    const instmgr_fsm_deact_input &d = op.fsm_deact_input;
    if (names.empty() && gl.issu_op == 0 && d.deact_pkgs != nullptr)
        names.assign(d.deact_pkgs, d.deact_pkgs + d.deact_pkg_cnt);
    if (names.empty())
        return true;
    if (inst_dup_string_list(static_cast<uint32_t>(names.size()), names.data(), &swc.swc_rpms) != 0)
        return false;
    swc.swc_rpm_cnt = static_cast<uint32_t>(names.size());
    return true;
}

// The inverse of record_of: gl and the operation record from a checkpoint.
// false when an allocation fails or the record does not hold together.
bool restore_from(const wirec_instmgr_chkpt &c, instmgr_fsm_operation &op)
{
    gl.operation_id = c.operation_id;
    gl.resume_state = c.resume_state;
    gl.resume_count = c.resume_count;
    if (!decode(c.fsm_input, op.fsm_input) || !decode(c.fsm_op, op.fsm_op) || !decode(c.fsm_prep_op, op.fsm_prep_op) ||
        !decode(c.fsm_swc_input, op.fsm_swc_input) || !decode(c.fsm_deact_input, op.fsm_deact_input) ||
        !decode(c.fsm_extract_input, op.fsm_extract_input) || !decode_remove(c, op) || !decode_commit(c, op))
        return false;
    gl.issu_op = WIREC_HAS(&c, 10);
    if (gl.issu_op != 0 && !decode(c.fsm_issu_op, op.fsm_issu_op))
        return false;
    if (!restore_change_rpms(op))
        return false;
    wirec_instmgr_abort_free_ext(&gl.abort_rec, wirec_plain_free, nullptr, 0);
    gl.abort_rec = wirec_instmgr_abort{};
    if (wirec_instmgr_abort_duplicate(&gl.abort_rec, &c.abort_rec, wirec_plain_alloc, nullptr) != 0)
        return false;
    char *ver = gl.pkg_fmt_info.pkg_fmt_ver;
    const size_t room = sizeof gl.pkg_fmt_info.pkg_fmt_ver;
    std::memset(ver, 0, room);
    if (WIREC_HAS(&c, 12) && c.pkg_fmt_ver != nullptr) {
        if (std::strlen(c.pkg_fmt_ver) >= room)
            return false;
        std::memcpy(ver, c.pkg_fmt_ver, std::strlen(c.pkg_fmt_ver));
    }
    op.has_fsm_lock = c.has_fsm_lock;
    gl.is_reload = c.is_reload;
    gl.sync_op = c.sync_op;
    return true;
}

// Starts the push of the checkpoint to the other route processors, with the
// operation's log in the same push: the log goes over only when it is pushed,
// and a route processor that takes over from a checkpoint should also hold
// the log up to that step (its start lines, its package list). The push
// belongs to the reactor: a writer on another thread (an entry point's forced
// reload) hands it over and counts it as started.
uint64_t push_chkpt()
{
    std::string log = swd::instmgr_op_log_instdb_name(gl.operation_id);
    if (gl.operation_id == 0 || ::access(swd::instmgr_op_log_path(gl.operation_id).c_str(), F_OK) != 0)
        log.clear();
    if (log.empty())
        INSTMGR_LOG("Chkpt: pushing file %s to other RPs\n", k_chkpt_name);
    else
        INSTMGR_LOG("Chkpt: pushing file %s to other RPs, with %s\n", k_chkpt_name, log.c_str());
    auto push = [log] {
        std::string chkpt = k_chkpt_name, op_log = log;
        char *names[] = {chkpt.data(), op_log.data()};
        uint64_t rc =
            instmgr_ports.rp_push(names, op_log.empty() ? 1 : 2, k_loc_instdb, k_push_prio, 0, nullptr, nullptr);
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
    int e = swd::atomic_write_file(path, {reinterpret_cast<const char *>(bytes), n}, INSTMGR_INSTDB_FILE_MODE, &stage);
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
    dump_strings("REMOVE Pkg %d (of %d): %s \n", op->rmv_pkgs, op->rmv_pkg_cnt);
    dump_strings("COMMIT RPM %d (of %d): %s \n", op->commit_rpms, op->commit_rpm_cnt);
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
    Groups groups;
    std::vector<uint8_t> buf;
    wirec_instmgr_chkpt c{};
    try {
        c = record_of(*gl.fctx, groups);
        buf.assign(WIREC_INSTMGR_CHKPT_MAX_SIZE, 0);
    } catch (const std::bad_alloc &) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", k_func, __LINE__);
        return INSTMGR_RC_NOMEM;
    }
    if (wirec_instmgr_abort_duplicate(&c.abort_rec, &gl.abort_rec, wirec_plain_alloc, nullptr) != 0) {
        wirec_instmgr_abort_free_ext(&c.abort_rec, wirec_plain_free, nullptr, 0);
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", k_func, __LINE__);
        return INSTMGR_RC_NOMEM;
    }
    uint64_t n = wirec_instmgr_chkpt_encode_ext(&c, buf.data(), buf.size(), nullptr, nullptr, 0);
    wirec_instmgr_abort_free_ext(&c.abort_rec, wirec_plain_free, nullptr, 0);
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

extern "C" uint64_t instmgr_fsm_chkpt_restore(const wirec_instmgr_chkpt *c)
{
    if (c == nullptr || gl.fctx == nullptr)
        return INSTMGR_RC_NULL;
    try {
        return restore_from(*c, *gl.fctx) ? 0 : INSTMGR_RC_FAILED;
    } catch (const std::bad_alloc &) {
        return INSTMGR_RC_NOMEM;
    }
}
