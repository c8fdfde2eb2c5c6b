// The operator's programs on a whole router, run with the primary RP's
// environment: swctl's shows read the daemon's views (every node's active,
// committed and superseded software, the version, the package of a node's
// file, an operation's log, the prepare view, the request status while a
// node reports progress, the ISSU director's stage), and adminquery runs a
// command in the administration plane through the daemon's plane root.
#include "e2e_router.hpp"
#include "operschema_records.h"
#include "parcel.h"
#include "swd/clock.hpp"
#include "swd/control_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace
{

using e2e::Output;
using e2e::Router;
using e2e::simctl_swctl;

// A program with the primary RP's environment.
Output run(const Router &r, std::vector<std::string> args)
{
    return e2e::run_program(std::move(args), r.client_env());
}

// One read of the daemon's operational data by a reader process of the
// primary RP ("get", "list" or "datalist" of a path): its result code and
// the words after it (a get's record in hexadecimal; a list's count and
// names).
std::vector<std::string> probe(const Router &r, const char *op, const std::string &path)
{
    Output o = run(r, {"regtree_probe", op, "/oper/swdeployd/gl/", path});
    std::istringstream in(o.out);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

std::string text(const char *t)
{
    return t != nullptr ? t : "";
}

// A get's record read by `probe` decoded into `rec` (freed by the caller);
// false when the read failed or the record does not decode.
bool decoded(const std::vector<std::string> &read, void *rec, const parcel_descriptor &desc)
{
    if (read.size() != 3 || read[0] != "result" || read[1] != "0")
        return false;
    std::string bytes;
    for (size_t i = 0; i + 1 < read[2].size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoul(read[2].substr(i, 2), nullptr, 16)));
    EXPECT_EQ(parcel_register_all_instmgr_edm_oper_parcels(), 0u);
    return parcel_decode(bytes.data(), static_cast<uint32_t>(bytes.size()), rec, &desc) == 0;
}

// The packages of a one-node record read by `probe`, as "name version
// release" each.
std::vector<std::string> node_packages(const std::vector<std::string> &read)
{
    inst_packages_parcel rec{};
    if (!decoded(read, &rec, inst_packages_parcel_parcel))
        return {"unread"};
    std::vector<std::string> out;
    for (uint32_t i = 0; i < rec.Packages.count; ++i) {
        const instmgr_pkg_ &p = rec.Packages.items[i];
        out.push_back(text(p.Name) + " " + text(p.Version) + " " + text(p.Release));
    }
    parcel_free_indirections(&rec, &inst_packages_parcel_parcel);
    return out;
}

// The minutes of an uptime as the version view words it ("2 hours 3
// minutes").
long uptime_minutes(const std::string &words)
{
    static const std::pair<const char *, long> units[] = {
        {"year", 365L * 24 * 60}, {"week", 7L * 24 * 60}, {"day", 24L * 60}, {"hour", 60}, {"minute", 1}};
    std::istringstream in(words);
    long total = 0, n = 0;
    for (std::string unit; in >> n >> unit;)
        for (const auto &[name, minutes] : units)
            if (unit.rfind(name, 0) == 0)
                total += n * minutes;
    return total;
}

TEST(SwctlE2E, ShowsAndAdminQuery)
{
    // The primary RP booted with the router: its uptime is no longer than
    // the time since this moment.
    timespec before{};
    ASSERT_TRUE(swd::wall_now(before));
    Router r(72, 5, e2e::with_fibd);
    ASSERT_NO_FATAL_FAILURE(r.up());

    // Every node's row, the route processors first, each with its boot image
    // and fibd, in the active and the committed views.
    for (const char *view : {"active", "committed"}) {
        SCOPED_TRACE(view);
        Output shown = simctl_swctl(r, std::string("show install ") + view);
        EXPECT_EQ(shown.status, 0) << shown.out;
        std::vector<std::string> rows;
        for (const std::string &node : {e2e::kRp0, e2e::kRp1, e2e::kLc0, e2e::kLc1})
            for (const std::string &part : {"Node " + node + " [", std::string("[Boot image]\n"), e2e::kFibdOld + "\n"})
                rows.push_back(part);
        EXPECT_TRUE(e2e::holds_in_order(shown.out, rows));
    }
    Output shown = simctl_swctl(r, "show install committed summary");
    EXPECT_EQ(shown.status, 0) << shown.out;
    EXPECT_TRUE(e2e::holds_in_order(shown.out, {"    Committed Packages: 2\n", "[Boot image]\n", e2e::kFibdOld}))
        << shown.out;
    // No node runs a package that another one obsoletes: each row says so.
    shown = simctl_swctl(r, "show install superseded");
    EXPECT_EQ(shown.status, 0) << shown.out;
    for (const std::string &node : {e2e::kRp0, e2e::kRp1, e2e::kLc0, e2e::kLc1})
        EXPECT_TRUE(e2e::holds_in_order(
            shown.out.substr(shown.out.find(" Node " + node + " [")),
            {"    Boot Partition: zorv_lv0\n", "    Superseded Packages: 0\n\tNo fully superseded"}))
            << node << "\n"
            << shown.out;
    shown = simctl_swctl(r, "show install superseded summary");
    EXPECT_EQ(shown.status, 0) << shown.out;
    EXPECT_TRUE(e2e::holds(shown.out, "No fully superseded package(s) found on the system\n")) << shown.out;

    // The committed software by node, as the management agent reads it: the
    // nodes' names, one node's packages, every node's by name.
    EXPECT_EQ(probe(r, "list", "packages/committed/node/all").size(), 7u);
    for (const std::string &node : {std::string("0_RP0_VM0"), std::string("0_1_VM1")}) {
        // The boot image's row, then fibd's.
        std::vector<std::string> pkgs = node_packages(probe(r, "get", "packages/committed/node/" + node));
        ASSERT_EQ(pkgs.size(), 2u) << node;
        EXPECT_EQ(pkgs[1], "quilvane-fibd 1.0 r701") << node;
    }
    // The superseded view in its structured form: a row per node, none
    // superseded.
    instmgr_show_inst_superseded_td sup{};
    ASSERT_TRUE(decoded(probe(r, "get", "superseded/1"), &sup, instmgr_show_inst_superseded_td_parcel));
    std::vector<std::string> rows;
    for (uint32_t i = 0; i < sup.PackageInfo.count; ++i) {
        const instmgr_show_inst_superseded_row &row = sup.PackageInfo.items[i];
        rows.push_back(text(row.Location) + " " + std::to_string(row.NumberOfPackages) + text(row.Error));
    }
    parcel_free_indirections(&sup, &instmgr_show_inst_superseded_td_parcel);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"0/0/VM1 0", "0/1/VM1 0", "0/RP0/VM0 0", "0/RP1/VM0 0"}));
    EXPECT_EQ(probe(r, "datalist", "packages/committed/node/all"),
              (std::vector<std::string>{"result", "0", "4", "0_RP0_VM0", "0_RP1_VM0", "0_0_VM1", "0_1_VM1"}));

    // The version of the software the primary RP runs, from its node's build
    // information.
    shown = simctl_swctl(r, "show install version");
    EXPECT_EQ(shown.status, 0) << shown.out;
    EXPECT_TRUE(e2e::holds_in_order(shown.out, {"Ostrela Yoss Zorv Software, Version 7.0.1\n", "Version    : 7.0.1\n",
                                                "Built By   : ", "System uptime is ",
                                                "Packages location: /opt/ostrela/ZORV/packages/\n"}))
        << shown.out;
    std::smatch uptime;
    ASSERT_TRUE(std::regex_search(shown.out, uptime, std::regex("System uptime is ([^\n]*)\n"))) << shown.out;
    timespec now{};
    ASSERT_TRUE(swd::wall_now(now));
    EXPECT_LE(uptime_minutes(uptime[1]), (now.tv_sec - before.tv_sec) / 60) << shown.out;

    // The package of a file of the node: by its bare name, by the path every
    // node shows and by the package's own path; a name the node does not
    // have is not looked for on the host, and ".." is refused.
    const std::string owner = e2e::kFibdOld + ".x86_64\n";
    for (const std::string &name : {std::string("fibd"), std::string("/pkg/bin/fibd"),
                                    "/opt/ostrela/ZORV/packages/" + e2e::kFibdOld + "/all/bin/fibd"}) {
        shown = simctl_swctl(r, "show install which " + name);
        EXPECT_EQ(shown.status, 0) << name << ": " << shown.out;
        EXPECT_EQ(shown.out, owner + "\n") << name;
    }
    shown = simctl_swctl(r, "show install which /etc/hostname");
    EXPECT_EQ(shown.out, "error: file /etc/hostname: No such file or directory\n\n");
    shown = simctl_swctl(r, "show install which ../../../../etc/hostname");
    EXPECT_NE(shown.status, 0) << shown.out;

    // A prepare of the active package: its log and the prepare view.
    const std::string rpm = e2e::shared_pkg_dir() + "/base/" + e2e::kFibdOld + ".x86_64.rpm";
    std::optional<simcommon::Json> seeded = r.plane({{"cmd", "seed"}, {"path", rpm}, {"active", true}});
    ASSERT_TRUE(seeded && (*seeded)["ok"].as_bool());
    const std::string active = (*seeded)["name"].as_string();
    e2e::Client c(r);
    ASSERT_TRUE(c.connected());
    c.start("install prepare pkg 0 " + active + " synchronous");
    ASSERT_TRUE(e2e::holds(c.until_release(), "Install operation 1 finished successfully\n"));
    // The console's release comes before the daemon is idle again: the next
    // start waits for that.
    ASSERT_TRUE(e2e::wait_idle(r));
    // A start past the message limit is refused with a text and a failing
    // status; no operation is started (the next one is still operation 2).
    shown = simctl_swctl(r, "install prepare pkg 0 " + std::string(70000, 'w'));
    EXPECT_EQ(shown.status, 39);
    EXPECT_EQ(shown.out, "ERROR! The command is too long\n");
    EXPECT_EQ(r.wait_log({"Refused an operation start from uid "}), "");
    shown = simctl_swctl(r, "show install log 1");
    EXPECT_EQ(shown.status, 0);
    EXPECT_TRUE(e2e::holds_in_order(shown.out, {"Install operation 1 started by", "install prepare", active,
                                                "Install operation 1 finished successfully\n"}));
    shown = simctl_swctl(r, "show install prepare");
    EXPECT_EQ(shown.status, 0);
    EXPECT_TRUE(e2e::holds(shown.out, "No prepare operation in effect")) << shown.out;
    // The package view asks the plane for the package's details.
    shown = simctl_swctl(r, "show install package " + active);
    EXPECT_EQ(shown.status, 0) << shown.out;
    EXPECT_TRUE(e2e::holds(shown.out, "Version     : 1.0\n")) << shown.out;

    // A node that takes its time and reports its progress: the request
    // status shows the percentage and the node table meanwhile. The delay
    // leaves room for several shows on a loaded host.
    const std::string inactive = r.seed_package(e2e::node_package("quilvane-fibd", "1.1"));
    ASSERT_FALSE(inactive.empty());
    ASSERT_EQ(r.fault(e2e::kLc0, "delay msg=2 secs=20 progress=1"), "");
    c.start("install prepare pkg 0 " + inactive);
    EXPECT_TRUE(e2e::eventually([&] {
        shown = simctl_swctl(r, "show install request");
        return shown.out.find("% complete.\n") != std::string::npos;
    })) << shown.out;
    EXPECT_TRUE(std::regex_search(shown.out, std::regex("The install operation 2 is [0-9]+% complete\\.\n")))
        << shown.out;
    EXPECT_TRUE(e2e::holds(shown.out, "Node(s)\t\t\tState")) << shown.out;
    EXPECT_TRUE(e2e::holds(shown.out, "Node " + e2e::kLc0)) << shown.out;
    c.until_release();
    ASSERT_EQ(r.clear_faults(e2e::kLc0), "");

    // The daemon starts adminquery from the node's program folder.
    EXPECT_EQ(access((r.root(e2e::kRp0) + "/pkg/bin/adminquery").c_str(), X_OK), 0);

    // A command of the administration plane: one "name:ip:percent:kb"
    // record per node, '#'-separated.
    Output q = run(r, {"adminquery", "source /opt/ostrela/tolvaran/bin/swtasks.sh ; tol_dir_usage_in_pcent /tmp"});
    EXPECT_EQ(q.status, 0) << q.out;
    EXPECT_TRUE(std::regex_match(q.out, std::regex(R"([^:#]+:[0-9.]+:[0-9]+:[0-9]+(#[^:#]+:[0-9.]+:[0-9]+:[0-9]+)*)")))
        << q.out;
    // A command the plane refuses fails with its message.
    q = run(r, {"adminquery", "reboot"});
    EXPECT_EQ(q.status, 255);
    EXPECT_NE(q.out.find("Command not supported"), std::string::npos) << q.out;

    // The ISSU stage as the primary's daemon reads it from the director.
    ASSERT_EQ(swd::append_control_line(r.sim().launch().control_file(), "issudir " + e2e::kRp0 + " stage 3 4 3 75 1 0"),
              0);
    shown = simctl_swctl(r, "show install issu stage");
    EXPECT_EQ(shown.status, 0) << shown.out;
    EXPECT_TRUE(e2e::holds_in_order(shown.out, {"Current status          : Run", "Percentage complete     : 75%"}))
        << shown.out;
}

} // namespace

namespace
{
// A program of the build run as user and group 65534 with this
// environment: its status and what it wrote on both streams.
Output run_as_nobody(const std::string &program, const std::vector<std::string> &words,
                     const std::vector<std::string> &env)
{
    std::vector<std::string> args = {std::string(SWD_BUILD_DIR) + "/bin/" + program};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<char *> argv, envp;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> e = env;
    for (std::string &v : e)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return {};
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
        if (dup2(null, 0) < 0 || dup2(out[1], 1) < 0 || dup2(out[1], 2) < 0 || setgroups(0, nullptr) != 0 ||
            setgid(65534) != 0 || setuid(65534) != 0)
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(null);
    close(out[1]);
    return e2e::collect_output(out[0], pid);
}

// A user the router does not let in (65534, with the directory modes the
// router ships) is told why: the log it cannot write once, and the cause of
// the failed connection; adminexec names why it has no plane to reach.
TEST(SwctlE2E, RefusedUserIsToldWhy)
{
    Router r(73);
    ASSERT_NO_FATAL_FAILURE(r.up());
    Output o = run_as_nobody("swctl", {"install", "commit"}, r.client_env());
    EXPECT_EQ(o.out, "Unable to create log file.\nERROR: Could not connect to swdeployd: Permission denied\n");
    // The command reached no daemon: the status says so.
    EXPECT_EQ(o.status, 41);
    o = run_as_nobody("adminexec", {"true"}, r.client_env());
    EXPECT_EQ(o.out, "adminexec: the administration plane's address is unknown: Permission denied\n");
    EXPECT_EQ(o.status, 255);
}
} // namespace
