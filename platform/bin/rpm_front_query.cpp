#include "rpm_front_query.h"

#include <rpm/header.h>
#include <rpm/rpmdb.h>
#include <rpm/rpmio.h>
#include <rpm/rpmlib.h>
#include <rpm/rpmmacro.h>
#include <rpm/rpmtd.h>
#include <rpm/rpmts.h>

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace swd::rpmfront
{

namespace
{

struct TsDeleter {
    void operator()(rpmts ts) const { rpmtsFree(ts); }
};
struct MiDeleter {
    void operator()(rpmdbMatchIterator mi) const { rpmdbFreeIterator(mi); }
};
struct HeaderDeleter {
    void operator()(Header h) const { headerFree(h); }
};
using TsPtr = std::unique_ptr<std::remove_pointer_t<rpmts>, TsDeleter>;
using MiPtr = std::unique_ptr<std::remove_pointer_t<rpmdbMatchIterator>, MiDeleter>;
using HeaderPtr = std::unique_ptr<std::remove_pointer_t<Header>, HeaderDeleter>;

// First value of a tag as text, or nullopt when the header lacks it.
std::optional<std::string> tag_text(Header h, uint32_t tag)
{
    struct rpmtd_s td;
    if (!headerGet(h, rpmTagVal(tag), &td, HEADERGET_MINMEM))
        return std::nullopt;
    std::optional<std::string> out;
    if (rpmtdNext(&td) >= 0) {
        char *s = rpmtdFormat(&td, RPMTD_FORMAT_STRING, nullptr);
        if (s) {
            out = s;
            free(s);
        }
    }
    rpmtdFreeData(&td);
    return out;
}

// Where a query's answer goes: rpm's standard output and its messages.
struct Sink {
    std::string out, err;
};

// Formats one header; false when rpm's formatter refused the format.
bool print_header(Header h, const QueryFormat &format, Sink &sink)
{
    std::string fmt = format.fill([h](uint32_t tag) { return tag_text(h, tag); });
    errmsg_t err = nullptr;
    char *s = headerFormat(h, fmt.c_str(), &err);
    if (!s) {
        sink.err += std::string("error: incorrect format: ") + (err ? err : "") + "\n";
        return false;
    }
    sink.out += s;
    free(s);
    return true;
}

// Formats every header of an iterator; returns how many there were, or -1
// when the format failed.
int print_matches(rpmdbMatchIterator mi, const QueryFormat &format, Sink &sink)
{
    int n = 0;
    while (Header h = rpmdbNextIterator(mi)) {
        if (!print_header(h, format, sink))
            return -1;
        ++n;
    }
    return n;
}

int query_files(rpmts ts, const QueryRequest &req, Sink &sink)
{
    int failures = 0;
    for (const auto &path : req.args) {
        FD_t fd = Fopen(path.c_str(), "r.ufdio");
        if (!fd || Ferror(fd)) {
            sink.err += "error: open of " + path + " failed: " + (fd ? Fstrerror(fd) : strerror(errno)) + "\n";
            if (fd)
                Fclose(fd);
            ++failures;
            continue;
        }
        Header raw = nullptr;
        rpmRC rc = rpmReadPackageFile(ts, fd, path.c_str(), &raw);
        Fclose(fd);
        HeaderPtr h(raw);
        if ((rc != RPMRC_OK && rc != RPMRC_NOKEY && rc != RPMRC_NOTTRUSTED) || !h) {
            sink.err += "error: " + path + " cannot be read as a package\n";
            ++failures;
            continue;
        }
        if (!print_header(h.get(), req.format, sink))
            return 1;
    }
    return failures;
}

int query_db(rpmts ts, const QueryRequest &req, Sink &sink)
{
    int failures = 0;
    if (req.kind == QueryRequest::Kind::All) {
        if (req.args.empty()) {
            MiPtr mi(rpmtsInitIterator(ts, RPMDBI_PACKAGES, nullptr, 0));
            return mi && print_matches(mi.get(), req.format, sink) < 0 ? 1 : 0;
        }
        for (const auto &pattern : req.args) {
            MiPtr mi(rpmtsInitIterator(ts, RPMDBI_PACKAGES, nullptr, 0));
            if (!mi) {
                ++failures;
                continue;
            }
            rpmdbSetIteratorRE(mi.get(), RPMTAG_NAME, RPMMIRE_GLOB, pattern.c_str());
            // Like rpm -qa, a pattern that matches nothing is no failure.
            if (print_matches(mi.get(), req.format, sink) < 0)
                return 1;
        }
        return failures;
    }
    for (const auto &arg : req.args) {
        bool group = req.kind == QueryRequest::Kind::Group;
        MiPtr mi(rpmtsInitIterator(ts, group ? RPMDBI_GROUP : RPMDBI_LABEL, arg.c_str(), 0));
        int n = mi ? print_matches(mi.get(), req.format, sink) : 0;
        if (n < 0)
            return 1;
        if (n == 0) {
            sink.out +=
                group ? "group " + arg + " does not contain any packages\n" : "package " + arg + " is not installed\n";
            ++failures;
        }
    }
    return failures;
}

} // namespace

DatabaseReadHold::~DatabaseReadHold()
{
    if (db_ != nullptr) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
    }
}

bool DatabaseReadHold::take(const std::string &root, const std::string &dbpath, const std::function<bool()> &wait)
{
    // Only the sqlite backend has a file to hold.
    char *backend = rpmExpand("%{?_db_backend}", nullptr);
    bool sqlite = backend != nullptr && std::strcmp(backend, "sqlite") == 0;
    free(backend);
    if (!sqlite || db_ != nullptr)
        return true;
    file_ = (root == "/" ? std::string() : root) + dbpath + "/rpmdb.sqlite";
    wait_ = &wait;
    if (sqlite3_open_v2(file_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db_);
        db_ = nullptr;
        return true;
    }
    sqlite3_busy_handler(db_, on_busy, this);
    // The first read of the file starts the transaction. It reads a number of
    // the file's header: a statement on a table would first load and parse
    // the whole schema, which librpm's own connection does again.
    int rc = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db_, "PRAGMA schema_version", nullptr, nullptr, nullptr);
    return rc != SQLITE_BUSY && rc != SQLITE_LOCKED;
}

int DatabaseReadHold::on_busy(void *self, int)
{
    return (*static_cast<DatabaseReadHold *>(self)->wait_)() ? 1 : 0;
}

bool validate_format(const QueryFormat &format, std::string &error)
{
    HeaderPtr h(headerNew());
    std::string fmt = format.fill([](uint32_t) { return std::optional<std::string>("x"); });
    errmsg_t err = nullptr;
    char *s = headerFormat(h.get(), fmt.c_str(), &err);
    if (!s) {
        error = err ? err : "bad query format";
        return false;
    }
    free(s);
    return true;
}

int query(const QueryRequest &req, std::string &out, std::string &err, bool *locked)
{
    Sink sink;
    int rc = 1;
    if (locked != nullptr)
        *locked = false;
    if (rpmReadConfigFiles(nullptr, nullptr) != 0) {
        sink.err = "error: cannot read the rpm configuration\n";
    } else {
        rpmPushMacro(nullptr, "_dbpath", nullptr, req.dbpath.c_str(), RMIL_CMDLINE);
        // Package files are read with the keys of the database too: every
        // kind of query opens it. The hold ends after the transaction set.
        DatabaseReadHold hold;
        if (req.wait_for_lock && !hold.take(req.root, req.dbpath, req.wait_for_lock)) {
            sink.err += "error: the package database " + hold.file() + " stays locked\n";
            if (locked != nullptr)
                *locked = true;
        } else {
            TsPtr ts(rpmtsCreate());
            if (rpmtsSetRootDir(ts.get(), req.root.c_str()) != 0)
                sink.err += "error: cannot use root " + req.root + "\n";
            else
                rc = req.kind == QueryRequest::Kind::Files ? query_files(ts.get(), req, sink)
                                                           : query_db(ts.get(), req, sink);
        }
    }
    // Nothing of the configuration stays for the caller's next use of librpm.
    rpmFreeMacros(nullptr);
    rpmFreeRpmrc();
    out = std::move(sink.out);
    err = std::move(sink.err);
    return rc;
}

int run_query(const QueryRequest &req)
{
    std::string out, err;
    int rc = query(req, out, err);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    std::fflush(stdout);
    return rc;
}

} // namespace swd::rpmfront
