// Stand-ins for instcomm_is_hostos_pkg, instcomm_get_package_buildtime and
// instcomm_compare_versions, following the contracts libactiveview relies on.
#include "deps_doubles.h"

#include "instcomm_arch.h"
#include "ldpath_deps.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

bool new_fmt()
{
    return (g_inst_pkg_fmt_info.is_new_pkg_fmt & 0xffu) != 0;
}

bool holds(const char *s, const char *word)
{
    return s != nullptr && strstr(s, word) != nullptr;
}

} // namespace

namespace ldtest
{

Deps &deps()
{
    static Deps d;
    return d;
}

void reset_deps()
{
    deps() = Deps{};
}

void set_new_format(bool on)
{
    g_inst_pkg_fmt_info.is_new_pkg_fmt = on ? 1 : 0;
}

} // namespace ldtest

extern "C" {

int instcomm_is_hostos_pkg(const char *pkg_name)
{
    if (pkg_name == nullptr || !new_fmt())
        return 0;
    const char *base = strrchr(pkg_name, '/');
    return holds(pkg_name, "sysadmin-hostos") || holds(base ? base + 1 : pkg_name, "keldra-boot");
}

// New format: the build time of the metadata cache; a host-OS package it does
// not know gets 0. The old format refuses the missing directory.
uint64_t instcomm_get_package_buildtime(const char *dir, const char *pkg, int64_t *build_time, const char *, uint32_t,
                                        char **)
{
    if ((!new_fmt() && dir == nullptr) || pkg == nullptr || build_time == nullptr)
        return 0x40101278ca100803ULL;
    auto it = ldtest::deps().build_times.find(pkg);
    if (it != ldtest::deps().build_times.end()) {
        *build_time = it->second;
        return 0;
    }
    if (instcomm_is_hostos_pkg(pkg)) {
        *build_time = 0;
        return 0;
    }
    return ldtest::deps().lookup_failure;
}

// Dotted decimal numbers; B longer than A is a failure with the result
// untouched; otherwise A minus B at the first difference.
uint64_t instcomm_compare_versions(const char *a, const char *b, int32_t *result, char **)
{
    if (a == nullptr || b == nullptr)
        return 0;
    auto numbers = [](const char *v) {
        std::vector<long> out;
        std::string s(v);
        size_t pos = 0;
        while (pos <= s.size()) {
            size_t dot = s.find('.', pos);
            out.push_back(strtol(s.substr(pos, dot - pos).c_str(), nullptr, 10));
            if (dot == std::string::npos)
                break;
            pos = dot + 1;
        }
        return out;
    };
    std::vector<long> na = numbers(a), nb = numbers(b);
    if (nb.size() > na.size())
        return 0x40101278ca100801ULL;
    int32_t r = 0;
    for (size_t i = 0; i < nb.size() && r == 0; ++i)
        r = static_cast<int32_t>(na[i] - nb[i]);
    *result = r;
    return 0;
}

} // extern "C"
