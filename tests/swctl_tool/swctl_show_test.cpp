// swctl's show commands against a data manager the test serves under
// "/oper/swdeployd/gl/" with canned answers: what each prints, the words it
// checks, and its status when a read fails.
#include "operschema_records.h"
#include "parcel.h"
#include "regtree.h"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

std::mutex views_mu;
std::map<std::string, std::string> views; // path -> encoded record

uint32_t serve(regtree_edm_req_t *, void *, const char *path, regtree_value_t *value, uint32_t *, void **)
{
    std::lock_guard lk(views_mu);
    auto it = views.find(path);
    if (it == views.end())
        return REGTREE_NO_DATA;
    value->kind = REGTREE_KIND_PARCEL;
    value->length = static_cast<uint32_t>(it->second.size());
    value->buffer = std::malloc(it->second.size());
    std::memcpy(value->buffer, it->second.data(), it->second.size());
    return 0;
}

template <typename Rec> void give(const std::string &path, const Rec &rec, const parcel_descriptor &desc)
{
    void *buf = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(parcel_encode(&buf, &len, &rec, &desc), 0u);
    std::lock_guard lk(views_mu);
    views[path].assign(static_cast<const char *>(buf), len);
    std::free(buf);
}

struct Shown {
    int status = -1;
    std::string out, err;
};

std::string drain(int fd)
{
    std::string s;
    char buf[512];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return s;
}

// swctl with these words after the program name (an argument vector).
Shown swctl(std::vector<std::string> words)
{
    words.insert(words.begin(), std::string(SWD_BUILD_DIR) + "/bin/swctl");
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    Shown s;
    s.out = drain(out[0]);
    s.err = drain(err[0]);
    int st = 0;
    if (rc == 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st))
        s.status = WEXITSTATUS(st);
    return s;
}

char *t(const char *s)
{
    return const_cast<char *>(s);
}

class SwctlShow : public swdtest::RootedTest
{
  protected:
    void SetUp() override
    {
        {
            std::lock_guard lk(views_mu);
            views.clear();
        }
        run_dir.emplace("SWDEPLOY_RUN_DIR", root.path("/run"));
        node.emplace("SWDEPLOY_NODE", "0/RP0/VM0");
        control.emplace("SWDEPLOY_SIM_CONTROL", root.path("/control"));
        swdtest::write_file(root.path("/control"), "");
        ASSERT_EQ(dm.start("/oper/swdeployd/gl/", serve), "");
    }
    void TearDown() override { dm.stop(); }
    std::optional<swdtest::ScopedEnv> run_dir, node, control;
    swdtest::DataManagerThread dm;
};

TEST_F(SwctlShow, ViewsPrintedAsTheirRecordsSay)
{
    inst_string_ptr rpms[] = {{t("zorv-a-1.0-r1\n")}, {t("INSP-zorv-a-1.0-r1\n")}, {t("zorv-b-2.0-r1\n")}};
    inst_string_ptr pkgs[] = {{t("zorv-a-1.0\n")}};
    instmgr_show_install_prepare prep{};
    prep.PreparedBootImage = t("Boot image: img-7.1\n");
    prep.RestartType = t("Restart type: process restart\n");
    prep.RpmList = {3, rpms};
    prep.PackageList = {1, pkgs};
    prep.ActivateMessage = t("Use 'install activate' to activate\n");
    give("prepare/0", prep, instmgr_show_install_prepare_parcel);

    instmgr_tolv_show_inst_act_row rows[2] = {};
    rows[0].Location = t("0/RP0/VM0");
    rows[0].NodeType = t("RP");
    rows[0].BootPartitionName = t("xr-1");
    rows[0].NumberOfActivePackages = 1;
    rows[0].ActivePackages = t("\n    img-7.1 [Boot image]");
    rows[1].ErrorMessage = t("Node 0/1/VM1 unresponsive");
    instmgr_tolv_show_inst_act_td active{};
    active.ActivePackageInfo = {2, rows};
    give("active/0", active, instmgr_tolv_show_inst_act_td_parcel);
    instmgr_tolv_show_inst_commit_td committed{};
    give("committed/0", committed, instmgr_tolv_show_inst_commit_td_parcel);
    current_install_operation req{t("No install operation in progress")};
    give("request/0", req, current_install_operation_parcel);
    install_log pkg{t("Name        : zorv/x\n")};
    give("package/zorv%2Fx-1.0-r1/detail", pkg, install_log_parcel);

    struct Case {
        std::vector<std::string> words;
        std::string out;
    } cases[] = {
        // RPM names of the inspection packages are left out; both lists
        // have their heading.
        {{"show", "install", "prepare"},
         "Boot image: img-7.1\nRestart type: process restart\nPrepared Packages:\nzorv-a-1.0-r1\nzorv-b-2.0-r1\n"
         "Prepared Packages:\nzorv-a-1.0\nUse 'install activate' to activate\n"},
        {{"show", "install", "active"},
         "Node 0/RP0/VM0 [RP]\n  Boot Partition: xr-1\n  Active Packages: 1\n    img-7.1 [Boot image]\n"
         "Node 0/1/VM1 unresponsive\n"},
        {{"show", "install", "committed"}, "Unable to process request (possible install operation going on.)"},
        {{"show", "install", "request"}, "No install operation in progress\n"},
        // The package name is one encoded path element.
        {{"show", "install", "package", "zorv/x-1.0-r1", "detail"}, "Name        : zorv/x\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words[2]);
        Shown s = swctl(c.words);
        EXPECT_EQ(s.status, 0) << s.err;
        EXPECT_EQ(s.out, c.out);
    }
}

TEST_F(SwctlShow, WordsAndFailures)
{
    // which without a file: the usage on standard error, and the status of
    // the other refused show words.
    Shown s = swctl({"show", "install", "which"});
    EXPECT_EQ(s.status, 34);
    EXPECT_EQ(s.err, "ERROR: Error: Incomplete command\nERROR: Usage: show install which <filename>\n");
    // A name that climbs with "..": refused in words, the daemon not asked.
    for (const char *name : {"..", "../etc/passwd", "/opt/../../x", "a/.."}) {
        SCOPED_TRACE(name);
        s = swctl({"show", "install", "which", name});
        EXPECT_EQ(s.status, 34);
        EXPECT_EQ(s.err, std::string("ERROR: Invalid file name ") + name + ": \"..\" is not allowed\n");
    }

    // The ISSU views only on the primary VM.
    swdtest::append_file(root.path("/control"), "role 0/RP0/VM0 secondary\n");
    s = swctl({"show", "install", "issu", "stage"});
    EXPECT_EQ(s.status, 34);
    EXPECT_EQ(s.out, "Please execute command from primary VM\n");

    // A view the data manager does not give: a failure, not a success.
    s = swctl({"show", "install", "version"});
    EXPECT_NE(s.status, 0);
    EXPECT_EQ(s.out, "");
    EXPECT_EQ(s.err.rfind("ERROR: Could not read version/0: ", 0), 0u) << s.err;
    EXPECT_EQ(std::count(s.err.begin(), s.err.end(), '\n'), 1) << s.err;

    // A package the view does not know: told on standard error.
    s = swctl({"show", "install", "package", "zorv-nosuch"});
    EXPECT_NE(s.status, 0);
    EXPECT_EQ(s.err, "This may take a while ...\nERROR: Could not retrieve information for package zorv-nosuch\n");

    // A view of the daemon's that nothing serves (no install manager runs:
    // the route processors reload after an operation, the standby takes
    // over): said as such, with the status of a command that reached no
    // daemon.
    dm.stop();
    for (const std::vector<std::string> &words : {std::vector<std::string>{"show", "install", "committed", "summary"},
                                                  std::vector<std::string>{"show", "install", "active", "summary"},
                                                  std::vector<std::string>{"show", "install", "active"},
                                                  std::vector<std::string>{"show", "install", "request"}}) {
        SCOPED_TRACE(words[2] + " " + words.back());
        s = swctl(words);
        EXPECT_EQ(s.status, 41);
        EXPECT_EQ(s.out, "");
        EXPECT_EQ(s.err, "ERROR: No install manager answers (the route processors reload, or the standby takes over): "
                         "ask again\n");
    }
}

} // namespace
