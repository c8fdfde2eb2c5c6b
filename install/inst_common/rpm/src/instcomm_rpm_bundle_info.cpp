// Bundle information files: the parser, the records, the check of the RPMs
// found against the declared ones, and the bundle MD5.
#include "instcomm_rpm_bundle_info.h"

#include "inst_err_str.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_rpm_internal.h"
#include "pkgmeta_scan.h"
#include "swd/cptr.hpp"
#include "swd/lines.hpp"
#include "swd/quote.hpp"
#include "swd/rc.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Index i means the same field in KEYS, in field() and in the size table of
// inst_common_alloc_bundle_info_for_rpm, and the parser uses 6 and 10 directly for the package
// type and the MD5 sum. A new field has to be added to all of them at the same position.
constexpr size_t FIELD_COUNT = 11;
constexpr size_t REQUIRED_COUNT = 10;

// The line forms in the order they are tried; the first ten are required.
const char *const KEYS[FIELD_COUNT] = {
    "Name: ",         "Version: ",          "Parent-version: ", "Release: ",        "OS: ",    "Platform: ",
    "Package-type: ", "Package-presence: ", "Restart-type: ",   "Install-method: ", "MD5Sum: "};

// Gives the address of the i-th text member, so that loops can fill, test and free the members by
// index. info must not be null and i must be below FIELD_COUNT.
char **field(bundle_info_t *info, size_t i)
{
    char **fields[FIELD_COUNT] = {
        &info->name,         &info->version,        &info->parent_version, &info->release,
        &info->os,           &info->platform,       &info->package_type,   &info->package_presence,
        &info->restart_type, &info->install_method, &info->md5sum};
    return fields[i];
}

// The four words of a "Package: " line. There is no arch among them, so that member stays null in
// records built from a file.
struct PkgWords {
    std::string name, md5, cards, pipd;
};

// A record built from the parsed values; nullptr when memory runs out.
bundle_info_t *build_record(const std::string (&values)[FIELD_COUNT], const std::vector<PkgWords> &pkgs)
{
    // Zeroed memory lets free_bundle_info run on a half-built record, since freeing a null pointer
    // does nothing.
    auto *info = static_cast<bundle_info_t *>(std::calloc(1, sizeof(bundle_info_t)));
    if (info == nullptr)
        return nullptr;
    bool ok = true;
    for (size_t i = 0; i < FIELD_COUNT; ++i) {
        *field(info, i) = strdup(values[i].c_str());
        // A failed copy is remembered rather than ending the loop; cleanup happens once, below. A
        // field that was not in the file becomes "" and not null.
        ok = ok && *field(info, i) != nullptr;
    }
    if (ok && !pkgs.empty()) {
        info->packages = static_cast<bundle_pkg_info_t *>(std::calloc(pkgs.size(), sizeof(bundle_pkg_info_t)));
        ok = info->packages != nullptr;
        // Set before the entries are filled, so that cleanup after a failed strdup reaches the
        // entries already written. The rest are still zero.
        if (ok)
            info->package_count = static_cast<uint32_t>(pkgs.size());
        for (size_t i = 0; ok && i < pkgs.size(); ++i) {
            bundle_pkg_info_t &e = info->packages[i];
            e.name = strdup(pkgs[i].name.c_str());
            e.md5 = strdup(pkgs[i].md5.c_str());
            e.cards = strdup(pkgs[i].cards.c_str());
            e.pipd = strdup(pkgs[i].pipd.c_str());
            ok = e.name && e.md5 && e.cards && e.pipd;
        }
    }
    if (!ok) {
        free_bundle_info(&info);
        return nullptr;
    }
    // Sorted by name because is_bundle_valid compares entry i with RPM i. Without packages the
    // list is null and the sort returns at once.
    instcomm_bundle_pkg_list_sort(info->packages, info->package_count);
    return info;
}

} // namespace

// Reads the file line by line, checks that the needed fields are there and builds the record from
// them. *info is written only after those checks have passed, and it becomes null if the record
// cannot be allocated. The caller frees it with free_bundle_info.
extern "C" uint64_t instcomm_get_bundle_info_from_mdata_file(const char *path, bundle_info_t **info, char **err_str)
{
    swd::ErrText err(err_str);
    if (path == nullptr || info == nullptr) {
        IRPM_ERR("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        return irpm::RC_NULL;
    }
    if (access(path, F_OK) != 0) {
        int e = errno;
        IRPM_ERR("%s: Error! file %s doesn't exist\n", __func__, path);
        inst_err_str_add_error(err.own(), "Failed to access() file %s (%s)\n", path, strerror(e));
        return irpm::RC_FAILED;
    }
    // The "e" sets close-on-exec, so commands started by the process do not inherit the
    // descriptor.
    swd::FilePtr f(std::fopen(path, "re"));
    if (!f) {
        int e = errno;
        IRPM_ERR("%s: Error! Can't open file %s (errno=%d: %s)\n", __func__, path, e, strerror(e));
        inst_err_str_add_error(err.own(), "Failed to fopen() file %s (%s)\n", path, strerror(e));
        return swd::rc_errno(RC_FAC_INSTLIB, e);
    }
    std::string values[FIELD_COUNT];
    std::vector<PkgWords> pkgs;
    uint64_t rc = 0;
    // The strings and the vector can throw; the exception is turned into a return code here so
    // that it does not leave a function with C linkage.
    try {
        swd::LineReader reader(f.get());
        std::string value;
        while (auto l = reader.next()) {
            const std::string line(*l);
            bool taken = false;
            // The first key that matches takes the line. If a key occurs on several lines, the
            // value of the last one remains.
            for (size_t i = 0; i < FIELD_COUNT && !taken; ++i) {
                if (pkgmeta::scan_key(line, KEYS[i], value)) {
                    values[i] = value;
                    taken = true;
                }
            }
            PkgWords w;
            // A line counts as a package only if all four words are present. One with three, such
            // as "Package: x.rpm abc all", is ignored, which later shows up in is_bundle_valid as
            // a differing count.
            if (!taken && pkgmeta::scan(line, "Package: %s %s %s %s", {&w.name, &w.md5, &w.cards, &w.pipd}) == 4)
                pkgs.push_back(std::move(w));
        }
    } catch (const std::bad_alloc &) {
        rc = irpm::RC_NOMEM;
    }
    f.reset();
    if (rc == 0) {
        bool missing = false;
        // A key that is present with an empty value is treated like a key that is absent.
        for (size_t i = 0; i < REQUIRED_COUNT; ++i)
            missing = missing || values[i].empty();
        if (missing) {
            int e = errno;
            IRPM_ERR("%s: Error! Atleast one of the metadata fields are NULL (errno=%d: %s)\n", __func__, e,
                     strerror(e));
            inst_err_str_add_error(
                err.own(), "Failed to get metadata information from %s: Atleast one of the fields is NULL\n", path);
            return swd::rc_errno(RC_FAC_INSTLIB, e);
        }
        // Index 6 is the package type and 10 the MD5 sum: only a HOST-ISO may come without a sum.
        if (values[6] != "HOST-ISO" && values[10].empty()) {
            int e = errno;
            IRPM_ERR("%s: Error! MD5 field is NULL (errno=%d: %s)\n", __func__, e, strerror(e));
            inst_err_str_add_error(err.own(), "Failed to get metadata information from %s: MD5 field is NULL\n", path);
            return swd::rc_errno(RC_FAC_INSTLIB, e);
        }
        *info = build_record(values, pkgs);
        if (*info == nullptr)
            rc = irpm::RC_NOMEM;
    }
    if (rc == irpm::RC_NOMEM)
        inst_err_str_add_error(err.own(), "Failed to allocate memory\n");
    return rc;
}

// Digests the concatenated contents of the RPMs directly in dir. File names do not enter the sum,
// but the order in which the shell expands *.rpm does. On success the caller owns *md5 and frees
// it.
extern "C" uint64_t instcomm_compute_bundle_md5_in_dir(const char *dir, char **md5, char **err_str)
{
    swd::ErrText err(err_str);
    if (dir == nullptr || md5 == nullptr) {
        IRPM_ERR("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        return irpm::RC_NULL;
    }
    // The 22 is the same value that the input file query returns for a missing path.
    if (access(dir, F_OK) != 0) {
        int e = errno;
        IRPM_ERR("%s: Failed to access directory %s\n", __func__, dir);
        inst_err_str_add_error(err.own(), "Failed to access() directory %s (%s)\n", dir, strerror(e));
        return 22;
    }
    // The digest goes to a scratch file of this call; the shell that computes
    // it works in the bundle's directory, the process stays where it is.
    swd::ScratchFile out("bundle_md5.txt");
    if (!out.ok()) {
        int e = errno;
        IRPM_ERR("%s: Error! Can't open file %s (errno=%d: %s)\n", __func__, "bundle_md5.txt", e, strerror(e));
        inst_err_str_add_error(err.own(), "Failed to fopen() the file %s (%s)\n", "bundle_md5.txt", strerror(e));
        return swd::rc_errno(RC_FAC_INSTLIB, e);
    }
    // pipefail: a directory without RPMs, or one that cannot be read, fails
    // the call instead of giving the digest of nothing.
    std::string body = "cat -- *.rpm | md5sum > " + swd::shell_quote(out.path());
    // The && stops the digest from being taken in the wrong directory if cd fails. As the output
    // is redirected after the cd, the scratch file's path has to be absolute for the fopen below
    // to find the same file.
    std::string cmd = "cd -- " + swd::shell_quote(dir) + " && " + swd::bash_pipefail(body);
    int status = wsystem(cmd.c_str());
    if (status != 0) {
        int e = errno;
        IRPM_ERR("%s: failed to generate md5 (cmd='%s'): %d(%s)\n", __func__, cmd.c_str(), status, strerror(e));
        inst_err_str_add_error(err.own(), "Failed to run the command 'cd %s ; %s' (%s)\n", dir, body.c_str(),
                               strerror(e));
        return swd::rc_errno(RC_FAC_INSTLIB, e);
    }
    swd::FilePtr f(std::fopen(out.path().c_str(), "re"));
    if (!f) {
        int e = errno;
        IRPM_ERR("%s: Error! Can't open file %s (errno=%d: %s)\n", __func__, out.path().c_str(), e, strerror(e));
        inst_err_str_add_error(err.own(), "Failed to fopen() the file %s (%s)\n", out.path().c_str(), strerror(e));
        return swd::rc_errno(RC_FAC_INSTLIB, e);
    }
    // Reading standard input, md5sum prints a line such as "abc123  -"; its first word, "abc123",
    // is kept. If there were several non-blank lines, the last would count.
    std::string last, word;
    swd::LineReader reader(f.get());
    while (auto line = reader.next())
        if (pkgmeta::scan(*line, "%s", {&word}) == 1)
            last = word;
    *md5 = strdup(last.c_str());
    if (*md5 == nullptr) {
        inst_err_str_add_error(err.own(), "Failed to allocate memory\n");
        return irpm::RC_NOMEM;
    }
    return 0;
}

// Returns 1 if the RPMs found match the declared ones, otherwise 0. Entries are compared by
// position, so names and md5s must be in the same name order as info->packages. The record is
// changed on the way: its package type is converted to upper case in place.
extern "C" uint32_t is_bundle_valid(uint32_t count, char **names, char **md5s, bundle_info_t *info)
{
    if (info == nullptr) {
        IRPM_ERR("%s: bundle info is NULL\n", "is_bundle_valid");
        return 0;
    }
    if (info->package_type != nullptr)
        instcomm_convert_to_uppercase(info->package_type);
    IRPM_LOG("bundle_pkg_type = %s\n", info->package_type != nullptr ? info->package_type : "");
    const char *type = info->package_type != nullptr ? info->package_type : "";
    // These two types are accepted without comparing any RPM; the conversion above makes the test
    // independent of how the file spells them.
    if (std::strcmp(type, "SMU") == 0 || std::strcmp(type, "PACKAGE") == 0)
        return 1;
    // Has to come before the test for a null list, because a record without packages has a null
    // list and is still valid.
    if (count == 0 && info->package_count == 0)
        return 1;
    if (count != info->package_count) {
        IRPM_ERR("%s: RPM number mismtach! run-time RPM count=%d, build-time RPM count=%d\n", "is_bundle_valid",
                 static_cast<int>(count), static_cast<int>(info->package_count));
        return 0;
    }
    if (info->packages == nullptr) {
        IRPM_ERR("%s: bundle package list is NULL\n", "is_bundle_valid");
        return 0;
    }
    // The first mismatch ends the check. The null tests come first in each round, since the
    // comparisons below dereference all four texts.
    for (uint32_t i = 0; i < count; ++i) {
        const bundle_pkg_info_t &d = info->packages[i];
        const char *problem = nullptr;
        if (d.name == nullptr)
            problem = "%s: name of bundle package %d is NULL\n";
        else if (d.md5 == nullptr)
            problem = "%s: md5 of bundle package %d is NULL\n";
        else if (names == nullptr || names[i] == nullptr)
            problem = "%s: name of RPM %d is NULL\n";
        else if (md5s == nullptr || md5s[i] == nullptr)
            problem = "%s: md5 of RPM %d is NULL\n";
        if (problem != nullptr) {
            IRPM_ERR(problem, "is_bundle_valid", static_cast<int>(i));
            return 0;
        }
        // Only the length of the declared name is compared, so it may be a prefix: a declared
        // "foo-1.0" matches the file "foo-1.0.x86_64.rpm".
        if (std::strncmp(names[i], d.name, std::strlen(d.name)) != 0) {
            IRPM_ERR("%s: RPM name mismtach! run-time RPM name=%s, build-time RPM name=%s\n", "is_bundle_valid",
                     names[i], d.name);
            return 0;
        }
        // The declared sum sets the length here as well, so text following it in the found value
        // is ignored.
        if (std::strncmp(md5s[i], d.md5, std::strlen(d.md5)) != 0) {
            IRPM_ERR("%s: RPM md5 mismtach! run-time RPM md5=%s, build-time RPM md5=%s\n", "is_bundle_valid", md5s[i],
                     d.md5);
            return 0;
        }
    }
    return 1;
}

// Makes a record with fixed-size, zeroed text buffers, each reading as "", plus room for one
// package. package_count stays 0 until the caller has a use for the entry and raises it. *info is
// written only on success.
extern "C" uint64_t inst_common_alloc_bundle_info_for_rpm(bundle_info_t **info)
{
    if (info == nullptr)
        return irpm::RC_NULL;
    // In the order of field(). The buffers are filled by bounded copies in rpm_road, which uses
    // the same constants as limits.
    static const size_t sizes[FIELD_COUNT] = {
        BUNDLE_RPM_NAME_LEN,           BUNDLE_RPM_VERSION_LEN,  BUNDLE_RPM_PARENT_VERSION_LEN,
        BUNDLE_RPM_RELEASE_LEN,        BUNDLE_RPM_OS_LEN,       BUNDLE_RPM_PLATFORM_LEN,
        BUNDLE_RPM_PACKAGE_TYPE_LEN,   BUNDLE_RPM_PRESENCE_LEN, BUNDLE_RPM_RESTART_TYPE_LEN,
        BUNDLE_RPM_INSTALL_METHOD_LEN, BUNDLE_RPM_MD5SUM_LEN};
    auto *rec = static_cast<bundle_info_t *>(std::calloc(1, sizeof(bundle_info_t)));
    bool ok = rec != nullptr;
    for (size_t i = 0; ok && i < FIELD_COUNT; ++i) {
        *field(rec, i) = static_cast<char *>(std::calloc(1, sizes[i]));
        ok = *field(rec, i) != nullptr;
    }
    if (ok) {
        rec->packages = static_cast<bundle_pkg_info_t *>(std::calloc(1, sizeof(bundle_pkg_info_t)));
        ok = rec->packages != nullptr;
    }
    if (!ok) {
        free_bundle_info(&rec);
        return irpm::RC_NOMEM;
    }
    *info = rec;
    return 0;
}

// Clears the record without freeing what its members point to, so it is meant for a record that
// owns nothing yet; on a filled one the pointers would be lost.
extern "C" void init_bundle_info(bundle_info_t **info)
{
    if (info == nullptr || *info == nullptr)
        return;
    std::memset(*info, 0, sizeof(bundle_info_t));
}

// Frees the texts but not the entry itself, which is an element of an array. The pointers are
// reset, so a second call does no harm.
extern "C" void free_bundle_pkg_info(bundle_pkg_info_t *entry)
{
    if (entry == nullptr)
        return;
    for (char **p : {&entry->name, &entry->md5, &entry->cards, &entry->pipd, &entry->arch}) {
        std::free(*p);
        *p = nullptr;
    }
}

// count must not exceed the number of entries allocated. With 0 only the array itself is freed,
// which is what a fresh record from inst_common_alloc_bundle_info_for_rpm needs.
extern "C" void free_bundle_pkg_info_list(uint32_t count, bundle_pkg_info_t **list)
{
    if (list == nullptr || *list == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i)
        free_bundle_pkg_info(&(*list)[i]);
    std::free(*list);
    *list = nullptr;
}

// Releases records from both builders, as each text is a separate heap block in either case. The
// packages go before the record because their count and pointer are stored in it. *info ends up
// null, so a repeated call does nothing.
extern "C" void free_bundle_info(bundle_info_t **info)
{
    if (info == nullptr)
        return;
    if (*info != nullptr) {
        for (size_t i = 0; i < FIELD_COUNT; ++i)
            std::free(*field(*info, i));
        free_bundle_pkg_info_list((*info)->package_count, &(*info)->packages);
        std::free(*info);
    }
    *info = nullptr;
}

// Sorts in place by byte value, so "B" comes before "a". Null names count as "" and come first,
// and the order of entries with equal names is not fixed.
extern "C" void instcomm_bundle_pkg_list_sort(bundle_pkg_info_t *list, uint32_t count)
{
    if (list == nullptr || count < 2)
        return;
    std::qsort(list, count, sizeof(bundle_pkg_info_t), [](const void *a, const void *b) {
        const char *x = static_cast<const bundle_pkg_info_t *>(a)->name;
        const char *y = static_cast<const bundle_pkg_info_t *>(b)->name;
        return std::strcmp(x != nullptr ? x : "", y != nullptr ? y : "");
    });
}

// Produces no output; the call in rpm_road has no effect.
extern "C" void print_bundle_info(const bundle_info_t *) {}
