// The order in which a test process flushes files to disk and renames them.
// A program linked with this object gets its own fsync, fdatasync, rename and
// renameat, which note the inode they act on and then call the C library's:
// a test can so see that a writer flushed a file before giving it its name,
// without tracing the process.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace swdtest
{

struct SyncStep {
    char what; // 's': flushed (fsync, fdatasync), 'r': renamed (the file moved)
    dev_t dev;
    ino_t ino;
};

// Forgets what was noted and starts noting (until sync_journal_take).
void sync_journal_start();
// What was noted since sync_journal_start, in order; noting stops.
std::vector<SyncStep> sync_journal_take();

// Whether the file now at `path` was flushed before it was renamed there and
// its directory flushed after that rename, by the steps; when not, *why
// says what is missing.
bool synced_before_rename(const std::vector<SyncStep> &steps, const std::string &path, std::string *why);

} // namespace swdtest
