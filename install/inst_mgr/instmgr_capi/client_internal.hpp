// The client handle of libswctl_client.
#pragma once

#include "capi_core.hpp"
#include "instmgr_capi.h"

#include <mutex>
#include <string>

struct instmgr_handle {
    // Recursive because instmgr_handle_destroy calls instmgr_disconnect with it held. It is
    // released around the application's callbacks.
    std::recursive_mutex mu;
    instmgr_connect_cb_t connect_cb = nullptr;
    instmgr_disconnect_cb_t disconnect_cb = nullptr;
    instmgr_error_cb_t error_cb = nullptr;
    instmgr_flow_resume_cb_t flow_resume_cb = nullptr;
    instmgr_ds_endpoint_filter_cb_t filter_cb = nullptr;
    instmgr_instcmd_query_choice_req_cb_t choice_cb = nullptr;
    instmgr_instcmd_query_yesno_req_cb_t yesno_cb = nullptr;
    instmgr_instcmd_console_message_cb_t console_cb = nullptr;
    instmgr_instcmd_release_cb_t release_cb = nullptr;
    instmgr_get_password_req_cb_t password_cb = nullptr;

    uint32_t reg_id = 0;
    // Non-null while a lookup exists; instmgr_connect then starts no other.
    zorv_ds_handle_t *ds = nullptr;
    swd::capi::Peer server;
    uint32_t local_address = 0;
    // True from the sending of our INIT until the server's INIT, a failure or a loss. It decides
    // whether trouble goes to connect_cb or to the error and disconnect callbacks.
    bool handshake_pending = false;
    // The server's credentials are root's or our own user's.
    bool server_trusted = false;
    // endpoint has a meaning only while this is true.
    bool has_endpoint = false;
    msgchan_endpoint_t endpoint{};
    // Set by instmgr_disconnect and cleared by the loss it causes, which is then not followed by a
    // reconnect.
    bool disconnect_requested = false;
    // Never goes back to false. Code that gave up the lock for a callback must test it again.
    bool destroyed = false;
    msgchan_handle_t *chan = nullptr;
    reactor_t *loop = nullptr;
    capi_table_t table{};
    int32_t last_error = 0;
    uint64_t user_ctx = 0;
    uint64_t connect_ctx = 0;
    zorv_ds_endpoint_factory_t factory = nullptr;
    void *factory_ctx = nullptr;
    ringlog_handle_t parent = nullptr, info_parent = nullptr;
    swd::capi::Traces tr;
    // These tell a text that was never set, or was unset, from an empty one.
    bool has_opt3 = false, has_opt4 = false, has_instance = false;
    std::string opt3, opt4, instance;
};

namespace swd::capi::client
{
void chan_event(msgchan_handle_t *ch, msgchan_event_t *ev);
void default_filter(instmgr_handle_t *h, const zorv_ds_service_entry_t *entries, uint32_t count);
// The service name sent in, and expected from, the handshake.
inline std::string service_name(const instmgr_handle *h)
{
    return h->has_opt4 ? h->opt4 : k_service;
}
// Connects again to the stored endpoint (lock held).
void reconnect(instmgr_handle *h);
} // namespace swd::capi::client
