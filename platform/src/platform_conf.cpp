// Platform identity: readers over the cached router configuration.
#include "platform.h"

#include "router_cache.h"

#include <cstdlib>
#include <cstring>

using namespace swd::router_cache;
using Node = swd::RouterConf::Node;

extern "C" const char *platform_card_type_name(uint32_t t)
{
    // The position in the array is the card type's number, so 1 gives "drp" and 5 is out of range
    // and gives nullptr. The names are literals and must not be freed.
    static const char *const names[] = {"rp", "drp", "lc", "sc", "sp"};
    return t < std::size(names) ? names[t] : nullptr;
}

extern "C" uint64_t platform_init(void)
{
    uint64_t rc = 0;
    // Only the status written to rc matters here; the result of current() is dropped.
    current(&rc);
    return rc;
}

extern "C" void platform_reload(void)
{
    drop();
}

extern "C" uint64_t platform_get_my_nodeid(uint32_t *nodeid)
{
    return lookup(nodeid, [](const Router &r, uint32_t &o) -> uint64_t {
        o = r.me().id();
        return 0;
    });
}

extern "C" uint64_t platform_get_my_cardtype(uint32_t *card_type)
{
    return lookup(card_type, [](const Router &r, uint32_t &o) -> uint64_t {
        o = r.me().card_type;
        return 0;
    });
}

extern "C" bool platform_is_centralized(void)
{
    // Passes true to value_or, where the other yes-or-no readers here pass false.
    return value_or(true, [](const Router &r) { return r.conf.centralized; });
}

extern "C" bool platform_am_i_rp_plus_datapath(void)
{
    return value_or(false, [](const Router &r) { return r.conf.rp_plus_datapath; });
}

extern "C" int check_if_warm_supported_in_cli(void)
{
    // C callers get an int, so the bool is turned into exactly 1 or 0.
    return value_or(false, [](const Router &r) { return r.conf.warm_activate; }) ? 1 : 0;
}

extern "C" int platform_get_type(void)
{
    return value_or(0, [](const Router &r) { return r.conf.platform_type; });
}

extern "C" const char *platform_get_name(void)
{
    // Passes nullptr where the other text readers pass an empty string, so a caller must be ready
    // for a null name. The template argument is spelled out because nullptr alone would not give
    // the type const char *.
    return value_or<const char *>(nullptr, [](const Router &r) { return keep_text(r.conf.platform); });
}

extern "C" bool platform_is_sim_platform(void)
{
    return value_or(false, [](const Router &r) { return r.conf.simulation; });
}

extern "C" uint32_t platform_get_router_number(void)
{
    return value_or(0u, [](const Router &r) { return r.conf.number; });
}

extern "C" uint64_t platform_get_mcast_ip(uint32_t group_id, uint32_t *addr)
{
    return lookup(addr, [&](const Router &r, uint32_t &o) -> uint64_t {
        auto a = r.conf.mcast(group_id);
        // A group without an address ends in an EINVAL code, and o is not written.
        if (!a)
            return swd::rc_errno(RC_FAC_PLATFORM, EINVAL);
        o = *a;
        return 0;
    });
}

// Hands out a copy that the caller owns and gives back through platform_free_string_array with the
// same count. The strings are duplicated, so they do not depend on the configuration staying
// loaded.
extern "C" uint64_t platform_get_supported_architectures(const char *key, char ***archs, uint32_t *count)
{
    // lookup receives only archs, so the other two pointers have to be checked here.
    if (!key || !count)
        return RC_PLATFORM_NULL_ARG;
    return lookup(archs, [&](const Router &r, char **&o) -> uint64_t {
        const std::vector<std::string> *words = r.conf.find_archs(key);
        if (!words)
            return swd::rc_errno(RC_FAC_PLATFORM, ENOENT);
        // The extra zeroed slot ends the array with a null pointer. It also means that an empty
        // list still yields an array to free, with a count of 0.
        auto **arr = static_cast<char **>(calloc(words->size() + 1, sizeof(char *)));
        if (!arr)
            return RC_PLATFORM_NOMEM;
        for (size_t i = 0; i < words->size(); ++i) {
            arr[i] = strdup((*words)[i].c_str());
            if (!arr[i]) {
                // Exactly i strings exist at this point: when the copy for index 2 fails, those at
                // 0 and 1 are freed along with the array.
                platform_free_string_array(arr, static_cast<uint32_t>(i));
                return RC_PLATFORM_NOMEM;
            }
        }
        // Both results are set only after the last copy has succeeded, so a failure above leaves
        // them untouched by this reader.
        o = arr;
        *count = static_cast<uint32_t>(words->size());
        return 0;
    });
}

extern "C" void platform_free_string_array(char **arr, uint32_t count)
{
    if (!arr)
        return;
    // Goes by count and not by the closing null pointer, so count must not exceed the number of
    // slots in the array.
    for (uint32_t i = 0; i < count; ++i)
        free(arr[i]);
    free(arr);
}

// The argument is unnamed and ignored, so the command does not depend on it.
extern "C" const char *platform_get_vrf_exec_cmd(int)
{
    return value_or<const char *>("", [](const Router &r) { return keep_text(r.conf.vrf_exec_cmd); });
}

extern "C" uint64_t platform_get_pkgdist_batch_size(uint32_t *batch_size)
{
    return lookup(batch_size, [](const Router &r, uint32_t &o) -> uint64_t {
        o = r.conf.pkgdist_batch_size;
        return 0;
    });
}

extern "C" const char *platform_get_admin_endpoint(void)
{
    return value_or<const char *>("", [](const Router &r) { return keep_text(r.conf.admin_endpoint); });
}

extern "C" uint32_t platform_node_count(void)
{
    return value_or(0u, [](const Router &r) { return static_cast<uint32_t>(r.conf.nodes.size()); });
}

extern "C" uint64_t platform_node_at(uint32_t index, uint32_t *nodeid)
{
    return lookup(nodeid, [&](const Router &r, uint32_t &o) -> uint64_t {
        // Valid indexes run from 0 to platform_node_count() - 1: with 3 nodes, 2 is the last one
        // and 3 gives the ERANGE code.
        if (index >= r.conf.nodes.size())
            return swd::rc_errno(RC_FAC_PLATFORM, ERANGE);
        o = r.conf.nodes[index].id();
        return 0;
    });
}

extern "C" uint64_t platform_node_card_type(uint32_t nodeid, uint32_t *card_type)
{
    return node_lookup(nodeid, card_type, [](const Router &, const Node &n) { return n.card_type; });
}

extern "C" uint64_t platform_node_card_class(uint32_t nodeid, uint32_t *card_class)
{
    return node_lookup(nodeid, card_class, [](const Router &, const Node &n) { return n.card_class; });
}

extern "C" bool platform_node_runs_daemon(uint32_t nodeid)
{
    return value_or(false, [&](const Router &r) {
        const Node *n = r.conf.find_node(nodeid);
        // An unknown node answers false, just like a known node without the daemon flag.
        return n && n->daemon;
    });
}

extern "C" const char *platform_node_instances(uint32_t nodeid)
{
    return value_or<const char *>("", [&](const Router &r) {
        const Node *n = r.conf.find_node(nodeid);
        // An unknown node gives an empty string, so the caller cannot tell it from a node whose
        // instances text is empty.
        return n ? keep_text(n->instances) : "";
    });
}
