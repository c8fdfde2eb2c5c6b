// The agents' progress reports, gathered into the text that "show install
// request" shows for the running operation.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/ports.h"
#include "generic/instmgr_fsm_track.h"
#include "platform.h"

#include <cstdio>
#include <new>
#include <string>

namespace
{
constexpr size_t k_text_start = 2048;

void append_node_line(std::string &out, const instmgr_fsm_node_rec &n)
{
    char name[32] = "";
    uint32_t id = 0;
    if (nodeid_from_InternalEtherIPAddr(n.nodeid, &id) == 0)
        instmgr_ports.node_name(id, name, sizeof name);
    char line[256];
    std::snprintf(line, sizeof line, "Node %-10s :\t%s\t\t   %d%%\t\t\t%s\n", name,
                  instmgr_node_status_str(n.progress_status), static_cast<int>(n.percent), n.action_text);
    out += line;
}

// The reporting node's record takes its percentage, state and action.
void record_progress(instmgr_fsm_node_rec &n, const wirec_instmsg_agt_msg &msg)
{
    n.percent = msg.percent;
    n.progress_status = WIREC_HAS(&msg, 16) ? msg.progress_state : INSTMGR_PROGRESS_IDLE;
    std::snprintf(n.action_text, sizeof n.action_text, "%s",
                  WIREC_HAS(&msg, 17) && msg.current_action != nullptr ? msg.current_action : "None");
}
} // namespace

extern "C" void instmgr_fsm_progress_uc_handler(wirec_instmsg_agt_msg *msg, uint32_t sender_ip, void *)
{
    if (gl.op_in_progress == 0) {
        INSTMGR_LOG("WARNING: There is no install operation in progress\n");
        return;
    }
    try {
        std::string text;
        text.reserve(k_text_start);
        char line[256];
        std::snprintf(line, sizeof line, "The install operation %d is %d%% complete.\n", gl.operation_id,
                      gl.progress_pct);
        text += line;
        // The package being changed is named whole: a long name cut here
        // would take the line's end with it.
        if (gl.cur_subop_text != nullptr)
            text += gl.cur_subop_text;
        text += "Node(s)\t\t\tState\t\t\t%Completed\t\tAction\n";
        text.append(80, '-');
        text += '\n';
        instmgr_fsm_operation *op = gl.fctx;
        for (uint32_t i = 0; op != nullptr && i < op->node_cnt; ++i) {
            if (op->node_tbl[i].nodeid == sender_ip && msg != nullptr)
                record_progress(op->node_tbl[i], *msg);
            append_node_line(text, op->node_tbl[i]);
        }
        instmgr_edm_update_request_status(text.c_str(), 0);
    } catch (const std::bad_alloc &) {
        INSTMGR_LOG("Error %s: Unable to allocate memory.\n", "instmgr_fsm_progress_uc_handler");
    }
}
