// The file listing of one installed package as the load path reads it from
// the package database, one line per file:
//   "FILE <path> MODE <mode> FLAGS <flags> MD5 <digest> "
// rpm gives no digest for what has no content of its own in the package:
// links, device nodes, FIFOs, sockets and files marked %ghost (which rpm
// lists as regular files); every other entry must carry one.
#ifndef LDPATH_LISTING_H
#define LDPATH_LISTING_H

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace ldpath
{

// The query's format, its line end left to rpm ("\\n" for a shell word).
#define LDPATH_LISTING_FORMAT(nl) "[FILE %{FILENAMES} MODE %{FILEMODES} FLAGS %{FILEFLAGS} MD5 %{FILEMD5S} " nl "]"

// rpm's file flag of a %ghost entry.
constexpr int kRpmFileGhost = 1 << 6;

struct ListedFile {
    int fields = 0; // fields read: path, mode, flags, digest
    std::string path;
    int mode = 0;
    int flags = 0;
    char md5[33] = {};

    bool is_dir() const { return fields >= 2 && S_ISDIR(mode); }
    // rpm lists the entry without a digest by its kind or its flags.
    bool without_digest() const
    {
        return S_ISLNK(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode) ||
               (flags & kRpmFileGhost) != 0;
    }
    // A whole line: every field, or all but a digest the entry has none of.
    bool complete() const { return fields == 4 || (fields == 3 && without_digest()); }
};

inline ListedFile parse_listed_file(const char *line)
{
    ListedFile l;
    char *path = nullptr;
    l.fields = std::sscanf(line, "FILE %ms MODE %d FLAGS %d MD5 %32s \n", &path, &l.mode, &l.flags, l.md5);
    if (l.fields < 0)
        l.fields = 0;
    if (path != nullptr) {
        l.path = path;
        std::free(path);
    }
    if (l.fields < 4)
        l.md5[0] = '\0';
    return l;
}

} // namespace ldpath

#endif
