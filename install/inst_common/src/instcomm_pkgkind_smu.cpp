// SMUs and their base packages, and the associate RPMs of host
// operating-system RPMs.
#include "instcomm_pkgkind.h"

#include "icu_internal.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_pkgname.h"
#include "instcomm_rpm_group.h"
#include "instcomm_rpm_name_tests.h"
#include "swd/cptr.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Relates SMUs to the base packages they patch and pairs sysadmin host operating-system RPMs with
// their counterparts on the other plane. The base of a thirdparty SMU is asked of an external
// script, while that of a host operating-system SMU is derived from its release text alone. The
// base test builds on this lookup, and the list cleanup applies the test to pairs of entries;
// another function collects the thirdparty SMUs for which the lookup finds nothing. The list
// functions edit arrays of heap strings in place, keeping an optional parallel array in step.
constexpr size_t ASSOCIATE_MAX = 127;

bool has(const char *s, const char *word)
{
    return s != nullptr && std::strstr(s, word) != nullptr;
}

// The release of a package name with its architecture stripped; false when
// the name has none.
bool release_of(const char *name, std::string &rel)
{
    std::string copy = name;
    instcomm_strip_arch_from_package_name(copy.data());
    // The strip shortens the text inside the buffer without telling the std::string, so its length
    // is set again from the terminator.
    copy.resize(std::strlen(copy.c_str()));
    char *r = nullptr;
    uint64_t rc = instcomm_split_swp_pkg_entry(copy.c_str(), nullptr, nullptr, &r, nullptr);
    // The split hands over an allocated release, which is freed here on every path after being
    // copied.
    swd::c_ptr<char> keep(r);
    if (rc != 0 || r == nullptr || *r == '\0')
        return false;
    rel = r;
    return true;
}

// The package name part of an entry name-version-release.
bool name_of(const char *entry, std::string &name, uint64_t &rc)
{
    char *n = nullptr;
    rc = instcomm_split_swp_pkg_entry(entry, &n, nullptr, nullptr, nullptr);
    swd::c_ptr<char> keep(n);
    if (rc != 0 || n == nullptr)
        return false;
    name = n;
    return true;
}

// The base of a thirdparty SMU, asked of the package-listing script.
bool tp_base(const char *smu, const std::string &rel, const char *image, std::string &base)
{
    size_t dot = rel.rfind('.');
    // The plane is the part after the last dot of the release, "host" for r611.DFXab12345.host. A
    // release without a dot is used whole.
    std::string plane = dot != std::string::npos ? rel.substr(dot + 1) : rel;
    char tool[4096];
    instcomm_get_rpm_tool_location(tool, sizeof tool, nullptr, 0);
    std::string cmd = swd::shell_quote(tool) + " -b -v " + swd::shell_quote(plane) + " " + swd::shell_quote(smu);
    if (image != nullptr)
        cmd += " -p " + swd::shell_quote(image);
    std::string out;
    if (inst_runcmd_output(cmd, out) != 0) {
        ICU_ERR("ERROR: Unable to run %s -b -v %s %s\n", tool, plane.c_str(), smu);
        return false;
    }
    const char *p = out.c_str();
    while (*p == ' ' || *p == '\t' || *p == '\n')
        ++p;
    if (*p == '\0')
        return false;
    // Only the first word of the script's answer counts. Its architecture is stripped and the
    // plane appended, so an answer whose stripped form is foo-6.1.1-r611 gives
    // foo-6.1.1-r611.host. A blank answer means no base.
    std::string word(p, std::strcspn(p, " \t\n"));
    instcomm_strip_arch_from_package_name(word.data());
    word.resize(std::strlen(word.c_str()));
    base = word + "." + plane;
    ICU_LOG("SMU TP base found is %s\n", base.c_str());
    return true;
}

// The base of a host operating-system SMU: the release without its second
// dot-separated component (r611.DFXab12345.host gives r611.host).
bool hostos_base(const std::string &rel, std::string &base)
{
    size_t first = rel.find('.');
    if (first == std::string::npos)
        return false;
    size_t next = rel.find('.', first + 1);
    // With only one dot nothing follows the removed component, so r611.host gives r611. A release
    // without a dot has no base.
    base = rel.substr(0, first) + (next != std::string::npos ? rel.substr(next) : std::string());
    return true;
}

} // namespace

// Reports failure only by leaving `*base` and `*base_len` untouched, so callers must set `*base`
// to null beforehand. On success the caller owns `*base`. Its form depends on the kind: a package
// name with plane for a thirdparty SMU, but only a release for a host operating-system SMU.
extern "C" void instcomm_get_release_base_pkg(const char *smu, char **base, uint32_t *base_len, const char *image)
{
    if (smu == nullptr || base == nullptr || base_len == nullptr || !is_smu_pkg(smu, nullptr))
        return;
    std::string rel;
    if (!release_of(smu, rel)) {
        ICU_ERR("ERROR: Unable to read release data from %s", smu);
        return;
    }
    std::string found;
    bool ok = false;
    if (instcomm_is_tp_pkg(smu))
        ok = tp_base(smu, rel, image, found);
    else if (instcomm_is_hostos_pkg(smu))
        ok = hostos_base(rel, found);
    if (!ok)
        return;
    char *copy = strdup(found.c_str());
    if (copy == nullptr) {
        ICU_ERR("ERROR: Unable to allocate memory in instcomm_get_release_base_pkg\n");
        return;
    }
    *base = copy;
    *base_len = static_cast<uint32_t>(found.size());
}

// Returning 0 means the question was answered, with the answer in `*is_base`; a pair that cannot
// match is a plain no, not an error. An SMU whose base cannot be found is an error.
extern "C" uint64_t is_base_pkg_for_smu(const char *pkg, const char *smu, uint32_t *is_base)
{
    if (pkg == nullptr || smu == nullptr || is_base == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    *is_base = 0;
    const bool tp = instcomm_is_tp_pkg(pkg) != 0;
    const bool hostos = instcomm_is_hostos_pkg(pkg) != 0;
    if (!tp && !hostos)
        return 0;
    if (!is_smu_pkg(smu, nullptr) || is_smu_pkg(pkg, nullptr))
        return 0;
    std::string smu_name;
    uint64_t rc = 0;
    if (!name_of(smu, smu_name, rc))
        return rc != 0 ? rc : RC_INSTLIB_FAILED;
    // A cheap test that spares unrelated packages the base lookup, which may run the script.
    if (std::strstr(pkg, smu_name.c_str()) == nullptr)
        return 0;
    char *b = nullptr;
    uint32_t len = 0;
    instcomm_get_release_base_pkg(smu, &b, &len, nullptr);
    swd::c_ptr<char> base(b);
    if (!base) {
        ICU_ERR("ERROR: Could not retrieve base package for %s\n", smu);
        return RC_INSTLIB_FAILED;
    }
    ICU_LOG("SMU release/package for %s is %s with length %d\n", smu, base.get(), static_cast<int>(len));
    // For a thirdparty SMU the base is a whole package name, so the package must begin with it;
    // what follows, such as an architecture, is ignored.
    if (tp && std::strncmp(pkg, base.get(), len) == 0) {
        *is_base = 1;
    } else if (hostos) {
        // For a host operating-system SMU the base is only a release, so name and release are
        // compared separately: the package's name must begin the SMU's name, and its release must
        // begin with the base, as r611.host.x86_64 does with r611.host.
        char *pn = nullptr, *pr = nullptr;
        if (instcomm_split_swp_pkg_entry(pkg, &pn, nullptr, &pr, nullptr) == 0 && pn != nullptr && pr != nullptr &&
            std::strncmp(smu_name.c_str(), pn, std::strlen(pn)) == 0 && std::strncmp(pr, base.get(), len) == 0)
            *is_base = 1;
        // Both parts are freed even when the split or the comparison fails.
        free(pn);
        free(pr);
    }
    return 0;
}

// Removed entries are freed, so the strings must come from malloc. The order of the others is
// kept, and `*count` shrinks with each removal.
extern "C" uint64_t instcomm_remove_base_pkg_if_smu_present(char **list, uint32_t *parallel, uint32_t *count)
{
    if (list == nullptr || list[0] == nullptr || list[0][0] == '\0' || count == nullptr)
        return RC_INSTLIB_NULL_ARG;
    for (uint32_t s = 0; s < *count; ++s) {
        const char *smu = list[s];
        if (!is_smu_pkg(smu, nullptr) || (!instcomm_is_tp_pkg(smu) && !instcomm_is_hostos_pkg(smu)))
            continue;
        for (uint32_t p = 0; p < *count;) {
            // The SMU itself and any entry carrying a defect id are never candidates for removal.
            if (p == s || std::strstr(list[p], ".DFX") != nullptr) {
                ++p;
                continue;
            }
            std::string pkg_copy = list[p], smu_copy = list[s];
            uint32_t is_base = 0;
            // The return code is not needed: on an error `is_base` stays 0 and the package is
            // kept.
            is_base_pkg_for_smu(pkg_copy.c_str(), smu_copy.c_str(), &is_base);
            if (!is_base) {
                ++p;
                continue;
            }
            ICU_LOG("%s: Removing base (%s) for smu (%s)\n", "instcomm_remove_base_pkg_if_smu_present", list[p],
                    list[s]);
            free(list[p]);
            // The entries behind the gap move down, so `p` is not advanced and next examines the
            // entry that has just moved into its place.
            for (uint32_t k = p; k + 1 < *count; ++k) {
                list[k] = list[k + 1];
                if (parallel != nullptr)
                    parallel[k] = parallel[k + 1];
            }
            --*count;
            list[*count] = nullptr;
            // Removing an entry before the SMU moves the SMU down too. With s = 3 and p = 1 it now
            // stands at 2, and `s` must follow so that it still names the same SMU.
            if (p < s)
                --s;
        }
    }
    return 0;
}

// Finding such SMUs is the failure case: it returns RC_INSTLIB_FAILED together with a list the
// caller owns. With none found it returns 0 and leaves `*out_list` untouched, so check
// `*out_count` before using the list.
extern "C" uint64_t instcomm_find_tp_smu_nobase(char **list, int count, char ***out_list, uint32_t *out_count)
{
    if (out_list == nullptr || out_count == nullptr || (list == nullptr && count > 0))
        return RC_INSTLIB_NULL_ARG;
    *out_count = 0;
    const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
    // At least one slot is requested, because calloc may return NULL for zero elements and that
    // would look like lack of memory.
    auto **found = static_cast<char **>(calloc(n > 0 ? n : 1, sizeof(char *)));
    if (found == nullptr)
        return RC_INSTLIB_NOMEM;
    uint64_t rc = 0;
    uint32_t made = 0;
    for (size_t i = 0; i < n; ++i) {
        const char *name = list[i];
        if (name == nullptr || instcomm_is_ostrela_pkg(name))
            continue;
        const uint32_t smu = is_smu_pkg(name, nullptr);
        const int tp = instcomm_is_tp_pkg(name);
        ICU_LOG("*** %s:%d,%d \n", name, static_cast<int>(smu), tp);
        if (!smu || !tp)
            continue;
        ICU_LOG("TP SMU : %s\n", name);
        std::string stripped = name;
        instcomm_strip_arch_from_package_name(stripped.data());
        stripped.resize(std::strlen(stripped.c_str()));
        char *b = nullptr;
        uint32_t len = 0;
        instcomm_get_release_base_pkg(stripped.c_str(), &b, &len, nullptr);
        // Any base is enough; its text is not needed. A failed script run also leaves this null,
        // so such an SMU is listed as having no base.
        if (b != nullptr) {
            free(b);
            continue;
        }
        // The name is copied as it was given, with its architecture; the stripped form serves only
        // the lookup.
        found[made] = strdup(name);
        if (found[made] == nullptr) {
            inst_free_string_list(made, &found);
            return RC_INSTLIB_NOMEM;
        }
        ++made;
        rc = RC_INSTLIB_FAILED;
    }
    if (made > 0) {
        *out_list = found;
        *out_count = made;
    } else {
        free(found);
    }
    return rc;
}

// Both arrays may be moved by realloc, so they must be heap allocated, and the caller must go on
// with `*list` and `*parallel` even after an error.
extern "C" uint64_t instcomm_append_associate_rpm_of_hostos_rpm(char ***list, char ***parallel, uint32_t *count)
{
    if (list == nullptr || *list == nullptr || (*list)[0] == nullptr || (*list)[0][0] == '\0' || count == nullptr)
        return RC_INSTLIB_NULL_ARG;
    // Only the entries present at the start are examined, so appended associates do not ask for
    // associates of their own.
    const uint32_t original = *count;
    const bool with_parallel = parallel != nullptr && *parallel != nullptr;
    for (uint32_t i = 0; i < original; ++i) {
        const char *entry = (*list)[i];
        if (!has(entry, "sysadmin-hostos"))
            continue;
        const char *at = std::strstr(entry, ".host");
        const char *swap = ".admin";
        if (at == nullptr) {
            at = std::strstr(entry, ".admin");
            swap = ".host";
        }
        if (at == nullptr)
            continue;
        // Swaps the plane and keeps what follows it: sysadmin-hostos-6.1.1-r611.host.x86_64
        // becomes sysadmin-hostos-6.1.1-r611.admin.x86_64.
        std::string assoc(entry, static_cast<size_t>(at - entry));
        assoc += swap;
        if (const char *rest = std::strchr(at + 1, '.'))
            assoc += rest;
        if (assoc.size() > ASSOCIATE_MAX)
            assoc.resize(ASSOCIATE_MAX);
        ICU_LOG("Associate rpm of (%s) is (%s)\n", entry, assoc.c_str());
        if (is_associate_rpm_present(assoc.c_str(), *list, original))
            continue;
        auto **grown = static_cast<char **>(realloc(*list, (*count + 1) * sizeof(char *)));
        if (grown == nullptr)
            return RC_INSTLIB_NOMEM;
        *list = grown;
        char *copy = strdup(assoc.c_str());
        if (copy == nullptr)
            return RC_INSTLIB_NOMEM;
        if (with_parallel) {
            auto **pgrown = static_cast<char **>(realloc(*parallel, (*count + 1) * sizeof(char *)));
            if (pgrown == nullptr) {
                free(copy);
                return RC_INSTLIB_NOMEM;
            }
            *parallel = pgrown;
            // The associate inherits a copy of the parallel value of the entry it belongs to; a
            // null value stays null.
            const char *src = (*parallel)[i];
            char *pcopy = src != nullptr ? strdup(src) : nullptr;
            if (src != nullptr && pcopy == nullptr) {
                free(copy);
                return RC_INSTLIB_NOMEM;
            }
            (*parallel)[*count] = pcopy;
        }
        (*list)[*count] = copy;
        // Raised only when both copies are in place, so after a failure the count still covers
        // complete pairs.
        ++*count;
    }
    return 0;
}
