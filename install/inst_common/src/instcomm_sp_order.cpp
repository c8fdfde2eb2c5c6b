// Service packs: their order by SP number, the SP that becomes active next,
// and telling SP files from other files.
#include "instcomm_sp.h"

#include "icu_internal.h"
#include "icu_sp.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_file.h"
#include "instcomm_rpm_name_tests.h"
#include "swd/rc.hpp"

#include <regex.h>

#include <cstdlib>
#include <cstring>

namespace
{

// The name must begin with one unbroken run of letters and digits, then "-sp", the number and a
// further dash. "abc-sp12-1.0" yields 12 as group 1, while "a-b-sp12-1.0" and "abc-sp12.iso" do
// not match.
constexpr const char *SP_NAME_EXPR = "^[[:alnum:]]+-sp([[:digit:]]+)-.*";
// Buffer size including the terminator, so nine digits are the longest number accepted; 999999999
// still fits a 32-bit int.
constexpr size_t SP_NUMBER_LEN = 10;

// The SP number of a name; 0 for a name that does not have the SP form or
// whose number has ten digits or more.
int sp_number(const regex_t &re, const char *name)
{
    // m[0] receives the whole match and m[1] the digits, given as offsets into the name.
    regmatch_t m[2];
    if (name == nullptr || regexec(&re, name, 2, m, 0) != 0 || m[1].rm_so < 0)
        return 0;
    size_t len = static_cast<size_t>(m[1].rm_eo - m[1].rm_so);
    if (len >= SP_NUMBER_LEN) {
        ICU_LOG("WARNING: Failed to copy sp number\n");
        return 0;
    }
    // The zero fill ends the string for strtol, because at most nine of the ten bytes are
    // overwritten.
    char digits[SP_NUMBER_LEN] = {};
    std::memcpy(digits, name + m[1].rm_so, len);
    return static_cast<int>(std::strtol(digits, nullptr, 10));
}

// Compares whole names exactly, not SP numbers. A null list counts as empty and null entries are
// passed over.
bool in_list(char **list, uint32_t count, const char *name)
{
    for (uint32_t i = 0; list != nullptr && i < count; ++i) {
        if (list[i] != nullptr && std::strcmp(list[i], name) == 0)
            return true;
    }
    return false;
}

// The SPs among the files, each logged with the given lines.
uint64_t select_sps(char **files, uint32_t count, const char *sp_line, const char *other_line, char ***sp_names,
                    uint32_t *sp_count)
{
    icu::StrList sps;
    if (!sps.reserve(count))
        return RC_INSTLIB_NOMEM;
    for (uint32_t i = 0; i < count; ++i) {
        if (files[i] != nullptr && instcomm_is_sp(files[i])) {
            // sp_line and other_line serve as format strings, so each must hold exactly one %s.
            ICU_LOG(sp_line, files[i]);
            if (!sps.push(files[i]))
                return RC_INSTLIB_NOMEM;
        } else if (other_line != nullptr) {
            // Reached for null entries too, hence the substitute text. A null other_line turns
            // this logging off.
            ICU_LOG(other_line, files[i] != nullptr ? files[i] : "(null)");
        }
    }
    // Finding no SP is a success with a null list and a zero count, so callers have to look at the
    // count and not only at the return code.
    if (sps.count() == 0) {
        *sp_names = nullptr;
        *sp_count = 0;
        return 0;
    }
    sps.hand_out(sp_names, sp_count);
    return 0;
}

} // namespace

bool icu::sp_debug_enabled()
{
    // Only the existence of the marker file counts, so the setting can be switched by creating or
    // removing it.
    return inst_marker_exists("/tmp/enable_sp_debugs") != 0;
}

// qsort comparator for an array of char *, so a and b point at the elements and need one more
// dereference. It orders by number, not by text: "abc-sp12-x" gives 12 and "abc-sp2-x" gives 2, so
// the result is -1 and sp12 comes first. Names without a usable number count as 0 and sink to the
// end.
extern "C" int desc_spcompare(const void *a, const void *b)
{
    const char *first = a != nullptr ? *static_cast<char *const *>(a) : nullptr;
    const char *second = b != nullptr ? *static_cast<char *const *>(b) : nullptr;
    regex_t re;
    // Compiled anew for each comparison, since qsort has no argument through which a ready
    // expression could be passed.
    int rc = regcomp(&re, SP_NAME_EXPR, REG_EXTENDED);
    if (rc != 0) {
        ICU_ERR("Could not compile regex: %d\n", rc);
        return rc;
    }
    int n1 = sp_number(re, first);
    int n2 = sp_number(re, second);
    regfree(&re);
    ICU_LOG("%s -> %d :: %s -> %d\n", first != nullptr ? first : "(null)", n1, second != nullptr ? second : "(null)",
            n2);
    if (n1 > n2)
        return -1;
    if (n1 < n2)
        return 1;
    return 0;
}

extern "C" void sort_spdescending(char **names, int count)
{
    // The test on count also keeps a negative value from turning into a huge size_t.
    if (names != nullptr && count > 1)
        qsort(names, static_cast<size_t>(count), sizeof(char *), desc_spcompare);
}

// Picks the first entry of sorted that is not in active, so sorted must already be in descending
// order, as sort_spdescending leaves it. With sorted {sp3, sp2, sp1} and active {sp3} the choice
// is sp2; with active {sp2} it is sp3. If all are active, *next keeps its old value, so callers
// should set it beforehand.
extern "C" void find_latest_active_sp(char **active, uint32_t active_count, char **sorted, int sorted_count,
                                      char **next)
{
    if (sorted == nullptr || sorted_count <= 0 || next == nullptr)
        return;
    const char *chosen = nullptr;
    if (active == nullptr || active_count == 0) {
        chosen = sorted[0];
    } else {
        for (int i = 0; i < sorted_count && chosen == nullptr; ++i) {
            if (sorted[i] == nullptr)
                continue;
            if (in_list(active, active_count, sorted[i])) {
                ICU_LOG("MATCHED.. hence ignoring");
                continue;
            }
            chosen = sorted[i];
            ICU_LOG("THis will be next active SP %s\n", chosen);
        }
    }
    if (chosen == nullptr)
        return;
    // The caller owns this copy and frees it. *next is overwritten without freeing what it held.
    char *copy = strdup(chosen);
    if (copy != nullptr)
        *next = copy;
}

// The answer is in *is_sp; the return value reports only null arguments. A nonzero result from the
// command reads as "not an SP".
extern "C" uint64_t find_if_file_name_is_service_pack(const char *file_name, uint32_t *is_sp)
{
    if (file_name == nullptr || is_sp == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    uint64_t rc = inst_runcmd_outbuff(nullptr, 0, "%s is_file_name_sp %s", swd::swtasks_sh_source().c_str(),
                                      swd::shell_quote(file_name).c_str());
    *is_sp = rc == 0 ? 1 : 0;
    return 0;
}

extern "C" uint64_t instcomm_get_sp_names_from_list(char **files, uint32_t count, char ***sp_names, uint32_t *sp_count)
{
    if (sp_names == nullptr || sp_count == nullptr || (files == nullptr && count != 0)) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    // An empty input is settled before select_sps, with the outputs set to an empty list.
    if (count == 0) {
        ICU_LOG("No Packages to process\n");
        *sp_names = nullptr;
        *sp_count = 0;
        return 0;
    }
    return select_sps(files, count, "Pkg %s is SP\n", "Pkg %s NOT A SP\n", sp_names, sp_count);
}

extern "C" uint64_t instcomm_get_sp_count(char **files, uint32_t count, char ***sp_names, uint32_t *sp_count)
{
    if (sp_names == nullptr || sp_count == nullptr || (files == nullptr && count != 0)) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    // Unlike instcomm_get_sp_names_from_list, an empty input leaves both outputs untouched here,
    // so callers need to initialise them.
    if (count == 0) {
        ICU_LOG("WARNING: %s Pkg_count is 0", "instcomm_get_sp_count");
        return 0;
    }
    return select_sps(files, count, "INFO:  SP found %s\n", nullptr, sp_names, sp_count);
}

// Lists the directory, filters the entries through instcomm_get_sp_count and hands over the SP
// names. The outputs are written only when at least one SP is found; an empty directory or one
// without SPs returns 0 and leaves them as they were.
extern "C" uint64_t instcomm_get_sp_files_in_dir(const char *dir, char ***sp_files, uint32_t *sp_count)
{
    static const char *const FN = "instcomm_get_sp_files_in_dir";
    if (dir == nullptr || sp_files == nullptr || sp_count == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    char **files = nullptr;
    uint32_t count = 0;
    int err = instcomm_orcdir(dir, &count, &files);
    if (err != 0) {
        ICU_ERR("ERROR: %s failed to read dir %s \n", FN, dir);
        inst_free_string_list(count, &files);
        return swd::rc_errno(RC_FAC_INSTLIB, err);
    }
    if (count == 0) {
        ICU_LOG("INFO: %s No files in %s\n", FN, dir);
        inst_free_string_list(count, &files);
        return 0;
    }
    char text[512];
    inst_print_list(text, sizeof text, files, count);
    ICU_LOG("%s\n", text);
    char **sps = nullptr;
    uint32_t n = 0;
    uint64_t rc = instcomm_get_sp_count(files, count, &sps, &n);
    // The full listing is released before rc is looked at, so success and failure share one
    // cleanup. The names in sps are used afterwards and must not point into it.
    inst_free_string_list(count, &files);
    if (rc != 0) {
        ICU_ERR("ERROR: %s failed to get SP names\n", FN);
        return rc;
    }
    if (n == 0) {
        ICU_LOG("INFO: %s No SP files in %s\n", FN, dir);
        return 0;
    }
    inst_print_list(text, sizeof text, sps, n);
    ICU_LOG("%s\n", text);
    *sp_files = sps;
    *sp_count = n;
    return 0;
}

extern "C" uint64_t instcomm_get_sp_names_from_sp_list(const inst_sp_list *list, char ***names, uint32_t *count)
{
    if (list == nullptr || names == nullptr || count == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    ICU_LOG("SPINFO: %s Found  %d SP's\n", "instcomm_get_sp_names_from_sp_list", static_cast<int>(list->sp_cnt));
    // Success without touching the outputs, so the caller's initial values stand for "no SPs".
    if (list->sp_cnt == 0 || list->sp_details == nullptr)
        return 0;
    icu::StrList out;
    if (!out.reserve(list->sp_cnt))
        return RC_INSTLIB_NOMEM;
    for (uint32_t i = 0; i < list->sp_cnt; ++i) {
        const char *name = list->sp_details[i].sp_name;
        ICU_LOG("SPINFO: SP Name %s\n", name != nullptr ? name : "(null)");
        // One missing name fails the whole call. Nothing has been handed out yet, so the caller
        // never sees a partial list.
        if (name == nullptr) {
            ICU_LOG_NULL_ARG();
            return RC_INSTLIB_NULL_ARG;
        }
        if (!out.push(name))
            return RC_INSTLIB_NOMEM;
    }
    out.hand_out(names, count);
    return 0;
}
