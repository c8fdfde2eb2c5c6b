// The router of the current environment, read once and shared by the
// platform's identity functions (platform_* and nodeid_*), with the one lookup
// helper every C accessor goes through.
#pragma once

#include "swd/rc.hpp"
#include "swd/router_conf.hpp"

#include <cerrno>
#include <memory>
#include <string>

namespace swd::router_cache
{

struct Router {
    RouterConf conf; // nodes: those of the file, else the default node
    size_t self = 0;

    const RouterConf::Node &me() const { return conf.nodes[self]; }
};

// The router named by $SWDEPLOY_ROUTER_CONF with the own node named by
// $SWDEPLOY_NODE, read again only when those variables change or after
// drop(). nullptr, with *rc set, when it cannot be read (tried again at the
// next call).
std::shared_ptr<const Router> current(uint64_t *rc = nullptr);
void drop();

// A copy of the text that lives as long as the process, for C callers.
const char *keep_text(const std::string &s);

// The one lookup: checks `out`, reads the router and lets `fill(router, *out)`
// answer (0 or an error code).
template <typename T, typename Fill> uint64_t lookup(T *out, Fill &&fill)
{
    if (!out)
        return RC_PLATFORM_NULL_ARG;
    uint64_t rc = 0;
    auto r = current(&rc);
    return r ? fill(*r, *out) : rc;
}

// lookup() of a value of the node with this id; ENOENT for an unknown node.
template <typename T, typename Get> uint64_t node_lookup(uint32_t nodeid, T *out, Get &&get)
{
    return lookup(out, [&](const Router &r, T &o) -> uint64_t {
        const RouterConf::Node *n = r.conf.find_node(nodeid);
        if (!n)
            return swd::rc_errno(RC_FAC_PLATFORM, ENOENT);
        o = get(r, *n);
        return 0;
    });
}

// A value of the router, or `fallback` when the router cannot be read.
template <typename T, typename Get> T value_or(T fallback, Get &&get)
{
    auto r = current();
    return r ? get(*r) : fallback;
}

} // namespace swd::router_cache
