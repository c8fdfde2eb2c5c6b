// Service-pack information files ("sp_info.txt"): package counts and RPM
// names per plane, and service-pack lists built from them.
#include "instcomm_sp.h"

#include "icu_internal.h"
#include "icu_sp.h"
#include "inst_string_list.h"
#include "instcomm_arch.h"
#include "swd/cptr.hpp"
#include "swd/format.hpp"

#include <regex.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Reads package counts and RPM names from service-pack information files, and builds, logs,
// flattens and frees service-pack lists. For one file, the count lines are read first; the package
// lines are then matched against a pattern made from the platform's architectures until that many
// names are found. instcomm_fill_splist does this for each SP and stores the result in records
// owned by the list, while the "separate" variant gathers the names per plane across several SPs.
// Flattening copies the names, so its results outlive the service-pack list. Several functions
// leave their outputs untouched when there is nothing to do, so callers must start with null and
// 0.
constexpr size_t ARCH_ALT_MAX = 127;
constexpr size_t EXPR_MAX = 255;

// Lines of a text file of any length (getline), without their line end.
class Lines
{
  public:
    // The stream is borrowed, not closed here, and must stay open as long as this object is used.
    // Only the line buffer belongs to the object, and copying is disabled because two copies would
    // free the same buffer.
    explicit Lines(FILE *f) : f_(f) {}
    ~Lines() { free(buf_); }
    Lines(const Lines &) = delete;
    Lines &operator=(const Lines &) = delete;
    bool next(std::string &line)
    {
        // getline allocates the buffer on the first call and enlarges it when a longer line comes.
        // It returns -1 for the end of the file and for a read error alike, so both simply end the
        // caller's loop.
        ssize_t n = getline(&buf_, &cap_, f_);
        if (n < 0)
            return false;
        line.assign(buf_, static_cast<size_t>(n));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        return true;
    }

  private:
    FILE *f_;
    char *buf_ = nullptr;
    size_t cap_ = 0;
};

// Only the three single planes have a count line. Type 7 yields null here, so its total has to
// come from expected_count, which asks for each plane in turn.
const char *count_key(uint32_t vm_type)
{
    switch (vm_type) {
    case 1:
        return "Hostcount:";
    case 2:
        return "Sysadmincount:";
    case 3:
        return "Zorvcount:";
    default:
        return nullptr;
    }
}

const char *vm_word(uint32_t vm_type)
{
    static const char *const WORDS[] = {"Host", "Admin", "ZORV", "LC ZORV", "Service VM", "ZEL"};
    return vm_type >= 1 && vm_type <= 6 ? WORDS[vm_type - 1] : "unknown";
}

const char *plane_word(uint32_t vm_type)
{
    switch (vm_type) {
    case 1:
        return "host_rpms";
    case 2:
        return "tolvaran_rpms";
    case 3:
        return "zorv_rpms";
    // The result is searched for as a part of the directory name, and "_rpms" occurs in all three
    // plane directories, so type 7 accepts each of them.
    case INST_SP_VM_TYPE_ALL:
        return "_rpms";
    default:
        return nullptr;
    }
}

// The value of a count line ("<key> <number>"); false for other lines.
bool read_count(const std::string &line, const char *key, int &value)
{
    size_t klen = std::strlen(key);
    if (line.compare(0, klen, key) != 0)
        return false;
    const char *p = line.c_str() + klen;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would make a
    // good number look out of range.
    errno = 0;
    long v = std::strtol(p, &end, 10);
    // Refuses a line without digits and numbers that do not fit an int. The caller's value is then
    // left as it was, so a malformed line does not wipe out an earlier good one.
    if (end == p || errno != 0 || v < INT32_MIN || v > INT32_MAX)
        return false;
    value = static_cast<int>(v);
    return true;
}

// The architectures of the VM type (all three planes for 7).
bool arch_list(uint32_t vm_type, std::vector<std::string> &out)
{
    plat_arch_info info{};
    instcomm_get_arch_info(&info);
    std::vector<uint32_t> types;
    if (vm_type == INST_SP_VM_TYPE_ALL)
        types = {1, 2, 3};
    else
        types = {vm_type};
    for (uint32_t t : types) {
        uint8_t n = 0;
        char **list = instcomm_get_arch_list(t, &info, &n);
        for (uint8_t i = 0; list != nullptr && i < n; ++i) {
            // The names are copied because the architecture information they come from is released
            // before this function returns.
            if (list[i] != nullptr)
                out.emplace_back(list[i]);
        }
    }
    free_plat_arch_info(&info);
    return true;
}

// The expected number of RPM names of the VM type; 7 sums the three planes.
uint64_t expected_count(const char *info_file, uint32_t vm_type, uint32_t &expected)
{
    expected = 0;
    if (vm_type != INST_SP_VM_TYPE_ALL)
        return instcomm_get_pkg_count_from_sp(info_file, &expected, vm_type);
    // Summing in 64 bits keeps three large counts from wrapping round; the total is then capped at
    // the 32-bit maximum. Counts of 10, 4 and 6 give 20.
    uint64_t sum = 0;
    for (uint32_t t : {2u, 1u, 3u}) {
        // Starts at 0 for each plane because the count function writes nothing when a plane has no
        // packages. Without the reset, such a plane would add an undefined number.
        uint32_t n = 0;
        uint64_t rc = instcomm_get_pkg_count_from_sp(info_file, &n, t);
        if (rc != 0)
            return rc;
        sum += n;
    }
    expected = sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
    return 0;
}

void release_details(wirec_sp_detail *details, uint32_t count)
{
    if (details == nullptr)
        return;
    // Frees what each record owns before the array that holds the records. The count may cover
    // only records that have been filled or are still zeroed.
    for (uint32_t i = 0; i < count; ++i)
        wirec_sp_detail_free_ext(&details[i], wirec_plain_free, nullptr, 0);
    free(details);
}

} // namespace

// Writes *count only when a positive number was found. A plane without packages returns 0 and
// leaves *count alone, so the caller must set it to 0 first. Types other than 1, 2 and 3 are an
// error.
extern "C" uint64_t instcomm_get_pkg_count_from_sp(const char *info_file, uint32_t *count, uint32_t vm_type)
{
    static const char *const FN = "instcomm_get_pkg_count_from_sp";
    if (info_file == nullptr || count == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    if (access(info_file, F_OK) != 0) {
        ICU_ERR("SPERROR: %s Failed to access %s\n", FN, info_file);
        return icu::RC_MISSING;
    }
    swd::FilePtr f(fopen(info_file, "re"));
    if (!f) {
        ICU_ERR("SPERROR: %s Failed to open %s. Error: %s", FN, info_file, strerror(errno));
        return 0;
    }
    const char *key = count_key(vm_type);
    if (key == nullptr) {
        ICU_ERR("ERROR: unsupported vm_type\n");
        return RC_INSTLIB_FAILED;
    }
    int value = 0;
    Lines lines(f.get());
    std::string line;
    // The loop does not stop at the first hit, so the last valid line wins: "Hostcount: 4"
    // followed by "Hostcount: 6" gives 6, and a later "Hostcount: x" still leaves 6.
    while (lines.next(line))
        read_count(line, key, value);
    if (value > 0) {
        ICU_LOG("SPINFO: %s SP: %s Vmtype: %d Count: %d \n", FN, info_file, static_cast<int>(vm_type), value);
        *count = static_cast<uint32_t>(value);
    } else {
        ICU_LOG("SPWARNING: %s No rpms present for SP: %s Vmtype: %s\n", FN, info_file, vm_word(vm_type));
    }
    return 0;
}

// Returns the names of one plane, or of all three for type 7, with their architecture but without
// ".rpm". The count lines set an upper limit, not a promise: fewer matching lines give a shorter
// list and still return 0. On an error the caller's variables are not written.
extern "C" uint64_t instcomm_get_sp_rpms_from_info(const char *info_file, uint32_t vm_type, char ***rpms,
                                                   uint32_t *count)
{
    static const char *const FN = "instcomm_get_sp_rpms_from_info";
    if (info_file == nullptr || rpms == nullptr || count == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    std::vector<std::string> archs;
    if (!arch_list(vm_type, archs)) {
        ICU_ERR("SPERROR: %s Failed to duplicate.\n", FN);
        return RC_INSTLIB_NOMEM;
    }
    std::string alternation;
    for (const auto &a : archs) {
        std::string next = alternation.empty() ? a : alternation + "|" + a;
        // Stops before an architecture that would exceed the limit, so the pattern never contains
        // half a name. "x86_64" and "noarch" become "x86_64|noarch", which matches either.
        if (next.size() > ARCH_ALT_MAX)
            break;
        alternation = next;
    }
    // Without a known architecture, any text is accepted in that place; an empty alternative in
    // the pattern would not be portable.
    if (alternation.empty())
        alternation = ".*";
    ICU_LOG("SPINFO: all_arch_regex %s\n", alternation.c_str());
    // Group 1 is the plane directory, group 2 the path up to ".rpm", group 3 the architecture.
    // From "Packagepath: host_rpms/a-1.0.x86_64.rpm", group 1 is "host_rpms" and group 2 is
    // "a-1.0.x86_64", provided that x86_64 is in the list.
    std::string expr = swd::format("Packagepath:[[:space:]]+([^/]*)/(.*.(%s)).rpm", alternation.c_str());
    // The fixed text has 43 characters and the alternation at most 127, so the pattern reaches 170
    // at most and is not cut today. If either grows past the limit, the cut would take off the
    // closing brackets.
    if (expr.size() > EXPR_MAX)
        expr.resize(EXPR_MAX);
    regex_t re;
    if (regcomp(&re, expr.c_str(), REG_EXTENDED) != 0) {
        ICU_ERR("ERROR: Could not compile regular expression.\n");
        return RC_INSTLIB_FAILED;
    }
    // Created only after regcomp has succeeded, since only then is there something to free. From
    // here on, each return releases the compiled pattern.
    std::unique_ptr<regex_t, void (*)(regex_t *)> re_guard(&re, regfree);

    if (access(info_file, F_OK) != 0) {
        ICU_ERR("ERROR: Failed to access %s\n", info_file);
        return icu::RC_MISSING;
    }
    const char *plane = plane_word(vm_type);
    if (plane == nullptr) {
        ICU_ERR("ERROR: Unsupported vm_type %d\n", static_cast<int>(vm_type));
        return RC_INSTLIB_FAILED;
    }
    uint32_t expected = 0;
    uint64_t rc = expected_count(info_file, vm_type, expected);
    if (rc != 0)
        return rc;
    // Without a positive count the package lines are not read at all, even if the file has some.
    // The caller gets an empty list and success.
    if (expected == 0) {
        ICU_LOG("SPINFO: No rpms found for %d vm in sp %s\n", static_cast<int>(vm_type), info_file);
        *rpms = nullptr;
        *count = 0;
        return 0;
    }
    // Room grows with the names found, up to the expected number, so that a
    // count line cannot make the library allocate what the file never names.
    icu::StrList names;
    if (!names.reserve(expected < 64 ? expected : 64)) {
        ICU_ERR("ERROR: Failed to allocate memory for rpm_list count %u", expected);
        return RC_INSTLIB_NOMEM;
    }
    swd::FilePtr f(fopen(info_file, "re"));
    if (!f) {
        ICU_ERR("ERROR: Unable to open file %s error %s\n", info_file, strerror(errno));
        return RC_INSTLIB_FAILED;
    }
    const bool debug = icu::sp_debug_enabled();
    Lines lines(f.get());
    std::string line;
    // The count is tested first, so reading ends as soon as the expected number is reached and
    // further package lines are ignored.
    while (names.count() < expected && lines.next(line)) {
        // Four slots: the whole match and the three groups of the pattern. The offsets in them
        // refer to the line, which is why the parts are cut from it directly.
        regmatch_t m[4];
        int mrc = regexec(&re, line.c_str(), 4, m, 0);
        if (mrc != 0) {
            if (debug && mrc != REG_NOMATCH) {
                char err[128];
                regerror(mrc, &re, err, sizeof err);
                ICU_DBG("SPDEBUG: Regex match failed: %s\n", err);
            }
            continue;
        }
        std::string dir = line.substr(static_cast<size_t>(m[1].rm_so), static_cast<size_t>(m[1].rm_eo - m[1].rm_so));
        // A line for another plane is skipped without counting towards the expected number.
        if (dir.find(plane) == std::string::npos)
            continue;
        std::string path = line.substr(static_cast<size_t>(m[2].rm_so), static_cast<size_t>(m[2].rm_eo - m[2].rm_so));
        if (!names.push(path.c_str())) {
            ICU_ERR("ERROR: %s Failed to copy rpm_list \n", FN);
            return RC_INSTLIB_NOMEM;
        }
    }
    if (debug) {
        for (uint32_t i = 0; i < names.count(); ++i)
            ICU_DBG("SPDEBUG: %s %s\n", FN, names.items()[i]);
    }
    names.hand_out(rpms, count);
    return 0;
}

extern "C" uint64_t instcomm_get_sp_rpms_from_info_separate(const char *dir, char **sp_names, uint32_t sp_count,
                                                            char ***zorv_rpms, uint32_t *zorv_count, char ***admin_rpms,
                                                            uint32_t *admin_count, char ***host_rpms,
                                                            uint32_t *host_count)
{
    static const char *const FN = "instcomm_get_sp_rpms_from_info_separate";
    // With no SPs this returns before the pointers are checked or written, so the caller's lists
    // must already be null and their counts 0.
    if (sp_count == 0) {
        ICU_LOG("INFO: Input SP count is 0 skip processing further\n");
        return 0;
    }
    if (dir == nullptr || sp_names == nullptr || zorv_rpms == nullptr || zorv_count == nullptr ||
        admin_rpms == nullptr || admin_count == nullptr || host_rpms == nullptr || host_count == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    // Collects one plane's names across all SPs. The order of the entries matters: the outputs at
    // the end take index 0 for zorv, 1 for administration and 2 for host.
    struct Plane {
        uint32_t vm_type;
        // Used directly as a format with the function name as its one argument, so each text must
        // contain exactly one %s.
        const char *error;
        char **list = nullptr;
        uint32_t count = 0;
    } planes[] = {{3, "ERROR: %s Failed to get zorv sp rpms\n"},
                  {2, "ERROR: %s Failed to get sysadmin sp rpms\n"},
                  {1, "ERROR: %s Failed to get host sp rpms\n"}};
    auto release_all = [&]() {
        for (auto &p : planes)
            inst_free_string_list(p.count, &p.list);
    };
    for (uint32_t i = 0; i < sp_count; ++i) {
        std::string info = std::string(dir) + "/" + (sp_names[i] != nullptr ? sp_names[i] : "");
        ICU_LOG("INFO: Getting sp rpms for %s\n", sp_names[i] != nullptr ? sp_names[i] : "(null)");
        for (auto &p : planes) {
            char **rpms = nullptr;
            uint32_t n = 0;
            uint64_t rc = instcomm_get_sp_rpms_from_info(info.c_str(), p.vm_type, &rpms, &n);
            if (rc == 0 && n > 0)
                rc = instcomm_add_to_list(&p.list, &p.count, rpms, n);
            // The fetched list is freed whether or not it was added, so instcomm_add_to_list has
            // to copy the strings rather than keep the pointers.
            inst_free_string_list(n, &rpms);
            if (rc != 0) {
                ICU_ERR(p.error, FN);
                // One failure discards everything gathered so far, for all planes and earlier SPs
                // too; the caller gets empty lists with the error code, never a partial result.
                release_all();
                *zorv_rpms = *admin_rpms = *host_rpms = nullptr;
                *zorv_count = *admin_count = *host_count = 0;
                return rc;
            }
        }
    }
    *zorv_rpms = planes[0].list;
    *zorv_count = planes[0].count;
    *admin_rpms = planes[1].list;
    *admin_count = planes[1].count;
    *host_rpms = planes[2].list;
    *host_count = planes[2].count;
    return 0;
}

extern "C" uint64_t instcomm_fill_splist(char **sp_names, const char *dir, int count, inst_sp_list **out,
                                         uint32_t vm_type)
{
    static const char *const FN = "instcomm_fill_splist";
    // Returns success without writing *out, so the caller must have set it to null to tell that no
    // list was made.
    if (count <= 0) {
        ICU_LOG("SPWARNING: %s No SP's to fill\n", FN);
        return 0;
    }
    if (sp_names == nullptr || dir == nullptr || out == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    const auto n = static_cast<uint32_t>(count);
    auto *list = static_cast<inst_sp_list *>(calloc(1, sizeof(inst_sp_list)));
    auto *details = static_cast<wirec_sp_detail *>(calloc(n, sizeof(wirec_sp_detail)));
    char **names = nullptr;
    // The names are duplicated only if both allocations worked. On a failure, freeing is right for
    // either pointer, because free accepts null.
    uint64_t rc = list == nullptr || details == nullptr ? RC_INSTLIB_NOMEM : inst_dup_string_list(n, sp_names, &names);
    if (rc != 0) {
        ICU_ERR("SPERROR: %s Failed to duplicate.\n", FN);
        free(details);
        free(list);
        return rc;
    }
    for (uint32_t i = 0; i < n; ++i) {
        wirec_sp_detail &d = details[i];
        d.sp_name = names[i];
        // The record now owns the name. Clearing the slot keeps the error path below from freeing
        // it a second time through the names array.
        names[i] = nullptr;
        WIREC_SET(&d, 1);
        std::string info = std::string(dir) + "/" + (d.sp_name != nullptr ? d.sp_name : "");
        char **rpms = nullptr;
        uint32_t rpm_count = 0;
        rc = instcomm_get_sp_rpms_from_info(info.c_str(), vm_type, &rpms, &rpm_count);
        if (rc != 0) {
            ICU_ERR("SPERROR: Allocation failure %s\n", d.sp_name != nullptr ? d.sp_name : "(null)");
            inst_free_string_list(n, &names);
            // The count is i + 1 because the current record already owns its name, although it has
            // no RPM list yet. The names of later SPs are still in the names array, which is freed
            // separately.
            release_details(details, i + 1);
            free(list);
            return rc;
        }
        // The list moves into the record without a copy. An SP without packages for this type gets
        // a null list and count 0, and its RPM field is still marked as present.
        d.rpm_names = rpms;
        d.rpm_cnt = rpm_count;
        WIREC_SET(&d, 2);
        ICU_LOG("SPINFO  %s Filled info for SP%d: %s\n", FN, static_cast<int>(i + 1), d.sp_name);
    }
    // All slots have been moved into records by now, so only the array itself is left to free.
    free(names);
    list->sp_details = details;
    list->sp_cnt = n;
    list->present = INST_SP_LIST_DETAILS_PRESENT;
    *out = list;
    instmgr_show_serv_pack(list, FN);
    return 0;
}

extern "C" void instmgr_show_serv_pack(const inst_sp_list *list, const char *caller)
{
    if (!icu::sp_debug_enabled())
        return;
    if (caller != nullptr)
        ICU_DBG("SPDISPLAY: Function %s\n", caller);
    if (list == nullptr || (list->present & INST_SP_LIST_DETAILS_PRESENT) == 0 || list->sp_details == nullptr) {
        ICU_DBG("SPINFO: No Service Pack Information\n");
        return;
    }
    if (list->sp_cnt == 0) {
        ICU_DBG("SPWARNING: This is strange SP count is 0\n");
        return;
    }
    ICU_DBG("SPINFO: Displaying information for %d SP's.\n", static_cast<int>(list->sp_cnt));
    for (uint32_t i = 0; i < list->sp_cnt; ++i) {
        const wirec_sp_detail &d = list->sp_details[i];
        ICU_DBG("    SP Name: %s Rpm Count: %d\n", d.sp_name != nullptr ? d.sp_name : "(null)",
                static_cast<int>(d.rpm_cnt));
        for (uint32_t k = 0; d.rpm_names != nullptr && k < d.rpm_cnt; ++k)
            ICU_DBG("      %d %s\n", static_cast<int>(k + 1), d.rpm_names[k] != nullptr ? d.rpm_names[k] : "(null)");
    }
}

// Releases the records with their names and RPM lists, then the list itself. Pointers taken
// directly from the records are invalid afterwards.
extern "C" void free_service_pack(inst_sp_list *list)
{
    if (list == nullptr)
        return;
    release_details(list->sp_details, list->sp_cnt);
    free(list);
}

extern "C" uint64_t instcomm_get_rpms_from_sp_list(const inst_sp_list *list, char ***rpms, uint32_t *rpm_count,
                                                   char ***sp_names, uint32_t *sp_count)
{
    static const char *const FN = "instcomm_get_rpms_from_sp_list";
    if (list == nullptr || rpms == nullptr || rpm_count == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    // Nothing is written for a list without SPs, so callers must have set their results to null
    // and 0.
    if (list->sp_cnt == 0 || list->sp_details == nullptr)
        return 0;
    const bool debug = icu::sp_debug_enabled();
    icu::StrList all, names;
    for (uint32_t i = 0; i < list->sp_cnt; ++i) {
        const wirec_sp_detail &d = list->sp_details[i];
        ICU_LOG("SPINFO: SP NAME  %s\n", d.sp_name != nullptr ? d.sp_name : "(null)");
        // The name is collected before the RPM list is looked at, so an SP without RPMs still
        // appears among the SP names.
        if (d.sp_name != nullptr && !names.push(d.sp_name))
            return RC_INSTLIB_NOMEM;
        ICU_LOG("INFO: Fetched rp count %d\n", static_cast<int>(d.rpm_cnt));
        if (d.rpm_cnt == 0 || d.rpm_names == nullptr)
            continue;
        if (!all.reserve(all.count() + d.rpm_cnt)) {
            ICU_ERR("SPERROR: Failed to realloc \n");
            return RC_INSTLIB_NOMEM;
        }
        for (uint32_t k = 0; k < d.rpm_cnt; ++k) {
            if (d.rpm_names[k] == nullptr || !all.push(d.rpm_names[k])) {
                ICU_ERR("ERROR : %s\n", FN);
                break;
            }
            if (debug)
                ICU_DBG("SPDEBUG: Rpm %s Index %d\n", d.rpm_names[k], static_cast<int>(all.count() - 1));
        }
    }
    char **out = nullptr;
    uint32_t n = 0;
    all.hand_out(&out, &n);
    // An RPM carried by several SPs should appear once. With {a, b} and {b, c}, four names are
    // gathered and three remain, and n is updated to match the shortened list.
    remove_duplicates_from_list(out, &n);
    *rpms = out;
    *rpm_count = n;
    // The SP names are optional and handed out only if both pointers are given; the list and its
    // count belong together, so one alone gets nothing.
    if (sp_names != nullptr && sp_count != nullptr)
        names.hand_out(sp_names, sp_count);
    return 0;
}
