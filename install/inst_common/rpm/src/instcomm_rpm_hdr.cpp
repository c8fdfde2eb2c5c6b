// The header road of the package metadata: a package_mdata from the header of
// an RPM file, its dependency sets and the GROUP items of the old package
// format.
#include "instcomm_rpm_files.h"

#include "inst_err_str.h"
#include "instcomm_rpm_internal.h"

#include <rpm/rpmio.h>
#include <rpm/rpmlib.h>
#include <rpm/rpmtd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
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

// Releases what a read of a tag allocated: nothing for a single text read
// in place, the array of pointers for an array read in place.
void release(rpmtd td)
{
    if (td->flags & (RPMTD_ALLOCED | RPMTD_PTR_ALLOCED))
        rpmtdFreeData(td);
}

// The text of a tag, as headerGetString gives it, without its copy. A
// translatable tag (summary, description, group) read that way is looked up
// in the locale of the environment on every read; when the header holds one
// text for the tag, that lookup can only give it, so the tag is read raw
// first and looked up only when it has texts in several locales.
const char *tag_string(Header h, rpmTagVal tag)
{
    struct rpmtd_s td;
    if (!headerGet(h, tag, &td, HEADERGET_MINMEM | HEADERGET_RAW))
        return nullptr;
    const char *res = nullptr;
    bool translated = false;
    if (td.type == RPM_STRING_TYPE && td.count == 1)
        res = static_cast<const char *>(td.data);
    else if (td.type == RPM_I18NSTRING_TYPE && td.count == 1)
        res = static_cast<const char *const *>(td.data)[0];
    else
        translated = td.type == RPM_I18NSTRING_TYPE && td.count > 1;
    release(&td);
    return translated ? headerGetString(h, tag) : res;
}

// The items 2 to 8 of a GROUP text of the header road, as spans of the
// text: the part between the first two double quotes when it has one, then
// items at runs of '/', at most 20. false when a quote is not closed (no
// item taken).
using GroupItems = std::array<std::string_view, std::size(GROUP_FIELDS)>;
bool split_group(std::string_view text, GroupItems &items)
{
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
        if (item >= 2 && item - 2 < items.size())
            items[item - 2] = text.substr(start, end - start);
    }
    return true;
}

// The names of a dependency tag (requires or obsoletes) as the header holds
// them: the tag's string array, not a whole dependency set with versions
// and flags. The strings stay the header's.
struct NameArray {
    struct rpmtd_s td = {};
    const char *const *names = nullptr;
    uint32_t count = 0;
    size_t text_bytes = 0; // the names with their terminating zeros

    NameArray() = default;
    NameArray(const NameArray &) = delete;
    NameArray &operator=(const NameArray &) = delete;
    ~NameArray() { release(&td); }

    // false when the tag is not an array of texts.
    bool read(Header h, rpmTagVal tag)
    {
        if (!headerGet(h, tag, &td, HEADERGET_MINMEM) || td.count == 0)
            return true;
        if (td.type != RPM_STRING_ARRAY_TYPE || td.data == nullptr)
            return false;
        names = static_cast<const char *const *>(td.data);
        count = td.count;
        for (uint32_t i = 0; i < count; ++i) {
            if (names[i] == nullptr)
                return false;
            text_bytes += std::strlen(names[i]) + 1;
        }
        return true;
    }
};

// The record of one header and every text and list it holds in one
// allocation: the record, the arrays of its name lists, then the texts.
// Release with instcomm_rpm_cleanup_package_mdata, which frees only what
// lies outside the block. Sizes are counted first, then the block filled.
class RecordBlock
{
  public:
    void count_text(std::string_view t) { texts_ += t.size() + 1; }
    // Room for both lists of a dependency tag: the maker's list gets as many
    // slots as the full one, so that each name is looked at once.
    void count_names(const NameArray &a)
    {
        arrays_ += 2 * a.count * sizeof(char *);
        texts_ += a.text_bytes;
    }

    // The record, zeroed; nullptr when memory ran out.
    package_mdata_t *allocate()
    {
        auto *block = static_cast<char *>(std::malloc(sizeof(package_mdata_t) + arrays_ + texts_));
        if (block == nullptr)
            return nullptr;
        std::memset(block, 0, sizeof(package_mdata_t));
        next_array_ = reinterpret_cast<char **>(block + sizeof(package_mdata_t));
        next_text_ = block + sizeof(package_mdata_t) + arrays_;
        return reinterpret_cast<package_mdata_t *>(block);
    }

    char *text(std::string_view t)
    {
        char *out = next_text_;
        std::memcpy(out, t.data(), t.size());
        out[t.size()] = '\0';
        next_text_ += t.size() + 1;
        return out;
    }

    // Both lists of a dependency tag: every name, and the maker's own (the
    // same texts, not copied twice).
    void names(const NameArray &a, rpm_str_list_t &all, rpm_str_list_t &maker)
    {
        if (a.count == 0)
            return;
        all.list = take_array(a.count);
        all.count = a.count;
        char **kept = take_array(a.count);
        uint32_t n = 0;
        for (uint32_t i = 0; i < a.count; ++i) {
            const std::string_view name = a.names[i];
            all.list[i] = text(name);
            if (irpm::is_maker_pkg(name))
                kept[n++] = all.list[i];
        }
        if (n > 0) {
            maker.list = kept;
            maker.count = n;
        }
    }

  private:
    char **take_array(uint32_t n)
    {
        char **out = next_array_;
        next_array_ += n;
        return out;
    }

    size_t arrays_ = 0;
    size_t texts_ = 0;
    char **next_array_ = nullptr;
    char *next_text_ = nullptr;
};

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
    // Everything is looked up first, the texts left in the header; then one
    // block takes the record and its copies.
    RecordBlock block;
    std::string_view texts[std::size(TEXT_TAGS)];
    for (size_t i = 0; i < std::size(TEXT_TAGS); ++i)
        if (const char *t = tag_string(h, TEXT_TAGS[i].tag); t != nullptr) {
            texts[i] = t;
            block.count_text(texts[i]);
        }
    uint64_t build_time = 0;
    struct rpmtd_s td;
    if (headerGet(h, RPMTAG_BUILDTIME, &td, HEADERGET_MINMEM)) {
        const uint32_t *bt = rpmtdGetUint32(&td);
        build_time = bt ? *bt : 0;
        release(&td);
    }
    NameArray requires_, obsoletes;
    if (new_pkg_fmt == 0 && !requires_.read(h, RPMTAG_REQUIRENAME)) {
        IRPM_ERR("Error occurs in reading the dependency set\n");
        IRPM_ERR("Failed to get contents of tag %s\n", "REQUIRES");
        return RC_EINVAL;
    }
    if (!obsoletes.read(h, RPMTAG_OBSOLETENAME)) {
        IRPM_ERR("Error occurs in reading the dependency set\n");
        IRPM_ERR("Failed to get contents of tag %s\n", "OBSOLETES");
        return RC_EINVAL;
    }
    block.count_names(requires_);
    block.count_names(obsoletes);
    GroupItems group{};
    if (new_pkg_fmt == 0) {
        if (const char *g = tag_string(h, RPMTAG_GROUP); g != nullptr && !split_group(g, group))
            IRPM_ERR("Failed to parse tag GROUP\n");
        for (std::string_view item : group)
            if (item.data() != nullptr)
                block.count_text(item);
    }

    package_mdata_t *m = block.allocate();
    if (m == nullptr) {
        IRPM_ERR("Failed to create package meta-data container: no enough memory space\n");
        return RC_ENOMEM;
    }
    for (size_t i = 0; i < std::size(TEXT_TAGS); ++i)
        if (texts[i].data() != nullptr)
            m->*TEXT_TAGS[i].field = block.text(texts[i]);
    m->build_time = build_time;
    block.names(requires_, m->prerequisites_all, m->prerequisites);
    block.names(obsoletes, m->supercedes_all, m->supercedes);
    for (size_t i = 0; i < group.size(); ++i)
        if (group[i].data() != nullptr)
            m->*GROUP_FIELDS[i] = block.text(group[i]);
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
