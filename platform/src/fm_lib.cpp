// Fault manager stand-in (fm_lib.h).
#include "fm_lib.h"

#include "rcode.h"
#include "rundir.h"
#include "sim_control.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/file.h>
#include <unistd.h>

// process is written into the alarm lines; role and resync are only recorded.
struct fm_lib_handle {
    std::string process;
    uint32_t role = 0;
    uint32_t resync = 0;
};

namespace
{
constexpr uint64_t bad_arg = RC_MAKE_ERRNO(RC_FAC_PLATFORM, EINVAL);

// Asks the simulation control for a failure set for the function named fn. Callers pass __func__,
// so the exported names are the keys; 0 lets the call go on.
uint64_t failure(const char *fn)
{
    return swd::sim::take_failure(fn);
}

// The field may fill its array without a terminator, hence the bound. "abc \n" becomes "abc";
// spaces inside the text stay.
std::string trimmed(const char *text, size_t max)
{
    std::string s(text, strnlen(text, max));
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}
} // namespace

extern "C" uint64_t fm_lib_init(const char *process_name)
{
    return process_name && *process_name ? failure(__func__) : bad_arg;
}

extern "C" void fm_lib_init_info_init(fm_lib_init_info_t *info)
{
    if (info)
        std::memset(info, 0, sizeof *info);
}

// Arguments are checked before a simulated failure is asked for, and *out is written only on
// success. The caller owns the handle until fm_lib_unregister.
extern "C" uint64_t fm_lib_register(const char *description_file, const fm_lib_init_info_t *info, fm_lib_handle_t *out)
{
    if (!description_file || !info || !out || !info->loop)
        return bad_arg;
    if (uint64_t rc = failure(__func__))
        return rc;
    auto h = std::make_unique<fm_lib_handle>();
    h->process = trimmed(info->process_name, sizeof info->process_name);
    *out = h.release();
    return 0;
}

extern "C" uint64_t fm_lib_set_owner_comp_ha_role(fm_lib_handle_t h, uint32_t role)
{
    if (!h)
        return bad_arg;
    if (uint64_t rc = failure(__func__))
        return rc;
    h->role = role;
    return 0;
}

extern "C" uint64_t fm_lib_local_vm_ip_update(uint32_t)
{
    return failure(__func__);
}

extern "C" uint64_t fm_lib_registerations_complete(const char *process_name)
{
    return process_name ? failure(__func__) : bad_arg;
}

// Phase 1 sets the resync mark and phase 2 clears it; other phases are refused.
extern "C" uint64_t fm_lib_fault_report_resync(fm_lib_handle_t h, uint32_t phase)
{
    if (!h || (phase != 1 && phase != 2))
        return bad_arg;
    if (uint64_t rc = failure(__func__))
        return rc;
    h->resync = phase == 1;
    return 0;
}

extern "C" void fm_lib_fault_data_init(fm_lib_fault_data_t *data)
{
    if (data)
        std::memset(data, 0, sizeof *data);
}

// The group fills the upper 32 bits: group 2 and index 5 give 0x200000005. The cast comes before
// the shift because shifting a 32-bit value by 32 is undefined.
extern "C" uint64_t fm_lib_create_local_fault_id(uint32_t group, uint32_t index)
{
    return (static_cast<uint64_t>(group) << 32) | index;
}

extern "C" uint64_t fm_lib_set_owner_comp_object_id(fm_lib_handle_t h, const fm_lib_location_t *location)
{
    if (!h || !location)
        return bad_arg;
    return failure(__func__);
}

// Appends one line to the "alarms" file in the simulation's run directory, for state 1 (declared)
// as for state 2 (cleared). Earlier lines are not consulted, so repeated declarations appear
// repeatedly.
extern "C" uint64_t fm_lib_fault_declare(fm_lib_handle_t h, uint64_t local_fault_id, const fm_lib_fault_data_t *data)
{
    if (!h || !data || (data->state != 1 && data->state != 2))
        return bad_arg;
    if (uint64_t rc = failure(__func__))
        return rc;
    std::string dir = swd::run_dir("sim");
    if (dir.empty())
        return RC_MAKE_ERRNO(RC_FAC_PLATFORM, errno);
    char line[512];
    // Process "p", id 0x200000005, node "n1", state 1 and description "fan" give "p 200000005 n1 1
    // DECLARED fan". The temporary strings from trimmed last until the call ends, so their c_str
    // pointers hold.
    int n = std::snprintf(
        line, sizeof line, "%s %llx %s %u %s %s\n", h->process.c_str(), static_cast<unsigned long long>(local_fault_id),
        trimmed(data->node_name, sizeof data->node_name).c_str(), data->state,
        data->state == 1 ? "DECLARED" : "CLEARED", trimmed(data->description, sizeof data->description).c_str());
    std::string path = dir + "/alarms";
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return RC_MAKE_ERRNO(RC_FAC_PLATFORM, errno);
    ::flock(fd, LOCK_EX);
    // snprintf returns the length it would have needed, which may exceed the buffer: a result of
    // 600 is cut to the 511 characters really stored. A negative result writes nothing.
    size_t len = n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof line - 1);
    ssize_t w = ::write(fd, line, len);
    // Saved at once, because unlocking and closing may change errno.
    int err = errno;
    ::flock(fd, LOCK_UN);
    ::close(fd);
    // A short write sets no errno, so it is reported as EIO.
    return w == static_cast<ssize_t>(len) ? 0 : RC_MAKE_ERRNO(RC_FAC_PLATFORM, w < 0 ? err : EIO);
}

// Ends the life of the handle from fm_lib_register; null is accepted.
extern "C" void fm_lib_unregister(fm_lib_handle_t h)
{
    delete h;
}
