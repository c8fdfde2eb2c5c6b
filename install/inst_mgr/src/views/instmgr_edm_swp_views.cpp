// The SDR's package lists and summaries from the software profiles the
// administration plane reported (gl.sdr_sw_profile, the active one, and
// gl.sdr_committed_sw_profile), answered without asking the agents: the
// management agent's active and committed package lists, the command line's
// active and committed summaries and the superseded summary in both forms.
//
// They run on the oper data-manager thread while the reactor thread replaces
// the profiles: each holds instmgr_sw_profile_lock for its whole run. Package
// entries of a service pack are never listed; the service packs are listed by
// their names. Profile names reach the superseded script as one quoted word.
#include "core/instmgr_gl.h"
#include "views/instmgr_edm.h"

#include "inst_runcmd.h"
#include "instcomm_pkgname.h"
#include "instcomm_sp.h"
#include "instcomm_superseded.h"
#include "noderoot.h"
#include "rcode.h"
#include "swd/quote.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace
{

// Sent as the answer's text while an operation runs: in ErrorMessage for the active and committed
// summaries, as log text for the superseded one.
constexpr const char *k_in_progress =
    "Install operation is in progress.\nPlease use 'show install request' to monitor the status.";
constexpr const char *k_none_superseded = "No fully superseded package(s) found on the system\n\n";

// The destructor releases the lock on early returns and when bad_alloc unwinds the getter. Copying
// is barred because two guards would unlock the same mutex twice.
struct ProfileLock {
    ProfileLock() { pthread_mutex_lock(&instmgr_sw_profile_lock); }
    ~ProfileLock() { pthread_mutex_unlock(&instmgr_sw_profile_lock); }
    ProfileLock(const ProfileLock &) = delete;
    ProfileLock &operator=(const ProfileLock &) = delete;
};

// A record with no presence byte set counts as never reported.
bool any(const uint8_t *present, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (present[i] != 0)
            return true;
    return false;
}

// The flag counts only when its field is marked present; an entry without it is an ordinary
// package.
bool is_sp_pkg(const wirec_inst_sw_profile_pkg &p)
{
    return WIREC_HAS(&p, 8) && p.sp_flag != 0;
}

// The flag is as fresh as the last instcomm_filter_superseded_smus run, so prepare_active must
// come before this test. The committed getters do not use it.
bool is_superseded(const wirec_inst_sw_profile_pkg &p)
{
    return WIREC_HAS(&p, 6) && p.superseded != 0;
}

// Check 1 of a stored profile.
bool profile_exists(const wirec_inst_sw_profile_sdr_ext &p, bool committed)
{
    if (any(p.present, sizeof(p.present)))
        return true;
    INSTMGR_LOG(committed ? "SDR committed sw profile doesn't exist.\n" : "SDR sw profile doesn't exist.\n");
    return false;
}

// Checks 2 to 5: a software set with an image name and a version.
bool swp_usable(const wirec_inst_sw_profile_sdr_ext &p)
{
    const wirec_inst_sw_profile &swp = p.sdr.swp;
    if (!WIREC_HAS(&p.sdr, 3) || !any(swp.present, sizeof(swp.present))) {
        INSTMGR_LOG("SDR sw profile doesn't exist.\n");
        return false;
    }
    // Either sign of an image is enough here: the field's own bit or any presence byte inside it.
    // The name itself is tested next.
    if (!WIREC_HAS(&swp, 2) && !any(swp.image.present, sizeof(swp.image.present))) {
        INSTMGR_LOG("ERROR, the sw_profile has no image\n");
        return false;
    }
    if (!WIREC_HAS(&swp.image, 1) || swp.image.name == nullptr) {
        INSTMGR_LOG("ERROR, failed to get the boot image\n");
        return false;
    }
    if (!WIREC_HAS(&swp, 4) || swp.version == nullptr) {
        INSTMGR_LOG("ERROR: SDR boot image has no version.\n");
        return false;
    }
    INSTMGR_LOG("Boot Image = %s\n", swp.image.name);
    return true;
}

// Gives 0 when the field is absent or the array is null, so a loop bounded by it never touches a
// missing array.
uint32_t pkg_cnt(const wirec_inst_sw_profile &swp)
{
    return WIREC_HAS(&swp, 3) && swp.packages != nullptr ? swp.pkg_cnt : 0;
}

// Same guard as pkg_cnt, for the service pack names. It logs each time it finds none, including
// when called as a loop condition.
uint32_t sp_cnt(const wirec_inst_sw_profile &swp)
{
    uint32_t n = WIREC_HAS(&swp, 6) && swp.sp_names != nullptr ? swp.sp_cnt : 0;
    if (n == 0)
        INSTMGR_LOG("Info: response contains no SP\n");
    return n;
}

// The active profile prepared for listing: superseded flags refreshed (on
// the stored entries), checks made, service packs sorted with the active
// one first. The copy shares the stored profile's entries and names.
bool prepare_active(wirec_inst_sw_profile_sdr_ext &copy)
{
    if (!profile_exists(gl.sdr_sw_profile, false))
        return false;
    copy = gl.sdr_sw_profile;
    instcomm_filter_superseded_smus(&copy);
    if (!swp_usable(copy))
        return false;
    wirec_inst_sw_profile &swp = copy.sdr.swp;
    if (uint32_t n = sp_cnt(swp); n > 0) {
        // The active getters rely on this order: they list sp_names[0] and no other service pack.
        sort_spdescending(swp.sp_names, static_cast<int>(n));
        INSTMGR_LOG("SPINFO: Active SP is %s\n", swp.sp_names[0]);
    }
    return true;
}

uint64_t encode_into(regtree_edm_req_t *req, const void *rec, const parcel_descriptor *desc, const char *fmt)
{
    return instmgr_edm_set_parcel(req, rec, desc, fmt);
}

// The two texts differ only in the conversion for the code. Package lists and the active and
// committed summaries use the first, the superseded summary and log texts the second.
constexpr const char *k_encode_failed = "parcel_encode failed, rc(%d): %s";
constexpr const char *k_encode_failed_l = "parcel_encode failed, rc(%ld): %s";

// Splits a name into the fields of p, true on success. The prefix is "sup: " for the superseding
// side of a pair and empty otherwise.
bool split_name(const char *name, instmgr_pkg_ &p, const char *prefix = "")
{
    return instmgr_edm_split_pkg_name(name, &p, prefix) != 0;
}

// inst_packages_parcel of the names.
uint64_t answer_packages(regtree_edm_req_t *req, const std::vector<const char *> &names)
{
    uint32_t n = static_cast<uint32_t>(names.size());
    // At least one element is requested, since calloc of zero may return null and would look like
    // a lack of memory. Zeroed entries let the whole array be freed even when splitting stops half
    // way.
    instmgr_pkg_ *array = static_cast<instmgr_pkg_ *>(std::calloc(n ? n : 1, sizeof(instmgr_pkg_)));
    if (array == nullptr)
        return 1;
    uint64_t rc = 0;
    // One name that does not split fails the whole answer, and no partial list is encoded.
    for (uint32_t i = 0; i < n && rc == 0; ++i)
        if (!split_name(names[i], array[i]))
            rc = 1;
    if (rc == 0) {
        inst_packages_parcel rec{};
        // The record only borrows the array, so the array is freed after encoding, on success and
        // failure alike.
        rec.Packages = {n, array};
        rc = encode_into(req, &rec, &inst_packages_parcel_parcel, k_encode_failed);
    }
    instmgr_edm_free_pkg_array(n, array);
    return rc;
}

// One summary line, indented by eight spaces; a null name leaves the indent alone.
std::string line_of(const char *name)
{
    return std::string("        ") + (name != nullptr ? name : "") + "\n";
}

// Runs a swtasks sub-command on the ':'-joined names; false when it fails.
// The answer is read whole.
bool run_swtasks(const char *sub, const std::string &names, std::string &out)
{
    // The script path and the names are each quoted into one shell word. sub goes in as it is, so
    // it must be a fixed word, as both calls here pass.
    std::string cmd =
        swd::shell_quote(swd::root_path("/pkg/bin/swtasks.py")) + " " + sub + " " + swd::shell_quote(names);
    return inst_runcmd_output(cmd, out) == 0;
}

// Accepts a whole decimal number from 0 to INT_MAX, followed at most by newlines or spaces. "12\n"
// gives 12, while "", "12a" and "-1" are refused and leave out untouched. The upper limit lets
// callers cast to int without loss.
bool to_count(const char *text, long &out)
{
    // strtol sets errno on overflow but does not clear it, so an older error would otherwise be
    // taken for this one.
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    while (end != nullptr && (*end == '\n' || *end == ' '))
        ++end;
    if (errno != 0 || end == text || (end != nullptr && *end != '\0') || v < 0 || v > INT_MAX)
        return false;
    out = v;
    return true;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The superseded summary's text and pairs; false when it fails.
bool superseded_summary(std::string &text, Pairs &pairs)
{
    if (!profile_exists(gl.sdr_sw_profile, false))
        return false;
    wirec_inst_sw_profile_sdr_ext &p = gl.sdr_sw_profile;
    wirec_inst_sw_profile &swp = p.sdr.swp;
    if (!WIREC_HAS(&p.sdr, 3) || !any(swp.present, sizeof(swp.present))) {
        INSTMGR_LOG("SDR sw profile doesn't exist.\n");
        return false;
    }
    uint32_t num_sp = sp_cnt(swp);
    if (num_sp > 0)
        sort_spdescending(swp.sp_names, static_cast<int>(num_sp));
    // With no packages, and likewise with fewer than two below, the answer is given before service
    // packs are considered, so pairs stays empty whatever num_sp is.
    if (!WIREC_HAS(&swp, 3) || swp.packages == nullptr) {
        INSTMGR_LOG("No packages in sw profile\n");
        text = k_none_superseded;
        return true;
    }
    uint32_t count = swp.pkg_cnt;
    if (count < 2) {
        INSTMGR_LOG("No supersede check will be done for None or Single package\n");
        text = k_none_superseded;
        return true;
    }
    // A null name still takes an empty place between colons, so the number of positions stays
    // equal to count. The script's answer is later matched to packages by position.
    std::string names;
    for (uint32_t i = 0; i < count; ++i)
        names += (i ? ":" : "") + std::string(swp.packages[i].name ? swp.packages[i].name : "");
    std::string out;
    // The count is asked for first, so the second script run is skipped when nothing is
    // superseded.
    if (!run_swtasks("get_all_superseded_smus_count", names, out)) {
        INSTMGR_LOG("ERROR: Could not get supersede packgae count for smus %s\n, sp_rc=%d", names.c_str(), 1);
        return false;
    }
    long sup_pkg_num = 0;
    if (!to_count(out.c_str(), sup_pkg_num)) {
        INSTMGR_LOG("ERROR: Could not get supersede package count for %s, sup_pkg_num=%d\n",
                    swp.packages[0].name ? swp.packages[0].name : "", static_cast<int>(sup_pkg_num));
        return false;
    }
    INSTMGR_LOG("sup_pkg_num: %d num_sp: %d\n", static_cast<int>(sup_pkg_num), static_cast<int>(num_sp));
    // A single service pack supersedes no other, but with two or more there is still something to
    // report although the script found nothing.
    if (sup_pkg_num == 0 && num_sp < 2) {
        text = k_none_superseded;
        return true;
    }
    text.clear();
    if (sup_pkg_num > 0) {
        if (!run_swtasks("get_all_superseded_smus", names, out)) {
            INSTMGR_LOG("ERROR: Could not get supersede packgae info for smus %s\n", names.c_str());
            return false;
        }
        // The line end is removed so that it does not stick to the last name.
        std::string so = out;
        while (!so.empty() && (so.back() == '\n' || so.back() == '\r'))
            so.pop_back();
        INSTMGR_LOG("SCRIPT o/p %s len:%d\n", so.c_str(), static_cast<int>(so.size()));
        // Splits at each colon and keeps empty pieces: "1:x:0" becomes "1", "x" and "0".
        std::vector<std::string> tok;
        for (size_t start = 0;;) {
            size_t colon = so.find(':', start);
            tok.push_back(so.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
        // Per entry: its count, then the names it supersedes; names that a
        // service pack's package carries are not shown.
        std::vector<std::vector<std::string>> shown(count);
        // at walks the tokens once across all packages. For two packages and "1:x:0", the first
        // reads count 1 at 0 and takes x at 1; the second reads count 0 at 2, and at ends at 3.
        size_t at = 0;
        for (uint32_t i = 0; i < count; ++i) {
            long c = 0;
            // A count may not exceed the tokens left after it: of three tokens, a count at
            // position 0 can be 2 at most. This keeps the inner loop inside tok.
            if (at >= tok.size() || !to_count(tok[at].c_str(), c) || c > static_cast<long>(tok.size() - at - 1)) {
                INSTMGR_LOG("ERROR: Could not get supersede package count for %s, sup_cnt=%d\n",
                            swp.packages[i].name ? swp.packages[i].name : "", static_cast<int>(c));
                return false;
            }
            INSTMGR_LOG("sup_cnt: %d\n", static_cast<int>(c));
            ++at;
            for (long k = 0; k < c; ++k, ++at) {
                const std::string &n = tok[at];
                bool in_sp = false;
                // The comparison covers only the length of n, so a name also matches a service
                // pack entry that merely begins with it.
                for (uint32_t q = 0; q < count && !in_sp; ++q)
                    in_sp = is_sp_pkg(swp.packages[q]) && swp.packages[q].name != nullptr &&
                            std::strncmp(swp.packages[q].name, n.c_str(), n.size()) == 0;
                // A hidden name also leaves the total, which so far is the script's own count.
                if (in_sp)
                    --sup_pkg_num;
                else
                    shown[i].push_back(n);
            }
        }
        // The service packs after the first are superseded too. With 3 names from the script, one
        // of them hidden, and 3 service packs, the total is 3 - 1 + 2 = 4.
        if (num_sp > 0)
            sup_pkg_num += num_sp - 1;
        INSTMGR_LOG("sup_pkg_num is %d\n", static_cast<int>(sup_pkg_num));
        text += "    Superseded Packages: " + std::to_string(sup_pkg_num) + "\n";
        for (uint32_t i = 0; i < count; ++i) {
            // Entries of a service pack are never shown by their own name, so the active service
            // pack stands in as the superseding one.
            const char *by = is_sp_pkg(swp.packages[i]) && num_sp > 0
                                 ? swp.sp_names[0]
                                 : (swp.packages[i].name ? swp.packages[i].name : "");
            for (const std::string &n : shown[i]) {
                text += "        " + n + " is fully superseded by " + by + "\n";
                INSTMGR_LOG("sup_pkg: %s\n", n.c_str());
                pairs.emplace_back(n, by);
            }
        }
    }
    // Runs from the last service pack down to index 1; index 0 is the active one that supersedes
    // them. With three, j is 2 and then 1. With none or one, j starts at 0 and the body does not
    // run, which also keeps the unsigned counter from wrapping.
    for (uint32_t j = num_sp > 1 ? num_sp - 1 : 0; j >= 1 && num_sp > 1; --j) {
        text += "        " + std::string(swp.sp_names[j]) + " is fully superseded by " + swp.sp_names[0] + "\n";
        INSTMGR_LOG("supe_pkg[%d] = %s\n", static_cast<int>(pairs.size()), swp.sp_names[j]);
        INSTMGR_LOG("sup_by_pkg[%d] = %s\n", static_cast<int>(pairs.size()), swp.sp_names[0]);
        pairs.emplace_back(swp.sp_names[j], swp.sp_names[0]);
    }
    text += "\n";
    // Replaces the whole text, heading included, for instance when every name from the script was
    // hidden and there is just one service pack.
    if (pairs.empty())
        text = k_none_superseded;
    return true;
}

// The management agent's record of the pairs; 1 when a name does not split.
uint64_t answer_sup_record(regtree_edm_req_t *req, const Pairs &pairs)
{
    INSTMGR_LOG("Superseded pkg_count is %d\n", static_cast<int>(pairs.size()));
    uint32_t n = static_cast<uint32_t>(pairs.size());
    package_info_sup *e = static_cast<package_info_sup *>(std::calloc(n ? n : 1, sizeof(package_info_sup)));
    if (e == nullptr)
        return 1;
    uint64_t rc = 0;
    uint32_t made = 0;
    for (; made < n && rc == 0; ++made) {
        package_info_sup &s = e[made];
        s.Package.items = static_cast<instmgr_pkg_ *>(std::calloc(1, sizeof(instmgr_pkg_)));
        s.SupersededBy.items = static_cast<superseded_info *>(std::calloc(1, sizeof(superseded_info)));
        if (s.Package.items == nullptr || s.SupersededBy.items == nullptr) {
            rc = 1;
            break;
        }
        // Counts are set only once their arrays exist, so a count of 1 never stands beside a null
        // pointer.
        s.Package.count = 1;
        s.SupersededBy.count = 1;
        parcel_list_instmgr_pkg_ &by = s.SupersededBy.items[0].Packages;
        by.items = static_cast<instmgr_pkg_ *>(std::calloc(1, sizeof(instmgr_pkg_)));
        if (by.items == nullptr) {
            rc = 1;
            break;
        }
        by.count = 1;
        if (!split_name(pairs[made].first.c_str(), s.Package.items[0]) ||
            !split_name(pairs[made].second.c_str(), by.items[0], "sup: "))
            rc = 1;
    }
    if (rc == 0) {
        // list and rec are locals that point at e, so encoding must finish before e is freed
        // below.
        package_list_sup list{};
        list.SupersededPackage = {n, e};
        instmgr_show_inst_sup_summary_td rec{};
        rec.NumberOfPackages = static_cast<int32_t>(n);
        rec.Packages = &list;
        rc = encode_into(req, &rec, &instmgr_show_inst_sup_summary_td_parcel, k_encode_failed_l);
    }
    instmgr_edm_free_superseded_info(n, e);
    return rc;
}

// The record borrows the text's buffer, so the caller's string must live until this returns.
uint64_t answer_log_text(regtree_edm_req_t *req, const std::string &text)
{
    install_log rec{};
    rec.Log = const_cast<char *>(text.c_str());
    return encode_into(req, &rec, &install_log_parcel, k_encode_failed_l);
}

} // namespace

extern "C" {
// Unlike the summary, this form answers a disallowed show with REGTREE_NO_DATA and no message. The
// permission is asked before the lock is taken.
uint64_t instmgr_edm_packages_committed_get(regtree_edm_req_t *req, const regtree_edm_keys_t *)
{
    if (instmgr_is_show_allowed("committed") == 0)
        return REGTREE_NO_DATA;
    try {
        ProfileLock lock;
        const wirec_inst_sw_profile_sdr_ext &p = gl.sdr_committed_sw_profile;
        if (!profile_exists(p, true) || !swp_usable(p))
            return 1;
        const wirec_inst_sw_profile &swp = p.sdr.swp;
        // The vector holds pointers into the stored profile, not copies, so the lock has to cover
        // answer_packages as well. The boot image comes first.
        std::vector<const char *> names{swp.image.name};
        for (uint32_t i = 0; i < pkg_cnt(swp); ++i)
            if (!is_sp_pkg(swp.packages[i]))
                names.push_back(swp.packages[i].name);
        // All committed service packs are listed, whereas the active list names only the first.
        for (uint32_t i = 0; i < sp_cnt(swp); ++i)
            names.push_back(swp.sp_names[i]);
        INSTMGR_LOG("No of committed packages :%d\n", static_cast<int>(names.size()));
        return answer_packages(req, names);
    } catch (const std::bad_alloc &) {
        return 1;
    }
}

uint64_t instmgr_edm_packages_active_get(regtree_edm_req_t *req, const regtree_edm_keys_t *)
{
    INSTMGR_LOG("active summary request from yang\n");
    if (instmgr_is_show_allowed("active") == 0)
        return REGTREE_NO_DATA;
    // No exception may leave this C-linkage function. By the time the handler runs, unwinding has
    // already released the lock.
    try {
        ProfileLock lock;
        wirec_inst_sw_profile_sdr_ext copy{};
        if (!prepare_active(copy))
            return 1;
        const wirec_inst_sw_profile &swp = copy.sdr.swp;
        std::vector<const char *> names{swp.image.name};
        INSTMGR_LOG("act_pkg_names[%d] is %s\n", 0, swp.image.name);
        for (uint32_t i = 0; i < pkg_cnt(swp); ++i) {
            const wirec_inst_sw_profile_pkg &e = swp.packages[i];
            // Superseded packages are dropped here, which the committed list does not do.
            if (is_sp_pkg(e) || is_superseded(e))
                continue;
            INSTMGR_LOG("act_pkg_names[%d] = %s\n", static_cast<int>(names.size()), e.name ? e.name : "");
            names.push_back(e.name);
        }
        // After the sort in prepare_active the first name is the active service pack; the others
        // are reported by the superseded summary.
        if (WIREC_HAS(&swp, 6) && swp.sp_names != nullptr && swp.sp_cnt > 0) {
            INSTMGR_LOG("Updating active pkg count in case of SP for yang\n");
            names.push_back(swp.sp_names[0]);
        }
        INSTMGR_LOG("No of active packages :%d\n", static_cast<int>(names.size()));
        return answer_packages(req, names);
    } catch (const std::bad_alloc &) {
        return 1;
    }
}

uint64_t instmgr_edm_commit_summary_get(regtree_edm_req_t *req, const regtree_edm_keys_t *)
{
    bool allowed = instmgr_is_show_allowed("committed") != 0;
    instmgr_tolv_show_inst_commit_row row{};
    instmgr_tolv_show_inst_commit_td rec{};
    // The list points at row itself, so fields set in row later are still seen when rec is
    // encoded.
    rec.CommittedPackageInfo = {1, &row};
    try {
        std::string text;
        // A disallowed show is still answered with a record, carrying only the message, so the
        // command line has something to print.
        if (!allowed) {
            row.ErrorMessage = const_cast<char *>(k_in_progress);
            return encode_into(req, &rec, &instmgr_tolv_show_inst_commit_td_parcel, k_encode_failed);
        }
        ProfileLock lock;
        const wirec_inst_sw_profile_sdr_ext &p = gl.sdr_committed_sw_profile;
        if (!profile_exists(p, true) || !swp_usable(p))
            return 1;
        const wirec_inst_sw_profile &swp = p.sdr.swp;
        text += "        " + std::string(swp.image.name) + " version=" + swp.version + " [Boot image]\n";
        // Starts at 1 for the boot image. With three packages, one of them from a service pack,
        // and one service pack, the count is 1 + 2 + 1 = 4.
        int32_t n = 1;
        for (uint32_t i = 0; i < pkg_cnt(swp); ++i) {
            if (is_sp_pkg(swp.packages[i]))
                continue;
            text += line_of(swp.packages[i].name);
            ++n;
        }
        for (uint32_t i = 0; i < sp_cnt(swp); ++i, ++n)
            text += line_of(swp.sp_names[i]);
        // The pointer is taken only when the text is complete, since appending could move the
        // buffer.
        row.NumberOfCommittedPackages = n;
        row.CommittedPackages = const_cast<char *>(text.c_str());
        return encode_into(req, &rec, &instmgr_tolv_show_inst_commit_td_parcel, k_encode_failed);
    } catch (const std::bad_alloc &) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", "instmgr_edm_commit_summary_get", __LINE__);
        return 1;
    }
}

uint64_t instmgr_edm_active_summary_get(regtree_edm_req_t *req, const regtree_edm_keys_t *)
{
    bool allowed = instmgr_is_show_allowed("active") != 0;
    instmgr_tolv_show_inst_act_row row{};
    instmgr_tolv_show_inst_act_td rec{};
    rec.ActivePackageInfo = {1, &row};
    try {
        std::string text;
        if (!allowed) {
            row.ErrorMessage = const_cast<char *>(k_in_progress);
            return encode_into(req, &rec, &instmgr_tolv_show_inst_act_td_parcel, k_encode_failed);
        }
        // Held until the record is encoded, because copy still points at the stored entries and
        // names.
        ProfileLock lock;
        wirec_inst_sw_profile_sdr_ext copy{};
        if (!prepare_active(copy))
            return 1;
        const wirec_inst_sw_profile &swp = copy.sdr.swp;
        text += "        " + std::string(swp.image.name) + " version=" + swp.version + " [Boot image]\n";
        // Counts the boot image first. Five packages, two from a service pack and one other
        // superseded, with two service packs give 1 + 2 + 1 = 4.
        int32_t n = 1;
        for (uint32_t i = 0; i < pkg_cnt(swp); ++i) {
            const wirec_inst_sw_profile_pkg &e = swp.packages[i];
            if (is_sp_pkg(e) || is_superseded(e))
                continue;
            text += line_of(e.name);
            ++n;
        }
        if (WIREC_HAS(&swp, 6) && swp.sp_names != nullptr && swp.sp_cnt > 0) {
            text += line_of(swp.sp_names[0]);
            ++n;
        }
        row.NumberOfActivePackages = n;
        row.ActivePackages = const_cast<char *>(text.c_str());
        return encode_into(req, &rec, &instmgr_tolv_show_inst_act_td_parcel, k_encode_failed);
    } catch (const std::bad_alloc &) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", "instmgr_edm_active_summary_get", __LINE__);
        return 1;
    }
}

uint64_t instmgr_edm_superseded_summary_get(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    INSTMGR_LOG("Inside edm_superseded_summary_get\n");
    // The first key, read as a uint32_t, picks the form: 0 is the command line's text and 1 the
    // management agent's record. A missing key counts as 0. A higher one returns 0 without setting
    // an answer, so just these two rows exist.
    uint32_t n = keys != nullptr && keys->count > 0 && keys->key[0] != nullptr
                     ? *static_cast<const uint32_t *>(keys->key[0])
                     : 0;
    if (n > 1)
        return 0;
    try {
        // The package format is tested before permission and lock, and each form gets the message
        // in its own field: Log for the text, Error for the record.
        if (gl.pkg_fmt_info.is_new_pkg_fmt == 0) {
            if (n == 0)
                return answer_log_text(req, "It is not supported in this platform\n\n");
            instmgr_show_inst_sup_summary_td rec{};
            rec.Error = const_cast<char *>("It is not supported in this platform");
            return encode_into(req, &rec, &instmgr_show_inst_sup_summary_td_parcel, k_encode_failed_l);
        }
        if (instmgr_is_show_allowed("superseded") == 0) {
            // The record form reports no data while an operation runs; the text form says so in
            // words.
            if (n == 1)
                return REGTREE_NO_DATA;
            return answer_log_text(req, k_in_progress);
        }
        std::string text;
        Pairs pairs;
        {
            // The lock ends with this block, since text and pairs own their strings and encoding
            // no longer needs the profile. It covers the script runs, because superseded_summary
            // reads the same entries again after they return.
            ProfileLock lock;
            if (!superseded_summary(text, pairs))
                return 1;
        }
        if (n == 0)
            return answer_log_text(req, text);
        // With no pairs the record goes out with its fields zeroed and no package list, and the
        // call still counts as answered.
        if (pairs.empty()) {
            instmgr_show_inst_sup_summary_td rec{};
            return encode_into(req, &rec, &instmgr_show_inst_sup_summary_td_parcel, k_encode_failed_l);
        }
        return answer_sup_record(req, pairs);
    } catch (const std::bad_alloc &) {
        return 1;
    }
}

} // extern "C"
