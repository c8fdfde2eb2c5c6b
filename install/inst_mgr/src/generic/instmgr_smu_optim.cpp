// SMU list optimisation of a prepare or activate: of two SMUs of one package
// only the one that the administration plane's find_obsolete declares the
// survivor is kept, one version named twice is kept once, everything else
// passes unchanged and comes first.
#include "core/instmgr_daemon.h"
#include "generic/instmgr_entry.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "instcomm_pkgkind.h"
#include "instcomm_pkgname.h"
#include "instcomm_rpm_group.h"
#include "instcomm_rpm_name_tests.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace
{
constexpr const char *k_adminexec = "/pkg/bin/adminexec";
constexpr const char *k_obsoletes = "Obsoletes the other pkg";

struct SmuName {
    std::string base;
    int version = 0;
    std::string arch;
};

// A name fit to be handed to the administration plane: it reads as a
// package name and holds nothing a shell would read.
bool grammar_ok(const char *name)
{
    if (!swd::package_word_ok(name))
        return false;
    rpm_mdata_t md{};
    int32_t rc = instcomm_get_rpm_mdata_from_rpmname(name, &md);
    free_rpm_mdata(&md);
    return rc == 0;
}

// Base name, SMU version number and architecture; nothing when the name
// does not parse (then it is no SMU): the version part must hold three
// numbers after the first '.'.
std::optional<SmuName> parse_smu(const char *name)
{
    const std::string n(name);
    size_t dot = n.find('.');
    if (dot == std::string::npos)
        return std::nullopt;
    std::string tail = n.substr(dot);
    size_t dash = tail.rfind('-');
    if (dash == std::string::npos)
        return std::nullopt;
    tail.resize(dash);
    int a = 0, b = 0, c = 0;
    if (std::sscanf(tail.c_str(), ".%d.%d.%d", &a, &b, &c) != 3)
        return std::nullopt;
    std::string head = n.substr(0, dot);
    size_t base_dash = head.rfind('-');
    if (base_dash == std::string::npos)
        return std::nullopt;
    const char *arch = instcomm_get_arch_from_pkg_name(name);
    return SmuName{head.substr(0, base_dash), c, arch != nullptr ? arch : "x86_64"};
}

// Runs find_obsolete first second on the administration plane; false when
// the command failed. The names went through grammar_ok.
bool find_obsolete(const std::string &first, const std::string &second, std::string &out)
{
    // The plane's answer is read whole.
    std::string line = "source /opt/ostrela/tolvaran/bin/swtasks.sh; find_obsolete '" + first + "' '" + second + "'";
    return inst_runcmd_output(swd::shell_quote(swd::root_path(k_adminexec)) + " \"" + line + "\"", out) == 0;
}

struct Entry {
    std::string name;
    uint32_t repo;
};

void log_list(const char *title, const std::vector<Entry> &list)
{
    INSTMGR_LOG("%s", title);
    for (const auto &e : list)
        INSTMGR_LOG("%s\n", e.name.c_str());
}

// One SMU against the kept ones: replaces, appends or drops it.
void place_smu(std::vector<Entry> &smus, const Entry &p, const SmuName &pn)
{
    for (auto &q : smus) {
        auto qn = parse_smu(q.name.c_str());
        if (!qn || qn->base != pn.base || qn->arch != pn.arch)
            continue;
        INSTMGR_LOG("INFO: Found SMU in list %s  \n", q.name.c_str());
        INSTMGR_LOG("INFO: Comparing with %s  \n", p.name.c_str());
        std::string out;
        if (pn.version > qn->version) {
            INSTMGR_LOG("INFO: Newer SMU is higher version\n");
            if (!find_obsolete(p.name, q.name, out)) {
                INSTMGR_LOG("Error: Failed to find %s obsoletes %s or not. Adding anyways \n", p.name.c_str(),
                            q.name.c_str());
                smus.push_back(p);
            } else if (out.find(k_obsoletes) != std::string::npos) {
                INSTMGR_LOG("INFO: Obsoletes output:%s\n", out.c_str());
                INSTMGR_LOG("INFO: Replacing to %s  \n", p.name.c_str());
                q = p;
            } else {
                smus.push_back(p);
            }
        } else if (pn.version == qn->version) {
            INSTMGR_LOG("INFO: Both versions are same\n");
        } else {
            INSTMGR_LOG("INFO: Already added is latest, check for dev SMU \n");
            if (!find_obsolete(q.name, p.name, out)) {
                INSTMGR_LOG("Error: Failed to find %s obsoletes %s or not. \n", q.name.c_str(), p.name.c_str());
            } else if (!out.empty() && out.find(k_obsoletes) == std::string::npos) {
                INSTMGR_LOG("INFO: Adding lower version dev SMU \n");
                smus.push_back(p);
            } else if (!out.empty()) {
                INSTMGR_LOG("INFO: Skip it, Obsoletes output:%s\n", out.c_str());
            }
        }
        return;
    }
    smus.push_back(p);
}
} // namespace

extern "C" uint64_t instmgr_fsm_optimize_smu_list(char ***pkgs, uint32_t **pkg_repos, uint32_t *pkg_cnt)
{
    if (pkgs == nullptr || pkg_repos == nullptr || pkg_cnt == nullptr || (*pkg_cnt > 0 && *pkgs == nullptr)) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        return INSTMGR_RC_NULL;
    }
    const uint32_t n = *pkg_cnt;
    std::vector<Entry> non_smus, smus;
    for (uint32_t i = 0; i < n; ++i) {
        const char *name = (*pkgs)[i];
        if (name == nullptr)
            continue;
        Entry e{name, *pkg_repos != nullptr ? (*pkg_repos)[i] : 0};
        std::optional<SmuName> parsed;
        if (is_smu_pkg(name, nullptr) && !instcomm_is_tp_pkg(name) && std::strstr(name, "sysadmin-hostos") == nullptr &&
            grammar_ok(name))
            parsed = parse_smu(name);
        if (!parsed)
            non_smus.push_back(std::move(e));
        else
            place_smu(smus, e, *parsed);
    }
    log_list("Non SMU pkg list :\n", non_smus);
    log_list("SMU pkg list :\n", smus);
    for (auto &e : smus)
        if (non_smus.size() < n)
            non_smus.push_back(std::move(e));
    log_list("Final SMU pkg list :\n", non_smus);

    auto *names = static_cast<char **>(std::calloc(n + 1, sizeof(char *)));
    auto *repos = static_cast<uint32_t *>(std::calloc(n + 1, sizeof(uint32_t)));
    bool ok = names != nullptr && repos != nullptr;
    for (size_t i = 0; ok && i < non_smus.size(); ++i) {
        names[i] = strdup(non_smus[i].name.c_str());
        repos[i] = non_smus[i].repo;
        ok = names[i] != nullptr;
    }
    if (!ok) {
        INSTMGR_LOG("ERROR: Failed to allocate memory for final_pkg_list/ smu_pkg_list/ final_pkg_repos/ "
                    "smu_pkg_repos\n");
        for (uint32_t i = 0; names != nullptr && i < n; ++i)
            std::free(names[i]);
        std::free(names);
        std::free(repos);
        return INSTMGR_RC_SYNTAX;
    }
    for (uint32_t i = 0; i < n; ++i)
        std::free((*pkgs)[i]);
    std::free(*pkgs);
    std::free(*pkg_repos);
    *pkgs = names;
    *pkg_repos = repos;
    *pkg_cnt = static_cast<uint32_t>(non_smus.size());
    return 0;
}
