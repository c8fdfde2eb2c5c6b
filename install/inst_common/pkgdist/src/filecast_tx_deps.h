// What libfilecast_tx takes from the libraries above it: the install log of
// the common install library and the debug settings of the load path library.
#pragma once

#include "instcomm_log.h" // instcomm_log
#include "ldpath_setup.h" // g_inst_common_debug_verbosity_level, g_inst_common_debug_prefix
