// Loading file tables from the installed-package database: one rpm query per
// package whose output lists every file with its mode, flags and digest.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "inst_safety.h"
#include "instcomm_log.h" // g_inst_common_instagt_su_mode
#include "instcomm_rpm_cmd.h"
#include "instcomm_rpm_name_tests.h"
#include "ldpath_internal.h"
#include "ldpath_listing.h"
#include "ldpath_str.h"
#include "ldpath_table.h"
#include "ldpath_table_private.h"
#include "ldpath_view_internal.h"
#include "swd/cptr.hpp"
#include "swd/operand.hpp"

namespace
{

// The bound is exclusive: files_query accepts a command of at most 4095 characters, and the quoted
// output path counts towards it.
constexpr size_t kCmdSize = 4096;
constexpr const char *kParseMarker = "/tmp/err_msg_UT_stub_in_rpm_cmd_parse";
constexpr const char *kListMarker = "/tmp/err_msg_UT_stub_load_files_from_ldpath";
// The single quotes keep the shell from touching the braces and percent signs, and the backslash
// and n inside them reach rpm as two characters for rpm to turn into a line end.
constexpr const char *kQueryFormat = "'" LDPATH_LISTING_FORMAT("\\n") "'";

// The query command of one package; the root and the package reach the shell
// as single words, the package after "--" (callers refuse names that start
// with "-"). Empty when it would exceed the command size.
std::string files_query(const char *root, const char *pkg, const char *out_path)
{
    std::string quoted_pkg = "-- " + swd::shell_quote(pkg);
    std::string redirect = " > " + swd::shell_quote(out_path);
    std::string cmd;
    if (root == nullptr) {
        cmd = std::string("rpm -q --queryformat ") + kQueryFormat + " " + quoted_pkg;
    } else {
        // The new package format always enters the root with chroot. The old format does so only
        // in su mode and otherwise leaves the root to rpm's own --root option.
        std::string node_root = swd::shell_quote(ldpath::on_node(root));
        if (ldpath::new_pkg_fmt())
            cmd = "chroot " + node_root + " rpm -q  --queryformat " + kQueryFormat + " " + quoted_pkg;
        else if (g_inst_common_instagt_su_mode != 0)
            cmd = "chroot " + node_root + " rpm -q --queryformat " + kQueryFormat + " " + quoted_pkg;
        else
            cmd = "rpm -q --root " + node_root + " --queryformat " + kQueryFormat + " " + quoted_pkg;
    }
    // The redirect belongs to the outer shell, not to the command run under chroot, so the output
    // lands at the path that load_one opens afterwards, whatever the root is.
    cmd += redirect;
    // An overlong command is dropped whole, because the redirect stands last and a cut would
    // change or lose the output path.
    return cmd.size() < kCmdSize ? cmd : std::string();
}

// Runs the query into a scratch file, then parses that file line by line into the table. kOp is a
// parameter because LDP_DBG picks up that name from its scope, so debug lines carry the exported
// operation's name. On failure, entries already inserted stay in the table and the caller decides
// what becomes of them.
uint64_t load_one(const char *kOp, file_table *table, const char *pkg, const char *root, int32_t vm_type,
                  int32_t card_type, ldpath::ErrText &err)
{
    if (table == nullptr) {
        err.add("Hit unexpected NULL pointer while loading files from the RPM %s\n", ldpath::or_null(pkg));
        return ldpath::kNullArg;
    }
    if (pkg == nullptr) {
        err.add("Hit unexpected NULL pointer while loading files from RPM\n");
        return ldpath::kNullArg;
    }
    if (swd::option_like(pkg)) {
        LDP_DBG(0, "Error! Package name %s starts with '-'\n", pkg);
        err.add("The package name %s is not valid\n", pkg);
        return ldpath::kFailed;
    }
    // The scratch file has to outlive both the command that writes to its path and the fopen that
    // reads it back, so it is held at function scope.
    swd::ScratchFile out("rpm_output");
    if (!out.ok()) {
        LDP_DBG(0, "Error! Failed to open %s\n", "/tmp/rpm_output");
        err.add("Failed to run the command '%s' (%s)\n", "rpm -q", strerror(errno));
        return ldpath::kFailed;
    }
    std::string cmd = files_query(root, pkg, out.path().c_str());
    if (cmd.empty()) {
        LDP_DBG(0, "Error! Failed to get RPM info\n\n");
        err.add("The query command of the package %s is too long\n", pkg);
        return ldpath::kFailed;
    }
    // This must come before the query. It applies only to the old format with a root, and uses the
    // same node path that files_query puts into the command.
    if (root != nullptr && !ldpath::new_pkg_fmt())
        ldpath::remove_rpmdb_locks(ldpath::on_node(root));
    LDP_DBG(1, "RPM CMD START: %s\n", cmd.c_str());
    ldpath::log_line("RPM CMD START: %s\n", cmd.c_str());
    // Timing starts here and ends after the last line is handled, so parsing and table insertion
    // count towards the query's elapsed time.
    ldpath::RpmQueryStats stats(ldpath::kFilesQuery);
    if (instcomm_rpm_retry_on_failure(cmd.c_str(), 1) != 0) {
        LDP_DBG(0, "Error! Failed to get RPM info\n\n");
        return ldpath::kFailed;
    }
    swd::FilePtr f(fopen(out.path().c_str(), "re"));
    if (!f) {
        // errno is saved at once, since done() and the debug line may overwrite it before the
        // message is built.
        int e = errno;
        stats.done();
        LDP_DBG(0, "Error! Failed to open /tmp/rpm_output\n");
        err.add("Failed to run the command '%s' (%s)\n", cmd.c_str(), strerror(e));
        return ldpath::kFailed;
    }
    // rc stays 0 when the output holds no lines, so a package without files loads successfully and
    // adds nothing.
    uint64_t rc = 0;
    char *line = nullptr;
    size_t cap = 0;
    bool first_file = true;
    // getline reuses and enlarges one buffer across the loop. It returns -1 at the end of the file
    // as well as on a read error, and either one ends the loop.
    while (getline(&line, &cap, f.get()) >= 0) {
        ldpath::ListedFile l = ldpath::parse_listed_file(line);
        // Directories are recognised from path and mode alone and skipped before the completeness
        // test, so their missing digest is no error. Mode 16877 is octal 040755, a directory;
        // 33188 is octal 0100644, a regular file.
        bool dir = l.is_dir();
        LDP_DBG(4, "Parsed %d, %s, %d, %d, %s \n", l.fields, l.path.c_str(), l.mode, dir ? 1 : 0, l.md5);
        if (dir) {
            LDP_DBG(4, "Skipping directory %s\n", l.path.c_str());
            continue;
        }
        // A regular file needs all four fields. A link with mode 41471 (octal 0120777) and nothing
        // after MD5 gives three fields and still passes, with an empty digest; a regular file with
        // three fields passes only when the ghost flag, 64, is set.
        bool ok = l.complete();
        // The test marker fails the package's first file line: looked for
        // once, not on every line of a large listing.
        if (first_file && ldpath::take_marker(kParseMarker))
            ok = false;
        // Cleared only here, after the directory skip, so leading directories do not use up the
        // one marker check.
        first_file = false;
        if (!ok) {
            int e = errno;
            LDP_DBG(0, "Error! can't parse line, %d, %s \n", l.fields, line);
            err.add("Failed to parse the output of the command '%s' (%s)\n", cmd.c_str(), strerror(e));
            rc = ldpath::kFailed;
            break;
        }
        rc = inst_ldpath_file_table_insert_file(table, root, pkg, l.path.c_str(), l.md5, vm_type, card_type);
        if (rc != 0) {
            LDP_DBG(0, "Error! Can't insert file, %lx\n", rc);
            err.add("An internal error occurred while inserting %s to file table\n", pkg);
            break;
        }
    }
    // Errors inside the loop leave it by break rather than return, so they all reach this release
    // of the buffer and the done() below.
    free(line);
    stats.done();
    LDP_DBG(1, "RPM CMD END: %s\n", cmd.c_str());
    return rc;
}

} // namespace

// Wraps load_one for callers that own the table: the table is neither created nor deleted here,
// and after a failure it may hold part of the package. An exception from the body becomes kNoMem.
extern "C" LDPATH_API uint64_t instcomm_ldpath_load_files_from_rpm(file_table *table, const char *pkg, const char *root,
                                                                   int32_t vm_type, int32_t card_type, char **err_str)
{
    static constexpr char kOp[] = "instcomm_ldpath_load_files_from_rpm";
    return ldpath::no_throw([&]() -> uint64_t {
        ldpath::ErrText err;
        LDP_DBG(1, "Entering function %s, RPM package %s\n", kOp, ldpath::or_null(pkg));
        uint64_t rc = load_one(kOp, table, pkg, root, vm_type, card_type, err);
        err.deliver(err_str);
        LDP_DBG(1, "Leaving  function %s, rc = %lx\n", kOp, rc);
        return rc;
    });
}

// Builds a fresh table from all packages in order. The result is all or nothing, except that a
// failing package recognised by instcomm_is_kernel_pkg is passed over.
extern "C" LDPATH_API uint64_t instcomm_ldpath_load_files_from_rpm_list(file_table **table_p, char **pkgs,
                                                                        int32_t pkg_count, const char *root,
                                                                        int32_t vm_type, int32_t card_type,
                                                                        char **err_str)
{
    static constexpr char kOp[] = "instcomm_ldpath_load_files_from_rpm_list";
    return ldpath::no_throw([&]() -> uint64_t {
        ldpath::ErrText err;
        ldpath::log_line("Entering function %s, number of RPM packages %d\n", kOp, pkg_count);
        LDP_DBG(1, "Entering function %s, number of RPM packages %d\n", kOp, pkg_count);
        uint64_t rc = 0;
        // The old table goes before the other arguments are checked, so it is gone even when the
        // call then fails because pkgs is null.
        if (table_p != nullptr && *table_p != nullptr) {
            LDP_DBG(1, "Deleting old file table\n");
            instcomm_file_table_delete(table_p);
        }
        if (pkgs == nullptr) {
            LDP_DBG(0, "Error! rpm_package_list is NULL\n");
            err.add("Hit an unexpected NULL pointer while loading files from RPM list\n");
            rc = ldpath::kNullArg;
        } else if (table_p == nullptr) {
            err.add("Hit unexpected NULL pointer while creating a new file table\n");
            rc = ldpath::kNullArg;
        } else if ((rc = inst_file_table_new(table_p)) != 0) {
            LDP_DBG(0, "Error! Can't create file table, %lx\n", rc);
            err.add("Failed to allocate memory\n");
            *table_p = nullptr;
        } else {
            // A count of zero or less runs no pass and returns 0 with a new, empty table.
            for (int32_t i = 0; i < pkg_count; ++i) {
                const char *pkg = pkgs[i];
                uint64_t one =
                    instcomm_ldpath_load_files_from_rpm(*table_p, pkg, root, vm_type, card_type, err.place());
                // The null test guards the name check. A null entry therefore keeps its kNullArg
                // and ends the whole load.
                if (one != 0 && pkg != nullptr && instcomm_is_kernel_pkg(pkg)) {
                    // An outside vendor's package: its failure is passed over,
                    // what it inserted stays.
                    LDP_DBG(0, "Ignoring instcomm_ldpath_load_files_from_rpm error for package, %s\n", pkg);
                    // This also skips the marker check below, so a waiting marker is left for the
                    // next package.
                    continue;
                }
                // Checked after each package that was not passed over, even one that already
                // failed, in which case kFailed replaces its own code.
                if (ldpath::take_marker(kListMarker))
                    one = ldpath::kFailed;
                if (one != 0) {
                    LDP_DBG(0, "Error! Can't load files from rpm package %s, %lx\n", ldpath::or_null(pkg), one);
                    err.add("Failed to load files from RPM %s\n", ldpath::or_null(pkg));
                    // Entries of earlier packages go too: if the third of five packages fails, the
                    // first two are discarded and the last two are never queried.
                    instcomm_file_table_delete(table_p);
                    rc = one;
                    break;
                }
            }
        }
        err.deliver(err_str);
        LDP_DBG(1, "Leaving  function %s, rc = %lx\n", kOp, rc);
        return rc;
    });
}

// Chains two steps: split the load path string into packages, then load them all through the list
// function. Both steps write into the same error text, and the lines added here follow what they
// hand in.
extern "C" LDPATH_API uint64_t instcomm_ldpath_load_files_from_ldpath_str(const char *ldpath_str, const char *root,
                                                                          int32_t vm_type, file_table **table_p,
                                                                          int32_t card_type, char **err_str)
{
    static constexpr char kOp[] = "instcomm_ldpath_load_files_from_ldpath_str";
    return ldpath::no_throw([&]() -> uint64_t {
        ldpath::ErrText err;
        LDP_DBG(1, "Entering function %s, ldpath '%s' \n", kOp, ldpath::or_null(ldpath_str));
        uint64_t rc = 0;
        ldpath::Elements pkgs;
        // The table is built in a local holder and released to the caller only on success, so a
        // failure leaves *table_p as it was. On success *table_p is overwritten without being
        // freed, so a caller that still owns a table there must release it first.
        ldpath::TableHolder table;
        if (ldpath_str == nullptr || table_p == nullptr) {
            LDP_DBG(0, "Error! Loadpath string is NULL\n");
            err.add("Hit an unexpected NULL pointer while loading files from loadpath string\n");
            rc = ldpath::kNullArg;
        } else if ((rc = instcomm_ldpath_get_packages_from_ldpath_str(ldpath_str, &pkgs.list, &pkgs.count,
                                                                      err.place())) != 0) {
            LDP_DBG(0, "Error! inst_ldpath_get_packages_from_ldpath_str failed, %lx\n", rc);
            err.add("Failed to get packages from loadpath string\n");
        } else {
            LDP_DBG(2, "Loading files from ldpath\n");
            rc = instcomm_ldpath_load_files_from_rpm_list(&table.table, pkgs.list, pkgs.count, root, vm_type, card_type,
                                                          err.place());
            if (rc != 0) {
                LDP_DBG(0, "Error! Failed to load files from rpm list, %lx\n", rc);
                ldpath::log_line("Error! Failed to load files from rpm list, %lx\n", rc);
                err.add("Failed to load files from RPM list\n");
            } else {
                *table_p = table.release();
            }
        }
        err.deliver(err_str);
        LDP_DBG(1, "Leaving  function %s, rc = %lx\n", kOp, rc);
        return rc;
    });
}
