// Supersede information of a software profile's packages: which packages
// are superseded (instcomm_filter_superseded_smus) and which SMUs each one
// supersedes (instcomm_verify_superseded_data), asked of the install scripts.
#include "icu_internal.h"
#include "icu_work.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_arch.h"
#include "instcomm_superseded.h"
#include "instcomm_swprofile.h"
#include "noderoot.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Fills two results into the package records of a software profile: a superseded mark (field 6)
// and the list of SMUs a package supersedes (field 7). Both entry points check for a package
// array, then take the new or the old package format. The new format sends all names in one
// ':'-joined argument and matches the answer to the packages by position, so the package order
// must not change in between. The old format runs shell functions for one package at a time.
// Script failures are logged and not returned, as both entry points are void.
const char *const SWTASKS_PY = "/pkg/bin/swtasks.py";
// Old format only: a token longer than this is cut to its first 15 characters before it is passed
// to inst_get_sup_display.
constexpr size_t TOKEN_MAX = 15;

// Yields an empty text instead of null, so the result can be appended, quoted and logged without a
// further test.
const char *pkg_name(const wirec_inst_sw_profile_pkg &p)
{
    return WIREC_HAS(&p, 1) && p.name != nullptr ? p.name : "";
}

// Zero when the field bit is missing or the array is null, which keeps every loop bounded by it
// away from the array.
uint32_t pkg_count(const wirec_inst_sw_profile &s)
{
    return WIREC_HAS(&s, 3) && s.packages != nullptr ? s.pkg_cnt : 0;
}

// The package names joined with ':', each whole: a name cut short names
// no package, and the scripts would never find it superseded.
std::string joined_names(const wirec_inst_sw_profile &s)
{
    // An unnamed package still takes its place: "a", no name, "c" gives "a::c". Answers are read
    // by position, so dropping the empty field would shift every later package.
    std::string out;
    for (uint32_t i = 0; i < pkg_count(s); ++i) {
        if (i > 0)
            out += ':';
        out += pkg_name(s.packages[i]);
    }
    return out;
}

void clear_sup_pkgs(wirec_inst_sw_profile_pkg &p)
{
    // The list must be freed while sup_cnt still holds its length; the count is zeroed only
    // afterwards.
    inst_free_string_list(p.sup_cnt, &p.sup_pkgs);
    p.sup_pkgs = nullptr;
    p.sup_cnt = 0;
    WIREC_CLEAR(&p, 7);
}

// Value and presence bit move together: an unmarked package has field 6 absent, not present with
// 0.
void set_superseded(wirec_inst_sw_profile_pkg &p, bool on)
{
    p.superseded = on ? 1 : 0;
    if (on)
        WIREC_SET(&p, 6);
    else
        WIREC_CLEAR(&p, 6);
}

std::string swtasks_py()
{
    return swd::shell_quote(swd::root_path(SWTASKS_PY));
}

// A decimal count; false when the text is not one.
bool parse_count(const std::string &text, int *out)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(text.c_str(), &end, 10);
    // The whole text must be a number: "12" gives 12, while "12x" and "-1" are refused. The upper
    // bound keeps the cast to int lossless. On false, *out is left alone, so callers log the 0
    // they started with.
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < 0 || v > 0x7fffffff)
        return false;
    *out = static_cast<int>(v);
    return true;
}

// Splits at ':'.
std::vector<std::string> fields(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t colon = text.find(':', start);
        // There is always at least one field, even for an empty text, and neighbouring colons give
        // an empty field: "2:a::0" becomes "2", "a", "", "0".
        out.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos)
            return out;
        start = colon + 1;
    }
}

// Asks twice: first for the total count, which settles the common empty case cheaply, then for the
// names themselves.
void verify_new_format(wirec_inst_sw_profile &s)
{
    const uint32_t n = pkg_count(s);
    // Old lists go before any early return, so a failure further down leaves packages without a
    // list, not with an outdated one.
    for (uint32_t i = 0; i < n; ++i)
        clear_sup_pkgs(s.packages[i]);
    if (n < 2) {
        ICU_LOG("No supersede check will be done for None or Single package\n");
        return;
    }
    const std::string names = joined_names(s);
    // Room for nine digits and the terminator.
    char count_out[10];
    uint64_t rc = inst_runcmd_outbuff(count_out, sizeof count_out, "%s get_all_superseded_smus_count %s",
                                      swtasks_py().c_str(), swd::shell_quote(names).c_str());
    if (rc != 0) {
        ICU_ERR("ERROR: Could not get supersede packgae count for smus %s\n, rc=%d", names.c_str(),
                static_cast<int>(rc));
        return;
    }
    int sup_num = 0;
    if (!parse_count(count_out, &sup_num)) {
        ICU_ERR("ERROR: Could not get supersede package count for %s, sup_pkg_num=%d\n", names.c_str(), sup_num);
        return;
    }
    ICU_LOG("sup_pkg_num: %d\n", sup_num);
    if (sup_num == 0)
        return;
    // The answer is read whole, whatever the length of the names in it.
    std::string out;
    rc = inst_runcmd_output(swtasks_py() + " get_all_superseded_smus " + swd::shell_quote(names), out);
    ICU_LOG("SCRIPT o/p %s len:%d\n", out.c_str(), static_cast<int>(out.size()));
    if (rc != 0) {
        ICU_ERR("ERROR: Could not get supersede packgae info for smus %s\n", names.c_str());
        return;
    }
    // The answer holds, for each package in order, a count and then that many names. With three
    // packages "0:2:x:y:0" gives the second one x and y and the others nothing.
    std::vector<std::string> f = fields(out);
    size_t at = 0;
    for (uint32_t i = 0; i < n; ++i) {
        wirec_inst_sw_profile_pkg &p = s.packages[i];
        int cnt = 0;
        // Once a count is missing or unreadable, the start of the next package's part is unknown,
        // so the walk ends. Packages handled before this keep their lists.
        if (at >= f.size() || !parse_count(f[at], &cnt)) {
            ICU_ERR("ERROR: Could not get supersede package count for %s, sup_cnt=%d\n", pkg_name(p), cnt);
            return;
        }
        ++at;
        ICU_LOG("sup_cnt: %d\n", cnt);
        if (cnt == 0)
            continue;
        auto **list = static_cast<char **>(calloc(static_cast<size_t>(cnt), sizeof(char *)));
        if (list == nullptr) {
            ICU_ERR("ERROR: Unable to copy sup_pkg, err_msg: %s \n", strerror(ENOMEM));
            return;
        }
        for (int k = 0; k < cnt; ++k, ++at) {
            // If the answer ends early, the remaining entries become empty texts, so the list
            // always has cnt non-null entries.
            const char *name = at < f.size() ? f[at].c_str() : "";
            ICU_LOG("sup_pkg: %s\n", name);
            if ((list[k] = strdup(name)) == nullptr) {
                ICU_ERR("ERROR: Unable to copy sup_pkg, err_msg: %s \n", strerror(ENOMEM));
                // Only the first k entries have been filled at this point, so k is the length to
                // free.
                inst_free_string_list(static_cast<uint32_t>(k), &list);
                return;
            }
        }
        // The record takes ownership only of a complete list; clear_sup_pkgs frees it on a later
        // run.
        p.sup_pkgs = list;
        p.sup_cnt = static_cast<uint32_t>(cnt);
        WIREC_SET(&p, 7);
    }
}

void verify_old_format(wirec_inst_sw_profile &s)
{
    const uint32_t n = pkg_count(s);
    for (uint32_t i = 0; i < n; ++i) {
        wirec_inst_sw_profile_pkg &p = s.packages[i];
        const char *name = pkg_name(p);
        ICU_LOG("The package is %s\n", name);
        std::string out;
        uint64_t rc =
            inst_runcmd_output(swd::swtasks_sh_source() + "inst_get_superseded_info " + swd::shell_quote(name), out);
        if (rc != 0) {
            ICU_ERR("ERROR: Could not get supersede info for %s, rc=%ld\n", name, static_cast<long>(rc));
            return;
        }
        ICU_LOG("SCRIPT o/p %s l:%d\n", out.c_str(), static_cast<int>(out.size()));
        // The earlier list is dropped only after the script has answered for this package.
        clear_sup_pkgs(p);
        if (out.empty())
            continue;
        // Removes the last character, whatever it is. The empty test has to come first, since
        // pop_back on an empty string is undefined.
        out.pop_back();
        // Tokens end at a blank, a line end or the end of the text; an empty
        // token names no SMU and is passed over.
        std::vector<std::string> kept;
        std::string tok;
        // Running up to and including the terminator lets the last token be closed by the same
        // branch as the others.
        for (const char *c = out.c_str();; ++c) {
            if (*c == ' ' || *c == '\n' || *c == '\0') {
                // At most n names are kept, n being the number of packages in the profile.
                if (!tok.empty() && kept.size() < n) {
                    std::string disp;
                    if (inst_runcmd_output(swd::swtasks_sh_source() + "inst_get_sup_display " + swd::shell_quote(name) +
                                               " " + swd::shell_quote(tok.substr(0, TOKEN_MAX)),
                                           disp) != 0)
                        disp.clear();
                    ICU_LOG("sup smu is %s\n", disp.c_str());
                    kept.emplace_back(disp);
                }
                tok.clear();
                if (*c == '\0')
                    break;
            } else {
                tok += *c;
            }
        }
        if (kept.empty())
            continue;
        std::vector<char *> ptrs;
        // These pointers borrow the buffers of kept, so kept must not change until the list has
        // been duplicated.
        for (auto &k : kept)
            ptrs.push_back(k.data());
        char **copy = nullptr;
        if (inst_dup_string_list(static_cast<uint32_t>(ptrs.size()), ptrs.data(), &copy) == 0) {
            p.sup_pkgs = copy;
            p.sup_cnt = static_cast<uint32_t>(ptrs.size());
            WIREC_SET(&p, 7);
        }
    }
}

} // namespace

extern "C" void instcomm_verify_superseded_data(wirec_inst_sw_profile_sdr_ext *sdr)
{
    if (sdr == nullptr || !WIREC_HAS(&sdr->sdr.swp, 3) || sdr->sdr.swp.packages == nullptr) {
        ICU_LOG("No packages in sw profile\n");
        return;
    }
    if (instcomm_pkg_fmt_is_new())
        verify_new_format(sdr->sdr.swp);
    else
        verify_old_format(sdr->sdr.swp);
}

extern "C" void instcomm_filter_superseded_smus(wirec_inst_sw_profile_sdr_ext *sdr)
{
    // This test only logs; the one below returns. A null sdr counts as empty, so the right-hand
    // side does not dereference it.
    if (swd::swp_sdr_ext_empty(sdr) || !swd::swp_any(sdr->sdr.swp))
        ICU_ERR("SDR sw profile doesn't exist.\n");
    if (sdr == nullptr || !WIREC_HAS(&sdr->sdr.swp, 3) || sdr->sdr.swp.packages == nullptr) {
        ICU_LOG("*** No pks found **\n");
        ICU_LOG("get pkgs from sw profiles\n");
        ICU_LOG("pkg count = %d\n", 0);
        if (instcomm_pkg_fmt_is_new())
            ICU_LOG("No supersede check will be done for None or Single package\n");
        return;
    }
    wirec_inst_sw_profile &s = sdr->sdr.swp;
    const uint32_t n = pkg_count(s);
    ICU_LOG("get pkgs from sw profiles\n");
    ICU_LOG("pkg count = %d\n", static_cast<int>(n));
    if (instcomm_pkg_fmt_is_new()) {
        if (n < 2) {
            ICU_LOG("No supersede check will be done for None or Single package\n");
            return;
        }
        const std::string names = joined_names(s);
        std::string out;
        // A failed call returns before any mark is touched.
        if (inst_runcmd_output(swtasks_py() + " are_smus_superseded " + swd::shell_quote(names), out) != 0) {
            ICU_ERR("ERROR: Could not get packages' suprsede info\n");
            return;
        }
        ICU_LOG("Marking following packages as superseded:\n");
        bool any = false;
        for (uint32_t i = 0; i < n; ++i) {
            // One character per package: "010" marks the second of three. Packages beyond the end
            // of a short answer are unmarked.
            bool on = i < out.size() && out[i] == '1';
            set_superseded(s.packages[i], on);
            if (on) {
                ICU_LOG("\t%s\n", pkg_name(s.packages[i]));
                any = true;
            }
        }
        if (!any)
            ICU_LOG("\tNone\n");
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        wirec_inst_sw_profile_pkg &p = s.packages[i];
        // An earlier mark is removed before asking, so a failed call leaves the package unmarked.
        if (WIREC_HAS(&p, 6))
            set_superseded(p, false);
        char out[10];
        if (inst_runcmd_outbuff(out, sizeof out, "%sinst_check_smu_superseded %s", swd::swtasks_sh_source().c_str(),
                                swd::shell_quote(pkg_name(p)).c_str()) != 0)
            continue;
        ICU_LOG("The result is %s\n", out);
        // Only the exact text "TRUE" marks the package; with any other answer it stays unmarked.
        if (strcmp(out, "TRUE") == 0)
            set_superseded(p, true);
    }
}
