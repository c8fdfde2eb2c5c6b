// The plane's worker pool.
#include "sim_pool.hpp"

namespace tolvsim
{

// A size of 0 is raised to 1, as pump() could otherwise start nothing and no batch would end.
FilePool::FilePool(reactor_t *loop, unsigned size) : loop_(loop), size_(size == 0 ? 1 : size) {}

void FilePool::run(std::vector<Job> jobs, std::function<void()> done)
{
    auto batch = std::make_shared<Batch>();
    batch->left = jobs.size();
    batch->done = std::move(done);
    batch->generation = generation_;
    for (auto &j : jobs)
        waiting_.push_back({std::make_shared<Job>(std::move(j)), batch});
    // With no job to count down, the batch is reported by a posted call, so `done` does not run
    // inside run() itself.
    if (jobs.empty())
        later([this, batch] { finish_one(batch, true); });
    pump();
}

void FilePool::stop_all()
{
    // Fallback jobs already posted to the loop are in neither container; the new generation makes
    // them return unrun.
    ++generation_;
    waiting_.clear();
    running_.clear(); // each Worker stops: nothing of it reaches the loop
}

void FilePool::later(std::function<void()> fn)
{
    // The weak pointer expires with the pool, so a call still queued then does nothing.
    swd::post(loop_, [alive = std::weak_ptr<char>(alive_), fn = std::move(fn)] {
        if (alive.lock())
            fn();
    });
}

void FilePool::finish_one(const std::shared_ptr<Batch> &batch, bool empty)
{
    if (batch->generation != generation_)
        return;
    // Three jobs take `left` through 2 and 1 to 0, and the third calls `done`; testing `empty`
    // first keeps a zero count from wrapping.
    if (empty || --batch->left == 0)
        batch->done();
}

void FilePool::pump()
{
    while (running_.size() < size_ && !waiting_.empty()) {
        Waiting w = std::move(waiting_.front());
        waiting_.pop_front();
        // Ids are not reused, so a late erase cannot hit a newer worker.
        uint64_t id = next_id_++;
        auto batch = w.batch;
        auto job = w.job;
        int err = running_[id].start(
            loop_,
            [job](const swd::StopToken &) {
                (*job)();
                return 0;
            },
            [this, id, batch](int) {
                // Not inside the worker's own report: release it later.
                later([this, id] {
                    running_.erase(id);
                    pump();
                });
                finish_one(batch, false);
            });
        if (err != 0) {
            // No thread to be had: the job runs on the loop, later, in turn.
            running_.erase(id);
            later([this, job, batch] {
                if (batch->generation != generation_)
                    return;
                (*job)();
                finish_one(batch, false);
            });
        }
    }
}

} // namespace tolvsim
