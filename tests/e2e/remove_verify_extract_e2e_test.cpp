// install remove, install extract and install verify on a whole router of
// real processes, driven through the command client. One router serves every
// step; each leaves the lock free for the next: the remove of the inactive
// packages, the refused remove of an active one (once more with the replace
// commit's removal marker), an extract whose daemon is killed while the
// plane holds its distribution, and a verify with an anomaly on a line card.
#include "e2e_router.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

extern char **environ;

namespace
{
using e2e::Client;
using e2e::holds;
using e2e::holds_in_order;
using e2e::Router;

size_t times(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

std::string file_or_empty(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0 ? swdtest::read_file(path) : "";
}

// The plane's journal entries of one request kind, in order.
std::vector<simcommon::Json> journal(const Router &r, uint32_t kind)
{
    std::optional<simcommon::Json> j = r.plane({{"cmd", "journal"}, {"kind", kind}});
    if (!j || !(*j)["ok"].as_bool())
        return {};
    return (*j)["entries"].as_array();
}

std::vector<std::string> strings(const simcommon::Json &list)
{
    std::vector<std::string> out;
    for (const simcommon::Json &s : list.as_array())
        out.push_back(s.as_string());
    return out;
}

// A package of the router's directory under the file name `<nvr>.rpm`.
std::string package_named(const Router &r, const std::string &name, const std::string &version)
{
    std::string built = r.build_package(name, version);
    std::string named = fs::path(built).parent_path() / (name + "-" + version + "-r1.rpm");
    fs::copy_file(built, named, fs::copy_options::overwrite_existing);
    return named;
}

// A tar of the files (given by name, in `dir`) at `out`; "" or the failure.
std::string make_tar(const std::string &dir, const std::vector<std::string> &files, const std::string &out)
{
    std::vector<std::string> words = {"tar", "-C", dir, "-cf", out};
    words.insert(words.end(), files.begin(), files.end());
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (int err = posix_spawnp(&pid, "tar", nullptr, nullptr, argv.data(), environ); err != 0)
        return "cannot run tar";
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "tar failed";
    return "";
}

TEST(RemoveVerifyExtractE2E, RemoveExtractAfterARestartAndVerifyOnOneRouter)
{
    Router r(80);
    ASSERT_NO_FATAL_FAILURE(r.up());
    const std::string repo = r.sim().launch().admin_root + "/install_repo/gl/zorv/";
    const std::string marker = "/var/log/install/instdb/rep_commit_remove_inactive_all_marker_file";

    // An active package and an inactive one in the plane's repository. The
    // active one is the plane's alone, no node runs it: the nodes pass the
    // self test before a remove as nodes in line with the SDR's software do.
    for (const std::string &n : e2e::kNodes)
        ASSERT_EQ(r.fault(n, "selftest code=0"), "") << n;
    std::optional<simcommon::Json> seeded =
        r.plane({{"cmd", "seed"}, {"path", package_named(r, "fibd", "1.0")}, {"active", true}});
    ASSERT_TRUE(seeded && (*seeded)["ok"].as_bool());
    ASSERT_EQ(r.seed_package(package_named(r, "x", "1.0")), "x-1.0-r1");
    ASSERT_TRUE(fs::exists(repo + "x-1.0-r1"));

    // The inactive packages of the plane's VM: the inactive list of VM type
    // 3, then the remove marked as one of inactive packages.
    auto c = std::make_unique<Client>(r);
    ASSERT_TRUE(c->connected());
    c->start("install remove inactive synchronous");
    std::string text = c->until_release();
    EXPECT_TRUE(holds_in_order(text, {"Package list:\n", "\tx-1.0-r1\n"}));
    EXPECT_TRUE(holds(text, "Install operation 1 finished successfully\n"));
    std::vector<simcommon::Json> inactive = journal(r, 15), removes = journal(r, 23);
    ASSERT_EQ(inactive.size(), 1u);
    EXPECT_EQ(inactive[0]["fields"]["vm_types"].as_array().size(), 1u);
    EXPECT_EQ(inactive[0]["fields"]["vm_types"].as_array().front().as_int(), 3);
    ASSERT_EQ(removes.size(), 1u);
    EXPECT_EQ(removes[0]["fields"]["inactive"].as_int(), 1);
    EXPECT_FALSE(fs::exists(repo + "x-1.0-r1"));
    EXPECT_TRUE(fs::exists(repo + "fibd-1.0-r1"));
    // The console's release comes before the daemon is idle again.
    ASSERT_TRUE(e2e::wait_idle(r));

    // The active package is refused; with the replace commit's removal
    // marker the abort raises its record once and the marker goes from both
    // route processors.
    const std::string syslog = r.root(e2e::kRp0) + "/var/log/messages";
    for (int id : {2, 3}) {
        SCOPED_TRACE(id);
        // The end of every operation looks for the marker too (and has the
        // inactive packages removed): it is placed once the end is over.
        size_t mark = r.log_mark();
        if (id == 3)
            for (const std::string &rp : {e2e::kRp0, e2e::kRp1})
                swdtest::write_file(r.root(rp) + marker, "");
        c->start("install remove pkg fibd-1.0-r1 synchronous");
        text = c->until_release();
        EXPECT_TRUE(holds(text, "Error, package 'fibd-1.0-r1' is active/committed and cannot be removed.\n"));
        EXPECT_TRUE(holds(text, "Install operation " + std::to_string(id) + " aborted\n"));
        EXPECT_EQ(times(file_or_empty(syslog), "REP_COM_REMOVE_ABORTED"), id == 3 ? 1u : 0u);
        ASSERT_EQ(r.wait_log({"Ending operation " + std::to_string(id), "FSM_OP.system_reload:", "Freeing instcm ctx",
                              "'instmgr fsm'"},
                             mark),
                  "");
    }
    EXPECT_TRUE(e2e::eventually([&] {
        return access((r.root(e2e::kRp0) + marker).c_str(), F_OK) != 0 &&
               access((r.root(e2e::kRp1) + marker).c_str(), F_OK) != 0;
    })) << "the removal marker is still there";
    EXPECT_TRUE(fs::exists(repo + "fibd-1.0-r1"));

    // An extract of a tar of three packages; the plane never answers the
    // distribution. The daemon killed then comes back, cannot resume the
    // operation and has the plane clean up the three extracted packages.
    std::vector<std::string> members;
    std::string pkgs_dir;
    for (const char *name : {"ea", "eb", "ec"}) {
        std::string built = r.build_package(name, "1.0");
        pkgs_dir = fs::path(built).parent_path();
        members.push_back(fs::path(built).filename());
    }
    ASSERT_EQ(make_tar(pkgs_dir, members, pkgs_dir + "/x-mini.tar"), "");
    ASSERT_EQ(r.seed_package(pkgs_dir + "/x-mini.tar"), "x-mini.tar");
    std::optional<simcommon::Json> f = r.plane({{"cmd", "fault"}, {"kind", 18}, {"action", "drop"}});
    ASSERT_TRUE(f && (*f)["ok"].as_bool());
    c->start("install extract pkg x-mini.tar");
    c->until_release();
    ASSERT_TRUE(e2e::eventually([&] { return !journal(r, 18).empty(); })) << "no distribution request";
    const std::vector<std::string> extracted = strings(journal(r, 18).front()["fields"]["names"]);
    EXPECT_EQ(extracted.size(), 3u);
    c.reset();
    size_t mark = r.log_mark();
    std::string error;
    ASSERT_TRUE(r.sim().call("daemon " + e2e::kRp0 + " kill", &error)) << error;
    ASSERT_EQ(r.wait_log({"Checkpoint file found, trying to recover from previous op",
                          "Can not resume install operation, aborting.", "Ending operation 4"},
                         mark),
              "");
    std::vector<simcommon::Json> cleans = journal(r, 57);
    ASSERT_EQ(cleans.size(), 1u);
    EXPECT_EQ(strings(cleans[0]["fields"]["names"]), extracted);
    for (const std::string &name : extracted)
        EXPECT_FALSE(fs::exists(repo + name)) << name;
    // The plane's lock is free again.
    std::optional<simcommon::Json> dump = r.plane({{"cmd", "dump"}});
    ASSERT_TRUE(dump && (*dump)["ok"].as_bool());
    EXPECT_FALSE((*dump)["state"]["lock"]["held"].as_bool());
    // The tar the repository lists is shown by the package view as what it
    // is.
    e2e::Output shown = e2e::simctl_swctl(r, "show install repository");
    EXPECT_TRUE(holds(shown.out, "    x-mini.tar\n")) << shown.out;
    shown = e2e::simctl_swctl(r, "show install package x-mini.tar");
    EXPECT_EQ(shown.status, 0) << shown.out;
    EXPECT_TRUE(holds(shown.out, "Name        : x-mini.tar\nType        : archive of packages\n")) << shown.out;

    // The lock is free for a verify: the master profile is refreshed first,
    // the line card's agent reports an anomaly (the simulated nodes, without
    // an RPM database or load path, report one each anyway), and every node
    // completes.
    ASSERT_EQ(r.fault(e2e::kLc0, "verify anomaly"), "");
    c = std::make_unique<Client>(r);
    ASSERT_TRUE(c->connected());
    c->start("install verify packages synchronous");
    text = c->until_release();
    EXPECT_EQ(journal(r, 51).size(), 1u);
    EXPECT_TRUE(holds(text, "Anomaly Detected on " + e2e::kLc0 + " --> needs repair\n"));
    // Every node completes; the one with anomalies says so in its end line.
    EXPECT_EQ(times(text, " completed verification"), 4u) << text;
    for (const std::string &node : {e2e::kRp0, e2e::kRp1, e2e::kLc0, e2e::kLc1})
        EXPECT_TRUE(holds(text, node + " completed verification"));
    EXPECT_TRUE(holds(text, e2e::kLc0 + " completed verification with anomalies: needs repair\n"));
    EXPECT_FALSE(holds(text, e2e::kLc0 + " completed verification successfully\n"));
    EXPECT_LT(text.find("Anomaly Detected on " + e2e::kLc0), text.find(" completed verification"));
    EXPECT_TRUE(holds(text, "Install operation 5 finished successfully\n"));

    // Chosen nodes, as an operator names them: a line card by its name as
    // the views print it, a route processor by its node id in decimal; only
    // they answer. A name no node has is refused naming it, and no operation
    // starts.
    ASSERT_TRUE(e2e::wait_idle(r));
    e2e::Output o = e2e::simctl_swctl(r, "install verify packages location " + e2e::kLc1 + " 65536 synchronous");
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(times(o.out, " completed verification"), 2u) << o.out;
    for (const std::string &node : {e2e::kLc1, e2e::kRp1})
        EXPECT_TRUE(holds(o.out, node + " completed verification")) << o.out;
    EXPECT_TRUE(holds(o.out, "Install operation 6 finished successfully\n")) << o.out;
    ASSERT_TRUE(e2e::wait_idle(r));
    o = e2e::simctl_swctl(r, "install verify packages location 0/7/VM1 synchronous");
    EXPECT_EQ(o.out, "Invalid node 0/7/VM1 : Please enter a valid location\n");
    EXPECT_EQ(r.last_op_id(), 6);

    // A line card whose agent never took the verify's start (lost as its
    // agent went down) comes back: it has no verify to abandon and drops the
    // stop it is sent, so it counts as restarted during verification at once
    // and the verify ends, not at its two-hour timer.
    ASSERT_EQ(r.fault(e2e::kLc1, "drop-in msg=14 count=1"), "");
    const size_t verify_mark = r.log_mark();
    c = std::make_unique<Client>(r);
    ASSERT_TRUE(c->connected());
    c->start("install verify packages synchronous");
    ASSERT_EQ(r.wait_log({"Sending wirec_INSTMSG_MSG_VERIFY_START  msg"}, verify_mark), "");
    std::string err;
    ASSERT_TRUE(r.sim().call("agent " + e2e::kLc1 + " kill -9", &err)) << err;
    text = c->until_release();
    EXPECT_TRUE(holds(text, e2e::kLc1 + " failed to complete verification successfully\n")) << text;
    EXPECT_EQ(times(text, " completed verification"), 3u) << text;
    EXPECT_TRUE(holds(text, "Install operation 7 ")) << text;
}
} // namespace
