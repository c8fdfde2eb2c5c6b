// A system upgrade and a cross-VM change through the daemon on a whole
// router: a mini ISO of the repository is prepared as a new partition by the
// administration plane, its activation ends in the system reload that the
// launcher performs on every node, further prepares are refused until the
// upgrade is committed, and a package of the plane is prepared and activated
// across VMs into the plane's active profile.
#include "e2e_router.hpp"
#include "input_fixture.h"
#include "rpm_fixture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace
{

using e2e::Client;
using e2e::holds;
using e2e::holds_in_order;
using e2e::Router;

// Waits until operation `op` has ended on the primary (its log's last line)
// and the daemon is idle again, so that the next start is not refused; its
// log.
std::string wait_op_end(const Router &r, int op)
{
    const std::string end = "Ending operation " + std::to_string(op) + "\n";
    e2e::eventually([&] { return r.op_log(op).find(end) != std::string::npos; });
    EXPECT_TRUE(e2e::wait_idle(r)) << "operation " << op;
    return r.op_log(op);
}

// The plane's requests of `kind` in its journal.
std::vector<simcommon::Json> requests(const Router &r, int kind)
{
    std::optional<simcommon::Json> j = r.plane({{"cmd", "journal"}, {"kind", kind}});
    return j ? (*j)["entries"].as_array() : std::vector<simcommon::Json>{};
}

// A package of the administration plane (vm type "tolvaran").
std::string plane_smu(const Router &r)
{
    swdfixture::RpmRecipe p;
    p.name = "quilvane-admin-fix";
    p.version = "7.0.1";
    p.release = "r701";
    p.files = {{"/opt/tolvaran/admin-fix.txt", "fix\n"}};
    p.tags = {{"VMTYPE", "tolvaran"}, {"RESTARTTYPE", "dependent"}, {"PACKAGETYPE", "PKG"}};
    const std::string dir = r.conf_path() + ".pkgs";
    swdtest::make_dirs(dir);
    return swdfixture::build_rpm(p, dir);
}

const std::string kMini = "quilvane-mini-x-7.1.0.iso";

TEST(SystemUpgradeE2E, NewVmReloadUpgradeWantsACommitAndAPlaneSmuGoesAcrossVms)
{
    Router r(90, 5, e2e::with_fibd);
    ASSERT_NO_FATAL_FAILURE(r.up());
    swdtest::write_file(r.root(e2e::kRp0) + "/etc/build-info.txt", "ZORV version = 7.0.1\n");

    // A mini ISO: an image of its information file only.
    const std::string src = r.conf_path() + ".iso";
    swdfixture::write_tree(
        src, {{"iso_info.txt", "Name: quilvane-mini-x Version: 7.1.0 Type: 1\nPackage: zorv-base-7.0.1-r1\n"}});
    ASSERT_EQ(r.seed_package(swdfixture::build_iso(src, src + "/../" + kMini)), kMini);

    // The new partition keeps the node package every node runs.
    const std::string fibd = r.seed_package(e2e::node_package("quilvane-fibd", "1.0"));
    ASSERT_FALSE(fibd.empty());

    Client c(r);
    ASSERT_TRUE(c.connected());
    c.start("install prepare pkg 0 " + kMini + " " + fibd);
    std::string log = wait_op_end(r, 1);
    ASSERT_TRUE(holds_in_order(
        log, {"Start preparing new VM for reload upgrade\n", "Install operation 1 finished successfully\n"}))
        << log;
    std::vector<simcommon::Json> lv = requests(r, 26);
    ASSERT_EQ(lv.size(), 1u);
    // The new partition is asked for on every node of the router.
    std::set<int64_t> slots;
    for (const simcommon::Json &n : lv[0]["fields"]["nodes"].as_array())
        slots.insert(n["slot"].as_int());
    EXPECT_EQ(slots.size(), 4u) << lv[0].dump();

    const size_t mark = r.log_mark();
    c.start("install activate noprompt");
    ASSERT_TRUE(e2e::eventually([&] { return requests(r, 25).size() == 1; })) << r.daemon_log();
    std::optional<simcommon::Json> reloads;
    ASSERT_TRUE(e2e::eventually([&] {
        reloads = r.plane({{"cmd", "reloads"}});
        return reloads && (*reloads)["reloads"].as_array().size() == 1;
    })) << r.daemon_log();
    EXPECT_EQ((*reloads)["reloads"].as_array()[0]["op_id"].as_int(), 2);
    // Every node boots the upgraded image.
    EXPECT_EQ((*reloads)["reloads"].as_array()[0]["boot"]["image"].as_string(), kMini);
    ASSERT_EQ(r.sim().wait("all", "agent-starts>=2", e2e::kWaitNs), "");
    // The daemon of the reloaded primary goes active again.
    ASSERT_EQ(r.wait_log({"----swdeployd has been spawned", "Inst_mgr go active.", "Instmgr server started"}, mark),
              "");

    // Until the upgrade is committed, a prepare is refused.
    const std::string smu = r.seed_package(plane_smu(r));
    ASSERT_FALSE(smu.empty());
    Client after(r);
    ASSERT_TRUE(after.connected());
    after.start("install prepare pkg 0 " + smu);
    EXPECT_TRUE(
        holds(after.until_release(),
              "ERROR! there was an SU/ISSU done. please perform install commit before proceeding with any other "
              "prepare/activate/deactivate operation\n"));
    const int commit = r.last_op_id() + 1;
    size_t at = r.log_mark();
    after.start("install commit");
    log = wait_op_end(r, commit);
    ASSERT_TRUE(holds(log, "Install operation " + std::to_string(commit) + " finished successfully\n"))
        << r.daemon_log().substr(at);

    // A package of the plane: prepared across VMs, then activated into the
    // plane's active profile.
    const int prep = r.last_op_id() + 1;
    at = r.log_mark();
    after.start("install prepare pkg 0 " + smu);
    log = wait_op_end(r, prep);
    ASSERT_TRUE(holds_in_order(log, {"Start preparing software across VM",
                                     "Install operation " + std::to_string(prep) + " finished successfully\n"}))
        << r.daemon_log().substr(at);
    after.start("install activate noprompt");
    log = wait_op_end(r, prep + 1);
    EXPECT_TRUE(holds(log, "Install operation " + std::to_string(prep + 1) + " finished successfully\n"))
        << r.daemon_log().substr(at);
    std::optional<simcommon::Json> dump = r.plane({{"cmd", "dump"}});
    ASSERT_TRUE(dump && (*dump)["ok"].as_bool());
    std::set<std::string> rpms;
    for (const simcommon::Json &e : (*dump)["state"]["plane_active"]["packages"].as_array())
        for (const simcommon::Json &n : e["rpms"].as_array())
            rpms.insert(n.as_string());
    EXPECT_TRUE(rpms.count("quilvane-admin-fix-7.0.1-r701")) << dump->dump();
}

} // namespace
