// The administration plane's action server ("/action/instmgr-action/gl/"):
// each handler checks the keys, builds the request of the plane's install
// manager for its operation, gives the read 1800 seconds and sends the
// request with the read as its context; the read stays open until the
// plane's reply resumes it with {OperationID, Log} (instmgr_tolv_edm_reply.cpp).
// A refused or unsent request is answered at once, with at most a Log.
#include "core/instmgr_daemon.h"
#include "core/instmgr_gl.h"
#include "generic/instmgr_fsm_generic.h"
#include "rcode.h"
#include "swd/format.hpp"
#include "swd/secret.hpp"
#include "views/instmgr_edm.h"
#include "views/instmgr_edm_action.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace
{

constexpr uint32_t k_plane_limit_s = 1800;
constexpr size_t k_text_max = 1023; // the answer's texts fit 1024 characters
constexpr const char *k_duplicate_names = "ERROR: duplicate input file names found:\n  %s\n  %s\n";

using swd::edm_action::decoded_key;
using swd::edm_action::key_present;

// Answers the read at once: the record with the Log text (none for an empty
// record). 0, or the encoder's code.
uint64_t answer_now(regtree_edm_req_t *req, std::optional<std::string> log)
{
    if (log && log->size() > k_text_max)
        log->resize(k_text_max);
    instmgr_tolv_operation_id rec{};
    rec.Log = log ? log->data() : nullptr;
    return instmgr_edm_set_parcel(req, &rec, &instmgr_tolv_operation_id_parcel, "parcel_encode failed\n");
}

struct Texts {
    const char *missing;  // no key with text
    const char *not_sent; // the request could not be sent
    const char *suspend;  // logged when the read stays open
};

// The common tail: the read's time limit, then the request. `send` returns
// 0 when the request was sent.
template <typename Send> uint64_t tail(regtree_edm_req_t *req, const char *fn, const Texts &t, Send send)
{
    if (uint32_t rc = regtree_restart_timeout_edm(req, k_plane_limit_s); rc != 0) {
        INSTMGR_LOG("%s: Failed to increase Regtree EDM timeout, rc = %d\n", fn, static_cast<int>(rc));
        return answer_now(req, std::nullopt);
    }
    INSTMGR_LOG("%s: Increased Regtree EDM timeout to %d seconds\n", fn, static_cast<int>(k_plane_limit_s));
    if (send() != 0)
        return answer_now(req, std::string(t.not_sent));
    INSTMGR_LOG("%s", t.suspend);
    return REGTREE_SUSPENDED;
}

// The request of a kind with the SDR header filled as every request to the
// plane has it.
template <typename Req> Req with_header()
{
    Req q{};
    instmgr_fsm_fill_sdr_hdr(&q.hdr);
    WIREC_SET(&q, 1);
    return q;
}

// A text list of the request: pointers into `texts`, which outlive the send
// (the request is encoded when it is sent).
std::vector<char *> pointers(std::vector<std::string> &texts)
{
    std::vector<char *> out;
    for (std::string &t : texts)
        out.push_back(t.data());
    return out;
}

// Step 2 and 3 of the text handlers: the texts of the keys, in slot order.
// nullopt with the answer given (`*rc`) when there is none or a key does
// not decode.
std::optional<std::vector<std::string>> texts_of(regtree_edm_req_t *req, const regtree_edm_keys_t *keys, const char *fn,
                                                 const char *missing, uint64_t *rc)
{
    bool failed = false;
    uint32_t with_text = 0;
    for (uint32_t i = 0; i < REGTREE_EDM_MAX_KEYS && !failed; ++i) {
        std::optional<std::string> t = decoded_key(keys, i, &failed);
        if (t && !t->empty())
            ++with_text;
    }
    if (with_text == 0) {
        *rc = answer_now(req, std::string(missing));
        return std::nullopt;
    }
    std::vector<std::string> out;
    failed = false;
    for (uint32_t i = 0; i < REGTREE_EDM_MAX_KEYS; ++i) {
        std::optional<std::string> t = decoded_key(keys, i, &failed);
        if (failed) {
            *rc = answer_now(req, std::nullopt);
            return std::nullopt;
        }
        if (!t || t->empty())
            continue;
        INSTMGR_LOG("%s Decoded String=%s\n", fn, t->c_str());
        INSTMGR_LOG("%s Decoded String length =%d\n", fn, static_cast<int>(t->size()));
        out.push_back(std::move(*t));
    }
    return out;
}

// The first text that occurs again later, as the duplicate answer.
std::optional<std::string> duplicate_names(const std::vector<std::string> &texts)
{
    for (size_t i = 0; i < texts.size(); ++i)
        for (size_t j = i + 1; j < texts.size(); ++j)
            if (texts[i] == texts[j])
                return swd::format(k_duplicate_names, texts[i].c_str(), texts[j].c_str());
    return std::nullopt;
}

// The ids of the number keys, in slot order.
std::vector<uint32_t> ids_of(const regtree_edm_keys_t *keys)
{
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < REGTREE_EDM_MAX_KEYS; ++i) {
        if (!key_present(keys, i))
            continue;
        uint32_t id = *static_cast<const uint32_t *>(keys->key[i]);
        INSTMGR_LOG("Argument at count %d is %d \n", static_cast<int>(out.size()), static_cast<int>(id));
        out.push_back(id);
    }
    return out;
}

std::optional<std::string> duplicate_ids(const std::vector<uint32_t> &ids)
{
    for (size_t i = 0; i < ids.size(); ++i)
        for (size_t j = i + 1; j < ids.size(); ++j)
            if (ids[i] == ids[j])
                return swd::format("ERROR: duplicate input ids found:\n  %d\n  %d\n", static_cast<int>(ids[i]),
                                   static_cast<int>(ids[j]));
    return std::nullopt;
}

// Kinds of the remove, prepare, activate and deactivate requests.
constexpr uint32_t k_kind_clean = 0, k_kind_names = 1, k_kind_ids = 2, k_kind_prepared = 3, k_kind_nodes = 4;

// A handler of package names (or node names): `special` is the single word
// that stands for the whole command ("clean", "activate"), with its kind.
template <typename Req, typename Sendfn>
uint64_t names_handler(regtree_edm_req_t *req, const regtree_edm_keys_t *keys, const char *fn, const char *entry_line,
                       const Texts &t, Sendfn sendfn, bool nodes = false, const char *special = nullptr)
{
    if (entry_line != nullptr)
        INSTMGR_LOG(entry_line, fn);
    uint64_t rc = 0;
    std::optional<std::vector<std::string>> texts = texts_of(req, keys, fn, t.missing, &rc);
    if (!texts)
        return rc;
    Req q = with_header<Req>();
    if (special != nullptr && texts->front() == special) {
        const bool clean = std::strcmp(special, "clean") == 0;
        if (texts->size() > 1) {
            if (clean)
                return answer_now(req, std::string("Install prepare clean operation has extra argumentSyntax is : "
                                                   "install prepare clean\n"));
            INSTMGR_LOG("Install activate operation has syntax errorPlease correct the syntax and try again\n");
            return answer_now(req, std::nullopt);
        }
        q.kind = clean ? k_kind_clean : k_kind_prepared;
        WIREC_SET(&q, 4);
        return tail(req, fn, t, [&] { return sendfn(gl.tolv_instmgr_hdl, &q, req); });
    }
    if (std::optional<std::string> dup = duplicate_names(*texts))
        return answer_now(req, dup);
    std::vector<char *> list = pointers(*texts);
    if constexpr (requires { q.nodes; }) {
        if (nodes) {
            q.nodes = list.data();
            q.nodes_cnt = static_cast<uint32_t>(list.size());
            WIREC_SET(&q, 5);
            q.kind = k_kind_nodes;
            WIREC_SET(&q, 4);
            return tail(req, fn, t, [&] { return sendfn(gl.tolv_instmgr_hdl, &q, req); });
        }
    }
    q.names = list.data();
    q.names_cnt = static_cast<uint32_t>(list.size());
    WIREC_SET(&q, 2);
    q.kind = k_kind_names;
    WIREC_SET(&q, 4);
    return tail(req, fn, t, [&] { return sendfn(gl.tolv_instmgr_hdl, &q, req); });
}

template <typename Req, typename Sendfn>
uint64_t ids_handler(regtree_edm_req_t *req, const regtree_edm_keys_t *keys, const char *fn, const Texts &t,
                     Sendfn sendfn)
{
    INSTMGR_LOG("Inside function %s\n", fn);
    std::vector<uint32_t> ids = ids_of(keys);
    if (ids.empty())
        return answer_now(req, std::string(t.missing));
    if (std::optional<std::string> dup = duplicate_ids(ids))
        return answer_now(req, dup);
    Req q = with_header<Req>();
    q.ids = ids.data();
    q.ids_cnt = static_cast<uint32_t>(ids.size());
    WIREC_SET(&q, 3);
    q.kind = k_kind_ids;
    WIREC_SET(&q, 4);
    return tail(req, fn, t, [&] { return sendfn(gl.tolv_instmgr_hdl, &q, req); });
}

// What the plane's add request carries of a source: its kind (0 a
// directory, 1 tftp, 2 scp), user, server and path. The source is read with
// the one reading of a user part every road shares (swd/secret.hpp): it runs
// to the last '@', so a password may hold ':', '@' and ';'. The request has
// no field for a password and the plane needs none, so none is carried: an
// scp or tftp source loses it with the user part, a directory road's source
// goes without it.
struct PlaneSource {
    uint32_t type = 0;
    std::string user, server, path;
};

// The text after the word `kind` and the ':' run that ends it, when the
// source begins so ("scp:..." for "scp").
std::optional<std::string_view> after_word(std::string_view source, std::string_view kind)
{
    if (source.substr(0, kind.size()) != kind || source.size() == kind.size() || source[kind.size()] != ':')
        return std::nullopt;
    source.remove_prefix(kind.size());
    while (!source.empty() && source.front() == ':')
        source.remove_prefix(1);
    return source;
}

// "scp:" user "@" server ":" path ("scp://" too); nullopt when a part is
// missing.
std::optional<PlaneSource> scp_source(std::string_view body)
{
    if (body.substr(0, 2) == "//")
        body.remove_prefix(2);
    std::optional<std::string_view> user = swd::source_user(body);
    std::string_view host = body.substr(swd::source_host_start(body));
    const size_t colon = host.find(':');
    if (!user || user->empty() || colon == 0 || colon == std::string_view::npos || colon + 1 == host.size())
        return std::nullopt;
    return PlaneSource{2, std::string(*user), std::string(host.substr(0, colon)), std::string(host.substr(colon + 1))};
}

// "tftp://" server "/" path: the path keeps its leading '/'; a user part
// is no part of a tftp request and is dropped. nullopt when the server or
// the path is missing.
std::optional<PlaneSource> tftp_source(std::string_view body)
{
    while (!body.empty() && body.front() == '/')
        body.remove_prefix(1);
    std::string_view host = body.substr(swd::source_host_start(body));
    const size_t slash = host.find('/');
    if (slash == 0 || slash == std::string_view::npos || slash + 1 == host.size())
        return std::nullopt;
    return PlaneSource{1, "", std::string(host.substr(0, slash)), std::string(host.substr(slash))};
}

} // namespace

extern "C" {

uint64_t instmgr_edm_tolv_action_install_add_operation(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    const char *fn = __func__;
    constexpr const char *missing = "install add commmand requires atleast one valid package to add package(s) to "
                                    "repository. Syntax: install add package1 package2 ....\n";
    const Texts t{missing, "Install add operation failed due to communication failure\n",
                  "Suspending regtree show active edm_get request\n"};
    INSTMGR_LOG("Inside function %s\n", fn);
    bool failed = false;
    std::vector<std::string> texts; // every key with text, in slot order
    for (uint32_t i = 0; i < REGTREE_EDM_MAX_KEYS && !failed; ++i) {
        std::optional<std::string> k = decoded_key(keys, i, &failed);
        if (k && !k->empty())
            texts.push_back(std::move(*k));
    }
    if (texts.empty())
        return answer_now(req, std::string(missing));
    const std::string &source = texts.front();
    PlaneSource src;
    if (std::optional<std::string_view> body = after_word(source, "scp")) {
        std::optional<PlaneSource> s = scp_source(*body);
        if (!s)
            return answer_now(req, std::string("Install add operation for SCP command has syntax error.\n"));
        src = std::move(*s);
    } else if (std::optional<std::string_view> body = after_word(source, "tftp")) {
        std::optional<PlaneSource> s = tftp_source(*body);
        if (!s)
            return answer_now(req, std::string("Install add operation for TFTP command has syntax error.\n"));
        src = std::move(*s);
    } else {
        for (size_t i = 0; i < texts.size(); ++i) {
            const std::string log_text = i == 0 ? swd::mask_source(texts[i]) : texts[i];
            INSTMGR_LOG("%s Decoded String=%s\n", fn, log_text.c_str());
            INSTMGR_LOG("%s Decoded String length =%d\n", fn, static_cast<int>(texts[i].size()));
        }
        if (texts.size() < 2)
            return answer_now(req, std::string("Install add operation has syntax error\n"));
        src.path = swd::source_without_password(source);
    }
    if (src.type != 0) {
        // The parts the request carries, none of which holds a password.
        int n = 1;
        INSTMGR_LOG("%d Token is %s\n", n, src.type == 1 ? "tftp" : "scp");
        if (src.type == 2)
            INSTMGR_LOG("%d Token is %s\n", ++n, src.user.c_str());
        INSTMGR_LOG("%d Token is %s\n", ++n, src.server.c_str());
        INSTMGR_LOG("%d Token is %s\n", ++n, src.path.c_str());
    }
    auto q = with_header<wirec_tolv_sdr_inst_add_action_for_tolv_req>();
    q.source_type = src.type;
    q.path = src.path.data();
    if (src.type == 2) {
        q.user = src.user.data();
        WIREC_SET(&q, 3);
    }
    if (src.type != 0) {
        q.server = src.server.data();
        WIREC_SET(&q, 4);
    }
    WIREC_SET(&q, 2);
    WIREC_SET(&q, 5);
    std::vector<std::string> pkgs(texts.begin() + 1, texts.end());
    std::vector<char *> list = pointers(pkgs);
    INSTMGR_LOG("Package count is %d\n", static_cast<int>(list.size()));
    q.pkgs = list.data();
    q.pkgs_cnt = static_cast<uint32_t>(list.size());
    WIREC_SET(&q, 6);
    return tail(req, fn, t, [&] { return tolv_instmgr_sdr_inst_add_action_for_tolv(gl.tolv_instmgr_hdl, &q, req); });
}

uint64_t instmgr_edm_tolv_action_install_remove_operation(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    return names_handler<wirec_tolv_sdr_inst_remove_action_for_tolv_req>(
        req, keys, __func__, nullptr,
        {"Install remove commmand requires atleast one package to remove Syntax: install remove package1 package2 "
         "....\n",
         "Install remove operation failed due to communication failure\n",
         "Suspending Tolvaran install remove response\n"},
        tolv_instmgr_sdr_inst_remove_action_for_tolv);
}

uint64_t instmgr_edm_tolv_action_install_remove_id_operation(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    return ids_handler<wirec_tolv_sdr_inst_remove_action_for_tolv_req>(
        req, keys, __func__,
        {"install remove commmand requires atleast one valid operation number to remove packages .Syntax: install "
         "remove id id1 id2 ....\n",
         "Install remove operation failed due to communication failure\n",
         "Suspending Tolvaran install remove response\n"},
        tolv_instmgr_sdr_inst_remove_action_for_tolv);
}

uint64_t instmgr_edm_tolv_action_install_extract_operation(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    const char *fn = __func__;
    const Texts t{"Install extract commmand requires atleast one package to extract Syntax: install extract "
                  "package1 package2 ....\n",
                  "Install extract operation failed due to communication failure\n",
                  "Suspending Tolvaran install extract response\n"};
    INSTMGR_LOG("Entering %s\n", fn);
    uint64_t rc = 0;
    std::optional<std::vector<std::string>> texts = texts_of(req, keys, fn, t.missing, &rc);
    if (!texts)
        return rc;
    if (std::optional<std::string> dup = duplicate_names(*texts))
        return answer_now(req, dup);
    auto q = with_header<wirec_tolv_sdr_inst_extract_action_for_tolv_req>();
    std::vector<char *> list = pointers(*texts);
    q.names = list.data();
    q.names_cnt = static_cast<uint32_t>(list.size());
    WIREC_SET(&q, 3);
    return tail(req, fn, t,
                [&] { return tolv_instmgr_sdr_inst_extract_action_for_tolv(gl.tolv_instmgr_hdl, &q, req); });
}

uint64_t instmgr_edm_tolv_action_install_prepare_operation(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    return names_handler<wirec_tolv_sdr_inst_prepare_action_for_tolv_req>(
        req, keys, __func__, "Inside function %s\n",
        {"Install prepare commmand requires atleast one package to prepare Syntax: install prepare package1 package2 "
         "....\n",
         "Install prepre operation failed due to communication failure\n",
         "Suspending Tolvaran install prepare response\n"},
        tolv_instmgr_sdr_inst_prepare_action_for_tolv, false, "clean");
}

uint64_t instmgr_edm_tolv_action_install_prepare_id_operation(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    return ids_handler<wirec_tolv_sdr_inst_prepare_action_for_tolv_req>(
        req, keys, __func__,
        {"install prepare commmand requires atleast one valid operation number to prepare packages .Syntax: install "
         "prepare id id1 id2 ....\n",
         "Install prepre operation failed due to communication failure\n",
         "Suspending Tolvaran install prepare response\n"},
        tolv_instmgr_sdr_inst_prepare_action_for_tolv);
}

uint64_t instmgr_edm_tolv_action_install_activate_operation(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    return names_handler<wirec_tolv_sdr_inst_activate_action_for_tolv_req>(
        req, keys, __func__, "Inside function %s\n",
        {"Install activate commmand requires atleast one package to activate Syntax: install activate package1 "
         "package2 ....\n",
         "Install activate operation failed due to communication failure\n",
         "Suspending Tolvaran install activate response\n"},
        tolv_instmgr_sdr_inst_activate_action_for_tolv, false, "activate");
}

uint64_t instmgr_edm_tolv_action_install_activate_id_operation(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    return ids_handler<wirec_tolv_sdr_inst_activate_action_for_tolv_req>(
        req, keys, __func__,
        {"install activate commmand requires atleast one valid operation number to activate packages .Syntax: "
         "install activate id id1 id2 ....\n",
         "Install activate operation failed due to communication failure\n",
         "Suspending Tolvaran install activate response\n"},
        tolv_instmgr_sdr_inst_activate_action_for_tolv);
}

uint64_t instmgr_edm_tolv_action_install_activate_nodes_operation(regtree_edm_req_t *req,
                                                                  const regtree_edm_keys_t *keys)
{
    return names_handler<wirec_tolv_sdr_inst_activate_action_for_tolv_req>(
        req, keys, __func__, "Inside function %s\n",
        {"Install activate commmand requires atleast one node to activate Syntax: install activate node1 node2 "
         "....\n",
         "Install activate operation failed due to communication failure\n",
         "Suspending Tolvaran install activate response\n"},
        tolv_instmgr_sdr_inst_activate_action_for_tolv, true, "activate");
}

uint64_t instmgr_edm_tolv_action_install_deactivate_operation(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    return names_handler<wirec_tolv_sdr_inst_deactivate_action_for_tolv_req>(
        req, keys, __func__, "Inside function %s\n",
        {"Install deactivate commmand requires atleast one packageto deactivate Syntax: install deactivate package1 "
         "package2 ....\n",
         "Install deactivate operation failed due to communication failure\n",
         "Suspending Tolvaran install deactivate response\n"},
        tolv_instmgr_sdr_inst_deactivate_action_for_tolv);
}

uint64_t instmgr_edm_tolv_action_install_deactivate_id_operation(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    return ids_handler<wirec_tolv_sdr_inst_deactivate_action_for_tolv_req>(
        req, keys, __func__,
        {"install deactivate commmand requires atleast one valid operation number to deactivate packages .Syntax: "
         "install deactivate id id1 id2 ....\n",
         "Install deactivate operation failed due to communication failure\n",
         "Suspending Tolvaran install deactivate response\n"},
        tolv_instmgr_sdr_inst_deactivate_action_for_tolv);
}

uint64_t instmgr_edm_tolv_action_install_commit_operation(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    const char *fn = __func__;
    constexpr const char *not_commit = "Not an Install commit Syntax: install commit ....\n";
    INSTMGR_LOG("Inside function %s\n", fn);
    const char *first = instmgr_edm_string_key(keys, 0);
    if (first == nullptr || std::strcmp(first, "commit") != 0)
        return answer_now(req, std::string(not_commit));
    auto q = with_header<wirec_tolv_sdr_inst_install_commit_for_tolv_req>();
    return tail(req, fn,
                {not_commit, "Install commit operation failed due to communication failure\n",
                 "Suspending Tolvaran install commit response\n"},
                [&] { return tolv_instmgr_sdr_inst_install_commit_for_tolv(gl.tolv_instmgr_hdl, &q, req); });
}

} // extern "C"
