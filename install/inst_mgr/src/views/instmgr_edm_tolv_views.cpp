// The administration plane's views served on "/oper/tolv-instmgr/gl/" (and
// three of them under the SDR's "packages/"): each handler forwards the read
// as one request to the plane's install manager with the suspended read as
// its context and leaves it open; the reply callback hands the answer to the
// view's completion (instmgr_edm_tolv_resp.cpp), which resumes the read.
// The item "command/" runs a command line in the administration plane, for
// root, the daemon's own user and members of the install group only.
//
// The answer form of an active, inactive or committed read (text, or the
// structured form asked by the numbers 2, 3 and 64) is kept per read, so
// that two reads pending together each get their own form.
//
// Runs on the plane oper data-manager thread (and the SDR oper thread for
// "packages/").
#include "core/instmgr_gl.h"
#include "generic/instmgr_fsm_generic.h"
#include "plane/instmgr_replies.h"
#include "views/instmgr_edm.h"

#include "inst_runcmd.h"
#include "inst_safety.h"
#include "rcode.h"
#include "rundir.h"
#include "views/instmgr_tolv_edm_reply.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>

namespace
{

// Counted in seconds, so 25 minutes. It replaces the read's running timeout just before a command
// is forwarded, since the read stays open until the command's answer comes back.
constexpr uint32_t k_cmd_timeout_s = 1500;

// Guards the map below, which the plane thread and the SDR thread both use. An entry lives from
// just before a request is sent until its answer, or a failed send, takes it out. The request
// pointer serves only as a key here and is not followed.
std::mutex forms_mu;
std::map<const regtree_edm_req_t *, uint32_t> forms;

// The key kind follows from the root the read came on: a number on the
// SDR's root, a string on the plane's.
bool on_sdr_root(const regtree_edm_req_t *req)
{
    // The 9 is the length of "packages/", so this is a prefix test. A read without a path counts
    // as coming on the plane's root, and its key is then treated as a string.
    return req != nullptr && req->path != nullptr && std::strncmp(req->path, "packages/", 9) == 0;
}

// The first four bytes of a text key as a 32-bit number; a shorter key is
// copied with its terminating zero into a zeroed word.
uint32_t key_word(const char *key)
{
    // The bytes are taken as they lie, not parsed as decimal digits. A key made of the byte 2 and
    // its terminator copies two bytes, which read as 2 on a little-endian machine, while "detail"
    // copies only "deta". The zeroed word keeps the bytes that were not copied from being random,
    // and a null key gives 0.
    uint32_t word = 0;
    if (key != nullptr)
        std::memcpy(&word, key, std::min(std::strlen(key) + 1, sizeof word));
    return word;
}

// The decoded text of a string key (free()), or NULL after logging.
char *decoded_key(const regtree_edm_keys_t *keys, uint32_t i)
{
    // The caller owns the returned text. A null return covers both a missing key and one that
    // cannot be decoded, and the handlers below turn it into REGTREE_INVALID_ARG.
    char *text = nullptr;
    return instmgr_edm_decode_string_key(keys, i, &text, nullptr) == 0 ? text : nullptr;
}

// Starts a request with every field zeroed and only the header filled and marked. A handler that
// fills a further field must follow it with WIREC_SET and that field's number, as they do with 2
// and 3.
template <typename Req> Req with_header()
{
    Req q{};
    instmgr_fsm_fill_sdr_hdr(&q.hdr);
    WIREC_SET(&q, 1);
    return q;
}

// Sends a request whose context is the read: the suspended result, or the
// send's failure (logged with the request's name).
uint64_t sent(const char *fn, const char *what, uint64_t rc, const char *suspending)
{
    // Takes the result of a send that has already happened. Zero becomes REGTREE_SUSPENDED, which
    // leaves the read open for the reply callback; any other code goes back unchanged and ends the
    // read.
    if (rc != 0) {
        INSTMGR_LOG("%s: Failed to send %s request to tolv_instmgr, rc=%d\n", fn, what, static_cast<int>(rc));
        return rc;
    }
    INSTMGR_LOG("%s: Sent %s request to tolv_instmgr\n", fn, what);
    if (suspending != nullptr)
        INSTMGR_LOG("%s", suspending);
    return REGTREE_SUSPENDED;
}

// The view answers at once with a text when its request cannot be sent.
uint64_t sent_or_text(const char *fn, const char *what, uint64_t rc, regtree_edm_req_t *req, const char *text)
{
    // Once the send has failed no reply will come for this read, so it must be answered here. The
    // return value is then that of the encoding, not of the send: a failed send whose text encodes
    // well returns 0, and the reader sees the text instead of an error.
    if (rc == 0)
        return sent(fn, what, rc, nullptr);
    INSTMGR_LOG("%s: Failed to send %s request to tolv_instmgr, rc=%d\n", fn, what, static_cast<int>(rc));
    install_log rec{};
    // The record only borrows the text, which the callers pass as a literal, so it must not be
    // given to a function that frees its fields. The cast is there because the field is not const.
    rec.Log = const_cast<char *>(text);
    return instmgr_edm_set_parcel(req, &rec, &install_log_parcel, "parcel_encode failed, rc(%d): %s");
}

// Who may run a command in the administration plane.
bool may_run_commands(const regtree_edm_req_t *req)
{
    // Only the uid decides; the gid and pid are just logged on a refusal. The request is used
    // without a null check, so the caller has to make one first.
    return swd::install_peer_authorised(req->peer_uid);
}

} // namespace

namespace swd
{
// Has to run before the send, so that the form is already there when the reply is handled. A
// leftover entry under the same address is overwritten, so a request that reuses the address does
// not inherit an old form.
void tolv_read_form_set(const regtree_edm_req_t *req, uint32_t form)
{
    std::lock_guard lk(forms_mu);
    try {
        forms[req] = form;
    } catch (const std::bad_alloc &) {
        // Without room the read is answered in the text form.
    }
}

// Reads the form and removes it in one step, so a second call for the same read gives 0. Zero also
// stands for a read with no stored form, and it means the text form. Skipping this call would
// leave the entry in the map after the read has ended.
uint32_t tolv_read_form_take(const regtree_edm_req_t *req)
{
    std::lock_guard lk(forms_mu);
    auto it = forms.find(req);
    if (it == forms.end())
        return 0;
    uint32_t form = it->second;
    forms.erase(it);
    return form;
}
} // namespace swd

extern "C" {

uint32_t instmgr_edm_is_yang_request(uint32_t value)
{
    // All three values ask for the structured form; 64 additionally makes the active view set its
    // flag in the request. Other values, such as 0 for an absent key, give the text form.
    return value == 2 || value == 3 || value == 64 ? 1 : 0;
}

uint32_t instmgr_edm_is_rp_location(const char *location)
{
    // A case-sensitive search anywhere in the name: "0/RP0/CPU0" gives 1, "0/0/CPU0" gives 0, and
    // so does a null location.
    return location != nullptr && (std::strstr(location, "RP") != nullptr || std::strstr(location, "RSC") != nullptr)
               ? 1
               : 0;
}

// Answers 1 unless the plane is known to be idle. The daemon's own flag is tested first because it
// costs nothing; only when it is clear is the plane asked by running a command, and the calling
// thread waits for that output.
uint32_t is_operation_in_progress(void)
{
    if (gl.op_in_progress != 0) {
        INSTMGR_LOG("Zorv install operation progress\n");
        return 1;
    }
    // The plane's answer is read whole, however long its show output.
    std::string out;
    INSTMGR_LOG("Checking show install request on sysadmin\n");
    // The part in double quotes reaches adminexec as one argument, and the single quotes inside it
    // keep "show install request" together as one argument of adminshow. Only the path of
    // adminexec depends on the root and needs shell_quote.
    uint64_t rc = inst_runcmd_output(
        swd::shell_quote(swd::root_path("/pkg/bin/adminexec")) + " \"" +
            "source /opt/ostrela/tolvaran/bin/swtasks.sh ;/opt/ostrela/tolvaran/bin/adminshow 'show install request'" +
            "\"",
        out);
    // A command that could not be run tells nothing about the plane, so it counts as busy and the
    // show views return no data.
    if (rc != 0) {
        INSTMGR_LOG("%s:Error running 'show install request' on admin\n", __func__);
        return 1;
    }
    // Empty output counts as idle, as does the plane's own sentence. Any other text is taken as
    // the description of a running operation.
    if (out.empty() || out.find("No install operation in progress") != std::string::npos)
        return 0;
    INSTMGR_LOG("%s: Install operation is in progress. Show commands are blocked at this juncture \n", __func__);
    return 1;
}

uint64_t instmgr_edm_tolv_show_active_get(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    INSTMGR_LOG("Inside function %s\n", __func__);
    if (req == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        return REGTREE_INVALID_ARG;
    }
    // A key on the SDR's root points at a number, so it must not reach strcmp below as text. It is
    // left null there and only the form is read from it.
    const char *key = on_sdr_root(req) ? nullptr : instmgr_edm_string_key(keys, 0);
    uint32_t form = on_sdr_root(req) ? instmgr_edm_number_key(keys, 0) : key_word(key);
    // This check comes before the form is stored, so returning here leaves nothing in the map to
    // take back.
    if (is_operation_in_progress() != 0) {
        INSTMGR_LOG("Operation is in progress. Returning empty output\n");
        return REGTREE_NO_DATA;
    }
    auto q = with_header<wirec_tolv_sdr_inst_show_active_for_tolv_req>();
    // "detail" does not collide with the structured forms: its first four bytes, "deta", make a
    // large number that is none of 2, 3 and 64, so the branch below leaves this flag alone.
    if (key != nullptr && std::strcmp(key, "detail") == 0) {
        q.flag = 1;
        WIREC_SET(&q, 2);
    }
    // Of the structured forms only 64 changes the request. With 2 or 3 the log line is written,
    // the flag stays unset and the request is sent all the same; these forms matter later, when
    // the answer is built.
    if (instmgr_edm_is_yang_request(form) != 0) {
        if (form == 64) {
            INSTMGR_LOG("Setting SUPERSEDED Flag %d\n", 64);
            q.flag = 64;
            WIREC_SET(&q, 2);
        } else {
            INSTMGR_LOG("Superseded: Invalid request \n");
        }
    }
    swd::tolv_read_form_set(req, form);
    uint64_t rc = tolv_instmgr_sdr_inst_show_active_for_tolv(gl.tolv_instmgr_hdl, &q, req);
    // After a failed send no completion will run for this read, so its form has to be removed
    // here.
    if (rc != 0)
        swd::tolv_read_form_take(req);
    return sent(__func__, "sdr_inst_show_active__for_tolv", rc, "Suspending regtree show active edm_get request\n");
}

uint64_t instmgr_edm_tolv_show_commit_get(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    INSTMGR_LOG("Inside function %s\n", __func__);
    if (req == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        return REGTREE_INVALID_ARG;
    }
    // Here the key is read as a number without looking at the root. An absent key gives 0 and so
    // the text form.
    uint32_t form = instmgr_edm_number_key(keys, 0);
    if (is_operation_in_progress() != 0) {
        INSTMGR_LOG("Operation is in progress. Returning empty output\n");
        return REGTREE_NO_DATA;
    }
    auto q = with_header<wirec_tolv_sdr_inst_show_commit_for_tolv_req>();
    swd::tolv_read_form_set(req, form);
    uint64_t rc = tolv_instmgr_sdr_inst_show_commit_for_tolv(gl.tolv_instmgr_hdl, &q, req);
    if (rc != 0)
        swd::tolv_read_form_take(req);
    return sent(__func__, "sdr_inst_show_commit_for_tolv", rc, "Suspending regtree show commit edm_get request\n");
}

uint64_t instmgr_edm_tolv_show_inactive_get(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    INSTMGR_LOG("Inside function %s\n", __func__);
    if (req == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        return REGTREE_INVALID_ARG;
    }
    const char *key = instmgr_edm_string_key(keys, 0);
    // This view parses decimal digits, unlike the active view, which takes the raw bytes: "64"
    // gives 64, while a word such as "detail" gives 0 and so the text form.
    uint32_t form = key != nullptr ? static_cast<uint32_t>(std::strtoul(key, nullptr, 10)) : 0;
    INSTMGR_LOG("Is This request for YANG : %d\n", static_cast<int>(instmgr_edm_is_yang_request(form)));
    if (is_operation_in_progress() != 0) {
        INSTMGR_LOG("Operation is in progress. Returning empty output\n");
        return REGTREE_NO_DATA;
    }
    auto q = with_header<wirec_tolv_sdr_inst_show_inactive_for_tolv_req>();
    swd::tolv_read_form_set(req, form);
    uint64_t rc = tolv_instmgr_sdr_inst_show_inactive_for_tolv(gl.tolv_instmgr_hdl, &q, req);
    // The form is dropped before the text answer below is made, because that answer finishes the
    // read without the reply callback.
    if (rc != 0)
        swd::tolv_read_form_take(req);
    return sent_or_text(__func__, "sdr_inst_show_inactive_for_tolv", rc, req,
                        "Unable to process Tolvaran show install inactive request");
}

uint64_t instmgr_edm_tolv_show_log_get(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    INSTMGR_LOG("Inside function %s\n", __func__);
    auto q = with_header<wirec_tolv_sdr_inst_show_log_for_tolv_req>();
    // An absent key is sent as operation 0, and the field is marked as set in that case too.
    q.op_id = instmgr_edm_number_key(keys, 0);
    WIREC_SET(&q, 2);
    return sent_or_text(__func__, "sdr_inst_show_log_for_tolv",
                        tolv_instmgr_sdr_inst_show_log_for_tolv(gl.tolv_instmgr_hdl, &q, req), req,
                        "Unable to process Tolvaran show install log request");
}

uint64_t instmgr_edm_tolv_show_log_detail_last_n_entries_get(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    INSTMGR_LOG("Inside function %s\n", __func__);
    if (req == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        return REGTREE_INVALID_ARG;
    }
    auto q = with_header<wirec_tolv_show_log_detail_last_n_entries_for_tolv_req>();
    // Under "logfrom/" the key is a number, elsewhere a string. The path has to be tested first,
    // since it decides how the key's memory may be read.
    bool logfrom = req->path != nullptr && std::strncmp(req->path, "logfrom/", 8) == 0;
    const char *key = logfrom ? nullptr : instmgr_edm_string_key(keys, 0);
    // Either "all" or a count goes out, never both: field 2 is marked for the first and field 3
    // for the second. "all" must be recognised before key_word, which would turn its bytes into a
    // meaningless count.
    if (key != nullptr && std::strcmp(key, "all") == 0) {
        q.all = 1;
        WIREC_SET(&q, 2);
    } else {
        q.last_n = logfrom ? instmgr_edm_number_key(keys, 0) : key_word(key);
        WIREC_SET(&q, 3);
    }
    return sent(__func__, "show_log_detail_last_n_entries_for_tolv",
                tolv_instmgr_show_log_detail_last_n_entries_for_tolv(gl.tolv_instmgr_hdl, &q, req), nullptr);
}

// Makes one handler for a view without keys. The kind is pasted into the request type and the send
// function and also becomes the name in the log, so show_version_for_tolv needs both
// wirec_tolv_show_version_for_tolv_req and tolv_instmgr_show_version_for_tolv to exist.
#define INSTMGR_TOLV_TEXT_VIEW(fn, kind, refusal)                                                                      \
    uint64_t fn(regtree_edm_req_t *req, const regtree_edm_keys_t *)                                                    \
    {                                                                                                                  \
        INSTMGR_LOG("Inside function %s\n", __func__);                                                                 \
        auto q = with_header<wirec_tolv_##kind##_req>();                                                               \
        return sent_or_text(__func__, #kind, tolv_instmgr_##kind(gl.tolv_instmgr_hdl, &q, req), req, refusal);         \
    }
INSTMGR_TOLV_TEXT_VIEW(instmgr_edm_tolv_show_prepare_get, show_prepare_for_tolv,
                       "Unable to process Tolvaran show install prepare request")
INSTMGR_TOLV_TEXT_VIEW(instmgr_edm_tolv_show_version_get, show_version_for_tolv,
                       "Unable to process Tolvaran show install version request")
INSTMGR_TOLV_TEXT_VIEW(instmgr_edm_tolv_show_repo_get, show_repo_for_tolv,
                       "Unable to process Tolvaran show install repo request")
INSTMGR_TOLV_TEXT_VIEW(instmgr_edm_tolv_show_request_get, show_request_for_tolv,
                       "Unable to process Tolvaran show install request")
#undef INSTMGR_TOLV_TEXT_VIEW

uint64_t instmgr_edm_tolv_show_which_get(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    INSTMGR_LOG("Inside function %s\n", __func__);
    char *file = decoded_key(keys, 0);
    if (file == nullptr)
        return REGTREE_INVALID_ARG;
    auto q = with_header<wirec_tolv_show_which_for_tolv_req>();
    q.file_name = file;
    WIREC_SET(&q, 2);
    uint64_t rc = tolv_instmgr_show_which_for_tolv(gl.tolv_instmgr_hdl, &q, req);
    // The decoded name is needed only while the send call runs and is freed whether or not it
    // succeeded. The request's file_name dangles from here on and must not be used again.
    std::free(file);
    return sent(__func__, "show_which_for_tolv", rc, nullptr);
}

uint64_t instmgr_edm_tolv_show_package_get(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    INSTMGR_LOG("Inside function %s\n", __func__);
    char *name = decoded_key(keys, 0);
    if (name == nullptr)
        return REGTREE_INVALID_ARG;
    auto q = with_header<wirec_tolv_show_package_for_tolv_req>();
    q.pkg_name = name;
    WIREC_SET(&q, 2);
    // The level is compared as it stands in the key, without decoding. "detail" sends 1 and
    // "verbose" sends 2; with another word or no second key, field 3 stays unmarked.
    const char *level = instmgr_edm_string_key(keys, 1);
    if (level != nullptr && std::strcmp(level, "detail") == 0) {
        INSTMGR_LOG(" Setting Detail Flag for show install package \n");
        q.detail = 1;
        WIREC_SET(&q, 3);
    } else if (level != nullptr && std::strcmp(level, "verbose") == 0) {
        INSTMGR_LOG(" Setting verbose Flag for show install package \n");
        q.detail = 2;
        WIREC_SET(&q, 3);
    }
    uint64_t rc = tolv_instmgr_show_package_for_tolv(gl.tolv_instmgr_hdl, &q, req);
    std::free(name);
    return sent(__func__, "show_package_for_tolv", rc, nullptr);
}

uint64_t instmgr_edm_tolv_execute_cmd_get(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    if (req == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        return REGTREE_INVALID_ARG;
    }
    const char *key = instmgr_edm_string_key(keys, 0);
    // Logged before the permission check, so a refused command leaves its text in the log as well.
    // This is the key still in its encoded form.
    INSTMGR_LOG("set command is %s\n", key != nullptr ? key : "");
    // Must stay ahead of the timeout change and the send: a refused peer gets REGTREE_FAILURE and
    // nothing reaches the plane.
    if (!may_run_commands(req)) {
        INSTMGR_LOG("%s: command refused to uid %u gid %u pid %d: neither root nor in the install group\n", __func__,
                    req->peer_uid, req->peer_gid, static_cast<int>(req->peer_pid));
        return REGTREE_FAILURE;
    }
    // Has to happen before the read is suspended, or a long command could outlast the read waiting
    // for it. A failure is only logged, and the command is sent under the old timeout.
    if (uint32_t rc = regtree_restart_timeout_edm(req, k_cmd_timeout_s); rc != 0)
        INSTMGR_LOG("%s: Failed to increase RegTree EDM timeout, rc = %d\n", __func__, static_cast<int>(rc));
    else
        INSTMGR_LOG("%s: Increased RegTree EDM timeout to %d seconds\n", __func__, static_cast<int>(k_cmd_timeout_s));
    char *cmd = decoded_key(keys, 0);
    if (cmd == nullptr)
        return REGTREE_INVALID_ARG;
    INSTMGR_LOG("Decoded str is %s\n", cmd);
    auto q = with_header<wirec_tolv_sdr_execute_cmd_req>();
    q.cmd = cmd;
    WIREC_SET(&q, 2);
    uint64_t rc = tolv_instmgr_sdr_execute_cmd(gl.tolv_instmgr_hdl, &q, req);
    std::free(cmd);
    if (rc != 0) {
        INSTMGR_LOG("%s: Failed to send sdr_execute_cmd request to tolv_instmgr.", __func__);
        return rc;
    }
    INSTMGR_LOG("%s:  sent sdr_execute_cmd request to tolv_instmgr.", __func__);
    return REGTREE_SUSPENDED;
}

} // extern "C"
