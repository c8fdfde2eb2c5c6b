// The local prepare: every node of the SDR must answer the install manager,
// then the package files the download left in the package cache are pushed
// to every node through package distribution and each node confirms them.
// Everything runs on the reactor thread.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_gl.h"
#include "core/instmgr_instcmd.h"
#include "core/instmgr_log.h"
#include "core/ports.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_step.h"
#include "generic/instmgr_fsm_track.h"
#include "instmgr_fsm_gen.h"
#include "ops/prepare/instmgr_prep_road.h"

#include "inst_string_list.h"
#include "instcomm_arch.h"
#include "instcomm_peer.h"
#include "instcomm_pkgname.h"
#include "noderoot.h"
#include "pkgdist_data_send.h"
#include "platform.h"
#include "swd/cptr.hpp"

#include <cstdlib>
#include <dirent.h>
#include <string>

// Lists to the operation log the SDR nodes missing from `ips`.
extern "C" void instmgr_get_node_status(uint32_t *ips, uint32_t count);

namespace
{
// Runs the local prepare as a chain of steps that the state machine enters one by one, each ending
// in a posted event. The precheck compares the live agents with the node count stored in the
// prepare operation, and the checkout reports progress. The push then hands the files to package
// distribution, and its completion callback judges the result of each node. The steps share
// gl.fctx as the current operation and one timer, which the precheck and the push start and the
// success paths stop.
constexpr int32_t k_precheck_s = 180;
constexpr int32_t k_push_s = 600;
constexpr uint32_t k_card_class_list = 4;
constexpr uint32_t k_loc_cache = 1;
constexpr uint32_t k_file_type_prepare = 5;
constexpr uint32_t k_prio_high = 1;
constexpr uint32_t k_progress_prepare = 1;
constexpr uint32_t k_vm_admin = 2;
constexpr const char *k_cache_dir = "/install/instmgr_cache/";

// Counts the directory entries whose names do not begin with a dot, which also leaves out "." and
// "..". A directory that cannot be opened counts as 0.
uint32_t cache_entries(const std::string &dir)
{
    uint32_t n = 0;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (const dirent *e = ::readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        ::closedir(d);
    }
    return n;
}

// The cache files of the prepare's packages under the new package format,
// one per architecture found. The list has room for every file of the
// cache, however many architectures a package has there.
void new_format_files(const instmgr_fsm_prep_op &p, char ***names, uint32_t *count)
{
    uint8_t arch_cnt = 0;
    (void)instcomm_get_arch_list(k_vm_admin, &gl.arch_info, &arch_cnt);
    const std::string dir = swd::root_path(k_cache_dir);
    // The slot count is the larger of two estimates. With 2 architectures and 3 packages the
    // product is 6; if the cache holds 10 files, capacity becomes 10.
    uint32_t capacity = static_cast<uint32_t>(arch_cnt) * p.prep_pkg_cnt;
    if (uint32_t files = cache_entries(dir); files > capacity)
        capacity = files;
    *names = static_cast<char **>(std::calloc(capacity + 1, sizeof(char *)));
    *count = 0;
    if (*names == nullptr) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", __func__, __LINE__);
        return;
    }
    // The slots carry their capacity with them, so the listing calls below know how much room the
    // array has.
    inst_name_slots_t found{*names, capacity};
    for (uint32_t i = 0; i < p.prep_pkg_cnt; ++i) {
        uint8_t n = 0;
        char **archs = instcomm_get_arch_list_by_pkg_name(p.prep_pkgs[i], &gl.arch_info, &n, 1);
        // The same count goes into each call, so the files of one package are added behind those
        // of the packages before it.
        instcomm_list_operable_files(dir.c_str(), p.prep_pkgs[i], &found, count, nullptr, nullptr, 1, archs, n);
    }
}

// Writes the address with its highest byte first: 0x0a000001 becomes 10.0.0.1. The longest result
// has 15 characters, so a buffer of 16 bytes is enough.
void dotted(uint32_t a, char *buf, size_t len)
{
    std::snprintf(buf, len, "%d.%d.%d.%d", static_cast<int>(a >> 24 & 0xff), static_cast<int>(a >> 16 & 0xff),
                  static_cast<int>(a >> 8 & 0xff), static_cast<int>(a & 0xff));
}
} // namespace

// Compares the number of agents that answer now with nodeid_cnt, which the package check filled
// from the node inventory. It must run after that check, or it would compare with an old count.
extern "C" void instmgr_fsm_prep_local_precheck(void *)
{
    instmgr_fsm_start_timer(k_precheck_s);
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    uint32_t *raw = nullptr;
    const uint32_t live = instmgr_fsm_live_agent_nodes(&raw);
    // Takes over the list the call allocated, so it is released on each return below.
    swd::c_ptr<uint32_t> ips(raw);
    const uint32_t nodes = op->fsm_prep_op.nodeid_cnt;
    // Any difference aborts, also more answers than expected. Pushing with a node missing would
    // leave that node without the packages.
    if (live != nodes) {
        instmgr_log_internal('I', gl.sync_op,
                             "ERROR: This sdr has %d nodes, but %d nodes responded to install manager. If the system "
                             "was just booted up, please wait for the system to stablize before performing any "
                             "install operations\n",
                             static_cast<int>(nodes), static_cast<int>(live));
        INSTMGR_LOG("ERROR: This sdr has %d nodes, but %d nodes responded to install manager ping\n",
                    static_cast<int>(nodes), static_cast<int>(live));
        instmgr_get_node_status(ips.get(), live);
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return;
    }
    instmgr_fsm_stop_timer();
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}

// Moves the operation to the background and reports 95 percent; the push step reports the
// remaining progress. It checks nothing, so success is posted unconditionally.
extern "C" void instmgr_fsm_prep_local_checkout(void *)
{
    instmgr_fsm_ready_go_background();
    instmgr_send_progress_update_to_edm(k_progress_prepare, 95, "Packages being prepared are downloaded");
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}

// Starts the push and returns without posting success. The operation stays in this state until
// instmgr_fsm_prep_local_mc_done has the result of each node, or until the send fails at once.
extern "C" void instmgr_fsm_prep_local(void *)
{
    instmgr_fsm_start_timer(k_push_s);
    INSTMGR_LOG("Pushing packages to other nodes\n");
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    instmgr_fsm_prep_op &p = op->fsm_prep_op;
    const bool built = gl.pkg_fmt_info.is_new_pkg_fmt != 0;
    // In the old format names is borrowed from the operation. In the new format new_format_files
    // replaces it with a list owned by this function, and built records which of the two applies.
    char **names = p.prep_pkgs;
    uint32_t count = p.prep_pkg_cnt;
    if (built)
        new_format_files(p, &names, &count);
    uint64_t rc = instcomm_pkgdist_data_send_file(
        names, count, k_loc_cache, k_file_type_prepare, k_prio_high, instcomm_pkgdist_get_send_xact_id(),
        k_card_class_list, gl.node_inv_ip, gl.node_inv_cnt, gl.reactor_loop, instmgr_fsm_prep_local_mc_done, nullptr);
    // A zero code says only that the push was started; the nodes' own results come later through
    // the callback.
    if (rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to multicast file, rc=%ld\n", __func__, static_cast<long>(rc));
        instmgr_step::fail_step("to push packages to other nodes");
    } else {
        instmgr_send_progress_update_to_edm(k_progress_prepare, 100, "Pushed packages to prepare to other node(s)");
    }
    // Only the list built here is released. Freeing it in the old format would destroy the
    // operation's own prep_pkgs.
    if (built && names != nullptr)
        inst_free_string_list(count, &names);
}

// Receives one status per node. It logs all of them before deciding, so a failure on one node does
// not hide the failures of others, and then posts a single event: abort for a user abort or a
// failed node, otherwise success.
extern "C" void instmgr_fsm_prep_local_mc_done(uint64_t, uint32_t, uint32_t, void *, pkgdist_node_status *nodes,
                                               uint32_t count)
{
    INSTMGR_LOG("Package push to all nodes is now complete\n");
    instmgr_fsm_operation *op = gl.fctx;
    // The completion may arrive after the operation has ended. No event is posted then, as there
    // is no operation for it to belong to.
    if (gl.op_in_progress == 0 || op == nullptr) {
        INSTMGR_LOG("Skipping further processing as no global operation in progress or no valid context can be "
                    "found.\n");
        return;
    }
    if (nodes == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d (%ld)", __func__, __LINE__,
                    static_cast<long>(INSTMGR_RC_NULL));
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return;
    }
    bool failed = false;
    for (uint32_t i = 0; i < count; ++i) {
        // Each entry is named after its own address: the distribution layer
        // does not promise the order of the destination list.
        char name[32] = "";
        uint32_t id = 0;
        // If the address cannot be mapped to a node, the name stays empty and the dotted address
        // takes its place below, so each log line still identifies its node.
        if (nodeid_from_InternalEtherIPAddr(nodes[i].node_ip, &id) == 0)
            instmgr_ports.node_name(id, name, sizeof name);
        char addr[16];
        dotted(nodes[i].node_ip, addr, sizeof addr);
        if (name[0] == '\0')
            std::snprintf(name, sizeof name, "%s", addr);
        if (nodes[i].status == 0) {
            INSTMGR_LOG("PUSH: Node %s (%s) got Success\n", name, addr);
            continue;
        }
        INSTMGR_LOG("PUSH: Node %s (%s) got error 0x%lx\n", name, addr, static_cast<unsigned long>(nodes[i].status));
        instmgr_log_internal('I', gl.sync_op, "ERROR: Node %s failed to receive packages from install manager\n", name);
        failed = true;
    }
    // Tested after the loop so the node results are logged in any case, and before failed so the
    // user's abort is logged as the reason even when nodes failed too.
    if (op->fsm_op.user_abort != 0) {
        instmgr_prep_log_user_abort(*op);
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return;
    }
    if (failed) {
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return;
    }
    // The push timer is stopped only here, once every reported node has confirmed the files.
    instmgr_fsm_stop_timer();
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}

// No work is left at this point; the event just moves the state machine on.
extern "C" void instmgr_fsm_prep_local_success(void *)
{
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}
