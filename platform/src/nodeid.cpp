// Node ids: packing, names and internal addresses of the nodes of the router.
#include "platform.h"

#include "router_cache.h"

#include <cstdio>
#include <cstring>

using namespace swd::router_cache;
using Node = swd::RouterConf::Node;

// Rack is the highest byte, so 1, 2, 3, 4 gives 0x01020304. Each field keeps only its low 8 bits:
// a slot of 256 becomes 0, which is why callers with unchecked input test the range first.
extern "C" uint32_t nodeid_make(uint32_t rack, uint32_t slot, uint32_t instance, uint32_t vm_instance)
{
    return (rack & 0xff) << 24 | (slot & 0xff) << 16 | (instance & 0xff) << 8 | (vm_instance & 0xff);
}

extern "C" uint64_t nodeid_extract_fields(uint32_t nodeid, uint32_t *rack, uint32_t *slot, uint32_t *instance)
{
    if (!rack || !slot || !instance)
        return RC_PLATFORM_NULL_ARG;
    *rack = nodeid >> 24;
    *slot = (nodeid >> 16) & 0xff;
    *instance = (nodeid >> 8) & 0xff;
    return 0;
}

extern "C" uint64_t nodeid_extract_vm_inst_fields(uint32_t nodeid, uint32_t *vm_instance)
{
    if (!vm_instance)
        return RC_PLATFORM_NULL_ARG;
    *vm_instance = nodeid & 0xff;
    return 0;
}

extern "C" uint64_t nodeid_to_str_external(uint32_t nodeid, char *buf, size_t len)
{
    if (!buf || len == 0)
        return RC_PLATFORM_NULL_ARG;
    std::string s = value_or(std::string(), [&](const Router &r) {
        const Node *n = r.conf.find_node(nodeid);
        return n ? n->name : std::string();
    });
    // A node that is not configured, or has an empty name, is written as its four numbers:
    // 0x01020304 gives "1/2/3/4", a form nodeid_from_str_external reads back.
    if (s.empty())
        s = std::to_string(nodeid >> 24) + "/" + std::to_string((nodeid >> 16) & 0xff) + "/" +
            std::to_string((nodeid >> 8) & 0xff) + "/" + std::to_string(nodeid & 0xff);
    // The extra byte is the terminating NUL. A name that does not fit is never cut short: the
    // caller gets an empty string and ENOSPC.
    if (s.size() + 1 > len) {
        buf[0] = '\0';
        return swd::rc_errno(RC_FAC_PLATFORM, ENOSPC);
    }
    std::memcpy(buf, s.c_str(), s.size() + 1);
    return 0;
}

extern "C" uint64_t nodeid_from_str_external(const char *name, uint32_t *nodeid)
{
    if (!name)
        return RC_PLATFORM_NULL_ARG;
    return lookup(nodeid, [&](const Router &r, uint32_t &o) -> uint64_t {
        // A configured name wins over the numeric form, so a node may even be named like one.
        if (const Node *n = r.conf.find_node(std::string_view(name))) {
            o = n->id();
            return 0;
        }
        unsigned rack, slot, inst, vm;
        char tail;
        // The final %c catches trailing text: "1/2/3/4" converts four items, but "1/2/3/4x"
        // converts five and is refused. The range tests matter because nodeid_make would silently
        // mask larger numbers.
        if (std::sscanf(name, "%u/%u/%u/%u%c", &rack, &slot, &inst, &vm, &tail) == 4 && rack < 256 && slot < 256 &&
            inst < 256 && vm < 256) {
            o = nodeid_make(rack, slot, inst, vm);
            return 0;
        }
        return swd::rc_errno(RC_FAC_PLATFORM, ENOENT);
    });
}

extern "C" uint64_t nodeid_to_InternalEtherIPAddr(uint32_t nodeid, uint32_t *ip)
{
    return node_lookup(nodeid, ip, [](const Router &r, const Node &n) { return n.address_in(r.conf.number); });
}

extern "C" uint64_t nodeid_from_InternalEtherIPAddr(uint32_t ip, uint32_t *nodeid)
{
    return lookup(nodeid, [&](const Router &r, uint32_t &o) -> uint64_t {
        // The first node in configuration order with this address is returned.
        for (const auto &n : r.conf.nodes) {
            if (n.address_in(r.conf.number) == ip) {
                o = n.id();
                return 0;
            }
        }
        return swd::rc_errno(RC_FAC_PLATFORM, ENOENT);
    });
}
