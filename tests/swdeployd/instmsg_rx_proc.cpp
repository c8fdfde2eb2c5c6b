// A node's receiving side of install messages (libfilecast_rx's control
// channel) as a process of its own, for the daemon's end-to-end tests. It
// follows the daemon as its lead, decodes every manager message of msg class
// 2 and reports it on standard output:
//
//   instmsg_rx_proc <control group> <own ip> <node id> <card class>
//
//   ready                                         started
//   lead <ip>                                     the lead this node follows
//   msg id=<id> op=<op|-> lead=<ip|-> mfl=<n|-> act=<0|1|-> equal=<0|1|->
//       new=<0|1|-> sp=<n|-> pkgs=<a,b|-> restart=<n|-> seq=<n|-> t=<ms>
//                                                 one manager message, with the
//                                                 clock of the tstamp seam
//   undecodable <rc>                              bytes the codec refused
//   acked <hex status>                            outcome of a send
//
// Commands on standard input, one a line:
//   send <msg id> [op id]    an agent message {node id, msg id[, op id]}
//                            to the lead                -> sent <hex rc>
// The program ends when its input ends.
#include "../pkgdist/pkgdist_proc_args.hpp"
#include "instmsg_wire.h"
#include "pkgdist_ctrl_recv.h"

#include "reactor.h"
#include "tstamp.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using pdproc::ip_text;
using pdproc::parse_ip;
constexpr uint16_t kCtrlMcPort = 5010;
constexpr uint16_t kLeadPort = 5011;
constexpr uint16_t kRecvPort = 5012;
constexpr uint32_t kMsgClassInstall = 2;

uint32_t g_nodeid;
reactor_t *g_loop;

template <typename Rec> std::string field(const Rec &r, unsigned k, uint64_t v)
{
    return WIREC_HAS(&r, k) ? std::to_string(v) : "-";
}

void on_msg(void *payload, uint64_t size, void *)
{
    wirec_instmsg_mgr_msg m{};
    int rc = wirec_instmsg_mgr_msg_decode_ext(&m, static_cast<const uint8_t *>(payload), size, wirec_plain_alloc,
                                              nullptr, 0);
    if (rc != 0) {
        printf("undecodable %d\n", rc);
    } else {
        std::string pkgs;
        for (uint32_t i = 0; WIREC_HAS(&m, 3) && i < m.pkg_count; ++i)
            pkgs += (i != 0 ? "," : "") + std::string(m.pkg_names[i] != nullptr ? m.pkg_names[i] : "");
        printf("msg id=%s op=%s lead=%s mfl=%s act=%s equal=%s new=%s sp=%s pkgs=%s restart=%s seq=%s t=%lu\n",
               field(m, 1, m.msg_id).c_str(), field(m, 2, m.op_id).c_str(),
               WIREC_HAS(&m, 5) ? ip_text(m.lead_ip).c_str() : "-", field(m, 6, m.mfl.msg_cnt).c_str(),
               WIREC_HAS(&m, 4) ? field(m.swc_begin, 1, m.swc_begin.activate).c_str() : "-",
               field(m, 13, m.profiles_equal).c_str(), field(m, 11, m.new_request).c_str(),
               field(m, 19, m.serv_packs.sp_cnt).c_str(), WIREC_HAS(&m, 3) ? pkgs.c_str() : "-",
               WIREC_HAS(&m, 4) ? field(m.swc_begin, 2, m.swc_begin.restart_type).c_str() : "-",
               field(m, 9, m.seq_index).c_str(), static_cast<unsigned long>(tstamp_get_stamp_fast() / 1000000));
    }
    wirec_instmsg_mgr_msg_free_ext(&m, wirec_plain_free, nullptr, 0);
}

void on_lead(uint32_t lead_ip, uint32_t, uint32_t, void *)
{
    printf("lead %s\n", ip_text(lead_ip).c_str());
}

void on_acked(uint64_t status, void *)
{
    printf("acked %lx\n", static_cast<unsigned long>(status));
}

uint64_t send_agent_msg(uint32_t msg_id, const std::string &op)
{
    wirec_instmsg_agt_msg m{};
    m.node_id = g_nodeid;
    m.msg_id = msg_id;
    WIREC_SET(&m, 1);
    WIREC_SET(&m, 2);
    if (!op.empty()) {
        m.op_id = static_cast<uint32_t>(std::stoul(op));
        WIREC_SET(&m, 3);
    }
    uint64_t size = wirec_instmsg_agt_msg_encode_ext(&m, nullptr, 0, nullptr, nullptr, 0);
    std::vector<uint8_t> buf(size);
    size = wirec_instmsg_agt_msg_encode_ext(&m, buf.data(), buf.size(), nullptr, nullptr, 0);
    return instcomm_pkgdist_ctrl_send_lead_msg(buf.data(), size, kMsgClassInstall, g_loop, on_acked, nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s <group> <ip> <node id> <card class>\n", argv[0]);
        return 2;
    }
    alarm(900);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const uint32_t group = parse_ip(argv[1]);
    const uint32_t ip = parse_ip(argv[2]);
    g_nodeid = static_cast<uint32_t>(strtoul(argv[3], nullptr, 0));
    g_loop = reactor_create("instmsg_rx", 0);
    std::thread t([] { reactor_block(g_loop); });
    t.detach();
    uint64_t rc = instcomm_pkgdist_ctrl_recv_init(group, kCtrlMcPort, kLeadPort, kRecvPort,
                                                  static_cast<uint32_t>(strtoul(argv[4], nullptr, 0)), ip, 0);
    if (rc == 0)
        rc = instcomm_pkgdist_ctrl_recv_set_nodeid(g_nodeid);
    if (rc == 0)
        rc = instcomm_pkgdist_ctrl_mc_hdlr_attach(g_loop, kMsgClassInstall, on_msg, nullptr);
    if (rc == 0)
        rc = instcomm_pkgdist_ctrl_register_lead_change(g_loop, on_lead, nullptr);
    if (rc != 0) {
        printf("init failed %lx\n", static_cast<unsigned long>(rc));
        return 1;
    }
    printf("ready\n");
    char line[256];
    while (fgets(line, sizeof line, stdin) != nullptr) {
        std::istringstream in(line);
        std::string cmd, op;
        uint32_t id = 0;
        in >> cmd >> id >> op;
        if (cmd != "send") {
            fprintf(stderr, "unknown command %s\n", cmd.c_str());
            return 2;
        }
        printf("sent %lx\n", static_cast<unsigned long>(send_agent_msg(id, op)));
    }
    _exit(0);
}
