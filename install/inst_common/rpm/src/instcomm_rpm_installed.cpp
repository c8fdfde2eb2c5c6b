// Installed-package lists and provides of the system's own packages.
#include "instcomm_rpm_installed.h"

#include "inst_err_str.h"
#include "inst_safety.h"
#include "instcomm_rpm_cmd.h"
#include "instcomm_rpm_group.h"
#include "instcomm_rpm_internal.h"
#include "instcomm_rpmdb.h"
#include "swd/cptr.hpp"
#include "swd/lines.hpp"
#include "swd/operand.hpp"
#include "swd/quote.hpp"
#include "tstamp.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Lists the system's own installed packages by running rpm through the shell and turning its text
// output into heap records that the caller frees. The query format fixes the order of the words in
// a line, the parser reads them back in that order, the group filter drops foreign packages and
// the rest are copied into records. One new-format flag picks query, parser branch and filter, so
// a change to one of them needs the matching change in the others. Provides take another route:
// rpm writes them to a scratch file, which is read once to count its lines and once more to store
// them.
const char *const NEW_QUERY_FORMAT =
    "'%{NAME} %{VERSION} %{NAME}-%{VERSION}-%{RELEASE} %{PACKAGETYPE} %{PACKAGEPRESENCE} %{RELEASE} %{GROUP} \\n'";
// The single quotes belong to the shell command: they keep the shell away from the braces and the
// backslash, and rpm itself turns the escape into a line end. Only four words come back in this
// format, so there is no type, presence or release to read.
const char *const OLD_QUERY_FORMAT = "'%{NAME} %{VERSION} %{NAME}-%{VERSION} %{GROUP} \\n'";

// The listing command of the installed packages (on the root's database with
// rpm's --root, so that the root needs no rpm of its own).
std::string listing_cmd(const char *root, bool new_fmt)
{
    if (new_fmt)
        return irpm::rpm_cmd(root) + "-qa --queryformat " + NEW_QUERY_FORMAT;
    // Without a root the --root option must be left out altogether, since an empty argument would
    // not name a directory.
    if (root == nullptr || *root == '\0')
        return std::string("rpm  -qa --queryformat ") + OLD_QUERY_FORMAT;
    // The root is a caller's string that ends up in a shell command line, hence the quoting.
    return "rpm  -qa --root " + swd::shell_quote(root) + " --queryformat " + OLD_QUERY_FORMAT;
}

// Only the packages of the system's own groups count. The router plane's
// group word is matched in any case: the packaging-format detection knows it
// as "YOSS-ZORV".
bool in_own_group(const std::string &group, bool new_fmt)
{
    // The group reaching this test is a single word, because the parser stops at white space.
    // Either spelling, "Yoss-Zorv" or "YOSS-ZORV", passes here.
    if (new_fmt)
        return group.find("sysadmin") != std::string::npos || strcasestr(group.c_str(), "Yoss-Zorv") != nullptr;
    // Case matters in the old format: "Yoss-Zorv" contains "Zorv" and passes, while "YOSS-ZORV"
    // does not.
    return group.find("Tolvaran") != std::string::npos || group.find("Zorv") != std::string::npos;
}

// Removes the rpm database's stale lock files when nobody holds them.
void clear_stale_locks()
{
    // The answer is dropped on purpose of the call's side effect alone: the listing goes ahead
    // whether or not the database is in use.
    uint32_t in_use = 0;
    instcomm_check_rpmdb_sanity(&in_use);
}

// Reads the output of a command through a pipe, whole lines of any length.
// True when the command ran and exited with 0.
bool read_pipe(const std::string &cmd, std::vector<std::string> &lines)
{
    // The "e" in the mode sets close-on-exec, so that other children started meanwhile do not
    // inherit the pipe.
    swd::PipePtr p(popen(cmd.c_str(), "re"));
    if (!p)
        return false;
    swd::LineReader reader(p.get());
    while (auto line = reader.next())
        lines.emplace_back(*line);
    // The exit status exists only once the pipe is closed, so it is checked after the last line
    // was read. Lines gathered before a failure stay in the vector; callers must look at the
    // result before using them.
    int status = swd::close_pipe(p);
    if (status != 0)
        IRPM_ERR("The command %s failed (status %d)\n", cmd.c_str(), status);
    return status == 0;
}

// Works on half-filled records too: they come from calloc, so a field not reached yet is NULL and
// free ignores it. The record itself is part of an array and is not freed here.
void free_record(installed_rpm_t &r)
{
    std::free(r.name);
    std::free(r.version);
    std::free(r.install_path);
    std::free(r.release);
}

// The words of one listing line. In the old format type, presence and release stay empty.
struct Parsed {
    std::string name, version, path, type, presence, release, group;
};

// Splits at white space and fails when a line has fewer than seven words (new format) or four
// (old). Extra words are ignored: the old-format line "abc 1.2 abc-1.2 Zorv Tools" gives the group
// "Zorv". This is why the group, which may hold several words, comes last in both query formats.
bool parse_line(const std::string &line, bool new_fmt, Parsed &p)
{
    std::istringstream in(line);
    if (new_fmt)
        return static_cast<bool>(in >> p.name >> p.version >> p.path >> p.type >> p.presence >> p.release >> p.group);
    return static_cast<bool>(in >> p.name >> p.version >> p.path >> p.group);
}

// Copies one parsed line into a zeroed record. On a failed allocation it returns at once and
// leaves the fields set so far for the caller to free with free_record.
uint64_t fill_record(installed_rpm_t &r, const Parsed &p, const char *root, bool new_fmt)
{
    if ((r.name = strdup(p.name.c_str())) == nullptr)
        return irpm::RC_NOMEM;
    if (new_fmt && !p.release.empty() && (r.release = strdup(p.release.c_str())) == nullptr)
        return irpm::RC_NOMEM;
    r.attr_known = 1;
    // The new format has a package type and a presence tag, which decide the SMU and optional
    // flags; the old format has only the group text, so that one word is passed for all three
    // flags.
    if (new_fmt) {
        r.is_pi = is_pi_pkg(r.name, nullptr);
        r.is_optional = is_optional_pkg(root, r.name, p.presence.c_str());
        r.is_smu = is_smu_pkg(r.name, p.type.c_str());
    } else {
        r.is_pi = is_pi_pkg(r.name, p.group.c_str());
        r.is_optional = is_optional_pkg(root, r.name, p.group.c_str());
        r.is_smu = is_smu_pkg(r.name, p.group.c_str());
    }
    if ((r.version = strdup(p.version.c_str())) == nullptr || (r.install_path = strdup(p.path.c_str())) == nullptr)
        return irpm::RC_NOMEM;
    IRPM_DEBUG(3, "Package name %s, version %s, install path %s, group string %s\n", r.name, r.version, r.install_path,
               p.group.c_str());
    IRPM_DEBUG(3, "is_pi_pkg=%s, is_optional_pkg=%s, is_smu_pkg=%s\n", r.is_pi ? "TRUE" : "FALSE",
               r.is_optional ? "TRUE" : "FALSE", r.is_smu ? "TRUE" : "FALSE");
    return 0;
}

// Lists the installed packages into a new array of *count records; counts
// them first when *count is not positive.
uint64_t list_installed(installed_rpm_t **list, const char *root, int32_t *count, bool new_fmt, char **err)
{
    // The same command string serves the counting pass and the reading pass, so both see the same
    // line layout.
    std::string cmd = listing_cmd(root, new_fmt);
    // Held over both passes, so that no other holder of the process-wide lock works between the
    // count and the listing. The lock is recursive, so a caller may already hold it.
    irpm::RpmLock lock;
    // The count taken here covers every line of the output, before the group filter, and is
    // therefore an upper bound. With 500 packages installed, 40 of them the system's own, the
    // array gets 500 slots and *count ends as 40.
    if (*count <= 0) {
        clear_stale_locks();
        std::vector<std::string> lines;
        uint64_t stamp = tstamp_get_stamp_fast();
        IRPM_DEBUG(1, "Running %s\n", cmd.c_str());
        bool ran = read_pipe(cmd, lines);
        irpm::stat_update(RPM_STAT_QUERY_PKG_CNT, tstamp_get_stamp_fast() - stamp);
        if (!ran) {
            inst_err_str_add_error(err, "Failed to run the command: %s\n", cmd.c_str());
            return irpm::RC_FAILED;
        }
        // No lines at all is a success with *list untouched; the callers recognise it by their
        // record pointer still being NULL.
        if (lines.empty())
            return 0;
        *count = static_cast<int32_t>(lines.size());
    }
    // Zeroed memory is what lets free_record run on a record whose filling broke off.
    auto *recs = static_cast<installed_rpm_t *>(std::calloc(static_cast<size_t>(*count), sizeof(installed_rpm_t)));
    if (recs == nullptr) {
        inst_err_str_add_error(err, "Failed to allocate memory\n");
        return irpm::RC_NOMEM;
    }
    clear_stale_locks();
    std::vector<std::string> lines;
    uint64_t stamp = tstamp_get_stamp_fast();
    bool ran = read_pipe(cmd, lines);
    irpm::stat_update(RPM_STAT_QUERY_ALL, tstamp_get_stamp_fast() - stamp);
    IRPM_DEBUG(1, "Finished %s\n", cmd.c_str());
    uint64_t rc = 0;
    if (!ran) {
        inst_err_str_add_error(err, "Failed to run the command: %s\n", cmd.c_str());
        rc = irpm::RC_FAILED;
    }
    uint32_t n = 0;
    // Stops at the first error through rc. Only lines that pass the group filter use up a slot, so
    // a capacity given by the caller needs to cover the system's own packages, not the whole
    // database.
    for (size_t i = 0; rc == 0 && i < lines.size(); ++i) {
        Parsed p;
        if (!parse_line(lines[i], new_fmt, p)) {
            inst_err_str_add_error(err, "Failed to parse the output of the command '%s'\n", cmd.c_str());
            rc = irpm::RC_FAILED;
        } else if (!in_own_group(p.group, new_fmt)) {
            continue;
        } else if (n >= static_cast<uint32_t>(*count)) {
            // Reached when the capacity came from the caller and was too small, or when packages
            // were added between the two passes. The call fails rather than return a cut list.
            IRPM_DEBUG(0, "More installed packages than the %d expected\n", static_cast<int>(*count));
            rc = irpm::RC_FAILED;
        } else if ((rc = fill_record(recs[n++], p, root, new_fmt)) != 0) {
            inst_err_str_add_error(err, "Failed to allocate memory\n");
        }
    }
    // Failure and "nothing of ours installed" share this cleanup. In the second case the result is
    // 0 with *count 0, and *list is left alone as for an empty database.
    if (rc != 0 || n == 0) {
        for (uint32_t i = 0; i < n; ++i)
            free_record(recs[i]);
        std::free(recs);
        if (rc == 0)
            *count = 0;
        return rc;
    }
    *list = recs;
    *count = static_cast<int32_t>(n);
    return 0;
}

// The provides query of the installed packages into `path`; adds the number
// of its lines to *count.
uint64_t provides_query(const std::string &path, uint32_t *count, char **err)
{
    std::string cmd;
    uint64_t rc = 1;
    // The spellings of the group are tried in turn until rpm succeeds. The redirection truncates
    // the file each time, so output of a failed attempt does not mix with that of the next.
    for (const char *group : {"sysadmin", "Yoss-Zorv", "YOSS-ZORV"}) {
        cmd = "rpm -q --provides -g -- " + std::string(group) + " >" + swd::shell_quote(path);
        rc = instcomm_rpm_retry_on_failure(cmd.c_str(), 1);
        if (rc == 0)
            break;
        IRPM_DEBUG(0, "Failed to run the command '%s'\n", cmd.c_str());
    }
    if (rc != 0) {
        // cmd holds the last attempt here, so the error text names only that one; the earlier ones
        // are in the debug lines.
        inst_err_str_add_error(err, "Failed to run the command '%s'\n", cmd.c_str());
        return rc;
    }
    swd::FilePtr f(std::fopen(path.c_str(), "re"));
    if (!f) {
        inst_err_str_add_error(err, "Failed to fopen() file %s (%s)\n", path.c_str(), strerror(errno));
        return irpm::RC_FAILED;
    }
    swd::LineReader reader(f.get());
    // Adds to the caller's value instead of setting it, so a caller that wants a plain count must
    // start from 0.
    while (reader.next())
        ++*count;
    return 0;
}

// Second pass over the file that provides_query wrote. `expected` is the line count of the first
// pass and bounds the array; the number really stored goes to *out_count. The outputs are written
// only on success.
uint64_t read_provides(const std::string &path, uint32_t expected, provides_info_t **out, uint32_t *out_count,
                       char **err)
{
    auto *p = static_cast<provides_info_t *>(std::calloc(expected, sizeof(provides_info_t)));
    if (p == nullptr) {
        IRPM_ERR("Failed to create require_info_list: no enough memory space\n");
        inst_err_str_add_error(err, "Failed to allocate memory\n");
        return 12;
    }
    uint32_t n = 0;
    bool nomem = false;
    if (swd::FilePtr f{std::fopen(path.c_str(), "re")}) {
        swd::LineReader reader(f.get());
        // The bound is tested before the line, so lines beyond the counted ones are never stored.
        for (auto line = reader.next(); n < expected && line; line = reader.next()) {
            std::istringstream in{std::string(*line)};
            std::string name, op, version;
            in >> name >> op >> version;
            provides_info_t &e = p[n++];
            e.name = strdup(name.c_str());
            e.rel_op = strdup(op.c_str());
            e.version = strdup(version.c_str());
            if (!e.name || !e.rel_op || !e.version) {
                nomem = true;
                break;
            }
        }
    }
    // n already includes the entry whose copy failed; its missing strings are NULL from calloc.
    if (nomem) {
        for (uint32_t i = 0; i < n; ++i) {
            std::free(p[i].name);
            std::free(p[i].rel_op);
            std::free(p[i].version);
        }
        std::free(p);
        inst_err_str_add_error(err, "Failed to allocate memory\n");
        return 12;
    }
    *out = p;
    *out_count = n;
    return 0;
}

} // namespace

// Works on local copies of the list and the count and hands them over at the very end, so a
// failure leaves *list and *count as they were. A caller that passes `provides` must pass
// `provides_count` as well, since both are written.
extern "C" uint64_t instcomm_get_all_installed_rpms(installed_rpm_t **list, const char *root, int32_t *count,
                                                    provides_info_t **provides, uint32_t *provides_count,
                                                    char **err_str)
{
    irpm::DebugScope scope("instcomm_get_all_installed_rpms");
    swd::ErrText err(err_str);
    if (list == nullptr || count == nullptr) {
        inst_err_str_add_error(err.own(), "Hit an unexpected NULL pointer while getting all installed RPMs\n");
        return irpm::RC_NULL;
    }
    bool new_fmt = irpm::new_pkg_fmt();
    installed_rpm_t *recs = nullptr;
    int32_t n = *count;
    uint64_t rc = list_installed(&recs, root, &n, new_fmt, err.own());
    if (rc != 0 || recs == nullptr)
        return rc; // an empty database: 0 and no output changed
    if (new_fmt && provides != nullptr) {
        swd::ScratchFile out("installed_provides.output");
        uint32_t pcount = 0;
        rc = out.ok() ? provides_query(out.path(), &pcount, err.own()) : irpm::RC_FAILED;
        // A query that succeeds without a single line is run once more before it counts as an
        // error. pcount is still 0 at this point, so the adding count stays right.
        if (rc == 0 && pcount == 0)
            rc = provides_query(out.path(), &pcount, err.own());
        if (rc == 0 && pcount == 0) {
            IRPM_ERR("ERROR: failed to get rpms list from  the system\n");
            inst_err_str_add_error(err.own(), "Failed to get the list of installed RPMs on the system\n");
            rc = 22;
        }
        if (rc == 0)
            rc = read_provides(out.path(), pcount, provides, provides_count, err.own());
        // The records are already complete here and no one else knows of them yet, so they must be
        // released before returning.
        if (rc != 0) {
            instcomm_rpm_pkg_list_delete(&recs, static_cast<uint32_t>(n));
            return rc;
        }
    }
    *list = recs;
    *count = n;
    return 0;
}

// Despite the name it returns the package records alone: no provides query is run. It takes no
// error text pointer, so the caller has just the result code to go by.
extern "C" uint64_t instcomm_get_provides_from_installed_rpms(installed_rpm_t **list, const char *root, int32_t *count)
{
    if (list == nullptr || count == nullptr)
        return irpm::RC_NULL;
    installed_rpm_t *recs = nullptr;
    int32_t n = *count;
    uint64_t rc = list_installed(&recs, root, &n, irpm::new_pkg_fmt(), nullptr);
    if (rc != 0 || recs == nullptr)
        return rc;
    *list = recs;
    *count = n;
    return 0;
}

// *count is an input too: the lines are added to it, so set it to 0 first for a plain count.
extern "C" uint64_t instcomm_get_rpm_provides_count(uint32_t *count, char **err_str)
{
    swd::ErrText err(err_str);
    if (count == nullptr)
        return irpm::RC_NULL;
    swd::ScratchFile out("installed_provides.output");
    if (!out.ok())
        return irpm::RC_FAILED;
    return provides_query(out.path(), count, err.own());
}

// `count` must be the number the listing returned, as it decides how many records have their
// strings freed. With 0 nothing is touched, not even the array.
extern "C" void instcomm_rpm_pkg_list_delete(installed_rpm_t **list, uint32_t count)
{
    if (list == nullptr || *list == nullptr || count == 0)
        return;
    for (uint32_t i = 0; i < count; ++i)
        free_record((*list)[i]);
    std::free(*list);
    *list = nullptr;
}

// The last '-' decides: "abc-1.2-3" gives the name "abc-1.2" and the version "3". For "abc" the
// version pointer lands on the terminating zero, so one byte is copied and the version is empty.
// The buffers must not overlap the text, because memcpy is used.
extern "C" uint64_t instcomm_rpm_get_name_version_from_rpm(const char *text, char *name, char *version)
{
    if (text == nullptr || name == nullptr || version == nullptr)
        return irpm::RC_NULL;
    // The buffers' sizes are not passed; the header asks for room for the
    // whole text in each. No copy writes more than strlen(text) + 1 bytes:
    // the name is the text before its last '-', the version the text after
    // it, and a text without '-' is all name.
    const char *dash = std::strrchr(text, '-');
    size_t name_len = dash != nullptr ? static_cast<size_t>(dash - text) : std::strlen(text);
    const char *ver = dash != nullptr ? dash + 1 : text + name_len;
    std::memcpy(name, text, name_len);
    name[name_len] = '\0';
    std::memcpy(version, ver, std::strlen(ver) + 1);
    return 0;
}

// Runs rpm's information query into a scratch file and returns its lines as an array of strings.
// The caller frees each string and then the array. Nothing is written to the outputs unless the
// whole array was built.
extern "C" uint64_t instcomm_rpm_get_rpm_mdata_for_installed_pkg(const char *pkg_name, const char *root, char ***lines,
                                                                 uint32_t *line_count)
{
    if (pkg_name == nullptr || lines == nullptr || line_count == nullptr)
        return irpm::RC_FAILED;
    // Quoting protects the name from the shell but not from rpm's option parsing, so a leading '-'
    // is refused here, in addition to the "--" in the commands below.
    if (swd::option_like(pkg_name)) {
        IRPM_ERR("Package name %s starts with '-'\n", pkg_name);
        return irpm::RC_FAILED;
    }
    // A fresh file of the scratch directory for every call: no stale lines.
    swd::ScratchFile out("show_which_detail.txt");
    if (!out.ok())
        return irpm::RC_FAILED;
    std::string cmd;
    if (root == nullptr || *root == '\0')
        cmd = "rpm  -qi  -- " + swd::shell_quote(pkg_name);
    else if (irpm::new_pkg_fmt())
        cmd = irpm::rpm_cmd(root) + " -qi -- " + swd::shell_quote(pkg_name);
    else
        cmd = "rpm -qi --root " + swd::shell_quote(root) + " -- " + swd::shell_quote(pkg_name);
    cmd += " > " + swd::shell_quote(out.path().c_str());
    if (instcomm_rpm_retry_on_failure(cmd.c_str(), 1) != 0)
        return irpm::RC_FAILED;
    std::vector<std::string> text;
    if (swd::FilePtr f{std::fopen(out.path().c_str(), "re")}) {
        swd::LineReader reader(f.get());
        while (auto line = reader.next())
            text.emplace_back(*line);
    }
    // A file that could not be opened ends up here as well: without a line of text there is
    // nothing to return.
    if (text.empty())
        return irpm::RC_FAILED;
    auto **arr = static_cast<char **>(std::calloc(text.size(), sizeof(char *)));
    if (arr == nullptr)
        return irpm::RC_FAILED;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((arr[i] = strdup(text[i].c_str())) == nullptr) {
            // Only the entries before i hold strings, so just those are freed before the array.
            for (size_t j = 0; j < i; ++j)
                std::free(arr[j]);
            std::free(arr);
            return irpm::RC_FAILED;
        }
    }
    *lines = arr;
    *line_count = static_cast<uint32_t>(text.size());
    return 0;
}
