// The server and connection handles of libswctl_server.
#pragma once

#include "capi_core.hpp"
#include "instmgr_server.h"
#include "zorv_ds.h"

#include <mutex>
#include <string>
#include <vector>

// The owner's callbacks; the 20 slots hold the handlers of received
// messages: 0-5 choice answers, 6-11 yes/no answers (by the kind of the
// question answered), 12 operation start, 13 status line, 14-19 password
// answers.
struct instmgr_server_callbacks {
    instmgr_server_connect_cb_t connect = nullptr;
    instmgr_server_disconnect_cb_t disconnect = nullptr;
    instmgr_server_error_cb_t error = nullptr;
    instmgr_server_flow_resume_cb_t flow_resume = nullptr;
    void *slots[20] = {};
};

inline constexpr int k_slot_choice = 0;
inline constexpr int k_slot_yesno = 6;
inline constexpr int k_slot_start = 12;
inline constexpr int k_slot_status = 13;
inline constexpr int k_slot_password = 14;

struct instmgr_server_handle {
    std::recursive_mutex mu;
    instmgr_server_callbacks cbs;
    // The publication built by an activation, kept until deactivation.
    bool has_publication = false;
    std::string publish_name;
    zorv_ds_service_entry_t entry{};
    std::vector<msgchan_attr_t> attrs;
    uint8_t endpoint[16] = {};

    bool destroyed = false;
    zorv_ds_handle_t *ds = nullptr;
    msgchan_handle_t *chan = nullptr;
    reactor_t *loop = nullptr;
    int32_t last_error = 0;
    uint64_t user_ctx = 0;
    void *factory = nullptr, *factory_ctx = nullptr;
    ringlog_handle_t parent = nullptr, info_parent = nullptr;
    swd::capi::Traces tr;
    bool has_instance = false;
    std::string instance;
    // Accepted connections whose handshake has not completed, newest first,
    // and every connection not yet destroyed (so that they forget a server
    // destroyed before them).
    std::vector<instmgr_client_handle *> pending;
    std::vector<instmgr_client_handle *> live;

    ~instmgr_server_handle();
};

struct instmgr_client_handle {
    std::recursive_mutex mu;
    instmgr_server_callbacks cbs;
    bool handshake_pending = false;
    bool destroyed = false;
    bool disconnect_requested = false;
    msgchan_handle_t *chan = nullptr;
    reactor_t *loop = nullptr;
    capi_table_t table{};
    int32_t last_error = 0;
    uint64_t user_ctx = 0;
    instmgr_server_handle *server = nullptr;
    swd::capi::Traces tr;
    swd::capi::Peer peer;
    uint32_t local_address = 0;
    std::string opt3, opt4;
    bool has_opt4 = false;
    // Credentials of the peer process from the transport.
    bool has_cred = false;
    uint32_t cred_uid = 0, cred_pid = 0;
    bool authorised = false;
};

namespace swd::capi::server
{
// The listening channel's event handler.
void listen_event(msgchan_handle_t *ch, msgchan_event_t *ev);
// Destroys a connection that never completed its handshake (server locked).
void drop_pending(instmgr_client_handle *conn);
void free_server(instmgr_server_handle *s);
// Releases a handle's memory later on its loop (at once when that fails).
void release_later(reactor_t *loop, instmgr_server_handle *s);
void release_later(reactor_t *loop, instmgr_client_handle *c);
} // namespace swd::capi::server
