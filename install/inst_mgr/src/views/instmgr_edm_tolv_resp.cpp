// The answers of the administration plane's views that the daemon serves on
// the system database: each encodes its record and resumes the suspended
// read exactly once, also when the record cannot be built or encoded (with
// the failure), so that no reader waits for the data manager's time limit.
// Nothing here throws: a failed allocation becomes a failed answer.
#include "core/instmgr_gl.h"
#include "plane/instmgr_replies.h"
#include "views/instmgr_edm.h"

#include "parcel.h"
#include "views/instmgr_tolv_edm_reply.h"

#include <new>
#include <string>
#include <vector>

namespace
{
// Longest log text, in characters without the terminator, that the log view puts into its record;
// longer text is cut there, not refused.
constexpr size_t k_log_text_max = 65535;

// The null check has to come first, because edm_resume_parcel writes into the request. A failed
// encode is only logged here: edm_resume_parcel has by then resumed the read with the encoder's
// code, and another resume would answer the same read twice.
template <typename Record> void answer(const Record &rec, const parcel_descriptor &desc, regtree_edm_req_t *req)
{
    if (req == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        return;
    }
    if (swd::edm_resume_parcel(req, &rec, &desc) != 0)
        INSTMGR_LOG("parcel_encode failed\n");
}

void answer_log(const char *text, regtree_edm_req_t *req)
{
    // The record borrows the text, so it must stay valid until answer returns. A null text is
    // passed on as a null Log.
    install_log rec{};
    rec.Log = const_cast<char *>(text);
    answer(rec, install_log_parcel, req);
}
// A structured answer that cannot be built: the read is resumed with the
// failure at once.
void no_structured_answer(regtree_edm_req_t *req)
{
    INSTMGR_LOG("ERROR: Failed to get formatted response\n");
    INSTMGR_LOG("parcel_encode failed\n");
    if (req != nullptr)
        regtree_edm_get_resume(req, INSTMGR_EDM_RC_NO_ANSWER);
}

// The per-node structured answer of an active or committed read.
void answer_nodes(const instmgr_tolv_show_inst_act_row *rows, uint32_t count, uint32_t form, regtree_edm_req_t *req)
{
    // Stands in for a null row pointer, so that the conversion below gets the address of a zeroed
    // row instead of null.
    static const instmgr_tolv_show_inst_act_row none{};
    show_inst_all_nodes *nodes = nullptr;
    // Passed by address to the conversion: it goes in as the row count, and the value it holds
    // afterwards becomes the record's Node.count.
    uint32_t n = count;
    if (rows == nullptr)
        rows = &none;
    if (instmgr_edm_admin_yang_commit_get_resp(rows, &n, &nodes, form, req) != 0) {
        no_structured_answer(req);
        return;
    }
    inst_all_packages_parcel rec{};
    rec.Node.count = n;
    rec.Node.items = nodes;
    answer(rec, inst_all_packages_parcel_parcel, req);
    // Released only after answer returns, since the record points at the nodes while it is being
    // encoded.
    instmgr_yang_act_sum_mem_clean(nodes, count);
}
} // namespace

namespace swd
{
// Returns 0 or the encoder's code, and has resumed the read in both cases, so a caller must not
// resume it again. The request must not be null.
uint32_t edm_resume_parcel(regtree_edm_req_t *req, const void *record, const parcel_descriptor *desc)
{
    void *buf = nullptr;
    uint32_t len = 0;
    uint32_t rc = parcel_encode(&buf, &len, record, desc);
    if (rc != 0) {
        regtree_edm_get_resume(req, rc);
        return rc;
    }
    // The value is filled in completely before the resume, which hands the request back to the
    // waiting read. The encoded buffer goes with it and is not freed here.
    req->value.kind = REGTREE_KIND_PARCEL;
    req->value.buffer = buf;
    req->value.length = len;
    regtree_edm_get_resume(req, 0);
    return 0;
}
} // namespace swd

extern "C" {
void instmgr_edm_tolv_show_text_get_resp(const char *text, regtree_edm_req_t *req)
{
    INSTMGR_LOG(" Ilog is  %s\n", text != nullptr ? text : "");
    answer_log(text, req);
}

void instmgr_edm_tolv_show_inactive_get_resp(const char *text, regtree_edm_req_t *req)
{
    // The form noted for the read picks the answer: the plain text as it came, or a package list
    // made from it.
    if (instmgr_edm_is_yang_request(swd::tolv_read_form_take(req)) == 0) {
        INSTMGR_LOG(" Ilog is  %s\n", text != nullptr ? text : "");
        answer_log(text, req);
        return;
    }
    package_list list{};
    if (instmgr_edm_admin_yang_inactive_get_resp(text, &list, req) != 0) {
        no_structured_answer(req);
        return;
    }
    instmgr_show_inst_inactive rec{};
    rec.NumberOfPackages = static_cast<int32_t>(list.Packages.count);
    // The record points at the local list, whose items may be released only once answer has
    // encoded them.
    rec.Packages = &list;
    answer(rec, instmgr_show_inst_inactive_parcel, req);
    instmgr_yang_inactive_clean(list.Packages.items, list.Packages.count);
}

void instmgr_edm_tolv_show_log_get_resp(const char *text, regtree_edm_req_t *req)
{
    // Unlike the plain text view, a null text is answered with a sentence the reader can see.
    if (text == nullptr) {
        answer_log("No Logs received from tolvaran for the operation id", req);
        return;
    }
    std::string cut;
    try {
        // Copies at most k_log_text_max characters, which leaves the caller's text untouched and
        // ends the cut text with a terminator: 70000 characters become the first 65535.
        cut.assign(text, std::min(std::char_traits<char>::length(text), k_log_text_max));
    } catch (const std::bad_alloc &) {
        INSTMGR_LOG("%d: mem alloc failed for log text.\n", __LINE__);
        if (req != nullptr)
            regtree_edm_get_resume(req, INSTMGR_EDM_RC_NO_ANSWER);
        return;
    }
    answer_log(cut.c_str(), req);
}

void instmgr_edm_tolv_show_active_get_resp(const instmgr_tolv_show_inst_act_row *rows, uint32_t count,
                                           regtree_edm_req_t *req)
{
    if (uint32_t form = swd::tolv_read_form_take(req); instmgr_edm_is_yang_request(form) != 0) {
        answer_nodes(rows, count, form, req);
        return;
    }
    // The plain form wraps the caller's rows without copying them, so they must stay valid until
    // answer returns.
    instmgr_tolv_show_inst_act_td rec{};
    rec.ActivePackageInfo.count = count;
    rec.ActivePackageInfo.items = const_cast<instmgr_tolv_show_inst_act_row *>(rows);
    answer(rec, instmgr_tolv_show_inst_act_td_parcel, req);
}

void instmgr_edm_tolv_show_commit_get_resp(const instmgr_tolv_show_inst_commit_row *rows, uint32_t count,
                                           regtree_edm_req_t *req)
{
    if (uint32_t form = swd::tolv_read_form_take(req); instmgr_edm_is_yang_request(form) != 0) {
        // Committed rows are recast as active rows so that answer_nodes can serve both views.
        std::vector<instmgr_tolv_show_inst_act_row> act;
        try {
            // The new rows start out zeroed. With null rows and a count of 3, the loop below
            // copies nothing and three zeroed rows go on.
            act.resize(count);
        } catch (const std::bad_alloc &) {
            no_structured_answer(req);
            return;
        }
        // The values are matched by position, so their order here must follow the field order of
        // instmgr_tolv_show_inst_act_row.
        for (uint32_t i = 0; i < count && rows != nullptr; ++i)
            act[i] = {rows[i].ErrorMessage,
                      rows[i].Location,
                      rows[i].NodeType,
                      rows[i].BootPartitionName,
                      rows[i].NumberOfCommittedPackages,
                      rows[i].CommittedPackages};
        answer_nodes(act.data(), count, form, req);
        return;
    }
    instmgr_tolv_show_inst_commit_td rec{};
    rec.CommittedPackageInfo.count = count;
    rec.CommittedPackageInfo.items = const_cast<instmgr_tolv_show_inst_commit_row *>(rows);
    answer(rec, instmgr_tolv_show_inst_commit_td_parcel, req);
}

void instmgr_edm_tolv_show_log_detail_last_n_entries_get_resp(const instmgr_tolv_show_inst_log_row *rows,
                                                              uint32_t count, regtree_edm_req_t *req)
{
    // This view has a single form, so the request's read form is not consulted.
    instmgr_tolv_show_inst_log_td rec{};
    rec.InstallLogs.count = count;
    rec.InstallLogs.items = const_cast<instmgr_tolv_show_inst_log_row *>(rows);
    answer(rec, instmgr_tolv_show_inst_log_td_parcel, req);
}

void instmgr_edm_tolv_show_package_get_resp(const instmgr_tolv_show_inst_package_td *pkg,
                                            const instmgr_tolv_rpm_list_row *rpms, uint32_t count,
                                            regtree_edm_req_t *req)
{
    // Works on a copy, so the caller's package stays unchanged. A null package leaves its fields
    // zeroed, and the file list is still sent.
    instmgr_tolv_show_inst_package_td rec{};
    if (pkg != nullptr)
        rec = *pkg;
    // Set after the copy, so that rpms and count replace whatever list the package itself carried.
    rec.RMPFileInfo.count = count;
    rec.RMPFileInfo.items = const_cast<instmgr_tolv_rpm_list_row *>(rpms);
    answer(rec, instmgr_tolv_show_inst_package_td_parcel, req);
}
}
