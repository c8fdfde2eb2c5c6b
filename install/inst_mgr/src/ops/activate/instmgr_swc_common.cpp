// What the activation's and the software change's states share: the action
// word and abort line, the delete of the prepare checkpoint on every node
// with the per-node report of its completion, the fault-injection restarts
// and the checkpoint write that never stops a state.
#include "ops/activate/instmgr_activate.h"

#include "core/instmgr_instcmd.h"
#include "core/instmgr_log.h"
#include "core/ports.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_track.h"
#include "inst_safety.h"
#include "instcomm_pkgkind.h"
#include "noderoot.h"
#include "platform.h"

#include <cstdlib>
#include <unistd.h>

namespace
{
constexpr uint32_t k_loc_instdb = 2;
constexpr uint32_t k_card_class_rp = 1;
} // namespace

extern "C" const char *instmgr_swc_action_word(void)
{
    return instmgr_fsm_get_action_string(gl.fctx != nullptr ? gl.fctx->fsm_op.current_action : 0);
}

extern "C" void instmgr_swc_print_action_aborted(void)
{
    const uint32_t index = gl.fctx != nullptr ? gl.fctx->fsm_op.action_index + 1 : 1;
    instmgr_log_internal('I', gl.sync_op, "Action %d: install %s action aborted\n", static_cast<int>(index),
                         instmgr_swc_action_word());
}

extern "C" uint64_t instmgr_swc_delete_prep_chkpt(const char *fn, pkgdist_data_status_cb_t cb)
{
    char name[] = "prepare_chkpt";
    char *names[] = {name};
    uint64_t rc = instcomm_pkgdist_data_send_file_delete(names, 1, k_loc_instdb, instcomm_pkgdist_get_send_xact_id(),
                                                         k_card_class_rp, nullptr, 0, gl.reactor_loop, cb, nullptr);
    if (rc != 0)
        INSTMGR_LOG("ERROR! %s failed pkgdist delete of prepare chkpt file, rc=%ld\n", fn, static_cast<long>(rc));
    else
        INSTMGR_LOG("%s succeeded pkgdist delete of prepare chkpt file\n", fn);
    return rc;
}

extern "C" void instmgr_swc_log_push_results(const pkgdist_node_status *nodes, uint32_t count)
{
    for (uint32_t i = 0; nodes != nullptr && i < count; ++i) {
        // The completion names each node by its internal address: its name
        // comes through the node id, the dotted address when there is none.
        char name[32] = {0};
        uint32_t nodeid = 0;
        if (nodeid_from_InternalEtherIPAddr(nodes[i].node_ip, &nodeid) != 0 ||
            nodeid_to_str_external(nodeid, name, sizeof name) != 0)
            name[0] = '\0';
        const unsigned long status = static_cast<unsigned long>(nodes[i].status);
        if (name[0] != '\0') {
            if (status == 0)
                INSTMGR_LOG("PUSH: Node %s got Success\n", name);
            else
                INSTMGR_LOG("PUSH: Node %s got error 0x%lx\n", name, status);
        } else if (status == 0) {
            INSTMGR_LOG("PUSH: Node %d.%d.%d.%d got Success\n", INSTMGR_IP4(nodes[i].node_ip));
        } else {
            INSTMGR_LOG("PUSH: Node %d.%d.%d.%d got error 0x%lx\n", INSTMGR_IP4(nodes[i].node_ip), status);
        }
    }
}

extern "C" void instmgr_swc_restart_if_marked(const char *marker, int status)
{
    if (!inst_marker_exists(marker))
        return;
    ::unlink(swd::root_path(marker).c_str());
    INSTMGR_LOG("Restarting due to %s\n", marker);
    instmgr_ports.exit(status);
}

extern "C" uint32_t instmgr_swc_live_nodes_match(uint32_t **ips, uint32_t *live)
{
    // A node the inventory reported down is already out of the SDR's count
    // while package distribution may still count its agent until its silence
    // is long enough: it is left out of both, as the prepare leaves it out,
    // and the change goes on with the nodes that are up.
    uint32_t *raw = nullptr;
    const uint32_t count = instmgr_fsm_live_agent_nodes(&raw);
    if (ips != nullptr)
        *ips = raw;
    else
        std::free(raw);
    if (live != nullptr)
        *live = count;
    if (count == gl.node_inv_cnt)
        return 1;
    instmgr_log_internal('I', gl.sync_op,
                         "ERROR: This sdr has %d nodes, but %d nodes responded to install manager. If the system "
                         "was just booted up, please wait for the system to stablize before performing any install "
                         "operations\n",
                         static_cast<int>(gl.node_inv_cnt), static_cast<int>(count));
    INSTMGR_LOG("ERROR: This sdr has %d nodes, but %d nodes responded to install manager ping\n",
                static_cast<int>(gl.node_inv_cnt), static_cast<int>(count));
    return 0;
}

extern "C" instmgr_fsm_operation *instmgr_swc_answer_received(uint32_t yes, const char *reason, const char *fn)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr) {
        INSTMGR_LOG("Skipping further processing as no valid context can be found.\n");
        return nullptr;
    }
    instmgr_fsm_ready_go_background();
    // The question's line waits for its answer.
    if (reason != nullptr)
        instmgr_log_internal('I', 0, "\n");
    else
        instmgr_log_internal('I', 0, "%s\n", yes != 0 ? "yes" : "no");
    INSTMGR_LOG("%s received user response, answer_yes=%d\n", fn, static_cast<int>(yes));
    return op;
}

extern "C" void instmgr_swc_dequeue(void *context)
{
    if (context != nullptr && gl.fctx != nullptr && context == &gl.fctx->cxt)
        instcm_cxt_evt_dequeue(&gl.fctx->cxt);
}

extern "C" void instmgr_swc_chkpt(const char *fn, const char *ok_line)
{
    if (instmgr_fsm_chkpt_write() != 0)
        INSTMGR_LOG("ERROR! %s failed to write chkpt, ignore this problem and continue\n", fn);
    else if (ok_line != nullptr)
        INSTMGR_LOG("%s", ok_line);
}
