// The simulated administration plane end to end: a tolv_instmgr_sim process
// on a temporary root, the real client, the control socket.
#include "sim_harness.hpp"
#include "swd/format.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

using simtest::SimHarness;
using tolvsim::Json;

namespace
{

std::string read_file(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> names_of(const Json &entries)
{
    std::vector<std::string> out;
    for (const Json &e : entries.as_array())
        out.push_back(e["name"].as_string());
    return out;
}

} // namespace

class Sim : public SimHarness
{
  protected:
    void SetUp() override
    {
        SimHarness::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_sim());
        ASSERT_NO_FATAL_FAILURE(connect());
    }

    std::optional<Json> lock(uint8_t set, const std::string &sdr = "default-sdr")
    {
        wirec_tolv_sdr_check_n_set_op_req q{};
        q.hdr = hdr();
        q.hdr.sdr_name = arena.str(sdr);
        q.set = set;
        q.action = 3;
        for (int k = 1; k <= 8; ++k)
            WIREC_SET(&q, k);
        return call(1, &q);
    }
    // Validates the staged files; the reply.
    Json validate(const std::vector<std::string> &files)
    {
        wirec_tolv_sdr_install_add_validate_req q{};
        q.hdr = hdr();
        q.file_names = arena.strs(files, &q.file_names_cnt);
        WIREC_SET(&q, 1);
        WIREC_SET(&q, 2);
        WIREC_SET(&q, 3);
        return call(47, &q).value_or(Json());
    }
    Json deposit(const Json &v)
    {
        wirec_tolv_sdr_install_add_deposit_req q{};
        q.hdr = hdr();
        q.valid_pkgs = arena.strs(tolvsim::strings_of(v["valid_pkgs"]), &q.valid_pkgs_cnt);
        q.tmp_pkgs = arena.strs(tolvsim::strings_of(v["tmp_pkgs"]), &q.tmp_pkgs_cnt);
        std::vector<uint32_t> repos;
        for (const Json &r : v["tmp_pkg_repos"].as_array())
            repos.push_back(uint32_t(r.as_int()));
        q.tmp_pkg_repos = arena.u32s(repos, &q.tmp_pkg_repos_cnt);
        for (int k = 1; k <= 4; ++k)
            WIREC_SET(&q, k);
        return call(48, &q).value_or(Json());
    }
    Json repo_inv()
    {
        wirec_tolv_sdr_get_repo_inv_req q{};
        q.hdr = hdr();
        WIREC_SET(&q, 1);
        return call(16, &q).value_or(Json());
    }
    Json profile()
    {
        wirec_tolv_sdr_get_sw_profile_req q{};
        q.hdr = hdr();
        WIREC_SET(&q, 1);
        return call(50, &q).value_or(Json());
    }
    Json remove(const std::string &name, uint32_t op_id)
    {
        wirec_tolv_sdr_install_remove_req q{};
        q.hdr = hdr();
        q.op_id = op_id;
        q.names = arena.strs({name}, &q.names_cnt);
        q.vm_types = arena.u32s({3}, &q.vm_types_cnt);
        for (int k = 1; k <= 4; ++k)
            WIREC_SET(&q, k);
        return call(23, &q).value_or(Json());
    }
    Json swp_add(const std::string &name, uint32_t op_id)
    {
        wirec_tolv_sdr_swp_update_req q{};
        q.hdr = hdr();
        q.op_id = op_id;
        q.req_type = 1;
        q.pkgs = arena.alloc<wirec_tolv_pkg_entry>();
        q.pkgs_cnt = 1;
        q.pkgs[0].name = arena.str(name);
        WIREC_SET(&q.pkgs[0], 1);
        q.vm_type = 3;
        for (int k : {1, 2, 3, 6, 9})
            WIREC_SET(&q, k);
        return call(24, &q).value_or(Json());
    }
    Json commit(uint32_t op_id)
    {
        wirec_tolv_sdr_install_commit_req q{};
        q.hdr = hdr();
        q.op_id = op_id;
        q.vm_type = 3;
        for (int k = 1; k <= 4; ++k)
            WIREC_SET(&q, k);
        return call(20, &q).value_or(Json());
    }
    Json pkg_files(uint32_t op_id, const std::string &name)
    {
        wirec_tolv_sdr_get_pkg_files_req q{};
        q.hdr = hdr();
        q.op_id = op_id;
        q.dest = arena.str("/install/instmgr_cache/");
        q.names = arena.strs({name}, &q.names_cnt);
        q.repo_paths = arena.strs({"/install_repo/gl/zorv/"}, &q.repo_paths_cnt);
        for (int k = 1; k <= 5; ++k)
            WIREC_SET(&q, k);
        return call(55, &q).value_or(Json());
    }
    // A command as adminexec sends it: only pid and name in the header.
    Json exec(const std::string &cmd)
    {
        wirec_tolv_sdr_execute_cmd_req q{};
        q.hdr.requester_pid = getpid();
        q.hdr.requester_name = arena.str("inst_reimage");
        WIREC_SET(&q.hdr, 6);
        WIREC_SET(&q.hdr, 7);
        q.cmd = arena.str(cmd);
        q.action = 1;
        for (int k = 1; k <= 3; ++k)
            WIREC_SET(&q, k);
        return call(28, &q).value_or(Json());
    }
    std::string zorv_repo() const { return admin_root() + "/install_repo/gl/zorv/"; }
};

TEST_F(Sim, LockTableSurvivesRestartAndKill)
{
    EXPECT_EQ((*lock(1))["err_no"].as_int(), 0);
    EXPECT_EQ((*lock(1))["err_no"].as_int(), 0) << "the holder again is granted";
    Json other = *lock(1, "other-sdr");
    EXPECT_EQ(other["err_no"].as_int(), 1) << "an SDR the router does not have";
    EXPECT_EQ(other["errmsg"].as_string(), "Unknown SDR other-sdr");
    EXPECT_EQ((*lock(0))["err_no"].as_int(), 0);
    EXPECT_EQ((*lock(0))["err_no"].as_int(), 0) << "unlock when free";

    ctl("admin-op", Json(Json::Object{{"seconds", 5}}));
    Json busy = *lock(1);
    EXPECT_EQ(busy["err_no"].as_int(), 1);
    EXPECT_FALSE(busy.has("errmsg")) << "refused without a message";
    ctl("admin-op", Json(Json::Object{{"seconds", 0}}));

    ctl("uncommitted-su", Json(Json::Object{{"value", "on"}}));
    EXPECT_EQ((*lock(1))["not_committed"].as_int(), 1);

    size_t disc = events("disconnect"), conn = events("connect");
    ctl("restart");
    ASSERT_TRUE(wait_event("disconnect", disc + 1));
    ASSERT_TRUE(wait_event("connect", conn + 1));
    EXPECT_TRUE(ctl("dump")["state"]["lock"]["held"].as_bool());

    kill_sim(SIGKILL);
    ASSERT_TRUE(wait_event("disconnect", disc + 2));
    start_sim();
    ASSERT_TRUE(wait_event("connect", conn + 2));
    Json st = ctl("dump")["state"];
    EXPECT_TRUE(st["lock"]["held"].as_bool());
    EXPECT_EQ(st["lock"]["sdr_name"].as_string(), "default-sdr");
    EXPECT_TRUE(st["uncommitted_su"].as_bool());
}

TEST_F(Sim, AddValidatesDepositsAndCleansAfterAbort)
{
    std::string z = stage_rpm("zpkg", "1.0.0", "zorv"), t = stage_rpm("tpkg", "1.0.0", "tolvaran");
    Json v = validate({z, t});
    ASSERT_EQ(v["result"].as_int(), 0) << v.dump();
    EXPECT_EQ(tolvsim::strings_of(v["valid_pkgs"]),
              (std::vector<std::string>{"/install/tmp_staging/" + z, "/install/tmp_staging/" + t}));
    std::string zn = z.substr(0, z.size() - 4), tn = t.substr(0, t.size() - 4);
    EXPECT_EQ(tolvsim::strings_of(v["tmp_pkgs"]), (std::vector<std::string>{zn, tn}));
    EXPECT_EQ(v["tmp_pkg_repos"], Json(Json::Array{3, 2}));

    EXPECT_EQ(deposit(v)["result"].as_int(), 0);
    EXPECT_EQ(read_file(zorv_repo() + zn), read_file(rp_root() + "/tmp/" + z));
    EXPECT_TRUE(std::filesystem::exists(admin_root() + "/install_repo/gl/tolvaran/" + tn));
    Json inv = repo_inv()["repos"];
    ASSERT_EQ(inv.as_array().size(), 3u);
    EXPECT_EQ(inv.as_array()[0]["path"].as_string(), "/install_repo/gl/host/");
    EXPECT_FALSE(inv.as_array()[0].has("pkgs")) << "the empty host group is listed";
    EXPECT_EQ(inv.as_array()[2]["vm_type"].as_int(), 3);
    EXPECT_EQ(names_of(inv.as_array()[2]["pkgs"]), std::vector<std::string>{zn});

    Json again = validate({z, t});
    EXPECT_EQ(again["result"].as_int(), 0);
    EXPECT_EQ(tolvsim::strings_of(again["skipped"]), (std::vector<std::string>{zn, tn}));
    EXPECT_EQ(again["skipped_repos"], Json(Json::Array{3, 2}));
    EXPECT_FALSE(again.has("valid_pkgs"));

    // A second add by the optimised road, then aborted: what it deposited goes.
    std::string z2 = stage_rpm("zother", "2.0.0", "zorv");
    ASSERT_EQ(validate({z2})["result"].as_int(), 0);
    Json dep =
        ctl("deposit-staged", Json(Json::Object{{"dir", rp_root() + "/install/tmp_staging/"}, {"sdr", "default-sdr"}}));
    ASSERT_TRUE(dep["ok"].as_bool()) << dep.dump();
    std::string z2n = z2.substr(0, z2.size() - 4);
    ASSERT_TRUE(std::filesystem::exists(zorv_repo() + z2n));
    wirec_tolv_sdr_install_add_clean_req c{};
    c.hdr = hdr();
    c.op_id = 7;
    c.success = 0;
    c.tmp_pkgs = arena.strs({z2n}, &c.tmp_pkgs_cnt);
    c.tmp_pkg_repos = arena.u32s({3}, &c.tmp_pkg_repos_cnt);
    for (int k = 1; k <= 5; ++k)
        WIREC_SET(&c, k);
    send(56, &c);
    ASSERT_TRUE(ctl("wait-request", Json(Json::Object{{"kind", 56}, {"timeout_ms", 5000}}))["ok"].as_bool());
    EXPECT_FALSE(std::filesystem::exists(zorv_repo() + z2n));
    EXPECT_EQ(names_of(repo_inv()["repos"].as_array()[2]["pkgs"]), std::vector<std::string>{zn});
}

TEST_F(Sim, ConfinesNamesAndDestinations)
{
    // A staged link that leaves the RP's root, a name with a path, a cache
    // destination elsewhere: all refused, nothing copied.
    std::string outside = root.path("/outside.rpm");
    std::ofstream(outside) << "x";
    std::filesystem::create_symlink(outside, rp_root() + "/install/tmp_staging/evil.rpm");
    struct Case {
        std::vector<std::string> files;
    } cases[] = {{{"evil.rpm"}}, {{"../etc/passwd"}}, {{"missing.rpm"}}};
    for (const auto &c : cases)
        EXPECT_EQ(validate(c.files)["result"].as_int(), 1) << c.files[0];

    wirec_tolv_sdr_get_pkg_files_req q{};
    q.hdr = hdr();
    q.op_id = 4;
    q.dest = arena.str("/etc/");
    q.names = arena.strs({"x"}, &q.names_cnt);
    q.repo_paths = arena.strs({"/install_repo/gl/zorv/"}, &q.repo_paths_cnt);
    for (int k = 1; k <= 5; ++k)
        WIREC_SET(&q, k);
    EXPECT_EQ((*call(55, &q))["result"].as_int(), 1);
    EXPECT_EQ(pkg_files(4, "../../state.json")["result"].as_int(), 1);
}

TEST_F(Sim, PrepareSupport)
{
    std::string z = stage_rpm("zpkg", "1.0.0", "zorv");
    ASSERT_EQ(deposit(validate({z}))["result"].as_int(), 0);
    std::string zn = z.substr(0, z.size() - 4);

    wirec_tolv_sdr_download_sp_req sp{};
    sp.hdr = hdr();
    sp.pkg_names = arena.strs({zn}, &sp.pkg_names_cnt);
    for (int k = 1; k <= 3; ++k)
        WIREC_SET(&sp, k);
    Json spr = *call(53, &sp);
    EXPECT_EQ(spr["err_no"].as_int(), 0);
    EXPECT_FALSE(spr.has("found_sps"));

    wirec_tolv_instmgr_disk_space_precheck_req dq{};
    dq.hdr = hdr();
    dq.op_id = 5;
    dq.pkg_names = arena.strs({zn}, &dq.pkg_names_cnt);
    for (int k = 1; k <= 3; ++k)
        WIREC_SET(&dq, k);
    Json d = *call(52, &dq);
    EXPECT_EQ(d["err_no"].as_int(), 0);
    EXPECT_EQ(d["disk_space"].as_string().rfind("total_kb=", 0), 0u) << d.dump();
    EXPECT_NE(d["disk_space"].as_string().find("\n" + zn + " "), std::string::npos);

    Json p = profile();
    EXPECT_EQ(p["active"]["sdr"]["sdr_key"].as_string(), "default-sdr");
    EXPECT_EQ(p["active"]["sdr"]["swp"]["image"]["name"].as_string(), "zorv-image-7.0.1");
    EXPECT_EQ(p["committed"]["sdr"]["swp"]["image"]["name"].as_string(), "zorv-image-7.0.1");
    EXPECT_EQ(p["act_eq_commit"].as_int(), 1);

    Json f = pkg_files(5, zn);
    EXPECT_EQ(f["op_id"].as_int(), 5);
    EXPECT_EQ(f["result"].as_int(), 0);
    EXPECT_EQ(read_file(rp_root() + "/install/instmgr_cache/" + zn), read_file(rp_root() + "/tmp/" + z));
    EXPECT_EQ(pkg_files(5, "nothere")["errmsg"].as_string(), "Package nothere not found in /install_repo/gl/zorv/");
}

TEST_F(Sim, SortProfileCommitAndRemove)
{
    std::string base = stage_rpm("fib", "1.0.0", "zorv"), smu = stage_rpm("fib", "1.0.1", "zorv"),
                other = stage_rpm("spare", "1.0.0", "zorv");
    ASSERT_EQ(deposit(validate({smu, base, other}))["result"].as_int(), 0);
    std::string bn = base.substr(0, base.size() - 4), sn = smu.substr(0, smu.size() - 4),
                on = other.substr(0, other.size() - 4);
    for (uint8_t act : {1, 0}) {
        wirec_tolv_sdr_install_seq_sort_pkgs_req q{};
        q.hdr = hdr();
        q.activate = act;
        q.rpms = arena.strs({sn, bn}, &q.rpms_cnt);
        for (int k = 1; k <= 3; ++k)
            WIREC_SET(&q, k);
        std::vector<std::string> want = act ? std::vector<std::string>{bn, sn} : std::vector<std::string>{sn, bn};
        EXPECT_EQ(names_of((*call(12, &q))["pkgs"]), want) << "activate " << int(act);
    }

    Json up = swp_add(bn, 9);
    EXPECT_EQ(up["err_no"].as_int(), 0);
    EXPECT_EQ(names_of(up["sdr_profile"]["sdr"]["swp"]["packages"]), std::vector<std::string>{bn});
    EXPECT_EQ(up["act_eq_commit"].as_int(), 0);
    EXPECT_EQ(commit(9)["result"].as_int(), 0);
    Json p = profile();
    EXPECT_EQ(p["act_eq_commit"].as_int(), 1);
    EXPECT_EQ(p["committed"]["sdr"]["swp"]["packages"], p["active"]["sdr"]["swp"]["packages"]);

    Json active = remove(bn, 10);
    EXPECT_EQ(active["err_no"].as_int(), 0);
    EXPECT_EQ(tolvsim::strings_of(active["skipped"]), std::vector<std::string>{bn});
    EXPECT_TRUE(std::filesystem::exists(zorv_repo() + bn));
    EXPECT_EQ(remove(on, 10)["err_no"].as_int(), 0);
    EXPECT_FALSE(std::filesystem::exists(zorv_repo() + on));
    EXPECT_EQ(names_of(repo_inv()["repos"].as_array()[2]["pkgs"]), (std::vector<std::string>{sn, bn}));
    EXPECT_EQ(remove("never-there", 11)["err_no"].as_int(), 1);
}

TEST_F(Sim, FaultsAnswerAsConfigured)
{
    struct Case {
        uint32_t kind;
        Json fault;
        const char *member;
        Json want;
    } cases[] = {
        {1, Json(Json::Object{{"action", "errno"}, {"errno", 1}, {"errmsg", "held by the plane"}}), "errmsg",
         Json("held by the plane")},
        {1, Json(Json::Object{{"action", "set"}, {"set", Json(Json::Object{{"not_committed", 1}})}}), "not_committed",
         Json(1)},
        {1, Json(Json::Object{{"action", "transport_error"}, {"code", 7}}), "transport_error", Json(7)},
        {16, Json(Json::Object{{"action", "malformed"}}), "transport_error", Json(int64_t(TOLV_INSTMGR_ERR_DECODE))},
        {50, Json(Json::Object{{"action", "omit"}, {"omit", Json::Array{"committed_profile"}}}), "committed", Json()},
        {50, Json(Json::Object{{"action", "set"}, {"set", Json(Json::Object{{"act_eq_commit", 0}})}}), "act_eq_commit",
         Json(0)},
        {52, Json(Json::Object{{"action", "omit"}, {"omit", Json::Array{"disk_text"}}}), "disk_space", Json()},
        {52, Json(Json::Object{{"action", "errno"}, {"errno", int64_t(0x40101278ca10082full)}}), "err_no",
         Json(int64_t(0x40101278ca10082full))},
        {20, Json(Json::Object{{"action", "errno"}, {"errno", 3}, {"errmsg", "commit failed"}}), "result", Json(3)},
        {55, Json(Json::Object{{"action", "set"}, {"set", Json(Json::Object{{"op_id", 99}, {"result", 2}})}}), "op_id",
         Json(99)},
    };
    for (const auto &c : cases) {
        Json f = c.fault;
        f["kind"] = c.kind;
        ASSERT_TRUE(ctl("fault", f)["ok"].as_bool());
        std::optional<Json> r;
        switch (c.kind) {
        case 1:
            r = lock(1);
            break;
        case 16:
            r = repo_inv();
            break;
        case 50:
            r = profile();
            break;
        case 52: {
            wirec_tolv_instmgr_disk_space_precheck_req dq{};
            dq.hdr = hdr();
            WIREC_SET(&dq, 1);
            r = call(52, &dq);
            break;
        }
        case 20:
            r = commit(30);
            break;
        case 55:
            r = pkg_files(31, "x");
            break;
        }
        ASSERT_TRUE(r.has_value()) << c.kind;
        EXPECT_EQ((*r)[c.member], c.want) << "kind " << c.kind << " " << c.fault.dump() << " -> " << r->dump();
    }
    // Each fault was used once: the kinds answer normally again.
    EXPECT_EQ((*lock(0))["err_no"].as_int(), 0);
    EXPECT_TRUE(profile().has("committed"));
}

TEST_F(Sim, DropDisconnectAndReplayAfterReconnect)
{
    ctl("fault", Json(Json::Object{{"kind", 16}, {"action", "drop"}}));
    wirec_tolv_sdr_get_repo_inv_req q{};
    q.hdr = hdr();
    WIREC_SET(&q, 1);
    uintptr_t dropped = send(16, &q);
    // Replies follow arrival order: once a later request is answered, the
    // dropped one never will be.
    wirec_tolv_sdr_get_staging_location_req s{};
    s.hdr = hdr();
    WIREC_SET(&s, 1);
    ASSERT_TRUE(call(3, &s).has_value());
    EXPECT_EQ(ctl("journal", Json(Json::Object{{"kind", 16}}))["entries"].as_array().at(0)["fault"].as_string(),
              "drop");

    std::string file = stage_rpm("gone", "1.0.0", "zorv");
    ASSERT_EQ(deposit(validate({file}))["result"].as_int(), 0);
    std::string name = file.substr(0, file.size() - 4);
    Json first = remove(name, 21);
    EXPECT_EQ(first["err_no"].as_int(), 0);
    ASSERT_FALSE(std::filesystem::exists(zorv_repo() + name));

    size_t disc = events("disconnect"), conn = events("connect");
    ctl("fault", Json(Json::Object{{"kind", 23}, {"action", "disconnect"}}));
    wirec_tolv_sdr_install_remove_req rq{};
    rq.hdr = hdr();
    rq.op_id = 22;
    WIREC_SET(&rq, 1);
    WIREC_SET(&rq, 2);
    uintptr_t lost = send(23, &rq);
    ASSERT_TRUE(wait_event("disconnect", disc + 1));
    ASSERT_TRUE(wait_event("connect", conn + 1));
    // The same remove again after the reconnection: the same answer, no
    // second effect (the file was deleted once and is not in the index).
    Json again = remove(name, 21);
    EXPECT_EQ(again, first);
    EXPECT_TRUE(ctl("journal", Json(Json::Object{{"kind", 23}}))["entries"].as_array().back()["replayed"].as_bool());
    {
        std::lock_guard g(mu);
        for (const auto &e : log)
            EXPECT_TRUE(e.ctx != dropped && e.ctx != lost) << "no answer to a dropped or lost request";
    }
}

TEST_F(Sim, MainRoadReplay)
{
    std::string file = stage_rpm("feature", "1.0.0", "zorv");
    std::string name = file.substr(0, file.size() - 4);
    // add (optimised road)
    ASSERT_EQ((*lock(1))["err_no"].as_int(), 0);
    EXPECT_EQ(
        exec("source /opt/ostrela/tolvaran/bin/swtasks.sh ; tol_dir_usage_in_pcent /misc/disk1")["err_no"].as_int(), 0);
    wirec_tolv_sdr_get_staging_location_req s{};
    s.hdr = hdr();
    WIREC_SET(&s, 1);
    EXPECT_EQ((*call(3, &s))["staging_path"].as_string(), "/install/tmp_staging/");
    ASSERT_EQ(validate({file})["result"].as_int(), 0);
    ASSERT_TRUE(ctl("deposit-staged",
                    Json(Json::Object{{"dir", rp_root() + "/install/tmp_staging"}, {"sdr", "default-sdr"}}))["ok"]
                    .as_bool());
    wirec_tolv_sdr_install_add_clean_req c{};
    c.hdr = hdr();
    c.op_id = 1;
    c.success = 1;
    for (int k = 1; k <= 3; ++k)
        WIREC_SET(&c, k);
    send(56, &c);
    ASSERT_EQ((*lock(0))["err_no"].as_int(), 0);
    // prepare
    ASSERT_EQ((*lock(1))["err_no"].as_int(), 0);
    ASSERT_EQ(profile()["err_no"].as_int(), 0);
    wirec_tolv_sdr_get_ver_pkg_info_req vq{};
    vq.hdr = hdr();
    WIREC_SET(&vq, 1);
    ASSERT_TRUE(call(8, &vq).has_value());
    ASSERT_TRUE(repo_inv().has("repos"));
    ASSERT_EQ(pkg_files(2, name)["result"].as_int(), 0);
    ASSERT_EQ((*lock(0))["err_no"].as_int(), 0);
    // activate
    ASSERT_EQ((*lock(1))["err_no"].as_int(), 0);
    ASSERT_EQ(swp_add(name, 3)["err_no"].as_int(), 0);
    ASSERT_TRUE(call(8, &vq).has_value());
    ASSERT_EQ((*lock(0))["err_no"].as_int(), 0);
    // commit
    ASSERT_EQ((*lock(1))["err_no"].as_int(), 0);
    ASSERT_EQ(commit(4)["result"].as_int(), 0);
    ASSERT_EQ(profile()["act_eq_commit"].as_int(), 1);
    ASSERT_EQ((*lock(0))["err_no"].as_int(), 0);

    Json st = ctl("dump")["state"];
    EXPECT_FALSE(st["lock"]["held"].as_bool());
    EXPECT_EQ(names_of(st["sdrs"]["default-sdr"]["active"]["packages"]), std::vector<std::string>{name});
    EXPECT_EQ(names_of(st["sdrs"]["default-sdr"]["committed"]["packages"]), std::vector<std::string>{name});
    EXPECT_TRUE(std::filesystem::exists(zorv_repo() + name));
    EXPECT_TRUE(std::filesystem::exists(rp_root() + "/install/instmgr_cache/" + name));
    std::vector<int64_t> kinds;
    Json journal = ctl("journal");
    for (const Json &e : journal["entries"].as_array())
        kinds.push_back(e["kind"].as_int());
    EXPECT_EQ(kinds, (std::vector<int64_t>{1, 28, 3, 47, 56, 1, 1, 50, 8, 16, 55, 1, 1, 24, 8, 1, 1, 20, 50, 1}));
}

TEST_F(Sim, CommandsOfTheFixedGrammarOnly)
{
    Json usage = exec("source /opt/ostrela/tolvaran/bin/swtasks.sh ; tol_dir_usage_in_pcent /tmp");
    ASSERT_EQ(usage["err_no"].as_int(), 0);
    std::string rec = usage["output"].as_string();
    unsigned pct = 0;
    unsigned long long kb = 0;
    char name[64], ip[32];
    EXPECT_EQ(sscanf(rec.c_str(), "%63[^:]:%31[^:]:%u:%llu", name, ip, &pct, &kb), 4) << rec;
    EXPECT_STREQ(ip, "127.1.255.1");

    EXPECT_EQ(exec("stat /no/such/file")["err_no"].as_int(), 1);

    const std::string show = "source /opt/ostrela/tolvaran/bin/swtasks.sh ;/opt/ostrela/tolvaran/bin/adminshow "
                             "'show install request'";
    EXPECT_EQ(exec(show)["output"].as_string(), "No install operation in progress");
    ASSERT_EQ((*lock(1))["err_no"].as_int(), 0);
    EXPECT_NE(exec(show)["output"].as_string(), "No install operation in progress");

    std::string base = stage_rpm("ospf", "1.0.0", "zorv"), smu = stage_rpm("ospfx", "1.0.1", "zorv", {"ospf"});
    ASSERT_EQ(deposit(validate({base, smu}))["result"].as_int(), 0);
    std::string find = "source /opt/ostrela/tolvaran/bin/swtasks.sh; find_obsolete " + smu.substr(0, smu.size() - 4) +
                       " " + base.substr(0, base.size() - 4);
    EXPECT_EQ(exec(find)["output"].as_string(), "Obsoletes the other pkg");

    std::filesystem::create_directories(admin_root() + "/tmp");
    EXPECT_EQ(exec("touch /tmp/warm_activate.txt 2>&1")["err_no"].as_int(), 0);
    EXPECT_TRUE(std::filesystem::exists(admin_root() + "/tmp/warm_activate.txt"));

    for (const char *bad : {"rm -rf /", "touch /tmp/../../escape", "source /etc/profile ; id", "stat /x; rm -rf /"}) {
        Json r = exec(bad);
        EXPECT_EQ(r["err_no"].as_int(), 1) << bad;
        EXPECT_EQ(r["errmsg"].as_string(),
                  std::string("Command not supported by the simulated administration plane: ") + bad);
    }
    EXPECT_FALSE(std::filesystem::exists(root.path("/escape")));
}
