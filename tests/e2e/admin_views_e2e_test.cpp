// The daemon's data managers on a whole router, read from the system
// database on the primary RP by processes with the RP's environment
// (adminquery, and a reader of one get, list or data list): the
// administration plane's views and actions that the daemon forwards to the
// plane's simulator, the operation log in its structured form, and the
// active packages past the show gate. What each server passes on of a
// result shows in the codes the readers get.
#include "e2e_router.hpp"

#include "operschema_records.h"
#include "parcel.h"
#include "regtree.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace
{

using e2e::Output;
using e2e::Router;

constexpr const char *k_sdr_oper = "/oper/swdeployd/gl/", *k_plane_oper = "/oper/tolv-instmgr/gl/",
                     *k_sdr_action = "/action/swdeployd/gl/", *k_plane_action = "/action/instmgr-action/gl/";

// One read as the reader printed it.
struct Read {
    uint32_t code = 0xffffffffu;
    std::string bytes;              // a get's record
    int32_t count = 0;              // a list's count word
    std::vector<std::string> names; // a list's entries
};

Read probe(const Router &r, const char *op, const char *root, const std::string &path)
{
    Output o = e2e::run_program({"regtree_probe", op, root, path}, r.client_env());
    Read rd;
    std::istringstream in(o.out);
    std::string word, hex;
    if (!(in >> word >> hex) || word != "result")
        return rd;
    rd.code = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
    if (std::string(op) == "get") {
        std::string bytes;
        in >> bytes;
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            rd.bytes.push_back(static_cast<char>(std::stoul(bytes.substr(i, 2), nullptr, 16)));
        return rd;
    }
    in >> rd.count;
    for (std::string n; in >> n;)
        rd.names.push_back(n);
    return rd;
}

// A record decoded from a read; freed with it.
template <typename Rec> struct Decoded {
    Rec rec{};
    const parcel_descriptor *desc;
    bool ok = false;
    Decoded(const Read &rd, const parcel_descriptor &d) : desc(&d)
    {
        EXPECT_EQ(parcel_register_all_instmgr_edm_oper_parcels(), 0u);
        ok = rd.code == 0 && parcel_decode(rd.bytes.data(), static_cast<uint32_t>(rd.bytes.size()), &rec, desc) == 0;
    }
    ~Decoded() { parcel_free_indirections(&rec, desc); }
    Decoded(const Decoded &) = delete;
    Decoded &operator=(const Decoded &) = delete;
};

std::string text(const char *s)
{
    return s != nullptr ? s : "";
}

// The text of an answer of the log record.
std::string log_text(const Read &rd)
{
    Decoded<install_log> d(rd, install_log_parcel);
    EXPECT_TRUE(d.ok) << std::hex << rd.code;
    return text(d.rec.Log);
}

TEST(AdminViewsE2E, PlaneViewsActionsAndStructuredLogsThroughTheDaemon)
{
    Router r(76, 5, e2e::with_fibd);
    ASSERT_NO_FATAL_FAILURE(r.up());

    // The plane's package views through adminquery.
    for (const char *word : {"active", "committed"}) {
        Output q = e2e::run_program({"adminquery", word}, r.client_env());
        EXPECT_EQ(q.status, 0) << word;
        EXPECT_TRUE(e2e::holds_in_order(
            q.out, {" Node ", std::string("    ") + (word[0] == 'a' ? "Active" : "Committed") + " Packages: "}))
            << word << ":\n"
            << q.out;
    }
    Output q = e2e::run_program({"adminquery", "inactive"}, r.client_env());
    EXPECT_EQ(q.status, 0);
    EXPECT_TRUE(e2e::holds(q.out, "No inactive package(s) in software repository")) << q.out;

    // A prepare by operation ids in the plane (of an id it never ran): the
    // plane starts its operation and names it.
    Read started = probe(r, "get", k_plane_action, "prepare/ids/7");
    {
        Decoded<instmgr_tolv_operation_id> d(started, instmgr_tolv_operation_id_parcel);
        ASSERT_TRUE(d.ok) << std::hex << started.code;
        EXPECT_EQ(text(d.rec.OperationID), "1");
        EXPECT_EQ(d.rec.Log, nullptr);
    }
    // Its log, by id, as the last one and among all of them.
    std::string plane_log;
    ASSERT_TRUE(e2e::eventually([&] {
        Read rd = probe(r, "get", k_plane_oper, "log/1");
        if (rd.code != 0)
            return false;
        plane_log = log_text(rd);
        return !plane_log.empty();
    }));
    EXPECT_TRUE(e2e::holds(plane_log, "install prepare id 7")) << plane_log;
    for (const char *path : {"logfrom/1", "logall/all"}) {
        Read rd = probe(r, "get", k_plane_oper, path);
        Decoded<instmgr_tolv_show_inst_log_td> d(rd, instmgr_tolv_show_inst_log_td_parcel);
        ASSERT_TRUE(d.ok) << path << std::hex << " " << rd.code;
        ASSERT_EQ(d.rec.InstallLogs.count, 1u) << path;
        EXPECT_EQ(d.rec.InstallLogs.items[0].OperationID, 1) << path;
        EXPECT_TRUE(e2e::holds(text(d.rec.InstallLogs.items[0].Logs), "install prepare id 7")) << path;
    }
    // The plane's text views.
    struct TextCase {
        const char *path, *holds;
    };
    const TextCase texts[] = {
        {"prepare/0", "No prepared packages in the administration plane"},
        {"version/0", "Version : "},
        {"request/0", "nstall operation in progress"},
        {"repository/0", ""},
        {"which/%2Fopt%2Fnone", "No package in the software repository contains /opt/none"},
    };
    for (const TextCase &c : texts) {
        Read rd = probe(r, "get", k_plane_oper, c.path);
        EXPECT_EQ(rd.code, 0u) << c.path;
        std::string t = log_text(rd);
        EXPECT_TRUE(e2e::holds(t, c.holds)) << c.path << ":\n" << t;
    }
    {
        Read rd = probe(r, "get", k_plane_oper, "committed/0");
        Decoded<instmgr_tolv_show_inst_commit_td> d(rd, instmgr_tolv_show_inst_commit_td_parcel);
        ASSERT_TRUE(d.ok) << std::hex << rd.code;
        EXPECT_GE(d.rec.CommittedPackageInfo.count, 1u);
    }
    {
        Read rd = probe(r, "get", k_plane_oper, "package/none-1.0/detail");
        Decoded<instmgr_tolv_show_inst_package_td> d(rd, instmgr_tolv_show_inst_package_td_parcel);
        ASSERT_TRUE(d.ok) << std::hex << rd.code;
        EXPECT_NE(text(d.rec.ErrorMessage), "");
    }

    // Lists on the servers that serve gets only.
    for (const char *root : {k_plane_oper, k_sdr_action, k_plane_action}) {
        Read rd = probe(r, "list", root, "log");
        EXPECT_EQ(rd.code, REGTREE_FAILURE) << root << std::hex << " " << rd.code;
    }
    {
        Read rd = probe(r, "datalist", k_plane_oper, "log/1");
        EXPECT_EQ(rd.code, REGTREE_FAILURE) << std::hex << rd.code;
    }

    // The SDR's operations; the running image's release as the package
    // check's compatibility rule reads it.
    swdtest::write_file(r.root(e2e::kRp0) + "/etc/build-info.txt", "ZORV version = 7.0.1\n");
    e2e::Client c(r);
    ASSERT_TRUE(c.connected());
    // Operation 1: a prepare of the active package, which has nothing to do.
    const std::string active = r.seed_package(e2e::node_package("quilvane-fibd", "1.0"));
    ASSERT_FALSE(active.empty());
    c.start("install prepare pkg 0 " + active + " synchronous");
    ASSERT_TRUE(e2e::holds(c.until_release(), "Install operation 1 finished successfully\n"));
    ASSERT_TRUE(e2e::eventually([&] { return r.op_log(1).find("Ending operation 1\n") != std::string::npos; }));
    // The views answer once the daemon is idle again, after the log's end.
    ASSERT_TRUE(e2e::wait_idle(r));

    // Its log in the structured form, by id and as the last one.
    for (const char *path : {"yanglog/1", "logall/yang"}) {
        Read rd = probe(r, "get", k_sdr_oper, path);
        Decoded<instmgr_show_inst_log_td> d(rd, instmgr_show_inst_log_td_parcel);
        ASSERT_TRUE(d.ok) << path << std::hex << " " << rd.code;
        ASSERT_NE(d.rec.OpId, nullptr) << path;
        EXPECT_EQ(*d.rec.OpId, 1) << path;
        EXPECT_EQ(text(d.rec.Action), "prepare") << path;
        ASSERT_NE(d.rec.Status, nullptr) << path;
        EXPECT_EQ(*d.rec.Status, 1) << path << " (success)";
        EXPECT_TRUE(e2e::holds(text(d.rec.RawData), "Install operation 1 finished successfully")) << path;
        ASSERT_NE(d.rec.InputPackages, nullptr) << path;
        ASSERT_EQ(d.rec.InputPackages->Packages.count, 1u) << path;
        const instmgr_pkg_ &in = d.rec.InputPackages->Packages.items[0];
        EXPECT_EQ(text(in.Name) + " " + text(in.Version) + " " + text(in.Release), "quilvane-fibd 1.0 r701") << path;
        EXPECT_EQ(text(d.rec.Error), "") << path;
        // The log says the operation had no impact: its skipped packages
        // are looked for (it names none).
        EXPECT_EQ(d.rec.SkippedPackages, nullptr) << path;
    }
    EXPECT_TRUE(e2e::holds(r.daemon_log(), "Skipped pkgs: \n"));
    {
        // An operation that never ran: only the error.
        Read rd = probe(r, "get", k_sdr_oper, "yanglog/5");
        Decoded<instmgr_show_inst_log_td> d(rd, instmgr_show_inst_log_td_parcel);
        ASSERT_TRUE(d.ok) << std::hex << rd.code;
        EXPECT_EQ(text(d.rec.Error), "Install log not found for operation id 5\n");
        EXPECT_EQ(d.rec.OpId, nullptr);
        EXPECT_EQ(d.rec.RawData, nullptr);
    }
    // The texts of every log and of the last n.
    for (const char *path : {"logall/reverse-detail", "logfrom/1/detail", "logfrom/1/brief"}) {
        Read rd = probe(r, "get", k_sdr_oper, path);
        EXPECT_TRUE(e2e::holds(log_text(rd), "Install operation 1 finished successfully")) << path;
    }
    EXPECT_TRUE(e2e::holds(log_text(probe(r, "get", k_sdr_oper, "logfrom/2/brief")),
                           " 1 Install operations are performed till now."));

    // Operation 2, a prepare that a line card holds up until its fault is
    // cleared: meanwhile the plane's package views are gated without asking
    // the plane; no data, which the plane's oper server passes on as a
    // failure and the SDR's as no data, and adminquery prints nothing.
    const std::string inactive = r.seed_package(e2e::node_package("quilvane-fibd", "1.1"));
    ASSERT_FALSE(inactive.empty());
    ASSERT_EQ(r.fault(e2e::kLc0, "delay msg=2 secs=600"), "");
    c.start("install prepare pkg 0 " + inactive + " synchronous");
    ASSERT_TRUE(e2e::eventually(
        [&] { return r.op_log(2).find("Action 1: install prepare action started") != std::string::npos; }));
    const size_t asked = e2e::plane_kinds(r, {36, 37, 38}).size();
    EXPECT_EQ(probe(r, "get", k_plane_oper, "active/0").code, REGTREE_FAILURE);
    EXPECT_EQ(probe(r, "get", k_plane_oper, "committed/0").code, REGTREE_FAILURE);
    EXPECT_EQ(probe(r, "get", k_sdr_oper, "packages/admin-active/0").code, REGTREE_NO_DATA);
    Output gated = e2e::run_program({"adminquery", "active"}, r.client_env());
    EXPECT_EQ(gated.status, 255) << "adminquery fails on a read that fails";
    EXPECT_EQ(gated.out, "");
    EXPECT_EQ(e2e::plane_kinds(r, {36, 37, 38}).size(), asked) << "the plane is not asked";
    ASSERT_EQ(r.clear_faults(e2e::kLc0), "");
    const std::string released = c.until_release();
    EXPECT_TRUE(e2e::holds(released, "Install operation 2 finished successfully\n")) << released;
    ASSERT_TRUE(e2e::wait_idle(r));

    // The active packages once no operation is in progress: the plane, which
    // activated a second package meanwhile, restarts and gives the daemon its
    // new profile on the next connection.
    std::optional<simcommon::Json> seeded =
        r.plane({{"cmd", "seed"}, {"path", e2e::node_package("quilvane-bgpd", "2.0")}, {"active", true}});
    ASSERT_TRUE(seeded && (*seeded)["ok"].as_bool());
    const std::string second = (*seeded)["name"].as_string();
    std::optional<simcommon::Json> restarted = r.plane({{"cmd", "restart"}});
    ASSERT_TRUE(restarted && (*restarted)["ok"].as_bool());
    // The image first, then the packages, each split into name, version and
    // release by the package-name grammar.
    std::vector<std::string> names;
    EXPECT_TRUE(e2e::eventually([&] {
        Read rd = probe(r, "get", k_sdr_oper, "packages/active/x");
        Decoded<inst_packages_parcel> d(rd, inst_packages_parcel_parcel);
        names.clear();
        for (uint32_t i = 0; d.ok && i < d.rec.Packages.count; ++i) {
            const instmgr_pkg_ &p = d.rec.Packages.items[i];
            names.push_back(text(p.Name) + " " + text(p.Version) + " " + text(p.Release));
        }
        return names.size() == 3;
    })) << ::testing::PrintToString(names);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.end()),
              (std::vector<std::string>{"quilvane-fibd 1.0 r701", "quilvane-bgpd 2.0 r701"}));
    {
        Read rd = probe(r, "get", k_sdr_oper, "act_summary/0");
        Decoded<instmgr_tolv_show_inst_act_td> d(rd, instmgr_tolv_show_inst_act_td_parcel);
        ASSERT_TRUE(d.ok) << std::hex << rd.code;
        ASSERT_EQ(d.rec.ActivePackageInfo.count, 1u);
        const instmgr_tolv_show_inst_act_row &row = d.rec.ActivePackageInfo.items[0];
        EXPECT_EQ(text(row.ErrorMessage), "");
        EXPECT_EQ(row.NumberOfActivePackages, 3);
        EXPECT_TRUE(e2e::holds_in_order(
            text(row.ActivePackages),
            {" version=7.0.1 [Boot image]\n", "        " + e2e::kFibdOld + "\n", "        " + second + "\n"}))
            << text(row.ActivePackages);
    }
}

} // namespace
