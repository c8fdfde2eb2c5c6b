// Load-path files: one per package domain below a root, three header lines,
// an empty line and the load-path string.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "ldpath_fs.h"
#include "ldpath_internal.h"
#include "ldpath_private.h"
#include "ldpath_setup.h"
#include "ldpath_str.h"
#include "swd/cptr.hpp"
#include "swd/rc.hpp"

namespace
{

constexpr const char *kOpenMarker = "/tmp/err_msg_UT_stub_in_ldpath_file_open";

struct LdpathFileKind {
    const char *path; // below the root; null: the VM type has no file
    const char *label;
};

LdpathFileKind file_kind(uint32_t vm_type)
{
    switch (vm_type) {
    case INST_VM_TYPE_HOST:
        return {nullptr, "Host"};
    case INST_VM_TYPE_TOLVARAN:
        return {"/install/instdb/local/tolvaran_ldpath.txt", "Admin"};
    case INST_VM_TYPE_ZORV:
        return {"/install/instdb/local/zorv_ldpath.txt", "ZORV"};
    case INST_VM_TYPE_LC_ZORV:
        return {"/install/instdb/local/zorv_ldpath.txt", "LC ZORV"};
    case INST_VM_TYPE_SERVICE:
        return {nullptr, "Service VM"};
    case INST_VM_TYPE_ZEL:
        return {"/install/instdb/local/zel_ldpath.txt", "ZEL"};
    default:
        return {nullptr, "unknown"};
    }
}

using CText = swd::c_ptr<char>;

// Opens "<path>.tmp" for writing; creates the missing parent directories once
// when the directory is not there.
int open_temp(const std::string &tmp)
{
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(tmp.c_str(), flags, 0666);
    if (fd < 0 && errno == ENOENT && instcomm_create_filepath_dirs(tmp.c_str()) == 0)
        fd = open(tmp.c_str(), flags, 0666);
    return fd;
}

bool write_all(int fd, const std::string &text)
{
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// A load-path line holds something other than white space before any '#'.
bool is_ldpath_line(const char *line)
{
    for (const char *c = line; *c != '\0' && *c != '\n' && *c != '#'; ++c) {
        if (*c != ' ' && *c != '\t' && *c != '\r' && *c != '\v' && *c != '\f')
            return true;
    }
    return false;
}

} // namespace

extern "C" LDPATH_API uint64_t instcomm_ldpath_get_local_ldpath_default_file(const char *root, char **path_out,
                                                                             uint32_t vm_type)
{
    static constexpr char kOp[] = "instcomm_ldpath_get_local_ldpath_default_file";
    return ldpath::no_throw(
        [&]() -> uint64_t {
            LdpathFileKind kind = file_kind(vm_type);
            if (kind.path == nullptr)
                return ldpath::kFailed;
            std::string path = ldpath::path_below_root(root, kind.path);
            if (path.empty() || path_out == nullptr) {
                LDP_DBG(0, "Error! Can't allocate loadpath file name\n");
                return ldpath::kNullArg;
            }
            char *copy = swd::dup_text(path);
            if (copy == nullptr) {
                LDP_DBG(0, "Error! Can't allocate loadpath file name\n");
                return ldpath::kNoMem;
            }
            *path_out = copy;
            LDP_DBG(3, "Local loadpath file: %s\n", copy);
            return 0;
        },
        ldpath::kNoMem);
}

extern "C" LDPATH_API uint64_t instcomm_ldpath_write_local_ldpath(const char *ldpath_str, const char *root,
                                                                  uint32_t vm_type, char **err_str)
{
    static constexpr char kOp[] = "instcomm_ldpath_write_local_ldpath";
    return ldpath::no_throw(
        [&]() -> uint64_t {
            ldpath::ErrText err;
            LDP_DBG(3, "Entering function %s \n", kOp);
            char *raw_path = nullptr;
            uint64_t rc = instcomm_ldpath_get_local_ldpath_default_file(root, &raw_path, vm_type);
            CText path(raw_path);
            if (rc != 0) {
                LDP_DBG(0, "Error! Failed to get local ldpath filename for %s, %lx\n", ldpath::or_null(root), rc);
                err.add("Failed to get local loadpath filename\n");
            } else if (ldpath_str == nullptr) {
                LDP_DBG(0, "Error! Parameter is NULL, %s, %d\n", kOp, __LINE__);
                rc = ldpath::kNullArg;
            } else {
                // The file is the node's active set: the new content goes to a
                // temporary file that is flushed to disk and renamed over the old
                // one, so a reader sees the old or the new file, never a part.
                std::string tmp = std::string(path.get()) + ".tmp";
                int fd = open_temp(tmp);
                int open_err = errno;
                // The test marker forces one failed open (a real failure
                // removes it too, keeping its own error number).
                if (ldpath::take_marker(kOpenMarker) && fd >= 0) {
                    close(fd);
                    unlink(tmp.c_str());
                    fd = -1;
                    open_err = EIO;
                }
                if (fd < 0) {
                    LDP_DBG(0, "Error! Can't open file %s, %d (%s) \n", path.get(), open_err, strerror(open_err));
                    err.add("Failed to fopen() loadpath file %s (%s)\n", path.get(), strerror(open_err));
                    rc = swd::rc_errno(RC_FAC_INSTLIB, open_err);
                } else {
                    char when[24];
                    long ms = 0;
                    ldpath::wall_time(when, ms);
                    char head[512];
                    snprintf(head, sizeof head, "# %s Loadpath \n# Updated on %s.%03ld \n# Updated by %s (pid %d) \n\n",
                             file_kind(vm_type).label, when, ms, program_invocation_short_name,
                             static_cast<int>(getpid()));
                    std::string content = std::string(head) + ldpath_str + "\n";
                    bool ok = write_all(fd, content) && fsync(fd) == 0;
                    int io_err = errno;
                    if (close(fd) != 0 && ok) {
                        ok = false;
                        io_err = errno;
                    }
                    if (ok && rename(tmp.c_str(), path.get()) != 0) {
                        ok = false;
                        io_err = errno;
                    }
                    if (!ok) {
                        unlink(tmp.c_str());
                        LDP_DBG(0, "Error! Can't write file %s, %d (%s) \n", path.get(), io_err, strerror(io_err));
                        err.add("Failed to write loadpath file %s (%s)\n", path.get(), strerror(io_err));
                        rc = swd::rc_errno(RC_FAC_INSTLIB, io_err);
                    }
                }
            }
            err.deliver(err_str);
            LDP_DBG(2, "Leaving  function %s, rc = %lx\n", kOp, rc);
            return rc;
        },
        ldpath::kNoMem);
}

extern "C" LDPATH_API uint64_t instcomm_ldpath_get_local_ldpath_str(char **ldpath_str, const char *root,
                                                                    int32_t vm_type, char **err_str)
{
    static constexpr char kOp[] = "instcomm_ldpath_get_local_ldpath_str";
    return ldpath::no_throw(
        [&]() -> uint64_t {
            ldpath::ErrText err;
            uint64_t rc = 0;
            LDP_DBG(3, "Entering function %s \n", kOp);
            if (ldpath_str == nullptr) {
                LDP_DBG(0, "Error! Parameter is NULL, %s, %d\n", kOp, __LINE__);
                err.add("Hit an unexpected NULL pointer while getting local loadpath string\n");
                err.deliver(err_str);
                return ldpath::kNullArg;
            }
            char *raw_path = nullptr;
            rc = instcomm_ldpath_get_local_ldpath_default_file(root, &raw_path, static_cast<uint32_t>(vm_type));
            CText path(raw_path);
            if (rc != 0) {
                LDP_DBG(0, "Error! Can't get ldpath file.  %s, %lx\n", ldpath::or_null(root), rc);
                err.add("Failed to get the loadpath file\n");
            } else if (FILE *f = fopen(path.get(), "re"); f == nullptr) {
                int e = errno;
                LDP_DBG(0, "Error! Can't open file %s, %d (%s) \n", path.get(), e, strerror(e));
                err.add("Failed to fopen() file %s (%s)\n", path.get(), strerror(e));
                rc = swd::rc_errno(RC_FAC_INSTLIB, e);
            } else {
                char *line = nullptr;
                size_t cap = 0;
                ssize_t len;
                // The first load-path line counts; a file written here holds one.
                while ((len = getline(&line, &cap, f)) >= 0) {
                    LDP_DBG(3, "current line size %zd, %zd \n\n", len, static_cast<ssize_t>(cap));
                    if (!is_ldpath_line(line))
                        continue;
                    if (len > 0 && line[len - 1] == '\n')
                        line[--len] = '\0';
                    char *copy = swd::dup_text(std::string_view(line, static_cast<size_t>(len)));
                    if (copy == nullptr) {
                        LDP_DBG(0, "Error! Can't allocate ldpath_str_p\n");
                        err.add("Failed to allocate memory\n");
                        rc = ldpath::kNoMem;
                    } else {
                        *ldpath_str = copy;
                    }
                    break;
                }
                free(line);
                fclose(f);
            }
            err.deliver(err_str);
            LDP_DBG(2, "Leaving  function %s, rc = %lx\n", kOp, rc);
            return rc;
        },
        ldpath::kNoMem);
}
