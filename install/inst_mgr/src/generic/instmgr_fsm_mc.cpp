// Install messages multicast to the node agents: the simple message, the
// rpm-metadata clean-up and the system status, with their completion
// callbacks, the encoder of a manager message and the texts of the restart
// types.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_ip4.h"
#include "core/ports.h"
#include "generic/instmgr_fsm_track.h"
#include "inst_safety.h"
#include "instcomm_file.h"
#include "instcomm_iso_mount.h"
#include "instcomm_rpm_cache.h"
#include "pkgdist_ctrl_send.h"
#include "swd/cptr.hpp"

#include <cstdlib>

namespace
{
constexpr uint32_t k_msg_class_install = 2;
constexpr uint32_t k_card_class_all = 3;
constexpr uint32_t k_msg_system_status = 10;
constexpr uint32_t k_msg_rpm_mdata_cleanup = 28;
// The largest encoded manager message; a larger encoding is refused.
constexpr uint64_t k_mgr_msg_max = 38830723;
constexpr const char *k_cache_mount = "/install/instmgr_cache/";

// One encoded manager message. The encoder is asked for the size first, so
// the buffer is that size and not the largest message's.
struct Encoded {
    // Owns the malloc'd bytes until they are released, so an early return in a caller frees them.
    swd::c_ptr<uint8_t> buf;
    uint64_t size = 0;
};

// Encodes in two passes, one for the size and one for the bytes, so m must not change in between.
// The format too_large_fmt has to take a string, an int and a long, in that order. On a failure
// out.size is not set, and the reason is already logged here, so callers need only pass the code
// on.
uint64_t encode(const wirec_instmsg_mgr_msg &m, Encoded &out, const char *fn, const char *too_large_fmt)
{
    uint64_t size = wirec_instmsg_mgr_msg_encode_ext(&m, nullptr, 0, nullptr, nullptr, 0);
    // The limit itself is still accepted: a size of 38830723 passes, 38830724 is refused before
    // anything is allocated.
    if (size > k_mgr_msg_max) {
        INSTMGR_LOG(too_large_fmt, fn, static_cast<int>(k_mgr_msg_max), static_cast<long>(size));
        return INSTMGR_RC_FAILED;
    }
    // malloc(0) may return null, which the check below would take for lack of memory; asking for
    // at least one byte rules that out.
    out.buf.reset(static_cast<uint8_t *>(std::malloc(size ? size : 1)));
    if (out.buf == nullptr) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", fn, __LINE__);
        return INSTMGR_RC_NOMEM;
    }
    out.size = wirec_instmsg_mgr_msg_encode_ext(&m, out.buf.get(), size, nullptr, nullptr, 0);
    return 0;
}

// The message number travels in the callback's context pointer as a plain value: a callback casts
// it back and must not dereference or free it. The bytes stay owned by e, which the callers
// destroy soon after this returns.
uint64_t multicast_all(const Encoded &e, pkgdist_ctrl_mc_status_cb_t cb, uint32_t msg_id)
{
    return instmgr_ports.agent_send(e.buf.get(), e.size, k_msg_class_install, k_card_class_all, nullptr, 0,
                                    gl.reactor_loop, cb, reinterpret_cast<void *>(static_cast<uintptr_t>(msg_id)));
}

void log_nodes(const pkgdist_node_status *nodes, uint32_t count)
{
    // A null list logs nothing, even when count is not zero.
    for (uint32_t i = 0; nodes != nullptr && i < count; ++i) {
        if (nodes[i].status != 0)
            INSTMGR_LOG("Node %d.%d.%d.%d had error 0x%lx\n", IP4(nodes[i].node_ip),
                        static_cast<unsigned long>(nodes[i].status));
        else
            INSTMGR_LOG("Node %d.%d.%d.%d received successfully\n", IP4(nodes[i].node_ip));
    }
}
} // namespace

// On success the caller takes over the buffer and must free it. On failure neither *buf nor *size
// is written, so they must not be read unless the result is 0.
extern "C" uint64_t instmgr_fsm_encode_mgr_msg_as(const wirec_instmsg_mgr_msg *m, uint8_t **buf, uint64_t *size,
                                                  const char *fn, const char *too_large_fmt)
{
    Encoded e;
    if (uint64_t rc = encode(*m, e, fn, too_large_fmt))
        return rc;
    *size = e.size;
    *buf = e.buf.release();
    return 0;
}

extern "C" uint64_t instmgr_fsm_encode_mgr_msg(const wirec_instmsg_mgr_msg *m, uint8_t **buf, uint64_t *size,
                                               const char *fn)
{
    return instmgr_fsm_encode_mgr_msg_as(m, buf, size, fn,
                                         "Error! %s buf size %d too small to encode msg of size %ld\n");
}

extern "C" uint64_t instmgr_fsm_mc_simple_msg(uint32_t msg_id)
{
    // Takes the operation id as it stands at this moment; a message about another operation goes
    // through the variant below.
    return instmgr_fsm_mc_simple_msg_for(msg_id, gl.operation_id);
}

// The result covers encoding and the send call only. What became of the message afterwards is
// reported to the callback, which logs it.
extern "C" uint64_t instmgr_fsm_mc_simple_msg_for(uint32_t msg_id, uint32_t op_id)
{
    wirec_instmsg_mgr_msg m{};
    m.msg_id = msg_id;
    m.op_id = op_id;
    // A value counts only with its presence bit: bit 1 goes with msg_id and bit 2 with op_id.
    WIREC_SET(&m, 1);
    WIREC_SET(&m, 2);
    Encoded e;
    if (uint64_t rc =
            encode(m, e, "instmgr_fsm_mc_simple_msg", "Error! %s buf size %d too small to encode msg of size %ld\n"))
        return rc;
    INSTMGR_LOG("Sending msg %d to all nodes\n", msg_id);
    uint64_t rc = multicast_all(e, instmgr_fsm_mc_simple_msg_cb, msg_id);
    if (rc != 0)
        INSTMGR_LOG("Error: failed to multicast simple message %d, rc=%ld\n", msg_id, static_cast<long>(rc));
    return rc;
}

// Cleans up locally first, then tells the nodes, then looks after the cache mount. An encoding or
// send failure returns before the mount is checked, but the local list has been cleaned by then.
extern "C" uint64_t instmgr_install_rpm_mdata_cleanup(void)
{
    instcomm_rpm_cleanup_rpm_mdata_list();
    wirec_instmsg_mgr_msg m{};
    m.msg_id = k_msg_rpm_mdata_cleanup;
    WIREC_SET(&m, 1);
    Encoded e;
    if (uint64_t rc = encode(m, e, "instmgr_install_rpm_mdata_cleanup",
                             "Error! %s buf size %d too small to encode msg of size %ld\n"))
        return rc;
    INSTMGR_LOG("Sending msg %d to all nodes\n", k_msg_rpm_mdata_cleanup);
    uint64_t rc = multicast_all(e, instmgr_rpm_mdata_cleanup_status_mc_cb, k_msg_rpm_mdata_cleanup);
    if (rc != 0) {
        INSTMGR_LOG("Error: failed to multicast simple message %d, rc=%ld\n", k_msg_rpm_mdata_cleanup,
                    static_cast<long>(rc));
        return rc;
    }
    // The mount is attempted only when the mountpoint is not valid. If it fails, that is just a
    // warning and the result is still 0.
    if (!instcomm_is_mountpoint_valid(k_cache_mount) && instcomm_mount_install_path(k_cache_mount, 3) != 0)
        INSTMGR_LOG("WARNING: Failed to fix mountpoint %s\n", k_cache_mount);
    return 0;
}

extern "C" void instmgr_fsm_mc_simple_msg_cb(uint64_t status, void *, pkgdist_node_status *, uint32_t count)
{
    // Only the count is logged here; the per-node results are passed over, unlike in the two
    // callbacks below.
    INSTMGR_LOG("Simple message was sent with status=%ld, %d nodes got the message\n", static_cast<long>(status),
                count);
}

extern "C" void instmgr_rpm_mdata_cleanup_status_mc_cb(uint64_t status, void *, pkgdist_node_status *nodes,
                                                       uint32_t count)
{
    INSTMGR_LOG("INFO: Rpm mdata clean up sent with status=%ld,%d nodes got the message\n", static_cast<long>(status),
                count);
    log_nodes(nodes, count);
}

extern "C" void instmgr_fsm_system_status_mc_cb(uint64_t status, void *ctx, pkgdist_node_status *nodes, uint32_t count)
{
    // Here the context is the message number that multicast_all put in, so a system status logs
    // msg_id = 10.
    INSTMGR_LOG("msg_id = %d sent with status=%ld, %d nodes got the message\n",
                static_cast<int>(reinterpret_cast<uintptr_t>(ctx)), static_cast<long>(status), count);
    log_nodes(nodes, count);
}

// Returns string literals, which the caller must not free. A value outside 1 to 5, 0 included,
// gives "unknown" and not null. The leading space in the text for 2 is part of what gets printed.
extern "C" const char *instmgr_restart_type_str(uint32_t restart_type)
{
    switch (restart_type) {
    case 1:
        return "process restart";
    case 2:
        return " manual reload";
    case 3:
        return "system reboot";
    case 4:
        return "reload upgrade";
    case 5:
        return "ISSU";
    default:
        return "unknown";
    }
}

// The SDR's software and whether its active and committed sets are equal,
// to every node's agent.
static void send_system_status(uint32_t value)
{
    // The marker is tested here and not in the callers, so it silences the status at the end of an
    // operation as well.
    if (inst_marker_exists("/tmp/inst_skip_system_status")) {
        INSTMGR_LOG("DEBUG not sending system status\n");
        return;
    }
    wirec_instmsg_mgr_msg m{};
    m.msg_id = k_msg_system_status;
    WIREC_SET(&m, 1);
    // A shallow copy: the message is only encoded, never released.
    m.sw_profile = gl.sdr_sw_profile;
    // A sizing pass with no buffer: a size of 0 means the profile holds nothing to encode, and
    // field 10 is then left unmarked.
    if (wirec_inst_sw_profile_sdr_ext_encode_ext(&m.sw_profile, nullptr, 0, nullptr, nullptr, 0) != 0)
        WIREC_SET(&m, 10);
    // Reduced to true or false: a value of 4 is sent the same as 1.
    m.new_request = value != 0;
    WIREC_SET(&m, 11);
    m.profiles_equal = gl.act_comm_swp_equal != 0;
    WIREC_SET(&m, 13);
    Encoded e;
    if (encode(m, e, "instmgr_send_system_status_if_needed",
               "Error! %s buf size %d too small to encode msg of size %ld\n") != 0)
        return;
    INSTMGR_LOG("Sending INSTMSG_MSG_SYSTEM_STATUS msg to all nodes\n");
    if (uint64_t rc = multicast_all(e, instmgr_fsm_system_status_mc_cb, k_msg_system_status))
        INSTMGR_LOG("Error: failed to send system status msg to agents, rc=%ld\n", static_cast<long>(rc));
}

// The content of the request is not looked at. The answer is a multicast to all nodes, not a reply
// to the one that asked, and it is subject to the same two conditions as other calls below.
extern "C" void instmgr_fsm_system_status_req_uc_handler(wirec_instmsg_agt_msg *, uint32_t, void *)
{
    instmgr_send_system_status_if_needed(0);
}

// A status held back here is dropped, not queued: it goes out only if something calls again once
// the server has started and no operation is in progress.
extern "C" void instmgr_send_system_status_if_needed(uint32_t value)
{
    if (gl.server_started == 0) {
        INSTMGR_LOG("Instmgr not ready yet, not sending SystemStatus msg\n");
        return;
    }
    if (gl.op_in_progress != 0) {
        INSTMGR_LOG("Operation in progress, not sending SystemStatus msg\n");
        return;
    }
    send_system_status(value);
}

// Skips both checks above, so it sends even while op_in_progress is still set. The status goes out
// with new_request false.
extern "C" void instmgr_send_system_status_at_end(void)
{
    send_system_status(0);
}
