// Superseded SMUs: SMUs of one defect id in more than one version, the full
// supersede rule and its application to a set of SMUs, the `rpm -V` check
// that forgives changed files with several owners, the obsoletes of an RPM,
// and the questions about one SMU put to the install scripts.
#include "instcomm_superseded.h"
#include "icu_internal.h"
#include "icu_work.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "instcomm_arch.h"
#include "noderoot.h"
#include "swd/lines.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace
{

// Relative to the install root; it goes through swd::root_path before use.
const char *const SWTASKS_PY = "/pkg/bin/swtasks.py";

// Null equals nothing, not even another null, so records without a name or key never match each
// other.
bool same(const char *a, const char *b)
{
    return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

// The record of `key` in the first n records, or nullptr.
inst_one_to_n_mapping_td_t *find_key(inst_one_to_n_mapping_td_t *recs, uint32_t n, const char *key)
{
    for (uint32_t i = 0; i < n; ++i)
        if (same(recs[i].key, key))
            return &recs[i];
    return nullptr;
}

// Appends a value to the chain unless an equal one is there. False when
// memory runs out.
bool append_value(inst_one_to_n_mapping_td_t &rec, char *value)
{
    // at points to the link itself, head or a next field, so an empty chain and the end of a
    // longer one are handled alike and insertion order is kept.
    inst_one_to_n_node_t **at = &rec.head;
    for (; *at != nullptr; at = &(*at)->next)
        if (same((*at)->value, value))
            return true;
    auto *node = static_cast<inst_one_to_n_node_t *>(calloc(1, sizeof(inst_one_to_n_node_t)));
    if (node == nullptr)
        return false;
    // Stores the caller's pointer, not a copy, so the version strings must outlive the map.
    node->value = value;
    *at = node;
    return true;
}

// Shrinks the record array to n records (none: no array).
void shrink(inst_one_to_n_mapping_td_t *&recs, uint32_t n)
{
    // Handled apart because realloc to size zero has no portable result. The caller's pointer is
    // nulled, so "no records" is seen as a null map.
    if (n == 0) {
        free(recs);
        recs = nullptr;
        return;
    }
    // If realloc fails, the old block is still valid and merely larger than needed, so it is kept
    // and no error is raised.
    if (auto *smaller = static_cast<inst_one_to_n_mapping_td_t *>(realloc(recs, n * sizeof(*recs))))
        recs = smaller;
}

std::string list_file(const char *name)
{
    return swd::root_path(std::string(INSTCOMM_SUP_LIST_DIR) + "/" + name);
}

// True when the text contains one of the names of the list.
bool contains_any(const char *text, char **list, uint32_t count)
{
    // The list entries are searched for inside the text, not the reverse: an entry "abc" is found
    // in "xabc-1.0". An empty entry would match any text.
    for (uint32_t i = 0; text != nullptr && list != nullptr && i < count; ++i)
        if (list[i] != nullptr && strstr(text, list[i]) != nullptr)
            return true;
    return false;
}

// Appends a copy of the name to the SMU's list. The list must already have room for one more
// entry, since it is not grown here; a missing list is an error.
uint64_t add_sup(inst_sup_smu &to, const char *name)
{
    if (to.sup_list == nullptr)
        return RC_INSTLIB_NULL_ARG;
    char *copy = strdup(name);
    if (copy == nullptr)
        return RC_INSTLIB_NOMEM;
    to.sup_list[to.sup_count++] = copy;
    return 0;
}

} // namespace

// Builds two maps from defect id to versions. input_map holds ids that occur more than once in the
// input; active_map holds active ids that also occur in the input, with their active versions.
// Keys and values point into the caller's arrays of strings, which must therefore stay alive as
// long as the maps. An empty input returns 0 and leaves the outputs untouched.
extern "C" uint64_t
instcomm_check_for_multiple_version_smu(char **active_ids, uint32_t active_count, char **active_versions,
                                        char **input_ids, uint32_t input_count, char **input_versions,
                                        inst_one_to_n_mapping_td_t **active_map, uint32_t *active_map_count,
                                        inst_one_to_n_mapping_td_t **input_map, uint32_t *input_map_count)
{
    if ((active_count != 0 && (active_ids == nullptr || active_versions == nullptr)) ||
        (input_count != 0 && (input_ids == nullptr || input_versions == nullptr)) || active_map == nullptr ||
        active_map_count == nullptr || input_map == nullptr || input_map_count == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    if (input_count == 0) {
        ICU_LOG("input SMU cnt is 0\n");
        return 0;
    }
    // The extra record avoids a zero-size calloc when nothing is active, whose null result would
    // look like lack of memory. Each record has a distinct key from its own array, so neither
    // array can overflow.
    auto *act = static_cast<inst_one_to_n_mapping_td_t *>(calloc(active_count + 1, sizeof(inst_one_to_n_mapping_td_t)));
    auto *in = static_cast<inst_one_to_n_mapping_td_t *>(calloc(input_count, sizeof(inst_one_to_n_mapping_td_t)));
    uint32_t na = 0, ni = 0;
    bool ok = act != nullptr && in != nullptr;
    // Compares each pair once. For ids {A, B, A} with versions {1, 1, 2}, the pair 0 and 2 creates
    // a record for A with 1 and then 2, while B has no partner and gets none.
    for (uint32_t i = 0; ok && i < input_count; ++i) {
        for (uint32_t j = i + 1; ok && j < input_count; ++j) {
            if (!same(input_ids[i], input_ids[j]))
                continue;
            inst_one_to_n_mapping_td_t *rec = find_key(in, ni, input_ids[i]);
            if (rec == nullptr) {
                rec = &in[ni++];
                rec->key = input_ids[i];
                ok = append_value(*rec, input_versions[i]);
                ICU_LOG("\t\t%s \n", input_ids[i]);
            }
            // With A three times, a later pair finds the existing record and append_value drops
            // the repeated version. Two inputs with equal id and version leave a record with a
            // single value.
            ok = ok && append_value(*rec, input_versions[j]);
        }
    }
    for (uint32_t k = 0; ok && k < active_count; ++k) {
        for (uint32_t i = 0; ok && i < input_count; ++i) {
            if (!same(active_ids[k], input_ids[i]))
                continue;
            inst_one_to_n_mapping_td_t *rec = find_key(act, na, active_ids[k]);
            if (rec == nullptr) {
                rec = &act[na++];
                rec->key = active_ids[k];
                ICU_LOG("\t\t%s  %s\n", active_ids[k], active_versions[k] ? active_versions[k] : "(null)");
            }
            // An active id that matches several inputs comes here repeatedly, and the duplicate
            // check in append_value keeps its version single.
            ok = append_value(*rec, active_versions[k]);
        }
    }
    if (!ok) {
        inst_free_one_to_n_mapping_td_list(na, &act);
        inst_free_one_to_n_mapping_td_list(ni, &in);
        return RC_INSTLIB_NOMEM;
    }
    // The outputs are assigned only after both maps are complete, so a failure above leaves the
    // caller's variables unchanged.
    shrink(act, na);
    shrink(in, ni);
    *active_map = act;
    *active_map_count = na;
    *input_map = in;
    *input_map_count = ni;
    return 0;
}

// Compares the file lists of two SMUs: 1 when b has no entry that a lacks, -1 when only b has
// extra entries, 0 when both do. Identical lists also give 1. Errors give 0 as well, so a list
// that cannot be read never leads to a supersede verdict.
extern "C" int instcomm_cmp_sup_files(const char *smu_a, const char *smu_b)
{
    if (smu_a == nullptr || smu_b == nullptr)
        return 0;
    const std::string fa = list_file(smu_a), fb = list_file(smu_b);
    struct stat st;
    for (const std::string *f : {&fa, &fb}) {
        if (stat(f->c_str(), &st) != 0) {
            ICU_ERR("ERROR! couldn't stat input file '%s': %s\n", f->c_str(), strerror(errno));
            return 0;
        }
    }
    // The two comparisons go to files of this call, removed on every path.
    swd::ScratchFile only_a("sup_unique_to_pkg_1"), only_b("sup_unique_to_pkg_2");
    if (!only_a.ok() || !only_b.ok()) {
        ICU_ERR("ERROR! couldn't create work files: %s\n", strerror(errno));
        return 0;
    }
    // comm expects both lists sorted. -23 leaves the lines found only in the first list, -13 those
    // found only in the second.
    const std::string cmds[] = {
        "comm -23 -- " + swd::shell_quote(fa) + " " + swd::shell_quote(fb) + " >" + swd::shell_quote(only_a.path()),
        "comm -13 -- " + swd::shell_quote(fa) + " " + swd::shell_quote(fb) + " >" + swd::shell_quote(only_b.path())};
    for (const auto &cmd : cmds) {
        int status = wsystem(cmd.c_str());
        if (status != 0) {
            ICU_ERR("cmd %s returned rc=%ld\n", cmd.c_str(), static_cast<long>(status));
            return 0;
        }
    }
    struct stat s1, s2;
    if (stat(only_a.path().c_str(), &s1) != 0) {
        ICU_ERR("Failed to stat file %s\n", only_a.path().c_str());
        return 0;
    }
    if (stat(only_b.path().c_str(), &s2) != 0) {
        ICU_ERR("Failed to stat file %s\n", only_b.path().c_str());
        return 0;
    }
    // Only empty or not empty matters. With a = {f1, f2, f3} and b = {f1, f2}, the first file
    // holds "f3" and its newline, 3 bytes, the second 0, and the result is 1.
    const int f1 = static_cast<int>(s1.st_size & 0xffffffff), f2 = static_cast<int>(s2.st_size & 0xffffffff);
    ICU_LOG("File lengths f1=%d and f2=%d\n", f1, f2);
    if (f1 == 0 && f2 > 0)
        return -1;
    if (f1 > 0 && f2 > 0)
        return 0;
    return 1;
}

extern "C" int instcomm_get_sup_check_needed(const char *text, char **list, int count)
{
    // The sign is checked before the cast below; -1 would otherwise become 4294967295 entries.
    if (text == nullptr || list == nullptr || count <= 0)
        return 0;
    return contains_any(text, list, static_cast<uint32_t>(count)) ? 1 : 0;
}

// Compares the SMU called new_name with the other records and updates is_sup and the sup_list
// entries on both sides. The new SMU must itself be in smus, and the first null entry ends the
// array even before count. Null arguments and an unknown name are only logged and return 0; for an
// unknown name *new_is_sup is 0.
extern "C" uint64_t instcomm_check_new_supersedes_active(inst_sup_smu **smus, uint32_t count, const char *new_name,
                                                         uint64_t new_stamp, uint32_t filter_count, char **filter,
                                                         uint32_t *new_is_sup)
{
    if (smus == nullptr || new_name == nullptr || new_is_sup == nullptr) {
        ICU_ERR("NULL parameters passed\n");
        return 0;
    }
    inst_sup_smu *mine = nullptr;
    for (uint32_t i = 0; i < count && smus[i] != nullptr && mine == nullptr; ++i)
        if (same(smus[i]->name, new_name))
            mine = smus[i];
    *new_is_sup = 0;
    if (mine == nullptr) {
        ICU_ERR("ERROR: bad array index\n");
        return 0;
    }
    // The new SMU's flag is cleared once, before the walk, so that a verdict
    // reached by an earlier record of the walk is not cleared when the walk
    // comes to the new SMU itself.
    if (mine->kind != 6 && mine->kind != 7)
        mine->is_sup = 0;
    for (uint32_t i = 0; i < count; ++i) {
        inst_sup_smu *r = smus[i];
        if (r == nullptr)
            break;
        // Records of these two kinds are not compared and keep their is_sup flag.
        if (r->kind == 6 || r->kind == 7)
            continue;
        if (r == mine)
            continue;
        r->is_sup = 0;
        // A record the filter rejects ends with is_sup at 0. With no filter entries nothing is
        // compared. A null name is rejected here too, so the code below can use r->name freely.
        // The name test covers a second record of the same SMU.
        if (!instcomm_get_sup_check_needed(r->name, filter, static_cast<int>(filter_count)) || same(r->name, new_name))
            continue;
        uint64_t rc = 0;
        // The stamp decides which side may supersede. With new_stamp 200, a record stamped 100 is
        // tested as superseded by the new SMU, while one stamped 200 or 300 is tested as
        // superseding it.
        if (r->stamp < new_stamp) {
            if (r->was_sup)
                ICU_LOG("Checking for already superseded SMU");
            if (contains_any(r->name, mine->sup_list, mine->sup_count))
                continue;
            if (instcomm_cmp_sup_files(new_name, r->name) > 0) {
                ICU_LOG("pks %s fully supersedes %s\n", new_name, r->name);
                rc = add_sup(*mine, r->name);
                r->is_sup = 1;
            } else {
                ICU_LOG("pks %s and %s are not superseded\n", new_name, r->name);
            }
        } else {
            if (contains_any(new_name, r->sup_list, r->sup_count))
                continue;
            if (instcomm_cmp_sup_files(r->name, new_name) > 0) {
                *new_is_sup = 1;
                ICU_LOG("pks %s FULLY supersedes %s\n", r->name, new_name);
                // The walk goes on after a hit, so every later record that covers the new SMU also
                // gets it on its list.
                rc = add_sup(*r, new_name);
                mine->is_sup = 1;
            } else {
                ICU_LOG("pks %s and %s are NOT superseded\n", r->name, new_name);
            }
        }
        // Ends the walk at the first failed append; flags and entries set for earlier records
        // remain.
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Goes through saved `rpm -V` output and returns INSTCOMM_RC_RPM_VERIFY_DIGEST if a file with a
// changed digest has fewer than two owners or its owners cannot be queried. An output file that
// cannot be opened is logged and gives 0.
extern "C" uint64_t instcomm_verify_rpm_checksup(const char *root, const char *verify_output)
{
    FILE *f = verify_output != nullptr ? fopen(verify_output, "re") : nullptr;
    if (f == nullptr) {
        ICU_ERR("Error opening %s for including in ringlog (%s)\n", verify_output ? verify_output : "(null)",
                strerror(errno));
        return 0;
    }
    uint64_t result = 0;
    // Lines are read whole: a changed file's path has any length.
    std::string held;
    // The line is copied into held because the code below cuts it in place.
    swd::LineReader lines(f);
    while (auto next = lines.next()) {
        held.assign(*next);
        char *line = held.data();
        size_t len = held.size();
        // The flags of a changed file: eight ("S.5....T") or, with this
        // rpm, nine ("S.5....T.") before the first blank.
        if (len <= 9)
            continue;
        const bool flags_end = line[8] == ' ' || line[9] == ' ';
        // The third flag is '5' when the digest differs. "S.5....T.  c /etc/foo" passes,
        // ".M.......  /etc/foo" fails on the third character, and "missing   /etc/foo" has a blank
        // at index 8 but fails on the first.
        if (!flags_end || (line[0] != '.' && line[0] != 'S') || line[2] != '5')
            continue;
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
            line[--len] = '\0';
        // strrchr finds a blank here: the flag test saw one at index 8 or 9, and the trimming
        // removes only line ends.
        const char *path = strrchr(line, ' ') + 1;
        // The path comes from rpm's output: it reaches the shell quoted.
        std::string cmd = std::string(root != nullptr ? "chroot -- " : " ") + " " +
                          (root != nullptr ? swd::shell_quote(root) : std::string(" ")) +
                          " rpm --qf='%{NAME}; ' -qf -- " + swd::shell_quote(path) + " 2>&1";
        // The owners' names are read whole, however many packages own the file.
        std::string out;
        uint64_t rc = inst_runcmd_output(cmd, out);
        // The query format prints one semicolon per owner. "a; b; " counts two and the change is
        // forgiven; "a; " counts one and is an error.
        if (rc == 0 && std::count(out.begin(), out.end(), ';') >= 2)
            continue;
        result = INSTCOMM_RC_RPM_VERIFY_DIGEST;
    }
    fclose(f);
    return result;
}

// Has the script write the names to a scratch file and returns one entry per line. *count is
// zeroed before the argument check, so it is 0 on the early errors, whereas *list is set only once
// the array exists.
extern "C" uint64_t instcomm_get_superseded_relations(char ***list, uint32_t *count, const char *rpm, int opt1,
                                                      int opt2)
{
    if (count != nullptr)
        *count = 0;
    if (rpm == nullptr || list == nullptr || count == nullptr) {
        ICU_ERR("NULL pointer passed for pkg_path or pkg\n");
        return RC_INSTLIB_FAILED;
    }
    // The script writes the names into a file of this call (its last
    // argument) instead of a fixed name in "/tmp/".
    swd::ScratchFile data("obsoletes_smus_data_in_bundle");
    if (!data.ok()) {
        ICU_ERR("Couldn't open file %s\n", "obsoletes_smus_data_in_bundle");
        return RC_INSTLIB_FAILED;
    }
    uint64_t rc =
        inst_runcmd_outbuff(nullptr, 0, "%sinst_get_obsoletes_from_rpm %s %s %s %s", swd::swtasks_sh_source().c_str(),
                            swd::shell_quote(rpm).c_str(), opt1 ? "TRUE" : "FALSE", opt2 ? "TRUE" : "FALSE",
                            swd::shell_quote(data.path()).c_str());
    if (rc != 0)
        return rc;
    std::ifstream in(data.path());
    if (!in) {
        ICU_ERR("Couldn't open file %s\n", data.path().c_str());
        return RC_INSTLIB_FAILED;
    }
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    // The additional slot keeps the array null-terminated and makes the allocation nonzero when
    // the file has no lines.
    auto **out = static_cast<char **>(calloc(lines.size() + 1, sizeof(char *)));
    if (out == nullptr)
        return RC_INSTLIB_NOMEM;
    uint32_t n = 0;
    for (const auto &l : lines) {
        if ((out[n] = strdup(l.c_str())) == nullptr) {
            // The entries copied so far are still handed out with the error code, so the caller
            // has to free the list in this case too.
            rc = RC_INSTLIB_NOMEM;
            break;
        }
        ++n;
    }
    *list = out;
    *count = n;
    return rc;
}

// Returns 1 only when the command succeeds and its output is exactly "TRUE". A failed command
// counts as not superseded, so the two cases look the same to the caller.
extern "C" int instcomm_is_smu_superseded(const char *smu)
{
    if (smu == nullptr) {
        ICU_ERR("%s: NULL pointer arg\n", __func__);
        return 0;
    }
    ICU_LOG("The pkg is %s\n", smu);
    char out[10];
    // The package format selects the helper: the Python script, run by its quoted path, for the
    // new format, and otherwise a shell function from the sourced script.
    uint64_t rc =
        instcomm_pkg_fmt_is_new()
            ? inst_runcmd_outbuff(out, sizeof out, "%s is_smu_superseded %s",
                                  swd::shell_quote(swd::root_path(SWTASKS_PY)).c_str(), swd::shell_quote(smu).c_str())
            : inst_runcmd_outbuff(out, sizeof out, "%sinst_check_smu_superseded %s", swd::swtasks_sh_source().c_str(),
                                  swd::shell_quote(smu).c_str());
    if (rc != 0)
        return 0;
    ICU_LOG("The result is %s\n", out);
    if (strcmp(out, "TRUE") != 0)
        return 0;
    ICU_LOG("%s is fully superseded\n", smu);
    return 1;
}

// Does nothing for the new package format. For the other, a failing script is not reported; only
// success is logged.
extern "C" void instcomm_need_sup_cache_refresh(void)
{
    if (instcomm_pkg_fmt_is_new())
        return;
    if (inst_runcmd_outbuff(nullptr, 0, "%sinst_superseded_validate_cache", swd::swtasks_sh_source().c_str()) == 0)
        ICU_LOG("Deleted sup data cache\n");
}
