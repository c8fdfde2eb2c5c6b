// The add operation on the daemon's library in the test process: precheck
// and source grammar, the remote source's password, the download with the
// platform's stand-in tools, the administration plane's replies, success and
// abort. The events posted to the machine, the progress updates, the
// password prompts and the clean-up requests are taken by the test.
#include "peers_fixture.hpp"

#include "generic/instmgr_entry.h"
#include "inst_safety.h"
#include "ops/add/instmgr_add.h"
#include "swd/format.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace
{
// Drives the add operation's entry functions and reply handlers one state at a time on the
// daemon's reactor and compares what they leave behind. What the daemon would send out ends in the
// __wrap_ functions, which append it to the globals here under mu. A test builds an operation with
// add_op, then enters a state by hand, runs precheck and download together through download, or
// hands in a plane reply. As recorded events are not passed on, no step starts the next one. The
// globals pile up until cleared, so a test that runs several steps empties them before the step it
// checks.
std::mutex mu;
// Event codes in the order they were posted. Anything left here satisfies wait_event at once, so
// it has to be cleared before the step being waited for.
std::vector<uint32_t> posted;
std::vector<std::pair<uint32_t, std::string>> progress;
std::vector<std::string> prompts;
// A copy of one clean-up request. The strings and arrays are duplicated so that a test can read
// them after the call that carried the request has returned.
struct Clean {
    uint32_t op_id;
    uint8_t success;
    std::vector<std::string> pkgs;
    std::vector<uint32_t> repos;
    std::string sp;
};
std::vector<Clean> cleans;
// Add-id lines written: id, package, repository.
std::vector<std::string> add_id_lines;

// Paired with mu and signalled after an event is appended to posted, for a test thread that waits
// on work done by a download worker.
std::condition_variable posted_cv;

// Returns a copy, so the caller compares it without the lock. It must not be called with mu held:
// std::mutex is not recursive and the thread would block on itself.
std::vector<uint32_t> events()
{
    std::lock_guard g(mu);
    return posted;
}
} // namespace

// The __wrap_ prefix is the linker's --wrap convention: calls to the plain name land here. The
// event is only recorded, so the state machine stays where the test put it.
extern "C" int32_t __wrap_instmgr_fsm_post_guarded(const char *, int, instmgr_fsm_poster_t, uint32_t event)
{
    {
        std::lock_guard g(mu);
        posted.push_back(event);
    }
    // The lock is released first, so the woken thread does not run straight into a mutex still
    // held here.
    posted_cv.notify_all();
    return 0;
}
extern "C" void __wrap_instmgr_send_progress_update_to_edm(uint32_t, uint32_t pct, const char *text)
{
    std::lock_guard g(mu);
    // The text is copied into a string, as the pointer is only known to be good during the call.
    progress.emplace_back(pct, text);
}
extern "C" void __wrap_instmgr_fsm_get_password(const char *prompt, uint64_t)
{
    std::lock_guard g(mu);
    prompts.emplace_back(prompt);
}
extern "C" uint64_t __wrap_tolv_instmgr_sdr_install_add_clean(tolv_instmgr_handle_t *,
                                                              const wirec_tolv_sdr_install_add_clean_req *req, void *)
{
    // WIREC_HAS tells whether an optional field of the request was set: 4 for the packages, 5 for
    // their repositories, 6 for the service pack name. An unset field leaves the empty value in
    // the copy, so a request without packages gives an empty pkgs and its pointer is not read.
    Clean c{req->op_id, req->success, {}, {}, WIREC_HAS(req, 6) ? req->sp_name : ""};
    for (uint32_t i = 0; WIREC_HAS(req, 4) && i < req->tmp_pkgs_cnt; ++i)
        c.pkgs.emplace_back(req->tmp_pkgs[i]);
    for (uint32_t i = 0; WIREC_HAS(req, 5) && i < req->tmp_pkg_repos_cnt; ++i)
        c.repos.push_back(req->tmp_pkg_repos[i]);
    std::lock_guard g(mu);
    cleans.push_back(std::move(c));
    return 0;
}

extern "C" uint64_t __wrap_nodeid_to_InternalEtherIPAddr(uint32_t, uint32_t *ip)
{
    *ip = 0x7f000009;
    return 0;
}

// The add-id library's file and its push to the other RPs are its own: the
// test takes what the add hands it.
extern "C" uint64_t __wrap_instcomm_add_id_setup_add_id_file(char **names, int32_t *numbers, uint32_t count,
                                                             uint32_t id)
{
    std::lock_guard g(mu);
    // Names and numbers are parallel arrays joined index by index: id 7 with name a and number 3
    // becomes "7: a 3".
    for (uint32_t i = 0; i < count; ++i)
        add_id_lines.push_back(swd::format("%u: %s %d", id, names[i], numbers[i]));
    return 0;
}

namespace
{
using peerstest::op_lines;

// Makes a heap array for a wire record, which is later freed by wirec_plain_free. The length is
// not stored with it, so the caller sets the count field. The extra element means an empty vector
// still asks for memory, instead of leaving it to calloc(0) whether a null pointer comes back.
uint32_t *u32s(const std::vector<uint32_t> &v)
{
    auto *a = static_cast<uint32_t *>(std::calloc(v.size() + 1, sizeof(uint32_t)));
    for (size_t i = 0; i < v.size(); ++i)
        a[i] = v[i];
    return a;
}

// A small web server (python's http.server) on a free port of 127.0.0.1
// serving `dir`, stopped with the object. The test makes the listening
// socket, so connections wait in its backlog until the server takes them.
class WebServer
{
  public:
    // Binds with port 0, so the kernel picks a free port, and reads the choice back with
    // getsockname. Since listen is done before the server is spawned, a download may start as soon
    // as the constructor returns: its connection waits instead of being refused.
    explicit WebServer(const std::string &dir)
    {
        // Close-on-exec keeps this descriptor out of other programs the test process starts. The
        // server gets its own copy as descriptor 3.
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(s, 16), 0);
        ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        // bind_and_activate=False stops HTTPServer from binding a port of its own; its socket is
        // then replaced by the listening one inherited as descriptor 3. The directory comes as
        // sys.argv[1], so no path has to be quoted into the script.
        const char *script = "import functools, http.server, socket, sys\n"
                             "h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
                             "srv = http.server.HTTPServer(('127.0.0.1', 0), h, bind_and_activate=False)\n"
                             "srv.socket = socket.socket(fileno=3)\n"
                             "srv.serve_forever()\n";
        const char *argv[] = {"python3", "-c", script, dir.c_str(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, s, 3);
        // The server's request log goes to standard error; both outputs are dropped to keep them
        // out of the test's own output.
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        EXPECT_EQ(posix_spawnp(&pid_, "python3", &fa, nullptr, const_cast<char **>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(s);
    }
    // waitpid returns only once the server has ended, so no zombie is left and its port is no
    // longer served. The constructor closed the test's own descriptor, which leaves the server's
    // copy as the last one.
    ~WebServer()
    {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    uint16_t port = 0;

  private:
    pid_t pid_ = 0;
};

// The fixture of the tests below. Daemon state in gl is touched through on_reactor, which returns
// once the function has run; that is why lambdas may capture locals by reference and results can
// be read right after it.
class AddTest : public peerstest::DaemonTest
{
  protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        {
            // The recorders are globals and outlive the fixture object, so without this a test
            // would begin with the events of the one before it.
            std::lock_guard g(mu);
            posted.clear();
            progress.clear();
            prompts.clear();
            cleans.clear();
            add_id_lines.clear();
        }
        swd::NodeRootOptions options;
        options.rpm_database = false;
        swdtest::provision_node(root, {}, "", options);
        // The plane answers its usage command (kind 28, through the node's
        // adminexec) with room enough on its one node.
        start_plane();
        // A command answer is the output text and an optional error text; std::nullopt means the
        // command worked. The output reads node, address, percentage and free KB, so 900000 is
        // well above the 204800 KB that /misc/disk1 needs and precheck goes through unless a test
        // installs another answer.
        answer_commands([](const std::string &line) -> peerstest::CommandAnswer {
            if (line.find("tol_dir_usage_in_pcent") == std::string::npos)
                return {"", "Command not supported: " + line};
            return {"sa0:10.0.0.9:10:900000", std::nullopt};
        });
        // A heap copy, because the name is released with std::free when a test replaces it.
        gl.sdr_name = strdup("default-sdr");
        // The id that shows up in the expectations: the add-id lines begin with "7:", and the
        // files are add_id.7 and install_operation_7.log.
        gl.operation_id = 7;
    }
    void TearDown() override
    {
        // Workers are stopped first, so that none still runs when the state is taken down. The
        // abort record is freed and then reset to zeros, or the next test would find dangling
        // pointers in gl.
        on_reactor([] {
            instmgr_add::stop_workers();
            wirec_instmgr_abort_free_ext(&gl.abort_rec, wirec_plain_free, nullptr, 0);
            gl.abort_rec = wirec_instmgr_abort{};
        });
        DaemonTest::TearDown();
    }
    // An add record: its source and packages, the add as its one action.
    instmgr_fsm_operation *add_op(const std::string &src, const std::vector<std::string> &pkgs)
    {
        // Tests call add_op several times, so the previous operation is taken apart first: stop
        // its workers, take its context off the event it may be queued on, then free it. Freeing a
        // context still in a queue would leave the queue pointing at freed memory. On the first
        // call there is no context and only the workers' stop runs.
        on_reactor([] {
            instmgr_add::stop_workers();
            if (gl.fctx != nullptr) {
                instcm_cxt_evt_dequeue(&gl.fctx->cxt);
                instmgr_fsm_free_op_ctx();
            }
        });
        instmgr_fsm_operation *op = start_op();
        on_reactor([&] {
            op->fsm_input.action[0] = INSTMGR_ACT_ADD;
            op->fsm_input.action_cnt = 1;
            op->fsm_op.current_action = INSTMGR_ACT_ADD;
            // The record gets heap copies of its own, since src and pkgs belong to the caller and
            // the operation outlives this call.
            op->add_src = strdup(src.c_str());
            op->add_pkgs = swdtest::heap_strings(pkgs);
            op->add_pkg_cnt = static_cast<uint32_t>(pkgs.size());
        });
        return op;
    }
    // Runs the entry action on the reactor.
    void enter(void (*entry)(void *), uint32_t state)
    {
        // The posted events go nowhere, so no transition sets the state. It is written by hand in
        // both places that hold it before the entry action runs.
        on_reactor([&] {
            gl.fsm_state = state;
            gl.fsm.current_state = state;
            entry(nullptr);
        });
    }
    // Waits (bounded) until an event has been posted.
    bool wait_event()
    {
        // Downloads run real programs: a generous limit for a loaded host.
        std::unique_lock lk(mu);
        // The predicate is checked before sleeping, so an event posted before this call is not
        // missed. The result is false when nothing came within the 120 seconds.
        return posted_cv.wait_for(lk, std::chrono::seconds(120), [] { return !posted.empty(); });
    }
    // A plain substring search over all the text written since op_lines was last cleared. A loop
    // over cases has to clear it, or a line from an earlier case would match.
    bool wrote(const std::string &text) const { return op_text().find(text) != std::string::npos; }
    std::vector<std::string> staged() const
    {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code given, a staging directory that does not exist yields no entries
        // instead of an exception. An empty result therefore means either no directory or an empty
        // one.
        for (const auto &e : fs::directory_iterator(root.path(INSTMGR_ADD_STAGING), ec))
            names.push_back(e.path().filename().string());
        // Directory order is unspecified; sorting lets tests compare against a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
    // Downloads with the records' files from `src`; the first event posted.
    uint32_t download(const std::string &src, const std::vector<std::string> &pkgs)
    {
        instmgr_fsm_operation *op = add_op(src, pkgs);
        on_reactor([&] {
            // The old package format makes precheck skip the free-space checks, so a download test
            // does not depend on the usage scripts.
            gl.pkg_fmt_info.is_new_pkg_fmt = 0;
            gl.fsm_state = ADD_PRECHECK;
            instmgr_fsm_add_precheck(nullptr);
            // Precheck ends by queueing the staging request on the plane coming online. It is
            // taken off again, because the download is entered directly here.
            instcm_cxt_evt_dequeue(&op->cxt);
        });
        {
            // Drops what precheck posted, an abort included, so that the first event seen is the
            // download's own.
            std::lock_guard g(mu);
            posted.clear();
        }
        enter(instmgr_fsm_add_download, ADD_DOWNLOAD);
        EXPECT_TRUE(wait_event());
        // 0 stands for no event in time, which the failed expectation above has already reported.
        return events().empty() ? 0 : events()[0];
    }
    // Builds the plane's validate reply from the lists and runs the handler on it. Each count is
    // taken from its own vector, so a test can send lists that do not match, such as one name with
    // no repository.
    void give_validate_reply(const std::vector<std::string> &valid, const std::vector<std::string> &names,
                             const std::vector<uint32_t> &repos, const std::vector<std::string> &skipped,
                             const std::vector<uint32_t> &skipped_repos, uint8_t warning = 0,
                             const char *errmsg = nullptr)
    {
        wirec_tolv_sdr_install_add_validate_reply r{};
        r.result = 0;
        WIREC_SET(&r, 1);
        if (errmsg != nullptr) {
            r.errmsg = strdup(errmsg);
            WIREC_SET(&r, 2);
        }
        r.valid_pkgs = swdtest::heap_strings(valid);
        r.valid_pkgs_cnt = static_cast<uint32_t>(valid.size());
        r.tmp_pkgs = swdtest::heap_strings(names);
        r.tmp_pkgs_cnt = static_cast<uint32_t>(names.size());
        r.tmp_pkg_repos = u32s(repos);
        r.tmp_pkg_repos_cnt = static_cast<uint32_t>(repos.size());
        r.skipped = swdtest::heap_strings(skipped);
        r.skipped_cnt = static_cast<uint32_t>(skipped.size());
        r.skipped_repos = u32s(skipped_repos);
        r.skipped_repos_cnt = static_cast<uint32_t>(skipped_repos.size());
        // The arrays are marked present even when empty: the handler gets a list of length zero,
        // which differs from a field that was not sent. The error text and the warning are marked
        // only when given.
        for (int k : {3, 4, 5, 7, 8})
            WIREC_SET(&r, k);
        if (warning != 0) {
            r.warning1 = warning;
            WIREC_SET(&r, 6);
        }
        on_reactor([&] {
            gl.fsm_state = ADD_VALIDATE;
            instmgr_fsm_add_tolv_validate_reply_handler(&r, 1, 0, &gl.fctx->cxt);
        });
        // The test frees the reply once the handler is done, so whatever the handler keeps, such
        // as the package names in the abort record, has to be a copy.
        wirec_tolv_sdr_install_add_validate_reply_free_ext(&r, wirec_plain_free, nullptr, 1);
    }
};

// A good source is normalised and leaves the operation waiting on the plane with no event posted.
// A refused one tells the operator why and posts a single abort.
TEST_F(AddTest, PrecheckReadsTheSourceAndRefusesWhatItCannotFetch)
{
    // Serves two ways: as a package in the directory /src, and as a source that turns out to be a
    // file.
    root.write("/src/a.rpm", "a");
    // What precheck should make of one source. In a refused case add_src is not compared, and
    // user, server and path are compared only when user is filled in.
    struct Case {
        std::string src;
        std::vector<std::string> pkgs;
        std::string add_src;
        uint32_t kind;
        std::string user, server, path;
        std::string error; // "" when the staging request is queued
    };
    const std::vector<Case> cases = {
        {"harddisk:/a", {"x.rpm"}, "/harddisk:/a/", 1, "", "", "", ""},
        {"/src", {"a.rpm"}, "/src/", 1, "", "", "", ""},
        {"sftp://u@h:/d", {"x.rpm"}, "sftp://u@h:/d/", 4, "u", "h", "/d", ""},
        {"ftp://u:p@h;v/d", {"x.rpm"}, "ftp://u:p@h;v/d/", 5, "u", "h;v", "/d", ""},
        {"tftp://h/d", {"x.rpm"}, "tftp://h/d/", 3, "", "", "", ""},
        {"https:/x",
         {"x.rpm"},
         "",
         0,
         "",
         "",
         "",
         "ERROR! file location format error: \"https:/x\". Unknown file download protocol\n"},
        {"/src", {"a.rpm", "a.rpm"}, "", 1, "", "", "", "ERROR! Duplicate input file name found: /src/a.rpm\n"},
        {"/src/a.rpm", {"a.rpm"}, "", 1, "", "", "", "ERROR! input dir \"/src/a.rpm\" is not a directory\n"},
        {"sftp://h:/d",
         {"x.rpm"},
         "",
         4,
         "",
         "",
         "",
         "ERROR: either username or server or source directory is missing in the command\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.src);
        op_lines.clear();
        {
            std::lock_guard g(mu);
            posted.clear();
        }
        instmgr_fsm_operation *op = add_op(c.src, c.pkgs);
        enter(instmgr_fsm_add_precheck, ADD_PRECHECK);
        on_reactor([&] {
            EXPECT_EQ(op->add_kind, c.kind);
            // Holds for the refused sources too: the abort record is set whichever way precheck
            // ends.
            EXPECT_EQ(gl.abort_rec.func, 5u);
            if (c.error.empty()) {
                EXPECT_STREQ(op->add_src, c.add_src.c_str());
                EXPECT_EQ(op->cxt.evt_p, &gl.tolv_instmgr_online) << "the staging request waits for the plane";
                EXPECT_EQ(op->add_file_cnt, c.pkgs.size());
                // The file name is the normalised source and the package put together, "/src/" and
                // "a.rpm" giving "/src/a.rpm"; the closing slash is what makes this work.
                EXPECT_EQ(std::string(op->add_files[0]), c.add_src + c.pkgs[0]);
                if (!c.user.empty()) {
                    EXPECT_STREQ(op->add_user, c.user.c_str());
                    EXPECT_STREQ(op->add_server, c.server.c_str());
                    EXPECT_STREQ(op->add_path, c.path.c_str());
                }
            } else {
                EXPECT_TRUE(wrote(c.error)) << op_text();
                EXPECT_STREQ(op->error_text, "ERROR!! failed during install add precheck\n");
            }
            // Runs in the refused cases as well, where nothing was queued. In the others it stops
            // the request from being sent for an operation the next case frees.
            instcm_cxt_evt_dequeue(&op->cxt);
        });
        EXPECT_EQ(events(), c.error.empty() ? std::vector<uint32_t>{} : std::vector<uint32_t>{EV_INST_ABORT});
        EXPECT_TRUE(wrote("Action 1: install add action started\n"));
    }
    // The stars do not follow the length of the password: two characters turn into six stars.
    EXPECT_EQ(swd::instmgr_mask_source("sftp://u:pw@h:/d"), "sftp://u:******@h:/d");
}

TEST_F(AddTest, FreeSpaceBelowTheThresholdStopsTheNewFormatOnly)
{
    // The usage scripts of both planes: one node short of room in /tmp, the
    // plane's node short of room in /misc/disk1.
    root.write("/pkg/bin/swtasks.sh",
               "zorv_dir_usage_in_pcent() { echo \"$1\" >> " + root.path("/usage_calls") +
                   "; [ \"$1\" = /tmp ] && echo 'n1:10.0.0.1:95:10239#n2:10.0.0.2:50:10240'; return 0; }\n");
    // Replaces the answer given in SetUp. The command has to begin with the exact text of usage,
    // the script being sourced included, and only /misc/disk1 is reported short: 204799 KB where
    // 204800 are needed.
    answer_commands([](const std::string &line) -> peerstest::CommandAnswer {
        const std::string usage = "source /opt/ostrela/tolvaran/bin/swtasks.sh ; tol_dir_usage_in_pcent ";
        if (line.rfind(usage, 0) != 0)
            return {"", "Command not supported: " + line};
        return {line.find("/misc/disk1") != std::string::npos ? "sa0:10.0.0.9:99:204799" : "sa0:10.0.0.9:10:900000",
                std::nullopt};
    });
    // Both sides of the limit in one reply: n1 has 10239 KB and is reported, n2 has exactly the
    // 10240 KB asked for and is not. The exact comparison of the text shows that n2 is left out.
    on_reactor([] { EXPECT_EQ(check_and_report_dir_usage_on_err(3, "/tmp"), INSTMGR_RC_ADD_LOW_SPACE); });
    EXPECT_EQ(op_text(), "On Zorv Node n1:\n\t\tAvailable free space in /tmp is 10239 KB. At least 10240 KB required "
                         "in /tmp to proceed install operation\n");
    // The script prints nothing for /var/log, and no output counts as no shortage. A first
    // argument of 7 is refused, and a null directory has a return code of its own.
    on_reactor([] {
        EXPECT_EQ(check_and_report_dir_usage_on_err(3, "/var/log"), 0u);
        EXPECT_EQ(check_and_report_dir_usage_on_err(7, "/tmp"), INSTMGR_RC_ADD_FAILED);
        EXPECT_EQ(check_and_report_dir_usage_on_err(3, nullptr), INSTMGR_RC_ADD_NULL);
    });

    // The new format goes first because plane_commands keeps adding up: the second round proves
    // that it sent nothing by the count still being 3.
    for (uint32_t new_fmt : {1u, 0u}) {
        SCOPED_TRACE(new_fmt);
        // The direct checks above have written to this file. Once it is removed, its absence after
        // the old-format round shows that no check ran.
        fs::remove(root.path("/usage_calls"));
        op_lines.clear();
        {
            std::lock_guard g(mu);
            posted.clear();
        }
        instmgr_fsm_operation *op = add_op("harddisk:/a", {"x.rpm"});
        on_reactor([&] { gl.pkg_fmt_info.is_new_pkg_fmt = new_fmt; });
        enter(instmgr_fsm_add_precheck, ADD_PRECHECK);
        on_reactor([&] { instcm_cxt_evt_dequeue(&op->cxt); });
        if (new_fmt) {
            // /tmp is already short on n1, yet the other two directories are still checked, so the
            // operator learns of all the shortages at once. Two of them still give one abort.
            EXPECT_EQ(root.read("/usage_calls"), "/tmp\n/var/log\n/misc/disk1\n") << "all checks run";
            EXPECT_EQ(plane_commands().size(), 3u) << "the plane's nodes checked too";
            EXPECT_TRUE(wrote("On Sysadmin Node sa0:\n\t\tAvailable free space in /misc/disk1 is 204799 KB. At least "
                              "204800 KB required in /misc/disk1 to proceed install operation\n"));
            EXPECT_TRUE(wrote("Error! Not enough free disk space for installation.\n"));
            EXPECT_EQ(events(), std::vector<uint32_t>{EV_INST_ABORT});
        } else {
            EXPECT_FALSE(fs::exists(root.path("/usage_calls")));
            EXPECT_EQ(plane_commands().size(), 3u) << "no more commands";
            EXPECT_EQ(events(), std::vector<uint32_t>{});
        }
    }
}

TEST_F(AddTest, PasswordIsKeptQuotedAndEncipheredUnderAKeyOfItsOwn)
{
    std::vector<std::string> keys;
    // Two rounds with the same password: the keys are collected and have to differ, so a key is
    // made for each add and not shared.
    for (int round = 0; round < 2; ++round) {
        // The password is a'b$, picked apart by a shell unless quoted. It is also cut out of the
        // source that the record keeps.
        instmgr_fsm_operation *op = add_op("sftp://u:a'b$@h:/d", {"x.rpm"});
        enter(instmgr_fsm_add_get_password, ADD_GET_PASSWORD);
        on_reactor([&] {
            EXPECT_STREQ(op->add_src, "sftp://u@h:/d");
            // Only a placeholder stays in the record; the enciphered text is in the file and its
            // key is held apart from it.
            ASSERT_STREQ(op->add_enc_pwd, "XXXXXX");
            ASSERT_NE(op->add_pwd_file, nullptr);
            ASSERT_NE(op->add_pwd_key, nullptr);
            keys.emplace_back(op->add_pwd_key);
            struct stat st {
            };
            ASSERT_EQ(::stat(op->add_pwd_file, &st), 0);
            // Only the owner may read or write the file.
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_EQ(fs::path(op->add_pwd_file).parent_path(), fs::path(swd::scratch_dir()));
            // openssl deciphers it with the add's key.
            root.write("/key", keys.back());
            std::string cmd = "openssl aes-256-cbc -d -a -in " + std::string(op->add_pwd_file) + " -out " +
                              root.path("/plain") + " -pass file:" + root.path("/key") + " 2>/dev/null";
            EXPECT_EQ(std::system(cmd.c_str()), 0);
            // The deciphered text is the password made ready for single quotes: the quote in a'b$
            // becomes '\'' and gives a'\''b$, with a newline at the end.
            EXPECT_EQ(root.read("/plain"), "a'\\''b$\n");
        });
        EXPECT_EQ(events(), std::vector<uint32_t>{EV_INST_STATE_SUCCESS});
        // Taken only after events() above, which locks mu itself.
        std::lock_guard g(mu);
        EXPECT_TRUE(prompts.empty()) << "an inline password asks nothing";
        posted.clear();
    }
    EXPECT_NE(keys[0], keys[1]);
    // The key must not be left in the daemon's environment, where each program it starts would
    // inherit it.
    EXPECT_EQ(std::getenv("SFTP_PWD_KEY"), nullptr);

    // With the bypass marker the kept copy stays the quoted password.
    root.write("/tmp/enc_pwd_bypass", "");
    instmgr_fsm_operation *op = add_op("sftp://u:a'b$@h:/d", {"x.rpm"});
    enter(instmgr_fsm_add_get_password, ADD_GET_PASSWORD);
    on_reactor([&] {
        EXPECT_STREQ(op->add_enc_pwd, "a'\\''b$");
        EXPECT_EQ(op->add_pwd_file, nullptr);
    });
}

// The answer comes from another thread and may come too late. It counts only while the operation
// is still in the password state; after that it changes nothing.
TEST_F(AddTest, PasswordAnswersComeThroughTheReactor)
{
    struct Case {
        const char *name;
        const char *answer; // nullptr: none
        bool late;          // after the state was left
        std::vector<uint32_t> events;
        const char *error_text;
    };
    const std::vector<Case> cases = {
        {"answer from the client's thread", "secret", false, {EV_INST_STATE_SUCCESS}, ""},
        {"empty", "", false, {EV_INST_ABORT}, "ERROR!! failed because input password empty or invalid\n"},
        {"none", nullptr, false, {EV_INST_ABORT}, "ERROR!! failed because input password empty or invalid\n"},
        {"after the time-out", "secret", true, {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard g(mu);
            posted.clear();
            prompts.clear();
        }
        instmgr_fsm_operation *op = add_op("sftp://u@h:/d", {"x.rpm"});
        enter(instmgr_fsm_add_get_password, ADD_GET_PASSWORD);
        {
            std::lock_guard g(mu);
            // The source names a user but no password, so the user is asked exactly once.
            EXPECT_EQ(prompts, std::vector<std::string>{"password:"});
        }
        if (c.late)
            on_reactor([] {
                // The time-out runs and the state moves on, so the answer sent below finds an
                // operation that no longer waits for it.
                instmgr_fsm_add_get_password_timeout(nullptr);
                gl.fsm_state = ADD_ABORT;
            });
        // The service thread's call: the state moves on the reactor.
        std::thread([&] { instmgr_set_sftp_passwd(c.answer); }).join();
        // An empty call that returns only after the reactor has got to it, and so after the work
        // the answer queued there. Without it the events could be read too early.
        on_reactor([] {});
        // In the late case this also shows that the time-out itself posts nothing through the
        // recorded call.
        EXPECT_EQ(events(), c.events);
        on_reactor([&] { EXPECT_STREQ(op->error_text, c.error_text); });
        if (c.late) {
            EXPECT_TRUE(wrote("Timeout while waiting for password from user\n"));
        }
    }
}

// 39 and 99 share a text: a code that has none of its own reads as unknown instead of failing the
// lookup.
TEST_F(AddTest, CopyErrorTexts)
{
    const std::vector<std::pair<uint32_t, const char *>> cases = {
        {0, "Copy successful"},
        {8, "Specified source file is a directory"},
        {32, "Specified source file is a directory or Permission denied"},
        {21, "VRF in URL and VRF provided in command line are not matching"},
        {38, "Read failed for the FTP/TFTP file"},
        {39, "Unknown error occured"},
        {99, "Unknown error occured"},
    };
    for (const auto &[code, text] : cases)
        EXPECT_STREQ(instmgr_copy_err_str(code), text) << code;
}

TEST_F(AddTest, HttpFilesArriveWholeAndCopyToolCodesAbortWithTheirText)
{
    // Long enough to arrive in many pieces, so a copy that was cut short would show up in the
    // comparison below.
    root.write("/web/a.rpm", std::string(100000, 'a'));
    root.write("/web/b.rpm", "bbb");
    WebServer web(root.path("/web"));
    const std::string base = "http://127.0.0.1:" + std::to_string(web.port);

    EXPECT_EQ(download(base + "/", {"a.rpm", "b.rpm"}), EV_INST_STATE_SUCCESS) << op_text();
    EXPECT_EQ(staged(), (std::vector<std::string>{"a.rpm", "b.rpm"}));
    // Compared inside EXPECT_TRUE so that a mismatch does not print 100000 bytes twice.
    EXPECT_TRUE(root.read(INSTMGR_ADD_STAGING "a.rpm") == root.read("/web/a.rpm")) << "byte for byte";
    EXPECT_TRUE(logged("md5chksum for /install/tmp_staging/b.rpm is "));
    // Other users cannot list the names being staged.
    EXPECT_EQ(fs::status(root.path(INSTMGR_ADD_STAGING)).permissions(), fs::perms(0750));
    {
        std::lock_guard g(mu);
        ASSERT_FALSE(progress.empty());
        // The download ends at 60 percent; the validate, deposit and distribute replies continue
        // from there with 70, 80 and 90.
        EXPECT_EQ(progress.back(), (std::pair<uint32_t, std::string>{60, "Add download completed"}));
    }

    fs::remove_all(root.path(INSTMGR_ADD_STAGING));
    op_lines.clear();
    const std::string vrf_src = "http://127.0.0.1;mgmt:" + std::to_string(web.port) + "/";
    EXPECT_EQ(download(vrf_src, {"a.rpm"}), EV_INST_ABORT);
    // The first line is the text instmgr_copy_err_str gives for code 21. It is followed by the
    // full source of the file that failed, with the VRF as the user typed it.
    EXPECT_TRUE(wrote("VRF in URL and VRF provided in command line are not matching\nFollowing file is failed to "
                      "download\n" +
                      vrf_src + "a.rpm"))
        << op_text();

    // https goes through the HTTP client service: a server that speaks no
    // TLS fails the download.
    root.write("/pkg/bin/sftp", "");
    op_lines.clear();
    // /pkg/bin/sftp is what marks the security package as installed. An empty file is enough, and
    // without it the https source would be refused before any connection was made.
    const std::string tls_src = "https://127.0.0.1:" + std::to_string(web.port) + "/";
    EXPECT_EQ(download(tls_src, {"a.rpm"}), EV_INST_ABORT);
    EXPECT_TRUE(wrote("Following file is failed to download\n" + tls_src + "a.rpm")) << op_text();
    fs::remove(root.path("/pkg/bin/sftp"));

    // A name that a shell would split runs nothing.
    op_lines.clear();
    EXPECT_EQ(download(base + "/", {"a;touch M.rpm"}), EV_INST_ABORT);
    // A shell would take "touch M.rpm" as a second command. Its file would land in the working
    // directory, so both the test's own and the node root are looked at.
    EXPECT_FALSE(fs::exists("M.rpm"));
    EXPECT_FALSE(fs::exists(root.path("/M.rpm")));
    EXPECT_TRUE(wrote("Following file is failed to download\n" + base + "/a;touch M.rpm")) << op_text();
}

TEST_F(AddTest, DownloadTimeOutKillsTheCopyAndPostsNothing)
{
    // A copy tool that never ends: it hands its pid over a FIFO, then waits.
    const std::string fifo = root.path("/copy.pid");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // exec replaces the shell without changing the process id, so the number written to the FIFO
    // is that of the sleep itself.
    root.write("/pkg/sbin/fscopytool", "#!/bin/bash\necho $$ > " + fifo + "\nexec sleep 1000\n");
    fs::permissions(root.path("/pkg/sbin/fscopytool"), fs::perms(0755));
    add_op("tftp://h/d", {"a.rpm"});
    on_reactor([] {
        gl.pkg_fmt_info.is_new_pkg_fmt = 0;
        instmgr_fsm_add_precheck(nullptr);
        instcm_cxt_evt_dequeue(&gl.fctx->cxt);
    });
    {
        // Clears precheck's events; the last check needs the list to hold nothing but what the
        // download posts.
        std::lock_guard g(mu);
        posted.clear();
    }
    enter(instmgr_fsm_add_download, ADD_DOWNLOAD);
    // Opening the FIFO waits for the tool to open it.
    pid_t pid = std::stoi(root.read("/copy.pid"));
    // A pidfd stays tied to this one process, so a reused process id cannot mislead the check. It
    // is opened before the time-out, while the tool is sure to be running.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(pidfd, 0);
    on_reactor([] { instmgr_fsm_add_download_timeout(nullptr); });
    pollfd pfd{pidfd, POLLIN, 0};
    // A pidfd becomes readable when its process ends. A result of 0 would mean that the tool was
    // still there after 120 seconds.
    EXPECT_EQ(::poll(&pfd, 1, 120000), 1) << "the copy tool still runs";
    ::close(pidfd);
    // Lets work that the stopped download may have queued on the reactor run first, so that the
    // empty list below is not just read too soon.
    on_reactor([] {});
    EXPECT_TRUE(wrote("Timeout while downloading the package(s)\n"));
    EXPECT_TRUE(events().empty()) << "a stopped download posts nothing";
}

// No /pkg/bin/sftp is written here, so the security package counts as missing. The refusal must
// name the protocol that would really be used, which for a local path given on another node is
// scp.
TEST_F(AddTest, SecureRoadsNeedTheSecurityPackage)
{
    root.write("/src/a.rpm", "a");
    struct Case {
        std::string src;
        const char *refusal; // nullptr: the road needs no security package
        bool other_node;     // the command client runs on another node
    };
    const std::vector<Case> cases = {
        {"scp://u@h:/d", "please install secpack package to use scp protocol\n", false},
        {"sftp://u@h:/d", "please install secpack package to use sftp protocol\n", false},
        {"https://h/d", "please install secpack package to use https protocol\n", false},
        {"/src", nullptr, false},
        // The client's file is on its own node: fetched by scp, never looked
        // for here under another name.
        {"/src", "please install secpack package to use scp protocol\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.src);
        op_lines.clear();
        on_reactor([&] {
            // Comparing the two ids decides whether a plain path is local: 0x100 against 0x100
            // reads /src here, 0x200 makes it a file on the client's node.
            gl.my_nodeid = 0x100;
            gl.instcmd_nodeid = c.other_node ? 0x200 : 0x100;
        });
        uint32_t ev = download(c.src, {"a.rpm"});
        if (c.refusal != nullptr) {
            EXPECT_EQ(ev, EV_INST_ABORT);
            EXPECT_TRUE(wrote(std::string("ERROR: Security package is not installed on\n\t\tthe system, ") + c.refusal))
                << op_text();
            EXPECT_FALSE(wrote("Please make sure that")) << "no closing hint";
        } else {
            EXPECT_EQ(ev, EV_INST_STATE_SUCCESS) << op_text();
            // A local package is not copied: the staging directory gets a symbolic link to the
            // file in its source directory.
            EXPECT_EQ(fs::read_symlink(root.path(INSTMGR_ADD_STAGING "a.rpm")), root.path("/src/a.rpm"));
        }
    }
}

TEST_F(AddTest, DownloadScriptGetsThePasswordOffItsCommandLine)
{
    // The script's stand-in records its arguments and the secret it reads.
    root.write("/pkg/bin/sftp", "");
    // Writes one argument per line and reads the secret from the descriptor whose number is in
    // SWD_SECRET_FD. The eighth argument is the enciphered password file, copied so that it can
    // still be read after the download. Exit code 1 makes the download fail, which is all this
    // test needs from it.
    root.write("/pkg/bin/swfetch.sh", "#!/bin/bash\nprintf '%s\\n' \"$@\" > " + root.path("/argv") +
                                          "\ncat <&\"$SWD_SECRET_FD\" > " + root.path("/secret") + "\ncp \"$8\" " +
                                          root.path("/enc") + "\nexit 1\n");
    fs::permissions(root.path("/pkg/bin/swfetch.sh"), fs::perms(0755));
    // The second source is what a VRF form ("u:pw@h;vrf/d") leaves once its
    // VRF is taken out: the user information alone tells the password.
    for (const char *src : {"sftp://u:hunter2@h:/d", "sftp://u:hunter2@h/d"}) {
        SCOPED_TRACE(src);
        op_lines.clear();
        instmgr_fsm_operation *op = add_op(src, {"x.rpm"});
        std::string key;
        // Done step by step instead of through download(), which leaves out the password state and
        // so would have no key to hand over.
        on_reactor([&] {
            gl.pkg_fmt_info.is_new_pkg_fmt = 0;
            instmgr_fsm_add_precheck(nullptr);
            instcm_cxt_evt_dequeue(&op->cxt);
            gl.fsm_state = ADD_GET_PASSWORD;
            instmgr_fsm_add_get_password(nullptr);
            key = op->add_pwd_key != nullptr ? op->add_pwd_key : "";
        });
        {
            std::lock_guard g(mu);
            ASSERT_TRUE(prompts.empty()) << "the password was in the source";
            // The password state has posted its success; with that dropped, the first event is the
            // download's.
            posted.clear();
        }
        enter(instmgr_fsm_add_download, ADD_DOWNLOAD);
        ASSERT_TRUE(wait_event());
        EXPECT_EQ(events()[0], EV_INST_ABORT);
        std::string argv = root.read("/argv");
        EXPECT_EQ(argv.find("hunter2"), std::string::npos);
        // This also fails on an empty key, since an empty string is found at position 0.
        EXPECT_EQ(argv.find(key), std::string::npos);
        // The script's arguments in order: user, placeholder, server, full path. Only the
        // placeholder stands where the password would be.
        EXPECT_NE(argv.find("u\nXXXXXX\nh\n/d/x.rpm\n"), std::string::npos) << argv;
        EXPECT_EQ(root.read("/secret"), key);
        EXPECT_TRUE(wrote("ERROR: failed in download phase\n"));
        EXPECT_TRUE(wrote("Following file is failed to download\n" + std::string(src).replace(8, 8, "") + "/x.rpm"))
            << op_text();
        EXPECT_TRUE(logged("result of parsing is user:u  server:h")) << "the user alone";
        // The real script deciphers the file with that key.
        std::string cmd = "bash -c 'openssl enc -d -aes-256-cbc -md sha256 -a -in " + root.path("/enc") +
                          " -pass fd:3 3<<< " + key + " 2>/dev/null'";
        FILE *p = popen(cmd.c_str(), "r");
        char buf[64] = "";
        size_t n = fread(buf, 1, sizeof buf - 1, p);
        pclose(p);
        // This password holds no quote, so quoting leaves it as it was and only the closing
        // newline is added.
        EXPECT_EQ(std::string(buf, n), "hunter2\n");
    }
}

TEST_F(AddTest, CopyToolAndScpNeverSeeThePasswordOnTheirCommandLines)
{
    // Stand-ins that record their arguments and what comes on the secret
    // descriptor, then fail saying the secret (as a tool's error text may).
    root.write("/pkg/bin/sftp", "");
    // The secret file is emptied at the start, so a case that hands over nothing cannot show the
    // secret of the one before. The descriptor is read only if SWD_SECRET_FD is set. The last line
    // puts the secret into the error text, which is what the masking further down is tested on.
    const std::string rec = "#!/bin/bash\nprintf '%s\\n' \"$@\" > " + root.path("/argv") + "\n: > " +
                            root.path("/secret") + "\n[ -z \"$SWD_SECRET_FD\" ] || cat <&\"$SWD_SECRET_FD\" > " +
                            root.path("/secret") + "\necho \"refused for u:$(cat " + root.path("/secret") +
                            ")@h\"\nexit 14\n";
    root.write("/pkg/sbin/fscopytool", rec);
    root.write("/fakebin/scp", rec);
    fs::permissions(root.path("/pkg/sbin/fscopytool"), fs::perms(0755));
    fs::permissions(root.path("/fakebin/scp"), fs::perms(0755));
    swdtest::ScopedEnv on_path("PATH", root.path("/fakebin") + ":" + std::getenv("PATH"));
    struct Case {
        const char *src;
        const char *location; // the source word the tool gets
        const char *handed;   // what comes on its secret descriptor
    };
    // The password has a colon in it, so the user ends at the first colon and the rest,
    // "Sekr3t:x", is handed over whole. The copy tool gets its location without the scheme, scp
    // gets the user@host:path form.
    const Case cases[] = {
        {"http://u:Sekr3t:x@127.0.0.1:9/d", "//u@127.0.0.1:9/d/x.rpm", "Sekr3t:x"},
        {"tftp://u:Sekr3t:x@127.0.0.1/d", "//u@127.0.0.1/d/x.rpm", "Sekr3t:x"},
        {"http://127.0.0.1:9/d", "//127.0.0.1:9/d/x.rpm", ""},
        // scp authenticates by key: the password is dropped.
        {"scp://u:Sekr3t:x@h:/d", "u@h:/d/x.rpm", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.src);
        op_lines.clear();
        EXPECT_EQ(download(c.src, {"x.rpm"}), EV_INST_ABORT);
        std::string argv = root.read("/argv");
        EXPECT_EQ(argv.find("Sekr3t"), std::string::npos) << argv;
        // With a newline on both sides the location has to be a whole argument, not a part of a
        // longer one.
        EXPECT_NE(argv.find(std::string("\n") + c.location + "\n"), std::string::npos) << argv;
        EXPECT_EQ(root.read("/secret"), c.handed);
        EXPECT_EQ(op_text().find("Sekr3t"), std::string::npos) << op_text();
    }
    // Nothing under the node root (the daemon's log, the operation logs)
    // holds it, not even the tools' output.
    EXPECT_TRUE(logged("Error: Following error reported from cmdkit:\nrefused for u:******@h"));
    fs::remove(root.path("/secret"));
    for (const auto &e : fs::recursive_directory_iterator(root.dir())) {
        if (e.is_regular_file()) {
            EXPECT_EQ(swdtest::read_file(e.path().string()).find("Sekr3t"), std::string::npos) << e.path();
        }
    }
}

// The tar's own name says nothing about service packs; the two are found by looking at its
// contents during the download, and the refusal comes before anything is validated.
TEST_F(AddTest, TwoServicePacksInATarStopTheDownload)
{
    // Makes the directory /src exist before tar writes its archive there.
    root.write("/src/.keep", "");
    root.write("/t/quilvane-sp1-7.0.1.iso", "1");
    root.write("/t/quilvane-sp2-7.0.1.iso", "2");
    // The -C option keeps the directory out of the member names, so the archive holds the bare
    // image names.
    ASSERT_EQ(std::system(("tar -C " + root.path("/t") + " -cf " + root.path("/src/sps.tar") +
                           " quilvane-sp1-7.0.1.iso quilvane-sp2-7.0.1.iso")
                              .c_str()),
              0);
    EXPECT_EQ(download("/src", {"sps.tar"}), EV_INST_ABORT);
    EXPECT_TRUE(wrote("ERROR: Only 1 SP can be specified for this operation.\n")) << op_text();
    EXPECT_FALSE(wrote("Please make sure that"));
}

TEST_F(AddTest, ValidateReplies)
{
    root.write("/pkg/bin/swtasks.py", "#!/bin/bash\n[ -e " + root.path("/distbn_fails") +
                                          " ] && { echo 'Error: Invalid RPM Name a.rpm'; exit 1; }\nexit 0\n");
    fs::permissions(root.path("/pkg/bin/swtasks.py"), fs::perms(0755));
    struct Case {
        const char *name;
        std::vector<std::string> valid, names;
        std::vector<uint32_t> repos;
        std::vector<std::string> skipped;
        std::vector<uint32_t> skipped_repos;
        uint8_t warning;
        uint32_t no_optim;
        const char *sdr;
        bool distbn_fails;
        std::vector<uint32_t> events;
        std::string text;
    };
    const std::string staged_a = INSTMGR_ADD_STAGING "a.rpm";
    // Packages that are all skipped make the add a no-op, while empty lists altogether are an
    // error. One name with no repository does not match up and aborts without a text of its own.
    // With optimisation on, an SDR other than default-sdr is refused. A warning lets the add go on
    // but passes the plane's text to the operator.
    const std::vector<Case> cases = {
        {"all present",
         {},
         {},
         {},
         {"a", "b"},
         {3, 3},
         0,
         0,
         "default-sdr",
         false,
         {EV_INST_NOOP},
         "It is a NO IMPACT OPERATION as all packages have already been added\n"},
        {"nothing", {}, {}, {}, {}, {}, 0, 0, "default-sdr", false, {EV_INST_ABORT}, "ERROR! No packages to add.\n"},
        {"warning", {staged_a}, {"a"}, {3}, {}, {}, 1, 1, "default-sdr", false, {EV_INST_STATE_SUCCESS}, "careful"},
        {"unequal counts", {staged_a}, {"a"}, {}, {}, {}, 0, 1, "default-sdr", false, {EV_INST_ABORT}, ""},
        {"other SDR",
         {staged_a},
         {"a"},
         {3},
         {},
         {},
         0,
         0,
         "sdr1",
         false,
         {EV_INST_ABORT},
         "ERROR! Sysadmin and Zorv seems to be in different version\nEither upgrade sysadmin or use SMU for install "
         "add \nto work from here\n"},
        {"optimised", {staged_a}, {"a"}, {3}, {}, {}, 0, 0, "default-sdr", false, {EV_INST_STATE_SUCCESS}, ""},
        {"renamed",
         {staged_a},
         {"a"},
         {3},
         {},
         {},
         0,
         0,
         "default-sdr",
         true,
         {EV_INST_ABORT},
         "Install detected a change in RPM name.\nError: Invalid RPM Name a.rpm\n\nInstall does not support "
         "renamed RPM's. Please revert\nand try\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        op_lines.clear();
        {
            std::lock_guard g(mu);
            posted.clear();
            progress.clear();
        }
        if (c.distbn_fails)
            root.write("/distbn_fails", "");
        // Written again for each case, because the no-op case empties the staging directory.
        root.write(INSTMGR_ADD_STAGING "a.rpm", "a");
        instmgr_fsm_operation *op = add_op("/src", {"a.rpm"});
        on_reactor([&] {
            gl.no_optim_add = c.no_optim;
            // The name is owned by gl, so the old one is freed before a new heap copy takes its
            // place.
            std::free(gl.sdr_name);
            gl.sdr_name = strdup(c.sdr);
            EXPECT_EQ(instmgr_fsm_add_is_no_optim(nullptr), static_cast<int>(c.no_optim));
        });
        give_validate_reply(c.valid, c.names, c.repos, c.skipped, c.skipped_repos, c.warning,
                            c.warning ? "careful" : nullptr);
        ASSERT_TRUE(wait_event());
        EXPECT_EQ(events(), c.events);
        if (!c.text.empty()) {
            EXPECT_TRUE(wrote(c.text)) << op_text();
        }
        // Whatever the cause, the record gets this one general text; the cause itself is in the
        // text written for the operator.
        if (c.events[0] == EV_INST_ABORT)
            on_reactor([&] { EXPECT_STREQ(op->error_text, "ERROR!! failed while handling validate reply\n"); });
        if (c.events[0] == EV_INST_NOOP) {
            EXPECT_TRUE(staged().empty());
        }
        if (!c.names.empty() && c.events[0] != EV_INST_ABORT)
            on_reactor([&] {
                // From here on an abort has packages to take back, so their names have to be in
                // the abort record by the time the state succeeds.
                EXPECT_EQ(gl.abort_rec.add_info.pkg_names_cnt, 1u);
                EXPECT_STREQ(gl.abort_rec.add_info.pkg_names[0], "a");
            });
        // fs::remove only returns false when the file is not there, so this needs no check for the
        // cases that did not write it.
        fs::remove(root.path("/distbn_fails"));
    }
}

TEST_F(AddTest, NoOptimisationDepositsAndDistributesThroughThePlane)
{
    add_op("/src", {"a.rpm"});
    on_reactor([] { gl.no_optim_add = 1; });
    give_validate_reply({INSTMGR_ADD_STAGING "a.rpm"}, {"a"}, {3}, {}, {});
    on_reactor([] {
        gl.fsm_state = ADD_DEPOSIT;
        // A zeroed reply with just its result marked present: result 0 means success, for the
        // deposit and for the distribution below.
        wirec_tolv_sdr_install_add_deposit_reply d{};
        WIREC_SET(&d, 1);
        instmgr_fsm_add_tolv_deposit_reply_handler(&d, 1, 0, &gl.fctx->cxt);
        gl.fsm_state = ADD_DISTRIBUTE;
        wirec_tolv_sdr_install_add_distribute_reply r{};
        WIREC_SET(&r, 1);
        instmgr_fsm_add_tolv_distribute_reply_handler(&r, 1, 0, &gl.fctx->cxt);
    });
    // One success for each of the three replies, the validate reply included, as nothing has been
    // cleared since SetUp.
    EXPECT_EQ(events(), (std::vector<uint32_t>{EV_INST_STATE_SUCCESS, EV_INST_STATE_SUCCESS, EV_INST_STATE_SUCCESS}));
    std::lock_guard g(mu);
    std::vector<uint32_t> pcts;
    for (const auto &p : progress)
        pcts.push_back(p.first);
    EXPECT_EQ(pcts, (std::vector<uint32_t>{70, 80, 90}));
}

TEST_F(AddTest, SuccessRecordsTheAddAndAbortCleansUp)
{
    // Success: the add-id file, the summary, the clean-up without packages.
    root.write(INSTMGR_ADD_STAGING "a.rpm", "a");
    instmgr_fsm_operation *op = add_op("/src", {"a.rpm", "b.rpm"});
    on_reactor([] { gl.no_optim_add = 1; });
    give_validate_reply({INSTMGR_ADD_STAGING "a.rpm", INSTMGR_ADD_STAGING "b.rpm"}, {"a", "b"}, {3, 3}, {}, {});
    {
        std::lock_guard g(mu);
        // Drops the success of the validate reply, so that the one event checked below is from the
        // success state.
        posted.clear();
    }
    op_lines.clear();
    enter(instmgr_fsm_add_success, ADD_SUCCESS);
    {
        std::lock_guard g(mu);
        // Both packages are recorded under operation 7 with the repository number 3 that the
        // validate reply gave them.
        EXPECT_EQ(add_id_lines, (std::vector<std::string>{"7: a 3", "7: b 3"}));
    }
    EXPECT_EQ(op_text(), "Packages added:\n    a\n    b\nAction 1: install add action completed successfully\n");
    EXPECT_EQ(events(), std::vector<uint32_t>{EV_INST_STATE_SUCCESS});
    EXPECT_TRUE(staged().empty());
    {
        std::lock_guard g(mu);
        ASSERT_EQ(cleans.size(), 1u);
        EXPECT_EQ(cleans[0].success, 1);
        // A successful add names no packages in its clean-up: they are to stay in the repository.
        EXPECT_TRUE(cleans[0].pkgs.empty());
        // Leaves the abort half to count its own request, which is then expected to be the only
        // one.
        cleans.clear();
    }
    on_reactor([] { instmgr_fsm_free_op_ctx(); });

    // Abort after validation, with a service pack in the input.
    root.write(INSTMGR_ADD_STAGING "a.rpm", "a");
    root.write("/var/log/install/instdb/add_ids/SP1", "info");
    // The record of another operation; the abort must leave it alone and remove only add_id.7.
    root.write("/var/log/install/instdb/add_ids/add_id.3", "x 3\n");
    // What a success that came before the abort recorded (a failover after
    // it) goes with the add.
    root.write("/var/log/install/instdb/add_ids/add_id.7", "a 3\n");
    op = add_op("/src", {"a.rpm"});
    give_validate_reply({INSTMGR_ADD_STAGING "a.rpm"}, {"a"}, {3}, {}, {});
    on_reactor([&] {
        // No download ran here to find a service pack, so its name is set by hand. The abort uses
        // it for the info file to delete and for the name sent to the plane.
        std::snprintf(op->add_sp_name, sizeof op->add_sp_name, "SP1");
        gl.fsm_state = ABORT;
        instmgr_fsm_add_abort_handler();
        EXPECT_EQ(op->aborted, 1u);
    });
    EXPECT_FALSE(fs::exists(root.path("/var/log/install/instdb/add_ids/SP1")));
    EXPECT_TRUE(fs::exists(root.path("/var/log/install/instdb/add_ids/add_id.3")));
    EXPECT_FALSE(fs::exists(root.path("/var/log/install/instdb/add_ids/add_id.7")));
    EXPECT_TRUE(staged().empty());
    std::lock_guard g(mu);
    ASSERT_EQ(cleans.size(), 1u);
    EXPECT_EQ(cleans[0].success, 0);
    // In contrast to the success, the abort lists the packages and repositories to be taken out
    // again.
    EXPECT_EQ(cleans[0].pkgs, std::vector<std::string>{"a"});
    EXPECT_EQ(cleans[0].repos, std::vector<uint32_t>{3});
    EXPECT_EQ(cleans[0].sp, "SP1");
}

TEST_F(AddTest, ResumedAddCleansUpWithThePackagesOfTheAbortRecord)
{
    instmgr_fsm_operation *op = add_op("/src", {"a.rpm"});
    on_reactor([&] {
        // Filled by hand as the abort record would be after a restart, when the operation itself
        // knows only its source and input files.
        wirec_instmgr_abort_add &a = gl.abort_rec.add_info;
        a.pkg_names = swdtest::heap_strings({"p", "q"});
        a.pkg_names_cnt = 2;
        a.repo_types = u32s({3, 2});
        a.repo_types_cnt = 2;
        WIREC_SET(&a, 1);
        WIREC_SET(&a, 2);
        instmgr_fsm_add_restore_abort_info();
        ASSERT_EQ(op->valid_pkg_cnt, 2u);
        // The operation and the abort record each free their own arrays; a shared pointer between
        // them would be freed twice.
        EXPECT_NE(op->tmp_pkgs, a.pkg_names) << "copies";
        instmgr_fsm_add_abort_handler();
    });
    std::lock_guard g(mu);
    ASSERT_EQ(cleans.size(), 1u);
    EXPECT_EQ(cleans[0].pkgs, (std::vector<std::string>{"p", "q"}));
    // The repositories stay in step with the packages: p goes with 3 and q with 2.
    EXPECT_EQ(cleans[0].repos, (std::vector<uint32_t>{3, 2}));
}

// Going active with no checkpoint and the log of operation 7 open: an add
// that recorded its packages under its add id had only its end left (the
// checkpoint was deleted, the plane's lock was being released) and is closed
// as finished. Without the add id it is closed as cut off, and the plane is
// sent the add's abort clean of operation 7, naming no package (those are
// not known without the checkpoint): what it deposited for that add leaves
// the repository, as the end the operator is told says. Another operation
// closed so sends none.
TEST_F(AddTest, CutOffAddIsClosedAsFinishedOnceItsAddIdIsRecordedElseCleanedUp)
{
    register_lock_templates();
    gl.tolv_instmgr_connected = 1;
    // The stored id points the search at the log of operation 7.
    root.write(INSTMGR_OP_ID_FILE, "7");
    const std::string log = "/var/log/install/instdb/log/install_operation_7.log";
    const std::string ids = "/var/log/install/instdb/add_ids/add_id.7";
    const std::string add = "IJan 01 00:00:00 Install operation 7 started by root:\nI install add source /d a.rpm \n"
                            "IJan 01 00:00:01 Action 1: install add action started\n";
    struct Case {
        const char *name;
        std::string log;
        bool recorded, cleaned;
    } cases[] = {
        {"add recorded", add + "IJan 01 00:00:02 Action 1: install add action completed successfully\n", true, false},
        {"add not recorded", add, false, true},
        {"prepare", "IJan 01 00:00:00 Install operation 7 started by root:\nI  install prepare pkg 0 a \n", false,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        root.write(INSTMGR_ADD_STAGING "a.rpm", "a");
        root.write(log, c.log);
        if (c.recorded)
            root.write(ids, "a 3\n");
        else
            fs::remove(root.path(ids));
        {
            std::lock_guard g(mu);
            cleans.clear();
        }
        uint32_t closed = 0;
        on_reactor([&] { closed = instmgr_rectify_incomplete_op_logs(); });
        // The return value is the number of logs that were closed.
        EXPECT_EQ(closed, 1u);
        const std::string after = root.read(log);
        EXPECT_EQ(after.find("Install operation 7 finished successfully\n") != std::string::npos, c.recorded) << after;
        // With the check above, exactly one of the two endings is in the log: finished when the
        // add id was recorded, aborted otherwise.
        EXPECT_EQ(after.find("Install operation 7 aborted due to node reload/failover\n") != std::string::npos,
                  !c.recorded)
            << after;
        EXPECT_NE(after.find("Ending operation 7\n"), std::string::npos) << after;
        // The staged file goes only together with the clean-up request; in the other two cases it
        // is still there.
        EXPECT_EQ(staged().empty(), c.cleaned);
        std::lock_guard g(mu);
        ASSERT_EQ(cleans.size(), c.cleaned ? 1u : 0u);
        if (c.cleaned) {
            EXPECT_EQ(cleans[0].op_id, 7u);
            EXPECT_EQ(cleans[0].success, 0);
            EXPECT_TRUE(cleans[0].pkgs.empty());
        }
    }
}

// The splitter of a text into at most `count` heap copies of its tokens:
// separators in a row make no empty token, tokens past the maximum are
// skipped, and a text without a token or a maximum below 1 is refused.
TEST_F(AddTest, TokenisedTextKeepsAtMostTheTokensAskedFor)
{
    struct Case {
        const char *text, *sep;
        uint32_t max;
        uint64_t rc;
        std::vector<std::string> tokens;
    };
    // "a,,b," with four slots gives a and b: neither the double comma nor the last one makes a
    // token. "a b c" with two slots stops after b. Text made only of separators and a maximum of 0
    // both fail.
    const Case cases[] = {
        {"u@h:/d", "@:", 4, 0, {"u", "h", "/d"}},   {"a,,b,", ",", 4, 0, {"a", "b"}},
        {"a b c", " ", 2, 0, {"a", "b"}},           {"   ", " ", 4, INSTMGR_RC_ADD_FAILED, {}},
        {"a b", " ", 0, INSTMGR_RC_ADD_FAILED, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.max));
        // A writable copy, as the function takes a plain char pointer and the case's text is a
        // constant.
        std::string text = c.text;
        char *tokens[4] = {};
        // Goes in as the maximum and comes back as the number of tokens found, 0 when the text was
        // refused.
        uint32_t count = c.max;
        EXPECT_EQ(tokenise_string(text.data(), c.sep, tokens, &count), c.rc);
        EXPECT_EQ(swdtest::strings(tokens, count), c.tokens);
        EXPECT_EQ(count, c.tokens.size());
        // The tokens are separate heap copies owned by the caller. Unused slots are still null
        // from the initialiser, and freeing null does nothing.
        for (char *t : tokens)
            std::free(t);
    }
    EXPECT_TRUE(logged("Token is NULL\n"));
    uint32_t count = 1;
    char *token = nullptr;
    // A null text has a return code of its own, apart from the one for a text without tokens.
    EXPECT_EQ(tokenise_string(nullptr, " ", &token, &count), INSTMGR_RC_ADD_NULL);
}
} // namespace
