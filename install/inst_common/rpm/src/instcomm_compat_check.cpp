// Compatibility checks before prepare: the entries for RPMs with or without
// an ISO and for bundles, the choice between the two packaging formats, the
// requires check of the old format and the kernel-supersede rule.
#include "inst_err_str.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_bundle.h"
#include "instcomm_compat_internal.h"
#include "instcomm_rpm_files.h"
#include "instcomm_rpm_group.h"
#include "instcomm_rpm_internal.h"
#include "instcomm_rpm_iso_info.h"
#include "instcomm_rpm_name_tests.h"
#include "instcomm_swprofile.h"
#include "swd/cptr.hpp"
#include "swd/format.hpp"
#include "swd/rc.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace
{

// A macro rather than a function, so that __func__ and __LINE__ expand at the place of use and the
// log names the entry that got the NULL pointer.
#define COMPAT_NULL_LINE() IRPM_ERR("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__)

const char *const ISO_INFO_FILE = "iso_info.txt";

// The short form of a package or requirement: its name alone for an SMU,
// else "<name>-<version>".
std::string short_form(const char *name, const char *version)
{
    // Both sides of the old-format comparison must be spelled alike: the requirement checked in
    // instcomm_pkg_compat_check_requires and the new packages added to the base list both go
    // through here. A non-SMU "foo" at "1.0" becomes "foo-1.0", while an SMU keeps its name only,
    // so its version plays no part in the match.
    if (is_smu_pkg(name, nullptr))
        return name;
    return swd::format("%s-%s", compat::or_NULL(name), compat::or_NULL(version));
}

// Everything one check builds, released on every path.
struct CheckState {
    package_mdata_t **mdata = nullptr;
    // Length of both mdata and requires_, since each new package has one entry in either. It stays
    // 0 until the metadata has been read, so the destructor does not walk entries that were never
    // filled.
    uint32_t count = 0;
    installed_rpm_t *installed = nullptr;
    uint32_t installed_count = 0;
    // Filled only in the new packaging format. join_provides moves the entries into the provides
    // array, after which this pointer is NULL and its count 0.
    provides_info_t *installed_provides = nullptr;
    uint32_t installed_provides_count = 0;
    provides_info_t *provides = nullptr;
    uint32_t provides_count = 0;
    pkg_require_info_t *requires_ = nullptr;
    pkg_supercede_info_t *supersedes = nullptr;
    uint32_t supersede_count = 0;
    // Stays NULL when there is no ISO, and is handed on to the requires checks in that state.
    iso_info_t *iso = nullptr;
    // Old format only: the short forms a requirement may be met by, made up of the installed or
    // ISO packages followed by the new packages themselves.
    std::vector<std::string> base;
    // Names of the installed kernel SMUs, gathered only in the old format without an ISO. When it
    // is empty the supersede check is skipped.
    std::vector<std::string> kernel_smus;

    ~CheckState()
    {
        for (uint32_t i = 0; mdata != nullptr && i < count; ++i)
            instcomm_rpm_cleanup_package_mdata(&mdata[i]);
        std::free(mdata);
        instcomm_rpm_pkg_list_delete(&installed, installed_count);
        compat::free_provides(&installed_provides, installed_provides_count);
        compat::free_provides(&provides, provides_count);
        free_pkg_require_info(&requires_, count);
        free_pkg_supercede_info(&supersedes, supersede_count);
        free_iso_info(&iso);
    }
};

// An error-text slot owned by one call.
struct TextSlot {
    char *text = nullptr;
    TextSlot() = default;
    // Copying is barred because two slots holding the same pointer would both free it.
    TextSlot(const TextSlot &) = delete;
    TextSlot &operator=(const TextSlot &) = delete;
    ~TextSlot() { std::free(text); }
};

// A borrowed array of C texts over a vector of strings.
std::vector<char *> c_texts(std::vector<std::string> &v)
{
    // The pointers lead into the strings of the vector, and a short string may keep its characters
    // inside the string object itself. Adding to the vector, or destroying it, can therefore leave
    // them dangling, so build this array only once the vector is complete.
    std::vector<char *> out;
    for (auto &s : v)
        out.push_back(s.data());
    return out;
}

// Step 7: the new packages' provides followed by the installed ones, in one
// array that takes over the installed entries.
uint64_t join_provides(CheckState &st)
{
    // With 3 new and 40 installed entries the total is 43: indexes 0 to 2 stay the new ones and 3
    // to 42 become the installed ones. No entries on either side counts as a failure to read the
    // system, not as a compatible result.
    uint32_t total = st.provides_count + st.installed_provides_count;
    if (total == 0) {
        IRPM_ERR("ERROR: failed to get rpms details from the system\n");
        return irpm::RC_FAILED;
    }
    if (st.installed_provides_count == 0)
        return 0;
    // When the new packages provide nothing the pointer may be NULL, and realloc then simply
    // allocates. If it fails the old block remains valid and still belongs to the state, whose
    // destructor frees it.
    auto *grown = static_cast<provides_info_t *>(std::realloc(st.provides, total * sizeof(provides_info_t)));
    if (grown == nullptr) {
        IRPM_ERR("Failed to realloc for provides list\n");
        return irpm::RC_FAILED;
    }
    // This copies the records bitwise, so the strings inside now belong to the joined array. That
    // is why only the old array block is freed below and its pointer and count are cleared;
    // freeing its entries as well would release every string twice.
    std::memcpy(grown + st.provides_count, st.installed_provides,
                st.installed_provides_count * sizeof(provides_info_t));
    st.provides = grown;
    st.provides_count = total;
    std::free(st.installed_provides);
    st.installed_provides = nullptr;
    st.installed_provides_count = 0;
    return 0;
}

} // namespace

// Looks up each requirement of each new package in the base list and stops at the first one
// missing, so the operator sees one problem at a time. Only when no package lists a requirement
// does it fall back to comparing a package version with the boot version. The outputs are preset
// to compatible and NULL, and an empty package list leaves them so.
extern "C" uint64_t instcomm_pkg_compat_check_requires(uint32_t count, pkg_require_info_t *require_info,
                                                       uint32_t base_count, char **base, uint32_t *compatible,
                                                       char **text, const wirec_inst_sw_profile_sdr_ext *swp,
                                                       const iso_info *iso)
{
    static const char *const func = "instcomm_pkg_compat_check_requires";
    if (compatible == nullptr || text == nullptr) {
        COMPAT_NULL_LINE();
        return irpm::RC_NULL;
    }
    *compatible = 1;
    *text = nullptr;
    if (count == 0 || require_info == nullptr)
        return 0;
    if (base_count == 0 || base == nullptr) {
        IRPM_ERR("Invalid argument passed to function %s: base_pkg_list is empty\n", func);
        return 22;
    }
    // The whole base list is checked up front because the search below compares a std::string with
    // each entry, which is undefined for a NULL pointer.
    for (uint32_t i = 0; i < base_count; ++i) {
        if (base[i] == nullptr) {
            IRPM_ERR("Invalid argument passed to function %s: base_pkg_list[%d] is NULL\n", func, static_cast<int>(i));
            return 22;
        }
    }
    bool any_requires = false;
    for (uint32_t i = 0; i < count; ++i) {
        pkg_require_info_t &r = require_info[i];
        for (uint32_t j = 0; j < r.require_count; ++j) {
            any_requires = true;
            const provides_info_t &req = r.require_list[j];
            if (req.name == nullptr || req.version == nullptr) {
                IRPM_ERR("Invalid argument passed to function %s: require_pkg.name=%s, require_pkg.version=%s\n", func,
                         compat::or_NULL(req.name), compat::or_NULL(req.version));
                return 22;
            }
            // The match is on the exact text and the requirement's operator is not consulted. A
            // requirement on "foo" version "1.0" is met by the base entry "foo-1.0" but not by
            // "foo-1.1".
            std::string nv = short_form(req.name, req.version);
            bool found = false;
            for (uint32_t b = 0; b < base_count && !found; ++b)
                found = nv == base[b];
            if (found)
                continue;
            char *msg = nullptr;
            uint64_t rc = instcomm_compose_n_print_errors(r.file, &req, nv.c_str(), &msg, swp, iso);
            if (rc != 0) {
                std::free(msg);
                IRPM_ERR("Failed to compose and print error messages.\n");
                return rc;
            }
            *compatible = 0;
            *text = msg;
            return 0;
        }
    }
    // Reaching this point with a requirement seen means that all of them were found, so the boot
    // version is not needed and the profile may even be empty.
    if (any_requires)
        return 0;
    if (swd::swp_sdr_ext_empty(swp)) {
        IRPM_ERR("SDR sw profile doesn't exist.\n");
        return 22;
    }
    const char *boot = compat::boot_version(swp);
    if (boot == nullptr) {
        IRPM_ERR("ERROR, failed to get the boot version\n");
        return 22;
    }
    // Only the first package is compared with the boot version; the others are not looked at here.
    // The index is valid because a count of 0 has already returned.
    const char *mine = require_info[0].version;
    IRPM_LOG("Boot Version = %s\n", boot);
    IRPM_LOG("pkg version =%s\n", compat::or_NULL(mine));
    // In the old format the two versions must be equal as text, and a missing package version
    // counts as a mismatch. With boot version "7.1.1", a first package at "7.1.2" gives the
    // mismatch verdict. In the new format a difference is accepted.
    if (!irpm::new_pkg_fmt() && (mine == nullptr || std::strcmp(mine, boot) != 0)) {
        IRPM_ERR("Package compatibility chk failed\n");
        *text = swd::dup_text("Package Compatibility Check Failed.\nERROR: Version mismatch");
        if (*text == nullptr)
            return irpm::RC_NOMEM;
        *compatible = 0;
    }
    return 0;
}

// Reports a new kernel package that an installed SMU already supersedes. Both outputs are also
// inputs: the flag must hold 1 on entry for any work to be done, and the text must be NULL or a
// heap string, since it is freed when replaced. An earlier incompatible verdict therefore passes
// through untouched, and the first hit ends all three loops.
extern "C" uint64_t instcomm_pkg_compat_check_kernel_supercede(uint32_t count, package_mdata_t **mdata, char **names,
                                                               uint32_t sup_count, pkg_supercede_info_t *sup,
                                                               uint32_t *compatible, char **text,
                                                               const wirec_inst_sw_profile_sdr_ext *swp)
{
    if (compatible == nullptr || text == nullptr) {
        COMPAT_NULL_LINE();
        return irpm::RC_NULL;
    }
    for (uint32_t i = 0; i < count && mdata != nullptr && *compatible != 0; ++i) {
        const char *name = mdata[i] != nullptr ? mdata[i]->name : nullptr;
        if (name == nullptr || !instcomm_is_kernel_pkg(name))
            continue;
        for (uint32_t s = 0; s < sup_count && sup != nullptr && *compatible != 0; ++s) {
            for (uint32_t e = 0; e < sup[s].supercede_count && *compatible != 0; ++e) {
                const char *entry = sup[s].supercede_list[e].name;
                // The superseded name may stand anywhere inside the package name, so an entry
                // "kern-a" hits a package called "kern-a-1.0". The version held in the entry is
                // not compared.
                if (entry == nullptr || std::strstr(name, entry) == nullptr)
                    continue;
                char *parent = nullptr;
                // The operator knows the package that was installed, not the RPM inside it, so the
                // message names the parent found through the software profile. A lookup that
                // succeeds without a parent only abandons this SMU's entries and the search goes
                // on with the next SMU, whereas an error code ends the check.
                uint64_t rc = instcomm_get_parent_pkg_for_rpm(sup[s].name, swp, &parent);
                if (rc != 0 || parent == nullptr) {
                    IRPM_ERR("Error! Cannot obtain parent package for RPM %s\n", compat::or_NULL(sup[s].name));
                    if (rc != 0)
                        return rc;
                    break; // next record
                }
                std::string msg = swd::format("Package Compatiblity Check Failed.\nERROR: SMU %s supercedes new "
                                              "software %s",
                                              parent, names != nullptr ? compat::or_NULL(names[i]) : name);
                std::free(parent);
                char *copy = swd::dup_text(msg);
                if (copy == nullptr)
                    return irpm::RC_NOMEM;
                std::free(*text);
                *text = copy;
                *compatible = 0;
            }
        }
    }
    return 0;
}

// Runs the steps in a fixed order: collect what is installed or on the ISO, add the new packages,
// read their requires and provides, then judge. The information file path selects the mode: NULL
// means the packages are checked against the running system, otherwise against the contents of the
// ISO. The outputs are written only on the ISO-only shortcut or once a verdict exists.
extern "C" uint64_t instcomm_pkg_compat_check(const char *iso_info_file, uint32_t count, char **files, char **names,
                                              uint32_t *compatible, char **text,
                                              const wirec_inst_sw_profile_sdr_ext *swp, const char *iso)
{
    static const char *const func = "instcomm_pkg_compat_check";
    if (text == nullptr || compatible == nullptr) {
        COMPAT_NULL_LINE();
        return irpm::RC_NULL;
    }
    if (iso_info_file == nullptr) {
        if (count == 0 || files == nullptr) {
            IRPM_ERR("Invalid argument passed to function %s: iso_info_file=%s, pkg_count=%d, pkg_list is %s\n", func,
                     "NULL", static_cast<int>(count), files != nullptr ? "not NULL" : "NULL");
            return 22;
        }
    }
    for (uint32_t i = 0; files != nullptr && i < count; ++i) {
        if (files[i] == nullptr) {
            IRPM_ERR("Invalid argument passed to function %s: pkg_list[%d]=NULL\n", func, static_cast<int>(i));
            return 22;
        }
    }
    // An ISO without additional packages has nothing to check against it, so it is reported as
    // compatible before any file is read.
    if (iso_info_file != nullptr && (count == 0 || files == nullptr)) {
        IRPM_LOG("%s: ISO only (iso_info_file=%s), skip package compability check\n", func, iso_info_file);
        *compatible = 1;
        *text = nullptr;
        return 0;
    }
    // Operator texts the steps leave (each step hands its text over only while
    // this one is still empty).
    TextSlot err;
    CheckState st;
    const bool new_fmt = irpm::new_pkg_fmt();
    uint64_t rc = instcomm_rpm_get_rpm_mdata_from_files(count, files, &st.mdata, &err.text);
    if (rc != 0) {
        IRPM_ERR("%s: failed to obtain RPM meta-data\n", func);
        return rc;
    }
    // Set only after the metadata call succeeded, because from here on the destructor cleans up
    // this number of entries.
    st.count = count;
    if (iso_info_file == nullptr) {
        IRPM_LOG("%s: RPM(s) only (pkg_count=%d), to do package compability check...\n", func, static_cast<int>(count));
        int32_t n = 0;
        // The installed provides are requested only in the new format, as the old one matches by
        // short form and never reads them. The count comes back signed, and a negative value is
        // treated as 0 below.
        rc = instcomm_get_all_installed_rpms(&st.installed, nullptr, &n, new_fmt ? &st.installed_provides : nullptr,
                                             new_fmt ? &st.installed_provides_count : nullptr, &err.text);
        if (rc != 0) {
            IRPM_ERR("%s: failed to get installed/active pkg list\n", func);
            return rc;
        }
        st.installed_count = static_cast<uint32_t>(n > 0 ? n : 0);
        // A running system is expected to have packages, so an empty list is taken as a failed
        // query. Going on with it would turn every requirement on an installed package into a
        // false mismatch.
        if (st.installed_count == 0 || st.installed == nullptr) {
            IRPM_ERR("%s: installed pkg list is empty: installed_pkg_count=%d, installed_pkg_list is %s\n", func, n,
                     st.installed != nullptr ? "not NULL" : "NULL");
            return irpm::RC_FAILED;
        }
        if (!new_fmt) {
            for (uint32_t i = 0; i < st.installed_count; ++i) {
                const installed_rpm_t &r = st.installed[i];
                // These strings must have the same shape as those of short_form, because they are
                // compared with its result; here the SMU decision comes from the flag in the
                // installed record.
                st.base.push_back(r.is_smu ? std::string(compat::or_NULL(r.name))
                                           : swd::format("%s-%s", compat::or_NULL(r.name), compat::or_NULL(r.version)));
                if (r.is_smu && r.name != nullptr && instcomm_is_kernel_pkg(r.name))
                    st.kernel_smus.push_back(r.name);
            }
        }
    } else {
        IRPM_LOG("%s: ISO + RPM(s) (iso_info_file=%s, pkg_count=%d), to do package compability check...\n", func,
                 iso_info_file, static_cast<int>(count));
        rc = instcomm_get_iso_info_from_mdata_file(iso_info_file, &st.iso, &err.text);
        if (rc != 0) {
            IRPM_ERR("%s: failed to get iso info from file %s\n", func, iso_info_file);
            return rc;
        }
        if (st.iso == nullptr) {
            IRPM_ERR("%s: iso info obtained is NULL\n", func);
            return irpm::RC_FAILED;
        }
        // With an ISO its packages take the place of the installed ones. The old format gives
        // every package the version of the ISO: package "base" on an ISO of version "7.1.1"
        // becomes "base-7.1.1". No kernel SMUs are collected in this branch, so the supersede
        // check is skipped later.
        if (new_fmt) {
            rc = instcomm_get_installed_rpms_from_iso(st.iso, iso, &st.installed, &st.installed_count,
                                                      &st.installed_provides, &st.installed_provides_count);
            if (rc != 0) {
                IRPM_ERR("%s: failed to get installed/active pkg list\n", func);
                return rc;
            }
        } else {
            for (uint32_t i = 0; i < st.iso->package_count && st.iso->packages != nullptr; ++i)
                st.base.push_back(
                    swd::format("%s-%s", compat::or_NULL(st.iso->packages[i]), compat::or_NULL(st.iso->version)));
        }
    }
    // The new packages join the base list so that they can satisfy each other's requirements when
    // they are added together. This must happen before c_texts takes pointers into the list.
    if (!new_fmt)
        for (uint32_t i = 0; i < count; ++i)
            st.base.push_back(short_form(st.mdata[i]->name, st.mdata[i]->version));

    rc = instcomm_get_require_info_from_files(count, files, names, &st.requires_, &err.text);
    if (rc != 0) {
        IRPM_ERR("%s: failed to get require info\n", func);
        return rc;
    }
    rc = instcomm_get_provides_info_from_files(count, files, &st.provides, &st.provides_count, &err.text);
    if (rc != 0) {
        IRPM_ERR("%s: failed to get provides info\n", func);
        return rc;
    }
    uint32_t ok = 1;
    char *verdict = nullptr;
    if (new_fmt) {
        // The joining has to come after the new provides were read and before the check, which
        // searches a single array for both new and installed providers.
        if ((rc = join_provides(st)) != 0)
            return rc;
        rc = instcomm_pkg_compat_check_requires2(count, files, st.requires_, st.installed_count, &st.installed,
                                                 st.provides_count, &st.provides, &ok, &verdict, swp, st.iso, 1);
        if (rc != 0) {
            IRPM_ERR("%s: failed to check requires\n", func);
            std::free(verdict);
            return rc;
        }
    } else {
        // The pointers borrow from the base list in the state, which is not changed any more after
        // this line.
        std::vector<char *> base = c_texts(st.base);
        rc = instcomm_pkg_compat_check_requires(count, st.requires_, static_cast<uint32_t>(base.size()), base.data(),
                                                &ok, &verdict, swp, st.iso);
        if (rc != 0) {
            IRPM_ERR("%s: failed to check requires\n", func);
            std::free(verdict);
            return rc;
        }
        if (st.kernel_smus.empty()) {
            IRPM_LOG("%s: No kernel RPMs are installed, Skipping supercede check \n", func);
        } else {
            std::vector<char *> kn = c_texts(st.kernel_smus);
            // One record is produced per name passed, which is why the number of names serves as
            // the record count below. The count is set before the check runs, so the destructor
            // frees the records even if the check fails.
            rc = instcomm_get_supercede_info_from_installed_rpms(static_cast<uint32_t>(kn.size()), kn.data(),
                                                                 &st.supersedes);
            if (rc == 0) {
                st.supersede_count = static_cast<uint32_t>(kn.size());
                // Receives the flag and text left by the requires check. If that check already
                // found a mismatch, nothing is examined here and its text survives.
                rc = instcomm_pkg_compat_check_kernel_supercede(count, st.mdata, names, st.supersede_count,
                                                                st.supersedes, &ok, &verdict, swp);
            }
            if (rc != 0) {
                IRPM_ERR("%s: failed to get supercde information \n", func);
                std::free(verdict);
                return rc;
            }
        }
    }
    *compatible = ok;
    // A text from the verdict takes precedence over one left by the earlier steps. The leftover
    // can go out while the flag is still 1, so callers must judge by the flag and not by the
    // presence of a text. Clearing the slot passes ownership on; otherwise its destructor would
    // free the string the caller receives.
    if (verdict == nullptr && err.text != nullptr) {
        // The steps above left an operator text: it goes out instead.
        verdict = err.text;
        err.text = nullptr;
    }
    *text = verdict;
    return 0;
}

// Adds the handling of the image around instcomm_pkg_compat_check: it extracts the information
// file into a scratch directory and passes its path on. Without an ISO no directory is made and a
// NULL path selects the check against the running system.
extern "C" uint64_t instcomm_pkg_compat_check_iso(const char *iso, uint32_t count, char **files, char **names,
                                                  uint32_t *compatible, char **text,
                                                  const wirec_inst_sw_profile_sdr_ext *swp)
{
    static const char *const func = "instcomm_pkg_compat_check_iso";
    if (names == nullptr || compatible == nullptr || text == nullptr) {
        COMPAT_NULL_LINE();
        return irpm::RC_NULL;
    }
    // The image's information file goes into a directory of this call.
    std::optional<swd::ScratchDir> work;
    std::string info_file;
    if (iso != nullptr) {
        work.emplace("iso_info");
        if (!work->ok()) {
            // errno is saved before logging, because the log call may change it and the returned
            // code is built from it.
            int e = errno;
            IRPM_ERR("%s: mkdtemp %s (errno=%d: %s)\n", func, "iso_info.XXXXXX", e, strerror(e));
            return swd::rc_errno(RC_FAC_INSTLIB, e);
        }
        uint64_t rc = instcomm_get_iso_info_file(iso, work->path().c_str());
        if (rc != 0) {
            IRPM_ERR("%s: instcomm_get_iso_info_file() failed to extract iso info file from iso %s\n", func, iso);
            return rc;
        }
        info_file = work->path() + "/" + ISO_INFO_FILE;
    }
    uint32_t ok = 1;
    char *verdict = nullptr;
    // The local flag and text keep the caller's outputs untouched until the check has succeeded;
    // on failure any text it left is freed here.
    uint64_t rc = instcomm_pkg_compat_check(iso != nullptr ? info_file.c_str() : nullptr, count, files, names, &ok,
                                            &verdict, swp, iso);
    if (rc != 0) {
        IRPM_ERR("%s: failed to do pkg compat check\n", func);
        std::free(verdict);
        return rc;
    }
    *compatible = ok;
    *text = verdict;
    // The verdict is already delivered, so a file that cannot be removed is only logged, and one
    // that is already gone is not even mentioned. Without an ISO the path is empty and nothing is
    // removed.
    if (!info_file.empty() && unlink(info_file.c_str()) != 0 && errno != ENOENT) {
        int e = errno;
        IRPM_ERR("ERROR: %s unable to remove file %s: %d(%s). Ignore the failure\n", func, info_file.c_str(), e,
                 strerror(e));
    }
    return 0;
}

// Unpacks the bundles and hands the resulting RPMs to instcomm_pkg_compat_check_iso. An empty
// bundle list is compatible at once, even when an ISO is given.
extern "C" uint64_t instcomm_pkg_compat_check_with_bundles(const char *iso, uint32_t count, char **bundles,
                                                           uint32_t *compatible, char **text, uint32_t card,
                                                           const wirec_inst_sw_profile_sdr_ext *swp)
{
    static const char *const func = "instcomm_pkg_compat_check_with_bundles";
    if (compatible == nullptr || text == nullptr) {
        COMPAT_NULL_LINE();
        return irpm::RC_NULL;
    }
    if (count == 0 || bundles == nullptr) {
        *compatible = 1;
        *text = nullptr;
        return 0;
    }
    // All the bundles are tested before the scratch directory is made, so a missing file costs no
    // extraction work.
    for (uint32_t i = 0; i < count; ++i) {
        if (bundles[i] == nullptr || access(bundles[i], F_OK) != 0) {
            IRPM_ERR("%s: Error! file %s doesn't exist\n", func, compat::or_NULL(bundles[i]));
            return 22;
        }
    }
    // Only the directory this call makes is used and removed.
    swd::ScratchDir work(swd::bundle_area(), "bundle");
    if (!work.ok()) {
        int e = errno;
        IRPM_ERR("%s: mkdtemp %s (errno=%d: %s)\n", func, "bundle.XXXXXX", e, strerror(e));
        return swd::rc_errno(RC_FAC_INSTLIB, e);
    }
    uint32_t rpm_count = 0;
    char **rpms = nullptr, **origins = nullptr;
    TextSlot err;
    // The two lists run in parallel: entry i of the origins belongs to RPM i. The scratch
    // directory is used for the extraction and has to outlive the check below, which reads the RPM
    // files.
    uint64_t rc = instcomm_get_rpm_list_from_bundle_list(bundles, count, work.path().c_str(), &rpm_count, &rpms,
                                                         &origins, card, &err.text);
    if (rc != 0) {
        IRPM_ERR("%s: failed to extract RPM packages from bundles, rc=%ld\n", func, static_cast<long>(rc));
        // The extraction is the one step here whose text reaches the caller together with an error
        // code, so the caller may receive a text although no verdict was reached.
        inst_err_str_hand_over(&err.text, text);
        return rc;
    }
    uint32_t ok = 1;
    char *verdict = nullptr;
    // The origins are passed as the names, so messages refer to where an RPM came from instead of
    // its extracted path. Both lists must stay alive until this returns, since the require records
    // borrow from the names, and can be freed right after it.
    rc = instcomm_pkg_compat_check_iso(iso, rpm_count, rpms, origins, &ok, &verdict, swp);
    inst_free_string_list(rpm_count, &rpms);
    inst_free_string_list(rpm_count, &origins);
    if (rc != 0) {
        IRPM_ERR("%s: failed to do pkg compat check\n", func);
        std::free(verdict);
        return rc;
    }
    *compatible = ok;
    *text = verdict;
    return 0;
}
