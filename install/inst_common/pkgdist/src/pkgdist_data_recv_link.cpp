// The links a receiver makes: a link the lead sends is made beneath the
// location only when its target stays inside the location, whatever other
// links the location holds.
#define PDRX_TP_BASE PDRX_TP_DATA_RECV_LINK
#include "pkgdist_data_recv.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace pkgdist::rx
{

namespace
{

constexpr uint32_t kSymlinkMax = 255;

// Whether a link named `name` (inside its location) with this target points
// inside the location whatever the location's other links point to:
// relative, its ".." components all at its start (from the link's own
// directory, which holds no link: place_of follows none) and no more of them
// than the directories above the link. A ".." after a name climbs from
// wherever that name leads, and the name may be a link, made before this one
// or after it, that leads elsewhere: "p/q -> .." and then
// "s -> p/q/../victim" point beside the location though each climbs no
// higher than the location on its own. With every link so made, every name
// of the location resolves inside it.
bool target_is_confined(const std::string &name, const std::string &target)
{
    if (target.empty() || target[0] == '/' || target.find('\0') != std::string::npos)
        return false;
    long room = static_cast<long>(std::count(name.begin(), name.end(), '/'));
    bool named = false;
    size_t start = 0;
    while (start <= target.size()) {
        size_t end = target.find('/', start);
        if (end == std::string::npos)
            end = target.size();
        std::string_view comp(target.data() + start, end - start);
        if (comp == "..") {
            if (named || --room < 0)
                return false;
        } else if (!comp.empty() && comp != ".") {
            named = true;
        }
        start = end + 1;
    }
    return true;
}
} // namespace

uint64_t pkgdist_data_file_symlink(RecvRec &r, uint32_t len, const uint8_t *data)
{
    const uint64_t t0 = stamp_if(drs_times_on());
    const std::string target(reinterpret_cast<const char *>(data), std::min(len, kSymlinkMax));
    Place p;
    if (int e = place_of(r.loc, r.name, true, p); e != 0)
        return fail_file("pkgdist_data_file_symlink", "symlink", p.path, e);
    // The lead's link points inside the location only: an absolute target
    // or one that climbs out would lead a later reader of the link astray.
    if (!target_is_confined(r.name, target))
        return fail_file("pkgdist_data_file_symlink", "symlink", p.path, EINVAL);
    if (::unlinkat(p.dir.get(), p.base.c_str(), 0) != 0 && errno != ENOENT)
        return fail_file("pkgdist_data_file_symlink", "symlink", p.path, errno);
    if (::symlinkat(target.c_str(), p.dir.get(), p.base.c_str()) != 0)
        return fail_file("pkgdist_data_file_symlink", "symlink", p.path, errno);
    if (r.mtime != 0) {
        timespec ts[2] = {{static_cast<time_t>(r.mtime), 0}, {static_cast<time_t>(r.mtime), 0}};
        if (::utimensat(p.dir.get(), p.base.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
            PDRX_ERR("ERR:%s: data file recv futime %s failed, rc=%d(%s)\n", "pkgdist_data_file_symlink",
                     p.path.c_str(), errno, strerror(errno));
    }
    since(DrsTime::symlink, t0);
    return 0;
}

} // namespace pkgdist::rx

PDRX_TP_END(PDRX_TP_DATA_RECV_RX);
