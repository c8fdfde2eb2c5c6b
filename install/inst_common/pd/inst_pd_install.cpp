// The platform-dependent hooks of the generic platform.
#include "inst_pd.h"
#include "platdep_deps.h"
#include "zorv_os.h"

#include <strings.h>

// Answers the platform hooks without keeping any state, so the calls need no particular order.
extern "C" PLATDEP_API uint64_t inst_pd_lib_init(ringlog_handle_t, reactor_t *, void *)
{
    return 0;
}

extern "C" PLATDEP_API uint64_t inst_pd_set_local_install_pd_path(char **path, uint32_t)
{
    // Cleared explicitly, so a caller may free the result without checking it.
    if (path != nullptr)
        *path = nullptr;
    return 0;
}

extern "C" PLATDEP_API int32_t inst_pd_is_mini_required(void)
{
    if (inst_marker_exists("/tmp/inst_ut_fake_mini_not_required"))
        return 0;
    const char *name = instcomm_platform_get_name();
    // A null name falls through to 1, so an unidentified platform requires the image.
    if (name != nullptr && (strcasecmp(name, "zibhar") == 0 || strcasecmp(name, "zibfen") == 0))
        return 0;
    return 1;
}

extern "C" PLATDEP_API int inst_pd_reboot(int how)
{
    return zorv_reboot(how);
}
