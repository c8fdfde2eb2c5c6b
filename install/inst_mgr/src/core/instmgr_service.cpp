// The platform identity of gl, the service thread with the command-client
// server, the request-context templates and events, and the service timer.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"

#include "platform.h"
#include "zorv_thread.h"

#include <cerrno>
#include <cstring>

namespace
{
// The request-context templates. The operation record's template is sized
// from the record itself; the others keep the sizes of their owners' records.
struct Template {
    // A pointer to member, not an address, so the table stays constant and instmgr_service_init
    // reaches the template with gl.*t.field.
    instcm_tmpl instmgr_gl::*field;
    uint32_t label;
    const char *name;
    uint32_t size;
    // Used as a format string with the init call's int32_t result as its one argument, so it must
    // hold exactly one int conversion.
    const char *failed;
};
constexpr uint32_t k_show_cxt_size = 248;
constexpr uint32_t k_op_request_cxt_size = 208;
// Checking the smaller size is enough: 248 is above 208, so the show context holds the header too.
static_assert(k_op_request_cxt_size >= sizeof(instcm_cxt), "a context holds its header");
const Template k_templates[] = {
    {&instmgr_gl::fsm_op_tmpl, 1, "instmgr_fsm_operation", sizeof(instmgr_fsm_operation),
     "Failed to init instmgr_fsm context template:%d\n"},
    {&instmgr_gl::show_command_tmpl, 2, "instmgr_show_command", k_show_cxt_size,
     "Failed to init instmgr_show_command context template:%d\n"},
    {&instmgr_gl::check_n_set_op_tmpl, 3, "instmgr_check_n_set_op", k_op_request_cxt_size,
     "Failed to init instmgr_check_n_set_op context template:%d\n"},
    {&instmgr_gl::unset_op_tmpl, 4, "instmgr_unset_op", k_op_request_cxt_size,
     "Failed to init instmgr_unset_op context template:%d\n"},
};
// Contexts of one template at most at a time.
constexpr uint32_t k_template_max = 256;

struct Event {
    // Same scheme as Template: the field is resolved against gl when the event is initialised, and
    // `failed` takes one int.
    instcm_evt instmgr_gl::*field;
    const char *name;
    const char *failed;
};
const Event k_events[] = {
    {&instmgr_gl::tolv_instmgr_online, "tolv_instmgr_online", "Failed to init tolv_instmgr_capi event:%d\n"},
    {&instmgr_gl::invmgr_online, "invmgr_online", "Failed to init invmgr_capi event:%d\n"},
    {&instmgr_gl::issudir_online, "issudir_online", "Failed to init issudir_capi event:%d\n"},
};
} // namespace

// Fills the identity fields of gl from the node id, which is read first because the address,
// rack/slot/inst and ISSU id are all derived from it. The first failing step returns its code at
// once and the fields already set keep their values.
extern "C" uint64_t instmgr_platform_init(void)
{
    if (uint64_t rc = platform_get_my_nodeid(&gl.my_nodeid); rc != 0) {
        INSTMGR_LOG("ERROR! %s platform_get_my_nodeid failed:%ld\n", __func__, static_cast<long>(rc));
        return rc;
    }
    int type = platform_get_type();
    // Stored before the check, so gl.cardtype holds the value even when the type is refused: -1
    // would be kept as 0xffffffff.
    gl.cardtype = static_cast<uint32_t>(type);
    if (type != 0 && type != 2) {
        INSTMGR_LOG("ERROR! %s platform_get_type return unknown type:%d\n", __func__, type);
        return INSTMGR_RC_FAILED;
    }
    if (uint64_t rc = nodeid_to_InternalEtherIPAddr(gl.my_nodeid, &gl.my_ip); rc != 0) {
        INSTMGR_LOG("ERROR! %s nodeid_to_InternalEtherIPAddr failed:%ld\n", __func__, static_cast<long>(rc));
        return rc;
    }
    if (uint64_t rc = nodeid_extract_fields(gl.my_nodeid, &gl.rack, &gl.slot, &gl.inst); rc != 0) {
        INSTMGR_LOG("ERROR! %s failed extract fields from nodeid %d, rc=%ld\n", __func__, gl.my_nodeid,
                    static_cast<long>(rc));
        return rc;
    }
    // The node id's VM byte is the ISSU id.
    if (uint64_t rc = nodeid_extract_vm_inst_fields(gl.my_nodeid, &gl.issu_id); rc != 0) {
        INSTMGR_LOG("ERROR! %s failed extract issu_id from instance %d, rc=%ld\n", __func__, gl.inst,
                    static_cast<long>(rc));
        return rc;
    }
    // The address is printed from its top byte down, so my_ip 0x0a000102 shows as 10.0.1.2.
    INSTMGR_LOG("My nodeid=%x, cardtype=%d, ip=%d.%d.%d.%d, rsi=%d/%d/%d\n", gl.my_nodeid, gl.cardtype, gl.my_ip >> 24,
                (gl.my_ip >> 16) & 0xff, (gl.my_ip >> 8) & 0xff, gl.my_ip & 0xff, gl.rack, gl.slot, gl.inst);
    return 0;
}

// Body of the detached service thread. It stays in reactor_block for as long as the service runs;
// the normal return and both creation failures all end in the same teardown below.
extern "C" void *instmgr_serv_thread(void *)
{
    gl.service_reactor = reactor_create("instmgr_service_reactor", 0);
    if (gl.service_reactor == nullptr) {
        INSTMGR_LOG("Failed to create instmgr_serv_reactor\n");
    } else {
        INSTMGR_LOG("instmgr_serv_reactor created\n");
        instmgr_server_handle_t *server = nullptr;
        if (int rc = instmgr_server_handle_create(&server, gl.service_reactor); rc != 0) {
            INSTMGR_LOG("ERROR! %s failed to create server handle:%ld\n", __func__, static_cast<long>(rc));
        } else {
            // The callbacks are in place before reactor_block starts to dispatch, so no client
            // event can arrive ahead of its handler. The handle goes into gl only once it is fully
            // set up.
            instmgr_server_set_connect_callback(server, instmgr_server_connect_cb);
            instmgr_server_set_disconnect_callback(server, instmgr_server_disconnect_cb);
            instmgr_server_set_error_callback(server, instmgr_server_error_cb);
            instmgr_server_set_install_operation_start_callback(server, instmgr_instcmd_operation_start_cb);
            instmgr_server_set_query_yesno_resp_callback(server, instmgr_instcmd_query_yesno_resp_cb);
            instmgr_server_set_get_password_resp_callback(server, instmgr_instcmd_get_password_resp_cb);
            instmgr_server_set_print_status_info_req_callback(server, instmgr_server_print_status_info_req_cb);
            gl.server_hdl = server;
            INSTMGR_LOG("INSTMGR Service started...\n");
            if (uint64_t rc = reactor_block(gl.service_reactor); rc != 0)
                INSTMGR_LOG("ERROR: reactor_block returned an error: 0x%lx\n", static_cast<unsigned long>(rc));
        }
    }
    INSTMGR_LOG("Instmgr service is exiting\n");
    // The server was created on the reactor, so it goes first. The handle is still null here when
    // its creation failed.
    if (gl.server_hdl != nullptr) {
        instmgr_server_handle_destroy(gl.server_hdl);
        gl.server_hdl = nullptr;
    }
    reactor_destroy(gl.service_reactor);
    gl.service_reactor = nullptr;
    return nullptr;
}

// Starts the service thread, then sets up the context library, its templates and events, and the
// service timer. The ring log, the main reactor and the timer tree in gl must exist before the
// call.
extern "C" uint64_t instmgr_service_init(void)
{
    pthread_attr_t attr;
    int e = pthread_attr_init(&attr);
    // The pthread calls return their error instead of setting errno. If only the detach step
    // fails, the attributes are already initialised and have to be released here, since the error
    // return below skips the later destroy.
    if (e == 0 && (e = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED)) != 0)
        pthread_attr_destroy(&attr);
    if (e != 0) {
        INSTMGR_LOG("ERROR: pthread_attr_init failed for Instmgr service thread: %s\n", std::strerror(e));
        return INSTMGR_RC_ERRNO(e);
    }
    // A new thread inherits the signal mask of its creator, so this has to come before
    // pthread_create.
    zorv_thread_block_signals();
    e = pthread_create(&gl.service_thread, &attr, instmgr_serv_thread, nullptr);
    // The thread does not need the attributes once it is created, so one destroy ahead of the
    // check serves both outcomes.
    pthread_attr_destroy(&attr);
    if (e != 0) {
        INSTMGR_LOG("ERROR: pthread_create failed for Instmgr service thread: %s\n", std::strerror(e));
        return INSTMGR_RC_ERRNO(e);
    }
    // Kept and returned at the end if the later steps succeed; a later failure returns its own
    // code instead. Going through int64_t keeps the sign of a negative int: -1 becomes
    // 0xffffffffffffffff.
    uint64_t result = static_cast<uint64_t>(static_cast<int64_t>(instcm_init2(gl.ringlog_hdl, gl.reactor_loop)));
    for (const Template &t : k_templates)
        if (int32_t rc = instcm_tmpl_init(&(gl.*t.field), t.label, t.name, t.size, k_template_max); rc != 0) {
            INSTMGR_LOG(t.failed, rc);
            return INSTMGR_RC_FAILED;
        }
    for (const Event &ev : k_events)
        if (int32_t rc = instcm_evt_init(&(gl.*ev.field), ev.name); rc != 0) {
            INSTMGR_LOG(ev.failed, rc);
            return INSTMGR_RC_FAILED;
        }
    treetimer_node_t *root = treetimer_tree_get_root(gl.timer_tree);
    if (root == nullptr) {
        // errno is copied first because the logging call may change it.
        e = errno;
        INSTMGR_LOG("ERROR: %s Unable to get timer tree root: %d(%s)\n", __func__, e, std::strerror(e));
        return INSTMGR_RC_ERRNO(e);
    }
    // The leaf type selects the handler: instmgr_timer_cb looks it up when the leaf expires, so
    // one must be registered under INSTMGR_TIMER_SERVICE by then, or the expiry is only logged as
    // an invalid type.
    treetimer_leaf_t *leaf = treetimer_leaf_new(gl.timer_tree, root, INSTMGR_TIMER_SERVICE, nullptr);
    if (leaf == nullptr) {
        e = errno;
        INSTMGR_LOG("ERROR: %s unable to create new timer leaf: %d(%s)\n", __func__, e, std::strerror(e));
        return INSTMGR_RC_ERRNO(e);
    }
    // This arms one expiry. instmgr_timer_cb stops a leaf before it calls the handler, so a
    // repeating timer depends on the handler starting it again.
    treetimer_leaf_start(leaf, &instmgr_service_timer_ts);
    return result;
}
