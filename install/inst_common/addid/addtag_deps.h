// What libaddtag takes from package distribution's sending side
// (libfilecast_tx, linked): the delete of a file on the other route
// processors and the send transaction ids. Pushes go through libpeersync.
#pragma once

#include "pkgdist_data_send.h" // instcomm_pkgdist_data_send_file_delete, instcomm_pkgdist_get_send_xact_id
