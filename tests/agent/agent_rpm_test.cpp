// The agent's software change on a real node root: packages built and
// installed with rpm, the load path and the install view switched by the
// load-path library. In the old package format an activation adds the new
// element in front of the old one (which stays installed and active).
#include "activeview.h"
#include "agent.hpp"
#include "instcomm_rpm_cache.h"
#include "node_ops.hpp"
#include "rpm_db.h"
#include "rpm_fixture.h"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <unistd.h>

namespace
{

const std::string kPkgRoot = "/opt/ostrela/ZORV/packages";

std::string request(uint32_t id, uint32_t op, std::vector<const char *> names)
{
    wirec_instmsg_mgr_msg m{};
    m.msg_id = id;
    m.op_id = op;
    WIREC_SET(&m, 1);
    WIREC_SET(&m, 2);
    if (!names.empty()) {
        m.pkg_names = const_cast<char **>(names.data());
        m.pkg_count = static_cast<uint32_t>(names.size());
        WIREC_SET(&m, 3);
    }
    m.swc_begin.activate = 1;
    m.swc_begin.restart_type = 1;
    WIREC_SET(&m.swc_begin, 1);
    WIREC_SET(&m.swc_begin, 2);
    WIREC_SET(&m, 4);
    uint64_t n = wirec_instmsg_mgr_msg_encode_ext(&m, nullptr, 0, nullptr, nullptr, 0);
    std::string out(n, '\0');
    wirec_instmsg_mgr_msg_encode_ext(&m, out.data(), n, nullptr, nullptr, 0);
    return out;
}

class AgentRpmTest : public swdtest::RootedTest
{
  protected:
    swdtest::ScopedEnv path_{"PATH", std::string(SWD_BUILD_DIR) + "/platform-bin:" + getenv("PATH")};
    ~AgentRpmTest() override { instcomm_rpm_cleanup_rpm_mdata_list(); }

    std::string build(const std::string &version, const std::string &content, const std::string &name = "fibd",
                      std::vector<std::string> obsoletes = {})
    {
        swdfixture::RpmRecipe s;
        s.name = name;
        s.version = version;
        s.release = "r1";
        s.group = "Zorv";
        s.tags = {{"VMTYPE", "zorv"}, {"RESTARTTYPE", "dependent"}};
        s.files = {{kPkgRoot + "/" + name + "-" + version + "-r1/bin/" + name, content}};
        s.obsoletes = std::move(obsoletes);
        return swdfixture::build_rpm(s, root.path("/pkgs"));
    }

    // The node runs the package: installed, its load path and view laid.
    void boot_with(std::string rpm)
    {
        swdtest::install_rpms({rpm});
        ASSERT_EQ(instcomm_ldpath_write_local_ldpath("", nullptr, 3, nullptr), 0u);
        std::vector<char *> files = {rpm.data()};
        ASSERT_EQ(instcomm_ldpath_add_ldpath_from_rpm_list(files.data(), 1, nullptr, 3, 1, 0), 0u);
    }

    void prepare(const std::string &rpm)
    {
        std::filesystem::create_directories(root.path("/install/swagent/prepared"));
        std::filesystem::copy_file(rpm, root.path("/install/swagent/prepared/") +
                                            std::filesystem::path(rpm).filename().string());
    }

    // An agent on the node root (its first boot unless a load path is laid);
    // with `node_boot` the start is its node's boot.
    void start_agent(bool node_boot = false)
    {
        swagent::AgentHooks h;
        h.node_boot = node_boot;
        h.send = [this](const std::string &b, uint32_t) { sent.push_back(b); };
        h.crash = [] { FAIL() << "no crash expected"; };
        agent.emplace(swagent::NodeIdentity{0x201, 0x7f090202, "LC", "0/0/VM1", false}, swagent::BaseImage{}, ops, h);
        ASSERT_EQ(agent->start(), 0);
    }

    // The one reply to a request of the op (the agent answers a request it
    // has answered before with the same reply).
    swagent::Reply ask(uint32_t id, std::vector<const char *> names, uint32_t op = 7)
    {
        sent.clear();
        std::string b = request(id, op, std::move(names));
        agent->handle(b.data(), b.size());
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? swagent::Reply{} : *swagent::decode_reply(sent[0]);
    }

    static std::string rpm_q(const std::vector<std::string> &names)
    {
        std::vector<std::string> argv = {"rpm", "-q", "--"};
        argv.insert(argv.end(), names.begin(), names.end());
        std::string out;
        swdfixture::run_argv(argv, &out);
        return out;
    }

    std::string link_at(const std::string &abs)
    {
        char target[4096];
        ssize_t n = readlink(root.path(abs).c_str(), target, sizeof target - 1);
        return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("(none)");
    }

    swagent::RootNodeOps ops{0};
    std::vector<std::string> sent;
    std::optional<swagent::Agent> agent;
};

TEST_F(AgentRpmTest, ActivationSwitchesLoadPathAndViewAndKeepsWhatStaysActive)
{
    std::string old_rpm = build("1.0", "old");
    std::string new_rpm = build("1.1", "new");
    ASSERT_NO_FATAL_FAILURE(boot_with(old_rpm));
    ASSERT_EQ(link_at("/pkg/bin/fibd"), kPkgRoot + "/fibd-1.0-r1/bin/fibd");
    prepare(new_rpm);
    ASSERT_NO_FATAL_FAILURE(start_agent());

    swagent::Reply b = ask(3, {"fibd-1.1-r1"});
    ASSERT_EQ(b.result, 0u) << b.error_text.value_or("");
    EXPECT_EQ(ops.active_ldpath(), "fibd-1.0");
    swagent::Reply g = ask(12, {"fibd-1.1-r1"});
    ASSERT_EQ(g.result, 0u) << g.error_text.value_or("");
    ASSERT_TRUE(g.swc_go);
    EXPECT_EQ(g.swc_go->proc_names.size(), g.swc_go->impact_codes.size());
    EXPECT_EQ(ops.active_ldpath(), "fibd-1.1:fibd-1.0");
    EXPECT_EQ(link_at("/pkg/bin/fibd"), kPkgRoot + "/fibd-1.1-r1/bin/fibd");
    EXPECT_EQ(ask(4, {}).result, 0u);
    EXPECT_EQ(rpm_q({"fibd"}), "fibd-1.0-r1.x86_64\nfibd-1.1-r1.x86_64\n");
}

// rpm leaves out of one install call, without an error, a package that
// another package of the call obsoletes. The activation then fails naming it
// and what the agent keeps matches the database: the other package is
// erased again, no change is recorded and the load path stays. Booting a
// set of the two fails the same way.
TEST_F(AgentRpmTest, PackageThatRpmLeavesOutFailsTheInstall)
{
    ASSERT_NO_FATAL_FAILURE(boot_with(build("1.0", "old")));
    prepare(build("1.0", "new", "newd", {"oldd"}));
    prepare(build("1.0", "old", "oldd"));
    ASSERT_NO_FATAL_FAILURE(start_agent());

    swagent::Reply r = ask(3, {"newd-1.0-r1", "oldd-1.0-r1"});
    EXPECT_EQ(r.result, swagent::kRcFailed);
    EXPECT_EQ(r.error_text.value_or(""), "E:Package oldd-1.0-r1.x86_64 was not installed;");
    EXPECT_TRUE(agent->state().changes.empty());
    EXPECT_EQ(rpm_q({"newd", "oldd"}), "package newd is not installed\npackage oldd is not installed\n");
    EXPECT_EQ(ops.active_ldpath(), "fibd-1.0");

    // The activation left both files in the repository.
    EXPECT_EQ(ops.apply_set("newd-1.0:oldd-1.0:fibd-1.0", "fibd-1.0"), swagent::kRcFailed);
    EXPECT_EQ(rpm_q({"newd", "oldd"}), "package newd is not installed\npackage oldd is not installed\n");
    EXPECT_EQ(ops.active_ldpath(), "fibd-1.0");
}

// A package the node already runs, given again with others, stays installed
// when the change fails or is rolled back: only what the change added leaves
// the database again, also when an agent before this one installed it.
TEST_F(AgentRpmTest, FailedOrRolledBackChangeKeepsThePackagesTheNodeHadBefore)
{
    std::string active = build("1.0", "old");
    ASSERT_NO_FATAL_FAILURE(boot_with(active));
    prepare(active);
    const std::string newer = build("1.1", "new");
    prepare(newer);
    prepare(build("1.0", "new", "newd", {"oldd"}));
    prepare(build("1.0", "old", "oldd"));
    swdtest::write_file(root.path("/install/swagent/prepared/junk-1.0-r1.x86_64.rpm"), "not a package");
    ASSERT_NO_FATAL_FAILURE(start_agent());
    const std::string kept = "fibd-1.0-r1.x86_64\n";

    // rpm refuses the install (op 5); rpm leaves oldd out of it (op 6).
    struct Case {
        uint32_t op;
        std::vector<const char *> names;
        std::string text;
    };
    for (const Case &c : {Case{5, {"fibd-1.0-r1", "junk-1.0-r1"}, "E:error: "},
                          Case{6, {"fibd-1.0-r1", "newd-1.0-r1", "oldd-1.0-r1"}, "E:Package oldd-1.0-r1.x86_64"}}) {
        SCOPED_TRACE(c.op);
        swagent::Reply r = ask(3, c.names, c.op);
        EXPECT_EQ(r.result, swagent::kRcFailed);
        EXPECT_EQ(r.error_text.value_or("").rfind(c.text, 0), 0u) << r.error_text.value_or("");
        EXPECT_EQ(rpm_q({"fibd", "newd"}), kept + "package newd is not installed\n");
        EXPECT_EQ(ops.active_ldpath(), "fibd-1.0");
    }

    // Rolled back; and begun again by a new agent after the one before was
    // killed once its `rpm -i` had run, leaving fibd-1.1 in the database.
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "agent killed after its install" : "rolled back");
        const uint32_t op = killed ? 8 : 7;
        if (killed) {
            swdtest::install_rpms({newer});
            agent.reset();
            ASSERT_NO_FATAL_FAILURE(start_agent());
        }
        ASSERT_EQ(ask(3, {"fibd-1.0-r1", "fibd-1.1-r1"}, op).result, 0u);
        ASSERT_EQ(ask(12, {"fibd-1.0-r1", "fibd-1.1-r1"}, op).result, 0u);
        ASSERT_EQ(ops.active_ldpath(), "fibd-1.1:fibd-1.0");
        EXPECT_EQ(ask(13, {}, op).result, 0u);
        EXPECT_EQ(rpm_q({"fibd"}), kept);
        EXPECT_EQ(ops.active_ldpath(), "fibd-1.0");
        EXPECT_EQ(link_at("/pkg/bin/fibd"), kPkgRoot + "/fibd-1.0-r1/bin/fibd");
    }
}

// The rpm database laid to a load path: a package of the set it lacks is
// installed from the repository or the file given (none: the laying fails,
// naming it), a node package beyond the set and the kept load path erased.
TEST_F(AgentRpmTest, RpmDatabaseLaidToTheLoadPath)
{
    const std::string fibd = build("1.0", "old");
    ASSERT_NO_FATAL_FAILURE(boot_with(fibd));
    swdtest::install_rpms({build("1.0", "x", "ripd"), build("1.0", "x", "isisd")});
    std::string out;
    ASSERT_EQ(swdfixture::run_argv({"rpm", "-e", "--justdb", "--nodeps", "fibd"}, &out), 0) << out;

    swagent::NodeOps::DbDiff d = ops.rpmdb_diff("fibd-1.0", "isisd-1.0");
    EXPECT_EQ(d.lacks, std::vector<std::string>{"fibd-1.0"});
    EXPECT_EQ(d.beyond, std::vector<std::string>{"ripd-1.0-r1"});

    std::string why;
    EXPECT_EQ(ops.lay_rpmdb("fibd-1.0", "isisd-1.0", {}, &why), swagent::kRcFailed);
    EXPECT_EQ(why, "no package file of fibd-1.0");
    ASSERT_EQ(ops.lay_rpmdb("fibd-1.0", "isisd-1.0", {{"fibd-1.0", fibd}}, &why), 0u) << why;
    EXPECT_EQ(rpm_q({"fibd", "ripd", "isisd"}),
              "fibd-1.0-r1.x86_64\npackage ripd is not installed\nisisd-1.0-r1.x86_64\n");
    EXPECT_TRUE(ops.rpmdb_diff("fibd-1.0", "isisd-1.0").empty());
    EXPECT_TRUE(
        std::filesystem::exists(root.path("/install/swagent/repo/") + std::filesystem::path(fibd).filename().string()));
}

// A file of an active package deleted or changed in the node's root is found
// by the package's verify, and a reload of the node lays the package's
// files again from the repository.
TEST_F(AgentRpmTest, FilesFoundWrongAreLaidAgainByAReloadOfTheNode)
{
    const std::string fibd = build("1.0", "old");
    ASSERT_NO_FATAL_FAILURE(boot_with(fibd));
    std::filesystem::create_directories(root.path("/install/swagent/repo"));
    std::filesystem::copy_file(fibd,
                               root.path("/install/swagent/repo/") + std::filesystem::path(fibd).filename().string());
    const std::string file = kPkgRoot + "/fibd-1.0-r1/bin/fibd";
    EXPECT_TRUE(ops.wrong_files("fibd-1.0").empty());
    struct Case {
        const char *name;
        std::function<void()> harm;
        std::string flags; // the start of rpm's line; its owner flags differ by the user that runs the test
    };
    const Case cases[] = {
        {"deleted", [&] { std::filesystem::remove(root.path(file)); }, "missing"},
        {"changed", [&] { swdtest::write_file(root.path(file), "tampered"); }, "S.5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.harm();
        std::map<std::string, std::vector<std::string>> wrong = ops.wrong_files("fibd-1.0");
        ASSERT_EQ(wrong.size(), 1u);
        ASSERT_EQ(wrong["fibd-1.0"].size(), 1u);
        const std::string &line = wrong["fibd-1.0"][0];
        EXPECT_EQ(line.rfind(c.flags, 0), 0u) << line;
        EXPECT_TRUE(line.ends_with(" " + file)) << line;

        agent.reset();
        ASSERT_NO_FATAL_FAILURE(start_agent());
        EXPECT_FALSE(ops.wrong_files("fibd-1.0").empty()) << "a start of the agent alone repairs nothing";
        agent->request_reload("simctl");
        agent.reset();
        ASSERT_NO_FATAL_FAILURE(start_agent(true));
        EXPECT_EQ(swdtest::read_file(root.path(file)), "old");
        EXPECT_TRUE(ops.wrong_files("fibd-1.0").empty());
        EXPECT_EQ(rpm_q({"fibd"}), "fibd-1.0-r1.x86_64\n");
    }
}

// A file already in the node's repository is installed only when it holds
// the package: one of the package's file name that holds another package,
// or none, is dropped and the plane's copy taken; a file of a longer version
// that begins alike is another package's and is left alone.
TEST_F(AgentRpmTest, RepositoryFileIsCheckedBeforeItIsInstalled)
{
    const std::string fibd = build("1.0", "old");
    ASSERT_NO_FATAL_FAILURE(boot_with(fibd));
    const std::string ripd = build("1.0", "x", "ripd"), longer = build("1.0.1", "longer");
    const std::string repo = root.path("/install/swagent/repo/");
    const std::string named = repo + std::filesystem::path(fibd).filename().string();
    const std::string longer_named = repo + std::filesystem::path(longer).filename().string();
    const std::string file = kPkgRoot + "/fibd-1.0-r1/bin/fibd";
    struct Case {
        const char *what;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"another package under its name",
         [&] { std::filesystem::copy_file(ripd, named, std::filesystem::copy_options::overwrite_existing); }},
        {"no package under its name", [&] { swdtest::write_file(named, "not a package"); }},
        {"a longer version's file only", [&] { std::filesystem::copy_file(longer, longer_named); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(repo);
        std::filesystem::create_directories(repo);
        c.plant();
        std::filesystem::remove(root.path(file));
        std::string why;
        ASSERT_EQ(ops.relay_packages({"fibd-1.0"}, {{"fibd-1.0", fibd}}, &why), 0u) << why;
        EXPECT_EQ(swdtest::read_file(root.path(file)), "old");
        EXPECT_EQ(rpm_q({"fibd", "ripd"}), "fibd-1.0-r1.x86_64\npackage ripd is not installed\n");
        EXPECT_TRUE(swdtest::read_file(named) == swdtest::read_file(fibd)) << "the plane's copy in the repository";
        EXPECT_TRUE(ops.wrong_files("fibd-1.0").empty());
    }
    EXPECT_TRUE(std::filesystem::exists(longer_named));
}

// An install rpm refuses is answered with rpm's own error line, whatever the
// host's rpm prints before it.
TEST_F(AgentRpmTest, RefusedInstallAnswersWithRpmsError)
{
    swdtest::make_dirs(root.path("/install/swagent/prepared"));
    swdtest::write_file(root.path("/install/swagent/prepared/junk-1.0-r1.x86_64.rpm"), "not a package");
    ASSERT_NO_FATAL_FAILURE(start_agent());
    swagent::Reply r = ask(3, {"junk-1.0-r1"});
    EXPECT_EQ(r.result, swagent::kRcFailed);
    EXPECT_EQ(r.error_text.value_or("").rfind("E:error: ", 0), 0u) << r.error_text.value_or("");
}

} // namespace
