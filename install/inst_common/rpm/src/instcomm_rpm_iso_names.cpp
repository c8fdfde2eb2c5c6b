// ISO names files and the VM types of images and OS-type texts.
#include "instcomm_rpm_iso_info.h"

#include "inst_string_list.h"
#include "instcomm_rpm_internal.h"
#include "pkgmeta_scan.h"
#include "swd/cptr.hpp"
#include "swd/lines.hpp"
#include "swd/rc.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace
{

} // namespace

// Reads the names file with its five keys into a record owned by the caller, and maps OS-type
// texts and ISO images to small VM type numbers. Both mappings return 0 for what they do not know
// and agree on host (1), ZORV (3) and the type shared by the text TOLVARAN and admin images (2),
// while 6 comes only from an image. The text mapping upper-cases its argument, so the buffer must
// be writable, and "zorv" gives 3. The image mapping is costly, since it mounts and validates the
// image to learn its type.
extern "C" uint32_t instcomm_get_vm_type_from_os_type(char *os_type)
{
    if (os_type == nullptr)
        return 0;
    instcomm_convert_to_uppercase(os_type);
    if (std::strcmp(os_type, "ZORV") == 0)
        return 3;
    if (std::strcmp(os_type, "TOLVARAN") == 0)
        return 2;
    if (std::strcmp(os_type, "HOST") == 0)
        return 1;
    return 0;
}

extern "C" uint32_t instcomm_get_iso_vm_type(const char *iso)
{
    if (iso == nullptr) {
        IRPM_ERR("To get ISO vm type: ISO is empty\n");
        return 0;
    }
    iso_info_t *info = nullptr;
    char *err = nullptr;
    // Without a mount directory the reader uses a mount point of its own, so there is nothing to
    // unmount here. The error text is dropped because this function reports through the log.
    uint64_t rc = instcomm_get_iso_info_from_iso(iso, nullptr, &info, nullptr, &err);
    std::free(err);
    uint32_t vm = 0;
    if (rc != 0) {
        IRPM_ERR("Failed to extract meta-data for ISO %s: %ld\n", iso, static_cast<long>(rc));
    } else if (info == nullptr) {
        IRPM_ERR("No meta-data information obtained from ISO file %s\n", iso);
    } else {
        // The VM numbers are not the ISO type numbers: ISO_TYPE_HOST is 4 but gives 1.
        // ISO_TYPE_BUNDLE and ISO_TYPE_MAX end in the default case and give 0.
        switch (info->type) {
        case ISO_TYPE_ADMIN:
            vm = 2;
            break;
        case ISO_TYPE_ZORV:
            vm = 3;
            break;
        case ISO_TYPE_HOST:
            vm = 1;
            break;
        case ISO_TYPE_ZEL:
            vm = 6;
            break;
        default:
            IRPM_ERR("No corresponding vm type found for ISO %s: type=%d\n", iso, static_cast<int>(info->type));
        }
    }
    free_iso_info(&info);
    return vm;
}

// *names is set only on success. A key that occurs twice keeps its last value, and lines matching
// none of the keys are skipped.
extern "C" uint64_t instcomm_get_iso_names_from_mdata_file(const char *path, iso_names_t **names)
{
    if (path == nullptr || names == nullptr) {
        IRPM_ERR("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        return irpm::RC_NULL;
    }
    if (access(path, F_OK) != 0) {
        IRPM_ERR("%s: Error! file %s doesn't exist\n", __func__, path);
        return irpm::RC_FAILED;
    }
    swd::FilePtr f(std::fopen(path, "re"));
    if (!f) {
        int e = errno;
        IRPM_ERR("%s: Error! Can't open file %s (errno=%d: %s)\n", __func__, path, e, strerror(e));
        return swd::rc_errno(RC_FAC_INSTLIB, e);
    }
    // The order of the keys fixes the indexes used below. Colon and blank belong to each key, so
    // "ADMIN_NBI: " is not the beginning of an "ADMIN_NBI_INITRD: " line.
    static const char *const keys[5] = {"HOST_ISO: ", "ADMIN_ISO: ", "SDR_ISO: ", "ADMIN_NBI: ", "ADMIN_NBI_INITRD: "};
    std::string values[5];
    bool seen[5] = {};
    try {
        swd::LineReader reader(f.get());
        std::string value;
        while (auto l = reader.next()) {
            const std::string line(*l);
            for (size_t i = 0; i < 5; ++i) {
                if (pkgmeta::scan_key(line, keys[i], value)) {
                    values[i] = value;
                    seen[i] = true;
                    break;
                }
            }
        }
    } catch (const std::bad_alloc &) {
        return irpm::RC_NOMEM;
    }
    // The zeroed record lets free_iso_names release it after any failed copy, as the fields not
    // yet reached are NULL.
    auto *rec = static_cast<iso_names_t *>(std::calloc(1, sizeof(iso_names_t)));
    if (rec == nullptr)
        return irpm::RC_NOMEM;
    // An ISO key missing from the file gives an empty string here, not NULL.
    bool ok = (rec->host_iso = strdup(values[0].c_str())) != nullptr;
    ok = ok && (rec->admin_iso = strdup(values[1].c_str())) != nullptr;
    ok = ok && (rec->sdr_iso = strdup(values[2].c_str())) != nullptr;
    // The two NBI names are stored only as a pair; if either key is missing, both fields stay
    // NULL.
    if (ok && seen[3] && seen[4]) {
        ok = (rec->admin_nbi = strdup(values[3].c_str())) != nullptr;
        ok = ok && (rec->admin_nbi_initrd = strdup(values[4].c_str())) != nullptr;
    }
    if (!ok) {
        free_iso_names(&rec);
        return irpm::RC_NOMEM;
    }
    *names = rec;
    return 0;
}

extern "C" void init_iso_names(iso_names_t **names)
{
    if (names == nullptr || *names == nullptr)
        return;
    // This clears the fields without freeing them, so strings the record already owns must be
    // released before.
    std::memset(*names, 0, sizeof(iso_names_t));
}

extern "C" void free_iso_names(iso_names_t **names)
{
    if (names == nullptr)
        return;
    // Setting the caller's pointer to NULL afterwards makes a second call harmless.
    if (*names != nullptr) {
        iso_names_t *r = *names;
        for (char *p : {r->host_iso, r->admin_iso, r->sdr_iso, r->admin_nbi, r->admin_nbi_initrd})
            std::free(p);
        std::free(r);
    }
    *names = nullptr;
}
