/*
 * Answers rpm queries against the node's own database and builds file tables from the packages an
 * ldpath names. The three query functions differ only in the kind of request they hand to ask(),
 * which parses the format and runs the query under a bounded lock wait. load_file_table() uses the
 * same route to list each package's files, and rpmdb_stamp() condenses the state of the database
 * files into a string.
 */
#include "node_rpmdb.hpp"

#include "agent.hpp"
#include "instcomm_rpm_name_tests.h"
#include "instcomm_rpmdb.h"
#include "ldpath_listing.h"
#include "ldpath_table_private.h"
#include "noderoot.h"
#include "rpm_front_query.h"
#include "sim_base.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace swagent
{

namespace
{

namespace fs = std::filesystem;

// The listing libactiveview asks rpm for, one line per file.
constexpr const char *kFilesFormat = LDPATH_LISTING_FORMAT("\n");
// Relative to the node root: ask() passes the root separately, while rpmdb_stamp() joins the two.
constexpr const char *kDbPath = "/var/lib/rpm";

// The node root as the rpm front takes it: "/" when none.
std::string node_root()
{
    std::string root = noderoot_get();
    // Stops at one character, so "/n/" becomes "/n" but "/" stays as it is.
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root.empty() ? "/" : root;
}

RpmAnswer ask(swd::rpmfront::QueryRequest::Kind kind, const std::string &format, const std::vector<std::string> &args)
{
    RpmAnswer a;
    swd::rpmfront::QueryRequest req;
    std::string error;
    // A bad format is answered here with status 1 and an error text, before the database is
    // touched.
    if (!swd::rpmfront::parse_query_format(format, req.format, error)) {
        a.status = 1;
        a.err = "error: incorrect format: " + error + "\n";
        return a;
    }
    req.kind = kind;
    req.args = args;
    req.root = node_root();
    req.dbpath = kDbPath;
    // librpm's configuration is process-wide: one user at a time, as the
    // libraries' own rpm work holds the rpm lock. A database that another
    // process keeps locked fails the question after the rpm commands' bound.
    a.status = swd::rpmdb_read_bounded([&](auto wait, bool &locked) {
        req.wait_for_lock = wait;
        return swd::rpmfront::query(req, a.out, a.err, &locked);
    });
    return a;
}

// Entries inserted before a failure stay in the table; the caller decides whether to keep or
// delete it.
uint64_t load_package(file_table *t, const std::string &pkg, int32_t card_type)
{
    if (pkg.empty() || pkg[0] == '-')
        return kRcFailed;
    RpmAnswer a = ask(swd::rpmfront::QueryRequest::Kind::Names, kFilesFormat, {pkg});
    if (a.status != 0)
        return kRcFailed;
    for (const std::string &line : simcommon::split_lines(a.out)) {
        if (line.empty())
            continue;
        // Splitting took off the newline that ends each record of the format, so it is put back
        // for the parser. Directories are skipped before the completeness test, so an incomplete
        // directory record is no error.
        ldpath::ListedFile l = ldpath::parse_listed_file((line + "\n").c_str());
        if (l.is_dir())
            continue;
        if (!l.complete())
            return kRcFailed;
        if (uint64_t rc =
                inst_ldpath_file_table_insert_file(t, nullptr, pkg.c_str(), l.path.c_str(), l.md5, 3, card_type);
            rc != 0)
            return rc;
    }
    return 0;
}

} // namespace

RpmAnswer rpm_query_names(const std::string &format, const std::vector<std::string> &names)
{
    return ask(swd::rpmfront::QueryRequest::Kind::Names, format, names);
}

RpmAnswer rpm_query_all(const std::string &format)
{
    return ask(swd::rpmfront::QueryRequest::Kind::All, format, {});
}

RpmAnswer rpm_query_files(const std::string &format, const std::vector<std::string> &files)
{
    return ask(swd::rpmfront::QueryRequest::Kind::Files, format, files);
}

// On success the caller owns the table in *out; on failure *out is null and the partly filled
// table is deleted. A failing package ends the load unless it is a kernel package.
uint64_t load_file_table(const std::string &ldpath, int32_t card_type, file_table **out)
{
    *out = nullptr;
    file_table *t = nullptr;
    if (uint64_t rc = inst_file_table_new(&t); rc != 0)
        return rc;
    for (const std::string &pkg : split_ldpath(ldpath)) {
        uint64_t rc = load_package(t, pkg, card_type);
        if (rc != 0 && instcomm_is_kernel_pkg(pkg.c_str()))
            continue; // an outside vendor's package: what it inserted stays
        if (rc != 0) {
            instcomm_file_table_delete(&t);
            return rc;
        }
    }
    *out = t;
    return 0;
}

// Each file adds its name, modification time and size: "a" with 10 bytes, changed at 5 s and 7 ns,
// adds "a:5.7:10;". A directory that cannot be opened gives an empty stamp.
std::string rpmdb_stamp()
{
    std::string stamp;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(swd::root_path(kDbPath), ec)) {
        std::string name = e.path().filename();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, "-shm") == 0)
            continue; // readers write the shared-memory index too
        struct stat st {
        };
        // A file may vanish between the listing and this call; it is then left out.
        if (::stat(e.path().c_str(), &st) != 0)
            continue;
        stamp += name + ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
                 std::to_string(st.st_size) + ";";
    }
    return stamp;
}

} // namespace swagent
