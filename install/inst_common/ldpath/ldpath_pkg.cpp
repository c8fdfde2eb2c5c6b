// Package records built from RPM files by one rpm query each, and the
// release of a list of records.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "inst_safety.h"
#include "ldpath_deps.h"
#include "ldpath_internal.h"
#include "ldpath_pkg.h"
#include "ldpath_view_internal.h"
#include "swd/cptr.hpp"
#include "swd/lines.hpp"
#include "swd/operand.hpp"

namespace
{

constexpr size_t kCmdSize = 4096;

// Query formats; rpm turns the two characters \n into a line end.
constexpr const char *kNewFmtQf =
    "'%{NAME} %{VERSION} %{RELEASE} %{NAME}-%{VERSION}-%{RELEASE} %{BUILDTIME} %{PACKAGETYPE} %{PACKAGEPRESENCE}\\n'";
// Words are assigned by position, so the order here and in kNewFmtQf must match the field tables
// in parse_query_line. The group comes last, and only its first word is read if it holds blanks.
constexpr const char *kOldFmtQf = "'%{NAME} %{VERSION} %{NAME}-%{VERSION} %{BUILDTIME} %{GROUP}\\n'";

// The query command of one RPM file; the root and the path reach the shell
// as single words, the path after "--" and never starting with "-". Empty
// when it would exceed the library's command size.
std::string query_command(const char *root, const char *rpm)
{
    std::string path = "-- " + swd::shell_quote(swd::path_operand(rpm));
    std::string cmd;
    // In the new format the root does not enter the command: both variants differ in spacing only,
    // and the RPM path is read as seen from outside the root.
    if (ldpath::new_pkg_fmt()) {
        cmd = std::string(root ? "rpm  -qp  --queryformat " : "rpm  -qp --queryformat ") + kNewFmtQf + " " + path;
    } else if (root != nullptr && g_inst_common_instagt_su_mode != 0) {
        // Under chroot the RPM path is resolved inside the root, so it must name the file as seen
        // from there.
        cmd = "chroot " + swd::shell_quote(root) + " rpm  -qp --queryformat " + kOldFmtQf + " " + path;
    } else if (root != nullptr) {
        cmd = "rpm  -qp --root " + swd::shell_quote(root) + " --queryformat " + kOldFmtQf + " " + path;
    } else {
        cmd = std::string("rpm  -qp --queryformat ") + kOldFmtQf + " " + path;
    }
    // No redirect is needed here, as run_query reads the output through a pipe; the limit covers
    // the command alone, at most 4095 characters.
    return cmd.size() < kCmdSize ? cmd : std::string();
}

// Runs the query of one RPM file and reads its answer line. False, with the
// operator text added, when the command cannot run, fails or answers
// nothing: a missing or corrupt file or a missing rpm is an error, never a
// package left out.
bool run_query(const std::string &cmd, const char *rpm, std::string &line, ldpath::ErrText &err)
{
    // Named after the exported operation, not this helper, so LDP_DBG lines read as part of that
    // operation.
    static constexpr char kOp[] = "instcomm_ldpath_get_pkg_list_from_rpms";
    // popen starts a shell, so it succeeds even when rpm is missing; that case only shows up later
    // as exit status 127.
    swd::PipePtr pipe(popen(cmd.c_str(), "re"));
    if (!pipe) {
        int e = errno;
        LDP_DBG(0, "Error! Problems with pipe\n");
        err.add("Failed to run the command '%s' (%s)\n", cmd.c_str(), strerror(e));
        return false;
    }
    // The answer is read to its end (rpm never stops on a closed pipe); its
    // first line, with its line end, is the record.
    bool answered = false;
    swd::LineReader reader(pipe.get());
    while (auto l = reader.next()) {
        if (!answered)
            line = std::string(*l) + "\n";
        answered = true;
    }
    // The exit status is judged before the answer, so a line printed by an rpm that then failed is
    // not used.
    int status = swd::close_pipe(pipe);
    if (status != 0) {
        // An exit status is taken as it is, and a signal becomes 128 plus its number: exit 1 gives
        // 1, a kill by signal 9 gives 137. A failed close gives -1.
        int code = status == -1 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        LDP_DBG(0, "Error! RPM query failed, status %d\n", code);
        if (code == 127)
            err.add("Failed to run the command '%s': rpm was not found\n", cmd.c_str());
        else if (access(rpm, F_OK) != 0)
            err.add("Failed to query the RPM %s: the file does not exist\n", rpm);
        else
            err.add("Failed to query the RPM %s: the command '%s' exited with status %d\n", rpm, cmd.c_str(), code);
        return false;
    }
    if (!answered) {
        LDP_DBG(0, "Error! RPM query gave no output\n");
        err.add("Failed to query the RPM %s: the command '%s' gave no output\n", rpm, cmd.c_str());
        return false;
    }
    return true;
}

// Fields of one query line. Each must fit its buffer of the query format:
// a longer field counts as not read.
struct QueryLine {
    std::string name, ver, rel, element, type, presence, group;
    int64_t buildtime = 0;
};

// Returns how many leading fields were read and stops at the first bad one, so the caller only
// compares the count with the full 7 or 5. The old-format line "foo 1.2 foo-1.2 1700000000 Apps"
// gives 5, with element "foo-1.2" and buildtime 1700000000; without its last word it gives 4.
int parse_query_line(const char *line, bool new_fmt, QueryLine &q)
{
    struct Field {
        std::string *text;
        size_t max;
    };
    // Entries stand in the order of the query format. A null text marks the build time, which is
    // parsed as a number and has no length limit of its own.
    std::vector<Field> fields;
    if (new_fmt)
        fields = {{&q.name, 4095}, {&q.ver, 127}, {&q.rel, 63},     {&q.element, 4095},
                  {nullptr, 0},    {&q.type, 63}, {&q.presence, 31}};
    else
        fields = {{&q.name, 4095}, {&q.ver, 127}, {&q.element, 4095}, {nullptr, 0}, {&q.group, 511}};
    const char *p = line;
    int read = 0;
    for (const Field &f : fields) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
            ++p;
        // The blanks before the word are already skipped, so a length of 0 means the line has
        // ended early.
        size_t len = strcspn(p, " \t\n\r");
        if (len == 0)
            break;
        std::string word(p, len);
        p += len;
        if (f.text == nullptr) {
            char *end = nullptr;
            // strtoull sets errno on overflow but does not clear it on success, so a stale value
            // would reject a good number.
            errno = 0;
            // The whole word must be digits: "(none)" fails because nothing is converted, "12x"
            // because of the rest. The minus sign is tested separately since strtoull accepts "-5"
            // and wraps it to a huge value.
            unsigned long long v = strtoull(word.c_str(), &end, 10);
            if (end == word.c_str() || *end != '\0' || errno != 0 || word[0] == '-')
                break;
            q.buildtime = static_cast<int64_t>(v);
        } else {
            // The limit is the longest text allowed: a version of 127 characters passes, one of
            // 128 ends the parse with a count of 1, the name alone.
            if (len > f.max)
                break;
            *f.text = std::move(word);
        }
        // Reached only by accepted fields, because the breaks above leave the loop and not just
        // the branch.
        ++read;
    }
    return read;
}

// Copes with a half-filled record, since free ignores null. The pointers are cleared afterwards so
// that a second release of the same record does nothing.
void free_record(ldpath_pkg &r)
{
    free(r.pkg_name);
    free(r.pkg_ver);
    free(r.install_path);
    free(r.pkg_rel);
    r.pkg_name = r.pkg_ver = r.install_path = r.pkg_rel = nullptr;
}

} // namespace

// Releases the strings of the first pkg_count records, then the array, and clears the caller's
// pointer. The count must be the one returned with the list: a smaller one leaks strings, a larger
// one reads past the array. A null list is accepted.
extern "C" LDPATH_API void instcomm_ldpath_pkg_list_delete(ldpath_pkg **pkg_list, int32_t pkg_count)
{
    static constexpr char kOp[] = "instcomm_ldpath_pkg_list_delete";
    LDP_DBG(4, "Entering function %s\n", kOp);
    if (pkg_list != nullptr && *pkg_list != nullptr) {
        for (int32_t i = 0; i < pkg_count; ++i)
            free_record((*pkg_list)[i]);
        free(*pkg_list);
        *pkg_list = nullptr;
    }
    LDP_DBG(1, "Leaving  function %s\n", kOp);
}

// Queries each RPM file in turn and fills one record per file, in the order of rpms. The outputs
// are written only after all files succeed, and the caller then owns the list and releases it with
// instcomm_ldpath_pkg_list_delete.
extern "C" LDPATH_API uint64_t instcomm_ldpath_get_pkg_list_from_rpms(ldpath_pkg **pkg_list, uint32_t *pkg_count,
                                                                      const char *root, char **rpms, int32_t rpm_count,
                                                                      char **err_str)
{
    static constexpr char kOp[] = "instcomm_ldpath_get_pkg_list_from_rpms";
    return ldpath::no_throw(
        [&]() -> uint64_t {
            ldpath::ErrText err;
            uint64_t rc = 0;
            LDP_DBG(1, "Entering function %s, root %s\n", kOp, ldpath::or_null(root));

            // Tested ahead of the pointers, so a count of zero returns 0 even with null arguments.
            // It still hands out an error text and writes neither output, so callers must
            // initialise theirs.
            if (rpm_count == 0) {
                LDP_DBG(1, "No RPM packages provided\n");
                err.add("An internal error occurred as the number of RPM packages is 0\n");
                err.deliver(err_str);
                LDP_DBG(1, "Leaving  function %s, rc = %lx\n", kOp, rc);
                return 0;
            }
            if (pkg_list == nullptr || pkg_count == nullptr || rpms == nullptr || rpm_count < 0) {
                LDP_DBG(0, "Error! Parameter is NULL, %s, %d\n", kOp, __LINE__);
                err.add("Hit an unexpected error while getting the list of packages from RPMs\n");
                err.deliver(err_str);
                rc = ldpath::kNullArg;
                LDP_DBG(1, "Leaving  function %s, rc = %lx\n", kOp, rc);
                return rc;
            }
            // Zeroed memory matters: free_record can run on a record that was only partly filled,
            // and pkg_rel stays null in the old format, which has no release.
            ldpath_pkg *list = static_cast<ldpath_pkg *>(calloc(static_cast<size_t>(rpm_count), sizeof(ldpath_pkg)));
            if (list == nullptr) {
                LDP_DBG(0, "Error! Can't allocate package_list\n");
                err.add("Failed to allocate memory\n");
                err.deliver(err_str);
                rc = ldpath::kNoMem;
                LDP_DBG(1, "Leaving  function %s, rc = %lx\n", kOp, rc);
                return rc;
            }
            // Read once, so the parser, the expected field count and the attribute rules agree for
            // the whole list.
            const bool new_fmt = ldpath::new_pkg_fmt();
            // Counts complete records only. It serves as the index of the next slot and as the
            // count for clean-up.
            uint32_t made = 0;
            for (int32_t i = 0; i < rpm_count && rc == 0; ++i) {
                // A null entry becomes an empty name, so the string functions below never receive
                // a null pointer.
                const char *rpm = rpms[i] ? rpms[i] : "";
                // Repeated before each query, and only in the case where query_command enters the
                // root with chroot.
                if (!new_fmt && root != nullptr && g_inst_common_instagt_su_mode != 0)
                    ldpath::remove_rpmdb_locks(root);
                if (swd::rpm_expands(rpm)) {
                    LDP_DBG(0, "Error! RPM file name %s holds '%%'\n", rpm);
                    err.add("The RPM file name %s holds '%%', which rpm would expand\n", rpm);
                    rc = ldpath::kFailed;
                    break;
                }
                std::string cmd = query_command(root, rpm);
                if (cmd.empty()) {
                    LDP_DBG(0, "Error! RPM query command too long\n");
                    err.add("The query command of the RPM %s is too long\n", rpm);
                    rc = ldpath::kFailed;
                    break;
                }
                LDP_DBG(1, "RPM CMD START:  %s\n", cmd.c_str());
                // Created anew for each file so that each query is timed by itself; the ways out
                // of this pass below it call done() first.
                ldpath::RpmQueryStats stats(ldpath::kPkgListQuery);
                std::string line;
                if (!run_query(cmd, rpm, line, err)) {
                    stats.done();
                    rc = ldpath::kFailed;
                    break;
                }
                QueryLine q;
                int fields = parse_query_line(line.c_str(), new_fmt, q);
                // These numbers must equal the lengths of the two field tables in
                // parse_query_line; a change to a query format has to change both places.
                if (fields < (new_fmt ? 7 : 5)) {
                    LDP_DBG(0, "Error! can't parse line, %d, %s \n", fields, line.c_str());
                    err.add("Failed to parse the output of the command '%s'\n", cmd.c_str());
                    rc = ldpath::kFailed;
                } else {
                    LDP_DBG(3, "Package name %s, version %s, install path %s, bldtm %ld, group_str=%s\n",
                            q.name.c_str(), q.ver.c_str(), q.element.c_str(), static_cast<long>(q.buildtime),
                            q.group.c_str());
                    // Filled in place but not yet counted. In the new format, package foo, version
                    // 1.2, release 3 gives install_path "foo-1.2-3"; in the old format it is
                    // "foo-1.2". The field thus receives the package's element name as rpm prints
                    // it.
                    ldpath_pkg &r = list[made];
                    r.pkg_name = swd::dup_text(q.name);
                    if (r.pkg_name == nullptr) {
                        LDP_DBG(0, "Error! Can't dup package name\n");
                        rc = ldpath::kNoMem;
                    } else {
                        r.attrs_known = 1;
                        if (new_fmt) {
                            // The new format classifies by the RPM file name plus the package type
                            // or presence, the old one by package name and group, so the arguments
                            // differ between the two branches.
                            r.is_pi_pkg = ::is_pi_pkg(rpm, nullptr) ? 1 : 0;
                            r.is_optional_pkg = ::is_optional_pkg(root, rpm, q.presence.c_str()) ? 1 : 0;
                            r.is_smu_pkg = ::is_smu_pkg(rpm, q.type.c_str()) ? 1 : 0;
                        } else {
                            r.is_pi_pkg = ::is_pi_pkg(q.name.c_str(), q.group.c_str()) ? 1 : 0;
                            r.is_optional_pkg = ::is_optional_pkg(root, q.name.c_str(), q.group.c_str()) ? 1 : 0;
                            r.is_smu_pkg = ::is_smu_pkg(q.name.c_str(), q.group.c_str()) ? 1 : 0;
                        }
                        LDP_DBG(3, "is_pi_pkg=%s, is_optional_pkg=%s, is_smu_pkg=%s\n", ldpath::tf(r.is_pi_pkg),
                                ldpath::tf(r.is_optional_pkg), ldpath::tf(r.is_smu_pkg));
                        // Each copy is tried only if the one before it succeeded, so the first
                        // failure sets rc and skips the rest. The release is copied in the new
                        // format only.
                        if ((r.pkg_ver = swd::dup_text(q.ver)) == nullptr) {
                            LDP_DBG(0, "Error! Can't dup package ver\n");
                            rc = ldpath::kNoMem;
                        } else if (new_fmt && (r.pkg_rel = swd::dup_text(q.rel)) == nullptr) {
                            LDP_DBG(0, "Error! Can't dup package release\n");
                            rc = ldpath::kNoMem;
                        } else if ((r.install_path = swd::dup_text(q.element)) == nullptr) {
                            LDP_DBG(0, "Error! Can't dup install path\n");
                            rc = ldpath::kNoMem;
                        } else {
                            r.buildtime = q.buildtime;
                            // Counted last, once nothing in the record can fail any more.
                            ++made;
                        }
                    }
                    if (rc != 0) {
                        err.add("Failed to allocate memory\n");
                        // The failed record is not in made, so the clean-up after the loop would
                        // not reach its strings; they have to be freed here.
                        free_record(r);
                    }
                }
                stats.done();
                if (rc != 0) {
                    LDP_DBG(0, "Error! Can't parse package\n");
                    break;
                }
                LDP_DBG(1, "RPM CMD END:  %s\n", cmd.c_str());
            }
            if (rc == 0) {
                *pkg_list = list;
                *pkg_count = made;
            } else {
                // Frees the complete records and the array, leaving the caller's outputs
                // untouched. If the second of three files fails, made is 1: list[0] is released
                // here, list[1] was released above or never filled, and list[2] is still zero.
                instcomm_ldpath_pkg_list_delete(&list, static_cast<int32_t>(made));
            }
            err.deliver(err_str);
            LDP_DBG(1, "Leaving  function %s, rc = %lx\n", kOp, rc);
            return rc;
        },
        ldpath::kNoMem);
}
