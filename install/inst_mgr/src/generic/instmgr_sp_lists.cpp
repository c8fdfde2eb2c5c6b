// The package-name lists the service packs and the prepare grow, and the
// service-pack lines shown to the operator: the SMUs a service pack brings,
// and those a deactivation passes over.
#include "generic/instmgr_sp_lists.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_gl.h"
#include "core/instmgr_log.h"

#include "inst_string_list.h"
#include "instcomm_pkgkind.h"
#include "instcomm_sp.h"
#include "noderoot.h"
#include "swcommon_deps.h"
#include "swd/format.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
// Grows a heap-allocated array of package names in place and prints the contents of service packs
// to the operator. The append changes the caller's pointer and count and reports failure by return
// code; the display functions return nothing and stop at the first pack that cannot be read. Each
// display builds a path from a directory and a pack name, gets a fresh array of rpm names for it,
// prints from that array and frees it before turning to the next pack.
constexpr uint64_t k_null_arg = INSTMGR_RC_NULL;
constexpr uint64_t k_no_memory = INSTMGR_RC_NOMEM;
} // namespace

// Appends each new name unless an entry the list held before this call begins
// with it (a prefix match: "pkg" is a duplicate of "pkg-1.0").
extern "C" uint64_t instmgr_add_to_list(char ***list, uint32_t *count, char **names, uint32_t name_cnt)
{
    if (list == nullptr || count == nullptr || names == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d (%ld)", __func__, __LINE__,
                    static_cast<long>(k_null_arg));
        return k_null_arg;
    }
    // Duplicates are looked for only among these first entries. With "pkg-1.0" held, a new "pkg"
    // is skipped because its 3 characters match, while a new "pkg-1.0-r2" is added, since the held
    // name ends before the comparison does.
    const uint32_t old_cnt = *count;
    // Room for all the new names and a null terminator is made before any name is judged, so the
    // loop never has to move the array again; skipped names merely leave slack at its end.
    auto *grown = static_cast<char **>(std::realloc(*list, sizeof(char *) * (old_cnt + name_cnt + 1)));
    // A failed realloc leaves the old block valid, so *list is assigned only after this check and
    // the caller still owns its old list.
    if (grown == nullptr) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", __func__, __LINE__);
        return k_no_memory;
    }
    *list = grown;
    for (uint32_t i = 0; i < name_cnt; ++i) {
        const char *name = names[i];
        if (name == nullptr)
            continue;
        const size_t len = std::strlen(name);
        const char *dup = nullptr;
        for (uint32_t k = 0; k < old_cnt && dup == nullptr; ++k)
            if (grown[k] != nullptr && std::strncmp(grown[k], name, len) == 0)
                dup = grown[k];
        if (dup != nullptr) {
            INSTMGR_LOG("DEBUG: skipped adding duplicate package %s\n", dup);
            continue;
        }
        INSTMGR_LOG("DEBUG: adding %s to the list\n", name);
        char *copy = strdup(name);
        // Copies made before the failure stay in the list and are counted in *count, so they
        // remain the caller's to free.
        if (copy == nullptr) {
            INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", __func__, __LINE__);
            return k_no_memory;
        }
        // With 2 entries held, the copy goes to index 2, *count becomes 3 and index 3 gets the
        // terminator. The strings in names are copied and stay with the caller.
        grown[(*count)++] = copy;
        grown[*count] = nullptr;
    }
    return 0;
}

// Shows the TP and host-OS SMUs of the service packs in the package cache,
// which a deactivation passes over, and how to get back the older version.
extern "C" void instmgr_display_sp_rpms(char **sp_names, uint32_t count)
{
    if (sp_names == nullptr)
        return;
    bool any = false;
    for (uint32_t i = 0; i < count; ++i) {
        const char *sp = sp_names[i] != nullptr ? sp_names[i] : "";
        std::string path = swd::format("%s/%s", swd::root_path(INSTMGR_SP_CACHE).c_str(), sp);
        char **rpms = nullptr;
        uint32_t n = 0;
        if (instcomm_get_sp_rpms_from_info(path.c_str(), 7, &rpms, &n) != 0) {
            INSTMGR_LOG("SPERROR: Failed to display SP %s rpms \n", sp);
            // Later packs are not tried, but the closing hint below is still printed if an earlier
            // pack had something to show.
            break;
        }
        int shown = 0;
        for (uint32_t k = 0; k < n; ++k) {
            const char *r = rpms[k];
            // A name must be an SMU and also a TP or host-OS package to be shown. The number
            // counts shown names only: if the second and fifth of 5 rpms pass, they appear as 1
            // and 2.
            if (r == nullptr || !(instcomm_is_hostos_pkg(r) || instcomm_is_tp_pkg(r, 0)) || !is_smu_pkg(r, nullptr))
                continue;
            // The heading waits for the first hit, so a pack without such an SMU prints nothing.
            if (shown == 0)
                instmgr_log_internal('I', gl.sync_op,
                                     "Following TP/Host OS rpms in SP %s will be skipped from deactivation\n", sp);
            instmgr_log_internal('I', gl.sync_op, "   %d. %s\n", ++shown, r);
        }
        any = any || shown > 0;
        inst_free_string_list(n, &rpms);
    }
    if (any) {
        instmgr_log_internal('I', gl.sync_op, "To revert back to older version of the TP/Host OS rpm\n");
        instmgr_log_internal('I', gl.sync_op, "you can activate the base package\n");
    }
}

// An action without a verb below prints nothing to the operator and reads no pack. The packs are
// read from the caller's dir, not from the fixed cache, and their rpms are listed without a
// filter.
extern "C" void display_sp_message(char **sp_names, uint32_t count, const char *dir, uint32_t action)
{
    if (sp_names == nullptr || count == 0 || dir == nullptr)
        return;
    const char *verb = nullptr;
    switch (action) {
    case 1:
        verb = "added";
        break;
    case 2:
        verb = "prepared";
        break;
    case 3:
        verb = "activated";
        break;
    case 5:
        verb = "removed";
        break;
    case 7:
        verb = "deactivated";
        break;
    default:
        INSTMGR_LOG("SPINFO: No explicit message needed for SP %d\n", static_cast<int>(action));
        return;
    }
    instmgr_log_internal('I', gl.sync_op, "Content of the SP will be %s individually.\n", verb);
    for (uint32_t i = 0; i < count; ++i) {
        const char *sp = sp_names[i] != nullptr ? sp_names[i] : "";
        // The path is used whole: a cut one would name another file.
        std::string path = swd::format("%s/%s", dir, sp);
        char **rpms = nullptr;
        uint32_t n = 0;
        if (instcomm_get_sp_rpms_from_info(path.c_str(), 7, &rpms, &n) != 0) {
            INSTMGR_LOG("SPERROR: %s failed to display SP %s rpms \n", __func__, sp);
            // One unreadable pack ends the whole display; the packs before it have been shown
            // already.
            return;
        }
        instmgr_log_internal('I', gl.sync_op, "SP %s contains the following SMU(s):\n", sp);
        for (uint32_t k = 0; k < n; ++k)
            instmgr_log_internal('I', gl.sync_op, "    %d. %s\n", static_cast<int>(k + 1), rpms[k]);
        inst_free_string_list(n, &rpms);
    }
}
