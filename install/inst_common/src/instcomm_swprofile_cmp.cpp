// Software profiles: comparisons between two package sets, two profiles and
// two service-pack lists.
#include "icu_internal.h"
#include "inst_runcmd.h"
#include "inst_runcmd_spawn.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_arch.h"
#include "instcomm_pkgkind.h"
#include "instcomm_swprofile.h"
#include "swd/cptr.hpp"

#include <cstring>
#include <string>

namespace
{

// Compares profiles in stages that run from cheap to costly: image name and digest, then packages,
// then service packs, stopping at the first stage that differs. instcomm_compare_swp_profiles
// checks packages in both directions through instcomm_compare_commitswp_activeswp, limited by a
// comparison type. instcomm_cmp_swprofile_ext looks packages up by name and, in the new format,
// first asks a listing tool whether certain source packages apply to this node. Both leave the
// final verdict to inst_compare_sps_in_swprofile. instcomm_compare_package_sets stands apart and
// works on plain name lists.
const char *or_null(const char *s)
{
    return s != nullptr ? s : "null";
}

// May be null, so results go through same() for comparing and or_null() for logging.
const char *name_of(const wirec_inst_sw_profile_pkg &p)
{
    return WIREC_HAS(&p, 1) ? p.name : nullptr;
}

// A package without a class reads as class 0 and is therefore treated as a non-host package.
uint32_t class_of(const wirec_inst_sw_profile_pkg &p)
{
    return WIREC_HAS(&p, 5) ? p.pkg_class : 0;
}

uint32_t pkg_count(const wirec_inst_sw_profile &s)
{
    return WIREC_HAS(&s, 3) && s.packages != nullptr ? s.pkg_cnt : 0;
}

// Null equals nothing, not even another null. Callers that want two absent names to agree test for
// that themselves.
bool same(const char *a, const char *b)
{
    return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

// Decides which packages of the walked list take part; those left out can neither match nor cause
// a mismatch.
bool selected(uint32_t cmp_type, const wirec_inst_sw_profile_pkg &p)
{
    switch (cmp_type) {
    case INSTCOMM_SWP_CMP_HOST:
        return class_of(p) == INSTCOMM_PKG_CLASS_HOST;
    case INSTCOMM_SWP_CMP_NON_HOST:
        return class_of(p) != INSTCOMM_PKG_CLASS_HOST;
    default:
        return true;
    }
}

// The counterpart in A of package i of B, or nullptr.
const wirec_inst_sw_profile_pkg *counterpart(uint32_t count_a, const wirec_inst_sw_profile_pkg *a, uint32_t i,
                                             const wirec_inst_sw_profile_pkg &b, uint32_t cmp_type)
{
    // Here order matters: A = x, y against B = y, x has no counterpart at position 0, although
    // both hold the same names. The bound check covers a B longer than A.
    if (cmp_type == INSTCOMM_SWP_CMP_ALL) {
        if (i >= count_a)
            return nullptr;
        const char *na = name_of(a[i]), *nb = name_of(b);
        // A position whose names are both absent corresponds; one absent does not.
        if ((na == nullptr && nb == nullptr) || same(na, nb))
            return &a[i];
        return nullptr;
    }
    for (uint32_t k = 0; k < count_a; ++k) {
        // For the other types position is ignored. A same-named package of the wrong class does
        // not end the search, as a later entry may still fit.
        if (!same(name_of(a[k]), name_of(b)))
            continue;
        if (cmp_type == INSTCOMM_SWP_CMP_HOST && class_of(a[k]) == INSTCOMM_PKG_CLASS_HOST)
            return &a[k];
        // Equal names are not enough for non-host packages: the class must be equal too, with an
        // absent class counting as 0.
        if (cmp_type == INSTCOMM_SWP_CMP_NON_HOST && class_of(a[k]) == class_of(b))
            return &a[k];
    }
    return nullptr;
}

// Step 3 of both profile comparisons: the image names. True when they agree.
bool images_agree(const wirec_inst_sw_profile &a, const wirec_inst_sw_profile &b)
{
    const char *ia = name_of(a.image), *ib = name_of(b.image);
    // Two absent names agree; a name on one side only is a difference and is logged against
    // "null".
    if ((ia == nullptr && ib == nullptr) || same(ia, ib))
        return true;
    ICU_LOG("SW Profile compare: image %s != %s\n", or_null(ia), or_null(ib));
    return false;
}

bool md5s_agree(const wirec_inst_sw_profile &a, const wirec_inst_sw_profile &b)
{
    const char *ma = WIREC_HAS(&a.image, 3) ? a.image.md5 : nullptr;
    const char *mb = WIREC_HAS(&b.image, 3) ? b.image.md5 : nullptr;
    // A digest counts only when both sides have one, so a profile without it can still match one
    // that has it.
    if (ma == nullptr || mb == nullptr || strcmp(ma, mb) == 0)
        return true;
    ICU_LOG("SW Profile compare: image md5 %s != %s\n", ma, mb);
    return false;
}

bool has_locations(const wirec_inst_sw_profile_sdr_ext &p)
{
    // The bit, the array and a count above zero are all needed; an empty location list does not
    // make a profile location specific.
    return WIREC_HAS(&p.sdr, 4) && p.sdr.locations != nullptr && p.sdr.loc_cnt > 0;
}

// One package of `from` looked for by name in `in`: logs every unequal pair
// and the equal one. True when found.
bool find_by_name(const wirec_inst_sw_profile_pkg &p, uint32_t index, const wirec_inst_sw_profile &in)
{
    for (uint32_t k = 0; k < pkg_count(in); ++k) {
        const char *other = name_of(in.packages[k]);
        // A package without a name is never found, since same() rejects null. The search ends at
        // the first equal name.
        if (same(name_of(p), other)) {
            ICU_LOG("SW Profile compare: pkg[%d] %s == %s\n", static_cast<int>(index), name_of(p), other);
            return true;
        }
        ICU_LOG("Found mismatch for source %s and %s\n", or_null(name_of(p)), or_null(other));
    }
    return false;
}

// New format: whether the listing tool says a package of another vendor
// applies to this node. 0 with *skip set, or the runner's failure.
uint64_t applies_to_node(const wirec_inst_sw_profile_pkg &p, const char *tool, const char *arch, const char *vm_word,
                         bool *skip)
{
    *skip = false;
    const char *name = name_of(p);
    // Host packages are asked about with the word "host", all others with the VM word the caller
    // got from instcomm_get_rpm_tool_location.
    const char *vm = class_of(p) == INSTCOMM_PKG_CLASS_HOST ? "host" : vm_word;
    // The package name comes from the master profile: quoted. The tool lists
    // the package's RPMs, as many as it has: the whole answer is read.
    std::string out;
    uint64_t rc = icu::runcmd_popen((swd::shell_quote(tool) + " -a " + swd::shell_quote(arch) + " -v " +
                                     swd::shell_quote(vm) + " " + swd::shell_quote(or_null(name)))
                                        .c_str(),
                                    out);
    // The runner's code is handed back unchanged, with *skip still false, so the caller can tell a
    // failed listing from a package that does not apply.
    if (rc != 0) {
        ICU_ERR("Failed to get output of %s -a %s -v %s %s\n", tool, arch, vm, or_null(name));
        return rc;
    }
    // Two answers mean "does not apply": no output, and output in which no list item is counted.
    // Either one sets *skip and still returns 0.
    if (out.empty()) {
        ICU_LOG("Ignoring %s from comparison as it doesn't apply to this node with arch %s", or_null(name), arch);
        *skip = true;
    } else if (instcomm_str_list_get_items_count(out.data()) == 0) {
        ICU_LOG("----Ignoring %s from comparison as it doesn't apply to this node with arch %s", or_null(name), arch);
        *skip = true;
    }
    return 0;
}

} // namespace

extern "C" int instcomm_compare_package_sets(char ***set_a, uint32_t count_a, char ***set_b, uint32_t count_b,
                                             char ***out, uint32_t *out_count)
{
    if (out == nullptr || out_count == nullptr || (count_a > 0 && (set_a == nullptr || *set_a == nullptr)) ||
        (count_b > 0 && (set_b == nullptr || *set_b == nullptr))) {
        ICU_LOG_NULL_ARG();
        return -1;
    }
    // The out parameters are written only when something is left unmatched. Here, and when every
    // element matches, they keep the caller's values, so the caller must set them beforehand.
    if (count_a == 0)
        return 0;
    // Sized for the worst case, in which no element of A matches.
    auto **unmatched = static_cast<char **>(calloc(count_a, sizeof(char *)));
    if (unmatched == nullptr) {
        ICU_ERR("cannot allocate memory in %s\n", __func__);
        return -1;
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < count_a; ++i) {
        const char *a = (*set_a)[i];
        bool matched = false;
        // A null element of A skips this loop, stays unmatched and is handed out as a null entry.
        for (uint32_t j = 0; a != nullptr && j < count_b && !matched; ++j) {
            const char *b = (*set_b)[j];
            // Containment works both ways: "foo-1.0" matches "foo-1.0.rpm" whichever set holds the
            // longer text. An empty text is contained in every text and so matches any non-null
            // element.
            matched = b != nullptr && (strstr(b, a) != nullptr || strstr(a, b) != nullptr);
        }
        if (!matched)
            unmatched[n++] = (*set_a)[i];
    }
    if (n > 0) {
        *out = unmatched;
        *out_count = n;
    } else {
        free(unmatched);
    }
    return 0;
}

extern "C" uint32_t instcomm_compare_commitswp_activeswp(uint32_t count_a, const wirec_inst_sw_profile_pkg *pkgs_a,
                                                         uint32_t count_b, const wirec_inst_sw_profile_pkg *pkgs_b,
                                                         uint32_t cmp_type)
{
    // Only B is walked, so an empty B matches whatever A holds. Packages found only in A go
    // unnoticed; a caller that needs equality calls twice with the sides swapped.
    if (count_b == 0 || pkgs_b == nullptr)
        return 1;
    // With A treated as empty, the first selected package of B ends in a mismatch and the null
    // array is not read.
    if (pkgs_a == nullptr)
        count_a = 0;
    for (uint32_t i = 0; i < count_b; ++i) {
        const wirec_inst_sw_profile_pkg &b = pkgs_b[i];
        if (!selected(cmp_type, b)) {
            ICU_LOG("Compare type is %d and pkg type is %d, skipping compare\n", static_cast<int>(cmp_type),
                    static_cast<int>(class_of(b)));
            continue;
        }
        const wirec_inst_sw_profile_pkg *a = counterpart(count_a, pkgs_a, i, b, cmp_type);
        // One selected package without a counterpart settles the result.
        if (a == nullptr) {
            ICU_LOG("SWP Profile mismatch \n");
            return 0;
        }
        ICU_LOG("SW Profile compare: pkg[%d] %s == %s\n", static_cast<int>(i), or_null(name_of(*a)),
                or_null(name_of(b)));
    }
    return 1;
}

extern "C" uint64_t inst_compare_sps_in_swprofile(const wirec_inst_sw_profile *src, const wirec_inst_sw_profile *dst,
                                                  uint32_t *match)
{
    if (src == nullptr || dst == nullptr || match == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    *match = 1;
    // A list without its bit or its array counts as empty, and two empty lists match.
    uint32_t s = WIREC_HAS(src, 6) && src->sp_names != nullptr ? src->sp_cnt : 0;
    uint32_t d = WIREC_HAS(dst, 6) && dst->sp_names != nullptr ? dst->sp_cnt : 0;
    if (s > 0 && d == 0)
        ICU_ERR("SPERROR: SW Profile compare: Src has sp and dest doesn't\n");
    else if (d > 0 && s == 0)
        ICU_ERR("SPERROR: SW Profile compare: Dest has sp and src doesn't\n");
    ICU_LOG("SW Profile compare: sp_num src %d , dest %d\n", static_cast<int>(s), static_cast<int>(d));
    // Unequal counts are a result, not a failure: *match is cleared and the return code stays 0.
    if (s != d) {
        *match = 0;
        return 0;
    }
    // Because the counts are equal, one direction is enough when no name repeats: if every dst
    // name is in src, src has no name left over. Order does not matter.
    for (uint32_t i = 0; i < d; ++i) {
        bool found = false;
        for (uint32_t k = 0; k < s && !found; ++k) {
            if (same(src->sp_names[k], dst->sp_names[i])) {
                ICU_LOG("SW Profile compare: sp[%d] %s == %s\n", static_cast<int>(i), src->sp_names[k],
                        dst->sp_names[i]);
                found = true;
            } else {
                ICU_ERR("SPERROR: Found mismatch for source %s and dest %s\n", or_null(src->sp_names[k]),
                        or_null(dst->sp_names[i]));
            }
        }
        if (!found) {
            *match = 0;
            ICU_ERR("SPERROR: SW Profile compare: got a mismatch\n");
            break;
        }
    }
    return 0;
}

extern "C" uint64_t instcomm_compare_swp_profiles(const wirec_inst_sw_profile_sdr_ext *a,
                                                  const wirec_inst_sw_profile_sdr_ext *b, uint32_t *match,
                                                  uint32_t cmp_type)
{
    if (a == nullptr || b == nullptr || match == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    *match = 0;
    // Locations on either side rule out a match before anything else is compared, even if both
    // profiles are identical. The return code is 0, so the caller has to read *match.
    if (has_locations(*a) || has_locations(*b)) {
        ICU_LOG("Location specific profile exists. so returning failure. \n");
        return 0;
    }
    const wirec_inst_sw_profile &sa = a->sdr.swp, &sb = b->sdr.swp;
    if (!images_agree(sa, sb) || !md5s_agree(sa, sb))
        return 0;
    uint32_t na = pkg_count(sa), nb = pkg_count(sb);
    // Counts are compared only for the type that covers every package. For the host and non-host
    // types the totals may differ through packages that take no part.
    if (cmp_type == INSTCOMM_SWP_CMP_ALL && na != nb) {
        ICU_LOG("SW Profile compare: pkg_num %d != %d\n", static_cast<int>(na), static_cast<int>(nb));
        return 0;
    }
    // An unknown type must be stopped here, because selected() would accept every package for it.
    // It is reported as no match with code 0.
    if (cmp_type > INSTCOMM_SWP_CMP_ALL) {
        ICU_ERR("Failed to get comparison type\n");
        return 0;
    }
    // Every selected package of A has its counterpart in B, and the reverse.
    if (!instcomm_compare_commitswp_activeswp(nb, sb.packages, na, sa.packages, cmp_type) ||
        !instcomm_compare_commitswp_activeswp(na, sa.packages, nb, sb.packages, cmp_type))
        return 0;
    ICU_LOG("SW Profile compare: got a match\n");
    // *match has been 0 up to here; this call alone can set it to 1, so equal packages with
    // different service packs still end as no match.
    uint64_t rc = inst_compare_sps_in_swprofile(&sa, &sb, match);
    if (*match)
        ICU_LOG("SPINFO: SW Profile compare: got a SP match\n");
    else
        ICU_LOG("SPINFO: SW Profile compare: got a SP only match\n");
    return rc;
}

extern "C" uint64_t instcomm_cmp_swprofile_ext(const wirec_inst_sw_profile_sdr_ext *src,
                                               const wirec_inst_sw_profile_sdr_ext *dst, uint32_t /*unused1*/,
                                               int32_t *match_out, int32_t *image_out, uint32_t /*unused2*/,
                                               uint32_t *sp_match)
{
    if (src == nullptr || dst == nullptr || match_out == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    // Both flags start as matching and are cleared by the check that fails. If only packages
    // differ, image stays 1, which tells the caller that the images agreed.
    int32_t match = 1, image = 1;
    uint64_t rc = 0;
    // Every exit after the argument check goes through here, so *match_out is always written, and
    // *image_out too when the caller passed it.
    auto finish = [&](uint64_t result) {
        *match_out = match;
        if (image_out != nullptr)
            *image_out = image;
        return result;
    };
    const wirec_inst_sw_profile &s = src->sdr.swp, &d = dst->sdr.swp;
    // Versions are compared only when both profiles carry one; a version on one side only is not a
    // difference.
    if (WIREC_HAS(&s, 4) && WIREC_HAS(&d, 4) && s.version != nullptr && d.version != nullptr) {
        ICU_LOG("Image versions: src_image_version = %s, dest_image_cersion = %s \n", s.version, d.version);
        if (strcmp(s.version, d.version) != 0) {
            ICU_ERR("Version mismatch: src_image_version = %s, dest_image_cersion = %s \n", s.version, d.version);
            match = image = 0;
            // This is the one mismatch returned with a code of its own; differing image names,
            // digests, packages or service packs return 0 with the match cleared.
            return finish(INSTCOMM_RC_SWP_VERSION_MISMATCH);
        }
    }
    if (!images_agree(s, d) || !md5s_agree(s, d)) {
        match = image = 0;
        return finish(0);
    }
    const bool new_fmt = instcomm_pkg_fmt_is_new();
    const uint32_t ns = pkg_count(s), nd = pkg_count(d);
    char tool[256] = "", vm_word[32] = "";
    swd::c_ptr<char> arch;
    if (!new_fmt) {
        // The old format makes only the first pass, so equal counts stand in for the reverse
        // check. The new format cannot ask for equal counts, because source packages that do not
        // apply to this node are skipped.
        if (ns != nd) {
            ICU_LOG("SW Profile compare: pkg_num %d != %d\n", static_cast<int>(ns), static_cast<int>(nd));
            match = 0;
            return finish(0);
        }
    } else {
        char *a = nullptr;
        instcomm_get_local_card_arch(&a);
        // arch takes over the text, so it is released on every return below.
        arch.reset(a);
        instcomm_get_rpm_tool_location(tool, sizeof tool, vm_word, sizeof vm_word);
    }
    // If no architecture was obtained, an empty text is used, as it is later quoted and logged.
    const char *arch_text = arch ? arch.get() : "";
    // First pass: every source package in the destination.
    for (uint32_t i = 0; i < ns && match == 1; ++i) {
        const wirec_inst_sw_profile_pkg &p = s.packages[i];
        // Only packages for which instcomm_is_ostrela_pkg gives 0 are put to the tool, which
        // spares a command run for each of the others. The old format never asks.
        if (new_fmt && !instcomm_is_ostrela_pkg(name_of(p))) {
            bool skip = false;
            rc = applies_to_node(p, tool, arch_text, vm_word, &skip);
            if (rc != 0) {
                // A listing failure is no verdict: the failure is the result
                // and the profiles count as different.
                match = 0;
                return finish(rc);
            }
            if (skip)
                continue;
        }
        // The loop condition tests match, so the first source package missing from the destination
        // ends the pass.
        match = find_by_name(p, i, d) ? 1 : 0;
    }
    // Second pass (new format): every destination package in the source.
    if (new_fmt && nd > 0 && match == 1) {
        // With an empty source the first pass does nothing and match is still 1, although the
        // destination has packages.
        if (ns == 0)
            match = 0;
        // No tool is asked in this direction. With source a, b and b not applying to the node,
        // destination a matches, while destination a, c fails on c.
        for (uint32_t i = 0; i < nd && match == 1; ++i)
            match = find_by_name(d.packages[i], i, s) ? 1 : 0;
    }
    if (match == 0) {
        ICU_LOG("SW Profile compare: got a mismatch\n");
        return finish(0);
    }
    ICU_LOG("SW Profile compare: got a match\n");
    uint32_t sp = 0;
    rc = inst_compare_sps_in_swprofile(&s, &d, &sp);
    // The service packs have the last word: equal packages with different service packs give match
    // 0 while image stays 1.
    match = static_cast<int32_t>(sp);
    if (match)
        ICU_LOG("SPINFO: SW Profile compare: got a match\n");
    else
        ICU_ERR("SPERROR: SW Profile compare: got a mismatch\n");
    // Written on this path only. After an earlier mismatch *sp_match keeps what the caller put
    // there, so it should be set before the call.
    if (sp_match != nullptr)
        *sp_match = sp;
    return finish(rc);
}
