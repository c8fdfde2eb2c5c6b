// The manual-reload marker: what an activation or deactivation leaves when
// its software runs only once the nodes are reloaded, so that every later
// operation's end and the per-node views remind the operator, until the
// reload has happened (the node booted after the marker was written).
#include "generic/instmgr_fsm_generic.h"

#include "noderoot.h"
#include "swd/files.hpp"
#include "swd/format.hpp"
#include "sysmgr.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr size_t k_marker_max = 64;
constexpr const char *k_marker_prefix = "Op_id ";
} // namespace

extern "C" void instmgr_manual_reload_set(uint32_t op_id)
{
    std::string text = swd::format("%s%u", k_marker_prefix, op_id);
    if (swd::atomic_write_file(swd::root_path(INSTMGR_MANUAL_RELOAD), text, 0600) != 0)
        INSTMGR_LOG("Failed to create manual reload marker file\n");
}

extern "C" int instmgr_manual_reload_pending(uint32_t *op_id)
{
    std::string text;
    swd::UniqueFd fd;
    struct stat st {
    };
    // Only root's own file counts: whoever else could make one would raise
    // the alarm at will.
    if (swd::open_state_file(swd::root_path(INSTMGR_MANUAL_RELOAD), &fd, &st) != 0 || st.st_uid != 0 ||
        swd::read_bounded(fd.get(), k_marker_max, &text) != 0)
        return 0;
    // A node that booted after the marker was written had the reload it
    // asked for, whether or not the daemon's first start has removed the
    // marker yet (it does so only once it goes active).
    uint64_t boot = 0;
    if (sysmgr_node_boot_time(&boot) == 0 && st.st_mtim.tv_sec >= 0 && static_cast<uint64_t>(st.st_mtim.tv_sec) < boot)
        return 0;
    if (op_id != nullptr) {
        *op_id = 0;
        if (text.rfind(k_marker_prefix, 0) == 0)
            *op_id = static_cast<uint32_t>(std::strtoul(text.c_str() + std::strlen(k_marker_prefix), nullptr, 10));
    }
    return 1;
}

extern "C" void instmgr_manual_reload_clear(void)
{
    if (::unlink(swd::root_path(INSTMGR_MANUAL_RELOAD).c_str()) == 0)
        INSTMGR_LOG("The node has booted since the manual reload marker was set: marker removed\n");
}
