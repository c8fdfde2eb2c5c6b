// The queries of a cache miss: the key;value query of a package's tags, its
// requires, obsoletes and provides, each answered in this process through
// librpm (the text the platform's rpm prints for the same query) into a file
// of the root-only scratch directory, parsed into a new record.
#include "inst_safety.h"
#include "instcomm_rpm_cache.h"
#include "instcomm_rpm_cmd.h"
#include "instcomm_rpm_internal.h"
#include "instcomm_rpmdb.h"
#include "noderoot.h"
#include "rpm_front_query.h"
#include "swd/operand.hpp"

#include <rpm/rpmlib.h>
#include <rpm/rpmmacro.h>
#include <rpm/rpmts.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Turns four queries about one package into a single record. do_rpm_query vets the name and
// fill_record runs the steps in a fixed order: tags, requires, obsoletes, provides, then the
// cache. Because the cache comes last, a failure in any query means the record is not added, and
// do_rpm_query releases what was built. Each query writes its answer through query_to_file and a
// separate parser reads it back. Database access goes through two wrappers at the end that let
// rpmdb_read_bounded run an attempt and learn whether a lock stood in the way.
const char *const KV_QUERY_FORMAT =
    "SUPPCARDS;%{SUPPCARDS};PREFIXES;%{PREFIXES};NAME;%{NAME};VERSION;%{VERSION};RELEASE;%{RELEASE};OS;%{VMTYPE};"
    "PACKAGE_TYPE;%{PACKAGETYPE};PACKAGE_PRESENCE;%{PACKAGEPRESENCE};RESTART_TYPE;%{RESTARTTYPE};INSTALL_METHOD;%{"
    "Installmethod};PARENT_VERSION;%{PARENTVERSION};PIPD;%{PIPD};PLATFORM;%{OSTRELAHW};ARCH;%{ARCH};BUILDTIME;%{"
    "BUILDTIME};ZORVRELEASE;%{ZORVRELEASE};BUILDHOST;%{BUILDHOST};BUILDUSER;%{PACKAGER};CARDTYPE;%{CARDTYPE};"
    "LICENSE;%{LICENSE};VENDOR;%{VENDOR};SUMMARY;%{SUMMARY};DESCRIPTION;%{DESCRIPTION};\\n";

// The keys of the answer line, in order, with their fields (nullptr for
// BUILDTIME, read as a number).
struct KvKey {
    const char *key;
    // A pointer to member lets one loop fill all the text fields, whichever record it is given.
    char *package_mdata_t::*field;
    // Size of the field's buffer with its terminating zero: a capacity of 32 keeps 31 characters.
    size_t cap;
};
// Keys and order must match KV_QUERY_FORMAT exactly, as the parser walks both in step; a key added
// to one alone leaves all later fields empty. The keys are labels, not tag names: OS carries the
// VMTYPE tag, PLATFORM carries OSTRELAHW and BUILDUSER carries PACKAGER.
const KvKey KV_KEYS[] = {
    {"SUPPCARDS", &package_mdata_t::suppcards, PKG_MDATA_SUPPCARDS_LEN},
    {"PREFIXES", &package_mdata_t::prefixes, PKG_MDATA_PREFIXES_LEN},
    {"NAME", &package_mdata_t::name, PKG_MDATA_NAME_LEN},
    {"VERSION", &package_mdata_t::version, PKG_MDATA_VERSION_LEN},
    {"RELEASE", &package_mdata_t::release, PKG_MDATA_RELEASE_LEN},
    {"OS", &package_mdata_t::os, PKG_MDATA_OS_LEN},
    {"PACKAGE_TYPE", &package_mdata_t::package_type, PKG_MDATA_PACKAGE_TYPE_LEN},
    {"PACKAGE_PRESENCE", &package_mdata_t::package_presence, PKG_MDATA_PRESENCE_LEN},
    {"RESTART_TYPE", &package_mdata_t::restart_type, PKG_MDATA_RESTART_TYPE_LEN},
    {"INSTALL_METHOD", &package_mdata_t::install_method, PKG_MDATA_INSTALL_METHOD_LEN},
    {"PARENT_VERSION", &package_mdata_t::parent_version, PKG_MDATA_PARENT_VERSION_LEN},
    {"PIPD", &package_mdata_t::package_PIPD, PKG_MDATA_PIPD_LEN},
    {"PLATFORM", &package_mdata_t::platform, PKG_MDATA_PLATFORM_LEN},
    {"ARCH", &package_mdata_t::arch, PKG_MDATA_ARCH_LEN},
    {"BUILDTIME", nullptr, 0},
    {"ZORVRELEASE", &package_mdata_t::tp_release, PKG_MDATA_TP_RELEASE_LEN},
    {"BUILDHOST", &package_mdata_t::build_host, PKG_MDATA_BUILD_HOST_LEN},
    {"BUILDUSER", &package_mdata_t::build_user, PKG_MDATA_BUILD_USER_LEN},
    {"CARDTYPE", &package_mdata_t::card_type, PKG_MDATA_CARD_TYPE_LEN},
    {"LICENSE", &package_mdata_t::license, PKG_MDATA_LICENSE_LEN},
    {"VENDOR", &package_mdata_t::vendor, PKG_MDATA_VENDOR_LEN},
    {"SUMMARY", &package_mdata_t::summary, PKG_MDATA_SUMMARY_LEN},
    {"DESCRIPTION", &package_mdata_t::description, PKG_MDATA_DESCRIPTION_LEN},
};

// The supported-card list as it fits its field of `cap` bytes: whole card
// names only. A name that would be cut (a piece of it would become an
// exclude path of its own) is dropped with the names after it, and logged.
std::string fitting_cards(const std::string &value, size_t cap)
{
    // Strictly less, because the field also needs room for the terminating zero.
    if (value.size() < cap)
        return value;
    // A comma at index cap - 1 may still be used, since the text before it is then cap - 1
    // characters long. With cap 8, "aaa,bbb,ccc" has a comma at index 7 and becomes "aaa,bbb". A
    // first name too long by itself leaves an empty list.
    size_t keep = value.rfind(',', cap - 1);
    if (keep == std::string::npos)
        keep = 0;
    IRPM_ERR("RPMWARNING: %s supported-card list longer than %d characters, cards dropped: %s\n", "do_rpm_query",
             static_cast<int>(cap - 1), value.c_str() + (keep == 0 ? 0 : keep + 1));
    return value.substr(0, keep);
}

// Fills the record from the key;value line; stops at the first key or value
// that does not match, leaving that field and all later ones empty.
void parse_kv_line(const std::string &line, package_mdata_t *m)
{
    // Start of the next key. For "SUPPCARDS;NA;PREFIXES;..." the key is 9 long, the value starts
    // at 10, its ';' is at 12, and the next key is expected at 13.
    size_t pos = 0;
    for (const auto &k : KV_KEYS) {
        size_t klen = std::strlen(k.key);
        if (line.compare(pos, klen, k.key) != 0 || pos + klen >= line.size() || line[pos + klen] != ';')
            return;
        pos += klen + 1;
        size_t end = line.find(';', pos);
        // A description of several lines was cut at its first newline by first_line, so its value
        // has no closing ';' and runs to the end of the line.
        if (end == std::string::npos)
            end = line.size();
        if (end == pos)
            return;
        std::string value = line.substr(pos, end - pos);
        // Only the card list is shortened at a name boundary; other long values are simply cut by
        // snprintf at the capacity of their field.
        if (k.field == &package_mdata_t::suppcards)
            value = fitting_cards(value, k.cap);
        // A value that does not start with a number is stored as build time 0, and parsing goes
        // on.
        if (k.field == nullptr)
            m->build_time = std::strtoull(value.c_str(), nullptr, 10);
        else
            std::snprintf(m->*k.field, k.cap, "%s", value.c_str());
        pos = end + 1;
    }
}

// The first line of the file (without its newline); false when the file
// cannot be opened.
bool first_line(const std::string &path, std::string &line)
{
    // The "e" sets close-on-exec, so a program started meanwhile by another thread does not
    // inherit the file.
    FILE *f = std::fopen(path.c_str(), "re");
    if (f == nullptr)
        return false;
    line.clear();
    // An int, not a char, so that a byte 0xFF in the text is not taken for the end of the file.
    int c;
    while ((c = std::fgetc(f)) != EOF && c != '\n')
        line += static_cast<char>(c);
    std::fclose(f);
    return true;
}

// Where a query's messages go: dropped, or into its answer after the output
// (as "2>&1" of a command would leave them).
enum class Messages { drop, keep };

// "rpm -q[p] --qf FORMAT -- <name>" on the root (the node root when none),
// answered in process into `path`; its exit status. A package file under a
// root directory is named by its path inside that root. The answer is what
// the platform's rpm (the front of the node's rpm, which knows the system's
// own tags) prints for the same command.
int query_to_file(const char *rpm_name, uint32_t installed, const char *root, const std::string &format,
                  const std::string &path, Messages messages)
{
    swd::rpmfront::QueryRequest req;
    std::string error;
    // A format that cannot be parsed returns 1, which callers treat like any other failed query;
    // no answer file is written then.
    if (!swd::rpmfront::parse_query_format(format, req.format, error)) {
        IRPM_ERR("RPMERROR: %s bad query format: %s\n", "do_rpm_query", error.c_str());
        return 1;
    }
    std::string name = rpm_name;
    // Plain joining with no slash added: root "/mnt" and "/a.rpm" give "/mnt/a.rpm", so the name
    // has to start with '/'. An installed package's name is left alone and the root reaches it
    // through req.root only.
    if (!installed && root != nullptr && *root != '\0')
        name = std::string(root) + name;
    req.kind = installed ? swd::rpmfront::QueryRequest::Kind::Names : swd::rpmfront::QueryRequest::Kind::Files;
    req.args = {name};
    // The root is chosen in three steps: the caller's, then the node root, and "/" when that is
    // empty too.
    std::string r = root != nullptr && *root != '\0' ? root : noderoot_get();
    req.root = r.empty() ? "/" : r;
    req.dbpath = "/var/lib/rpm";
    std::string out, err;
    int status = irpm::query_rpmdb(req, out, err);
    if (messages == Messages::keep)
        out += err;
    FILE *f = std::fopen(path.c_str(), "we");
    if (f == nullptr) {
        IRPM_ERR("RPMERROR: %s Failed to open %s error code: %s\n", "do_rpm_query", path.c_str(), strerror(errno));
        return 1;
    }
    bool written = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    // Closing can fail as well, since buffered bytes may reach the disk only then. fclose stands
    // first in the condition so that the file is closed even after a short write.
    written = std::fclose(f) == 0 && written;
    if (status != 0 || !written)
        IRPM_ERR("RPMERROR: %s query of %s failed, status %d\n", "do_rpm_query", rpm_name, status);
    // An answer that could not be written in full counts as failed even when the query itself
    // returned 0, so that no parser reads a cut file.
    return written ? status : 1;
}

uint64_t query_tags(const char *rpm_name, uint32_t installed, const char *root, std::string &line)
{
    swd::ScratchFile out("rpm_query_outfile");
    if (!out.ok())
        return irpm::RC_FAILED;
    if (query_to_file(rpm_name, installed, root, KV_QUERY_FORMAT, out.path(), Messages::drop) != 0)
        return irpm::RC_FAILED;
    if (!first_line(out.path(), line)) {
        IRPM_ERR("RPMERROR: %s Failed to open %s error code: %s\n", "do_rpm_query", out.path().c_str(),
                 strerror(errno));
        return irpm::RC_FAILED;
    }
    // The format's first key serves as proof of a real answer: a query may end with status 0 and
    // still leave an empty file.
    if (line.find("SUPPCARDS") != std::string::npos)
        return 0;
    IRPM_ERR("RPMWARNING: %s file is empty.\n", out.path().c_str());
    return irpm::RC_FAILED;
}

// The first letter of `what` selects everything: 'R' means requires with messages dropped,
// anything else means obsoletes with messages kept in the answer.
uint64_t query_list(const char *rpm_name, uint32_t installed, const char *root, const char *what, rpm_str_list_t *all,
                    rpm_str_list_t *maker)
{
    swd::ScratchFile out(what[0] == 'R' ? "rpm_requires_outfile" : "rpm_obsoletes_outfile");
    if (!out.ok())
        return irpm::RC_FAILED;
    // rpm's --requires and --obsoletes (not verbose): one capability a line.
    bool requires_q = what[0] == 'R';
    // The square brackets repeat the tag for each element of its array, one per line. A package
    // without entries therefore gives an empty file and two empty lists, which is not an error.
    if (query_to_file(rpm_name, installed, root, requires_q ? "[%{REQUIRENEVRS}\n]" : "[%{OBSOLETENEVRS}\n]",
                      out.path(), requires_q ? Messages::drop : Messages::keep) != 0)
        return irpm::RC_FAILED;
    uint64_t rc = read_prereq_n_obsoletes_outfile(all, maker, out.path().c_str());
    if (rc != 0) {
        IRPM_ERR(requires_q ? "RPMERROR: %s Failed to find prerequisites rc = %ld\n"
                            : "RPMERROR: %s Failed to find obsoletes rc = %ld\n",
                 "do_rpm_query", static_cast<long>(rc));
        return irpm::RC_FAILED;
    }
    return 0;
}

// Up to three blank-separated tokens of a provides line, each cut to its
// limit: name, relational operator, version.
void split_provides(const std::string &line, std::string tok[3])
{
    // For "libfoo >= 1.2" the tokens are "libfoo", ">=" and "1.2". A line with just a name leaves
    // the other two empty, and words after the third are ignored. Two characters are enough for
    // the longest operators.
    static const size_t limits[3] = {499, 2, 95};
    size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        tok[i].clear();
        // The cast matters for bytes above 127: isspace is undefined for negative values, which a
        // plain char can hold.
        while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos])))
            ++pos;
        size_t start = pos;
        while (pos < line.size() && !std::isspace(static_cast<unsigned char>(line[pos])))
            ++pos;
        // Only the copy is cut to the limit. `pos` already stands behind the whole word, so the
        // rest of an overlong name is not mistaken for the operator.
        tok[i] = line.substr(start, std::min(pos - start, limits[i]));
    }
}

uint64_t query_provides(const char *rpm_name, uint32_t installed, const char *root, package_mdata_t *m)
{
    swd::ScratchFile out("rpm_provides_outfile");
    if (!out.ok())
        return irpm::RC_FAILED;
    // rpm's --provides (not verbose).
    if (query_to_file(rpm_name, installed, root, "[%{PROVIDENEVRS}\n]", out.path(), Messages::keep) != 0)
        return irpm::RC_FAILED;
    FILE *f = std::fopen(out.path().c_str(), "re");
    if (f == nullptr) {
        IRPM_ERR("RPMERROR: %s Failed to open %s error: %s\n", "do_rpm_query", out.path().c_str(), strerror(errno));
        return 0; // cached without provides
    }
    std::vector<std::string> lines;
    std::string cur;
    for (int c; (c = std::fgetc(f)) != EOF;) {
        if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(c);
        }
    }
    // Keeps a last line that does not end in a newline.
    if (!cur.empty())
        lines.push_back(cur);
    std::fclose(f);
    // No provides at all fails the whole record, unlike empty requires or obsoletes. The value
    // differs from the usual failure code, but do_rpm_query only logs it and returns null.
    if (lines.empty()) {
        IRPM_ERR("RPMERROR: In %s failed to get rpms provides list from the system", "do_rpm_query");
        return 22;
    }
    // Zero-filled, and the count is set before any text is copied: when a copy fails midway, the
    // record describes an array whose missing texts are NULL, which the cleanup in do_rpm_query
    // can release.
    m->provides = static_cast<provides_info_t *>(std::calloc(lines.size(), sizeof(provides_info_t)));
    if (m->provides == nullptr) {
        IRPM_ERR("RPMERROR: %s Failed to allocate mem for provide_info_list rc = %ld\n", "do_rpm_query",
                 static_cast<long>(irpm::RC_NOMEM));
        return irpm::RC_NOMEM;
    }
    m->provides_count = static_cast<uint32_t>(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string tok[3];
        split_provides(lines[i], tok);
        provides_info_t &p = m->provides[i];
        if ((p.name = strdup(tok[0].c_str())) == nullptr) {
            IRPM_ERR("RPMERROR: %s Failed to allocate memory for name rc = %ld\n", "do_rpm_query",
                     static_cast<long>(irpm::RC_NOMEM));
            return irpm::RC_NOMEM;
        }
        // The token order is not the field order: the version is the third token and the operator
        // the second. When absent they become empty texts here, not NULL.
        if ((p.version = strdup(tok[2].c_str())) == nullptr) {
            IRPM_ERR("RPMERROR: %s Failed to allocate memory for version rc = %ld\n", "do_rpm_query",
                     static_cast<long>(irpm::RC_NOMEM));
            return irpm::RC_NOMEM;
        }
        if ((p.rel_op = strdup(tok[1].c_str())) == nullptr) {
            IRPM_ERR("RPMERROR: %s Failed to allocate memory for rel op rc = %ld\n", "do_rpm_query",
                     static_cast<long>(irpm::RC_NOMEM));
            return irpm::RC_NOMEM;
        }
    }
    return 0;
}

// `m` is a reference so that a record built halfway stays visible to the caller, who has to
// release it when the result is not 0.
uint64_t fill_record(const char *rpm_name, uint32_t installed, const char *root, package_mdata_t *&m)
{
    std::string line;
    // Runs before anything is allocated, so for an unknown package the function ends with `m`
    // still null.
    uint64_t rc = query_tags(rpm_name, installed, root, line);
    if (rc != 0)
        return rc;
    IRPM_LOG("RPMINFO: Output from rpm query \n %s\n", line.c_str());
    m = static_cast<package_mdata_t *>(std::calloc(1, sizeof(package_mdata_t)));
    if (m == nullptr) {
        IRPM_ERR("RPMERROR: %s Failed to create package meta-datacontainer: Not enough space rc = %ld\n",
                 "do_rpm_query", static_cast<long>(irpm::RC_NOMEM));
        return irpm::RC_NOMEM;
    }
    // Must come before parse_kv_line, which prints into these buffers. On failure this call
    // releases the record and clears `m` itself, so the caller's cleanup then meets a null record.
    rc = instcomm_alloc_pkg_mdata_all(&m);
    if (rc != 0) {
        IRPM_ERR("RPMERROR: %s Failed to allocate memory for rpm_mdata rc = %ld\n", "do_rpm_query",
                 static_cast<long>(rc));
        return rc;
    }
    parse_kv_line(line, m);
    if ((rc = query_list(rpm_name, installed, root, "R", &m->prerequisites_all, &m->prerequisites)) != 0)
        return rc;
    if ((rc = query_list(rpm_name, installed, root, "O", &m->supercedes_all, &m->supercedes)) != 0)
        return rc;
    if ((rc = query_provides(rpm_name, installed, root, m)) != 0)
        return rc;
    // Last on purpose: only a record whose queries have all succeeded may be found by later
    // lookups.
    rc = add_to_rpm_mdata_list(m, rpm_name, root);
    if (rc != 0) {
        IRPM_ERR("RPMERROR: %s Unable to add the package to rpm_mdata list rc = %ld\n", "do_rpm_query",
                 static_cast<long>(rc));
        return rc;
    }
    IRPM_LOG("RPMINFO: RPM added to install rpm mdata list\n");
    return 0;
}

} // namespace

int irpm::query_rpmdb(swd::rpmfront::QueryRequest &req, std::string &out, std::string &err)
{
    // The lambda is one attempt. It passes the waiting rule into the request and reports through
    // `locked` whether the lock was the obstacle, which the exit status alone would not show.
    return swd::rpmdb_read_bounded([&](auto wait, bool &locked) {
        req.wait_for_lock = wait;
        return swd::rpmfront::query(req, out, err, &locked);
    });
}

// Runs `read` with a transaction set on the node's database and returns its result. The set is
// freed right after the callback, so nothing taken from it may be kept beyond that. `gave_up`
// tells a database that stayed locked from other failures, and reflects the last attempt.
uint64_t irpm::read_node_rpmdb(const std::function<uint64_t(rpmts)> &read, bool &gave_up)
{
    uint64_t rc = 0;
    swd::rpmdb_read_bounded([&](auto wait, bool &locked) {
        // Reset for each attempt, so that the failure of an earlier one is not returned after a
        // later success.
        rc = 0;
        std::function<bool()> wait_for_lock = wait;
        // Declared outside the branches so that it lives until the attempt ends, after the
        // transaction set has been freed.
        swd::rpmfront::DatabaseReadHold hold;
        if (rpmReadConfigFiles(nullptr, nullptr) != 0) {
            rc = RC_FAILED;
        } else {
            std::string root = noderoot_get();
            root = root.empty() ? "/" : root;
            // Pushed after the configuration was read and at command-line level, so that this path
            // takes precedence over the one the configuration files define.
            rpmPushMacro(nullptr, "_dbpath", nullptr, "/var/lib/rpm", RMIL_CMDLINE);
            // The hold comes before the transaction set: if it cannot be had, `read` is not called
            // at all and the attempt is marked as locked.
            if (!hold.take(root, "/var/lib/rpm", wait_for_lock)) {
                locked = true;
                rc = RC_FAILED;
            } else {
                rpmts ts = rpmtsCreate();
                rpmtsSetRootDir(ts, root.c_str());
                rc = read(ts);
                rpmtsFree(ts);
            }
        }
        // Nothing of the configuration stays for the caller's next use of
        // librpm.
        rpmFreeMacros(nullptr);
        rpmFreeRpmrc();
        gave_up = locked;
        return rc == 0 ? 0 : 1;
    });
    return rc;
}

// Returns the new record, or null on any failure, with the reason only in the log. The checks on
// the name differ by kind, because an installed name is looked up in the database while a file
// name is opened as a path.
extern "C" package_mdata_t *do_rpm_query(const char *rpm_name, uint32_t installed, const char *root)
{
    if (rpm_name == nullptr)
        return nullptr;
    // A name with a leading dash could pass for an option; a file path is not put to this test.
    if (installed && swd::option_like(rpm_name)) {
        IRPM_ERR("RPMERROR: %s: package name %s starts with '-'\n", "do_rpm_query", rpm_name);
        return nullptr;
    }
    // A '%' may start an rpm macro, so the path used could differ from the one given. The root is
    // tested too, since it becomes the front part of the path.
    if (!installed && (swd::rpm_expands(rpm_name) || (root != nullptr && swd::rpm_expands(root)))) {
        IRPM_ERR("RPMERROR: %s: package file name %s holds '%%'\n", "do_rpm_query", rpm_name);
        return nullptr;
    }
    package_mdata_t *m = nullptr;
    uint64_t rc = fill_record(rpm_name, installed, root, m);
    if (rc != 0) {
        // One release covers every stage at which fill_record can stop, from no record at all to
        // one lacking only its cache entry.
        instcomm_rpm_cleanup_package_mdata(&m);
        IRPM_ERR("RPMERROR: %s: failed to get rpm informationrc=%ld\n", "do_rpm_query", static_cast<long>(rc));
        return nullptr;
    }
    return m;
}

extern "C" uint64_t read_prereq_n_obsoletes_outfile(rpm_str_list_t *all, rpm_str_list_t *maker, const char *path)
{
    if (all == nullptr || maker == nullptr || path == nullptr)
        return irpm::RC_NULL;
    // Emptied first, so that an early return leaves a list that can be released.
    all->count = 0;
    all->list = nullptr;
    FILE *f = std::fopen(path, "re");
    // A file that cannot be opened gives two empty lists and success, so the record goes on
    // without these entries.
    if (f == nullptr) {
        IRPM_ERR("RPMERROR: %s Failed to open file %s error %s\n", "read_prereq_n_obsoletes_outfile", path,
                 strerror(errno));
        maker->count = 0;
        maker->list = nullptr;
        return 0;
    }
    // Lines read whole, each kept with its newline.
    std::vector<std::string> lines;
    char *buf = nullptr;
    size_t cap = 0;
    // getline enlarges the one buffer as needed and returns -1 at the end, so a line may have any
    // length and a single free after the loop is enough.
    for (ssize_t n; (n = getline(&buf, &cap, f)) > 0;)
        lines.emplace_back(buf, static_cast<size_t>(n));
    std::free(buf);
    std::fclose(f);
    if (!lines.empty()) {
        all->list = static_cast<char **>(std::calloc(lines.size(), sizeof(char *)));
        if (all->list == nullptr) {
            IRPM_ERR("RPMERROR: %s Failed to calloc info_allrc = %ld count = %u\n", "read_prereq_n_obsoletes_outfile",
                     static_cast<long>(irpm::RC_NOMEM), static_cast<unsigned>(lines.size()));
            return irpm::RC_NOMEM;
        }
        // Set before the texts are copied; thanks to calloc, the slots not reached when memory
        // runs out are NULL and not random pointers.
        all->count = static_cast<uint32_t>(lines.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            if ((all->list[i] = strdup(lines[i].c_str())) == nullptr) {
                IRPM_ERR("RPMERROR: %s Failed to allocate memory for prereq/obsoletes data rc = %ld\n",
                         "read_prereq_n_obsoletes_outfile", static_cast<long>(irpm::RC_NOMEM));
                return irpm::RC_NOMEM;
            }
        }
    }
    // Selects the maker's entries from the full list. The second array has a slot for each input
    // line while its count covers only the matches: 10 lines with 3 matches give 10 slots and a
    // count of 3.
    uint64_t rc = get_manual_input_pkgs(all->count, all->list, &maker->count, &maker->list);
    if (rc != 0)
        IRPM_ERR("RPMERROR: %s Failed to get manual input prerequisitesrc = %ld\n", "read_prereq_n_obsoletes_outfile",
                 static_cast<long>(rc));
    return rc;
}
