// The release and requires check of the new packaging format, the version
// comparison of dotted versions and the operator's message for a requirement
// that nothing meets.
#include "inst_err_str.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "instcomm_compat_internal.h"
#include "instcomm_pkgkind.h"
#include "instcomm_rpm_cache.h"
#include "instcomm_rpm_group.h"
#include "instcomm_rpm_internal.h"
#include "instcomm_rpm_iso_info.h"
#include "instcomm_rpm_name_tests.h"
#include "instcomm_swprofile.h"
#include "noderoot.h"
#include "swd/cptr.hpp"
#include "swd/format.hpp"
#include "swd/quote.hpp"

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace
{

// Decides whether a set of new packages fits the installed ones, and words the refusal for the
// operator. The check entry point sorts each file by kind and lets one Check object compare
// releases, then match requirements against the provides. A Verdict carries a refusal out, while
// return codes report that no decision could be made. Matching relies on the dotted version
// comparison, and an unmet requirement goes to the message composer, which draws on the ISO or the
// boot profile. Order matters, since the release test shortens release texts in the caller's
// records.
constexpr size_t RELEASE_KEEP = 63;
constexpr size_t MSG_MAX = 511;
// A direct caller of the composer gets up to 1023 characters; the same text put into a Verdict is
// cut again, to 511.
constexpr size_t COMPOSE_MAX = 1023;

const char *const MANDATORY_MSG = "Following packages are mandatory pkgs, Please don't provide mandatory packages as "
                                  "input, they will be activated as part of ISO\n";

// The pieces of a dotted version: empty pieces skipped, each read like atoi
// and kept as an unsigned 32-bit value.
std::vector<uint32_t> pieces(const char *v)
{
    std::vector<uint32_t> out;
    // Reading stops at the first character that is no digit: "7.10.1" gives 7, 10, 1 and "1..2a"
    // gives 1, 2. A piece that starts with a letter counts as 0.
    for (const auto &piece : compat::tokens(v, "."))
        out.push_back(static_cast<uint32_t>(std::strtol(piece.c_str(), nullptr, 10)));
    return out;
}

// Cuts at the last c and drops it too: "7.3.2-r732" with '-' gives "7.3.2". A text without c comes
// back whole.
std::string cut_last(const std::string &s, char c)
{
    size_t pos = s.rfind(c);
    return pos == std::string::npos ? s : s.substr(0, pos);
}

std::string keep(const std::string &s, size_t n)
{
    return s.size() > n ? s.substr(0, n) : s;
}

// Works on a copy, so the caller's text is untouched. The separate pointer p lets strip_dfx_id
// move it while the owner still frees the address strdup gave. Without memory for the copy, the
// text is returned unstripped.
std::string strip_dfx(const std::string &s)
{
    swd::c_ptr<char> copy(strdup(s.c_str()));
    if (!copy)
        return s;
    char *p = copy.get();
    strip_dfx_id(&p);
    return p;
}

// The new version fills the first and last places, the active one the two in the middle; swapping
// the arguments would advise the operator the wrong way round.
std::string release_mismatch(const char *pkg, const std::string &mine, const std::string &theirs)
{
    return swd::format("Operation not allowed. Package %s of version [%s] is incompatible with the current active "
                       "version [%s].\nPlease install package(s) of version [%s] or include an ISO if you intend to "
                       "upgrade to [%s]\n",
                       compat::or_NULL(pkg), mine.c_str(), theirs.c_str(), theirs.c_str(), mine.c_str());
}

// The flags come from separate tests and can overlap, as for a hostos SMU. A package for which
// none of them holds counts as mandatory.
struct Kinds {
    bool smu = false, optional = false, tp = false, hostos = false;
    bool mandatory() const { return !smu && !optional && !tp && !hostos; }
};

// The verdict of the walk: compatible until a message is set.
struct Verdict {
    bool incompatible = false;
    std::string text;
    void fail(std::string t)
    {
        incompatible = true;
        // A later call replaces the earlier text, so callers stop at the first refusal.
        text = keep(t, MSG_MAX);
    }
};

// Holds borrowed pointers only: the arrays, the profile and the ISO must outlive the object. Both
// checks report a refusal through the Verdict and return 0; a non-zero return means that the check
// itself failed.
class Check
{
  public:
    Check(uint32_t installed_count, installed_rpm_t *installed, uint32_t provides_count, provides_info_t *provides,
          const wirec_inst_sw_profile_sdr_ext *swp, const iso_info_t *iso)
        : installed_(installed), installed_count_(installed_count), provides_(provides),
          provides_count_(provides_count), swp_(swp), iso_(iso)
    {
    }

    uint64_t release_check(const char *file, pkg_require_info_t &r, const Kinds &k, Verdict &v);
    uint64_t requires_check(pkg_require_info_t &r, bool smu, Verdict &v);

  private:
    uint64_t base_release(std::string &out);

    installed_rpm_t *installed_;
    uint32_t installed_count_;
    provides_info_t *provides_;
    uint32_t provides_count_;
    const wirec_inst_sw_profile_sdr_ext *swp_;
    const iso_info_t *iso_;
};

// Finds the release that new packages must carry, from the first source that applies: the ISO's
// version, the version in build-info.txt, or the release of an installed hostos package. With an
// ISO the other two are not asked, even if its version is empty.
uint64_t Check::base_release(std::string &out)
{
    std::string version;
    if (iso_ != nullptr) {
        version = keep(iso_->version != nullptr ? iso_->version : "", RELEASE_KEEP);
    } else {
        std::string info = swd::shell_quote(swd::root_path("/etc/build-info.txt"));
        // For a line "ZORV version = 7.3.2" the first cut leaves " 7.3.2" and the second takes
        // what follows the space. A pipeline's status is that of its last command, so a grep
        // without a match gives an empty text rather than an error.
        std::string cmd = "grep \"ZORV version =\" " + info + "  | cut -d'=' -f2 | cut -d' ' -f2";
        uint64_t rc = inst_runcmd_buffer(cmd, version);
        if (rc != 0) {
            IRPM_ERR("Error: failed to run %s\n", cmd.c_str());
            return rc;
        }
        // Drops the last character, where cut puts its newline. The test is needed because
        // pop_back on an empty string is undefined.
        if (!version.empty())
            version.pop_back();
    }
    // Reached when build-info.txt gave no version; the name of the hostos package then leads to
    // the release.
    if (version.empty() && iso_ == nullptr) {
        // The listing is read whole, however many packages match.
        std::string name;
        uint64_t rc = inst_runcmd_output("rpm -qa | grep hostos", name);
        // Only the first matching package is used. Without a newline, find gives npos and the
        // whole text is kept.
        name = name.substr(0, name.find('\n'));
        if (rc != 0 || name.empty()) {
            // Without a base release no verdict can be given.
            IRPM_ERR("Failed to find out release for base image, using %s package\n", "hostos");
            return rc != 0 ? rc : irpm::RC_FAILED;
        }
        IRPM_LOG("RPMINFO: RPM Name %s\n", name.c_str());
        char *rel = nullptr;
        if (get_rpm_field(name.c_str(), "release", 1, &rel, nullptr) != 0 || rel == nullptr) {
            std::free(rel);
            IRPM_ERR("RPMERROR: Failed to get Base release \n");
            return irpm::RC_FAILED;
        }
        IRPM_LOG("RPMINFO: Release found from hostos pkg %s\n", rel);
        // A release "r732.1" becomes "r732", the same form as built below from a version. The copy
        // is made before rel is freed.
        out = cut_last(rel, '.');
        std::free(rel);
        return 0;
    }
    // "r" and the version without its dots.
    out = "r";
    // "7.3.2" becomes "r732".
    for (char c : version)
        if (c != '.')
            out += c;
    return 0;
}

// Compares the new package's release first with an installed counterpart, if there is one, and
// then with the base release. Both must agree, and the first difference sets the verdict.
uint64_t Check::release_check(const char *file, pkg_require_info_t &r, const Kinds &k, Verdict &v)
{
    if (r.release == nullptr) {
        IRPM_ERR("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        return irpm::RC_NULL;
    }
    std::string mine;
    if (k.tp) {
        // A tp package is judged by zorv_release, not by its own release: "732" gives "r732", the
        // form base_release builds. An absent value enters the comparison as "rNULL".
        mine = keep(std::string("r") + compat::or_NULL(r.zorv_release), RELEASE_KEEP);
    } else {
        // Both edits change the caller's record, so requires_check later reads the shortened
        // release. A hostos package that is also an SMU takes the first branch only; a plain
        // hostos release "r732.1" becomes "r732".
        if (k.smu)
            strip_dfx_id(&r.release);
        else if (k.hostos)
            if (char *dot = std::strrchr(r.release, '.'))
                *dot = '\0';
        mine = r.release;
    }
    // The installed counterpart.
    std::string theirs;
    bool found = false;
    // The first hit ends the search: either a non-SMU entry of the same name or an installed
    // hostos SMU. Array order therefore decides when both are present.
    for (uint32_t i = 0; i < installed_count_ && !found; ++i) {
        const installed_rpm_t &ir = installed_[i];
        if (!ir.is_smu && ir.name != nullptr && r.name != nullptr && std::strcmp(ir.name, r.name) == 0) {
            theirs = ir.release != nullptr ? ir.release : "";
            if (k.hostos)
                theirs = cut_last(theirs, '.');
            found = true;
        } else if (ir.is_smu && instcomm_is_hostos_pkg(ir.name)) {
            theirs = strip_dfx(ir.release != nullptr ? ir.release : "");
            found = true;
        }
    }
    theirs = keep(theirs, RELEASE_KEEP);
    // With "r732" new and "r731" installed the answer is already no, and the commands behind
    // base_release are not run. Without a counterpart the base release alone decides.
    if (found && theirs != mine) {
        v.fail(release_mismatch(r.name, mine, theirs));
        return 0;
    }
    std::string base;
    uint64_t rc = base_release(base);
    if (rc != 0)
        return rc;
    if (mine != base)
        v.fail(release_mismatch(r.name, mine, base));
    (void)file;
    return 0;
}

// Each requirement needs a provide of the same name whose version satisfies its operator. The
// first one that is not met ends the walk with a composed message; a package without requirements
// passes.
uint64_t Check::requires_check(pkg_require_info_t &r, bool smu, Verdict &v)
{
    for (uint32_t i = 0; i < r.require_count; ++i) {
        const provides_info_t &req = r.require_list[i];
        // A requirement lacking a name, version or operator cannot be judged, so this is an error
        // and not a refusal.
        if (req.name == nullptr || req.version == nullptr || req.rel_op == nullptr) {
            IRPM_ERR("Invalid argument passed to function %s: require_pkg.name=%s, require_pkg.version=%s, "
                     "require_pkg_relational_op=%s\n",
                     __func__, compat::or_NULL(req.name), compat::or_NULL(req.version), compat::or_NULL(req.rel_op));
            return 22;
        }
        const std::string op = req.rel_op;
        bool met = false, mismatch = false;
        std::string mismatch_text;
        // The parent release test of an SMU: true when the releases agree.
        auto parent_release_ok = [&](const std::string &provide_version) {
            // The release is what follows the last dash: "1.0.0-r732" gives "r732". A provide
            // without a dash has no release to compare and passes. Both sides lose their dfx part
            // first, so that it does not cause a difference.
            size_t dash = provide_version.rfind('-');
            if (dash == std::string::npos)
                return true;
            std::string theirs = strip_dfx(provide_version.substr(dash + 1));
            std::string mine = strip_dfx(r.release != nullptr ? r.release : "");
            if (mine == theirs)
                return true;
            mismatch_text = release_mismatch(r.name, mine, theirs);
            mismatch = true;
            return false;
        };
        for (uint32_t p = 0; p < provides_count_; ++p) {
            const provides_info_t &pr = provides_[p];
            if (pr.name == nullptr || std::strcmp(pr.name, req.name) != 0)
                continue;
            std::string full = pr.version != nullptr ? pr.version : "";
            // Requirements are compared with the version alone, so "1.0.0-r732" is tested as
            // "1.0.0". The full text is kept for the release test.
            std::string pver = cut_last(full, '-');
            int32_t cmp = 0;
            // cmp is the sign of provided against required: 1.2 provided for 1.1 gives a positive
            // value. A provide with fewer pieces than the requirement, such as "1.2" for "1.2.0",
            // cannot be compared and is skipped; another provide may still match.
            if (instcomm_compare_versions(pver.c_str(), req.version, &cmp, nullptr) != 0) {
                IRPM_ERR("Failed to compare version..... continuing for next version\n");
                continue;
            }
            // For an SMU "=" asks for equal text besides equal numbers: "1.00.0" and "1.0.0" both
            // read as 1, 0, 0 yet do not match. An SMU's other operators use the general
            // comparison below.
            if (op == "=" && smu) {
                bool same_text = pver == req.version;
                if (cmp == 0 && same_text) {
                    met = true;
                    if (parent_release_ok(full))
                        break;
                } else if (cmp == 0) {
                    met = false; // equal number, different text: no match for an SMU
                } else if (met && parent_release_ok(full)) {
                    break;
                }
                continue;
            }
            // Stays false for an unknown operator, so such a requirement ends up unmet, with an
            // error logged for each comparable provide of that name.
            bool ok = false;
            if (op == "<")
                ok = cmp < 0;
            else if (op == ">")
                ok = cmp > 0;
            else if (op == "<=")
                ok = cmp <= 0;
            else if (op == ">=")
                ok = cmp >= 0;
            else if (op == "=")
                ok = cmp == 0;
            else {
                IRPM_ERR("invalid relational_op %s\n", op.c_str());
                IRPM_ERR("invalid op_enum\n");
            }
            if (ok) {
                met = true;
                break;
            }
        }
        if (!met) {
            // An SMU is shown by name alone; another package gets its version appended, as in
            // "foo-1.0.0".
            std::string nv =
                is_smu_pkg(req.name, nullptr) ? std::string(req.name) : std::string(req.name) + "-" + req.version;
            char *text = nullptr;
            uint64_t rc = instcomm_compose_n_print_errors(r.file, &req, nv.c_str(), &text, swp_, iso_);
            if (rc != 0) {
                // The composer can hand out a text even when it returns an error, so it is
                // released on this path too.
                std::free(text);
                IRPM_ERR("Failed to compose and print error messages.\n");
                return rc;
            }
            v.fail(text != nullptr ? text : "");
            std::free(text);
            return 0;
        }
        if (mismatch) {
            v.fail(mismatch_text);
            return 0;
        }
    }
    return 0;
}

} // namespace

// Stores the difference of the first pieces that differ: "7.3.2" against "7.2.9" gives 1, and
// swapped gives -1. Only its sign is useful for ordering, since later pieces are not looked at.
extern "C" uint64_t instcomm_compare_versions(const char *new_ver, const char *present_ver, int32_t *result,
                                              char **err_str)
{
    if (new_ver == nullptr || present_ver == nullptr || result == nullptr) {
        IRPM_ERR("invailid input\n");
        return 0;
    }
    std::vector<uint32_t> n, p;
    try {
        n = pieces(new_ver);
        p = pieces(present_ver);
    } catch (const std::bad_alloc &) {
        swd::ErrText err(err_str);
        inst_err_str_add_error(err.own(), "Failed to allocate memory\n");
        return irpm::RC_NOMEM;
    }
    if (p.size() > n.size()) {
        IRPM_ERR("new_pkg_version length %d not matches with present_version length %d\n", static_cast<int>(n.size()),
                 static_cast<int>(p.size()));
        return irpm::RC_FAILED;
    }
    int32_t diff = 0;
    // The unsigned subtraction wraps and the cast brings the sign back: 2 - 3 is 4294967295,
    // stored as -1.
    for (size_t i = 0; i < p.size() && diff == 0; ++i)
        diff = static_cast<int32_t>(n[i] - p[i]);
    *result = diff;
    return 0;
}

// Chooses the wording from what is known about the target system. Once the arguments are accepted,
// *text receives a heap copy even when the profile is unusable and an error is returned; it is
// then empty, and the caller must free it all the same.
extern "C" uint64_t instcomm_compose_n_print_errors(const char *file, const provides_info_t *require,
                                                    const char *require_nv, char **text,
                                                    const wirec_inst_sw_profile_sdr_ext *swp, const iso_info *iso)
{
    using compat::or_NULL;
    if (require != nullptr)
        IRPM_LOG("new_pkg=%s, require_pkg->name=%s, require_pkg->version=%s, require_pkg_nv=%s\n", or_NULL(file),
                 or_NULL(require->name), or_NULL(require->version), or_NULL(require_nv));
    else
        IRPM_LOG("new_pkg=%s, require_pkg=NULL, require_pkg_nv=%s\n", or_NULL(file), or_NULL(require_nv));
    if (file == nullptr || require == nullptr || require->name == nullptr || require->version == nullptr ||
        require_nv == nullptr || text == nullptr) {
        IRPM_ERR("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        return irpm::RC_NULL;
    }
    std::string msg;
    uint64_t rc = 0;
    // An ISO takes precedence: the new software set is what counts, so the profile is not read and
    // may be absent.
    if (iso != nullptr) {
        msg = swd::format("Package Compatibility Check Failed.\nERROR: SMU %s requires %s which is not part of the "
                          "new software installation",
                          file, require_nv);
    } else if (swd::swp_sdr_ext_empty(swp)) {
        IRPM_ERR("SDR sw profile doesn't exist.\n");
        rc = 22;
    } else if (compat::boot_version(swp) == nullptr) {
        IRPM_ERR("ERROR, failed to get the boot version\n");
        rc = 22;
    } else {
        // The branch above has ruled out NULL, so boot can go into the log and strcmp below.
        const char *boot = compat::boot_version(swp);
        IRPM_LOG("Boot Version = %s\n", boot);
        const wirec_inst_sw_profile &p = swp->sdr.swp;
        if (irpm::new_pkg_fmt()) {
            msg = swd::format("Package Compatibility Check Failed.\nERROR: Package %s requires %s of version %s %s "
                              "which is not present in the system",
                              file, require->name, or_NULL(require->rel_op), require->version);
        } else if (std::strcmp(require->version, boot) == 0) {
            // A requirement for exactly the booted version points to a package that is simply not
            // there. Any other version means the SMU belongs to different software, and the
            // message then names the boot image instead of the requirement.
            msg = swd::format("Package Compatibility Check Failed.\nERROR: Package %s requires %s which is not "
                              "present in the system",
                              file, is_smu_pkg(require->name, nullptr) ? require->name : require_nv);
        } else if (!swd::swp_has_image(p)) {
            IRPM_ERR("ERROR, the sw_profile has no image\n");
            rc = 22;
        } else if (!WIREC_HAS(&p.image, 1) || p.image.name == nullptr) {
            IRPM_ERR("ERROR, failed to get the boot image\n");
            rc = 22;
        } else {
            IRPM_LOG("Boot Image = %s\n", p.image.name);
            msg = swd::format("Package Compatibility Check Failed.\nERROR: SMU %s is not compatible with active "
                              "software %s",
                              file, p.image.name);
        }
    }
    *text = swd::dup_text(keep(msg, COMPOSE_MAX));
    if (*text == nullptr) {
        IRPM_ERR("Failed to strdup %s: no enough memory space\n", "error message");
        return 12;
    }
    return rc;
}

// files[i] and require_info[i] describe the same package and both need count entries. A refusal
// returns 0 with *compatible 0 and a text the caller frees. Failures found after the outputs are
// set leave *compatible at 1, so the return code has to be read first.
extern "C" uint64_t instcomm_pkg_compat_check_requires2(uint32_t count, char **files, pkg_require_info_t *require_info,
                                                        uint32_t installed_count, installed_rpm_t **installed,
                                                        uint32_t provides_count, provides_info_t **provides,
                                                        uint32_t *compatible, char **text,
                                                        const wirec_inst_sw_profile_sdr_ext *swp, const iso_info *iso,
                                                        int release_check)
{
    if (compatible == nullptr || text == nullptr) {
        IRPM_ERR("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        return irpm::RC_NULL;
    }
    *compatible = 1;
    *text = nullptr;
    // Nothing to check counts as compatible, even with an empty installed list, which is an error
    // once there are packages.
    if (count == 0 || require_info == nullptr || files == nullptr)
        return 0;
    if (installed == nullptr || *installed == nullptr || installed_count == 0) {
        IRPM_ERR("Invalid argument passed to function %s: installed_pkg_list is empty\n", __func__);
        return 22;
    }
    // Without a provides array the count is forced to 0, so the walk reads nothing and each
    // requirement is unmet.
    Check check(installed_count, *installed, provides != nullptr ? provides_count : 0,
                provides != nullptr ? *provides : nullptr, swp, iso);
    std::string mandatory;
    Verdict v;
    for (uint32_t i = 0; i < count && !v.incompatible; ++i) {
        const char *file = files[i];
        const char *base = compat::base_name(file);
        Kinds k;
        uint32_t smu = 0;
        uint64_t rc = instcomm_is_smu_package(nullptr, file, &smu, 0);
        if (rc != 0) {
            IRPM_ERR("Failed to get package type\n");
            return rc;
        }
        k.smu = smu != 0;
        k.optional = is_optional_pkg(nullptr, file, nullptr) != 0;
        // The name tests look at the package the file holds.
        pkg_require_info_t &r = require_info[i];
        k.tp = instcomm_is_tp_pkg(r.name) != 0;
        k.hostos = instcomm_is_hostos_pkg(r.name) != 0;
        // Mandatory packages are collected, not refused one by one, so that one message can name
        // several. They skip the release and requires checks.
        if (k.mandatory()) {
            if (mandatory.empty())
                mandatory = MANDATORY_MSG;
            mandatory += swd::format(" %s\n", compat::or_NULL(base));
            continue;
        }
        // The refusal is already certain, so the first package of another kind ends the walk;
        // mandatory files after it are not listed.
        if (!mandatory.empty())
            break;
        // A hostos SMU has its release checked even when the caller did not ask for it. This runs
        // before the requires check, so a wrong release is reported ahead of an unmet requirement.
        if (release_check != 0 || (k.hostos && k.smu)) {
            rc = check.release_check(file, r, k, v);
            if (rc != 0)
                return rc;
            if (v.incompatible)
                break;
        }
        rc = check.requires_check(r, k.smu, v);
        if (rc != 0)
            return rc;
    }
    // Cannot overwrite another refusal: once a mandatory package is noted, neither check runs
    // again, and a refusal before that has ended the loop.
    if (!mandatory.empty())
        v.fail(mandatory);
    if (v.incompatible) {
        *text = swd::dup_text(v.text);
        // *compatible is cleared only after the copy succeeded, so a 0 there comes with a text.
        if (*text == nullptr) {
            IRPM_ERR("Failed to create error_msg: no enough memory space\n");
            return 12;
        }
        *compatible = 0;
    }
    return 0;
}
