// What the in-process peers (process manager, inventory manager, ISSU
// director) share: a handle lives on one loop; its callbacks and its reactions
// to control-file lines run there as run-later items, and none of them runs
// once the handle is destroyed (destroy it on the loop's thread, or while the
// loop does not run).
#ifndef SWD_PLATFORM_SIM_PEER_H
#define SWD_PLATFORM_SIM_PEER_H
#include "reactor.h"
#include "sim_control.h"
#include "swd/loop.hpp"

#include <functional>
#include <memory>

namespace swd::sim
{
class PeerLink
{
  public:
    explicit PeerLink(reactor_t *loop) : loop_(loop), alive_(std::make_shared<bool>(true)) {}
    ~PeerLink()
    {
        if (sub_)
            unsubscribe(sub_);
        *alive_ = false;
    }
    PeerLink(const PeerLink &) = delete;
    PeerLink &operator=(const PeerLink &) = delete;

    // Runs fn on the loop later, unless the handle is gone by then.
    void later(std::function<void()> fn) const
    {
        swd::post(loop_, [alive = alive_, fn = std::move(fn)] {
            if (*alive)
                fn();
        });
    }
    // fn(line), on the loop, for every control line appended from now on.
    void follow(std::function<void(const Line &)> fn)
    {
        if (sub_)
            return;
        sub_ = subscribe(loop_, [alive = alive_, fn = std::move(fn)](const Line &l) {
            if (*alive)
                fn(l);
        });
    }

  private:
    reactor_t *loop_;
    std::shared_ptr<bool> alive_;
    uint64_t sub_ = 0;
};
} // namespace swd::sim
#endif
