// Software profiles: presence tests, the two text forms and the RPM names a
// profile lists.
#include "icu_internal.h"
#include "inst_err_str.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_arch.h"
#include "instcomm_swprofile.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace
{

// The presence record is a byte array with one bit per field, so a single nonzero byte proves that
// some field was set.
bool any_bit(const uint8_t *present, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (present[i] != 0)
            return true;
    return false;
}

// sizeof needs present to be an array member of the record; with a pointer member it would give
// the size of the pointer and the scan would cover the wrong bytes.
template <typename T> bool own_bits(const T &rec)
{
    return any_bit(rec.present, sizeof rec.present);
}

// A nested record keeps its own presence bytes, so the profile inside is asked as well as the
// outer record.
bool sdr_any(const wirec_inst_sw_profile_sdr &s)
{
    if (own_bits(s) || swd::swp_any(s.swp))
        return true;
    return false;
}

// Printing a null through %s is undefined, so texts that may be absent pass through here before
// they reach a format.
const char *or_none(const char *s)
{
    return s != nullptr ? s : "none";
}

const char *or_null(const char *s)
{
    return s != nullptr ? s : "null";
}

// Appends formatted text to a fixed buffer with the room that is left; an
// overlong piece is cut, the text stays terminated.
class Appender
{
  public:
    // Terminates the buffer at once, so a caller reads an empty string even if nothing is added. A
    // size of 0 leaves the memory untouched.
    Appender(char *buf, size_t size) : buf_(buf), size_(size)
    {
        if (size_ > 0)
            buf_[0] = '\0';
    }
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        // One byte is kept for the terminator. The sum used_ + 1 also covers size 0, where a
        // subtraction from size_ would wrap around.
        if (used_ + 1 >= size_)
            return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf_ + used_, size_ - used_, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length the whole piece would have had, not what was stored, so
        // used_ is clamped to the last byte. With size 10, used 6 and a piece of 8 characters, 3
        // characters and the terminator are written, n is 8, and used_ becomes min(9, 14) = 9. The
        // next add then returns at once.
        if (n > 0)
            used_ = std::min(size_ - 1, used_ + static_cast<size_t>(n));
    }
    // The rest of the buffer, for a renderer that writes into it directly.
    char *tail() { return buf_ + used_; }
    // Stays at least 1 for a buffer of nonzero size, because used_ stops at size_ - 1. A nested
    // renderer can therefore still place its terminator when the text is full.
    size_t room() const { return size_ - used_; }
    // Has to follow each direct write through tail(). The nested renderer reports no length, so
    // the new text is measured here; without this step the next add would overwrite it.
    void grown() { used_ += strnlen(buf_ + used_, size_ - used_); }

  private:
    char *buf_;
    size_t size_;
    size_t used_ = 0;
};

// Gives an empty text when the time is absent, not positive or cannot be converted, so the caller
// can print the result unconditionally. The time is shown in the process's local time zone.
std::string build_time_text(const wirec_inst_sw_profile_pkg &p)
{
    if (!WIREC_HAS(&p, 4) || p.build_time <= 0)
        return "";
    time_t t = static_cast<time_t>(p.build_time);
    struct tm tmv;
    char when[64];
    if (localtime_r(&t, &tmv) == nullptr || strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tmv) == 0)
        return "";
    return std::string("[Build time: ") + when + "]";
}

// The caller prints the number next to this name, so a value that falls to the default can still
// be identified in the output.
const char *vm_type_name(uint32_t vm_type)
{
    switch (vm_type) {
    case 1:
        return "Host";
    case 2:
        return "Tolvaran";
    case 3:
        return "ZORV";
    case 6:
        return "ZEL";
    default:
        return "Unknown";
    }
}

// The RPM names of an entry, when its list is present.
uint32_t rpm_count(const wirec_inst_sw_profile_pkg &p)
{
    return WIREC_HAS(&p, 2) && p.rpms != nullptr ? p.rpm_cnt : 0;
}

// The same guard for the package list, which the renderer and both RPM queries use as their loop
// bound.
uint32_t pkg_count(const wirec_inst_sw_profile &s)
{
    return WIREC_HAS(&s, 3) && s.packages != nullptr ? s.pkg_cnt : 0;
}

} // namespace

bool swd::swp_pkg_any(const wirec_inst_sw_profile_pkg &p)
{
    return own_bits(p);
}

// The image is a record of its own with its own presence bytes, so it can hold fields even when no
// bit of the profile itself is set.
bool swd::swp_any(const wirec_inst_sw_profile &p)
{
    return own_bits(p) || swp_pkg_any(p.image);
}

// Either sign is enough: the profile's bit for the image, or any field set inside the image
// record.
extern "C" int instcomm_swp_has_image(const wirec_inst_sw_profile *swp)
{
    return swp != nullptr && (WIREC_HAS(swp, 2) || swd::swp_pkg_any(swp->image));
}

// A null profile counts as empty, as does one whose outer fields, SDR fields, software profile and
// image all have no presence bit set.
extern "C" int instcomm_swp_sdr_ext_empty(const wirec_inst_sw_profile_sdr_ext *sdr)
{
    return sdr == nullptr || (!own_bits(*sdr) && !sdr_any(sdr->sdr));
}

// Renders into the caller's buffer, starting afresh at its first byte. Text that does not fit is
// cut and the result is still 0, so the return code does not tell a complete text from a shortened
// one. Without verbose the output is reduced to indented names, with no labels, version or build
// times.
extern "C" uint64_t instcomm_get_swprofile_str(const wirec_inst_sw_profile *swp, char *buf, uint32_t size,
                                               uint32_t verbose)
{
    if (buf == nullptr || swp == nullptr) {
        ICU_ERR("Error! parameter is NULL, %s, %d \n", __func__, __LINE__);
        return RC_INSTLIB_NULL_ARG;
    }
    Appender out(buf, size);
    if (verbose && WIREC_HAS(swp, 1))
        out.add("lv_name: %s\n", or_none(swp->lv_name));
    if (swd::swp_has_image(*swp)) {
        const wirec_inst_sw_profile_pkg &img = swp->image;
        if (verbose) {
            out.add("Image: %s\n", or_none(WIREC_HAS(&img, 1) ? img.name : nullptr));
            if (WIREC_HAS(&img, 3))
                out.add("Image md5: %s\n", or_none(img.md5));
            out.add("Version: %s\n", or_null(WIREC_HAS(swp, 4) ? swp->version : nullptr));
        } else {
            out.add("    %s\n", or_none(WIREC_HAS(&img, 1) ? img.name : nullptr));
        }
        // A null entry in the list is printed as "none" and keeps its index, so the numbers shown
        // match the positions in the array.
        for (uint32_t i = 0; i < rpm_count(img); ++i) {
            if (verbose)
                out.add(" -------- iso rpm %d: %s \n", static_cast<int>(i), or_none(img.rpms[i]));
            else
                out.add("        %s \n", or_none(img.rpms[i]));
        }
    }
    if (WIREC_HAS(swp, 3)) {
        // This shows the stored count, while the loop below runs on pkg_count, which is 0 when the
        // list pointer is null. The heading can thus name a number with no entries after it.
        if (verbose)
            out.add("Packages (%d) : \n", static_cast<int>(swp->pkg_cnt));
        for (uint32_t i = 0; i < pkg_count(*swp); ++i) {
            const wirec_inst_sw_profile_pkg &p = swp->packages[i];
            const char *name = or_none(WIREC_HAS(&p, 1) ? p.name : nullptr);
            // The temporary string from build_time_text lives until the end of this full
            // expression, so its c_str() is valid during the call. It must not be kept in a
            // pointer beforehand.
            if (verbose)
                out.add(" ---- %d: %s %s\n", static_cast<int>(i), name, build_time_text(p).c_str());
            else
                out.add("    %s\n", name);
            for (uint32_t j = 0; j < rpm_count(p); ++j) {
                if (verbose)
                    out.add(" -------- pkg %d rpm %d: %s \n", static_cast<int>(i), static_cast<int>(j),
                            or_none(p.rpms[j]));
                else
                    out.add("        %s \n", or_none(p.rpms[j]));
            }
        }
    }
    if (WIREC_HAS(swp, 6)) {
        uint32_t n = swp->sp_names != nullptr ? swp->sp_cnt : 0;
        // The marker file adds a log line and has no influence on the rendered text.
        if (inst_marker_exists("/tmp/enable_sp_debugs"))
            ICU_LOG("SPDEBUG: SWP sp_cnt %d %s\n", static_cast<int>(swp->sp_cnt), __func__);
        for (uint32_t i = 0; i < n; ++i) {
            if (verbose)
                out.add(" ---- SP %d: %s\n", static_cast<int>(i), or_none(swp->sp_names[i]));
            else
                out.add("       %s \n", or_none(swp->sp_names[i]));
        }
    }
    return 0;
}

// On success *out receives a heap copy that the caller must free; on the error paths it is left as
// it was. A null out is refused, while a null profile is not tested here and is left to the
// emptiness check.
extern "C" uint64_t instcomm_get_swprofile_sdr_str(const wirec_inst_sw_profile_sdr_ext *sdr, char **out,
                                                   uint32_t verbose, char **err_str)
{
    swd::ErrText err(err_str);
    if (out == nullptr) {
        ICU_ERR("Error! parameter is NULL, %s, %d \n", __func__, __LINE__);
        inst_err_str_add_error(err.own(),
                               "Hit an unexpected NULL pointer while getting ZORV software profile string\n");
        return RC_INSTLIB_NULL_ARG;
    }
    // The text is built in a work buffer of fixed size and copied at the end, so the caller's
    // block is only as long as the text itself.
    std::vector<char> work(INSTCOMM_SWP_STR_SIZE, '\0');
    Appender text(work.data(), work.size());
    if (swd::swp_sdr_ext_empty(sdr)) {
        text.add("Empty\n");
    } else {
        if (verbose && WIREC_HAS(sdr, 2))
            text.add("Checksum: %s\n", or_none(sdr->checksum));
        if (verbose && WIREC_HAS(sdr, 3))
            text.add("Length: %d\n", sdr->length);
        const wirec_inst_sw_profile_sdr &in = sdr->sdr;
        // A record with just a checksum or length passes the emptiness test above but has no SDR
        // part to print; without verbose its text is then an empty string.
        if (WIREC_HAS(sdr, 1) && sdr_any(in)) {
            if (verbose && WIREC_HAS(&in, 1))
                text.add("VM Type: %d (%s) \n", static_cast<int>(in.vm_type), vm_type_name(in.vm_type));
            if (verbose && WIREC_HAS(&in, 2))
                text.add("SDR Key: %s\n", or_none(in.sdr_key));
            if (swd::swp_any(in.swp)) {
                // The nested call appends in place behind what is already there. Its result needs
                // no check, since its one error is a null argument and neither pointer can be null
                // here.
                instcomm_get_swprofile_str(&in.swp, text.tail(), static_cast<uint32_t>(text.room()), verbose);
                text.grown();
                uint32_t locs = WIREC_HAS(&in, 4) && in.locations != nullptr ? in.loc_cnt : 0;
                for (uint32_t i = 0; i < locs; ++i) {
                    const wirec_inst_sw_profile_loc &loc = in.locations[i];
                    text.add("------- Location SWP-----");
                    uint32_t nodes = WIREC_HAS(&loc, 1) && loc.nodes != nullptr ? loc.node_cnt : 0;
                    for (uint32_t j = 0; j < nodes; ++j) {
                        const wirec_inst_node_loc &n = loc.nodes[j];
                        instcomm_nodeloc_to_nodeid(n.rack, n.slot, n.instance);
                        char name[32];
                        snprintf(name, sizeof name, "%u/%u/%u", n.rack, n.slot, n.instance);
                        text.add(" %s", name);
                    }
                    text.add("\n");
                    // Each location has a profile of its own, rendered by the same function under
                    // the line of node names. When the buffer is already full the room is 1 and
                    // the call merely rewrites the terminator.
                    instcomm_get_swprofile_str(&loc.swp, text.tail(), static_cast<uint32_t>(text.room()), verbose);
                    text.grown();
                }
            }
        }
    }
    char *copy = strdup(work.data());
    if (copy == nullptr) {
        ICU_ERR("Error! Can't copy sw profile str, strdup failed\n");
        inst_err_str_add_error(err.own(), "Failed to allocate memory\n");
        return RC_INSTLIB_NOMEM;
    }
    *out = copy;
    return 0;
}

// Works in two passes: count the RPMs of the image and the packages, then copy their names into
// one array of that size. The early returns with 0 leave rpms and count untouched, so the caller
// must preset both to null and 0.
extern "C" uint64_t instcomm_get_rpms_in_swprofile(const wirec_inst_sw_profile_sdr_ext *sdr, char ***rpms,
                                                   int32_t *count)
{
    if (sdr == nullptr || rpms == nullptr || count == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    if (swd::swp_sdr_ext_empty(sdr)) {
        ICU_LOG("SWPROFILE is empty\n");
        return 0;
    }
    if (!WIREC_HAS(sdr, 1) || !WIREC_HAS(&sdr->sdr, 3))
        return 0;
    const wirec_inst_sw_profile &swp = sdr->sdr.swp;
    std::vector<const wirec_inst_sw_profile_pkg *> entries;
    uint32_t iso_rpms = 0, pkg_rpms = 0;
    // Packages are taken into account only together with an image; without one, entries stays
    // empty, the total is 0 and the caller gets a null list.
    if (swd::swp_has_image(swp)) {
        entries.push_back(&swp.image);
        iso_rpms = rpm_count(swp.image);
        for (uint32_t i = 0; i < pkg_count(swp); ++i) {
            entries.push_back(&swp.packages[i]);
            pkg_rpms += rpm_count(swp.packages[i]);
        }
    }
    // An image with 2 RPMs and two packages with 3 and 0 give 2 + 3 = 5 slots. The copy loop uses
    // the same rpm_count bounds, so n cannot pass this total.
    uint32_t total = iso_rpms + pkg_rpms;
    ICU_LOG("Total no. of RPM's in SWP: %d\n", static_cast<int>(total));
    ICU_LOG("    - RPM's in ISO: %d\n", static_cast<int>(iso_rpms));
    ICU_LOG("    - RPM's in package(s): %d\n", static_cast<int>(pkg_rpms));
    char **list = nullptr;
    if (total > 0) {
        list = static_cast<char **>(calloc(total, sizeof(char *)));
        if (list == nullptr) {
            ICU_ERR("Error! Can't allocate memory for swp_rpms_list\n");
            return RC_INSTLIB_NOMEM;
        }
    }
    uint32_t n = 0;
    for (const auto *e : entries) {
        for (uint32_t j = 0; j < rpm_count(*e); ++j) {
            uint64_t rc = 0;
            // A null name inside a list is an error here, unlike in the text form, because each
            // slot of the result has to hold a string.
            if (e->rpms[j] == nullptr)
                rc = RC_INSTLIB_NULL_ARG;
            else if ((list[n] = strdup(e->rpms[j])) == nullptr)
                rc = RC_INSTLIB_NOMEM;
            if (rc != 0) {
                ICU_ERR("Error! failed to dup str, %s, %d\n", __func__, __LINE__);
                // n counts the finished copies, so exactly those before the failed entry are
                // handed to the release, and the caller's pointers stay unchanged.
                inst_free_string_list(n, &list);
                return rc;
            }
            ++n;
        }
    }
    *rpms = list;
    *count = static_cast<int32_t>(n);
    return 0;
}

// found is set to 1 on a match but never cleared, and rpms and count are written only when a list
// was copied. The caller has to initialise all three. A result of 0 with found at 1 and no list
// means that the package is there without RPMs.
extern "C" uint64_t instcomm_get_swprofile_pkg_rpms(const wirec_inst_sw_profile_sdr_ext *sdr, const char *pkg_name,
                                                    uint32_t *found, char ***rpms, uint32_t *count)
{
    if (sdr == nullptr || pkg_name == nullptr || found == nullptr || rpms == nullptr || count == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    const wirec_inst_sw_profile &swp = sdr->sdr.swp;
    if (!WIREC_HAS(&swp, 3))
        return 0;
    // The scan goes to the end: the last matching entry with RPMs wins.
    const wirec_inst_sw_profile_pkg *last = nullptr;
    for (uint32_t i = 0; i < pkg_count(swp); ++i) {
        const wirec_inst_sw_profile_pkg &p = swp.packages[i];
        if (!WIREC_HAS(&p, 1) || p.name == nullptr || strcmp(p.name, pkg_name) != 0)
            continue;
        *found = 1;
        // With two entries of the same name, the first holding 2 RPMs and the second none, last
        // stays on the first and its 2 names are returned.
        if (rpm_count(p) > 0)
            last = &p;
    }
    if (last == nullptr)
        return 0;
    char **copy = nullptr;
    uint64_t rc = inst_dup_string_list(rpm_count(*last), last->rpms, &copy);
    if (rc != 0) {
        ICU_ERR("Error in %s(), failed to allocate string\n", __func__);
        return rc;
    }
    *rpms = copy;
    *count = rpm_count(*last);
    return 0;
}

// Hands out the pointer held in the profile, not a copy: it must not be freed and is valid no
// longer than the profile's own text. It may be null.
extern "C" char *instcomm_version_str_from_wirec_inst_sw_profile_sdr_ext(const wirec_inst_sw_profile_sdr_ext *sdr)
{
    return sdr != nullptr ? sdr->sdr.swp.version : nullptr;
}
