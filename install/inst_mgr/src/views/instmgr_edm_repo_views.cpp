// The SDR's repository, package and inactive views on "/oper/swdeployd/gl/".
// The packages live in the administration plane's repository, so each
// handler (on the SDR oper data-manager thread) asks the plane's install
// manager and leaves the read open; the read waits in a show context (or,
// for the package detail, is itself the request's context). The completions
// run on the reactor from the reply callbacks, turn the plane's lists into
// the answer and resume the read. A read is resumed exactly once: a
// completion that cannot answer resumes it at once with the failure, so the
// reader does not wait for the data manager's time limit.
//
// The inactive view answers the text form, or the structured record for the
// key 1; the form is kept per read, so that two reads pending together each
// get their own.
#include "core/instmgr_gl.h"
#include "core/instmgr_instcmd.h"
#include "generic/instmgr_fsm_generic.h"
#include "plane/instmgr_replies.h"
#include "views/instmgr_edm.h"

#include "inst_string_list.h"
#include "instcomm_pkgname.h"
#include "rcode.h"
#include "swd/format.hpp"
#include "views/instmgr_tolv_edm_reply.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <vector>

namespace
{

constexpr uint32_t k_dest_edm = 0;
constexpr uint32_t k_vm_zorv = 3;
constexpr uint32_t k_form_structured = 1;
constexpr size_t k_name_max = 255;
constexpr const char *k_in_progress = "Install operation is in progress.\nPlease use 'show install request' to monitor "
                                      "the status.";

const char *repo_type_name(uint32_t type)
{
    static const char *const k_names[] = {"Host", "Admin", "Zorv", "LC Zorv", "Service VM", "Zel"};
    return type >= 1 && type <= 6 ? k_names[type - 1] : "unknown";
}

const char *text_or_empty(const char *t)
{
    return t != nullptr ? t : "";
}

// A show context that holds the open read (kind 0: a data-manager read);
// NULL after logging.
instmgr_show_cxt *new_read_cxt(const char *desc, regtree_edm_req_t *req)
{
    auto *c = reinterpret_cast<instmgr_show_cxt *>(instcm_cxt_calloc(&gl.show_command_tmpl, desc));
    if (c == nullptr) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", __func__, __LINE__);
        return nullptr;
    }
    c->dest = k_dest_edm;
    c->edm_req = req;
    return c;
}

wirec_tolv_sdr_get_repo_inv_req repo_inv_request(bool zorv_only)
{
    wirec_tolv_sdr_get_repo_inv_req q{};
    instmgr_fsm_fill_sdr_hdr(&q.hdr);
    WIREC_SET(&q, 1);
    q.reserved = 0;
    WIREC_SET(&q, 2);
    if (zorv_only) {
        q.vm_type = k_vm_zorv;
        WIREC_SET(&q, 3);
    }
    return q;
}

// A read the completion cannot answer: resumed at once with the failure.
void resume_unanswered(regtree_edm_req_t *req, bool list)
{
    if (list)
        regtree_edm_list_resume(req, INSTMGR_EDM_RC_NO_ANSWER);
    else
        regtree_edm_get_resume(req, INSTMGR_EDM_RC_NO_ANSWER);
}

// The texts of the answer rows, owned for the time of one answer.
class Texts
{
  public:
    char *keep(const char *t)
    {
        if (t == nullptr)
            return nullptr;
        return texts_.emplace_back(t).data();
    }

  private:
    std::deque<std::string> texts_;
};

// A package row of a repository: name and release, with version and
// architecture when the name has them; false (logged) when the name does
// not split into them.
bool repo_row(const char *name, instmgr_pkg_ &row, Texts &texts)
{
    rpm_mdata_t md{};
    const bool ok = name != nullptr && instcomm_get_rpm_mdata_from_rpmname(name, &md) == 0 && md.name != nullptr &&
                    md.release != nullptr;
    if (!ok) {
        INSTMGR_LOG("Error parsing metadata from rpm name %s\n", text_or_empty(name));
    } else {
        row = instmgr_pkg_{};
        row.Name = texts.keep(md.name);
        row.Version = texts.keep(md.version);
        row.Release = texts.keep(md.release);
        row.Architecture = texts.keep(md.arch);
    }
    free_rpm_mdata(&md);
    return ok;
}

// One repository's part of the repository answer.
struct RepoPart {
    bool present = false;
    std::vector<instmgr_pkg_> rows;
    package_list list{};
    instmgr_repo_pkgs rec{};
};

// Which part of the answer a repository goes to: Host, Admin or Zorv, or
// none (-1).
int repo_part(const char *type)
{
    if (std::strncmp(type, "Host", 4) == 0)
        return 0;
    if (std::strcmp(type, "Admin") == 0)
        return 1;
    if (std::strncmp(type, "Zorv", 4) == 0)
        return 2;
    return -1;
}

void answer_repository(regtree_edm_req_t *req, const wirec_tolv_sdr_get_repo_inv_reply &reply)
{
    INSTMGR_LOG("INFO: Repository count is %d\n", static_cast<int>(reply.repos_cnt));
    std::string msg;
    Texts texts;
    std::array<RepoPart, 3> parts;
    for (uint32_t i = 0; i < reply.repos_cnt && reply.repos != nullptr; ++i) {
        const wirec_tolv_repo_entry &repo = reply.repos[i];
        const uint32_t count = repo.pkgs != nullptr ? repo.pkgs_cnt : 0;
        const char *type = repo_type_name(repo.vm_type);
        msg += count != 0 ? swd::format("%d package(s) in %s repository:\n", static_cast<int>(count), type)
                          : swd::format("No package in %s repository\n", type);
        const int part = repo_part(type);
        if (part < 0)
            continue;
        // A name that does not split leaves this repository's list out of
        // the answer; the other repositories are answered.
        std::vector<instmgr_pkg_> rows(count);
        bool ok = true;
        for (uint32_t p = 0; p < count && ok; ++p)
            ok = repo_row(repo.pkgs[p].name, rows[p], texts);
        if (!ok)
            continue;
        parts[part].present = true;
        parts[part].rows = std::move(rows);
    }
    INSTMGR_LOG("INFO: msg_buf is %s\n", msg.c_str());
    instmgr_show_inst_repo_td rec{};
    instmgr_repo_pkgs **slots[3] = {&rec.Host, &rec.Admin, &rec.Zorv};
    for (size_t k = 0; k < parts.size(); ++k) {
        RepoPart &part = parts[k];
        if (!part.present)
            continue;
        part.list.Packages.count = static_cast<uint32_t>(part.rows.size());
        part.list.Packages.items = part.rows.data();
        part.rec.NumberOfPackages = static_cast<int32_t>(part.rows.size());
        part.rec.Packages = &part.list;
        *slots[k] = &part.rec;
    }
    if (uint32_t rc = swd::edm_resume_parcel(req, &rec, &instmgr_show_inst_repo_td_parcel); rc != 0) {
        INSTMGR_LOG("parcel_encode failed: %s\n", rcode_strerror(rc));
        std::fprintf(stderr, "Error retrieving repository info\n");
    }
}

// The inactive names of a reply, service-pack RPMs hidden, then the reply's
// second list.
std::vector<std::string> inactive_names(const wirec_tolv_sdr_get_show_inactive_reply &reply, bool &ok)
{
    std::vector<std::string> out;
    uint32_t count = reply.pkgs != nullptr ? reply.pkgs_cnt : 0;
    char **names = nullptr;
    ok = true;
    if (count != 0) {
        names = static_cast<char **>(std::calloc(count, sizeof(char *)));
        ok = names != nullptr;
        for (uint32_t i = 0; ok && i < count; ++i) {
            names[i] = strdup(text_or_empty(reply.pkgs[i].name));
            ok = names[i] != nullptr;
        }
        if (!ok) {
            INSTMGR_LOG("ERROR: %s Failed to allocate memory for pkgs \n", __func__);
            inst_free_string_list(count, &names);
            return out;
        }
    }
    if (WIREC_HAS(&reply, 10) != 0)
        instmgr_filter_show_inactive_pkgs(&names, &count, &reply.sp_list);
    try {
        for (uint32_t i = 0; i < count && names != nullptr; ++i)
            out.emplace_back(text_or_empty(names[i]));
        if (WIREC_HAS(&reply, 9) != 0)
            for (uint32_t i = 0; i < reply.inactive_names_cnt && reply.inactive_names != nullptr; ++i)
                out.emplace_back(text_or_empty(reply.inactive_names[i]));
    } catch (...) {
        inst_free_string_list(count, &names);
        throw;
    }
    inst_free_string_list(count, &names);
    return out;
}

std::string inactive_heading(size_t total)
{
    return total != 0 ? swd::format("%d inactive package(s) found:\n", static_cast<int>(total))
                      : std::string("No inactive package(s) in software repository\n");
}

void answer_inactive_text(regtree_edm_req_t *req, const std::vector<std::string> &names)
{
    std::string text = inactive_heading(names.size());
    try {
        for (const std::string &n : names)
            text += "    " + n.substr(0, k_name_max) + "\n";
    } catch (const std::bad_alloc &) {
        // The names that do not fit are left out.
        INSTMGR_LOG("ERROR: failed to realloc temp->val on %s:%d\n", __func__, __LINE__);
    }
    INSTMGR_LOG("INFO: Final msg_buf is %s and its size is %d\n", text.c_str(), static_cast<int>(text.capacity()));
    INSTMGR_LOG("Ilog is  %s\n", text.c_str());
    install_log rec{};
    rec.Log = text.data();
    if (uint32_t rc = swd::edm_resume_parcel(req, &rec, &install_log_parcel); rc != 0)
        INSTMGR_LOG("parcel_encode failed, rc(%d): %s", static_cast<int>(rc), rcode_strerror(rc));
}

// The structured answer: one row per name that splits into a package name
// (the others are logged and left out), and their count.
void answer_inactive_structured(regtree_edm_req_t *req, const std::vector<std::string> &names)
{
    INSTMGR_LOG("%s", inactive_heading(names.size()).c_str());
    std::vector<instmgr_pkg_> rows;
    rows.reserve(names.size());
    for (const std::string &n : names) {
        instmgr_pkg_ row{};
        if (instmgr_edm_split_pkg_name(n.c_str(), &row, "") != 0) {
            rows.push_back(row);
            continue;
        }
        std::free(row.Name);
        std::free(row.Version);
        std::free(row.Release);
    }
    instmgr_show_inst_inactive rec{};
    package_list list{};
    list.Packages.count = static_cast<uint32_t>(rows.size());
    list.Packages.items = rows.data();
    rec.NumberOfPackages = static_cast<int32_t>(rows.size());
    if (!rows.empty())
        rec.Packages = &list;
    if (uint32_t rc = swd::edm_resume_parcel(req, &rec, &instmgr_show_inst_inactive_parcel); rc != 0)
        INSTMGR_LOG("parcel_encode failed, rc(%d): %s", static_cast<int>(rc), rcode_strerror(rc));
    for (instmgr_pkg_ &row : rows) {
        std::free(row.Name);
        std::free(row.Version);
        std::free(row.Release);
    }
}

// The inactive view answered at once: the text, or the structured record
// with the text as its error.
uint64_t inactive_now(regtree_edm_req_t *req, bool structured, const char *text)
{
    if (structured) {
        instmgr_show_inst_inactive rec{};
        rec.Error = const_cast<char *>(text);
        return instmgr_edm_set_parcel(req, &rec, &instmgr_show_inst_inactive_parcel,
                                      "parcel_encode failed, rc(%d): %s");
    }
    install_log rec{};
    rec.Log = const_cast<char *>(text);
    return instmgr_edm_set_parcel(req, &rec, &install_log_parcel, "parcel_encode failed, rc(%d): %s");
}

} // namespace

extern "C" {

uint64_t instmgr_edm_repository_get(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    if (req == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        return REGTREE_INVALID_ARG;
    }
    instmgr_show_cxt *c = new_read_cxt("show repo", req);
    if (c == nullptr)
        return INSTMGR_RC_NOMEM;
    const char *key = instmgr_edm_string_key(keys, 0);
    const bool all = key != nullptr && std::strcmp(key, "all") == 0;
    wirec_tolv_sdr_get_repo_inv_req q = repo_inv_request(!all);
    // Once sent, the context belongs to the reply callback.
    uint64_t rc = tolv_instmgr_sdr_get_repo_inv(gl.tolv_instmgr_hdl, &q, &c->cxt);
    if (rc == 0) {
        INSTMGR_LOG("%s: Sent sdr_get_repo_inv request to tolv_instmgr\n", __func__);
        return REGTREE_SUSPENDED;
    }
    INSTMGR_LOG("%s: Failed to send sdr_get_repo_inv request to tolv_instmgr.rc=%d\n", __func__, static_cast<int>(rc));
    instcm_cxt_free(&c->cxt);
    instmgr_show_inst_repo_td rec{};
    rec.Error = const_cast<char *>("Unable to process show install repo request");
    return instmgr_edm_set_parcel(req, &rec, &instmgr_show_inst_repo_td_parcel, "parcel_encode failed, rc(%d): %s");
}

uint64_t instmgr_edm_package_list(regtree_edm_req_t *req)
{
    if (req == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        return REGTREE_INVALID_ARG;
    }
    instmgr_show_cxt *c = new_read_cxt("show package", req);
    if (c == nullptr)
        return INSTMGR_RC_NOMEM;
    wirec_tolv_sdr_get_repo_inv_req q = repo_inv_request(true);
    uint64_t rc = tolv_instmgr_sdr_get_repo_inv(gl.tolv_instmgr_hdl, &q, &c->cxt);
    if (rc == 0) {
        INSTMGR_LOG("%s:passed to send sdr_get_package_inv req to tolv_instmgr.rc=%ld\n", __func__,
                    static_cast<long>(rc));
        return REGTREE_SUSPENDED;
    }
    INSTMGR_LOG("%s:Failed to send sdr_get_package_inv req to tolv_instmgr.rc=%ld\n", __func__, static_cast<long>(rc));
    instcm_cxt_free(&c->cxt);
    return rc;
}

uint64_t instmgr_edm_package_get(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    if (req == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        return REGTREE_INVALID_ARG;
    }
    char *name = nullptr;
    if (uint32_t drc = instmgr_edm_decode_string_key(keys, 0, &name, nullptr); drc != 0)
        return drc;
    wirec_tolv_sdr_get_pkg_detail_req q{};
    q.pkg_name = name;
    WIREC_SET(&q, 1);
    if (const char *option = instmgr_edm_string_key(keys, 1); option != nullptr) {
        q.option = const_cast<char *>(option);
        WIREC_SET(&q, 2);
    }
    uint64_t rc = tolv_instmgr_sdr_get_pkg_detail(gl.tolv_instmgr_hdl, &q, req);
    std::free(name);
    if (rc != 0) {
        INSTMGR_LOG("%s: Failed to send sdr_get_pkg_detail request to tolv_instmgr. rc=%d\n", __func__,
                    static_cast<int>(rc));
        return rc;
    }
    INSTMGR_LOG("%s: Sent sdr_get_pkg_detail request to tolv_instmgr\n", __func__);
    return REGTREE_SUSPENDED;
}

uint64_t instmgr_edm_inactive_get(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    const uint32_t form = instmgr_edm_number_key(keys, 0);
    INSTMGR_LOG("Inside function %s\n", __func__);
    if (req == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        return REGTREE_INVALID_ARG;
    }
    instmgr_show_cxt *c = new_read_cxt("show inactive", req);
    if (c == nullptr)
        return INSTMGR_RC_NOMEM;
    const bool structured = form == k_form_structured;
    const char *text = "";
    if (instmgr_is_show_allowed("inactive") == 0) {
        if (!structured)
            text = k_in_progress;
    } else {
        wirec_tolv_sdr_get_show_inactive_req q{};
        instmgr_fsm_fill_sdr_hdr(&q.hdr);
        WIREC_SET(&q, 1);
        q.reserved = 0;
        WIREC_SET(&q, 2);
        q.flag = 1;
        WIREC_SET(&q, 3);
        // The form is kept for the completion before the reply can arrive.
        swd::tolv_read_form_set(req, form);
        uint64_t rc = tolv_instmgr_sdr_get_show_inactive(gl.tolv_instmgr_hdl, &q, &c->cxt);
        if (rc == 0) {
            INSTMGR_LOG("%s: Sent sdr_get_show_inactive request to tolv_instmgr\n", __func__);
            return REGTREE_SUSPENDED;
        }
        swd::tolv_read_form_take(req);
        INSTMGR_LOG("%s: Failed to send sdr_get_show_inactive request to tolv_instmgr, rc=%d\n", __func__,
                    static_cast<int>(rc));
    }
    instcm_cxt_free(&c->cxt);
    if (text[0] == '\0')
        text = "Unable to process show install inactive request";
    // A structured read gets the structured record also when it was
    // refused, so that its reader can decode the answer.
    return inactive_now(req, structured, text);
}

void instmgr_edm_show_repository_resp(regtree_edm_req_t *req, const wirec_tolv_sdr_get_repo_inv_reply *reply)
{
    if (req == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        return;
    }
    if (reply == nullptr) {
        resume_unanswered(req, false);
        return;
    }
    try {
        answer_repository(req, *reply);
    } catch (const std::bad_alloc &) {
        INSTMGR_LOG("Failed to allocate memory for msg_buf\n");
        resume_unanswered(req, false);
    }
}

void instmgr_edm_show_package_resp(regtree_edm_req_t *req, const wirec_tolv_sdr_get_repo_inv_reply *reply)
{
    INSTMGR_LOG("instmgr_edm_show_package_resp() is called.");
    if (req == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        return;
    }
    if (reply == nullptr) {
        resume_unanswered(req, true);
        return;
    }
    regtree_edm_list_t *list = nullptr;
    uint32_t rc = regtree_edm_list_create(&list);
    if (rc != 0) {
        INSTMGR_LOG("ERROR! %s regtree_edm_list_create failed: %d(%s)\n", __func__, static_cast<int>(rc),
                    rcode_strerror(rc));
        regtree_edm_list_resume(req, rc);
        return;
    }
    uint32_t listed = 0;
    for (uint32_t i = 0; i < reply->repos_cnt && reply->repos != nullptr; ++i) {
        const wirec_tolv_repo_entry &repo = reply->repos[i];
        for (uint32_t p = 0; p < repo.pkgs_cnt && repo.pkgs != nullptr; ++p) {
            const char *name = repo.pkgs[p].name;
            INSTMGR_LOG("Name of the package %s\n", text_or_empty(name));
            char *encoded = nullptr;
            rc = regtree_string_encode(name, &encoded, nullptr);
            if (rc != 0) {
                INSTMGR_LOG("regtree_string_encode failed, rc(%d): %s", static_cast<int>(rc), rcode_strerror(rc));
                std::free(encoded);
                break;
            }
            INSTMGR_LOG("Name of the Encoded package %s\n", encoded);
            rc = regtree_edm_list_add(list, encoded, -3, 0);
            std::free(encoded);
            if (rc != 0)
                INSTMGR_LOG("ERROR! %s regtree_edm_list_add failed, rc(%d): %s", __func__, static_cast<int>(rc),
                            rcode_strerror(rc));
            else
                ++listed;
        }
    }
    if (rc != 0) {
        regtree_edm_list_free(list);
        regtree_edm_list_resume(req, rc);
        return;
    }
    req->list = list;
    req->count = listed + 1;
    regtree_edm_list_resume(req, 0);
}

void instmgr_edm_show_inactive_resp(regtree_edm_req_t *req, const wirec_tolv_sdr_get_show_inactive_reply *reply)
{
    if (req == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        return;
    }
    const bool structured = swd::tolv_read_form_take(req) == k_form_structured;
    if (reply == nullptr) {
        resume_unanswered(req, false);
        return;
    }
    try {
        bool ok = true;
        std::vector<std::string> names = inactive_names(*reply, ok);
        if (!ok)
            resume_unanswered(req, false);
        else if (structured)
            answer_inactive_structured(req, names);
        else
            answer_inactive_text(req, names);
    } catch (const std::bad_alloc &) {
        INSTMGR_LOG("ERROR: %s Failed to allocate memory for pkgs \n", __func__);
        resume_unanswered(req, false);
    }
}

} // extern "C"
