// What the operations' first steps share (instmgr_op_kinds.h): the copies
// START makes of what the user asked, and the operation's start time.
#include "core/instmgr_daemon.h"
#include "core/instmgr_op_kinds.h"
#include "generic/instmgr_fsm_generic.h"
#include "swd/clock.hpp"

#include <cstdlib>
#include <cstring>
#include <ctime>

bool swd::copy_str_list(char **src, uint32_t count, char ***out)
{
    *out = nullptr;
    if (count == 0 || src == nullptr)
        return true;
    auto **list = static_cast<char **>(std::calloc(count, sizeof(char *)));
    if (list == nullptr)
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        list[i] = strdup(src[i] != nullptr ? src[i] : "");
        if (list[i] == nullptr) {
            for (uint32_t k = 0; k < i; ++k)
                std::free(list[k]);
            std::free(list);
            return false;
        }
    }
    *out = list;
    return true;
}

bool swd::copy_u32_list(const uint32_t *src, uint32_t count, uint32_t **out)
{
    *out = nullptr;
    if (count == 0 || src == nullptr)
        return true;
    *out = static_cast<uint32_t *>(std::malloc(count * sizeof(uint32_t)));
    if (*out == nullptr)
        return false;
    std::memcpy(*out, src, count * sizeof(uint32_t));
    return true;
}

bool swd::first_step_copy_failed(int line)
{
    INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d (%ld)\n", "instmgr_fsm_op_start", line,
                static_cast<long>(INSTMGR_RC_NOMEM));
    return false;
}

extern "C" uint64_t instmgr_fsm_get_time_str(char *buf)
{
    // The wall clock names the operation's start for the comparison with
    // the removed-configuration files, which are named by wall-clock time.
    struct timespec now {
    };
    struct tm tm {
    };
    char text[32];
    if (!swd::wall_now(now) || localtime_r(&now.tv_sec, &tm) == nullptr ||
        std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &tm) != 14) {
        INSTMGR_LOG("ERROR: Failed to copy time\n");
        return 0;
    }
    std::memcpy(buf, text, 15);
    return 0;
}
