// The one writer of state files.
#pragma once

#include "platform_api.h"
#include "swd/cptr.hpp"

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

namespace swd
{

// Replaces the file at `path` with `bytes` so that a reader, a crash or a
// kill at any moment finds either the old file whole or the new one whole: a
// new temporary file in the same directory (a hidden name, ".<name>.XXXXXX",
// so that listings of the directory pass over it) is written, flushed to disk
// and renamed over the path, then the directory is flushed. Returns 0 or an errno
// value; on failure the old file is left as it was and no temporary remains.
PLATFORM_API int atomic_write_file(const std::string &path, std::string_view bytes, mode_t mode = 0644);

// Writes all of `bytes` to the descriptor: a write cut short by a signal or
// a full pipe goes on with the rest. Returns 0, or the errno value of the
// write that failed (EIO for a write that took nothing).
PLATFORM_API int write_all(int fd, std::string_view bytes);

// Where a failed atomic_write_file stopped: creating the temporary file (the
// directory is missing or not writable), writing and flushing it, renaming
// it over the path, or flushing the directory (the new file is in place).
enum class WriteStage { create, write, rename, sync_dir };
PLATFORM_API int atomic_write_file(const std::string &path, std::string_view bytes, mode_t mode, WriteStage *failed_at);

// The second half of atomic_write_file, for writers that fill a temporary
// file of their own: the descriptor `fd` of the written temporary file is
// flushed to disk (its data and size), the file `tmp` in the directory
// `dir_fd` (which may be an O_PATH descriptor) is renamed to `name` in the
// same directory, then the directory is flushed. A power cut at any moment
// leaves the old file whole or the new one whole, never a new name on data
// that had not reached the disk. `fd` stays the caller's to close; the
// temporary file is left where it is on failure. Returns 0 or an errno value,
// and in *failed_at where it stopped (write: the flush of the file).
PLATFORM_API int sync_and_rename(int fd, int dir_fd, const std::string &tmp, const std::string &name,
                                 WriteStage *failed_at = nullptr);

// Copies the regular file `from` over `to` as atomic_write_file writes it,
// with the source's mode less the bits not in `keep` (0640 for a 0644 source
// and `keep` 0750). Returns 0 or an errno value.
PLATFORM_API int atomic_copy_file(const std::string &from, const std::string &to, mode_t keep);

// Reads a state file that other processes of the router wrote: opened
// without following a link and without waiting on a FIFO
// (O_RDONLY|O_NOFOLLOW|O_NONBLOCK), taken only when it is a regular file owned
// by root or by this process's user, and read up to `max` bytes. Returns 0
// with the bytes in *out, or an errno value: ENOENT (no file), ELOOP (a link),
// EPERM (not a regular file of root or of this user), EFBIG (over `max`),
// or what the open or read reported.
PLATFORM_API int read_state_file(const std::string &path, size_t max, std::string *out);
// Its two halves, for readers that lock or compare the file: the descriptor
// (and its fstat in *st) of such a file, or an errno value as above; and the
// rest of a descriptor's bytes up to `max` (EFBIG past it).
PLATFORM_API int open_state_file(const std::string &path, UniqueFd *fd, struct stat *st);
PLATFORM_API int read_bounded(int fd, size_t max, std::string *out);

namespace detail
{
// Called with the temporary file's path (or, from sync_and_rename, its name
// in its directory) after it is written and flushed, just before the rename.
// For tests that stop a writer at that moment.
using AtomicWriteHook = void (*)(const char *tmp_path);
PLATFORM_API void set_atomic_write_hook(AtomicWriteHook hook);
} // namespace detail

} // namespace swd
