// swdeployd: the install manager daemon. Everything it does lives in the
// daemon library; main only answers --help or runs it.
#include "app/instmgr_register.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("usage: swdeployd\n  Install manager daemon of a route processor.\n"
                        "  Node root: $SWDEPLOY_ROOT (default /); router configuration: $SWDEPLOY_ROUTER_CONF.\n");
            return 0;
        }
    }
    return instmgr_main();
}
