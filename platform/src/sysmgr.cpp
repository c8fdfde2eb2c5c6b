// System manager stand-in (sysmgr.h).
#include "sysmgr.h"

#include "noderoot.h"
#include "platform.h"
#include "rcode.h"
#include "ringlog.h"
#include "rundir.h"
#include "sim_control.h"
#include "swd/files.hpp"
#include "swd/provision.hpp"
#include "zorv_os.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace
{
uint64_t failure(const char *fn)
{
    return swd::sim::take_failure(fn);
}

// The node that is primary now: the latest "primary" line, else the first
// node that runs the daemon.
std::string primary_node(const std::vector<swd::sim::Line> &lines)
{
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (it->verb == "primary")
            return it->node;
    for (uint32_t i = 0; i < platform_node_count(); ++i) {
        uint32_t id = 0;
        char name[64];
        if (platform_node_at(i, &id) == 0 && platform_node_runs_daemon(id) &&
            nodeid_to_str_external(id, name, sizeof name) == 0)
            return name;
    }
    return "";
}

std::string file_name_of(const std::string &node)
{
    std::string s = node;
    for (char &c : s)
        if (c == '/')
            c = '_';
    return s;
}
} // namespace

extern "C" uint64_t sysmgr_proc_ready(void)
{
    return failure(__func__);
}

extern "C" uint64_t sysmgr_get_job_id(uint32_t *jid)
{
    if (jid == nullptr)
        return RC_MAKE_ERRNO(RC_FAC_PLATFORM, EINVAL);
    if (uint64_t rc = failure(__func__))
        return rc;
    *jid = static_cast<uint32_t>(::getpid());
    return 0;
}

extern "C" uint64_t sysmgr_block_until_primary_evm(event_manager_t *, event_msg_t *)
{
    if (uint64_t rc = failure(__func__))
        return rc;
    std::string me = swd::sim::own_node();
    swd::sim::wait_until([&](const std::vector<swd::sim::Line> &l) { return primary_node(l) == me; });
    return 0;
}

extern "C" uint64_t sysmgr_get_respawn_count(uint32_t *count)
{
    if (count == nullptr)
        return RC_MAKE_ERRNO(RC_FAC_PLATFORM, EINVAL);
    if (uint64_t rc = failure(__func__))
        return rc;
    // One count per process: the first question of a process counts its start.
    static std::mutex mu;
    static uint32_t answer = 0;
    std::lock_guard lk(mu);
    std::string me = swd::sim::own_node();
    auto lines = swd::sim::lines();
    uint32_t boots = 0;
    long override_n = -1;
    for (const auto &l : lines) {
        if (l.node != me)
            continue;
        if (l.verb == "boot")
            ++boots, override_n = -1;
        else if (l.verb == "respawn" && !l.args.empty())
            override_n = std::strtol(l.args[0].c_str(), nullptr, 10);
    }
    if (answer == 0) {
        std::string dir = swd::run_dir("sim");
        std::string path = dir + "/respawn." + file_name_of(me);
        // Another process of the router wrote it: a link, a FIFO or a file of
        // another user is no count, and only a short text is read.
        uint32_t seen_boots = 0, starts = 0;
        std::string text;
        if (!dir.empty() && swd::read_state_file(path, 64, &text) == 0)
            std::istringstream(text) >> seen_boots >> starts;
        starts = (seen_boots == boots && starts > 0) ? starts + 1 : 1;
        if (!dir.empty())
            swd::atomic_write_file(path, std::to_string(boots) + " " + std::to_string(starts) + "\n");
        answer = starts;
    }
    *count = override_n >= 0 ? static_cast<uint32_t>(override_n) : answer;
    return 0;
}

extern "C" void sysmgr_restart_self(void)
{
    if (failure(__func__) != 0)
        return;
    const char *name = ringlog_get_process_name();
    swd::sim::append("restart " + swd::sim::own_node() + " " + (name && *name ? name : "swdeployd"));
    std::fflush(nullptr);
    ::_exit(ZORV_EXIT_RESTART_ME);
}

extern "C" uint64_t sysmgr_node_boot_time(uint64_t *secs)
{
    if (secs == nullptr)
        return RC_MAKE_ERRNO(RC_FAC_PLATFORM, EINVAL);
    // Written by the launcher: only a regular file of root or this user,
    // and only a short text, is read.
    std::string text;
    if (int err = swd::read_state_file(swd::root_path(swd::k_node_boot_file), 32, &text); err != 0)
        return RC_MAKE_ERRNO(RC_FAC_PLATFORM, err);
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (end == text.c_str() || (*end != '\0' && *end != '\n') || errno != 0)
        return RC_MAKE_ERRNO(RC_FAC_PLATFORM, EINVAL);
    *secs = v;
    return 0;
}
