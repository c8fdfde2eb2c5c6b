// The daemon as the lead of package distribution: groups, ports, node id, the
// two storage locations and the two callbacks on the reactor's loop.
#include "core/instmgr_daemon.h"
#include "pkgdist_data_send.h"

#include "noderoot.h"
#include "pkgdist_ctrl_send.h"
#include "platform.h"

namespace
{
// Brings up the package distribution library in a fixed sequence: control channel, data channel,
// node id, the two send repositories, and last the two handlers on the reactor loop. The first
// step that returns non-zero ends the sequence, and its code goes back to the caller through
// failed(); the steps before it are not undone here. The address, node id and reactor loop in gl
// must be set before the call.
constexpr uint16_t k_ctrl_mc_port = 5010;
constexpr uint16_t k_lead_port = 5011;
constexpr uint16_t k_recv_port = 5012;
constexpr uint16_t k_data_mc_port = 5013;
constexpr uint16_t k_request_port = 5014;
constexpr uint32_t k_msg_class_agent = 2;

void log_group(const char *kind, uint32_t a)
{
    // The highest byte is printed first: 0xEF010203 comes out as 239.1.2.3.
    INSTMGR_LOG("Will use IP=%d.%d.%d.%d for pkgdist %s mcast\n", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff,
                kind);
}

uint64_t failed(const char *text, uint64_t rc)
{
    // The text is itself the format, so each caller's string must hold one %s and then one %lu.
    INSTMGR_LOG(text, "instmgr_pkgdist_init", static_cast<unsigned long>(rc));
    return rc;
}
} // namespace

extern "C" uint64_t instmgr_pkgdist_init(pkgdist_recv_change_cb_t on_recv_change)
{
    uint32_t ctrl_group = 0, data_group = 0;
    platform_get_mcast_ip(7, &ctrl_group);
    log_group("CTRL", ctrl_group);
    if (uint64_t rc = instcomm_pkgdist_ctrl_send_init(ctrl_group, k_ctrl_mc_port, k_lead_port, k_recv_port, gl.my_ip,
                                                      gl.reactor_loop))
        return failed("ERROR! %s failed to init pkg distrib lib (ctrl send), rc=%lu\n", rc);
    platform_get_mcast_ip(8, &data_group);
    log_group("DATA", data_group);
    if (uint64_t rc = instcomm_pkgdist_data_send_init(data_group, k_data_mc_port, k_request_port))
        return failed("ERROR! %s failed to init pkg distrib lib (data send), rc=%lu\n", rc);
    if (uint64_t rc = instcomm_pkgdist_ctrl_send_set_nodeid(gl.my_nodeid))
        return failed("ERROR! %s failed to init pkg distrib lib (set nodeid), rc=%lu\n", rc);
    // The repositories are the node's own directories: under a node root the
    // library is given the mapped path (it stores what it is given).
    if (uint64_t rc = instcomm_pkgdist_set_send_repository(swd::root_path("/install/instmgr_cache/").c_str(), 1))
        return failed("ERROR! %s failed to set send repository, rc=%lu\n", rc);
    // The last argument tells the two locations apart: 1 for the install cache, 2 for the install
    // database.
    if (uint64_t rc = instcomm_pkgdist_set_send_repository(swd::root_path("/var/log/install/instdb/").c_str(), 2))
        return failed("ERROR! %s failed to set INSTDB repository, rc=%lu\n", rc);
    // Attached only after the node id and both repositories are set, so a message handled on the
    // loop finds them in place.
    if (uint64_t rc =
            instcomm_pkgdist_ctrl_uc_hdlr_attach(gl.reactor_loop, k_msg_class_agent, instmgr_uc_msg_hdlr, nullptr))
        return failed("ERROR! %s failed to attach ctrl uc handler, rc=%lu\n", rc);
    if (uint64_t rc = instcomm_pkgdist_ctrl_register_recv_change(gl.reactor_loop, on_recv_change, nullptr))
        return failed("ERROR! %s failed to attach recv chng handler, rc=%lu\n", rc);
    INSTMGR_LOG("Pkgdist lib initialized\n");
    return 0;
}
