// What libpkgmeta takes from the libraries above it. libactiveview links
// libpkgmeta, so it cannot be linked back (the build refuses the cycle). The
// test exports.pkgmeta fails on an undefined name of the library that no
// linked library defines and that this file does not name.
#pragma once

#include <stdint.h>

// Weak references to libactiveview's debug settings: bound when the program
// has loaded it, NULL otherwise. Without them the library's debug lines
// (irpm::debug_line) are not printed: libactiveview, which sets the level, is
// missing.
#ifdef __cplusplus
extern "C" {
#endif
extern uint16_t g_inst_common_debug_verbosity_level __attribute__((weak));
extern int32_t g_inst_common_debug_prefix __attribute__((weak));
#ifdef __cplusplus
}
#endif
