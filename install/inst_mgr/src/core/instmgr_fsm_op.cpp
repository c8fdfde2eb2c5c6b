// The operation record's life at its start, its error text, the release of
// its lists of package groups, the abort record and the machine's state-entry
// hook.
#include "core/instmgr_fsm_op.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_hooks.h"
#include "core/ports.h"
#include "instcomm_add_id.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

extern "C" void instmgr_log_clear_offline_buffer(void);

namespace
{
// The management agent's reload and add flags for the next start on this
// thread.
thread_local int32_t t_start_reload_sdr = 0;
thread_local int32_t t_start_install_add = 0;
} // namespace

extern "C" void instmgr_fsm_op_set_start_reload_sdr(int32_t reload_sdr)
{
    t_start_reload_sdr = reload_sdr;
}

extern "C" void instmgr_fsm_op_set_start_install_add(int32_t install_add)
{
    t_start_install_add = install_add;
}

// The service thread and a data-manager thread may start operations at the
// same time: the flag is taken with one atomic exchange, so of two starts only
// one begins; the other is refused and leaves the running one alone.
extern "C" uint64_t instmgr_fsm_op_init(void)
{
    if (__atomic_exchange_n(&gl.op_in_progress, 1u, __ATOMIC_ACQ_REL) != 0) {
        INSTMGR_LOG("ERROR: %s an operation is already in progress\n", "instmgr_fsm_op_init");
        return INSTMGR_RC_FAILED;
    }
    // The flags belong to the operation begun here and to no other.
    __atomic_store_n(&xml_reload_sdr, t_start_reload_sdr, __ATOMIC_RELEASE);
    __atomic_store_n(&xml_install_add, t_start_install_add, __ATOMIC_RELEASE);
    instmgr_log_clear_offline_buffer();
    auto *op = reinterpret_cast<instmgr_fsm_operation *>(instcm_cxt_calloc(&gl.fsm_op_tmpl, "instmgr fsm"));
    if (op == nullptr) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", "instmgr_fsm_op_init", __LINE__);
        return INSTMGR_RC_NOMEM;
    }
    gl.fctx = op;
    return 0;
}

extern "C" uint64_t instmgr_fsm_abort_info_init(void)
{
    wirec_instmgr_abort_free_ext(&gl.abort_rec, wirec_plain_free, nullptr, 0);
    wirec_instmgr_abort &a = gl.abort_rec;
    a = wirec_instmgr_abort{};
    a.reason = 1;
    a.op_id = gl.operation_id;
    a.action = gl.fctx != nullptr ? gl.fctx->fsm_op.current_action : 0;
    a.pid = static_cast<uint32_t>(getpid());
    a.nodeid = gl.my_nodeid;
    a.func = 0;
    a.issu_op = gl.issu_op != 0;
    for (uint32_t k : {1, 2, 3, 4, 5, 6, 8})
        WIREC_SET(&a, k);
    return 0;
}

extern "C" void instmgr_fsm_set_error_text(const char *phrase)
{
    if (gl.fctx != nullptr)
        std::snprintf(gl.fctx->error_text, sizeof gl.fctx->error_text, "ERROR!! failed %s\n", phrase);
}

extern "C" void instmgr_abort_handler_set(uint32_t id)
{
    gl.abort_rec.func = id;
    WIREC_SET(&gl.abort_rec, 6);
}

extern "C" uint64_t instmgr_validate_add_ids(uint32_t count, const uint32_t *ids, uint32_t *valid, char *err_buf,
                                             uint32_t err_len)
{
    if (count == 0)
        return 0;
    std::vector<int32_t> work(ids, ids + count);
    std::vector<uint32_t> found(count);
    instcomm_add_id_validate_ids(count, work.data(), found.data());
    for (uint32_t i = 0; i < count; ++i) {
        if (found[i] == 0) {
            std::snprintf(err_buf, err_len, "Invalid add operation id: %d\n", work[i]);
            *valid = 0;
            return 0;
        }
    }
    *valid = 1;
    return 0;
}

extern "C" void instmgr_fsm_state_entered(uint32_t state, int32_t limit, int checkpoint)
{
    if (limit > 0)
        instmgr_fsm_start_timer(limit);
    else if (limit == 0)
        instmgr_fsm_stop_timer();
    if (checkpoint != 0 && gl.fctx != nullptr && instmgr_hooks.chkpt_write() != 0)
        INSTMGR_LOG("ERROR! failed to write chkpt on entering state %s, ignore this problem and continue\n",
                    instmgr_fsm_state_name(state));
}

// Runs before the entry function of every state entered: the state's time
// limit and checkpoint come from the machine's description.
extern "C" void instmgr_fsm_enter_state(void *, uint32_t, uint32_t state)
{
    INSTMGR_LOG("FSM: entering state %s\n", instmgr_fsm_state_name(state));
    if (gl.fctx != nullptr)
        __atomic_store_n(&gl.fctx->event_sent, 0u, __ATOMIC_RELEASE);
    gl.fsm_state = state;
    instmgr_fsm_state_entered(state, instmgr_fsm_state_limit(state), instmgr_fsm_state_checkpoints(state));
}

extern "C" void instmgr_free_pkg_groups(instmgr_pkg_group **groups, int32_t count)
{
    if (groups == nullptr || *groups == nullptr)
        return;
    for (int32_t i = 0; i < count; ++i) {
        instmgr_pkg_group &g = (*groups)[i];
        for (uint32_t r = 0; g.rpm_names != nullptr && r < g.rpm_cnt; ++r)
            std::free(g.rpm_names[r]);
        std::free(g.rpm_names);
        std::free(g.pkg_name);
    }
    std::free(*groups);
    *groups = nullptr;
}
