// The simulation control file named by $SWDEPLOY_SIM_CONTROL: lines
// "<verb> <node> <args...>" appended by the simulation (and by the stand-ins
// themselves). The file is read at the first use and then followed by one
// thread of the process, through the one follower of swd/control_file.hpp
// (what counts as the file and as a line is said there).
#ifndef SWD_PLATFORM_SIM_CONTROL_H
#define SWD_PLATFORM_SIM_CONTROL_H
#include "platform_api.h"
#include "reactor.h"
#include "swd/control_file.hpp"
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace swd::sim
{
using Line = ControlLine;

// The own node's name ("0/RP0/VM0"), "" when the platform gives none.
std::string own_node();
// The lines read so far, in file order.
std::vector<Line> lines();
// Blocks the caller until pred holds over the lines read so far; pred is
// tested again after every change of the file.
void wait_until(const std::function<bool(const std::vector<Line> &)> &pred);
// Calls fn(line) as a run-later item on `loop` for every line appended after
// this call. The id ends the subscription (unsubscribe).
uint64_t subscribe(reactor_t *loop, std::function<void(const Line &)> fn);
void unsubscribe(uint64_t id);
// Appends one line (a '\n' is added); 0 or an errno value (EPERM without a
// control file).
int append(const std::string &line);
// A pending "fail <own node> <function> <code>" line for `function`, taken
// (each line fails one call): its code, or 0 when none. Exported for the
// HTTP client service, a library of its own.
PLATFORM_API uint64_t take_failure(const char *function);
} // namespace swd::sim
#endif
