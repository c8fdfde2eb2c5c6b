// The prepare's package list resolved against the active software profiles
// of the SDR and of the administration plane: the running base image and an
// ISO of the running version are refused, the SMUs the packages depend on in
// the latest active service pack are added, the active packages dropped and
// two versions of one defect fix refused.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_gl.h"
#include "core/instmgr_log.h"
#include "generic/instmgr_child.h"
#include "generic/instmgr_fsm_generic.h"
#include "ops/prepare/instmgr_prep_groups.h"
#include "ops/prepare/instmgr_prepare.h"
#include "plane/instmgr_replies.h"
#include "plane/instmgr_tolv.h"

#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_compat.h"
#include "instcomm_pkgkind.h"
#include "instcomm_pkgname.h"
#include "instcomm_rpm_group.h"
#include "instcomm_rpm_name_tests.h"
#include "instcomm_sp.h"
#include "instcomm_superseded.h"
#include "noderoot.h"
#include "swd/format.hpp"
#include "zorv_os.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <syslog.h>
#include <vector>

namespace
{
constexpr uint64_t k_failed = INSTMGR_RC_FAILED;
constexpr uint64_t k_bad_input = INSTMGR_RC_SYNTAX;
constexpr uint64_t k_missing = INSTMGR_RC_NO_FILE;
constexpr uint64_t k_user_abort = INSTMGR_RC_USER_ABORT;
constexpr uint64_t k_iso_refused = INSTMGR_RC_ISO_REFUSED;
// The restart type that switches on the ISSU exceptions: the running base image and active
// packages may stay in the list, a bundle ISO is refused, and the check for several versions of
// one DFID is passed over.
constexpr uint32_t k_restart_issu = 5;
constexpr size_t k_iso_version_max = 128;
constexpr const char *k_fn = "instmgr_fsm_prep_tol_instmgr_get_sw_profile";

using Strings = std::vector<std::string>;

// The text is passed as an argument of "%s" because it can hold package names or the plane's own
// error message, and a percent sign in them must not be read as a conversion.
void shown(const std::string &text)
{
    instmgr_log_internal('I', gl.sync_op, "%s", text.c_str());
}

// Differs from shown() in passing a fixed 1 where that one passes gl.sync_op, so the handling of
// this text does not follow the operation's setting.
void announced(const std::string &text)
{
    instmgr_log_internal('I', 1, "%s", text.c_str());
}

// An index at or past INSTMGR_ACTION_MAX is looked up as action 0 instead of reading beyond the
// array, and a null answer becomes "", so the result can go straight into a "%s".
const char *action_word(const instmgr_fsm_operation &op)
{
    uint32_t idx = op.fsm_op.action_index;
    const char *w = instmgr_fsm_get_action_string(idx < INSTMGR_ACTION_MAX ? op.fsm_input.action[idx] : 0);
    return w != nullptr ? w : "";
}

// The strip works in place, so it gets a copy and the caller's name stays whole. Returning c_str()
// rather than the copy measures the length again: if 20 characters are cut to 13, the copy still
// has size 20 and would compare unequal to the 13-character name. A null name gives "".
std::string strip_arch(const char *name)
{
    std::string copy(name != nullptr ? name : "");
    instcomm_strip_arch_from_package_name(copy.data());
    return copy.c_str();
}

// A word handed to the install script: the package grammar's characters,
// not an option.
bool package_word(const std::string &w)
{
    if (w.empty() || w[0] == '-')
        return false;
    // The cast matters because isalnum is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    for (char c : w)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("._+-", c) != nullptr))
            return false;
    return true;
}

// The SMUs of the service pack's RPMs that the package depends on, from
// the install script; the package and each RPM are words of their own.
bool dependent_smus(const std::string &pkg, const Strings &rpms, std::string &out)
{
    // Bash takes the first word after the script text as $0, here the file to source, so "$@"
    // begins with the package and goes on with the RPMs. As arguments, the names are not parsed as
    // shell text.
    std::vector<std::string> argv{"bash", "-c", "source \"$0\" && get_dependent_smus_from_sp_rpms \"$@\"",
                                  swd::root_path("/pkg/bin/swtasks.sh"), pkg};
    argv.insert(argv.end(), rpms.begin(), rpms.end());
    // The script writes to a file that is read back once run() has returned its status. The output
    // is filled in even for a non-zero status; the caller uses it only when this returns true.
    instmgr_child::OutputFile file("prep_dep_smus");
    instmgr_child::ChildSlot child;
    int status = child.run(argv, file.fd(), nullptr);
    // The SMUs are read whole, however many the script names.
    out = file.read();
    return status == 0;
}

// The dependent-SMU and DFID working lists of one reply, released with it.
class Resolver
{
  public:
    // Holds references to the operation and the reply and copies neither, so a resolver must not
    // outlive them. p_ is the prepare part of op_: a change through one is seen through the other.
    Resolver(instmgr_fsm_operation &op, const wirec_tolv_sdr_get_sw_profile_reply &r)
        : op_(op), p_(op.fsm_prep_op), r_(r)
    {
    }

    uint64_t run();

  private:
    uint64_t sanity();
    uint64_t sdr_profile();
    uint64_t base_image(const char *boot, bool collect_iso);
    uint64_t tolv_profile();
    void latest_sp();
    uint64_t add_dependent_smus();
    uint64_t drop_active();
    uint64_t one_version_per_dfid();
    void skip(uint32_t idx);
    void skip_active(const wirec_inst_sw_profile *swp, bool sdr);
    bool empty_now() const { return p_.prep_pkg_cnt == 0; }

    instmgr_fsm_operation &op_;
    instmgr_fsm_prep_op &p_;
    const wirec_tolv_sdr_get_sw_profile_reply &r_;
    // These four pointers lead into the reply and are not owned. They are set by sdr_profile() and
    // tolv_profile(), and drop_active() follows them without a null test, so both steps must have
    // succeeded before it runs.
    const wirec_inst_sw_profile *sdr_swp_ = nullptr;
    const wirec_inst_sw_profile *tolv_swp_ = nullptr;
    const char *sdr_boot_ = nullptr;
    const char *tolv_boot_ = nullptr;
    // Set once a supported bundle ISO is found in the list. From then on drop_active() no longer
    // removes active packages but decides whether the ISO itself is acceptable.
    bool mini_ = false;
    std::string iso_version_;
    std::string latest_sp_;
    // Own copies of the dropped names, in the order they were dropped, because skip() frees the
    // originals before the list is shown.
    Strings skipped_;
};

uint64_t Resolver::sanity()
{
    // Two separate signs of failure are tested: a non-zero err_no, and an error message that may
    // come with err_no 0. Either one ends the prepare before a profile is looked at.
    if (r_.err_no != 0) {
        INSTMGR_LOG("ERROR: %s failed to get sdr sw_profile information\n", k_fn);
        shown("ERROR: Failed to get sdr sw_profile information\n");
        return k_failed;
    }
    if (WIREC_HAS(&r_, 2) && r_.errmsg != nullptr) {
        INSTMGR_LOG("ERROR: %s failed to get sdr sw_profile information. errmsg = %s\n", k_fn, r_.errmsg);
        shown(swd::format("ERROR: Failed to get sdr sw_profile information. errmsg = %s\n", r_.errmsg));
        return k_failed;
    }
    return 0;
}

void log_vm_type(const wirec_inst_sw_profile_sdr &sdr)
{
    if (WIREC_HAS(&sdr, 1))
        INSTMGR_LOG("VM Type: %d (%s) \n", static_cast<int>(sdr.vm_type), instmgr_vm_type_name(sdr.vm_type));
}

// The boot image name of a software profile; nullptr after its log line.
const char *boot_image(const wirec_inst_sw_profile &swp)
{
    // The presence of the image is tested before its name, since a field of a reply record means
    // something only when WIREC_HAS says it was sent. The returned pointer belongs to the profile.
    if (!WIREC_HAS(&swp, 2)) {
        INSTMGR_LOG("ERROR, the sw_profile has no image\n");
        return nullptr;
    }
    if (!WIREC_HAS(&swp.image, 1) || swp.image.name == nullptr) {
        INSTMGR_LOG("ERROR, failed to get the boot image\n");
        return nullptr;
    }
    return swp.image.name;
}

// Goes down the reply one level at a time, testing that each level is present before reading below
// it, and on success leaves sdr_swp_ and sdr_boot_ set for the later steps. The checksum and
// length are only logged.
uint64_t Resolver::sdr_profile()
{
    if (!WIREC_HAS(&r_, 3)) {
        INSTMGR_LOG("SDR profile is empty\n");
        return k_failed;
    }
    const wirec_inst_sw_profile_sdr_ext &ext = r_.active;
    if (WIREC_HAS(&ext, 2) && ext.checksum != nullptr)
        INSTMGR_LOG("Checksum: %s\n", ext.checksum);
    if (WIREC_HAS(&ext, 3))
        INSTMGR_LOG("sdr profile file length: %d\n", static_cast<int>(ext.length));
    if (!WIREC_HAS(&ext, 1)) {
        INSTMGR_LOG("sdr sw profile doesn't exist\n");
        return k_missing;
    }
    log_vm_type(ext.sdr);
    if (!WIREC_HAS(&ext.sdr, 2) || ext.sdr.sdr_key == nullptr) {
        INSTMGR_LOG("Error, received SW Profile has no sdr_key\n");
        return k_bad_input;
    }
    // A profile that belongs to another SDR is refused, as the active packages would otherwise be
    // compared with the wrong system. An unset gl.sdr_name matches nothing and is refused too.
    if (gl.sdr_name == nullptr || std::strcmp(ext.sdr.sdr_key, gl.sdr_name) != 0) {
        INSTMGR_LOG("Error, rxd SW Profile has wrong sdr_key=%s\n", ext.sdr.sdr_key);
        return k_bad_input;
    }
    if (!WIREC_HAS(&ext.sdr, 3)) {
        INSTMGR_LOG("SDR sw profile doesn't exist.\n");
        return k_missing;
    }
    sdr_swp_ = &ext.sdr.swp;
    if ((sdr_boot_ = boot_image(*sdr_swp_)) == nullptr)
        return k_missing;
    INSTMGR_LOG("Boot Image = %s\n", sdr_boot_);
    return 0;
}

// The running boot image is refused unless the prepare is an ISSU one; the
// version of the last mini, full or golden ISO named is kept.
uint64_t Resolver::base_image(const char *boot, bool collect_iso)
{
    // The list is only read here, so an early return leaves it as it was. Called first with the
    // SDR's boot image, collecting ISO versions, and later from drop_active() with the
    // administration plane's, without collecting.
    for (uint32_t i = 0; i < p_.prep_pkg_cnt; ++i) {
        const char *name = p_.prep_pkgs[i];
        if (name == nullptr)
            continue;
        if (std::strcmp(name, boot) == 0) {
            if (p_.restart_type == k_restart_issu) {
                INSTMGR_LOG("The specified package %s is the current base image, but allowing it since this is an "
                            "ISSU operation\n",
                            name);
                // This also passes over the ISO test below: a base image let through for ISSU does
                // not set mini_, and so does not lead to the bundle ISO refusal in drop_active().
                continue;
            }
            const std::string text = swd::format("Command error, the specified package %s is the current base image "
                                                 "and cannot be specified in an install operation\n",
                                                 name);
            INSTMGR_LOG("%s", text.c_str());
            shown(text);
            return k_bad_input;
        }
        if (collect_iso && instcomm_is_supported_bundle_iso(name)) {
            char version[k_iso_version_max] = {};
            if (uint64_t rc = instcomm_get_version_from_iso_name(name, version, sizeof version); rc != 0)
                return rc;
            INSTMGR_LOG("Mini-image-version = %s\n", version);
            // Each further ISO overwrites the version, so with two ISOs in the list drop_active()
            // compares the second one's version with the running one.
            iso_version_ = version;
            mini_ = true;
        }
    }
    return 0;
}

uint64_t Resolver::tolv_profile()
{
    // Binding the reference reads nothing; the fields behind it are read only after field 6 of the
    // reply is known to be present. Unlike the SDR's profile, this one is not checked for its
    // sdr_key.
    const wirec_inst_sw_profile_sdr_ext &ext = r_.tolv_profile;
    if (WIREC_HAS(&r_, 6)) {
        if (WIREC_HAS(&ext, 2) && ext.checksum != nullptr)
            INSTMGR_LOG("Tolv profile checksum: %s\n", ext.checksum);
        if (WIREC_HAS(&ext, 3))
            INSTMGR_LOG("Tolv profile file length: %d\n", static_cast<int>(ext.length));
    }
    if (!WIREC_HAS(&r_, 6) || !WIREC_HAS(&ext, 1)) {
        INSTMGR_LOG("Tolvaran sw profile doesn't exist\n");
        return k_missing;
    }
    if (!WIREC_HAS(&ext.sdr, 3)) {
        INSTMGR_LOG("Tolvaran sw profile doesn't exist.\n");
        return k_missing;
    }
    tolv_swp_ = &ext.sdr.swp;
    if ((tolv_boot_ = boot_image(*tolv_swp_)) == nullptr)
        return k_missing;
    log_vm_type(ext.sdr);
    INSTMGR_LOG("Tolv boot Image = %s\n", tolv_boot_);
    return 0;
}

// A null profile, an absent field and a list of null names all give an empty result, so the caller
// needs to test only for empty().
Strings active_sp_names(const wirec_inst_sw_profile *swp)
{
    Strings out;
    if (swp != nullptr && WIREC_HAS(swp, 6))
        for (uint32_t i = 0; swp->sp_names != nullptr && i < swp->sp_cnt; ++i)
            if (swp->sp_names[i] != nullptr)
                out.emplace_back(swp->sp_names[i]);
    return out;
}

void Resolver::latest_sp()
{
    Strings sdr = active_sp_names(sdr_swp_), tolv = active_sp_names(tolv_swp_);
    if (sdr.empty() && tolv.empty())
        return;
    INSTMGR_LOG("SPINFO: Got active sp's from SWP\n");
    // The SDR's service packs win over the administration plane's: with two in the first profile
    // and three in the second, only the two are sorted. The plane's names count only when the SDR
    // has none.
    const bool from_sdr = !sdr.empty();
    const Strings &names = from_sdr ? sdr : tolv;
    for (const std::string &n : names)
        INSTMGR_LOG(from_sdr ? "SPINFO: Zorv SWP Spname %s \n" : "SPINFO: Sysadmin SWP Spname %s \n", n.c_str());
    // The sort reorders pointers, not strings. They borrow from names, which must stay unchanged
    // until the first one, the latest service pack, is copied into latest_sp_.
    std::vector<char *> sorted;
    for (const std::string &n : names)
        sorted.push_back(const_cast<char *>(n.c_str()));
    sort_spdescending(sorted.data(), static_cast<int>(sorted.size()));
    latest_sp_ = sorted[0];
    INSTMGR_LOG(from_sdr ? "SPINFO: Latest Active SP in zorv swp is %s\n"
                         : "SPINFO: Latest Active SP in sysadmin swp is %s\n",
                latest_sp_.c_str());
}

uint64_t Resolver::add_dependent_smus()
{
    // No details in the reply or no active service pack is not an error: there is nothing to add
    // and the prepare goes on.
    if (!WIREC_HAS(&r_, 7) || r_.sp_details == nullptr || r_.sp_details_cnt == 0 || latest_sp_.empty())
        return 0;
    INSTMGR_LOG("SPINFO: %s Sp Details Count in SWP %d\n", k_fn, static_cast<int>(r_.sp_details_cnt));
    const wirec_sp_detail *latest = nullptr;
    // The loop ends at the first record with the wanted name. The reply may list details of other
    // service packs, which are not used.
    for (uint32_t i = 0; i < r_.sp_details_cnt && latest == nullptr; ++i)
        if (r_.sp_details[i].sp_name != nullptr && latest_sp_ == r_.sp_details[i].sp_name)
            latest = &r_.sp_details[i];
    if (latest == nullptr)
        return 0;
    INSTMGR_LOG("SPINFO: Found %d rpms for SP: %s \n", static_cast<int>(latest->rpm_cnt), latest_sp_.c_str());
    Strings rpms;
    for (uint32_t i = 0; latest->rpm_names != nullptr && i < latest->rpm_cnt; ++i) {
        const char *rpm = latest->rpm_names[i] != nullptr ? latest->rpm_names[i] : "";
        INSTMGR_LOG("SPINFO: %d. %s\n", static_cast<int>(i), rpm);
        rpms.emplace_back(rpm);
    }
    // When the command itself names a service pack, nothing is added from the active one.
    if (p_.prep_pkg_cnt == 0 || op_.fsm_input.sp_name_cnt != 0)
        return 0;
    // The script gets package names only: an RPM name outside the package
    // grammar is not handed over.
    Strings words;
    // Unsuitable names are passed over one by one, so a single odd entry does not stop the others
    // from being checked. If none is left, the script is not run at all.
    for (const std::string &r : rpms)
        if (package_word(r))
            words.push_back(r);
        else
            INSTMGR_LOG("SPERROR: %s passing over the SP rpm name %s\n", k_fn, r.c_str());
    Strings deps;
    for (uint32_t i = 0; i < p_.prep_pkg_cnt; ++i) {
        const char *name = p_.prep_pkgs[i] != nullptr ? p_.prep_pkgs[i] : "";
        // These kinds are not looked up themselves: the dependency question is put only for the
        // other packages of the list.
        if (std::strstr(name, ".DFX") != nullptr || instcomm_is_hostos_pkg(name) || instcomm_is_tp_pkg(name, 0)) {
            INSTMGR_LOG("INFO: SMU/HOSTOS/TP, not checking dependency\n");
            continue;
        }
        std::string out;
        // An unsuitable package name, no RPM to compare with and a failed script are all treated
        // as "no dependent SMU": the package stays in the list and the prepare continues.
        if (!package_word(name) || words.empty() || !dependent_smus(name, words, out)) {
            INSTMGR_LOG("SPINFO: No dependent smu found for %s\n", name);
            continue;
        }
        INSTMGR_LOG("SPINFO: Package %s has dependent smu %s in act sp \n", name, out.c_str());
        size_t start = 0;
        // Splits at either line-end character and drops empty pieces. For "a\r\nb" the first pass
        // takes "a" and moves to 2, the second finds the line feed at once and adds nothing, the
        // third takes "b" and moves to 5, past the size of 4, which ends the loop.
        while (start < out.size()) {
            size_t end = out.find_first_of("\r\n", start);
            if (end == std::string::npos)
                end = out.size();
            if (end > start)
                deps.push_back(out.substr(start, end - start));
            start = end + 1;
        }
    }
    if (deps.empty())
        return 0;
    // The SMUs belong to the Zorv group: the first whose path names the Zorv
    // repository, wherever the plane listed it.
    instmgr_prep_pkg_grp *zgrp = instmgr_prep::first_zorv_group(p_);
    // Tested before anything is changed, so on this failure the service-pack detail and both
    // package lists are still as they were.
    if (zgrp == nullptr) {
        INSTMGR_LOG("SPERROR: %s no Zorv package group for the dependent smus\n", k_fn);
        return k_failed;
    }
    // The conversion below overwrites the pointer, so the old list is released first. Clearing the
    // pointer matters because the conversion leaves it untouched when it cannot allocate, and a
    // freed address would then stay in the operation.
    if (op_.sp_detail != nullptr) {
        free_service_pack(op_.sp_detail);
        op_.sp_detail = nullptr;
    }
    // The record is duplicated out of the reply, so the operation can keep it after the reply is
    // gone. The count of 1 fits the single record that latest points to.
    instmgr_convert_sp_det_to_serv_pack(&op_.sp_detail, latest, 1);
    shown(swd::format("Following SMU's will be activated from SP %s\n", latest_sp_.c_str()));
    std::vector<char *> list;
    for (size_t i = 0; i < deps.size(); ++i) {
        shown(swd::format("%d. %s\n", static_cast<int>(i + 1), deps[i].c_str()));
        // The pointers lead into the strings of deps, which must not grow or be changed until both
        // additions below are done.
        list.push_back(deps[i].data());
    }
    const auto n = static_cast<uint32_t>(list.size());
    // The SMUs have to be in both the flat list and the Zorv group. If the second addition fails
    // after the first succeeded, the flat list keeps them, and the error sends the operation to
    // its abort.
    if (uint64_t rc = instcomm_add_to_list(&p_.prep_pkgs, &p_.prep_pkg_cnt, list.data(), n); rc != 0)
        return rc;
    return instcomm_add_to_list(&zgrp->grp_pkgs, &zgrp->pkg_cnt, list.data(), n);
}

// Moves prep_pkgs[idx] to the skipped list, keeping the order of the rest.
void Resolver::skip(uint32_t idx)
{
    skipped_.emplace_back(p_.prep_pkgs[idx]);
    std::free(p_.prep_pkgs[idx]);
    // With [a, b, c] and idx 0 the loop gives [b, c, c]; the last slot is then cleared and the
    // count becomes 2. Without the clearing, c would be held twice and could be freed twice. Only
    // prep_pkgs changes here, not the package groups.
    for (uint32_t k = idx; k + 1 < p_.prep_pkg_cnt; ++k)
        p_.prep_pkgs[k] = p_.prep_pkgs[k + 1];
    p_.prep_pkgs[--p_.prep_pkg_cnt] = nullptr;
}

// Moves to the skipped list the entries that name an active package of the
// profile (compared without their architecture); an ISSU keeps them, and so
// does "replace" for the SDR's own profile.
void Resolver::skip_active(const wirec_inst_sw_profile *swp, bool sdr)
{
    // An ISSU still walks the whole list, but just to log the active packages it allows.
    const bool issu = p_.restart_type == k_restart_issu;
    for (uint32_t a = 0; WIREC_HAS(swp, 3) && swp->packages != nullptr && a < swp->pkg_cnt; ++a) {
        const char *active = swp->packages[a].name;
        if (active == nullptr)
            continue;
        // The index moves on only when the entry stays. After skip() the next entry has slid into
        // position i, and stepping on would miss it.
        for (uint32_t i = 0; i < p_.prep_pkg_cnt;) {
            // Only the prepared name has its architecture stripped; the profile's name is compared
            // as it was sent.
            if (strip_arch(p_.prep_pkgs[i]) != active) {
                ++i;
            } else if (issu) {
                INSTMGR_LOG("Package '%s' is already acive, but allowing it for ISSU\n", p_.prep_pkgs[i]);
                ++i;
            } else if (sdr && op_.is_replace == 1) {
                INSTMGR_LOG("INFO: '%s is already active, but allowing it for replace\n", p_.prep_pkgs[i]);
                ++i;
            } else {
                if (!sdr)
                    INSTMGR_LOG("Package '%s' is already active\n", p_.prep_pkgs[i]);
                skip(i);
            }
        }
    }
}

uint64_t Resolver::drop_active()
{
    // Taken after the dependent SMUs were added, so it counts them too. It is compared at the end
    // with the number of names dropped.
    const uint32_t before = p_.prep_pkg_cnt;
    const bool issu = p_.restart_type == k_restart_issu;
    // Without a bundle ISO the active packages are dropped. With one, an ISSU is refused outright,
    // and so is an ISO of the running version unless the operation is a replace: 7.3.1 over a
    // running 7.3.1 stops here, while 7.3.2 goes on. A profile that sends no version cannot match.
    if (!mini_) {
        skip_active(sdr_swp_, true);
    } else if (issu) {
        const char *text = "ISSU operation with mini/full ISO is not supported. For ISSU, use (extracted) Zorv ISO. "
                           "For System upgrade, do not use issu keyword\n";
        announced(text);
        INSTMGR_LOG("%s", text);
        return k_iso_refused;
    } else if (WIREC_HAS(sdr_swp_, 4) && sdr_swp_->version != nullptr && op_.is_replace == 0 &&
               iso_version_ == sdr_swp_->version) {
        const char *text = "Running image version is same as which is being activated, this is not supported. If you "
                           "intended to upgrade to different image version , please correct the version and retry the "
                           "operation\n";
        announced(text);
        INSTMGR_LOG("%s", text);
        return k_iso_refused;
    }
    // When the SDR's profile has already emptied the list, nothing is left to compare with the
    // administration plane, and run() ends the prepare as complete.
    if (empty_now())
        return 0;
    if (uint64_t rc = base_image(tolv_boot_, false); rc != 0)
        return rc;
    if (!mini_)
        skip_active(tolv_swp_, false);
    // In the new package format the RPMs inside the running image count as active as well, though
    // they are listed apart from the profile's packages. ISSU and bundle ISO prepares keep such
    // names.
    if (!issu && !mini_ && gl.pkg_fmt_info.is_new_pkg_fmt != 0 && WIREC_HAS(&sdr_swp_->image, 2))
        for (uint32_t i = 0; i < p_.prep_pkg_cnt;) {
            const std::string name = strip_arch(p_.prep_pkgs[i]);
            bool in_image = false;
            for (uint32_t k = 0; sdr_swp_->image.rpms != nullptr && k < sdr_swp_->image.rpm_cnt && !in_image; ++k)
                in_image = sdr_swp_->image.rpms[k] != nullptr && name == sdr_swp_->image.rpms[k];
            if (in_image)
                skip(i);
            else
                ++i;
        }
    // The names are listed only when some were dropped and some remain: 1 of 3 is shown, 3 of 3 is
    // not, because the reply handler then reports that no package is left.
    if (!skipped_.empty() && skipped_.size() < before) {
        const char *head = "Skipped packages which were already active:\n";
        announced(head);
        zorv_syslog(LOG_INFO, "%s", head);
        INSTMGR_LOG("%s", head);
        for (const std::string &s : skipped_) {
            const std::string line = swd::format("    %s\n", s.c_str());
            announced(line);
            zorv_syslog(LOG_INFO, "%s", line.c_str());
            INSTMGR_LOG("%s", line.c_str());
        }
    }
    return 0;
}

std::string joined(const inst_one_to_n_node_t *node)
{
    std::string out;
    for (; node != nullptr; node = node->next)
        out += swd::format("%s,", node->value != nullptr ? node->value : "");
    // Every value was written with a comma after it, so "a,b," loses its last character. The test
    // keeps pop_back() off an empty string, where it is undefined.
    if (!out.empty())
        out.pop_back();
    return out;
}

// The DFID and version of each SMU among the names.
struct Dfids {
    // The two vectors run in parallel: versions[i] belongs to ids[i], and the check is given one
    // length for both. The strings are owned here and freed in the destructor, so the struct must
    // not be copied.
    std::vector<char *> ids, versions;
    ~Dfids()
    {
        for (char *p : ids)
            std::free(p);
        for (char *p : versions)
            std::free(p);
    }
    void add(const char *name)
    {
        // Names that are not SMUs, or from which no DFID can be read, are left out without an
        // error, so they take no part in the version check.
        if (name == nullptr || is_smu_pkg(name, nullptr) == 0)
            return;
        char *id = nullptr, *version = nullptr;
        if (instcomm_get_dfid_and_version_from_smu(name, &id, &version) != 0 || id == nullptr || *id == '\0') {
            std::free(id);
            std::free(version);
            return;
        }
        ids.push_back(id);
        // A version that could not be read is stored as an empty string rather than left out,
        // which keeps both vectors the same length.
        versions.push_back(version != nullptr ? version : strdup(""));
    }
};

uint64_t Resolver::one_version_per_dfid()
{
    // Runs for the old package format only, and for no kind of ISSU, whether it shows in the
    // restart type or in gl.issu_op.
    if (gl.pkg_fmt_info.is_new_pkg_fmt != 0 || p_.restart_type == k_restart_issu || gl.issu_op != 0)
        return 0;
    Dfids active, input;
    for (uint32_t a = 0; WIREC_HAS(sdr_swp_, 3) && sdr_swp_->packages != nullptr && a < sdr_swp_->pkg_cnt; ++a)
        active.add(sdr_swp_->packages[a].name);
    for (uint32_t i = 0; i < p_.prep_pkg_cnt; ++i)
        input.add(p_.prep_pkgs[i]);
    // The results start as null and 0 so that the releases at the end can run on every path,
    // including a failed check.
    inst_one_to_n_mapping_td_t *amap = nullptr, *imap = nullptr;
    uint32_t acnt = 0, icnt = 0;
    uint64_t rc = instcomm_check_for_multiple_version_smu(
        active.ids.data(), static_cast<uint32_t>(active.ids.size()), active.versions.data(), input.ids.data(),
        static_cast<uint32_t>(input.ids.size()), input.versions.data(), &amap, &acnt, &imap, &icnt);
    if (rc != 0) {
        INSTMGR_LOG("ERROR: failed to check for multiple versions\n");
    } else {
        if (acnt > 0) {
            shown("SMU for following defect ID(s) are already active.please deactivate them first\n");
            for (uint32_t i = 0; i < acnt; ++i)
                shown(swd::format("\t\t DFID %s Active Version(s)[%s]\n", amap[i].key != nullptr ? amap[i].key : "",
                                  joined(amap[i].head).c_str()));
        }
        if (icnt > 0) {
            shown("for following defect ID(s), multiple versions arefound in input\n");
            for (uint32_t i = 0; i < icnt; ++i)
                shown(swd::format("\t\t DFID %s Version(s)[%s]\n", imap[i].key != nullptr ? imap[i].key : "",
                                  joined(imap[i].head).c_str()));
        }
        // Both lists are shown before the refusal, so one attempt tells the user about clashes
        // with active SMUs and about clashes within the input.
        if (acnt > 0 || icnt > 0) {
            shown(" ERROR: multiple SMU  of same defect found\n");
            rc = k_failed;
        }
    }
    inst_free_one_to_n_mapping_td_list(acnt, &amap);
    inst_free_one_to_n_mapping_td_list(icnt, &imap);
    return rc;
}

// The steps build on each other: the boot image found by sdr_profile() is needed by base_image(),
// whose ISO result steers drop_active(), and both profiles must be known before latest_sp().
// Dependent SMUs are added before active packages are dropped, so an added SMU that is already
// active goes out again.
uint64_t Resolver::run()
{
    if (uint64_t rc = sanity(); rc != 0)
        return rc;
    // An empty list returns 0 without posting an event, here and after drop_active(). The caller
    // recognizes the case by the package count and finishes the prepare itself.
    if (empty_now()) {
        INSTMGR_LOG("Pkg count is 0, hence ending prepare\n");
        return 0;
    }
    if (op_.fsm_op.user_abort != 0) {
        shown(swd::format("Action %d: install %s action aborted by user\n",
                          static_cast<int>(op_.fsm_op.action_index + 1), action_word(op_)));
        return k_user_abort;
    }
    if (uint64_t rc = sdr_profile(); rc != 0)
        return rc;
    if (uint64_t rc = base_image(sdr_boot_, true); rc != 0)
        return rc;
    if (uint64_t rc = tolv_profile(); rc != 0)
        return rc;
    latest_sp();
    if (uint64_t rc = add_dependent_smus(); rc != 0)
        return rc;
    if (uint64_t rc = drop_active(); rc != 0)
        return rc;
    if (empty_now()) {
        INSTMGR_LOG("Pkg count is 0, hence ending prepare\n");
        return 0;
    }
    if (uint64_t rc = one_version_per_dfid(); rc != 0)
        return rc;
    // Reached only with packages left and all checks passed. The timer is stopped before the
    // success event is posted; a failed post is returned as an error, which makes the caller post
    // the abort.
    instmgr_fsm_stop_timer();
    int32_t prc = INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
    if (prc < 0)
        return INSTMGR_RC_ERRNO(prc);
    return 0;
}

} // namespace

extern "C" void instmgr_fsm_prep_tol_instmgr_get_sw_profile(const wirec_tolv_sdr_get_sw_profile_reply *reply,
                                                            uint32_t flags, uint32_t error, void *context)
{
    // The pending event is taken off its queue before any check, so this happens for failed
    // replies too.
    if (context != nullptr)
        instcm_cxt_evt_dequeue(static_cast<instcm_cxt *>(context));
    instmgr_fsm_operation *op = gl.fctx;
    // Each refusal below sets rc instead of returning, so that all of them reach the one place
    // that sets the error text and posts the abort.
    uint64_t rc = 0;
    if (error != 0) {
        INSTMGR_LOG("%s received CAPI error code:%d\n", k_fn, static_cast<int>(error));
        rc = k_failed;
    } else if ((flags & 1) == 0) {
        // Bit 0 of the flags must be set; a reply without it is refused before its contents are
        // read.
        INSTMGR_LOG("%s received unexpected  CAPI flags:%x\n", k_fn, flags);
        rc = k_failed;
    } else if (reply == nullptr || op == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d (%ld)", k_fn, __LINE__,
                    static_cast<long>(k_failed));
        rc = k_failed;
    } else {
        // The resolver lives on the stack and ends before this function does, so its pointers into
        // the reply do not outlast the reply.
        Resolver resolver(*op, *reply);
        rc = resolver.run();
    }
    if (rc != 0) {
        instmgr_fsm_set_error_text("while analyzing software profiles");
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return;
    }
    // rc is 0 here, which means op was not null. A count of 0 is the case where run() posted no
    // event, so the prepare is ended from here; with packages left, the success event is already
    // posted.
    if (op->fsm_prep_op.prep_pkg_cnt == 0)
        instmgr_prep_nothing_left("These SMUs are now available as Service Pack %s\n",
                                  "Prepare completed as all the packages are already active 4\n");
}
