// tolv_instmgr_sim: the simulated administration plane's install manager of
// one simulated router.
//   tolv_instmgr_sim [--router <config>] [--root <dir>] [--ctl <socket>]
#include "sim_plane.hpp"

#include "reactor.h"
#include "swd/loop.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace
{
// Builds a SimConfig from the command line, the environment and the configuration file, starts a
// tolvsim::Plane on a reactor loop and blocks there until SIGTERM or SIGINT ends the loop. The
// loop pointer sits at file scope, so the signal callback reaches it without a capture. The exit
// status is 2 for a bad command line, 1 when the configuration or the plane's start fails, and 0
// once the loop has returned.
reactor_t *g_loop = nullptr;
}

int main(int argc, char **argv)
{
    // Before any thread starts: SIGTERM and SIGINT end the loop from the
    // loop's own thread.
    swd::EndSignals ends;
    std::string router, root, ctl;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option given last without its value fails the bound check and ends in the usage text.
        if ((a == "--router" || a == "--root" || a == "--ctl") && i + 1 < argc)
            (a == "--router" ? router : a == "--root" ? root : ctl) = argv[++i];
        else {
            fprintf(stderr, "usage: tolv_instmgr_sim [--router <config>] [--root <dir>] [--ctl <socket>]\n");
            return 2;
        }
    }
    if (!router.empty())
        setenv("SWDEPLOY_ROUTER_CONF", router.c_str(), 1);
    const char *conf_path = getenv("SWDEPLOY_ROUTER_CONF");
    // With neither option nor variable the path is empty, the open fails, and the message below
    // covers that case and an unreadable file alike.
    std::ifstream in(conf_path ? conf_path : "");
    if (!in) {
        fprintf(stderr, "tolv_instmgr_sim: no router configuration (--router or SWDEPLOY_ROUTER_CONF)\n");
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    tolvsim::SimConfig conf;
    if (std::string err = conf.load(text.str(), root); !err.empty()) {
        fprintf(stderr, "tolv_instmgr_sim: %s\n", err.c_str());
        return 1;
    }
    if (!ctl.empty())
        conf.control_override = ctl;
    signal(SIGPIPE, SIG_IGN);
    g_loop = reactor_create("tolv_instmgr_sim", 0);
    int rc = 1;
    {
        // The inner block destroys the plane before reactor_destroy, because the plane holds the
        // loop.
        tolvsim::Plane plane(conf, g_loop);
        if (std::string err = plane.start(); !err.empty()) {
            fprintf(stderr, "tolv_instmgr_sim: %s\n", err.c_str());
        } else {
            if (int err = ends.watch(g_loop, [] { reactor_exit_from_block(g_loop); }); err != 0)
                fprintf(stderr, "tolv_instmgr_sim: cannot watch for SIGTERM and SIGINT: %s\n", strerror(err));
            printf("tolv_instmgr_sim: listening, control %s\n", plane.config().control_path().c_str());
            fflush(stdout);
            reactor_block(g_loop);
            rc = 0;
        }
    }
    reactor_destroy(g_loop);
    return rc;
}
