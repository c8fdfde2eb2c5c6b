// Activations that change more than one package at once, on one router of
// four nodes that runs fibd from first boot: each set is added from RP0's
// disk, prepared and activated through the command client, and must end with
// every node's active set and the plane's active profile holding exactly the
// new set, which the commit then accepts (a package with a %ghost log file
// among them). A package without the platform's
// tags is refused by the prepare before it reaches a node.
#include "e2e_router.hpp"
#include "rpm_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace
{

using e2e::Client;
using e2e::holds;
using e2e::Router;

using e2e::kNodes;
using Set = std::set<std::string>;

// The optional packages of a node's active load path (the image's RPMs
// left out).
Set node_active(const Router &r, const std::string &node)
{
    std::string answer = r.sim().agent(node, "status").value_or("");
    const size_t at = answer.find("\nactive ");
    Set out;
    if (at == std::string::npos)
        return out;
    std::istringstream in(answer.substr(at + 8, answer.find('\n', at + 1) - at - 8));
    for (std::string e; std::getline(in, e, ':');)
        if (!e.empty() && e.rfind("zorv-base-", 0) != 0)
            out.insert(e);
    return out;
}

// The RPMs of the plane's active profile of the default SDR.
Set plane_active(const Router &r)
{
    Set out;
    std::optional<simcommon::Json> dump = r.plane({{"cmd", "dump"}});
    if (!dump || !(*dump)["ok"].as_bool())
        return out;
    for (const simcommon::Json &e : (*dump)["state"]["sdrs"]["default-sdr"]["active"]["packages"].as_array())
        for (const simcommon::Json &n : e["rpms"].as_array())
            out.insert(n.as_string());
    return out;
}

// Runs one operation to its end; its console text.
std::string run(Client &c, const std::string &words)
{
    c.start(words + " synchronous");
    return c.until_release();
}

std::string joined(const Set &s)
{
    std::string out;
    for (const std::string &e : s)
        out += e + " ";
    return out;
}

struct Pkg {
    std::string name, version;
    // Files the package owns as %ghost (rpm lists them without a digest).
    std::vector<std::string> ghosts = {};
};

struct SetCase {
    const char *what;
    // Packages added and prepared.
    std::vector<Pkg> pkgs;
    // The active set the activation must leave.
    Set active;
};

TEST(ActivateSetE2E, UpgradesAndAdditionsTogetherEndActiveInEveryProfile)
{
    Router r(91, 5, e2e::with_fibd);
    ASSERT_NO_FATAL_FAILURE(r.up());
    swdtest::write_file(r.root(e2e::kRp0) + "/etc/build-info.txt", "ZORV version = 7.0.1\n");
    Client c(r);
    ASSERT_TRUE(c.connected());

    const SetCase cases[] = {
        {"an upgrade and a new package",
         {{"quilvane-fibd", "1.1"}, {"quilvane-bgpd", "1.0"}},
         {"quilvane-fibd-1.1-r701", "quilvane-bgpd-1.0-r701"}},
        {"two upgrades",
         {{"quilvane-fibd", "1.2"}, {"quilvane-bgpd", "1.1"}},
         {"quilvane-fibd-1.2-r701", "quilvane-bgpd-1.1-r701"}},
        {"two new packages, one with a %ghost log file",
         {{"quilvane-ripd", "1.0"}, {"quilvane-logd", "1.0", {"log/logd.log"}}},
         {"quilvane-fibd-1.2-r701", "quilvane-bgpd-1.1-r701", "quilvane-ripd-1.0-r701", "quilvane-logd-1.0-r701"}},
    };
    for (const SetCase &k : cases) {
        SCOPED_TRACE(k.what);
        std::string files, names;
        for (const Pkg &p : k.pkgs) {
            const std::string rpm = e2e::node_package(p.name, p.version, "dependent", {}, p.ghosts);
            ASSERT_FALSE(rpm.empty());
            files += " " + r.onto_disk(rpm);
            names += " " + p.name + "-" + p.version + "-r701";
        }
        ASSERT_TRUE(holds(run(c, "install add source /misc/disk1" + files), "finished successfully\n"));
        ASSERT_TRUE(holds(run(c, "install prepare pkg 0" + names), "finished successfully\n"));
        const std::string text = run(c, "install activate noprompt");
        EXPECT_TRUE(holds(text, "finished successfully\n")) << r.op_log(r.last_op_id());
        for (const std::string &n : kNodes)
            EXPECT_TRUE(e2e::eventually([&] { return node_active(r, n) == k.active; }))
                << n << ": " << joined(node_active(r, n));
        EXPECT_EQ(plane_active(r), k.active);
        EXPECT_TRUE(holds(run(c, "install commit"), "finished successfully\n")) << r.op_log(r.last_op_id());
    }

    // A package built without the platform's tags: the prepare refuses it,
    // naming the missing tag, before any node receives it, and the router
    // stays as it was.
    swdfixture::RpmRecipe plain;
    plain.name = "quilvane-hello";
    plain.version = "1.0";
    plain.release = "r701";
    plain.group = "YOSS-ZORV";
    plain.files = {{"/opt/ostrela/ZORV/packages/quilvane-hello-1.0-r701/all/etc/hello.txt", "hello\n"}};
    const std::string disk = r.root(e2e::kRp0) + "/misc/disk1";
    const fs::path rpm = swdfixture::build_rpm(plain, disk);
    ASSERT_TRUE(holds(run(c, "install add source /misc/disk1 " + rpm.filename().string()), "finished successfully\n"));
    const std::string text = run(c, "install prepare pkg 0x20000000 quilvane-hello-1.0-r701");
    EXPECT_TRUE(holds(text, "ERROR: package '" + rpm.stem().string() +
                                "' has no VMTYPE tag: the VM it is built for is unknown\n"))
        << text;
    EXPECT_TRUE(holds(text, "Install operation " + std::to_string(r.last_op_id()) + " aborted\n")) << text;
    for (const std::string &n : kNodes) {
        EXPECT_FALSE(fs::exists(r.root(n) + "/install/swagent/prepared/quilvane-hello-1.0-r701.x86_64")) << n;
        EXPECT_EQ(node_active(r, n), cases[2].active) << n;
    }
    EXPECT_EQ(plane_active(r), cases[2].active);
}

} // namespace
