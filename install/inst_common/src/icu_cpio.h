// Private helper of the functions that unpack boot images (cpio archives,
// plain or gzip-compressed): a check of the member names before anything is
// written.
#pragma once

#include <string>

namespace icu
{

// True when the archive can be listed and none of its members has an
// absolute name or a ".." component, so that unpacking it stays inside the
// directory it is unpacked into.
bool cpio_members_safe(const std::string &archive);

} // namespace icu
