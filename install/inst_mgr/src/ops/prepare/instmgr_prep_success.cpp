// PREP_SUCCESS: the prepared software set is recorded in the prepare
// checkpoint, mirrored on the other route processors, and the operation ends
// or goes on to the activation.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_gl.h"
#include "core/ports.h"
#include "generic/instmgr_entry.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_prep_chkpt.h"
#include "ops/prepare/instmgr_prepare.h"

#include "inst_string_list.h"
#include "instcomm_arch.h"
#include "instcomm_peer.h"
#include "instcomm_pkgkind.h"
#include "instcomm_rpm_input_file.h"
#include "instcomm_rpm_iso_info.h"
#include "noderoot.h"
#include "swd/clock.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
namespace pc = instmgr::prep_chkpt;

constexpr const char *k_fn = "instmgr_fsm_prep_success";
constexpr const char *k_cache = "/install/instmgr_cache/";

uint32_t group_vm_type(const char *repo_path, uint32_t prev)
{
    if (repo_path != nullptr && std::strstr(repo_path, "/zorv/") != nullptr)
        return 3;
    if (repo_path != nullptr && std::strstr(repo_path, "/tolvaran/") != nullptr)
        return 2;
    if (repo_path != nullptr && std::strstr(repo_path, "/host/") != nullptr)
        return 1;
    INSTMGR_LOG("%s:Unknown vm_type = %d\n", k_fn, static_cast<int>(prev));
    return prev;
}

// True when the cached file is a router-plane ISO image.
bool is_zorv_iso(const std::string &name)
{
    std::string path = std::string(k_cache) + name;
    if (path.size() > 255)
        return false;
    uint32_t kind = 0, iso_type = 0;
    char *err = nullptr;
    uint64_t rc =
        instcomm_get_file_package_type(swd::root_path(path).c_str(), &kind, &iso_type, nullptr, nullptr, &err);
    std::free(err);
    if (rc != 0 || kind != INST_PKG_TYPE_ISO || iso_type != ISO_TYPE_ZORV)
        return false;
    INSTMGR_LOG("File '%s' is an ISO with type '%s'\n", path.c_str(), "zorv");
    return true;
}

// The router-plane ISO among the prepare's files ("" when there is none),
// or false when a group's list cannot be allocated.
bool find_zorv_iso(const instmgr_fsm_prep_op &p, std::string *iso)
{
    iso->clear();
    if (instcomm_pkg_fmt_is_new() == 0) {
        for (uint32_t i = 0; p.prep_pkgs != nullptr && i < p.prep_pkg_cnt; ++i)
            if (p.prep_pkgs[i] != nullptr && is_zorv_iso(p.prep_pkgs[i])) {
                *iso = p.prep_pkgs[i];
                return true;
            }
        return true;
    }
    uint32_t vm_type = 0;
    for (uint32_t g = 0; p.pkg_grp_list != nullptr && g < p.pkg_grp_cnt; ++g) {
        const instmgr_prep_pkg_grp &grp = p.pkg_grp_list[g];
        vm_type = group_vm_type(grp.repo_path, vm_type);
        uint8_t arch_cnt = 0;
        char **archs = instcomm_get_arch_list(vm_type, &gl.arch_info, &arch_cnt);
        uint32_t slots = static_cast<uint32_t>(arch_cnt) * grp.pkg_cnt;
        if (slots == 0)
            continue;
        auto **names = static_cast<char **>(std::calloc(slots, sizeof(char *)));
        if (names == nullptr) {
            INSTMGR_LOG("%s: Malloc failed.\n", k_fn);
            return false;
        }
        inst_name_slots_t found{names, slots};
        uint32_t found_cnt = 0;
        std::string cache = swd::root_path(k_cache);
        for (uint32_t i = 0; grp.grp_pkgs != nullptr && i < grp.pkg_cnt; ++i)
            if (grp.grp_pkgs[i] != nullptr)
                instcomm_list_operable_files(cache.c_str(), grp.grp_pkgs[i], &found, &found_cnt, nullptr, nullptr, 1,
                                             archs, arch_cnt);
        for (uint32_t i = 0; i < found_cnt && i < slots && iso->empty(); ++i)
            if (names[i] != nullptr && is_zorv_iso(names[i]))
                *iso = names[i];
        inst_free_string_list(slots, &names);
        if (!iso->empty())
            return true;
    }
    return true;
}

// The file's contents from the operation record.
pc::Contents contents_of(const instmgr_fsm_operation &op)
{
    const instmgr_fsm_prep_op &p = op.fsm_prep_op;
    pc::Contents c;
    c.operation_id = static_cast<int32_t>(gl.operation_id);
    if (p.base_iso != nullptr && p.base_iso[0] != '\0')
        c.base_iso = p.base_iso;
    c.restart_type = static_cast<int32_t>(p.restart_type);
    c.system_op = op.fsm_op.system_op != 0 ? 1 : 0;
    c.prepare_only = p.prepare_only != 0 ? 1 : 0;
    for (uint32_t i = 0; p.rpms != nullptr && i < p.rpm_cnt; ++i)
        c.rpms.emplace_back(p.rpms[i] != nullptr ? p.rpms[i] : "");
    c.is_host_iso_smu_present = static_cast<int32_t>(p.is_host_iso_smu_present);
    if (p.host_iso_smu != nullptr)
        c.host_iso_smu = p.host_iso_smu;
    if (p.nodeid_list != nullptr)
        c.nodeids.assign(p.nodeid_list, p.nodeid_list + p.nodeid_cnt);
    const instmgr_fsm_swc_input &s = op.fsm_swc_input;
    for (uint32_t i = 0; s.swc_pkg_list != nullptr && i < s.swc_pkg_list_cnt; ++i) {
        const instmgr_pkg_group &g = s.swc_pkg_list[i];
        pc::Package pkg;
        pkg.name = g.pkg_name != nullptr ? g.pkg_name : "";
        pkg.type = static_cast<int32_t>(g.pkg_type);
        for (uint32_t j = 0; g.rpm_names != nullptr && j < g.rpm_cnt; ++j)
            pkg.rpms.emplace_back(g.rpm_names[j] != nullptr ? g.rpm_names[j] : "");
        c.packages.push_back(std::move(pkg));
    }
    c.crvm_smu_op = static_cast<int32_t>(op.fsm_op.crvm_smu_op);
    c.sdr_upgrade = op.sdr_upgrade != 0 ? 1 : 0;
    c.service_packs = pc::service_packs_of(op.sp_detail);
    return c;
}

// Writes the file; 0 or the result that sends the entry down the abort path.
uint64_t write_prepare_checkpoint(const instmgr_fsm_operation &op)
{
    pc::Contents c = contents_of(op);
    if (gl.issu_op == 1) {
        std::string iso;
        if (!find_zorv_iso(op.fsm_prep_op, &iso))
            return INSTMGR_RC_GROUP_NOMEM;
        if (!iso.empty()) {
            c.packages.insert(c.packages.begin(), pc::Package{iso, 1, {iso}});
            c.iso_entry_first = true;
        }
    }
    if (op.sp_detail != nullptr) {
        INSTMGR_LOG("SPINFO: Adding sp info to list %s\n", INSTMGR_PREP_CHKPT_FILE);
        instmgr_show_serv_pack(op.sp_detail, k_fn);
    } else {
        INSTMGR_LOG("SPINFO: No SP specified on CLI\n");
    }
    std::string bytes, why;
    if (!pc::format(c, &bytes, &why)) {
        INSTMGR_LOG("ERROR! %s refused to write %s: %s\n", k_fn, INSTMGR_PREP_CHKPT_FILE, why.c_str());
        return INSTMGR_RC_FAILED;
    }
    swd::WriteStage stage = swd::WriteStage::create;
    if (int e = pc::write_file(bytes, &stage); e != 0) {
        if (stage == swd::WriteStage::create)
            INSTMGR_LOG("ERROR! %s failed to open %s file for write: %d(%s)\n", k_fn, INSTMGR_PREP_CHKPT_FILE, e,
                        std::strerror(e));
        else
            INSTMGR_LOG("ERROR! %s failed to write operation id to %s: %d(%s)\n", k_fn, INSTMGR_PREP_CHKPT_FILE, e,
                        std::strerror(e));
        return INSTMGR_RC_ERRNO(e);
    }
    return 0;
}

const char *action_word(const instmgr_fsm_operation &op, uint32_t index)
{
    return instmgr_fsm_get_action_string(index < INSTMGR_ACTION_MAX ? op.fsm_input.action[index] : 0);
}

// Ends the prepare or hands over to the activation: 0 on a success path.
uint64_t next_step(instmgr_fsm_operation &op)
{
    if (op.fsm_op.user_abort != 0) {
        instmgr_log_internal('I', gl.sync_op, "Action %d: install %s action aborted by user\n",
                             static_cast<int>(op.fsm_op.action_index + 1), action_word(op, op.fsm_op.action_index));
        return INSTMGR_RC_USER_ABORT;
    }
    uint32_t index = ++op.fsm_op.action_index;
    if (index == op.fsm_input.action_cnt) {
        if (int32_t rc = INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success); rc < 0)
            return INSTMGR_RC_ERRNO(rc);
    } else {
        uint32_t next = index < INSTMGR_ACTION_MAX ? op.fsm_input.action[index] : 0;
        if (next != INSTMGR_ACT_ACTIVATE) {
            INSTMGR_LOG("ERROR! %s invalid next action %d\n", k_fn, static_cast<int>(next));
            return INSTMGR_RC_FAILED;
        }
        if (gl.issu_op == 1)
            op.fsm_issu_op.issu_cmd = op.fsm_issu_op.step_by_step != 0 ? 4 : 3;
        op.fsm_op.current_action = INSTMGR_ACT_ACTIVATE;
        if (int32_t rc = INSTMGR_FSM_POST(EV_INST_ACT_START, ev_inst_act_start); rc < 0)
            return INSTMGR_RC_ERRNO(rc);
        instmgr_fsm_abort_info_init();
        if (instmgr_fsm_chkpt_write() != 0)
            INSTMGR_LOG("ERROR! %s failed to write chkpt, ignore this problem and continue\n", k_fn);
        else
            INSTMGR_LOG("Chkpt file write successful for default\n");
    }
    instmgr_log_internal('I', gl.sync_op, "Action %d: install %s action completed successfully\n",
                         static_cast<int>(index), action_word(op, index - 1));
    return 0;
}

// Mirrors the file, and a golden ISO's configuration beside it, on the other
// route processors; false when the push could not start. The running
// operation's log (`log_id`, 0 for none) goes in the same push, so that a
// route processor that takes over holds the prepare and its log up to it.
bool push_prepare_checkpoint(uint32_t log_id)
{
    std::string log = log_id != 0 ? swd::instmgr_op_log_instdb_name(log_id) : std::string();
    if (log.empty())
        INSTMGR_LOG("Chkpt: pushing files %s and %s to other RPs\n", "prepare_chkpt", "router.cfg");
    else
        INSTMGR_LOG("Chkpt: pushing files %s and %s to other RPs, with %s\n", "prepare_chkpt", "router.cfg",
                    log.c_str());
    char chkpt[] = "prepare_chkpt";
    char cfg[] = "router.cfg";
    char *names[] = {chkpt, cfg, log.data()};
    if (uint64_t rc = instmgr_ports.rp_push(names, log.empty() ? 2 : 3, 2, 2, 0, nullptr, nullptr); rc != 0) {
        INSTMGR_LOG("Error, failed to initiate chkpt file <%s:%s> sync,  rc=0x%lx\n", "prepare_chkpt", "router.cfg",
                    static_cast<unsigned long>(rc));
        return false;
    }
    return true;
}
} // namespace

extern "C" uint32_t instmgr_prepare_cut_off_done(uint32_t op_id)
{
    pc::Contents c;
    pc::ReadError err;
    if (op_id == 0 || pc::read(&c, &err) != 0 || c.operation_id != static_cast<int32_t>(op_id))
        return 0;
    if (c.prepare_only == 0) {
        // Prepared for the activation of the same operation, which the cut
        // kept from beginning (it deletes the file first): the operation
        // ends aborted, and its prepare goes as its abort takes it.
        INSTMGR_LOG("Removing the prepare of the cut-off operation %d, made for its activation\n",
                    static_cast<int>(op_id));
        for (const char *f : {"prepare_chkpt", "router.cfg"})
            ::unlink(swd::root_path(std::string(INSTMGR_INSTDB) + f).c_str());
        pc::delete_everywhere("instmgr_prepare_cut_off_done", nullptr);
        return 0;
    }
    // The file is written once every node holds the prepared software: from
    // then on the prepare is in effect, whatever cut its end off. The cut may
    // have come before the file reached the other route processors. (The
    // log is closed and pushed by the repair that asked.)
    push_prepare_checkpoint(0);
    return 1;
}

extern "C" void instmgr_fsm_prep_success(void *)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d (%ld)", k_fn, __LINE__,
                    static_cast<long>(INSTMGR_RC_NULL));
        return;
    }
    uint64_t rc = write_prepare_checkpoint(*op);
    if (rc == 0)
        rc = next_step(*op);
    if (rc != 0) {
        // A file written before an abort is not mirrored: the abort cleans
        // this route processor's copy.
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return;
    }
    if (push_prepare_checkpoint(gl.operation_id))
        swd::clock_sleep(1000000000ULL);
}
