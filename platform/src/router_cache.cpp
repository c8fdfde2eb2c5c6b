// Reads the router configuration of the current environment once per change
// of the variables that select it.
#include "router_cache.h"

#include "swd/env.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace swd::router_cache
{

namespace
{

std::string env(const char *name)
{
    return swd::env(name).value_or("");
}

// Says on stderr why the file is no router configuration, once for each
// file and fault (a failed reading is tried again at the next query).
void report(const std::string &path, const ConfError &e)
{
    static std::string last;
    std::string text = "router configuration " + path + ", line " + std::to_string(e.line) + ": " + e.reason;
    if (text != last)
        std::fprintf(stderr, "%s\n", text.c_str());
    last = text;
}

// An unreadable file named explicitly is an error.
uint64_t load(Router &r, const std::string &path, const std::string &node)
{
    if (!path.empty()) {
        std::ifstream in(path);
        if (!in)
            return swd::rc_errno(RC_FAC_PLATFORM, ENOENT);
        std::ostringstream text;
        text << in.rdbuf();
        ConfError e;
        auto conf = RouterConf::parse(text.str(), &e);
        if (!conf) {
            report(path, e);
            return swd::rc_errno(RC_FAC_PLATFORM, e.err);
        }
        r.conf = std::move(*conf);
    }
    r.conf.nodes = r.conf.nodes_or_default();
    auto self = r.conf.self_index(node);
    if (!self)
        return swd::rc_errno(RC_FAC_PLATFORM, ENOENT);
    r.self = *self;
    return 0;
}

std::mutex g_lock;
std::shared_ptr<const Router> g_router;
uint64_t g_rc = 0;
std::string g_key; // the environment the cache was read with

} // namespace

std::shared_ptr<const Router> current(uint64_t *rc)
{
    std::string path = env("SWDEPLOY_ROUTER_CONF"), node = env("SWDEPLOY_NODE");
    std::string key = path + '\n' + node;
    std::lock_guard lk(g_lock);
    if (!g_router || key != g_key) {
        auto r = std::make_shared<Router>();
        g_rc = load(*r, path, node);
        g_router = g_rc == 0 ? std::move(r) : nullptr;
        g_key = key;
    }
    if (rc)
        *rc = g_rc;
    return g_router;
}

void drop()
{
    std::lock_guard lk(g_lock);
    g_router.reset();
}

const char *keep_text(const std::string &s)
{
    static std::mutex m;
    static std::map<std::string, std::unique_ptr<std::string>> texts;
    std::lock_guard lk(m);
    auto &slot = texts[s];
    if (!slot)
        slot = std::make_unique<std::string>(s);
    return slot->c_str();
}

} // namespace swd::router_cache
