// The compatibility check before deactivation: no package that stays active
// may require one that goes. The new packaging format asks rpm's erase test;
// the old one compares the requirements of the bundles that stay with the
// packages of the bundles that go.
#include "inst_err_str.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_bundle.h"
#include "instcomm_compat_internal.h"
#include "instcomm_pkgkind.h"
#include "instcomm_rpm_cmd.h"
#include "instcomm_rpm_files.h"
#include "instcomm_rpm_internal.h"
#include "noderoot.h"
#include "swd/format.hpp"
#include "swd/operand.hpp"
#include "swd/quote.hpp"
#include "swd/rc.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace
{

#define COMPAT_NULL_LINE() IRPM_ERR("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__)

// Kept as a bare path and passed through swd::root_path before use, so the shell redirection and
// the later read in erase_test name the same file.
const char *const RPM_CMD_LOG = "/var/log/rpm_cmd.log";

// The RPMs of a set of bundles, unpacked into a directory of this call.
struct Extracted {
    // Optional because the directory is made only when extract runs. The destructor body frees
    // both lists first, and then the member itself is destroyed.
    std::optional<swd::ScratchDir> dir;
    // One count serves both arrays: rpms[i] was unpacked from the bundle origins[i]. Code that
    // finds an RPM by index relies on this pairing to name its bundle.
    uint32_t count = 0;
    char **rpms = nullptr;
    char **origins = nullptr;
    ~Extracted()
    {
        inst_free_string_list(count, &rpms);
        inst_free_string_list(count, &origins);
    }
};

// Unpacks a set of bundles into a new directory and leaves the result in out. Whatever out holds
// is released by its destructor, also when an error is returned, so callers can simply return. The
// func and what arguments serve only the log lines.
uint64_t extract(const char *func, char **bundles, uint32_t n, uint32_t card, Extracted &out, const char *what)
{
    out.dir.emplace(swd::bundle_area(), "bundle");
    if (!out.dir->ok()) {
        // errno is saved first, because the logging call may change it before the return code is
        // built from it.
        int e = errno;
        IRPM_ERR("%s: mkdtemp %s (errno=%d: %s)\n", func, "bundle.XXXXXX", e, strerror(e));
        return swd::rc_errno(RC_FAC_INSTLIB, e);
    }
    char *err = nullptr;
    uint64_t rc = instcomm_get_rpm_list_from_bundle_list(bundles, n, out.dir->path().c_str(), &out.count, &out.rpms,
                                                         &out.origins, card, &err);
    std::free(err);
    if (rc != 0)
        IRPM_ERR("%s: failed to extract RPM packages from %s bundles, rc=%ld\n", func, what, static_cast<long>(rc));
    return rc;
}

// New format: rpm's erase test of the packages that fit this card.
uint64_t erase_test(uint32_t count, char **pkgs, uint32_t *compatible, char **text)
{
    // The "--" ends rpm's option list, so the words that follow are read as package names.
    std::string cmd = "rpm -e --test -- ";
    for (uint32_t i = 0; i < count; ++i) {
        const char *base = compat::base_name(pkgs[i]);
        if (swd::option_like(base)) {
            IRPM_ERR("%s: Error! package %s starts with '-'\n", "instcomm_pkg_compat_check_for_deact", base);
            return 22;
        }
        // Packages that do not fit this card are left out of the test without an error. The base
        // name is quoted because the command goes through a shell.
        if (instcomm_is_pkg_compatible(base, nullptr))
            cmd += swd::shell_quote(base) + " ";
    }
    const std::string log = swd::root_path(RPM_CMD_LOG);
    cmd += " > " + swd::shell_quote(log) + " 2>&1 ";
    // A zero result means rpm would accept the erase. The caller has already set compatible to 1
    // and the text to null, so nothing is left to write.
    if (instcomm_rpm_retry_on_failure(cmd.c_str(), 0) == 0)
        return 0;
    // The rpm command's whole answer is the operator's text.
    std::string out;
    uint64_t rc = inst_runcmd_buffer("cat " + swd::shell_quote(log), out);
    if (rc != 0)
        return rc;
    if (out.empty())
        return 0;
    IRPM_ERR("compatibility error occured: %s\n", out.c_str());
    // The copy is made before the verdict is written. When memory runs out, the call returns an
    // error and does not leave compatible at 0 without a text.
    char *copy = strdup(out.c_str());
    if (copy == nullptr)
        return irpm::RC_NOMEM;
    *text = copy;
    *compatible = 0;
    // Zero says that the check was carried out, not that it passed: the refusal is told by
    // compatible being 0.
    return 0;
}

// Old format: the requirements of the RPMs that stay against the packages of
// the RPMs that go.
uint64_t compare_bundles(uint32_t count, char **pkgs, uint32_t active_count, char **active, uint32_t card,
                         uint32_t *compatible, char **text)
{
    static const char *const func = "instcomm_pkg_compat_check_for_deact";
    Extracted going;
    uint64_t rc = extract(func, pkgs, count, card, going, "deact");
    if (rc != 0)
        return rc;
    if (going.count == 0) {
        IRPM_ERR("%s: got empty RPM list from deact bundles\n", func);
        return 22;
    }
    // One RPM with "kernel" anywhere in its listed path ends the check with an error instead of a
    // verdict.
    for (uint32_t i = 0; i < going.count; ++i)
        if (going.rpms[i] != nullptr && std::strstr(going.rpms[i], "kernel") != nullptr)
            return 22;
    compat::MdataList md;
    char *err = nullptr;
    rc = instcomm_rpm_get_rpm_mdata_from_files(going.count, going.rpms, &md.list, &err);
    std::free(err);
    if (rc != 0) {
        IRPM_ERR("%s: failed to get RPM meta-data for deact bundles, rc=%ld\n", func, static_cast<long>(rc));
        return rc;
    }
    // Set only after the gathering succeeded, because the MdataList destructor cleans up this many
    // entries. On the failure path above, count has not been raised yet.
    md.count = going.count;
    if (md.list == nullptr) {
        IRPM_ERR("%s: got empty RPM mdata list for deact bundles\n", func);
        return 22;
    }
    Extracted staying;
    if ((rc = extract(func, active, active_count, card, staying, "active")) != 0)
        return rc;
    if (staying.count == 0) {
        IRPM_ERR("%s: got empty RPM list from active bundles, rc=%ld\n", func, 22L);
        return 22;
    }
    pkg_require_info_t *req = nullptr;
    err = nullptr;
    // The records come back in the order of staying.rpms, so req[a] belongs to staying.rpms[a] and
    // staying.origins[a]. With no separate names given, each record's file field points into
    // staying.rpms, which therefore has to outlive req.
    rc = instcomm_get_require_info_from_files(staying.count, staying.rpms, nullptr, &req, &err);
    std::free(err);
    if (rc != 0) {
        IRPM_ERR("%s: failed to get Require info from RPMs: rc=%ld\n", func, static_cast<long>(rc));
        return rc;
    }
    if (req == nullptr) {
        IRPM_ERR("%s: got empty Require info from RPMs\n", func);
        return 22;
    }
    // The message is also the stop flag: once it is set, the loops over packages and requirements
    // end. The innermost loop does not test it, so one requirement met by two leaving packages
    // reports both.
    char *msg = nullptr;
    for (uint32_t a = 0; a < staying.count && msg == nullptr; ++a) {
        bool from_going = false;
        // The active bundles may include those being deactivated. An RPM is skipped when its
        // origin equals an entry of pkgs as text, so both lists must spell the path alike. An RPM
        // without an origin counts as staying.
        for (uint32_t g = 0; g < count && !from_going; ++g)
            from_going = staying.origins[a] != nullptr && std::strcmp(staying.origins[a], pkgs[g]) == 0;
        if (from_going)
            continue;
        for (uint32_t r = 0; r < req[a].require_count && msg == nullptr; ++r) {
            // Only the name is compared, not a version. In the old format this name is the first
            // whole line of the prerequisite, so it must equal the package name exactly.
            const char *need = req[a].require_list[r].name;
            for (uint32_t g = 0; g < going.count && need != nullptr; ++g) {
                const package_mdata_t *m = md.list[g];
                // Only records of type "PACKAGE" can satisfy a requirement here, so an SMU that
                // leaves does not block the deactivation.
                if (m == nullptr || m->name == nullptr || std::strcmp(m->name, need) != 0 ||
                    m->package_type == nullptr || std::strcmp(m->package_type, "PACKAGE") != 0)
                    continue;
                const char *mine = compat::base_name(staying.origins[a]);
                const char *theirs = compat::base_name(going.origins[g]);
                std::string line = swd::format("Package Compatibility Check Failed.\nERROR: package %s requires %s "
                                               "which is being deactivated\n",
                                               mine ? mine : "(null)", theirs ? theirs : "(null)");
                IRPM_ERR("%s", line.c_str());
                inst_err_str_add_error(&msg, "%s", line.c_str());
                *compatible = 0;
            }
        }
    }
    // The array does not carry its own length, so the row count is passed. The earlier returns
    // have nothing to free, since the gathering function sets req only on success.
    free_pkg_require_info(&req, staying.count);
    *text = msg;
    return 0;
}

} // namespace

// The return code tells whether the check ran, and compatible holds its verdict. A text handed
// back is allocated and passes to the caller, while the active array is consumed by this call.
extern "C" uint64_t instcomm_pkg_compat_check_for_deact(uint32_t count, char **pkgs, uint32_t active_count,
                                                        char **active, uint32_t *compatible, char **text, uint32_t card)
{
    static const char *const func = "instcomm_pkg_compat_check_for_deact";
    // The active-bundle array is the call's: released on every path.
    struct Owned {
        uint32_t n;
        char ***list;
        ~Owned() { inst_free_string_list(n, list); }
    } owned{active_count, &active};
    // This test comes after owned is declared, so even a call with null outputs releases the
    // active array.
    if (compatible == nullptr || text == nullptr) {
        COMPAT_NULL_LINE();
        return irpm::RC_NULL;
    }
    *compatible = 1;
    *text = nullptr;
    if (count == 0 || pkgs == nullptr) {
        IRPM_ERR("%s: Error! no bundle to deactivate\n", func);
        return 22;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (pkgs[i] == nullptr || access(pkgs[i], F_OK) != 0) {
            IRPM_ERR("%s: Error! file %s doesn't exist\n", func, compat::or_NULL(pkgs[i]));
            return 22;
        }
    }
    if (active_count == 0 || active == nullptr) {
        IRPM_ERR("%s: Error! no installed bundle provided\n", func);
        return 22;
    }
    for (uint32_t i = 0; i < active_count; ++i) {
        if (active[i] == nullptr || access(active[i], F_OK) != 0) {
            IRPM_ERR("%s: Error! installed bundle %s doesn't exist\n", func, compat::or_NULL(active[i]));
            return 22;
        }
    }
    // Both lists are checked before the formats part, so the new format also refuses an empty
    // active list although erase_test does not read it.
    if (irpm::new_pkg_fmt())
        return erase_test(count, pkgs, compatible, text);
    uint64_t rc = compare_bundles(count, pkgs, active_count, active, card, compatible, text);
    if (rc != 0) {
        // No verdict: compatible, no text.
        std::free(*text);
        *text = nullptr;
        *compatible = 1;
    }
    return rc;
}
