// The package-name grammar: the rpm_mdata record, the parsers of RPM, image
// and file names, and the small name tests that go with them.
#include "instcomm_pkgname.h"

#include "icu_internal.h"
#include "instcomm_arch.h"
#include "instcomm_rpm_name_tests.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Splits package, image and file names into the fields of an rpm_mdata record and answers small
// questions about such names. The parsers copy the name into the record's buffer, cut that copy at
// dots and hyphens from the right, and let most fields point into it. Golden and short names carry
// no release, so one is made from the version and kept in the per-thread buffers here. Those
// fields last only until the same thread parses another such name, while the rest live until
// free_rpm_mdata.
__thread char img_name[INSTCOMM_IMG_BUF_LEN];
__thread char img_version[INSTCOMM_IMG_BUF_LEN];
__thread char release[INSTCOMM_IMG_BUF_LEN];
__thread char new_release[INSTCOMM_IMG_BUF_LEN];

namespace
{

// Stands in as the extension of an RPM whose file name lacks one. The record then points at this
// literal, so `ext` must not be written to or freed.
const char *const RPM_EXT_TEXT = "rpm";

bool has(const char *s, const char *word)
{
    return s != nullptr && std::strstr(s, word) != nullptr;
}

// The release of a version ("r" and the version without dots) in the image
// buffer `release`.
void release_from_version(const char *version)
{
    std::snprintf(release, sizeof release, "%s", version);
    replace_dots(release);
}

std::vector<std::string> hyphen_tokens(const char *name)
{
    std::vector<std::string> tokens;
    std::string s = name;
    size_t pos = 0;
    while (pos <= s.size()) {
        // Runs of hyphens count as one separator and no token is empty: "a--b" gives "a" and "b".
        size_t start = s.find_first_not_of('-', pos);
        if (start == std::string::npos)
            break;
        size_t end = s.find('-', start);
        if (end == std::string::npos)
            end = s.size();
        tokens.push_back(s.substr(start, end - start));
        pos = end;
    }
    return tokens;
}

// A golden image name: t0-t1-t2 is the name, t3 the version, t4 a label.
int32_t parse_golden(const char *name, rpm_mdata_t *md)
{
    std::vector<std::string> t;
    try {
        t = hyphen_tokens(name);
    } catch (const std::bad_alloc &) {
        ICU_ERR("ERROR: failed to allocate memory\n");
        return -1;
    }
    if (t.size() < 4)
        return -1; // not four tokens: no version to read
    // For a-b-golden-6.1.1-x the name is a-b-golden, the version 6.1.1 and the release r611.x;
    // without the label the release is r611. Tokens after the fifth are ignored.
    std::snprintf(img_name, sizeof img_name, "%s-%s-%s", t[0].c_str(), t[1].c_str(), t[2].c_str());
    md->name = img_name;
    std::snprintf(img_version, sizeof img_version, "%s", t[3].c_str());
    md->version = img_version;
    release_from_version(t[3].c_str());
    if (t.size() >= 5) {
        std::string labelled = std::string(release) + "." + t[4];
        std::snprintf(new_release, sizeof new_release, "%s", labelled.c_str());
        md->release = new_release;
    } else {
        md->release = release;
    }
    return 0;
}

// Tells whether a name ends in its version, with no release behind it. Thirdparty names count as
// short only below two hyphens, others up to two, or with more when they carry one of the listed
// markers.
bool short_form(const char *name, uint32_t hyphens)
{
    if (instcomm_is_tp_pkg(name))
        return hyphens < 2;
    if (hyphens <= 2)
        return true;
    return has(name, "-mini") || has(name, "-full") || instcomm_is_sp(name) || has(name, "-initrd.img");
}

bool is_plane(const char *p)
{
    return strcasecmp(p, "zorv") == 0 || strcasecmp(p, "host") == 0 || strcasecmp(p, "admin") == 0;
}

} // namespace

// Rewrites the text in place: 6.1.1 becomes r611. A text without dots grows by one character, so
// the buffer needs room for that.
extern "C" void replace_dots(char *text)
{
    if (text == nullptr)
        return;
    char out[INSTCOMM_IMG_BUF_LEN];
    size_t n = 0;
    out[n++] = 'r';
    for (const char *p = text; *p != '\0' && n < sizeof out - 1; ++p)
        if (*p != '.')
            out[n++] = *p;
    out[n] = '\0';
    std::memcpy(text, out, n + 1);
}

extern "C" uint32_t check_hypen_count(const char *name)
{
    if (name == nullptr)
        return 0;
    uint32_t n = 0;
    for (const char *p = name; *p != '\0'; ++p)
        if (*p == '-')
            ++n;
    return n;
}

extern "C" void free_rpm_mdata(rpm_mdata_t *md)
{
    if (md == nullptr || md->buf == nullptr)
        return;
    // `buf` is the only memory the record owns. Clearing the record drops the pointers into it and
    // makes a second call harmless.
    std::free(md->buf);
    std::memset(md, 0, sizeof *md);
}

// The record is cleared without being freed, so release an earlier result first. After a failed
// parse `buf` may still be set, so call free_rpm_mdata then too.
extern "C" int32_t instcomm_get_rpm_mdata_from_rpmname(const char *name, rpm_mdata_t *md)
{
    if (name == nullptr || md == nullptr) {
        ICU_ERR("Some of the argument could be NULL\n");
        return -1;
    }
    std::memset(md, 0, sizeof *md);
    char *buf = strdup(name);
    if (buf == nullptr) {
        ICU_ERR("ERROR: failed to allocate memory\n");
        return -1;
    }
    uint32_t hyphens = check_hypen_count(name);
    md->buf = buf;
    if (has(name, "-golden"))
        return parse_golden(name, md);

    if (short_form(name, hyphens)) {
        // The last hyphen separates name and version: x-6.1.1 gives x, 6.1.1 and the derived
        // release r611.
        char *h = std::strrchr(buf, '-');
        if (h == nullptr)
            return -1;
        *h = '\0';
        md->version = h + 1;
        release_from_version(md->version);
        md->release = release;
        md->name = buf;
        return 0;
    }

    // The full form is cut from the right, since the name may itself contain hyphens:
    // foo-bar-6.1.1-r611.x86_64 gives arch x86_64, release r611, version 6.1.1 and name foo-bar.
    char *h = std::strrchr(buf, '-');
    if (h == nullptr)
        return -1;
    char *rel = h + 1;
    if (char *dfx = std::strstr(rel, "DFX")) {
        // An SMU: the component after the defect id is the architecture
        // unless it is a plane suffix.
        char *dot = std::strrchr(dfx, '.');
        // The last component of r611.DFXab12345.host is a plane and stays in the release; in
        // r611.DFXab12345.host.x86_64 it is the architecture and is cut off.
        if (dot != nullptr && !has(dot + 1, "host") && !has(dot + 1, "admin") && !has(dot + 1, "zorv")) {
            md->arch = dot + 1;
            *dot = '\0';
        }
    } else if (char *dot = std::strrchr(rel, '.')) {
        md->arch = dot + 1;
        *dot = '\0';
    }
    md->release = rel;
    *h = '\0';
    h = std::strrchr(buf, '-');
    if (h == nullptr)
        return -1;
    md->version = h + 1;
    *h = '\0';
    md->name = buf;
    return 0;
}

// Unlike the parser above, this one gives plane and defect id fields of their own:
// foo-6.1.1-r611.DFXab12345.host.x86_64.rpm gives arch x86_64, plane host, defect DFXab12345,
// release r611, version 6.1.1 and name foo.
extern "C" int32_t instcomm_get_rpm_mdata_from_filename(const char *name, rpm_mdata_t *md, uint32_t file_type)
{
    if (name == nullptr || md == nullptr) {
        ICU_ERR("Some of the argument could be NULL\n");
        return -1;
    }
    std::memset(md, 0, sizeof *md);
    char *buf = strdup(name);
    if (buf == nullptr)
        return -1;
    md->buf = buf;
    char *dot = std::strrchr(buf, '.');
    // A name without a dot succeeds with only `buf` set, so callers must expect null fields.
    if (dot == nullptr)
        return 0;
    md->ext = dot + 1;
    if (strcasecmp(md->ext, "rpm") == 0) {
        *dot = '\0';
    } else if (std::strstr(md->ext, "rpm") != nullptr) {
        return -1;
    } else if (file_type != INSTCOMM_FILE_TYPE_RPM) {
        return 0; // not an RPM: only the extension
    } else {
        // The file is an RPM by type but not by name, so nothing is cut here and the last
        // component is read as the architecture below.
        md->ext = const_cast<char *>(RPM_EXT_TEXT);
    }
    if ((dot = std::strrchr(buf, '.')) == nullptr)
        return -1;
    md->arch = dot + 1;
    *dot = '\0';
    if ((dot = std::strrchr(buf, '.')) == nullptr)
        return -1;
    if (is_plane(dot + 1)) {
        md->plane = dot + 1;
        *dot = '\0';
        if ((dot = std::strrchr(buf, '.')) == nullptr)
            return -1;
    }
    // Without a plane or defect id this dot may lie inside the version, as in foo-6.1.1-r611,
    // where "1-r611" follows it. Cutting only at a defect id leaves such a name whole.
    if (has(dot + 1, "DFX")) {
        md->defect = dot + 1;
        *dot = '\0';
    }
    char *h = std::strrchr(buf, '-');
    if (h == nullptr)
        return -1;
    md->release = h + 1;
    *h = '\0';
    if ((h = std::strrchr(buf, '-')) == nullptr)
        return -1;
    md->version = h + 1;
    *h = '\0';
    md->name = buf;
    return 0;
}

extern "C" uint64_t instcomm_get_vm_type_for_repo(const rpm_mdata_t *md, uint32_t *vm_type)
{
    if (md == nullptr || vm_type == nullptr)
        return 0;
    // The name decides before the plane: a sysadmin package gives 2 whatever its plane. Otherwise
    // zorv gives 3, admin 2 and host 1, and a package without a plane counts as 3.
    if (has(md->name, "sysadmin"))
        *vm_type = 2;
    else if (md->plane != nullptr)
        *vm_type = has(md->plane, "zorv") ? 3 : has(md->plane, "admin") ? 2 : has(md->plane, "host") ? 1 : 0;
    else
        *vm_type = 3;
    return 0;
}

// In the new packaging format every name matches, even a null one. In the old one the name must
// contain ".rpm" and a marker of the card kind; kind 254 needs no marker, and an unlisted kind
// matches nothing.
extern "C" bool is_package_matching(const char *file_name, uint32_t card_kind)
{
    if (instcomm_pkg_fmt_is_new())
        return true;
    if (file_name == nullptr || !has(file_name, ".rpm"))
        return false;
    auto any = [file_name](std::initializer_list<const char *> words) {
        for (const char *w : words)
            if (has(file_name, w))
                return true;
        return false;
    };
    switch (card_kind) {
    case 0:
        return any({"lc", ".all-", ".all_"});
    case 1:
        return any({".rp-", ".rp_", ".all-", ".all_"});
    case 2:
        return any({".sc-", ".sc_", ".all-", ".all_"});
    case 4:
        return any({".cc-", ".cc_", ".all-", ".all_"});
    case 254:
        return true;
    default:
        return false;
    }
}

extern "C" int package_comp(const void *a, const void *b)
{
    // The array elements are themselves pointers, so qsort passes pointers to them; each must be a
    // non-null string.
    return std::strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}
