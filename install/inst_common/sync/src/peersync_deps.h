/* The services of package distribution that directory synchronisation calls.
 * The lead route processor pushes its files through the sending side
 * (libfilecast_tx); another route processor pulls what it misses through the
 * receiving side (libfilecast_rx). libpeersync links both: each side keeps
 * its state to itself, so a process that runs one side loads the other
 * unused, and a process may run both. */
#ifndef SWD_PEERSYNC_DEPS_H
#define SWD_PEERSYNC_DEPS_H

#include "pkgdist.h"           /* PKGDIST_RC_FAILED, PKGDIST_RC_IN_TRANSIT, pkgdist_node_status */
#include "pkgdist_data_recv.h" /* instcomm_pkgdist_get_file, pkgdist_data_file_cb_t */
#include "pkgdist_data_send.h" /* instcomm_pkgdist_data_send_file, pkgdist_data_status_cb_t */

#endif
