// GROUP items of the old package format and the package classifiers.
#include "instcomm_rpm_group.h"

#include "inst_runcmd.h"
#include "inst_string_list.h"
#include "instcomm_rpm_cache.h"
#include "instcomm_rpm_internal.h"
#include "swd/operand.hpp"
#include "swd/quote.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Fetches, splits and interprets the GROUP text of a package, and answers yes/no questions about
// packages. instcomm_rpm_get_group_str obtains the text from rpm, the item functions cut it at
// '/', and group_item_upper hands one item to the classifiers. In the old format a classifier
// reads its item from the GROUP text it is given; in the new format it takes the tag value itself,
// or asks get_rpm_field. Where a classifier also looks at keywords in the name, metadata that does
// not match never ends the search. Texts and lists handed out are heap copies owned by the caller.
constexpr uint64_t RC_GROUP_STR = 12;
constexpr size_t MAX_ITEM_LEN = 1023;
// Counts the tries after the first one, so a failing query runs four times in all.
constexpr int GROUP_QUERY_RETRIES = 3;

// Null gives "". The cast to unsigned char is needed because toupper is undefined for negative
// char values other than EOF.
std::string upper(const char *s)
{
    std::string u = s ? s : "";
    for (char &c : u)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

bool contains(const char *s, const char *word)
{
    return s != nullptr && std::strstr(s, word) != nullptr;
}

// Item `index` of a GROUP text, upper-cased, or "" when it cannot be read.
std::string group_item_upper(const char *group, uint32_t index)
{
    char *item = nullptr;
    // On failure no item was allocated, so there is nothing to free. Callers get "", which equals
    // none of the words they compare with.
    if (instcomm_rpm_get_group_item(group, index, &item) != 0)
        return {};
    std::string u = upper(item);
    std::free(item);
    return u;
}

// stat follows symbolic links, so a link to a regular file counts; a directory or a missing path
// does not.
bool is_existing_file(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

// Accepts 0 to 8. A valid index can still lie past the end of a short text, which
// instcomm_rpm_get_group_item checks separately.
extern "C" uint32_t instcomm_is_group_index_valid(uint32_t index)
{
    return index < INSTCOMM_GROUP_MAX_ITEMS ? 1 : 0;
}

extern "C" uint64_t instcomm_rpm_get_group_str(const char *pkg_name, const char *pkg_version, const char *root,
                                               char **group)
{
    if (pkg_name == nullptr || pkg_version == nullptr || group == nullptr) {
        IRPM_LOG_NULL_ARG();
        IRPM_ERR("Failed to create group_str\n");
        return RC_GROUP_STR;
    }
    // rpm could take such a name for an option, so it is refused before the command is built; the
    // "--" and the quoting in the command guard the same argument.
    if (swd::option_like(pkg_name)) {
        IRPM_ERR("Package name %s starts with '-'\n", pkg_name);
        IRPM_ERR("Failed to create group_str\n");
        return RC_GROUP_STR;
    }
    // The query runs on the root's database with rpm's --root (no chroot, so
    // the root needs no rpm of its own).
    std::string cmd = irpm::rpm_cmd(root) + "-q --qf '%{GROUP}\\n' -- " + swd::shell_quote(pkg_name);
    // The GROUP text is read whole, however many items it carries.
    std::string out;
    // Starts as a failure so that the loop runs at least once.
    uint64_t rc = 1;
    for (int attempt = 0; attempt <= GROUP_QUERY_RETRIES && rc != 0; ++attempt) {
        if (attempt > 0)
            IRPM_ERR("Failed to query the RPM group. Retrying...");
        // Declared inside the loop, so the lock covers a single attempt and not the whole series
        // of retries.
        irpm::RpmLock lock;
        rc = inst_runcmd_output(cmd, out);
    }
    if (rc != 0) {
        IRPM_ERR("Failed to query the RPM group after %dretrial", GROUP_QUERY_RETRIES);
        IRPM_ERR("Failed to create group_str\n");
        return RC_GROUP_STR;
    }
    // The text ends with the newline of the query format (the runner drops
    // the last newline of an output).
    std::string text = out;
    // Empty output therefore becomes "\n". The splitter does not strip this newline: "a/b\n" gives
    // "a" and "b\n".
    if (text.empty() || text.back() != '\n')
        text += '\n';
    *group = strdup(text.c_str());
    if (*group == nullptr) {
        IRPM_ERR("Failed to create group_str\n");
        return RC_GROUP_STR;
    }
    return 0;
}

// An empty text gives one empty item, so count is at least 1 on success. "a//b" gives "a", "" and
// "b", unlike split_group in the header road, which treats a run of '/' as one separator. Empty
// items must stay, because the classifiers find an attribute by its position. The outputs are
// written only on success.
extern "C" uint64_t instcomm_rpm_get_group_items(const char *group, uint32_t *count, char ***items)
{
    if (group == nullptr || count == nullptr || items == nullptr) {
        IRPM_LOG_NULL_ARG();
        return irpm::RC_NULL;
    }
    // Every '/' ends an item, so empty items count. Nine items of at most
    // 1023 characters are kept; the rest of the text is ignored.
    std::vector<std::string> parts;
    const char *p = group;
    while (parts.size() < INSTCOMM_GROUP_MAX_ITEMS) {
        const char *slash = std::strchr(p, '/');
        size_t len = slash ? static_cast<size_t>(slash - p) : std::strlen(p);
        parts.emplace_back(p, std::min(len, MAX_ITEM_LEN));
        if (slash == nullptr)
            break;
        p = slash + 1;
    }
    auto **out = static_cast<char **>(std::calloc(parts.size(), sizeof(char *)));
    if (out == nullptr)
        return irpm::RC_NOMEM;
    for (size_t i = 0; i < parts.size(); ++i) {
        if ((out[i] = strdup(parts[i].c_str())) == nullptr) {
            // Entries 0 to i-1 are filled when copy i fails, so exactly i strings are released
            // along with the array.
            inst_free_string_list(static_cast<uint32_t>(i), &out);
            return irpm::RC_NOMEM;
        }
    }
    *count = static_cast<uint32_t>(parts.size());
    *items = out;
    return 0;
}

extern "C" uint64_t instcomm_rpm_get_group_item(const char *group, uint32_t index, char **item)
{
    if (group == nullptr || item == nullptr) {
        IRPM_LOG_NULL_ARG();
        return irpm::RC_NULL;
    }
    if (!instcomm_is_group_index_valid(index)) {
        IRPM_ERR("%s: Error! Index %d is not valid\n", "instcomm_rpm_get_group_item", static_cast<int>(index));
        return irpm::RC_FAILED;
    }
    uint32_t count = 0;
    char **items = nullptr;
    uint64_t rc = instcomm_rpm_get_group_items(group, &count, &items);
    if (rc != 0) {
        IRPM_ERR("ERROR! Failed to obtain attriutes from Group %s: %ld\n", group, static_cast<long>(rc));
        return rc;
    }
    if (count == 0 || items == nullptr) {
        IRPM_ERR("ERROR! Found 0 item from Group %s: count=%d, list is %sNULL\n", group, static_cast<int>(count),
                 items ? "not " : "");
        rc = irpm::RC_FAILED;
    } else if (index >= count) {
        IRPM_ERR("ERROR! Group %s has %d items and the target index is %d\n", group, static_cast<int>(count),
                 static_cast<int>(index));
        // The item is copied because the whole list is released below, on success and failure
        // alike.
        rc = irpm::RC_FAILED;
    } else if ((*item = strdup(items[index])) == nullptr) {
        rc = irpm::RC_NOMEM;
    }
    inst_free_string_list(count, &items);
    return rc;
}

// Only "PI" in item 6 settles the answer. Any other value, or a text too short to have that item,
// leaves it to the name.
extern "C" uint32_t is_pi_pkg(const char *pkg_name, const char *group)
{
    if (group != nullptr && group_item_upper(group, 6) == "PI")
        return 1;
    return contains(pkg_name, "yosszorv") ? 1 : 0;
}

// In the old format, "a/b/c/d/e/Optional/PI" has "Optional" as item 5, which is upper-cased and
// gives 1. In the new format the value is compared whole, and is looked up when the caller passes
// none.
extern "C" uint32_t is_optional_pkg(const char *root, const char *pkg_name, const char *value)
{
    std::string presence;
    bool have = false;
    if (!irpm::new_pkg_fmt()) {
        if (value != nullptr) {
            presence = group_item_upper(value, 5);
            have = true;
        }
    } else if (pkg_name != nullptr) {
        if (value != nullptr) {
            presence = value;
            have = true;
        } else {
            // A package file is asked about itself; a name, the installed
            // package of that name under the root.
            bool file = is_existing_file(pkg_name);
            char *v = nullptr;
            uint64_t rc = get_rpm_field(pkg_name, "packagepresence", file ? 0 : 1, &v, file ? nullptr : root);
            if (rc != 0) {
                IRPM_ERR("RPMERROR: %s could not get rpm tag package-presence value rc = %ld\n", "is_optional_pkg",
                         static_cast<long>(rc));
            } else {
                IRPM_LOG("RPMINFO: Name %s value %s\n", pkg_name, v);
                presence = v;
                have = true;
            }
            std::free(v);
        }
    }
    // A missing value is logged but is not an error for the caller: the name keywords below still
    // decide.
    if (!have || presence.empty()) {
        IRPM_ERR("ERROR: could not get rpm tag package-presence value\n");
    } else {
        IRPM_LOG("rpm tag value in %s is %s\n", "is_optional_pkg", presence.c_str());
        if (upper(presence.c_str()) == "OPTIONAL")
            return 1;
    }
    // The match is case-sensitive and may fall anywhere in the name, so "x-mgmt-1.0" counts as
    // optional even when its presence value says otherwise.
    for (const char *word : {"mpls", "mcast", "mgmt", "secpack"})
        if (contains(pkg_name, word))
            return 1;
    return 0;
}

// Works on the given value and name alone and makes no lookup, unlike instcomm_is_smu_package.
// Upper-casing makes "smu" match too.
extern "C" uint32_t is_smu_pkg(const char *pkg_name, const char *value)
{
    if (value != nullptr) {
        std::string type = irpm::new_pkg_fmt() ? upper(value) : group_item_upper(value, 4);
        if (type == "SMU")
            return 1;
    }
    return contains(pkg_name, "DFX") ? 1 : 0;
}

// Relies on PACKAGETYPE alone, compared exactly and with no name keywords. Once the arguments are
// accepted, *is_smu is 0 whenever the lookup fails, but the caller should test the return code to
// tell that from a real "no".
extern "C" uint64_t instcomm_is_smu_package(const char *root, const char *pkg_name, uint32_t *is_smu,
                                            uint32_t installed)
{
    if (pkg_name == nullptr || is_smu == nullptr) {
        IRPM_ERR("invalid input\n");
        return irpm::RC_FAILED;
    }
    *is_smu = 0;
    char *type = nullptr;
    uint64_t rc = get_rpm_field(pkg_name, "packagetype", installed, &type, root);
    if (rc != 0) {
        IRPM_ERR("RPMDBERROR: %s Failed to fetch package_type\n", "instcomm_is_smu_package");
        return rc;
    }
    IRPM_LOG("RPMINFO: RPM Name %s Value %s\n", pkg_name, type);
    if (std::strcmp(type, "SMU") == 0)
        *is_smu = 1;
    std::free(type);
    return 0;
}

// An optional package whose type is SMU gives 1 | 2 = 3. A failed type lookup only leaves bit 1
// clear; the optional bit is still returned.
extern "C" uint32_t is_optional_smu_pkg(const char *pkg_name, const char *root, const char *value)
{
    if (pkg_name == nullptr || !irpm::new_pkg_fmt())
        return 0;
    uint32_t bits = is_optional_pkg(root, pkg_name, value) ? 1u : 0u;
    uint32_t smu = 0;
    if (instcomm_is_smu_package(root, pkg_name, &smu, 1) != 0)
        IRPM_DEBUG(0, "Error! Instcomm_is_smu_pkg return error\n");
    else if (smu)
        bits |= 2u;
    return bits;
}

extern "C" uint32_t is_host_iso(const char *iso_name, uint32_t iso_type)
{
    if (iso_type != 1 || iso_name == nullptr)
        return 0;
    return contains(iso_name, "DFX") || contains(iso_name, ".host.") ? 0 : 1;
}
