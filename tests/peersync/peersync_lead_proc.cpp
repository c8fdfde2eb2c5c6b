// The lead route processor of directory synchronisation as a process of its
// own: libpeersync's lead side over the real sending side of package
// distribution (libfilecast_tx), on the router's configuration and the node
// root of its environment. Storage location 2 is the node's install database
// "/var/log/install/instdb", as on the daemon.
//
//   peersync_lead_proc <control group> <lead ip> <node id>
//
// It reports on standard output:
//   rchg <ip> up=<0|1>                            a receiver came or went
//   mc status=<hex> n=<n>                         the outcome of a list broadcast
//   push status=<hex> xact=<id> n=<n> <status>@<ip> ...
//                                                 the outcome of a push
// Commands on standard input, one a line, each answered by "ok <hex status>":
//   mfl             broadcast the master file list to the route processors as
//                   the daemon does (install message 7, msg class 2, card class 1)
//   push <name>     push one file of the install database (next push xact id)
// The program ends when its input ends.
#include "../pkgdist/pkgdist_proc_args.hpp"
#include "instcomm_sync.h"
#include "instmsg_wire.h"
#include "pkgdist_ctrl_send.h"
#include "pkgdist_data_send.h"
#include "pkgdist_wire.hpp"

#include "noderoot.h"
#include "reactor.h"
#include "swd/format.hpp"
#include "swd/loop.hpp"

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

constexpr const char *kInstdb = "/var/log/install/instdb";
uint32_t g_lead_ip;
reactor_t *g_loop;

void on_recv_change(uint32_t ip, uint32_t, uint32_t up, void *)
{
    printf("rchg %s up=%u\n", ip_text(ip).c_str(), up);
}

void on_mfl_sent(uint64_t status, void *, pkgdist_node_status *, uint32_t count)
{
    printf("mc status=%lx n=%u\n", static_cast<unsigned long>(status), count);
}

void on_pushed(uint64_t status, uint32_t, uint32_t xact, void *, pkgdist_node_status *nodes, uint32_t count)
{
    std::string e = swd::format("push status=%lx xact=%u n=%u", static_cast<unsigned long>(status), xact, count);
    for (uint32_t i = 0; i < count; ++i)
        e += swd::format(" %lx@%s", static_cast<unsigned long>(nodes[i].status), ip_text(nodes[i].node_ip).c_str());
    printf("%s\n", e.c_str());
}

// Builds the master list and multicasts it in the daemon's install message.
uint64_t broadcast_mfl()
{
    wirec_inst_sync_mfl mfl{};
    uint64_t rc = instcomm_rp_sync_get_mfl(&mfl);
    if (rc == 0) {
        wirec_instmsg_mgr_msg msg{};
        msg.msg_id = 7;
        msg.op_id = 57;
        msg.lead_ip = g_lead_ip;
        msg.mfl = mfl; // lent for the encoding
        for (int f : {1, 2, 3, 5})
            WIREC_SET(&msg, f);
        std::vector<uint8_t> buf(wirec_instmsg_mgr_msg_encode_ext(&msg, nullptr, 0, nullptr, 0, 0));
        const uint64_t used = wirec_instmsg_mgr_msg_encode_ext(&msg, buf.data(), buf.size(), nullptr, 0, 0);
        rc = instcomm_pkgdist_ctrl_send_mc_msg(buf.data(), used, 2, 1, nullptr, 0, g_loop, on_mfl_sent, nullptr);
    }
    wirec_inst_sync_mfl_free_ext(&mfl, wirec_plain_free, nullptr, 0);
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s <group> <lead ip> <node id>\n", argv[0]);
        return 2;
    }
    alarm(300);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    namespace wire = pkgdist::wire;
    const uint32_t group = parse_ip(argv[1]);
    g_lead_ip = parse_ip(argv[2]);
    g_loop = reactor_create("peersync_lead", 0);
    std::thread t([] { reactor_block(g_loop); });
    t.detach();
    const std::string instdb = swd::root_path(kInstdb) + "/";
    uint64_t rc = instcomm_pkgdist_ctrl_send_set_nodeid(static_cast<uint32_t>(strtoul(argv[3], nullptr, 0)));
    if (rc == 0)
        rc = instcomm_pkgdist_ctrl_register_recv_change(g_loop, on_recv_change, nullptr);
    if (rc == 0)
        rc = instcomm_pkgdist_ctrl_send_init(group, wire::kCtrlMcPort, wire::kLeadPort, wire::kRecvPort, g_lead_ip,
                                             g_loop);
    if (rc == 0)
        rc = instcomm_pkgdist_data_send_init((group & ~0xffu) | 8u, wire::kDataMcPort, wire::kRequestPort);
    if (rc == 0)
        rc = instcomm_pkgdist_set_send_repository(instdb.c_str(), 2);
    if (rc != 0) {
        printf("init failed %lx\n", static_cast<unsigned long>(rc));
        return 1;
    }
    swd::post(g_loop, [] {
        instcomm_rp_sync_init(nullptr, g_loop);
        instcomm_rp_sync_set_dir(2, kInstdb, 1);
        printf("ready\n");
    });
    char line[1024];
    while (fgets(line, sizeof line, stdin) != nullptr) {
        std::istringstream in(line);
        std::string cmd, name;
        in >> cmd >> name;
        if (cmd != "mfl" && cmd != "push") {
            fprintf(stderr, "unknown command %s\n", cmd.c_str());
            return 2;
        }
        swd::post(g_loop, [cmd, name]() mutable {
            uint64_t rc = 0;
            if (cmd == "mfl") {
                rc = broadcast_mfl();
            } else {
                char *names[] = {name.data()};
                rc = instcomm_rp_sync_push_files(names, 1, 2, 2, 0, on_pushed, nullptr);
            }
            printf("ok %lx\n", static_cast<unsigned long>(rc));
        });
    }
    _exit(0);
}
