// START: the per-operation flags reset, the first step's input copied from
// what the user asked, the first step's event posted and the first
// checkpoint written; and the restart type a prepare left behind with the
// ISSU options of activate and deactivate that the argument processing sets.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_op_kinds.h"
#include "core/ports.h"
#include "generic/instmgr_fsm_generic.h"
#include "inst_safety.h"
#include "instcomm_pkgkind.h"
#include "noderoot.h"
#include "swd/clock.hpp"
#include "swd/cptr.hpp"
#include "swd/format.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// The request's ISSU bits are tested in a fixed order: load, then run, then the two-bit
// sub-command. A word with several of them set therefore takes the first match: 0x09000000 holds
// load and sub-command 1 and is handled as a load.
constexpr uint32_t k_issu_load = 1u << 27;
constexpr uint32_t k_issu_run = 1u << 26;
constexpr uint32_t k_issu_sub_shift = 24;
// Two bits wide, so the shifted value runs from 0 to 3. For example 0x02000000 masked and shifted
// right by 24 gives 2, the cleanup; 0 means that no sub-command was given and falls through to the
// one-shot form.
constexpr uint32_t k_issu_sub_mask = 3u << k_issu_sub_shift;
constexpr uint32_t k_issu_ha_required = 1u << 20;
constexpr uint32_t k_issu_abort_disable = 1u << 21;
constexpr uint32_t k_issu_preserve_state = 1u << 22;
constexpr uint32_t k_issu_auto_abort_cleanup = 1u << 17;
constexpr uint32_t k_issu_timer_off = 1u << 23;
constexpr uint32_t k_issu_non_timer_abort_off = 1u << 16;
// The restart type the prepare file must hold before load or one-shot activate may take over the
// prepared packages.
constexpr uint32_t k_restart_issu = 5;

// Fills the first step's input and posts its start event; false when the
// operation must be aborted instead.
bool start_first_step(instmgr_fsm_operation &op, int32_t &post_rc)
{
    // Only the first action of the input matters here; action_index was set to 0 just before by
    // instmgr_fsm_op_start.
    uint32_t action = op.fsm_input.action[0];
    const instmgr_op_kind *kind = instmgr_op_kind_of(action);
    if (kind == nullptr) {
        INSTMGR_LOG("ERROR! %s invalid action %d\n", "instmgr_fsm_op_start", action);
        return false;
    }
    // The kind's hook does the work and reports through two channels: its return value, and
    // post_rc, which the caller presets to -1. A hook that returns true but leaves post_rc
    // negative still ends in an abort.
    return kind->first_step(&op, &post_rc);
}

// Turns the option bits into separate fields. Both setters call it for load and one-shot only; the
// other forms keep the zeros written by clear_issu_options.
void set_issu_options(instmgr_fsm_issu_op &issu, uint32_t flags)
{
    // The sense is inverted: the bit asks for HA, the field switches it off. With flags 0,
    // ha_disabled becomes 1 while the other options become 0.
    issu.ha_disabled = (flags & k_issu_ha_required) == 0;
    issu.state_preserve = (flags & k_issu_preserve_state) != 0;
    issu.auto_abort_cleanup = (flags & k_issu_auto_abort_cleanup) != 0;
    // This bit outranks the two finer ones and sets both fields. 0x00200000 gives timer_off 1 and
    // abort_disabled 1, whereas 0x00800000 alone gives timer_off 1 and abort_disabled 0.
    if (flags & k_issu_abort_disable) {
        issu.timer_off = 1;
        issu.abort_disabled = 1;
    } else {
        issu.timer_off = (flags & k_issu_timer_off) != 0;
        issu.abort_disabled = (flags & k_issu_non_timer_abort_off) != 0;
    }
}

void log_issu_options(const char *fn, const instmgr_fsm_issu_op &issu, uint32_t skip)
{
    INSTMGR_LOG("%s: issu_cmd = 0x%x, skip_pkgs = 0x%x, ha_disabled = 0x%x, state_preserve = 0x%x, timer_off = 0x%x, "
                "abort_disabled = 0x%x, step_by_step = 0x%x\n",
                fn, issu.issu_cmd, skip, issu.ha_disabled, issu.state_preserve, issu.timer_off, issu.abort_disabled,
                issu.step_by_step);
}

// The nodes known down as the operation starts, each named on the console
// at once: they take no part in it, and no step waits for them.
void name_down_nodes(const instmgr_fsm_operation &op)
{
    const char *action = instmgr_fsm_get_action_string(op.fsm_input.action[0]);
    for (uint32_t i = 0; i < gl.node_down_cnt; ++i) {
        char name[32] = "";
        // A failed lookup and an empty name are treated alike: the node id is printed in decimal,
        // so the console line still identifies the node.
        if (instmgr_ports.node_name(gl.node_down_id[i], name, sizeof name) != 0 || name[0] == '\0')
            std::snprintf(name, sizeof name, "%u", gl.node_down_id[i]);
        instmgr_log_internal('I', gl.sync_op, "%s was down when %s started\n", name, action);
    }
}

// Runs first in both setters, so an early error return leaves these options at 0 rather than at
// the values of a previous request. issu_cmd is not touched here; the branch that accepts the
// request assigns it.
void clear_issu_options(instmgr_fsm_issu_op &issu)
{
    issu.ha_disabled = 0;
    issu.state_preserve = 0;
    issu.timer_off = 0;
    issu.abort_disabled = 0;
    issu.auto_abort_cleanup = 0;
    issu.issu_load = 0;
}
} // namespace

extern "C" void instmgr_fsm_op_start(void *)
{
    instmgr_fsm_operation *op = gl.fctx;
    std::free(gl.disk_precheck_text);
    // Cleared together with the free, because the next start frees this pointer again.
    gl.disk_precheck_text = nullptr;
    gl.op_failure_rc = 0;
    instmgr_edm_update_request_status(
        swd::format("The install operation %d is 4%% complete\n", gl.operation_id).c_str(), 4);
    INSTMGR_LOG("Install operation %d is 4%% complete\n", gl.operation_id);
    // Negative means that no event has been posted yet. With no operation context both values stay
    // as they are, and the check below posts the abort.
    int32_t post_rc = -1;
    bool started = false;
    if (op != nullptr) {
        // These resets must come before start_first_step, whose hook gets the same operation and
        // may store its own values in it.
        op->fsm_op.system_op = 0;
        op->fsm_op.system_reload = 0;
        op->sdr_upgrade = 0;
        INSTMGR_LOG(" sdr upgrade flag reset\n");
        op->fsm_op.action_index = 0;
        op->host_smu_op = 0;
        name_down_nodes(*op);
        started = start_first_step(*op, post_rc);
    }
    if (!started || post_rc < 0) {
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return;
    }
    // Events are only queued: the checkpoint is on disk before the first
    // step's event runs.
    instmgr_fsm_abort_info_init();
    // A failed write is logged and the operation goes on, since the first step's event is already
    // queued.
    if (instmgr_fsm_chkpt_write() != 0)
        INSTMGR_LOG("ERROR! %s failed to write chkpt, ignore this problem and continue\n", "instmgr_fsm_op_start");
    else
        INSTMGR_LOG("Operation checkpointed\n");
    const char *marker = "/tmp/instmgr_restart_after_op_start";
    // Restart test hook, placed after the checkpoint attempt. The marker is removed before the
    // exit; otherwise the next start would find it and exit again.
    if (inst_marker_exists(marker)) {
        ::unlink(swd::root_path(marker).c_str());
        INSTMGR_LOG("Restarting due to %s\n", marker);
        instmgr_exit_now(5);
    }
}

// Reads the restart type from the third line of the prepare checkpoint. No file is a normal
// result: prepared 0 and return 0, with key untouched. Once the file exists prepared is 1, even
// when opening or parsing fails and an error is returned. key needs room for at least 21 bytes.
extern "C" uint64_t get_prepare_restart_type(uint32_t *prepared, uint32_t *restart_type, char *key)
{
    std::string path = swd::root_path(INSTMGR_PREP_CHKPT);
    struct stat st {
    };
    if (::stat(path.c_str(), &st) != 0) {
        *prepared = 0;
        *restart_type = 0;
        INSTMGR_LOG("%s Install prepare done check failed\n", "get_prepare_restart_type");
        return 0;
    }
    swd::FilePtr f(std::fopen(path.c_str(), "re"));
    if (!f) {
        int e = errno;
        INSTMGR_LOG("ERROR! %s failed to open %s file for read: %d(%s)\n", "get_prepare_restart_type",
                    INSTMGR_PREP_CHKPT, e, std::strerror(e));
        *prepared = 1;
        *restart_type = 0;
        return INSTMGR_RC_ERRNO(e);
    }
    *prepared = 1;
    *restart_type = 0;
    key[0] = '\0';
    char line[4096];
    // Steps over the first two lines. A read takes at most 4095 characters, so a longer line would
    // use up more than one of the two reads.
    for (int skip = 0; skip < 2; ++skip)
        if (std::fgets(line, sizeof line, f.get()) == nullptr)
            line[0] = '\0';
    unsigned value = 0;
    errno = 0;
    // Expects a word and a number: a third line "abc 5" gives key "abc" and restart type 5. The
    // width of 20 bounds the write into key; a longer word leaves its tail where the number should
    // be, and the read normally fails.
    if (std::fscanf(f.get(), "%20s %u", key, &value) != 2) {
        // A short or malformed file need not set errno, so EINVAL stands in and the caller does
        // not get a success code.
        int e = errno != 0 ? errno : EINVAL;
        INSTMGR_LOG("ERROR! %s failed to read restart_type from %s: %d(%s)\n", "get_prepare_restart_type",
                    INSTMGR_PREP_CHKPT, e, std::strerror(e));
        return INSTMGR_RC_ERRNO(e);
    }
    *restart_type = value;
    return 0;
}

// gl.fctx must be set. On success skip, if given, receives 1 when the package list of the request
// is not needed, else 0; on failure it receives 0.
extern "C" uint64_t set_activate_issu_variables(uint32_t flags, uint32_t *skip)
{
    const char *fn = "set_activate_issu_variables";
    instmgr_fsm_issu_op &issu = gl.fctx->fsm_issu_op;
    clear_issu_options(issu);
    uint32_t prepared = 0, rtype = 0, skip_pkgs = 0;
    char key[32] = "";
    // An unreadable prepare file stops each form of the command here, including run, cleanup and
    // abort, which do not use its restart type.
    if (uint64_t rc = get_prepare_restart_type(&prepared, &rtype, key); rc != 0) {
        if (skip != nullptr)
            *skip = 0;
        return rc;
    }
    // Load and the one-shot take the prepare's packages after an ISSU
    // prepare; a non-ISSU prepare refuses them.
    auto with_prepare = [&](uint32_t cmd_prepared, uint32_t step_by_step) -> bool {
        // Without a prepare the command is 2 for load and one-shot alike. After an ISSU prepare it
        // is the caller's value, 4 for load or 3 for one-shot, and the packages of the request are
        // skipped.
        if (prepared) {
            if (rtype != k_restart_issu)
                return false;
            instmgr_log_internal('C', 1, "Using packages supplied during install prepare.\n");
            issu.issu_cmd = cmd_prepared;
            skip_pkgs = 1;
        } else {
            issu.issu_cmd = 2;
            skip_pkgs = 0;
        }
        gl.issu_op = 1;
        issu.step_by_step = step_by_step;
        set_issu_options(issu, flags);
        return true;
    };
    bool ok = true;
    uint32_t sub = (flags & k_issu_sub_mask) >> k_issu_sub_shift;
    if (flags & k_issu_load) {
        INSTMGR_LOG("%s: This is an ISSU load operation\n", fn);
        ok = with_prepare(4, 1);
        issu.issu_load = ok ? 1 : 0;
    } else if (flags & k_issu_run) {
        issu.issu_cmd = 5;
        INSTMGR_LOG("%s: This is an ISSU run operation\n", fn);
        skip_pkgs = 1;
    } else if (sub == 3) {
        issu.issu_cmd = 9;
        INSTMGR_LOG("%s: This is an ISSU abort cleanup operation\n", fn);
        skip_pkgs = 1;
    } else if (sub == 2) {
        issu.issu_cmd = 6;
        INSTMGR_LOG("%s: This is an ISSU cleanup operation\n", fn);
        skip_pkgs = 1;
    } else if (sub == 1) {
        issu.issu_cmd = 7;
        INSTMGR_LOG("%s: This is an ISSU abort operation\n", fn);
        skip_pkgs = 1;
    } else {
        INSTMGR_LOG("%s: This is a 1-shot ISSU operation with prepare\n", fn);
        ok = with_prepare(3, 0);
    }
    // with_prepare refused before it set any option, so the cleared options stay cleared.
    if (!ok) {
        INSTMGR_LOG("ERROR! %s: ISSU activate cmd received, but previous prepare was non-ISSU. %s = %d\n", fn, key,
                    rtype);
        instmgr_log_internal('I', 1, "ERROR!: ISSU activate cmd received, but previous prepare was non-ISSU.\n");
        if (skip != nullptr)
            *skip = 0;
        return INSTMGR_RC_FAILED;
    }
    if (skip != nullptr)
        *skip = skip_pkgs;
    log_issu_options(fn, issu, skip_pkgs);
    return 0;
}

// Unlike activate it does not consult the prepare file, so it has no refusal path and returns 0.
// Load and one-shot share command 2 and differ in step_by_step and issu_load.
extern "C" uint64_t set_deactivate_issu_variables(uint32_t flags, uint32_t *skip)
{
    const char *fn = "set_deactivate_issu_variables";
    instmgr_fsm_issu_op &issu = gl.fctx->fsm_issu_op;
    clear_issu_options(issu);
    uint32_t skip_pkgs = 0;
    uint32_t sub = (flags & k_issu_sub_mask) >> k_issu_sub_shift;
    auto load_like = [&](uint32_t step_by_step) {
        issu.issu_cmd = 2;
        gl.issu_op = 1;
        issu.step_by_step = step_by_step;
        issu.issu_deact = 1;
        set_issu_options(issu, flags);
        skip_pkgs = 0;
    };
    if (flags & k_issu_load) {
        INSTMGR_LOG("%s: This is an ISSU load operation\n", fn);
        load_like(1);
        issu.issu_load = 1;
    } else if (flags & k_issu_run) {
        issu.issu_cmd = 5;
        INSTMGR_LOG("%s: This is an ISSU run operation\n", fn);
        skip_pkgs = 1;
    } else if (sub == 3) {
        issu.issu_cmd = 9;
        issu.issu_deact = 1;
        INSTMGR_LOG("%s: This is an ISSU abort cleanup operation\n", fn);
        skip_pkgs = 1;
    } else if (sub == 2) {
        issu.issu_cmd = 6;
        INSTMGR_LOG("%s: This is an ISSU cleanup operation\n", fn);
        skip_pkgs = 1;
    } else if (sub == 1) {
        issu.issu_cmd = 7;
        issu.issu_deact = 1;
        INSTMGR_LOG("%s: This is an ISSU abort operation\n", fn);
        skip_pkgs = 1;
    } else {
        INSTMGR_LOG("%s: This is a 1-shot ISSU operation with prepare\n", fn);
        load_like(0);
    }
    if (skip != nullptr)
        *skip = skip_pkgs;
    log_issu_options(fn, issu, skip_pkgs);
    return 0;
}
