// Recording actions of the install machine for tests: the strong definitions
// generated from the machine's description report every call of an action,
// guard or the entry hook here. A test can set a guard's answer and give a
// name an effect (run after the call is recorded, outside the lock).
#pragma once

#include "instmgr_fsm.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fsmrec
{

struct Call {
    std::string text;     // "enter <transition> <STATE>" for the hook, else the name without prefix
    uint32_t current = 0; // the machine's current state during the call
    instmgr_fsm_instance_t *machine = nullptr;
};

void reset();
std::vector<Call> calls();
std::vector<std::string> texts();
void set_guard(const std::string &name, int answer);
void on(const std::string &name, std::function<void(instmgr_fsm_instance_t *)> effect);
// Waits (at most 30 s) until `n` calls have been recorded.
bool wait_calls(size_t n);

} // namespace fsmrec
