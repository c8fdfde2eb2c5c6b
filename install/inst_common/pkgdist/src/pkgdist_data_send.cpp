// The lead's data sending interface.
#include "pkgdist_data_send.h"

#include <atomic>

namespace
{
std::atomic<uint32_t> g_send_xact_id{1};
}

// One atomic step per id, so that concurrent callers never get the same one;
// the value 0 is skipped on wrap-around.
extern "C" uint32_t instcomm_pkgdist_get_send_xact_id(void)
{
    uint32_t id = g_send_xact_id.fetch_add(1, std::memory_order_relaxed);
    while (id == 0)
        id = g_send_xact_id.fetch_add(1, std::memory_order_relaxed);
    return id;
}
