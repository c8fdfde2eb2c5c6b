/*
 * Replacements for daemon functions, bound at link time. Each call appends one line of text to a
 * shared vector, and the real step does not run. Those that return a value report 0, except the
 * compatibility validation, whose answer a test chooses. Nothing here empties the vector, so a
 * test clears it before comparing the order of steps.
 */
#include "steps.hpp"

#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "generic/instmgr_fsm_generic.h"
#include "swd/format.hpp"

#include <cstdint>

namespace chkpttest
{
std::vector<std::string> steps;
// Starts at 1, so a test that wants the request made sets 0 first.
uint64_t comp_validate_rc = 1;
} // namespace chkpttest
using chkpttest::steps;

extern "C" {
uint64_t __wrap_instmgr_fsm_swc_end_subop(uint32_t reset, uint32_t msg_id)
{
    // Both arguments go into the line: reset 1 with message 28 records "swc_end_subop 1 28".
    steps.push_back(swd::format("swc_end_subop %u %u", reset, msg_id));
    return 0;
}
uint64_t __wrap_instmgr_fsm_prep_abort_step2(void)
{
    steps.push_back("prep_abort_step2");
    return 0;
}
uint64_t __wrap_instmgr_fsm_prep_dnld_start(void)
{
    steps.push_back("prep_dnld_start");
    return 0;
}
uint64_t __wrap_instmgr_fsm_admin_sdr_comp_validate(void)
{
    steps.push_back("admin_sdr_comp_validate");
    return chkpttest::comp_validate_rc;
}
uint64_t __wrap_instmgr_move_prepare_fsm(void)
{
    steps.push_back("move_prepare_fsm");
    return 0;
}
void __wrap_instmgr_edm_update_request_status(const char *text, uint32_t)
{
    steps.push_back(std::string("status ") + text);
}
}

extern "C" {
void __wrap_instmgr_fsm_add_restore_abort_info(void)
{
    steps.push_back("add_restore_abort_info");
}
void __wrap_instmgr_fsm_extract_restore_abort_info(void)
{
    steps.push_back("extract_restore_abort_info");
}
uint64_t __wrap_instmgr_fsm_tolv_cross_vm_prepare_clean2(void)
{
    steps.push_back("tolv_cross_vm_prepare_clean2");
    return 0;
}
}
