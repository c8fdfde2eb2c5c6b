// The real lead (libfilecast_tx) as a process of its own, for the receiver's
// tests. It starts the lead's control channel on the router's configuration
// of its environment and reports its callbacks on standard output:
//
//   pkgdist_lead_proc <group> <lead ip> <node id> [<dir of location 1>]
//
// With a directory the data side runs too (data group: the control group's
// last byte 8).
//
//   rchg <ip> up=<0|1>                          a receiver came or went
//   uc from=<ip> size=<n> bytes=<0|1>           a message from a receiver
//                                               (bytes=1: byte k is k % 251)
//   mc status=<hex> n=<n> <status>@<ip> ...     the outcome of a multicast
//   data status=<hex> xact=<id> n=<n> <status>@<ip> ...
//                                               the outcome of a data command
// Commands on standard input, one a line, each answered by "ok <hex status>":
//   mc <msg class> <card class> <size>          multicast <size> bytes k % 251
//   send <card class> <xact> <name> ...         files of location 1
//   delete <card class> <xact> <name> ...
//   cancel <xact>
// The program ends when its input ends.
#include "pkgdist_ctrl_send.h"
#include "pkgdist_data_send.h"
#include "pkgdist_proc_args.hpp"
#include "pkgdist_wire.hpp"

#include "reactor.h"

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

void on_recv_change(uint32_t ip, uint32_t, uint32_t up, void *)
{
    printf("rchg %s up=%u\n", ip_text(ip).c_str(), up);
}

void on_uc_msg(void *payload, uint64_t size, uint32_t sender, void *)
{
    const auto *b = static_cast<const uint8_t *>(payload);
    bool ok = true;
    for (uint64_t k = 0; k < size; ++k)
        ok = ok && b[k] == k % 251;
    printf("uc from=%s size=%lu bytes=%d\n", ip_text(sender).c_str(), static_cast<unsigned long>(size), ok ? 1 : 0);
}

void on_mc_status(uint64_t status, void *, pkgdist_node_status *nodes, uint32_t count)
{
    char buf[64];
    snprintf(buf, sizeof buf, "mc status=%lx n=%u", static_cast<unsigned long>(status), count);
    std::string e = buf;
    for (uint32_t i = 0; i < count; ++i) {
        snprintf(buf, sizeof buf, " %lx@%s", static_cast<unsigned long>(nodes[i].status),
                 ip_text(nodes[i].node_ip).c_str());
        e += buf;
    }
    printf("%s\n", e.c_str());
}

void on_data(uint64_t status, uint32_t, uint32_t xact, void *, pkgdist_node_status *nodes, uint32_t count)
{
    char buf[96];
    snprintf(buf, sizeof buf, "data status=%lx xact=%u n=%u", static_cast<unsigned long>(status), xact, count);
    std::string e = buf;
    for (uint32_t i = 0; i < count; ++i) {
        snprintf(buf, sizeof buf, " %lx@%s", static_cast<unsigned long>(nodes[i].status),
                 ip_text(nodes[i].node_ip).c_str());
        e += buf;
    }
    printf("%s\n", e.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: %s <group> <lead ip> <node id> [<dir>]\n", argv[0]);
        return 2;
    }
    alarm(argc == 5 ? 900 : 120);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const uint32_t group = parse_ip(argv[1]);
    const uint32_t lead_ip = parse_ip(argv[2]);
    reactor_t *loop = reactor_create("pkgdist_lead", 0);
    std::thread t([loop] { reactor_block(loop); });
    t.detach();
    namespace wire = pkgdist::wire;
    instcomm_pkgdist_ctrl_send_set_nodeid(static_cast<uint32_t>(strtoul(argv[3], nullptr, 0)));
    instcomm_pkgdist_ctrl_register_recv_change(loop, on_recv_change, nullptr);
    instcomm_pkgdist_ctrl_uc_hdlr_attach(loop, 2, on_uc_msg, nullptr);
    if (uint64_t rc =
            instcomm_pkgdist_ctrl_send_init(group, wire::kCtrlMcPort, wire::kLeadPort, wire::kRecvPort, lead_ip, loop);
        rc != 0) {
        printf("init failed %lx\n", static_cast<unsigned long>(rc));
        return 1;
    }
    if (argc == 5) {
        uint64_t rc = instcomm_pkgdist_data_send_init((group & ~0xffu) | 8u, wire::kDataMcPort, wire::kRequestPort);
        if (rc == 0)
            rc = instcomm_pkgdist_set_send_repository(argv[4], 1);
        if (rc != 0) {
            printf("data init failed %lx\n", static_cast<unsigned long>(rc));
            return 1;
        }
    }
    printf("ready\n");
    char line[8192];
    while (fgets(line, sizeof line, stdin) != nullptr) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "send" || cmd == "delete") {
            uint32_t card_class = 0, xact = 0;
            in >> card_class >> xact;
            std::vector<std::string> names;
            for (std::string n; in >> n;)
                names.push_back(n);
            std::vector<char *> v;
            for (auto &n : names)
                v.push_back(n.data());
            const auto count = static_cast<uint32_t>(v.size());
            uint64_t rc = cmd == "send" ? instcomm_pkgdist_data_send_file(v.data(), count, 1, 1, 2, xact, card_class,
                                                                          nullptr, 0, loop, on_data, nullptr)
                                        : instcomm_pkgdist_data_send_file_delete(v.data(), count, 1, xact, card_class,
                                                                                 nullptr, 0, loop, on_data, nullptr);
            printf("ok %lx\n", static_cast<unsigned long>(rc));
            continue;
        }
        if (cmd == "cancel") {
            uint32_t xact = 0;
            in >> xact;
            uint64_t rc = instcomm_pkgdist_data_send_file_cancel(xact, loop, on_data, nullptr);
            printf("ok %lx\n", static_cast<unsigned long>(rc));
            continue;
        }
        uint32_t msg_class = 0, card_class = 0, size = 0;
        in >> msg_class >> card_class >> size;
        if (cmd != "mc") {
            fprintf(stderr, "unknown command %s\n", cmd.c_str());
            return 2;
        }
        std::vector<uint8_t> payload(size);
        for (uint32_t k = 0; k < size; ++k)
            payload[k] = static_cast<uint8_t>(k % 251);
        uint64_t rc = instcomm_pkgdist_ctrl_send_mc_msg(payload.data(), size, msg_class, card_class, nullptr, 0, loop,
                                                        on_mc_status, nullptr);
        printf("ok %lx\n", static_cast<unsigned long>(rc));
    }
    _exit(0);
}
