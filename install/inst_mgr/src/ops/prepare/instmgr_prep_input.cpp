// PREP_PKG_CHECK, second half: the restart type the packages allow against
// the one the command named, ISSU marking, the rest of the prepare input
// (what follows the prepare, the package lists of a cross-VM SMU operation,
// the base image of an ISSU prepare without ISO, the nodes), the
// compatibility check, and the one event that ends the state.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_gl.h"
#include "core/instmgr_log.h"
#include "generic/instmgr_entry.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_track.h"
#include "ops/prepare/instmgr_prep_check.h"

#include "inst_string_list.h"
#include "instcomm_pkgkind.h"
#include "instcomm_rpm_group.h"
#include "instcomm_rpm_input_file.h"
#include "platform.h"
#include "swd/format.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
// Turns the checked package list into the full prepare input and settles how the check state ends.
// prepare_input runs the helpers in a fixed order: the restart type first, then the cross-VM lists
// that may change it, the compatibility check, the ISSU base image, and the nodes. The helpers
// pass results on through fsm_prep_op, while gl supplies the software profile, the node inventory
// and the ISSU flag. The first nonzero code stops the sequence before the success event is posted;
// end_check turns such a code into the abort event. It also handles the case where every SMU of a
// service pack is already active.
constexpr uint64_t k_failed = INSTMGR_RC_FAILED;
constexpr uint64_t k_null_arg = INSTMGR_RC_NULL;
constexpr uint64_t k_no_input = INSTMGR_RC_NO_FILE;
constexpr uint32_t k_reload = 0x10000000u;
constexpr uint32_t k_process = 0x20000000u;
constexpr uint32_t k_issu = 0x40000000u;
constexpr uint32_t k_manual = 0x80000000u;
constexpr uint32_t k_rt_process = 1;
constexpr uint32_t k_rt_manual = 2;
constexpr uint32_t k_rt_reboot = 3;
constexpr uint32_t k_rt_reload_upgrade = 4;
constexpr uint32_t k_rt_issu = 5;
constexpr uint32_t k_action_activate = 3;
constexpr uint32_t k_vm_unexamined = 3;
constexpr size_t k_info_line_max = 8192;
const char *const k_fn = "instmgr_fsm_prep_pkg_check";

// Logged and shown, the same text.
void say(const char *text)
{
    // The text goes through "%s" instead of being the format itself, so a percent sign in it is
    // printed as it stands.
    INSTMGR_LOG("%s", text);
    instmgr_log_internal('I', gl.sync_op, "%s", text);
}

// Returns the action after the current one, or 0 when the command has none. Callers compare the
// result with k_action_activate to learn whether an activate follows this prepare.
uint32_t next_action(const instmgr_fsm_operation &op)
{
    // Two bounds apply: the fixed size of the action array and the number of actions the command
    // gave. With action_cnt 2 and action_index 0, idx is 1 and action[1] is read; with
    // action_index 1, idx is 2 and the result is 0.
    const uint32_t idx = op.fsm_op.action_index + 1;
    return idx < INSTMGR_ACTION_MAX && idx < op.fsm_input.action_cnt ? op.fsm_input.action[idx] : 0;
}

// Step 11: the restart type from the packages' mask.
uint64_t restart_type(instmgr_fsm_prep_op &p)
{
    // A reboot or reload-upgrade already chosen is kept without looking at the packages, so the
    // mask checks below apply only to process, manual, ISSU or an unset type.
    if (p.restart_type == k_rt_reboot || p.restart_type == k_rt_reload_upgrade)
        return 0;
    uint32_t mask = 0;
    // A base ISO without packages has no package list to derive from, so it is given reload and
    // ISSU directly. Other inputs get their mask from the packages, together with the ISO if there
    // is one.
    if (p.base_iso != nullptr && p.rpm_cnt == 0) {
        mask = k_reload | k_issu;
    } else if (uint64_t rc = instmgr_calculate_restart_type(p.base_iso, p.rpms, p.rpm_cnt, &mask); rc != 0) {
        INSTMGR_LOG("ERROR! %s instmgr_calculate_restart_type failed, rc=%ld\n", k_fn, static_cast<long>(rc));
        return rc;
    }
    // An empty mask is fatal only when the command named no type, because there is then nothing to
    // choose from. A named type passes with a warning.
    if (mask == 0) {
        if (p.restart_type == 0) {
            say("Error: Could not calculate possible restart type from the package list. Cannot proceed with install "
                "operation, specify the install operation explicitly to procced");
            return k_failed;
        }
        say("Warning: Could not calculate possible restart type from the package list. Proceeding with restart type "
            "user specified");
    }
    if (p.restart_type == 0) {
        // The least disruptive choice wins: process restart, then reboot, then manual. A mask of
        // 0x30000000 has both the process and reload bits and gives k_rt_process; 0x10000000 alone
        // gives k_rt_reboot. ISSU is not picked here, so a mask with only that bit ends as manual.
        p.restart_type = (mask & k_process) != 0 ? k_rt_process : (mask & k_reload) != 0 ? k_rt_reboot : k_rt_manual;
        return 0;
    }
    // Stays 0 for a type without a required bit, such as manual, and the test below then accepts
    // that type whatever the mask holds.
    uint32_t need = 0;
    if (p.restart_type == k_rt_process)
        need = k_process;
    else if (p.restart_type == k_rt_issu)
        need = k_issu;
    else if (p.restart_type == k_rt_reboot)
        need = k_reload;
    // The mask == 0 case was already warned about above and must pass here, otherwise the user's
    // explicit type would be refused after all.
    if (need == 0 || (mask & need) != 0 || mask == 0)
        return 0;
    std::string allowed;
    const struct {
        uint32_t bit;
        const char *name;
    } names[] = {{k_process, "process-restart"}, {k_issu, "issu"}, {k_reload, "reload"}, {k_manual, "manual-reload"}};
    for (const auto &n : names) {
        std::string word = swd::format("\"%s\" ", n.name);
        // Each word counts with its two quotes and trailing space, so the four take 18 + 7 + 9 +
        // 16 = 50 characters and all fit in the limit of 74. A longer or additional name could
        // reach the limit and would be dropped whole, not cut.
        if ((mask & n.bit) != 0 && allowed.size() + word.size() <= 74)
            allowed += word;
    }
    const std::string text = swd::format(
        "Error: User opted for install operation %s. The package list specified in the command only supports %s\n",
        instmgr_restart_type_str(p.restart_type), allowed.c_str());
    say(text.c_str());
    return k_failed;
}

// Step 13.3-13.5: the package lists of a cross-VM SMU operation and the
// restart type they need.
uint64_t cross_vm_lists(instmgr_fsm_operation *op, const prepchk::Check &c)
{
    instmgr_fsm_prep_op &p = op->fsm_prep_op;
    // Lists from an earlier run are released and the counts zeroed before the crvm test, so an
    // operation that is not cross-VM ends with both lists empty.
    inst_free_string_list(p.prep_tolv_pkg_cnt, &p.prep_tolv_pkgs);
    inst_free_string_list(p.prep_zorv_pkg_cnt, &p.prep_zorv_pkgs);
    p.prep_tolv_pkg_cnt = 0;
    p.prep_zorv_pkg_cnt = 0;
    if (!c.crvm)
        return 0;
    // vmtypes runs parallel to rpms: index i describes the same package in both. Types 1 and 2 go
    // to the Tolv list and type 3 to the Zorv list below; other values go to neither.
    for (uint32_t i = 0; i < p.rpm_cnt && c.tolv_cnt != 0; ++i) {
        if (p.vmtypes[i] != 1 && p.vmtypes[i] != 2)
            continue;
        if (!prepchk::push_str(p.prep_tolv_pkgs, p.prep_tolv_pkg_cnt, p.rpms[i]))
            return prepchk::no_memory(k_fn, __LINE__);
        INSTMGR_LOG("TOLV PKGS(%d):%s\n", static_cast<int>(p.prep_tolv_pkg_cnt), p.rpms[i]);
        // The count moves only after the push succeeded. push_str is handed the number of entries
        // already held, and on failure the count still matches the list for a later release.
        ++p.prep_tolv_pkg_cnt;
    }
    for (uint32_t i = 0; i < p.rpm_cnt && c.zorv_cnt != 0; ++i) {
        if (p.vmtypes[i] != 3)
            continue;
        if (!prepchk::push_str(p.prep_zorv_pkgs, p.prep_zorv_pkg_cnt, p.rpms[i]))
            return prepchk::no_memory(k_fn, __LINE__);
        INSTMGR_LOG("ZORV PKGS(%d):%s\n", static_cast<int>(p.prep_zorv_pkg_cnt), p.rpms[i]);
        ++p.prep_zorv_pkg_cnt;
    }
    uint32_t host_reload = 0;
    if (p.host_iso_smu != nullptr) {
        host_reload = instcomm_check_reload_type(prepchk::cache_path(p.host_iso_smu).c_str());
        INSTMGR_LOG("Host pkg restart type is %d\n", static_cast<int>(host_reload));
    }
    uint32_t tolv_mask = 0;
    // The mask is computed only for a pending reboot, the one type the last branch below may still
    // raise. In other cases tolv_mask stays 0 and that branch cannot be taken.
    if (p.prep_tolv_pkg_cnt != 0 && p.restart_type == k_rt_reboot) {
        uint64_t rc = instmgr_calculate_restart_type(nullptr, p.prep_tolv_pkgs, p.prep_tolv_pkg_cnt, &tolv_mask);
        if (rc != 0) {
            INSTMGR_LOG("ERROR! %s Tolv pkgs instmgr_calculate_restart_type failed, rc=%ld\n", k_fn,
                        static_cast<long>(rc));
            return rc;
        }
    }
    // The order of the tests sets the priority: manual, from the host package or the command,
    // beats everything, and any other host SMU forces reload-upgrade. Without a host SMU, a reboot
    // is raised only if the Tolv packages support reload but not process restart: a mask of
    // 0x10000000 turns 3 into 4, while 0x30000000 leaves 3.
    if (host_reload == INST_RELOAD_MANUAL || p.restart_type == k_rt_manual)
        p.restart_type = k_rt_manual;
    else if (p.host_iso_smu != nullptr)
        p.restart_type = k_rt_reload_upgrade;
    else if (p.prep_tolv_pkg_cnt != 0 && (tolv_mask & k_reload) != 0 && (tolv_mask & k_process) == 0)
        p.restart_type = k_rt_reload_upgrade;
    return 0;
}

// Step 17: an ISSU prepare without ISO runs on the boot image, with every
// active package the command did not name.
uint64_t issu_base_image(instmgr_fsm_operation *op, const prepchk::Check &c)
{
    instmgr_fsm_prep_op &p = op->fsm_prep_op;
    const wirec_inst_sw_profile_sdr_ext &ext = gl.sdr_sw_profile;
    // The profile is optional at every level, so the presence of each part is tested before it is
    // read. A missing profile or image ends the prepare with k_no_input, since an ISSU prepare
    // without ISO has no other source for its base.
    if (!WIREC_HAS(&ext, 1) || !WIREC_HAS(&ext.sdr, 3)) {
        INSTMGR_LOG("SDR sw profile doesn't exist.\n");
        return k_no_input;
    }
    const wirec_inst_sw_profile &swp = ext.sdr.swp;
    if (!WIREC_HAS(&swp, 2)) {
        INSTMGR_LOG("ERROR, the sw_profile has no image\n");
        return k_no_input;
    }
    if (!WIREC_HAS(&swp.image, 1) || swp.image.name == nullptr) {
        INSTMGR_LOG("ERROR, failed to get the boot image\n");
        return k_no_input;
    }
    INSTMGR_LOG("Boot Image = %s\n", swp.image.name);
    // The operation gets its own copy of the image name, so base_iso does not point into the
    // global profile.
    if ((p.base_iso = strdup(swp.image.name)) == nullptr)
        return prepchk::no_memory(k_fn, __LINE__);
    // An image without packages is a valid profile: the boot image alone is then the base and
    // nothing is added.
    if (!WIREC_HAS(&swp, 3) || swp.packages == nullptr || swp.pkg_cnt == 0)
        return 0;
    char **active = nullptr;
    uint32_t active_cnt = 0;
    // In the new format the active names are extended with their architecture; the old format uses
    // the profile's names as they are. Both ways leave a separate list in active that this
    // function must release.
    if (gl.pkg_fmt_info.is_new_pkg_fmt != 0) {
        INSTMGR_LOG("Gathering pkg-names with architecture\n");
        active = instcomm_update_pkg_arch(swp.packages, swp.pkg_cnt, &active_cnt, c.archs, c.arch_cnt);
        if (active == nullptr)
            return prepchk::no_memory(k_fn, __LINE__);
        INSTMGR_LOG("pkg_num_with_arch = %d\n", static_cast<int>(active_cnt));
    } else {
        for (uint32_t i = 0; i < swp.pkg_cnt; ++i) {
            if (!prepchk::push_str(active, active_cnt, swp.packages[i].name)) {
                inst_free_string_list(active_cnt, &active);
                return prepchk::no_memory(k_fn, __LINE__);
            }
            ++active_cnt;
        }
    }
    INSTMGR_LOG("Final pkg_num = %d\n", static_cast<int>(p.prep_pkg_cnt + active_cnt));
    // Notes whether the command itself names a keldra-boot SMU. The exact name comparison below
    // would not match a differently named one, so the active keldra-boot SMUs need this flag to be
    // left out.
    bool keldra_named = false;
    for (uint32_t i = 0; i < p.prep_pkg_cnt && p.prep_pkgs != nullptr; ++i)
        keldra_named = keldra_named || (p.prep_pkgs[i] != nullptr && instcomm_is_keldra_boot_pkg(p.prep_pkgs[i]) &&
                                        is_smu_pkg(p.prep_pkgs[i], nullptr));
    INSTMGR_LOG("About to copy pkg-names\n");
    // The added packages carry the VM type of the last examined package, or 3 if none was
    // examined.
    const uint32_t vm = c.examined ? c.last_vm : k_vm_unexamined;
    uint64_t rc = 0;
    for (uint32_t a = 0; a < active_cnt && rc == 0; ++a) {
        const char *name = active[a] != nullptr ? active[a] : "";
        INSTMGR_LOG("Pkg-name : %s\n", name);
        bool named = false;
        for (uint32_t i = 0; i < p.prep_pkg_cnt && p.prep_pkgs != nullptr && !named; ++i)
            named = p.prep_pkgs[i] != nullptr && std::strcmp(p.prep_pkgs[i], name) == 0;
        // A package the command named is already part of the input, and adding it again would list
        // it twice.
        if (named)
            continue;
        if (keldra_named && instcomm_is_keldra_boot_pkg(name) && is_smu_pkg(name, nullptr)) {
            INSTMGR_LOG("INFO: Skipping %s as keldra-boot RPM is already in input list\n", name);
            continue;
        }
        // vmtypes and rpms must grow together, as later steps read both with one index. rpm_cnt
        // rises only when both have room and a value for the new entry.
        auto *vms = static_cast<uint32_t *>(std::realloc(p.vmtypes, sizeof(uint32_t) * (p.rpm_cnt + 1)));
        if (vms == nullptr || !prepchk::push_str(p.rpms, p.rpm_cnt, name)) {
            // After a successful realloc the old pointer is no longer valid, so the new block is
            // stored even when the push of the name failed.
            if (vms != nullptr)
                p.vmtypes = vms;
            rc = prepchk::no_memory(k_fn, __LINE__);
            break;
        }
        p.vmtypes = vms;
        p.vmtypes[p.rpm_cnt++] = vm;
    }
    // Reached after success and after the break alike, so the temporary list is released on both
    // paths.
    inst_free_string_list(active_cnt, &active);
    return rc;
}

// Step 18: the nodes of the SDR with their locations.
uint64_t nodes(instmgr_fsm_prep_op &p)
{
    // The arrays of a previous run are dropped and the count zeroed first, so a failed allocation
    // leaves null pointers with count 0 and no stale nodes.
    std::free(p.nodeid_list);
    std::free(p.node_locs);
    p.nodeid_list = nullptr;
    p.node_locs = nullptr;
    p.nodeid_cnt = 0;
    const uint32_t n = gl.node_inv_cnt;
    // One element more than needed keeps the request above zero bytes with an empty inventory;
    // calloc could otherwise return null, which would be taken for a failure.
    auto *ids = static_cast<uint32_t *>(std::calloc(n + 1, sizeof(uint32_t)));
    auto *locs = static_cast<wirec_inst_node_loc *>(std::calloc(n + 1, sizeof(wirec_inst_node_loc)));
    if (ids == nullptr || locs == nullptr) {
        std::free(ids);
        std::free(locs);
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d (%ld)", k_fn, __LINE__,
                    static_cast<long>(k_null_arg));
        return k_null_arg;
    }
    // Ownership passes to the operation before the loop, so an early return on a bad node id loses
    // no memory: the next run frees both arrays at the top.
    p.nodeid_list = ids;
    p.node_locs = locs;
    p.nodeid_cnt = n;
    for (uint32_t i = 0; i < n; ++i) {
        ids[i] = gl.node_inv_id[i];
        uint64_t rc = nodeid_extract_fields(ids[i], &locs[i].rack, &locs[i].slot, &locs[i].instance);
        if (rc != 0) {
            INSTMGR_LOG("ERROR! %s failed extract fields from nodeid %d, rc=%ld\n", k_fn, static_cast<int>(ids[i]),
                        static_cast<long>(rc));
            return rc;
        }
        // The three location fields are marked present only after the extraction filled them.
        WIREC_SET(&locs[i], 1);
        WIREC_SET(&locs[i], 2);
        WIREC_SET(&locs[i], 3);
    }
    return 0;
}

// Step 19: the success event, the prepare input line and the checkpoint.
uint64_t succeed(const instmgr_fsm_prep_op &p)
{
    // The timer stops before the state ends, so that it does not expire on a check that is already
    // done.
    instmgr_fsm_stop_timer();
    uint64_t rc = 0;
    int32_t posted =
        instmgr_fsm_post_guarded(k_fn, __LINE__, instmgr_fsm_post_ev_inst_state_success, EV_INST_STATE_SUCCESS);
    if (posted < 0)
        rc = INSTMGR_RC_ERRNO(posted);
    std::string line = swd::format("FSM_PREP_OP info: base_iso=%s, rpm_cnt=%d (",
                                   p.base_iso != nullptr ? p.base_iso : "NULL", static_cast<int>(p.rpm_cnt));
    for (uint32_t i = 0; i < p.rpm_cnt; ++i)
        line += swd::format("pkg %d: name=%s, vm=%d, ", static_cast<int>(i),
                            p.rpms != nullptr && p.rpms[i] != nullptr ? p.rpms[i] : "NULL",
                            p.vmtypes != nullptr ? static_cast<int>(p.vmtypes[i]) : 0);
    // Leaves room for the closing parenthesis, the newline and the terminator: 8192 - 3 = 8189
    // characters, and with those three the line is 8192 bytes at most.
    if (line.size() > k_info_line_max - 3)
        line.resize(k_info_line_max - 3);
    INSTMGR_LOG("%s)\n", line.c_str());
    if (rc == 0) {
        // The checkpoint is written only once the success event is posted. A failed write is
        // logged and leaves rc at 0, so it does not undo the prepare.
        if (instmgr_fsm_chkpt_write() != 0)
            INSTMGR_LOG("ERROR! %s failed to write chkpt, ignore this problem and continue\n", k_fn);
        else
            INSTMGR_LOG("Chkpt file write successful \n");
    }
    return rc;
}
} // namespace

namespace prepchk
{
// Returns 0 only after succeed has posted the success event. Error returns post no event
// themselves, so the caller must pass the code on to end_check. The check must already have filled
// rpms, vmtypes and the Tolv and Zorv counts, which are read here but not computed.
uint64_t prepare_input(instmgr_fsm_operation *op, Check &c)
{
    instmgr_fsm_prep_op &p = op->fsm_prep_op;
    if (uint64_t rc = restart_type(p); rc != 0)
        return rc;
    if (p.restart_type == k_rt_issu) {
        // ISSU is refused for a cross-VM operation before any ISSU state is set.
        if (c.crvm) {
            instmgr_log_internal('I', gl.sync_op,
                                 "ISSU method of install operation is not supported for sysadmin/host_iso_smu\n");
            return k_failed;
        }
        gl.issu_op = 1;
        // The command is 2 when an activate follows in the same request and 1 for a prepare on its
        // own.
        op->fsm_issu_op.issu_cmd = next_action(*op) == k_action_activate ? 2 : 1;
    } else {
        gl.issu_op = 0;
        instmgr_fm_fault(gl.my_nodeid, 1);
    }
    // A system operation overrides whatever type was derived or named. This comes before
    // cross_vm_lists, which can still turn the type into manual but finds no reboot left to raise.
    if (op->fsm_op.system_op == 1)
        p.restart_type = k_rt_reload_upgrade;
    p.prepare_only = next_action(*op) == k_action_activate ? 0 : 1;
    if (uint64_t rc = cross_vm_lists(op, c); rc != 0)
        return rc;
    // Tested only after the last step that can change the type, so a process restart that became
    // something else does not go to the background here.
    if (p.restart_type == k_rt_process)
        instmgr_fsm_ready_go_background();
    INSTMGR_LOG("%s: restart_type = %d\n", k_fn, static_cast<int>(p.restart_type));
    instmgr_log_internal('I', gl.sync_op, "The prepared software is set to be activated with %s\n",
                         instmgr_restart_type_str(p.restart_type));
    // System operations and an ISO without packages skip both the compatibility check and the ISSU
    // base image.
    if (op->fsm_op.system_op == 0 && !(p.base_iso != nullptr && p.rpm_cnt == 0)) {
        uint64_t rc = 0;
        // A cross-VM operation checks just its Zorv packages and no ISO; otherwise the whole list
        // is checked with the ISO. Without Zorv packages no check runs and rc stays 0.
        if (c.crvm && c.zorv_cnt != 0)
            rc = instmgr_compat_check(nullptr, p.prep_zorv_pkgs, p.prep_zorv_pkg_cnt, &gl.sdr_sw_profile);
        else if (c.zorv_cnt != 0)
            rc = instmgr_compat_check(p.base_iso, p.rpms, p.rpm_cnt, &gl.sdr_sw_profile);
        if (rc != 0)
            return rc;
        // This must follow the compatibility check, because it appends the active packages to rpms
        // and the check is meant to see the list as the command gave it.
        if (p.base_iso == nullptr && gl.issu_op == 1)
            if ((rc = issu_base_image(op, c)) != 0)
                return rc;
    }
    if (uint64_t rc = nodes(p); rc != 0)
        return rc;
    return succeed(p);
}

// Called with the result of the check. With rc 0 and no fully active service pack there is nothing
// to post; a nonzero rc ends in an abort. When all SMUs are active, the normal input steps are
// bypassed and one of two events is posted, depending on whether the command has more actions.
void end_check(instmgr_fsm_operation *op, const Check &c, uint64_t rc)
{
    if (rc == 0 && c.sp_all_active) {
        char **sps = op->fsm_input.sp_names;
        const char *sp = op->fsm_input.sp_name_cnt != 0 && sps != nullptr && sps[0] != nullptr ? sps[0] : nullptr;
        int32_t posted;
        if (op->fsm_input.action_cnt > 1) {
            // The second action becomes activate and current_action follows it before the event is
            // posted, so the handler of that event already finds the operation in its activate
            // phase.
            op->fsm_input.action[1] = k_action_activate;
            instmgr_log_internal('I', 1, "All the SMU(s) of SP are already active.\n");
            instmgr_log_internal('I', 1, "These SMU(s) are now available as Service Pack %s\n",
                                 sp != nullptr ? sp : "");
            op->fsm_op.current_action = k_action_activate;
            posted = instmgr_fsm_post_guarded(k_fn, __LINE__, instmgr_fsm_post_ev_inst_knock_or_add_sp,
                                              EV_INST_KNOCK_OR_ADD_SP);
        } else {
            instmgr_log_internal('I', 1, "Prepare completed as all the SMU(s) of SP are already active.\n");
            instmgr_log_internal('I', 1, "Please use \"install activate %s\" to activate the SP.\n",
                                 sp != nullptr ? sp : "<servicepack>");
            posted =
                instmgr_fsm_post_guarded(k_fn, __LINE__, instmgr_fsm_post_ev_inst_prep_complete, EV_INST_PREP_COMPLETE);
        }
        if (posted >= 0)
            return;
        // A failed post is turned into an error so that control falls through to the abort below
        // and the state does not stay without an ending event.
        rc = INSTMGR_RC_ERRNO(posted);
    }
    if (rc == 0)
        return;
    // The text is set before the abort event is posted, so it is in place when the abort is
    // handled.
    instmgr_fsm_set_error_text("while complete prepare checks on packages");
    instmgr_fsm_post_guarded(k_fn, __LINE__, instmgr_fsm_post_ev_inst_abort, EV_INST_ABORT);
}
} // namespace prepchk
