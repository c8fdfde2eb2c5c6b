// Service packs and package lists: removing an SP's RPMs from a list, and
// refusing operations on single packages that belong to an SP.
#include "instcomm_sp.h"

#include "icu_internal.h"
#include "icu_sp.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_pkgkind.h"
#include "instcomm_rpm_group.h"
#include "instcomm_rpm_installed.h"
#include "instcomm_rpm_name_tests.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Takes the RPMs of service packs out of package lists, and asks the install script whether single
// packages belong to an SP. The delete and filter entry points are thin fronts: the filters
// collect the names from a service-pack list, and the deletion itself happens in place in
// delete_matches. A flag passed down from the entry points decides whether third-party and host
// operating-system packages stay in the list. The last function wraps the query for installed RPMs
// and turns an empty answer into a failure.
constexpr size_t PKG_TEXT_PER_NAME = 101;
constexpr size_t PKG_TEXT_EXTRA = 128;

void log_numbered(char **list, uint32_t count)
{
    for (uint32_t i = 0; list != nullptr && i < count; ++i)
        ICU_DBG("  %d. %s\n", static_cast<int>(i + 1), list[i] != nullptr ? list[i] : "(null)");
}

// A copy of the name with its architecture stripped ("" when none).
std::string stripped(const char *name)
{
    if (name == nullptr)
        return {};
    std::string copy(name);
    // The strip works in place on the character buffer and does not change the string's own
    // length. The resize after it cuts the string at the new terminator; without it, comparisons
    // would still see the old length and fail.
    instcomm_strip_arch_from_package_name(copy.data());
    copy.resize(std::strlen(copy.c_str()));
    return copy;
}

// A thirdparty or host operating-system package that is not an SMU: an
// inactive SP may leave such a base active, so it is never removed.
bool spared(const char *name)
{
    return (instcomm_is_tp_pkg(name) || instcomm_is_hostos_pkg(name)) && !is_smu_pkg(name, nullptr);
}

// Removes at most one entry of the list for each name in to_delete, and changes both lists:
// entries of the first are freed, names in the second lose their architecture. A null name in
// to_delete makes the result RC_INSTLIB_NULL_ARG, but the names after it are still handled, so the
// list may have shrunk even when an error is returned.
uint64_t delete_matches(char ***list, uint32_t *count, char **to_delete, uint32_t delete_count, bool spare_tp)
{
    if (list == nullptr || count == nullptr || to_delete == nullptr) {
        // The caller's list stays as it is: clearing its pointer would lose it.
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    ICU_DBG("DEBUG: Printing original list\n");
    log_numbered(*list, *count);
    for (int pass = 0; pass < (spare_tp ? 2 : 1); ++pass) {
        ICU_DBG("DEBUG: Printing list to delete\n");
        log_numbered(to_delete, delete_count);
    }
    uint64_t rc = 0;
    for (uint32_t d = 0; d < delete_count && *list != nullptr; ++d) {
        if (to_delete[d] == nullptr) {
            ICU_LOG_NULL_ARG();
            rc = RC_INSTLIB_NULL_ARG;
            continue;
        }
        // The architecture is taken off both sides, here once for the name to delete and in
        // stripped() for each entry, so a difference in architecture alone does not prevent a
        // match. The list entries themselves keep theirs.
        instcomm_strip_arch_from_package_name(to_delete[d]);
        char **items = *list;
        for (uint32_t i = 0; i < *count; ++i) {
            if (items[i] == nullptr)
                continue;
            if (spare_tp && spared(items[i])) {
                ICU_LOG("INFO: Found [%s] TP/Hostos pkg, Inactive SP can have active tp/hostos base/smu Skipping "
                        "delete\n",
                        items[i]);
                continue;
            }
            if (stripped(items[i]) != to_delete[d])
                continue;
            if (spare_tp)
                ICU_DBG("DEBUG: Matched %s with %s\n", items[i], to_delete[d]);
            free(items[i]);
            // Closes the gap and keeps the order. With four entries and i = 1, 4 - 1 - 1 = 2
            // pointers move down, slot 3 becomes null and the count drops to 3. For the last entry
            // nothing moves.
            std::memmove(&items[i], &items[i + 1], (*count - i - 1) * sizeof(char *));
            items[*count - 1] = nullptr;
            --*count;
            // Only the first match goes. A list that holds the same package twice loses both only
            // if to_delete names it twice. Leaving the loop also avoids using i after the entries
            // have shifted.
            break;
        }
    }
    // A list that has become empty is handed back as a null pointer with count 0, so the caller
    // has no array left to free.
    if (*count == 0 && *list != nullptr) {
        free(*list);
        *list = nullptr;
    }
    ICU_DBG("DEBUG: Printing original list after removal\n");
    log_numbered(*list, *count);
    return rc;
}

// Collects the RPM names of all SPs in sp_list and deletes them from the list. If sp_list holds no
// SPs, n stays 0 and the package list is left alone. The SP names go to the caller before the
// deletion starts, so they may need releasing even when this returns an error.
uint64_t filter_sp_rpms(char ***list, uint32_t *count, char ***sp_names, uint32_t *sp_count,
                        const inst_sp_list *sp_list, bool spare_tp)
{
    char **rpms = nullptr;
    uint32_t n = 0;
    uint64_t rc = instcomm_get_rpms_from_sp_list(sp_list, &rpms, &n, sp_names, sp_count);
    if (rc == 0 && n > 0) {
        rc = spare_tp ? instcomm_delete_sp_nontp_rpms_no_arch_match(list, count, rpms, n)
                      : instcomm_delete_sp_rpms_no_arch_match(list, count, rpms, n);
        if (rc != 0)
            ICU_ERR("ERROR: Failed to find rpms excluding sp rpms");
    }
    inst_free_string_list(n, &rpms);
    return rc;
}

// The returned word is passed to the install script as an argument, so a change here must agree
// with what the script accepts. Codes without a case of their own are logged and sent as
// "installed".
const char *operation_word(uint32_t op)
{
    switch (op) {
    case INST_SP_OP_ADD:
        return "added";
    case INST_SP_OP_PREPARE:
        return "prepared";
    case INST_SP_OP_ACTIVATE:
        return "activated";
    case INST_SP_OP_REMOVE:
        return "removed";
    case INST_SP_OP_DEACTIVATE:
        return "deactivated";
    default:
        ICU_LOG("action type %d\n", static_cast<int>(op));
        return "installed";
    }
}

} // namespace

extern "C" uint64_t instcomm_delete_sp_rpms_no_arch_match(char ***list, uint32_t *count, char **to_delete,
                                                          uint32_t delete_count)
{
    return delete_matches(list, count, to_delete, delete_count, false);
}

extern "C" uint64_t instcomm_delete_sp_nontp_rpms_no_arch_match(char ***list, uint32_t *count, char **to_delete,
                                                                uint32_t delete_count)
{
    return delete_matches(list, count, to_delete, delete_count, true);
}

extern "C" uint64_t instcomm_filter_sprpms_from_pkg_list(char ***list, uint32_t *count, char ***sp_names,
                                                         uint32_t *sp_count, const inst_sp_list *sp_list)
{
    return filter_sp_rpms(list, count, sp_names, sp_count, sp_list, false);
}

extern "C" uint64_t instcomm_filter_sp_nontp_rpms_from_pkg_list(char ***list, uint32_t *count, char ***sp_names,
                                                                uint32_t *sp_count, const inst_sp_list *sp_list)
{
    return filter_sp_rpms(list, count, sp_names, sp_count, sp_list, true);
}

extern "C" uint64_t instcomm_remove_sp_rpms_from_list(const char *info_file, char ***list, uint32_t *count)
{
    if (info_file == nullptr || list == nullptr || count == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    // An empty list is answered before the information file is looked at, so a missing file is no
    // error in this case.
    if (*count == 0) {
        ICU_LOG("INFO: No elements in orig list to delete\n");
        return 0;
    }
    char **rpms = nullptr;
    uint32_t n = 0;
    // Type 7 asks for the names of all three planes, because the list to be cleaned may mix
    // packages of any of them.
    uint64_t rc = instcomm_get_sp_rpms_from_info(info_file, INST_SP_VM_TYPE_ALL, &rpms, &n);
    if (rc != 0) {
        ICU_ERR("ERROR: %s failed to process SP rpms \n", "instcomm_remove_sp_rpms_from_list");
        return rc;
    }
    if (n > 0)
        rc = instcomm_delete_sp_rpms_no_arch_match(list, count, rpms, n);
    inst_free_string_list(n, &rpms);
    return rc;
}

// Returns 0 when the script accepts the packages or when no name is left to check. When the script
// fails, its output goes to the caller through err_str, and the caller must free it. The early
// returns do not write err_str, so it should be null before the call.
extern "C" uint64_t instcomm_check_if_pkg_part_of_sp(char **pkgs, uint32_t count, uint32_t op, const char *sp_dir,
                                                     char **err_str)
{
    static const char *const FN = "instcomm_check_if_pkg_part_of_sp";
    if (pkgs == nullptr || sp_dir == nullptr || err_str == nullptr || count == 0) {
        ICU_ERR("Detected NULL pointer- pkgs=%p, sp_dir=%p, err_string=%p pkg_count=%d\n", static_cast<void *>(pkgs),
                static_cast<const void *>(sp_dir), static_cast<void *>(err_str), static_cast<int>(count));
        return RC_INSTLIB_NULL_ARG;
    }
    const char *word = operation_word(op);
    // Each name reaches the script as one quoted word; a name with a
    // wildcard is never sent.
    const size_t room = static_cast<size_t>(count) * PKG_TEXT_PER_NAME + PKG_TEXT_EXTRA;
    std::string text;
    for (uint32_t i = 0; i < count; ++i) {
        const char *name = pkgs[i];
        if (name == nullptr || std::strpbrk(name, "*?") != nullptr)
            continue;
        // Third-party and host operating-system packages are checked only for a removal; for other
        // operations they are left out. If that leaves no name at all, the script is not run and
        // the result is 0.
        if (op != INST_SP_OP_REMOVE && (instcomm_is_tp_pkg(name) || instcomm_is_hostos_pkg(name)))
            continue;
        std::string piece = swd::shell_quote(name) + " ";
        // The limit applies to the whole text, not to each name: two packages give 2 * 101 + 128 =
        // 330, and the text must stay shorter than that. Quotes and the space after each name
        // count as well.
        if (text.size() + piece.size() >= room) {
            ICU_ERR("ERROR: %s Failed to concatenate pkgs at %d\n", FN, __LINE__);
            return RC_INSTLIB_FAILED;
        }
        text += piece;
    }
    if (text.empty()) {
        ICU_LOG("INFO: All packages are host/tp packages\n");
        return 0;
    }
    ICU_LOG("DEBUG: pkg_list = %s\n", text.c_str());
    // Quoting happens twice: each argument is quoted for the inner bash, then the complete script
    // is quoted as one word for the shell that starts it. Leaving out either level would split or
    // expand names on the way.
    std::string script = swd::swtasks_sh_source() + "get_sp_rpms_from_input " + swd::shell_quote(sp_dir) + " " +
                         swd::shell_quote(word) + " " + text;
    // The runner uses the system shell, which need not know "source": the
    // install script runs under bash.
    std::string cmd = "bash -c " + swd::shell_quote(script);
    // The output buffer has to be freed on both paths: here after a success, by the caller after a
    // failure. It may be null, which is why the log line tests it.
    char *output = nullptr;
    uint64_t rc = inst_runcmd_buffer(cmd.c_str(), &output);
    if (rc != 0) {
        ICU_ERR("ERROR: Some rpms are part of SP\n");
        ICU_ERR("ERROR: %s \n", output != nullptr ? output : "");
        *err_str = output;
        return RC_INSTLIB_FAILED;
    }
    free(output);
    *err_str = nullptr;
    return 0;
}

// The caller's variables are written only on success. An empty result counts as a failure even
// though the query returned 0, so after a 0 from this function the list holds at least one
// package.
extern "C" uint64_t instcomm_wrap_get_installed_rpms(installed_rpm_t **list, uint32_t *count)
{
    static const char *const FN = "instcomm_wrap_get_installed_rpms";
    if (list == nullptr || count == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    installed_rpm_t *rpms = nullptr;
    int32_t n = 0;
    uint64_t rc = instcomm_get_all_installed_rpms(&rpms, nullptr, &n, nullptr, nullptr, nullptr);
    if (rc != 0) {
        ICU_ERR("%s: failed to get installed/active pkg list\n", FN);
        return rc;
    }
    // The count is signed, so zero and negative values are both turned away here, before the cast
    // to unsigned further down. An array without packages still has to be released.
    if (n <= 0 || rpms == nullptr) {
        ICU_ERR("%s: installed pkg list is empty: installed_pkg_count=%d, installed_pkg_list is %s\n", FN,
                static_cast<int>(n), rpms == nullptr ? "NULL" : "not NULL");
        if (rpms != nullptr)
            instcomm_rpm_pkg_list_delete(&rpms, 0);
        return RC_INSTLIB_FAILED;
    }
    *list = rpms;
    *count = static_cast<uint32_t>(n);
    return 0;
}
