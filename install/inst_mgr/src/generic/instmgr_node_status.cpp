// The report of the nodes that did not answer an operation's message: each
// named in the operation log, with the advice shown on the console. The
// tracking table and the reload prompts both report them.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_ip4.h"
#include "core/instmgr_log.h"
#include "platform.h"

namespace
{
// Reports which nodes of the current operation stayed silent. The address list given by the caller
// names the nodes that did answer; each entry of the operation's node table missing from it is
// logged by name and IP. This helper logs the heading before those lines and the advice after
// them, and three closing lines follow under a fixed 1 instead of gl.sync_op. With an empty list,
// the whole table is reported.
void console(const char *text)
{
    instmgr_log_internal('I', gl.sync_op, "%s", text);
}
} // namespace

extern "C" void instmgr_get_node_status(uint32_t *ips, uint32_t count)
{
    static const char *const fn = "instmgr_get_node_status";
    // A null list with a count of 0 is valid and means that no node answered; null with entries
    // claimed ends here, before the heading is logged.
    if (ips == nullptr && count != 0) {
        INSTMGR_LOG("%s: NULL pointer passed\n", fn);
        return;
    }
    console("------------------------------------------------\n");
    console("Install operation failed due to following node(s)\n");
    console("has/have not responded for install request\n");
    console("\n");
    instmgr_fsm_operation *op = gl.fctx;
    // Testing op and its table in the loop condition lets a missing operation skip only the node
    // lines; the heading and the advice still go out.
    for (uint32_t i = 0; op != nullptr && op->node_tbl != nullptr && i < op->node_cnt; ++i) {
        const uint32_t ip = op->node_tbl[i].nodeid;
        bool answered = false;
        for (uint32_t k = 0; k < count && !answered; ++k)
            answered = ips[k] == ip;
        if (answered)
            continue;
        char name[32] = {0};
        uint32_t nodeid = 0;
        // The table's nodeid is an internal address, so it takes two conversions to reach a name;
        // the second runs only when the first returned 0, and rc keeps the first failure.
        uint64_t rc = nodeid_from_InternalEtherIPAddr(ip, &nodeid);
        if (rc == 0)
            rc = nodeid_to_str_external(nodeid, name, sizeof name);
        if (rc != 0) {
            // Emptied so that no half-written text is logged; the node is still reported below by
            // its IP.
            name[0] = '\0';
            INSTMGR_LOG("ERROR! %s failed to get node name from nodeid, rc=%ld", fn, static_cast<long>(rc));
        }
        instmgr_log_internal('I', gl.sync_op, "Node %s with IP %d.%d.%d.%d is not responding\n", name, IP4(ip));
    }
    static const char *const k_advice[] = {
        "\n",
        "If system is stable, this would happen for\n",
        "following reasons but not limited to.\n",
        " - VM would be in shutoff state\n",
        " - swagentd process is not running or stuck\n",
        "Please try followings for all nodes listed in logs\n",
        "as NOT responding, to proceed further\n",
        " - try reloading nodes\n",
        " - still problem persists, please shutdown these nodes\n",
        "   and proceed with install operation\n\n",
        "Note: If the system was just booted up, please wait for the\n",
        "system to stabilize before performing any install operations\n\n",
        "------------------------------------------------\n",
    };
    for (const char *line : k_advice)
        console(line);
    instmgr_log_internal('I', 1, "one or more nodes are not participating in install operation\n");
    instmgr_log_internal('I', 1, "Install operation is aborting, please check install logs\n");
    instmgr_log_internal('I', 1, "for more information\n");
}
