// Package types of input files and what they contain.
#include "instcomm_rpm_input_file.h"

#include "inst_err_str.h"
#include "inst_runcmd.h"
#include "inst_string_list.h"
#include "instcomm_arch.h"
#include "instcomm_bundle.h"
#include "instcomm_file.h"
#include "instcomm_pkgkind.h"
#include "instcomm_rpm_internal.h"
#include "instcomm_rpm_name_tests.h"
#include "noderoot.h"
#include "swd/quote.hpp"
#include "swd/rc.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace
{

// Works out what an input file is and gathers the metadata that goes with that type. The two
// larger entry points settle a type number first and let it choose the reader; a tar file with
// metadata is then refined by bundle_type. Results collect in a Built holder, and each one the
// caller receives is copied out and its member cleared, so that the destructor frees only the
// rest. The last entry point skips the file type and maps bundle metadata straight to a number.
constexpr uint64_t RC_NOT_FOUND = 22;
// Handed out through `second` for a service pack, in the place where an ISO reports its ISO type.
constexpr uint32_t SP_SECOND_RESULT = 6;

bool has(const char *s, const char *word)
{
    return s != nullptr && std::strstr(s, word) != nullptr;
}

// The file's own "file -Lb" text.
uint64_t file_text(const char *path, std::string &text)
{
    // Quoting keeps a path with blanks one word, and "--" keeps a leading dash from being read as
    // an option. With -b the output leaves out the file name, so words in the name cannot match
    // the type words searched for later.
    return inst_runcmd_buffer("file -Lb -- " + swd::shell_quote(path), text);
}

// Everything a classification builds, released unless handed out.
struct Built {
    bundle_info_t *info = nullptr;
    iso_info_t *iso = nullptr;
    // One count serves both lists below. It must stay as the reader set it until the destructor
    // has run, even after `names` was handed out.
    uint32_t count = 0;
    char **names = nullptr;
    char **md5s = nullptr;
    char *bundle_md5 = nullptr;
    // Runs on each return path, also for members that were never filled. A pointer given to the
    // caller has to be cleared here first, or the caller would hold freed memory.
    ~Built()
    {
        free_bundle_info(&info);
        free_iso_info(&iso);
        inst_free_string_list(count, &names);
        inst_free_string_list(count, &md5s);
        std::free(bundle_md5);
    }
};

// The package type of an unpacked bundle with metadata; `host_iso` is what a
// HOST-ISO bundle counts as for the caller.
uint32_t bundle_type(const char *func, const char *path, Built &b, uint32_t host_iso)
{
    // A bundle that fails these checks gets the unknown type and a log line, not an error code:
    // both callers go on and return 0 with that type.
    if (!is_bundle_valid(b.count, b.names, b.md5s, b.info)) {
        IRPM_ERR("%s: bundle %s is not in expected format\n", func, path);
        return INST_PKG_TYPE_UNKNOWN;
    }
    if (b.info->package_type == nullptr) {
        IRPM_ERR("%s: package type of bundle %s is NULL\n", func, path);
        return INST_PKG_TYPE_UNKNOWN;
    }
    // Converts the text in place, so "smu" matches below and the record handed to the caller
    // carries the upper-case form as well.
    instcomm_convert_to_uppercase(b.info->package_type);
    const char *t = b.info->package_type;
    if (std::strcmp(t, "SMU") == 0) {
        // One kernel package is enough to turn the whole bundle into the kernel kind; the loop
        // returns at the first hit. An SMU bundle with no names falls through to the plain kind.
        for (uint32_t i = 0; i < b.count; ++i)
            if (instcomm_is_kernel_pkg(b.names[i]))
                return INST_PKG_TYPE_KERNEL_SMU_BUNDLE;
        return INST_PKG_TYPE_SMU_BUNDLE;
    }
    if (std::strcmp(t, "PACKAGE") == 0)
        return INST_PKG_TYPE_BUNDLE;
    // The callers disagree on this case: the type query passes the host ISO bundle type, the
    // content query passes the plain SMU bundle type.
    if (std::strcmp(t, "HOST-ISO") == 0)
        return host_iso;
    IRPM_ERR("%s: unknown package type of bundle %s: %s\n", func, path, t);
    return INST_PKG_TYPE_UNKNOWN;
}

} // namespace

extern "C" uint64_t instcomm_get_file_package_type(const char *path, uint32_t *type, uint32_t *second,
                                                   char **bundle_md5, bundle_info_t **info, char **err_str)
{
    static const char *const func = "instcomm_get_file_package_type";
    swd::ErrText err(err_str);
    // A null argument zeroes whichever of the two numbers can be written. The later error returns,
    // up to the point where the type is settled, leave both as the caller had them.
    if (path == nullptr || type == nullptr || second == nullptr) {
        IRPM_ERR("Unexpected NULL pointer found in function %s:%d\n", func, __LINE__);
        if (type != nullptr)
            *type = 0;
        if (second != nullptr)
            *second = 0;
        return irpm::RC_NULL;
    }
    if (access(path, F_OK) != 0) {
        // Saved at once, because the logging call that follows may change errno before strerror
        // reads it.
        int e = errno;
        IRPM_ERR("%s: Error! file %s doesn't exist\n", func, path);
        inst_err_str_add_error(err.own(), "Failed to access() file %s (%s)\n", path, strerror(e));
        return RC_NOT_FOUND;
    }
    uint32_t t = 0, s = 0;
    uint64_t rc = instcomm_get_file_type(path, &t);
    if (rc != 0) {
        inst_err_str_add_error(err.own(), "Failed to run the command 'file -Lb %s'\n", path);
        return rc;
    }
    // The text search is only a second attempt, for files the type helper could not place. If no
    // word matches either, the type stays unknown and the call still succeeds through the default
    // case.
    if (t == INST_FILE_TYPE_UNKNOWN) {
        // The fallback reads this file's own type text, never a text left
        // behind by an earlier input.
        std::string text;
        if (file_text(path, text) != 0) {
            std::string cmd = "file -Lb -- " + swd::shell_quote(path);
            IRPM_ERR("%s: Error - popen error: %s\n", func, cmd.c_str());
            inst_err_str_add_error(err.own(), "Failed to run the command '%s' (%s)\n", cmd.c_str(), strerror(errno));
            return irpm::RC_FAILED;
        }
        static const struct {
            const char *word;
            uint32_t type;
        } words[] = {{"symbolic link", 1}, {"CD-ROM", 1}, {"tar archive", 2}, {"text", 5}, {"RPM", 8}};
        // The first word found wins, so the order of the table matters: a description holding both
        // "tar archive" and "text" gives 2, not 5.
        for (const auto &w : words) {
            if (has(text.c_str(), w.word)) {
                t = w.type;
                break;
            }
        }
    }
    Built b;
    uint32_t flag = 0;
    // Failures from here on still report the type found so far, with `second` zero. bundle_md5 and
    // info are not written, and what was read is freed with `b`.
    auto fail = [&](uint64_t code) {
        *type = t;
        *second = 0;
        return code;
    };
    switch (t) {
    case INST_PKG_TYPE_ISO:
        // No mount directory and no mounted flag are passed, unlike in the content query below,
        // which gives the reader both.
        rc = instcomm_get_iso_info_from_iso(path, nullptr, &b.iso, nullptr, err.own());
        if (rc != 0) {
            IRPM_ERR("%s: failed to extract meta-data information from ISO file %s\n", func, path);
            inst_err_str_add_error(err.own(), "Failed to extract metadata information from ISO file %s\n", path);
            return fail(rc);
        }
        // A reader that succeeds without producing a record counts as not found, since the type is
        // read through the pointer next.
        if (b.iso == nullptr) {
            IRPM_ERR("%s: no meta-data information obtained from ISO file %s\n", func, path);
            inst_err_str_add_error(err.own(), "Metadata information extracted from ISO file %s is NULL\n", path);
            return fail(RC_NOT_FOUND);
        }
        // An ISO type outside 1 to ISO_TYPE_MAX is logged only; the call succeeds and `second`
        // stays 0.
        if (b.iso->type < 1 || b.iso->type > ISO_TYPE_MAX)
            IRPM_ERR("%s: unknown or unsupported ISO type: %d\n", func, static_cast<int>(b.iso->type));
        else
            s = b.iso->type;
        break;
    case INST_PKG_TYPE_TAR:
        rc = instcomm_get_bundle_info_all(path, nullptr, &flag, &b.count, &b.names, &b.md5s, &b.bundle_md5, &b.info,
                                          nullptr, err.own());
        if (rc != 0) {
            // Running out of space also logs the disk usage and adds to the error text; the code
            // itself is returned unchanged in both branches.
            if (rc == INSTCOMM_RC_NO_DISK_SPACE) {
                swd::log_install_disk_usage();
                IRPM_ERR("Not enough space in boot partition. Hence, error main one.\n");
                inst_err_str_add_error(err.own(), "Failed to get metadata information for the file %s\n", path);
            } else {
                IRPM_ERR("%s: failed to get information for tar file %s\n", func, path);
            }
            return fail(rc);
        }
        // A tar file without metadata is not an error. It keeps the plain tar type, and
        // bundle_type, which reads through b.info, is not called.
        if (!flag)
            IRPM_LOG("%s: no meta-data file found for tar file %s\n", func, path);
        else
            t = bundle_type(func, path, b, INST_PKG_TYPE_HOST_ISO_BUNDLE);
        break;
    case INST_PKG_TYPE_RPM:
        // Only the checksum and the bundle record are asked for, not the package lists. The flag
        // is not examined for an RPM, so its type is never refined.
        rc = instcomm_get_bundle_info_all(path, nullptr, &flag, nullptr, nullptr, nullptr, &b.bundle_md5, &b.info,
                                          nullptr, err.own());
        if (rc != 0) {
            IRPM_ERR("ERROR: failed to get bundle_info for %s\n", path);
            inst_err_str_add_error(err.own(), "Failed to get metadata information for the RPM %s\n", path);
            return fail(rc);
        }
        break;
    case INST_PKG_TYPE_SP:
        IRPM_LOG("SPINFO: %s is SP\n", path);
        s = SP_SECOND_RESULT;
        break;
    default:
        break;
    }
    *type = t;
    *second = s;
    // An output the caller did not ask for stays in `b` and is freed on return. For one that is
    // asked for, ownership passes to the caller, and the value may be null, as for an ISO.
    if (bundle_md5 != nullptr) {
        *bundle_md5 = b.bundle_md5;
        b.bundle_md5 = nullptr;
    }
    if (info != nullptr) {
        *info = b.info;
        b.info = nullptr;
    }
    return 0;
}

// Reports the type, the mount state and the ISO record once the file's description has been asked
// for, even on failure; the bundle record and the package list are handed out only on success.
// *mdata_found is written only when metadata was found, so the caller must set it to 0 beforehand.
extern "C" uint64_t instcomm_get_package_content_details(const char *path, const char *mount_dir,
                                                         const char *extract_dir, uint32_t *mounted, uint32_t *type,
                                                         uint32_t *mdata_found, iso_info_t **iso, bundle_info_t **info,
                                                         char **image_mdata, char ***rpm_names, uint32_t *rpm_count)
{
    static const char *const func = "instcomm_get_package_content_details";
    if (path == nullptr || mount_dir == nullptr || extract_dir == nullptr || mounted == nullptr || type == nullptr ||
        mdata_found == nullptr || iso == nullptr || info == nullptr || rpm_count == nullptr) {
        IRPM_ERR("Unexpected NULL pointer found in function %s:%d\n", func, __LINE__);
        if (type != nullptr)
            *type = 0;
        return irpm::RC_NULL;
    }
    *type = 0;
    if (access(path, F_OK) != 0) {
        IRPM_ERR("%s: Error! file %s doesn't exist\n", func, path);
        return RC_NOT_FOUND;
    }
    // Both directories must exist whatever the file turns out to be, although an ISO uses only the
    // first and a tar file or RPM only the second.
    for (const char *d : {mount_dir, extract_dir}) {
        if (access(d, F_OK) != 0) {
            IRPM_ERR("Failed to access directory %s\n", d);
            return irpm::RC_FAILED;
        }
    }
    char *err = nullptr;
    // The helpers need somewhere to build error text, but this function has no output for it. The
    // guard keeps the address of `err`, not its value, so it frees whatever the pointer holds at
    // the end.
    struct ErrFree {
        char **e;
        ~ErrFree() { std::free(*e); }
    } err_free{&err};
    uint32_t t = 0, was_mounted = 0;
    Built b;
    uint64_t rc = 0;
    // Every return after this point goes through here. The mounted flag is passed on for failures
    // too, so the caller learns of a mount made before the error. The checksums are never handed
    // out and go with `b`.
    auto finish = [&](uint64_t code) {
        *type = t;
        *mounted = was_mounted;
        *iso = b.iso;
        b.iso = nullptr;
        if (code == 0) {
            *info = b.info;
            b.info = nullptr;
            *rpm_count = b.count;
            if (rpm_names != nullptr) {
                *rpm_names = b.names;
                b.names = nullptr;
            }
        }
        return code;
    };
    std::string text;
    if (file_text(path, text) != 0) {
        int e = errno;
        std::string cmd = "file -Lb -- " + swd::shell_quote(path);
        IRPM_ERR("%s: failed to get file type (cmd='%s'): %d(%s)\n", func, cmd.c_str(), e, strerror(e));
        return finish(swd::rc_errno(RC_FAC_INSTLIB, e));
    }
    // The order decides between a description and a name. A service-pack name overrides "text" and
    // "RPM", but a file described as a tar archive stays a tar even when its path holds "-sp3-".
    // With no match the type is 0 and the call succeeds.
    if (has(text.c_str(), "CD-ROM"))
        t = INST_PKG_TYPE_ISO;
    else if (has(text.c_str(), "tar archive"))
        t = INST_PKG_TYPE_TAR;
    else if (instcomm_is_sp(path))
        t = INST_PKG_TYPE_SP;
    else if (has(text.c_str(), "text"))
        t = INST_PKG_TYPE_TEXT;
    else if (has(text.c_str(), "RPM"))
        t = INST_PKG_TYPE_RPM;
    const bool new_fmt = g_inst_pkg_fmt_info.is_new_pkg_fmt != 0;
    uint32_t flag = 0;
    if (t == INST_PKG_TYPE_ISO) {
        // The yaml metadata is an extra, read only on request and in the new format. An ISO whose
        // name passes neither test below leaves rc at 0 and goes on to the normal reader.
        if (image_mdata != nullptr && new_fmt) {
            const char *slash = std::strrchr(path, '/');
            const char *base = slash != nullptr ? slash + 1 : path;
            uint32_t supported = 1;
            char *vm_word = nullptr;
            if (instcomm_is_supported_bundle_iso(base))
                rc = instcomm_get_bundle_meta(path, &supported, image_mdata, 1, nullptr, &err);
            else if (instcomm_is_ostrela_iso(path, &vm_word))
                rc = instcomm_get_bundle_meta(path, &supported, image_mdata, 0, vm_word, &err);
            // The word is filled by the second name test and used by the call after it, so it can
            // be freed only now; after the first branch it is still null, which free accepts.
            std::free(vm_word);
            if (rc != 0) {
                IRPM_ERR("Failed to retrieve yaml metadata for ISO %s. Continuing with default behavior\n", path);
                // A yaml failure ends the call with success and type ISO before the ISO record is
                // read, so *iso is null and *mounted is 0.
                return finish(0);
            }
        }
        rc = instcomm_get_iso_info_from_iso(path, mount_dir, &b.iso, &was_mounted, &err);
        if (rc != 0) {
            IRPM_ERR("%s: failed to extract meta-data information from ISO file %s\n", func, path);
            return finish(rc);
        }
        if (b.iso == nullptr) {
            IRPM_ERR("%s: no meta-data information obtained from ISO file %s\n", func, path);
            return finish(RC_NOT_FOUND);
        }
        if (b.iso->type < 1 || b.iso->type > ISO_TYPE_MAX)
            IRPM_ERR("%s: unknown or unsupported ISO type: %d\n", func, static_cast<int>(b.iso->type));
    } else if (t == INST_PKG_TYPE_TAR || t == INST_PKG_TYPE_RPM) {
        // Unlike the type query, this passes a directory to extract into and asks for the package
        // lists of RPMs as well as tar files.
        rc = instcomm_get_bundle_info_all(path, extract_dir, &flag, &b.count, &b.names, &b.md5s, &b.bundle_md5, &b.info,
                                          nullptr, &err);
        const char *kind = t == INST_PKG_TYPE_TAR ? "tar" : "rpm";
        if (rc != 0) {
            IRPM_ERR("%s: failed to get information for %s file %s\n", func, kind, path);
            return finish(rc);
        }
        if (!flag) {
            IRPM_LOG("%s: no meta-data file found for %s file %s\n", func, kind, path);
        } else {
            *mdata_found = flag;
            // Only a tar file is refined; an RPM with metadata sets *mdata_found but keeps its
            // type.
            if (t == INST_PKG_TYPE_TAR)
                t = bundle_type(func, path, b, INST_PKG_TYPE_SMU_BUNDLE);
        }
    } else if (t == INST_PKG_TYPE_SP) {
        // A service pack has no other source of details here, so a missing buffer or the old
        // format is an error, where an ISO would just skip the yaml step.
        if (image_mdata == nullptr || !new_fmt) {
            const char *word = image_mdata == nullptr ? "doesn't" : "";
            IRPM_ERR("SPERROR: Failed to get info.Buffer %s exist\n", word);
            inst_err_str_add_error(&err, "SPERROR: Failed to get info.Buffer %s exist\n", word);
            return finish(irpm::RC_FAILED);
        }
        uint32_t supported = 1;
        // The code of this call is returned as it is, in contrast to the ISO branch, which turns a
        // yaml failure into success.
        rc = instcomm_get_bundle_meta(path, &supported, image_mdata, 1, nullptr, &err);
        if (rc != 0) {
            IRPM_ERR("SPERROR: Failed to retrieve yaml metadata for SP %s. Continuing with default behavior\n", path);
            inst_err_str_add_error(&err,
                                   "SPERROR: Failed to retrieve yaml metadata for SP %s. Continuing with default "
                                   "behavior\n",
                                   path);
        }
        return finish(rc);
    }
    return finish(0);
}

// Answers 1 for HOST-ISO, 4 for an SMU and 7 for a kernel SMU. All else gives 0: a null path,
// unreadable or absent metadata, a missing type or another type, so only the error text and the
// log tell these apart.
extern "C" uint32_t instcomm_get_bundle_package_type(const char *path, char **err_str)
{
    swd::ErrText err(err_str);
    if (path == nullptr) {
        IRPM_ERR("To get bundle vm type: bundle is empty\n");
        return 0;
    }
    uint32_t flag = 0;
    bundle_info_t *info = nullptr;
    uint64_t rc = instcomm_get_bundle_info_all(path, nullptr, &flag, nullptr, nullptr, nullptr, nullptr, &info, nullptr,
                                               err.own());
    uint32_t result = 0;
    if (rc != 0) {
        IRPM_ERR("Failed to extract meta-data for bundle %s: %ld\n", path, static_cast<long>(rc));
        inst_err_str_add_error(err.own(), "Failed to extract metadata information for bundle %s\n", path);
    } else if (!flag || info == nullptr) {
        IRPM_ERR("No meta-data available for bundle %s\n", path);
        inst_err_str_add_error(err.own(), "No metadata information available for bundle %s\n", path);
    } else if (info->package_type != nullptr) {
        instcomm_convert_to_uppercase(info->package_type);
        // The kernel test looks at the bundle's own name, since no package list was asked for;
        // bundle_type tests the contained names instead.
        if (std::strcmp(info->package_type, "SMU") == 0)
            result = instcomm_is_kernel_pkg(info->name) ? 7 : 4;
        else if (std::strcmp(info->package_type, "HOST-ISO") == 0)
            result = 1;
    }
    free_bundle_info(&info);
    return result;
}
