// The active package list: the packages installed in this VM's rpm database.
#include "instcomm_rpm_vmprep.h"

#include "inst_string_list.h"
#include "instcomm_rpm_cmd.h"
#include "instcomm_rpm_internal.h"
#include "noderoot.h"
#include "rpm_front_query.h"
#include "swd/cptr.hpp"
#include "swd/format.hpp"

#include <rpm/header.h>
#include <rpm/rpmdb.h>
#include <rpm/rpmlib.h>
#include <rpm/rpmts.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

namespace
{

constexpr const char *GROUP_LOG = "/var/log/pkg_grp_log";
constexpr size_t ENTRY_MAX = 4095;

// An owned list of up to INSTCOMM_ACTIVE_PKG_MAX entries.
class Entries
{
  public:
    Entries() : items_(static_cast<char **>(calloc(INSTCOMM_ACTIVE_PKG_MAX, sizeof(char *)))) {}
    ~Entries() { inst_free_string_list(count_, &items_); }
    Entries(const Entries &) = delete;
    Entries &operator=(const Entries &) = delete;
    bool ok() const { return items_ != nullptr; }
    bool full() const { return count_ == INSTCOMM_ACTIVE_PKG_MAX; }
    bool add(const std::string &text)
    {
        char *copy = strdup(text.c_str());
        if (copy == nullptr)
            return false;
        items_[count_++] = copy;
        return true;
    }
    // Trims the array to the entries and hands it out.
    void hand_out(char ***list, uint32_t *count)
    {
        if (count_ == 0) {
            free(items_);
            items_ = nullptr;
        } else if (auto **trimmed = static_cast<char **>(realloc(items_, count_ * sizeof(char *)))) {
            items_ = trimmed;
        }
        *list = items_;
        *count = count_;
        items_ = nullptr;
        count_ = 0;
    }

  private:
    char **items_;
    uint32_t count_ = 0;
};

// The lines of every installed package's "VMTYPE:NAME-VERSION-RELEASE" whose
// VM type is `vm_type` (in any case), answered in process through librpm,
// written to the group log as the query always left them there. False when
// none is; `failed` tells that the query itself failed.
bool group_lines(const char *vm_type, const std::string &out, bool &failed)
{
    swd::rpmfront::QueryRequest req;
    std::string error;
    if (!swd::rpmfront::parse_query_format("%{VMTYPE}:%{NAME}-%{VERSION}-%{RELEASE}\n", req.format, error))
        return false;
    req.kind = swd::rpmfront::QueryRequest::Kind::All;
    std::string root = noderoot_get();
    req.root = root.empty() ? "/" : root;
    req.dbpath = "/var/lib/rpm";
    std::string all, err;
    failed = irpm::query_rpmdb(req, all, err) != 0;
    const size_t n = std::strlen(vm_type);
    std::string lines;
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\n', at);
        end = end == std::string::npos ? all.size() : end + 1;
        if (end - at > n && strncasecmp(all.c_str() + at, vm_type, n) == 0 && all[at + n] == ':')
            lines.append(all, at, end - at);
        at = end;
    }
    swd::FilePtr f(fopen(out.c_str(), "we"));
    if (f)
        fwrite(lines.data(), 1, lines.size(), f.get());
    return !lines.empty();
}

uint32_t new_format_list(Entries &entries)
{
    const std::string out = swd::root_path(GROUP_LOG);
    bool failed = false;
    if (!group_lines("tolvaran", out, failed)) {
        // A database that could not be read (one that stayed locked past the
        // bound) is not asked again for the other group.
        if (failed) {
            IRPM_ERR("Failed to read the installed packages\n");
            return static_cast<uint32_t>(irpm::RC_FAILED);
        }
        IRPM_LOG("Failed to get group sysadmin.trying now to get Yoss-Zorv\n");
        if (!group_lines("zorv", out, failed)) {
            IRPM_ERR("Failed to get group Yoss-Zorv\n");
            return static_cast<uint32_t>(irpm::RC_FAILED);
        }
    }
    swd::FilePtr f(fopen(out.c_str(), "re"));
    if (!f) {
        IRPM_ERR("Failed to open %s\n", out.c_str());
        return static_cast<uint32_t>(irpm::RC_FAILED);
    }
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    uint32_t result = 0;
    while ((n = getline(&line, &cap, f.get())) > 0) {
        std::string text(line, static_cast<size_t>(n));
        if (text.back() == '\n')
            text.pop_back();
        size_t colon = text.find(':');
        if (colon == std::string::npos)
            continue;
        if (entries.full()) {
            IRPM_ERR("Error! Pkg count reach max allowed\n");
            result = 22;
            break;
        }
        if (!entries.add(text.substr(colon + 1))) {
            IRPM_ERR("Error! strdup failed, %s, %d\n", "instcomm_rpm_get_active_pkg_list", __LINE__);
            result = 12;
            break;
        }
    }
    free(line);
    return result;
}

// The old format reads the node root's database with librpm
// (read_node_rpmdb); a read that gave up waiting for a database locked by
// another process fails.
uint32_t old_format_list(Entries &entries)
{
    bool locked = false;
    return static_cast<uint32_t>(irpm::read_node_rpmdb(
        [&](rpmts ts) -> uint64_t {
            rpmdbMatchIterator it = rpmtsInitIterator(ts, RPMDBI_PACKAGES, nullptr, 0);
            Header h;
            uint64_t result = 0;
            while (it != nullptr && (h = rpmdbNextIterator(it)) != nullptr) {
                const char *name = headerGetString(h, RPMTAG_NAME);
                const char *version = headerGetString(h, RPMTAG_VERSION);
                std::string entry =
                    swd::format("%s-%s", name != nullptr ? name : "", version != nullptr ? version : "");
                if (entry.size() > ENTRY_MAX)
                    entry.resize(ENTRY_MAX);
                if (entries.full()) {
                    IRPM_ERR("Error! Pkg count reach max allowed\n");
                    result = 22;
                    break;
                }
                if (!entries.add(entry)) {
                    IRPM_ERR("Error! strdup failed, %s, %d\n", "instcomm_rpm_get_active_pkg_list", __LINE__);
                    result = 12;
                    break;
                }
            }
            rpmdbFreeIterator(it);
            return result;
        },
        locked));
}

} // namespace

extern "C" uint32_t instcomm_rpm_get_active_pkg_list(char ***list, uint32_t *count)
{
    if (list == nullptr || count == nullptr) {
        IRPM_ERR("Error! Parameter is NULL, %s, %d\n", "instcomm_rpm_get_active_pkg_list", __LINE__);
        return 22;
    }
    Entries entries;
    if (!entries.ok()) {
        IRPM_ERR("Error! calloc failed, %s, %d\n", "instcomm_rpm_get_active_pkg_list", __LINE__);
        return 12;
    }
    uint32_t rc = irpm::new_pkg_fmt() ? new_format_list(entries) : old_format_list(entries);
    if (rc != 0)
        return rc;
    entries.hand_out(list, count);
    return 0;
}
