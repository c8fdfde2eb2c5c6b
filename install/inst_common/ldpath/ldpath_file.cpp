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
#include "swd/files.hpp"
#include "swd/format.hpp"
#include "swd/rc.hpp"

namespace
{

// Consumed by the write function through take_marker, which then skips the real write and reports
// a failed open.
constexpr const char *kOpenMarker = "/tmp/err_msg_UT_stub_in_ldpath_file_open";

// The label only appears in the file's first header line; the reader skips that line, so it does
// not affect which load path is found.
struct LdpathFileKind {
    const char *path; // below the root; null: the VM type has no file
    const char *label;
};

// Two VM types, ZORV and LC ZORV, share one file and differ only in label, so writing the load
// path of one replaces that of the other. The host, the service VM and unknown values have no
// file, which makes the functions below fail for them.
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

// The error of creating a file beside `file` (EIO when that works): the
// forced open failure of the test marker keeps a real error's number.
int probe_create(const std::string &file)
{
    const size_t slash = file.rfind('/');
    std::string probe = file.substr(0, slash + 1) + ".probe.XXXXXX";
    swd::UniqueFd fd(mkostemp(probe.data(), O_CLOEXEC));
    if (!fd)
        return errno;
    // The name is removed at once while the descriptor is still open, so no probe file stays
    // behind.
    unlink(probe.c_str());
    return EIO;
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

// Returns a newly allocated path that the caller frees. A VM type without a file gives kFailed
// before the root or the output pointer is looked at, and on every failure *path_out is left
// alone.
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

// Writes the string in the form that instcomm_ldpath_get_local_ldpath_str reads back. It has to be
// a single line, as the reader stops at the first load-path line, and an empty string leaves a
// file in which the reader finds none.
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
            // Ownership is taken before rc is checked. That works for failures too, since raw_path
            // starts as null and is set only on success.
            CText path(raw_path);
            if (rc != 0) {
                LDP_DBG(0, "Error! Failed to get local ldpath filename for %s, %lx\n", ldpath::or_null(root), rc);
                err.add("Failed to get local loadpath filename\n");
            } else if (ldpath_str == nullptr) {
                LDP_DBG(0, "Error! Parameter is NULL, %s, %d\n", kOp, __LINE__);
                rc = ldpath::kNullArg;
            } else {
                // The file is the node's active set: it is replaced whole
                // (temporary file, flush, rename), so a reader sees the old or
                // the new file, never a part.
                const std::string file(path.get());
                char when[24];
                long ms = 0;
                ldpath::wall_time(when, ms);
                // The three header lines start with '#' and the fourth is empty, so the reader
                // passes over them and reaches the string on line five. Milliseconds are padded to
                // three digits: 7 is written as ".007".
                const std::string content =
                    swd::format("# %s Loadpath \n# Updated on %s.%03ld \n# Updated by %s (pid %d) \n\n",
                                file_kind(vm_type).label, when, ms, program_invocation_short_name,
                                static_cast<int>(getpid())) +
                    ldpath_str + "\n";
                // Starts as create because the marker branch never sets it; a forced failure is
                // then reported below as a failed open rather than a failed write.
                swd::WriteStage stage = swd::WriteStage::create;
                int e = 0;
                if (ldpath::take_marker(kOpenMarker)) {
                    // The test marker forces one failed open; a real failure to
                    // create the file keeps its own error number.
                    e = probe_create(file);
                } else {
                    e = swd::atomic_write_file(file, content, 0644, &stage);
                    // ENOENT while creating the temporary file means that a directory on the path
                    // is missing, as under a fresh root. The directories are made and the write is
                    // tried once more; if they can't be made, the first ENOENT is what gets
                    // reported.
                    if (e == ENOENT && stage == swd::WriteStage::create &&
                        instcomm_create_filepath_dirs(file.c_str()) == 0)
                        e = swd::atomic_write_file(file, content, 0644, &stage);
                }
                // The stage decides only the wording, open or write. Both branches turn the errno
                // value into a return code of the install library's facility.
                if (e != 0 && stage == swd::WriteStage::create) {
                    LDP_DBG(0, "Error! Can't open file %s, %d (%s) \n", path.get(), e, strerror(e));
                    err.add("Failed to fopen() loadpath file %s (%s)\n", path.get(), strerror(e));
                    rc = swd::rc_errno(RC_FAC_INSTLIB, e);
                } else if (e != 0) {
                    LDP_DBG(0, "Error! Can't write file %s, %d (%s) \n", path.get(), e, strerror(e));
                    err.add("Failed to write loadpath file %s (%s)\n", path.get(), strerror(e));
                    rc = swd::rc_errno(RC_FAC_INSTLIB, e);
                }
            }
            err.deliver(err_str);
            LDP_DBG(2, "Leaving  function %s, rc = %lx\n", kOp, rc);
            return rc;
        },
        ldpath::kNoMem);
}

// On success *ldpath_str is a new allocation for the caller to free. A file that has no load-path
// line also returns 0 but leaves *ldpath_str untouched, so a caller should set it to null first to
// tell the two apart.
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
                // errno is saved first because the logging calls may change it.
                int e = errno;
                LDP_DBG(0, "Error! Can't open file %s, %d (%s) \n", path.get(), e, strerror(e));
                err.add("Failed to fopen() file %s (%s)\n", path.get(), strerror(e));
                rc = swd::rc_errno(RC_FAC_INSTLIB, e);
            } else {
                // getline allocates this buffer and enlarges it as needed across iterations, so it
                // is freed once after the loop, whether a line was found or not.
                char *line = nullptr;
                size_t cap = 0;
                ssize_t len;
                // The first load-path line counts; a file written here holds one.
                while ((len = getline(&line, &cap, f)) >= 0) {
                    LDP_DBG(3, "current line size %zd, %zd \n\n", len, static_cast<ssize_t>(cap));
                    if (!is_ldpath_line(line))
                        continue;
                    // Only the newline is dropped: "a:b\n" of length 4 becomes "a:b" of length 3.
                    // A last line without a newline is taken as it is, and other white space at
                    // either end stays in the result.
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
