// Package names for the node install agent: the load-path elements of RPM
// files (query the package records, join them into a load-path string and
// split that into its elements), and the packages of a software profile.
#include <cstdio>
#include <cstdlib>

#include "ldpath_internal.h"
#include "ldpath_pkg.h"
#include "ldpath_pkgnames.h"
#include "ldpath_str.h"

// Builds package name lists for the node install agent from two sources, RPM files and a software
// profile. For RPM files the data goes through three steps, each run only while rc is still 0: the
// package records are queried, joined into one load-path string, and that string is split into the
// names for the caller. The profile needs no query: its entries are counted, then allocated, then
// filled, and the counting and filling passes must agree on which RPM names exist. Both functions
// return a status code and gather operator texts in a local ErrText.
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
            // A missing RPM list is tested first, so it gives kFailed with an operator text even
            // when the output places are null as well. Null output places alone give kNullArg.
            if (rpm_count <= 0 || rpms == nullptr) {
                LDP_DBG(0, "Error! No RPM provided\n");
                err.add("An internal error was encountered while getting the RPM file list\n");
                rc = ldpath::kFailed;
            } else if (names == nullptr || name_count == nullptr) {
                LDP_DBG(0, "Error! Parameter is NULL, %s, %d\n", kOp, __LINE__);
                rc = ldpath::kNullArg;
            }
            // One null path fails the whole call before any RPM is queried; the loop ends there
            // because rc is part of its condition.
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
                    // The query reports an empty result as success, but there would be nothing to
                    // join, so it becomes a failure here.
                    LDP_DBG(0, "Error! No pkg returned\n");
                    rc = ldpath::kFailed;
                }
            }
            if (rc == 0) {
                rc = instcomm_ldpath_create_ldpath_str(pkgs, pkg_count, &joined, err.place());
                if (rc != 0) {
                    LDP_DBG(0, "Error! Get ldpath string failed %lx\n", rc);
                } else if (joined == nullptr || *joined == '\0') {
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
            // Success and failure both end here. The two temporaries start as null, so the release
            // also fits a call that stopped before the query.
            free(joined);
            instcomm_ldpath_pkg_list_delete(&pkgs, static_cast<int32_t>(pkg_count));
            err.deliver(err_str);
            LDP_DBG(1, "Leaving  function %s, rc = %lx\n", kOp, rc);
            return rc;
        },
        ldpath::kNoMem);
}

extern "C" LDPATH_API uint64_t instcomm_ldpath_get_pkgs_info_from_swprofile(
    const wirec_inst_sw_profile_sdr_ext *profile, swprofile_pkg_info ***pkg_list, uint32_t *pkg_count, char **err_str)
{
    static constexpr char kOp[] = "instcomm_ldpath_get_pkgs_info_from_swprofile";
    // This return comes before the ErrText exists, so err_str stays untouched for a null argument.
    if (profile == nullptr || pkg_list == nullptr || pkg_count == nullptr) {
        LDP_DBG(0, "Error! Parameter is NULL, %s, %d\n", kOp, __LINE__);
        return ldpath::kNullArg;
    }
    ldpath::ErrText err;
    const wirec_inst_sw_profile &swp = profile->sdr.swp;
    // Without a package array the count is taken as 0, whatever pkg_cnt says.
    const uint32_t packages = swp.packages != nullptr ? swp.pkg_cnt : 0;
    // The RPM names of a package count only when their field is present.
    auto rpm_count = [](const wirec_inst_sw_profile_pkg &p) {
        return WIREC_HAS(&p, 2) && p.rpms != nullptr ? p.rpm_cnt : 0u;
    };
    // Summed in 64 bits so that the total cannot wrap before the UINT32_MAX test below; the count
    // goes out as a uint32_t. Two packages with 3 and 0 RPM names give 2 + 3 + 0 = 5.
    uint64_t total = packages;
    for (uint32_t i = 0; i < packages; ++i)
        total += rpm_count(swp.packages[i]);
    LDP_DBG(1, "Found %d/%d pkgs in swprofile, \n\n", static_cast<int>(packages), static_cast<int>(total));

    uint64_t rc = 0;
    // At least one element is requested, so an empty profile yields a non-null array with count 0
    // and a null result means failure.
    auto **list = total <= UINT32_MAX
                      ? static_cast<swprofile_pkg_info **>(calloc(total > 0 ? total : 1, sizeof(swprofile_pkg_info *)))
                      : nullptr;
    if (list == nullptr) {
        LDP_DBG(0, "Error! Can't allocate local_pkg_info_list_pp for %d elements\n\n", static_cast<int>(total));
        err.add("Failed to allocate memory\n");
        rc = ldpath::kNoMem;
    }
    for (uint64_t i = 0; rc == 0 && i < total; ++i) {
        list[i] = static_cast<swprofile_pkg_info *>(calloc(1, sizeof(swprofile_pkg_info)));
        if (list[i] == nullptr) {
            LDP_DBG(0, "Error! Can't allocate local_pkg_info_list_pp[%d]\n\n", static_cast<int>(i));
            err.add("Failed to allocate memory\n");
            rc = ldpath::kNoMem;
            // Only the records before i exist. The output places have not been written yet, so the
            // caller has nothing to release.
            for (uint64_t j = 0; j < i; ++j)
                free(list[j]);
            free(list);
        }
    }
    if (rc == 0) {
        // Index of the next free record. With 3 and 0 RPM names, the first package takes 0, its
        // names 1 to 3, and the second package 4.
        uint64_t next = 0;
        auto fill = [&](const char *name, int64_t build_time) {
            swprofile_pkg_info *e = list[next++];
            // Names longer than 255 bytes are cut to fit the field, and a null name becomes an
            // empty one.
            snprintf(e->name, sizeof e->name, "%s", name ? name : "");
            e->build_time = build_time;
        };
        for (uint32_t i = 0; i < packages; ++i) {
            const wirec_inst_sw_profile_pkg &p = swp.packages[i];
            int64_t build_time = WIREC_HAS(&p, 4) ? p.build_time : 0;
            fill(p.name, build_time);
            for (uint32_t r = 0; r < rpm_count(p); ++r)
                fill(p.rpms[r], build_time);
        }
        *pkg_list = list;
        *pkg_count = static_cast<uint32_t>(total);
    }
    err.deliver(err_str);
    return rc;
}
