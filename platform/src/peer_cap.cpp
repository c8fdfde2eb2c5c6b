// Connections per local user at a listening service (peer_cap.h).
#include "peer_cap.h"

namespace swd
{

PeerCap::Place &PeerCap::Place::operator=(Place &&o) noexcept
{
    if (this != &o) {
        release();
        counts_ = std::move(o.counts_);
        uid_ = o.uid_;
    }
    return *this;
}

void PeerCap::Place::release()
{
    if (!counts_)
        return;
    {
        std::lock_guard lk(counts_->mu);
        auto it = counts_->held.find(uid_);
        if (it != counts_->held.end() && --it->second == 0)
            counts_->held.erase(it);
    }
    // Done after the guard's scope has ended, since this may drop the last reference and destroy
    // the mutex with it.
    counts_.reset();
}

bool PeerCap::admit(uid_t uid, Place &out)
{
    // Comes before the lock below, because release() may need the same mutex, which is not
    // recursive. Root and the own user then leave with an empty place.
    out.release();
    if (uid == 0 || uid == own_)
        return true;
    std::lock_guard lk(counts_->mu);
    unsigned &n = counts_->held[uid];
    if (n >= k_per_user)
        return false;
    ++n;
    out.counts_ = counts_;
    out.uid_ = uid;
    return true;
}

} // namespace swd
