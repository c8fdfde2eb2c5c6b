// Small functions several views share: node names in path keys, what an
// operation log tells of its operation, the label, the last operation id,
// the requester's user name, and the release of the views' records (each
// tolerates absent parts and clears what it frees).
#include "core/instmgr_daemon.h"
#include "core/instmgr_gl.h"
#include "swd/lines.hpp"
#include "views/instmgr_edm.h"

#include "inst_runcmd.h"
#include "inst_safety.h"
#include "instcomm_pkgname.h"
#include "noderoot.h"
#include "rcode.h"

#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// Takes the pointer by reference so that the caller's own field becomes null. A second release of
// the same record then calls free on null, which does nothing. The memory must come from malloc or
// a relative such as strdup.
template <typename T> void free_clear(T *&p)
{
    std::free(p);
    p = nullptr;
}

// Frees the strings only; the struct itself is an element of an array that the caller releases
// afterwards.
void release_pkg(instmgr_pkg_ &p)
{
    free_clear(p.Name);
    free_clear(p.Architecture);
    free_clear(p.Version);
    free_clear(p.Release);
    free_clear(p.Epoch);
}

// The strings and the array inside go first, since they can be reached only through the list.
void release_pkg_list(package_list *&l)
{
    if (l == nullptr)
        return;
    instmgr_edm_free_nested_pkg_list(l);
    free_clear(l);
}

} // namespace

extern "C" {

// Bit i of the absent mask marks key i as missing: with a mask of 2, key 0 is present and key 1 is
// not. The returned pointer still belongs to keys, so the caller must not free it.
const char *instmgr_edm_string_key(const regtree_edm_keys_t *keys, uint32_t i)
{
    if (keys == nullptr || i >= keys->count || ((keys->absent >> i) & 1u) != 0)
        return nullptr;
    return static_cast<const char *>(keys->key[i]);
}

// The key must point at a 32-bit number. Zero is returned for a missing key as well as for a key
// holding 0, and the caller cannot tell the two apart.
uint32_t instmgr_edm_number_key(const regtree_edm_keys_t *keys, uint32_t i)
{
    if (keys == nullptr || i >= keys->count || ((keys->absent >> i) & 1u) != 0 || keys->key[i] == nullptr)
        return 0;
    return *static_cast<const uint32_t *>(keys->key[i]);
}

// On success the caller frees the text; on failure the text is null and there is nothing to free.
// A missing key takes the same logged failure path as a bad one, with REGTREE_INVALID_ARG. The
// length may be left out by passing null.
uint32_t instmgr_edm_decode_string_key(const regtree_edm_keys_t *keys, uint32_t i, char **text, uint32_t *len)
{
    const char *key = instmgr_edm_string_key(keys, i);
    uint32_t length = 0;
    *text = nullptr;
    uint32_t rc = key != nullptr ? regtree_string_decode(key, text, &length) : REGTREE_INVALID_ARG;
    if (rc != 0) {
        INSTMGR_LOG("regtree_string_decode failed, rc(%d): %s", static_cast<int>(rc), rcode_strerror(rc));
        std::free(*text);
        *text = nullptr;
        return rc;
    }
    if (len != nullptr)
        *len = length;
    return 0;
}

// Both characters are exchanged in a single pass, so "0_RP0_CPU0" becomes "0/RP0/CPU0" and a
// second call restores the original. Two separate replacements would merge them. The text is
// changed in place, and null is accepted.
void instmgr_edm_swap_path_separators(char *text)
{
    for (char *p = text; p != nullptr && *p != '\0'; ++p) {
        if (*p == '_')
            *p = '/';
        else if (*p == '/')
            *p = '_';
    }
}

void instmgr_get_action_from_log(FILE *log, char *action)
{
    // The first line holding one of these texts decides, and within a line the table order does:
    // one with both "add" and "remove" gives "add". The blank before "activate" keeps that entry
    // from matching inside "deactivate". The quoted texts keep a bare word such as "source" from
    // matching.
    static const struct {
        const char *text, *action;
    } k_actions[] = {{"add", "add"},
                     {"prepare", "prepare"},
                     {" activate", "activate"},
                     {"deactivate", "deactivate"},
                     {"remove", "remove"},
                     {"commit", "commit"},
                     {"extract", "extract"},
                     {"'install replace' in progress", "replace"},
                     {"'install update source' in progress", "update"},
                     {"'install source' in progress", "source"},
                     {"verify", "verify"}};
    // The caller's buffer must hold at least 11 bytes, for "deactivate" and its terminator. It
    // must also contain a string beforehand, because without a match it is left as it was and is
    // still logged at the end. Reading starts at the log's current position.
    if (log == nullptr || action == nullptr)
        return;
    // Lines are read whole, so a text is never split between two pieces.
    bool found = false;
    swd::LineReader lines(log);
    while (!found) {
        auto line = lines.next();
        if (!line)
            break;
        for (const auto &a : k_actions) {
            if (line->find(a.text) != std::string_view::npos) {
                std::strcpy(action, a.action);
                found = true;
                break;
            }
        }
    }
    INSTMGR_LOG("action is:%s\n", action);
}

// Returns 1 when a line from the third onwards contains one of the texts, compared
// case-sensitively, and 0 otherwise, also for a null log. It rewinds first, so the position left
// by an earlier reader does not matter.
int instmgr_edm_skipped_pkgs_text(FILE *log)
{
    if (log == nullptr)
        return 0;
    std::rewind(log);
    static const char *const k_texts[] = {"Packages skipped", "Skipped packages", "It is a NO IMPACT OPERATION",
                                          "Skipped downloading", "packages are skipped"};
    std::string line;
    int no = 0;
    // The second half of the condition lets a last line without a newline through: at the end of
    // the file the collected text is still checked once before the break. A file ending in a
    // newline leaves the line empty and the loop just stops.
    for (int ch; (ch = std::fgetc(log)) != EOF || !line.empty();) {
        if (ch != EOF && ch != '\n') {
            line += static_cast<char>(ch);
            continue;
        }
        if (++no >= 3)
            for (const char *t : k_texts)
                if (line.find(t) != std::string::npos)
                    return 1;
        line.clear();
        if (ch == EOF)
            break;
    }
    return 0;
}

// The buffer is written only at the very end. When the file is missing, its first line does not
// start with "Label " or has no colon, the buffer keeps what the caller put there.
void instmgr_get_label_info(char *buf, int32_t size)
{
    if (buf == nullptr || size <= 0)
        return;
    FILE *f = std::fopen(swd::root_path("/etc/label-info.txt").c_str(), "r");
    if (f == nullptr)
        return;
    char line[128];
    bool got = std::fgets(line, sizeof(line), f) != nullptr;
    std::fclose(f);
    if (!got || std::strncmp(line, "Label ", 6) != 0)
        return;
    const char *colon = std::strchr(line, ':');
    if (colon == nullptr)
        return;
    // Takes what follows the first colon: "Label : abc" gives "abc". A newline read with the line
    // is kept, and a text longer than the buffer is cut to size - 1 characters.
    const char *text = colon + 1;
    while (*text == ' ' || *text == '\t')
        ++text;
    std::snprintf(buf, static_cast<size_t>(size), "%s", text);
}

uint32_t instmgr_edm_get_last_op_id(uint32_t *op_id)
{
    // Any failure code becomes a plain 1, so callers can only test for zero.
    return instmgr_get_current_operation_id(op_id) == 0 ? 0 : 1;
}

// The requester is the reader of the request (its credentials as the system
// database saw them), not the daemon's own user.
char *instmgr_edm_action_get_user_name(const regtree_edm_req_t *req)
{
    if (req == nullptr)
        return nullptr;
    long max = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may return -1 when the system sets no limit; 16384 bytes are used then.
    std::vector<char> buf(max > 0 ? static_cast<size_t>(max) : 16384);
    struct passwd pw {
    };
    struct passwd *found = nullptr;
    // An unknown uid is reported as success with a null result, so both have to be checked.
    if (getpwuid_r(req->peer_uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr)
        return nullptr;
    // The name lies inside the local buffer, which ends with this function, hence the copy. The
    // caller frees it, and null is also possible when memory runs out.
    return strdup(found->pw_name);
}

// On success the encoded buffer passes to the request's value and is not freed here. On failure
// the value stays untouched and the encoder's code is returned.
uint64_t instmgr_edm_set_parcel(regtree_edm_req_t *req, const void *rec, const parcel_descriptor *desc,
                                const char *fail_fmt)
{
    void *buf = nullptr;
    uint32_t len = 0;
    uint32_t rc = parcel_encode(&buf, &len, rec, desc);
    if (rc != 0) {
        // The format comes from the caller and must take the code and then its text. The width of
        // the argument has to match the format, so "%ld" gets a long and other formats an int.
        if (std::strstr(fail_fmt, "%ld") != nullptr)
            INSTMGR_LOG(fail_fmt, static_cast<long>(rc), rcode_strerror(rc));
        else
            INSTMGR_LOG(fail_fmt, static_cast<int>(rc), rcode_strerror(rc));
        std::free(buf);
        return rc;
    }
    req->value.kind = REGTREE_KIND_PARCEL;
    req->value.buffer = buf;
    req->value.length = len;
    return 0;
}

// Returns 1 on success and 0 on failure. Name and release are required, a version is optional, and
// the architecture and epoch are not set here. After a 0 some fields may already hold copies, so
// the caller should release the package either way.
int instmgr_edm_split_pkg_name(const char *name, instmgr_pkg_ *p, const char *prefix)
{
    rpm_mdata_t md{};
    if (name == nullptr || instcomm_get_rpm_mdata_from_rpmname(name, &md) != 0 || md.name == nullptr ||
        md.release == nullptr) {
        INSTMGR_LOG("Error parsing metadata from rpm name %s\n", name != nullptr ? name : "");
        free_rpm_mdata(&md);
        return 0;
    }
    INSTMGR_LOG("%sname is %s\n", prefix, md.name);
    p->Name = strdup(md.name);
    if (md.version != nullptr) {
        INSTMGR_LOG("%sversion is %s\n", prefix, md.version);
        p->Version = strdup(md.version);
    }
    INSTMGR_LOG("%srelease is %s\n", prefix, md.release);
    p->Release = strdup(md.release);
    // A version absent from the metadata is fine, but one that was there and could not be copied
    // counts as a failure.
    bool ok = p->Name != nullptr && p->Release != nullptr && (md.version == nullptr || p->Version != nullptr);
    free_rpm_mdata(&md);
    return ok ? 1 : 0;
}

// Empties the record but does not free it, since it belongs to the caller. The cleared fields make
// a second call harmless.
void instmgr_edm_free_yang_log(instmgr_show_inst_log_td *rec)
{
    INSTMGR_LOG("Freeing yang log data\n");
    if (rec == nullptr)
        return;
    release_pkg_list(rec->InputPackages);
    release_pkg_list(rec->SkippedPackages);
    free_clear(rec->Action);
    free_clear(rec->Error);
    free_clear(rec->OpId);
    free_clear(rec->Status);
    free_clear(rec->RawData);
}

// Releases the three strings that instmgr_edm_split_pkg_name fills, and then the array itself. The
// caller's own pointer is not cleared and must not be used afterwards.
void instmgr_edm_free_pkg_array(uint32_t count, instmgr_pkg_ *array)
{
    INSTMGR_LOG("Freeing yang data\n");
    for (uint32_t i = 0; i < count && array != nullptr; ++i) {
        free_clear(array[i].Name);
        free_clear(array[i].Version);
        free_clear(array[i].Release);
    }
    std::free(array);
    INSTMGR_LOG("Done freeing data\n");
}

// Works from the inside out: the strings of each superseding package, the array holding them, the
// SupersededBy array, and at last the entries. Freeing an outer block earlier would lose the
// pointers to the inner ones.
void instmgr_edm_free_superseded_info(uint32_t count, package_info_sup *entries)
{
    for (uint32_t i = 0; i < count && entries != nullptr; ++i) {
        package_info_sup &e = entries[i];
        for (uint32_t k = 0; k < e.Package.count && e.Package.items != nullptr; ++k)
            release_pkg(e.Package.items[k]);
        free_clear(e.Package.items);
        for (uint32_t k = 0; k < e.SupersededBy.count && e.SupersededBy.items != nullptr; ++k) {
            parcel_list_instmgr_pkg_ &l = e.SupersededBy.items[k].Packages;
            for (uint32_t j = 0; j < l.count && l.items != nullptr; ++j)
                release_pkg(l.items[j]);
            free_clear(l.items);
        }
        free_clear(e.SupersededBy.items);
    }
    std::free(entries);
}

// The packages to release are those given by count and array. The list is freed only as a block
// and its own Packages are not followed.
void instmgr_edm_free_pkg_list(uint32_t count, package_list *list, instmgr_pkg_ *array)
{
    for (uint32_t i = 0; i < count && array != nullptr; ++i)
        release_pkg(array[i]);
    std::free(array);
    std::free(list);
}

void instmgr_edm_free_nested_pkg_list(package_list *rec)
{
    if (rec == nullptr)
        return;
    for (uint32_t i = 0; i < rec->Packages.count && rec->Packages.items != nullptr; ++i)
        release_pkg(rec->Packages.items[i]);
    // Array and count are reset together, so the record reads as an empty list and may be released
    // again.
    free_clear(rec->Packages.items);
    rec->Packages.count = 0;
}

void instmgr_edm_free_yang_prepare(instmgr_yang_show_install_prepare *rec, package_list *list, instmgr_pkg_ *array)
{
    if (rec != nullptr) {
        free_clear(rec->NoPrepareDone);
        free_clear(rec->PreparedBootImage);
        free_clear(rec->PreparedBootPartition);
        free_clear(rec->RestartType);
        // The link is cut because the list is freed below and the record stays with the caller,
        // who would otherwise be left with a dangling pointer.
        if (rec->Packages == list)
            rec->Packages = nullptr;
    }
    if (list != nullptr && list->Packages.items == array)
        list->Packages.items = nullptr;
    // The number of packages is read from the list, so the list has to be freed after this loop.
    for (uint32_t i = 0; list != nullptr && i < list->Packages.count && array != nullptr; ++i)
        release_pkg(array[i]);
    std::free(array);
    std::free(list);
}

void instmgr_edm_free_prepare(instmgr_show_install_prepare *rec)
{
    if (rec == nullptr)
        return;
    free_clear(rec->NoPrepareDone);
    free_clear(rec->PreparedBootImage);
    free_clear(rec->PreparedBootPartition);
    free_clear(rec->RestartType);
    free_clear(rec->ActivateMessage);
    free_clear(rec->PrepareCleanMessage);
    free_clear(rec->ErrorMessage);
    for (uint32_t i = 0; i < rec->RpmList.count && rec->RpmList.items != nullptr; ++i)
        free_clear(rec->RpmList.items[i].package);
    free_clear(rec->RpmList.items);
    rec->RpmList.count = 0;
    for (uint32_t i = 0; i < rec->PackageList.count && rec->PackageList.items != nullptr; ++i)
        free_clear(rec->PackageList.items[i].package);
    free_clear(rec->PackageList.items);
    rec->PackageList.count = 0;
}

} // extern "C"

// The path is quoted into one shell word, but sub and more enter the command line as they are, so
// a caller must quote any argument placed in more. Line ends are trimmed at the end only:
// "a\nb\r\n" becomes "a\nb". When the command fails, false is returned and the output is not
// trimmed.
bool swd::edm_swtasks(const char *sub, const std::string &path, const std::string &more, std::string &out)
{
    std::string cmd = swd::shell_quote(swd::root_path("/pkg/bin/swtasks.py")) + " " + sub + " " +
                      swd::shell_quote(path) + (more.empty() ? "" : " " + more);
    if (inst_runcmd_output(cmd, out) != 0)
        return false;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return true;
}

// The object owns the list while it is being built, so a caller that returns early need not free
// it. After take() the pointer is null and the list handed out is not touched.
swd::EdmDatalist::~EdmDatalist()
{
    regtree_edm_datalist_free(list_);
}

// Must succeed before add() is used, which puts its items into this list.
uint32_t swd::EdmDatalist::create()
{
    uint32_t rc = regtree_edm_datalist_create(&list_);
    if (rc != 0)
        INSTMGR_LOG("ERROR! %s regtree_edm_datalist_create failed: %d(%s)\n", caller_, static_cast<int>(rc),
                    rcode_strerror(rc));
    return rc;
}

// Encodes the record and adds it under the name, returning the first code that is not zero. The
// encoded buffer is freed here on both paths, unlike in instmgr_edm_set_parcel, where it goes to
// the request. With a null encode_fail an encoding failure is not logged but still returned.
uint32_t swd::EdmDatalist::add(const char *name, const void *rec, const parcel_descriptor *desc,
                               const char *encode_fail)
{
    void *buf = nullptr;
    uint32_t len = 0;
    uint32_t rc = parcel_encode(&buf, &len, rec, desc);
    if (rc != 0) {
        if (encode_fail != nullptr)
            INSTMGR_LOG(encode_fail, static_cast<int>(rc), rcode_strerror(rc));
    } else if ((rc = regtree_edm_datalist_add(list_, name, REGTREE_KIND_PARCEL, 0, buf, len)) != 0) {
        INSTMGR_LOG("ERROR! %s regtree_edm_datalist_add failed, rc(%d): %s", caller_, static_cast<int>(rc),
                    rcode_strerror(rc));
    }
    std::free(buf);
    return rc;
}

// Hands the list over: the caller now has to free it or pass it on.
regtree_edm_datalist_t *swd::EdmDatalist::take()
{
    regtree_edm_datalist_t *list = list_;
    list_ = nullptr;
    return list;
}
