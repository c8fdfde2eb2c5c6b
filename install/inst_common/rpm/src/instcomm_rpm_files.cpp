// Package metadata of a list of RPM files: the header road in the old
// package format, copies of the metadata cache's records in the new one.
#include "instcomm_rpm_files.h"

#include "inst_err_str.h"
#include "instcomm_rpm_cache.h"
#include "instcomm_rpm_cmd.h"
#include "instcomm_rpm_internal.h"

#include <rpm/rpmlib.h>

#include <cstring>
#include <string>

namespace
{

// Takes the full count even after an early failure: the slots come from calloc, so those never
// reached are null and are passed to the cleanup as null.
void release_all(package_mdata_t **list, uint32_t count)
{
    if (list == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i)
        instcomm_rpm_cleanup_package_mdata(&list[i]);
    std::free(list);
}

// The old format: every header read with one transaction set of the node
// root's database (read_node_rpmdb), whose signature keys come from there; a
// read that gave up waiting for a database locked by another process fails.
uint64_t read_headers(uint32_t count, char **files, package_mdata_t **list, char **err)
{
    // Set by read_node_rpmdb when the database lock stopped the read. It only adds an error text
    // here; the return code is the one that read_node_rpmdb gave.
    bool locked = false;
    uint64_t rc = irpm::read_node_rpmdb(
        [&](rpmts ts) {
            for (uint32_t i = 0; i < count; ++i) {
                // The first unreadable file ends the loop. Records already read stay in `list` for
                // the caller to release.
                if (uint64_t frc = read_rpm_tags_from_file(ts, files[i], &list[i], 0, err); frc != 0) {
                    IRPM_ERR("Failed to read tags from RPM package file %s\n", files[i]);
                    return frc;
                }
            }
            return uint64_t{0};
        },
        locked);
    // The lock concerns the database and not one file, so the message simply names the first file
    // of the list.
    if (locked)
        inst_err_str_add_error(err, "Failed to read header of the RPM %s\n", files[0]);
    return rc;
}

// One text field to copy. `cap` is the size given to snprintf, terminator included, so it must not
// exceed the buffer that instcomm_alloc_pkg_mdata_all makes for that field.
struct CopyField {
    char *package_mdata_t::*field;
    size_t cap;
    const char *words;
};
// Text fields that are not listed here are not copied from the cache. The build time and the four
// lists are handled separately in copy_from_cache.
const CopyField COPY_FIELDS[] = {
    {&package_mdata_t::name, PKG_MDATA_NAME_LEN, "rpm name"},
    {&package_mdata_t::version, PKG_MDATA_VERSION_LEN, "rpm version"},
    {&package_mdata_t::release, PKG_MDATA_RELEASE_LEN, "rpm release"},
    {&package_mdata_t::tp_release, PKG_MDATA_TP_RELEASE_LEN, "rpmtp release"},
    {&package_mdata_t::arch, PKG_MDATA_ARCH_LEN, "rpm arch"},
    {&package_mdata_t::vendor, PKG_MDATA_VENDOR_LEN, "rpm vendor"},
    {&package_mdata_t::package_type, PKG_MDATA_PACKAGE_TYPE_LEN, "rpm pkg type"},
    {&package_mdata_t::package_presence, PKG_MDATA_PRESENCE_LEN, "rpm pkg presence"},
    {&package_mdata_t::package_PIPD, PKG_MDATA_PIPD_LEN, "rpm pkg pipd"},
    {&package_mdata_t::restart_type, PKG_MDATA_RESTART_TYPE_LEN, "rpm restart type"},
    {&package_mdata_t::install_method, PKG_MDATA_INSTALL_METHOD_LEN, "rpm install method"},
    {&package_mdata_t::platform, PKG_MDATA_PLATFORM_LEN, "rpm platform"},
    {&package_mdata_t::card_type, PKG_MDATA_CARD_TYPE_LEN, "rpm card type"},
    {&package_mdata_t::build_host, PKG_MDATA_BUILD_HOST_LEN, "rpm build host"},
    {&package_mdata_t::build_user, PKG_MDATA_BUILD_USER_LEN, "rpm build user"},
    {&package_mdata_t::license, PKG_MDATA_LICENSE_LEN, "rpm license"},
    {&package_mdata_t::summary, PKG_MDATA_SUMMARY_LEN, "rpm summary"},
    {&package_mdata_t::description, PKG_MDATA_DESCRIPTION_LEN, "rpm description"},
};

// Turns null into an empty text, because passing null for "%s" is undefined.
const char *text(const char *s)
{
    return s ? s : "";
}

// A copy of a text list; false when memory runs out (what was copied stays
// in the destination for its owner to release).
bool copy_list(const rpm_str_list_t &from, rpm_str_list_t &to)
{
    // Cleared first, so that an empty source or a failed allocation leaves a valid empty list.
    to.count = 0;
    to.list = nullptr;
    if (from.count == 0 || from.list == nullptr)
        return true;
    to.list = static_cast<char **>(std::calloc(from.count, sizeof(char *)));
    if (to.list == nullptr)
        return false;
    // Set before the strings are copied: if strdup fails halfway, the owner sees all slots, with
    // the unfilled ones null from calloc. Null entries of the source stay null at the same index.
    to.count = from.count;
    for (uint32_t i = 0; i < from.count; ++i)
        if (from.list[i] != nullptr && (to.list[i] = strdup(from.list[i])) == nullptr)
            return false;
    return true;
}

// The new format: one record per file, copied from the cache's record of the
// file. A file whose lookup fails fails the whole call.
uint64_t copy_from_cache(uint32_t count, char **files, package_mdata_t **list, char **err)
{
    const char *func = "instcomm_rpm_get_rpm_mdata_from_files";
    for (uint32_t i = 0; i < count; ++i) {
        // The record is stored in the caller's list before its buffers are allocated, so that any
        // later failure leaves it where release_all finds it.
        list[i] = static_cast<package_mdata_t *>(std::calloc(1, sizeof(package_mdata_t)));
        uint64_t rc = list[i] ? instcomm_alloc_pkg_mdata_all(&list[i]) : irpm::RC_NOMEM;
        if (rc != 0) {
            IRPM_ERR("RPMERROR: %s Failed to allocate pkg mdata rc = %ld\n", func, static_cast<long>(rc));
            inst_err_str_add_error(err, "Failed to allocate memory\n");
            return rc;
        }
        IRPM_LOG("RPMINFO: Name %s\n", files[i]);
        std::shared_ptr<const package_mdata_t> rec;
        rc = pkgmeta::cache_lookup(files[i], 0, nullptr, rec);
        if (rc != 0 || !rec) {
            // A lookup that reports success without a record must not return 0, or the caller
            // would take the half-built list as complete.
            if (rc == 0)
                rc = irpm::RC_FAILED;
            IRPM_ERR("RPMERROR: %s Failed to fetch rpm mdatainfo rc = %ld\n", func, static_cast<long>(rc));
            inst_err_str_add_error(err, "Failed to read header of the RPM %s\n", files[i]);
            return rc;
        }
        package_mdata_t *m = list[i];
        for (const auto &f : COPY_FIELDS) {
            // Too long a text is cut, not refused: snprintf returns the full length, so with a cap
            // of 8 a text of 10 characters stores 7 and returns 10. Only a negative result counts
            // as a failure.
            if (std::snprintf(m->*f.field, f.cap, "%s", text(rec.get()->*f.field)) < 0) {
                IRPM_ERR("RPMERROR: Failed to copy %s\n", f.words);
                return irpm::RC_FAILED;
            }
        }
        m->build_time = rec->build_time;
        IRPM_LOG("RPMINFO: Name %s \n Version %s \n Release %s\ntp_release %s\n arch %s\n vendor %s\n package_type "
                 "%s\npackage_presence %s\n PIPD %s\n restart_type %s\ninstall_method %s\n platform %s\n card_type "
                 "%s\nbuild_host %s\n build_user %s\n license %s\nsummary %s\n description %s\n",
                 m->name, m->version, m->release, m->tp_release, m->arch, m->vendor, m->package_type,
                 m->package_presence, m->package_PIPD, m->restart_type, m->install_method, m->platform, m->card_type,
                 m->build_host, m->build_user, m->license, m->summary, m->description);
        // The chain stops at the first list that runs out of memory. Lists copied before it stay
        // in the record and are released with it.
        if (!copy_list(rec->prerequisites_all, m->prerequisites_all) ||
            !copy_list(rec->prerequisites, m->prerequisites) || !copy_list(rec->supercedes_all, m->supercedes_all) ||
            !copy_list(rec->supercedes, m->supercedes)) {
            inst_err_str_add_error(err, "Failed to allocate memory\n");
            return irpm::RC_NOMEM;
        }
        print_package_mdata(m);
    }
    return 0;
}

} // namespace

// Returns one metadata record per file, in the order of `files`, or nothing: `*out` is written
// only on success, and then the caller owns both the array and the records. A single bad file
// discards the records of all the others.
extern "C" uint64_t instcomm_rpm_get_rpm_mdata_from_files(uint32_t count, char **files, package_mdata_t ***out,
                                                          char **err_str)
{
    const char *func = "instcomm_rpm_get_rpm_mdata_from_files";
    if (out == nullptr || check_package_list(count, files) != 0) {
        IRPM_ERR("Invalid argument(s) passed to function %s\n", func);
        return 22;
    }
    swd::ErrText err(err_str);
    // Zeroed slots are what lets release_all run over the whole array after a partial read.
    auto **list = static_cast<package_mdata_t **>(std::calloc(count, sizeof(package_mdata_t *)));
    if (list == nullptr) {
        IRPM_ERR("Failed to create package meta-data list: no enough memory space\n");
        inst_err_str_add_error(err.own(), "Failed to allocate memory\n");
        return 12;
    }
    // The package format is asked once per call, so all files of a call take the same road.
    uint64_t rc = irpm::new_pkg_fmt() ? copy_from_cache(count, files, list, err.own())
                                      : read_headers(count, files, list, err.own());
    if (rc != 0) {
        release_all(list, count);
        return rc;
    }
    *out = list;
    return 0;
}

// Runs the list function with one file and hands its single record to the caller. On failure
// `*mdata` is left untouched, and the collected error text is dropped, leaving the return code and
// the log.
extern "C" uint64_t instcomm_rpm_get_rpm_mdata_from_file(const char *file, package_mdata_t **mdata)
{
    if (mdata == nullptr)
        return 22;
    char *files[] = {const_cast<char *>(file)};
    package_mdata_t **list = nullptr;
    char *err = nullptr;
    uint64_t rc = instcomm_rpm_get_rpm_mdata_from_files(1, files, &list, &err);
    std::free(err);
    if (rc != 0) {
        IRPM_ERR("Failed to get meta-data from RPM %s, rc=%ld\n", file ? file : "NULL", static_cast<long>(rc));
        return rc;
    }
    *mdata = list[0];
    // Frees the one-element array only; the record it pointed to now belongs to the caller.
    std::free(list);
    return 0;
}
