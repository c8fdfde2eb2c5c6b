/*
 * Keeps one process-wide record of the machine's calls and lets tests script how they behave.
 * fsm_test_record() runs on the thread that drives the machine: it logs the call, looks up a guard
 * answer and an effect under the mutex, then runs the effect and wakes waiters. The fsmrec
 * functions use the same containers under that mutex, usually from the test's thread. Tests call
 * reset() first, since it also gives the engine its table.
 */
#include "fsm_recorder.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>

namespace
{

std::mutex mu;
std::condition_variable cv;
std::vector<fsmrec::Call> recorded;
std::map<std::string, int> answers;
std::map<std::string, std::function<void(instmgr_fsm_instance_t *)>> effects;

// `uctx` must be the address of the user_ctx field inside an instance, not the value stored there;
// subtracting the field's offset gives the instance.
instmgr_fsm_instance_t *machine_of(void *uctx)
{
    return reinterpret_cast<instmgr_fsm_instance_t *>(static_cast<char *>(uctx) -
                                                      offsetof(instmgr_fsm_instance_t, user_ctx));
}

} // namespace

int fsm_test_record(const char *name, void *uctx, uint32_t transition, uint32_t state)
{
    std::string n = name;
    instmgr_fsm_instance_t *m = machine_of(uctx);
    std::string text = n == "instmgr_fsm_enter_state"
                           ? "enter " + std::to_string(transition) + " " + instmgr_fsm_state_name(state)
                           : n.substr(sizeof "instmgr_fsm_" - 1);
    std::function<void(instmgr_fsm_instance_t *)> effect;
    int answer = 0;
    {
        std::lock_guard lk(mu);
        recorded.push_back({text, m->current_state, m});
        if (auto it = answers.find(n); it != answers.end())
            answer = it->second;
        // The effect is copied so that it can run after the lock is released. It may then post
        // events or call fsmrec functions, which would deadlock on this non-recursive mutex.
        if (auto it = effects.find(n); it != effects.end())
            effect = it->second;
    }
    if (effect)
        effect(m);
    cv.notify_all();
    return answer;
}

namespace fsmrec
{

void reset()
{
    // The engine runs the generated machine, as the daemon's start-up gives it.
    instmgr_fsm_use_machine(&instmgr_fsm_table);
    std::lock_guard lk(mu);
    recorded.clear();
    answers.clear();
    effects.clear();
}

std::vector<Call> calls()
{
    std::lock_guard lk(mu);
    return recorded;
}

std::vector<std::string> texts()
{
    std::vector<std::string> out;
    for (const Call &c : calls())
        out.push_back(c.text);
    return out;
}

void set_guard(const std::string &name, int answer)
{
    // A guard without an entry here answers 0.
    std::lock_guard lk(mu);
    answers[name] = answer;
}

void on(const std::string &name, std::function<void(instmgr_fsm_instance_t *)> effect)
{
    std::lock_guard lk(mu);
    effects[name] = std::move(effect);
}

bool wait_calls(size_t n)
{
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [n] { return recorded.size() >= n; });
}

} // namespace fsmrec
