// The end of the process, apart from the parts that decide on it (going
// active), so that those parts and the platform peers that call them do not
// call each other in a circle.
#include "core/ports.h"
#include "peers/instmgr_peers.h"

#include <cstdio>
#include <cstdlib>

extern "C" void instmgr_exit_now(int status)
{
    std::fflush(nullptr);
    std::_Exit(status);
}
