// What libfilecast_rx takes from the libraries above it: the debug settings
// of the load path library and its directory maker.
#pragma once

#include "ldpath_fs.h"    // instcomm_create_filepath_dirs
#include "ldpath_setup.h" // g_inst_common_debug_verbosity_level, g_inst_common_debug_prefix
