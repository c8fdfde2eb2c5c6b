// A received master list on another route processor: comparison with the
// local copy, pulls from the lead, deletes and the times of the files it
// confirms.
//
// Names in a master list come from the network. Before anything is pulled
// or deleted, a name must stay inside its repository: a relative path
// without "." or ".." components, a file name without '/', and no symbolic
// link or other non-directory among the existing parent directories. Deletes
// run beneath the repository's directory descriptor without following links.
#include "inst_safety.h"
#include "instcomm_sync_internal.hpp"
#include "noderoot.h"
#include "rcode.h"
#include "swd/cptr.hpp"
#include "swd/format.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace rpsync
{
namespace
{

bool safe_component(std::string_view c)
{
    return !c.empty() && c != "." && c != ".." && c.find('/') == std::string_view::npos;
}

// True when the entry's path and name stay inside the repository.
bool name_confined(const wirec_inst_sync_file &f)
{
    if (f.file == nullptr || !safe_component(f.file))
        return false;
    std::string_view path = f.path ? f.path : "";
    if (path.empty())
        return true;
    if (path.front() == '/')
        return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (!safe_component(path.substr(start, end - start)))
            return false;
        start = end + 1;
    }
    return true;
}

// Opens the entry's directory beneath the repository without following a
// link: a descriptor, or -1 with errno (ENOENT when a part does not exist
// yet, ENOTDIR/ELOOP when a part is not a real directory).
swd::UniqueFd open_parent(const std::string &repo_dir, const wirec_inst_sync_file &f)
{
    swd::UniqueFd fd(open(repo_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string_view path = f.path ? f.path : "";
    size_t start = 0;
    while (fd.valid() && start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        std::string part(path.substr(start, end - start));
        fd.reset(openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        start = end + 1;
    }
    return fd;
}

// True when nothing but real directories lie between the repository and
// the entry's place (parts still missing are made by the receiver).
bool parents_are_directories(const std::string &repo_dir, const wirec_inst_sync_file &f)
{
    errno = 0;
    swd::UniqueFd fd = open_parent(repo_dir, f);
    return fd.valid() || errno == ENOENT;
}

bool is_tmp(const char *file)
{
    const char *dot = strrchr(file ? file : "", '.');
    return dot != nullptr && strcmp(dot, ".tmp") == 0;
}

uint64_t compare(const FileList &mfl, const FileList &sfl, FileList &out, FileList &same)
{
    std::vector<bool> matched(sfl.size(), false);
    for (const wirec_inst_sync_file &m : mfl) {
        const char *mpath = m.path ? m.path : "";
        const char *mfile = m.file ? m.file : "";
        size_t hit = sfl.size();
        for (size_t i = 0; i < sfl.size(); i++) {
            if (!matched[i] && strcmp(sfl[i].file ? sfl[i].file : "", mfile) == 0 &&
                strcmp(sfl[i].path ? sfl[i].path : "", mpath) == 0) {
                hit = i;
                break;
            }
        }
        uint32_t diff = 0;
        if (hit == sfl.size()) {
            RPS_LOG("file %s: NOMATCH\n", mfile);
            diff = 1;
        } else {
            matched[hit] = true;
            const wirec_inst_sync_file &l = sfl[hit];
            if (l.size != m.size) {
                RPS_LOG("file %s: DIFFERENT (size)\n", mfile);
                diff = 3;
            } else if (m.md5sum == nullptr || l.md5sum == nullptr) {
                RPS_LOG("No md5sum available for comparison.Will continue to sync the file %s\n", mfile);
                diff = 3;
            } else if (strncmp(m.md5sum, l.md5sum, strlen(m.md5sum)) != 0) {
                RPS_LOG("file %s: DIFFERENT (md5sum)\n", mfile);
                diff = 3;
            } else {
                RPS_LOG("file %s: IDENTICAL\n", mfile);
                if (!same.push_copy(l, 0)) {
                    RPS_ERR("ERROR allocating memory to duplicate wirec_inst_sync_file entry, rc=%d\n", -4);
                    return RC_NOMEM;
                }
            }
        }
        if (diff != 0 && !out.push_copy(m, diff)) {
            RPS_ERR("ERROR allocating memory to duplicate wirec_inst_sync_file entry, rc=%d\n", -4);
            return RC_NOMEM;
        }
    }
    for (size_t i = 0; i < sfl.size(); i++) {
        if (matched[i])
            continue;
        if (is_tmp(sfl[i].file)) {
            RPS_LOG("file %s is tmp, ignoring\n", sfl[i].file);
            continue;
        }
        if (!out.push_copy(sfl[i], 2)) {
            RPS_ERR("ERROR allocating memory to duplicate wirec_inst_sync_file entry, rc=%d\n", -4);
            return RC_NOMEM;
        }
    }
    return 0;
}

// An operation's log in the install database ("log/install_operation_<n>.log")
// whose local copy holds its end record ("Ending operation <n>"): the record
// of how the operation ended. A copy of the lead's that differs from it is
// one the lead was not brought up to date with (cut before the end, or
// ended by a route processor that did not see the end): it does not replace
// this one, and the lead is handed this one. A local copy closed as cut off
// (INST_SYNC_CUT_OFF_ABORTED_FMT or INST_SYNC_CUT_OFF_FINISHED_FMT, written by
// a daemon that took over without knowing the operation's fate) is not such
// a record: the lead's copy, which may hold the operation's real end,
// replaces it, so that both route processors keep one history.
struct EndedLog {
    uint32_t id = 0;
    std::string text;
};

// The largest operation log handed to the lead.
constexpr size_t k_ended_log_max = 4u << 20;

bool ended_op_log(const Repo &r, const wirec_inst_sync_file &f, EndedLog *out)
{
    if (r.type != INSTDB_LOC || f.path == nullptr || strcmp(f.path, "log") != 0 || !name_confined(f))
        return false;
    unsigned id = 0;
    int used = 0;
    if (sscanf(f.file, "install_operation_%u.log%n", &id, &used) != 1 || static_cast<size_t>(used) != strlen(f.file))
        return false;
    swd::UniqueFd dir = open_parent(r.dir, f);
    if (!dir.valid())
        return false;
    int fd = openat(dir.get(), f.file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    swd::FilePtr in(fdopen(fd, "r"));
    if (!in) {
        close(fd);
        return false;
    }
    const std::string end = swd::format("Ending operation %u\n", id);
    const std::string cut_off[] = {swd::format(INST_SYNC_CUT_OFF_ABORTED_FMT, id),
                                   swd::format(INST_SYNC_CUT_OFF_FINISHED_FMT, id)};
    std::string text;
    bool ended = false, closed_cut_off = false;
    char line[1024];
    while (fgets(line, sizeof line, in.get()) != nullptr) {
        // A record line is its level letter and time stamp, then the text.
        const char *at = strstr(line, end.c_str());
        if (at != nullptr && at[end.size()] == '\0')
            ended = true;
        for (const std::string &closing : cut_off) {
            at = strstr(line, closing.c_str());
            if (at != nullptr && at[closing.size()] == '\0')
                closed_cut_off = true;
        }
        if (text.size() <= k_ended_log_max)
            text += line;
    }
    if (!ended || closed_cut_off)
        return false;
    if (out != nullptr && text.size() <= k_ended_log_max) {
        out->id = id;
        out->text = std::move(text);
    }
    return true;
}

// An ended log kept here: its name, the lead's copy as the list gives it
// (size and digest) and the log.
struct KeptLog {
    std::string name, lead_copy;
    EndedLog log;
};

// Hands the lead the ended logs kept here, each once for a given copy of the
// lead's and of this node's (a list repeated, or sent again, does not hand
// it again; one the host could not hand on is handed at the next list).
void hand_ended_logs(const std::vector<KeptLog> &kept)
{
    State &s = st();
    for (const KeptLog &k : kept) {
        if (s.ended_log_cb == nullptr || k.log.id == 0)
            continue;
        const std::string seen =
            k.lead_copy + swd::format(" %zu %zx", k.log.text.size(), std::hash<std::string>{}(k.log.text));
        auto it = s.ended_logs_sent.find(k.name);
        if (it != s.ended_logs_sent.end() && it->second == seen)
            continue;
        if (s.ended_log_cb(k.log.id, k.log.text.c_str(), static_cast<uint32_t>(k.log.text.size()), s.ended_log_data) ==
            0)
            continue;
        RPS_LOG("file %s: its end handed to the lead\n", k.name.c_str());
        s.ended_logs_sent[k.name] = seen;
    }
}

// A state file of the install database (the operation id, the operation and
// prepare checkpoints, an add id's record) that the lead lists empty while the
// local copy holds something: the lead's copy is a damaged one (a power loss
// before its bytes reached the disk), never a state the daemon wrote, since
// none of these is ever written empty. Pulled, it would replace a good file
// with a damaged one; the local copy is kept until the lead has a whole one.
bool empty_state_file(const Repo &r, const wirec_inst_sync_file &f)
{
    if (r.type != INSTDB_LOC || f.size != 0 || f.file == nullptr || !name_confined(f))
        return false;
    const std::string_view path = f.path != nullptr ? f.path : "";
    const std::string_view file = f.file;
    const bool state =
        (path.empty() && (file == "operation_id.txt" || file == "operation_checkpoint" || file == "prepare_chkpt")) ||
        (path == "add_ids" && file.rfind("add_id.", 0) == 0);
    if (!state)
        return false;
    swd::UniqueFd dir = open_parent(r.dir, f);
    struct stat st {
    };
    return dir.valid() && fstatat(dir.get(), f.file, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           st.st_size > 0;
}

void pull_done(uint64_t status, const char *name, uint32_t, uint32_t loc, uint32_t xact_id, void *ctx);

// Asks the lead for one file of the repository; counts it in flight.
uint64_t request_pull(Repo &r, const std::string &rel, uint32_t prio, uint32_t xact)
{
    const uint64_t rc = instcomm_pkgdist_get_file(rel.c_str(), 2, r.type, prio, xact, st().loop, pull_done, &r);
    if (rc == 0) {
        r.in_flight++;
        return 0;
    }
    if (rc == PKGDIST_RC_IN_TRANSIT) {
        RPS_ERR("Failed request to pull %s, file is already in transit\n", rel.c_str());
        r.record(rc, swd::format("Failed request to pull %s, file is already in transit\n", rel.c_str()));
    } else {
        RPS_ERR("Failed request to pull %s, rc=0x%lx\n", rel.c_str(), static_cast<unsigned long>(rc));
        r.record(rc, swd::format("Failed request to pull %s, rc=0x%lx\n", rel.c_str(), static_cast<unsigned long>(rc)));
    }
    return rc;
}

// A local file that the lead's list holds as it is stands for the lead's
// copy from now on, and its inode says so, as a pulled file's does: a route
// processor that comes back keeps the files of its last life that the lead
// still has unchanged (the checkpoint it wrote itself, say), and the daemon
// that goes active takes a checkpoint whose inode changed before the node's
// boot for one of that life. Its access time is set, which sets its change
// time; its modification time stays the writer's, as a pulled file keeps the
// sender's (the time an operation's log was last written tells whether its
// node booted since).
void confirm_local(const Repo &r, const wirec_inst_sync_file &f)
{
    if (!name_confined(f))
        return;
    swd::UniqueFd parent = open_parent(r.dir, f);
    const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
    if (parent.valid())
        utimensat(parent.get(), f.file, times, AT_SYMLINK_NOFOLLOW);
}

void remove_local(Repo &r, const wirec_inst_sync_file &f)
{
    const char *path = f.path ? f.path : "";
    std::string shown =
        *path ? swd::format("%s/%s/%s", r.dir.c_str(), path, f.file) : swd::format("%s/%s", r.dir.c_str(), f.file);
    RPS_LOG("[DELETING] %s\n", shown.c_str());
    int err = 0;
    if (!name_confined(f)) {
        err = EINVAL;
    } else {
        swd::UniqueFd parent = open_parent(r.dir, f);
        if (!parent.valid() || unlinkat(parent.get(), f.file, 0) != 0)
            err = errno;
    }
    if (err != 0) {
        RPS_ERR("Failed to delete %s (%s)\n", shown.c_str(), strerror(err));
        r.record(rc_errno(err), swd::format("Failed to delete %s (%s)\n", shown.c_str(), strerror(err)));
    }
}

uint64_t apply_delta(Repo &r, const FileList &delta)
{
    r.in_sync = 0;
    uint64_t rc = 0;
    for (const wirec_inst_sync_file &f : delta) {
        if (f.diff == 1 || f.diff == 3) {
            const std::string rel = rel_name(f);
            if (!name_confined(f) || !parents_are_directories(r.dir, f)) {
                RPS_ERR("Refusing to pull %s into repo[%d]: the name leaves the repository\n", rel.c_str(),
                        static_cast<int>(r.type));
                r.record(RC_FAILED, swd::format("Refused to pull %s, the name leaves the repository\n", rel.c_str()));
                continue;
            }
            const uint32_t prio = f.size < 50000 ? 2 : 4;
            const uint32_t xact = next_xact(st().pull_xact);
            RPS_LOG("[PULLING] file=%s size=%d prio=%d xact_id=%d\n", rel.c_str(), static_cast<int>(f.size),
                    static_cast<int>(prio), static_cast<int>(xact));
            rc = request_pull(r, rel, prio, xact);
        } else if (f.diff == 2) {
            remove_local(r, f);
        } else {
            RPS_ERR("Error, invalid file tag in %s\n", __func__);
        }
    }
    return rc;
}

uint32_t repull_prio(const char *name)
{
    for (const char *big : {"-mini-", "-full-", ".img", ".nbi", "-golden"})
        if (strstr(name, big) != nullptr)
            return 4;
    return 2;
}

void pull_done(uint64_t status, const char *name, uint32_t, uint32_t, uint32_t xact_id, void *ctx)
{
    auto *r = static_cast<Repo *>(ctx);
    if (inst_marker_exists("/tmp/inst_ut_fail_pull_once")) {
        RPS_LOG("UT flag set, forcing pull to fail!\n");
        std::string marker = swd::root_path("/tmp/inst_ut_fail_pull_once");
        unlink(marker.c_str());
        status = 666;
    }
    RPS_LOG("[RECV] file=%s, xact_id=%d, result=%s (0x%lx)\n", name, static_cast<int>(xact_id),
            status == 0 ? "Success" : "Error", static_cast<unsigned long>(status));
    if (r == nullptr || !r->registered() || r->in_flight == 0)
        return; // the repository was unregistered meanwhile
    if (status != 0 && (status & 0xff) == (RC_PULL_TIMEOUT & 0xff) && r->type == TFTPBOOT_LOC) {
        if (r->repull_budget > 0) {
            r->in_sync = 0;
            const uint32_t prio = repull_prio(name);
            const uint32_t xact = next_xact(st().pull_xact);
            RPS_LOG("[RE-PULLING] file=%s prio=%d xact_id=%d\n", name, static_cast<int>(prio), static_cast<int>(xact));
            request_pull(*r, name, prio, xact);
            r->repull_budget--;
        } else {
            RPS_ERR("Error: Max %d files can be re-pulled in tftpboot \n", REPULL_MAX);
        }
    }
    if (status != 0)
        r->record(status, swd::format("Failed to pull repo[%d], %s\n", static_cast<int>(r->type), name));
    else if (r->type == TFTPBOOT_LOC && r->repull_budget < REPULL_MAX)
        r->repull_budget++;
    r->in_flight--;
    if (r->in_flight != 0 || r->err != 0 || r->msg_version != r->version)
        return;
    RPS_LOG("Last file rxd, repo[%d] is now in-sync\n", static_cast<int>(r->type));
    r->in_sync = 1;
    check_in_sync();
}

// Steps 4 to 8 for one repository entry that needs a comparison.
uint64_t compare_and_apply(Repo &r, const wirec_inst_sync_fl &entry)
{
    FileList mfl;
    for (uint32_t i = 0; i < entry.file_cnt; i++) {
        if (!mfl.push_copy(entry.files[i], 0)) {
            RPS_ERR("ERROR allocating memory to duplicate wirec_inst_sync_file entry, rc=%d\n", -4);
            return RC_NOMEM;
        }
    }
    FileList sfl;
    uint64_t rc = compute_list(r, false, sfl);
    if (r.dir.find("instdb") == std::string::npos) {
        RPS_LOG(":: MFL contents:\n");
        print_list(mfl);
        RPS_LOG(":: SFL contents:\n");
        print_list(sfl);
    }
    if (rc != 0) {
        r.in_sync = 0;
        check_in_sync();
        return rc;
    }
    FileList delta, same;
    rc = compare(mfl, sfl, delta, same);
    if (rc == 0)
        for (const wirec_inst_sync_file &f : same)
            confirm_local(r, f);
    std::vector<KeptLog> kept;
    if (rc == 0)
        delta.remove_if([&](const wirec_inst_sync_file &f) {
            if (f.diff == 3 && empty_state_file(r, f)) {
                RPS_LOG("file %s: the lead's copy is empty (damaged), the local one kept\n", f.file);
                return true;
            }
            EndedLog log;
            if (f.diff != 3 || !ended_op_log(r, f, &log))
                return false;
            RPS_LOG("file %s: ended operation log kept\n", f.file);
            kept.push_back(
                {rel_name(f), swd::format("%u %s", f.size, f.md5sum != nullptr ? f.md5sum : ""), std::move(log)});
            return true;
        });
    hand_ended_logs(kept);
    if (rc != 0) {
        r.in_sync = 0;
    } else if (delta.empty()) {
        r.in_sync = 1;
    } else {
        RPS_LOG("Here are the differences:\n");
        RPS_LOG(":: OFL contents:\n");
        print_list(delta);
        r.err = 0;
        r.err_text[0] = '\0';
        rc = apply_delta(r, delta);
        r.in_sync = r.in_flight == 0 && r.err == 0 ? 1 : 0;
    }
    check_in_sync();
    if (rc != 0)
        return rc;
    r.version = entry.version;
    return 0;
}

} // namespace
} // namespace rpsync

extern "C" PEERSYNC_API uint64_t instcomm_rp_sync_process_mfl(const wirec_inst_sync_mfl *msg)
{
    using namespace rpsync;
    State &s = st();
    if (!s.initialised) {
        RPS_ERR("Error in %s:%d, library has not been init!\n", __func__, __LINE__);
        return RC_NOT_INIT;
    }
    if (msg == nullptr)
        return 0x40101278ca100803ULL;
    const bool loud = verbose();
    if (loud)
        RPS_LOG("Process received MFL msg, msg_cnt=%d\n", static_cast<int>(msg->msg_cnt));
    uint64_t rc = 0;
    for (uint32_t i = 0; i < msg->msg_cnt && rc == 0; i++) {
        const wirec_inst_sync_fl &entry = msg->msg[i];
        if (!valid_loc(entry.loctype) || !s.repo[entry.loctype].registered()) {
            RPS_LOG("REPO loctype=%d {not initialized} SKIP\n", static_cast<int>(entry.loctype));
            continue;
        }
        Repo &r = s.repo[entry.loctype];
        const char *state = r.in_sync ? "in-sync" : "OOS";
        r.msg_version = entry.version;
        if (r.in_sync && entry.version == r.version) {
            if (loud)
                RPS_LOG("repo[%d] %s msg_version=%d my_version=%d {same} SKIP\n", static_cast<int>(r.type), state,
                        static_cast<int>(r.msg_version), static_cast<int>(r.version));
            continue;
        }
        if (r.in_flight != 0) {
            RPS_LOG("repo[%d] still has %d files in flight, cannot process rxd MFL version %d right now\n",
                    static_cast<int>(r.type), static_cast<int>(r.in_flight), static_cast<int>(entry.version));
            continue;
        }
        RPS_LOG("repo[%d] %s msg_version=%d my_version=%d ==>need compare\n", static_cast<int>(r.type), state,
                static_cast<int>(r.msg_version), static_cast<int>(r.version));
        rc = compare_and_apply(r, entry);
    }
    if (loud)
        RPS_LOG("Done processing MFL msg, node is %s\n", s.node_in_sync ? "in-sync" : "Out-of-sync");
    return rc;
}
