// File lists of a directory and the master list message of the lead.
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "instcomm_file.h"
#include "instcomm_sync_internal.hpp"
#include "noderoot.h"
#include "rcode.h"
#include "swd/cptr.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rpsync
{
namespace
{

// Turns a directory tree into a file list and packs the lists of the registered directories into a
// master list message. compute_list serves both sides: it walks the tree through collect, which
// calls itself for subdirectories and add_entry for files and links. On the lead, get_mfl has
// build_entry refresh a slot's cached list when it is dirty, then deep-copies it into the message,
// so the message can be freed while the cache stays. Each step returns 0 or an error code, and an
// error stops the walk or the message at that point. The string copies made here can be null,
// which add_entry checks.
char *dup_or_null(const std::string &s)
{
    return strdup(s.c_str());
}

// The sorted names of a directory's entries, "." and ".." left out.
uint64_t read_names(const std::string &dir, std::vector<std::string> &names)
{
    swd::DirPtr d(opendir(dir.c_str()));
    if (!d) {
        int err = errno;
        RPS_ERR("Cannot open directory '%s': %s\n", dir.c_str(), strerror(err));
        return rc_errno(err);
    }
    while (dirent *e = readdir(d.get())) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    // release() gives up the handle first, so the smart pointer does not close it a second time.
    // The names are already read, so a failed close is only logged.
    if (closedir(d.release()) != 0)
        RPS_ERR("Could not close '%s': %s\n", dir.c_str(), strerror(errno));
    // readdir promises no order; sorting gives an unchanged tree the same list on each walk.
    std::sort(names.begin(), names.end());
    return 0;
}

// Appends one entry whose strings pass to the list on success and are freed here on failure. The
// lstat data describes a link itself, so its size is the length of its target text.
uint64_t add_entry(const std::string &name, const std::string &rel, const std::string &full, const struct stat &sb,
                   FileList &out)
{
    wirec_inst_sync_file f{};
    f.file = dup_or_null(name);
    f.path = dup_or_null(rel);
    f.time = static_cast<uint32_t>(sb.st_mtime);
    // Keeps the low 32 bits: a file of 4294967306 bytes is listed with size 10. Both sides cut
    // alike, so equal files still compare equal in size.
    f.size = static_cast<uint32_t>(sb.st_size);
    f.diff = 0;
    if (f.file == nullptr || f.path == nullptr) {
        wirec_inst_sync_file_free_ext(&f, wirec_plain_free, nullptr, 0);
        RPS_ERR("Failed to allocate memory in function %s:%d\n", __func__, __LINE__);
        return RC_NOMEM;
    }
    for (int k : {1, 2, 3, 4, 6})
        WIREC_SET(&f, k);
    // Links get no digest, and a regular file whose digest cannot be computed is still listed
    // without one. The comparison treats a missing digest as a difference, so such an entry is
    // pulled rather than taken as identical.
    if (S_ISREG(sb.st_mode)) {
        char md5[128] = {};
        inst_runcmd_nologs();
        if (calculate_md5sum(md5, sizeof md5, full.c_str()) == 0 && md5[0] != '\0') {
            f.md5sum = strdup(md5);
            if (f.md5sum == nullptr) {
                wirec_inst_sync_file_free_ext(&f, wirec_plain_free, nullptr, 0);
                RPS_ERR("Failed to allocate memory in function %s:%d\n", __func__, __LINE__);
                return RC_NOMEM;
            }
            WIREC_SET(&f, 7);
        }
    }
    out.push(f);
    return 0;
}

// Walks the directory `top`/`rel` into `out`: regular files and symbolic
// links (never followed) are entries, real directories are walked.
uint64_t collect(const std::string &top, const std::string &rel, const char *marker, FileList &out)
{
    // rel is empty only at the top. With top "/d" and rel "a/b" the directory read is "/d/a/b",
    // and its entries carry the path "a/b".
    const std::string dir = rel.empty() ? top : top + "/" + rel;
    std::vector<std::string> names;
    uint64_t rc = read_names(dir, names);
    if (rc != 0)
        return rc;
    for (const std::string &name : names) {
        const std::string full = dir + "/" + name;
        if (inst_marker_exists(marker))
            RPS_LOG("[NOW onto]%s\n", full.c_str());
        struct stat sb {
        };
        // A file that vanishes between reading the names and this call ends the whole walk with an
        // error, so no list is taken from a tree that changed in this way.
        if (lstat(full.c_str(), &sb) != 0)
            return rc_errno(errno);
        // Other kinds, such as sockets and devices, fall through with rc still 0 and are left out.
        // A directory adds no entry of its own, so an empty one leaves no trace in the list.
        if (S_ISREG(sb.st_mode) || S_ISLNK(sb.st_mode)) {
            rc = add_entry(name, rel, full, sb, out);
        } else if (S_ISDIR(sb.st_mode)) {
            rc = collect(top, rel.empty() ? name : rel + "/" + name, marker, out);
        }
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Logs what the directory holds, one line per entry (mode, size, time, name).
void log_dir_details(const std::string &dir)
{
    std::vector<std::string> names;
    if (read_names(dir, names) != 0)
        return;
    RPS_LOG("Contents of %s:\n", dir.c_str());
    for (const std::string &name : names) {
        struct stat sb {
        };
        // This listing is for the log only, so an entry that cannot be read is passed over instead
        // of failing the caller.
        if (lstat((dir + "/" + name).c_str(), &sb) != 0)
            continue;
        RPS_LOG("  %06o %10lld %11lld %s\n", static_cast<unsigned>(sb.st_mode), static_cast<long long>(sb.st_size),
                static_cast<long long>(sb.st_mtime), name.c_str());
    }
}

void print_entry(const wirec_inst_sync_file &f)
{
    RPS_LOG("  size: %-10d  time:%-11d diff:%-2d Path:%-20s File: %s\n", static_cast<int>(f.size),
            static_cast<int>(f.time), static_cast<int>(f.diff), f.path ? f.path : "", f.file ? f.file : "");
}

void free_fl(wirec_inst_sync_fl &fl)
{
    wirec_inst_sync_fl_free_ext(&fl, wirec_plain_free, nullptr, 0);
}

// The repository entry of the master list message for repository t.
uint64_t build_entry(Repo &r, uint32_t t, wirec_inst_sync_fl &out)
{
    // Test hook: the marker is removed once seen, so it forces one recomputation, in the first
    // repository built after it appears.
    if (inst_marker_exists("/tmp/inst_ut_set_mgr_mfl_dirty")) {
        RPS_LOG("UT flag set, forcing repo[%d] to be dirty!\n", static_cast<int>(t));
        std::string marker = swd::root_path("/tmp/inst_ut_set_mgr_mfl_dirty");
        unlink(marker.c_str());
        r.dirty = 1;
    }
    if (r.dirty) {
        RPS_LOG("Repo[%d] is dirty, recomputing it\n", static_cast<int>(t));
        r.files.clear();
        // The walk fills a separate list, so a partial result never lands in the cache. On failure
        // dirty stays set and the version is unchanged, and the next request tries again.
        FileList fresh;
        uint64_t rc = compute_list(r, true, fresh);
        if (rc != 0)
            return rc;
        r.files = std::move(fresh);
        // A receiver that is in sync skips an entry whose version it already has, so each
        // recomputed list gets a new number, even when its contents did not change.
        r.version++;
        r.dirty = 0;
        RPS_LOG("Repo[%d] is now v%d, has %d files\n", static_cast<int>(t), static_cast<int>(r.version),
                static_cast<int>(r.files.size()));
        print_list(r.files);
    } else if (verbose()) {
        RPS_LOG("Repo[%d] is clean, no need to recompute\n", static_cast<int>(t));
    }
    out = wirec_inst_sync_fl{};
    out.version = r.version;
    out.loctype = t;
    for (int k : {1, 2, 3})
        WIREC_SET(&out, k);
    // An empty repository still goes out with its version and no files, which tells the receiver
    // to delete what it holds there, apart from its .tmp files.
    if (r.files.empty())
        return 0;
    const size_t bytes = r.files.size() * sizeof(wirec_inst_sync_file);
    out.files = static_cast<wirec_inst_sync_file *>(calloc(r.files.size(), sizeof(wirec_inst_sync_file)));
    if (out.files == nullptr) {
        RPS_ERR("Error, failed to alloc %zd bytes for duplicating MFL\n", static_cast<ssize_t>(bytes));
        RPS_ERR("Failed to duplicate fl, loctype=%d\n", static_cast<int>(t));
        return RC_NOMEM;
    }
    for (size_t i = 0; i < r.files.size(); i++) {
        int32_t drc = wirec_inst_sync_file_duplicate(&out.files[i], &r.files[i], wirec_plain_alloc, nullptr);
        if (drc != 0) {
            RPS_ERR("ERROR when building MFL msg: failed to duplicate wirec_inst_sync_file entry, rc=%d\n", drc);
            // Counts the failed entry too, so that the free reaches whatever it had filled in. A
            // failure at index 2 gives a count of 3; the array came zeroed from calloc.
            out.file_cnt = static_cast<uint32_t>(i + 1);
            for (size_t j = 0; j <= i; j++)
                RPS_LOG("Un-duplicating file entry %d\n", static_cast<int>(j));
            free_fl(out);
            // Clears the pointers just freed, so a later release of the whole message does not
            // meet them again.
            out = wirec_inst_sync_fl{};
            RPS_ERR("Failed to duplicate fl, loctype=%d\n", static_cast<int>(t));
            return RC_NOMEM;
        }
    }
    out.file_cnt = static_cast<uint32_t>(r.files.size());
    return 0;
}

// Builds the message for both public calls; func is the name of the caller, used in the logs. Any
// earlier content of msg is overwritten without being freed.
uint64_t get_mfl(wirec_inst_sync_mfl *msg, bool tftpboot_only, const char *func)
{
    State &s = st();
    if (!s.initialised) {
        RPS_ERR("Error in %s:%d, library has not been init!\n", func, __LINE__);
        return RC_NOT_INIT;
    }
    *msg = wirec_inst_sync_mfl{};
    WIREC_SET(msg, 1);
    // Sized for one entry per location type, so the loop below cannot run past it.
    msg->msg = static_cast<wirec_inst_sync_fl *>(calloc(INST_SYNC_LOC_MAX, sizeof(wirec_inst_sync_fl)));
    if (msg->msg == nullptr) {
        RPS_ERR("Failed to allocate memory in function %s:%d\n", func, __LINE__);
        return RC_NOMEM;
    }
    for (uint32_t t = 1; t <= INST_SYNC_LOC_MAX; t++) {
        Repo &r = s.repo[t];
        if (!r.registered())
            continue;
        const bool is_tftpboot = r.dir.find("tftpboot") != std::string::npos;
        // The boot-image request chooses by type, the general one leaves out any directory with
        // "tftpboot" in its path.
        if (tftpboot_only ? t != TFTPBOOT_LOC : is_tftpboot)
            continue;
        // msg_cnt is the next free slot and grows only after success. With types 1 and 3 taken,
        // they land in slots 0 and 1 and the count is 2; a failed entry is not counted.
        uint64_t rc = build_entry(r, t, msg->msg[msg->msg_cnt]);
        if (rc != 0) {
            RPS_ERR("Failed to create repo_msg, loctype=%d, err=%s\n", static_cast<int>(t), rcode_strerror(rc));
            // After a failed general request, the entries built so far stay in msg, and the caller
            // has to release them.
            if (tftpboot_only)
                wirec_inst_sync_mfl_free_ext(msg, wirec_plain_free, nullptr, 0);
            return rc;
        }
        msg->msg_cnt++;
    }
    if (verbose())
        RPS_LOG("Sending MFL with %d repositories\n", static_cast<int>(msg->msg_cnt));
    return 0;
}

} // namespace

void print_list(const FileList &l)
{
    for (const wirec_inst_sync_file &f : l)
        print_entry(f);
}

uint64_t compute_list(const Repo &r, bool master, FileList &out)
{
    // The extra listing of the top directory is left out for paths containing "instdb".
    if (r.dir.find("instdb") == std::string::npos)
        log_dir_details(r.dir);
    // Each side has its own marker, so the walk can be traced for master lists or for local ones
    // alone. collect looks for it at each entry.
    const char *marker = master ? "/tmp/inst_ut_print_mfl_recursive_search" : "/tmp/inst_ut_print_sfl_recursive_search";
    return collect(r.dir, "", marker, out);
}

} // namespace rpsync

extern "C" PEERSYNC_API uint64_t instcomm_rp_sync_get_mfl(wirec_inst_sync_mfl *msg)
{
    return rpsync::get_mfl(msg, false, __func__);
}

extern "C" PEERSYNC_API uint64_t instcomm_tftpboot_rp_sync_get_mfl(wirec_inst_sync_mfl *msg)
{
    return rpsync::get_mfl(msg, true, __func__);
}

// Prints a message whether built here or received, and changes nothing in it or in the slots; null
// is ignored.
extern "C" PEERSYNC_API void instcomm_rp_sync_print_mfl(const wirec_inst_sync_mfl *msg)
{
    if (msg == nullptr)
        return;
    RPS_LOG("[MFL] msg_cnt=%d\n", static_cast<int>(msg->msg_cnt));
    for (uint32_t i = 0; i < msg->msg_cnt; i++) {
        const wirec_inst_sync_fl &fl = msg->msg[i];
        RPS_LOG("--printing file list for repo[%d], VERSION=%d, SIZE=%d--\n", static_cast<int>(fl.loctype),
                static_cast<int>(fl.version), static_cast<int>(fl.file_cnt));
        for (uint32_t j = 0; j < fl.file_cnt; j++)
            rpsync::print_entry(fl.files[j]);
    }
}
