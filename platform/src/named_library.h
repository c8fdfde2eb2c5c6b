// Libraries loaded by the name written in a record or a registration, such as
// "rcodes/liberrtext.dll" or "liboperschema.dll".
#pragma once

#include <string>

namespace swd
{

// "dir/libx.dll" -> "libx.so"; other names keep their last component.
std::string named_library_file(const char *libname);

// Opens the library once per process and keeps it open: beside libplatform
// first, then in $SWDEPLOY_LIBDIR, then by the loader's own search. NULL when
// the name is empty or no candidate loads.
void *open_named_library(const char *libname);

} // namespace swd
