// The header road of the package metadata: a package_mdata from the header of
// an RPM file, its dependency sets and the GROUP items of the old package
// format.
#include "instcomm_rpm_files.h"

#include "inst_err_str.h"
#include "instcomm_rpm_internal.h"

#include <rpm/rpmio.h>
#include <rpm/rpmlib.h>
#include <rpm/rpmtd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace
{

constexpr uint64_t RC_EIO = 5;
constexpr uint64_t RC_ENOMEM = 12;
constexpr uint64_t RC_EINVAL = 22;
constexpr size_t MAX_GROUP_ITEMS = 20;

struct TextTag {
    rpmTagVal tag;
    char *package_mdata_t::*field;
};
const TextTag TEXT_TAGS[] = {
    {RPMTAG_NAME, &package_mdata_t::name},
    {RPMTAG_VERSION, &package_mdata_t::version},
    {RPMTAG_RELEASE, &package_mdata_t::release},
    {RPMTAG_ARCH, &package_mdata_t::arch},
    {RPMTAG_LICENSE, &package_mdata_t::license},
    {RPMTAG_VENDOR, &package_mdata_t::vendor},
    {RPMTAG_SUMMARY, &package_mdata_t::summary},
    {RPMTAG_DESCRIPTION, &package_mdata_t::description},
    {RPMTAG_BUILDHOST, &package_mdata_t::build_host},
    {RPMTAG_PACKAGER, &package_mdata_t::build_user},
};

// GROUP items 2 to 8 and their fields.
char *package_mdata_t::*const GROUP_FIELDS[] = {
    &package_mdata_t::platform,         &package_mdata_t::card_type,    &package_mdata_t::package_type,
    &package_mdata_t::package_presence, &package_mdata_t::package_PIPD, &package_mdata_t::restart_type,
    &package_mdata_t::install_method,
};

// The text of a tag, as headerGetString gives it. A translatable tag
// (summary, description, group) is looked up there in the locale of the
// environment on every read; in a header whose translation table holds at
// most one locale that lookup can only give the first string, so such a
// header is read raw (`first_only`), without it.
const char *tag_string(Header h, rpmTagVal tag, bool first_only)
{
    if (!first_only)
        return headerGetString(h, tag);
    struct rpmtd_s td;
    if (!headerGet(h, tag, &td, HEADERGET_MINMEM | HEADERGET_RAW))
        return nullptr;
    const char *res = rpmtdCount(&td) == 1 && rpmtdClass(&td) == RPM_STRING_CLASS ? rpmtdGetString(&td) : nullptr;
    rpmtdFreeData(&td);
    return res;
}

// True when the header's translatable texts have one locale at most.
bool one_locale(Header h)
{
    struct rpmtd_s td;
    if (!headerGet(h, RPMTAG_HEADERI18NTABLE, &td, HEADERGET_MINMEM))
        return true;
    bool one = rpmtdCount(&td) <= 1;
    rpmtdFreeData(&td);
    return one;
}

// Splits a GROUP text of the header road: the part between the first two
// double quotes when it has one, then items at runs of '/', at most 20.
// Items 2 to 8 are copied into their fields. false when a quote is not
// closed (nothing copied) or memory ran out (`rc` set, what was copied
// stays for the record's owner).
bool split_group(const char *group, package_mdata_t *m, uint64_t &rc)
{
    std::string_view text = group;
    if (auto q = text.find('"'); q != std::string_view::npos) {
        auto end = text.find('"', q + 1);
        if (end == std::string_view::npos) {
            IRPM_ERR("Invalid tag string: no ending token\n");
            return false;
        }
        text = text.substr(q + 1, end - q - 1);
    }
    size_t pos = 0;
    for (size_t item = 0; pos < text.size() && item < MAX_GROUP_ITEMS; ++item) {
        size_t start = text.find_first_not_of('/', pos);
        if (start == std::string_view::npos)
            break;
        size_t end = text.find('/', start);
        if (end == std::string_view::npos)
            end = text.size();
        pos = end;
        if (item < 2 || item - 2 >= std::size(GROUP_FIELDS))
            continue;
        if ((m->*GROUP_FIELDS[item - 2] = strndup(text.data() + start, end - start)) == nullptr) {
            IRPM_ERR("Failed to duplicate attribute string %.*s: no enough memory space\n",
                     static_cast<int>(end - start), text.data() + start);
            rc = RC_ENOMEM;
            return false;
        }
    }
    return true;
}

uint64_t parse_group(Header h, package_mdata_t *m, bool first_only)
{
    const char *group = tag_string(h, RPMTAG_GROUP, first_only);
    if (group == nullptr)
        return 0;
    uint64_t rc = 0;
    if (!split_group(group, m, rc) && rc == 0)
        IRPM_ERR("Failed to parse tag GROUP\n");
    return rc;
}

uint64_t read_dependencies(Header h, rpmTagVal tag, rpm_str_list_t &all, rpm_str_list_t &maker, const char *what)
{
    int rc = get_dependency_set_strings(h, tag, &all.count, &all.list);
    if (rc != 0) {
        IRPM_ERR("Failed to get contents of tag %s\n", what);
        return static_cast<uint64_t>(rc);
    }
    uint64_t frc = get_manual_input_pkgs(all.count, all.list, &maker.count, &maker.list);
    if (frc != 0)
        IRPM_ERR(tag == RPMTAG_REQUIRENAME ? "Failed to get manual input prerequisites\n"
                                           : "Failed to get manual input supercedes\n");
    return frc;
}

} // namespace

extern "C" int get_dependency_set_strings(Header h, rpmTagVal tag, uint32_t *count, char ***names)
{
    if (h == nullptr || count == nullptr || names == nullptr) {
        IRPM_ERR("Invalid argument(s) passed to function %s\n", "get_dependency_set_strings");
        return static_cast<int>(RC_EINVAL);
    }
    *count = 0;
    *names = nullptr;
    // Only the names are wanted: the tag's string array read as it is, not a
    // whole dependency set with its versions and flags.
    struct rpmtd_s td;
    if (!headerGet(h, tag, &td, HEADERGET_MINMEM))
        return 0;
    int n = static_cast<int>(rpmtdCount(&td));
    int rc = 0;
    char **out = nullptr;
    int got = 0;
    if (n > 0) {
        out = static_cast<char **>(std::calloc(static_cast<size_t>(n), sizeof(char *)));
        if (out == nullptr) {
            IRPM_ERR("Failed to create dependency set string list (count=%d): no enough memory space\n", n);
            rc = static_cast<int>(RC_ENOMEM);
        }
        while (rc == 0 && rpmtdNext(&td) >= 0) {
            const char *name = rpmtdGetString(&td);
            if (name == nullptr || got >= n) {
                IRPM_ERR("Error occurs in reading the dependency set\n");
                rc = static_cast<int>(RC_EINVAL);
            } else if ((out[got] = strdup(name)) == nullptr) {
                IRPM_ERR("Failed to duplicate dependency set string (index=%d): no enough memory space\n", got);
                rc = static_cast<int>(RC_ENOMEM);
            } else {
                ++got;
            }
        }
    }
    rpmtdFreeData(&td);
    if (rc != 0) {
        for (int i = 0; i < got; ++i)
            std::free(out[i]);
        std::free(out);
        return rc;
    }
    *count = static_cast<uint32_t>(got);
    *names = got > 0 ? out : nullptr;
    if (got == 0)
        std::free(out);
    return 0;
}

extern "C" uint64_t read_rpm_tags_from_header(Header h, package_mdata_t **holder, uint32_t new_pkg_fmt)
{
    if (h == nullptr || holder == nullptr) {
        IRPM_ERR("Invalid argument(s) passed to function %s\n", "read_rpm_tags_from_header");
        return RC_EINVAL;
    }
    auto *m = static_cast<package_mdata_t *>(std::calloc(1, sizeof(package_mdata_t)));
    if (m == nullptr) {
        IRPM_ERR("Failed to create package meta-data container: no enough memory space\n");
        return RC_ENOMEM;
    }
    init_package_mdata(m);
    uint64_t rc = 0;
    const bool first_only = one_locale(h);
    for (const auto &t : TEXT_TAGS) {
        const char *v = tag_string(h, t.tag, first_only);
        if (v == nullptr)
            continue;
        if ((m->*t.field = strdup(v)) == nullptr) {
            IRPM_ERR("Failed to duplicate tag string %s: no enough memory space\n", v);
            rc = RC_ENOMEM;
            break;
        }
    }
    if (rc == 0) {
        struct rpmtd_s td;
        if (headerGet(h, RPMTAG_BUILDTIME, &td, HEADERGET_MINMEM)) {
            const uint32_t *bt = rpmtdGetUint32(&td);
            m->build_time = bt ? *bt : 0;
            rpmtdFreeData(&td);
        }
    }
    if (rc == 0 && new_pkg_fmt == 0)
        rc = read_dependencies(h, RPMTAG_REQUIRENAME, m->prerequisites_all, m->prerequisites, "REQUIRES");
    if (rc == 0)
        rc = read_dependencies(h, RPMTAG_OBSOLETENAME, m->supercedes_all, m->supercedes, "OBSOLETES");
    if (rc == 0 && new_pkg_fmt == 0)
        rc = parse_group(h, m, first_only);
    if (rc != 0) {
        instcomm_rpm_cleanup_package_mdata(&m);
        return rc;
    }
    *holder = m;
    return 0;
}

extern "C" uint64_t read_rpm_tags_from_file(rpmts ts, const char *path, package_mdata_t **holder, uint32_t new_pkg_fmt,
                                            char **err_str)
{
    if (path == nullptr || holder == nullptr)
        return RC_EINVAL;
    swd::ErrText err(err_str);
    FD_t fd = Fopen(path, "r.ufdio");
    if (fd == nullptr || Ferror(fd)) {
        int e = errno;
        IRPM_ERR("Failed to open RPM package file %s\n", path);
        inst_err_str_add_error(err.own(), "Failed to fopen() file %s (%s)\n", path, strerror(e));
        if (fd != nullptr)
            Fclose(fd);
        return RC_EIO;
    }
    Header h = nullptr;
    rpmRC rrc = rpmReadPackageFile(ts, fd, path, &h);
    Fclose(fd);
    uint64_t rc = 0;
    switch (rrc) {
    case RPMRC_OK:
        break;
    case RPMRC_NOTFOUND:
        IRPM_ERR(" RPMRC_NOTFOUND  %s\n", path);
        rc = RC_EIO;
        break;
    case RPMRC_FAIL:
        IRPM_ERR("RPMRC_FAIL %s\n", path);
        rc = RC_EIO;
        break;
    case RPMRC_NOTTRUSTED:
        IRPM_ERR("RPMRC_NOTTRUSTED  %s\n", path);
        rc = RC_EIO;
        break;
    case RPMRC_NOKEY:
        IRPM_ERR("RPMRC_NOKEY %s\n", path);
        break;
    default:
        rc = RC_EIO;
        break;
    }
    if (rrc != RPMRC_OK) {
        IRPM_ERR("Failed to obtain header of RPM package file %s\n", path);
        inst_err_str_add_error(err.own(), "Failed to read header of the RPM %s\n", path);
    }
    if (rc == 0 && h != nullptr) {
        rc = read_rpm_tags_from_header(h, holder, new_pkg_fmt);
        if (rc != 0) {
            IRPM_ERR("Failed to read tags from the header of RPM package file %s\n", path);
            inst_err_str_add_error(err.own(), "Failed to read tags from the header of the RPM %s\n", path);
        }
    } else if (rc == 0) {
        rc = RC_EIO;
    }
    headerFree(h);
    return rc;
}
