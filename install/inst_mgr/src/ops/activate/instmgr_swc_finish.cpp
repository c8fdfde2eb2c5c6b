// The end of a software change: FINISHING tells every node its V2 partition
// information before a reload upgrade; SWC_CFG_SAVE puts a golden ISO's
// default configuration and autorun script in place and has the platform save
// the user's configuration on a worker thread; KNOCK_OR_ADD_SP has the
// administration plane add the change's service packs to the software profile
// or knock them out of it. Everything but the backup call runs on the reactor
// thread: the worker hands its result back there.
//
// The files are moved, removed and created by filesystem calls on fixed paths
// under the node root, never through a shell; a link found in place of a
// file is removed as it is, never followed.
#include "ops/activate/instmgr_activate.h"

#include "core/instmgr_instcmd.h"
#include "core/ports.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_step.h"
#include "generic/instmgr_fsm_track.h"
#include "inst_runcmd.h"
#include "instcomm_pkgkind.h"
#include "instcomm_sp.h"
#include "noderoot.h"
#include "rcode.h"
#include "sconbkup.h"
#include "swd/cptr.hpp"
#include "swd/loop.hpp"
#include "zorv_os.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

extern "C" {
void instmgr_fsm_V2_partition(void *);
void instmgr_fsm_swc_cfg_save(void *);
void instmgr_fsm_knock_or_add_sp_to_swp(void *);
void *instmgr_save_cfg_thread(void *);
int32_t instmgr_fsm_evt_tolv_instmgr_ol_knock_or_add_sp(instcm_cxt *cxt, instcm_evt *evt);
}

namespace
{
constexpr int32_t k_finishing_timer_s = 6000;
constexpr uint32_t k_sp_limit_s = 600;
constexpr uint32_t k_backup_done = 0x4fb7b800u;
constexpr uint32_t k_kind_add = 1;
constexpr uint32_t k_kind_knock = 2;
constexpr const char *k_instdb = "/var/log/install/instdb/";
constexpr const char *k_default_cfg = "router.cfg";
constexpr const char *k_cfg_dir = "/misc/config";
constexpr const char *k_alt_cfg_dir = "/config/running/alternate_cfg/";
constexpr const char *k_giso_cfg = "giso.cfg";
constexpr const char *k_alt_cfg_marker = "alternate_cfg.mrk";
constexpr const char *k_autorun = "autorun";
constexpr const char *k_scratch = "/misc/scratch/";
constexpr const char *k_sp_phrase = "in updating software information for this operation";

using instmgr_step::fail_step;
using instmgr_step::post_abort;
using instmgr_step::write;

std::string under_root(const std::string &path)
{
    return swd::root_path(path.c_str());
}

bool exists(const std::string &path)
{
    struct stat st {
    };
    return ::lstat(under_root(path).c_str(), &st) == 0;
}

// Moves a plain file; false (errno set) for anything else or a failed move.
// Across filesystems the file is copied and the original removed.
bool move_file(const std::string &from, const std::string &to)
{
    const std::string src = under_root(from), dst = under_root(to);
    struct stat st {
    };
    if (::lstat(src.c_str(), &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    if (::rename(src.c_str(), dst.c_str()) == 0)
        return true;
    if (errno != EXDEV)
        return false;
    std::error_code ec;
    if (!std::filesystem::copy_file(src, dst, std::filesystem::copy_options::overwrite_existing, ec)) {
        errno = ec ? ec.value() : EIO;
        return false;
    }
    return ::unlink(src.c_str()) == 0;
}

// Removes the file, link or tree at `path` (a link is removed, not followed).
void remove_all(const std::string &path)
{
    std::error_code ec;
    std::filesystem::remove_all(under_root(path), ec);
    if (ec)
        INSTMGR_LOG("WARNING: failed to remove %s: %s\n", path.c_str(), ec.message().c_str());
}

// Creates the file when missing; an existing link is not followed.
bool touch(const std::string &path)
{
    swd::UniqueFd fd(::open(under_root(path).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    return static_cast<bool>(fd);
}

// The golden ISO's default configuration becomes the alternate one, with
// the marker that says it waits.
void place_default_config()
{
    const std::string from = std::string(k_instdb) + k_default_cfg;
    if (!exists(from))
        return;
    INSTMGR_LOG("INFO: default config file was provided. using it\n");
    if (!move_file(from, std::string(k_cfg_dir) + k_alt_cfg_dir + k_giso_cfg)) {
        INSTMGR_LOG("WARNING: copying default config failed. removing default config and logging it\n");
        write("WARNING: copying default config from golden ISO failed.\ncurrent configs will still be persistent\n");
        remove_all(from);
        return;
    }
    INSTMGR_LOG("INFO: Copied alternate config. Proceed with marker file %s creation.\n", k_alt_cfg_marker);
    if (!touch(std::string(k_cfg_dir) + "/" + k_alt_cfg_marker))
        INSTMGR_LOG("WARNING: Unable to create marker file %s\n", k_alt_cfg_marker);
}

// The golden ISO's autorun script goes to the scratch folder.
void place_autorun()
{
    const std::string from = std::string(k_instdb) + k_autorun;
    if (!exists(from))
        return;
    INSTMGR_LOG("INFO: giso script  was provided. copying it to /misc/scratch\n");
    if (!move_file(from, std::string(k_scratch) + k_autorun)) {
        INSTMGR_LOG("WARNING: copying giso script failed. removing script and logging it\n");
        write("WARNING: Failed to copy giso script from golden ISO\n ");
        remove_all(from);
        return;
    }
    INSTMGR_LOG("INFO: Copied  gisoscript successfully. Proceed \n");
}

// The backup's result, on the reactor thread.
void cfg_saved(uint32_t rc)
{
    if (rc != 0 && rc != k_backup_done) {
        const char *text = rcode_strerror(rc);
        INSTMGR_LOG("Failed to save the configuration: rc=%d (%s)\n", static_cast<int>(rc), text);
        zorv_syslog(LOG_ERR, "Failed to save the configuration: Error(%s)\n", text);
        if (gl.op_in_progress != 0)
            instmgr_log_internal('I', gl.sync_op, "Failed to save the configuration: Error(%s)\n", text);
        post_abort();
        return;
    }
    INSTMGR_LOG("Success saving user configuration\n");
    const instmgr_fsm_operation *op = gl.fctx;
    if (op != nullptr && op->sp_detail != nullptr && op->fsm_op.system_op == 0)
        INSTMGR_FSM_POST(EV_INST_KNOCK_OR_ADD_SP, ev_inst_knock_or_add_sp);
    else
        INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}
} // namespace

extern "C" uint64_t instmgr_fsm_mc_partition_info(uint32_t node_ip)
{
    wirec_instmsg_mgr_msg m{};
    m.msg_id = INSTMGR_MSG_V2_PARTITION_INFO;
    m.op_id = gl.operation_id;
    m.lead_ip = gl.my_ip;
    WIREC_SET(&m, 1);
    WIREC_SET(&m, 2);
    WIREC_SET(&m, 5);
    uint8_t *raw = nullptr;
    uint64_t size = 0;
    if (uint64_t rc = instmgr_fsm_encode_mgr_msg(&m, &raw, &size, __func__); rc != 0)
        return rc;
    swd::c_ptr<uint8_t> buf(raw);
    INSTMGR_LOG("Sending INSTMSG_MSG_V2_PARTITION_INFO msg\n");
    uint64_t rc;
    if (node_ip == 0) {
        rc = instmgr_fsm_select_mc_nodes(buf.get(), size, instmgr_fsm_swc_mc_cb,
                                         reinterpret_cast<void *>(static_cast<uintptr_t>(m.msg_id)));
        if (rc != 0)
            INSTMGR_LOG("Error: failed to send MC %s msg to agents, rc=%ld\n", "INSTMSG_MSG_V2_PARTITION_INFO",
                        static_cast<long>(rc));
    } else {
        rc = instmgr_ports.agent_send(buf.get(), size, 2, 4, &node_ip, 1, gl.reactor_loop, nullptr, nullptr);
        if (rc != 0)
            INSTMGR_LOG("Error: failed to send UC %s msg to agent, rc=%ld\n", "INSTMSG_MSG_V2_PARTITION_INFO",
                        static_cast<long>(rc));
    }
    return rc;
}

extern "C" void instmgr_fsm_V2_partition(void *)
{
    static const char *const fn = "instmgr_fsm_V2_partition";
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    instmgr_fsm_start_timer(k_finishing_timer_s);
    if (uint64_t rc = instmgr_fsm_track_tbl_init(0); rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to init tracking table\n", fn);
        INSTMGR_FSM_POST(EV_INST_CFG_SAVE, ev_inst_cfg_save);
        return;
    }
    gl.resume_state = INSTMGR_RESUME_SWC_FINISHING;
    instmgr_swc_chkpt(fn, nullptr);
    if (uint64_t rc = instmgr_fsm_track_tbl_start(INSTMGR_MSG_V2_PARTITION_INFO, 0, nullptr); rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to start tracking table, rc=%ld\n", fn, static_cast<long>(rc));
        INSTMGR_FSM_POST(EV_INST_CFG_SAVE, ev_inst_cfg_save);
        return;
    }
    if (uint64_t rc = instmgr_fsm_mc_partition_info(0); rc != 0) {
        INSTMGR_LOG("ERROR! %s instmgr_fsm_mc_partition_info failed, rc=%ld\n", fn, static_cast<long>(rc));
        INSTMGR_FSM_POST(EV_INST_CFG_SAVE, ev_inst_cfg_save);
        return;
    }
    // The index points past the finished action already.
    const uint32_t idx = op->fsm_op.action_index;
    const uint32_t done = idx > 0 && idx - 1 < INSTMGR_ACTION_MAX ? op->fsm_input.action[idx - 1] : 0;
    instmgr_log_internal('I', gl.sync_op, "Action %d: install %s action completed successfully\n",
                         static_cast<int>(idx), instmgr_fsm_get_action_string(done));
}

extern "C" void instmgr_fsm_swc_cfg_save(void *)
{
    instmgr_fsm_stop_timer();
    INSTMGR_LOG("Will now save user configuration\n");
    place_default_config();
    place_autorun();
    if (int rc = inst_pthread_create(instmgr_save_cfg_thread, nullptr); rc != 0) {
        INSTMGR_LOG("ERROR! spawning thread for saving config %d(%s)\n", rc, std::strerror(rc));
        post_abort();
    }
}

extern "C" void *instmgr_save_cfg_thread(void *)
{
    const uint32_t rc = reload_sconbkup_lib_initiate_backup(1, 1, 0xffffffffu, 0xffffffffu);
    // The log and the machine belong to the reactor.
    if (int p = swd::post(gl.reactor_loop, [rc] { cfg_saved(rc); }); p != 0)
        std::fprintf(stderr, "swdeployd: the configuration save's result (%u) could not reach the reactor\n", rc);
    return nullptr;
}

extern "C" void instmgr_fsm_knock_or_add_sp_to_swp(void *)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    if (op->sp_detail == nullptr) {
        INSTMGR_LOG("SPWARNING: No Sp information in this operation.\n");
        if (INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success) < 0)
            fail_step(k_sp_phrase);
        return;
    }
    if (int32_t rc = instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &op->cxt,
                                               instmgr_fsm_evt_tolv_instmgr_ol_knock_or_add_sp, k_sp_limit_s);
        rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", __func__, static_cast<long>(rc));
        fail_step(k_sp_phrase);
    }
}

extern "C" int32_t instmgr_fsm_evt_tolv_instmgr_ol_knock_or_add_sp(instcm_cxt *cxt, instcm_evt *)
{
    // The request's limit is the state's only bound (the state has no
    // timer): it is tested before the connection, so that a plane that
    // stays away ends the operation.
    if (is_instcm_timer_expired(cxt)) {
        INSTMGR_LOG("Timed out getting reply for knock_or_add_sp from tolv_instmgr\n");
        write("Aborting install operation because of timeout\n");
        fail_step("to send software update information to admin");
        return 0;
    }
    instmgr_fsm_operation *op = gl.fctx;
    if (gl.tolv_instmgr_connected == 0 || op == nullptr)
        return 1;
    wirec_tolv_sdr_knock_or_add_sp_req req{};
    instmgr_fsm_fill_sdr_hdr(&req.hdr);
    WIREC_SET(&req, 1);
    req.op_id = gl.operation_id;
    WIREC_SET(&req, 2);
    if (op->fsm_op.current_action == INSTMGR_ACT_ACTIVATE || op->fsm_op.current_action == INSTMGR_ACT_DEACTIVATE) {
        req.kind = op->fsm_op.current_action == INSTMGR_ACT_ACTIVATE ? k_kind_add : k_kind_knock;
        WIREC_SET(&req, 4);
    }
    if (op->sp_detail != nullptr) {
        // Lent for the encoding only.
        req.sp_list.sp_details = op->sp_detail->sp_details;
        req.sp_list.sp_cnt = op->sp_detail->sp_cnt;
        if (op->sp_detail->present & INST_SP_LIST_DETAILS_PRESENT)
            WIREC_SET(&req.sp_list, 1);
        WIREC_SET(&req, 3);
        instmgr_show_serv_pack(op->sp_detail, __func__);
    }
    INSTMGR_LOG("Sending request to tolv_instmgr for knock/add sp in swp\n");
    if (uint64_t rc = tolv_instmgr_sdr_knock_or_add_sp(gl.tolv_instmgr_hdl, &req, cxt); rc != 0) {
        INSTMGR_LOG("%s: Failed to send sdr_knock_or_add_sp request to tolv_instmgr, rc=%ld\n", __func__,
                    static_cast<long>(rc));
        fail_step("to send software update information to admin");
        return 0;
    }
    INSTMGR_LOG("%s: Sent sdr_knock_or_add_sp request to instmgr\n", __func__);
    return 1;
}
