// Unpacking of archives that are not trusted yet: libarchive reads them, the
// members are checked in a first pass and written in a second, each path
// walked component by component below the target without following links.
#include "inst_archive.h"

#include "icu_internal.h"
#include "instcomm_bundle.h"
#include "swd/cptr.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace
{

// Unpacks selected cpio members in two passes over the same archive, each with its own reader
// because a libarchive reader only moves forward. The first pass checks names and kinds and writes
// nothing, so a refused archive leaves the target directory untouched. The second splits each
// selected name again and opens one directory at a time from the target's descriptor, so no path
// is resolved as a whole. Log lines are written where a failure is seen, and an Outcome carries
// full disks apart from other failures up to the exported function.
struct ReaderFree {
    void operator()(archive *a) const noexcept { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderFree>;

enum class Outcome { ok, failed, no_space };

Reader open_reader(const char *path)
{
    Reader a(archive_read_new());
    if (!a)
        return {};
    // The filters undo any compression libarchive knows and also pass a plain file through; only
    // cpio is enabled as a format, so any other container fails to read.
    archive_read_support_filter_all(a.get());
    archive_read_support_format_cpio(a.get());
    if (archive_read_open_filename(a.get(), path, 64 * 1024) != ARCHIVE_OK) {
        ICU_ERR("Unable to read the archive %s: %s\n", path, archive_error_string(a.get()));
        return {};
    }
    return a;
}

std::vector<std::string> split_patterns(const char *patterns)
{
    std::istringstream words(patterns != nullptr ? patterns : "");
    std::vector<std::string> out;
    for (std::string w; words >> w;)
        out.push_back(w);
    return out;
}

bool selected(const char *name, const std::vector<std::string> &patterns)
{
    if (patterns.empty())
        return true;
    for (const auto &p : patterns)
        if (fnmatch(p.c_str(), name, 0) == 0)
            return true;
    return false;
}

// The components of a member name, without "." and empty ones; false for an
// absolute name or a ".." component.
bool components(std::string_view name, std::vector<std::string> &out)
{
    out.clear();
    if (name.empty() || name[0] == '/')
        return false;
    // The bound includes name.size() so that a name ending in "/" finishes with one empty part,
    // which is dropped. "./etc//issue" gives "etc" and "issue"; "." gives no component at all and
    // still counts as valid.
    for (size_t pos = 0; pos <= name.size();) {
        size_t end = name.find('/', pos);
        if (end == std::string_view::npos)
            end = name.size();
        std::string_view part = name.substr(pos, end - pos);
        if (part == "..")
            return false;
        if (!part.empty() && part != ".")
            out.emplace_back(part);
        pos = end + 1;
    }
    return true;
}

// A hard link in a cpio archive can carry the regular file type, so the type alone does not tell
// it apart and the link target must be absent too.
bool plain_member(archive_entry *e)
{
    const mode_t type = archive_entry_filetype(e);
    return (type == AE_IFREG && archive_entry_hardlink(e) == nullptr) || type == AE_IFDIR;
}

// First pass: every member's name, and the kind of every selected member.
bool members_safe(const char *path, const std::vector<std::string> &patterns)
{
    Reader a = open_reader(path);
    if (!a)
        return false;
    archive_entry *e = nullptr;
    std::vector<std::string> parts;
    int r;
    while ((r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
        const char *name = archive_entry_pathname(e);
        if (name == nullptr || !components(name, parts)) {
            ICU_ERR("The archive %s has a member outside its root: %s\n", path, name != nullptr ? name : "(none)");
            return false;
        }
        // Names are checked for every member, kinds only for selected ones: a link outside the
        // selection does not refuse the archive, since the second pass skips it.
        if (selected(name, patterns) && !plain_member(e)) {
            ICU_ERR("The archive %s has a member that is no regular file or directory: %s\n", path, name);
            return false;
        }
    }
    // The loop ends on anything but ARCHIVE_OK, so a mere libarchive warning on a header also
    // refuses the archive.
    if (r != ARCHIVE_EOF) {
        ICU_ERR("Unable to read the archive %s: %s\n", path, archive_error_string(a.get()));
        return false;
    }
    return true;
}

// The caller passes errno as an argument, so logging cannot change it before it is compared. An
// exhausted quota counts as a full disk.
Outcome write_failure(const char *what, const std::string &name, int err)
{
    ICU_ERR("Unable to %s %s: %s\n", what, name.c_str(), strerror(err));
    return err == ENOSPC || err == EDQUOT ? Outcome::no_space : Outcome::failed;
}

// Opens (making it when missing) the directory `name` below `at`, never
// through a link.
swd::UniqueFd enter_dir(int at, const std::string &name, mode_t mode)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    swd::UniqueFd fd(openat(at, name.c_str(), flags));
    // EEXIST means the name appeared after the first open; the second open uses the same flags, so
    // a link put there is still refused. On failure errno is left for the caller's message. The
    // mode applies only to a directory made here.
    if (!fd && errno == ENOENT && (mkdirat(at, name.c_str(), mode) == 0 || errno == EEXIST))
        fd.reset(openat(at, name.c_str(), flags));
    return fd;
}

Outcome write_member(archive *a, archive_entry *e, int at, const std::string &leaf, const std::string &name)
{
    // The mask drops the set-user-id, set-group-id and sticky bits.
    const mode_t mode = archive_entry_perm(e) & 0777;
    swd::UniqueFd fd(openat(at, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd)
        return write_failure("create", name, errno);
    const void *block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r;
    while ((r = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) {
        // Blocks carry their own offsets, and a sparse member may skip ranges; seeking leaves
        // those gaps as holes instead of moving later data forward.
        if (lseek(fd.get(), offset, SEEK_SET) < 0)
            return write_failure("write", name, errno);
        // write may take only part of the block, so the rest is offered again from where it
        // stopped.
        for (size_t done = 0; done < size;) {
            ssize_t n = write(fd.get(), static_cast<const char *>(block) + done, size - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return write_failure("write", name, errno);
            done += static_cast<size_t>(n);
        }
    }
    if (r != ARCHIVE_EOF) {
        ICU_ERR("Unable to read the member %s: %s\n", name.c_str(), archive_error_string(a));
        return Outcome::failed;
    }
    // The time is set after the last write, which would otherwise replace it with the current
    // time. UTIME_OMIT leaves the access time alone.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(e), 0}};
    futimens(fd.get(), times);
    // Some file systems report a failed write only at close, so its result counts. Releasing the
    // descriptor first keeps the destructor from closing the same number twice.
    if (close(fd.release()) != 0)
        return write_failure("write", name, errno);
    return Outcome::ok;
}

// Second pass: the selected members below the directory.
Outcome write_members(const char *path, const char *dir, const std::vector<std::string> &patterns)
{
    swd::UniqueFd root(open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) {
        ICU_ERR("Unable to open the directory %s: %s\n", dir, strerror(errno));
        return Outcome::failed;
    }
    Reader a = open_reader(path);
    if (!a)
        return Outcome::failed;
    archive_entry *e = nullptr;
    std::vector<std::string> parts;
    int r;
    while ((r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
        const char *name = archive_entry_pathname(e);
        // The split is repeated to fill parts for this member. A member such as "." names the
        // target itself, which already exists, so it is skipped.
        if (!selected(name, patterns) || !components(name, parts) || parts.empty())
            continue;
        // The walk starts on a duplicate because each step closes the directory before it, and
        // root must stay open for the next member. For "a/b/c" it enters a and b, leaving c as the
        // leaf.
        swd::UniqueFd parent(dup(root.get()));
        for (size_t i = 0; parent && i + 1 < parts.size(); ++i)
            parent = enter_dir(parent.get(), parts[i], 0755);
        if (!parent)
            return write_failure("make the directory of", name, errno);
        Outcome o = Outcome::ok;
        if (archive_entry_filetype(e) == AE_IFDIR) {
            // Owner access is added so that members below a directory stored as 0555 can still be
            // created in it.
            if (!enter_dir(parent.get(), parts.back(), (archive_entry_perm(e) & 0777) | S_IRWXU))
                o = write_failure("make the directory", name, errno);
        } else {
            o = write_member(a.get(), e, parent.get(), parts.back(), name);
        }
        if (o != Outcome::ok)
            return o;
    }
    if (r != ARCHIVE_EOF) {
        ICU_ERR("Unable to read the archive %s: %s\n", path, archive_error_string(a.get()));
        return Outcome::failed;
    }
    return Outcome::ok;
}

} // namespace

extern "C" uint64_t inst_archive_unpack(const char *archive, const char *dir, const char *patterns)
{
    if (archive == nullptr || dir == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    const std::vector<std::string> selection = split_patterns(patterns);
    if (!members_safe(archive, selection))
        return RC_INSTLIB_FAILED;
    // Writing stops at the first failure and nothing is removed, so on an error the directory may
    // hold part of the selection.
    switch (write_members(archive, dir, selection)) {
    case Outcome::ok:
        return 0;
    case Outcome::no_space:
        return INSTCOMM_RC_NO_DISK_SPACE;
    default:
        return RC_INSTLIB_FAILED;
    }
}
