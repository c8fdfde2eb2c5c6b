// Verify locations checked against the live nodes.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/ports.h"
#include "generic/instmgr_fsm_track.h"
#include "pkgdist_ctrl_send.h"
#include "platform.h"
#include "swd/cptr.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" void instmgr_log_internal(char level, uint32_t console, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

extern "C" uint64_t instmgr_validate_node_locations(uint32_t **locations, uint32_t *count)
{
    // A location must name a live node: a card the inventory reported down
    // is refused by name, as package distribution may still count its
    // silent agent.
    uint32_t *raw = nullptr;
    const uint32_t live = instmgr_fsm_live_agent_nodes(&raw);
    swd::c_ptr<uint32_t> ips(raw);
    if (live == 0 || ips == nullptr) {
        INSTMGR_LOG("ERROR: failed to get nodes\n");
        return INSTMGR_RC_FAILED;
    }
    std::vector<uint32_t> ids(live, UINT32_MAX);
    for (uint32_t i = 0; i < live; ++i)
        nodeid_from_InternalEtherIPAddr(ips.get()[i], &ids[i]);
    uint32_t n = (locations != nullptr && count != nullptr) ? *count : 0;
    swd::c_ptr<uint32_t> tbl(static_cast<uint32_t *>(std::calloc(n ? n : 1, sizeof(uint32_t))));
    if (tbl == nullptr)
        return INSTMGR_RC_NOMEM;
    for (uint32_t k = 0; k < n; ++k) {
        uint32_t loc = (*locations)[k];
        uint32_t i = 0;
        while (i < live && ids[i] != loc)
            ++i;
        if (i == live) {
            // The operator hears which location ends the operation, by name
            // or, for an id that names no node, by the id given.
            char name[32] = "";
            instmgr_ports.node_name(loc, name, sizeof name);
            if (name[0] == '\0')
                std::snprintf(name, sizeof name, "%u", loc);
            INSTMGR_LOG("Invalid node %s : Please enter a valid location\n", name);
            instmgr_log_internal('I', 1, "Invalid node %s :Please enter a valid location\n", name);
            return INSTCOMM_RC_INVALID_LOCATION;
        }
        tbl.get()[k] = ips.get()[i];
    }
    if (gl.fctx != nullptr) {
        std::free(gl.fctx->verify_tbl);
        gl.fctx->verify_tbl = tbl.release();
    }
    return 0;
}
