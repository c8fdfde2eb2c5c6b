// Names built and matched: wildcard patterns, names with versions, versions
// of ISO names, software-profile entries, and the architecture of a package
// judged against the platform's architectures.
#include "instcomm_pkgname.h"

#include "icu_internal.h"
#include "inst_err_str.h"
#include "inst_string_list.h"
#include "instcomm_arch.h"

#include <regex.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

// Builds, matches and splits package and ISO names, and judges RPM files against the platform's
// list of architectures. The list filter asks the support check about each non-null entry; that
// check fetches the architecture list for the name, parses the name when no architecture was
// given, and compares the two. Pattern matching leaves out a trailing architecture when the new
// package format is active. The strings and arrays handed out by the filter and by the
// profile-entry splitter are fresh copies that the caller must free.
constexpr size_t PATTERN_BUF_LEN = 256;

} // namespace

// Returns a pointer into pkg_name itself, so the result lives only as long as that string. Only
// the text after the last dot is looked at: "foo-1.0.x86_64" gives "x86_64", while
// "foo-1.0.x86_64.rpm" gives null because its last part is "rpm".
extern "C" const char *instcomm_get_arch_from_pkg_name(const char *pkg_name)
{
    if (pkg_name == nullptr)
        return nullptr;
    const char *dot = std::strrchr(pkg_name, '.');
    if (dot == nullptr)
        return nullptr;
    if (std::strcmp(dot + 1, "x86_64") == 0 || std::strcmp(dot + 1, "arm") == 0)
        return dot + 1;
    return nullptr;
}

// A match and a mismatch both return 0; they differ only in *matched, which is set to 1 on a match
// and otherwise left alone. The caller must therefore set it to 0 first.
extern "C" uint64_t instcomm_pattern_match(const char *pkg_name, const char *pattern, uint32_t *matched)
{
    if (pkg_name == nullptr || pattern == nullptr || matched == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    // "*" matches any text, "?" any one character or none; everything else
    // keeps its meaning in an extended regular expression.
    std::string expr = "^";
    // The wildcard itself is appended after the added dot and then acts as its quantifier: "foo-*"
    // becomes "^foo-.*$". A dot in the pattern is not escaped and so matches any character.
    for (const char *p = pattern; *p != '\0'; ++p) {
        if (*p == '*' || *p == '?')
            expr += '.';
        expr += *p;
    }
    expr += '$';
    // The length includes both anchors, so an expanded pattern may have at most 253 characters.
    if (expr.size() >= PATTERN_BUF_LEN) {
        ICU_ERR("Could not compile regex: %d\n", REG_ESIZE);
        return RC_INSTLIB_FAILED;
    }
    ICU_LOG("Recomputed pattern is: %s\n", expr.c_str());
    regex_t re;
    int rc = regcomp(&re, expr.c_str(), REG_EXTENDED | REG_NOSUB);
    if (rc != 0) {
        ICU_ERR("Could not compile regex: %d\n", rc);
        return RC_INSTLIB_FAILED;
    }
    std::string subject = pkg_name;
    if (instcomm_pkg_fmt_is_new()) {
        // arch points just behind its dot, so the extra 1 removes the dot too: in "foo-1.0.x86_64"
        // the offset is 8 and the subject is cut to 7 characters, "foo-1.0".
        if (const char *arch = instcomm_get_arch_from_pkg_name(pkg_name))
            subject.resize(static_cast<size_t>(arch - pkg_name - 1));
    }
    rc = regexec(&re, subject.c_str(), 0, nullptr, 0);
    uint64_t result = 0;
    if (rc == 0) {
        ICU_LOG("Match pkg_name %s pattern %s\n", pkg_name, pattern);
        *matched = 1;
    } else if (rc == REG_NOMATCH) {
        ICU_LOG("NO Match pkg_name %s pattern %s\n", pkg_name, pattern);
    } else {
        // regerror still needs the compiled expression, which is why regfree comes after all three
        // outcomes.
        char msg[100];
        regerror(rc, &re, msg, sizeof msg);
        ICU_ERR("Regex match failed: %s\n", msg);
        result = RC_INSTLIB_FAILED;
    }
    regfree(&re);
    return result;
}

// Release and architecture are optional: "foo", "1.0", "r1" and "x86_64" give "foo-1.0-r1.x86_64",
// and with both null the result is "foo-1.0". A result longer than size - 1 characters is cut but
// still terminated. When a required argument is missing, out is not written.
extern "C" void instcomm_calc_pkg_name(const char *name, const char *version, const char *rel, const char *arch,
                                       char *out, uint32_t size)
{
    if (name == nullptr || version == nullptr || out == nullptr || size == 0)
        return;
    std::string full = std::string(name) + "-" + version;
    if (rel != nullptr)
        full += std::string("-") + rel;
    if (arch != nullptr)
        full += std::string(".") + arch;
    std::snprintf(out, size, "%s", full.c_str());
    ICU_LOG("INFO: ISO-full_name = %s\n", out);
}

// The version is taken to be the text after the last hyphen, except for golden images with a
// label. Go by the return code before using out, since a failure may come after the last token was
// already stored there.
extern "C" uint64_t instcomm_get_version_from_iso_name(const char *iso_name, char *out, int size)
{
    if (iso_name == nullptr || out == nullptr || size <= 0)
        return RC_INSTLIB_NULL_ARG;
    out[0] = '\0';
    std::string copy = iso_name;
    size_t h = copy.rfind('-');
    if (h == std::string::npos) {
        ICU_ERR("Pkg %s does not have version embedded in it\n", iso_name);
        return RC_INSTLIB_FAILED;
    }
    std::string version = copy.substr(h + 1);
    std::snprintf(out, static_cast<size_t>(size), "%s", version.c_str());
    // A last token without a dot is taken for the label, and the token before it becomes the
    // version. For "x-golden-1.2-LAB" the hyphens used are at 12 and 8, which yields "1.2". The
    // test for h == 0 below keeps h - 1 from wrapping round.
    if (std::strstr(iso_name, "-golden") != nullptr && version.find('.') == std::string::npos) {
        // A golden-ISO label follows the version.
        size_t h2 = h == 0 ? std::string::npos : copy.rfind('-', h - 1);
        if (h2 == std::string::npos) {
            ICU_ERR("Pkg %s is having invalid format\n", iso_name);
            return RC_INSTLIB_FAILED;
        }
        std::snprintf(out, static_cast<size_t>(size), "%s", copy.substr(h2 + 1, h - h2 - 1).c_str());
    }
    ICU_LOG("Version of '%s' = %s\n", iso_name, out);
    return 0;
}

extern "C" char **instcomm_get_arch_list_by_pkg_name(const char *file_name, plat_arch_info *info, uint8_t *count,
                                                     uint32_t use_name)
{
    // This value stands when use_name is 0, when there is no file name, or when the name cannot be
    // parsed, so a list is still requested in those cases.
    uint32_t vm_type = 2;
    if (use_name && file_name != nullptr) {
        rpm_mdata_t md;
        if (instcomm_get_rpm_mdata_from_filename(file_name, &md, INSTCOMM_FILE_TYPE_RPM) == 0)
            instcomm_get_vm_type_for_repo(&md, &vm_type);
        free_rpm_mdata(&md);
    }
    uint8_t n = 0;
    // The count goes into a local first because the caller may pass a null count, while the log
    // line needs the number either way.
    char **list = instcomm_get_arch_list(vm_type, info, &n);
    if (count != nullptr)
        *count = n;
    ICU_LOG("%s: arch list count for package %s is %d\n", "instcomm_get_arch_list_by_pkg_name",
            file_name ? file_name : "NULL", static_cast<int>(n));
    return list;
}

// With arch given, the name serves only to choose the architecture list and to log. With arch
// null, the architecture comes from parsing the file name, and a name that cannot be parsed counts
// as unsupported.
extern "C" bool instcomm_is_rpm_arch_supported(const char *file_name, const char *arch, plat_arch_info *info)
{
    uint8_t count = 0;
    char **list = instcomm_get_arch_list_by_pkg_name(file_name, info, &count, 1);
    rpm_mdata_t md{};
    std::string found;
    if (arch == nullptr) {
        int32_t rc = instcomm_get_rpm_mdata_from_filename(file_name, &md, 0);
        if (rc != 0) {
            ICU_ERR("Error parsing metadata from file name %s\n", file_name ? file_name : "NULL");
            free_rpm_mdata(&md);
            return false;
        }
        if (md.ext == nullptr || strcasecmp(md.ext, "rpm") != 0) {
            free_rpm_mdata(&md);
            return true; // only RPM files are judged
        }
        if (md.arch == nullptr) {
            ICU_ERR("Error parsing metadata from file name %s\n", file_name);
            free_rpm_mdata(&md);
            return false;
        }
        // Copied before the release, because md.arch points into the buffer that free_rpm_mdata
        // gives back.
        found = md.arch;
        free_rpm_mdata(&md);
    } else {
        found = arch;
    }
    // A null or empty list supports nothing. The comparison is exact and case-sensitive, unlike
    // the one for the extension above.
    for (uint8_t i = 0; list != nullptr && i < count; ++i)
        if (list[i] != nullptr && found == list[i])
            return true;
    ICU_ERR("Package %s of architecture type %s is NOT supported on this platform\n", file_name ? file_name : "NULL",
            found.c_str());
    return false;
}

// Both result lists keep the input order, and null entries go into neither. Files that are not
// RPMs end up in kept, since the support check accepts them. The four outputs are written only on
// success.
extern "C" uint64_t instcomm_filter_rpm_list_on_arch(char **list, uint32_t count, char ***kept, uint32_t *kept_count,
                                                     char ***skipped, uint32_t *skipped_count, plat_arch_info *info)
{
    if (kept == nullptr || kept_count == nullptr || skipped == nullptr || skipped_count == nullptr ||
        (count > 0 && list == nullptr))
        return RC_INSTLIB_NULL_ARG;
    // At least one slot is requested, because calloc may return null for a size of zero and that
    // would be mistaken for lack of memory.
    size_t slots = count > 0 ? count : 1;
    auto **k = static_cast<char **>(std::calloc(slots, sizeof(char *)));
    auto **s = static_cast<char **>(std::calloc(slots, sizeof(char *)));
    uint32_t nk = 0, ns = 0;
    bool ok = k != nullptr && s != nullptr;
    for (uint32_t i = 0; ok && i < count; ++i) {
        if (list[i] == nullptr)
            continue;
        if (instcomm_is_rpm_arch_supported(list[i], nullptr, info)) {
            // The index advances even if the copy fails, so the cleanup below counts that null
            // slot as well.
            ok = (k[nk++] = strdup(list[i])) != nullptr;
        } else {
            ICU_LOG("Skipping package %s of incompatible architecture type\n", list[i]);
            ok = (s[ns++] = strdup(list[i])) != nullptr;
        }
    }
    if (!ok) {
        // Either array can be null on its own when only one of the two allocations succeeded.
        if (k != nullptr)
            inst_free_string_list(nk, &k);
        if (s != nullptr)
            inst_free_string_list(ns, &s);
        return RC_INSTLIB_NOMEM;
    }
    *kept = k;
    *kept_count = nk;
    *skipped = s;
    *skipped_count = ns;
    return 0;
}

// Splits from the right, so hyphens in the name survive: "a-b-1.0-r2" gives release "r2", version
// "1.0" and name "a-b". Parts are handed out as they are found, so after a failure rel or version
// may already be set and belong to the caller.
extern "C" uint64_t instcomm_split_swp_pkg_entry(const char *entry, char **name, char **version, char **rel,
                                                 char **err_str)
{
    if (entry == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    swd::ErrText err(err_str);
    std::string copy = entry;
    // A null output pointer means the caller does not want that part, which counts as success.
    auto give = [](char **out, const std::string &text) {
        if (out == nullptr)
            return true;
        *out = strdup(text.c_str());
        return *out != nullptr;
    };
    size_t h = copy.rfind('-');
    if (h == std::string::npos) {
        ICU_ERR("ERROR: mswp_pkg didn't have first -\n");
        inst_err_str_add_error(err.own(), "Failed to parse package name %s in software profile\n", entry);
        return RC_INSTLIB_FAILED;
    }
    if (!give(rel, copy.substr(h + 1)))
        return RC_INSTLIB_NOMEM;
    // Dropping the release together with its hyphen makes the next search find the hyphen in front
    // of the version.
    copy.resize(h);
    h = copy.rfind('-');
    if (h == std::string::npos) {
        ICU_ERR("ERROR: mswp_pkg didn't have second -\n");
        inst_err_str_add_error(err.own(), "Failed to parse package name %s in software profile\n", entry);
        return RC_INSTLIB_FAILED;
    }
    if (!give(version, copy.substr(h + 1)))
        return RC_INSTLIB_NOMEM;
    copy.resize(h);
    if (!give(name, copy))
        return RC_INSTLIB_NOMEM;
    return 0;
}
