/* libactiveview set-up: debug settings, package and view roots of the
 * package domains, card types, statistics of the rpm queries and the
 * packaging format. All state is process-wide and set during start-up. */
#ifndef LDPATH_SETUP_H
#define LDPATH_SETUP_H

#include <stdint.h>

#include "instcomm_arch.h" /* inst_vm_type */
#include "ldpath_api.h"
#include "pkg_fmt_info.h"
#include "ship.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef INST_CARD_TYPE_DEFINED
#define INST_CARD_TYPE_DEFINED
/* Card types, by index into ldpath_card_type_str. */
typedef enum inst_card_type {
    INST_CARD_TYPE_RP = 0,
    INST_CARD_TYPE_DRP = 1,
    INST_CARD_TYPE_LC = 2,
    INST_CARD_TYPE_SC = 3,
    INST_CARD_TYPE_SP = 4,
} inst_card_type;
#endif

#define LDPATH_CARD_TYPE_COUNT 5

/* Debug lines on standard error: a line is written when the level is above
 * its threshold. Prefix 0: time; 1: time, pid, tid; other: also the
 * operation's name and source line. Read by the package metadata and package
 * distribution libraries too. */
extern LDPATH_API uint16_t g_inst_common_debug_verbosity_level;
extern LDPATH_API int32_t g_inst_common_debug_prefix;

/* Package roots and view roots of the domains (never copied or freed here). */
extern LDPATH_API const char *g_install_tolvaran_package_root;
extern LDPATH_API const char *g_install_view_tolvaran_root;
extern LDPATH_API const char *g_install_zorv_package_root;
extern LDPATH_API const char *g_install_view_zorv_root;
extern LDPATH_API const char *g_install_zel_package_root;
extern LDPATH_API const char *g_install_view_zel_root;

/* Card-type texts "rp", "drp", "lc", "sc", "sp"; null until first filled. */
extern LDPATH_API char *ldpath_card_type_str[LDPATH_CARD_TYPE_COUNT];

/* Statistics of the rpm queries (group "INSTCOMM_LDPH"); null until
 * instcomm_ldpath_init registers them. Item 0 counts the per-package file
 * queries, item 1 the package-record queries. */
extern LDPATH_API ship_handle_t icldph_rpm_op_counter_hdl;
extern LDPATH_API ship_handle_t icldph_rpm_op_time_hdl;

/* Registers the statistics and fills the card-type table; the result of a
 * failed registration, else 0. */
LDPATH_API uint64_t instcomm_ldpath_init(void);

/* Store the caller's text itself (it must stay valid) as the Zorv view root
 * or package root. */
LDPATH_API void instcomm_set_install_view_root(const char *root);
LDPATH_API void instcomm_set_install_package_root(const char *root);

LDPATH_API void instcomm_ldpath_set_debug_verbosity_level(uint32_t level); /* keeps the low 16 bits */
LDPATH_API uint16_t instcomm_ldpath_get_debug_verbosity_level(void);
LDPATH_API void instcomm_ldpath_set_debug_prefix_type(int32_t kind);

/* Text of card type 0 to 4 (owned by the library), "" for any other value. */
LDPATH_API const char *instcomm_ldpath_get_card_type_str(int32_t card_type);

/* A new copy (the caller frees it) of the package root of VM type 2 or 3. */
LDPATH_API uint64_t instcomm_get_package_root_path(int32_t vm_type, char **root_out);

#ifdef __cplusplus
}
#endif
#endif
