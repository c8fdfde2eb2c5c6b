// The one writer of state files.
#pragma once

#include "platform_api.h"

#include <string>
#include <string_view>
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

// Where a failed atomic_write_file stopped: creating the temporary file (the
// directory is missing or not writable), writing and flushing it, renaming
// it over the path, or flushing the directory (the new file is in place).
enum class WriteStage { create, write, rename, sync_dir };
PLATFORM_API int atomic_write_file(const std::string &path, std::string_view bytes, mode_t mode, WriteStage *failed_at);

namespace detail
{
// Called with the temporary file's path after it is written and flushed,
// just before the rename. For tests that stop a writer at that moment.
using AtomicWriteHook = void (*)(const char *tmp_path);
PLATFORM_API void set_atomic_write_hook(AtomicWriteHook hook);
} // namespace detail

} // namespace swd
