// The threads of swd::Worker (swd/loop.hpp): started detached under the
// system's thread convention, never joined, cancelled or killed; the owner
// learns of the end through the worker's stop state and its group.
#include "swd/loop.hpp"
#include "zorv_thread.h"

namespace swd::detail
{

struct GroupState {
    std::mutex mu;
    std::condition_variable cv;
    uint32_t running = 0;
};

namespace
{

void leave(const std::shared_ptr<GroupState> &g)
{
    if (!g)
        return;
    {
        std::lock_guard lk(g->mu);
        --g->running;
    }
    g->cv.notify_all();
}

void *worker_main(void *arg)
{
    std::shared_ptr<WorkerCore> core;
    {
        std::unique_ptr<std::shared_ptr<WorkerCore>> hold(static_cast<std::shared_ptr<WorkerCore> *>(arg));
        core = std::move(*hold);
    }
    core->run();
    finish_worker(*core);
    std::shared_ptr<GroupState> group = core->group;
    core.reset();
    leave(group);
    return nullptr;
}

} // namespace

WorkerCore::~WorkerCore() = default;

int start_worker(const std::shared_ptr<WorkerCore> &core)
{
    if (core->group) {
        std::lock_guard lk(core->group->mu);
        ++core->group->running;
    }
    auto arg = std::make_unique<std::shared_ptr<WorkerCore>>(core);
    int err = zorv_thread_start(nullptr, nullptr, worker_main, arg.get(), 0);
    if (err != 0) {
        leave(core->group);
        return err;
    }
    arg.release(); // worker_main owns it now
    return 0;
}

bool wait_worker(WorkerCore &core, uint64_t clock_ns)
{
    StopState &s = *core.stop.s_;
    std::unique_lock lk(s.mu);
    return clock_wait_for(lk, s.cv, clock_ns, [&s] { return s.finished; });
}

void finish_worker(WorkerCore &core)
{
    StopState &s = *core.stop.s_;
    {
        std::lock_guard lk(s.mu);
        s.finished = true;
    }
    s.cv.notify_all();
}

} // namespace swd::detail

namespace swd
{

WorkerGroup::WorkerGroup() : s_(std::make_shared<detail::GroupState>()) {}

uint32_t WorkerGroup::running() const
{
    std::lock_guard lk(s_->mu);
    return s_->running;
}

bool WorkerGroup::wait_idle(uint64_t clock_ns) const
{
    std::unique_lock lk(s_->mu);
    return clock_wait_for(lk, s_->cv, clock_ns, [this] { return s_->running == 0; });
}

} // namespace swd
