// Package kinds by name, operation words, the package-listing script and the
// architecture of package names.
#include "instcomm_pkgkind.h"

#include "icu_internal.h"
#include "inst_runcmd.h"
#include "inst_runcmd_spawn.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_arch.h"
#include "instcomm_pkgname.h"
#include "instcomm_rpm_name_tests.h"
#include "noderoot.h"
#include "swd/cptr.hpp"
#include "wirec_inst_admin.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

// Judges packages by the text of their names and builds on that answer to compare, strip and
// append architectures. The name tests look for words or cut the name at its last hyphen; several
// ask instcomm_pkg_fmt_is_new first, so their answers depend on the packaging format having been
// decided. instcomm_is_ostrela_pkg steers the architecture functions: its packages are settled
// from the name suffix, while for others instcomm_is_pkg_compatible runs the script that
// icu::rpm_tool_location finds. Heap texts and lists handed out belong to the caller.
char tolvaran_symlink_farm[256] = "/opt/ostrela/tolvaran/";
// Both arrays only decide which plane is chosen; the bin directories in icu::rpm_tool_location are
// separate literals and do not follow a change here.
char zorv_symlink_farm[256] = "/pkg/";

namespace
{

constexpr size_t KIND_CANDIDATE_MAX = 63;
constexpr size_t HOST_PKG_NAME_MAX = 256;

bool has(const char *s, const char *word)
{
    return s != nullptr && std::strstr(s, word) != nullptr;
}

const char *base_of(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// The image-kind test: `cut` (a name cut at its last hyphen) equals the
// candidate "<prefix>-<kind>", or the kind alone without prefix, composed in
// at most 63 characters.
bool kind_matches(const std::string &cut, const char *prefix, const char *kind)
{
    if (kind == nullptr)
        return false;
    char candidate[KIND_CANDIDATE_MAX + 1];
    if (prefix != nullptr)
        std::snprintf(candidate, sizeof candidate, "%s-%s", prefix, kind);
    else
        std::snprintf(candidate, sizeof candidate, "%s", kind);
    // Equality makes the kind the whole of what precedes the last hyphen: with platform "plat",
    // "plat-zorv-7.1" is cut to "plat-zorv" and matches, while "plat-zorv-7.1-2" is cut to
    // "plat-zorv-7.1" and does not.
    return cut == candidate;
}

// The name up to its last hyphen; false when it has none.
bool cut_at_last_hyphen(const char *name, std::string &cut)
{
    const char *h = std::strrchr(name, '-');
    if (h == nullptr)
        return false;
    cut.assign(name, static_cast<size_t>(h - name));
    return true;
}

} // namespace

// The order matters: in the old format every name, even null, answers 1. In the new one the
// platform name counts anywhere in the text, directories included, and otherwise the image test
// decides, so "host-1.2" also answers 1.
extern "C" int instcomm_is_ostrela_pkg(const char *pkg_name)
{
    if (!instcomm_pkg_fmt_is_new())
        return 1;
    if (pkg_name == nullptr)
        return 0;
    const char *platform = instcomm_platform_get_name();
    if (platform != nullptr && std::strstr(pkg_name, platform) != nullptr)
        return 1;
    return instcomm_is_ostrela_iso(pkg_name, nullptr);
}

// With vm_word the answer is 1 only when a copy was handed out, and the caller frees it. When no
// kind matches, *vm_word is left as it was, so the caller must go by the return value.
extern "C" int instcomm_is_ostrela_iso(const char *iso_path, char **vm_word)
{
    if (iso_path == nullptr)
        return 0;
    swd::c_ptr<char> copy(strdup(base_of(iso_path)));
    if (!copy) {
        ICU_ERR("ERROR: strdup failed for str %s\n", iso_path);
        return 0;
    }
    const char *platform = instcomm_platform_get_name();
    const char *word = nullptr;
    std::string cut;
    if (cut_at_last_hyphen(copy.get(), cut)) {
        if (platform != nullptr && kind_matches(cut, platform, "sysadmin"))
            word = "sysadmin";
        else if (platform != nullptr && kind_matches(cut, platform, "zorv"))
            word = "zorv";
        else if (kind_matches(cut, nullptr, "host"))
            word = "host";
    }
    if (vm_word == nullptr)
        return word != nullptr ? 1 : 0;
    if (word != nullptr) {
        *vm_word = strdup(word);
        if (*vm_word != nullptr)
            return 1;
        ICU_ERR("ERROR: strdup failed, can't copy vm type %s\n", word);
    }
    ICU_ERR("ERROR: vmtype remains uninitialized\n");
    return 0;
}

// Unlike instcomm_is_ostrela_iso this takes the whole text, so "host-1.2" matches and
// "/d/host-1.2" does not.
extern "C" int instcomm_is_ostrela_host_iso(const char *iso_name)
{
    if (iso_name == nullptr)
        return 0;
    swd::c_ptr<char> copy(strdup(iso_name));
    if (!copy) {
        ICU_ERR("strdup failed for str %s\n", iso_name);
        return 0;
    }
    std::string cut;
    return cut_at_last_hyphen(copy.get(), cut) && cut == "host" ? 1 : 0;
}

extern "C" int instcomm_is_supported_bundle_iso(const char *iso_name)
{
    if (iso_name == nullptr) {
        ICU_ERR("ERROR: package name passed as NULL\n");
        return 0;
    }
    return has(iso_name, "-mini") || has(iso_name, "-full") || has(iso_name, "-golden") ? 1 : 0;
}

extern "C" int instcomm_is_hostos_pkg(const char *pkg_name)
{
    if (!instcomm_pkg_fmt_is_new() || pkg_name == nullptr)
        return 0;
    // The first word may stand anywhere in the path, the second only in the file name, so a
    // directory called "keldra-boot" does not make its contents match.
    return has(pkg_name, "sysadmin-hostos") || has(base_of(pkg_name), "keldra-boot") ? 1 : 0;
}

extern "C" int instcomm_is_keldra_boot_pkg(const char *pkg_path)
{
    if (!instcomm_pkg_fmt_is_new() || pkg_path == nullptr)
        return 0;
    return has(base_of(pkg_path), "keldra-boot") ? 1 : 0;
}

extern "C" int instcomm_is_host_pkg(const char *pkg_name)
{
    if (!instcomm_pkg_fmt_is_new())
        return 0;
    int answer = 0;
    if (pkg_name == nullptr) {
        ICU_ERR("ERROR: null pkg_name provided\n");
    } else if (std::strchr(pkg_name, '.') == nullptr) {
        ICU_ERR("ERROR: invalid pkg_name%s\n", pkg_name);
    } else {
        std::string full(pkg_name, strnlen(pkg_name, HOST_PKG_NAME_MAX));
        if (full.size() < 4 || full.compare(full.size() - 4, 4, ".rpm") != 0)
            full += ".rpm";
        ICU_LOG("full_pkg_name = %s\n", full.c_str());
        rpm_mdata_t md;
        if (instcomm_get_rpm_mdata_from_filename(full.c_str(), &md, INSTCOMM_FILE_TYPE_RPM) == 0 &&
            md.plane != nullptr && strcasecmp(md.plane, "host") == 0)
            answer = 1;
        free_rpm_mdata(&md);
    }
    ICU_LOG("%s() returning %d\n", "instcomm_is_host_pkg", answer);
    return answer;
}

extern "C" int inst_is_rp_install(uint32_t value)
{
    return value != 0 && value != 2 ? 1 : 0;
}

// Codes without a case, 0 and 9 among them, give "unknown". The texts are literals and must not be
// freed.
extern "C" const char *instmgr_fsm_get_action_string(uint32_t op)
{
    switch (op) {
    case 1:
        return "add";
    case 2:
        return "prepare";
    case 3:
        return "activate";
    case 4:
        return "commit";
    case 5:
        return "remove";
    case 6:
        return "prepare clean";
    case 7:
        return "deactivate";
    case 8:
        return "verify";
    case 10:
        return "extract";
    default:
        return "unknown";
    }
}

std::string icu::rpm_tool_location(std::string *vm_word)
{
    std::string tool;
    const char *word = "";
    // The administration plane wins when both views exist. Its word here is "admin", not the
    // "sysadmin" that instcomm_is_ostrela_iso hands out, so the two are not interchangeable.
    if (access(swd::root_path(tolvaran_symlink_farm).c_str(), F_OK) == 0) {
        tool = swd::root_path("/opt/ostrela/tolvaran/bin/") + "swlist.py";
        word = "admin";
    } else if (access(swd::root_path(zorv_symlink_farm).c_str(), F_OK) != 0) {
        tool = "swlist.py";
    } else {
        tool = swd::root_path("/pkg/bin/") + "swlist.py";
        word = "zorv";
    }
    if (vm_word != nullptr)
        *vm_word = word;
    return tool;
}

extern "C" void instcomm_get_rpm_tool_location(char *path, int path_size, char *vm_word, uint32_t vm_word_size)
{
    std::string word;
    const std::string tool = icu::rpm_tool_location(&word);
    // A path longer than path_size - 1 is cut without notice, and a cut path no longer names the
    // script.
    if (path != nullptr && path_size > 0)
        std::snprintf(path, static_cast<size_t>(path_size), "%s", tool.c_str());
    if (vm_word != nullptr && vm_word_size > 0) {
        std::memset(vm_word, 0, vm_word_size);
        std::strncpy(vm_word, word.c_str(), vm_word_size - 1);
    }
}

extern "C" int instcomm_is_pkg_compatible(const char *pkg_name, const char *arch)
{
    if (pkg_name == nullptr)
        return 0;
    swd::c_ptr<char> local;
    const char *target = arch;
    if (target == nullptr) {
        char *a = nullptr;
        instcomm_get_local_card_arch(&a);
        // target points into the text that local owns, so local has to live to the end of the
        // function. When no local architecture is known, target is empty, and an ostrela name
        // ending in .arm or .x86_64 is then refused.
        local.reset(a);
        target = a != nullptr ? a : "";
    }
    if (instcomm_is_ostrela_pkg(pkg_name)) {
        const char *dot = std::strrchr(pkg_name, '.');
        if (dot == nullptr)
            return 1;
        const char *suffix = dot + 1;
        // A last part that is not one of these two is not taken as an architecture, so the package
        // suits every target: "p-1.0" has the part "0" and answers 1, whereas "p.arm" answers 1
        // only for "arm".
        if (std::strcmp(suffix, "arm") != 0 && std::strcmp(suffix, "x86_64") != 0)
            return 1;
        return std::strcmp(suffix, target) == 0 ? 1 : 0;
    }
    char tool[4096];
    instcomm_get_rpm_tool_location(tool, sizeof tool, nullptr, 0);
    // The tool lists the package's RPMs, as many as it has: read whole.
    std::string out;
    if (icu::runcmd_popen(
            (swd::shell_quote(tool) + " -v host -a " + swd::shell_quote(target) + "  " + swd::shell_quote(pkg_name))
                .c_str(),
            out) != 0) {
        ICU_ERR("Failed to get output of %s -v host -a %s %s\n", tool, target, pkg_name);
        return 0;
    }
    int answer = instcomm_str_list_get_items_count(out.data()) > 0 ? 1 : 0;
    ICU_LOG("%s : has_matching_arch = %d\n", pkg_name, answer);
    return answer;
}

extern "C" void instcomm_strip_arch_from_package_name(char *pkg_name)
{
    if (pkg_name == nullptr || !instcomm_pkg_fmt_is_new())
        return;
    char *dot = std::strrchr(pkg_name, '.');
    if (dot == nullptr)
        return;
    if (instcomm_is_ostrela_pkg(pkg_name)) {
        if (std::strcmp(dot + 1, "x86_64") == 0 || std::strcmp(dot + 1, "arm") == 0)
            *dot = '\0';
        return;
    }
    // Whatever follows the last dot goes, save for the plane words: "q.host.x86_64" becomes
    // "q.host", and a second call changes nothing. Names that get here should therefore end in an
    // architecture or a plane word.
    if (std::strcmp(dot, ".zorv") != 0 && std::strcmp(dot, ".admin") != 0 && std::strcmp(dot, ".host") != 0)
        *dot = '\0';
}

extern "C" char **instcomm_update_pkg_arch(const wirec_inst_sw_profile_pkg *entries, uint32_t count,
                                           uint32_t *out_count, char **archs, uint32_t arch_count)
{
    // Widened before the multiplication, which in 32 bits could wrap and allocate too few slots.
    const size_t total = static_cast<size_t>(count) * arch_count;
    // At least one slot is allocated, so an empty input gives a non-null list and null is left to
    // mean failure.
    auto **list = static_cast<char **>(calloc(total > 0 ? total : 1, sizeof(char *)));
    if (list == nullptr) {
        ICU_ERR("Error allocating memory to list of package names with architecture \n");
        return nullptr;
    }
    uint32_t made = 0;
    for (uint32_t i = 0; i < count; ++i) {
        std::string name = entries[i].name != nullptr ? entries[i].name : "";
        instcomm_strip_arch_from_package_name(name.data());
        // Stripping writes a zero into the buffer but leaves the string's size alone. Without this
        // resize the architecture would be appended behind that zero, and strdup would copy the
        // name without it.
        name.resize(std::strlen(name.c_str()));
        for (uint32_t a = 0; a < arch_count; ++a) {
            std::string full = name + "." + (archs[a] != nullptr ? archs[a] : "");
            // Entries p and q with architectures x86_64 and arm give p.x86_64, p.arm, q.x86_64,
            // q.arm; the text for entry i and architecture a is at i * arch_count + a.
            list[made] = strdup(full.c_str());
            if (list[made] == nullptr) {
                ICU_ERR("Error allocating memory to package name with architecture\n");
                inst_free_string_list(made, &list);
                return nullptr;
            }
            ++made;
        }
    }
    if (out_count != nullptr)
        *out_count = made;
    return list;
}

extern "C" int is_associate_rpm_present(const char *text, char **list, uint32_t count)
{
    // The first slot is read whatever count is, so the list needs at least one slot, and a null or
    // empty first name answers 0 for the whole list.
    if (text == nullptr || list == nullptr || list[0] == nullptr || list[0][0] == '\0') {
        ICU_ERR("ERROR:%s unexpected null pointer \n", "is_associate_rpm_present");
        return 0;
    }
    for (uint32_t i = 0; i < count; ++i)
        if (has(list[i], text))
            return 1;
    return 0;
}
