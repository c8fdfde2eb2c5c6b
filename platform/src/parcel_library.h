// Loading of schema libraries by the file name written in a descriptor.
#pragma once

#include <cstdint>
#include <string>

namespace parcel
{

// "liboperschema.dll" (or "dir/liboperschema.dll") names liboperschema.so.
std::string library_file_name(const char *libname);

// Opens the schema library (once per process; the handle stays open), looked
// up beside the platform library, then in $SWDEPLOY_LIBDIR, then by the
// loader's rules. nullptr when it cannot be loaded.
void *open_schema_library(const char *libname);

} // namespace parcel
