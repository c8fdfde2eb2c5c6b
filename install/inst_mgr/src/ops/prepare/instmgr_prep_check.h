// The package check of a prepare: the restart-type mask of a package list and
// the compatibility check against the active software. The helpers for
// running tools without a shell are generic's (instmgr_prep_run.h).
#ifndef SWD_INSTMGR_PREP_CHECK_H
#define SWD_INSTMGR_PREP_CHECK_H

#include "generic/instmgr_prep_run.h"
#include "wirec_inst_admin.h"

#include <cstdint>

extern "C" {
// The restart types the packages of the cache files `rpms` allow, as a mask
// of 0x10000000 reload, 0x20000000 process restart, 0x40000000 ISSU and
// 0x80000000 manual reload (0: not worked out). `iso` given narrows the
// start to reload and ISSU. *mask is written only on success.
uint64_t instmgr_calculate_restart_type(const char *iso, char **rpms, uint32_t rpm_cnt, uint32_t *mask);
// The route-processor RPMs of the cache files `rpms` (and of `iso` when
// given) checked against the software profile `swp`: 0 when compatible or
// skipped, INSTMGR_RC_FAILED not compatible, INSTMGR_RC_SEVERAL_RELEASES a
// package given in two releases.
uint64_t instmgr_compat_check(const char *iso, char **rpms, uint32_t rpm_cnt, const wirec_inst_sw_profile_sdr_ext *swp);
}

#ifdef __cplusplus

struct instmgr_fsm_operation;

namespace prepchk
{
// What the package rules hand on to the restart type and the prepare input.
struct Check {
    bool crvm = false;          // a cross-VM SMU operation
    uint32_t zorv_cnt = 0;      // router-plane packages
    uint32_t tolv_cnt = 0;      // administration-plane and host packages
    char **archs = nullptr;     // architectures of the last group examined
    uint8_t arch_cnt = 0;       // (the list belongs to the library)
    bool examined = false;      // a file was examined
    uint32_t last_vm = 0;       // VM type of the bundle of the last file examined
    bool sp_all_active = false; // nothing left to prepare: the SP's SMUs are active
};
// The package rules (steps 2 to 10 of the check); 0 or the refusal.
uint64_t rules(instmgr_fsm_operation *op, Check &c);
// The restart type, the prepare input and the nodes, then the state's
// success event (steps 11 to 19); 0 or the failure.
uint64_t prepare_input(instmgr_fsm_operation *op, Check &c);
// The end of the check: the service pack's outcome or the abort (step 20).
void end_check(instmgr_fsm_operation *op, const Check &c, uint64_t rc);
} // namespace prepchk
#endif
#endif
