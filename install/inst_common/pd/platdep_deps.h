// Services of the common install library that libplatdep calls. libswcommon
// links this library, so only that direction is linked; these resolve when a
// program loads both, as every consumer of libswcommon does.
#pragma once

#include "inst_safety.h"   // inst_marker_exists
#include "instcomm_arch.h" // instcomm_platform_get_name
