/* Safe handling of outside text, marker files and scratch files; one helper
 * for each, used by every component.
 *
 * - Shell words: text from outside (file, package and path names, peer data)
 *   that goes into a shell command is passed through inst_shell_quote. A word
 *   made only of [A-Za-z0-9._+:/=@%,-] is returned unchanged, so commands of
 *   ordinary names read as always; anything else is single-quoted ("'" becomes
 *   "'\''"), so it stays one word and runs nothing.
 * - Marker files under "/tmp/" that change behaviour count only when they are
 *   regular files owned by root, not links (inst_marker_exists).
 * - Scratch files and directories live in one root-only directory under the
 *   node root (inst_scratch_dir, mode 0700), never at fixed names in "/tmp/";
 *   C++ callers hold them with swd::ScratchFile and swd::ScratchDir, which
 *   remove them with the object. */
#ifndef SWD_SWCOMMON_INST_SAFETY_H
#define SWD_SWCOMMON_INST_SAFETY_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Writes the quoted word into out (n bytes). Returns out, or NULL (out then
 * holds "") when the word is NULL or the result does not fit. */
char *inst_shell_quote(const char *word, char *out, size_t n);
/* The same as a new heap text (the caller frees it); NULL for NULL or when
 * memory runs out. */
char *inst_shell_quote_dup(const char *word);

/* 1 when the marker file, a fixed absolute path put under the node root, is
 * a regular file owned by root and not a symbolic link; else 0. */
int inst_marker_exists(const char *abs_path);

/* Creates (when missing) and checks the scratch directory, a directory of the
 * node root owned by this user with mode 0700, and writes its path into out.
 * 0, 0x40101278ca100803 for NULL, 0x40101278ca100805 when it cannot be made
 * safe (another owner, a link, not a directory) or the path does not fit. */
uint64_t inst_scratch_dir(char *out, size_t n);

/* Creates a new unique file "<scratch dir>/<prefix>.XXXXXX" (mkstemp) and
 * writes its path into path_out. Returns the open descriptor (close-on-exec)
 * or -1. */
int inst_scratch_mkstemp(const char *prefix, char *path_out, size_t n);

/* Creates a new private directory "<scratch dir>/<prefix>.XXXXXX" (mkdtemp,
 * mode 0700) and writes its path into path_out. Returns 0, or -1 with errno
 * set. */
int inst_scratch_mkdtemp(const char *prefix, char *path_out, size_t n);

/* Opens a fixed-name scratch file "<scratch dir>/<name>" with O_NOFOLLOW
 * (and close-on-exec); a file that exists must be a regular file. Returns the
 * descriptor or -1. */
int inst_scratch_open(const char *name, int flags, mode_t mode);

/* 1 when a command line names the download script "swfetch.sh"; the runners
 * log nothing of such a command (a second guard: commands that need a secret
 * run through wsystem_secret, which hands it over off the command line). */
int inst_cmd_carries_secret(const char *cmd);

#pragma GCC visibility pop
#ifdef __cplusplus
}

#include "noderoot.h"
#include "swd/quote.hpp" // swd::shell_quote, the quoting rule above

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <utility>

// C++ faces of the above, built into each caller (only C names leave the library).
namespace swd
{
/* "source <root>/pkg/bin/swtasks.sh; ": the prefix of every install-script
 * function call, with the script under the node root. */
inline std::string swtasks_sh_source()
{
    return "source " + shell_quote(root_path("/pkg/bin/swtasks.sh")) + "; ";
}
/* The scratch directory path ("" when it cannot be made safe). */
inline std::string scratch_dir()
{
    char dir[PATH_MAX];
    return inst_scratch_dir(dir, sizeof dir) == 0 ? std::string(dir) : std::string();
}
/* A name the package grammar allows, fit to be one operand of a command run
 * by argument vector and to reach the administration plane: letters, digits
 * and "._+-", not starting with "-" (never read as an option). */
inline bool package_word_ok(const char *name)
{
    if (name == nullptr || name[0] == '\0' || name[0] == '-')
        return false;
    for (const char *p = name; *p != '\0'; ++p)
        if (!(std::isalnum(static_cast<unsigned char>(*p)) || std::strchr("._+-", *p) != nullptr))
            return false;
    return true;
}
/* The command line run by bash with pipefail, whatever shell runs the outer
 * command: a pipeline fails when any of its commands fails. */
inline std::string bash_pipefail(std::string_view cmd)
{
    return "bash -o pipefail -c " + shell_quote(cmd);
}

/* A new empty file "<scratch dir>/<prefix>.XXXXXX" for the work of one call,
 * removed with the object. path() is empty when none could be made (errno
 * tells why). Header-only: nothing C++ crosses the library's door. */
class ScratchFile
{
  public:
    explicit ScratchFile(const char *prefix)
    {
        char path[PATH_MAX];
        int fd = inst_scratch_mkstemp(prefix, path, sizeof path);
        if (fd >= 0) {
            ::close(fd);
            path_ = path;
        }
    }
    ~ScratchFile()
    {
        if (!path_.empty())
            ::unlink(path_.c_str());
    }
    ScratchFile(const ScratchFile &) = delete;
    ScratchFile &operator=(const ScratchFile &) = delete;
    const std::string &path() const { return path_; }
    bool ok() const { return !path_.empty(); }

  private:
    std::string path_;
};

/* A new private directory (mode 0700) for the work of one call:
 * "<scratch dir>/<prefix>.XXXXXX", or "<dir>/<prefix>.XXXXXX" for work that
 * needs the room of an install area. The tree is removed with the object
 * (links in it are removed, not followed) unless release() handed it on.
 * path() is empty when none could be made (errno tells why).
 * Header-only: nothing C++ crosses the library's door. */
class ScratchDir
{
  public:
    ScratchDir() = default;
    explicit ScratchDir(const char *prefix)
    {
        char path[PATH_MAX];
        if (inst_scratch_mkdtemp(prefix, path, sizeof path) == 0)
            path_ = path;
    }
    ScratchDir(const std::string &dir, const char *prefix)
    {
        std::string tmpl = dir + "/" + prefix + ".XXXXXX";
        if (::mkdtemp(tmpl.data()) != nullptr)
            path_ = std::move(tmpl);
    }
    ~ScratchDir() { remove(); }
    ScratchDir(ScratchDir &&o) noexcept : path_(std::exchange(o.path_, {})) {}
    ScratchDir &operator=(ScratchDir &&o) noexcept
    {
        if (this != &o) {
            remove();
            path_ = std::exchange(o.path_, {});
        }
        return *this;
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &path() const { return path_; }
    bool ok() const { return !path_.empty(); }
    /* Hands the directory to the caller, who removes it; path() is empty
     * after. */
    std::string release() { return std::exchange(path_, {}); }
    /* Removes the tree now: 0, or the errno value of the failure (the object
     * then holds nothing either way). */
    int remove()
    {
        if (path_.empty())
            return 0;
        std::error_code ec;
        std::filesystem::remove_all(std::exchange(path_, {}), ec);
        return ec.value();
    }

  private:
    std::string path_;
};
} // namespace swd
#endif
#endif
