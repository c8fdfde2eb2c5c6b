// The prepare's own functions that its tests and later steps call.
#ifndef SWD_INSTMGR_PREPARE_H
#define SWD_INSTMGR_PREPARE_H

#include "instmgr_tolv.h"

#include <cstdint>

extern "C" {
// 1 when a package named `base` (or `base` with an entry's architecture) is
// in the repository groups of an inventory reply.
uint32_t instmgr_check_base_in_inv(const char *base, const wirec_tolv_repo_entry *groups, uint32_t grp_cnt);
}

#endif
