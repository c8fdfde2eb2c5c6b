// Doubles of the common install library's and the package metadata
// library's services that libactiveview calls. Each follows the contract the
// load-path library relies on: the classifiers read GROUP items, tag values
// and name keywords; the cache answers from Deps::cache; versions compare as
// dotted decimal numbers.
#include "deps_doubles.h"

#include "ldpath_deps.h"
#include "pkg_fmt_info.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

struct MdataRecord {
    std::string type, presence;
};
// Cache records live as long as the process, like the real cache's.
std::map<std::string, MdataRecord> g_records;

bool new_fmt()
{
    return (g_inst_pkg_fmt_info.is_new_pkg_fmt & 0xffu) != 0;
}

std::string upper(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// Item n (from 0) of a '/'-separated GROUP text.
std::string group_item(const char *group, int n)
{
    if (group == nullptr)
        return {};
    std::string g(group);
    size_t pos = 0;
    for (int i = 0; i < n; ++i) {
        pos = g.find('/', pos);
        if (pos == std::string::npos)
            return {};
        ++pos;
    }
    return g.substr(pos, g.find('/', pos) - pos);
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

uint64_t instcomm_get_package_buildtime(const char *dir, const char *pkg, int64_t *build_time, const char *, uint32_t,
                                        char **)
{
    if ((!new_fmt() && dir == nullptr) || pkg == nullptr || build_time == nullptr)
        return 0x40101278ca100803ULL;
    auto it = ldtest::deps().cache.find(pkg);
    if (it != ldtest::deps().cache.end()) {
        *build_time = it->second.build_time;
        return 0;
    }
    if (instcomm_is_hostos_pkg(pkg)) {
        *build_time = 0;
        return 0;
    }
    return ldtest::deps().lookup_failure;
}

uint32_t is_pi_pkg(const char *pkg, const char *group)
{
    if (group != nullptr && upper(group_item(group, 6)) == "PI")
        return 1;
    return holds(pkg, "yosszorv") ? 1 : 0;
}

uint32_t is_optional_pkg(const char *, const char *pkg, const char *text)
{
    std::string value = new_fmt() ? (text ? text : "") : group_item(text, 5);
    if (upper(value) == "OPTIONAL")
        return 1;
    for (const char *kw : {"mpls", "mcast", "mgmt", "secpack"})
        if (holds(pkg, kw))
            return 1;
    return 0;
}

uint32_t is_smu_pkg(const char *pkg, const char *text)
{
    std::string value = new_fmt() ? (text ? text : "") : group_item(text, 4);
    if (upper(value) == "SMU")
        return 1;
    return holds(pkg, "DFX") ? 1 : 0;
}

uint32_t is_optional_smu_pkg(const char *pkg, const char *, const char *)
{
    if (pkg == nullptr || !new_fmt())
        return 0;
    auto it = ldtest::deps().optional_smu.find(pkg);
    return it == ldtest::deps().optional_smu.end() ? 0 : it->second;
}

uint64_t instcomm_rpm_get_group_str(const char *pkg_name, const char *pkg_ver, const char *, char **group)
{
    if (pkg_name == nullptr || pkg_ver == nullptr || group == nullptr)
        return 12;
    auto it = ldtest::deps().groups.find(pkg_name);
    if (it == ldtest::deps().groups.end())
        return 12;
    *group = strdup(it->second.c_str());
    return 0;
}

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

uint64_t search_in_list(const char *rpm_name, uint32_t, package_mdata **mdata, const char *)
{
    ++ldtest::deps().lookups;
    if (rpm_name == nullptr || mdata == nullptr)
        return 0x40101278ca100803ULL;
    auto it = ldtest::deps().cache.find(rpm_name);
    if (it == ldtest::deps().cache.end())
        return ldtest::deps().lookup_failure;
    MdataRecord &rec = g_records[rpm_name];
    rec = {it->second.package_type, it->second.package_presence};
    *mdata = reinterpret_cast<package_mdata *>(&rec);
    return 0;
}

} // extern "C"

namespace ldpath
{

const char *mdata_package_type(const package_mdata *m)
{
    const auto *rec = reinterpret_cast<const MdataRecord *>(m);
    return rec->type.empty() ? nullptr : rec->type.c_str();
}

const char *mdata_package_presence(const package_mdata *m)
{
    const auto *rec = reinterpret_cast<const MdataRecord *>(m);
    return rec->presence.empty() ? nullptr : rec->presence.c_str();
}

} // namespace ldpath
