// Load-path elements of RPM files: query the package records, join them into
// a load-path string and split that into its elements.
#include <cstdlib>

#include "ldpath_internal.h"
#include "ldpath_pkg.h"
#include "ldpath_rpmnames.h"
#include "ldpath_str.h"

// Turns RPM files into load-path elements in three calls, each feeding the next: the query yields
// package records, these are joined into one string, and the string is split into the caller's
// list. A non-zero rc switches off all later steps, so the first failure is the one returned.
// There is no early return; every path runs through the clean-up, which releases the records and
// the joined string, and then through the delivery of the collected error text.
extern "C" LDPATH_API uint64_t instcomm_ldpath_get_rpm_names_from_rpms(char ***names, int32_t *name_count, char **rpms,
                                                                       int32_t rpm_count, char **err_str)
{
    static constexpr char kOp[] = "instcomm_ldpath_get_rpm_names_from_rpms";
    return ldpath::no_throw(
        [&]() -> uint64_t {
            ldpath::ErrText err;
            uint64_t rc = 0;
            ldpath_pkg *pkgs = nullptr;
            uint32_t pkg_count = 0;
            char *joined = nullptr;
            LDP_DBG(1, "Entering function %s\n", kOp);
            // The count is signed, so this also keeps a negative one away from the query.
            if (rpm_count <= 0 || rpms == nullptr) {
                LDP_DBG(0, "Error! No RPM provided\n");
                err.add("An internal error was encountered while getting the RPM file list\n");
                rc = ldpath::kFailed;
            } else if (names == nullptr || name_count == nullptr) {
                LDP_DBG(0, "Error! Parameter is NULL, %s, %d\n", kOp, __LINE__);
                rc = ldpath::kNullArg;
            }
            // The whole array is checked before the query starts, so one null entry fails the
            // request with no partial result.
            for (int32_t i = 0; rc == 0 && i < rpm_count; ++i) {
                LDP_DBG(1, "Input RPM %d: %s\n", i, ldpath::or_null(rpms[i]));
                if (rpms[i] == nullptr) {
                    LDP_DBG(0, "Error! RPM %d is NULL\n", i);
                    rc = ldpath::kFailed;
                }
            }
            if (rc == 0) {
                rc = instcomm_ldpath_get_pkg_list_from_rpms(&pkgs, &pkg_count, nullptr, rpms, rpm_count, err.place());
                if (rc != 0) {
                    LDP_DBG(0, "Error! Can't query rpm pkgs, %ld\n", static_cast<long>(rc));
                } else if (pkgs == nullptr || pkg_count == 0) {
                    // A query that succeeds without records is turned into a failure, which means
                    // the join works on at least one record.
                    LDP_DBG(0, "Error! No pkg returned\n");
                    rc = ldpath::kFailed;
                }
            }
            if (rc == 0) {
                rc = instcomm_ldpath_create_ldpath_str(pkgs, pkg_count, &joined, err.place());
                if (rc != 0) {
                    LDP_DBG(0, "Error! Get ldpath string failed %lx\n", rc);
                } else if (joined == nullptr || *joined == '\0') {
                    // An empty string would split into nothing, so it ends here as an error.
                    LDP_DBG(0, "Error! No pkg string returned\n");
                    rc = ldpath::kFailed;
                } else {
                    LDP_DBG(1, "rpm_pkg_str=%s\n", joined);
                }
            }
            if (rc == 0) {
                rc = instcomm_ldpath_get_packages_from_ldpath_str(joined, names, name_count, err.place());
                if (rc != 0)
                    LDP_DBG(0, "Error! inst_ldpath_get_packages_from_ldpath_str failed, %lx\n", rc);
            }
            // Still null when a step before the join failed, which free() accepts.
            free(joined);
            instcomm_ldpath_pkg_list_delete(&pkgs, static_cast<int32_t>(pkg_count));
            err.deliver(err_str);
            LDP_DBG(1, "Leaving  function %s, rc = %lx\n", kOp, rc);
            return rc;
        },
        ldpath::kNoMem);
}
