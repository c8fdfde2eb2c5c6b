// Test helpers around the services of the common install library and the
// package metadata library that libactiveview calls: the packaging-format
// flag, and records put straight into the metadata library's cache so that
// its lookups (build time, package type and presence of a load-path
// element) answer without an installed package. The cache is emptied after
// every test (ldpath_test_util.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace ldtest
{

// Sets the new-format flag of the shared packaging-format record.
void set_new_format(bool on);

// Caches a record for the installed package of a load-path element (no
// root), as a lookup that queried the package database would.
void seed_metadata(const std::string &element, int64_t build_time, const char *type = nullptr,
                   const char *presence = nullptr);

// Empties the metadata cache.
void reset_metadata();

} // namespace ldtest
