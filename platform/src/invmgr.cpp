// Inventory manager stand-in (invmgr.h).
#include "invmgr.h"

#include "platform.h"
#include "rcode.h"
#include "router_cache.h"
#include "sim_peer.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

// link brings both the control lines and the deferred replies to the handle. connected gates the
// requests, and registered gates the node updates sent unasked. Callbacks left null are skipped.
struct invmgr_handle {
    explicit invmgr_handle(reactor_t *loop) : link(loop) {}
    swd::sim::PeerLink link;
    invmgr_connect_cb_t on_connect = nullptr;
    invmgr_disconnect_cb_t on_disconnect = nullptr;
    invmgr_error_cb_t on_error = nullptr;
    invmgr_sdr_info_cb_t on_sdr_info = nullptr;
    invmgr_node_inv_cb_t on_node_inv = nullptr;
    invmgr_registered_cb_t on_registered = nullptr;
    invmgr_node_inv_data_cb_t on_node_inv_data = nullptr;
    bool connected = false;
    bool registered = false;
};

namespace
{
constexpr uint64_t bad_arg = RC_PLATFORM_NULL_ARG;
const uint64_t not_connected = RC_MAKE_ERRNO(RC_FAC_PLATFORM, ENOTCONN);

// Whether the latest "invmgr up|down" line says down.
bool service_down(const std::vector<swd::sim::Line> &lines)
{
    // Searched from the newest line back, so the first match decides. Without such a line the
    // service counts as up.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (it->verb == "invmgr" && (it->node == "down" || it->node == "up"))
            return it->node == "down";
    return false;
}

// Returns false when the node's card type or class is not available; r is then only partly filled
// and must not be used.
bool fill_record(uint32_t id, uint32_t state, invmgr_node_rec_t &r)
{
    r = {};
    r.node_id = id;
    r.state = state;
    if (platform_node_card_type(id, &r.card_type) != 0 || platform_node_card_class(id, &r.card_class) != 0)
        return false;
    nodeid_to_InternalEtherIPAddr(id, &r.address);
    return true;
}

// Every configured node with the state the "node <name> down|up" lines so far
// leave it in.
std::vector<invmgr_node_rec_t> inventory()
{
    // Read once, so the states of all nodes come from the same set of lines.
    auto lines = swd::sim::lines();
    std::vector<invmgr_node_rec_t> out;
    for (uint32_t i = 0; i < platform_node_count(); ++i) {
        uint32_t id = 0;
        char name[64];
        // A node whose id or external name cannot be obtained is left out rather than ending the
        // listing.
        if (platform_node_at(i, &id) != 0 || nodeid_to_str_external(id, name, sizeof name) != 0)
            continue;
        // Nodes start as up and later lines override earlier ones: "down" followed by "up" leaves
        // INVMGR_NODE_UP.
        uint32_t state = INVMGR_NODE_UP;
        for (const auto &l : lines)
            if (l.verb == "node" && l.node == name && !l.args.empty() && (l.args[0] == "down" || l.args[0] == "up"))
                state = l.args[0] == "down" ? INVMGR_NODE_DOWN : INVMGR_NODE_UP;
        invmgr_node_rec_t r;
        if (fill_record(id, state, r))
            out.push_back(r);
    }
    return out;
}

// Used for the full list after registration as well as for a single changed node. The vector is
// this function's own, so the records are valid only during the callback.
void send_inventory(invmgr_handle *h, std::vector<invmgr_node_rec_t> nodes)
{
    if (!h->on_node_inv_data)
        return;
    invmgr_node_inv_t data{0, nodes.data(), static_cast<uint32_t>(nodes.size())};
    h->on_node_inv_data(h, &data, 0, 0);
}

// Handles one new control line. "invmgr down" ends the connection and the registration; "invmgr
// up" does nothing here, so the client has to connect and register again. Node changes are passed
// on only while registered.
void on_line(invmgr_handle *h, const swd::sim::Line &l)
{
    if (l.verb == "invmgr" && l.node == "down" && h->connected) {
        // Cleared before the callback, so requests made from inside it are already refused as not
        // connected.
        h->connected = h->registered = false;
        if (h->on_disconnect)
            h->on_disconnect(h);
    } else if (l.verb == "node" && h->registered && !l.args.empty() && (l.args[0] == "down" || l.args[0] == "up")) {
        uint32_t id = 0;
        invmgr_node_rec_t r;
        // A name that maps to no node, or a node without card data, sends nothing.
        if (nodeid_from_str_external(l.node.c_str(), &id) == 0 &&
            fill_record(id, l.args[0] == "down" ? INVMGR_NODE_DOWN : INVMGR_NODE_UP, r))
            send_inventory(h, {r});
    }
}
} // namespace

// The handle follows the control lines from creation, even before it is connected; on_line ignores
// them until its flags allow more. The caller owns it until invmgr_handle_destroy.
extern "C" uint64_t invmgr_handle_create(invmgr_handle_t *out, reactor_t *loop, uint32_t)
{
    if (!out || !loop)
        return bad_arg;
    if (uint64_t rc = swd::sim::take_failure(__func__))
        return rc;
    auto *h = new invmgr_handle(loop);
    h->link.follow([h](const swd::sim::Line &l) { on_line(h, l); });
    *out = h;
    return 0;
}

extern "C" void invmgr_handle_destroy(invmgr_handle_t h)
{
    delete h;
}

// INVMGR_SETTER(connect, invmgr_connect_cb_t, on_connect) defines invmgr_set_connect_callback,
// which stores the pointer in on_connect. A null handle is ignored, and a null callback switches
// that notice off.
#define INVMGR_SETTER(name, type, member)                                                                              \
    extern "C" void invmgr_set_##name##_callback(invmgr_handle_t h, type cb)                                           \
    {                                                                                                                  \
        if (h)                                                                                                         \
            h->member = cb;                                                                                            \
    }
INVMGR_SETTER(connect, invmgr_connect_cb_t, on_connect)
INVMGR_SETTER(disconnect, invmgr_disconnect_cb_t, on_disconnect)
INVMGR_SETTER(error, invmgr_error_cb_t, on_error)
INVMGR_SETTER(sdr_info, invmgr_sdr_info_cb_t, on_sdr_info)
INVMGR_SETTER(node_inv, invmgr_node_inv_cb_t, on_node_inv)
INVMGR_SETTER(node_inv_registered, invmgr_registered_cb_t, on_registered)
INVMGR_SETTER(node_inv_data, invmgr_node_inv_data_cb_t, on_node_inv_data)
#undef INVMGR_SETTER

extern "C" uint64_t invmgr_connect(invmgr_handle_t h, uint32_t)
{
    if (!h)
        return bad_arg;
    if (uint64_t rc = swd::sim::take_failure(__func__))
        return rc;
    // The return value 0 only means the attempt is queued. Its outcome reaches on_connect as 0 or
    // ECONNREFUSED.
    h->link.later([h] {
        // Decided on the loop, in order with the lines the handle follows.
        bool down = service_down(swd::sim::lines());
        // Set before the callback, so the client can make its first requests from inside it.
        h->connected = !down;
        if (h->on_connect)
            h->on_connect(h, down ? ECONNREFUSED : 0);
    });
    return 0;
}

extern "C" uint64_t invmgr_sdr_info_get(invmgr_handle_t h, uint32_t *, uint32_t)
{
    if (!h)
        return bad_arg;
    if (!h->connected)
        return not_connected;
    if (uint64_t rc = swd::sim::take_failure(__func__))
        return rc;
    // Defaults for when there is no current router configuration or it lacks these keys.
    uint32_t id = 1;
    std::string name = "default-sdr";
    if (auto r = swd::router_cache::current()) {
        // Base 0 accepts prefixes: "16" and "0x10" both give 16, while "010" is octal and gives 8.
        // Text that is not a number gives 0.
        if (const std::string *v = r->conf.router_other.find("sdr_id"))
            id = static_cast<uint32_t>(std::strtoul(v->c_str(), nullptr, 0));
        if (const std::string *v = r->conf.router_other.find("sdr_name"))
            name = *v;
    }
    // id and name are copied into the task because the reply is sent after this function has
    // returned. The lambda is mutable because the reply needs a writable pointer to the name,
    // which lasts only for the callback.
    h->link.later([h, id, name]() mutable {
        invmgr_sdr_info_t info{INVMGR_SDR_NAME_PRESENT, id, name.data()};
        if (h->on_sdr_info)
            h->on_sdr_info(h, &info, INVMGR_REPLY_FLAG_VALID, 0);
    });
    return 0;
}

// The request is only checked for null; its contents do not narrow what is sent.
extern "C" uint64_t invmgr_node_inv_register(invmgr_handle_t h, const invmgr_node_inv_reg_req_t *req, uint32_t)
{
    if (!h || !req)
        return bad_arg;
    if (!h->connected)
        return not_connected;
    if (uint64_t rc = swd::sim::take_failure(__func__))
        return rc;
    // The order matters to the client: first the registration reply, then the full inventory, and
    // after that single records as nodes change.
    h->link.later([h] {
        h->registered = true;
        invmgr_reg_reply_t reply{1};
        if (h->on_registered)
            h->on_registered(h, &reply, INVMGR_REPLY_FLAG_VALID, 0);
        send_inventory(h, inventory());
    });
    return 0;
}

// A one-time query that needs a connection but no registration. context is handed back unchanged
// so that the client can match the reply.
extern "C" uint64_t invmgr_node_inv_get(invmgr_handle_t h, uint64_t context)
{
    if (!h)
        return bad_arg;
    if (!h->connected)
        return not_connected;
    if (uint64_t rc = swd::sim::take_failure(__func__))
        return rc;
    h->link.later([h, context] {
        // Built when the task runs, so it reflects control lines added since the request. The
        // vector must outlive the callback, because reply only points into it.
        auto nodes = inventory();
        invmgr_node_inv_t reply{0, nodes.data(), static_cast<uint32_t>(nodes.size())};
        if (h->on_node_inv)
            h->on_node_inv(h, &reply, INVMGR_REPLY_FLAG_VALID, 0, context);
    });
    return 0;
}
