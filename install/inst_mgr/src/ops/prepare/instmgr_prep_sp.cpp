// The service pack of a prepare: its SMUs whose base package will not be
// there are taken out of the Zorv group, and a service-pack detail of the
// plane's reply becomes the operation's service-pack list.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_gl.h"
#include "core/instmgr_log.h"
#include "ops/prepare/instmgr_prep_groups.h"
#include "ops/prepare/instmgr_prepare.h"
#include "plane/instmgr_replies.h"

#include "generic/instmgr_sp_lists.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_rpm_sp.h"
#include "instcomm_sp.h"
#include "swd/format.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{
constexpr uint64_t k_sp_failed = INSTCOMM_RC_FAILED;
constexpr uint64_t k_null_arg = INSTMGR_RC_NULL;
constexpr uint64_t k_missing = INSTMGR_RC_NO_FILE;
constexpr size_t k_iso_name_max = 127;
constexpr const char *k_sp_debug_marker = "/tmp/enable_sp_debugs";

struct Installed {
    installed_rpm_t *items = nullptr;
    uint32_t count = 0;
    ~Installed() { instcomm_rpm_pkg_list_delete(&items, count); }
};

using instmgr_prep::is_zorv_group;
using instmgr_prep::Names;
} // namespace

extern "C" const char *instmgr_vm_type_name(uint32_t type)
{
    static const char *const k_names[] = {"Host", "Admin", "Zorv", "LC Zorv", "Service VM", "Zel"};
    return type >= 1 && type <= 6 ? k_names[type - 1] : "unknown";
}

extern "C" uint64_t instmgr_process_sp(const char *sp_name, const char *dir)
{
    if (gl.pkg_fmt_info.is_new_pkg_fmt == 0) {
        instmgr_log_internal('I', gl.sync_op, "ERROR: SP is not supported for this platform\n");
        return k_sp_failed;
    }
    instmgr_fsm_operation *op = gl.fctx;
    if (sp_name == nullptr || dir == nullptr || op == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d (%ld)", __func__, __LINE__,
                    static_cast<long>(k_null_arg));
        return k_null_arg;
    }
    const std::string path = swd::format("%s/%s", swd::root_path(dir).c_str(), sp_name);
    if (::access(path.c_str(), F_OK) != 0) {
        INSTMGR_LOG("ERROR: SP file %s doesn't exist\n", path.c_str());
        return k_missing;
    }
    // The host and administration-plane lists are read for their failure
    // only: a service pack whose description cannot be read is refused.
    Names planes[3];
    uint64_t read_rc = 0;
    for (uint32_t vm = 1; vm <= 3 && read_rc == 0; ++vm)
        if ((read_rc =
                 instcomm_get_sp_rpms_from_info(path.c_str(), vm, &planes[vm - 1].items, &planes[vm - 1].count)) != 0)
            INSTMGR_LOG("ERROR: failed to process SP rpms for %s\n", instmgr_vm_type_name(vm));

    // The image the check looks into instead of the installed packages: a
    // mini ISO when one is named (the last one), else the golden ISO.
    instmgr_fsm_prep_op &p = op->fsm_prep_op;
    std::string mini, golden;
    for (uint32_t i = 0; i < p.prep_pkg_cnt; ++i) {
        const char *n = p.prep_pkgs[i];
        if (n == nullptr)
            continue;
        if (std::strstr(n, "-golden") != nullptr) {
            INSTMGR_LOG("INFO: Golden ISO in input %s\n", n);
            golden = n;
            break;
        }
        if (std::strstr(n, "-mini") != nullptr) {
            if (std::strlen(n) > k_iso_name_max) {
                INSTMGR_LOG("SPERROR: %s Failed to copy mini name\n", __func__);
                return k_sp_failed;
            }
            mini = n;
        }
    }
    if (read_rc != 0)
        return read_rc;
    const std::string iso = !mini.empty() ? mini : golden;

    Installed installed;
    if (iso.empty())
        if (uint64_t rc = instcomm_wrap_get_installed_rpms(&installed.items, &installed.count); rc != 0)
            return rc;

    Names &zorv = planes[2];
    instmgr_prep_pkg_grp *zgrp = instmgr_prep::first_zorv_group(p);
    // Without a Zorv group the check still runs (and shows what it would
    // skip) against no prepared package; nothing is removed then.
    char *no_pkgs[1] = {nullptr};
    Names incompat;
    const std::string cache = swd::root_path(INSTMGR_SP_CACHE);
    if (uint64_t rc = instcomm_find_incompat_zorv_sp_rpms(
            zorv.items, zorv.count, &incompat.items, &incompat.count, installed.items, installed.count,
            zgrp != nullptr && zgrp->grp_pkgs != nullptr ? zgrp->grp_pkgs : no_pkgs,
            zgrp != nullptr ? zgrp->pkg_cnt : 0, cache.c_str(), iso.empty() ? nullptr : iso.c_str());
        rc != 0) {
        INSTMGR_LOG("SPERROR: %s Failed to find incompat rpms\n", __func__);
        return rc;
    }
    if (incompat.count > 0) {
        instmgr_log_internal('I', gl.sync_op,
                             "Following smu(s) from SP will be skipped as its base package is not active\n");
        for (uint32_t i = 0; i < incompat.count; ++i)
            instmgr_log_internal('I', gl.sync_op, "    %d. %s\n", static_cast<int>(i + 1), incompat.items[i]);
    }
    if (zorv.count > 0 && incompat.count > 0)
        for (uint32_t g = 0; p.pkg_grp_list != nullptr && g < p.pkg_grp_cnt; ++g) {
            instmgr_prep_pkg_grp &grp = p.pkg_grp_list[g];
            if (!is_zorv_group(grp))
                continue;
            if (uint64_t rc = instcomm_remove_from_list(&grp.grp_pkgs, &grp.pkg_cnt, incompat.items, incompat.count);
                rc != 0) {
                INSTMGR_LOG("SPERROR: %s Failed to remove incompatible sp zorv rpms to pkg_grp_list\n", __func__);
                return rc;
            }
        }
    return 0;
}

extern "C" void instmgr_convert_sp_det_to_serv_pack(inst_sp_list **out, const wirec_sp_detail *detail, uint32_t count)
{
    const bool debug = inst_marker_exists(k_sp_debug_marker) != 0;
    if (debug)
        INSTMGR_LOG("SPDEBUG: %s SP Count fetched  %d\n", __func__, static_cast<int>(count));
    if (count == 0 || out == nullptr || detail == nullptr)
        return;
    auto *list = static_cast<inst_sp_list *>(std::calloc(1, sizeof(inst_sp_list)));
    auto *details = static_cast<wirec_sp_detail *>(std::calloc(count, sizeof(wirec_sp_detail)));
    if (list == nullptr || details == nullptr) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", __func__, __LINE__);
        std::free(list);
        std::free(details);
        return;
    }
    // Only the first record is copied (every caller hands one); the others
    // stay empty records that the list's release passes over.
    if (wirec_sp_detail_duplicate(&details[0], detail, wirec_plain_alloc, nullptr) != 0 && debug)
        INSTMGR_LOG("SPDEBUG: Failed to duplicate %s\n", detail->sp_name != nullptr ? detail->sp_name : "");
    list->sp_details = details;
    list->sp_cnt = count;
    list->present = INST_SP_LIST_DETAILS_PRESENT;
    *out = list;
    instmgr_show_serv_pack(list, __func__);
}
