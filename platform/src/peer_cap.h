// How many connections one local user may hold at a listening service (the
// system database's data managers, message channels). A user who opens
// connections and never uses them would otherwise fill the service's
// descriptors and stop it answering everyone else. Root and the service's
// own user are not counted: they can stop the service in other ways anyway.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <unistd.h>

namespace swd
{

class PeerCap
{
    struct Counts {
        std::mutex mu;
        std::map<uid_t, unsigned> held;
    };

  public:
    static constexpr unsigned k_per_user = 64;

    // A connection's place; giving it up (release or destruction) frees it
    // for its user. It may outlive the PeerCap that gave it.
    class Place
    {
      public:
        Place() = default;
        Place(Place &&o) noexcept : counts_(std::move(o.counts_)), uid_(o.uid_) {}
        Place &operator=(Place &&o) noexcept;
        ~Place() { release(); }
        void release();

      private:
        friend class PeerCap;
        std::shared_ptr<Counts> counts_;
        uid_t uid_ = 0;
    };

    // Takes a place for a connection of `uid` into `out`; false when that
    // user holds all of its places already.
    bool admit(uid_t uid, Place &out);

  private:
    std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
    uid_t own_ = geteuid();
};

} // namespace swd
