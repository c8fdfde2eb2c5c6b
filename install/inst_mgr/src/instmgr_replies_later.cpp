// Placeholders of the operations' handlers that the administration plane's
// answers are handed to. Each is a weak definition; the part that owns the
// name defines it normally in the same library and its definition is taken.
#include "instmgr_fsm_op.h"
#include "instmgr_gl.h"
#include "instmgr_replies.h"

#include "inst_string_list.h"

#define LATER __attribute__((weak))

namespace
{
void not_built(const char *name)
{
    INSTMGR_LOG("%s not built\n", name);
}
} // namespace

extern "C" {
LATER void instmgr_fsm_add_tolv_validate_reply_handler(const wirec_tolv_sdr_install_add_validate_reply *, uint32_t,
                                                       uint32_t, void *)
{
    not_built(__func__);
}
LATER void instmgr_fsm_add_tolv_deposit_reply_handler(const wirec_tolv_sdr_install_add_deposit_reply *, uint32_t,
                                                      uint32_t, void *)
{
    not_built(__func__);
}
LATER void instmgr_fsm_add_tolv_distribute_reply_handler(const wirec_tolv_sdr_install_add_distribute_reply *, uint32_t,
                                                         uint32_t, void *)
{
    not_built(__func__);
}
LATER void instmgr_fsm_remove_tol_instmgr_get_sw_profile(const wirec_tolv_sdr_get_sw_profile_reply *, uint32_t,
                                                         uint32_t, void *)
{
    not_built(__func__);
}
LATER void instmgr_fsm_prep_tol_instmgr_get_sw_profile(const wirec_tolv_sdr_get_sw_profile_reply *, uint32_t, uint32_t,
                                                       void *)
{
    not_built(__func__);
}
LATER void instmgr_fsm_match_wild_card_against_swp(const wirec_tolv_sdr_get_sw_profile_reply *, uint32_t, uint32_t,
                                                   instcm_cxt *)
{
    not_built(__func__);
}
LATER void display_sp_message(char **, uint32_t, const char *, uint32_t)
{
    not_built(__func__);
}
LATER void instmgr_display_sp_rpms(char **, uint32_t)
{
    not_built(__func__);
}
// Appends the names that match the start of no entry of the list.
LATER uint64_t instmgr_add_to_list(char ***list, uint32_t *count, char **names, uint32_t name_cnt)
{
    return instcomm_add_to_list(list, count, names, name_cnt);
}
}
