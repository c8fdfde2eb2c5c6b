// Bundle information of an input file: the record of a single RPM from its
// cached metadata, or the unpacked bundle's information file, RPMs and MD5
// sums; and the small queries built on it.
#include "instcomm_rpm_input_file.h"

#include "inst_err_str.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_arch.h"
#include "instcomm_bundle.h"
#include "instcomm_rpm_cache.h"
#include "instcomm_rpm_internal.h"
#include "instcomm_rpm_name_tests.h"
#include "noderoot.h"
#include "swd/format.hpp"
#include "swd/operand.hpp"
#include "swd/quote.hpp"
#include "swd/rc.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace
{

// Longest text accepted, without the terminator: the buffers in rpm_road are one byte larger, so
// nine characters of pipd fit and ten do not.
constexpr size_t PIPD_MAX = 9;
constexpr size_t ARCH_MAX = 15;
// Returned both for a path that does not exist and for a file whose type is not accepted.
constexpr uint64_t RC_NOT_FOUND = 22;

// Everything a call builds, released unless handed out.
struct Outputs {
    // The destructor releases whatever is still set here, so an early return needs no cleanup of
    // its own. Handing a result to the caller therefore takes two steps: copy the pointer out,
    // then set the member to nullptr. Without the second step the caller would hold freed memory.
    bundle_info_t *info = nullptr;
    // Length of both names and md5s; it has to stay correct as long as either list is still held
    // here.
    uint32_t count = 0;
    char **names = nullptr;
    char **md5s = nullptr;
    char *bundle_md5 = nullptr;
    ~Outputs()
    {
        free_bundle_info(&info);
        inst_free_string_list(count, &names);
        inst_free_string_list(count, &md5s);
        std::free(bundle_md5);
    }
};

// A bounded copy into a fixed buffer of the record of a single RPM; false
// when the text does not fit.
bool fits_copy(char *dst, size_t size, const char *src)
{
    // A null source counts as empty text, so an absent metadata value becomes "" in the record.
    const char *s = src != nullptr ? src : "";
    size_t len = std::strlen(s);
    // The terminator needs a byte too: with size 10, a length of 9 passes and a length of 10
    // fails. On failure dst is left as it was.
    if (len >= size)
        return false;
    std::memcpy(dst, s, len + 1);
    return true;
}

// Builds the answer for a single RPM without unpacking it: the fields come from the metadata
// cache, the digest from md5sum. The record gets exactly one package entry, and the lists, if
// wanted, have one element. *flag and *build_time may already be written when a later step fails;
// the pointers are handed out only at the end.
uint64_t rpm_road(const char *path, uint32_t *flag, uint32_t *rpm_count, char ***names, char ***md5s, char **bundle_md5,
                  bundle_info_t **out_info, time_t *build_time, char **err)
{
    static const char *const func = "instcomm_get_bundle_info_all";
    IRPM_LOG("RPMINFO: Name %s\n", path);
    std::shared_ptr<const package_mdata_t> md;
    uint64_t rc = pkgmeta::cache_lookup(path, 0, nullptr, md);
    // A lookup that reports success but delivers no metadata is turned into RC_FAILED, so md can
    // be dereferenced from here on.
    if (rc != 0 || !md) {
        if (rc == 0)
            rc = irpm::RC_FAILED;
        IRPM_ERR("RPMERROR: Failed to fetch rpm mdata info %s\n", func);
        IRPM_ERR("RPMERROR: %s failed to get rpm informationrc=%ld\n", func, static_cast<long>(rc));
        inst_err_str_add_error(err, "Failed to get RPM information\n");
        return rc;
    }
    // Declared before the first allocation so that each return below releases what has been built
    // so far.
    Outputs o;
    rc = inst_common_alloc_bundle_info_for_rpm(&o.info);
    if (rc != 0) {
        IRPM_ERR("RPMERROR: %s failed to alloc memory for bundle_info rc = %ld\n", func, static_cast<long>(rc));
        return irpm::RC_NOMEM;
    }
    bundle_info_t *b = o.info;
    // The sizes are the same constants that inst_common_alloc_bundle_info_for_rpm allocates these
    // buffers with. Changing a length in one place and not in the other would let fits_copy write
    // past a buffer or refuse text that fits. The record's own md5sum has no row here and stays
    // empty for a single RPM.
    const struct {
        char *dst;
        size_t size;
        const char *src;
        const char *failure;
    } copies[] = {
        {b->name, BUNDLE_RPM_NAME_LEN, md->name, "RPMERROR: Failed to copy rpm name\n"},
        {b->version, BUNDLE_RPM_VERSION_LEN, md->version, "RPMERROR: Failed to copy rpm version\n"},
        {b->release, BUNDLE_RPM_RELEASE_LEN, md->release, "RPMERROR: Failed to copy rpm release\n"},
        {b->os, BUNDLE_RPM_OS_LEN, md->os, "RPMERROR: Failed to copy rpm os\n"},
        {b->package_type, BUNDLE_RPM_PACKAGE_TYPE_LEN, md->package_type, "RPMERROR: Failed to copy package type\n"},
        {b->package_presence, BUNDLE_RPM_PRESENCE_LEN, md->package_presence,
         "RPMERROR: Failed to copy package presence\n"},
        {b->restart_type, BUNDLE_RPM_RESTART_TYPE_LEN, md->restart_type, "RPMERROR: Failed to copy restart type\n"},
        {b->install_method, BUNDLE_RPM_INSTALL_METHOD_LEN, md->install_method,
         "RPMERROR: Failed to copy install method\n"},
        {b->platform, BUNDLE_RPM_PLATFORM_LEN, md->platform, "RPMERROR: Failed to copy platform\n"},
        {b->parent_version, BUNDLE_RPM_PARENT_VERSION_LEN, md->parent_version,
         "RPMERROR: Failed to copy parent version\n"},
    };
    // A value that is too long fails the call rather than being cut, since a shortened name or
    // version would describe another package.
    for (const auto &c : copies) {
        if (!fits_copy(c.dst, c.size, c.src)) {
            IRPM_ERR("%s", c.failure);
            return irpm::RC_FAILED;
        }
    }
    char pipd[PIPD_MAX + 1] = "";
    char arch[ARCH_MAX + 1] = "";
    // Unlike the arch below, a pipd that does not fit is only logged: the buffer keeps its initial
    // "" and the record is built with an empty pipd.
    if (!fits_copy(pipd, sizeof pipd, md->package_PIPD))
        IRPM_ERR("RPMERROR: Failed to copy pipd\n");
    if (!fits_copy(arch, sizeof arch, md->arch)) {
        IRPM_ERR("RPMERROR: Failed to copy rpm arch\n");
        return irpm::RC_FAILED;
    }
    *flag = 1;
    print_bundle_info(b);
    print_package_mdata(md.get());
    // The allocator supplies one zeroed entry but leaves package_count at 0. The count is raised
    // before the strings are duplicated, so that free_bundle_info also releases an entry that was
    // only partly filled.
    bundle_pkg_info_t &e = b->packages[0];
    b->package_count = 1;
    // The entry holds the bare file name, while the names list further down holds the path as
    // passed: for "/a/b/x.rpm" they are "x.rpm" and "/a/b/x.rpm".
    const char *slash = std::strrchr(path, '/');
    e.name = strdup(slash != nullptr ? slash + 1 : path);
    e.cards = strdup("all");
    e.pipd = strdup(pipd);
    e.arch = strdup(arch);
    if (!e.name || !e.cards || !e.pipd || !e.arch)
        return irpm::RC_NOMEM;
    // md5sum repeats the path, of any length, after the sum.
    std::string out;
    // The "--" keeps a path that starts with a dash from being read as an option, and the quoting
    // keeps the shell from splitting or expanding it.
    rc = inst_runcmd_buffer("md5sum -- " + swd::shell_quote(path) + " 2>&1", out);
    if (rc != 0)
        return rc;
    // The sum is the first word of md5sum's line.
    e.md5 = strndup(out.c_str(), std::strcspn(out.c_str(), " \t\n"));
    if (e.md5 == nullptr)
        return irpm::RC_NOMEM;
    if (build_time != nullptr)
        *build_time = static_cast<time_t>(md->build_time);
    // The lists are built only if the caller passed both rpm_count and names; md5s without these
    // two is ignored. The same condition guards the hand-over below and must stay in step with it.
    if (rpm_count != nullptr && names != nullptr) {
        o.count = 1;
        o.names = static_cast<char **>(std::calloc(1, sizeof(char *)));
        if (o.names == nullptr || (o.names[0] = strdup(path)) == nullptr)
            return irpm::RC_NOMEM;
        if (md5s != nullptr) {
            o.md5s = static_cast<char **>(std::calloc(1, sizeof(char *)));
            if (o.md5s == nullptr || (o.md5s[0] = strdup(e.md5)) == nullptr)
                return irpm::RC_NOMEM;
        }
    }
    // With one RPM the digest of the bundle is simply that of the file, so it is copied and not
    // computed again.
    if (bundle_md5 != nullptr && (o.bundle_md5 = strdup(e.md5)) == nullptr)
        return irpm::RC_NOMEM;
    // Nothing can fail from here on. The pointers are handed out together after the last
    // allocation, so a failing call never leaves the caller with part of them.
    if (rpm_count != nullptr && names != nullptr) {
        *rpm_count = o.count;
        *names = o.names;
        o.names = nullptr;
        if (md5s != nullptr) {
            *md5s = o.md5s;
            o.md5s = nullptr;
        }
        // Both lists have left `o` by now: the MD5 list exists only if the caller asked for it.
        o.count = 0;
    }
    if (bundle_md5 != nullptr) {
        *bundle_md5 = o.bundle_md5;
        o.bundle_md5 = nullptr;
    }
    *out_info = o.info;
    // The caller now owns the record and releases it with free_bundle_info.
    o.info = nullptr;
    return 0;
}

// The directory a bundle is unpacked into: the caller's, or one this call
// makes (held by `own`, removed with it).
uint64_t choose_dir(const char *extract_dir, std::string &dir, std::optional<swd::ScratchDir> &own, char **err)
{
    static const char *const func = "instcomm_get_bundle_info_all";
    // A directory given by the caller must already exist; it is not created here, and `own` stays
    // empty so that it is not removed afterwards.
    if (extract_dir != nullptr) {
        if (access(extract_dir, F_OK) != 0) {
            // errno is saved first because the logging call may change it before the text is
            // built.
            int e = errno;
            IRPM_ERR("Failed to access directory %s\n", extract_dir);
            inst_err_str_add_error(err, "Failed to access() directory %s (%s)\n", extract_dir, strerror(e));
            return irpm::RC_FAILED;
        }
        dir = extract_dir;
        return 0;
    }
    // The directory object is built inside the caller's optional, so it outlives this function and
    // lasts until bundle_road has finished with the files.
    if (!own.emplace(swd::bundle_area(), "bundle").ok()) {
        int e = errno;
        // A full disk gets its own return code, so that callers can tell it from other failures;
        // no error text is added for it here.
        if (e == ENOSPC) {
            IRPM_ERR("Disk space errror at %s \n", "/install/tmp/bundle.XXXXXX");
            return INSTCOMM_RC_NO_DISK_SPACE;
        }
        IRPM_ERR("%s: mkdtemp %s (errno=%d: %s)\n", func, "bundle.XXXXXX", e, strerror(e));
        inst_err_str_add_error(err, "Failed to mkdtemp() directory %s (%s)\n", "bundle.XXXXXX", strerror(e));
        return swd::rc_errno(RC_FAC_INSTLIB, e);
    }
    dir = own->path();
    return 0;
}

// Unpacks into dir, parses the information file, then lists and digests the RPMs. The order
// matters: the package type from the information file decides whether RPMs are looked for at all.
// dir is neither created nor removed here.
uint64_t unpacked_bundle(const char *path, const std::string &dir, uint32_t *flag, uint32_t *rpm_count, char ***names,
                         char ***md5s, char **bundle_md5, bundle_info_t **out_info, time_t *build_time, char **err)
{
    static const char *const func = "instcomm_get_bundle_info_all";
    uint64_t rc = instcomm_extract_rpm_packages_from_bundle(path, dir.c_str(), err);
    if (rc != 0) {
        // A failed unpack (a full disk, a damaged archive) is the call's
        // failure, not a bundle without metadata.
        IRPM_ERR("%s: failed to extract RPM packages from bundle %s, rc=%ld\n", func, path, static_cast<long>(rc));
        inst_err_str_add_error(err, "Failed to extract RPM packages from bundle %s\n", path);
        return rc;
    }
    const std::string mdata = dir + "/" + "bundle_info.txt";
    // Success with *flag 0 means "no metadata", and *out_info is not written. The caller has to
    // test the flag before using the record, even though an error text was added.
    if (access(mdata.c_str(), F_OK) != 0) {
        int e = errno;
        IRPM_ERR("%s: no meta-data file found for bundle %s (expected at %s)\n", func, path, mdata.c_str());
        *flag = 0;
        inst_err_str_add_error(err, "Failed to access() file %s (%s)\n", mdata.c_str(), strerror(e));
        return 0;
    }
    *flag = 1;
    struct stat st;
    if (stat(mdata.c_str(), &st) != 0) {
        int e = errno;
        IRPM_ERR("ERROR: Failed to stat bundle meta-data file %s: errno=%d\n", mdata.c_str(), e);
        inst_err_str_add_error(err, "Failed to stat() file %s (%s)\n", mdata.c_str(), strerror(e));
        return swd::rc_errno(RC_FAC_INSTLIB, e);
    }
    // For a bundle the build time is the modification time of the unpacked information file,
    // whereas rpm_road takes it from the RPM's metadata. It is set before parsing, so it can be
    // written even if the call then fails.
    if (build_time != nullptr)
        *build_time = st.st_mtime;
    Outputs o;
    rc = instcomm_get_bundle_info_from_mdata_file(mdata.c_str(), &o.info, err);
    if (rc != 0) {
        IRPM_ERR("%s: failed to get information from bundle meta-data file %s: rc=%ld\n", func, mdata.c_str(),
                 static_cast<long>(rc));
        inst_err_str_add_error(err, "Failed to get meta-data information from file %s\n", mdata.c_str());
        return rc;
    }
    // A HOST-ISO is not searched for RPMs: its lists stay null, its count 0 and its bundle digest
    // null, and the call still succeeds. The parser guarantees a non-null package_type here.
    if (std::strcmp(o.info->package_type, "HOST-ISO") != 0) {
        rc = instcomm_get_rpm_packages_with_md5(dir.c_str(), &o.count, &o.names, &o.md5s, err);
        if (rc != 0) {
            IRPM_ERR("%s: failed to get RPMs included in bundle %s from directory %s: rc=%ld\n", func, path,
                     dir.c_str(), static_cast<long>(rc));
            inst_err_str_add_error(err, "Failed to get MD5 information for all RPMs in the bundle %s\n", dir.c_str());
            return rc;
        }
        if (o.count == 0) {
            IRPM_LOG("%s: got 0 RPM from bundle %s (in directory %s): rc=%ld\n", func, path, dir.c_str(), 0L);
        } else {
            // The whole list is put in one log line, cut to 1022 characters; with the closing ")"
            // and newline that makes 1024 at most.
            std::string line = swd::format("%s: rpm_count=%d, rpm_list=(", func, static_cast<int>(o.count));
            for (uint32_t i = 0; i < o.count; ++i)
                line += swd::format("file %d: name=%s, md5=%s, ", static_cast<int>(i), o.names[i], o.md5s[i]);
            line = line.substr(0, 1022) + ")\n";
            IRPM_LOG("%s", line.c_str());
        }
        // instcomm_compute_bundle_md5_in_dir fails for a directory without RPMs, so an empty
        // bundle skips it and gets a null digest instead of an error.
        if (bundle_md5 != nullptr && o.count > 0) {
            rc = instcomm_compute_bundle_md5_in_dir(dir.c_str(), &o.bundle_md5, err);
            if (rc != 0) {
                IRPM_ERR("%s: failed to get md5 of bundle %s from directory %s: rc=%ld\n", func, path, dir.c_str(),
                         static_cast<long>(rc));
                inst_err_str_add_error(err, "Failed to compute MD5 checksum for RPMs in the bundle %s\n", dir.c_str());
                return rc;
            }
        }
    }
    *out_info = o.info;
    o.info = nullptr;
    if (bundle_md5 != nullptr) {
        *bundle_md5 = o.bundle_md5;
        o.bundle_md5 = nullptr;
    }
    // o.count is not cleared here: if the caller passed no md5s, or no names, the list that
    // remains in `o` still needs the count when it is freed.
    if (rpm_count != nullptr && names != nullptr) {
        *rpm_count = o.count;
        *names = o.names;
        o.names = nullptr;
        if (md5s != nullptr) {
            *md5s = o.md5s;
            o.md5s = nullptr;
        }
    }
    return 0;
}

// Handles everything that tar may be able to list. It clears two fixed work directories, looks for
// the information file in the listing, and only then pays for a full unpack.
uint64_t bundle_road(const char *path, const char *extract_dir, uint32_t *flag, uint32_t *rpm_count, char ***names,
                     char ***md5s, char **bundle_md5, bundle_info_t **out_info, time_t *build_time, char **err)
{
    static const char *const func = "instcomm_get_bundle_info_all";
    // The results are ignored, as the directories may not exist. This runs before choose_dir, so
    // an extract_dir below one of them would be deleted before its existence is checked.
    for (const char *d : {"/install/tmp/bundle/", "/misc/disk1/bundle/"})
        wsystem(("/bin/rm -rf " + swd::shell_quote(swd::root_path(d).c_str()) + " > /dev/null 2>&1").c_str());
    // Looking at the listing first avoids unpacking an archive that has no information file; that
    // case is a success with *flag 0. grep accepts the name anywhere in a listed path, so
    // unpacked_bundle still checks that the file lies directly in the directory.
    if (inst_runcmd_outbuff(nullptr, 0, "tar -tf %s | grep %s ", swd::shell_quote(swd::path_operand(path)).c_str(),
                            "bundle_info.txt") != 0) {
        IRPM_LOG("%s: Meta-data file %s is not found for bundle package %s\n", func, "bundle_info.txt", path);
        *flag = 0;
        return 0;
    }
    std::string dir;
    std::optional<swd::ScratchDir> own;
    uint64_t rc = choose_dir(extract_dir, dir, own, err);
    if (rc != 0)
        return rc;
    rc = unpacked_bundle(path, dir, flag, rpm_count, names, md5s, bundle_md5, out_info, build_time, err);
    // Removed by hand instead of leaving it to the destructor so that a failure can be logged. The
    // failure does not change rc, because the results are already complete.
    if (own && own->remove() != 0)
        IRPM_ERR("%s: failed to delete temp directory %s\n", func, dir.c_str());
    return rc;
}

// Runs the query without extraction directory and RPM lists.
uint64_t query_record(const char *path, uint32_t &flag, bundle_info_t **info)
{
    // The text is received only to be freed; callers of this helper log rc instead. They own *info
    // afterwards. With no directory given, each call on a bundle unpacks it into a scratch
    // directory again.
    char *err = nullptr;
    uint64_t rc =
        instcomm_get_bundle_info_all(path, nullptr, &flag, nullptr, nullptr, nullptr, nullptr, info, nullptr, &err);
    std::free(err);
    return rc;
}

} // namespace

// Finds out what kind of file path is and passes it to rpm_road or bundle_road. A return of 0
// alone does not promise a record: *mdata_found must be nonzero too. Callers should set it to 0
// and *info to null beforehand, since one successful return leaves both untouched.
extern "C" uint64_t instcomm_get_bundle_info_all(const char *path, const char *extract_dir, uint32_t *mdata_found,
                                                 uint32_t *rpm_count, char ***rpm_names, char ***rpm_md5s,
                                                 char **bundle_md5, bundle_info_t **info, time_t *build_time,
                                                 char **err_str)
{
    static const char *const func = "instcomm_get_bundle_info_all";
    swd::ErrText err(err_str);
    if (path == nullptr || mdata_found == nullptr || info == nullptr) {
        IRPM_ERR("Unexpected NULL pointer found in function %s:%d\n", func, __LINE__);
        return irpm::RC_NULL;
    }
    if (access(path, F_OK) != 0) {
        int e = errno;
        IRPM_ERR("%s: Error! file %s doesn't exist\n", func, path);
        inst_err_str_add_error(err.own(), "Failed to access() file %s (%s)\n", path, strerror(e));
        return RC_NOT_FOUND;
    }
    std::string text;
    const std::string qpath = swd::shell_quote(path);
    // The type comes from the content, not the file name. -L looks through a symbolic link, and -b
    // leaves the path out of the output; otherwise a path containing "RPM" or "text" would match
    // the tests below.
    if (inst_runcmd_buffer("file -Lb -- " + qpath + " 2>&1", text) != 0) {
        std::string cmd = "file -Lb -- " + qpath + " 2>&1";
        IRPM_ERR("ERROR: failed to execute %s\n", cmd.c_str());
        inst_err_str_add_error(err.own(), "Failed to run the command '%s' (%s)\n", cmd.c_str(), strerror(errno));
        return irpm::RC_FAILED;
    }
    const char *out = text.c_str();
    uint64_t rc;
    if (std::strstr(out, "RPM") != nullptr) {
        rc = rpm_road(path, mdata_found, rpm_count, rpm_names, rpm_md5s, bundle_md5, info, build_time, err.own());
    } else if (std::strstr(out, "tar archive") != nullptr || std::strstr(out, "CD-ROM") != nullptr ||
               std::strstr(out, "text") != nullptr) {
        // Only a file reported as text, and neither as tar nor as CD-ROM, is tested for SP. It
        // returns 0 with the outputs untouched, which callers that initialised them see as "no
        // metadata". Other text files go on to bundle_road, where the tar listing decides.
        if (std::strstr(out, "tar archive") == nullptr && std::strstr(out, "CD-ROM") == nullptr &&
            instcomm_is_sp(path)) {
            IRPM_LOG("INFO: File(%s) type is SP, so returning\n", path);
            return 0;
        }
        rc = bundle_road(path, extract_dir, mdata_found, rpm_count, rpm_names, rpm_md5s, bundle_md5, info, build_time,
                         err.own());
    } else {
        IRPM_ERR("ERROR: invalid file type %s\n", out);
        inst_err_str_add_error(err.own(), "File %s has an invalid file type: %s\n", path, out);
        return RC_NOT_FOUND;
    }
    // rpm_road returns RC_NOMEM without a text of its own, so it is added here.
    if (rc == irpm::RC_NOMEM)
        inst_err_str_add_error(err.own(), "Failed to allocate memory\n");
    return rc;
}

// Maps the restart type to a reload constant. A null path, a failed query, missing metadata and an
// unknown word all give INST_RELOAD_NONE; only the log tells them apart.
extern "C" uint32_t instcomm_check_reload_type(const char *path)
{
    if (path == nullptr) {
        IRPM_ERR("Error, pkg name is Empty\n");
        return INST_RELOAD_NONE;
    }
    uint32_t flag = 0;
    bundle_info_t *info = nullptr;
    uint64_t rc = query_record(path, flag, &info);
    uint32_t type = INST_RELOAD_NONE;
    if (rc != 0) {
        IRPM_ERR("Failed to extract meta-data for bundle %s: %ld\n", path, static_cast<long>(rc));
    } else if (!flag || info == nullptr) {
        IRPM_ERR("No meta-data available for bundle %s\n", path);
    } else if (info->restart_type != nullptr) {
        // Exact comparison, case included: "reboot" is recognised, "Reboot" falls through to
        // INST_RELOAD_NONE.
        if (std::strcmp(info->restart_type, "reboot") == 0)
            type = INST_RELOAD_REBOOT;
        else if (std::strcmp(info->restart_type, "manual-reload") == 0)
            type = INST_RELOAD_MANUAL;
        else if (std::strcmp(info->restart_type, "dependent") == 0)
            type = INST_RELOAD_DEPENDENT;
    }
    // Needs no test, because free_bundle_info accepts a record pointer that is still null after a
    // failed query.
    free_bundle_info(&info);
    return type;
}

// Derives the VM type from the record's OS text. The value 0 also stands for a null path, a failed
// query and missing metadata.
extern "C" uint32_t instcomm_get_bundle_vm_type(const char *path)
{
    if (path == nullptr) {
        IRPM_ERR("To get bundle vm type: bundle is empty\n");
        return 0;
    }
    uint32_t flag = 0;
    bundle_info_t *info = nullptr;
    uint64_t rc = query_record(path, flag, &info);
    uint32_t vm = 0;
    if (rc != 0)
        IRPM_ERR("Failed to extract meta-data for bundle %s: %ld\n", path, static_cast<long>(rc));
    else if (!flag || info == nullptr)
        IRPM_ERR("No meta-data available for bundle %s\n", path);
    else
        vm = instcomm_get_vm_type_from_os_type(info->os);
    free_bundle_info(&info);
    return vm;
}

// Looks for "thirdparty" in the first RPM name of the list. *has_thirdparty is only ever set to 1,
// never cleared, so the caller initialises it to 0.
extern "C" uint64_t instcomm_has_thirdparty_smu(const char *path, uint32_t *has_thirdparty)
{
    static const char *const func = "instcomm_has_thirdparty_smu";
    if (path == nullptr || has_thirdparty == nullptr) {
        IRPM_ERR("Unexpected NULL pointer found in function %s:%d\n", func, __LINE__);
        return irpm::RC_NULL;
    }
    if (access(path, F_OK) != 0) {
        IRPM_ERR("%s: Error! file %s doesn't exist\n", func, path);
        return RC_NOT_FOUND;
    }
    uint32_t flag = 0, count = 0;
    char **names = nullptr;
    bundle_info_t *info = nullptr;
    char *err = nullptr;
    // count and names are passed together because the list is handed out only if both are given;
    // the digests are not needed and are left out.
    uint64_t rc =
        instcomm_get_bundle_info_all(path, nullptr, &flag, &count, &names, nullptr, nullptr, &info, nullptr, &err);
    std::free(err);
    if (rc != 0) {
        IRPM_ERR("%s: failed to get information for tar file %s\n", func, path);
    } else if (count > 0 && names != nullptr && names[0] != nullptr && std::strstr(names[0], "thirdparty") != nullptr) {
        *has_thirdparty = 1;
    }
    // Both releases also run after a failed query, where the initial 0 and null pointers are still
    // in place.
    inst_free_string_list(count, &names);
    free_bundle_info(&info);
    return rc;
}
