// Files: path names, file types, mounts, reading, copying and small writes.
#include "instcomm_file.h"

#include "icu_internal.h"
#include "icu_proc.h"
#include "inst_err_str.h"
#include "inst_runcmd.h"
#include "inst_runcmd_spawn.h"
#include "inst_safety.h"
#include "instcomm_rpm_name_tests.h"
#include "swd/files.hpp"
#include "swd/lines.hpp"
#include "swd/rc.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Small file helpers: splitting path names, finding out what a path is, waiting for a device or
// disk, and reading, copying, creating and re-moding files. Most work directly through system
// calls; a few run shell commands, with paths quoted before they go into the command text. Failure
// is reported in different ways, as a result code, a null pointer or a plain 0, so each caller
// must know its function's form. The two whole-file readers share read_fully and return calloc
// memory that the caller frees, while the path-name functions return pointers into the caller's
// own string.
constexpr uint64_t ALL_ONES = ~0ULL;
// One second in nanoseconds, the unit in which the waits below are passed to wrap_sleep.
constexpr uint64_t SEC_NS = 1000000000ULL;

// Reads up to `size` bytes; fewer only at the end of the file or on an error.
size_t read_fully(int fd, char *buf, size_t size)
{
    // One read may return less than was asked for, so reading goes on from the bytes already held:
    // 10 wanted may arrive as 6 and then 4. A read interrupted by a signal is repeated. The count
    // does not tell an error from the end of the file.
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, buf + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    return got;
}

} // namespace

// A path without a slash gives null here, whereas instcomm_get_file_basename returns the whole
// path. With a trailing slash, as in "a/b/", both give an empty string. The result points into
// path and must not be freed or outlive it.
extern "C" char *instcomm_extract_file_name_from_path(const char *path)
{
    if (path == nullptr)
        return nullptr;
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? const_cast<char *>(slash + 1) : nullptr;
}

extern "C" char *instcomm_get_file_basename(const char *path)
{
    if (path == nullptr)
        return nullptr;
    const char *slash = std::strrchr(path, '/');
    return const_cast<char *>(slash != nullptr ? slash + 1 : path);
}

extern "C" uint64_t instcomm_check_regular_file(const char *path, uint32_t *is_regular, char **err_str)
{
    swd::ErrText err(err_str);
    if (path == nullptr || is_regular == nullptr) {
        inst_err_str_add_error(err.own(), "Hit an unexpected NULL pointer while checking file type\n");
        return RC_INSTLIB_NULL_ARG;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        // errno is saved at once because the logging calls may change it before the second message
        // is built. *is_regular is not written on this path.
        int e = errno;
        ICU_ERR("%s: failed to stat %s: %d(%s)\n", "instcomm_check_regular_file", path, e, strerror(e));
        inst_err_str_add_error(err.own(), "Failed to stat() the file %s (%s)\n", path, strerror(e));
        return RC_INSTLIB_FAILED;
    }
    *is_regular = S_ISREG(st.st_mode) ? 1 : 0;
    return 0;
}

extern "C" uint64_t instcomm_get_file_type(const char *path, uint32_t *type)
{
    if (path == nullptr || type == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    *type = INST_FILE_TYPE_UNKNOWN;
    std::string text;
    // -L looks through symbolic links, and -b leaves the file name out of the description, so that
    // a name such as "text.bin" does not match the words searched below. Error output joins the
    // text for the log.
    uint64_t rc = icu::runcmd_popen(("file -Lb -- " + swd::shell_quote(path) + " 2>&1").c_str(), text);
    if (rc != 0) {
        ICU_ERR("Failed to get file type for'%s'\n", text.c_str());
        return rc;
    }
    const char *out = text.c_str();
    // The order decides when several words occur: an image described with both "CD-ROM" and
    // "SERVICEPACK" is a service pack. "text" is the broadest word and comes last, with
    // instcomm_is_sp separating the two kinds. With no match the type stays unknown and the call
    // still returns 0.
    if (std::strstr(out, "SERVICEPACK") != nullptr)
        *type = INST_FILE_TYPE_SP;
    else if (std::strstr(out, "CD-ROM") != nullptr)
        *type = INST_FILE_TYPE_ISO;
    else if (std::strstr(out, "tar archive") != nullptr)
        *type = INST_FILE_TYPE_TAR;
    else if (std::strstr(out, "RPM") != nullptr)
        *type = INST_FILE_TYPE_RPM;
    else if (std::strstr(out, "text") != nullptr)
        *type = instcomm_is_sp(path) ? INST_FILE_TYPE_SP : INST_FILE_TYPE_TEXT;
    return 0;
}

extern "C" uint64_t instcomm_get_local_proc_exe(uint32_t pid, char *buf, size_t size)
{
    if (buf == nullptr || size == 0)
        return RC_INSTLIB_NULL_ARG;
    char link[64];
    snprintf(link, sizeof link, "/proc/%u/exe", pid);
    // readlink does not terminate its result, so one byte is held back for the NUL. A target
    // longer than size - 1 is cut.
    ssize_t n = readlink(link, buf, size - 1);
    if (n < 0) {
        int e = errno;
        ICU_ERR("Failed to read exe link for proc %u, errno=%d\n", pid, e);
        // The buffer holds a printable string even on failure, while the errno goes into the
        // returned code.
        snprintf(buf, size, "%s", "UNKNOWN");
        return swd::rc_errno(RC_FAC_INSTLIB, e);
    }
    buf[n] = '\0';
    return 0;
}

extern "C" int instcomm_is_this_mountpoint(const char *path)
{
    if (path == nullptr) {
        ICU_ERR("Given path is NULL\n");
        return 0;
    }
    if (access(path, F_OK) != 0)
        return 0;
    struct stat st, parent;
    if (stat(path, &st) != 0) {
        ICU_ERR("stat failed for path: %s\n", path);
        return 0;
    }
    // A directory whose device differs from that of its ".." is the top of another file system.
    // For "/" the two are the same directory, so the answer is 0; for a plain file the second stat
    // fails, which also gives 0.
    std::string up = std::string(path) + "/..";
    if (stat(up.c_str(), &parent) != 0) {
        ICU_ERR("stat failed for parent path: %s\n", up.c_str());
        return 0;
    }
    return st.st_dev != parent.st_dev ? 1 : 0;
}

// Not a pure test: a mount point whose link count is 0 is unmounted on the way, and the answer is
// 0 whether or not that works. A null path counts as valid, a path that cannot be read by stat
// does not.
extern "C" int instcomm_is_mountpoint_valid(const char *mount_point)
{
    if (mount_point == nullptr)
        return 1;
    ICU_LOG("Check %s is valid mount point\n", mount_point);
    struct stat st;
    if (stat(mount_point, &st) != 0)
        return 0;
    ICU_LOG("INFO: number of links %d\n", static_cast<int>(st.st_nlink));
    if (st.st_nlink != 0)
        return 1;
    // A mount whose directory has no links left is stale: unmount it.
    if (umount(mount_point) != 0)
        ICU_ERR("Error: Failed to unmount %s(%s)\n", mount_point, strerror(errno));
    return 0;
}

extern "C" int instcomm_check_file_exists_wait(const char *device_file)
{
    if (device_file == nullptr) {
        ICU_ERR("Error: input param device_file is NULL\n");
        ICU_LOG("DEBUG:%s: %s file %s exists \n", "instcomm_check_file_exists_wait", "NULL", "does not");
        return 0;
    }
    // While this marker exists, the answer is 0 at once, without a look at the device.
    if (inst_marker_exists("/tmp/inst_ut_dev_file_fail")) {
        ICU_LOG("UT: skiping file check ,return fail\n");
        return 0;
    }
    bool found = false;
    // Up to five probes, with a one-second sleep after each failed one, so a missing file costs
    // about five seconds before 0 is returned.
    for (int i = 0; i < 5 && !found; ++i) {
        if (access(device_file, F_OK) == 0) {
            found = true;
            break;
        }
        ICU_LOG("DEBUG:%s: %s file does not exists, sleep for second : %d \n", "instcomm_check_file_exists_wait",
                device_file, i);
        icu::wrap_sleep(SEC_NS);
    }
    ICU_LOG("DEBUG:%s: %s file %s exists \n", "instcomm_check_file_exists_wait", device_file, found ? " " : "does not");
    return found ? 1 : 0;
}

extern "C" int instcomm_is_disk1_exists(void)
{
    for (int i = 0; i < 10; ++i) {
        // The sourced text stands directly before the function name, so it must bring its own
        // separator. Ten failed tries mean about 20 seconds of sleeping in total.
        if (inst_runcmd_outbuff(nullptr, 0, "%sinstall_verify_disk", swd::swtasks_sh_source().c_str()) == 0)
            return 1;
        ICU_ERR("disk1 not mounted, Sleep for 2 sec and retry \n");
        icu::wrap_sleep(2 * SEC_NS);
    }
    return 0;
}

// On success *text is a zero-terminated buffer that the caller must free; on failures after the
// argument check it is null. An empty file gives an empty string, unlike
// instcomm_read_file_in_buff, which returns null for it.
extern "C" uint64_t instcomm_get_file_content_into_string(const char *path, char **text)
{
    if (path == nullptr || text == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    *text = nullptr;
    if (access(path, F_OK) != 0) {
        ICU_ERR("ERROR: couldn't access on file_name(%s):(%s)\n", path, strerror(errno));
        return ALL_ONES;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        ICU_ERR("ERROR: failed to stat %s(%s)\n", path, strerror(errno));
        return ALL_ONES;
    }
    size_t size = static_cast<size_t>(st.st_size);
    // The zeroed extra bytes terminate the text, even when fewer bytes are read than stat
    // announced. Bytes added after the stat are not read.
    char *buf = static_cast<char *>(calloc(1, size + 4));
    if (buf == nullptr) {
        ICU_ERR("ERROR: failed to allocate memory\n");
        return RC_INSTLIB_NOMEM;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ICU_ERR("ERROR: failed to open %s(%s)\n", path, strerror(errno));
        free(buf);
        return RC_INSTLIB_OPEN_FAILED;
    }
    read_fully(fd, buf, size);
    // The content is already in memory, so a failed close is logged but does not discard it.
    if (close(fd) != 0)
        ICU_ERR("WARNING: failed to close fd(%s)\n", strerror(errno));
    *text = buf;
    return 0;
}

extern "C" char *instcomm_read_file_in_buff(const char *path)
{
    if (path == nullptr) {
        ICU_ERR("ERROR: Null pointer passed to %s\n", "instcomm_read_file_in_buff");
        return nullptr;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        ICU_ERR("ERROR: failed to stat file %s(%s)\n", path, strerror(errno));
        return nullptr;
    }
    // An empty file gives null, the same answer as a failure, so callers cannot tell the two
    // apart.
    if (st.st_size <= 0)
        return nullptr;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    size_t size = static_cast<size_t>(st.st_size);
    char *buf = static_cast<char *>(calloc(1, size + 1));
    // A failed allocation skips the read but still goes through close, so the descriptor is
    // released on both paths.
    size_t got = buf != nullptr ? read_fully(fd, buf, size) : 0;
    close(fd);
    // Only a final newline is dropped.
    if (buf != nullptr && got > 0 && buf[got - 1] == '\n')
        buf[got - 1] = '\0';
    return buf;
}

extern "C" uint64_t instcomm_copy_text_file(const char *src, const char *dst)
{
    if (src == nullptr || dst == nullptr)
        return RC_INSTLIB_FAILED;
    if (access(src, R_OK) != 0) {
        ICU_LOG("INFO: %s - File not present\n", src);
        return RC_INSTLIB_FAILED;
    }
    int in = open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        ICU_LOG("INFO: %s - %s\n", src, strerror(errno));
        return RC_INSTLIB_FAILED;
    }
    // The mode applies only when dst is created, and the umask reduces it; an existing file keeps
    // its mode and is emptied first.
    int out = open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
    if (out < 0) {
        ICU_LOG("INFO: %s - %s\n", dst, strerror(errno));
        close(in);
        return RC_INSTLIB_FAILED;
    }
    uint64_t rc = 0;
    char buf[4096];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // An error sets rc and then leaves through the next test, which also ends the loop at the
        // end of the file with rc still 0. A dst partly written before a failure stays in place.
        if (n < 0)
            rc = RC_INSTLIB_FAILED;
        if (n <= 0)
            break;
        if (swd::write_all(out, std::string_view(buf, static_cast<size_t>(n))) != 0) {
            ICU_LOG("INFO: %s - %s\n", dst, strerror(errno));
            rc = RC_INSTLIB_FAILED;
            break;
        }
    }
    close(in);
    close(out);
    if (rc == 0)
        ICU_LOG("INFO: Successfully copied '%s' to '%s'\n", src, dst);
    return rc;
}

extern "C" uint64_t instcomm_get_token_from_file(const char *path, const char *token, char sep, char *buf, size_t size)
{
    if (path == nullptr || token == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    FILE *f = fopen(path, "re");
    if (f == nullptr) {
        ICU_ERR("INFO: ERROR: %s - %s\n", path, strerror(errno));
        return RC_INSTLIB_OPEN_FAILED;
    }
    // Lines are read whole: a token is never split between two pieces. A
    // line holding a NUL byte is no text line: it is skipped, so that the
    // token is never looked for beyond what the line's text holds.
    std::string held;
    bool found = false;
    {
        // The reader works on f, so its own block ends its life before fclose. The matching line
        // is copied into held because it is needed after that.
        swd::LineReader lines(f);
        uint64_t number = 0;
        while (auto next = lines.next()) {
            ++number;
            if (next->find('\0') != std::string_view::npos) {
                ICU_ERR("WARNING: %s line %lu holds a NUL byte, skipped\n", path, static_cast<unsigned long>(number));
                continue;
            }
            // The first line that holds the token anywhere is taken, also inside a longer word;
            // later lines are not looked at.
            if (next->find(token) != std::string_view::npos) {
                held.assign(*next);
                found = true;
                break;
            }
        }
    }
    fclose(f);
    if (!found)
        return RC_INSTLIB_FAILED;
    // Without a buffer the call only tells whether the token occurs. With one, a matching line
    // that has no separator gives an empty string and still returns 0.
    if (buf != nullptr && size > 0) {
        buf[0] = '\0';
        // The separator is looked for after the token, so one earlier in the line is passed over.
        // For "NAME = abc" with token "NAME" and '=', blanks after the separator are skipped and
        // "abc" is copied, cut to fit size.
        const size_t at = held.find(sep, held.find(token) + std::strlen(token));
        if (at != std::string::npos) {
            const size_t value = held.find_first_not_of(" \t", at + 1);
            snprintf(buf, size, "%s", value == std::string::npos ? "" : held.c_str() + value);
            instcomm_log("INFO: token_value = %s\n", buf);
        }
    }
    return 0;
}

// Returns 0 for a null path, for a file that already exists and for one that cannot be created; a
// nonzero result can come only from the last command.
extern "C" uint64_t instcomm_create_empty_file(const char *path)
{
    if (path == nullptr) {
        ICU_ERR("ERROR: Filename not specified\n");
        return 0;
    }
    if (access(path, F_OK) == 0)
        return 0;
    ICU_LOG("Creating empty file - %s\n", path);
    // O_EXCL makes the open fail if the file has appeared since the access check, so an existing
    // file is not taken for a new one.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd < 0) {
        ICU_ERR("ERROR: %s - %s\n", path, strerror(errno));
        return 0;
    }
    close(fd);
    ICU_LOG("Successfully created the label-suppression-file(%s)\n", path);
    std::string q = swd::shell_quote(path);
    std::string src = swd::swtasks_sh_source();
    // The same path is given as both arguments. The result of this first command is not used; that
    // of the second is returned.
    inst_runcmd_outbuff(nullptr, 0, "%scp_all_tol %s %s", src.c_str(), q.c_str(), q.c_str());
    return inst_runcmd_outbuff(nullptr, 0, "%scp_all_zorv %s %s", src.c_str(), q.c_str(), q.c_str());
}

extern "C" void instcomm_set_permissions(const char *path, const char *mode)
{
    if (path == nullptr) {
        ICU_ERR("WARNING: File path is NULL\n");
        return;
    }
    if (mode == nullptr) {
        ICU_ERR("WARNING: Mode is NULL\n");
        return;
    }
    // The mode text is read as octal, as chmod takes it: "755" becomes 0755, which is 493 in
    // decimal.
    mode_t m = static_cast<mode_t>(strtoul(mode, nullptr, 8));
    if (chmod(path, m) != 0) {
        int e = errno;
        ICU_ERR("WARNING: Error in chmod for  file %s error %d (%s)\n", path, e, strerror(e));
        return;
    }
    ICU_LOG("INFO: Successfully changed permission for %s with mode %s\n", path, mode);
}
