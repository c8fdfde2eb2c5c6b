// Kernel SMUs, host-ISO SMUs and the service-pack RPM rules.
#include "instcomm_rpm_ksmu.h"

#include "inst_string_list.h"
#include "instcomm_bundle.h"
#include "instcomm_pkgkind.h"
#include "instcomm_rpm_input_file.h"
#include "instcomm_rpm_internal.h"
#include "instcomm_rpm_name_tests.h"
#include "swd/format.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{

// host_iso_type returns this itself when the file is absent, before any attempt to read the
// package.
constexpr uint64_t RC_NOT_IN_REPO = 0x40101278ca10081eULL;
// Compared with the result of instcomm_get_file_package_type, so that a shortage of space gets its
// own advice to the operator instead of the general failure line.
constexpr uint64_t RC_NO_SPACE = 0x40101278ca10081cULL;

// The table is indexed by the type number, so its order must follow 0..5 as
// instcomm_get_kernel_smu_type computes them. The range check turns INST_KERNEL_SMU_UNKNOWN (-1)
// into "unknown" instead of an index before the table.
const char *type_text(int32_t type)
{
    static const char *const TEXTS[] = {"Sysadmin Kernel base", "Sysadmin Kernel libexec ", "Sysadmin Kernel qemu",
                                        "Zorv Kernel base",     "Zorv Kernel libexec",      "Zorv Kernel qemu"};
    return type >= 0 && type < INST_KERNEL_SMU_TYPES ? TEXTS[type] : "unknown";
}

// Gives an empty string when localtime_r cannot convert the time, because text starts out empty
// and is only filled on success. A date with a four-digit year takes 19 characters and the
// terminator, well within the 32 bytes.
std::string local_time(time_t t)
{
    struct tm tm_local;
    char text[32] = "";
    if (localtime_r(&t, &tm_local) != nullptr)
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm_local);
    return text;
}

// Builds a record that owns copies of both strings, so it outlives the caller's package list. The
// result is complete or null: when either copy fails, the other one and the record are released
// here. calloc leaves the pointers null, and free accepts null.
smu_timestamp_t *new_timestamp(const char *name, time_t t)
{
    auto *ts = static_cast<smu_timestamp_t *>(calloc(1, sizeof(smu_timestamp_t)));
    if (ts == nullptr)
        return nullptr;
    ts->name = strdup(name);
    ts->time_text = strdup(local_time(t).c_str());
    if (ts->name == nullptr || ts->time_text == nullptr) {
        free(ts->name);
        free(ts->time_text);
        free(ts);
        return nullptr;
    }
    IRPM_LOG("SMU %s timestamp=%lu, [%s]\n", name, static_cast<unsigned long>(t), ts->time_text);
    return ts;
}

// Accepts a partly filled array: null slots are passed over, and a null array skips the loop. That
// lets the error paths hand over whatever they have built so far.
void free_timestamps(smu_timestamp_t **items, uint32_t count)
{
    for (uint32_t i = 0; items != nullptr && i < count; ++i) {
        if (items[i] != nullptr) {
            free(items[i]->name);
            free(items[i]->time_text);
            free(items[i]);
        }
    }
    free(items);
}

// No separator is added: "/repo/" and "a.rpm" give "/repo/a.rpm", but "/repo" would give
// "/repoa.rpm". A null part counts as empty, so with a null dir the package name is used as the
// path by itself.
std::string package_path(const char *dir, const char *pkg)
{
    return std::string(dir != nullptr ? dir : "") + (pkg != nullptr ? pkg : "");
}

// The operator message is optional: a null buffer or a size of 0 skips it. Longer text is cut to
// size - 1 characters and still terminated.
void put_msg(char *msg, uint32_t size, const char *text)
{
    if (msg != nullptr && size > 0)
        snprintf(msg, size, "%s", text);
}

// Is the package a host-ISO SMU (package type 6)? Fills *is_host_iso.
uint64_t host_iso_type(const char *dir, const char *pkg, char *msg, uint32_t msg_size, bool &is_host_iso)
{
    // The existence test comes first so that a missing package gets its own code and message
    // rather than a failure from the type lookup.
    const std::string path = package_path(dir, pkg);
    if (access(path.c_str(), F_OK) != 0) {
        IRPM_ERR("Error: Package %s does not exist at %s path\n", pkg, dir != nullptr ? dir : "");
        std::string text = swd::format("Error: Package %s does not exist in repository \n", pkg);
        put_msg(msg, msg_size, text.c_str());
        return RC_NOT_IN_REPO;
    }
    uint32_t type = 0, second = 0;
    char *err = nullptr;
    uint64_t rc = instcomm_get_file_package_type(path.c_str(), &type, &second, nullptr, nullptr, &err);
    // The error text is not used, so it is released at once, ahead of the several returns below.
    free(err);
    if (rc == RC_NO_SPACE) {
        IRPM_ERR("Not enough space in boot partition\n");
        swd::log_install_disk_usage();
        put_msg(msg, msg_size,
                "Error as no enough space to proceed with installation.\n1. Please remove unwanted inactive "
                "packages.\n2. Delete old core files on disk1.\n3. Ensure the free space in rootfs is at least "
                "twice the total size of all packages being installed.\n");
        return rc;
    }
    if (rc != 0) {
        IRPM_ERR("Failed to determine type of package %s: %ld\n", path.c_str(), static_cast<long>(rc));
        return rc;
    }
    if (type == INST_PKG_TYPE_UNKNOWN) {
        IRPM_ERR("Error: Unable to determine the package type of %s\n", path.c_str());
        return irpm::RC_FAILED;
    }
    // Reached only when the type is known. On each earlier return is_host_iso keeps the caller's
    // value, so callers set it to false and look at the result code first.
    is_host_iso = type == INST_PKG_TYPE_HOST_ISO_BUNDLE;
    return 0;
}

} // namespace

// Sorts a package by the first matching text anywhere in its name, tested in the order kernel,
// libexec, qemu. A name holding two of them takes the earlier class: "qemu-kernel-1" is KERNEL,
// not QEMU. A name with none of them is a success with class NONE, while a null name is an error
// with the class set to NONE.
extern "C" uint64_t instcomm_get_kernel_pkg_class(const char *name, uint32_t *cls)
{
    if (cls == nullptr)
        return irpm::RC_FAILED;
    *cls = INST_KERNEL_CLASS_NONE;
    if (name == nullptr)
        return irpm::RC_FAILED;
    if (std::strstr(name, "kernel") != nullptr)
        *cls = INST_KERNEL_CLASS_KERNEL;
    else if (std::strstr(name, "libexec") != nullptr)
        *cls = INST_KERNEL_CLASS_LIBEXEC;
    else if (std::strstr(name, "qemu") != nullptr)
        *cls = INST_KERNEL_CLASS_QEMU;
    return 0;
}

// Reads the bundle's member names and OS, then combines the class of the first kernel-related
// member with the OS into a type number. Success does not mean a type was found: a bundle without
// such a member, or with another OS, returns 0 with type -1. build_time is passed straight on to
// the bundle reader, and callers that need no time give null.
extern "C" uint64_t instcomm_get_kernel_smu_type(const char *dir, const char *pkg, int32_t *type, time_t *build_time)
{
    if (pkg == nullptr || type == nullptr) {
        IRPM_ERR("Unexpected NULL pointer found in function %s:%d\n", "instcomm_get_kernel_smu_type", __LINE__);
        return irpm::RC_NULL;
    }
    *type = INST_KERNEL_SMU_UNKNOWN;
    const std::string path = package_path(dir, pkg);
    if (access(path.c_str(), F_OK) != 0) {
        IRPM_ERR("Error: Package %s does not exist at %s path\n", pkg, dir != nullptr ? dir : "");
        return irpm::RC_FAILED;
    }
    uint32_t flag = 0, count = 0;
    char **names = nullptr;
    bundle_info_t *info = nullptr;
    uint64_t rc = instcomm_get_bundle_info_all(path.c_str(), nullptr, &flag, &count, &names, nullptr, nullptr, &info,
                                               build_time, nullptr);
    if (rc != 0) {
        IRPM_ERR("%s: failed to get information for tar file %s\n", "instcomm_get_kernel_smu_type", path.c_str());
        // The lists are released on failure too, since the reader may have filled some of them
        // before it gave up.
        inst_free_string_list(count, &names);
        free_bundle_info(&info);
        return rc;
    }
    int32_t t = INST_KERNEL_SMU_UNKNOWN;
    // Only the first member that has a class decides the type. Members without one are skipped,
    // and the break below ends the search even if the OS is missing or not one of the two known
    // here.
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t cls = INST_KERNEL_CLASS_NONE;
        if (instcomm_get_kernel_pkg_class(names[i], &cls) != 0 || cls == INST_KERNEL_CLASS_NONE)
            continue;
        if (info != nullptr && info->os != nullptr) {
            // Upper-casing in place makes the comparison ignore case, so "Zorv" matches "ZORV".
            // The text belongs to info, which is released after the loop, so changing it affects
            // nobody else.
            for (char *p = info->os; *p != '\0'; ++p)
                *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
            // Classes run from 1 to 3, and this maps them to 0..2 here and to 3..5 for the other
            // OS. LIBEXEC (2), for example, becomes 2 - 1 = 1 or 2 + 2 = 4.
            if (std::strcmp(info->os, "TOLVARAN") == 0)
                t = static_cast<int32_t>(cls) - 1;
            else if (std::strcmp(info->os, "ZORV") == 0)
                t = static_cast<int32_t>(cls) + 2;
        }
        break;
    }
    inst_free_string_list(count, &names);
    free_bundle_info(&info);
    IRPM_LOG("ksmu type : %s\n", type_text(t));
    *type = t;
    return 0;
}

// Releases each entry with its timestamps, then the array, and clears the caller's pointer so that
// a second call does nothing. Null entries are skipped, which lets a half-built array be released
// too. entry_count must be the length the array was allocated with.
extern "C" void free_kernel_smu_info(kernel_smu_info_t ***info, uint32_t entry_count)
{
    if (info == nullptr || *info == nullptr)
        return;
    for (uint32_t t = 0; t < entry_count; ++t) {
        kernel_smu_info_t *e = (*info)[t];
        if (e == nullptr)
            continue;
        free_timestamps(e->items, e->item_count);
        free(e);
    }
    free(*info);
    *info = nullptr;
}

// Works in two passes: the first counts the packages per type, the second reads them again to
// collect names and build times, and runs only if some type occurs twice or more. info and
// entry_count are written only on full success, but verdict may already be 0 when the second pass
// fails.
extern "C" uint64_t instcomm_find_multiple_kernel_smu(const char *dir, uint32_t count, char **pkgs, uint32_t *verdict,
                                                      kernel_smu_info_t ***info, uint32_t *entry_count)
{
    // This return comes before the argument checks and leaves the outputs untouched, so callers
    // must give them starting values.
    if (irpm::new_pkg_fmt())
        return 0;
    if ((pkgs == nullptr && count != 0) || verdict == nullptr || info == nullptr || entry_count == nullptr) {
        IRPM_ERR("Unexpected NULL pointer found in function %s:%d\n", "instcomm_find_multiple_kernel_smu", __LINE__);
        return irpm::RC_NULL;
    }
    uint32_t per_type[INST_KERNEL_SMU_TYPES] = {};
    for (uint32_t i = 0; i < count; ++i) {
        int32_t t = INST_KERNEL_SMU_UNKNOWN;
        uint64_t rc = instcomm_get_kernel_smu_type(dir, pkgs[i], &t, nullptr);
        if (rc != 0) {
            IRPM_ERR("Error finding kernel smu type\n");
            return rc;
        }
        // SMUs of unknown type are left out of the count and can never clash.
        if (t >= 0 && t < INST_KERNEL_SMU_TYPES)
            ++per_type[t];
    }
    auto **list = static_cast<kernel_smu_info_t **>(calloc(INST_KERNEL_SMU_TYPES, sizeof(kernel_smu_info_t *)));
    bool clash = false;
    bool ok = list != nullptr;
    // Each type gets an entry even without a clash, so callers can index by type. Only a clashing
    // type gets an items array, sized by its count from the first pass. When an allocation fails,
    // ok stops the loop and the entries not reached are still null from calloc.
    for (int t = 0; ok && t < INST_KERNEL_SMU_TYPES; ++t) {
        list[t] = static_cast<kernel_smu_info_t *>(calloc(1, sizeof(kernel_smu_info_t)));
        ok = list[t] != nullptr;
        if (ok && per_type[t] > 1) {
            clash = true;
            list[t]->items = static_cast<smu_timestamp_t **>(calloc(per_type[t], sizeof(smu_timestamp_t *)));
            ok = list[t]->items != nullptr;
        }
    }
    if (!ok) {
        free_kernel_smu_info(&list, INST_KERNEL_SMU_TYPES);
        return irpm::RC_NOMEM;
    }
    if (clash) {
        *verdict = 0;
        time_t latest[INST_KERNEL_SMU_TYPES] = {};
        for (uint32_t i = 0; i < count; ++i) {
            int32_t t = INST_KERNEL_SMU_UNKNOWN;
            time_t built = 0;
            uint64_t rc = instcomm_get_kernel_smu_type(dir, pkgs[i], &t, &built);
            if (rc != 0) {
                IRPM_ERR("Error finding kernel smu type\n");
                free_kernel_smu_info(&list, INST_KERNEL_SMU_TYPES);
                return rc;
            }
            // A null items array marks a type without a clash. The bound against per_type keeps
            // the write inside the array even if the second reading of the files gives a different
            // type than the first.
            if (t < 0 || t >= INST_KERNEL_SMU_TYPES || list[t]->items == nullptr || list[t]->item_count >= per_type[t])
                continue;
            kernel_smu_info_t &e = *list[t];
            smu_timestamp_t *ts = new_timestamp(pkgs[i], built);
            if (ts == nullptr) {
                free_kernel_smu_info(&list, INST_KERNEL_SMU_TYPES);
                return irpm::RC_NOMEM;
            }
            e.items[e.item_count] = ts;
            // The strict comparison keeps the earlier package on equal times. Build times 100,
            // 250, 250 give newest = 1. If no time is above 0, newest stays 0 from calloc.
            if (built > latest[t]) {
                latest[t] = built;
                e.newest = e.item_count;
            }
            ++e.item_count;
        }
    }
    *info = list;
    *entry_count = INST_KERNEL_SMU_TYPES;
    return 0;
}

// Counts the host-ISO SMUs first and reads the packages again for their build times only when
// there are two or more. The outputs are reset at the start and filled at the very end, so after a
// failure the caller has no list to free. verdict is only ever written as 0, and must hold the
// wanted value beforehand.
extern "C" uint64_t instcomm_find_multiple_host_iso_smu(const char *dir, int32_t count, char **pkgs, uint32_t *verdict,
                                                        char *msg, uint32_t msg_size, smu_timestamp_t ***list,
                                                        uint32_t *list_count, int32_t *newest)
{
    if (list == nullptr || list_count == nullptr || newest == nullptr || verdict == nullptr) {
        IRPM_ERR("Unexpected NULL pointer found in function %s:%d\n", "instcomm_find_multiple_host_iso_smu", __LINE__);
        return irpm::RC_NULL;
    }
    *list = nullptr;
    *list_count = 0;
    *newest = -1;
    if (count < 1 || pkgs == nullptr) {
        IRPM_LOG("host_iso_smu_count : %d\n", 0);
        return 0;
    }
    uint32_t host_isos = 0;
    for (int32_t i = 0; i < count; ++i) {
        bool is_host_iso = false;
        uint64_t rc = host_iso_type(dir, pkgs[i], msg, msg_size, is_host_iso);
        if (rc != 0)
            return rc;
        host_isos += is_host_iso ? 1 : 0;
    }
    IRPM_LOG("host_iso_smu_count : %d\n", static_cast<int>(host_isos));
    // With none or one there is no clash: the call succeeds with a null list, a count of 0 and
    // newest -1, even if one host-ISO SMU was seen.
    if (host_isos <= 1)
        return 0;
    IRPM_ERR("Error: Contains more than one host.iso SMUs\n");
    *verdict = 0;
    auto **items = static_cast<smu_timestamp_t **>(calloc(host_isos, sizeof(smu_timestamp_t *)));
    if (items == nullptr)
        return irpm::RC_NOMEM;
    uint32_t n = 0;
    int32_t best = -1;
    time_t latest = 0;
    // The array has room for the number counted in the first pass, and n < host_isos keeps this
    // pass within it.
    for (int32_t i = 0; i < count && n < host_isos; ++i) {
        bool is_host_iso = false;
        uint64_t rc = host_iso_type(dir, pkgs[i], msg, msg_size, is_host_iso);
        if (rc != 0) {
            free_timestamps(items, n);
            return rc;
        }
        if (!is_host_iso)
            continue;
        const std::string path = package_path(dir, pkgs[i]);
        uint32_t flag = 0;
        bundle_info_t *info = nullptr;
        time_t built = 0;
        rc = instcomm_get_bundle_info_all(path.c_str(), nullptr, &flag, nullptr, nullptr, nullptr, nullptr, &info,
                                          &built, nullptr);
        // Only the build time is wanted, so info is released before rc is tested, which covers
        // success and failure alike.
        free_bundle_info(&info);
        if (rc != 0) {
            IRPM_ERR("%s: failed to get information for tar file %s\n", "instcomm_find_multiple_host_iso_smu",
                     path.c_str());
            free_timestamps(items, n);
            return rc;
        }
        items[n] = new_timestamp(pkgs[i], built);
        if (items[n] == nullptr) {
            free_timestamps(items, n);
            return irpm::RC_NOMEM;
        }
        // best indexes the collected list, not pkgs. With pkgs {other, A, B} and B built last, B
        // is item 1 and best = 1. It stays -1 when no build time is above 0.
        if (built > latest) {
            latest = built;
            best = static_cast<int32_t>(n);
        }
        ++n;
    }
    *list = items;
    *list_count = n;
    *newest = best;
    return 0;
}

// Accepts a bundle only if each named member has "thirdparty" in its name. The answer goes to
// *valid, so a refused SMU still returns 0, and callers must look at both.
extern "C" uint64_t instcomm_validate_kernel_smu(const char *path, uint32_t *valid)
{
    if (path == nullptr || valid == nullptr) {
        IRPM_ERR("Unexpected NULL pointer found in function %s:%d\n", "instcomm_validate_kernel_smu", __LINE__);
        return irpm::RC_NULL;
    }
    if (access(path, F_OK) != 0) {
        IRPM_ERR("%s: Error! file %s doesn't exist\n", "instcomm_validate_kernel_smu", path);
        return 22;
    }
    uint32_t flag = 0, count = 0;
    char **names = nullptr;
    bundle_info_t *info = nullptr;
    uint64_t rc =
        instcomm_get_bundle_info_all(path, nullptr, &flag, &count, &names, nullptr, nullptr, &info, nullptr, nullptr);
    free_bundle_info(&info);
    if (rc != 0) {
        IRPM_ERR("Error: failed to get information for file %s\n", path);
        inst_free_string_list(count, &names);
        return rc;
    }
    // An empty bundle leaves *valid as the caller set it, so it needs a starting value.
    if (count > 0)
        *valid = 1;
    for (uint32_t i = 0; i < count; ++i) {
        if (names[i] != nullptr && std::strstr(names[i], "thirdparty") == nullptr) {
            IRPM_ERR("Error: Found a non-thirdparty rpm  in the kernel SMU %s", names[i]);
            *valid = 0;
            break;
        }
    }
    inst_free_string_list(count, &names);
    return 0;
}

// Looks for rpm as a part of the names listed in the service pack, so "abc-1.0" is found in
// "abc-1.0.x86_64.rpm". The match does not work the other way round: a full file name is not found
// in a shorter listed name. is_sp_rpm is 0 on errors as well, once its own pointer has been
// checked.
extern "C" uint64_t instcomm_is_sp_rpm(const wirec_sp_detail *sp, const char *rpm, uint32_t *is_sp_rpm)
{
    if (is_sp_rpm == nullptr) {
        IRPM_LOG_NULL_ARG();
        return irpm::RC_NULL;
    }
    *is_sp_rpm = 0;
    if (sp == nullptr || rpm == nullptr) {
        IRPM_LOG_NULL_ARG();
        return irpm::RC_NULL;
    }
    for (uint32_t i = 0; sp->rpm_names != nullptr && i < sp->rpm_cnt; ++i) {
        if (sp->rpm_names[i] != nullptr && std::strstr(sp->rpm_names[i], rpm) != nullptr) {
            *is_sp_rpm = 1;
            break;
        }
    }
    return 0;
}

// The answer starts as 1 and is only lowered when a name in no_base contains rpm. It stays 1 on
// the null-argument errors below, so the return code has to be checked first. no_base must not be
// null even when no_base_count is 0.
extern "C" uint64_t instcomm_is_sp_rpm_valid_to_be_installed(const wirec_sp_detail *sp, const char *rpm, char **no_base,
                                                             uint32_t no_base_count, uint32_t *valid)
{
    if (valid == nullptr) {
        IRPM_LOG_NULL_ARG();
        return irpm::RC_NULL;
    }
    *valid = 1;
    if (sp == nullptr || rpm == nullptr || no_base == nullptr) {
        IRPM_LOG_NULL_ARG();
        return irpm::RC_NULL;
    }
    // Packages recognised here are accepted without looking at no_base.
    if (instcomm_is_tp_pkg(rpm))
        return 0;
    // Host OS packages also skip the base check, so being listed in no_base does not exclude them.
    if (!instcomm_is_hostos_pkg(rpm)) {
        for (uint32_t i = 0; i < no_base_count; ++i) {
            if (no_base[i] != nullptr && std::strstr(no_base[i], rpm) != nullptr) {
                IRPM_LOG("SPINFO: Skipping smu not having base rpm : %s\n", rpm);
                *valid = 0;
                break;
            }
        }
    }
    return 0;
}
