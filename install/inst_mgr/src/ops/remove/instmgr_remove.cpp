// The remove operation: REMOVE_PRECHECK checks the named packages against the
// administration plane's repository and the SDR's active and committed
// software, the nodes' self test (PRE_OP_CHECK_AGENTS_STATUS) refuses the
// remove while a node runs software beyond the SDR's, REMOVE has the plane
// delete them (and is where a restarted daemon resumes), REMOVE_SUCCESS drops the add ids
// that named them, REMOVE_ABORT reports the failure. Everything runs on the
// reactor thread. Package names from the operator, the repository and the
// profile reach the plane only as request fields and the logs only as text
// arguments.
#include "ops/remove/instmgr_remove.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_instcmd.h"
#include "core/instmgr_op_kinds.h"
#include "core/ports.h"
#include "generic/instmgr_entry.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_step.h"
#include "inst_string_list.h"
#include "instcomm_add_id.h"
#include "instcomm_disk.h"
#include "instcomm_pkgkind.h"
#include "instcomm_pkgname.h"
#include "noderoot.h"
#include "ops/add/instmgr_add.h"
#include "pkgdist_data_send.h"
#include "plane/instmgr_replies.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
// Limit on named packages: 128 pass and 129 are refused. It also bounds the pairwise duplicate
// scan of the precheck.
constexpr uint32_t k_max_pkgs = 128;
// The four limits below are seconds given to plane_queue with each request: 5 minutes for the
// inventory, 10 for the profile, 4 hours for the removal and 30 minutes for the inactive list.
// They are separate from the state timers started by the states themselves.
constexpr uint32_t k_repo_inv_limit_s = 300;
constexpr uint32_t k_profile_limit_s = 600;
constexpr uint32_t k_remove_limit_s = 14400;
constexpr uint32_t k_inactive_limit_s = 1800;

using instmgr_step::fail_step;
using instmgr_step::post_abort;
using instmgr_step::reply_usable;
using instmgr_step::write;

// EV_INST_STATE_SUCCESS, or the abort when it cannot be posted.
bool post_success()
{
    // The failed post is turned into the abort right here, which is why the reply handlers can
    // ignore the returned value.
    if (INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success) != 0) {
        post_abort();
        return false;
    }
    return true;
}

// An index past the operation's action list falls back to the current action, so the array is not
// read beyond its count.
const char *action_word(const instmgr_fsm_operation &op, uint32_t idx)
{
    return instmgr_fsm_get_action_string(idx < op.fsm_input.action_cnt ? op.fsm_input.action[idx]
                                                                       : op.fsm_op.current_action);
}

// Queues fn on the operation's own context for the plane. False means that nothing was queued, for
// want of an operation or because the queue refused it; no event has been posted then, so the
// caller has to fail the step itself.
bool queue_request(instcm_cb_t fn, uint32_t limit_s)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return false;
    if (int32_t rc = instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &op->cxt, fn, limit_s); rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", __func__, static_cast<long>(rc));
        return false;
    }
    return true;
}

// Tells a record with no field set from a filled one. The profile reply's handler treats a record
// without a single presence byte set as an empty profile.
bool any_present(const uint8_t *present, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (present[i] != 0)
            return true;
    return false;
}

// Used for log text only; no decision depends on these names.
const char *vm_type_name(uint32_t t)
{
    switch (t) {
    case 1:
        return "Host";
    case 2:
        return "Admin";
    case 3:
        return "Zorv";
    case 4:
        return "LC Zorv";
    case 5:
        return "Service VM";
    case 6:
        return "Zel";
    default:
        return "unknown";
    }
}

// The strip works in place, so it gets a writable, terminated copy. The operation's own names must
// stay as typed, because they are sent to the plane later.
std::string stripped(const char *name)
{
    std::string s(name);
    std::vector<char> buf(s.begin(), s.end());
    buf.push_back('\0');
    instcomm_strip_arch_from_package_name(buf.data());
    return buf.data();
}

// Sends one text to both the daemon's log and the operation's log. The format must take exactly
// one string argument; names go in as that argument and not as the format.
void say(const char *fmt, const char *a)
{
    INSTMGR_LOG(fmt, a);
    instmgr_log_internal('I', gl.sync_op, fmt, a);
}

// The replace-commit removal marker, when it is a plain file (a link is not
// followed).
bool marker_present()
{
    struct stat st {
    };
    return ::lstat(swd::root_path(INSTMGR_REP_COMMIT_REMOVE_MARKER).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Falls back to unlinking this node's file and syncing the file system when the distributed delete
// fails. An absent marker counts as success, so this can be called after a remove that never had
// one.
void delete_marker()
{
    if (instmgr_delete_rep_commit_remove_marker_file() != 0) {
        ::unlink(swd::root_path(INSTMGR_REP_COMMIT_REMOVE_MARKER).c_str());
        instcomm_sync_node_fs();
    }
    INSTMGR_LOG("INFO: Deleted the auto removal inactive pkgs\n");
}
} // namespace

extern "C" uint64_t instmgr_delete_rep_commit_remove_marker_file(void)
{
    // Without a marker nothing is sent, and 0 tells the caller that no fallback is needed.
    if (!marker_present())
        return 0;
    // The list takes writable char pointers, which a string literal does not convert to in C++, so
    // the name lives in a local array.
    char name[] = "rep_commit_remove_inactive_all_marker_file";
    char *names[] = {name};
    // To every node of card class 1, as the replace commit's marker goes.
    uint64_t rc = instcomm_pkgdist_data_send_file_delete(names, 1, 2, instcomm_pkgdist_get_send_xact_id(), 1, nullptr,
                                                         0, nullptr, nullptr, nullptr);
    if (rc == 0)
        INSTMGR_LOG("Success sending pkgdist delete for auto remove of inactive pkgs marker file\n");
    else
        INSTMGR_LOG("ERROR: Failed pkgdist delete auto remove of inactive pkgs marker file, rc=%ld.\n",
                    static_cast<long>(rc));
    return rc;
}

// Either asks the plane for the inactive packages or checks the named ones, first by count and
// duplicates, which need no message, then by a repository request. No success is posted here: for
// named packages the inventory reply asks for the software profile, and the profile reply ends the
// state.
extern "C" void instmgr_fsm_remove_precheck(void *)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    const char *phrase = "to complete install remove precheck";
    // The index counts from 0 and the operator's messages from 1, so index 0 is shown as "Action
    // 1".
    uint32_t idx = op->fsm_op.action_index;
    instmgr_log_internal('I', gl.sync_op, "Action %d: install %s action started\n", static_cast<int>(idx + 1),
                         action_word(*op, idx));
    instmgr_fsm_ready_go_background();
    instmgr_fsm_start_timer(1800);
    // When all inactive packages are to go, the checks on named packages below do not apply and
    // are left out.
    if (op->rmv_all_inact_zorv != 0 || op->rmv_all_inact != 0) {
        if (int32_t rc = instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &op->cxt, instmgr_get_inactive_pkgs_req,
                                                   k_inactive_limit_s);
            rc != 0) {
            INSTMGR_LOG("Failed to enqueue ctx for get inactive, rc=%ld\n", static_cast<long>(rc));
            fail_step(phrase);
        }
        return;
    }
    // Tested before the duplicate scan, which therefore makes at most 128 * 127 / 2 = 8128
    // comparisons.
    if (op->rmv_pkg_cnt > k_max_pkgs) {
        INSTMGR_LOG("ERROR! Number of packages to remove exceeds maximum allowed limit of %d per operation\n",
                    static_cast<int>(k_max_pkgs));
        instmgr_log_internal('I', gl.sync_op,
                             "ERROR: Number of packages to remove exceeds maximum allowed limit of %d per operation\n",
                             static_cast<int>(k_max_pkgs));
        fail_step(phrase);
        return;
    }
    // The inner index starts after the outer one, so a name is never compared with itself and each
    // pair is met once. The first duplicate ends the precheck.
    for (uint32_t i = 0; i < op->rmv_pkg_cnt; ++i)
        for (uint32_t j = i + 1; j < op->rmv_pkg_cnt; ++j)
            if (std::strcmp(op->rmv_pkgs[i], op->rmv_pkgs[j]) == 0) {
                INSTMGR_LOG("ERROR! %s pkg %s being specified twice\n", __func__, op->rmv_pkgs[i]);
                instmgr_log_internal('I', gl.sync_op, "ERROR: package \"%s\" has been specified more than once\n",
                                     op->rmv_pkgs[i]);
                fail_step(phrase);
                return;
            }
    if (!queue_request(instmgr_fsm_evt_tolv_instmgr_ol_get_repo_inv, k_repo_inv_limit_s))
        fail_step(phrase);
}

// Finds the repository group that holds each named package and records its VM type at the
// package's own index. The removal request sends names and types as parallel arrays, so every name
// must have been found before the precheck goes on to the software profile.
extern "C" void instmgr_fsm_rmv_tol_instmgr_get_repo_inv(const wirec_tolv_sdr_get_repo_inv_reply *reply, uint32_t flags,
                                                         uint32_t error, void *context)
{
    const char *name = "instmgr_fsm_rmv_tol_instmgr_get_repo_inv";
    instmgr_fsm_operation *op = gl.fctx;
    if (!reply_usable(name, flags, error, context) || reply == nullptr || op == nullptr) {
        post_abort();
        return;
    }
    if (reply->err_no != 0) {
        INSTMGR_LOG("ERROR: %s failed to get sdr repo inventory\n", name);
        write("ERROR: Failed to get sdr repository inventory\n");
        post_abort();
        return;
    }
    bool new_fmt = gl.pkg_fmt_info.is_new_pkg_fmt != 0;
    // Collects all the names not found, so that the operator sees every one of them in a single
    // run. The pointers are the operation's own and are not freed here.
    std::vector<char *> missing;
    for (uint32_t p = 0; p < op->rmv_pkg_cnt; ++p) {
        const char *pkg = op->rmv_pkgs[p];
        const char *pkg_arch = instcomm_get_arch_from_pkg_name(pkg);
        bool found = false;
        for (uint32_t g = 0; g < reply->repos_cnt && !found; ++g) {
            const wirec_tolv_repo_entry &grp = reply->repos[g];
            for (uint32_t e = 0; e < grp.pkgs_cnt && !found; ++e) {
                const char *entry = grp.pkgs[e].name;
                // An entry without a name is skipped, since comparing a string with a null pointer
                // is undefined.
                if (entry == nullptr)
                    continue;
                std::string candidate = pkg;
                const char *entry_arch = instcomm_get_arch_from_pkg_name(entry);
                // In the new format a name typed without its architecture takes the entry's:
                // "foo-1.0" against "foo-1.0.x86_64" is compared as "foo-1.0.x86_64" and matches.
                // A name typed with an architecture, or any name in the old format, has to equal
                // the entry as it is.
                if (new_fmt && entry_arch != nullptr && pkg_arch == nullptr)
                    candidate = candidate + "." + entry_arch;
                if (candidate == entry) {
                    // The first match wins; found ends both inner loops.
                    op->rmv_pkg_repos[p] = grp.vm_type;
                    found = true;
                }
            }
        }
        if (!found) {
            say("ERROR: package %s not found in software repository\n", pkg);
            write("Note: This package might have been removed from admin.\n");
            missing.push_back(op->rmv_pkgs[p]);
        }
    }
    if (!missing.empty()) {
        // Done although the remove aborts: the add ids naming packages that the repository does
        // not hold are invalidated all the same.
        instmgr_invalidate_add_ids(missing.data(), static_cast<uint32_t>(missing.size()));
        post_abort();
        return;
    }
    if (!queue_request(instmgr_fsm_evt_tolv_instmgr_get_sw_profile, k_profile_limit_s))
        post_abort();
}

// Checks the active profile when which is 0 and the committed one otherwise. It returns 0 only
// when the profile could be read and none of the packages was refused; a missing part or another
// SDR's profile gives 1 too, so doubt stops the remove. The reply and gl.fctx are used without a
// null test, so the caller must have checked both.
extern "C" int instmgr_is_pkg_active_committed(const wirec_tolv_sdr_get_sw_profile_reply *reply, uint32_t which)
{
    instmgr_fsm_operation *op = gl.fctx;
    const wirec_inst_sw_profile_sdr_ext &ext = which == 0 ? reply->active : reply->committed;
    INSTMGR_LOG(which == 0 ? "Checking to see whether pkg(s) are already active\n"
                           : "Checking to see whether pkg(s) are already committed\n");
    if (WIREC_HAS(&ext, 2) && ext.checksum != nullptr)
        INSTMGR_LOG("Checksum: %s\n", ext.checksum);
    if (WIREC_HAS(&ext, 3))
        INSTMGR_LOG("sdr profile file length: %d\n", static_cast<int>(ext.length));
    // From here down, each nested record is read only after its presence bit in the enclosing
    // record has been tested.
    if (!WIREC_HAS(&ext, 1)) {
        INSTMGR_LOG("sdr sw profile doesn't exist\n");
        return 1;
    }
    const wirec_inst_sw_profile_sdr &sdr = ext.sdr;
    if (WIREC_HAS(&sdr, 1))
        INSTMGR_LOG("VM Type: %d (%s) \n", static_cast<int>(sdr.vm_type), vm_type_name(sdr.vm_type));
    if (!WIREC_HAS(&sdr, 2) || sdr.sdr_key == nullptr) {
        INSTMGR_LOG("Error, received SW Profile has no sdr_key\n");
        return 1;
    }
    // A profile of another SDR says nothing about this one's packages. An unset local name counts
    // as a mismatch.
    if (gl.sdr_name == nullptr || std::strcmp(sdr.sdr_key, gl.sdr_name) != 0) {
        INSTMGR_LOG("Error, rxd SW Profile has wrong sdr_key=%s\n", sdr.sdr_key);
        return 1;
    }
    if (!WIREC_HAS(&sdr, 3)) {
        INSTMGR_LOG("SDR sw profile doesn't exist.\n");
        return 1;
    }
    const wirec_inst_sw_profile &swp = sdr.swp;
    if (!WIREC_HAS(&swp, 2)) {
        INSTMGR_LOG("ERROR, the sw_profile has no image\n");
        return 1;
    }
    if (!WIREC_HAS(&swp.image, 1) || swp.image.name == nullptr) {
        INSTMGR_LOG("ERROR, failed to get the boot image\n");
        return 1;
    }
    INSTMGR_LOG("Boot Image = %s\n", swp.image.name);
    // The boot image is compared with the name as typed, while the package list below is compared
    // with the architecture stripped.
    for (uint32_t p = 0; p < op->rmv_pkg_cnt; ++p)
        if (std::strcmp(op->rmv_pkgs[p], swp.image.name) == 0) {
            say("Command error, the specified package %s is the current base image(active/committed) and cannot be "
                "specified in an install operation\n",
                op->rmv_pkgs[p]);
            return 1;
        }
    int refused = 0;
    if (WIREC_HAS(&swp, 3)) {
        // The first refusal ends both loops, so at most one package is reported from this list.
        for (uint32_t e = 0; e < swp.pkg_cnt && refused == 0; ++e) {
            const char *entry = WIREC_HAS(&swp.packages[e], 1) ? swp.packages[e].name : nullptr;
            if (entry == nullptr)
                continue;
            for (uint32_t p = 0; p < op->rmv_pkg_cnt && refused == 0; ++p) {
                // The profile's entries are compared with the stripped name: "foo-1.0.x86_64"
                // becomes "foo-1.0" and matches an entry "foo-1.0".
                std::string pkg = stripped(op->rmv_pkgs[p]);
                if (pkg == entry) {
                    say("Error, package '%s' is active/committed and cannot be removed.\n", pkg.c_str());
                    refused = 1;
                    break;
                }
                INSTMGR_LOG("Checking %s against %s\n", pkg.c_str(), entry);
                uint32_t is_base = 0;
                // The package is not itself in this entry, but the entry may be an SMU built on
                // it, and a base has to stay while its SMU is in use. A check that cannot be made
                // counts as a refusal.
                if (is_base_pkg_for_smu(pkg.c_str(), entry, &is_base) != 0) {
                    INSTMGR_LOG("ERROR: Unable to check %s against %s\n", pkg.c_str(), entry);
                    instmgr_log_internal('I', gl.sync_op, "ERROR: Unable to check %s against %s\n", pkg.c_str(), entry);
                    refused = 1;
                } else if (is_base != 0) {
                    say("ERROR: SMU for base package '%s' is active/committed and cannot be removed.\n", pkg.c_str());
                    refused = 1;
                }
            }
        }
    }
    // This list is searched even after a refusal above. The break leaves only the inner loop, so
    // each named package found here is reported once.
    if (WIREC_HAS(&swp, 6)) {
        const char *word = which == 0 ? "active" : "committed";
        for (uint32_t p = 0; p < op->rmv_pkg_cnt; ++p)
            for (uint32_t s = 0; s < swp.sp_cnt; ++s)
                if (swp.sp_names[s] != nullptr && std::strcmp(swp.sp_names[s], op->rmv_pkgs[p]) == 0) {
                    INSTMGR_LOG("Error, package '%s' is %s and cannot be removed.\n", op->rmv_pkgs[p], word);
                    instmgr_log_internal('I', gl.sync_op, "Error, package '%s' is %s and cannot be removed.\n",
                                         op->rmv_pkgs[p], word);
                    refused = 1;
                    break;
                }
    }
    return refused;
}

// Last part of the precheck: success is posted only when the named packages are in neither the
// active nor the committed profile. Each other way out fails the step with the same phrase, before
// anything has been deleted.
extern "C" void instmgr_fsm_remove_tol_instmgr_get_sw_profile(const wirec_tolv_sdr_get_sw_profile_reply *reply,
                                                              uint32_t flags, uint32_t error, void *context)
{
    const char *name = "instmgr_fsm_remove_tol_instmgr_get_sw_profile";
    const char *phrase = "to get software profile or it is empty";
    instmgr_fsm_operation *op = gl.fctx;
    if (!reply_usable(name, flags, error, context) || reply == nullptr || op == nullptr) {
        fail_step(phrase);
        return;
    }
    if (reply->err_no != 0) {
        INSTMGR_LOG("ERROR: %s failed to get sdr sw_profile information\n", name);
        write("ERROR: Failed to get sdr sw_profile information\n");
        fail_step(phrase);
        return;
    }
    // An error text fails the step even when err_no is 0, unlike in the removal's reply, where a
    // text may accompany success.
    if (WIREC_HAS(reply, 2) && reply->errmsg != nullptr) {
        INSTMGR_LOG("ERROR: %s failed to get sdr sw_profile information. errmsg = %s\n", name, reply->errmsg);
        instmgr_log_internal('I', gl.sync_op, "ERROR: Failed to get sdr sw_profile information. errmsg = %s\n",
                             reply->errmsg);
        fail_step(phrase);
        return;
    }
    // An abort the user asked for while the precheck waited for the plane is taken up here, ahead
    // of the removal state.
    if (op->fsm_op.user_abort != 0) {
        uint32_t idx = op->fsm_op.action_index;
        instmgr_log_internal('I', gl.sync_op, "Action %d: install %s action aborted by user\n",
                             static_cast<int>(idx + 1), action_word(*op, idx));
        fail_step(phrase);
        return;
    }
    // An empty profile is a failure and not a pass, because it cannot show that the packages are
    // unused.
    if (!WIREC_HAS(reply, 3) || !any_present(reply->active.present, sizeof reply->active.present)) {
        INSTMGR_LOG("SDR profile is empty\n");
        fail_step(phrase);
        return;
    }
    if (instmgr_is_pkg_active_committed(reply, 0) != 0) {
        fail_step(phrase);
        return;
    }
    if (!WIREC_HAS(reply, 4) || !any_present(reply->committed.present, sizeof reply->committed.present)) {
        INSTMGR_LOG("SDR committed profile is empty\n");
        fail_step(phrase);
        return;
    }
    if (instmgr_is_pkg_active_committed(reply, 1) != 0) {
        fail_step(phrase);
        return;
    }
    // Stops the timer that the precheck started before its success event is posted.
    instmgr_fsm_stop_timer();
    post_success();
}

extern "C" void instmgr_fsm_remove(void *)
{
    // The SDR named "default-sdr" gets the timer value 1200; any other, or an unset name, gets
    // 3600.
    bool default_sdr = gl.sdr_name != nullptr && std::strcmp(gl.sdr_name, "default-sdr") == 0;
    instmgr_fsm_start_timer(default_sdr ? 1200 : 3600);
    // The request is in the checkpoint before it goes: cut off after the
    // plane removed the packages, the operation is resumed here and the
    // same request sent again, not aborted with the packages gone.
    gl.resume_state = INSTMGR_RESUME_REMOVE;
    // The remove goes on without the checkpoint, but a restart then cannot count on finding this
    // resume point.
    if (uint64_t rc = instmgr_fsm_chkpt_write(); rc != 0)
        INSTMGR_LOG("ERROR! %s failed to write chkpt, ignore this problem and continue: %ld\n", __func__,
                    static_cast<long>(rc));
    if (!queue_request(instmgr_fsm_evt_tolv_instmgr_ol_remove, k_remove_limit_s))
        post_abort();
}

// Queued by the remove state to send the deletion request. It returns 1 while the plane is not
// connected and after the send, when the answer is still awaited, and 0 when it gives up. The
// outcome comes in through instmgr_fsm_rmv_tol_remove.
extern "C" int32_t instmgr_fsm_evt_tolv_instmgr_ol_remove(instcm_cxt *cxt, instcm_evt *)
{
    // Tested before the connection, so that the limit also ends a wait for a plane that never
    // connects.
    if (is_instcm_timer_expired(cxt)) {
        INSTMGR_LOG("Timed out getting reply for remove from tolv_instmgr. Abort install remove\n");
        write("Aborting install operation because of timeout\n");
        post_abort();
        return 0;
    }
    if (gl.tolv_instmgr_connected == 0)
        return 1;
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return 0;
    INSTMGR_LOG("Sending request to tolv_instmgr for package removal\n");
    wirec_tolv_sdr_install_remove_req req{};
    instmgr_fsm_fill_sdr_hdr(&req.hdr);
    // Each presence bit is set right after its value: 1 for the header, 2 for the operation id, 3
    // for the names, 4 for the VM types and 5 for the inactive flag. A new field needs its bit as
    // well.
    WIREC_SET(&req, 1);
    req.op_id = gl.operation_id;
    WIREC_SET(&req, 2);
    // The request points at the operation's arrays without copying them here. Both counts are
    // rmv_pkg_cnt, so vm_types[i] is the repository of names[i], as the inventory reply recorded
    // it.
    req.names = op->rmv_pkgs;
    req.names_cnt = op->rmv_pkg_cnt;
    WIREC_SET(&req, 3);
    req.vm_types = op->rmv_pkg_repos;
    req.vm_types_cnt = op->rmv_pkg_cnt;
    WIREC_SET(&req, 4);
    // Either of the two flags sets this single field; the request does not tell them apart.
    req.inactive = (op->rmv_all_inact_zorv != 0 || op->rmv_all_inact != 0) ? 1 : 0;
    WIREC_SET(&req, 5);
    // A failed send is only logged; it posts no event, and the return value is the same as after a
    // successful one.
    if (uint64_t rc = tolv_instmgr_sdr_install_remove(gl.tolv_instmgr_hdl, &req, cxt); rc != 0)
        INSTMGR_LOG("%s: Failed to send sdr_install_remove request to tolv_instmgr, rc2=%ld\n", __func__,
                    static_cast<long>(rc));
    else
        INSTMGR_LOG("%s: Sent sdr_install_remove request to instmgr\n", __func__);
    return 1;
}

// The result code alone decides between success and abort. The plane's message, if there is one,
// reaches the operator in both cases, and the general text stands in only for a failure without a
// message.
extern "C" void instmgr_fsm_rmv_tol_remove(const wirec_tolv_sdr_install_remove_reply *reply, uint32_t flags,
                                           uint32_t error, void *context)
{
    if (!reply_usable("instmgr_fsm_rmv_tol_remove", flags, error, context) || reply == nullptr) {
        post_abort();
        return;
    }
    const char *msg = WIREC_HAS(reply, 2) ? reply->errmsg : nullptr;
    if (reply->err_no != 0) {
        INSTMGR_LOG("Failed to remove files from repository\n");
        if (msg != nullptr)
            write(msg);
        else
            write("ERROR: failed to remove some or all of the packages\n");
        post_abort();
        return;
    }
    if (msg != nullptr)
        write(msg);
    instmgr_fsm_stop_timer();
    post_success();
}

extern "C" void instmgr_fsm_remove_success(void *)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    instmgr_fsm_start_timer(240);
    // Keeps the finished action's index before moving on. For a single action, done is 0 and idx
    // is 1: idx serves as the number shown to the operator and done as the index for its word.
    uint32_t done = op->fsm_op.action_index;
    uint32_t idx = ++op->fsm_op.action_index;
    // The packages are already deleted at this point, so a failure to remove the id files is
    // reported but does not fail the operation.
    if (op->fsm_input.add_id_cnt != 0 &&
        instcomm_add_id_remove_id_files(op->fsm_input.add_id_cnt, reinterpret_cast<int32_t *>(op->fsm_input.add_ids)) !=
            0) {
        INSTMGR_LOG("Failed to remove all add_id files\n");
        write("ERROR!! failed to remove all add ID files\n");
    }
    // Covers the add ids that still name the removed packages, including when the operator gave
    // names and no ids.
    if (op->rmv_pkg_cnt != 0)
        instmgr_invalidate_add_ids(op->rmv_pkgs, op->rmv_pkg_cnt);
    bool ok = true;
    // Remove has to be the last action, so the advanced index must equal the count: 1 of 1 passes,
    // while 1 of 2 is an invalid next action and fails the step.
    if (idx != op->fsm_input.action_cnt) {
        INSTMGR_LOG("ERROR! %s invalid next action %d\n", __func__, static_cast<int>(idx));
        ok = false;
    } else {
        instmgr_fsm_stop_timer();
        ok = INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success) == 0;
    }
    // Placed before the result is tested, so the marker goes whether or not the success event
    // could be posted.
    delete_marker();
    if (!ok) {
        fail_step("to complete install remove successfully");
        return;
    }
    instmgr_log_internal('I', gl.sync_op, "Action %d: install %s action completed successfully\n",
                         static_cast<int>(idx), action_word(*op, done));
}

namespace
{
// What the remove's abort does, whether its own state or the self test's
// abort handler ends it.
void end_remove_aborted()
{
    // The operation may be gone by now; the marker below is dealt with even then.
    instmgr_fsm_operation *op = gl.fctx;
    if (op != nullptr)
        instmgr_log_internal('I', gl.sync_op, "Action %d: install %s action aborted\n",
                             static_cast<int>(op->fsm_op.action_index + 1),
                             instmgr_fsm_get_action_string(op->fsm_op.current_action));
    // The marker's presence selects the extra message about the aborted inactive remove. It has to
    // be looked for before delete_marker takes it away.
    if (marker_present()) {
        yoss_errmsg(&yoss_msg_rec_instmgr_rep_com_remove_aborted, 2);
        INSTMGR_LOG("INFO: Inactive remove has aborted\n");
        delete_marker();
    }
}
} // namespace

// Posts no event, unlike the abort handler below, which shares the same ending but also has to
// move the state machine on.
extern "C" void instmgr_fsm_remove_abort(void *)
{
    end_remove_aborted();
}

// Registers the remove's abort kind as the self test begins, so that a failure there ends with the
// remove's own messages and marker cleanup.
extern "C" void instmgr_fsm_remove_self_test_begin(void *)
{
    instmgr_abort_handler_set(INSTMGR_ABORT_REMOVE);
}

// Ends an abort that came from the self test. The event it posts is the success one, so the abort
// flag is set first and is what marks the operation as aborted. It returns 0 whatever the post
// gives.
extern "C" uint64_t instmgr_fsm_remove_abort_handler(void)
{
    end_remove_aborted();
    gl.op_failure_rc = 0;
    if (gl.fctx != nullptr)
        gl.fctx->abort = 1;
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
    return 0;
}

// Like the two timeout handlers below, this only tells the operator what ran out of time; it posts
// no event and undoes nothing itself.
extern "C" void instmgr_fsm_remove_precheck_timeout(void *)
{
    write("Timeout while performing checks on the package to be removed\n");
}

extern "C" void instmgr_fsm_remove_timeout(void *)
{
    write("Timeout while removing the package(s)\n");
}

// By this state the plane has already reported the packages removed, so the text speaks of the
// cleanup and not of the removal.
extern "C" void instmgr_fsm_remove_success_timeout(void *)
{
    write("Timeout while cleaning up the remove operation\n");
}
