// Verify locations checked against the live nodes.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/ports.h"
#include "pkgdist_ctrl_send.h"
#include "platform.h"
#include "swd/cptr.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" void instmgr_log_internal(char level, uint32_t console, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

namespace
{
constexpr uint32_t k_card_class_all = 3;
} // namespace

extern "C" uint64_t instmgr_validate_node_locations(uint32_t **locations, uint32_t *count)
{
    uint32_t *raw = nullptr;
    uint32_t live = static_cast<uint32_t>(instmgr_ports.agent_nodes(k_card_class_all, &raw));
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
