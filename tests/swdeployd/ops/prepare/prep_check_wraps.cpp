/*
 * Each function named __wrap_ takes a library call of the package check, because the linker
 * redirects the call to it, and answers from the shared global script. A test fills the script
 * first, runs the check, then reads from the same object which arguments arrived. Where nothing is
 * scripted the call goes on to its __real_ counterpart, except for the last two functions, which
 * have none.
 */
#include "prep_check_wraps.hpp"

#include "instcomm_rpm_bundle_info.h"
#include "wirec_inst_admin.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace prepwrap
{
Script script;
// Drops unused answers together with the recorded calls. The script is global, so without this a
// mask left over from one test would answer the first call of the next.
void reset()
{
    script = Script{};
}
} // namespace prepwrap

namespace
{
// Keys ignore the directory, so a script entry matches wherever the test's cache lies:
// /tmp/x/a.rpm is looked up as a.rpm. A null path becomes the empty name.
std::string base(const char *path)
{
    return path != nullptr ? std::filesystem::path(path).filename().string() : std::string();
}

// Copies the strings, so the record survives the caller freeing its list. A null entry is kept as
// an empty string to preserve positions.
std::vector<std::string> names(char **list, uint32_t cnt)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < cnt && list != nullptr; ++i)
        out.emplace_back(list[i] != nullptr ? list[i] : "");
    return out;
}
} // namespace

extern "C" {
uint64_t __real_instcomm_get_file_package_type(const char *, uint32_t *, uint32_t *, char **, bundle_info_t **,
                                               char **);
uint64_t __wrap_instcomm_get_file_package_type(const char *path, uint32_t *type, uint32_t *second, char **md5,
                                               bundle_info_t **info, char **err)
{
    auto it = prepwrap::script.kinds.find(base(path));
    if (it == prepwrap::script.kinds.end())
        return __real_instcomm_get_file_package_type(path, type, second, md5, info, err);
    // A scripted answer leaves md5 and err as the caller set them.
    const prepwrap::Kind &k = it->second;
    *type = k.type;
    *second = k.second;
    // The bundle is built with calloc and strdup so that C code can free it, and fields not filled
    // here stay zero.
    if (info != nullptr) {
        auto *b = static_cast<bundle_info_t *>(std::calloc(1, sizeof(bundle_info_t)));
        b->package_type = strdup(k.package_type.c_str());
        b->os = strdup(k.os.c_str());
        b->name = strdup(k.name.c_str());
        b->version = strdup(k.version.c_str());
        b->release = strdup(k.release.c_str());
        b->package_count = static_cast<uint32_t>(k.rpms.size());
        // The extra element keeps the array non-null when no RPMs are scripted, since calloc of
        // zero elements may return null.
        b->packages = static_cast<bundle_pkg_info_t *>(std::calloc(k.rpms.size() + 1, sizeof(bundle_pkg_info_t)));
        for (size_t i = 0; i < k.rpms.size(); ++i)
            b->packages[i].name = strdup(k.rpms[i].c_str());
        *info = b;
    }
    return 0;
}

uint32_t __real_instcomm_get_iso_vm_type(const char *);
uint32_t __wrap_instcomm_get_iso_vm_type(const char *iso)
{
    auto it = prepwrap::script.iso_vm.find(base(iso));
    return it != prepwrap::script.iso_vm.end() ? it->second : __real_instcomm_get_iso_vm_type(iso);
}

uint32_t __real_instcomm_check_reload_type(const char *);
uint32_t __wrap_instcomm_check_reload_type(const char *path)
{
    auto it = prepwrap::script.reload.find(base(path));
    return it != prepwrap::script.reload.end() ? it->second : __real_instcomm_check_reload_type(path);
}

uint64_t __real_instmgr_calculate_restart_type(const char *, char **, uint32_t, uint32_t *);
uint64_t __wrap_instmgr_calculate_restart_type(const char *iso, char **rpms, uint32_t cnt, uint32_t *mask)
{
    // Recorded before the answer is chosen, so calls that reach the real function are seen too.
    prepwrap::script.mask_calls.push_back(names(rpms, cnt));
    if (prepwrap::script.masks.empty())
        return __real_instmgr_calculate_restart_type(iso, rpms, cnt, mask);
    *mask = prepwrap::script.masks.front();
    // Each mask serves one call: with masks {1, 4} the first call gets 1, the second 4, and a
    // third reaches the library.
    prepwrap::script.masks.erase(prepwrap::script.masks.begin());
    return 0;
}

uint64_t __real_instmgr_compat_check(const char *, char **, uint32_t, const wirec_inst_sw_profile_sdr_ext *);
uint64_t __wrap_instmgr_compat_check(const char *iso, char **rpms, uint32_t cnt,
                                     const wirec_inst_sw_profile_sdr_ext *swp)
{
    prepwrap::script.check_calls.push_back(names(rpms, cnt));
    // The optional tells a scripted 0, which is returned, from no script at all.
    if (prepwrap::script.check_rc)
        return *prepwrap::script.check_rc;
    return __real_instmgr_compat_check(iso, rpms, cnt, swp);
}

uint64_t __real_instcomm_pkg_compat_check_iso(const char *, uint32_t, char **, char **, uint32_t *, char **,
                                              const wirec_inst_sw_profile_sdr_ext *);
uint64_t __wrap_instcomm_pkg_compat_check_iso(const char *iso, uint32_t count, char **files, char **origins,
                                              uint32_t *ok, char **text, const wirec_inst_sw_profile_sdr_ext *swp)
{
    prepwrap::script.compat_counts.push_back(count);
    if (!prepwrap::script.compat)
        return __real_instcomm_pkg_compat_check_iso(iso, count, files, origins, ok, text, swp);
    *ok = prepwrap::script.compat->ok;
    *text = prepwrap::script.compat->text != nullptr ? strdup(prepwrap::script.compat->text) : nullptr;
    return prepwrap::script.compat->rc;
}

// The golden-ISO expansion and the service pack's processing have tests of
// their own; here they only answer.
uint64_t __wrap_instmgr_process_giso(const char *iso)
{
    prepwrap::script.giso_calls.emplace_back(iso != nullptr ? iso : "");
    return prepwrap::script.giso_rc;
}
uint64_t __wrap_instmgr_process_sp(const char *sp, const char *)
{
    prepwrap::script.sp_calls.emplace_back(sp != nullptr ? sp : "");
    return prepwrap::script.sp_rc;
}
}
