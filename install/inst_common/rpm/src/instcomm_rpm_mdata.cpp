// The package_mdata record: allocation, release, the debug dump, and the
// filter that keeps the dependencies naming the maker's own packages.
#include "instcomm_rpm_internal.h"

#include "inst_safety.h"
#include "swd/format.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <string_view>

namespace
{

// Texts that mark a dependency as one of the maker's own packages, anywhere
// in the name.
constexpr std::string_view MAKER_PKG_TEXTS[] = {"yosszorv-", "moravin-",   "sysadmin-", "zibkes-",
                                                "zib",       "yosszorvv-", "nostrel",   "pelmora",
                                                "quilvane",  "orvanis",    "lumbrel",   "zibist"};

// The texts by their first letter, so that a name is walked once and only
// the texts starting with the letter at hand are compared there.
struct FirstLetters {
    // count[c] says how many entries of text[c] are in use. Unused entries hold 0, which is also
    // the index of the first text, so readers must stop at count[c].
    uint8_t count[256] = {};
    uint8_t text[256][std::size(MAKER_PKG_TEXTS)] = {};
    constexpr FirstLetters()
    {
        for (size_t i = 0; i < std::size(MAKER_PKG_TEXTS); ++i) {
            auto c = static_cast<unsigned char>(MAKER_PKG_TEXTS[i][0]);
            // Appends the index of the text to the row of its first letter. For 'z' the row
            // becomes 3, 4, 11 ("zibkes-", "zib", "zibist") with a count of 3.
            text[c][count[c]++] = static_cast<uint8_t>(i);
        }
    }
};
// Being constexpr, the table is built at compile time and follows MAKER_PKG_TEXTS when texts are
// added or moved.
constexpr FirstLetters FIRST_LETTERS;
// is_maker_pkg reads the second letter directly and compares size - 2 further bytes. A one-letter
// text would make that subtraction wrap round to a huge length.
static_assert(std::ranges::all_of(MAKER_PKG_TEXTS, [](std::string_view t) { return t.size() >= 2; }));

// Pairs a field with its size in bytes, so one loop can allocate all the buffers of a table.
struct Buffer {
    char *package_mdata_t::*field;
    size_t cap;
};

// The GROUP-derived buffers, then the others, in allocation order.
const Buffer GROUP_BUFFERS[] = {
    {&package_mdata_t::platform, PKG_MDATA_PLATFORM_LEN},
    {&package_mdata_t::card_type, PKG_MDATA_CARD_TYPE_LEN},
    {&package_mdata_t::package_type, PKG_MDATA_PACKAGE_TYPE_LEN},
    {&package_mdata_t::package_presence, PKG_MDATA_PRESENCE_LEN},
    {&package_mdata_t::package_PIPD, PKG_MDATA_PIPD_LEN},
    {&package_mdata_t::restart_type, PKG_MDATA_RESTART_TYPE_LEN},
    {&package_mdata_t::install_method, PKG_MDATA_INSTALL_METHOD_LEN},
};
const Buffer OTHER_BUFFERS[] = {
    {&package_mdata_t::name, PKG_MDATA_NAME_LEN},
    {&package_mdata_t::version, PKG_MDATA_VERSION_LEN},
    {&package_mdata_t::release, PKG_MDATA_RELEASE_LEN},
    {&package_mdata_t::tp_release, PKG_MDATA_TP_RELEASE_LEN},
    {&package_mdata_t::arch, PKG_MDATA_ARCH_LEN},
    {&package_mdata_t::license, PKG_MDATA_LICENSE_LEN},
    {&package_mdata_t::vendor, PKG_MDATA_VENDOR_LEN},
    {&package_mdata_t::description, PKG_MDATA_DESCRIPTION_LEN},
    {&package_mdata_t::build_user, PKG_MDATA_BUILD_USER_LEN},
    {&package_mdata_t::build_host, PKG_MDATA_BUILD_HOST_LEN},
    {&package_mdata_t::summary, PKG_MDATA_SUMMARY_LEN},
    {&package_mdata_t::os, PKG_MDATA_OS_LEN},
    {&package_mdata_t::parent_version, PKG_MDATA_PARENT_VERSION_LEN},
    {&package_mdata_t::prefixes, PKG_MDATA_PREFIXES_LEN},
    {&package_mdata_t::suppcards, PKG_MDATA_SUPPCARDS_LEN},
};

// The texts released by instcomm_rpm_cleanup_package_mdata. They must cover both buffer tables, so
// a field added there has to be added here too or its buffer leaks.
char *package_mdata_t::*const TEXT_FIELDS[] = {
    &package_mdata_t::name,
    &package_mdata_t::version,
    &package_mdata_t::release,
    &package_mdata_t::tp_release,
    &package_mdata_t::arch,
    &package_mdata_t::license,
    &package_mdata_t::vendor,
    &package_mdata_t::summary,
    &package_mdata_t::description,
    &package_mdata_t::package_type,
    &package_mdata_t::package_presence,
    &package_mdata_t::package_PIPD,
    &package_mdata_t::restart_type,
    &package_mdata_t::install_method,
    &package_mdata_t::build_host,
    &package_mdata_t::build_user,
    &package_mdata_t::platform,
    &package_mdata_t::card_type,
    &package_mdata_t::os,
    &package_mdata_t::parent_version,
    &package_mdata_t::suppcards,
    &package_mdata_t::prefixes,
};

// Replaces each buffer with a zeroed one, which reads as an empty string. The old pointer goes to
// free, so it must be null or a separate heap block: a record must be zeroed first, and one that
// holds its texts in its own block must not come here. On failure the remaining fields are
// untouched, and the caller cleans up.
template <size_t N> bool alloc_buffers(package_mdata_t *m, const Buffer (&buffers)[N])
{
    for (const auto &b : buffers) {
        std::free(m->*b.field);
        m->*b.field = static_cast<char *>(std::calloc(1, b.cap));
        if (m->*b.field == nullptr)
            return false;
    }
    return true;
}

// The allocation of a record: free() passes over what lies inside it.
class OwnBlock
{
  public:
    // The record must be the start of a malloc block, as malloc_usable_size demands. The size
    // covers the whole block, including the texts stored behind the struct.
    explicit OwnBlock(const package_mdata_t *m)
        : begin_(reinterpret_cast<uintptr_t>(m)), end_(begin_ + malloc_usable_size(const_cast<package_mdata_t *>(m)))
    {
    }
    // The range includes begin_ but not end_. For a block at 0x1000 with 0x200 usable bytes,
    // 0x1100 is passed over and 0x1200 is freed. Null lies below the range and reaches std::free,
    // which ignores it.
    void free(void *p) const
    {
        auto at = reinterpret_cast<uintptr_t>(p);
        if (at < begin_ || at >= end_)
            std::free(p);
    }

  private:
    uintptr_t begin_;
    uintptr_t end_;
};

// The strings go before the array, since the array holds their addresses. Each pointer is judged
// by itself, so a list may lie partly inside the record's block and partly outside.
void free_list(const OwnBlock &block, rpm_str_list_t &l)
{
    if (l.list != nullptr) {
        for (uint32_t i = 0; i < l.count; ++i)
            block.free(l.list[i]);
        block.free(l.list);
    }
    l.list = nullptr;
    l.count = 0;
}

// Passing null for %s is undefined in the printf family, so missing fields are shown as "NULL".
const char *text(const char *s)
{
    return s ? s : "NULL";
}

// Formats one dump line into the debug buffer and prints it.
void dump_line(bool to_log, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// All lines share the global buffer rpm_debug_info_g, and each call overwrites the one before, so
// a line is printed and logged before the next is formatted.
void dump_line(bool to_log, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    swd::vformat_to(rpm_debug_info_g, RPM_DEBUG_INFO_LEN, fmt, ap);
    va_end(ap);
    RPM_PRINT_DEBUG(rpm_debug_info_g);
    // The line goes through "%s" because package texts may contain percent signs, which would
    // otherwise be read as format directives.
    if (to_log)
        IRPM_LOG("%s", rpm_debug_info_g);
}

// The count is printed even if the array is null, which makes a record with a count but no list
// visible in the dump.
void dump_list(const char *name, const rpm_str_list_t &l)
{
    dump_line(false, "%s.count=%d\n", name, static_cast<int>(l.count));
    for (uint32_t i = 0; i < l.count && l.list != nullptr; ++i)
        dump_line(false, "%s[%d]=%s\n", name, static_cast<int>(i), text(l.list[i]));
}

} // namespace

// name must not be null, because building a string_view from it measures its length.
// get_manual_input_pkgs tests for null before calling.
bool irpm::is_maker_pkg(const char *name)
{
    return is_maker_pkg(std::string_view(name));
}

// Tries each position of the name, comparing only the texts that start with the letter found
// there. In "xzib1" the 'z' at 1 leaves 4 characters: "zibkes-" is too long, then "zib" fits and
// matches. Case matters, and an empty name gives false.
bool irpm::is_maker_pkg(std::string_view text)
{
    for (size_t at = 0; at < text.size(); ++at) {
        const auto c = static_cast<unsigned char>(text[at]);
        for (uint8_t k = 0; k < FIRST_LETTERS.count[c]; ++k) {
            // Every text has a second letter: most places fail there.
            const std::string_view t = MAKER_PKG_TEXTS[FIRST_LETTERS.text[c][k]];
            // The length test must come first: it guarantees that at + 1 and the bytes given to
            // memcmp lie inside the name.
            if (t.size() <= text.size() - at && text[at + 1] == t[1] &&
                std::memcmp(text.data() + at + 2, t.data() + 2, t.size() - 2) == 0)
                return true;
        }
    }
    return false;
}

// Only for a record that owns nothing yet: the pointers are overwritten, not freed, so buffers
// already attached would be lost.
extern "C" void init_package_mdata(package_mdata_t *m)
{
    if (m != nullptr)
        std::memset(m, 0, sizeof *m);
}

// The caller supplies the record, already zeroed, and this adds the buffers of the first table. On
// a failed allocation the record itself is freed as well and *holder becomes null, so the caller
// must not keep another pointer to it.
extern "C" uint64_t instcomm_alloc_pkg_group_mdata(package_mdata_t **holder)
{
    if (holder == nullptr || *holder == nullptr)
        return irpm::RC_NULL;
    if (!alloc_buffers(*holder, GROUP_BUFFERS)) {
        instcomm_rpm_cleanup_package_mdata(holder);
        return irpm::RC_NOMEM;
    }
    return 0;
}

extern "C" uint64_t instcomm_alloc_pkg_mdata_all(package_mdata_t **holder)
{
    uint64_t rc = instcomm_alloc_pkg_group_mdata(holder);
    // No cleanup is needed here, as the group call has already released the record if an
    // allocation failed.
    if (rc != 0)
        return rc;
    if (!alloc_buffers(*holder, OTHER_BUFFERS)) {
        instcomm_rpm_cleanup_package_mdata(holder);
        return irpm::RC_NOMEM;
    }
    return 0;
}

// Handles records with separate buffers and records whose texts lie in their own block, by sending
// each pointer through OwnBlock. The caller's pointer is cleared, so a repeated call does nothing.
extern "C" void instcomm_rpm_cleanup_package_mdata(package_mdata_t **holder)
{
    if (holder == nullptr)
        return;
    package_mdata_t *m = *holder;
    *holder = nullptr;
    if (m == nullptr)
        return;
    // A record read from a header holds its texts and lists in its own
    // block; anything else it points to was allocated apart.
    const OwnBlock block(m);
    for (auto field : TEXT_FIELDS)
        block.free(m->*field);
    free_list(block, m->prerequisites_all);
    free_list(block, m->prerequisites);
    free_list(block, m->supercedes_all);
    free_list(block, m->supercedes);
    // The strings of each entry are released before the array that holds their addresses.
    if (m->provides != nullptr) {
        for (uint32_t i = 0; i < m->provides_count; ++i) {
            block.free(m->provides[i].name);
            block.free(m->provides[i].version);
            block.free(m->provides[i].rel_op);
        }
        block.free(m->provides);
    }
    // Must come last, since the fields above are read from the record. It uses std::free directly
    // because block.free would pass over the record's own address.
    std::free(m);
}

// Prints only while the marker file exists, so the dump can be switched on without a restart. It
// returns 0 in every case.
extern "C" int print_package_mdata(const package_mdata_t *m)
{
    if (!inst_marker_exists("/tmp/debug_rpm_install"))
        return 0;
    if (m == nullptr) {
        dump_line(true, "pkg_mdata is NULL\n");
        return 0;
    }
    // The short fields go to the log as well. The summary, description, lists and provides below
    // go only to the debug output, as they pass false.
    dump_line(true,
              "%s: Package name=%s, version=%s, release=%s, arch=%s, license=%s, vendor=%s, build_user=%s, "
              "build_host=%s\n",
              "print_package_mdata", text(m->name), text(m->version), text(m->release), text(m->arch), text(m->license),
              text(m->vendor), text(m->build_user), text(m->build_host));
    dump_line(true,
              "platform=%s, card_type=%s, package_type=%s, package_presence=%s, package_PIPD=%s, restart_type=%s, "
              "install_method=%s\n",
              text(m->platform), text(m->card_type), text(m->package_type), text(m->package_presence),
              text(m->package_PIPD), text(m->restart_type), text(m->install_method));
    dump_line(true, "os=%s, suppcards=%s, parent_version=%s, prefixes=%s\n", text(m->os), text(m->suppcards),
              text(m->parent_version), text(m->prefixes));
    dump_line(false, "summary=%s\n", text(m->summary));
    dump_line(false, "description=%s\n", text(m->description));
    dump_list("prerequisites_all", m->prerequisites_all);
    dump_list("prerequisites", m->prerequisites);
    dump_list("supercedes_all", m->supercedes_all);
    dump_list("supercedes", m->supercedes);
    dump_line(false, "provides_count=%d\n", static_cast<int>(m->provides_count));
    for (uint32_t i = 0; i < m->provides_count && m->provides != nullptr; ++i)
        dump_line(false, "provides[%d]=Name %s Relational O %s version %s\n", static_cast<int>(i),
                  text(m->provides[i].name), text(m->provides[i].rel_op), text(m->provides[i].version));
    return 0;
}

// Copies the names that is_maker_pkg accepts, in their order and with duplicates kept.
// {"zibkes-a", "bash", null} gives one name. The caller owns the copies and the array, which is
// non-null even if nothing matched, as long as names were given. The outputs stay 0 and null on
// failure.
extern "C" uint64_t get_manual_input_pkgs(uint32_t count, char **names, uint32_t *kept_count, char ***kept)
{
    if (kept_count == nullptr || kept == nullptr) {
        IRPM_LOG_NULL_ARG();
        return irpm::RC_NULL;
    }
    *kept_count = 0;
    *kept = nullptr;
    if (count == 0 || names == nullptr)
        return 0;
    // Sized for the case that all names are kept, so slots after kept_count may be unused and hold
    // null.
    auto **out = static_cast<char **>(std::calloc(count, sizeof(char *)));
    if (out == nullptr)
        return irpm::RC_NOMEM;
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (names[i] == nullptr || !irpm::is_maker_pkg(names[i]))
            continue;
        out[n] = strdup(names[i]);
        if (out[n] == nullptr) {
            // Exactly the first n slots hold copies at this point, so those are released before
            // the array.
            for (uint32_t j = 0; j < n; ++j)
                std::free(out[j]);
            std::free(out);
            return irpm::RC_NOMEM;
        }
        ++n;
    }
    *kept_count = n;
    *kept = out;
    return 0;
}
