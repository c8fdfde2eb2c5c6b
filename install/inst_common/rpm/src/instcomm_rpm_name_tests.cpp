// Service-pack, TP and kernel package-name tests.
#include "instcomm_rpm_name_tests.h"

#include "instcomm_arch.h"
#include "pkgmeta_log.h"

#include <cctype>
#include <cstring>

namespace
{

// Sorts packages by name text alone, without opening a file. The kernel test looks for its own
// word first and then falls back on the TP test, so the packaging-format flag reaches it too. All
// three tests answer 0 for a null name, and the two that need the platform name also answer 0
// while it is unknown.
constexpr size_t SP_NUMBER_MAX = 31;

} // namespace

extern "C" int instcomm_is_sp(const char *path)
{
    if (path == nullptr)
        return 0;
    const char *platform = instcomm_platform_get_name();
    const char *slash = std::strrchr(path, '/');
    const char *base = slash != nullptr ? slash + 1 : path;
    if (platform == nullptr || std::strstr(base, platform) == nullptr)
        return 0;
    const char *sp = std::strstr(path, "-sp");
    if (sp == nullptr)
        return 0;
    // Searching from the 'p' skips the dash that opens "-sp", so this finds the dash after the
    // number. For "-sp12-" the digits span is "12", n = 2; "-sp-" gives n = 0 and is refused.
    const char *end = std::strchr(sp + 2, '-');
    if (end == nullptr)
        return 0;
    const char *digits = sp + 3;
    size_t n = static_cast<size_t>(end - digits);
    if (n == 0 || n > SP_NUMBER_MAX)
        return 0;
    for (const char *p = digits; p < end; ++p) {
        if (!isdigit(static_cast<unsigned char>(*p)))
            return 0;
    }
    return 1;
}

extern "C" int instcomm_is_tp_pkg(const char *name, int)
{
    if (name == nullptr || g_inst_pkg_fmt_info.is_new_pkg_fmt == 0)
        return 0;
    const char *platform = instcomm_platform_get_name();
    if (platform == nullptr || std::strstr(name, platform) != nullptr)
        return 0;
    PKM_DBG("is_tp_pkg %s : 1\n", name);
    return 1;
}

extern "C" int instcomm_is_kernel_pkg(const char *name)
{
    if (name == nullptr) {
        PKM_ERR("pkg_name passed is NULL pointer\n");
        return 0;
    }
    int result = 0;
    if (std::strstr(name, "thirdparty") != nullptr) {
        result = 1;
    } else if (instcomm_is_tp_pkg(name)) {
        PKM_DBG("%s: is a thirdparty package\n", name);
        result = 1;
    }
    PKM_DBG("%s is_kernel_pkg=%d\n", name, result);
    return result;
}
