// What libaddtag takes from package distribution: the delete of a file on
// the other route processors and the send transaction ids (weak references,
// see peersync_deps.h).
#pragma once

#include "peersync_deps.h"
