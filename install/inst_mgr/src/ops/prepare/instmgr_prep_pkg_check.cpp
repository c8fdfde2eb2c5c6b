// PREP_PKG_CHECK, first half: the package rules of a prepare over the files
// the download left in the package cache. Golden ISO, service packs,
// old-format packages and TP base packages first, then every file of every
// group classified into the prepare input (packages with their VM types, the
// base ISO, the host ISO SMU), kernel SMUs, and the cross-VM decision.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_gl.h"
#include "core/instmgr_log.h"
#include "generic/instmgr_fsm_generic.h"
#include "ops/prepare/instmgr_prep_check.h"
#include "ops/prepare/instmgr_prepare.h"

#include "inst_runcmd.h"
#include "inst_string_list.h"
#include "instcomm_arch.h"
#include "instcomm_peer.h"
#include "instcomm_pkgkind.h"
#include "instcomm_rpm_input_file.h"
#include "instcomm_rpm_iso_info.h"
#include "instcomm_rpm_ksmu.h"
#include "instcomm_sp.h"
#include "swd/format.hpp"
#include "swd/rpm_label.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// Results of the daemon (INSTMGR_RC_*) and of the instcomm library (INSTCOMM_RC_*) travel up
// through the same uint64_t returns, where 0 alone means success, so a library code can reach
// end_check unchanged.
constexpr uint64_t k_failed = INSTMGR_RC_FAILED;
constexpr uint64_t k_refused = INSTMGR_RC_SYNTAX;
constexpr uint64_t k_lib_failed = INSTCOMM_RC_FAILED;
constexpr uint64_t k_boot_space = INSTCOMM_RC_LOW_SPACE;
constexpr uint64_t k_no_such_pkg = INSTCOMM_RC_NO_SUCH_PKG;
// Restart types steer the rules as well as being changed by them: 5 turns off the golden ISO,
// old-format and base package rules and refuses service packs, while 3 becomes 4 once an ISO is
// accepted.
constexpr uint32_t k_rt_reboot = 3;
constexpr uint32_t k_rt_reload_upgrade = 4;
constexpr uint32_t k_rt_issu = 5;
constexpr uint32_t k_sp_vm_zorv = 7;
const char *const k_fn = "instmgr_fsm_prep_pkg_check";

// The text is passed as an argument of "%s", so a percent sign in it is printed and not read as a
// format.
void show(const char *text)
{
    instmgr_log_internal('I', gl.sync_op, "%s", text);
}

// The index is the second value of the file-type query. The bound keeps the lookup inside the six
// entries: 3 gives "zorv", 6 gives "unknown".
const char *iso_type_name(uint32_t t)
{
    static const char *const names[] = {"unknown", "bundle", "sysadmin", "zorv", "host", "zel"};
    return t < 6 ? names[t] : "unknown";
}

// The index is the position in the array that instcomm_find_multiple_kernel_smu fills, so the
// order here must match that array: 0 to 2 are the sysadmin classes, 3 to 5 the Zorv ones.
const char *kernel_class_name(uint32_t i)
{
    static const char *const names[] = {"Sysadmin Kernel base", "Sysadmin Kernel libexec ", "Sysadmin Kernel qemu",
                                        "Zorv Kernel base",     "Zorv Kernel libexec",      "Zorv Kernel qemu"};
    return i < 6 ? names[i] : "unknown";
}

// Appends one value at index cnt and leaves raising the count to the caller. A null list works for
// the first append, since realloc then allocates. On failure the old array stays valid and still
// belongs to the caller, because the result is held in grown until it is tested.
bool push_u32(uint32_t *&list, uint32_t cnt, uint32_t v)
{
    auto *grown = static_cast<uint32_t *>(std::realloc(list, sizeof(uint32_t) * (cnt + 1)));
    if (grown == nullptr)
        return false;
    list = grown;
    list[cnt] = v;
    return true;
}

// What the file-type query gives for one cache file; released with it.
struct FileKind {
    uint32_t type = 0;
    // For an ISO this is the ISO type that iso_file works with.
    uint32_t second = 0;
    bundle_info_t *info = nullptr;
    FileKind() = default;
    // The destructor frees info, so a copy would free the same block twice.
    FileKind(const FileKind &) = delete;
    FileKind &operator=(const FileKind &) = delete;
    ~FileKind() { free_bundle_info(&info); }
    // The checksum and the error text are of no use here and are released whether the query
    // succeeds or not. info stays with the object until it is destroyed, which is why the callers
    // make a fresh FileKind for each file.
    uint64_t query(const std::string &path)
    {
        char *md5 = nullptr, *err = nullptr;
        uint64_t rc = instcomm_get_file_package_type(path.c_str(), &type, &second, &md5, &info, &err);
        std::free(md5);
        std::free(err);
        return rc;
    }
    std::string os() const { return info != nullptr && info->os != nullptr ? info->os : ""; }
    // The package names its VM type: rpm answers "(none)" for a tag the
    // package lacks.
    bool names_vm() const
    {
        const std::string t = os();
        return !t.empty() && t != "(none)";
    }
    // The conversion gets a local copy of the text, so whatever it does to the buffer leaves
    // info->os as it was.
    uint32_t vm() const
    {
        std::string text = os();
        return instcomm_get_vm_type_from_os_type(text.data());
    }
};

// Holds the state that the rules of one check pass to each other. run() calls them in a fixed
// order: golden_iso sets the two ISO flags that switch later rules off, groups() sends each file
// through group and examine to iso_file, plain_pkg or host_iso_smu, and kernel_smus and cross_vm
// judge what those collected. The operation and the Check are held by pointer and reference, so
// both must outlive the object and see each change at once.
class Rules
{
  public:
    // File names are appended to cache_ directly, as in cache_ + name, so the path must already
    // end in its separator.
    Rules(instmgr_fsm_operation *op, prepchk::Check &c)
        : op_(op), p_(op->fsm_prep_op), c_(c), cache_(prepchk::cache_path(""))
    {
    }
    uint64_t run();

  private:
    uint64_t golden_iso();
    uint64_t service_packs();
    uint64_t old_format_pkgs();
    uint64_t base_pkgs();
    uint64_t groups();
    uint64_t group(const instmgr_prep_pkg_grp &g);
    uint64_t examine(const instmgr_prep_pkg_grp &g, const char *name);
    uint64_t iso_file(const std::string &path, const char *name, uint32_t iso_type);
    uint64_t plain_pkg(const char *name, const FileKind &k);
    uint64_t host_iso_smu(const instmgr_prep_pkg_grp &g, const char *name);
    uint64_t kernel_smus();
    uint64_t cross_vm();
    bool new_fmt() const { return gl.pkg_fmt_info.is_new_pkg_fmt != 0; }
    // Calls f(name) for every file name of every group until it gives a
    // result other than 0, which is returned.
    template <class F> uint64_t each_name(F f) const
    {
        for (uint32_t g = 0; g < p_.pkg_grp_cnt; ++g) {
            const instmgr_prep_pkg_grp &grp = p_.pkg_grp_list[g];
            // A group with a count but no array is treated as empty, and null names are passed
            // over, so f can rely on a real pointer.
            for (uint32_t i = 0; i < grp.pkg_cnt && grp.grp_pkgs != nullptr; ++i)
                if (grp.grp_pkgs[i] != nullptr)
                    if (uint64_t rc = f(grp.grp_pkgs[i]); rc != 0)
                        return rc;
        }
        return 0;
    }
    bool any_name() const
    {
        // The first name found ends the walk with 1. Groups that hold only null names give 0 and
        // so count as having none.
        return each_name([](const char *) -> uint64_t { return 1; }) != 0;
    }

    instmgr_fsm_operation *op_;
    instmgr_fsm_prep_op &p_;
    prepchk::Check &c_;
    std::string cache_;
    // Set for a supported bundle ISO or an ostrela ISO; it turns off the refusal of old-format
    // packages.
    bool iso_given_ = false;
    // Set only after a bundle ISO was expanded successfully; it turns off the base package rule.
    bool bundle_iso_ = false;
    uint32_t vm_type_ = 0;
    // Name of the first ISO whose VM type is not 3. iso_file only notes it, and cross_vm refuses
    // it after all files have been seen.
    std::string other_plane_iso_;
};

// Runs the rules in order and stops at the first result other than 0. The order matters:
// golden_iso sets the flags tested before old_format_pkgs and base_pkgs, and groups() must have
// filled the package list and the counters before kernel_smus and cross_vm read them.
uint64_t Rules::run()
{
    if (p_.pkg_grp_cnt == 0 || p_.pkg_grp_list == nullptr) {
        INSTMGR_LOG("ERROR: prep pkg list is empty\n");
        show("ERROR!! failed, prepare pkg list is empty");
        return k_failed;
    }
    // The lists of the prepare input start empty.
    inst_free_string_list(p_.rpm_cnt, &p_.rpms);
    // vmtypes runs parallel to rpms under the one count rpm_cnt, so both are dropped together. The
    // count is cleared last because freeing the strings needs the old value.
    std::free(p_.vmtypes);
    p_.vmtypes = nullptr;
    p_.rpm_cnt = 0;
    // The old count is needed to free the groups, so it is set to 0 only afterwards.
    instmgr_free_pkg_groups(&op_->fsm_swc_input.swc_pkg_list,
                            static_cast<int32_t>(op_->fsm_swc_input.swc_pkg_list_cnt));
    op_->fsm_swc_input.swc_pkg_list_cnt = 0;
    uint64_t rc = 0;
    if (new_fmt() && p_.restart_type != k_rt_issu && (rc = golden_iso()) != 0)
        return rc;
    // The count is read after golden_iso, since service packs may come from the golden ISO as well
    // as from the command line.
    if (op_->fsm_input.sp_name_cnt != 0) {
        // With sp_all_active set, rc is 0 and the check ends here as a success; the entry function
        // then skips prepare_input.
        if ((rc = service_packs()) != 0 || c_.sp_all_active)
            return rc;
    }
    if (!iso_given_ && new_fmt() && p_.restart_type != k_rt_issu && (rc = old_format_pkgs()) != 0)
        return rc;
    if (!bundle_iso_ && new_fmt() && p_.restart_type != k_rt_issu && (rc = base_pkgs()) != 0)
        return rc;
    if ((rc = groups()) != 0)
        return rc;
    // Only the old format has this check. It works on the rpms list, so it has to follow groups().
    if (!new_fmt() && (rc = kernel_smus()) != 0)
        return rc;
    return cross_vm();
}

// Rule 4: the first mini, full or golden ISO goes to the golden-ISO
// expansion; any ISO of the system's own marks the prepare as given one.
uint64_t Rules::golden_iso()
{
    // each_name stops on a value other than 0, so 1 serves as the signal that the walk ended on
    // purpose; it is turned back into 0 at the end.
    constexpr uint64_t k_done = 1;
    uint64_t rc = each_name([this](const char *name) -> uint64_t {
        // An ISO that is no bundle sets iso_given_ and lets the search go on, so a bundle ISO
        // further down the list is still found.
        const bool bundle = instcomm_is_supported_bundle_iso(name) != 0;
        if (bundle || instcomm_is_ostrela_iso(name, nullptr) != 0)
            iso_given_ = true;
        if (!bundle)
            return 0;
        if (uint64_t rc = instmgr_process_giso(name); rc != 0) {
            INSTMGR_LOG("ERROR: failed to process GISO\n");
            return rc;
        }
        bundle_iso_ = true;
        // Ending the walk right after the expansion means that no second bundle ISO is expanded
        // here, and that the loop does not go on over groups the expansion may have touched.
        return k_done;
    });
    return rc == k_done ? 0 : rc;
}

// Rule 5: one service pack at most, never with ISSU.
uint64_t Rules::service_packs()
{
    // ISSU is refused first, then more than one service pack. Only a single one gets as far as
    // instmgr_process_sp and the filling of sp_detail.
    const uint32_t cnt = op_->fsm_input.sp_name_cnt;
    char **names = op_->fsm_input.sp_names;
    if (p_.restart_type == k_rt_issu) {
        show("WARNING: ISSU with Service Pack(SP) is not supported\n");
        show("Please remove SP from input list and retry operation\n");
        return k_lib_failed;
    }
    // The listing goes to the log, whatever its length.
    inst_runcmd_outbuff(nullptr, 0, "ls -al %s", cache_.c_str());
    if (cnt > 1) {
        INSTMGR_LOG("SPERROR: %d SP's are specified on CLI and/or Golden ISO\n", static_cast<int>(cnt));
        show("Only 1 SP can be specified for this operation.\n");
        show("   Please pick one of the following:\n");
        for (uint32_t i = 0; i < cnt; ++i)
            instmgr_log_internal('I', gl.sync_op, "  %d: %s\n", static_cast<int>(i + 1),
                                 names != nullptr && names[i] != nullptr ? names[i] : "");
        return k_lib_failed;
    }
    const char *sp = names != nullptr && names[0] != nullptr ? names[0] : "";
    INSTMGR_LOG("SPINFO: Processing SP %s\n", sp);
    if (uint64_t rc = instmgr_process_sp(sp, cache_.c_str()); rc != 0)
        return rc;
    // Details already attached to the operation are kept; the list is built only when there is
    // none.
    if (op_->sp_detail == nullptr) {
        uint64_t rc = instcomm_fill_splist(names, cache_.c_str(), static_cast<int>(cnt), &op_->sp_detail, k_sp_vm_zorv);
        if (rc != 0) {
            INSTMGR_LOG("SPERROR: %s Failed to fill splist\n", k_fn);
            return rc;
        }
    }
    // Tested after instmgr_process_sp has run, on the groups as they are then. Having no name left
    // is no error: the flag tells run() and the entry function that there is nothing more to
    // prepare.
    if (!any_name()) {
        INSTMGR_LOG("INFO: There are no packages left to activate\n");
        c_.sp_all_active = true;
    }
    return 0;
}

// Rule 6: without an ISO the new format takes RPMs and service packs only.
uint64_t Rules::old_format_pkgs()
{
    return each_name([this](const char *name) -> uint64_t {
        INSTMGR_LOG("INFO: Retrieve the package type for %s\n", name);
        // Declared inside the lambda so that the package info of each file is released before the
        // next one is queried.
        FileKind k;
        if (uint64_t rc = k.query(cache_ + name); rc != 0) {
            instmgr_log_internal('I', gl.sync_op, "ERROR: failed to determine package type for file '%s'\n", name);
            return rc;
        }
        // The walk stops at the first file of another type, so only that one is named to the user.
        if (k.type == INST_PKG_TYPE_RPM || k.type == INST_PKG_TYPE_SP)
            return 0;
        instmgr_log_internal('I', gl.sync_op,
                             "ERROR: Input prepare list has old format package %s without any iso in the input "
                             "prepare list.\n",
                             name);
        return k_refused;
    });
}

// Rule 7: a TP SMU needs its base package among the group's names.
uint64_t Rules::base_pkgs()
{
    // The walk goes on after a failure so that the user sees the packages of all groups in one
    // run, and first keeps the code of the earliest failing group. If group 0 reports two packages
    // with rc 0, first becomes k_failed, and a library error from group 1 does not replace it.
    uint64_t first = 0;
    bool header = false;
    for (uint32_t g = 0; g < p_.pkg_grp_cnt; ++g) {
        const instmgr_prep_pkg_grp &grp = p_.pkg_grp_list[g];
        if (grp.pkg_cnt == 0 || grp.grp_pkgs == nullptr)
            continue;
        char **nobase = nullptr;
        uint32_t n = 0;
        uint64_t rc = instcomm_find_tp_smu_nobase(grp.grp_pkgs, static_cast<int>(grp.pkg_cnt), &nobase, &n);
        if (rc != 0 || n != 0) {
            // The heading is shown to the user once, however many groups fail, while the log gets
            // it for each failing group.
            if (!header)
                show("Following package(s) do not have base package:\n");
            header = true;
            INSTMGR_LOG("Error: Following package(s) do not have base package:\n");
            for (uint32_t i = 0; i < n && nobase != nullptr; ++i) {
                const char *name = nobase[i] != nullptr ? nobase[i] : "";
                INSTMGR_LOG("    %s does not have base package\n", name);
                instmgr_log_internal('I', gl.sync_op, "    %s\n", name);
            }
            if (first == 0)
                first = rc != 0 ? rc : k_failed;
        }
        // The returned names belong to this function and are freed for each group, also when
        // nothing was reported.
        inst_free_string_list(n, &nobase);
    }
    return first;
}

// Rule 8: every file of every group into the prepare input.
uint64_t Rules::groups()
{
    for (uint32_t g = 0; g < p_.pkg_grp_cnt; ++g) {
        const instmgr_prep_pkg_grp &grp = p_.pkg_grp_list[g];
        // group() indexes grp_pkgs without a test of its own and relies on this one. Empty groups
        // are passed over without an error.
        if (grp.pkg_cnt == 0 || grp.grp_pkgs == nullptr)
            continue;
        if (uint64_t rc = group(grp); rc != 0)
            return rc;
    }
    return 0;
}

// In the old format the names are examined as they stand. In the new format the library first
// sorts the files of the group into those that fit the architectures of its VM type and those to
// skip, and only the fitting ones are examined.
uint64_t Rules::group(const instmgr_prep_pkg_grp &g)
{
    INSTMGR_LOG("%s:FSM_PREP_OP.pkg_grp_list[i].pkg_cnt = %d\n", k_fn, static_cast<int>(g.pkg_cnt));
    if (!new_fmt()) {
        for (uint32_t i = 0; i < g.pkg_cnt; ++i)
            if (uint64_t rc = examine(g, g.grp_pkgs[i]); rc != 0)
                return rc;
        return 0;
    }
    const char *repo = g.repo_path != nullptr ? g.repo_path : "";
    // The first match decides: a path that holds both "/zorv/" and "/host/" gives 3. The same
    // numbers are used for the VM types of packages and ISOs further down.
    if (std::strstr(repo, "/zorv/") != nullptr)
        vm_type_ = 3;
    else if (std::strstr(repo, "/tolvaran/") != nullptr)
        vm_type_ = 2;
    else if (std::strstr(repo, "/host/") != nullptr)
        vm_type_ = 1;
    else
        INSTMGR_LOG("%s:Unknown vm_type = %d\n", k_fn, static_cast<int>(vm_type_));
    c_.archs = instcomm_get_arch_list(vm_type_, &gl.arch_info, &c_.arch_cnt);
    // Room for one file per package and architecture: 3 packages and 2 architectures give 6 slots.
    const uint32_t room = static_cast<uint32_t>(c_.arch_cnt) * g.pkg_cnt;
    // The extra element keeps the vectors from being empty when room is 0. The library is told
    // only of room slots, so the last one stays null.
    std::vector<char *> found_names(room + 1, nullptr), skipped_names(room + 1, nullptr);
    inst_name_slots_t found{found_names.data(), room}, skipped{skipped_names.data(), room};
    uint32_t found_cnt = 0, skipped_cnt = 0;
    // The same arrays and counters go into each call, so that the results for all packages of the
    // group gather in them.
    for (uint32_t i = 0; i < g.pkg_cnt; ++i)
        if (g.grp_pkgs[i] != nullptr)
            instcomm_list_operable_files(cache_.c_str(), g.grp_pkgs[i], &found, &found_cnt, &skipped, &skipped_cnt, 1,
                                         c_.archs, c_.arch_cnt);
    // Skipped packages are reported to the user but do not fail the prepare.
    if (skipped_cnt != 0) {
        show("Following packages are skipped from activation as they are not applicable to the current image.\n");
        for (uint32_t i = 0; i < skipped_cnt; ++i)
            instmgr_log_internal('I', gl.sync_op, "\t%s\n", skipped_names[i] != nullptr ? skipped_names[i] : "");
    }
    INSTMGR_LOG("%s: prepare_files_cnt = %d\n", k_fn, static_cast<int>(found_cnt));
    uint64_t rc = 0;
    // The first failure ends the loop but does not return, because the names gathered above still
    // have to be freed.
    for (uint32_t i = 0; i < found_cnt && rc == 0; ++i)
        rc = examine(g, found_names[i]);
    // Runs over the whole vector and not just found_cnt entries; freeing the unused null slots
    // does nothing.
    for (char *n : found_names)
        std::free(n);
    for (char *n : skipped_names)
        std::free(n);
    return rc;
}

// Queries the type of one cache file and hands it to the method for that type. A null name is
// passed over as a success, which the old-format loop in group() needs because it does not test
// the names.
uint64_t Rules::examine(const instmgr_prep_pkg_grp &g, const char *name)
{
    if (name == nullptr)
        return 0;
    const std::string path = cache_ + name;
    FileKind k;
    if (uint64_t rc = k.query(path); rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to determine package type for file '%s'\n", k_fn, name);
        // Lack of space in the boot partition gets its own message, since the user can cure it by
        // freeing space and the file itself may be fine.
        if (rc == k_boot_space)
            show("Not enough space in boot partition. Please free space.\n");
        else
            instmgr_log_internal('I', gl.sync_op, "ERROR: failed to determine package type for file '%s'\n", name);
        return rc;
    }
    c_.examined = true;
    // Overwritten by each file, so in the end it holds the VM type of the last one examined, or 0
    // if that one had no package info.
    c_.last_vm = k.info != nullptr ? k.vm() : 0;
    // A package's NAME, VERSION and RELEASE go on to rpm, the load path and
    // every node: one outside rpm's characters is refused here.
    if (k.type == INST_PKG_TYPE_RPM && k.info != nullptr) {
        // Turns a missing tag into empty text, so the label check gets a valid string for each
        // part.
        auto text = [](const char *t) { return t != nullptr ? t : ""; };
        const std::string why =
            swd::rpm_label_refusal(name, text(k.info->name), text(k.info->version), text(k.info->release));
        if (!why.empty()) {
            INSTMGR_LOG("ERROR: %s\n", why.c_str());
            instmgr_log_internal('I', gl.sync_op, "ERROR: %s\n", why.c_str());
            return k_refused;
        }
    }
    switch (k.type) {
    case INST_PKG_TYPE_ISO:
        return iso_file(path, name, k.second);
    case INST_PKG_TYPE_BUNDLE:
    case INST_PKG_TYPE_SMU_BUNDLE:
    case INST_PKG_TYPE_HOST_ISO_BUNDLE:
    case INST_PKG_TYPE_KERNEL_SMU_BUNDLE:
    case INST_PKG_TYPE_RPM: {
        // Upper case is applied to a local copy, so "host-iso" and "Host-ISO" both match below and
        // the package info stays unchanged.
        std::string ptype = k.info != nullptr && k.info->package_type != nullptr ? k.info->package_type : "";
        instcomm_convert_to_uppercase(ptype.data());
        if (ptype == "HOST-ISO") {
            INSTMGR_LOG("File '%s' is a host iso package\n", path.c_str());
            return host_iso_smu(g, name);
        }
        INSTMGR_LOG("File '%s' is a package\n", path.c_str());
        return plain_pkg(name, k);
    }
    // Service packs were dealt with in service_packs() before the groups, so a file of this type
    // adds nothing to the prepare input.
    case INST_PKG_TYPE_SP:
        return 0;
    default:
        instmgr_log_internal('I', gl.sync_op, "ERROR: unknown or unsupported package type of file '%s'\n", name);
        return k_failed;
    }
}

// Settles what kind of operation the ISO makes of this prepare and records it as the one base ISO.
// The type is judged first because a bundle ISO sets system_op, and system_op decides whether the
// VM type of the ISO is looked up at all.
uint64_t Rules::iso_file(const std::string &path, const char *name, uint32_t iso_type)
{
    INSTMGR_LOG("File '%s' is an ISO with type '%s'\n", path.c_str(), iso_type_name(iso_type));
    if (iso_type == 0 || iso_type > 6) {
        instmgr_log_internal('I', gl.sync_op, "ERROR: file '%s' is an ISO with unknown type\n", name);
        return k_failed;
    }
    // A bundle ISO turns the prepare into a system operation with a reload upgrade, whatever
    // restart type was asked for, except ISSU, which is refused.
    if (iso_type == 1) {
        if (p_.restart_type == k_rt_issu) {
            instmgr_log_internal('I', gl.sync_op, "ERROR: ISSU do not support mini.iso %s \n", path.c_str());
            return k_failed;
        }
        op_->fsm_op.system_op = 1;
        p_.restart_type = k_rt_reload_upgrade;
        INSTMGR_LOG("%d This is System Operation\n", 1);
    } else if (iso_type == 3 && p_.restart_type != k_rt_issu) {
        // Reached only without ISSU: in "default-sdr" a Zorv ISO is refused, elsewhere it marks an
        // SDR upgrade.
        if (gl.sdr_name != nullptr && std::strcmp(gl.sdr_name, "default-sdr") == 0) {
            show("ERROR: In SOST mode Zorv ISO must be used with issu option only.\n");
            INSTMGR_LOG("ERROR: zorv iso specified without issuoption.Aborting the operation.\n");
            return k_failed;
        }
        op_->sdr_upgrade = 1;
        INSTMGR_LOG("%d This is SDR upgrade Operation\n", 1);
    }
    if (op_->fsm_op.system_op == 0) {
        vm_type_ = instcomm_get_iso_vm_type(path.c_str());
        if (vm_type_ != 3 && other_plane_iso_.empty())
            other_plane_iso_ = name;
    }
    // base_iso belongs to the operation, so a second ISO is caught even when it sits in another
    // group.
    if (p_.base_iso != nullptr) {
        INSTMGR_LOG("ERROR: %s Multiple ISOs Found", k_fn);
        show("ERROR: Multiple ISO files found. At most one can be allowed for install prepare action\n");
        return k_failed;
    }
    // The operation needs its own copy: in the new format, name points into the array that group()
    // frees after its loop.
    if ((p_.base_iso = strdup(name)) == nullptr)
        return prepchk::no_memory(k_fn, __LINE__);
    // With an ISO a plain reboot is not enough, so 3 is raised to 4. Other values stay, ISSU among
    // them.
    if (p_.restart_type == k_rt_reboot)
        p_.restart_type = k_rt_reload_upgrade;
    return 0;
}

uint64_t Rules::plain_pkg(const char *name, const FileKind &k)
{
    // A package that names no VM type (no VMTYPE tag in its RPM) gets no
    // entry in any plane's software profile, and a node's list of its
    // installed software leaves it out: activated, it would be installed on
    // every node while the profile the nodes are checked against lacks it.
    // It is refused here, before any node receives it.
    if (!k.names_vm()) {
        instmgr_log_internal('I', gl.sync_op,
                             "ERROR: package '%s' has no VMTYPE tag: the VM it is built for is unknown\n", name);
        return k_refused;
    }
    const uint32_t vm = k.vm();
    // The counters feed the cross-VM decision. They are left alone in a system operation, and a VM
    // type other than 1, 2 or 3 is counted in neither.
    if (op_->fsm_op.system_op == 0) {
        if (vm == 3)
            ++c_.zorv_cnt;
        else if (vm == 2 || vm == 1)
            ++c_.tolv_cnt;
    }
    // Both arrays grow before the count does, so rpms[i] and vmtypes[i] describe the same package.
    // With rpm_cnt at 2, the name and its VM type both go to index 2, and then the count becomes
    // 3.
    if (!prepchk::push_str(p_.rpms, p_.rpm_cnt, name) || !push_u32(p_.vmtypes, p_.rpm_cnt, vm))
        return prepchk::no_memory(k_fn, __LINE__);
    ++p_.rpm_cnt;
    // Packages for other VMs are done here; only VM type 3 also gets an entry in the swc package
    // list.
    if (vm != 3)
        return 0;
    instmgr_fsm_swc_input &swc = op_->fsm_swc_input;
    auto *grown = static_cast<instmgr_pkg_group *>(
        std::realloc(swc.swc_pkg_list, sizeof(instmgr_pkg_group) * (swc.swc_pkg_list_cnt + 1)));
    if (grown == nullptr)
        return prepchk::no_memory(k_fn, __LINE__);
    swc.swc_pkg_list = grown;
    instmgr_pkg_group &pg = grown[swc.swc_pkg_list_cnt++];
    // Memory gained by realloc is not initialised. The entry is already counted, so it is cleared
    // before anything can fail, and a later free of the list finds null pointers and zero counts.
    pg = instmgr_pkg_group{};
    pg.pkg_name = strdup(name);
    pg.pkg_type = k.type;
    for (uint32_t i = 0; k.info != nullptr && i < k.info->package_count && k.info->packages != nullptr; ++i) {
        if (!prepchk::push_str(pg.rpm_names, pg.rpm_cnt, k.info->packages[i].name))
            return prepchk::no_memory(k_fn, __LINE__);
        // Raised only after a successful append, so rpm_cnt matches the names really stored, even
        // on an early return.
        ++pg.rpm_cnt;
    }
    // The copied name is tested last, when the entry is otherwise complete.
    return pg.pkg_name != nullptr ? 0 : prepchk::no_memory(k_fn, __LINE__);
}

// The first host ISO SMU is accepted. A second one fails the prepare on each path; the library
// call after that only finds out what to tell the user.
uint64_t Rules::host_iso_smu(const instmgr_prep_pkg_grp &g, const char *name)
{
    if (p_.host_iso_smu == nullptr) {
        if ((p_.host_iso_smu = strdup(name)) == nullptr)
            return prepchk::no_memory(k_fn, __LINE__);
        p_.is_host_iso_smu_present = 1;
        return 0;
    }
    INSTMGR_LOG("ERROR: %s Multiple Host ISO SMUs Found", k_fn);
    uint32_t one_only = 1;
    char msg[2048] = "";
    smu_timestamp_t **list = nullptr;
    uint32_t list_cnt = 0;
    int32_t keep = -1;
    // The whole name list of the group goes in, so the library can compare the SMUs and point in
    // keep to the one to retain.
    uint64_t rc = instcomm_find_multiple_host_iso_smu(cache_.c_str(), static_cast<int32_t>(g.pkg_cnt), g.grp_pkgs,
                                                      &one_only, msg, sizeof msg, &list, &list_cnt, &keep);
    if (rc == k_no_such_pkg) {
        INSTMGR_LOG("no such pkg");
    } else if (rc != 0) {
        INSTMGR_LOG("Error while finding multiple Host SMUs\n");
        instmgr_log_internal('I', gl.sync_op,
                             "ERROR: Multiple Host ISO SMU files (%s, %s) found. At most one can be allowed for "
                             "install prepare action\n",
                             p_.host_iso_smu, name);
    } else if (one_only == 0) {
        show("Multiple host SMUs found.\n");
        for (uint32_t i = 0; i < list_cnt && list != nullptr; ++i)
            if (list[i] != nullptr)
                instmgr_log_internal('I', gl.sync_op, "%s [%s]\n", list[i]->name != nullptr ? list[i]->name : "",
                                     list[i]->time_text != nullptr ? list[i]->time_text : "");
        // keep starts at -1 for no choice. The sign is tested before the cast, since -1 would turn
        // into 4294967295, and the range before the list is indexed.
        if (keep >= 0 && static_cast<uint32_t>(keep) < list_cnt && list != nullptr && list[keep] != nullptr)
            instmgr_log_internal('I', gl.sync_op,
                                 "PICK ONLY %s [%s] FOR INSTALLATION AND REMOVE REST OF THE ABOVE HOST SMUs.\n",
                                 list[keep]->name != nullptr ? list[keep]->name : "",
                                 list[keep]->time_text != nullptr ? list[keep]->time_text : "");
        INSTMGR_LOG("%s\n", msg);
    }
    // The entries, their two strings and the array itself are owned here and are freed on each
    // path, also after an error of the library.
    for (uint32_t i = 0; i < list_cnt && list != nullptr; ++i) {
        if (list[i] != nullptr) {
            std::free(list[i]->name);
            std::free(list[i]->time_text);
            std::free(list[i]);
        }
    }
    std::free(list);
    return k_failed;
}

// Rule 9, old format: one kernel SMU per class.
uint64_t Rules::kernel_smus()
{
    // Starts at 1; a 0 after a successful call means that some class has more than one SMU.
    uint32_t one_each = 1;
    kernel_smu_info_t **info = nullptr;
    uint32_t entries = 0;
    uint64_t rc = instcomm_find_multiple_kernel_smu(cache_.c_str(), p_.rpm_cnt, p_.rpms, &one_each, &info, &entries);
    if (rc != 0) {
        if (rc == k_boot_space)
            show("Not Enough space boot partition.Please free some space and retry \n");
        INSTMGR_LOG("ERROR: instcomm_find_multiple_kernel_smu\n");
    } else if (one_each == 0) {
        INSTMGR_LOG("Error: Found multiple kernel SMU(s)\n");
        for (uint32_t e = 0; e < entries && info != nullptr; ++e) {
            const kernel_smu_info_t *k = info[e];
            // Classes with fewer than two SMUs are no conflict. Skipping them leaves e unchanged
            // for the rest, so the class names still fit.
            if (k == nullptr || k->item_count < 2 || k->items == nullptr)
                continue;
            instmgr_log_internal('I', gl.sync_op, "Multiple %s SMUs found.\n", kernel_class_name(e));
            for (uint32_t i = 0; i < k->item_count; ++i)
                if (k->items[i] != nullptr)
                    instmgr_log_internal('I', gl.sync_op, "%s [%s]\n", k->items[i]->name, k->items[i]->time_text);
            // newest is an index into items, so it is tested against the count before it is used
            // for the advice.
            if (k->newest < k->item_count && k->items[k->newest] != nullptr)
                instmgr_log_internal('I', gl.sync_op,
                                     "PICK ONLY %s [%s] FOR INSTALLATION AND REMOVE REST OF THE ABOVE KERNEL SMUs.\n",
                                     k->items[k->newest]->name, k->items[k->newest]->time_text);
        }
        show("\n");
        rc = k_failed;
    }
    free_kernel_smu_info(&info, entries);
    return rc;
}

// Rule 10: an ISO for another plane, and the cross-VM SMU operation.
uint64_t Rules::cross_vm()
{
    if (!other_plane_iso_.empty() && op_->fsm_op.system_op == 0) {
        instmgr_log_internal('I', gl.sync_op, "ERROR: package %s cannot be installed on this platform\n",
                             other_plane_iso_.c_str());
        return k_failed;
    }
    // One package for VM type 1 or 2, or a host ISO SMU, is enough. Packages with VM types 3, 3
    // and 2 give a zorv_cnt of 2 and a tolv_cnt of 1, which makes this a cross-VM operation unless
    // a base ISO is present; then it is refused.
    if (op_->fsm_op.system_op == 0 && (c_.tolv_cnt != 0 || p_.is_host_iso_smu_present != 0)) {
        if (p_.base_iso != nullptr) {
            INSTMGR_LOG("ISO upgrades are not supported along with sysadmin/host_iso_smu\n");
            return k_failed;
        }
        // Recorded twice: in the operation, and in the Check that goes on to prepare_input and
        // end_check.
        op_->fsm_op.crvm_smu_op = 1;
        c_.crvm = true;
    }
    return 0;
}
} // namespace

namespace prepchk
{
uint64_t rules(instmgr_fsm_operation *op, Check &c)
{
    return Rules(op, c).run();
}
} // namespace prepchk

// Runs the rules and then, only if they passed and something is left to activate, builds the
// prepare input. Apart from a missing operation, each path goes through end_check, which gets the
// first failing code or 0.
extern "C" void instmgr_fsm_prep_pkg_check(void *)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    prepchk::Check c;
    uint64_t rc = prepchk::rules(op, c);
    if (rc == 0 && !c.sp_all_active)
        rc = prepchk::prepare_input(op, c);
    prepchk::end_check(op, c, rc);
}

// Only tells the user; the state of the operation is not touched here.
extern "C" void instmgr_fsm_prep_pkg_check_timeout(void *)
{
    show("Timeout while checking the meta-data of the package(s) to be prepared\n");
}
