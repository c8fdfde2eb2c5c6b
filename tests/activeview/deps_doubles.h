// Stand-ins for the three services libactiveview calls that their libraries
// do not export yet: instcomm_is_hostos_pkg and instcomm_get_package_buildtime
// (common install library) and instcomm_compare_versions (package metadata
// library), with the contracts libactiveview relies on. Drop each one when its
// library defines it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace ldtest
{

struct Deps {
    // Build times the metadata cache knows, by load-path element.
    std::map<std::string, int64_t> build_times;
    uint64_t lookup_failure = 0x40101278ca100803ULL; // answer for an element it does not know
};

// The stand-ins' state; reset by each test that uses it.
Deps &deps();
void reset_deps();

// Sets the new-format flag of the shared packaging-format record.
void set_new_format(bool on);

} // namespace ldtest
