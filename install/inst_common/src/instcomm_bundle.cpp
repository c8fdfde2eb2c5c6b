// Unpacking bundles and tarballs.
#include "instcomm_bundle.h"

#include "icu_internal.h"
#include "icu_work.h"
#include "inst_err_str.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "instcomm_arch.h"
#include "instcomm_file.h"
#include "noderoot.h"
#include "swd/cptr.hpp"
#include "swd/lines.hpp"
#include "swd/rc.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{

// Unpacks bundles and tarballs into an existing directory and turns failures into return codes.
// Both bundle entry points go through unpack, which runs tar or cp with wsystem and a scratch log;
// one of them then has examine_log search that log for the cause of a failure. The tarball entry
// point checks the free space beforehand, extracts with a shell helper and returns the files of
// the destination. Paths are quoted before they enter a command line.
constexpr const char *INSTALL_TMP = "/install/tmp/";

} // namespace

// Puts df and du of the install areas into the install log.
extern "C" void instcomm_log_install_disk_usage(void)
{
    const std::string root = swd::shell_quote(noderoot_get());
    inst_runcmd_outbuff(nullptr, 0, "%s", "df -kh | grep \" \\/\"");
    // The root is quoted but the rest of each path is not, so the shell still expands pkg.*. Areas
    // that do not exist only cause messages on standard error, which are dropped.
    inst_runcmd_outbuff(nullptr, 0, "du -ch -- %s/install/ %s/misc/disk1/ %s/install_repo %s/pkg.* 2>/dev/null",
                        root.c_str(), root.c_str(), root.c_str(), root.c_str());
}

namespace
{

// Examines the command log of a failed unpack.
uint64_t examine_log(const std::string &log, const char *bundle, const char *dest, int status, char **err)
{
    // Widening through the signed type keeps the sign: -1 from wsystem becomes a value with all 64
    // bits set, while a wait status such as 512 stays 512. This is the answer whenever the log
    // gives no better one.
    const uint64_t plain = static_cast<uint64_t>(static_cast<int64_t>(status));
    if (access(log.c_str(), F_OK) != 0)
        return plain;
    swd::FilePtr f(std::fopen(log.c_str(), "re"));
    if (!f) {
        // errno is saved first, because the logging call may change it before strerror uses it.
        int e = errno;
        ICU_ERR("Failed to open tar error log file %s ", log.c_str());
        inst_err_str_add_error(err, "Failed to fopen() file %s (%s)\n", log.c_str(), strerror(e));
        return plain;
    }
    struct stat st;
    if (fstat(fileno(f.get()), &st) != 0) {
        int e = errno;
        inst_err_str_add_error(err, "Failed to stat() file %s (%s)\n", log.c_str(), strerror(e));
        return RC_INSTLIB_FAILED;
    }
    // An empty log is taken as a full file system: the file could be created but nothing could be
    // written to it. For tar this is telling, since unpack puts a date line in the log before tar
    // appends to it.
    if (st.st_size == 0) {
        ICU_ERR("Setting the disk space rc\n");
        ICU_ERR(" Check the path %s and its parent directories , and remove unnecessary files\n", INSTALL_TMP);
        swd::log_install_disk_usage();
        return INSTCOMM_RC_NO_DISK_SPACE;
    }
    // Lines are read whole, so a message is never split between two pieces.
    swd::LineReader lines(f.get());
    // Gives each line as terminated text, which strstr and the %s formats need.
    std::string held;
    // The first line that matches decides the result and ends the reading, so a disk-space message
    // wins over a later end-of-archive message, and lines after the match are not copied to the
    // install log.
    while (auto next = lines.next()) {
        held.assign(*next);
        const char *line = held.c_str();
        ICU_ERR("ERROR: %s\n", line);
        // A file system that fills up during a write takes part of it: tar
        // then says how much it wrote, not that the space ran out.
        if (std::strstr(line, "Cannot write: No space left on device") != nullptr ||
            std::strstr(line, ": Wrote only ") != nullptr) {
            ICU_ERR("Setting the disk space rc\n");
            ICU_ERR(" Check the path %s and its parent directories, and remove unnecessary files\n", INSTALL_TMP);
            return INSTCOMM_RC_NO_DISK_SPACE;
        }
        // tar reports this when the archive stops short, so the caller gets a code of its own for
        // a damaged or incomplete copy.
        if (std::strstr(line, "tar: Unexpected EOF in archive") != nullptr) {
            ICU_ERR("Tar extraction failed for %s\n", bundle);
            ICU_ERR(" tar may be corrupt or copy of tar  may have failed or disk space  issue (check the path %s and "
                    "its parent  direcotries and clean up unnessary files in that case)\n",
                    INSTALL_TMP);
            inst_err_str_add_error(err, "Failed to untar file %s/%s\n", dest, bundle);
            return INSTCOMM_RC_TAR_EOF;
        }
    }
    return plain;
}

} // namespace

// Writes the directory for bundles into out and returns 0, or returns -1 with errno set. A null
// out and a short buffer both give ENAMETOOLONG.
extern "C" int instcomm_bundle_area(char *out, size_t n)
{
    const char *platform = instcomm_platform_get_name();
    const bool disk1 = platform != nullptr && std::strcmp(platform, "zibhar") == 0;
    std::string area = swd::root_path(disk1 ? "/misc/disk1" : "/install/tmp");
    // Equality is refused too, because the terminator needs a byte: an area of 12 characters needs
    // n of at least 13. The copy below relies on this when it takes size() + 1 bytes.
    if (out == nullptr || area.size() >= n) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(out, area.c_str(), area.size() + 1);
    return 0;
}

namespace
{

// Unpacks a bundle into the destination: a tar archive with tar -C, an RPM
// of the new packaging format by a copy; the process keeps its working
// directory. With `examine` a failure is read from the command log (and
// reported in err); without, the command's status is the result.
uint64_t unpack(const char *func, const char *bundle, const char *dest, char **err, bool examine)
{
    if (bundle == nullptr || dest == nullptr) {
        inst_err_str_add_error(err, "Hit an unexpected error while extracting RPM packages from bundle\n");
        return RC_INSTLIB_NULL_ARG;
    }
    // Both paths are checked before any command runs, so a missing bundle or destination is
    // reported as such and not as a tar failure.
    if (access(bundle, F_OK) != 0) {
        int e = errno;
        ICU_ERR("%s: Failed to access bundle file %s\n", func, bundle);
        inst_err_str_add_error(err, "Failed to access() file %s (%s)\n", bundle, strerror(e));
        return RC_INSTLIB_FAILED;
    }
    if (access(dest, F_OK) != 0) {
        int e = errno;
        ICU_ERR("%s: Failed to access directory %s\n", func, dest);
        inst_err_str_add_error(err, "Failed to access() directory %s (%s)\n", dest, strerror(e));
        return RC_INSTLIB_FAILED;
    }
    swd::ScratchFile log("bundle_cmd_log");
    if (!log.ok()) {
        int e = errno;
        ICU_ERR("%s: Failed to create the command log: %d(%s)\n", func, e, strerror(e));
        inst_err_str_add_error(err, "Failed to mkstemp() file %s (%s)\n", "bundle_cmd_log", strerror(e));
        return RC_INSTLIB_OPEN_FAILED;
    }
    const std::string qlog = swd::shell_quote(log.path()), qdest = swd::shell_quote(dest),
                      qbundle = swd::shell_quote(bundle);
    // Starts the log with the date and the destination. The cd happens in the child's shell, and
    // the status is ignored because the line is only information for the log.
    wsystem(("cd -- " + qdest + " && echo \"$(date): current dir $(pwd)\" > " + qlog + " 2>&1").c_str());
    // The bundle must be given with a directory part: a bare file name is refused even when
    // access() has just found it.
    if (std::strchr(bundle, '/') == nullptr) {
        ICU_ERR("%s: can't get smu name from %s\n", func, bundle);
        return RC_INSTLIB_FAILED;
    }
    uint32_t type = 0;
    uint64_t rc = instcomm_get_file_type(bundle, &type);
    if (rc != 0) {
        inst_err_str_add_error(err, "Failed to run the command 'file -Lb %s/%s'\n", dest, bundle);
        return rc;
    }
    // In the old format everything goes to tar, whatever its type. In the new format only an RPM
    // is copied, and any other type still goes to tar.
    const bool tar = !instcomm_pkg_fmt_is_new() || type != INST_FILE_TYPE_RPM;
    std::string cmd;
    // With examine, tar appends both its streams to the log, while cp truncates it and leaves only
    // its own errors there, so examine_log does not see the date line after a copy. Without
    // examine, both commands append everything.
    if (examine)
        cmd = tar ? "tar xvf " + qbundle + " -C " + qdest + " >> " + qlog + " 2>&1"
                  : "cp -- " + qbundle + " " + qdest + " 2>" + qlog;
    else
        cmd = tar ? "tar xvf " + qbundle + " -C " + qdest + ">> " + qlog + " 2>&1"
                  : "cp -- " + qbundle + " " + qdest + " >> " + qlog + " 2>&1";
    ICU_LOG("%s: cmd: %s\n", func, cmd.c_str());
    // This is a raw wait status: tar ending with exit code 2 gives 512, and that number is what
    // the caller sees when examine_log recognises nothing.
    int status = wsystem(cmd.c_str());
    if (status == 0)
        return 0;
    rc = examine ? examine_log(log.path(), bundle, dest, status, err)
                 : static_cast<uint64_t>(static_cast<int64_t>(status));
    ICU_ERR("%s: cmd failed, %ld \n", func, static_cast<long>(rc));
    return rc;
}

} // namespace

extern "C" uint64_t instcomm_extract_rpm_packages_from_bundle(const char *bundle, const char *dest, char **err_str)
{
    swd::ErrText err(err_str);
    return unpack(__func__, bundle, dest, err.own(), true);
}

// Has no error text and does not read the log: a failed tar or cp returns its status as it is, so
// a full disk is not told apart from other failures.
extern "C" uint64_t instcomm_extract_rpm_packages_from_bundle2(const char *bundle, const char *dest)
{
    return unpack(__func__, bundle, dest, nullptr, false);
}

extern "C" uint64_t instcomm_extract_packages_from_tarball(const char *tarball, const char *dest, uint32_t *count,
                                                           char ***list)
{
    if (tarball == nullptr || dest == nullptr)
        return RC_INSTLIB_NULL_ARG;
    if (access(tarball, F_OK) != 0) {
        ICU_ERR("Failed to access tar file %s\n", tarball);
        return RC_INSTLIB_FAILED;
    }
    if (access(dest, F_OK) != 0) {
        ICU_ERR("Failed to access directory %s\n", dest);
        return RC_INSTLIB_FAILED;
    }
    struct stat st;
    if (stat(tarball, &st) != 0) {
        int e = errno;
        ICU_ERR("ERROR: failed to stat %s(%s)\n", tarball, strerror(e));
        // The errno is folded into the return code, so the caller can still tell why stat failed.
        return swd::rc_errno(RC_FAC_INSTLIB, e);
    }
    struct statvfs vfs;
    if (statvfs(dest, &vfs) != 0) {
        ICU_ERR("Failed to stat %s, Errno = %d\n", dest, errno);
        return RC_INSTLIB_FAILED;
    }
    // The free-block count is taken whole: a count above 2^31 blocks must not
    // turn into a negative amount of space.
    const uint64_t available = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_bsize;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // The size is that of the tarball file itself, with a fixed margin on top. Free space equal to
    // the sum is enough, since only a smaller amount is refused below.
    const uint64_t required = size + INSTCOMM_TARBALL_SPACE_MARGIN;
    // The narrowing of the block count affects only this log text; the comparison uses the 64-bit
    // values.
    ICU_LOG("Current disk status: %d free blocks of %lu bytes, total = %lu\n", static_cast<int>(vfs.f_bfree),
            static_cast<unsigned long>(vfs.f_bsize), static_cast<unsigned long>(available));
    if (available < required) {
        ICU_ERR("ERROR: required space %lu, free space %lu. aborting extraction.\n",
                static_cast<unsigned long>(required), static_cast<unsigned long>(available));
        return INSTCOMM_RC_NO_DISK_SPACE;
    }
    ICU_LOG("INFO: required space = %lu, available space %lu\n", static_cast<unsigned long>(size),
            static_cast<unsigned long>(available));
    // The helper's name and its two quoted arguments are appended to the text from
    // swtasks_sh_source(), which must therefore end where a new command can begin.
    uint64_t rc = icu::script_check(swd::swtasks_sh_source() + "extract_tar " + swd::shell_quote(tarball) + " " +
                                    swd::shell_quote(dest));
    if (rc == 0) {
        char *err = nullptr;
        // The list is read from the destination directory, not from the tarball. Its result
        // becomes the return value, so a good extraction still fails when the listing does; the
        // error text has no way out to the caller and is freed here.
        rc = instcomm_get_file_list_from_dir(dest, count, list, &err);
        free(err);
        return rc;
    }
    ICU_ERR(" Extract of %s failed \n", tarball);
    return rc;
}
