// Shared by the behaviours of the request kinds (sim_kinds*.cpp): the fixed
// paths, name and list helpers, the common reply openings and a behaviour's
// access to the plane.
#pragma once

#include "sim_plane.hpp"
#include "tstamp.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tolvsim
{

namespace kinds
{

inline constexpr const char *k_staging = "/install/tmp_staging/";
inline constexpr const char *k_cache = "/install/instmgr_cache/";

inline std::vector<std::string> list(char **v, uint32_t n)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; v && i < n; ++i)
        out.emplace_back(v[i] ? v[i] : "");
    return out;
}

inline std::string strip_rpm(const std::string &f)
{
    return f.size() > 4 && f.compare(f.size() - 4, 4, ".rpm") == 0 ? f.substr(0, f.size() - 4) : f;
}

// A name without its architecture suffix ("pkg-1.0-r1.x86_64" -> "pkg-1.0-r1").
inline std::string strip_arch(const std::string &n)
{
    for (const char *arch : {".x86_64", ".noarch", ".i686", ".aarch64"}) {
        size_t l = strlen(arch);
        if (n.size() > l && n.compare(n.size() - l, l, arch) == 0)
            return n.substr(0, n.size() - l);
    }
    return n;
}

inline std::string repo_path(uint32_t plane)
{
    return std::string("/install_repo/gl/") + plane_dir(plane) + "/";
}

template <class R> void ok_err(R &r)
{
    r.err_no = 0;
    WIREC_SET(&r, 1);
}

template <class R> void refuse(Call &c, R &r, uint64_t code, const std::string &msg)
{
    r.err_no = decltype(r.err_no)(code);
    WIREC_SET(&r, 1);
    if (!msg.empty()) {
        r.errmsg = c.arena.str(msg);
        WIREC_SET(&r, 2);
    }
}

} // namespace kinds

// One request's behaviour: the plane and the call.
struct KindsBase {
    Plane &p;
    Call &c;
    State &st() { return p.st_; }
    SdrState &sdr() { return p.st_.sdrs[c.sdr->name]; }
    bool busy() const { return p.st_.admin_busy_until > tstamp_get_stamp_fast(); }
};

// The behaviours of the add, extract, service-pack download and package-file
// kinds (sim_kinds_files.cpp) and of the commands (sim_kinds_exec.cpp).
void behave_files(Plane &p, Call &c);
void behave_exec(Plane &p, Call &c);

} // namespace tolvsim
