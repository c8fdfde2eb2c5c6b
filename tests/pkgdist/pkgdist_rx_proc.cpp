// A receiver (libfilecast_rx) as a process of its own, for the end-to-end
// tests and the benchmark. It starts both channels of the receiving side on
// the router's configuration of its environment, with <dir> as storage
// location 1, and reports its callbacks on standard output:
//
//   pkgdist_rx_proc <control group> <own ip> <node id> <card class> <dir>
//
//   start status=<hex> xact=<id> n=<n> names=<a>,<b>,...   a transaction began
//   file status=<hex> name=<name> type=<t> xact=<id>       a file of it ended
//   done status=<hex> xact=<id>                            the transaction ended
//   pull status=<hex> name=<name> xact=<id>                a pull ended
// Commands on standard input, one a line:
//   get <name> <xact>          pull a file of location 1    -> ok <hex status>
//   count <group> <slot>       a counter of the library     -> count <value>
// The program ends when its input ends.
#include "pkgdist_ctrl_recv.h"
#include "pkgdist_data_recv.h"
#include "pkgdist_proc_args.hpp"
#include "pkgdist_wire.hpp"

#include "reactor.h"
#include "ship.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{

using pdproc::parse_ip;

void on_start(uint64_t status, char **names, uint32_t count, uint32_t, uint32_t, uint32_t xact, void *)
{
    std::string list;
    for (uint32_t i = 0; i < count; ++i)
        list += (i == 0 ? "" : ",") + std::string(names[i]);
    printf("start status=%lx xact=%u n=%u names=%s\n", static_cast<unsigned long>(status), xact, count, list.c_str());
}

void on_file(uint64_t status, const char *name, uint32_t type, uint32_t, uint32_t xact, void *)
{
    printf("file status=%lx name=%s type=%u xact=%u\n", static_cast<unsigned long>(status), name, type, xact);
}

void on_done(uint64_t status, uint32_t xact, void *)
{
    printf("done status=%lx xact=%u\n", static_cast<unsigned long>(status), xact);
}

void on_pull(uint64_t status, const char *name, uint32_t, uint32_t, uint32_t xact, void *)
{
    printf("pull status=%lx name=%s xact=%u\n", static_cast<unsigned long>(status), name, xact);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: %s <group> <ip> <node id> <card class> <dir>\n", argv[0]);
        return 2;
    }
    alarm(900);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    namespace wire = pkgdist::wire;
    const uint32_t group = parse_ip(argv[1]);
    const uint32_t ip = parse_ip(argv[2]);
    reactor_t *loop = reactor_create("pkgdist_rx", 0);
    std::thread t([loop] { reactor_block(loop); });
    t.detach();
    uint64_t rc = instcomm_pkgdist_ctrl_recv_init(group, wire::kCtrlMcPort, wire::kLeadPort, wire::kRecvPort,
                                                  static_cast<uint32_t>(strtoul(argv[4], nullptr, 0)), ip, 0);
    if (rc == 0)
        rc = instcomm_pkgdist_ctrl_recv_set_nodeid(static_cast<uint32_t>(strtoul(argv[3], nullptr, 0)));
    if (rc == 0)
        rc = instcomm_pkgdist_data_recv_init((group & ~0xffu) | 8u, wire::kDataMcPort, wire::kRequestPort);
    if (rc == 0)
        rc = instcomm_pkgdist_set_recv_repository(argv[5], 1, 0);
    if (rc == 0)
        rc = instcomm_pkgdist_data_file_xact_start_hdlr_attach(loop, on_start, nullptr);
    if (rc == 0)
        rc = instcomm_pkgdist_data_file_hdlr_attach(loop, on_file, nullptr);
    if (rc == 0)
        rc = instcomm_pkgdist_data_file_xact_done_hdlr_attach(loop, on_done, nullptr);
    if (rc != 0) {
        printf("init failed %lx\n", static_cast<unsigned long>(rc));
        return 1;
    }
    printf("ready\n");
    char line[1024];
    while (fgets(line, sizeof line, stdin) != nullptr) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "get") {
            std::string name;
            uint32_t xact = 0;
            in >> name >> xact;
            rc = instcomm_pkgdist_get_file(name.c_str(), 1, 1, 2, xact, loop, on_pull, nullptr);
            printf("ok %lx\n", static_cast<unsigned long>(rc));
        } else if (cmd == "count") {
            std::string grp;
            uint32_t slot = 0;
            in >> grp >> slot;
            ship_handle_t h = ship_find(grp.c_str(), program_invocation_short_name);
            printf("count %lu\n", h != nullptr ? static_cast<unsigned long>(ship_counter_get(h, slot)) : 0UL);
        } else {
            fprintf(stderr, "unknown command %s\n", cmd.c_str());
            return 2;
        }
    }
    _exit(0);
}
