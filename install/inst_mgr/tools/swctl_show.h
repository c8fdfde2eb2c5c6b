/* swctl's show commands (swctl_show.cpp). */
#pragma once

#include "parcel.h"
#include "regtree.h"

#include <cstdint>

/* instcmd_show's answer for a command it does not know. */
constexpr uint64_t SWCTL_SHOW_UNKNOWN = ~0ULL;
/* The code of a command that no install manager answered (status 41, as an
 * install command that never reached the daemon). */
constexpr uint64_t SWCTL_UNREACHED = 0x4010133fca100e29ULL;

/* Runs "show install <command> ..." (words[0] "show", words[1] "install",
 * `count` words): 0 or the first failing code. */
uint64_t instcmd_show(uint32_t count, char **words);
/* Binds `root` once the system database's library was found readable in
 * this process, else REGTREE_LIB_ABSENT. */
uint32_t instcmd_regtree_bind(regtree_conn_t **conn, const char *root, uint32_t mode, const char *library);
void instcmd_regtree_unbind(regtree_conn_t *conn, const char *library);
/* The description handle of the descriptor's schema library, kept for the
 * run; NULL when it cannot be loaded (told on standard error). */
parcel_desc_handle_t instcmd_load_parcel_descriptions(const parcel_descriptor *desc);
