// File work of the simulated plane, confined to the places a request may
// name: one-component names, files opened without following links, copies
// written to a hidden temporary and renamed, checked by their MD5.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvsim
{

// A name from a request that is one path component: not empty, no '/', not
// "." or "..", no NUL.
bool one_component(std::string_view name);

// The MD5 (lower-case hex) of an open file's content from its start.
std::optional<std::string> md5_fd(int fd);

// Opens a regular file for reading without following a link in its last
// component; -1 with errno otherwise.
int open_regular_nofollow(const std::string &path);

// A staged add file: `dir`/`name` with links resolved, accepted only when the
// target is a regular file inside `root`. The resolved path, or nothing.
std::optional<std::string> resolve_inside(const std::string &root, const std::string &dir, const std::string &name);

// Copies the regular file `src` (opened without following links unless
// `follow`) to `dst_dir`/`dst_name` through a hidden temporary, flushed and
// renamed; checks the copy's MD5 against the source's. The copy gets the
// source's read and write bits, at most 0644. 0 or an errno value; *md5 gets
// the content's MD5.
int copy_file(const std::string &src, bool follow, const std::string &dst_dir, const std::string &dst_name,
              std::string *md5 = nullptr, uint64_t *size = nullptr);

// Makes every directory of `path` (mode 0755). 0 or an errno value.
int make_dirs(const std::string &path);

} // namespace tolvsim

namespace tolvsim
{
// The MD5 (lower-case hex) of a text.
std::string md5_text(std::string_view text);
} // namespace tolvsim
