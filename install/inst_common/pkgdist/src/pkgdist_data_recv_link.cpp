// The links a receiver makes: a link the lead sends is made beneath the
// location only when its target stays inside the location.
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
// inside the location: relative, and no ".." climbs above the location.
bool target_is_confined(const std::string &name, const std::string &target)
{
    if (target.empty() || target[0] == '/' || target.find('\0') != std::string::npos)
        return false;
    long depth = static_cast<long>(std::count(name.begin(), name.end(), '/'));
    size_t start = 0;
    while (start <= target.size()) {
        size_t end = target.find('/', start);
        if (end == std::string::npos)
            end = target.size();
        std::string_view comp(target.data() + start, end - start);
        if (comp == "..") {
            if (--depth < 0)
                return false;
        } else if (!comp.empty() && comp != ".") {
            ++depth;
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
