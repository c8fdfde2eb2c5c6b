// Services of the common install library that libplatdep calls. libswcommon
// links this library, so only that direction is linked; libplatdep names
// libswcommon among the libraries it needs (swd_needed_at_load in its
// CMakeLists), so these resolve when it is loaded.
#pragma once

#include "inst_safety.h"   // inst_marker_exists
#include "instcomm_arch.h" // instcomm_platform_get_name
