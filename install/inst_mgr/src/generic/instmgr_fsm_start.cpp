// START: the per-operation flags reset, the first step's input copied from
// what the user asked, the first step's event posted and the first
// checkpoint written; and the restart type a prepare left behind with the
// ISSU options of activate and deactivate that the argument processing sets.
#include "inst_safety.h"
#include "instmgr_daemon.h"
#include "instmgr_fsm_generic.h"
#include "instmgr_fsm_op.h"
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
constexpr uint32_t k_issu_load = 1u << 27;
constexpr uint32_t k_issu_run = 1u << 26;
constexpr uint32_t k_issu_sub_shift = 24;
constexpr uint32_t k_issu_sub_mask = 3u << k_issu_sub_shift;
constexpr uint32_t k_issu_ha_required = 1u << 20;
constexpr uint32_t k_issu_abort_disable = 1u << 21;
constexpr uint32_t k_issu_preserve_state = 1u << 22;
constexpr uint32_t k_issu_auto_abort_cleanup = 1u << 17;
constexpr uint32_t k_issu_timer_off = 1u << 23;
constexpr uint32_t k_issu_non_timer_abort_off = 1u << 16;
constexpr uint32_t k_restart_issu = 5;
constexpr const char *k_add_ids_dir = "/var/log/install/instdb/add_ids/";

// A copy of a string list; false (nothing kept) when memory runs out.
bool copy_strs(char **src, uint32_t count, char ***out)
{
    *out = nullptr;
    if (count == 0 || src == nullptr)
        return true;
    auto **list = static_cast<char **>(std::calloc(count, sizeof(char *)));
    if (list == nullptr)
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        list[i] = strdup(src[i] != nullptr ? src[i] : "");
        if (list[i] == nullptr) {
            for (uint32_t k = 0; k < i; ++k)
                std::free(list[k]);
            std::free(list);
            return false;
        }
    }
    *out = list;
    return true;
}

bool copy_u32s(const uint32_t *src, uint32_t count, uint32_t **out)
{
    *out = nullptr;
    if (count == 0 || src == nullptr)
        return true;
    *out = static_cast<uint32_t *>(std::malloc(count * sizeof(uint32_t)));
    if (*out == nullptr)
        return false;
    std::memcpy(*out, src, count * sizeof(uint32_t));
    return true;
}

bool copy_failed(int line)
{
    INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d (%ld)\n", "instmgr_fsm_op_start", line,
                static_cast<long>(INSTMGR_RC_NOMEM));
    return false;
}

// Fills the first step's input and posts its start event; false when the
// operation must be aborted instead.
bool start_first_step(instmgr_fsm_operation &op, int32_t &post_rc)
{
    instmgr_fsm_input &in = op.fsm_input;
    uint32_t action = in.action[0];
    switch (action) {
    case INSTMGR_ACT_ADD:
        if (op.add_source != nullptr && (op.add_src = strdup(op.add_source)) == nullptr)
            return copy_failed(__LINE__);
        op.add_pkg_cnt = in.pkg_cnt;
        if (!copy_strs(in.pkgs, in.pkg_cnt, &op.add_pkgs))
            return copy_failed(__LINE__);
        op.add_dnld_flag = 0;
        op.fsm_op.current_action = INSTMGR_ACT_ADD;
        // The service-pack add ids of earlier operations go.
        instmgr_remove_matching(k_add_ids_dir, "*sp*");
        post_rc = INSTMGR_FSM_POST(EV_INST_ADD_START, ev_inst_add_start);
        return true;
    case INSTMGR_ACT_PREPARE:
        instmgr_fsm_get_time_str(gl.op_start_time);
        if (!copy_strs(in.pkgs, in.pkg_cnt, &op.fsm_prep_op.prep_pkgs))
            return copy_failed(__LINE__);
        op.fsm_prep_op.prep_pkg_cnt = in.pkg_cnt;
        op.fsm_op.current_action = INSTMGR_ACT_PREPARE;
        post_rc = INSTMGR_FSM_POST(EV_INST_PREP_START, ev_inst_prep_start);
        return true;
    case INSTMGR_ACT_ACTIVATE:
        op.fsm_op.current_action = INSTMGR_ACT_ACTIVATE;
        post_rc = INSTMGR_FSM_POST(EV_INST_ACT_START, ev_inst_act_start);
        return true;
    case INSTMGR_ACT_COMMIT:
        op.fsm_op.current_action = INSTMGR_ACT_COMMIT;
        post_rc = INSTMGR_FSM_POST(EV_INST_COMMIT_START, ev_inst_commit_start);
        return true;
    case INSTMGR_ACT_REMOVE:
        op.rmv_pkg_cnt = in.pkg_cnt;
        if (in.pkg_cnt != 0) {
            if (!copy_strs(in.pkgs, in.pkg_cnt, &op.rmv_pkgs) ||
                !copy_u32s(in.pkg_repos, in.pkg_cnt, &op.rmv_pkg_repos))
                return copy_failed(__LINE__);
        } else if (in.pkg_repos != nullptr && (in.pkg_repos[0] == 8 || in.pkg_repos[0] == 3)) {
            (in.pkg_repos[0] == 8 ? op.rmv_all_inact : op.rmv_all_inact_zorv) = 1;
            std::free(in.pkg_repos);
            in.pkg_repos = nullptr;
        }
        op.fsm_op.current_action = INSTMGR_ACT_REMOVE;
        post_rc = INSTMGR_FSM_POST(EV_INST_REMOVE_START, ev_inst_remove_start);
        return true;
    case INSTMGR_ACT_PREP_CLEAN:
        op.fsm_op.current_action = INSTMGR_ACT_PREP_CLEAN;
        post_rc = INSTMGR_FSM_POST(EV_INST_PREP_CLEAN_START, ev_inst_prep_clean_start);
        return true;
    case INSTMGR_ACT_DEACTIVATE:
        INSTMGR_LOG("Inside case: INSTMGR_ACTION_DEACT\n");
        instmgr_fsm_get_time_str(gl.op_start_time);
        if (!copy_strs(in.pkgs, in.pkg_cnt, &op.fsm_deact_input.deact_pkgs))
            return copy_failed(__LINE__);
        op.fsm_deact_input.deact_pkg_cnt = in.pkg_cnt;
        op.fsm_op.current_action = INSTMGR_ACT_DEACTIVATE;
        post_rc = INSTMGR_FSM_POST(EV_INST_DEACT_START, ev_inst_deact_start);
        return true;
    case INSTMGR_ACT_VERIFY:
        op.fsm_op.current_action = INSTMGR_ACT_VERIFY;
        post_rc = INSTMGR_FSM_POST(EV_INST_VERIFY, ev_inst_verify);
        return true;
    case INSTMGR_ACT_EXTRACT:
        if (!copy_strs(in.pkgs, in.pkg_cnt, &op.fsm_extract_input.extract_input_pkgs))
            return copy_failed(__LINE__);
        op.fsm_extract_input.extract_input_cnt = in.pkg_cnt;
        op.fsm_op.current_action = INSTMGR_ACT_EXTRACT;
        post_rc = INSTMGR_FSM_POST(EV_INST_EXTRACT_PRE_CHECK, ev_inst_extract_pre_check);
        return true;
    default:
        INSTMGR_LOG("ERROR! %s invalid action %d\n", "instmgr_fsm_op_start", action);
        return false;
    }
}

void set_issu_options(instmgr_fsm_issu_op &issu, uint32_t flags)
{
    issu.ha_disabled = (flags & k_issu_ha_required) == 0;
    issu.state_preserve = (flags & k_issu_preserve_state) != 0;
    issu.auto_abort_cleanup = (flags & k_issu_auto_abort_cleanup) != 0;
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

void clear_issu_options(instmgr_fsm_issu_op &issu)
{
    issu.ha_disabled = 0;
    issu.state_preserve = 0;
    issu.timer_off = 0;
    issu.abort_disabled = 0;
    issu.auto_abort_cleanup = 0;
}
} // namespace

extern "C" void instmgr_fsm_op_start(void *)
{
    instmgr_fsm_operation *op = gl.fctx;
    std::free(gl.disk_precheck_text);
    gl.disk_precheck_text = nullptr;
    gl.op_failure_rc = 0;
    instmgr_edm_update_request_status(
        swd::format("The install operation %d is 4%% complete\n", gl.operation_id).c_str(), 4);
    INSTMGR_LOG("Install operation %d is 4%% complete\n", gl.operation_id);
    int32_t post_rc = -1;
    bool started = false;
    if (op != nullptr) {
        op->fsm_op.system_op = 0;
        op->fsm_op.system_reload = 0;
        op->sdr_upgrade = 0;
        INSTMGR_LOG(" sdr upgrade flag reset\n");
        op->fsm_op.action_index = 0;
        op->host_smu_op = 0;
        started = start_first_step(*op, post_rc);
    }
    if (!started || post_rc < 0) {
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return;
    }
    // Events are only queued: the checkpoint is on disk before the first
    // step's event runs.
    instmgr_fsm_abort_info_init();
    if (instmgr_fsm_chkpt_write() != 0)
        INSTMGR_LOG("ERROR! %s failed to write chkpt, ignore this problem and continue\n", "instmgr_fsm_op_start");
    else
        INSTMGR_LOG("Operation checkpointed\n");
    const char *marker = "/tmp/instmgr_restart_after_op_start";
    if (inst_marker_exists(marker)) {
        ::unlink(swd::root_path(marker).c_str());
        INSTMGR_LOG("Restarting due to %s\n", marker);
        std::exit(5);
    }
}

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
    for (int skip = 0; skip < 2; ++skip)
        if (std::fgets(line, sizeof line, f.get()) == nullptr)
            line[0] = '\0';
    unsigned value = 0;
    errno = 0;
    if (std::fscanf(f.get(), "%20s %u", key, &value) != 2) {
        int e = errno != 0 ? errno : EINVAL;
        INSTMGR_LOG("ERROR! %s failed to read restart_type from %s: %d(%s)\n", "get_prepare_restart_type",
                    INSTMGR_PREP_CHKPT, e, std::strerror(e));
        return INSTMGR_RC_ERRNO(e);
    }
    *restart_type = value;
    return 0;
}

extern "C" uint64_t set_activate_issu_variables(uint32_t flags, uint32_t *skip)
{
    const char *fn = "set_activate_issu_variables";
    instmgr_fsm_issu_op &issu = gl.fctx->fsm_issu_op;
    clear_issu_options(issu);
    uint32_t prepared = 0, rtype = 0, skip_pkgs = 0;
    char key[32] = "";
    if (uint64_t rc = get_prepare_restart_type(&prepared, &rtype, key); rc != 0) {
        if (skip != nullptr)
            *skip = 0;
        return rc;
    }
    // Load and the one-shot take the prepare's packages after an ISSU
    // prepare; a non-ISSU prepare refuses them.
    auto with_prepare = [&](uint32_t cmd_prepared, uint32_t step_by_step) -> bool {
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

extern "C" uint64_t instmgr_fsm_get_time_str(char *buf)
{
    // The wall clock names the operation's start for the comparison with
    // the removed-configuration files, which are named by wall-clock time.
    struct timespec now {
    };
    struct tm tm {
    };
    char text[32];
    if (!swd::wall_now(now) || localtime_r(&now.tv_sec, &tm) == nullptr ||
        std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &tm) != 14) {
        INSTMGR_LOG("ERROR: Failed to copy time\n");
        return 0;
    }
    std::memcpy(buf, text, 15);
    return 0;
}
