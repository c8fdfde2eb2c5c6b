// What libaddtag takes from package distribution: the delete of a file on
// the other route processors (instcomm_pkgdist_data_send_file_delete) and the
// send transaction ids (instcomm_pkgdist_get_send_xact_id); weak references,
// declared in peersync_deps.h.
#pragma once

#include "peersync_deps.h"
