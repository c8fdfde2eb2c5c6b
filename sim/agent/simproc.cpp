// simproc: a node process of the simulated router. Test packages carry copies
// of it under the names of the node's programs, so that a running program's
// /proc/<pid>/exe lies in its package's tree under the node root. It maps the
// libraries named with --lib (so that a changed library impacts it) and runs
// until SIGTERM, SIGINT or SIGHUP ends it.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <initializer_list>

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--lib") != 0 || i + 1 >= argc) {
            std::fprintf(stderr, "usage: %s [--lib FILE]...\n", argv[0]);
            return 2;
        }
        if (::dlopen(argv[++i], RTLD_NOW | RTLD_LOCAL) == nullptr) {
            std::fprintf(stderr, "%s: %s\n", argv[0], ::dlerror());
            return 1;
        }
    }
    sigset_t ends;
    sigemptyset(&ends);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&ends, sig);
    if (sigprocmask(SIG_BLOCK, &ends, nullptr) != 0)
        return 1;
    int sig = 0;
    while (sigwait(&ends, &sig) != 0) {
    }
    return 0;
}
