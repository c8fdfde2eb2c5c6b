// "show install repository" and "show install inactive" for the command
// client: the request waits on the administration plane's online event (at
// most 300 s, sent again after every reconnection) and the reply is rendered
// as one console message to the client that asked, if it is still there;
// the whole list, however long the repository.
// Also the hiding of service-pack rpms in an inactive list and the notice of
// add-operation ids made invalid by a removal.
#include "core/instmgr_instcmd.h"
#include "core/instmgr_log.h"
#include "core/ports.h"
#include "inst_string_list.h"
#include "instcomm_add_id.h"
#include "instcomm_sp.h"
#include "swd/format.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

namespace
{

// Holds each show request in a context while it waits for the plane, then turns the reply into
// console text. A show function allocates the context and queues it on the online event; the
// matching _req handler sends the request, and the _reply handler takes the context off the queue,
// renders the list and frees it. If the timer expires first, the _req handler frees the context
// instead. The stored client may be gone by then, so it is compared with gl.show_instcmd_hdl under
// swd::instcmd_mutex before anything is written. The last two functions filter a package list and
// log removed add-operation ids.
constexpr uint32_t k_show_timeout_s = 300;
constexpr uint32_t k_dest_cli = 1;
constexpr uint32_t k_zorv_vm_type = 3;
constexpr const char *k_in_progress = "Install operation is in progress.\nPlease use 'show install request' to monitor "
                                      "the status.";

// The show contexts are allocated from the daemon's template 2, whose
// contexts are 248 bytes.
static_assert(sizeof(instmgr_show_cxt) <= 248, "a show context fits its template");

const char *vm_type_name(uint32_t type)
{
    // Types count from 1, so the index is type - 1: type 3 gives k_names[2], "Zorv". Type 0 and
    // types above 6 read "unknown" instead of indexing outside the table; a new name needs the
    // upper bound raised with it.
    static const char *const k_names[] = {"Host", "Admin", "Zorv", "LC Zorv", "Service VM", "Zel"};
    return type >= 1 && type <= 6 ? k_names[type - 1] : "unknown";
}

void fill_sdr_hdr(wirec_tolv_sdr_hdr &hdr)
{
    hdr.rack = gl.rack;
    hdr.slot = gl.slot;
    hdr.instance = gl.inst;
    hdr.sdr_id = gl.sdr_id;
    // The header borrows the name from gl and falls back to an empty string, so the field is never
    // null. The const_cast only fits the plain char pointer of the wire field.
    hdr.sdr_name = gl.sdr_name != nullptr ? gl.sdr_name : const_cast<char *>("");
    hdr.requester_pid = static_cast<int32_t>(::getpid());
    hdr.requester_name = const_cast<char *>("swdeployd");
    // Seven low bits, as many as the fields filled above.
    hdr.present[0] = 0x7f;
}

// The answer of a show started here: console text and a release.
void answer_now(instmgr_client_handle_t *conn, const char *text)
{
    instmgr_release_cli_on_error(conn, text, 0);
}

// Sends the rendered reply to the client when it is still the client of
// the latest show (under the lock its disconnect takes).
void answer_show_client(const instmgr_show_cxt *c, const std::string &text, const char *who)
{
    std::lock_guard lk(swd::instcmd_mutex);
    if (c->client == nullptr) {
        INSTMGR_LOG("%s: ERROR! Show client handle is NULL\n", who);
        return;
    }
    // The handle may have changed while the request waited. The old one is then neither written to
    // nor released; freeing the context stays with the caller in every case.
    if (c->client != gl.show_instcmd_hdl)
        return;
    if (instmgr_console_send(c->client, text.c_str()) != 0)
        INSTMGR_LOG("%s: ERROR! Failed to write to instcmd\n", who);
    instmgr_release_cli(c->client, 0);
}

// The show's time limit passed: the client that still waits is told so.
void show_timed_out(instmgr_show_cxt *c)
{
    bool answered = false;
    {
        // Comparison and release share one hold of the lock, so the client cannot disconnect
        // between the two.
        std::lock_guard lk(swd::instcmd_mutex);
        if (c->client != nullptr && c->client == gl.show_instcmd_hdl) {
            instmgr_release_cli_on_error(c->client, "No response from admin inst_mgr process\n", 0);
            answered = true;
        }
    }
    if (!answered)
        INSTMGR_LOG("Info: Last show operation was terminated by user\n");
    // The context ends here, so the _req handlers return 0 straight after this call and must not
    // touch it again.
    instcm_cxt_free(&c->cxt);
}

instmgr_show_cxt *new_show(const char *desc, instmgr_client_handle_t *conn, uint32_t all)
{
    // The cast here and the casts back in the handlers need cxt to sit at the very start of
    // instmgr_show_cxt. The caller owns the result until it has been queued.
    auto *c = reinterpret_cast<instmgr_show_cxt *>(instcm_cxt_calloc(&gl.show_command_tmpl, desc));
    if (c == nullptr) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", __func__, __LINE__);
        return nullptr;
    }
    c->client = conn;
    c->all = all;
    c->dest = k_dest_cli;
    return c;
}

} // namespace

extern "C" uint64_t instmgr_show_install_repository(instmgr_client_handle_t *conn, uint32_t all)
{
    instmgr_show_cxt *c = new_show("show repo", conn, all);
    if (c == nullptr) {
        answer_now(conn, "Show install repository failed\n");
        return INSTMGR_RC_NOMEM;
    }
    // A result of 0 means that the request is queued, not that it has been answered. From then on
    // the handlers free the context; on any other result it is still owned here, so the client is
    // answered and the context freed below.
    int32_t rc = instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &c->cxt, instmgr_show_install_repository_req,
                                           k_show_timeout_s);
    if (rc == 0)
        return 0;
    INSTMGR_LOG("Failed to enqueue ctx for show repository, rc=%d\n", static_cast<int>(rc));
    answer_now(conn, "Show install repository failed\n");
    instcm_cxt_free(&c->cxt);
    return INSTMGR_RC_FAILED;
}

extern "C" void instmgr_show_install_inactive(instmgr_client_handle_t *conn)
{
    instmgr_show_cxt *c = new_show("show inactive", conn, 0);
    if (c == nullptr) {
        answer_now(conn, "");
        return;
    }
    // The context already exists at this point, so a refusal has to free it as well as answer the
    // client.
    if (instmgr_is_show_allowed("inactive") == 0) {
        answer_now(conn, k_in_progress);
        instcm_cxt_free(&c->cxt);
        return;
    }
    int32_t rc = instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &c->cxt, instmgr_show_install_inactive_req,
                                           k_show_timeout_s);
    if (rc == 0)
        return;
    INSTMGR_LOG("Failed to enqueue ctx for show inactive, rc=%d\n", static_cast<int>(rc));
    answer_now(conn, "Show install inactive failed\n");
    instcm_cxt_free(&c->cxt);
}

extern "C" int32_t instmgr_show_install_repository_req(instcm_cxt *cxt, instcm_evt *)
{
    auto *c = reinterpret_cast<instmgr_show_cxt *>(cxt);
    if (is_instcm_timer_expired(cxt) != 0) {
        INSTMGR_LOG("Timed out getting reply for show install repofrom tolv_instmgr. Abort show install repository\n");
        show_timed_out(c);
        return 0;
    }
    // While the plane is offline nothing is sent, yet 1 is returned as after a send. A failed send
    // is only logged and also returns 1, so the context stays queued for a later connection or the
    // timer.
    if (gl.tolv_instmgr_connected != 0) {
        wirec_tolv_sdr_get_repo_inv_req req{};
        fill_sdr_hdr(req.hdr);
        req.reserved = 0;
        req.present[0] = 0x3;
        // Without "all" the list is narrowed to one type: vm_type becomes 3 and present[0] goes
        // from 0x3 to 0x7. With "all" the bit stays clear and no type is asked for.
        if (c->all == 0) {
            req.vm_type = k_zorv_vm_type;
            req.present[0] |= 0x4;
        }
        if (uint64_t rc = tolv_instmgr_sdr_get_repo_inv(gl.tolv_instmgr_hdl, &req, cxt); rc != 0)
            INSTMGR_LOG("%s: Failed to send sdr_get_repo_inv request to tolv_instmgr, rc2=%ld\n", __func__,
                        static_cast<long>(rc));
        else
            INSTMGR_LOG("%s: Sent sdr_get_repo_inv request to tolv_instmgr\n", __func__);
    }
    return 1;
}

extern "C" int32_t instmgr_show_install_inactive_req(instcm_cxt *cxt, instcm_evt *)
{
    auto *c = reinterpret_cast<instmgr_show_cxt *>(cxt);
    if (is_instcm_timer_expired(cxt) != 0) {
        INSTMGR_LOG(
            "Timed out getting reply for show install inactivefrom tolv_instmgr. Abort show install inactive\n");
        show_timed_out(c);
        return 0;
    }
    if (gl.tolv_instmgr_connected != 0) {
        wirec_tolv_sdr_get_show_inactive_req req{};
        fill_sdr_hdr(req.hdr);
        req.reserved = 0;
        req.flag = 1;
        req.present[0] = 0x7;
        if (uint64_t rc = tolv_instmgr_sdr_get_show_inactive(gl.tolv_instmgr_hdl, &req, cxt); rc != 0)
            INSTMGR_LOG("%s: Failed to send sdr_get_show_inactive request to tolv_instmgr, rc2=%ld\n", __func__,
                        static_cast<long>(rc));
        else
            INSTMGR_LOG("%s: Sent sdr_get_show_inactive request to tolv_instmgr\n", __func__);
    }
    return 1;
}

extern "C" void instmgr_show_install_repository_reply(instcm_cxt *cxt, const wirec_tolv_sdr_get_repo_inv_reply *reply)
{
    auto *c = reinterpret_cast<instmgr_show_cxt *>(cxt);
    // Taken off the queue before anything else, so that neither a reconnection nor the timer can
    // pick up a context that is about to be freed.
    instcm_cxt_evt_dequeue(cxt);
    std::string text;
    // A missing reply gives an empty text, which still goes through answer_show_client so that the
    // waiting client is released.
    for (uint32_t i = 0; reply != nullptr && i < reply->repos_cnt; ++i) {
        const wirec_tolv_repo_entry &repo = reply->repos[i];
        const char *name = vm_type_name(repo.vm_type);
        if (repo.pkgs_cnt == 0) {
            text += swd::format("No package in %s repository\n", name);
            continue;
        }
        // Type 3 with two packages gives "2 package(s) in Zorv repository:" and two indented
        // lines; a package without a name still gets its line, so the count and the lines agree.
        text += swd::format("%d package(s) in %s repository:\n", static_cast<int>(repo.pkgs_cnt), name);
        for (uint32_t p = 0; p < repo.pkgs_cnt; ++p) {
            const char *pkg = repo.pkgs[p].name != nullptr ? repo.pkgs[p].name : "";
            text += swd::format("    %s\n", pkg);
        }
    }
    answer_show_client(c, text, __func__);
    instcm_cxt_free(cxt);
}

extern "C" void instmgr_show_install_inactive_reply(instcm_cxt *cxt,
                                                    const wirec_tolv_sdr_get_show_inactive_reply *reply)
{
    auto *c = reinterpret_cast<instmgr_show_cxt *>(cxt);
    instcm_cxt_evt_dequeue(cxt);
    uint32_t pkg_cnt = reply != nullptr ? reply->pkgs_cnt : 0;
    char **pkgs = nullptr;
    if (pkg_cnt > 0) {
        // The names are copied because the filter below may change the list and its count, while
        // the reply is const and not ours to alter. calloc leaves the slots not yet filled null if
        // a copy fails halfway.
        pkgs = static_cast<char **>(std::calloc(pkg_cnt, sizeof(char *)));
        bool ok = pkgs != nullptr;
        for (uint32_t i = 0; ok && i < pkg_cnt; ++i) {
            pkgs[i] = strdup(reply->pkgs[i].name != nullptr ? reply->pkgs[i].name : "");
            if (pkgs[i] == nullptr) {
                INSTMGR_LOG("ERROR: %s Failed to allocate memory for pkgs \n", __func__);
                ok = false;
            }
        }
        if (!ok) {
            inst_free_string_list(pkg_cnt, &pkgs);
            instcm_cxt_free(cxt);
            return;
        }
    }
    // The second name list counts only when its presence bit is set; otherwise its length is taken
    // as 0 and the array is not read.
    const bool has_inactive = reply != nullptr && (reply->present[1] & 0x1) != 0;
    const uint32_t inact_cnt = has_inactive ? reply->inactive_names_cnt : 0;
    if (reply != nullptr && ((reply->present[1] & 0x2) != 0 || (reply->sp_list.present[0] & 0x1) != 0))
        instmgr_filter_show_inactive_pkgs(&pkgs, &pkg_cnt, &reply->sp_list);
    std::string text;
    // Tested after the filter, so a list whose packages were all hidden reads as empty.
    if (pkg_cnt == 0 && inact_cnt == 0) {
        text = "No inactive package(s) in software repository\n";
    } else {
        INSTMGR_LOG("INFO: pkg count=%d  inact count=%d\n", static_cast<int>(pkg_cnt), static_cast<int>(inact_cnt));
        // The total covers both lists: if the filter leaves 1 of 3 packages and there are 2
        // inactive names, the heading says 3 and three lines follow.
        text = swd::format("%d inactive package(s) found:\n", static_cast<int>(pkg_cnt + inact_cnt));
        for (uint32_t i = 0; i < pkg_cnt; ++i)
            text += swd::format("    %s\n", pkgs[i]);
        for (uint32_t i = 0; i < inact_cnt; ++i)
            text += swd::format("    %s\n", reply->inactive_names[i] ? reply->inactive_names[i] : "");
    }
    answer_show_client(c, text, __func__);
    // Uses the count as the filter left it, which must match the list it left.
    inst_free_string_list(pkg_cnt, &pkgs);
    instcm_cxt_free(cxt);
}

extern "C" void instmgr_filter_show_inactive_pkgs(char ***names, uint32_t *count, const struct wirec_serv_packs *sp)
{
    if (names == nullptr || count == nullptr || sp == nullptr)
        return;
    if (*count == 0) {
        INSTMGR_LOG("SPINFO: No packages to filter\n");
        return;
    }
    // A view of the reply's list; the filter only reads it.
    inst_sp_list view{};
    // The view borrows the details from the reply, so it must not be freed here or outlive this
    // call.
    view.sp_details = sp->sp_details;
    view.sp_cnt = sp->sp_cnt;
    view.present = (sp->present[0] & 0x1) != 0 ? INST_SP_LIST_DETAILS_PRESENT : 0;
    char **sp_names = nullptr;
    uint32_t sp_cnt = 0;
    if (instcomm_filter_sp_nontp_rpms_from_pkg_list(names, count, &sp_names, &sp_cnt, &view) != 0)
        INSTMGR_LOG("SPERROR: %s Failed to hide sp rpms from inactive pkgs\n", __func__);
    // The names handed out by the filter belong to this function and are released whether or not
    // the filter succeeded; callers do not get to see them.
    inst_free_string_list(sp_cnt, &sp_names);
}

extern "C" void instmgr_invalidate_add_ids(char **names, uint32_t count)
{
    if (names == nullptr || count == 0)
        return;
    int32_t *ids = nullptr;
    uint32_t id_cnt = 0;
    if (uint64_t rc = instcomm_add_id_remove_ids_containing_package_names(names, count, &ids, &id_cnt); rc != 0) {
        INSTMGR_LOG("Failed to remove ids containing pkg names, rc=%lx\n", static_cast<unsigned long>(rc));
        std::free(ids);
        return;
    }
    // Nothing is logged when no id was affected. Otherwise the ids are joined with spaces and
    // logged under the notice; if joining fails, the ids are already removed and just the failure
    // is logged.
    if (id_cnt > 0) {
        char *text = nullptr;
        if (uint64_t rc = instcomm_add_id_get_ids_str(ids, id_cnt, ' ', &text); rc != 0) {
            INSTMGR_LOG("Failed to create id string with %d removed, ids, rc=%lx\n", static_cast<int>(id_cnt),
                        static_cast<unsigned long>(rc));
        } else {
            instmgr_log_internal('I', gl.sync_op,
                                 "Due to this operation, the following add operation IDs are no longer valid:\n");
            instmgr_log_internal('I', gl.sync_op, "%s\n", text);
        }
        // Still null if no string was made, which free accepts, so both outcomes share this line.
        std::free(text);
    }
    std::free(ids);
}
