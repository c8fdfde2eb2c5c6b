// The views of the nodes' own package sets ("show install active",
// "committed", "superseded" and the management agent's per-node lists):
// each asks the show gate, starts the fan-out to the agents and leaves the
// request open; while an operation blocks the show, or when the fan-out
// cannot start, the command-line forms answer at once with one row that
// carries the message, the management agent's forms with no data or a
// failure. Runs on the oper data-manager thread.
#include "core/instmgr_gl.h"
#include "core/ports.h"
#include "views/instmgr_edm.h"

#include "rcode.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Shared by the three command-line forms while the show gate is closed: the same text goes to the
// log and into the ErrorMessage of the answered row.
constexpr const char *k_in_progress =
    "Install operation is in progress.\nPlease use 'show install request' to monitor the status.";
constexpr const char *k_unable = "Unable to process request";
constexpr const char *k_unable_again = "Unable to process request...Try again";
constexpr uint32_t k_card_class_all = 3;

uint64_t encode_into(regtree_edm_req_t *req, const void *rec, const parcel_descriptor *desc)
{
    return instmgr_edm_set_parcel(req, rec, desc, "parcel_encode failed, rc(%d): %s");
}

// The one-row answers that carry a message.
uint64_t answer_act_row(regtree_edm_req_t *req, const char *msg)
{
    // The row and the record that points at it live on this stack frame, so the encoding has to
    // happen before the return. The field is a plain char pointer, hence the cast; the message is
    // a constant and nothing here frees it.
    instmgr_tolv_show_inst_act_row row{};
    row.ErrorMessage = const_cast<char *>(msg);
    instmgr_tolv_show_inst_act_td rec{};
    rec.ActivePackageInfo = {1, &row};
    return encode_into(req, &rec, &instmgr_tolv_show_inst_act_td_parcel);
}

uint64_t answer_commit_row(regtree_edm_req_t *req, const char *msg)
{
    instmgr_tolv_show_inst_commit_row row{};
    row.ErrorMessage = const_cast<char *>(msg);
    instmgr_tolv_show_inst_commit_td rec{};
    rec.CommittedPackageInfo = {1, &row};
    return encode_into(req, &rec, &instmgr_tolv_show_inst_commit_td_parcel);
}

uint64_t answer_sup_row(regtree_edm_req_t *req, const char *msg)
{
    instmgr_show_inst_sup_row row{};
    row.ErrorMessage = const_cast<char *>(msg);
    instmgr_show_inst_sup_td rec{};
    rec.SupersededPackageInfo = {1, &row};
    return encode_into(req, &rec, &instmgr_show_inst_sup_td_parcel);
}

// The decoded text of a string key; NULL when absent or not decodable.
char *key_text(const regtree_edm_keys_t *keys, uint32_t i)
{
    // A missing key set, an index past the count and an empty slot all give NULL, so one_node()
    // can ask for key 0 without checking first.
    if (keys == nullptr || i >= keys->count || keys->key[i] == nullptr)
        return nullptr;
    char *text = nullptr;
    uint32_t len = 0;
    if (regtree_string_decode(static_cast<const char *>(keys->key[i]), &text, &len) != 0)
        return nullptr;
    // The caller takes over the decoded text. one_node() parks it in node_name, which is released
    // with std::free.
    return text;
}

// A one-node YANG view: the location of the key (separators swapped) for the
// fan-out start to take over.
uint64_t one_node(regtree_edm_req_t *req, const regtree_edm_keys_t *keys, bool active)
{
    char *loc = key_text(keys, 0);
    if (active)
        INSTMGR_LOG("Location is %s\n", loc != nullptr ? loc : "");
    if (loc != nullptr)
        instmgr_edm_swap_path_separators(loc);
    // node_name is shared state that outlives this call: the name left by an earlier request is
    // freed before the new one replaces it. Without a usable key it becomes NULL, and the request
    // still goes on to the gate.
    std::free(node_name);
    node_name = loc;
    INSTMGR_LOG("Node name is %s\n", loc != nullptr ? loc : "");
    INSTMGR_LOG(active ? "Active request for yang\n" : "committed request for yang\n");
    // A nonzero answer from the gate means that the show may run. The name has to be in node_name
    // before this point, because install_show_active() and install_show_committed() get only the
    // request and the message kind, not the location.
    if (instmgr_is_show_allowed(active ? "active" : "committed") != 0) {
        uint64_t rc = active ? install_show_active(req, INSTMSG_YANG_SH_ACTIVE)
                             : install_show_committed(req, INSTMSG_YANG_SH_COMMITTED);
        if (rc == 0) {
            INSTMGR_LOG(active ? "Suspending regtree edm_get request\n"
                               : "Suspending regtree commit edm_get request\n");
            // Suspended means that no data has been set yet and the request stays open; only a
            // start that returned 0 may answer this way.
            return REGTREE_SUSPENDED;
        }
    } else {
        // No fan-out was started to take the name over, so it is dropped here and the pointer
        // cleared, which keeps the free at the top of the next call from releasing it twice.
        std::free(node_name);
        node_name = nullptr;
    }
    INSTMGR_LOG("%s", k_unable);
    return REGTREE_FAILURE;
}

uint64_t all_nodes(regtree_edm_req_t *req, bool active)
{
    // A closed gate counts as no data here, while one_node() answers the same condition with a
    // failure.
    if (instmgr_is_show_allowed(active ? "active" : "committed") == 0)
        return REGTREE_NO_DATA;
    uint64_t rc = active ? install_show_active(req, INSTMSG_YANG_SH_ALL_ACTIVE)
                         : install_show_committed(req, INSTMSG_YANG_SH_ALL_COMMITTED);
    if (rc == 0) {
        INSTMGR_LOG("Suspending regtree edm_get request\n");
        return REGTREE_SUSPENDED;
    }
    INSTMGR_LOG("%s", k_unable);
    return REGTREE_FAILURE;
}

} // namespace

extern "C" {

uint64_t instmgr_edm_active_get(regtree_edm_req_t *req, const regtree_edm_keys_t *)
{
    INSTMGR_LOG("Active request from CLI\n");
    // The gate is asked before the fan-out, so a blocked show sends nothing to the agents and is
    // completed within this call.
    if (instmgr_is_show_allowed("active") == 0) {
        INSTMGR_LOG("%s", k_in_progress);
        return answer_act_row(req, k_in_progress);
    }
    if (install_show_active(req, INSTMSG_SH_ACTIVE) == 0) {
        INSTMGR_LOG("Suspending regtree edm_get request\n");
        return REGTREE_SUSPENDED;
    }
    // The active view fails where the other two answer the message.
    INSTMGR_LOG("%s", k_unable);
    return REGTREE_FAILURE;
}

uint64_t instmgr_edm_committed_get(regtree_edm_req_t *req, const regtree_edm_keys_t *)
{
    INSTMGR_LOG("committed request for CLI\n");
    // The message starts as the blocked text and changes only when the gate was open but the start
    // failed, so both cases can share the log line and the one-row answer at the end.
    const char *msg = k_in_progress;
    if (instmgr_is_show_allowed("committed") != 0) {
        if (install_show_committed(req, INSTMSG_SH_COMMITTED) == 0) {
            INSTMGR_LOG("Suspending regtree commit edm_get request\n");
            return REGTREE_SUSPENDED;
        }
        msg = k_unable;
    }
    INSTMGR_LOG("%s", msg);
    return answer_commit_row(req, msg);
}

uint64_t instmgr_edm_superseded_get(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    // Key 0 picks the form: the number 1 is the management agent's, whose answers are no data,
    // suspended or failure. Anything else falls through to the command-line form, which reports
    // trouble as a row.
    if (instmgr_edm_number_key(keys, 0) == 1) {
        INSTMGR_LOG("edm_get_superseded for yang\n");
        if (instmgr_is_show_allowed("superseded") == 0)
            return REGTREE_NO_DATA;
        if (install_show_superseded(req, INSTMSG_YANG_SH_SUPERSEDED) == 0)
            return REGTREE_SUSPENDED;
        INSTMGR_LOG("parcel_encode failed, rc(%d): %s", static_cast<int>(REGTREE_FAILURE),
                    rcode_strerror(REGTREE_FAILURE));
        return REGTREE_FAILURE;
    }
    const char *msg = k_in_progress;
    if (instmgr_is_show_allowed("superseded") != 0) {
        if (install_show_superseded(req, INSTMSG_SH_SUPERSEDED) == 0) {
            INSTMGR_LOG("Suspending regtree edm_get request\n");
            return REGTREE_SUSPENDED;
        }
        msg = k_unable_again;
    }
    INSTMGR_LOG("%s", msg);
    return answer_sup_row(req, msg);
}

uint64_t instmgr_edm_packages_active_node_get(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    return one_node(req, keys, true);
}

uint64_t instmgr_edm_packages_committed_node_get(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    return one_node(req, keys, false);
}

uint64_t instmgr_edm_packages_active_node_datalist(regtree_edm_req_t *req, const regtree_edm_keys_t *)
{
    return all_nodes(req, true);
}

uint64_t instmgr_edm_packages_committed_node_datalist(regtree_edm_req_t *req, const regtree_edm_keys_t *)
{
    return all_nodes(req, false);
}

uint64_t instmgr_edm_active_list(regtree_edm_req_t *req)
{
    INSTMGR_LOG("instmgr_edm_active_list() is called.");
    // The list starts as NULL because the failure path passes it to regtree_edm_list_free() even
    // when the create call has set nothing.
    regtree_edm_list_t *list = nullptr;
    uint32_t rc = regtree_edm_list_create(&list);
    if (rc != 0) {
        INSTMGR_LOG("ERROR! %s regtree_edm_list_create failed: %d(%s)\n", "instmgr_edm_active_list",
                    static_cast<int>(rc), rcode_strerror(rc));
        regtree_edm_list_free(list);
        return rc;
    }
    uint32_t *ips = nullptr;
    uint32_t n = static_cast<uint32_t>(instmgr_ports.agent_nodes(k_card_class_all, &ips));
    // The address array is tested as well as the count, so a count that comes back without an
    // array adds no entries.
    for (uint32_t i = 0; i < n && ips != nullptr; ++i) {
        uint32_t id = instcomm_pkgdist_get_nodeid_for_ip(ips[i]);
        char name[32] = {};
        instmgr_ports.node_name(id, name, sizeof(name));
        // The buffer is zeroed for each node and its last byte is forced to zero, so a name is at
        // most 31 characters long and stays terminated whatever the port wrote.
        name[sizeof(name) - 1] = '\0';
        // The separators are swapped here as in one_node(), which swaps them in the key it
        // receives, so a listed name can come back as the key of a one-node request.
        instmgr_edm_swap_path_separators(name);
        INSTMGR_LOG("Node name is %s\n", name);
        rc = regtree_edm_list_add(list, name, -3, 0);
        if (rc != 0) {
            INSTMGR_LOG("ERROR! %s regtree_edm_list_add failed, rc(%d): %s", "instmgr_edm_active_list",
                        static_cast<int>(rc), rcode_strerror(rc));
            // A failed add gives up the whole list: the partly built list and the address array
            // are both freed, and the request is left without a list.
            regtree_edm_list_free(list);
            std::free(ips);
            return rc;
        }
    }
    std::free(ips);
    // From here the list belongs to the request. The address array was only needed to build the
    // names and is already freed.
    req->list = list;
    req->count = n;
    return 0;
}

} // extern "C"
