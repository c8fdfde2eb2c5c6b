// The periodic broadcast of the install database's master file list to the
// route processors: series of five sends one minute apart, none while an
// operation runs; after an agent came up the next send comes within a
// second (or as soon as the running operation ends). Reactor thread only.
#include "core/instmgr_daemon.h"

// The distribution header first: it defines the node-status record that the
// synchronisation header otherwise declares itself.
#include "pkgdist_ctrl_send.h"

#include "core/ports.h"
#include "inst_safety.h"
#include "instcomm_sync.h"
#include "noderoot.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
constexpr const char *k_instdb = "/var/log/install/instdb/";
constexpr const char *k_skip_marker = "/tmp/inst_ut_skip_mfl_timer";
constexpr const char *k_period_marker = "/tmp/inst_ut_set_mfl_timer";
constexpr const char *k_print_marker = "/tmp/inst_ut_print_mfl";
constexpr const char *k_print_success_marker = "/tmp/inst_ut_print_mfl_success_send";
constexpr uint32_t k_msg_mfl = 7;
constexpr uint32_t k_mfl_op_id = 57;
constexpr uint32_t k_series = 5;
const struct timespec k_period = {60, 0};
// After an agent came up: long enough for a burst of agents coming up
// together to get one list.
const struct timespec k_soon = {1, 0};

treetimer_leaf_t *mfl_timer_leaf;
uint32_t mfl_enabled;
uint32_t mfl_send_count;
// An agent came up since the last send: a route processor that was down, or
// whose agent was, holds the install database of before (pushes do not
// reach it meanwhile) and catches up only from the next list.
uint32_t mfl_wanted;

// The period of the next tick: the marker's whole seconds when it holds them.
struct timespec next_period()
{
    if (!inst_marker_exists(k_period_marker))
        return k_period;
    struct timespec t = k_period;
    if (FILE *f = std::fopen(swd::root_path(k_period_marker).c_str(), "re")) {
        int s = 0;
        if (std::fscanf(f, "%d", &s) == 1)
            t.tv_sec = s;
        std::fclose(f);
    }
    return t;
}

void mfl_send_status_cb(uint64_t status, void *, pkgdist_node_status *nodes, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        if (nodes[i].status != 0) {
            uint32_t a = nodes[i].node_ip;
            INSTMGR_LOG("Error: node %d.%d.%d.%d returned rc=0x%lx\n", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff,
                        a & 0xff, static_cast<unsigned long>(nodes[i].status));
        }
    if (status != 0)
        INSTMGR_LOG("%s msg sent to %d nodes failed, status=0x%lx\n", "MFL", count, static_cast<unsigned long>(status));
    else if (inst_marker_exists(k_print_success_marker))
        INSTMGR_LOG("%s sent successfully to %d nodes\n", "MFL", count);
}
} // namespace

extern "C" void instmgr_rp_sync_send_mfl(const wirec_inst_sync_mfl *mfl)
{
    wirec_instmsg_mgr_msg msg{};
    msg.msg_id = k_msg_mfl;
    msg.op_id = k_mfl_op_id;
    msg.lead_ip = gl.my_ip;
    msg.mfl = *mfl; // lent for the encoding only
    WIREC_SET(&msg, 1);
    WIREC_SET(&msg, 2);
    WIREC_SET(&msg, 3);
    WIREC_SET(&msg, 5);
    uint64_t size = wirec_instmsg_mgr_msg_encode_ext(&msg, nullptr, 0, nullptr, 0, 0);
    std::vector<uint8_t> buf;
    try {
        buf.assign(size, 0);
    } catch (const std::bad_alloc &) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", __func__, __LINE__);
        return;
    }
    uint64_t used = wirec_instmsg_mgr_msg_encode_ext(&msg, buf.data(), size, nullptr, 0, 0);
    if (used > size) {
        INSTMGR_LOG("Error, CAPI said encoded size %ld then size %ld!\n", static_cast<long>(size),
                    static_cast<long>(used));
        return;
    }
    if (uint64_t rc = instmgr_ports.agent_send(buf.data(), used, 2, 1, nullptr, 0, gl.reactor_loop, mfl_send_status_cb,
                                               reinterpret_cast<void *>(7)))
        INSTMGR_LOG("Failed to send MFL, rc=0x%lx\n", static_cast<unsigned long>(rc));
}

extern "C" void instmgr_rp_sync_mfl_timer_cb(treetimer_leaf_t *, void *)
{
    if (mfl_enabled && !inst_marker_exists(k_skip_marker) && gl.op_in_progress == 0) {
        wirec_inst_sync_mfl mfl{};
        if (uint64_t rc = instcomm_rp_sync_get_mfl(&mfl); rc != 0) {
            INSTMGR_LOG("Error creating file list, rc=0x%lx\n", static_cast<unsigned long>(rc));
        } else {
            INSTMGR_LOG("RP sync: sending MFL, cnt=%d\n", mfl_send_count);
            if (inst_marker_exists(k_print_marker))
                instcomm_rp_sync_print_mfl(&mfl);
            instmgr_rp_sync_send_mfl(&mfl);
            ++mfl_send_count;
            mfl_wanted = 0;
        }
        wirec_inst_sync_mfl_free_ext(&mfl, wirec_plain_free, nullptr, 0);
    }
    if (mfl_send_count > k_series - 1) {
        INSTMGR_LOG("Sent enough MFL for RP sync, shut off\n");
        return;
    }
    // A list still owed to an agent that came up (a tick during an
    // operation, or one the test marker skipped) goes on the next second.
    struct timespec t = mfl_wanted != 0 ? k_soon : next_period();
    treetimer_leaf_start(mfl_timer_leaf, &t);
}

extern "C" uint64_t instmgr_rp_sync_init(reactor_t *loop)
{
    INSTMGR_LOG("Initializing RP Sync feature\n");
    instcomm_rp_sync_init(gl.ringlog_hdl, loop);
    instcomm_rp_sync_set_dir(2, k_instdb, 1);
    treetimer_node_t *root = treetimer_tree_get_root(gl.timer_tree);
    if (root == nullptr) {
        int e = errno;
        INSTMGR_LOG("ERROR: %s Unable to get timer tree root: %d(%s)\n", __func__, e, std::strerror(e));
        return INSTMGR_RC_ERRNO(e);
    }
    mfl_timer_leaf = treetimer_leaf_new(gl.timer_tree, root, INSTMGR_TIMER_MFL, nullptr);
    if (mfl_timer_leaf == nullptr) {
        int e = errno;
        INSTMGR_LOG("ERROR: %s unable to create new timer leaf: %d(%s)\n", __func__, e, std::strerror(e));
        return INSTMGR_RC_ERRNO(e);
    }
    treetimer_leaf_start(mfl_timer_leaf, &k_period);
    mfl_enabled = 1;
    mfl_wanted = 0;
    return 0;
}

extern "C" void instmgr_rp_sync_restart_mfl(void)
{
    mfl_send_count = 0;
    struct timespec left = {0, 0};
    treetimer_leaf_remaining(mfl_timer_leaf, &left);
    if (left.tv_sec == 0 && left.tv_nsec == 0) {
        INSTMGR_LOG("RP Sync has been restarted for another %dx\n", k_series);
        treetimer_leaf_start(mfl_timer_leaf, &k_period);
    }
    // A route processor behind the lead is not brought up to date a minute
    // later: it must not take over with the install database of before.
    if (mfl_wanted != 0 && mfl_enabled != 0 && gl.op_in_progress == 0) {
        INSTMGR_LOG("RP Sync: an agent came up, sending MFL in %ds\n", static_cast<int>(k_soon.tv_sec));
        treetimer_leaf_start(mfl_timer_leaf, &k_soon);
    }
}

extern "C" void instmgr_rp_sync_agent_up(void)
{
    mfl_wanted = 1;
    instmgr_rp_sync_restart_mfl();
}

extern "C" void instmgr_rp_sync_stop_mfl(void)
{
    if (mfl_timer_leaf == nullptr)
        return;
    INSTMGR_LOG("Stopping RP Sync periodic sending of MFL\n");
    treetimer_leaf_stop(mfl_timer_leaf);
    mfl_enabled = 0;
}

extern "C" void instmgr_rp_sync_reset(void)
{
    treetimer_leaf_free(mfl_timer_leaf);
    mfl_timer_leaf = nullptr;
    mfl_enabled = 0;
    mfl_send_count = 0;
    mfl_wanted = 0;
}
