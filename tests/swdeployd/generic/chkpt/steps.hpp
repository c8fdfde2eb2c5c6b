// The steps that the resume and the kick-start hand over to other parts of
// the daemon (restores, the prepare's download start and abort, the end of a
// software-change step, the flavour choice, the cross-VM clean-up, the
// request status), taken by the test program (-Wl,--wrap) and recorded in
// call order.
#pragma once

#include <string>
#include <vector>

namespace chkpttest
{
extern std::vector<std::string> steps;
// What the administration plane's compatibility request answers (0: made).
extern uint64_t comp_validate_rc;
} // namespace chkpttest
