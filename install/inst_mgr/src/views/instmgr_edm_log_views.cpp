// The operation log views ("show install log" and its variants): one
// operation's log as text, filtered by level, or as a structured record with
// its action, status, error and packages; the list of log ids; every log;
// the last n logs; a data list of logs; the range of ids that may be asked
// for. All of them answer at once on the SDR oper data-manager thread.
//
// The status scripts get the log's path as one quoted word.
#include "core/instmgr_gl.h"
#include "views/instmgr_edm.h"

#include "inst_runcmd.h"
#include "inst_safety.h"
#include "rcode.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace
{

// Answers the log views from one text file per operation, numbered from 1 up to the last operation
// id. instmgr_edm_get_log_by_id gives a log as filtered text and instmgr_edm_get_log_by_id_yang
// gives it as a record completed by status scripts; the request handlers choose ids from their
// keys, call one of these two and encode the result. Multi-log text views go through joined_logs.
// Texts and record fields are heap copies that the handler frees after encoding, and a last id of
// 0 means that no operation has run yet.
constexpr const char *k_log_dir = "/var/log/install/instdb/log/";
// Sets both the wording for a missing log and the most entries one data list carries.
constexpr uint32_t k_logs_kept = 200;
// The range offered by instmgr_edm_get_valid_logid, narrower than the number of logs kept.
constexpr uint32_t k_valid_ids = 100;
constexpr size_t k_text_start = 32768;
constexpr size_t k_line_max = 1024;
constexpr uint32_t k_pkgs_max = 128;
constexpr const char *k_no_op = "No Install operation is performed till now \n";

// Id 7 gives a name ending in "install_operation_7.log". The directory already ends in a slash,
// and the doubled slash counts as one in a POSIX path.
std::string log_path(uint32_t id)
{
    char name[512];
    std::snprintf(name, sizeof name, "%s/%s_%u.log", k_log_dir, "install_operation", id);
    return swd::root_path(name);
}

// Whether the filter keeps the line, and from which character.
const char *filtered(const char *line, bool detail)
{
    // The first character is a level mark: 'I' lines are kept without it, 'D' and 'C' lines only
    // in detail, also without it. A line starting with "De" is taken as ordinary text and kept
    // whole, as is a line with no mark. The result points into the caller's buffer and holds only
    // until the next read.
    switch (line[0]) {
    case 'I':
        return line + 1;
    case 'D':
        if (line[1] == 'e')
            return line;
        return detail ? line + 1 : nullptr;
    case 'C':
        return detail ? line + 1 : nullptr;
    default:
        return line;
    }
}

// The filtered text of an open log, at most `cap` - 1 characters.
std::string filter_log(FILE *f, bool detail, size_t cap)
{
    std::string out;
    char line[k_line_max];
    // text_room leaves the position at the end of the file, so reading has to start over.
    std::rewind(f);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        const char *kept = filtered(line, detail);
        if (kept == nullptr)
            continue;
        size_t n = std::strlen(kept);
        // out stays at or below cap - 1, so the subtraction cannot wrap. With cap 10, 6 characters
        // held and a line of 5, the sum 11 is too much: 3 characters are added, which makes 9, and
        // reading ends.
        if (out.size() + n >= cap) {
            out.append(kept, cap - 1 - out.size());
            INSTMGR_LOG("ERROR: Insufficient buffer\n");
            break;
        }
        out.append(kept, n);
    }
    return out;
}

// The room for a log's text: its size plus one, or the starting size when
// the size cannot be told.
size_t text_room(FILE *f)
{
    // Moves the file position, so a reader must rewind afterwards. Filtering never lengthens a
    // line, so with the size plus one nothing is cut unless the file grows meanwhile; with the
    // starting size, a longer log is cut.
    if (std::fseek(f, 0, SEEK_END) != 0) {
        INSTMGR_LOG("failed to seek to file end\n");
        return k_text_start;
    }
    long size = std::ftell(f);
    if (size < 0) {
        INSTMGR_LOG("Failed to get file size\n");
        return k_text_start;
    }
    return static_cast<size_t>(size) + 1;
}

// The text of a missing log: 0 with the text, 1 when the last id cannot be
// read.
int missing_log_text(uint32_t id, std::string &text)
{
    uint32_t last = 0;
    if (instmgr_edm_get_last_op_id(&last) != 0)
        return 1;
    char buf[256];
    // With last 250, id 50 gives 250 <= 250 and is reported as no longer stored, while id 51 gives
    // 251 and is reported as not found. Ids 51 to 250 are thus the 200 logs kept.
    if (id + k_logs_kept <= last)
        std::snprintf(
            buf, sizeof buf,
            "Install stores logs for last %d operations\nHence logs for operation id %u cannot be retrieved\n",
            static_cast<int>(k_logs_kept), id);
    else
        std::snprintf(buf, sizeof buf, "Install log not found for operation id %u\n", id);
    text = buf;
    return 0;
}

bool exists(const std::string &path)
{
    struct stat st {
    };
    return ::stat(path.c_str(), &st) == 0;
}

// The first number of a script's answer (base from its prefix); false after
// logging a text that holds none.
bool number_of(const char *fn, const char *text, uint32_t &out)
{
    // strtoul reports overflow only through errno and does not clear it, so an old value would
    // look like a failure.
    errno = 0;
    char *end = nullptr;
    unsigned long v = std::strtoul(text, &end, 0);
    // No digits at all leaves end at the start of the text. The upper bound refuses values that
    // fit an unsigned long but not the 32-bit result. Text after the number is ignored, and base 0
    // reads "0x10" as 16 and "010" as 8.
    if (end == text || errno != 0 || v > 0xffffffffUL) {
        int e = errno != 0 ? errno : EINVAL;
        INSTMGR_LOG("ERROR: %s strtoul failed to read string:%s,errno=%d errmsg=%s\n", fn, text, e, std::strerror(e));
        return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

// A package list from ':'-separated names; false when a name does not parse.
bool package_list_of(const std::string &names, const char *item_fmt, const char *count_fmt, package_list **out)
{
    std::vector<std::string> split;
    // Empty names are dropped, so "a::b" gives two names. Reading stops after k_pkgs_max names,
    // and the rest are ignored.
    for (size_t start = 0; start <= names.size() && split.size() < k_pkgs_max;) {
        size_t colon = names.find(':', start);
        std::string name = names.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!name.empty()) {
            INSTMGR_LOG(item_fmt, static_cast<int>(split.size()), name.c_str());
            split.push_back(name);
        }
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    INSTMGR_LOG(count_fmt, static_cast<int>(split.size()));
    auto *list = static_cast<package_list *>(std::calloc(1, sizeof(package_list)));
    auto *rows = static_cast<instmgr_pkg_ *>(std::calloc(split.empty() ? 1 : split.size(), sizeof(instmgr_pkg_)));
    if (list == nullptr || rows == nullptr) {
        std::free(list);
        std::free(rows);
        return false;
    }
    // The list is handed to the caller's record before its rows are filled, so on a later failure
    // the record already owns it and it is released with the record.
    list->Packages.items = rows;
    *out = list;
    for (const std::string &name : split) {
        // A result of 0 means the name could not be split. The count grows only after a success,
        // so it covers complete rows only.
        if (instmgr_edm_split_pkg_name(name.c_str(), &rows[list->Packages.count], "") == 0)
            return false;
        ++list->Packages.count;
    }
    return true;
}

// The encoding failure's line of view `view`: "ERROR! <view> parcel_encode
// failed" and `rest`, which takes the code and its text.
std::string encode_fail(const char *view, const char *rest = ", rc(%d): %s")
{
    // The result is used as a printf format, so `rest` must keep one integer and one string
    // conversion, in that order. Called with ":%d(%s)", it ends in "parcel_encode failed:%d(%s)".
    return std::string("ERROR! ") + view + " parcel_encode failed" + rest;
}

uint64_t answer_text(regtree_edm_req_t *req, const char *text, const char *view)
{
    install_log rec{};
    // The record only borrows the text, which still belongs to the caller after the answer is set.
    rec.Log = const_cast<char *>(text);
    return instmgr_edm_set_parcel(req, &rec, &install_log_parcel, encode_fail(view).c_str());
}

// The texts of logs `from` to `to` (either way round) joined: 0, or 1 after
// logging the id whose text failed.
int joined_logs(uint32_t from, uint32_t to, const char *kind, std::string &out)
{
    const int step = from <= to ? 1 : -1;
    // The end is tested after the log is added, so from equal to `to` gives one log and 3 to 1
    // gives 3, 2, 1. A missing log does not end the join: its notice is added in its place.
    for (uint32_t id = from;; id = static_cast<uint32_t>(static_cast<int64_t>(id) + step)) {
        char *text = nullptr;
        if (instmgr_edm_get_log_by_id(id, kind, &text) != 0) {
            INSTMGR_LOG("ERROR! %s failed to get logs for operation id %d\n", __func__, static_cast<int>(id));
            return 1;
        }
        out += text != nullptr ? text : "";
        std::free(text);
        if (id == to)
            break;
    }
    INSTMGR_LOG("length of buffer is %ld \n", static_cast<long>(out.size()));
    return 0;
}

} // namespace

extern "C" {

// Returns 0 with a heap text the caller must free, or 1 with *text null once the arguments have
// passed the check. A log that does not exist is still a success, its text being the notice from
// missing_log_text.
int instmgr_edm_get_log_by_id(uint32_t id, const char *kind, char **text)
{
    if (text == nullptr || kind == nullptr) {
        INSTMGR_LOG("ERROR! %s Input parameter problem at %d", __func__, __LINE__);
        return 1;
    }
    *text = nullptr;
    std::string path = log_path(id);
    std::string out;
    try {
        if (!exists(path)) {
            if (missing_log_text(id, out) != 0)
                return 1;
        } else {
            FILE *f = std::fopen(path.c_str(), "re");
            if (f == nullptr)
                return 1;
            size_t room = text_room(f);
            // Only the exact word "detail" keeps the detail lines; any other kind gives the brief
            // text.
            out = filter_log(f, std::strcmp(kind, "detail") == 0, room);
            std::fclose(f);
        }
    } catch (const std::bad_alloc &) {
        INSTMGR_LOG("ERROR! %s No enough memory for buffer", __func__);
        return 1;
    }
    *text = strdup(out.c_str());
    if (*text == nullptr) {
        INSTMGR_LOG("ERROR! %s No enough memory for buffer", __func__);
        return 1;
    }
    return 0;
}

// Fills rec step by step and returns at the first failure without undoing earlier steps. The
// caller must therefore pass a zeroed record and release it with instmgr_edm_free_yang_log
// whatever the result. kind is only checked for null and does not change the content.
uint64_t instmgr_edm_get_log_by_id_yang(uint32_t id, const char *kind, instmgr_show_inst_log_td *rec)
{
    INSTMGR_LOG("Inside instmgr_edm_get_log_by_id_yang\n");
    if (rec == nullptr || kind == nullptr) {
        INSTMGR_LOG("ERROR! %s Input parameter problem at %d", __func__, __LINE__);
        return REGTREE_INVALID_ARG;
    }
    const char *fn = __func__;
    std::string path = log_path(id);
    try {
        if (!exists(path)) {
            std::string text;
            if (missing_log_text(id, text) != 0)
                return REGTREE_FAILURE;
            // For a missing log the notice goes into Error, and the other fields stay unset.
            rec->Error = strdup(text.c_str());
            return rec->Error != nullptr ? 0 : REGTREE_NOMEM;
        }
        FILE *f = std::fopen(path.c_str(), "re");
        if (f == nullptr)
            return REGTREE_FAILURE;
        size_t room = text_room(f);
        // The raw text is always taken with the detail lines.
        std::string raw = filter_log(f, true, room);
        char action[20] = {};
        // filter_log has read through the file, so the search for the action must start again from
        // the top.
        std::rewind(f);
        instmgr_get_action_from_log(f, action);
        std::fclose(f);
        INSTMGR_LOG("YANG ACTION: %s\n", action);
        rec->RawData = strdup(raw.c_str());
        rec->OpId = static_cast<int32_t *>(std::malloc(sizeof(int32_t)));
        rec->Action = strdup(action);
        if (rec->RawData == nullptr || rec->OpId == nullptr || rec->Action == nullptr)
            return REGTREE_NOMEM;
        *rec->OpId = static_cast<int32_t>(id);

        std::string status_path = path, out;
        uint32_t status_id = id;
        // For these three actions the status is looked up in the log of the activation they led
        // to. If operation 12 is an update whose activate id is 13, the status comes from log 13,
        // while error and packages are still read from log 12.
        if (std::strcmp(action, "update") == 0 || std::strcmp(action, "replace") == 0 ||
            std::strcmp(action, "source") == 0) {
            INSTMGR_LOG("action is update or replace or source\n");
            uint32_t act_id = 0;
            // Unlike the later script calls, a failure here does not end the request: act_id stays
            // 0 and the operation's own log and id are used. Only an answer that is not a number
            // is an error.
            if (swd::edm_swtasks("get_activateid", path, "", out) && !out.empty()) {
                if (!number_of(fn, out.c_str(), act_id))
                    return REGTREE_FAILURE;
            }
            INSTMGR_LOG("activate id is %d\n", static_cast<int>(act_id));
            if (act_id != 0) {
                status_path = log_path(act_id);
                status_id = act_id;
            }
        }
        if (!swd::edm_swtasks("get_status", status_path, std::to_string(status_id), out)) {
            INSTMGR_LOG("ERROR: Could not get status of the operation\n");
            return REGTREE_FAILURE;
        }
        // An empty answer is not a failure; Status then stays null in the record.
        if (!out.empty()) {
            uint32_t status = 0;
            if (!number_of(fn, out.c_str(), status))
                return REGTREE_FAILURE;
            rec->Status = static_cast<inst_req_state_type *>(std::malloc(sizeof(inst_req_state_type)));
            if (rec->Status == nullptr)
                return REGTREE_NOMEM;
            *rec->Status = static_cast<inst_req_state_type>(status);
            INSTMGR_LOG("YANG STATUS: %d\n", static_cast<int>(status));
        }
        if (!swd::edm_swtasks("get_error", path, "", out)) {
            INSTMGR_LOG("ERROR: Could not get error_msg\n");
            return REGTREE_FAILURE;
        }
        if (!out.empty()) {
            rec->Error = strdup(out.c_str());
            INSTMGR_LOG("YANG ERROR: %s\n", out.c_str());
        }
        if (!swd::edm_swtasks("get_input_pkgs", path, "", out)) {
            INSTMGR_LOG("ERROR: Could not get input_pkgs\n");
            return REGTREE_FAILURE;
        }
        INSTMGR_LOG("Input pkgs: %s\n", out.c_str());
        if (!out.empty() &&
            !package_list_of(out, "input_pkg[%d] = %s\n", "Number of input packages: %d\n", &rec->InputPackages))
            return REGTREE_FAILURE;
        // The log was closed after the action was read, so it is opened again. The script for
        // skipped packages runs only when the log's text shows some, and a log that cannot be
        // opened here counts as having none.
        f = std::fopen(path.c_str(), "re");
        bool skipped = f != nullptr && instmgr_edm_skipped_pkgs_text(f) != 0;
        if (f != nullptr)
            std::fclose(f);
        if (skipped) {
            if (!swd::edm_swtasks("get_skipped_pkgs", path, "", out)) {
                INSTMGR_LOG("ERROR: Could not get skipped_pkgs\n");
                return REGTREE_FAILURE;
            }
            INSTMGR_LOG("Skipped pkgs: %s\n", out.c_str());
            if (!out.empty() && !package_list_of(out, "skipped_pkg[%d] = %s\n", "Number of skipped packages: %d\n",
                                                 &rec->SkippedPackages))
                return REGTREE_FAILURE;
        }
    } catch (const std::bad_alloc &) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", fn, __LINE__);
        return REGTREE_NOMEM;
    }
    return 0;
}

// Key 0 is the operation id and key 1 the kind. Without a second key, or with a null one, the kind
// is "yang", which gives the structured record; a kind not starting with "yang" gives plain text.
uint64_t instmgr_edm_log_get(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    INSTMGR_LOG("Inside instmgr_edm_log_get\n");
    INSTMGR_LOG("Argument count is %d\n", static_cast<int>(keys != nullptr ? keys->count : 0));
    uint32_t id = instmgr_edm_number_key(keys, 0);
    const char *kind = keys != nullptr && keys->count >= 2 ? instmgr_edm_string_key(keys, 1) : "yang";
    if (kind == nullptr)
        kind = "yang";
    uint64_t rc = 0;
    if (std::strncmp(kind, "yang", 4) == 0) {
        INSTMGR_LOG("Log request for yang\n");
        instmgr_show_inst_log_td rec{};
        rc = instmgr_edm_get_log_by_id_yang(id, kind, &rec);
        if (rc == 0) {
            INSTMGR_LOG("Encoding parcel for yang\n");
            rc = instmgr_edm_set_parcel(req, &rec, &instmgr_show_inst_log_td_parcel,
                                        encode_fail(__func__, ":%d(%s)").c_str());
        }
        // Also runs after a failure, because the record may have been filled in part.
        instmgr_edm_free_yang_log(&rec);
    } else {
        char *text = nullptr;
        if (instmgr_edm_get_log_by_id(id, kind, &text) != 0)
            return REGTREE_FAILURE;
        rc = answer_text(req, text, __func__);
        std::free(text);
    }
    if (rc == 0)
        INSTMGR_LOG("Encode done\n");
    return rc;
}

uint64_t instmgr_edm_log_list(regtree_edm_req_t *req)
{
    INSTMGR_LOG("instmgr_edm_log_list() is called.");
    uint32_t last = 0;
    if (instmgr_edm_get_last_op_id(&last) != 0) {
        INSTMGR_LOG("ERROR! %s failed to get current operation id\n", __func__);
        return 1;
    }
    regtree_edm_list_t *list = nullptr;
    uint32_t rc = regtree_edm_list_create(&list);
    if (rc != 0) {
        INSTMGR_LOG("ERROR! %s regtree_edm_list_create failed: %d(%s)\n", __func__, static_cast<int>(rc),
                    rcode_strerror(rc));
        return rc;
    }
    // Ids start at 1, so with no operation the loop adds nothing.
    for (uint32_t id = 1; id <= last; ++id) {
        char name[16];
        // Entry names are hexadecimal with a prefix: id 26 becomes "0x1a".
        std::snprintf(name, sizeof name, "0x%x", id);
        rc = regtree_edm_list_add(list, name, -3, 0);
        if (rc != 0)
            INSTMGR_LOG("ERROR! %s regtree_edm_list_add failed, rc(%d): %s", __func__, static_cast<int>(rc),
                        rcode_strerror(rc));
    }
    req->list = list;
    req->count = last + 1;
    return rc;
}

uint64_t instmgr_edm_log_datalist(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    INSTMGR_LOG("Inside instmgr_edm_log_datalist\n");
    const char *kind = "yang", *order = "yang";
    // The words come from keys 1 and 2; key 0 is not used. A null word is replaced by an empty
    // one, because strcmp below needs a real string.
    if (keys != nullptr && keys->count > 1) {
        kind = instmgr_edm_string_key(keys, 1) != nullptr ? instmgr_edm_string_key(keys, 1) : "";
        order = instmgr_edm_string_key(keys, 2) != nullptr ? instmgr_edm_string_key(keys, 2) : "";
    }
    uint32_t last = 0;
    if (instmgr_edm_get_last_op_id(&last) != 0) {
        INSTMGR_LOG("ERROR! %s failed to get current operation id\n", __func__);
        return REGTREE_FAILURE;
    }
    swd::EdmDatalist list(__func__);
    if (uint32_t rc = list.create(); rc != 0)
        return rc;
    const std::string fail = encode_fail(__func__);
    // "reverse" may come as the first word, alone ("log 0 reverse") or
    // before the level: the other word is then the level.
    if (std::strcmp(kind, "reverse") == 0)
        std::swap(kind, order);
    const bool reverse = std::strcmp(order, "reverse") == 0;
    // Both directions cover the newest 200 logs at most. With last 250, the forward walk starts at
    // 250 - 199 = 51 and ends at 250, while the reverse walk runs from 250 down to 51. With last
    // 150, forward starts at 1.
    uint32_t id = reverse ? last : (last > k_logs_kept - 1 ? last - (k_logs_kept - 1) : 1);
    // The reverse walk over a short history ends when id reaches 0, and the forward walk when id
    // passes last; made limits a long one. The test of last skips the loop when there is no
    // operation.
    for (uint32_t made = 0; last != 0 && id >= 1 && id <= last && made < k_logs_kept; ++made) {
        char *text = nullptr;
        if (instmgr_edm_get_log_by_id(id, kind, &text) != 0)
            return REGTREE_FAILURE;
        install_log rec{};
        rec.Log = text;
        uint32_t rc = list.add("log", &rec, &install_log_parcel, fail.c_str());
        // The text is released before rc is looked at, so a failed add does not leak it.
        std::free(text);
        if (rc != 0)
            return rc;
        id = reverse ? id - 1 : id + 1;
    }
    req->datalist = list.take();
    return 0;
}

// Key 0 carries both order and level. "reverse" joins the brief texts newest first,
// "reverse-detail" does so with detail lines, and "detail" joins them oldest first. A word
// starting with "yang" gives the record of the last operation only, not of every log.
uint64_t instmgr_edm_log_all_get(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    INSTMGR_LOG("Inside Function %s \n", __func__);
    const char *mode = instmgr_edm_string_key(keys, 0) != nullptr ? instmgr_edm_string_key(keys, 0) : "";
    const char *kind = mode;
    if (std::strncmp(mode, "reverse-detail", 14) == 0) {
        INSTMGR_LOG("0th arg: %s expects detailed values\n", mode);
        kind = "detail";
    }
    INSTMGR_LOG("0th arg: %s and detail is %s\n", mode, kind);
    uint32_t last = 0;
    if (instmgr_edm_get_last_op_id(&last) != 0) {
        INSTMGR_LOG("ERROR! %s failed to get current operation id\n", __func__);
        return REGTREE_FAILURE;
    }
    const bool yang = std::strncmp(kind, "yang", 4) == 0;
    instmgr_show_inst_log_td rec{};
    std::string all;
    uint64_t rc = 0;
    try {
        if (last == 0) {
            if (yang) {
                // Heap copies are needed because instmgr_edm_free_yang_log releases these fields
                // at the end.
                rec.RawData = strdup(k_no_op);
                rec.Error = strdup(k_no_op);
                if (rec.RawData == nullptr || rec.Error == nullptr) {
                    INSTMGR_LOG("Failed to allocate memory for raw_data\n");
                    instmgr_edm_free_yang_log(&rec);
                    return REGTREE_NOMEM;
                }
            } else {
                all = k_no_op;
            }
        } else if (yang) {
            rc = instmgr_edm_get_log_by_id_yang(last, kind, &rec);
        } else {
            // "reverse-detail" also starts with "reverse", so its order is picked up here although
            // its kind was changed to "detail".
            const bool reverse = std::strncmp(mode, "reverse", 7) == 0;
            if (reverse)
                INSTMGR_LOG("The case is reverse\n");
            if (joined_logs(reverse ? last : 1, reverse ? 1 : last, kind, all) != 0)
                return REGTREE_FAILURE;
        }
    } catch (const std::bad_alloc &) {
        INSTMGR_LOG("Error: Failed to allocate memory of size %ld\n", static_cast<long>(all.size()));
        instmgr_edm_free_yang_log(&rec);
        return REGTREE_NOMEM;
    }
    if (rc == 0 && yang) {
        INSTMGR_LOG("Encoding parcel for yang\n");
        rc = instmgr_edm_set_parcel(req, &rec, &instmgr_show_inst_log_td_parcel, encode_fail(__func__).c_str());
    } else if (rc == 0) {
        rc = answer_text(req, all.c_str(), __func__);
    }
    // In the text cases the record is still zeroed, so there is nothing in it to release.
    instmgr_edm_free_yang_log(&rec);
    return rc;
}

uint64_t instmgr_edm_log_last_n_entries_get(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    INSTMGR_LOG("Inside Function %s \n", __func__);
    uint32_t n = instmgr_edm_number_key(keys, 0);
    const char *kind = instmgr_edm_string_key(keys, 1) != nullptr ? instmgr_edm_string_key(keys, 1) : "";
    uint32_t last = 0;
    if (instmgr_edm_get_last_op_id(&last) != 0) {
        INSTMGR_LOG("ERROR! %s failed to get current operation id\n", __func__);
        return REGTREE_FAILURE;
    }
    if (last == 0)
        return answer_text(req, k_no_op, __func__);
    // A number out of range is answered with an explanatory text instead of an error code. Past
    // this point n lies between 1 and last, which the subtraction below depends on.
    if (n == 0 || n > last) {
        char text[512];
        std::snprintf(text, sizeof text,
                      " %d Install operations are performed till now.Please enter a value(other than zero) which is "
                      "less than or equal to total number of installoperations performed\n",
                      static_cast<int>(last));
        return answer_text(req, text, __func__);
    }
    // With last 10 and n 3 this gives 8, so logs 8, 9 and 10 are joined, oldest first.
    uint32_t first = last + 1 - n;
    INSTMGR_LOG("Value of Max id is %d Value of Op id is %d\n", static_cast<int>(last), static_cast<int>(first));
    std::string all;
    try {
        if (joined_logs(first, last, kind, all) != 0)
            return REGTREE_FAILURE;
    } catch (const std::bad_alloc &) {
        return REGTREE_NOMEM;
    }
    INSTMGR_LOG("lenght of buffer is %ld \n", static_cast<long>(all.size()));
    INSTMGR_LOG("Value of Op id is %d\n", static_cast<int>(first));
    return answer_text(req, all.c_str(), __func__);
}

// Always sets an answer: the range, the notice that nothing has run, or, when the last id cannot
// be read, the zeroed record after a log line.
uint64_t instmgr_edm_get_valid_logid(regtree_edm_req_t *req, const regtree_edm_keys_t *)
{
    INSTMGR_LOG("Inside instmgr_edm_get_valid_logid\n");
    instmgr_show_valid_logid_td rec{};
    uint32_t last = 0;
    // A local array that the record points to without owning; it lives until the encoding call
    // below has returned.
    char no_op[] = "No Install operation is performed till now";
    if (instmgr_edm_get_last_op_id(&last) != 0) {
        INSTMGR_LOG("ERROR! %s failed to get max operation id\n", __func__);
    } else if (last == 0) {
        INSTMGR_LOG("No Install operation is performed till now \n");
        rec.Error = no_op;
    } else {
        // With last 250 the range is 151 to 250, which is 100 ids; with last 100 or less it starts
        // at 1.
        rec.From = static_cast<int32_t>(last > k_valid_ids ? last - (k_valid_ids - 1) : 1);
        rec.To = static_cast<int32_t>(last);
    }
    return instmgr_edm_set_parcel(req, &rec, &instmgr_show_valid_logid_td_parcel, encode_fail(__func__).c_str());
}

} // extern "C"
