/* The package-name lists the service packs and the prepare grow, and the
 * service-pack lines shown to the operator. */
#ifndef SWD_INSTMGR_SP_LISTS_H
#define SWD_INSTMGR_SP_LISTS_H

#include <stdint.h>

/* The node's own cache of the service packs' information files, which the
 * plane fills. */
#define INSTMGR_SP_CACHE "/install/instmgr_cache/"

#ifdef __cplusplus
extern "C" {
#endif

/* Shows the operator what the service packs bring (action: the step's). */
void display_sp_message(char **sp_names, uint32_t count, const char *dir, uint32_t action);
/* Lists the SP rpms a deactivation leaves in place. */
void instmgr_display_sp_rpms(char **sp_names, uint32_t count);
/* Appends names to a list, skipping a name that matches the start of an
 * entry already there: 0 or an error code. */
uint64_t instmgr_add_to_list(char ***list, uint32_t *count, char **names, uint32_t name_cnt);

#ifdef __cplusplus
}
#endif
#endif
