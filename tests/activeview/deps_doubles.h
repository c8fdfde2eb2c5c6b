// Stand-ins for the services of the common install library and the package
// metadata library that libactiveview calls, with the contracts libactiveview
// relies on. Tests set what the metadata cache, the rpm database and the
// optional/SMU classifier answer.
//
// Swap when those libraries export the real services: drop a double here as
// soon as the library that owns it defines it, and fill the cache and the
// rpm database through the real services (packages built by the fixture tool).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace ldtest
{

struct Mdata {
    std::string package_type;     // PACKAGETYPE
    std::string package_presence; // PACKAGEPRESENCE
    int64_t build_time = 0;
};

struct Deps {
    std::map<std::string, Mdata> cache;              // metadata cache by name
    std::map<std::string, std::string> groups;       // GROUP of installed packages by name
    std::map<std::string, uint32_t> optional_smu;    // is_optional_smu_pkg answer by name
    uint64_t lookup_failure = 0x40101278ca100803ULL; // answer of a cache miss
    int lookups = 0;                                 // search_in_list calls
};

// The doubles' state; reset by each test that uses it.
Deps &deps();
void reset_deps();

// Sets the new-format flag of the shared packaging-format record.
void set_new_format(bool on);

} // namespace ldtest
