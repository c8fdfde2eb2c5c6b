/* The lead's data sending interface of package distribution (libfilecast_tx). */
#ifndef SWD_PKGDIST_DATA_SEND_H
#define SWD_PKGDIST_DATA_SEND_H

#include "filecast_tx_api.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A new send transaction id: counts up from 1, never 0; any thread. */
FILECAST_TX_API uint32_t instcomm_pkgdist_get_send_xact_id(void);

#ifdef __cplusplus
}
#endif
#endif
