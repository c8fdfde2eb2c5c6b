// The packaging-format record, the supported architectures per plane and the
// platform name.
#include "instcomm_arch.h"

#include "icu_internal.h"
#include "platform.h"

#include <cstdlib>
#include <cstring>
#include <sys/utsname.h>
#include <unistd.h>

// Keeps the process-wide packaging-format record, manages the architecture lists of a
// plat_arch_info and gives names for the platform and the machine. instcomm_get_arch_info fills a
// record from the platform, or with a default list where that fails; instcomm_get_arch_list then
// lends a list out, and free_plat_arch_info releases what the record owns.
inst_pkg_fmt_info_t g_inst_pkg_fmt_info = {};

namespace
{

char g_x86_64[] = "x86_64";
// Static and lent out when a record has no list to offer; neither the array nor its text may be
// freed.
char *g_default_arch_list[] = {g_x86_64, nullptr};

constexpr int DEFAULT_LIST_SLOTS = 6;

// Builds a default list on the heap, text included, because free_list frees both the entries and
// the array. calloc leaves the other slots null, so the list is null-terminated.
char **new_default_list()
{
    auto **list = static_cast<char **>(calloc(DEFAULT_LIST_SLOTS, sizeof(char *)));
    if (list == nullptr)
        return nullptr;
    list[0] = strdup("x86_64");
    if (list[0] == nullptr) {
        free(list);
        return nullptr;
    }
    return list;
}

// Frees the first `count` entries; a list with no counted entry (a default
// list or an empty answer of the platform) has at most its first one.
void free_list(char ***list, int32_t count)
{
    if (*list == nullptr)
        return;
    int32_t n = count < 1 ? 1 : count;
    for (int32_t i = 0; i < n; ++i) {
        free((*list)[i]);
        (*list)[i] = nullptr;
    }
    free(*list);
    *list = nullptr;
}

} // namespace

extern "C" void instcomm_utils_set_pkg_fmt_info(const inst_pkg_fmt_info_t *info)
{
    // A mask of all ones replaces the whole flag; none of its old bits survive.
    instcomm_pkg_fmt_store(info, UINT32_MAX);
}

extern "C" void instcomm_set_default_arch(plat_arch_info *info, uint32_t vm_type)
{
    if (info == nullptr)
        return;
    // Only the list is set. In a zeroed record the count stays 0, which instcomm_get_arch_list
    // raises to 1 and free_list also treats as one entry.
    if (vm_type == 2)
        info->tolv_arch_list = new_default_list();
    else if (vm_type == 3)
        info->zorv_arch_list = new_default_list();
}

extern "C" void instcomm_get_arch_info(plat_arch_info *info)
{
    if (info == nullptr)
        return;
    char **list = nullptr;
    uint32_t count = 0;
    if (platform_get_supported_architectures("TOLV_SUPPORTED_ARCHS", &list, &count) != 0) {
        ICU_ERR("Warning! Could not read supported archs for Tolvaran, defaulting to x86_64 \n");
        instcomm_set_default_arch(info, 2);
    } else {
        info->tolv_arch_list = list;
        info->tolv_arch_count = static_cast<int32_t>(count);
    }
    // Taken after either branch, so the local list also follows a default list. It is an alias,
    // which free_plat_arch_info must not free a second time.
    info->local_arch_list = info->tolv_arch_list;
    info->local_arch_count = info->tolv_arch_count;

    // The first list now belongs to the record, so the second query starts from a null pointer and
    // a zero count.
    list = nullptr;
    count = 0;
    if (platform_get_supported_architectures("ZORV_SUPPORTED_ARCHS", &list, &count) != 0) {
        ICU_ERR("Warning! Could not read supported archs for ZORV, defaulting to x86_64 \n");
        instcomm_set_default_arch(info, 3);
    } else {
        info->zorv_arch_list = list;
        info->zorv_arch_count = static_cast<int32_t>(count);
    }
}

extern "C" char **instcomm_get_arch_list(uint32_t vm_type, plat_arch_info *info, uint8_t *count)
{
    // Stands in for a count the caller does not want, so the writes below need no null check.
    uint8_t dummy;
    if (count == nullptr)
        count = &dummy;
    *count = 1;
    char **list = g_default_arch_list;
    int32_t n = 1;
    if (info != nullptr) {
        switch (vm_type) {
        case 2:
            list = info->tolv_arch_list;
            n = info->tolv_arch_count;
            break;
        case 3:
        case 4:
            list = info->zorv_arch_list;
            n = info->zorv_arch_count;
            break;
        case 1:
            list = info->local_arch_list;
            n = info->local_arch_count;
            break;
        default:
            break;
        }
    }
    // Reached when the chosen list was never filled or its allocation failed; the caller still
    // gets a usable list.
    if (list == nullptr) {
        list = g_default_arch_list;
        n = 1;
    }
    // A default list arrives here with count 0 and leaves with 1. The upper end is capped to fit
    // the byte, so 300 would be reported as 255 rather than wrapping to 44.
    if (n <= 0) {
        ICU_ERR("%s: Failed to get proper architectures count\n", "instcomm_get_arch_list");
        n = 1;
    }
    *count = static_cast<uint8_t>(n > 255 ? 255 : n);
    return list;
}

extern "C" void free_plat_arch_info(plat_arch_info *info)
{
    if (info == nullptr)
        return;
    // Kept before free_list clears the field, since the comparison below needs the old pointer to
    // recognise the alias. A local list that is not the alias is left as it is.
    char **shared = info->tolv_arch_list;
    free_list(&info->tolv_arch_list, info->tolv_arch_count);
    free_list(&info->zorv_arch_list, info->zorv_arch_count);
    if (info->local_arch_list == shared)
        info->local_arch_list = nullptr;
}

extern "C" void instcomm_get_local_card_arch(char **arch)
{
    if (arch == nullptr)
        return;
    // What "arch" prints, the machine name of the running kernel, read
    // without a process.
    struct utsname u {
    };
    if (uname(&u) != 0) {
        ICU_ERR("Failed to get local card architecture\n");
        return;
    }
    const char *out = u.machine;
    // Matching is by substring: "armv7l" becomes "arm", while "aarch64" contains neither word and
    // is returned unchanged. The copy is the caller's to free.
    const char *result = out;
    if (std::strstr(out, "arm") != nullptr)
        result = "arm";
    else if (std::strstr(out, "x86_64") != nullptr)
        result = "x86_64";
    *arch = strdup(result);
}

extern "C" const char *instcomm_platform_get_name(void)
{
    const char *name = platform_get_name();
    if (name == nullptr)
        return nullptr;
    // A substring is enough, so a longer name containing the word is mapped too; a name with
    // neither word passes through unchanged.
    if (std::strstr(name, "moravin") != nullptr)
        return "zibkes";
    if (std::strstr(name, "vethane") != nullptr)
        return "zibgor";
    return name;
}

extern "C" void instcomm_nodeid_to_nodeloc(void) {}

extern "C" void instcomm_nodeloc_to_nodeid(uint32_t rack, uint32_t slot, uint32_t inst)
{
    ICU_DBG("The Rack No %d Slot No %d Inst No %d", static_cast<int>(rack), static_cast<int>(slot),
            static_cast<int>(inst));
}
