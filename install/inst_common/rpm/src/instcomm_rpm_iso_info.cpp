// ISO and network-boot image information files, and the version file of a
// network-boot image's initrd.
#include "instcomm_rpm_iso_info.h"

#include "inst_archive.h"
#include "inst_err_str.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "instcomm_rpm_internal.h"
#include "noderoot.h"
#include "pkgmeta_scan.h"
#include "swd/cptr.hpp"
#include "swd/lines.hpp"
#include "swd/quote.hpp"
#include "swd/rc.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

// Reads small text files that describe an image: an optional format line, one identity line with
// name, version and type, then package lines. The ISO and network-boot readers share one parser,
// and a flag selects their differences. Parsing fills a C++ structure first, and only a complete
// result is copied into the C record that free_iso_info releases. The initrd version call builds
// on the network-boot reader: it unpacks one member of an archive into a scratch directory, parses
// that file and keeps just the version.
constexpr const char *FMT_KEY = "PKG_FORMAT_VER:";
// A file of this name under the node root makes the next ISO parse fail on purpose, see read_head.
constexpr const char *PARSE_MARKER = "/tmp/err_msg_UT_stub_parse_isoinfo";

bool has(const std::string &s, const char *word)
{
    return s.find(word) != std::string::npos;
}

// Collects the fields while the file is read, so that an early return needs no cleanup of C
// strings.
struct Parsed {
    std::string fmt_ver;
    bool have_fmt = false;
    std::string name, version;
    // Checked against the valid range for an ISO only; build drops it for a network-boot image.
    int type = 0;
    std::vector<std::string> packages;
};

// Copies the parsed fields into one heap record, or returns NULL with nothing left allocated. Once
// a copy fails, `ok` stays false and the later copies are skipped. Without keep_type the record's
// type is 0, whatever the file said.
iso_info_t *build(const Parsed &p, bool keep_type)
{
    auto *info = static_cast<iso_info_t *>(std::calloc(1, sizeof(iso_info_t)));
    if (info == nullptr)
        return nullptr;
    bool ok = true;
    if (p.have_fmt)
        ok = (info->pkg_fmt_ver = strdup(p.fmt_ver.c_str())) != nullptr;
    ok = ok && (info->name = strdup(p.name.c_str())) != nullptr;
    ok = ok && (info->version = strdup(p.version.c_str())) != nullptr;
    info->type = keep_type ? static_cast<uint32_t>(p.type) : 0;
    if (ok && !p.packages.empty()) {
        info->packages = static_cast<char **>(std::calloc(p.packages.size(), sizeof(char *)));
        ok = info->packages != nullptr;
        // package_count grows only after a name was copied, so at any moment it equals the number
        // of valid strings, which is what free_iso_info relies on after a failure.
        for (size_t i = 0; ok && i < p.packages.size(); ++i) {
            info->packages[i] = strdup(p.packages[i].c_str());
            ok = info->packages[i] != nullptr;
            if (ok)
                info->package_count = static_cast<uint32_t>(i + 1);
        }
    }
    // free_iso_info also sets the pointer to NULL, so the return below reports the failure.
    if (!ok)
        free_iso_info(&info);
    return info;
}

// Steps common to both readers up to the identity line. Returns 0 or the
// failure; `retval` gets the number of identity fields scanned.
uint64_t read_head(swd::LineReader &reader, bool iso, Parsed &p, int &retval, std::string &line)
{
    // At the end of the file the line becomes empty instead of keeping the previous text, so the
    // identity scan then fails and does not read an old line again.
    auto next = [&] {
        auto l = reader.next();
        line.assign(l ? *l : std::string_view());
        return l.has_value();
    };
    // A failed read is only logged here; the empty line leads to the error return at the field
    // count below.
    if (!next() && iso)
        IRPM_ERR("ERROR: fgets hit issue\n");
    // The format line is optional. When the key is missing, the line just read is itself the
    // identity line and no further one is fetched. When it is there, the scan starts at the key,
    // so text before it does no harm.
    size_t at = line.find(FMT_KEY);
    if (at != std::string::npos) {
        p.have_fmt = pkgmeta::scan(std::string_view(line).substr(at), "PKG_FORMAT_VER: %s", {&p.fmt_ver}) == 1;
        if (!p.have_fmt)
            p.fmt_ver.clear();
        if (!next() && iso)
            IRPM_ERR("ERROR: fgets hit issue while reading pakcage format version\n");
    }
    if (iso && inst_marker_exists(PARSE_MARKER)) {
        // Removing the marker first makes the forced failure happen once; the next call parses
        // normally.
        unlink(swd::root_path(PARSE_MARKER).c_str());
        retval = 0;
    } else {
        retval = pkgmeta::scan(line, "Name: %s Version: %s Type: %d", {&p.name, &p.version, &p.type});
    }
    // All three fields are required: "Name: abc Version: 7.1 Type: 2" gives 3 and passes, the same
    // line without its type gives 2 and fails. This holds for network-boot files too, although
    // their type is not kept.
    if (retval < 3) {
        IRPM_ERR("%s: Error! can't parse line %s (retval=%d)\n",
                 iso ? "instcomm_get_iso_info_from_mdata_file" : "instcomm_get_nbi_info_from_mdata_file", line.c_str(),
                 retval);
        return irpm::RC_FAILED;
    }
    return 0;
}

// Logs whether the file carries the checksum of the image's initrd.
void log_initrd_line(const char *path)
{
    // Opens the file a second time so that the caller's reader keeps its position. The outcome
    // goes to the log alone, and a file that cannot be opened is logged as having no such line.
    swd::FilePtr f(std::fopen(path, "re"));
    bool present = false;
    if (f) {
        swd::LineReader reader(f.get());
        for (auto line = reader.next(); !present && line; line = reader.next())
            present = line->find("Initrd") != std::string_view::npos;
    }
    if (present)
        IRPM_LOG("Initrd md5sum is present\n");
    else
        IRPM_LOG("Initrd md5sum not present. Might be a downgrade\n");
}

// Shared by both readers; `iso` turns on the type check, the initrd log line and the tolerance for
// initrd lines. *info is not written before the whole file was parsed, so earlier failures leave
// it unchanged.
uint64_t read_info_file(const char *path, iso_info_t **info, char **err, bool iso)
{
    const char *func = iso ? "instcomm_get_iso_info_from_mdata_file" : "instcomm_get_nbi_info_from_mdata_file";
    if (path == nullptr || info == nullptr) {
        IRPM_ERR("Unexpected NULL pointer found in function %s:%d\n", func, __LINE__);
        return irpm::RC_NULL;
    }
    if (access(path, F_OK) != 0) {
        // Saved before logging, because the log call may change errno. A missing file gives the
        // general failure code, while a failed open below gives one built from errno.
        int e = errno;
        IRPM_ERR("%s: Error! file %s doesn't exist\n", func, path);
        inst_err_str_add_error(err, "Failed to access() file %s (%s)\n", path, strerror(e));
        return irpm::RC_FAILED;
    }
    swd::FilePtr f(std::fopen(path, "re"));
    if (!f) {
        int e = errno;
        IRPM_ERR("%s: Error! Can't open file %s (errno=%d: %s)\n", func, path, e, strerror(e));
        inst_err_str_add_error(err, "Failed to fopen() file %s (%s)\n", path, strerror(e));
        return swd::rc_errno(RC_FAC_INSTLIB, e);
    }
    Parsed p;
    uint64_t rc = 0;
    // The strings and the vector may throw when memory runs out. The entry points are C functions,
    // so the exception is turned into a result code here.
    try {
        swd::LineReader reader(f.get());
        std::string line;
        int retval = 0;
        rc = read_head(reader, iso, p, retval, line);
        if (rc != 0) {
            inst_err_str_add_error(err, "Failed to read Name/Version/Type field(s) from %s\n", path);
            return rc;
        }
        // Valid ISO types run from 1 to ISO_TYPE_MAX, both included.
        if (iso && (p.type <= 0 || p.type > ISO_TYPE_MAX)) {
            IRPM_ERR("%s: Error! invalid iso type: %d)", func, p.type);
            inst_err_str_add_error(err, "Invalid ISO type field in %s\n", path);
            return irpm::RC_FAILED;
        }
        if (iso)
            log_initrd_line(path);
        std::string name;
        // The first line that is neither a package nor, for an ISO, an initrd line ends the list
        // without an error. With "Package: a", an initrd line and "Package: b", an ISO yields a
        // and b, a network-boot image only a.
        while (auto l = reader.next()) {
            line.assign(*l);
            if (pkgmeta::scan(line, "Package: %s", {&name}) == 1) {
                p.packages.push_back(name);
            } else if (iso && has(line, "Initrd")) {
                continue;
            } else {
                IRPM_LOG("Could not read packages\n");
                break;
            }
        }
        *info = build(p, iso);
        if (*info == nullptr)
            rc = irpm::RC_NOMEM;
    } catch (const std::bad_alloc &) {
        rc = irpm::RC_NOMEM;
    }
    // Both ways of running out of memory, a NULL from build and the exception, meet here for one
    // error text.
    if (rc == irpm::RC_NOMEM)
        inst_err_str_add_error(err, "Failed to allocate memory\n");
    return rc;
}

// A member name of an archive that stays inside the directory it is
// extracted into: relative after a leading '/', without ".." components.
bool confined_member(const std::string &member)
{
    // Stricter than a check by component: a name such as "a..b" is refused as well. The last test
    // refuses names made of slashes only, which would leave nothing once the leading ones are cut
    // off.
    if (member.empty() || member.find("..") != std::string::npos)
        return false;
    return member.find_first_not_of('/') != std::string::npos;
}

} // namespace

extern "C" uint64_t instcomm_get_iso_info_from_mdata_file(const char *path, iso_info_t **info, char **err_str)
{
    swd::ErrText err(err_str);
    return read_info_file(path, info, err.own(), true);
}

// Takes no error text pointer, so details of a failure go to the log only. The record's type is 0.
extern "C" uint64_t instcomm_get_nbi_info_from_mdata_file(const char *path, iso_info_t **info)
{
    return read_info_file(path, info, nullptr, false);
}

// On success *version is a new string that the caller frees; it is empty when the record has none.
// Leading slashes of `member` are cut off, so "/etc/abc" is looked up as "etc/abc" below the
// scratch directory.
extern "C" uint64_t instcomm_get_nbi_initrd_version_info(const char *initrd, const char *member, char **version)
{
    if (initrd == nullptr || member == nullptr || version == nullptr) {
        IRPM_ERR("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        return irpm::RC_NULL;
    }
    if (!confined_member(member)) {
        IRPM_ERR("%s: failed to extract %s rc=%ld\n", __func__, member, static_cast<long>(irpm::RC_FAILED));
        return irpm::RC_FAILED;
    }
    // The member is unpacked by the checked unpacker into a fresh private
    // directory: names of the archive can neither leave it nor land where
    // another call reads, and links are refused.
    const std::string name = std::string(member).substr(std::string(member).find_first_not_of('/'));
    swd::ScratchDir work("initrd");
    if (!work.ok()) {
        // errno is read before the log call can overwrite it.
        int e = errno;
        IRPM_ERR("%s: failed to extract %s rc=%ld\n", __func__, member,
                 static_cast<long>(swd::rc_errno(RC_FAC_INSTLIB, e)));
        return swd::rc_errno(RC_FAC_INSTLIB, e);
    }
    if (uint64_t rc = inst_archive_unpack(initrd, work.path().c_str(), name.c_str()); rc != 0) {
        IRPM_ERR("%s: failed to extract %s rc=%ld\n", __func__, member, static_cast<long>(rc));
        return rc;
    }
    std::string extracted = work.path() + "/" + name;
    struct stat st;
    iso_info_t *info = nullptr;
    // lstat does not follow links, so only a regular file of that name is parsed; a directory or a
    // link gives the general failure code.
    uint64_t rc = lstat(extracted.c_str(), &st) != 0 || !S_ISREG(st.st_mode)
                      ? irpm::RC_FAILED
                      : instcomm_get_nbi_info_from_mdata_file(extracted.c_str(), &info);
    if (rc != 0) {
        IRPM_ERR("Failed to retrieve info for file %s\n", initrd);
        free_iso_info(&info);
        return rc;
    }
    *version = strdup(info->version != nullptr ? info->version : "");
    // The version was copied just above, so the record can go before the copy is tested for NULL.
    free_iso_info(&info);
    if (*version == nullptr)
        return irpm::RC_NOMEM;
    IRPM_LOG("V2 nbi_initrd_version = %s\n", *version);
    return 0;
}

// Accepts a partly built record: unset strings are NULL and the loop stops at package_count. The
// caller's pointer is cleared, which makes a second call do nothing.
extern "C" void free_iso_info(iso_info_t **info)
{
    if (info == nullptr || *info == nullptr)
        return;
    iso_info_t *r = *info;
    std::free(r->name);
    std::free(r->version);
    for (uint32_t i = 0; r->packages != nullptr && i < r->package_count; ++i)
        std::free(r->packages[i]);
    std::free(r->packages);
    std::free(r->pkg_fmt_ver);
    std::free(r->giso_label);
    std::free(r);
    *info = nullptr;
}

extern "C" void print_iso_info(const iso_info_t *) {}
