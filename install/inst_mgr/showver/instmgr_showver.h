/* libswversion: the list of active packages that the daemon publishes for
 * the version display, as the text item "package" under the system
 * database's "/oper/show_version/". The library also carries the
 * descriptors of the daemon's operational records and their registration
 * (operschema_records.h). */
#ifndef SWD_INSTMGR_SHOWVER_H
#define SWD_INSTMGR_SHOWVER_H

#include "regtree.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define INSTMGR_SHOWVER_API __attribute__((visibility("default")))

/* Binds "/oper/show_version/" into *conn (the caller unbinds it): the bind's
 * result, or REGTREE_LIB_ABSENT without binding when the system database's
 * library is not installed. */
INSTMGR_SHOWVER_API uint32_t instmgr_get_sh_ver_regtreeconn(regtree_conn_t **conn);
/* Reads the package text into *out (a new copy the caller frees): 0, or the
 * read's error (printed on standard output). 0 and nothing done when either
 * argument is missing. */
INSTMGR_SHOWVER_API uint32_t instmgr_get_sh_ver_active_inventory(regtree_conn_t *conn, char **out);

#ifdef __cplusplus
}
#endif
#endif
