// The structured (YANG) package lists of the administration plane's
// answers: the plane's package texts go through the parser
// "admin_yang_edm_data_parse" of swtasks.py, whose output is package records
// each ended by '#', made of ':'-separated name, version and release. The
// plane's text reaches the parser as one quoted argument.
#include "core/instmgr_gl.h"
#include "views/instmgr_edm.h"

#include "inst_runcmd.h"
#include "inst_safety.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Turns the administration plane's package texts into C records. The script run by parse
// normalises a text, instmgr_update_yang_response cuts the script's answer into package rows, and
// the two get_resp entry points place those rows in one inactive package list or under one record
// per node. Rows and their strings come from the C heap and pass to the caller on success; the
// clean functions release them and need the row count that was handed out with them. No state is
// kept between calls.
constexpr uint64_t k_rc_nomem = 0x40101278ca100802ULL;
// Tells a failed copy of a record's strings from a failed allocation of the row array, which gives
// k_rc_nomem.
constexpr uint64_t k_rc_copy = 0x40101278ca100803ULL;

// Runs the parser on the text and reads its whole answer; false when the
// parser fails.
bool parse(const char *text, const char *extra, std::string &out)
{
    // A null text is treated as an empty one, since a string cannot be built from a null pointer.
    std::string cmd = swd::shell_quote(swd::root_path("/pkg/bin/swtasks.py")) + " admin_yang_edm_data_parse " +
                      swd::shell_quote(text != nullptr ? text : "");
    if (extra != nullptr)
        cmd += std::string(" ") + extra;
    return inst_runcmd_output(cmd, out) == 0;
}

void log_pkgs(const instmgr_pkg_ *rows, uint32_t count)
{
    for (uint32_t i = 0; i < count && rows != nullptr; ++i) {
        INSTMGR_LOG("Name of the Package : %s\n", rows[i].Name != nullptr ? rows[i].Name : "");
        INSTMGR_LOG("version of the Package : %s\n", rows[i].Version != nullptr ? rows[i].Version : "");
        INSTMGR_LOG("release of the Package : %s\n", rows[i].Release != nullptr ? rows[i].Release : "");
    }
}

// Relies on the rows having been zeroed when allocated: free ignores null, so a row filled in
// part, or not at all, is released the same way as a full one.
void free_pkg_rows(instmgr_pkg_ *rows, uint32_t count)
{
    for (uint32_t i = 0; i < count && rows != nullptr; ++i) {
        std::free(rows[i].Name);
        std::free(rows[i].Architecture);
        std::free(rows[i].Version);
        std::free(rows[i].Release);
        std::free(rows[i].Epoch);
    }
    std::free(rows);
}

} // namespace

extern "C" {

// Cuts at most count records out of text: "a:1.0:r1#b:2.0:r2#" with count 2 gives a/1.0/r1 and
// b/2.0/r2. Text after the last '#' is ignored, and with fewer records than count the remaining
// rows stay zeroed, their strings null. A null argument is logged and gives 0 with *out untouched.
uint64_t instmgr_update_yang_response(instmgr_pkg_ **out, const char *text, uint32_t count)
{
    if (out == nullptr || text == nullptr) {
        INSTMGR_LOG("%s: Unexpected NULL pointer passed to the function\n", "instmgr_update_yang_response");
        return 0;
    }
    INSTMGR_LOG("INFO: populate node data\n");
    // At least one row is asked for, because calloc of zero rows may return null and would then
    // look like exhausted memory.
    auto *rows = static_cast<instmgr_pkg_ *>(std::calloc(count == 0 ? 1 : count, sizeof(instmgr_pkg_)));
    if (rows == nullptr)
        return k_rc_nomem;
    uint32_t filled = 0;
    const char *rec = text;
    for (const char *end = std::strchr(rec, '#'); end != nullptr && filled < count; end = std::strchr(rec, '#')) {
        std::string record(rec, static_cast<size_t>(end - rec));
        rec = end + 1;
        std::string fields[3];
        size_t start = 0;
        // A record may be short: "a:1.0" stores name and version, finds no further colon and
        // stops, leaving the release empty. Fields after the third are passed over. After a
        // trailing colon start equals the record's size, where substr is still valid and yields an
        // empty field.
        for (int f = 0; f < 5 && start <= record.size(); ++f) {
            size_t colon = record.find(':', start);
            if (f < 3)
                fields[f] = record.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
        instmgr_pkg_ &p = rows[filled++];
        p.Name = strdup(fields[0].c_str());
        p.Version = strdup(fields[1].c_str());
        p.Release = strdup(fields[2].c_str());
        p.Architecture = strdup("");
        p.Epoch = strdup("");
        // filled already counts this row, so the strings copied before the failure are released
        // with the earlier rows.
        if (p.Name == nullptr || p.Version == nullptr || p.Release == nullptr || p.Architecture == nullptr ||
            p.Epoch == nullptr) {
            free_pkg_rows(rows, filled);
            return k_rc_copy;
        }
        INSTMGR_LOG("< %s %s %s >\n", p.Name, p.Version, p.Release);
    }
    *out = rows;
    return 0;
}

void instmgr_yang_inactive_clean(instmgr_pkg_ *rows, uint32_t count)
{
    INSTMGR_LOG("%s: Cleanig up memory\n", __func__);
    free_pkg_rows(rows, count);
}

void instmgr_yang_act_sum_mem_clean(show_inst_all_nodes *rows, uint32_t count)
{
    INSTMGR_LOG("%s: Cleanig up memory\n", __func__);
    // The package rows hang off the node array, so they have to be released before it.
    for (uint32_t i = 0; i < count && rows != nullptr; ++i) {
        free_pkg_rows(rows[i].Packages.items, rows[i].Packages.count);
        std::free(rows[i].Node);
    }
    std::free(rows);
}

// The list is written only at the end, so a failure leaves it as it was. An answer without any '#'
// is a success with count 0 and null rows.
int32_t instmgr_edm_admin_yang_inactive_get_resp(const char *text, package_list *list, regtree_edm_req_t *)
{
    if (text == nullptr || list == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", "instmgr_edm_admin_yang_inactive_get_resp",
                    __LINE__);
        return 1;
    }
    std::string out;
    try {
        if (!parse(text, nullptr, out)) {
            INSTMGR_LOG("ERROR: Failed to update YANG response\n");
            return 1;
        }
    } catch (const std::bad_alloc &) {
        return 1;
    }
    uint32_t n = 0;
    for (char c : out) {
        INSTMGR_LOG("The char is %c\n", c);
        if (c == '#')
            ++n;
    }
    INSTMGR_LOG("Number of packages in input %u\n", n);
    instmgr_pkg_ *rows = nullptr;
    if (n > 0) {
        if (instmgr_update_yang_response(&rows, out.c_str(), n) != 0) {
            INSTMGR_LOG("YANG: Failed to parse inactive packages\n");
            return 1;
        }
        log_pkgs(rows, n);
    }
    list->Packages.count = n;
    list->Packages.items = rows;
    return 0;
}

// On entry *count is the number of rows in `in`; on success it is the number of rows in *out. Form
// 3 asks for a summary, which takes the first row at an RP location and answers with that one
// alone.
int32_t instmgr_edm_admin_yang_commit_get_resp(const instmgr_tolv_show_inst_act_row *in, uint32_t *count,
                                               show_inst_all_nodes **out, uint32_t form, regtree_edm_req_t *)
{
    if (in == nullptr || count == nullptr || out == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        return 1;
    }
    uint32_t n = *count;
    auto *rows = static_cast<show_inst_all_nodes *>(std::calloc(n == 0 ? 1 : n, sizeof(show_inst_all_nodes)));
    if (rows == nullptr)
        return 1;
    const bool summary = form == 3;
    // Cleans all n rows, not only those reached: the array was zeroed, so untouched nodes have no
    // packages to release.
    auto fail = [&](const char *line) {
        INSTMGR_LOG("%s", line);
        instmgr_yang_act_sum_mem_clean(rows, n);
        return 1;
    };
    try {
        for (uint32_t i = 0; i < n; ++i) {
            const instmgr_tolv_show_inst_act_row &r = in[i];
            if (summary && instmgr_edm_is_rp_location(r.Location) == 0)
                continue;
            INSTMGR_LOG("It is not summary request\n");
            INSTMGR_LOG(" The location %s : %d \n", r.Location != nullptr ? r.Location : "",
                        static_cast<int>(r.NumberOfActivePackages));
            INSTMGR_LOG(" Packages are %s \n", r.ActivePackages != nullptr ? r.ActivePackages : "");
            // A negative number counts as zero. This number, not the count of '#' in the parsed
            // text, sets how many package rows the node gets.
            uint32_t pkgs = r.NumberOfActivePackages > 0 ? static_cast<uint32_t>(r.NumberOfActivePackages) : 0;
            std::string parsed;
            if (!parse(r.ActivePackages, form == 64 ? "1" : "0", parsed))
                return fail("ERROR: Failed to parse input data\n");
            // Outside a summary, row i of the answer matches row i of the input.
            show_inst_all_nodes &node = rows[summary ? 0 : i];
            node.Node = strdup(summary || r.Location == nullptr ? "" : r.Location);
            if (node.Node == nullptr || instmgr_update_yang_response(&node.Packages.items, parsed.c_str(), pkgs) != 0)
                return fail("ERROR: Failed to update YANG response\n");
            // Set only once the rows exist, so a failed node is cleaned with count 0 and null
            // items.
            node.Packages.count = pkgs;
            if (summary) {
                *count = 1;
                break;
            }
        }
    } catch (const std::bad_alloc &) {
        return fail("ERROR: Failed to update YANG response\n");
    }
    for (uint32_t i = 0; i < *count; ++i) {
        INSTMGR_LOG("Node: %s\n", rows[i].Node != nullptr ? rows[i].Node : "");
        log_pkgs(rows[i].Packages.items, rows[i].Packages.count);
    }
    *out = rows;
    return 0;
}

} // extern "C"
