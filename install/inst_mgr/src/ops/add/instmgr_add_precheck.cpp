// ADD_PRECHECK: free space in both domains, the package list filtered by
// architecture and completed with peers, the kind of source, a remote
// source split into user, server and directory, the table of files, and the
// administration plane's staging location.
#include "ops/add/instmgr_add.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_op_kinds.h"
#include "core/ports.h"
#include "generic/instmgr_entry.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_arch.h"
#include "instcomm_peer.h"
#include "instcomm_pkgkind.h"
#include "instcomm_pkgname.h"
#include "noderoot.h"
#include "swd/format.hpp"
#include "swd/secret.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace
{
// Checks an add's input before anything is fetched and leaves the operation record ready for the
// states that follow. The entry function arms the abort handler and timer, then run_precheck
// rewrites the package list, classifies the source and builds the full file paths, all in the
// record reached through gl.fctx. Its last act is to queue a request to the administration plane,
// so a successful return means the step is still waiting. The reply handler ends the wait: it
// stops the timer and posts the next event, or fails the step. The order inside run_precheck
// matters, because the file table is sized by the filtered list and its paths are built from the
// recognised source.
constexpr uint32_t k_precheck_timer_s = 1200;
// Limits the wait for the administration plane alone; it runs inside the longer timer that covers
// the whole step.
constexpr uint32_t k_staging_limit_s = 300;
// Upper bound on the records taken from one script output; parsing stops there and later records
// are ignored.
constexpr uint32_t k_usage_records_max = 64;
constexpr const char *k_phrase = "during install add precheck";

// Two rows can share a kind, so code that must tell "/" from "harddisk:" looks at the prefix as
// well. No prefix in the table begins another, so at most one row can match a source.
struct SourceKind {
    const char *prefix;
    uint32_t kind;
};
// Tested in this order against the beginning of the source.
constexpr SourceKind k_kinds[] = {
    {"/", INSTMGR_ADD_SRC_LOCAL},      {"harddisk:", INSTMGR_ADD_SRC_LOCAL}, {"scp://", INSTMGR_ADD_SRC_SCP},
    {"tftp://", INSTMGR_ADD_SRC_TFTP}, {"sftp://", INSTMGR_ADD_SRC_SFTP},    {"ftp://", INSTMGR_ADD_SRC_FTP},
    {"http://", INSTMGR_ADD_SRC_HTTP}, {"https://", INSTMGR_ADD_SRC_HTTPS},
};

using instmgr_step::write;

// The words of a usage-script output: "<node>:<ip>:<percent>:<KB>" records
// joined by "#".
struct UsageRecord {
    // Both are cut to 15 characters by the parser.
    std::string node, ip;
    // Free space is in KB; the usage check treats -1 as a figure to skip, not as a shortage.
    long long pct = 0, avail_kb = 0;
};

std::vector<UsageRecord> parse_usage(const std::string &out)
{
    std::vector<UsageRecord> recs;
    size_t start = 0;
    // The test is <= because start equals the size after a trailing "#"; substr accepts that
    // position and yields an empty record, which has one field and so ends the parse.
    while (start <= out.size() && recs.size() < k_usage_records_max) {
        size_t end = out.find('#', start);
        std::string rec = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::vector<std::string> fields;
        size_t f = 0;
        while (true) {
            size_t colon = rec.find(':', f);
            fields.push_back(rec.substr(f, colon == std::string::npos ? std::string::npos : colon - f));
            if (colon == std::string::npos)
                break;
            f = colon + 1;
        }
        if (fields.size() != 4) {
            for (size_t i = 0; i < fields.size(); ++i)
                INSTMGR_LOG("Node Field[%d] = %s\n", static_cast<int>(i), fields[i].c_str());
            break;
        }
        UsageRecord r;
        r.node = fields[0].substr(0, 15);
        r.ip = fields[1].substr(0, 15);
        // strtoll stops at the first character that is not a digit, so a newline after the last
        // number does no harm. Text with no number at all reads as 0.
        r.pct = std::strtoll(fields[2].c_str(), nullptr, 10);
        r.avail_kb = std::strtoll(fields[3].c_str(), nullptr, 10);
        recs.push_back(std::move(r));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return recs;
}

void fail_precheck()
{
    instmgr_step::fail_step(k_phrase);
}

// Looks at three directories in each of the two domains. Just the low-space code blocks the add
// here: a check that returns another error, such as a script that could not run, leaves low
// unchanged.
uint64_t check_free_space(bool &low)
{
    struct Check {
        uint32_t vm;
        const char *dir;
    };
    static constexpr Check k_checks[] = {{3, "/tmp"}, {3, "/var/log"}, {3, "/misc/disk1"},
                                         {2, "/tmp"}, {2, "/var/log"}, {2, "/misc/disk1"}};
    low = false;
    // The loop does not stop at the first shortage, so the operator sees each full directory
    // before the general advice and can free them all in one go.
    for (const Check &c : k_checks)
        if (check_and_report_dir_usage_on_err(c.vm, c.dir) == INSTMGR_RC_ADD_LOW_SPACE)
            low = true;
    if (!low)
        return 0;
    INSTMGR_LOG("Available disk space is not good to proceed\n");
    instmgr_log_internal(
        'I', 1, "%s",
        "Error! Not enough free disk space for installation.\n\t\tPlease free required disk space based on above "
        "information.\n\t\tUse \"show storage\" command to check disk space utilization.\n\t\tPlease consider "
        "following steps to proceed :\n\t\t1. Use \"install remove inactive all\" to free up disk space on "
        "install:\n\t\t2. Use delete command to remove unwanted user files in harddisk:\n\t\t3. If free space in "
        "/var/log is lesser than 10240 KB then remove unwanted files manually\n\t\t4. If free space in /tmp usage is "
        "lesser than 10240 KB then reload the reported node\n");
    return INSTMGR_RC_ADD_LOW_SPACE;
}

// Replaces the record's package list.
void set_pkgs(instmgr_fsm_operation &op, std::vector<std::string> names)
{
    inst_free_string_list(op.add_pkg_cnt, &op.add_pkgs);
    op.add_pkg_cnt = 0;
    // The extra slot keeps the table null-terminated and the allocation non-empty even for an
    // empty list.
    op.add_pkgs = static_cast<char **>(std::calloc(names.size() + 1, sizeof(char *)));
    if (op.add_pkgs == nullptr)
        return;
    for (const std::string &n : names)
        op.add_pkgs[op.add_pkg_cnt++] = strdup(n.c_str());
}

// Steps 2 and 3 of the new package format: architecture filter and peers.
uint64_t filter_and_complete(instmgr_fsm_operation &op, bool has_tar)
{
    char **kept = nullptr, **skipped = nullptr;
    uint32_t kept_cnt = 0, skipped_cnt = 0;
    uint64_t rc = instcomm_filter_rpm_list_on_arch(op.add_pkgs, op.add_pkg_cnt, &kept, &kept_cnt, &skipped,
                                                   &skipped_cnt, &gl.arch_info);
    if (rc != 0) {
        write("ERROR! Could not filter input file list based on architecture type\n");
        return rc;
    }
    for (uint32_t i = 0; i < skipped_cnt; ++i)
        instmgr_log_internal('I', gl.sync_op, "Skipping package %s of unsupported architecture type\n", skipped[i]);
    std::vector<std::string> names;
    // The names are copied before the two C lists are freed, and the same vector is extended with
    // the peers further down.
    for (uint32_t i = 0; i < kept_cnt; ++i)
        names.emplace_back(kept[i]);
    inst_free_string_list(kept_cnt, &kept);
    inst_free_string_list(skipped_cnt, &skipped);
    if (names.empty()) {
        write("ERROR! No packages to add!\n");
        return INSTMGR_RC_ADD_INPUT;
    }
    set_pkgs(op, names);
    if (op.add_pkgs == nullptr)
        return INSTMGR_RC_ADD_NOMEM;
    // With a tar among the inputs the filtered list is final and no peers are looked up.
    if (has_tar)
        return 0;
    char *msg = nullptr, **missing = nullptr, **tp = nullptr;
    int missing_cnt = 0, tp_cnt = 0;
    // Fills two lists, missing and tp, and both are appended to the names. On an error the message
    // is shown and the record keeps its filtered list.
    rc = instcomm_check_for_rpm_peers(op.add_pkgs, nullptr, op.add_pkg_cnt, &msg, &missing, &missing_cnt, &tp, &tp_cnt);
    if (rc != 0) {
        instmgr_log_internal('I', gl.sync_op, "ERROR! %s\n", msg != nullptr ? msg : "");
    } else {
        for (int i = 0; i < missing_cnt; ++i)
            names.emplace_back(missing[i]);
        for (int i = 0; i < tp_cnt; ++i)
            names.emplace_back(tp[i]);
    }
    std::free(msg);
    // The counts are signed here but the free function takes an unsigned one; clamping at 0 stops
    // a negative count from turning into a huge one.
    inst_free_string_list(static_cast<uint32_t>(std::max(missing_cnt, 0)), &missing);
    inst_free_string_list(static_cast<uint32_t>(std::max(tp_cnt, 0)), &tp);
    if (rc != 0)
        return rc;
    set_pkgs(op, names);
    return op.add_pkgs == nullptr ? INSTMGR_RC_ADD_NOMEM : 0;
}

// Sets add_kind from the first matching prefix. The source text itself changes just for
// "harddisk:", so this must run before the file paths are built from it.
uint64_t recognise_source(instmgr_fsm_operation &op)
{
    std::string src = op.add_src != nullptr ? op.add_src : "";
    for (const SourceKind &k : k_kinds) {
        if (src.compare(0, std::strlen(k.prefix), k.prefix) != 0)
            continue;
        op.add_kind = k.kind;
        // The prefix test picks out absolute paths, which can be checked at once: the directory
        // must exist under the node root. A "harddisk:" source has the same kind but goes to the
        // branch below.
        if (k.kind == INSTMGR_ADD_SRC_LOCAL && k.prefix[0] == '/') {
            struct stat st {
            };
            if (::stat(swd::root_path(src).c_str(), &st) != 0) {
                instmgr_log_internal('I', gl.sync_op, "ERROR! could not read input dir \"%s\": %s\n", src.c_str(),
                                     std::strerror(errno));
                return INSTMGR_RC_ADD_INPUT;
            }
            if (!S_ISDIR(st.st_mode)) {
                instmgr_log_internal('I', gl.sync_op, "ERROR! input dir \"%s\" is not a directory\n", src.c_str());
                return INSTMGR_RC_ADD_INPUT;
            }
        } else if (k.kind == INSTMGR_ADD_SRC_LOCAL) {
            // Turns the device form into an absolute path: "harddisk:/images" becomes
            // "/harddisk:/images". The copy is made before the old string is freed, so a failed
            // allocation leaves the source intact.
            char *with_slash = strdup(("/" + src).c_str());
            if (with_slash == nullptr)
                return INSTMGR_RC_ADD_NOMEM;
            std::free(op.add_src);
            op.add_src = with_slash;
        }
        return 0;
    }
    // The source may hold a password, so it is masked before it reaches the log or the operator.
    instmgr_log_internal('I', gl.sync_op, "ERROR! file location format error: \"%s\". Unknown file download protocol\n",
                         swd::instmgr_mask_source(src).c_str());
    return INSTMGR_RC_ADD_INPUT;
}

uint64_t fill_files(instmgr_fsm_operation &op)
{
    std::string src = op.add_src != nullptr ? op.add_src : "";
    if (!src.empty() && src.back() != '/') {
        src += "/";
        char *copy = strdup(src.c_str());
        if (copy == nullptr)
            return INSTMGR_RC_ADD_NOMEM;
        std::free(op.add_src);
        op.add_src = copy;
    }
    for (uint32_t i = 0; i < op.add_pkg_cnt; ++i)
        if ((op.add_files[i] = strdup((src + op.add_pkgs[i]).c_str())) == nullptr)
            return INSTMGR_RC_ADD_NOMEM;
    // Set once all the copies exist, so the count never covers an entry that was not filled.
    op.add_file_cnt = op.add_pkg_cnt;
    return 0;
}

// Comparing the bare names is enough, since the paths all start with the same source. It has to
// follow fill_files, because the messages print the full paths, masked as they may carry a
// password.
uint64_t refuse_duplicates(const instmgr_fsm_operation &op)
{
    for (uint32_t i = 0; i < op.add_pkg_cnt; ++i)
        for (uint32_t j = i + 1; j < op.add_pkg_cnt; ++j)
            if (std::strcmp(op.add_pkgs[i], op.add_pkgs[j]) == 0) {
                std::string first = swd::instmgr_mask_source(op.add_files[i]);
                INSTMGR_LOG("ERROR! Duplicate file name found for add: %s, %s\n", first.c_str(),
                            swd::instmgr_mask_source(op.add_files[j]).c_str());
                instmgr_log_internal('I', gl.sync_op, "ERROR! Duplicate input file name found: %s\n", first.c_str());
                return INSTMGR_RC_ADD_INPUT;
            }
    return 0;
}

// Returns 0 once the staging request is queued, not once it is answered. Any other value makes the
// caller fail the step.
uint64_t run_precheck(instmgr_fsm_operation &op)
{
    bool has_tar = false;
    // A substring test, so "x.tar.gz" counts as a tar just as "x.tar" does.
    for (uint32_t i = 0; i < op.add_pkg_cnt; ++i)
        if (op.add_pkgs[i] != nullptr && std::strstr(op.add_pkgs[i], ".tar") != nullptr)
            has_tar = true;
    if (has_tar)
        INSTMGR_LOG("There is a tar in input pkgs.\n");
    // The space check and the list rewriting apply to the new package format; otherwise the list
    // goes on as it was given.
    if (gl.pkg_fmt_info.is_new_pkg_fmt != 0) {
        bool low = false;
        if (uint64_t rc = check_free_space(low); rc != 0)
            return rc;
        if (uint64_t rc = filter_and_complete(op, has_tar); rc != 0)
            return rc;
    }
    // The table is rebuilt after the filter, because dropped packages and added peers change
    // add_pkg_cnt.
    inst_free_string_list(op.add_file_cnt, &op.add_files);
    op.add_file_cnt = 0;
    op.add_files = static_cast<char **>(std::calloc(op.add_pkg_cnt + 1, sizeof(char *)));
    if (op.add_files == nullptr)
        return INSTMGR_RC_ADD_NOMEM;
    if (uint64_t rc = recognise_source(op); rc != 0)
        return rc;
    // Runs before fill_files, so add_path holds the directory as it was typed, without the slash
    // that fill_files may append.
    if (op.add_kind == INSTMGR_ADD_SRC_SFTP || op.add_kind == INSTMGR_ADD_SRC_FTP)
        if (uint64_t rc = instmgr_add_pasrse_for_ftp_sftp(&op); rc != 0)
            return rc;
    if (uint64_t rc = fill_files(op); rc != 0)
        return rc;
    if (op.add_kind == INSTMGR_ADD_SRC_SCP)
        instmgr_log_internal('I', 1, "%s",
                             "WARNING: Using scp for file download requires key-based authentication between the "
                             "client and server. Otherwise, downloads will fail\n");
    if (uint64_t rc = refuse_duplicates(op); rc != 0)
        return rc;
    // The queued function runs when the plane can be served, and is also the one that notices the
    // limit expiring; the step then goes on in the reply handler.
    if (int32_t rc = instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &op.cxt, instmgr_add_tolv_get_staging_location,
                                               k_staging_limit_s);
        rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to enqueue context to retrieve tolvaran staging location: %ld\n",
                    "instmgr_fsm_add_precheck", static_cast<long>(rc));
        return INSTMGR_RC_ADD_FAILED;
    }
    return 0;
}
} // namespace

extern "C" void instmgr_fsm_add_precheck(void *)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        return;
    }
    uint32_t idx = op->fsm_op.action_index;
    // An index outside the action table falls back to action 0 instead of reading past the end of
    // the array.
    const char *word = instmgr_fsm_get_action_string(idx < INSTMGR_ACTION_MAX ? op->fsm_input.action[idx] : 0);
    instmgr_log_internal('I', gl.sync_op, "Action %d: install %s action started\n", static_cast<int>(idx + 1),
                         word != nullptr ? word : "");
    // Set before any check runs, so that an abort from here on is handled by the add's own abort
    // handler.
    instmgr_abort_handler_set(INSTMGR_ABORT_ADD);
    instmgr_fsm_start_timer(k_precheck_timer_s);
    if (uint64_t rc = run_precheck(*op); rc != 0) {
        if (rc == INSTMGR_RC_ADD_NOMEM)
            INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", __func__, __LINE__);
        fail_precheck();
    }
}

// Tells the operator and does nothing else; no event is posted from here.
extern "C" void instmgr_fsm_add_precheck_timeout(void *)
{
    instmgr_log_internal('I', gl.sync_op, "Timeout while performing integrity checks on the package(s)\n");
}

// vm_type 3 runs the usage script locally and 2 runs it through adminexec; other values are
// refused. Returns the low-space code if any node is short, after reporting each such node. Empty
// output counts as no shortage.
extern "C" uint64_t check_and_report_dir_usage_on_err(uint32_t vm_type, const char *dir)
{
    if (dir == nullptr)
        return INSTMGR_RC_ADD_NULL;
    // While this marker file exists the check is skipped and reports enough space for all
    // directories.
    if (inst_marker_exists("/tmp/inst_debug_skip_disk_space_check")) {
        INSTMGR_LOG("DEBUG skipping disk space check \n");
        return 0;
    }
    std::string cmd;
    if (vm_type == 3)
        cmd = swd::swtasks_sh_source() + "zorv_dir_usage_in_pcent " + swd::shell_quote(dir);
    else if (vm_type == 2)
        cmd = swd::shell_quote(swd::root_path("/pkg/bin/adminexec")) + " " +
              swd::shell_quote(std::string("source /opt/ostrela/tolvaran/bin/swtasks.sh ; tol_dir_usage_in_pcent ") +
                               swd::shell_quote(dir));
    else
        return INSTMGR_RC_ADD_FAILED;
    // The usage lines are read whole, however many the script prints.
    std::string out;
    if (uint64_t rc = inst_runcmd_output(cmd, out); rc != 0) {
        INSTMGR_LOG("Script execution failed with error: %s\n", out.c_str());
        return INSTMGR_RC_ADD_FAILED;
    }
    if (out.empty())
        return 0;
    // In KB: 200 MB for /misc/disk1 and 10 MB for the other directories. With 9000 KB free in /tmp
    // the node is reported, as 9000 is below 10240; exactly 10240 passes.
    const long long threshold = std::strcmp(dir, "/misc/disk1") == 0 ? 204800 : 10240;
    uint64_t rc = 0;
    for (const UsageRecord &r : parse_usage(out)) {
        if (r.avail_kb == -1 || r.avail_kb >= threshold)
            continue;
        std::string text = swd::format("Available free space in %s is %d KB. At least %d KB required in %s to proceed "
                                       "install operation",
                                       dir, static_cast<int>(r.avail_kb), static_cast<int>(threshold), dir);
        instmgr_log_internal('I', 1, "On %s Node %s:\n\t\t%s\n", vm_type == 3 ? "Zorv" : "Sysadmin", r.node.c_str(),
                             text.c_str());
        rc = INSTMGR_RC_ADD_LOW_SPACE;
    }
    return rc;
}

// count works both ways: on entry the capacity of tokens, on return the number stored. The text is
// cut up in place by strtok_r, and the stored copies belong to the caller. With "," as separator,
// "a,,b" gives "a" and "b", since strtok_r skips empty tokens. Tokens beyond the capacity are
// dropped without an error.
extern "C" uint64_t tokenise_string(char *text, const char *sep, char **tokens, uint32_t *count)
{
    if (text == nullptr || sep == nullptr || tokens == nullptr || count == nullptr)
        return INSTMGR_RC_ADD_NULL;
    // The capacity is saved before the count is cleared, so a failure below reports just the
    // tokens really stored.
    uint32_t max = *count;
    *count = 0;
    char *save = nullptr;
    char *tok = strtok_r(text, sep, &save);
    if (tok == nullptr || max < 1) {
        INSTMGR_LOG("Token is NULL\n");
        return INSTMGR_RC_ADD_FAILED;
    }
    for (; tok != nullptr && *count < max; tok = strtok_r(nullptr, sep, &save)) {
        if ((tokens[*count] = strdup(tok)) == nullptr) {
            INSTMGR_LOG(*count == 0 ? "First strdup faild in %s\n" : "Second strdup faild in %s\n", __func__);
            return INSTMGR_RC_ADD_FAILED;
        }
        ++*count;
    }
    return 0;
}

// Fills add_user, add_server and add_path from the source. All three parts must be present, and
// the record's old values are replaced only after the whole source has been accepted.
extern "C" uint64_t instmgr_add_pasrse_for_ftp_sftp(instmgr_fsm_operation *op)
{
    if (op == nullptr || op->add_src == nullptr)
        return INSTMGR_RC_ADD_NULL;
    const std::string src = op->add_src;
    // The exact reason goes to the internal log, while the operator gets one general message
    // whichever part is missing.
    auto refuse = [](const char *why) {
        INSTMGR_LOG("%s", why);
        instmgr_log_internal('I', gl.sync_op,
                             "ERROR: either username or server or source directory is missing in the command\n");
        return INSTMGR_RC_ADD_INPUT;
    };
    // The user part ends at the last '@' (a password may hold '@'); the user
    // is its text before the password's ':'.
    std::optional<std::string_view> name = swd::source_user(src);
    if (!name)
        return refuse("failed to find @\n");
    if (name->empty())
        return refuse("failed in getting username\n");
    std::string user(*name);
    const std::string after = src.substr(swd::source_host_start(src));
    size_t end = after.rfind(':');
    if (end == std::string::npos)
        end = after.find('/');
    if (end == std::string::npos)
        return refuse("failed in getting temp_str\n");
    std::string server = after.substr(0, end);
    size_t dir_at = after.find('/');
    std::string dir = dir_at == std::string::npos ? std::string() : after.substr(dir_at);
    INSTMGR_LOG("%s: result of parsing is user:%s  server:%s source_dir:%s\n", __func__, user.c_str(), server.c_str(),
                dir.c_str());
    // Catches what the searches let through, such as a host part that starts with "/", which
    // leaves the server empty, or one with no "/" after its colon, which leaves the directory
    // empty.
    if (user.empty() || server.empty() || dir.empty())
        return refuse("");
    std::free(op->add_user);
    std::free(op->add_server);
    std::free(op->add_path);
    op->add_user = strdup(user.c_str());
    op->add_server = strdup(server.c_str());
    op->add_path = strdup(dir.c_str());
    if (op->add_user == nullptr || op->add_server == nullptr || op->add_path == nullptr)
        return INSTMGR_RC_ADD_NOMEM;
    return 0;
}

// Run from the plane's queue. It returns 1 while the plane is not connected, so that it is tried
// again, and 0 when the time limit has passed and the abort has been posted.
extern "C" int32_t instmgr_add_tolv_get_staging_location(instcm_cxt *cxt, instcm_evt *)
{
    if (is_instcm_timer_expired(cxt)) {
        INSTMGR_LOG("Timed out getting the staging location from tolv_instmgr. Abort install add precheck\n");
        instmgr_log_internal('I', gl.sync_op, "Aborting install operation because of timeout\n");
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return 0;
    }
    if (!gl.tolv_instmgr_connected)
        return 1;
    wirec_tolv_sdr_get_staging_location_req req{};
    instmgr_fsm_fill_sdr_hdr(&req.hdr);
    WIREC_SET(&req, 1);
    // The queue context travels with the request and comes back to the reply handler, which takes
    // it off the queue. That is why this function still returns 1 after sending.
    if (uint64_t rc = tolv_instmgr_sdr_get_staging_location(gl.tolv_instmgr_hdl, &req, cxt); rc != 0)
        INSTMGR_LOG("ERROR: Failed to send get staging location request to tolv_instmgr: %ld\n", static_cast<long>(rc));
    else
        INSTMGR_LOG("INFO: Sent get staging location request to tolv_instmgr\n");
    return 1;
}

extern "C" void
instmgr_add_tolv_get_staging_location_reply_handler(const wirec_tolv_sdr_get_staging_location_reply *reply,
                                                    uint32_t flags, uint32_t error, void *context)
{
    // Done before the reply is judged, so the request stops waiting whether the answer is good or
    // bad.
    if (context != nullptr)
        instcm_cxt_evt_dequeue(static_cast<instcm_cxt *>(context));
    instmgr_fsm_operation *op = gl.fctx;
    const char *name = "get staging location";
    bool failed = false;
    // The tests go from the transport inwards: error code, flags, null pointers, and last the
    // plane's own err_no. The reply is not read until the earlier ones pass, and a null op counts
    // as a failure, so the code after the failure exit can use op freely.
    if (error != 0) {
        INSTMGR_LOG("%s received CAPI error code:%d\n", name, static_cast<int>(error));
        failed = true;
    } else if ((flags & 1) == 0) {
        INSTMGR_LOG("%s received unexpected  CAPI flags:%x\n", name, flags);
        failed = true;
    } else if (reply == nullptr || op == nullptr) {
        failed = true;
    } else if (reply->err_no != 0) {
        write("ERROR! Failed to get staging location. Sysadmin harddisk might be almost full\n");
        // The message is optional in the reply, so both its presence mark and its pointer are
        // tested before it is printed.
        if (WIREC_HAS(reply, 2) && reply->errmsg != nullptr)
            instmgr_log_internal('I', gl.sync_op, "ERROR! %s\n", reply->errmsg);
        write("if repository is full, please do \n");
        write("\"install remove inactive all\" of inactive packages \n");
        write("and retry install operation\n");
        failed = true;
    }
    if (failed) {
        instmgr_step::fail_step("while getting staging location for add");
        return;
    }
    instmgr_fsm_stop_timer();
    // SFTP and FTP need a password before the download, so they take a detour through that event;
    // the other kinds finish the step directly.
    if (op->add_kind == INSTMGR_ADD_SRC_SFTP || op->add_kind == INSTMGR_ADD_SRC_FTP) {
        INSTMGR_FSM_POST(EV_INST_GET_PASSWORD, ev_inst_get_password);
        return;
    }
    instmgr_send_progress_update_to_edm(0, 30, "Got staging for add operation");
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}
