// Precedence order of load-path packages: platform-dependent before
// platform-independent, higher versions of a package first, SMUs and
// optional packages before the others, newer SMUs first, then by name.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "ldpath_deps.h"
#include "ldpath_internal.h"
#include "ldpath_pkg.h"

namespace
{

const char *text(const char *s)
{
    return s ? s : "";
}

int32_t compare_records(const ldpath_pkg &a, const ldpath_pkg &b)
{
    static constexpr char kOp[] = "inst_ldpath_pkg_package_compare";
    if (a.is_pi_pkg && !b.is_pi_pkg)
        return 1;
    if (b.is_pi_pkg && !a.is_pi_pkg)
        return -1;
    if (strcmp(text(a.pkg_name), text(b.pkg_name)) == 0 && !a.is_smu_pkg && !b.is_smu_pkg) {
        // The higher version first; versions the comparison cannot order
        // (B longer than A, or equal as far as both go) give 0.
        int32_t diff = 0;
        instcomm_compare_versions(a.pkg_ver, b.pkg_ver, &diff, nullptr);
        return diff == INT32_MIN ? INT32_MAX : -diff;
    }
    if (a.is_smu_pkg && !b.is_smu_pkg)
        return -1;
    if (b.is_smu_pkg && !a.is_smu_pkg)
        return 1;
    if (a.is_optional_pkg && !b.is_optional_pkg)
        return -1;
    if (b.is_optional_pkg && !a.is_optional_pkg)
        return 1;
    if (a.is_smu_pkg && b.is_smu_pkg && a.buildtime > 0 && b.buildtime > 0 && a.buildtime != b.buildtime) {
        int32_t r = a.buildtime > b.buildtime ? -1 : 1;
        LDP_DBG(4, "compare timestamp: %s, bldtime=%lx <=> %s, bldtime=%lx, result=%d\n", text(a.pkg_name),
                static_cast<unsigned long>(a.buildtime), text(b.pkg_name), static_cast<unsigned long>(b.buildtime), r);
        return r;
    }
    return strcmp(text(a.pkg_name), text(b.pkg_name));
}

// Decides the three attributes of a record that lacks them. 0, or the
// failure of the metadata lookup (the record then stays undecided).
uint64_t decide_attributes(ldpath_pkg &r, const char *root)
{
    static constexpr char kOp[] = "instcomm_ldpath_sort_package_list";
    if (ldpath::new_pkg_fmt()) {
        package_mdata_t *m = nullptr;
        uint64_t rc = search_in_list(r.pkg_name, 1, &m, nullptr);
        if (rc != 0 || m == nullptr) {
            LDP_DBG(0, "RPMERROR: %sFailed to get mdata info %ld\n\n", kOp, static_cast<long>(rc));
            return rc != 0 ? rc : ldpath::kFailed;
        }
        r.is_pi_pkg = ::is_pi_pkg(r.pkg_name, nullptr) ? 1 : 0;
        r.is_optional_pkg = ::is_optional_pkg(root, r.pkg_name, m->package_presence) ? 1 : 0;
        r.is_smu_pkg = ::is_smu_pkg(r.pkg_name, m->package_type) ? 1 : 0;
    } else {
        char *group = nullptr;
        if (instcomm_rpm_get_group_str(r.pkg_name, r.pkg_ver, root, &group) != 0) {
            free(group);
            group = nullptr;
        }
        r.is_pi_pkg = ::is_pi_pkg(r.pkg_name, group) ? 1 : 0;
        r.is_optional_pkg = ::is_optional_pkg(root, r.pkg_name, group) ? 1 : 0;
        r.is_smu_pkg = ::is_smu_pkg(r.pkg_name, group) ? 1 : 0;
        free(group);
    }
    r.attrs_known = 1;
    return 0;
}

} // namespace

extern "C" LDPATH_API int32_t inst_ldpath_pkg_package_compare(const ldpath_pkg *a, const ldpath_pkg *b)
{
    static constexpr char kOp[] = "inst_ldpath_pkg_package_compare";
    if (a == nullptr || b == nullptr)
        return 0;
    int32_t r = compare_records(*a, *b);
    LDP_DBG(3,
            "cmp: pkg 1 (name=%s, version=%s, bldtime=%lx, is_pi_pkg=%s, is_optional_pkg=%s, is_smu_pkg=%s) with pkg 2 "
            "(name=%s, version=%s, bldtime=%lx, is_pi_pkg=%s, is_optional_pkg=%s, is_smu_pkg=%s) result=%d\n",
            text(a->pkg_name), text(a->pkg_ver), static_cast<unsigned long>(a->buildtime), ldpath::tf(a->is_pi_pkg),
            ldpath::tf(a->is_optional_pkg), ldpath::tf(a->is_smu_pkg), text(b->pkg_name), text(b->pkg_ver),
            static_cast<unsigned long>(b->buildtime), ldpath::tf(b->is_pi_pkg), ldpath::tf(b->is_optional_pkg),
            ldpath::tf(b->is_smu_pkg), r);
    return r;
}

extern "C" LDPATH_API uint64_t instcomm_ldpath_sort_package_list(ldpath_pkg *pkg_list, int32_t pkg_count,
                                                                 const char *root, char **err_str)
{
    static constexpr char kOp[] = "instcomm_ldpath_sort_package_list";
    ldpath::ErrText err;
    uint64_t rc = 0;
    LDP_DBG(2, "Entering function %s, num pkg %d, root %s \n", kOp, pkg_count, ldpath::or_null(root));
    if (pkg_list == nullptr) {
        LDP_DBG(0, "%s: Error! No package to sort\n", kOp);
        err.add("Hit an unexpected error while getting the list of packages to sort from loadpath\n");
        rc = ldpath::kNullArg;
    } else {
        for (int32_t i = 0; i < pkg_count && rc == 0; ++i) {
            LDP_DBG(0, "RPMINFO: %s\n\n", text(pkg_list[i].pkg_name));
            if (!pkg_list[i].attrs_known)
                rc = decide_attributes(pkg_list[i], root);
        }
        // The comparison is not a strict weak order (same-name versions that
        // compare equal, name order between them), so a sort that relies on
        // one could run off the array: a stable insertion sort only moves a
        // record past neighbours that must come after it.
        if (rc == 0) {
            for (int32_t i = 1; i < pkg_count; ++i) {
                ldpath_pkg moving = pkg_list[i];
                int32_t j = i;
                while (j > 0 && inst_ldpath_pkg_package_compare(&pkg_list[j - 1], &moving) > 0) {
                    pkg_list[j] = pkg_list[j - 1];
                    --j;
                }
                pkg_list[j] = moving;
            }
        }
    }
    err.deliver(err_str);
    LDP_DBG(2, "Leaving  function %s, rc = %lx\n", kOp, rc);
    return rc;
}
