// Requires, provides and supersedes records of the compatibility checks, and
// the SMU name rules.
#include "inst_err_str.h"
#include "inst_safety.h"
#include "instcomm_compat_internal.h"
#include "instcomm_rpm_cache.h"
#include "instcomm_rpm_files.h"
#include "instcomm_rpm_internal.h"
#include "instcomm_swprofile.h"
#include "swd/cptr.hpp"
#include "swd/format.hpp"

#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

// Three letters "DFX", two more letters and five digits, 3 + 2 + 5 = 10, as in "DFXab12345".
constexpr size_t DFX_LEN = 10;

#define COMPAT_NULL_LINE() IRPM_ERR("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__)

// "DFX", two lower-case letters, five digits, at the start of the text.
bool valid_dfx(const char *p)
{
    // Shorter text is refused here, so the indexing below stays within the string. Longer text
    // passes, since only the first ten characters are looked at: "DFXab12345-1" is accepted.
    if (strnlen(p, DFX_LEN) < DFX_LEN)
        return false;
    // Starts at 3 because the caller has already found the letters "DFX" at this position. The
    // cast is needed: a negative char is undefined input for the character tests.
    for (size_t i = 3; i < 5; ++i)
        if (!std::islower(static_cast<unsigned char>(p[i])))
            return false;
    for (size_t i = 5; i < DFX_LEN; ++i)
        if (!std::isdigit(static_cast<unsigned char>(p[i])))
            return false;
    return true;
}

// Frees the strings inside the entries but not the array itself. Entries that were only partly
// filled are fine as long as their other pointers are null.
void free_provides_entries(provides_info_t *list, uint32_t count)
{
    for (uint32_t i = 0; list != nullptr && i < count; ++i) {
        std::free(list[i].name);
        std::free(list[i].version);
        std::free(list[i].rel_op);
    }
}

// The require list of one package (step 6).
uint64_t fill_requires(const package_mdata_t &m, pkg_require_info_t &r)
{
    // A package without prerequisites is a success and keeps a null list with a count of 0.
    const rpm_str_list_t &pre = m.prerequisites;
    if (pre.count == 0 || pre.list == nullptr)
        return 0;
    // Zeroed memory matters: if a copy fails halfway, the entries not yet reached hold null
    // pointers and can be freed like the rest.
    r.require_list = static_cast<provides_info_t *>(std::calloc(pre.count, sizeof(provides_info_t)));
    if (r.require_list == nullptr)
        return irpm::RC_NOMEM;
    // Set before the entries are filled, so that the caller's cleanup covers every entry after a
    // failure in the loop.
    r.require_count = pre.count;
    const bool new_fmt = irpm::new_pkg_fmt();
    for (uint32_t j = 0; j < pre.count; ++j) {
        provides_info_t &e = r.require_list[j];
        // A null prerequisite leaves an empty entry in place, so readers of the list have to
        // expect a null name.
        if (pre.list[j] == nullptr)
            continue;
        if (new_fmt) {
            // name, operator, version; a longer token is kept whole.
            auto t = compat::tokens(pre.list[j], " \t\r\n");
            // "foo >= 1.2" gives name "foo", operator ">=" and version "1.2". A bare "foo" gives
            // only the name, and the other two stay null. Tokens after the third are ignored.
            if (!t.empty() && (e.name = strdup(t[0].c_str())) == nullptr)
                return irpm::RC_NOMEM;
            if (t.size() > 1 && (e.rel_op = strdup(t[1].c_str())) == nullptr)
                return irpm::RC_NOMEM;
            if (t.size() > 2 && (e.version = strdup(t[2].c_str())) == nullptr)
                return irpm::RC_NOMEM;
        } else {
            // The old format splits only at line ends, so blanks remain part of the name. An empty
            // prerequisite becomes an empty name, not a null one.
            auto t = compat::tokens(pre.list[j], "\r\n");
            if ((e.name = strdup(t.empty() ? "" : t[0].c_str())) == nullptr)
                return irpm::RC_NOMEM;
            // The version is that of the requiring package, not one read from the prerequisite.
            // For an SMU it is the parent version, so r.version has to be filled before this
            // function is called.
            if (r.version != nullptr && (e.version = strdup(r.version)) == nullptr)
                return irpm::RC_NOMEM;
        }
    }
    return 0;
}

} // namespace

// Releases entries and array and sets the caller's pointer to null, which makes a second call
// harmless. The count must be the number of allocated entries.
void compat::free_provides(provides_info_t **list, uint32_t count)
{
    if (list == nullptr || *list == nullptr)
        return;
    free_provides_entries(*list, count);
    std::free(*list);
    *list = nullptr;
}

// Returns a pointer into path, not a copy, so it must not be freed and is valid only as long as
// path. A path ending in a slash gives an empty string, and one without a slash is returned as it
// is.
const char *compat::base_name(const char *path)
{
    if (path == nullptr)
        return nullptr;
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The result is borrowed from the profile and must not be freed. Null means that there is no
// profile or that its version field is not present.
const char *compat::boot_version(const wirec_inst_sw_profile_sdr_ext *swp)
{
    if (swp == nullptr || !WIREC_HAS(&swp->sdr.swp, 4))
        return nullptr;
    return swp->sdr.swp.version;
}

// Splits text at any character of seps and drops empty pieces: "foo = 1.2" split at blanks and
// equal signs gives "foo" and "1.2". The text must not be null.
std::vector<std::string> compat::tokens(const char *text, const char *seps)
{
    std::vector<std::string> out;
    std::string cur;
    for (const char *p = text;; ++p) {
        // The terminator is handled like a separator so that the last token is stored too, and
        // only then does the loop end.
        if (*p == '\0' || std::strchr(seps, *p) != nullptr) {
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
            if (*p == '\0')
                break;
        } else {
            cur += *p;
        }
    }
    return out;
}

// Cleans up count entries and then the array. Users have to set count after filling the list,
// because the contents of the entries are released only up to that number.
compat::MdataList::~MdataList()
{
    for (uint32_t i = 0; list != nullptr && i < count; ++i)
        instcomm_rpm_cleanup_package_mdata(&list[i]);
    std::free(list);
}

// The comparison is exact and case-sensitive. A missing record or type counts as not being an SMU.
extern "C" uint32_t is_smu_package(const package_mdata_t *mdata)
{
    return mdata != nullptr && mdata->package_type != nullptr && std::strcmp(mdata->package_type, "SMU") == 0 ? 1 : 0;
}

// Takes the text between the last dash before the identifier and the dot in front of it. On
// success the caller owns the copy in version, and on the earlier errors version is not touched.
extern "C" uint64_t get_smu_parent_version_from_name(const char *name, char **version)
{
    if (name == nullptr || version == nullptr) {
        COMPAT_NULL_LINE();
        return irpm::RC_NULL;
    }
    // At most 1023 characters are examined, so an identifier beyond that point is not found.
    std::string work(name, strnlen(name, 1023));
    size_t dfx = work.find("DFX");
    if (dfx == std::string::npos) {
        COMPAT_NULL_LINE();
        return irpm::RC_NULL;
    }
    if (!valid_dfx(work.c_str() + dfx)) {
        IRPM_ERR("%s is not a valid SMU name\n", name);
        return 22;
    }
    // A dot must stand directly before the identifier. The test dfx > 0 keeps the index from
    // wrapping when the name starts with it.
    size_t dash = dfx > 0 && work[dfx - 1] == '.' ? work.rfind('-', dfx - 1) : std::string::npos;
    // For "foo-1.2.3.DFXab12345" the identifier is at 10 and the dash at 3, so the copy below
    // takes 5 characters from position 4: "1.2.3". A name without such a dash is refused.
    if (dash == std::string::npos) {
        IRPM_ERR("%s is not a valid SMU name: failed to find parent version\n", name);
        return 22;
    }
    *version = strdup(work.substr(dash + 1, dfx - 1 - (dash + 1)).c_str());
    if (*version == nullptr) {
        COMPAT_NULL_LINE();
        return irpm::RC_NULL;
    }
    return 0;
}

// Works on the package name alone: the record's own version appears only in the error message. The
// result is owned by the caller, as with the name-based function.
extern "C" uint64_t get_smu_parent_version_from_mdata(const package_mdata_t *mdata, char **version)
{
    if (mdata == nullptr || mdata->name == nullptr) {
        COMPAT_NULL_LINE();
        return irpm::RC_NULL;
    }
    uint64_t rc = get_smu_parent_version_from_name(mdata->name, version);
    if (rc != 0)
        IRPM_ERR("Failed to find parent version for SMU: pkg_mdata->name=%s, pkg_mdata->version=%s\n",
                 compat::or_NULL(mdata->name), compat::or_NULL(mdata->version));
    return rc;
}

// Splits at the last dash, so "foo.DFXab12345-1.0" gives "foo.DFXab12345" and "1.0". Earlier
// dashes stay in the first part. Both results are allocated and pass to the caller.
extern "C" uint64_t instcomm_get_dfid_and_version_from_smu(const char *smu, char **dfid, char **version)
{
    if (smu == nullptr || dfid == nullptr || version == nullptr) {
        COMPAT_NULL_LINE();
        return irpm::RC_NULL;
    }
    std::string text(smu);
    size_t dash = text.rfind('-');
    if (dash == std::string::npos) {
        COMPAT_NULL_LINE();
        return irpm::RC_NULL;
    }
    // Both copies are held by owning pointers until everything has succeeded. If the second copy
    // fails, the first is freed and the caller's outputs remain unchanged.
    swd::c_ptr<char> id(strdup(text.substr(0, dash).c_str()));
    swd::c_ptr<char> ver;
    if (dash + 1 < text.size())
        ver.reset(strdup(text.substr(dash + 1).c_str()));
    // A name that ends in a dash is accepted with a null version. A missing version copy is an
    // error only when there was text after the dash.
    if (!id || (dash + 1 < text.size() && !ver)) {
        COMPAT_NULL_LINE();
        return irpm::RC_NULL;
    }
    IRPM_LOG(" dfid id is %s and version is %s\n", id.get(), ver ? ver.get() : "(null)");
    *dfid = id.release();
    *version = ver.release();
    return 0;
}

// Edits the string in place. A leading identifier is removed, so "DFXab12345.foo" becomes "foo".
// Otherwise the text is cut before the identifier, so "foo-1.DFXab12345" becomes "foo-1".
extern "C" void strip_dfx_id(char **text)
{
    if (text == nullptr || *text == nullptr)
        return;
    char *s = *text;
    char *dfx = std::strstr(s, "DFX");
    if (dfx == nullptr)
        return;
    if (dfx == s) {
        // Identifier and one separator dropped; moved within the same
        // allocation so that the owner can still free it.
        size_t len = std::strlen(s);
        // The minimum covers text with nothing after the identifier: for "DFXab12345" only 10
        // characters are skipped, not 11, and the result is empty.
        size_t skip = std::min(len, DFX_LEN + 1);
        // The ranges can overlap, hence memmove. The extra byte carries the terminator along: with
        // length 14 and skip 11, four bytes are moved.
        std::memmove(s, s + skip, len - skip + 1);
    } else {
        // The identifier is not at the start here, so the character before it exists. It is
        // overwritten, which drops the separator together with everything after it.
        dfx[-1] = '\0';
    }
}

// Frees every string of a record except file, which only points into a path owned by someone else.
// The count must be the one the array was created with.
extern "C" void free_pkg_require_info(pkg_require_info_t **list, uint32_t count)
{
    if (list == nullptr || *list == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i) {
        pkg_require_info_t &r = (*list)[i];
        std::free(r.name);
        std::free(r.version);
        std::free(r.release);
        std::free(r.zorv_release);
        compat::free_provides(&r.require_list, r.require_count);
    }
    std::free(*list);
    *list = nullptr;
}

// Rows that were never filled are null throughout and pass through harmlessly, so this also serves
// as the cleanup of a gathering that failed midway.
extern "C" void free_pkg_supercede_info(pkg_supercede_info_t **list, uint32_t count)
{
    if (list == nullptr || *list == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i) {
        pkg_supercede_info_t &s = (*list)[i];
        std::free(s.name);
        std::free(s.version);
        compat::free_provides(&s.supercede_list, s.supercede_count);
    }
    std::free(*list);
    *list = nullptr;
}

// Builds one record per file, in the order of files. On success the caller frees the array with
// free_pkg_require_info and the same count. On failure everything is released here and out is not
// written.
extern "C" uint64_t instcomm_get_require_info_from_files(uint32_t count, char **files, char **file_names,
                                                         pkg_require_info_t **out, char **err_str)
{
    static const char *const func = "instcomm_get_require_info_from_files";
    if (count == 0 || files == nullptr) {
        IRPM_ERR("Invalid argument passed to function %s: pkg_file_list is empty\n", func);
        return 22;
    }
    if (out == nullptr) {
        IRPM_ERR("Invalid argument passed to function %s: require_info_list_p is NULL\n", func);
        return 22;
    }
    swd::ErrText err(err_str);
    compat::MdataList md;
    uint64_t rc = instcomm_rpm_get_rpm_mdata_from_files(count, files, &md.list, err.own());
    if (rc != 0) {
        IRPM_ERR("%s: failed to get package meta-data for the given files.\n", func);
        return rc;
    }
    md.count = count;
    // Zeroed so that the shared cleanup at the end can run over all rows, including those the loop
    // did not reach.
    auto *list = static_cast<pkg_require_info_t *>(std::calloc(count, sizeof(pkg_require_info_t)));
    if (list == nullptr) {
        IRPM_ERR("Failed to create require_info_list: no enough memory space\n");
        inst_err_str_add_error(err.own(), "Failed to allocate memory\n");
        return 12;
    }
    const bool new_fmt = irpm::new_pkg_fmt();
    for (uint32_t i = 0; i < count && rc == 0; ++i) {
        const package_mdata_t &m = *md.list[i];
        pkg_require_info_t &r = list[i];
        // Fields missing from the metadata stay null and are no error: only a failed copy is. An
        // empty tp_release is treated like a missing one, so zorv_release is null or has text.
        if ((m.name != nullptr && (r.name = strdup(m.name)) == nullptr) ||
            (m.release != nullptr && (r.release = strdup(m.release)) == nullptr) ||
            (m.tp_release != nullptr && m.tp_release[0] != '\0' &&
             (r.zorv_release = strdup(m.tp_release)) == nullptr)) {
            rc = irpm::RC_NOMEM;
            break;
        }
        // In the old format an SMU stands for a change to its parent, so the version recorded is
        // the parent's, read from the name. In the new format SMUs use their own version like
        // other packages.
        if (is_smu_package(&m) && !new_fmt) {
            rc = get_smu_parent_version_from_mdata(&m, &r.version);
            if (rc != 0) {
                IRPM_ERR("%s: failed to get parent version for smu %s\n", func, compat::or_NULL(m.name));
                inst_err_str_add_error(err.own(), "Failed to get version information for SMU %s\n",
                                       compat::or_NULL(m.name));
                break;
            }
            if (r.version == nullptr) {
                IRPM_ERR("%s: parent version obtained for smu %s is NULL\n", func, compat::or_NULL(m.name));
                inst_err_str_add_error(err.own(), "Version information obtained for SMU %s is NULL\n",
                                       compat::or_NULL(m.name));
                rc = 22;
                break;
            }
        } else if (m.version != nullptr && (r.version = strdup(m.version)) == nullptr) {
            rc = irpm::RC_NOMEM;
            break;
        }
        // Borrowed from the caller's array, so the list must not outlive those strings. The cast
        // only fits the field's type: the text is neither changed nor freed through it.
        r.file = const_cast<char *>(compat::base_name(file_names != nullptr ? file_names[i] : files[i]));
        // Has to come last, because the old format copies r.version into each requirement. A
        // failure ends the loop through its condition.
        rc = fill_requires(m, r);
    }
    if (rc == irpm::RC_NOMEM)
        inst_err_str_add_error(err.own(), "Failed to allocate memory\n");
    if (rc != 0) {
        free_pkg_require_info(&list, count);
        return rc;
    }
    *out = list;
    return 0;
}

// Joins the provides of all files into one flat array, in file order. Which file an entry came
// from is not kept. The outputs are written only on success, and the array is then freed with
// compat::free_provides and the returned count.
extern "C" uint64_t instcomm_get_provides_info_from_files(uint32_t count, char **files, provides_info_t **out,
                                                          uint32_t *out_count, char **err_str)
{
    static const char *const func = "instcomm_get_provides_info_from_files";
    if (count == 0 || files == nullptr) {
        IRPM_ERR("Invalid argument passed to function %s: pkg_file_list is empty\n", func);
        return 22;
    }
    if (out == nullptr || out_count == nullptr) {
        IRPM_ERR("Invalid argument passed to function %s: require_info_list_p is NULL\n", func);
        return 22;
    }
    swd::ErrText err(err_str);
    provides_info_t *list = nullptr;
    uint32_t total = 0;
    uint64_t rc = 0;
    for (uint32_t i = 0; i < count && rc == 0; ++i) {
        // The record is shared with the cache, so its strings are copied and not taken over. The
        // pointer keeps the record alive while they are read.
        std::shared_ptr<const package_mdata_t> rec;
        uint64_t lrc = pkgmeta::cache_lookup(files[i], 0, nullptr, rec);
        if (lrc != 0 || !rec) {
            // Every file's provides are needed: a file without metadata
            // fails the gathering, never a verdict from part of the list.
            IRPM_ERR("RPMERROR: %s Failed to find provides inforc = %ld\n", func, static_cast<long>(lrc));
            rc = lrc != 0 ? lrc : irpm::RC_FAILED;
            break;
        }
        // A file that provides nothing is valid and adds no entries.
        uint32_t n = rec->provides != nullptr ? rec->provides_count : 0;
        IRPM_LOG("RPMINFO: RPM %s total_provides_count = %u bundle_mdata->provides_count = %u\n", files[i], total + n,
                 n);
        if (n > 0) {
            // The result goes into a separate pointer, because a failed realloc leaves the old
            // block allocated and it still has to be freed below.
            auto *grown = static_cast<provides_info_t *>(std::realloc(list, (total + n) * sizeof(provides_info_t)));
            if (grown == nullptr) {
                IRPM_ERR(list == nullptr ? "RPMERROR: %s Failed to alloc provides_info rc = %ld\n"
                                         : "RPMERROR: Failed to realloc provides_info \n",
                         func, static_cast<long>(irpm::RC_NOMEM));
                rc = list == nullptr ? irpm::RC_NOMEM : 12;
                break;
            }
            list = grown;
            // realloc does not clear the added part. It is zeroed and counted in total before any
            // string is copied, so cleanup after a failed copy meets only valid or null pointers.
            std::memset(list + total, 0, n * sizeof(provides_info_t));
            total += n;
        }
        for (uint32_t j = 0; j < n && rc == 0; ++j) {
            const provides_info_t &p = rec->provides[j];
            // total already includes this file, so its entries begin at total - n. After files
            // with 3 and 2 provides, total is 5 and the second file fills 3 and 4.
            provides_info_t &e = list[total - n + j];
            struct {
                const char *from;
                char **to;
                const char *msg;
            } fields[] = {{p.name, &e.name, "RPMERROR: %s Failed to copy providesname rc = %ld\n"},
                          {p.version, &e.version, "RPMERROR: %s Failed to copy providesversion rc = %ld\n"},
                          {p.rel_op, &e.rel_op, "RPMERROR: %s Failed to copy providesrelation op rc = %ld\n"}};
            // All three fields are required: a missing name, version or operator fails the whole
            // gathering. Each copy is written straight into the list, so a partly filled entry is
            // released with it.
            for (auto &f : fields) {
                if (f.from == nullptr)
                    rc = irpm::RC_NULL;
                else if ((*f.to = strdup(f.from)) == nullptr)
                    rc = irpm::RC_NOMEM;
                if (rc != 0) {
                    IRPM_ERR(f.msg, func, static_cast<long>(rc));
                    break;
                }
            }
            // Reached with rc 0 only when all three copies exist, so the log lines print no null
            // pointer.
            if (rc == 0) {
                IRPM_LOG("RPMINFO:  Name = %s\n", e.name);
                IRPM_LOG("RPMINFO: Version = %s\n", e.version);
                IRPM_LOG("RPMINFO: Relational op = %s\n", e.rel_op);
            }
        }
        IRPM_LOG("RPMINFO: total_provides_index = %d\n", static_cast<int>(total));
    }
    if (rc != 0) {
        if (rc == irpm::RC_NOMEM || rc == irpm::RC_NULL || rc == 12)
            inst_err_str_add_error(err.own(), "Failed to allocate memory\n");
        compat::free_provides(&list, total);
        return rc;
    }
    *out = list;
    *out_count = total;
    return 0;
}

// Looks up each installed package by name and records what it supersedes, one row per name in the
// given order. The caller frees the result with free_pkg_supercede_info and the same count.
extern "C" uint64_t instcomm_get_supercede_info_from_installed_rpms(uint32_t count, char **names,
                                                                    pkg_supercede_info_t **out)
{
    static const char *const func = "instcomm_get_supercede_info_from_installed_rpms";
    if (names == nullptr || out == nullptr) {
        COMPAT_NULL_LINE();
        return irpm::RC_NULL;
    }
    // At least one row is allocated, since calloc with a size of 0 may return null, which would
    // look like a lack of memory. With count 0 the call succeeds with a list that is not null.
    auto *list = static_cast<pkg_supercede_info_t *>(std::calloc(count > 0 ? count : 1, sizeof(pkg_supercede_info_t)));
    if (list == nullptr) {
        IRPM_ERR("Error! Can't allocate package_list");
        return 12;
    }
    uint64_t rc = 0;
    for (uint32_t i = 0; i < count && rc == 0; ++i) {
        pkg_supercede_info_t &s = list[i];
        IRPM_LOG("RPMINFO: Name %s\n", compat::or_NULL(names[i]));
        // A null name fails the whole call, like a failed copy, but with its own return code.
        if (names[i] == nullptr || (s.name = strdup(names[i])) == nullptr) {
            rc = names[i] == nullptr ? irpm::RC_NULL : irpm::RC_NOMEM;
            IRPM_ERR("RPMERROR: %s Failed to copy cur_supercede name info rc = %ld\n", func, static_cast<long>(rc));
            break;
        }
        std::shared_ptr<const package_mdata_t> rec;
        uint64_t lrc = pkgmeta::cache_lookup(names[i], 1, nullptr, rec);
        if (lrc != 0 || !rec) {
            // No verdict from part of the installed kernel packages.
            IRPM_ERR("RPMERROR: %s Failed to find supersede inforc = %ld\n", func, static_cast<long>(lrc));
            rc = lrc != 0 ? lrc : irpm::RC_FAILED;
            break;
        }
        const rpm_str_list_t &sup = rec->supercedes_all;
        uint32_t n = sup.list != nullptr ? sup.count : 0;
        IRPM_LOG("RPMTESTING : supercede_count = %d \n", static_cast<int>(n));
        // A package that supersedes nothing keeps its row, with the name set, a null list and a
        // count of 0.
        if (n == 0)
            continue;
        s.supercede_list = static_cast<provides_info_t *>(std::calloc(n, sizeof(provides_info_t)));
        if (s.supercede_list == nullptr) {
            rc = irpm::RC_NOMEM;
            IRPM_ERR("RPMERROR: Failed to copy supercede info rc=%ld %s count = %d\n", static_cast<long>(rc), names[i],
                     static_cast<int>(n));
            break;
        }
        // Set as soon as the array exists, so that cleanup reaches the copied strings when a later
        // entry fails.
        s.supercede_count = n;
        for (uint32_t j = 0; j < n && rc == 0; ++j) {
            if (sup.list[j] == nullptr) {
                rc = irpm::RC_NULL;
                IRPM_ERR("RPMERROR: Failed to copy supercede data rc=%ld %s\n", static_cast<long>(rc), names[i]);
                break;
            }
            // "name = version": split at blanks, equal signs and the line end.
            auto t = compat::tokens(sup.list[j], " =\t\r\n");
            provides_info_t &e = s.supercede_list[j];
            // Each entry needs at least two tokens: "foo = 1.2" gives name "foo" and version
            // "1.2". The equal sign is a separator, so rel_op stays null. An entry with a name but
            // no version fails the call.
            if (t.empty() || (e.name = strdup(t[0].c_str())) == nullptr) {
                rc = t.empty() ? irpm::RC_NULL : irpm::RC_NOMEM;
                IRPM_ERR("RPMERROR: Failed to copy supercede pkg rc=%ld %s\n", static_cast<long>(rc), sup.list[j]);
            } else if (t.size() < 2 || (e.version = strdup(t[1].c_str())) == nullptr) {
                rc = t.size() < 2 ? irpm::RC_NULL : irpm::RC_NOMEM;
                IRPM_ERR("RPMERROR: Failed to copy supercede ver rc=%ld %s\n", static_cast<long>(rc), sup.list[j]);
            }
        }
    }
    if (rc != 0) {
        free_pkg_supercede_info(&list, count);
        return rc;
    }
    *out = list;
    return 0;
}

// Finds the profile package that lists an RPM with the same identifier and returns a copy of its
// name. Without a match the call still returns 0 and leaves parent as it was, so callers should
// set it to null beforehand.
extern "C" uint64_t instcomm_get_parent_pkg_for_rpm(const char *rpm, const wirec_inst_sw_profile_sdr_ext *swp,
                                                    char **parent)
{
    if (swp == nullptr || rpm == nullptr || parent == nullptr) {
        COMPAT_NULL_LINE();
        return irpm::RC_NULL;
    }
    if (swd::swp_sdr_ext_empty(swp)) {
        IRPM_LOG("SWPROFILE is empty\n");
        return 0;
    }
    const wirec_inst_sw_profile &p = swp->sdr.swp;
    if (!WIREC_HAS(&p, 3) || p.packages == nullptr)
        return 0;
    // The key runs from the identifier to the end of the name. This check follows the tests for an
    // empty profile, so a name without an identifier is an error only when there are packages to
    // search.
    const char *key = std::strstr(rpm, "DFX");
    if (key == nullptr)
        return 22;
    const char *found = nullptr;
    for (uint32_t i = 0; i < p.pkg_cnt; ++i) {
        const wirec_inst_sw_profile_pkg &e = p.packages[i];
        if (!WIREC_HAS(&e, 2) || e.rpms == nullptr)
            continue;
        for (uint32_t j = 0; j < e.rpm_cnt; ++j) {
            // Both names are compared from the identifier on, so differing prefixes do not matter.
            // A listed "y.DFXab12345-1.0" matches the key "DFXab12345", but a listed
            // "y.DFXab12345" does not match the key "DFXab12345-1.0".
            const char *tail = e.rpms[j] != nullptr ? std::strstr(e.rpms[j], "DFX") : nullptr;
            // The search goes on after a hit, so the last match decides. If that package has no
            // name field, found becomes null again and no parent is reported.
            if (tail != nullptr && std::strstr(tail, key) != nullptr)
                found = WIREC_HAS(&e, 1) ? e.name : nullptr;
        }
    }
    // found points into the profile, so the caller receives a copy that it has to free.
    if (found != nullptr && (*parent = strdup(found)) == nullptr)
        return irpm::RC_NOMEM;
    return 0;
}

// Formats the record into the debug buffer, with RPM_DEBUG_INFO_LEN as the limit of each call.
// Null strings are replaced through or_NULL, since names and versions may be missing.
extern "C" void print_pkg_require_info(const pkg_require_info_t *info)
{
    if (info == nullptr)
        return;
    swd::format_to(rpm_debug_info_g, RPM_DEBUG_INFO_LEN, "%s: Package name=%s, version=%s, require_count=%d\n",
                   __func__, compat::or_NULL(info->name), compat::or_NULL(info->version),
                   static_cast<int>(info->require_count));
    // The list is tested as well as the count, so a record without requirements prints only its
    // heading. The operator is not shown.
    for (uint32_t i = 0; info->require_list != nullptr && i < info->require_count; ++i)
        swd::format_to(rpm_debug_info_g, RPM_DEBUG_INFO_LEN, "require_list[%d]: name=%s, version=%s\n",
                       static_cast<int>(i), compat::or_NULL(info->require_list[i].name),
                       compat::or_NULL(info->require_list[i].version));
}

// Counterpart of print_pkg_require_info for supersedes records, with the same buffer and the same
// handling of null strings.
extern "C" void print_pkg_supercede_info(const pkg_supercede_info_t *info)
{
    if (info == nullptr)
        return;
    swd::format_to(rpm_debug_info_g, RPM_DEBUG_INFO_LEN, "%s: Package name=%s, version=%s, supercede_count=%d\n",
                   __func__, compat::or_NULL(info->name), compat::or_NULL(info->version),
                   static_cast<int>(info->supercede_count));
    for (uint32_t i = 0; info->supercede_list != nullptr && i < info->supercede_count; ++i)
        swd::format_to(rpm_debug_info_g, RPM_DEBUG_INFO_LEN, "supercede_list[%d]: name=%s, version=%s\n",
                       static_cast<int>(i), compat::or_NULL(info->supercede_list[i].name),
                       compat::or_NULL(info->supercede_list[i].version));
}
