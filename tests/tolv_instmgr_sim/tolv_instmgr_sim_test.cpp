// The simulated administration plane end to end: a tolv_instmgr_sim process
// on a temporary root, the real client, the control socket.
#include "rpm_fixture.h"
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

// Reads the whole file through its stream buffer in binary mode, so RPM contents, zero bytes
// included, can be compared exactly. A path that cannot be opened yields an empty string rather
// than an error, so a comparison proves a copy only when one side is known to exist.
std::string read_file(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Keeps the order of the reply's list, so a test that compares the result with a vector also
// checks the order in which the simulator lists its packages.
std::vector<std::string> names_of(const Json &entries)
{
    std::vector<std::string> out;
    for (const Json &e : entries.as_array())
        out.push_back(e["name"].as_string());
    return out;
}

} // namespace

// Fixture with one running simulator and one connected client for a test. Each request helper
// fills a zeroed wire struct, puts its texts and lists in `arena`, marks the members it sends with
// WIREC_SET, and gives back the reply as JSON. A member left unmarked counts as not sent even when
// its field holds a value, so a new field needs both lines. Most helpers turn a missing reply into
// a null document; `lock` hands out the optional itself, and its callers dereference it.
class Sim : public SimHarness
{
  protected:
    // A fatal assertion inside a helper only returns from that helper, so the macro is needed to
    // stop here when the simulator does not start. The simulator must be up before `connect`, and
    // the test body is not run when either step fails.
    void SetUp() override
    {
        SimHarness::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_sim());
        ASSERT_NO_FATAL_FAILURE(connect());
    }

    // `op_id` != 0: the request names its operation (an unlock does).
    std::optional<Json> lock(uint8_t set, const std::string &sdr = "default-sdr", uint32_t op_id = 0)
    {
        // Members 1 to 8 are all marked, including the ones left at zero. The header's SDR name is
        // replaced after `hdr()` filled it, so a test can ask for an SDR the router does not have.
        wirec_tolv_sdr_check_n_set_op_req q{};
        q.hdr = hdr();
        q.hdr.sdr_name = arena.str(sdr);
        q.set = set;
        q.action = 3;
        for (int k = 1; k <= 8; ++k)
            WIREC_SET(&q, k);
        // Member 9 is marked only when an operation is named, so a plain lock or unlock carries no
        // operation id at all, which is different from carrying the id 0.
        if (op_id != 0) {
            q.op_id = op_id;
            WIREC_SET(&q, 9);
        }
        return call(TOLV_KIND_sdr_check_n_set_op, &q);
    }
    // Validates the files staged on RP `slot` for add `op_id` (0: a request
    // that names no add, as an older daemon sends it); the reply.
    Json validate(const std::vector<std::string> &files, uint32_t op_id = 0, uint32_t slot = 0)
    {
        // The header speaks for RP0 unless `slot` says otherwise; the tests with two route
        // processors use it to validate in the name of RP1's daemon.
        wirec_tolv_sdr_install_add_validate_req q{};
        q.hdr = hdr();
        q.hdr.slot = slot;
        q.file_names = arena.strs(files, &q.file_names_cnt);
        WIREC_SET(&q, 1);
        WIREC_SET(&q, 2);
        // The add's operation id travels in the member called `reserved`. It is marked as present
        // for 0 too, so here a request that names no add is told by the value and not by a missing
        // member.
        q.reserved = op_id;
        WIREC_SET(&q, 3);
        return call(TOLV_KIND_sdr_install_add_validate, &q).value_or(Json());
    }
    // Echoes the lists of a validate reply as the daemon does: the staged paths, the repository
    // names and the repository numbers. The last two belong together by index: for a Zorv and a
    // plane package they are {zn, tn} and {3, 2}. Passing the reply of `validate` straight in is
    // the usual way to bring a package into the repository.
    Json deposit(const Json &v)
    {
        wirec_tolv_sdr_install_add_deposit_req q{};
        q.hdr = hdr();
        q.valid_pkgs = arena.strs(tolvsim::strings_of(v["valid_pkgs"]), &q.valid_pkgs_cnt);
        q.tmp_pkgs = arena.strs(tolvsim::strings_of(v["tmp_pkgs"]), &q.tmp_pkgs_cnt);
        std::vector<uint32_t> repos;
        // The JSON numbers are 64 bits wide while the wire list holds 32-bit values, so they are
        // narrowed one by one into a vector that `arena` then copies into the request.
        for (const Json &r : v["tmp_pkg_repos"].as_array())
            repos.push_back(uint32_t(r.as_int()));
        q.tmp_pkg_repos = arena.u32s(repos, &q.tmp_pkg_repos_cnt);
        for (int k = 1; k <= 4; ++k)
            WIREC_SET(&q, k);
        return call(TOLV_KIND_sdr_install_add_deposit, &q).value_or(Json());
    }
    // The clean of an aborted add (operation `op_id`, one package in the
    // zorv repository) as the daemon on RP `slot` sends it; returns once the
    // simulator took it.
    void clean_after_abort(uint32_t op_id, const std::string &pkg, uint32_t slot = 0)
    {
        // `tmp_pkgs` and `tmp_pkg_repos` are parallel lists, so the one package gets exactly one
        // repository number, 3 for zorv. `success` 0 is what makes this the clean of an aborted
        // add; with 1 the same request ends the add and its packages stay.
        wirec_tolv_sdr_install_add_clean_req c{};
        c.hdr = hdr();
        c.hdr.slot = slot;
        c.op_id = op_id;
        c.success = 0;
        c.tmp_pkgs = arena.strs({pkg}, &c.tmp_pkgs_cnt);
        c.tmp_pkg_repos = arena.u32s({3}, &c.tmp_pkg_repos_cnt);
        for (int k = 1; k <= 5; ++k)
            WIREC_SET(&c, k);
        // No reply is waited for here; the control socket tells when the simulator took the
        // request. An ASSERT in a helper works only in a function returning void and only leaves
        // that function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
        send(TOLV_KIND_sdr_install_add_clean, &c);
        ASSERT_TRUE(ctl("wait-request",
                        Json(Json::Object{{"kind", TOLV_KIND_sdr_install_add_clean}, {"timeout_ms", 5000}}))["ok"]
                        .as_bool());
    }
    // The system reload to the committed software; returns once the client
    // is connected again (the plane drops its connections as it reboots).
    void system_reload()
    {
        // Both counts are taken before the command. The events run on from the start of the test,
        // so the waits below ask for one more than before; a count read after the command could
        // already include the event and the wait would then look for one that does not come.
        size_t disc = events("disconnect"), conn = events("connect");
        ASSERT_TRUE(ctl("system-reload", Json(Json::Object{{"committed", true}}))["ok"].as_bool());
        ASSERT_TRUE(wait_event("disconnect", disc + 1));
        ASSERT_TRUE(wait_event("connect", conn + 1));
    }
    // The reply's `repos` lists the groups in a fixed order, host, tolvaran, zorv, so the tests
    // read the Zorv packages at index 2. A group that holds nothing has no `pkgs` member, which a
    // test checks with `has` instead of an empty list.
    Json repo_inv()
    {
        wirec_tolv_sdr_get_repo_inv_req q{};
        q.hdr = hdr();
        WIREC_SET(&q, 1);
        return call(TOLV_KIND_sdr_get_repo_inv, &q).value_or(Json());
    }
    // The reply holds the profiles `active` and `committed`, the plane's own under `tolv_profile`,
    // and `act_eq_commit`, which is 1 while the SDR's active and committed software agree and 0
    // after an uncommitted change.
    Json profile()
    {
        wirec_tolv_sdr_get_sw_profile_req q{};
        q.hdr = hdr();
        WIREC_SET(&q, 1);
        return call(TOLV_KIND_sdr_get_sw_profile, &q).value_or(Json());
    }
    // `sender` may alter the header after `hdr()` filled it and before the request goes out. That
    // lets a test repeat an operation as another daemon would, with the operation id and the
    // package unchanged.
    Json remove(const std::string &name, uint32_t op_id, void (*sender)(wirec_tolv_sdr_hdr &) = nullptr)
    {
        wirec_tolv_sdr_install_remove_req q{};
        q.hdr = hdr();
        if (sender != nullptr)
            sender(q.hdr);
        q.op_id = op_id;
        q.names = arena.strs({name}, &q.names_cnt);
        // The VM types run parallel to the names; 3 is the Zorv repository, so this helper only
        // removes Zorv packages.
        q.vm_types = arena.u32s({3}, &q.vm_types_cnt);
        for (int k = 1; k <= 4; ++k)
            WIREC_SET(&q, k);
        return call(TOLV_KIND_sdr_install_remove, &q).value_or(Json());
    }
    // Adds one Zorv package to the SDR's active profile: `req_type` 1 adds, 2 takes off. The
    // committed profile is untouched until `commit`, so right after this call `act_eq_commit`
    // reads 0.
    Json swp_add(const std::string &name, uint32_t op_id)
    {
        wirec_tolv_sdr_swp_update_req q{};
        q.hdr = hdr();
        q.op_id = op_id;
        q.req_type = 1;
        // A package entry is a wire struct with presence marks of its own. Marking `pkgs` in the
        // request is not enough; the entry's name needs its mark as well.
        q.pkgs = arena.alloc<wirec_tolv_pkg_entry>();
        q.pkgs_cnt = 1;
        q.pkgs[0].name = arena.str(name);
        WIREC_SET(&q.pkgs[0], 1);
        q.vm_type = 3;
        // The five numbers belong to the five members filled above: header, operation id, request
        // type, packages and VM type. The service pack list would be member 12 and is left out
        // here.
        for (int k : {1, 2, 3, 6, 9})
            WIREC_SET(&q, k);
        return call(TOLV_KIND_sdr_swp_update, &q).value_or(Json());
    }
    // Makes the active profile the committed one for VM type 3. The outcome is in the reply's
    // `result`, not in `err_no` as for the profile update and the remove.
    Json commit(uint32_t op_id)
    {
        wirec_tolv_sdr_install_commit_req q{};
        q.hdr = hdr();
        q.op_id = op_id;
        q.vm_type = 3;
        for (int k = 1; k <= 4; ++k)
            WIREC_SET(&q, k);
        return call(TOLV_KIND_sdr_install_commit, &q).value_or(Json());
    }
    // Asks the plane to copy a package into the RP's cache. Name and repository path are paired by
    // index, and the package is looked up only under the path given for it, which the error text
    // for an unknown one repeats.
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
        return call(TOLV_KIND_sdr_get_pkg_files, &q).value_or(Json());
    }
    // A command as adminexec sends it: only pid and name in the header.
    Json exec(const std::string &cmd)
    {
        // The header is filled by hand instead of with `hdr()`: members 6 and 7 are the
        // requester's pid and name, and the slot and SDR stay unmarked. The simulator therefore
        // has to answer commands without knowing the SDR.
        wirec_tolv_sdr_execute_cmd_req q{};
        q.hdr.requester_pid = getpid();
        q.hdr.requester_name = arena.str("inst_reimage");
        WIREC_SET(&q.hdr, 6);
        WIREC_SET(&q.hdr, 7);
        q.cmd = arena.str(cmd);
        q.action = 1;
        for (int k = 1; k <= 3; ++k)
            WIREC_SET(&q, k);
        return call(TOLV_KIND_sdr_execute_cmd, &q).value_or(Json());
    }
    // Ends with a slash, so a repository name, which has no ".rpm", can be appended as it is.
    std::string zorv_repo() const { return admin_root() + "/install_repo/gl/zorv/"; }
};

// The lock table, and the highest operation id the SDR's operations named
// (an add's validation, an unlock naming its operation; a lower one does not
// lower it, a view of an operation's log does not raise it), which every lock
// reply tells and which also survives.
TEST_F(Sim, LockTableSurvivesRestartAndKill)
{
    // The highest id is read from the reply to a lock request, so each call also leaves
    // default-sdr holding the lock. The default -1 keeps a reply without the member apart from a
    // real 0, which is what a fresh simulator tells.
    auto last_op = [this] { return (*lock(1))["last_op_id"].as_int(-1); };
    EXPECT_EQ(last_op(), 0);
    ASSERT_EQ(validate({stage_rpm("zid", "1.0.0", "zorv")}, 31)["result"].as_int(), 0);
    EXPECT_EQ(last_op(), 31);
    // Two unlocks that name their operation: 40 raises the value from 31, then 12 is accepted but
    // leaves it at 40. The value is a maximum and not the id seen last.
    EXPECT_EQ((*lock(0, "default-sdr", 40))["err_no"].as_int(), 0);
    EXPECT_EQ(last_op(), 40);
    EXPECT_EQ((*lock(0, "default-sdr", 12))["err_no"].as_int(), 0);
    EXPECT_EQ(last_op(), 40);
    // The log view names the operation it shows, not one that runs.
    call(TOLV_KIND_sdr_inst_show_log_for_tolv,
         request(TOLV_KIND_sdr_inst_show_log_for_tolv, Json::Object{{"op_id", 90}}));
    EXPECT_EQ(last_op(), 40);
    // default-sdr may already hold the lock from the last `last_op` call; a repeated lock by the
    // holder is granted and not counted, since a single unlock below frees it.
    EXPECT_EQ((*lock(1))["err_no"].as_int(), 0);
    EXPECT_EQ((*lock(1))["err_no"].as_int(), 0) << "the holder again is granted";
    Json other = *lock(1, "other-sdr");
    EXPECT_EQ(other["err_no"].as_int(), 1) << "an SDR the router does not have";
    EXPECT_EQ(other["errmsg"].as_string(), "Unknown SDR other-sdr");
    // An unlock is answered with 0 whether or not the lock is held, so a daemon that lost the
    // reply can simply send it again.
    EXPECT_EQ((*lock(0))["err_no"].as_int(), 0);
    EXPECT_EQ((*lock(0))["err_no"].as_int(), 0) << "unlock when free";

    // `admin-op` makes the plane busy with an operation of its own for the given seconds. The
    // refusal of the lock has `err_no` 1 but no text, unlike the one for an unknown SDR. Setting
    // the seconds to 0 ends it; without that the next lock would be refused too.
    ctl("admin-op", Json(Json::Object{{"seconds", 5}}));
    Json busy = *lock(1);
    EXPECT_EQ(busy["err_no"].as_int(), 1);
    EXPECT_FALSE(busy.has("errmsg")) << "refused without a message";
    ctl("admin-op", Json(Json::Object{{"seconds", 0}}));

    ctl("uncommitted-su", Json(Json::Object{{"value", "on"}}));
    // Besides checking the flag this takes the lock, and it is this lock that has to be found held
    // after the restart and again after the kill.
    EXPECT_EQ((*lock(1))["not_committed"].as_int(), 1);

    // One pair of base counts serves both interruptions: the restart is awaited as +1 and the kill
    // as +2.
    size_t disc = events("disconnect"), conn = events("connect");
    ctl("restart");
    ASSERT_TRUE(wait_event("disconnect", disc + 1));
    ASSERT_TRUE(wait_event("connect", conn + 1));
    EXPECT_TRUE(ctl("dump")["state"]["lock"]["held"].as_bool());

    // SIGKILL leaves the process no chance to save anything on its way out. What the new process
    // knows must therefore have been on disk before the kill: the lock and its holder, the
    // uncommitted flag and the highest operation id.
    kill_sim(SIGKILL);
    ASSERT_TRUE(wait_event("disconnect", disc + 2));
    start_sim();
    ASSERT_TRUE(wait_event("connect", conn + 2));
    Json st = ctl("dump")["state"];
    EXPECT_TRUE(st["lock"]["held"].as_bool());
    EXPECT_EQ(st["lock"]["sdr_name"].as_string(), "default-sdr");
    EXPECT_TRUE(st["uncommitted_su"].as_bool());
    EXPECT_EQ(last_op(), 40);
}

// Walks one add through validate, deposit and inventory, repeats it to see it skipped, then aborts
// a second add and checks that only the second one's package goes. The first add's package staying
// in place is as much the point as the removal.
TEST_F(Sim, AddValidatesDepositsAndCleansAfterAbort)
{
    std::string z = stage_rpm("zpkg", "1.0.0", "zorv"), t = stage_rpm("tpkg", "1.0.0", "tolvaran");
    Json v = validate({z, t});
    ASSERT_EQ(v["result"].as_int(), 0) << v.dump();
    // The valid packages are given as paths seen from the RP's root and in the order of the
    // request, not sorted by name or repository.
    EXPECT_EQ(tolvsim::strings_of(v["valid_pkgs"]),
              (std::vector<std::string>{"/install/tmp_staging/" + z, "/install/tmp_staging/" + t}));
    // The repository keeps packages under their file name without ".rpm", so the last four
    // characters are cut off. The same cut is made throughout the tests to get from a staged file
    // to its repository name.
    std::string zn = z.substr(0, z.size() - 4), tn = t.substr(0, t.size() - 4);
    EXPECT_EQ(tolvsim::strings_of(v["tmp_pkgs"]), (std::vector<std::string>{zn, tn}));
    // The numbers are the VM types of the packages in the order of `tmp_pkgs`: 3 for the Zorv
    // package, 2 for the tolvaran one. The deposit uses them to choose the directory.
    EXPECT_EQ(v["tmp_pkg_repos"], Json(Json::Array{3, 2}));

    EXPECT_EQ(deposit(v)["result"].as_int(), 0);
    // Compares with the package as it was built in the RP's scratch directory, so a truncated or
    // altered copy in the repository would be noticed.
    EXPECT_EQ(read_file(zorv_repo() + zn), read_file(rp_root() + "/tmp/" + z));
    EXPECT_TRUE(std::filesystem::exists(admin_root() + "/install_repo/gl/tolvaran/" + tn));
    Json inv = repo_inv()["repos"];
    // All three groups are listed although only two hold packages.
    ASSERT_EQ(inv.as_array().size(), 3u);
    EXPECT_EQ(inv.as_array()[0]["path"].as_string(), "/install_repo/gl/host/");
    EXPECT_FALSE(inv.as_array()[0].has("pkgs")) << "the empty host group is listed";
    EXPECT_EQ(inv.as_array()[2]["vm_type"].as_int(), 3);
    EXPECT_EQ(names_of(inv.as_array()[2]["pkgs"]), std::vector<std::string>{zn});

    // Validating what the repository already holds succeeds with `result` 0. The names move to
    // `skipped` with their repositories in `skipped_repos`, and `valid_pkgs` is absent, so there
    // is nothing left to deposit.
    Json again = validate({z, t});
    EXPECT_EQ(again["result"].as_int(), 0);
    EXPECT_EQ(tolvsim::strings_of(again["skipped"]), (std::vector<std::string>{zn, tn}));
    EXPECT_EQ(again["skipped_repos"], Json(Json::Array{3, 2}));
    EXPECT_FALSE(again.has("valid_pkgs"));

    // A second add by the optimised road, then aborted: what it deposited goes.
    std::string z2 = stage_rpm("zother", "2.0.0", "zorv");
    ASSERT_EQ(validate({z2})["result"].as_int(), 0);
    // `deposit-staged` on the control socket deposits what was validated for that directory and
    // SDR, without a deposit request from the client. It is given the real path on the test
    // machine and not one below the RP's root.
    Json dep =
        ctl("deposit-staged", Json(Json::Object{{"dir", rp_root() + "/install/tmp_staging/"}, {"sdr", "default-sdr"}}));
    ASSERT_TRUE(dep["ok"].as_bool()) << dep.dump();
    std::string z2n = z2.substr(0, z2.size() - 4);
    ASSERT_TRUE(std::filesystem::exists(zorv_repo() + z2n));
    ASSERT_NO_FATAL_FAILURE(clean_after_abort(7, z2n));
    EXPECT_FALSE(std::filesystem::exists(zorv_repo() + z2n));
    // The inventory has to forget the package as well as the disk, and still list the one from the
    // first add.
    EXPECT_EQ(names_of(repo_inv()["repos"].as_array()[2]["pkgs"]), std::vector<std::string>{zn});
}

// The four rows cover upper, mixed and unknown spellings. The repository number doubles as the
// expected outcome: 1 to 3 name the group, 0 means that validation must refuse the file.
TEST_F(Sim, AddReadsTheVmTypeInAnyCase)
{
    // Packages write their VM type in any case; a word that names no plane
    // is refused.
    struct Case {
        const char *name, *vmtype;
        int repo; // 0: refused
    } cases[] = {{"upzorv", "ZORV", 3}, {"mixtol", "Tolvaran", 2}, {"uphost", "HOST", 1}, {"xrpkg", "XR", 0}};
    for (const auto &c : cases) {
        std::string f = stage_rpm(c.name, "1.0.0", c.vmtype);
        Json v = validate({f});
        if (c.repo == 0) {
            EXPECT_EQ(v["result"].as_int(), 1) << c.vmtype;
            // The literal XR fits because only that row has repository 0. The text gives the type
            // as the package wrote it, next to the file's name.
            EXPECT_EQ(v["errmsg"].as_string(), "ERROR! " + f + " has an unknown VM type XR");
        } else {
            EXPECT_EQ(v["result"].as_int(), 0) << c.vmtype << " " << v.dump();
            EXPECT_EQ(v["tmp_pkg_repos"], Json(Json::Array{c.repo})) << c.vmtype;
        }
    }
}

// A package whose header reads but whose payload was cut is refused by its
// digests, named, alone or as a member of a tar; nothing of the add is kept.
TEST_F(Sim, AddRefusesADamagedPackageNamingIt)
{
    // `staging` is the directory that validation reads; `work` is a scratch directory beside it
    // from which the tar is packed, so the loose files in it are not part of an add.
    const std::string staging = rp_root() + "/install/tmp_staging/", work = rp_root() + "/tmp/cut";
    std::filesystem::create_directories(work);
    const std::string whole = read_file(build_rpm("wholepkg", "1.0.0", "zorv"));
    // An RPM file ends with its payload, so dropping the last 32 bytes leaves lead, signature and
    // header intact. The name, version and VM type still read, and only the check of the payload
    // digest can notice the damage.
    swdtest::write_file(work + "/cutpkg-1.0.0-r1.x86_64.rpm", whole.substr(0, whole.size() - 32));
    std::filesystem::copy_file(work + "/cutpkg-1.0.0-r1.x86_64.rpm", staging + "cutpkg-1.0.0-r1.x86_64.rpm");
    const std::string good = stage_rpm("goodpkg", "1.0.0", "zorv");
    std::filesystem::copy_file(rp_root() + "/tmp/" + good, work + "/" + good);
    std::string out;
    // The sound package comes first in the tar and in the loose list alike, so both cases show
    // that one bad package refuses the whole add even after a good one passed.
    ASSERT_EQ(
        run_program({"tar", "-C", work, "-cf", staging + "mixed.tar", good, "cutpkg-1.0.0-r1.x86_64.rpm"}, {}, &out), 0)
        << out;
    // A tar's members are named as the plane keeps them, without ".rpm".
    struct Case {
        std::vector<std::string> files;
        std::string named;
    } cases[] = {{{good, "cutpkg-1.0.0-r1.x86_64.rpm"}, "cutpkg-1.0.0-r1.x86_64.rpm"},
                 {{"mixed.tar"}, "cutpkg-1.0.0-r1.x86_64"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.files.back());
        Json v = validate(c.files);
        EXPECT_EQ(v["result"].as_int(), 1) << v.dump();
        // `rfind` with start position 0 can match only at the beginning, so this tests a prefix:
        // the message must open with the name of the damaged package and not merely mention it.
        EXPECT_EQ(v["errmsg"].as_string().rfind("ERROR! " + c.named + " is not a valid package: Payload ", 0), 0u)
            << v.dump();
        // The expected digest value is left open; the check only asks that the text says which
        // digest failed and that an expected value follows.
        EXPECT_NE(v["errmsg"].as_string().find(" digest: BAD (Expected "), std::string::npos) << v.dump();
    }
    // Had the refused adds kept anything, the good package would already be known. Alone it
    // validates, so its earlier refusals were due to its neighbour.
    EXPECT_EQ(validate({good})["result"].as_int(), 0) << "the whole package alone passes";
}

// Each case spoils one part of the label and leaves the other two as built, and the message must
// name that part and its value. Only the tag is unusual; the staged file has a plain name, so the
// refusal comes from reading the header.
TEST_F(Sim, AddRefusesALabelOutsideRpmsCharactersByThePackagesName)
{
    // A package whose NAME, VERSION or RELEASE holds shell text is refused
    // before anything is deposited.
    const std::string built = build_rpm("plain", "1.0.0", "zorv");
    struct Case {
        const char *tag, *value;
    } cases[] = {{"NAME", "quilvane-x$(id>f)"}, {"VERSION", "1.0;id"}, {"RELEASE", "r1`id`"}};
    for (const Case &c : cases) {
        const std::string file = std::string("bad-") + c.tag + ".rpm";
        // Writes a copy of the built package with one tag replaced directly into the staging
        // directory, so `built` itself stays unchanged for the next case.
        swdfixture::set_tags(built, rp_root() + "/install/tmp_staging/" + file, {{c.tag, c.value}});
        Json v = validate({file});
        EXPECT_EQ(v["result"].as_int(), 1) << c.tag;
        EXPECT_EQ(v["errmsg"].as_string(), "ERROR! package " + file + " is refused: its " + c.tag + " \"" + c.value +
                                               "\" holds characters a package may not have");
    }
}

// Validation and file copies resolve names below fixed directories; here the name, the link target
// or the destination points elsewhere and must give `result` 1.
TEST_F(Sim, ConfinesNamesAndDestinations)
{
    // A staged link that leaves the RP's root, a name with a path, a cache
    // destination elsewhere: all refused, nothing copied.
    std::string outside = root.path("/outside.rpm");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the link to it is made.
    std::ofstream(outside) << "x";
    // `stage_rpm` also stages links, but its targets lie inside the RP's root. This one leads out
    // of it, so a link as such is allowed and it is the target that decides.
    std::filesystem::create_symlink(outside, rp_root() + "/install/tmp_staging/evil.rpm");
    struct Case {
        std::vector<std::string> files;
    } cases[] = {{{"evil.rpm"}}, {{"../etc/passwd"}}, {{"missing.rpm"}}};
    for (const auto &c : cases)
        EXPECT_EQ(validate(c.files)["result"].as_int(), 1) << c.files[0];

    // Built by hand because `pkg_files` always asks for the cache directory; here the destination
    // is the thing under test. The package name does not matter, as the answer must be a refusal.
    wirec_tolv_sdr_get_pkg_files_req q{};
    q.hdr = hdr();
    q.op_id = 4;
    q.dest = arena.str("/etc/");
    q.names = arena.strs({"x"}, &q.names_cnt);
    q.repo_paths = arena.strs({"/install_repo/gl/zorv/"}, &q.repo_paths_cnt);
    for (int k = 1; k <= 5; ++k)
        WIREC_SET(&q, k);
    EXPECT_EQ((*call(TOLV_KIND_sdr_get_pkg_files, &q))["result"].as_int(), 1);
    // The second half uses the proper destination and a name that climbs out of the repository
    // directory, so name and destination are seen to be checked separately.
    EXPECT_EQ(pkg_files(4, "../../state.json")["result"].as_int(), 1);
}

// A staged archive the plane refuses (one that would expand far beyond its
// size, one with a member in a folder) fails the add, whatever its name: one
// named after a service pack is not taken for its information file. The
// bomb is refused from its header, before its data is expanded.
TEST_F(Sim, RefusedArchivesFailTheAdd)
{
    // Each case stages one file and validates it alone. The first two have the same content under
    // a service pack's name and under a neutral one, so the name cannot change the verdict; the
    // last is a plain information file, which is accepted.
    const std::string staging = rp_root() + "/install/tmp_staging/", work = rp_root() + "/tmp/arc";
    std::filesystem::create_directories(work + "/sub");
    std::string out;
    // 64 MiB of zeros: a gzip tar of about 64 KiB.
    ASSERT_EQ(run_program({"truncate", "-s", "64M", work + "/zeros"}, {}, &out), 0) << out;
    // The content is no package at all. The tar made from it must be refused for the member's
    // folder, before what is in the member could matter.
    std::ofstream(work + "/sub/pkg.rpm") << "x";
    std::ofstream(staging + "quilvane-sp3-7.0.1") << "zorv_rpms/a-1.0-r1.x86_64.rpm\n";
    struct Case {
        std::string file;
        std::vector<std::string> tar; // tar options and members; none: the file is written above
        std::string error;            // "" when the add is accepted
    } cases[] = {
        {"quilvane-sp1-7.0.1.tar.gz", {"-czf", "zeros"}, "expands to more than"},
        {"bomb.tar.gz", {"-czf", "zeros"}, "expands to more than"},
        {"quilvane-sp2-7.0.1.tar", {"-cf", "sub/pkg.rpm"}, "which is not a plain file name"},
        {"quilvane-sp3-7.0.1", {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        if (!c.tar.empty()) {
            // The archive path must directly follow the option, since `-f` takes the next argument
            // as its file. So the option comes first, then the path, and the members are appended
            // after it: tar -C work -czf staging/bomb.tar.gz zeros.
            std::vector<std::string> argv = {"tar", "-C", work, c.tar[0], staging + c.file};
            argv.insert(argv.end(), c.tar.begin() + 1, c.tar.end());
            ASSERT_EQ(run_program(argv, {}, &out), 0) << out;
        }
        Json v = validate({c.file});
        EXPECT_EQ(v["result"].as_int(), c.error.empty() ? 0 : 1) << v.dump();
        EXPECT_NE(v["errmsg"].as_string().find(c.error), std::string::npos) << v.dump();
    }
    std::string expanded;
    // Searches both roots for a file named `zeros` above 1 MiB. The 64 MiB source lies in the RP's
    // scratch directory and is found too, so exactly that one line is expected; another line would
    // be a copy expanded by the simulator.
    ASSERT_EQ(run_program({"find", admin_root(), rp_root(), "-name", "zeros", "-size", "+1M"}, {}, &expanded), 0);
    EXPECT_EQ(expanded, work + "/zeros\n") << "no copy of the bomb's member";
}

// The requests a prepare needs besides the profile update: service pack lookup, disk check,
// profile and the copy into the cache. One deposited Zorv package serves them all.
TEST_F(Sim, PrepareSupport)
{
    std::string z = stage_rpm("zpkg", "1.0.0", "zorv");
    ASSERT_EQ(deposit(validate({z}))["result"].as_int(), 0);
    std::string zn = z.substr(0, z.size() - 4);

    // The name is an ordinary package in the repository and not a service pack. That is no error:
    // `err_no` is 0 and `found_sps` is simply absent.
    wirec_tolv_sdr_download_sp_req sp{};
    sp.hdr = hdr();
    sp.pkg_names = arena.strs({zn}, &sp.pkg_names_cnt);
    for (int k = 1; k <= 3; ++k)
        WIREC_SET(&sp, k);
    Json spr = *call(TOLV_KIND_sdr_download_sp, &sp);
    EXPECT_EQ(spr["err_no"].as_int(), 0);
    EXPECT_FALSE(spr.has("found_sps"));

    // The answer is a text: its first line starts with "total_kb=", and each package asked for has
    // a line starting with its name and a space. The search includes the line break before the
    // name so that a match inside another line does not count.
    wirec_tolv_instmgr_disk_space_precheck_req dq{};
    dq.hdr = hdr();
    dq.op_id = 5;
    dq.pkg_names = arena.strs({zn}, &dq.pkg_names_cnt);
    for (int k = 1; k <= 3; ++k)
        WIREC_SET(&dq, k);
    Json d = *call(TOLV_KIND_instmgr_disk_space_precheck, &dq);
    EXPECT_EQ(d["err_no"].as_int(), 0);
    EXPECT_EQ(d["disk_space"].as_string().rfind("total_kb=", 0), 0u) << d.dump();
    EXPECT_NE(d["disk_space"].as_string().find("\n" + zn + " "), std::string::npos);

    // A fresh simulator starts with the image zorv-image-7.0.1 both active and committed, hence
    // `act_eq_commit` 1. The later tests on reloads and upgrades take this as their starting
    // point.
    Json p = profile();
    EXPECT_EQ(p["active"]["sdr"]["sdr_key"].as_string(), "default-sdr");
    EXPECT_EQ(p["active"]["sdr"]["swp"]["image"]["name"].as_string(), "zorv-image-7.0.1");
    EXPECT_EQ(p["committed"]["sdr"]["swp"]["image"]["name"].as_string(), "zorv-image-7.0.1");
    EXPECT_EQ(p["act_eq_commit"].as_int(), 1);

    // The reply repeats the operation id, which the daemon needs to match it to its request, and
    // the copy in the cache must equal the RPM as built.
    Json f = pkg_files(5, zn);
    EXPECT_EQ(f["op_id"].as_int(), 5);
    EXPECT_EQ(f["result"].as_int(), 0);
    EXPECT_EQ(read_file(rp_root() + "/install/instmgr_cache/" + zn), read_file(rp_root() + "/tmp/" + z));
    EXPECT_EQ(pkg_files(5, "nothere")["errmsg"].as_string(), "Package nothere not found in /install_repo/gl/zorv/");
}

// Carries three packages through sorting, profile, commit and remove. `fib` exists in versions
// 1.0.0 and 1.0.1, the latter playing the update; `spare` stays inactive so that there is
// something the remove may delete.
TEST_F(Sim, SortProfileCommitAndRemove)
{
    std::string base = stage_rpm("fib", "1.0.0", "zorv"), smu = stage_rpm("fib", "1.0.1", "zorv"),
                other = stage_rpm("spare", "1.0.0", "zorv");
    ASSERT_EQ(deposit(validate({smu, base, other}))["result"].as_int(), 0);
    std::string bn = base.substr(0, base.size() - 4), sn = smu.substr(0, smu.size() - 4),
                on = other.substr(0, other.size() - 4);
    // The same list {1.0.1, 1.0.0} is sent both times. Activation must turn it into {1.0.0,
    // 1.0.1}, the base before its update; deactivation must give the update first, so that nothing
    // loses its base while still active.
    for (uint8_t act : {1, 0}) {
        wirec_tolv_sdr_install_seq_sort_pkgs_req q{};
        q.hdr = hdr();
        q.activate = act;
        q.rpms = arena.strs({sn, bn}, &q.rpms_cnt);
        for (int k = 1; k <= 3; ++k)
            WIREC_SET(&q, k);
        std::vector<std::string> want = act ? std::vector<std::string>{bn, sn} : std::vector<std::string>{sn, bn};
        // The flag is a byte and would be printed as a character, hence the conversion in the
        // failure text.
        EXPECT_EQ(names_of((*call(TOLV_KIND_sdr_install_seq_sort_pkgs, &q))["pkgs"]), want) << "activate " << int(act);
    }

    // Only the active profile changes, so active and committed differ (0) until the commit makes
    // them equal again (1).
    Json up = swp_add(bn, 9);
    EXPECT_EQ(up["err_no"].as_int(), 0);
    EXPECT_EQ(names_of(up["sdr_profile"]["sdr"]["swp"]["packages"]), std::vector<std::string>{bn});
    EXPECT_EQ(up["act_eq_commit"].as_int(), 0);
    EXPECT_EQ(commit(9)["result"].as_int(), 0);
    Json p = profile();
    EXPECT_EQ(p["act_eq_commit"].as_int(), 1);
    EXPECT_EQ(p["committed"]["sdr"]["swp"]["packages"], p["active"]["sdr"]["swp"]["packages"]);

    // Removing an active package is no error: `err_no` is 0, the name comes back in `skipped` and
    // the file stays. A caller has to look at `skipped` to know that nothing was deleted.
    Json active = remove(bn, 10);
    EXPECT_EQ(active["err_no"].as_int(), 0);
    EXPECT_EQ(tolvsim::strings_of(active["skipped"]), std::vector<std::string>{bn});
    EXPECT_TRUE(std::filesystem::exists(zorv_repo() + bn));
    EXPECT_EQ(remove(on, 10)["err_no"].as_int(), 0);
    EXPECT_FALSE(std::filesystem::exists(zorv_repo() + on));
    // The inventory lists packages in the order of their deposit, which was the update before the
    // base.
    EXPECT_EQ(names_of(repo_inv()["repos"].as_array()[2]["pkgs"]), (std::vector<std::string>{sn, bn}));
    // A name the repository does not hold gives `err_no` 1, in contrast to the active package,
    // which was only skipped.
    EXPECT_EQ(remove("never-there", 11)["err_no"].as_int(), 1);
}

// What a booting node gets as the SDR's software: the active profile's RPMs
// with their repository files. The system reload to the committed software
// makes every committed profile active again and records the reload with
// the committed image for the launcher.
TEST_F(Sim, SdrSoftwareAndTheSystemReloadToTheCommittedSoftware)
{
    using O = Json::Object;
    std::string file = stage_rpm("fib", "1.0.0", "zorv");
    ASSERT_EQ(deposit(validate({file}))["result"].as_int(), 0);
    // Two names for one package: the repository name keeps the architecture, while the profile
    // element drops what follows the last dot. From fib-1.0.0-r1.x86_64 the element is
    // fib-1.0.0-r1.
    const std::string name = file.substr(0, file.size() - 4), element = name.substr(0, name.rfind('.'));
    // Active but not committed, so the reload to the committed software has something to take away
    // again.
    ASSERT_EQ(swp_add(name, 9)["err_no"].as_int(), 0);
    // Switched on by hand so that the end of the test can see the reload clear it.
    ctl("uncommitted-su", Json(O{{"value", "on"}}));
    auto software = [&] { return ctl("sdr-software", Json(O{{"node", "0/1/VM1"}})); };
    Json sw = software();
    ASSERT_TRUE(sw["ok"].as_bool()) << sw.dump();
    EXPECT_EQ(sw["sdr"].as_string(), "default-sdr");
    std::vector<std::string> rpms = tolvsim::strings_of(sw["rpms"]);
    EXPECT_EQ(std::count(rpms.begin(), rpms.end(), element), 1) << sw.dump();
    // `files` maps each element to the real path of its repository file, so whoever boots the node
    // can install it without searching.
    EXPECT_EQ(sw["files"][element].as_string(), zorv_repo() + name);

    // Without the `committed` argument the command is refused and records nothing; that is why
    // exactly one entry is expected after the proper reload.
    EXPECT_FALSE(ctl("system-reload")["ok"].as_bool());
    EXPECT_TRUE(ctl("reloads")["reloads"].as_array().empty());
    ASSERT_NO_FATAL_FAILURE(system_reload());
    rpms = tolvsim::strings_of(software()["rpms"]);
    // The package is gone from the software of a booting node, since the reload made the committed
    // profile, which does not have it, the active one.
    EXPECT_EQ(std::count(rpms.begin(), rpms.end(), element), 0);
    Json p = profile();
    EXPECT_EQ(p["act_eq_commit"].as_int(), 1);
    Json reloads = ctl("reloads")["reloads"];
    ASSERT_EQ(reloads.as_array().size(), 1u);
    EXPECT_TRUE(reloads.as_array()[0]["committed"].as_bool());
    // The image recorded for the launcher is compared with the committed profile as read after the
    // reload, which ties the record to what the nodes are meant to boot.
    EXPECT_EQ(reloads.as_array()[0]["boot"]["image"].as_string(),
              p["committed"]["sdr"]["swp"]["image"]["name"].as_string());
    EXPECT_FALSE(ctl("dump")["state"]["uncommitted_su"].as_bool());
}

// The system reload cuts the add in flight as it cuts the daemon that ran it;
// whether the add ended is the word of the daemon that starts afresh. The
// plane keeps the add as it was, what it deposited in the repository: the
// daemon closes an add that recorded its add id as finished, and sends the
// abort clean of one that had not (its operation id alone, no names), which
// takes out what the add deposited, whether its files were only validated or
// already deposited. An add that ended keeps its package throughout.
TEST_F(Sim, ASystemReloadLeavesTheAddInFlightToTheDaemonThatStartsAfresh)
{
    using O = Json::Object;
    const std::string staging = rp_root() + "/install/tmp_staging/";
    auto deposit_staged = [&] { return ctl("deposit-staged", Json(O{{"dir", staging}, {"sdr", "default-sdr"}})); };
    auto strip = [](const std::string &f) { return f.substr(0, f.size() - 4); };
    // Sends the clean with header, operation id and success flag only. Without package names the
    // simulator must know by itself what the add deposited. It also serves as the success clean
    // for the add that is to be kept.
    auto clean = [&](uint32_t op_id, uint8_t success) {
        wirec_tolv_sdr_install_add_clean_req q{};
        q.hdr = hdr();
        q.op_id = op_id;
        q.success = success;
        for (int k = 1; k <= 3; ++k)
            WIREC_SET(&q, k);
        // The journal position is read before sending and passed as `since`. Several cleans are
        // sent in this test, and without it the wait could be met by an earlier one.
        const int64_t last = ctl("journal")["last"].as_int();
        send(TOLV_KIND_sdr_install_add_clean, &q);
        ASSERT_TRUE(ctl("wait-request",
                        Json(O{{"kind", TOLV_KIND_sdr_install_add_clean}, {"since", last}, {"timeout_ms", 5000}}))["ok"]
                        .as_bool());
    };
    // This add ends properly with a success clean before any reload, so its package must survive
    // both rounds below, each with a reload and an abort clean.
    std::string kept = stage_rpm("rlkept", "1.0.0", "zorv");
    ASSERT_EQ(validate({kept})["result"].as_int(), 0);
    ASSERT_TRUE(deposit_staged()["ok"].as_bool());
    ASSERT_NO_FATAL_FAILURE(clean(4, 1));

    struct Moment {
        const char *what;
        bool deposited;
    };
    for (const Moment &m : {Moment{"validated", false}, Moment{"deposited", true}}) {
        SCOPED_TRACE(m.what);
        // The package gets a name of its own per round, rlcutv or rlcutd. A repeated name could be
        // taken for one already handled in the round before.
        std::string cut = stage_rpm(std::string("rlcut") + (m.deposited ? "d" : "v"), "1.0.0", "zorv");
        ASSERT_EQ(validate({cut})["result"].as_int(), 0);
        if (m.deposited) {
            ASSERT_TRUE(deposit_staged()["ok"].as_bool());
        }
        ASSERT_NO_FATAL_FAILURE(system_reload());
        // The reload neither finishes nor undoes the add: the file exists exactly when it was
        // deposited before the reload.
        EXPECT_EQ(std::filesystem::exists(zorv_repo() + strip(cut)), m.deposited);
        std::vector<std::string> held{strip(kept)};
        if (m.deposited)
            held.push_back(strip(cut));
        EXPECT_EQ(names_of(repo_inv()["repos"].as_array()[2]["pkgs"]), held);
        ASSERT_NO_FATAL_FAILURE(clean(5, 0));
        EXPECT_FALSE(std::filesystem::exists(zorv_repo() + strip(cut)));
        // After the abort clean both rounds end alike: only the kept package is listed, and the
        // state holds no open add, also when nothing had been deposited.
        EXPECT_EQ(names_of(repo_inv()["repos"].as_array()[2]["pkgs"]), (std::vector<std::string>{strip(kept)}));
        EXPECT_TRUE(ctl("dump")["state"]["adds"].as_object().empty()) << ctl("dump")["state"]["adds"].dump();
        EXPECT_TRUE(std::filesystem::exists(zorv_repo() + strip(kept)));
    }
}

// The member at a path "a/b/c" of a reply (null when absent).
static Json at(const Json &j, const std::string &path)
{
    // Cuts the path at each slash and steps one member deeper per part. For "active/sdr/sdr_key",
    // 18 characters long, the parts start at 0, 7 and 11; after the last one `pos` is 19, beyond
    // the size, and the loop ends. The walk uses pointers into `j`, and only the result is copied.
    const Json *cur = &j;
    for (size_t pos = 0; pos <= path.size();) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos)
            end = path.size();
        cur = &(*cur)[path.substr(pos, end - pos)];
        pos = end + 1;
    }
    return *cur;
}

// A table test: each row arms one fault on the control socket, sends one request of that kind and
// compares chosen members of the reply. It shows that the simulator can produce the answers the
// daemon must cope with, so a new fault needs only a new row.
TEST_F(Sim, FaultsAnswerAsConfigured)
{
    // Every fault the daemon's handlers read, on the kinds that carry it:
    // (kind, request members, fault, reply members expected; null = absent).
    std::string staged = stage_rpm("tbl", "1.0.0", "zorv");
    std::string staged_name = staged.substr(0, staged.size() - 4);
    using O = Json::Object;
    using A = Json::Array;
    // `n` is a JSON value and not an int so that the 64-bit error numbers fit. Without `msg` the
    // fault has no `errmsg` member at all, which is how a refusal without a text is asked for.
    auto err = [](Json n, const char *msg = nullptr) {
        Json f(O{{"action", "errno"}, {"errno", n}});
        if (msg)
            f["errmsg"] = msg;
        return f;
    };
    auto set = [](O members) { return Json(O{{"action", "set"}, {"set", Json(std::move(members))}}); };
    auto omit = [](A members) { return Json(O{{"action", "omit"}, {"omit", Json(std::move(members))}}); };
    const Json op(O{{"op_id", 40}});
    // The unsigned constants lie below 2^63, so they convert to positive signed values and compare
    // equal to the numbers read back from the reply.
    const int64_t disk_short = int64_t(0x40101278ca10082dull), disk_82f = int64_t(0x40101278ca10082full),
                  disk_81a = int64_t(0x40101278ca10081aull), sp_none = int64_t(0x4010133fca100e3dull);
    // `want` maps a path, as `at` reads it, to the expected value. The names in the fault are not
    // always those of the reply: `warn1` shows up as `warning1`, `mode` as `prepare_mode` and
    // `disk_text` as `disk_space`.
    struct Case {
        const char *what;
        uint32_t kind;
        Json fields, fault, want;
    } cases[] = {
        {"lock refused with message", TOLV_KIND_sdr_check_n_set_op, O{{"set", 1}}, err(1, "held by the plane"),
         O{{"err_no", 1}, {"errmsg", "held by the plane"}}},
        {"lock refused without message", TOLV_KIND_sdr_check_n_set_op, O{{"set", 1}}, err(1),
         O{{"err_no", 1}, {"errmsg", nullptr}}},
        {"lock not committed", TOLV_KIND_sdr_check_n_set_op, O{{"set", 1}}, set({{"not_committed", 1}}),
         O{{"err_no", 0}, {"not_committed", 1}}},
        {"lock transport error", TOLV_KIND_sdr_check_n_set_op, O{{"set", 1}},
         Json(O{{"action", "transport_error"}, {"code", 7}}), O{{"transport_error", 7}}},
        {"staging errno", TOLV_KIND_sdr_get_staging_location, O{}, err(1, "Sysadmin harddisk might be almost full"),
         O{{"err_no", 1}, {"errmsg", "Sysadmin harddisk might be almost full"}, {"staging_path", nullptr}}},
        {"validate warnings", TOLV_KIND_sdr_install_add_validate, O{{"file_names", A{staged}}},
         set({{"warn1", 1}, {"warn2", 1}}),
         O{{"result", 0}, {"warning1", 1}, {"warning2", 1}, {"tmp_pkgs", A{staged_name}}}},
        {"validate count mismatch", TOLV_KIND_sdr_install_add_validate, O{{"file_names", A{staged}}},
         Json(O{{"action", "malformed"}}), O{{"valid_pkgs", nullptr}, {"tmp_pkgs", A{staged_name}}}},
        {"validate nothing valid", TOLV_KIND_sdr_install_add_validate, O{{"file_names", A{staged}}},
         omit({"valid_pkgs", "tmp_pkgs", "tmp_pkg_repos"}), O{{"result", 0}, {"valid_pkgs", nullptr}}},
        {"deposit errno", TOLV_KIND_sdr_install_add_deposit, O{}, err(1, "deposit failed"),
         O{{"result", 1}, {"errmsg", "deposit failed"}}},
        {"distribute errno", TOLV_KIND_sdr_install_add_distribute, op, err(2), O{{"result", 2}}},
        {"repository empty", TOLV_KIND_sdr_get_repo_inv, O{}, omit({"repos"}), O{{"err_no", 0}, {"repos", nullptr}}},
        {"repository undecodable", TOLV_KIND_sdr_get_repo_inv, O{}, Json(O{{"action", "malformed"}}),
         O{{"transport_error", int64_t(TOLV_INSTMGR_ERR_DECODE)}}},
        {"repository late", TOLV_KIND_sdr_get_repo_inv, O{}, Json(O{{"action", "delay"}, {"delay_ms", 300}}),
         O{{"err_no", 0}}},
        {"profile wrong key", TOLV_KIND_sdr_get_sw_profile, O{}, set({{"sdr_key", "other-sdr"}}),
         O{{"active/sdr/sdr_key", "other-sdr"}}},
        {"profile without image", TOLV_KIND_sdr_get_sw_profile, O{}, omit({"image"}),
         O{{"active/sdr/swp/image", nullptr}}},
        {"profile without boot image", TOLV_KIND_sdr_get_sw_profile, O{}, omit({"boot_image"}),
         O{{"active/sdr/swp/image", nullptr}}},
        {"committed profile empty", TOLV_KIND_sdr_get_sw_profile, O{}, omit({"committed_profile"}),
         O{{"committed", nullptr}}},
        {"profile equality 0", TOLV_KIND_sdr_get_sw_profile, O{}, set({{"act_eq_commit", 0}}), O{{"act_eq_commit", 0}}},
        {"master update errmsg", TOLV_KIND_sdr_master_swp_update, O{}, err(1, "master update failed"),
         O{{"err_no", 1}, {"errmsg", "master update failed"}}},
        {"master update empty profile", TOLV_KIND_sdr_master_swp_update, O{}, omit({"sdr_profile"}),
         O{{"err_no", 0}, {"sdr_profile", nullptr}}},
        {"disk precheck short", TOLV_KIND_instmgr_disk_space_precheck, op, err(disk_short), O{{"err_no", disk_short}}},
        {"disk precheck 82f", TOLV_KIND_instmgr_disk_space_precheck, op, err(disk_82f), O{{"err_no", disk_82f}}},
        {"disk precheck 81a", TOLV_KIND_instmgr_disk_space_precheck, op, err(disk_81a), O{{"err_no", disk_81a}}},
        {"disk text omitted", TOLV_KIND_instmgr_disk_space_precheck, op, omit({"disk_text"}),
         O{{"err_no", 0}, {"disk_space", nullptr}}},
        {"SP download nothing left", TOLV_KIND_sdr_download_sp, O{}, err(sp_none), O{{"err_no", sp_none}}},
        {"superseded errno", TOLV_KIND_sdr_get_superseded, O{}, err(1), O{{"err_no", 1}}},
        {"superseded flag 1", TOLV_KIND_sdr_get_superseded, O{}, set({{"flag", 1}}), O{{"err_no", 0}, {"flag", 1}}},
        {"inactive empty", TOLV_KIND_sdr_get_inactive, O{{"vm_types", A{3}}}, omit({"pkgs", "vm_types"}),
         O{{"pkgs", nullptr}}},
        {"sort failure", TOLV_KIND_sdr_install_seq_sort_pkgs, O{{"activate", 1}, {"rpms", A{"a-1-r1", "b-1-r1"}}},
         err(1), O{{"err_no", 1}}},
        {"sort without entries", TOLV_KIND_sdr_install_seq_sort_pkgs,
         O{{"activate", 1}, {"rpms", A{"a-1-r1", "b-1-r1"}}}, omit({"pkgs"}), O{{"err_no", 0}, {"pkgs", nullptr}}},
        {"SDR deactivate check errno", TOLV_KIND_sdr_install_deactivate, op, err(1, "cannot deactivate"),
         O{{"result", 1}}},
        {"package split errno", TOLV_KIND_swdeployd_get_zorv_tol_pkgs, op, err(1), O{{"result", 1}}},
        {"profile update errno", TOLV_KIND_sdr_swp_update, Json(O{{"op_id", 40}, {"req_type", 1}}), err(1),
         O{{"err_no", 1}}},
        {"profile update status 8", TOLV_KIND_sdr_swp_update, Json(O{{"op_id", 41}, {"req_type", 1}}),
         set({{"sp_status", 8}}), O{{"err_no", 0}, {"sp_status", 8}}},
        {"commit errno", TOLV_KIND_sdr_install_commit, Json(O{{"op_id", 40}, {"vm_type", 3}}), err(3, "commit failed"),
         O{{"result", 3}, {"errmsg", "commit failed"}}},
        {"remove errno", TOLV_KIND_sdr_install_remove, op, err(1, "remove failed"),
         O{{"err_no", 1}, {"errmsg", "remove failed"}}},
        {"remove with skipped", TOLV_KIND_sdr_install_remove, op, set({{"err_no", 0}, {"skipped", A{"held-1.0-r1"}}}),
         O{{"err_no", 0}, {"skipped", A{"held-1.0-r1"}}}},
        {"extract pre-check errno", TOLV_KIND_sdr_extract_pre_check_req, op, err(1, "ERROR! not a tar"),
         O{{"err_no", 1}}},
        {"extract start errno", TOLV_KIND_sdr_extract_start_req, op, err(1), O{{"err_no", 1}, {"extracted", nullptr}}},
        {"extract distribute errno", TOLV_KIND_sdr_extract_distribute_req, op, err(1), O{{"err_no", 1}}},
        {"pkg files 2", TOLV_KIND_sdr_get_pkg_files, op, set({{"result", 2}}), O{{"result", 2}, {"op_id", 40}}},
        {"pkg files other", TOLV_KIND_sdr_get_pkg_files, op, set({{"result", 5}}), O{{"result", 5}}},
        {"pkg files wrong op id", TOLV_KIND_sdr_get_pkg_files, op, set({{"op_id", 99}, {"result", 0}}),
         O{{"op_id", 99}}},
        {"command Error 1", TOLV_KIND_sdr_execute_cmd, O{{"cmd", "stat /"}}, err(1, "Error 1"),
         O{{"err_no", 1}, {"output", nullptr}}},
        {"prepare_lv 9", TOLV_KIND_sdr_install_prepare_lv, op, set({{"result", 9}}), O{{"result", 9}}},
        {"prepare_lv other", TOLV_KIND_sdr_install_prepare_lv, op, err(4, "no room"),
         O{{"result", 4}, {"errmsg", "no room"}}},
        {"prepare clean 7", TOLV_KIND_sdr_install_prepare_clean, op, set({{"result", 7}}), O{{"result", 7}}},
        {"prepare clean other", TOLV_KIND_sdr_install_prepare_clean, op, err(3), O{{"result", 3}}},
        {"compatibility 0 with log", TOLV_KIND_sdr_check_sdr_admin_comp, O{{"image_names", A{"img-7.0.1"}}},
         set({{"is_sdr_admin_comp", 0}, {"comp_log", "too old"}}),
         O{{"is_sdr_admin_comp", 0}, {"comp_log", "too old"}}},
        {"compatibility absent", TOLV_KIND_sdr_check_sdr_admin_comp, O{{"image_names", A{"img-7.0.1"}}},
         omit({"is_sdr_admin_comp", "comp_log"}), O{{"err_no", 0}, {"is_sdr_admin_comp", nullptr}}},
        {"cross-VM prepare mode 0", TOLV_KIND_sdr_inst_crvm_smu_prepare, Json(O{{"op_id", 40}, {"mode", 0}}),
         set({{"mode", 0}}), O{{"prepare_mode", 0}}},
        {"cross-VM prepare fails", TOLV_KIND_sdr_inst_crvm_smu_prepare, Json(O{{"op_id", 41}, {"mode", 1}}), err(2),
         O{{"result", 2}}},
        {"cross-VM activate fails", TOLV_KIND_sdr_inst_crvm_smu_activate, op, err(5), O{{"result", 5}}},
        {"cross-VM deactivate errno", TOLV_KIND_swdeployd_crvm_smu_deactivate, op, err(1, "cannot"),
         O{{"err_no", 1}, {"errmsg", "cannot"}}},
        {"cross-VM clean-up errno", TOLV_KIND_crvm_acti_deacti_cleanup, op, err(1, "restore failed"),
         O{{"err_no", 1}, {"errmsg", "restore failed"}}},
        {"plane precheck manual reload", TOLV_KIND_swdeployd_deactivate_tolv_pkgs_precheck, op,
         set({{"err_no", 0}, {"restart_type", 2}}), O{{"restart_type", 2}}},
        {"plane precheck reload", TOLV_KIND_swdeployd_deactivate_tolv_pkgs_precheck, op,
         set({{"err_no", 0}, {"restart_type", 3}}), O{{"restart_type", 3}}},
        {"activate fails", TOLV_KIND_sdr_install_activate, op, err(6, "no partition"),
         O{{"result", 6}, {"errmsg", "no partition"}}},
        {"plane view errno 1", TOLV_KIND_sdr_inst_show_active_for_tolv, O{}, err(1, "Install operation in progress"),
         O{{"err_no", 1}, {"errmsg", "Install operation in progress"}, {"nodes", nullptr}}},
        {"plane text view errno 1", TOLV_KIND_show_prepare_for_tolv, O{}, err(1, "busy"),
         O{{"err_no", 1}, {"texts", nullptr}}},
    };
    for (const auto &c : cases) {
        // The row's fault is copied and completed with the kind, so the table states the kind once
        // and fault and request cannot differ in it.
        Json f = c.fault;
        f["kind"] = c.kind;
        ASSERT_TRUE(ctl("fault", f)["ok"].as_bool()) << c.what;
        // The fault must be armed before the request is sent. `request` builds the message from
        // the row's members and adds the SDR header where the kind has one.
        std::optional<Json> r = call(c.kind, request(c.kind, c.fields));
        ASSERT_TRUE(r.has_value()) << c.what;
        for (const auto &[path, want] : c.want.as_object())
            EXPECT_EQ(at(*r, path), want) << c.what << ": " << path << " in " << r->dump();
    }
    // Requests awaited without a time limit are delayed, never dropped.
    for (uint32_t kind : {TOLV_KIND_sdr_check_sdr_admin_comp, TOLV_KIND_sdr_inst_crvm_smu_prepare,
                          TOLV_KIND_sdr_install_prepare_clean, TOLV_KIND_sdr_get_pkg_files})
        EXPECT_FALSE(ctl("fault", Json(O{{"kind", kind}, {"action", "drop"}}))["ok"].as_bool()) << kind;
    // Each fault was used once: the kinds answer normally again.
    EXPECT_EQ((*lock(0))["err_no"].as_int(), 0);
    // A few profile rows above changed the key or left out members. A normal profile now shows
    // that they altered single replies and not the stored profile.
    Json p = profile();
    EXPECT_TRUE(p.has("committed"));
    EXPECT_EQ(at(p, "active/sdr/sdr_key").as_string(), "default-sdr");
}

// Three ways to lose an answer: dropped with the connection kept, cut off by a disconnection, and
// asked again afterwards. Only the last gets a reply, and it comes from the replay record.
TEST_F(Sim, DropDisconnectAndReplayAfterReconnect)
{
    ctl("fault", Json(Json::Object{{"kind", TOLV_KIND_sdr_get_repo_inv}, {"action", "drop"}}));
    wirec_tolv_sdr_get_repo_inv_req q{};
    q.hdr = hdr();
    WIREC_SET(&q, 1);
    // Uses `send` and keeps the context instead of `call`, so that the end of the test can look
    // for any message that carried it.
    uintptr_t dropped = send(TOLV_KIND_sdr_get_repo_inv, &q);
    // Replies follow arrival order: once a later request is answered, the
    // dropped one never will be.
    wirec_tolv_sdr_get_staging_location_req s{};
    s.hdr = hdr();
    WIREC_SET(&s, 1);
    ASSERT_TRUE(call(TOLV_KIND_sdr_get_staging_location, &s).has_value());
    // The journal notes which fault was applied. It proves that the request arrived and was
    // dropped on purpose, and did not merely get lost on its way.
    EXPECT_EQ(ctl("journal", Json(Json::Object{{"kind", TOLV_KIND_sdr_get_repo_inv}}))["entries"]
                  .as_array()
                  .at(0)["fault"]
                  .as_string(),
              "drop");

    std::string file = stage_rpm("gone", "1.0.0", "zorv");
    ASSERT_EQ(deposit(validate({file}))["result"].as_int(), 0);
    std::string name = file.substr(0, file.size() - 4);
    // Operation 21 removes the package for real; its reply is kept whole for the comparison with
    // the repeated request.
    Json first = remove(name, 21);
    EXPECT_EQ(first["err_no"].as_int(), 0);
    ASSERT_FALSE(std::filesystem::exists(zorv_repo() + name));

    size_t disc = events("disconnect"), conn = events("connect");
    ctl("fault", Json(Json::Object{{"kind", TOLV_KIND_sdr_install_remove}, {"action", "disconnect"}}));
    wirec_tolv_sdr_install_remove_req rq{};
    rq.hdr = hdr();
    // A request of another operation, 22, is the one that the disconnection swallows. Operation 21
    // is left alone, so its stored answer is still that of the real removal.
    rq.op_id = 22;
    WIREC_SET(&rq, 1);
    WIREC_SET(&rq, 2);
    uintptr_t lost = send(TOLV_KIND_sdr_install_remove, &rq);
    ASSERT_TRUE(wait_event("disconnect", disc + 1));
    ASSERT_TRUE(wait_event("connect", conn + 1));
    // The same remove again after the reconnection: the same answer, no
    // second effect (the file was deleted once and is not in the index).
    Json again = remove(name, 21);
    EXPECT_EQ(again, first);
    EXPECT_TRUE(ctl("journal", Json(Json::Object{{"kind", TOLV_KIND_sdr_install_remove}}))["entries"]
                    .as_array()
                    .back()["replayed"]
                    .as_bool());
    {
        // The client's loop runs on a thread of its own and appends to `log`, so the list may be
        // walked only with the mutex held.
        std::lock_guard g(mu);
        for (const auto &e : log)
            EXPECT_TRUE(e.ctx != dropped && e.ctx != lost) << "no answer to a dropped or lost request";
    }
}

// Fills the store beyond its limit to see which answers it gives up. A daemon repeats only recent
// operations, so the newest have to stay.
TEST_F(Sim, ReplayStoreKeepsTheLatestOperations)
{
    // Distributes of 300 operations: the store stays bounded, the newest
    // operation is still answered from it, the oldest one is not any more.
    using O = Json::Object;
    // Requests go out without waiting. Replies come in arrival order, so once the last one is
    // answered the other 299 are too, and the store has its final size.
    uintptr_t last = 0;
    for (int op = 1; op <= 300; ++op)
        last =
            send(TOLV_KIND_sdr_install_add_distribute, request(TOLV_KIND_sdr_install_add_distribute, O{{"op_id", op}}));
    ASSERT_TRUE(wait_reply(last).has_value());
    // At most 256 answers may be kept for the 300 operations, and at least 200 must be. The lower
    // bound would catch a store that is emptied altogether when it is full.
    size_t kept = ctl("dump")["state"]["replay"].as_object().size();
    EXPECT_LE(kept, 256u);
    EXPECT_GE(kept, 200u);
    // Asks the newest first and then the oldest. Operation 300 must be marked as replayed;
    // operation 1 was pushed out, so it is run again and is not marked. Each check reads the last
    // journal entry of this kind, which is the request just made.
    for (int op : {300, 1}) {
        ASSERT_TRUE(
            call(TOLV_KIND_sdr_install_add_distribute, request(TOLV_KIND_sdr_install_add_distribute, O{{"op_id", op}}))
                .has_value());
        EXPECT_EQ(ctl("journal", Json(O{{"kind", TOLV_KIND_sdr_install_add_distribute}}))["entries"]
                      .as_array()
                      .back()["replayed"]
                      .as_bool(),
                  op == 300)
            << "operation " << op;
    }
}

// The whole life of a package and its update in the daemon's order, with the kinds written as
// plain numbers to match the list at the end. The steps build on each other, so none can be moved
// or left out alone.
TEST_F(Sim, MainRoadReplay)
{
    // The requests the daemon sends for add (optimised) -> prepare ->
    // activate -> commit of a package and its SMU, in its order.
    using O = Json::Object;
    using A = Json::Array;
    std::string base_file = stage_rpm("feature", "1.0.0", "zorv"), smu_file = stage_rpm("feature", "1.0.1", "zorv");
    std::string base = base_file.substr(0, base_file.size() - 4), smu = smu_file.substr(0, smu_file.size() - 4);
    const std::string usage = "source /opt/ostrela/tolvaran/bin/swtasks.sh ; tol_dir_usage_in_pcent /misc/disk1";
    // Sends one request and checks that it succeeded. Some kinds report in `err_no` and others in
    // `result`, hence the parameter. A missing member reads as -1 and fails, so an empty reply
    // does not pass for success.
    auto ok = [this](uint32_t kind, Json fields, const char *member = "err_no") {
        std::optional<Json> r = call(kind, request(kind, fields));
        EXPECT_TRUE(r.has_value()) << "kind " << kind;
        Json reply = r.value_or(Json());
        EXPECT_EQ(reply[member].as_int(-1), 0) << "kind " << kind << " " << reply.dump();
        return reply;
    };
    // Puts each phase between a lock and an unlock with the same action number, 1 for add up to 4
    // for commit, as two requests of kind 1 in the journal.
    auto locked = [&](uint32_t action, auto steps) {
        ok(1, O{{"set", 1}, {"action", int64_t(action)}});
        steps();
        ok(1, O{{"set", 0}, {"action", int64_t(action)}});
    };
    // Each phase begins by raising it, so the operations are 101 to 104. No phase shares an id
    // with another, and so none can be answered from another's replay record.
    int op = 100;

    locked(1, [&] { // add
        ++op;
        EXPECT_NE(exec(usage)["output"].as_string().find(":127.1.255.1:"), std::string::npos);
        EXPECT_EQ(ok(3, O{})["staging_path"].as_string(), "/install/tmp_staging/");
        Json v = ok(47, O{{"file_names", A{base_file, smu_file}}}, "result");
        EXPECT_EQ(tolvsim::strings_of(v["tmp_pkgs"]), (std::vector<std::string>{base, smu}));
        std::string out;
        // The deposit is made by the platform's script instead of a deposit request. SWDEPLOY_ROOT
        // points it at the RP's temporary root, and the build's bin directory goes first in PATH
        // so that its tools are found before those of the system.
        EXPECT_EQ(
            run_program({"python3", std::string(SWD_SOURCE_DIR) + "/platform/scripts/pkg/bin/swtasks.py",
                         "invoke_optimised_add_distbn", "/install/tmp_staging/", "default-sdr"},
                        {"SWDEPLOY_ROOT=" + rp_root(), "PATH=" + std::string(SWD_BUILD_DIR) + "/bin:" + getenv("PATH")},
                        &out),
            0)
            << out;
        // Only sent, as no reply is awaited. The unlock that follows is handled after it, because
        // the simulator keeps the order of arrival.
        send(TOLV_KIND_sdr_install_add_clean,
             request(TOLV_KIND_sdr_install_add_clean, O{{"op_id", op}, {"success", 1}}));
    });
    locked(2, [&] { // prepare
        ++op;
        Json sp = ok(53, O{{"pkg_names", A{base, smu}}});
        EXPECT_FALSE(sp.has("found_sps"));
        Json disk = ok(52, O{{"op_id", op}, {"pkg_names", A{base, smu}}});
        EXPECT_EQ(disk["disk_space"].as_string().rfind("total_kb=", 0), 0u) << disk.dump();
        EXPECT_EQ(names_of(ok(16, O{})["repos"].as_array().at(2)["pkgs"]), (std::vector<std::string>{base, smu}));
        EXPECT_EQ(at(ok(50, O{}), "active/sdr/swp/image/name").as_string(), "zorv-image-7.0.1");
        ok(8, O{});
        // Each name needs its own repository path at the same index, so the path stands twice
        // although both packages come from the Zorv repository.
        Json files = ok(55,
                        O{{"op_id", op},
                          {"dest", "/install/instmgr_cache/"},
                          {"names", A{base, smu}},
                          {"repo_paths", A{"/install_repo/gl/zorv/", "/install_repo/gl/zorv/"}}},
                        "result");
        EXPECT_EQ(files["op_id"].as_int(), op);
    });
    locked(3, [&] { // activate
        ++op;
        ok(53, O{{"pkg_names", A{base, smu}}});
        // The order is reversed on purpose: the sort must put the base before its update.
        Json sorted = ok(12, O{{"activate", 1}, {"rpms", A{smu, base}}});
        EXPECT_EQ(names_of(sorted["pkgs"]), (std::vector<std::string>{base, smu}));
        // Built by hand because the second entry also carries `rpm_names`, which the shared helper
        // does not send. Both packages go in with a single update.
        wirec_tolv_sdr_swp_update_req q{};
        q.hdr = hdr();
        q.op_id = uint32_t(op);
        q.req_type = 1;
        q.pkgs = arena.alloc<wirec_tolv_pkg_entry>(2);
        q.pkgs_cnt = 2;
        q.pkgs[0].name = arena.str(base);
        q.pkgs[1].name = arena.str(smu);
        WIREC_SET(&q.pkgs[0], 1);
        WIREC_SET(&q.pkgs[1], 1);
        // RPMs named after the prepared file: the profile keeps them as the
        // nodes' rpm databases name them.
        q.pkgs[1].rpm_names = arena.strs({smu_file}, &q.pkgs[1].rpm_names_cnt);
        WIREC_SET(&q.pkgs[1], 2);
        q.vm_type = 3;
        for (int k : {1, 2, 3, 6, 9})
            WIREC_SET(&q, k);
        Json up = call(TOLV_KIND_sdr_swp_update, &q).value_or(Json());
        EXPECT_EQ(up["act_eq_commit"].as_int(), 0) << up.dump();
        Json lines = ok(8, O{});
        // The lines start with the active image and then list the packages in the order of their
        // activation.
        EXPECT_EQ(tolvsim::strings_of(lines["pkg_info"]), (std::vector<std::string>{"zorv-image-7.0.1", base, smu}));
    });
    locked(4, [&] { // commit
        ++op;
        ok(20, O{{"op_id", op}, {"vm_type", 3}}, "result");
        EXPECT_EQ(ok(50, O{})["act_eq_commit"].as_int(), 1);
    });

    Json st = ctl("dump")["state"];
    // The final state is read from the simulator and not from replies: the lock is free again, and
    // both profiles hold the two packages in the same order.
    EXPECT_FALSE(st["lock"]["held"].as_bool());
    for (const char *which : {"active", "committed"})
        EXPECT_EQ(names_of(st["sdrs"]["default-sdr"][which]["packages"]), (std::vector<std::string>{base, smu}))
            << which;
    // The update went in under its file name, and the profile keeps it as feature-1.0.1-r1,
    // without architecture and ".rpm".
    EXPECT_EQ(tolvsim::strings_of(st["sdrs"]["default-sdr"]["active"]["packages"].as_array().at(1)["rpms"]),
              (std::vector<std::string>{"feature-1.0.1-r1"}));
    // Follows the bytes along the whole road: built file to repository, then repository to the
    // RP's cache.
    for (const auto &n : {base, smu}) {
        EXPECT_EQ(read_file(zorv_repo() + n), read_file(rp_root() + "/tmp/" + n + ".rpm"));
        EXPECT_EQ(read_file(rp_root() + "/install/instmgr_cache/" + n), read_file(zorv_repo() + n));
    }
    std::vector<int64_t> kinds;
    Json journal = ctl("journal");
    for (const Json &e : journal["entries"].as_array())
        kinds.push_back(e["kind"].as_int());
    // The exact list of requests: 6 for add, 8 for prepare, 6 for activate and 4 for commit, 24 in
    // all. The script's deposit leaves no entry between 47 and 56, since it does not come as a
    // request of the client. A changed step above needs the same change here.
    EXPECT_EQ(kinds, (std::vector<int64_t>{1,  28, 3, 47, 56, 1,  1, 53, 52, 16, 50, 8,
                                           55, 1,  1, 53, 12, 24, 8, 1,  1,  20, 50, 1}));
}

// Runs the script as a program of its own and judges it by exit status and output, which is what
// its caller gets to see.
TEST_F(Sim, OptimisedAddDistributionScript)
{
    // The script deposits what was validated in the node's staging
    // directory; its inputs are checked before anything runs, and a failure
    // says "Error" (or "Invalid RPM Name" for a renamed package).
    const std::string script = std::string(SWD_SOURCE_DIR) + "/platform/scripts/pkg/bin/swtasks.py";
    const std::vector<std::string> env{"SWDEPLOY_ROOT=" + rp_root(),
                                       "PATH=" + std::string(SWD_BUILD_DIR) + "/bin:" + getenv("PATH")};
    auto run = [&](const std::string &staging, const std::string &sdr, std::string *out) {
        return run_program({"python3", script, "invoke_optimised_add_distbn", staging, sdr}, env, out);
    };
    std::string built = build_rpm("named", "1.0.0", "zorv");
    // The link's name and the label inside the package disagree: the package calls itself `named`,
    // the file says `other`. Validation lets that pass, and it is the script that must refuse it.
    std::string renamed = "other-1.0.0-1.x86_64.rpm";
    std::filesystem::create_symlink(built, rp_root() + "/install/tmp_staging/" + renamed);
    ASSERT_EQ(validate({renamed})["result"].as_int(), 0);

    // The first three rows fail on the form of an argument: a relative path, a path with "..", a
    // name with shell text. The next two are well formed but name an unknown SDR and a directory
    // that is none of its staging directories. Only the last row gets as far as the package's
    // name.
    struct Case {
        std::string staging, sdr, want;
    } cases[] = {
        {"install/tmp_staging/", "default-sdr", "Error: invalid staging directory"},
        {"/install/../install/tmp_staging/", "default-sdr", "Error: invalid staging directory"},
        {"/install/tmp_staging/", "default-sdr;id", "Error: invalid SDR name"},
        {"/install/tmp_staging/", "other-sdr", "Error: Unknown SDR other-sdr"},
        {"/tmp/", "default-sdr", "is not a staging directory of default-sdr"},
        {"/install/tmp_staging/", "default-sdr", "Invalid RPM Name " + renamed},
    };
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(run(c.staging, c.sdr, &out), 1) << c.staging << " " << c.sdr;
        EXPECT_NE(out.find(c.want), std::string::npos) << out;
        // The word must be in the output of each failing run, besides the special text, because it
        // is what marks a failure for the reader of the output.
        EXPECT_NE(out.find("Error"), std::string::npos) << out;
    }
    // None of the six runs may have put the package into the repository under the name of its
    // link.
    EXPECT_FALSE(std::filesystem::exists(zorv_repo() + renamed.substr(0, renamed.size() - 4)));
}

// Four requests are in flight at the same time. That the inventory lists all four packages shows
// the deposit was complete before it was read, although nothing was waited for in between.
TEST_F(Sim, FileWorkKeepsArrivalOrder)
{
    // Validate, deposit and inventory sent back to back: the copies and
    // header reads run on the pool, yet each request sees the effect of the
    // ones before it and the replies come in arrival order.
    using O = Json::Object;
    using A = Json::Array;
    std::vector<std::string> files, names;
    for (int i = 0; i < 4; ++i) {
        files.push_back(stage_rpm("bulk" + std::to_string(i), "1.0.0", "zorv"));
        names.push_back(files.back().substr(0, files.back().size() - 4));
    }
    A file_list(files.begin(), files.end());
    A name_list(names.begin(), names.end());
    uintptr_t v = send(TOLV_KIND_sdr_install_add_validate,
                       request(TOLV_KIND_sdr_install_add_validate, O{{"file_names", file_list}}));
    // The validate reply is not there yet, so the names for the deposit are worked out from the
    // file names beforehand, and only those are sent.
    uintptr_t d =
        send(TOLV_KIND_sdr_install_add_deposit, request(TOLV_KIND_sdr_install_add_deposit, O{{"tmp_pkgs", name_list}}));
    uintptr_t inv = send(TOLV_KIND_sdr_get_repo_inv, request(TOLV_KIND_sdr_get_repo_inv, O{}));
    uintptr_t stage = send(TOLV_KIND_sdr_get_staging_location, request(TOLV_KIND_sdr_get_staging_location, O{}));
    // Waiting for the third and fourth replies is enough: in arrival order the first two must be
    // recorded by then.
    Json inventory = wait_reply(inv).value_or(Json());
    ASSERT_TRUE(wait_reply(stage).has_value());
    EXPECT_EQ(names_of(inventory["repos"].as_array().at(2)["pkgs"]), names);
    std::vector<uintptr_t> order;
    {
        std::lock_guard g(mu);
        for (const auto &e : log)
            if (e.what == "reply")
                order.push_back(e.ctx);
    }
    // The list is compared whole, so the log may hold no other reply. This test therefore makes no
    // `call` before this point.
    EXPECT_EQ(order, (std::vector<uintptr_t>{v, d, inv, stage}));
    // This reply arrived long ago; `wait_reply` finds it in the log by its context.
    EXPECT_EQ(wait_reply(d).value_or(Json())["result"].as_int(-1), 0);
}

// Goes from a tar in the repository to its packages and back. The tar is seeded on the control
// socket, so no add is involved and the clean concerns the extraction alone.
TEST_F(Sim, ExtractOfATarOfPackages)
{
    // A tar of packages in the Zorv repository: checked, extracted on the
    // pool into the repository, distributed, and cleaned by its operation.
    using O = Json::Object;
    using A = Json::Array;
    std::string a = build_rpm("xa", "1.0.0", "zorv"), b = build_rpm("xb", "1.0.0", "zorv");
    auto file = [](const std::string &path) { return path.substr(path.rfind('/') + 1); };
    std::string tar = rp_root() + "/tmp/bundle.tar", out;
    // With -C the members are stored under their bare file names; a member with a folder in its
    // name would make the plane refuse the archive.
    ASSERT_EQ(run_program({"tar", "-cf", tar, "-C", rp_root() + "/tmp", file(a), file(b)}, {}, &out), 0) << out;
    ASSERT_TRUE(ctl("seed", Json(O{{"path", tar}}))["ok"].as_bool());
    std::string an = file(a).substr(0, file(a).size() - 4), bn = file(b).substr(0, file(b).size() - 4);

    EXPECT_EQ(
        (*call(TOLV_KIND_sdr_extract_pre_check_req,
               request(TOLV_KIND_sdr_extract_pre_check_req, O{{"op_id", 70}, {"names", A{"bundle.tar"}}})))["err_no"]
            .as_int(),
        0);
    // The check names the missing file in its text and does not spoil the operation: the same id
    // goes on to extract the tar.
    Json missing = *call(TOLV_KIND_sdr_extract_pre_check_req,
                         request(TOLV_KIND_sdr_extract_pre_check_req, O{{"op_id", 70}, {"names", A{"missing.tar"}}}));
    EXPECT_EQ(missing["errmsg"].as_string(), "ERROR! missing.tar is not in the repository");
    Json started = *call(TOLV_KIND_sdr_extract_start_req,
                         request(TOLV_KIND_sdr_extract_start_req, O{{"op_id", 70}, {"names", A{"bundle.tar"}}}));
    // The packages are reported by repository name, without ".rpm", and in the order in which they
    // stand in the tar.
    EXPECT_EQ(tolvsim::strings_of(started["extracted"]), (std::vector<std::string>{an, bn})) << started.dump();
    EXPECT_EQ(read_file(zorv_repo() + an), read_file(a));
    Json dist = *call(
        TOLV_KIND_sdr_extract_distribute_req,
        request(TOLV_KIND_sdr_extract_distribute_req, O{{"op_id", 70}, {"names", A{an, bn}}, {"repos", A{1, 2, 3}}}));
    EXPECT_EQ(dist["err_no"].as_int(), 0);

    // The clean carries only the operation id, so the simulator has to remember which files
    // operation 70 extracted. Both go; the tar itself stays, since it was there before.
    send(TOLV_KIND_sdr_install_extract_clean, request(TOLV_KIND_sdr_install_extract_clean, O{{"op_id", 70}}));
    ASSERT_TRUE(ctl("wait-request", Json(O{{"kind", TOLV_KIND_sdr_install_extract_clean}, {"timeout_ms", 20000}}))["ok"]
                    .as_bool());
    EXPECT_FALSE(std::filesystem::exists(zorv_repo() + an));
    EXPECT_FALSE(std::filesystem::exists(zorv_repo() + bn));
    EXPECT_EQ(names_of(repo_inv()["repos"].as_array()[2]["pkgs"]), std::vector<std::string>{"bundle.tar"});
}

// In the three cases the mode in the repository is the source's mode limited to 0644: 0600 stays
// 0600, 0644 stays 0644, and 0666 loses the write bits of group and others.
TEST_F(Sim, SeedKeepsTheSourcesReadersOnly)
{
    // A seeded file is readable in the repository by no more users than the
    // source was.
    struct Case {
        const char *name;
        mode_t source, repo;
    } const cases[] = {{"sdprivate", 0600, 0600}, {"sdpublic", 0644, 0644}, {"sdwide", 0666, 0644}};
    for (const Case &k : cases) {
        std::string path = build_rpm(k.name, "1.0.0", "zorv");
        // The mode is set explicitly, as that of a freshly built file depends on the umask of the
        // test's environment.
        ASSERT_EQ(chmod(path.c_str(), k.source), 0);
        Json a = ctl("seed", Json(Json::Object{{"path", path}}));
        ASSERT_TRUE(a["ok"].as_bool()) << a.dump();
        struct stat st {
        };
        ASSERT_EQ(stat((zorv_repo() + a["name"].as_string()).c_str(), &st), 0) << k.name;
        // `st_mode` also holds the file type; the mask leaves just the permission bits and the
        // set-id and sticky bits.
        EXPECT_EQ(st.st_mode & 07777, k.repo) << k.name;
    }
}

// Seeds two service packs, the first with two Zorv RPMs and the second with a Zorv and a tolvaran
// one, then follows them through download, both inactive lists and the status that tells when a
// change is complete.
TEST_F(Sim, ServicePackCatalogue)
{
    using O = Json::Object;
    using A = Json::Array;
    std::string a = build_rpm("spa", "1.0.0", "zorv"), b = build_rpm("spb", "1.0.0", "zorv"),
                t = build_rpm("spt", "1.0.0", "tolvaran"), c = build_rpm("spc", "1.0.0", "zorv");
    auto repo_name = [](const std::string &path) {
        std::string f = path.substr(path.rfind('/') + 1);
        return f.substr(0, f.size() - 4);
    };
    ASSERT_TRUE(ctl("seed-sp", Json(O{{"name", "zorv-sp1-base"}, {"rpms", A{a, b}}}))["ok"].as_bool());
    ASSERT_TRUE(ctl("seed-sp", Json(O{{"name", "zorv-sp2-fix"}, {"rpms", A{c, t}}}))["ok"].as_bool());
    // The name decides: one with a path in it and one that does not look like a service pack are
    // both refused, though their RPM list is fine.
    EXPECT_FALSE(ctl("seed-sp", Json(O{{"name", "../zorv-sp3-x"}, {"rpms", A{c}}}))["ok"].as_bool());
    EXPECT_FALSE(ctl("seed-sp", Json(O{{"name", "not-an-sp"}, {"rpms", A{c}}}))["ok"].as_bool());

    // Download: both SPs found, their information files in the RP's cache
    // in the format the node side reads.
    Json dl =
        *call(TOLV_KIND_sdr_download_sp,
              request(TOLV_KIND_sdr_download_sp, O{{"pkg_names", A{"zorv-sp1-base", repo_name(c), "zorv-sp2-fix"}}}));
    EXPECT_EQ(dl["err_no"].as_int(), 0) << dl.dump();
    EXPECT_EQ(tolvsim::strings_of(dl["found_sps"]), (std::vector<std::string>{"zorv-sp1-base", "zorv-sp2-fix"}));
    // Compared to the last character because another program reads this file. The tolvaran package
    // comes before the Zorv one although it was seeded second, and the paths carry ".rpm", which
    // the repository names do not.
    EXPECT_EQ(read_file(rp_root() + "/install/instmgr_cache/zorv-sp2-fix"),
              "Name: zorv-sp2-fix\nHostcount: 0\nSysadmincount: 1\nZorvcount: 1\nPackagepath: tolvaran_rpms/" +
                  repo_name(t) + ".rpm\nPackagepath: zorv_rpms/" + repo_name(c) + ".rpm\n");
    EXPECT_TRUE(std::filesystem::exists(rp_root() + "/install/instmgr_cache/zorv-sp1-base"));
    EXPECT_TRUE(std::filesystem::exists(admin_root() + "/install_repo/gl/tolvaran/" + repo_name(t)));
    Json unknown =
        *call(TOLV_KIND_sdr_download_sp, request(TOLV_KIND_sdr_download_sp, O{{"pkg_names", A{"zorv-sp9-none"}}}));
    // A name with the form of a service pack that is not in the catalogue is an error, while an
    // unknown plain package name in the same request kind is not reported as a missing pack.
    EXPECT_EQ(unknown["err_no"].as_int(), 1);
    EXPECT_EQ(unknown["errmsg"].as_string(), "Service pack zorv-sp9-none not found");

    // The show-inactive list names the known SPs with their RPMs, and the
    // inactive list leaves the information files out.
    Json si = *call(TOLV_KIND_sdr_get_show_inactive, request(TOLV_KIND_sdr_get_show_inactive, O{{"flag", 1}}));
    ASSERT_EQ(si["sp_list"]["sp_details"].as_array().size(), 2u) << si.dump();
    EXPECT_EQ(si["sp_list"]["sp_details"].as_array()[1]["sp_name"].as_string(), "zorv-sp2-fix");
    // The RPMs are in the order of the information file, tolvaran before Zorv, and not in the
    // order they were seeded in.
    EXPECT_EQ(tolvsim::strings_of(si["sp_list"]["sp_details"].as_array()[1]["rpm_names"]),
              (std::vector<std::string>{repo_name(t), repo_name(c)}));
    Json inactive =
        call(TOLV_KIND_sdr_get_inactive, request(TOLV_KIND_sdr_get_inactive, O{{"vm_types", A{3}}})).value_or(Json());
    // Limited to VM type 3, so the tolvaran package is missing from the list as well as the
    // information files.
    EXPECT_EQ(names_of(inactive["pkgs"]), (std::vector<std::string>{repo_name(a), repo_name(b), repo_name(c)}));

    // A change carrying SP 1 is finished only with the last of its active
    // RPMs (activation), or once none is left (deactivation).
    auto update = [&](uint32_t type, const std::string &pkg) {
        wirec_tolv_sdr_swp_update_req q{};
        q.hdr = hdr();
        // Both updates of a type share an operation id, 61 or 62, and differ only in the package.
        // The second must still be carried out, which the differing `sp_status` below shows, so a
        // replay needs more than an equal id.
        q.op_id = 60 + type;
        q.req_type = type;
        q.pkgs = arena.alloc<wirec_tolv_pkg_entry>();
        q.pkgs_cnt = 1;
        q.pkgs[0].name = arena.str(pkg);
        WIREC_SET(&q.pkgs[0], 1);
        q.vm_type = 3;
        q.sp_list.sp_details = arena.alloc<wirec_sp_detail>();
        q.sp_list.sp_cnt = 1;
        q.sp_list.sp_details[0].sp_name = arena.str("zorv-sp1-base");
        WIREC_SET(&q.sp_list.sp_details[0], 1);
        WIREC_SET(&q.sp_list, 1);
        for (int k : {1, 2, 3, 6, 9, 12})
            WIREC_SET(&q, k);
        return call(TOLV_KIND_sdr_swp_update, &q).value_or(Json());
    };
    // The pack consists of a and b. Activating a leaves b missing, so there is no status; b
    // completes it and gives 8. Taking a off leaves b active, so again none; with b gone the pack
    // is off entirely and the status is 8 once more.
    EXPECT_FALSE(update(1, repo_name(a)).has("sp_status"));
    EXPECT_EQ(update(1, repo_name(b))["sp_status"].as_int(), 8);
    EXPECT_FALSE(update(2, repo_name(a)).has("sp_status"));
    EXPECT_EQ(update(2, repo_name(b))["sp_status"].as_int(), 8);
}

// The simulator has no shell behind this request: it knows a few command forms, answers these and
// refuses any other text with the command repeated in the message.
TEST_F(Sim, CommandsOfTheFixedGrammarOnly)
{
    Json usage = exec("source /opt/ostrela/tolvaran/bin/swtasks.sh ; tol_dir_usage_in_pcent /tmp");
    ASSERT_EQ(usage["err_no"].as_int(), 0);
    std::string rec = usage["output"].as_string();
    unsigned pct = 0;
    unsigned long long kb = 0;
    char name[64], ip[32];
    // The record is name:address:percent:kilobytes, and all four fields must convert. The widths
    // 63 and 31 leave room for the terminating zero in the buffers of 64 and 32 bytes.
    EXPECT_EQ(sscanf(rec.c_str(), "%63[^:]:%31[^:]:%u:%llu", name, ip, &pct, &kb), 4) << rec;
    EXPECT_STREQ(ip, "127.1.255.1");

    EXPECT_EQ(exec("stat /no/such/file")["err_no"].as_int(), 1);

    const std::string show = "source /opt/ostrela/tolvaran/bin/swtasks.sh ;/opt/ostrela/tolvaran/bin/adminshow "
                             "'show install request'";
    EXPECT_EQ(exec(show)["output"].as_string(), "No install operation in progress");
    // The answer to "show install request" follows the SDR lock, so holding it is enough to change
    // the text; no install has to run.
    ASSERT_EQ((*lock(1))["err_no"].as_int(), 0);
    EXPECT_NE(exec(show)["output"].as_string(), "No install operation in progress");

    // The second package declares that it obsoletes `ospf`, the name of the first, and the command
    // below asks whether the one replaces the other.
    std::string base = stage_rpm("ospf", "1.0.0", "zorv"), smu = stage_rpm("ospfx", "1.0.1", "zorv", {"ospf"});
    ASSERT_EQ(deposit(validate({base, smu}))["result"].as_int(), 0);
    std::string find = "source /opt/ostrela/tolvaran/bin/swtasks.sh; find_obsolete " + smu.substr(0, smu.size() - 4) +
                       " " + base.substr(0, base.size() - 4);
    EXPECT_EQ(exec(find)["output"].as_string(), "Obsoletes the other pkg");

    // The plane's root has no tmp directory yet, and the touch does not have to create one.
    std::filesystem::create_directories(admin_root() + "/tmp");
    EXPECT_EQ(exec("touch /tmp/warm_activate.txt 2>&1")["err_no"].as_int(), 0);
    EXPECT_TRUE(std::filesystem::exists(admin_root() + "/tmp/warm_activate.txt"));

    // Each text either is an unknown command or starts like a known one and goes on with something
    // else. Seen from the plane's /tmp, "../../escape" would be a file next to the plane's root,
    // and the check after the loop looks for exactly that file.
    for (const char *bad : {"rm -rf /", "touch /tmp/../../escape", "source /etc/profile ; id", "stat /x; rm -rf /"}) {
        Json r = exec(bad);
        EXPECT_EQ(r["err_no"].as_int(), 1) << bad;
        EXPECT_EQ(r["errmsg"].as_string(),
                  std::string("Command not supported by the simulated administration plane: ") + bad);
    }
    EXPECT_FALSE(std::filesystem::exists(root.path("/escape")));
}

// Compares two requests about the same packages: the detail, which answers with ready-made text,
// and the view, which answers with separate members whose number grows with the level.
TEST_F(Sim, PackageDetailAndPackageView)
{
    using O = Json::Object;
    // Builds a package with summary, licence, file and tags of the test's choosing, which
    // `stage_rpm` does not offer, and links it into the staging directory. The returned file name
    // is what `validate` expects.
    auto stage = [&](const std::string &name, const std::vector<std::pair<std::string, std::string>> &tags) {
        swdfixture::RpmRecipe r;
        r.name = name;
        r.summary = name + " summary";
        r.license = "Test licence";
        r.files = {{"/opt/" + name + "/bin/run", "x"}};
        r.tags = tags;
        std::string built = swdfixture::build_rpm(r, rp_root() + "/tmp");
        std::string file = built.substr(built.rfind('/') + 1);
        std::filesystem::create_symlink(built, rp_root() + "/install/tmp_staging/" + file);
        return file;
    };
    std::string pd = stage("pdpkg", {{"VMTYPE", "tolvaran"}, {"PIPD", "PD"}, {"RESTARTTYPE", "reload"}});
    std::string pi = stage("pipkg", {{"VMTYPE", "zorv"}});
    ASSERT_EQ(deposit(validate({pd, pi}))["result"].as_int(), 0);

    // Package detail: the header's name, version and summary; files only
    // with "detail"; an unknown or non-local name is refused with a text.
    auto detail = [&](const std::string &name, const char *option) {
        O f{{"pkg_name", name}};
        if (option)
            f.emplace("option", option);
        return call(TOLV_KIND_sdr_get_pkg_detail, request(TOLV_KIND_sdr_get_pkg_detail, Json(f))).value_or(Json());
    };
    Json plain = detail("pdpkg-1.0.0-r1.x86_64", nullptr);
    ASSERT_EQ(plain["err_no"].as_int(), 0) << plain.dump();
    // The text is compared whole, including the padding of the labels, since it is printed to the
    // operator unchanged.
    EXPECT_EQ(plain["info"].as_string(),
              "Name        : pdpkg\nVersion     : 1.0.0\nRelease     : r1\nSummary     : pdpkg summary\n");
    EXPECT_NE(detail("pdpkg", "detail")["info"].as_string().find("Files:\n    /opt/pdpkg/bin/run\n"),
              std::string::npos);
    // An unknown name, one that climbs into the neighbouring repository and a full path: each is
    // refused with a text that repeats it. The second points at a package that does exist, so it
    // is refused for its form.
    for (const char *bad : {"nosuch", "../tolvaran/pdpkg-1.0.0-r1.x86_64", "/install_repo/gl/zorv/x"}) {
        Json r = detail(bad, nullptr);
        EXPECT_EQ(r["err_no"].as_int(), 1) << bad;
        EXPECT_NE(r["errmsg"].as_string().find(bad), std::string::npos) << bad;
        // The text is a whole line: the show prints it as it is.
        EXPECT_EQ(r["errmsg"].as_string().back(), '\n') << bad;
        EXPECT_FALSE(r.has("info")) << bad;
    }

    // Package view: level 0 names, 1 the tags, 2 the tags and the files;
    // PIPD from the RPM's tag.
    struct Case {
        // `detail` -1 leaves the member out of the request, which is then answered like level 0.
        // `pipd` is null where the member is not checked.
        std::string name;
        int detail; // -1: not sent
        int level;
        const char *pipd;
    };
    for (const Case &k : std::vector<Case>{
             {"pdpkg", -1, 0, nullptr}, {"pdpkg", 1, 1, "PD"}, {"pdpkg", 2, 2, "PD"}, {"pipkg", 2, 2, "PI"}}) {
        O f{{"pkg_name", k.name}};
        if (k.detail >= 0)
            f.emplace("detail", k.detail);
        Json r =
            call(TOLV_KIND_show_package_for_tolv, request(TOLV_KIND_show_package_for_tolv, Json(f))).value_or(Json());
        SCOPED_TRACE(k.name + " " + std::to_string(k.detail) + " " + r.dump());
        ASSERT_EQ(r["err_no"].as_int(), 0);
        EXPECT_EQ(r["detail_level"].as_int(), k.level);
        EXPECT_EQ(r["rpm_count"].as_int(), 1);
        ASSERT_EQ(r["rpms"].as_array().size(), 1u);
        const Json &row = r["rpms"].as_array()[0];
        EXPECT_EQ(row["rpm_name"].as_string(), k.name + "-1.0.0-r1");
        // The members appear step by step: version and summary from level 1 on, files only at
        // level 2. `pipkg` has no PIPD tag and is shown as PI, so that is the default.
        EXPECT_EQ(r.has("version"), k.level >= 1);
        EXPECT_EQ(row.has("summary"), k.level >= 1);
        EXPECT_EQ(row.has("files"), k.level == 2);
        if (k.pipd) {
            EXPECT_EQ(row["pipd"].as_string(), k.pipd);
        }
        if (k.level == 2) {
            // Counting the members of the row catches one that is missing or new at the full
            // level, even where its value is not looked at.
            EXPECT_EQ(row.as_object().size(), 13u);
            EXPECT_EQ(row["license"].as_string(), "Test licence");
            EXPECT_EQ(tolvsim::strings_of(row["files"]), (std::vector<std::string>{"/opt/" + k.name + "/bin/run"}));
        }
    }
    Json none =
        call(TOLV_KIND_show_package_for_tolv, request(TOLV_KIND_show_package_for_tolv, O{{"pkg_name", "nosuch"}}))
            .value_or(Json());
    EXPECT_EQ(none["err_no"].as_int(), 1);
    EXPECT_FALSE(none.has("rpms"));
}

// A single deposited plane package makes the texts of the views predictable, so they can be
// compared word for word.
TEST_F(Sim, ViewsOfThePlane)
{
    using O = Json::Object;
    std::string tol = stage_rpm("tolpkg", "1.0.0", "tolvaran");
    ASSERT_EQ(deposit(validate({tol}))["result"].as_int(), 0);
    auto view = [&](uint32_t kind, O f = {}) { return call(kind, request(kind, Json(f))).value_or(Json()); };

    // Active and committed: a row per plane node, its boot partition and
    // packages counted.
    for (uint32_t kind : {TOLV_KIND_sdr_inst_show_active_for_tolv, TOLV_KIND_sdr_inst_show_commit_for_tolv}) {
        Json r = view(kind);
        SCOPED_TRACE(r.dump());
        ASSERT_EQ(r["err_no"].as_int(), 0);
        // Checked first, because a loop over an empty list would pass without having tested
        // anything.
        ASSERT_FALSE(r["nodes"].as_array().empty());
        for (const Json &n : r["nodes"].as_array()) {
            EXPECT_NE(n["location"].as_string().find("RP"), std::string::npos);
            EXPECT_FALSE(n["boot_partition"].as_string().empty());
            // The count sent with a row has to match the names that follow it, whatever packages
            // the node happens to have.
            EXPECT_EQ(size_t(n["pkg_num"].as_int()), tolvsim::strings_of(n["pkg_names"]).size());
        }
    }
    EXPECT_EQ(view(TOLV_KIND_sdr_inst_show_inactive_for_tolv)["text"].as_string(),
              "1 inactive package(s) found:\n    tolpkg-1.0.0-r1\n");
    EXPECT_EQ(tolvsim::strings_of(view(TOLV_KIND_show_repo_for_tolv)["texts"]),
              (std::vector<std::string>{"tolpkg-1.0.0-r1"}));
    // The path is the file that the fixture puts into a package of this name and version. The
    // answer names the package without architecture; a path no package holds gets a sentence and
    // no error.
    EXPECT_EQ(view(TOLV_KIND_show_which_for_tolv, O{{"file_name", "/opt/tolpkg/1.0.0/file.txt"}})["text"].as_string(),
              "/opt/tolpkg/1.0.0/file.txt: tolpkg-1.0.0-r1\n");
    EXPECT_EQ(view(TOLV_KIND_show_which_for_tolv, O{{"file_name", "/no/file"}})["text"].as_string(),
              "No package in the software repository contains /no/file\n");
    EXPECT_EQ(view(TOLV_KIND_show_version_for_tolv)["text"].as_string().rfind("Version : ", 0), 0u);

    // "show request" follows the lock; the node views refuse while the
    // plane runs its own operation.
    EXPECT_EQ(tolvsim::strings_of(view(TOLV_KIND_show_request_for_tolv)["texts"]),
              (std::vector<std::string>{"No install operation in progress"}));
    // Held just long enough to see the request view change. It is released before the next step so
    // that the refusal below can come only from the plane's own operation.
    ASSERT_EQ((*lock(1))["err_no"].as_int(), 0);
    EXPECT_NE(tolvsim::strings_of(view(TOLV_KIND_show_request_for_tolv)["texts"]),
              (std::vector<std::string>{"No install operation in progress"}));
    ASSERT_EQ((*lock(0))["err_no"].as_int(), 0);
    // 600 seconds last far beyond the next request, so the plane is certainly still busy when the
    // view is asked for.
    ASSERT_TRUE(ctl("admin-op", Json(O{{"seconds", 600}}))["ok"].as_bool());
    Json busy = view(TOLV_KIND_sdr_inst_show_active_for_tolv);
    EXPECT_EQ(busy["err_no"].as_int(), 1);
    EXPECT_FALSE(busy.has("nodes"));
}

// SDR installs and the plane's own operations exclude each other in both directions: first the
// lock refuses the add, then the running add refuses the lock.
TEST_F(Sim, OwnAddActionHoldsThePlaneAndLeavesItsLog)
{
    using O = Json::Object;
    using A = Json::Array;
    auto add = [&] {
        return call(TOLV_KIND_sdr_inst_add_action_for_tolv,
                    request(TOLV_KIND_sdr_inst_add_action_for_tolv,
                            O{{"source_type", 0}, {"path", "/misc/disk1"}, {"pkgs", A{"tolpkg-1.0.0-r1"}}}))
            .value_or(Json());
    };
    ASSERT_EQ((*lock(1))["err_no"].as_int(), 0);
    EXPECT_EQ(add()["err_no"].as_int(), 1); // an SDR holds the lock
    ASSERT_EQ((*lock(0))["err_no"].as_int(), 0);

    // The counter is read after the refused add and before the accepted one, so the id must be
    // exactly one higher.
    uint32_t before = uint32_t(ctl("dump")["state"]["op_counter"].as_int());
    Json a = add();
    ASSERT_EQ(a["err_no"].as_int(), 0) << a.dump();
    uint32_t id = uint32_t(a["op_id"].as_int());
    EXPECT_EQ(id, before + 1);
    // Running: SDR locks refused, "show request" busy, a second add refused.
    EXPECT_NE((*lock(1))["err_no"].as_int(), 0);
    EXPECT_NE(tolvsim::strings_of(call(TOLV_KIND_show_request_for_tolv, request(TOLV_KIND_show_request_for_tolv, O{}))
                                      .value_or(Json())["texts"]),
              (std::vector<std::string>{"No install operation in progress"}));
    EXPECT_EQ(add()["err_no"].as_int(), 1);
    // Ends the plane's add at once instead of waiting for it to run its time. From here on its log
    // is complete and the lock is to be had again.
    ASSERT_TRUE(ctl("admin-op", Json(O{{"seconds", 0}}))["ok"].as_bool());
    EXPECT_EQ((*lock(1))["err_no"].as_int(), 0);
    ASSERT_EQ((*lock(0))["err_no"].as_int(), 0);

    // Its log by id and as the last one; an unknown id refused.
    Json byid = call(TOLV_KIND_sdr_inst_show_log_for_tolv,
                     request(TOLV_KIND_sdr_inst_show_log_for_tolv, O{{"op_id", int64_t(id)}}))
                    .value_or(Json());
    ASSERT_EQ(byid["err_no"].as_int(), 0);
    EXPECT_NE(byid["text"].as_string().find("tolpkg-1.0.0-r1"), std::string::npos);
    Json last = call(TOLV_KIND_show_log_detail_last_n_entries_for_tolv,
                     request(TOLV_KIND_show_log_detail_last_n_entries_for_tolv, O{{"last_n", 1}}))
                    .value_or(Json());
    ASSERT_EQ(last["entries"].as_array().size(), 1u) << last.dump();
    EXPECT_EQ(uint32_t(last["entries"].as_array()[0]["op_id"].as_int()), id);
    // Both requests must give the same text, so the log by id and the list of the last entries
    // show one and the same record.
    EXPECT_EQ(last["entries"].as_array()[0]["text"].as_string(), byid["text"].as_string());
    EXPECT_EQ(call(TOLV_KIND_sdr_inst_show_log_for_tolv,
                   request(TOLV_KIND_sdr_inst_show_log_for_tolv, O{{"op_id", int64_t(id + 5)}}))
                  .value_or(Json())["err_no"]
                  .as_int(),
              1);
    // Kept across a restart of the simulator.
    size_t conn = events("connect");
    // Killed without warning, so the log text compared below must have been on disk already and
    // cannot come from the memory of the first process.
    kill_sim(SIGKILL);
    start_sim();
    ASSERT_TRUE(wait_event("connect", conn + 1));
    EXPECT_EQ(call(TOLV_KIND_sdr_inst_show_log_for_tolv,
                   request(TOLV_KIND_sdr_inst_show_log_for_tolv, O{{"op_id", int64_t(id)}}))
                  .value_or(Json())["text"]
                  .as_string(),
              byid["text"].as_string());
}

// The daemon shows these messages to the operator while it waits. What matters is the context they
// carry, since it ties a message to one of several requests that may be open.
TEST_F(Sim, LongRequestsAndSendCarryUnaskedMessages)
{
    using O = Json::Object;
    const std::vector<std::string> order{"unasked sdr_install_operation_update",
                                         "unasked sdr_install_operation_progress", "reply"};
    // Each long kind: its update and progress before its reply, with that
    // request's context; the extension as configured (remove: 30 s).
    struct Case {
        uint32_t kind;
        Json fields;
        const char *update;
        int64_t extension;
    } cases[] = {
        {TOLV_KIND_sdr_install_commit, O{{"op_id", 9}, {"vm_type", 3}}, "Sysadmin: Install commit for operation 9\n",
         0},
        {TOLV_KIND_sdr_install_remove, O{{"op_id", 11}, {"names", Json::Array{"never-there"}}},
         "Sysadmin: Install remove for operation 11\n", 30},
        {TOLV_KIND_sdr_install_add_distribute, O{{"op_id", 12}},
         "Sysadmin: Install add distribution for operation 12\n", 0},
    };
    for (const auto &c : cases) {
        uintptr_t ctx = send(c.kind, request(c.kind, c.fields));
        ASSERT_TRUE(wait_reply(ctx).has_value()) << c.update;
        // The reply is the last message on a context, so once it is there the list is complete and
        // can be compared without waiting any further.
        auto got = events_of(ctx);
        std::vector<std::string> seen;
        for (const auto &[what, rec] : got)
            seen.push_back(what);
        ASSERT_EQ(seen, order) << c.update;
        EXPECT_EQ(got[0].second["text"].as_string(), c.update);
        // The extension is the extra time announced to the waiting daemon; among these kinds only
        // the remove asks for some, 30.
        EXPECT_EQ(got[0].second["extension"].as_int(), c.extension) << c.update;
        // The wording of the progress text is left open, but it must contain the operation's
        // number.
        EXPECT_NE(got[1].second["text"].as_string().find(std::to_string(c.fields["op_id"].as_int())), std::string::npos)
            << got[1].second.dump();
    }

    // `send` on demand: while a commit waits for its late reply, "latest-op"
    // gives the messages that commit's context; syslog lines carry none.
    ASSERT_TRUE(
        ctl("fault", Json(O{{"kind", TOLV_KIND_sdr_install_commit}, {"action", "delay"}, {"delay_ms", 600000}}))["ok"]
            .as_bool());
    // Counted before the commit is sent. The commit itself brings an update and a progress text;
    // these two have to arrive before the `send` commands so that the positions below are right.
    size_t before = events("unasked");
    uintptr_t pending = send(TOLV_KIND_sdr_install_commit, request(TOLV_KIND_sdr_install_commit, O{{"op_id", 13}}));
    ASSERT_TRUE(wait_event("unasked", before + 2));
    const Json sends[] = {
        O{{"update", "NULL"}, {"extension", 120}, {"request", "latest-op"}},
        O{{"update", "E: 0/RP0: disk failure"}, {"error", true}, {"location", "0/RP0"}, {"request", "latest-op"}},
        O{{"progress", "Copying packages\n"}, {"request", "latest-op"}},
        O{{"syslog", "install failed"}, {"level", 3}},
        O{{"syslog", "install step done"}, {"level", 6}},
    };
    for (const Json &s : sends)
        ASSERT_TRUE(ctl("send", s)["ok"].as_bool()) << s.dump();
    // Five commands give five more messages on top of the two of the commit, whichever context
    // they carry.
    ASSERT_TRUE(wait_event("unasked", before + 2 + std::size(sends)));
    auto op = events_of(pending);
    // On the commit's context there are its own two messages at 0 and 1 and the three sent for it
    // at 2 to 4. The two syslog lines are missing here and the reply, delayed by ten minutes, has
    // not come.
    ASSERT_EQ(op.size(), 5u);
    // "NULL" is an ordinary text here and must arrive as those four letters, along with the
    // extension of 120.
    EXPECT_EQ(op[2].second["text"].as_string(), "NULL");
    EXPECT_EQ(op[2].second["extension"].as_int(), 120);
    EXPECT_EQ(op[2].second["is_err_msg_update"].as_int(), 0);
    EXPECT_EQ(op[3].second["text"].as_string(), "E: 0/RP0: disk failure");
    EXPECT_EQ(op[3].second["is_err_msg_update"].as_int(), 1);
    EXPECT_EQ(op[3].second["location"].as_string(), "0/RP0");
    EXPECT_EQ(op[4].first, "unasked sdr_install_operation_progress");
    EXPECT_EQ(op[4].second["text"].as_string(), "Copying packages\n");
    std::vector<std::pair<int64_t, std::string>> logs;
    // Messages that belong to no request are recorded under context 0. The filter keeps other
    // unasked messages there out of the comparison.
    for (const auto &[what, rec] : events_of(0))
        if (what == "unasked syslog_message_to_zorv")
            logs.emplace_back(rec["level"].as_int(), rec["text"].as_string());
    EXPECT_EQ(logs, (std::vector<std::pair<int64_t, std::string>>{{3, "install failed"}, {6, "install step done"}}));
    EXPECT_FALSE(ctl("send", Json(O{{"nothing", 1}}))["ok"].as_bool());
    // After a restart the old connection and its request are gone.
    ctl("restart");
    // "latest-op" now refers to nothing, so the command is refused instead of sending the text
    // with an old context on the new connection.
    EXPECT_FALSE(ctl("send", Json(O{{"progress", "late"}, {"request", "latest-op"}}))["ok"].as_bool());
}

// Runs the plane's own add, extract, prepare, activate, deactivate, commit and remove one after
// another, each on the result of the one before. Success is read from the operation's log and from
// the views, because the reply only says that the action was accepted.
TEST_F(Sim, PlaneActionsChangeItsRepositoryAndProfiles)
{
    using O = Json::Object;
    using A = Json::Array;
    // A plane package and a tar holding another one on the plane's disk.
    std::string disk = admin_root() + "/misc/disk1";
    std::filesystem::create_directories(disk);
    std::string smu = build_rpm("tolsmu", "1.0.0", "tolvaran"), other = build_rpm("tolextra", "2.0.0", "tolvaran");
    auto file = [](const std::string &p) { return p.substr(p.rfind('/') + 1); };
    auto strip_rpm = [](const std::string &f) { return f.substr(0, f.size() - 4); };
    // The files lie below the plane's root, where its add looks for them; the RP's staging
    // directory plays no part in these actions.
    std::filesystem::copy_file(smu, disk + "/" + file(smu));
    std::string out;
    ASSERT_EQ(run_program({"tar", "-cf", disk + "/extra.tar", "-C", rp_root() + "/tmp", file(other)}, {}, &out), 0)
        << out;
    std::string smu_name = strip_rpm(file(smu)), other_name = strip_rpm(file(other));

    // Each action answers a new id at once; the plane's add and commit hold
    // it until admin-op 0 ends them.
    auto action = [&](uint32_t kind, Json fields) {
        Json r = call(kind, request(kind, fields)).value_or(Json());
        EXPECT_EQ(r["err_no"].as_int(), 0) << tolv_instmgr_kind_name(kind) << " " << r.dump();
        ctl("admin-op", Json(O{{"seconds", 0}}));
        return uint32_t(r["op_id"].as_int());
    };
    auto log = [&](uint32_t id) {
        return call(TOLV_KIND_sdr_inst_show_log_for_tolv,
                    request(TOLV_KIND_sdr_inst_show_log_for_tolv, O{{"op_id", int64_t(id)}}))
            .value_or(Json())["text"]
            .as_string();
    };
    auto view = [&](uint32_t kind) { return call(kind, request(kind, O{})).value_or(Json()); };
    // Looks at the first node's row only, which is enough to see a package come and go.
    auto active = [&](uint32_t kind) { return tolvsim::strings_of(view(kind)["nodes"].as_array().at(0)["pkg_names"]); };
    auto has = [](const std::vector<std::string> &v, const std::string &x) {
        return std::find(v.begin(), v.end(), x) != v.end();
    };

    uint32_t add = action(TOLV_KIND_sdr_inst_add_action_for_tolv,
                          O{{"source_type", 0}, {"path", "/misc/disk1"}, {"pkgs", A{file(smu), "extra.tar"}}});
    EXPECT_NE(log(add).find("finished successfully"), std::string::npos) << log(add);
    EXPECT_TRUE(std::filesystem::exists(admin_root() + "/install_repo/gl/tolvaran/" + smu_name));
    uint32_t ext = action(TOLV_KIND_sdr_inst_extract_action_for_tolv, O{{"names", A{"extra.tar"}}});
    // Ids are given out without gaps: the extraction follows the add directly, and neither the
    // views nor the log requests in between used one up.
    EXPECT_EQ(ext, add + 1);
    EXPECT_TRUE(std::filesystem::exists(admin_root() + "/install_repo/gl/tolvaran/" + other_name)) << log(ext);

    // Prepare by the add's id, shown by the prepare view; activate the
    // prepared packages; then deactivate the extracted one by name.
    uint32_t prep = action(TOLV_KIND_sdr_inst_prepare_action_for_tolv, O{{"ids", A{add}}, {"kind", 2}});
    auto prepared = tolvsim::strings_of(view(TOLV_KIND_show_prepare_for_tolv)["texts"]);
    // The view has a first line with the prepare's id and then one line per package, so two lines
    // mean one package. After the activation only one line is left.
    ASSERT_EQ(prepared.size(), 2u) << log(prep);
    EXPECT_NE(prepared[0].find(std::to_string(prep)), std::string::npos);
    EXPECT_EQ(prepared[1], "tolsmu-1.0.0-r1");
    // `kind` 3 takes what was prepared and needs no names; `kind` 1 on the next line names its
    // package. Both packages are active afterwards, and the committed view must not show them yet.
    action(TOLV_KIND_sdr_inst_activate_action_for_tolv, O{{"kind", 3}});
    action(TOLV_KIND_sdr_inst_activate_action_for_tolv, O{{"names", A{other_name}}, {"kind", 1}});
    EXPECT_TRUE(has(active(TOLV_KIND_sdr_inst_show_active_for_tolv), "tolsmu-1.0.0-r1"));
    EXPECT_FALSE(has(active(TOLV_KIND_sdr_inst_show_commit_for_tolv), "tolsmu-1.0.0-r1"));
    EXPECT_EQ(tolvsim::strings_of(view(TOLV_KIND_show_prepare_for_tolv)["texts"]).size(), 1u);
    uint32_t deact = action(TOLV_KIND_sdr_inst_deactivate_action_for_tolv, O{{"names", A{other_name}}, {"kind", 1}});
    EXPECT_NE(log(deact).find("finished successfully"), std::string::npos) << log(deact);

    // Commit: while it runs, a second commit on the same connection is
    // refused; the same request sent again after a reconnection answers its
    // id and starts nothing. Once it ended, the committed view holds the SMU.
    auto commit_action = [&] {
        return call(TOLV_KIND_sdr_inst_install_commit_for_tolv,
                    request(TOLV_KIND_sdr_inst_install_commit_for_tolv, O{}))
            .value_or(Json());
    };
    // Sent without the `action` helper, which would end the commit at once. It has to be running
    // still when the second commit and the repeated one arrive.
    Json first = commit_action();
    ASSERT_EQ(first["err_no"].as_int(), 0);
    // On the same connection an equal request counts as a new commit and is refused, since one is
    // running. Only after a reconnection is it taken for the repetition of a request whose answer
    // may have been lost.
    EXPECT_EQ(commit_action()["err_no"].as_int(), 1);
    size_t disc = events("disconnect"), conn = events("connect");
    ctl("fault", Json(O{{"kind", TOLV_KIND_show_version_for_tolv}, {"action", "disconnect"}}));
    send(TOLV_KIND_show_version_for_tolv, request(TOLV_KIND_show_version_for_tolv, O{}));
    ASSERT_TRUE(wait_event("disconnect", disc + 1));
    ASSERT_TRUE(wait_event("connect", conn + 1));
    EXPECT_EQ(commit_action(), first);
    // The counter still stands at the id of the first commit, so the repeated request did not
    // start an operation of its own.
    EXPECT_EQ(ctl("dump")["state"]["op_counter"].as_int(), first["op_id"].as_int());
    ctl("admin-op", Json(O{{"seconds", 0}}));
    EXPECT_TRUE(has(active(TOLV_KIND_sdr_inst_show_commit_for_tolv), "tolsmu-1.0.0-r1"));

    // A higher version of the SMU active too: the active view with flag 64
    // names the one it supersedes.
    std::string smu2 = build_rpm("tolsmu", "1.0.1", "tolvaran");
    std::filesystem::copy_file(smu2, disk + "/" + file(smu2));
    action(TOLV_KIND_sdr_inst_add_action_for_tolv,
           O{{"source_type", 0}, {"path", "/misc/disk1"}, {"pkgs", A{file(smu2)}}});
    action(TOLV_KIND_sdr_inst_activate_action_for_tolv, O{{"names", A{strip_rpm(file(smu2))}}, {"kind", 1}});
    // Flag 64 turns the active view into the list of superseded packages: with 1.0.0 and 1.0.1
    // both active, only 1.0.0 is named.
    Json sup =
        call(TOLV_KIND_sdr_inst_show_active_for_tolv, request(TOLV_KIND_sdr_inst_show_active_for_tolv, O{{"flag", 64}}))
            .value_or(Json());
    EXPECT_EQ(tolvsim::strings_of(sup["nodes"].as_array().at(0)["pkg_names"]),
              std::vector<std::string>{"tolsmu-1.0.0-r1"});

    // Remove by id: the active SMU is skipped, the inactive tar goes.
    uint32_t rm = action(TOLV_KIND_sdr_inst_remove_action_for_tolv, O{{"ids", A{add}}, {"kind", 2}});
    EXPECT_NE(log(rm).find("Skipped " + smu_name), std::string::npos) << log(rm);
    EXPECT_FALSE(std::filesystem::exists(admin_root() + "/install_repo/gl/tolvaran/extra.tar"));

    // What fails is in the log, under a new id: an unknown package, a source
    // outside the plane's root, activating with nothing prepared.
    struct Bad {
        uint32_t kind;
        Json fields;
        const char *says;
    } bad[] = {
        {TOLV_KIND_sdr_inst_add_action_for_tolv, O{{"source_type", 0}, {"path", "/../../etc"}, {"pkgs", A{"passwd"}}},
         "Error: package passwd not found"},
        {TOLV_KIND_sdr_inst_add_action_for_tolv, O{{"source_type", 1}, {"server", "h"}, {"path", "/d"}},
         "not reachable"},
        {TOLV_KIND_sdr_inst_deactivate_action_for_tolv, O{{"names", A{"nothing-1.0-1"}}, {"kind", 1}}, "is not active"},
        {TOLV_KIND_sdr_inst_activate_action_for_tolv, O{{"kind", 4}, {"nodes", A{"0/RP9"}}},
         "not a node of the administration plane"},
        {TOLV_KIND_sdr_inst_prepare_action_for_tolv, O{{"kind", 0}}, "no prepared packages to clean"},
        // A source's password is masked in the log the plane keeps.
        {TOLV_KIND_sdr_inst_add_action_for_tolv,
         O{{"source_type", 0}, {"path", "sftp://u:Sekr3t@h/d"}, {"pkgs", A{"x.rpm"}}},
         "install add sftp://u:******@h/d x.rpm"},
    };
    // `action` expects `err_no` 0 here as well: these operations are accepted, get an id and then
    // fail. Each log must hold the particular reason and the word "failed".
    for (const auto &b : bad) {
        std::string text = log(action(b.kind, b.fields));
        EXPECT_NE(text.find(b.says), std::string::npos) << text;
        EXPECT_NE(text.find("failed"), std::string::npos) << text;
    }
    // Nor is it in the plane's saved state or its journal of requests.
    EXPECT_EQ(swdtest::read_file(admin_root() + "/var/lib/tolv_instmgr/state.json").find("Sekr3t"), std::string::npos);
    EXPECT_EQ(ctl("journal").dump().find("Sekr3t"), std::string::npos);
    // What the plane keeps of the operators' words, its state and its
    // operations' logs, its own user alone reads.
    for (const auto &[path, mode] : {std::pair{"/var/lib/tolv_instmgr", 0700},
                                     {"/var/lib/tolv_instmgr/state.json", 0600},
                                     {"/var/log/install/instdb/log", 0700}}) {
        struct stat st {
        };
        ASSERT_EQ(stat((admin_root() + path).c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(mode)) << path;
    }
}

// The order of a long request's messages on its context.
static std::vector<std::string> kinds_seen(const std::vector<std::pair<std::string, Json>> &events)
{
    // Drops the records and keeps the kinds of message in arrival order, so that a test can
    // compare the sequence as a whole.
    std::vector<std::string> out;
    for (const auto &[what, rec] : events)
        out.push_back(what);
    return out;
}

// Follows a system upgrade through its partition: prepare, clean, activate, reload, and the
// clean-up that takes it back. Each stage leaves the state that the next one starts from.
TEST_F(Sim, SystemUpgradeOfANewVm)
{
    using O = Json::Object;
    using A = Json::Array;
    // A base image and a package in the repository.
    std::string iso = rp_root() + "/tmp/zorv-mini-7.1.0.iso";
    // The content is a placeholder, as nothing here boots it. The name counts: the image
    // zorv-mini-7.1.0 and the version 7.1.0 expected after the activation match it.
    std::ofstream(iso) << "iso image";
    ASSERT_TRUE(ctl("seed", Json(O{{"path", iso}}))["ok"].as_bool());
    std::string pkg = ctl("seed", Json(O{{"path", build_rpm("newpkg", "2.0.0", "zorv")}}))["name"].as_string();
    ASSERT_FALSE(pkg.empty());
    const Json nodes = A{O{{"rack", 0}, {"slot", 0}, {"instance", 0}}};
    // Returns a finished request that lives in `arena`, so it can go either to `send`, for a look
    // at its messages, or to `call`.
    auto prepare_lv = [&](uint32_t op, const std::string &base) {
        return request(TOLV_KIND_sdr_install_prepare_lv, O{{"op_id", op},
                                                           {"nodes", nodes},
                                                           {"system_op", 1},
                                                           {"base_image", base},
                                                           {"pkgs", A{O{{"rpm_name", pkg}, {"vm_type", 3}}}}});
    };
    // Two ids are involved: `op` is the clean's own operation, `prepared` the one whose partition
    // is to go.
    auto clean = [&](uint32_t op, uint32_t prepared) {
        return call(TOLV_KIND_sdr_install_prepare_clean,
                    request(TOLV_KIND_sdr_install_prepare_clean,
                            O{{"op_id", op}, {"prepared_op_id", prepared}, {"nodes", nodes}, {"system_op", 1}}))
            .value_or(Json())["result"]
            .as_int();
    };

    // The new partition: an operation update and a progress text with the
    // request's context before the reply.
    uintptr_t ctx = send(TOLV_KIND_sdr_install_prepare_lv, prepare_lv(50, "zorv-mini-7.1.0.iso"));
    Json r = wait_reply(ctx).value_or(Json());
    EXPECT_EQ(r["result"].as_int(), 0) << r.dump();
    EXPECT_EQ(kinds_seen(events_of(ctx)),
              (std::vector<std::string>{"unasked sdr_install_operation_update",
                                        "unasked sdr_install_operation_progress", "reply"}));
    // The base image is not in the repository, which gives 1. The operation id differs from that
    // of the successful prepare, so the answer cannot be a repeated one.
    EXPECT_EQ(call(TOLV_KIND_sdr_install_prepare_lv, prepare_lv(49, "zorv-none-7.2.0.iso"))
                  .value_or(Json())["result"]
                  .as_int(),
              1);
    // Cleaned once (0); then nothing is left (7), nor for an unknown id.
    EXPECT_EQ(clean(51, 50), 0);
    EXPECT_EQ(ctl("dump")["state"]["prepared_lv"].as_object().size(), 0u);
    // The same partition is cleaned again under a new operation id. With the old id the stored
    // answer 0 could come back; 7 says there was nothing left to clean.
    EXPECT_EQ(clean(52, 50), 7);
    EXPECT_EQ(clean(53, 77), 7);
    // The second clean of a centralised platform is answered the same way.
    EXPECT_EQ(call(TOLV_KIND_sdr_install_prepare_clean_lcp,
                   request(TOLV_KIND_sdr_install_prepare_clean_lcp, O{{"op_id", 53}, {"prepared_op_id", 78}}))
                  .value_or(Json())["result"]
                  .as_int(),
              7);

    // Activation of a new partition: the SDR boots the new image, the
    // upgrade stays uncommitted, a syslog line says it started.
    ASSERT_EQ(call(TOLV_KIND_sdr_install_prepare_lv, prepare_lv(54, "zorv-mini-7.1.0.iso"))
                  .value_or(Json())["result"]
                  .as_int(),
              0);
    // Counted before the activation, which brings at least three unasked messages. The wait makes
    // sure that they are in the log before it is searched.
    size_t logs = events("unasked");
    Json act = call(TOLV_KIND_sdr_install_activate,
                    request(TOLV_KIND_sdr_install_activate,
                            O{{"op_id", 55}, {"nodes", nodes}, {"system_op", 1}, {"base_iso", "zorv-mini-7.1.0.iso"}}))
                   .value_or(Json());
    EXPECT_EQ(act["result"].as_int(), 0) << act.dump();
    ASSERT_TRUE(wait_event("unasked", logs + 3));
    bool started = false;
    // The syslog line belongs to no request, so it is found under context 0; level and full text
    // both have to match.
    for (const auto &[what, rec] : events_of(0))
        started = started || (what == "unasked syslog_message_to_zorv" && rec["level"].as_int() == 6 &&
                              rec["text"].as_string() == "System upgrade activation started for operation 55");
    EXPECT_TRUE(started);
    EXPECT_EQ(at(profile(), "active/sdr/swp/image/name").as_string(), "zorv-mini-7.1.0");
    EXPECT_EQ(at(profile(), "active/sdr/swp/version").as_string(), "7.1.0");
    // The upgrade shows as not committed in the reply to the lock, the same flag the control
    // command `uncommitted-su` sets. The lock is given back right after.
    EXPECT_EQ((*lock(1))["not_committed"].as_int(), 1);
    ASSERT_EQ((*lock(0))["err_no"].as_int(), 0);

    // The system reload (no reply) is recorded once for the launcher.
    auto reload = [&] {
        // The number of the latest journal entry marks where this reload begins. The request is
        // sent twice, and without the mark the second wait could be met by the first reload.
        uint64_t seq = uint64_t(ctl("journal")["entries"].as_array().back()["seq"].as_int());
        send(TOLV_KIND_sdr_install_system_reload,
             request(TOLV_KIND_sdr_install_system_reload, O{{"op_id", 55}, {"crvm_smu", 0}}));
        ASSERT_TRUE(ctl("wait-request", Json(O{{"kind", TOLV_KIND_sdr_install_system_reload},
                                               {"since", int64_t(seq)},
                                               {"timeout_ms", 20000}}))["ok"]
                        .as_bool());
    };
    // The same operation asks twice, as a daemon may that lost its connection. The launcher must
    // see one reload, not two.
    reload();
    reload();
    Json reloads = ctl("reloads")["reloads"];
    ASSERT_EQ(reloads.as_array().size(), 1u) << reloads.dump();
    EXPECT_EQ(reloads.as_array()[0]["op_id"].as_int(), 55);
    EXPECT_EQ(reloads.as_array()[0]["crvm_smu"].as_int(), 0);
    EXPECT_TRUE(reloads.as_array()[0].has("t_s"));

    // The clean-up of the activation restores the previous profile.
    send(TOLV_KIND_su_activate_cleanup, request(TOLV_KIND_su_activate_cleanup, O{{"op_id", 55}}));
    ASSERT_TRUE(
        ctl("wait-request", Json(O{{"kind", TOLV_KIND_su_activate_cleanup}, {"timeout_ms", 20000}}))["ok"].as_bool());
    // The upgrade was not committed, so the clean-up can bring back the image that was active
    // before it, and the lock no longer reports uncommitted software.
    EXPECT_EQ(at(profile(), "active/sdr/swp/image/name").as_string(), "zorv-image-7.0.1");
    EXPECT_EQ((*lock(1))["not_committed"].as_int(), 0);
}

// The fixture `Sim` on a router that has two SDRs, both on the same route processor.
class SimTwoSdrs : public Sim
{
  protected:
    // Called during set-up before the simulator reads the configuration; a change made from the
    // test body would come too late.
    void configure(swd::RouterConf &conf) override
    {
        conf.simulation_keys.set("admin.sdrs", "default-sdr:1:0/RP0/VM0 second-sdr:2:0/RP0/VM0");
    }
};

TEST_F(SimTwoSdrs, SystemUpgradeNeedsASingleSdr)
{
    using O = Json::Object;
    Json r = call(TOLV_KIND_sdr_install_prepare_lv,
                  request(TOLV_KIND_sdr_install_prepare_lv, O{{"op_id", 5}, {"system_op", 1}, {"base_image", "x"}}))
                 .value_or(Json());
    // 9 is kept for a router on which this upgrade is not possible. The image "x" does not exist
    // either, which alone would give 1, so the number of SDRs is checked first.
    EXPECT_EQ(r["result"].as_int(), 9);
    EXPECT_TRUE(r.has("errmsg"));
}

// The fixture `Sim` with a second route processor, slot 1, in the same SDR. It lets one test speak
// for two daemons and play through a failover.
class SimTwoRps : public Sim
{
  protected:
    void configure(swd::RouterConf &conf) override
    {
        // The node has to exist on the router and also be named in the SDR's list, where the plus
        // sign joins it to RP0.
        conf.add_node("0/RP1/VM0", 0, 1, 0, 0, PLATFORM_CARD_RP);
        conf.simulation_keys.set("admin.sdrs", "default-sdr:1:0/RP0/VM0+0/RP1/VM0");
    }
};

// A remove asked again by the daemon that took over the operation, with the
// header of its own (a restarted daemon's pid, the other route processor's
// slot): answered from the replay record, the package removed once.
TEST_F(SimTwoRps, RemoveAskedAgainByTheDaemonThatTookOverIsReplayed)
{
    std::string file = stage_rpm("again", "1.0.0", "zorv");
    ASSERT_EQ(deposit(validate({file}))["result"].as_int(), 0);
    const std::string name = file.substr(0, file.size() - 4);
    // The reply of the real removal is kept; the package is gone after it, so only a stored answer
    // can look the same again.
    const Json first = remove(name, 31);
    ASSERT_EQ(first["err_no"].as_int(), 0);
    using Sender = void (*)(wirec_tolv_sdr_hdr &);
    // The lambdas capture nothing and each has a type of its own, so they are converted to one
    // function pointer type to stand in the same list. The first changes the pid only, the second
    // the pid and the slot.
    for (Sender taker :
         {Sender([](wirec_tolv_sdr_hdr &h) { h.requester_pid += 1000; }), Sender([](wirec_tolv_sdr_hdr &h) {
              h.requester_pid += 2000;
              h.slot = 1;
          })}) {
        // The whole reply must be equal. The header's pid and slot therefore cannot be part of
        // what a repeated request is recognised by.
        EXPECT_EQ(remove(name, 31, taker), first);
        EXPECT_TRUE(ctl("journal", Json(Json::Object{{"kind", TOLV_KIND_sdr_install_remove}}))["entries"]
                        .as_array()
                        .back()["replayed"]
                        .as_bool());
    }
}

// An add validated and deposited from RP0 and aborted by RP1's daemon after a
// failover: the clean from RP1 takes what the add deposited out of the
// repository and forgets the set RP0 staged.
TEST_F(SimTwoRps, CleanAfterAnAbortFromTheOtherRp)
{
    // Staged, validated and deposited on RP0; the slot 1 appears for the first time in the clean.
    std::string z = stage_rpm("zlate", "1.0.0", "zorv");
    ASSERT_EQ(validate({z})["result"].as_int(), 0);
    Json dep =
        ctl("deposit-staged", Json(Json::Object{{"dir", rp_root() + "/install/tmp_staging/"}, {"sdr", "default-sdr"}}));
    ASSERT_TRUE(dep["ok"].as_bool()) << dep.dump();
    const std::string zn = z.substr(0, z.size() - 4);
    ASSERT_TRUE(std::filesystem::exists(zorv_repo() + zn));
    ASSERT_NO_FATAL_FAILURE(clean_after_abort(9, zn, 1));
    EXPECT_FALSE(std::filesystem::exists(zorv_repo() + zn));
    // With its only package gone the Zorv group has no `pkgs` member at all.
    EXPECT_FALSE(repo_inv()["repos"].as_array()[2].has("pkgs"));
    EXPECT_TRUE(ctl("dump")["state"]["adds"].as_object().empty()) << ctl("dump")["state"]["adds"].dump();
}

// An add's clean undoes only what that add deposited, found by the SDR, the
// route processor and the operation id its validation named: its abort clean
// from the other RP after its success clean (its end cut off by a failover)
// takes its package out; neither the abort clean of another add, after this
// add's success clean was lost (the next add aborted before or after its own
// validation), nor that of the other RP's add of the same number does.
TEST_F(SimTwoRps, AnAddsCleanUndoesOnlyWhatThatAddDeposited)
{
    // What follows the add under test in each case. Two of them lose its success clean, so that
    // the simulator still takes the add for open when the next one is aborted.
    enum Then { abort_from_rp1, another_abort, lost_then_abort, lost_then_validated_abort, same_number_on_rp1 };
    struct Case {
        const char *what;
        Then then;
        bool removed;
    } cases[] = {
        {"its abort clean from the other RP after its success clean", abort_from_rp1, true},
        {"another add's abort clean", another_abort, false},
        {"its success clean lost, the next add aborted before validating", lost_then_abort, false},
        {"its success clean lost, the next add aborted after validating", lost_then_validated_abort, false},
        {"the other RP's add of the same number aborted", same_number_on_rp1, false},
    };
    // Names no packages, so the simulator must find by SDR, slot and operation id what there is to
    // undo. It returns whether the request was taken, which lets the callers assert on it.
    auto clean = [this](uint32_t slot, uint32_t op_id, bool success) {
        wirec_tolv_sdr_install_add_clean_req c{};
        c.hdr = hdr();
        c.hdr.slot = slot;
        c.op_id = op_id;
        c.success = success ? 1 : 0;
        for (int k = 1; k <= 3; ++k)
            WIREC_SET(&c, k);
        uint64_t seq = uint64_t(ctl("journal")["entries"].as_array().back()["seq"].as_int());
        send(TOLV_KIND_sdr_install_add_clean, &c);
        return ctl("wait-request", Json(Json::Object{{"kind", TOLV_KIND_sdr_install_add_clean},
                                                     {"since", int64_t(seq)},
                                                     {"timeout_ms", 20000}}))["ok"]
            .as_bool();
    };
    // `stage_rpm` serves RP0 only, so RP1's staging directory is made here and its file copied in
    // by hand.
    const std::string rp1_staging = root.path("/roots/0_RP1_VM0/install/tmp_staging/");
    std::filesystem::create_directories(rp1_staging);
    auto deposit_staged = [this](const std::string &dir) {
        return ctl("deposit-staged", Json(Json::Object{{"dir", dir}, {"sdr", "default-sdr"}}))["ok"].as_bool();
    };
    // `op` only goes up, so ids are never reused by accident: the adds get 21, 22, 24, 26 and 28
    // and the separate aborts 23, 25 and 27. In the last case both route processors use 28 on
    // purpose.
    uint32_t op = 20;
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const uint32_t id = ++op;
        // A new package per case; otherwise validation would skip one that an earlier case left in
        // the repository.
        std::string z = stage_rpm("zend" + std::to_string(n++), "1.0.0", "zorv");
        const std::string zn = z.substr(0, z.size() - 4);
        // The add of interest: on RP0, or for the last case on RP1.
        const uint32_t slot = k.then == same_number_on_rp1 ? 1 : 0;
        if (slot == 1)
            std::filesystem::copy_file(rp_root() + "/install/tmp_staging/" + z, rp1_staging + z);
        ASSERT_EQ(validate({z}, id, slot)["result"].as_int(), 0);
        ASSERT_TRUE(deposit_staged(slot == 1 ? rp1_staging : rp_root() + "/install/tmp_staging/"));
        ASSERT_TRUE(std::filesystem::exists(zorv_repo() + zn));
        const bool lost = k.then == lost_then_abort || k.then == lost_then_validated_abort;
        if (!lost) {
            ASSERT_TRUE(clean(slot, id, true));
        }
        switch (k.then) {
        case abort_from_rp1:
            ASSERT_TRUE(clean(1, id, false));
            break;
        case another_abort:
        case lost_then_abort:
            // The aborted add has a new id and deposited nothing, so this clean has nothing to
            // take out. It must not fall back on the package of the add before it.
            ASSERT_TRUE(clean(0, ++op, false));
            break;
        case lost_then_validated_abort:
        case same_number_on_rp1: {
            // The next add (of the same number on RP0 for the last case)
            // validates and deposits its own package, then aborts.
            const uint32_t next = k.then == same_number_on_rp1 ? id : ++op;
            std::string other = stage_rpm("znext" + std::to_string(n), "1.0.0", "zorv");
            ASSERT_EQ(validate({other}, next)["result"].as_int(), 0);
            ASSERT_TRUE(deposit_staged(rp_root() + "/install/tmp_staging/"));
            ASSERT_TRUE(clean(0, next, false));
            // Checked as well so that the case cannot pass by the clean doing nothing at all: the
            // aborted add loses its package and the other add keeps its own.
            EXPECT_FALSE(std::filesystem::exists(zorv_repo() + other.substr(0, other.size() - 4)))
                << "the aborted add's own package";
            break;
        }
        }
        EXPECT_EQ(std::filesystem::exists(zorv_repo() + zn), !k.removed);
        // The inventory must agree with the disk, so a file that was deleted may not stay listed,
        // nor the other way round.
        EXPECT_EQ(repo_inv().dump().find(zn) != std::string::npos, !k.removed) << repo_inv().dump();
    }
}

// Packages for the plane itself, changed from an SDR's operation: prepared, activated, cleaned up
// and deactivated. The result is read from the plane's part of the profile.
TEST_F(Sim, CrossVmPackagesOfThePlane)
{
    using O = Json::Object;
    using A = Json::Array;
    // Seeds a plane package with a chosen restart type, which the pre-check at the end reads, and
    // returns its repository name.
    auto plane_pkg = [&](const std::string &name, const std::string &restart) {
        swdfixture::RpmRecipe rc;
        rc.name = name;
        rc.files = {{"/opt/" + name + "/f", name}};
        rc.tags = {{"VMTYPE", "tolvaran"}, {"RESTARTTYPE", restart}};
        return ctl("seed", Json(O{{"path", swdfixture::build_rpm(rc, rp_root() + "/tmp")}}))["name"].as_string();
    };
    std::string smu = plane_pkg("tolfix", "reload"), light = plane_pkg("tollight", "process-restart");
    ASSERT_FALSE(smu.empty());
    auto crvm = [&](uint32_t kind, Json fields) { return call(kind, request(kind, fields)).value_or(Json()); };
    auto plane_active = [&] {
        std::vector<std::string> names;
        // `at` returns a copy, kept in a variable so that the entries stay alive while the loop
        // refers to them.
        Json pkgs = at(profile(), "tolv_profile/sdr/swp/packages");
        for (const Json &p : pkgs.as_array())
            names.push_back(p["name"].as_string());
        return names;
    };
    const std::vector<std::string> none;

    uintptr_t ctx =
        send(TOLV_KIND_sdr_inst_crvm_smu_prepare,
             request(TOLV_KIND_sdr_inst_crvm_smu_prepare, O{{"op_id", 60}, {"mode", 1}, {"pkg_names", A{smu}}}));
    Json prep = wait_reply(ctx).value_or(Json());
    EXPECT_EQ(prep["result"].as_int(), 0) << prep.dump();
    EXPECT_EQ(prep["prepare_mode"].as_int(), 1);
    // A long request like the others: update, progress and reply, three messages on its context.
    EXPECT_EQ(kinds_seen(events_of(ctx)).size(), 3u);
    EXPECT_EQ(crvm(TOLV_KIND_sdr_inst_crvm_smu_activate, O{{"op_id", 60}})["result"].as_int(), 0);
    EXPECT_EQ(plane_active(), std::vector<std::string>{smu});
    // The clean-up with the activation's id takes the package off the plane again.
    EXPECT_EQ(crvm(TOLV_KIND_crvm_acti_deacti_cleanup, O{{"op_id", 60}})["err_no"].as_int(), 0);
    EXPECT_EQ(plane_active(), none);
    // The same activation sent again is answered from the replay store and
    // changes nothing; an operation that prepared nothing is refused.
    EXPECT_EQ(crvm(TOLV_KIND_sdr_inst_crvm_smu_activate, O{{"op_id", 60}})["result"].as_int(), 0);
    // The answer says 0 and yet the plane has no package. The repetition returned the stored
    // answer and did not activate anew after the clean-up.
    EXPECT_EQ(plane_active(), none);
    EXPECT_EQ(crvm(TOLV_KIND_sdr_inst_crvm_smu_activate, O{{"op_id", 59}})["result"].as_int(), 1);

    // A clean (mode 0) echoes its mode and drops what was prepared.
    crvm(TOLV_KIND_sdr_inst_crvm_smu_prepare, O{{"op_id", 61}, {"mode", 1}, {"pkg_names", A{smu}}});
    // Same kind and same operation id as the prepare before it but another mode, and it is carried
    // out, not answered from the record. The activation after it finds nothing prepared and gives
    // 1.
    Json cl = crvm(TOLV_KIND_sdr_inst_crvm_smu_prepare, O{{"op_id", 61}, {"mode", 0}});
    EXPECT_EQ(cl["prepare_mode"].as_int(), 0);
    EXPECT_EQ(crvm(TOLV_KIND_sdr_inst_crvm_smu_activate, O{{"op_id", 61}})["result"].as_int(), 1);

    // Deactivation removes it; a package not active is refused.
    crvm(TOLV_KIND_sdr_inst_crvm_smu_prepare, O{{"op_id", 62}, {"mode", 1}, {"pkg_names", A{smu}}});
    crvm(TOLV_KIND_sdr_inst_crvm_smu_activate, O{{"op_id", 62}});
    EXPECT_EQ(crvm(TOLV_KIND_swdeployd_crvm_smu_deactivate, O{{"op_id", 63}, {"pkg_names", A{smu}}})["err_no"].as_int(),
              0);
    EXPECT_EQ(plane_active(), none);
    // A new operation id makes this a real second deactivation, and it fails because the package
    // is no longer active.
    EXPECT_EQ(crvm(TOLV_KIND_swdeployd_crvm_smu_deactivate, O{{"op_id", 64}, {"pkg_names", A{smu}}})["err_no"].as_int(),
              1);

    // The plane's deactivation check: 3 for a reload-type package, else 2.
    for (const auto &[name, want] : {std::pair{smu, 3}, std::pair{light, 2}}) {
        Json pc = crvm(TOLV_KIND_swdeployd_deactivate_tolv_pkgs_precheck, O{{"op_id", 65}, {"pkg_names", A{name}}});
        EXPECT_EQ(pc["restart_type"].as_int(), want) << name;
    }
    // Compatibility of an image.
    Json comp = crvm(TOLV_KIND_sdr_check_sdr_admin_comp, O{{"image_names", A{"zorv-mini-7.1.0.iso"}}});
    EXPECT_EQ(comp["is_sdr_admin_comp"].as_int(), 1);
    EXPECT_NE(comp["comp_log"].as_string().find("compatible with zorv-mini-7.1.0.iso"), std::string::npos);
}

// A service pack with one Zorv and one plane package is followed through three places: the SDR's
// list of packs, the flag on its packages and the plane's own record.
TEST_F(Sim, ServicePacksInProfilesAndThePlaneRecord)
{
    using O = Json::Object;
    using A = Json::Array;
    std::string a = build_rpm("spza", "1.0.0", "zorv"), t = build_rpm("spzt", "1.0.0", "tolvaran");
    auto repo_name = [](const std::string &path) {
        std::string f = path.substr(path.rfind('/') + 1);
        return f.substr(0, f.size() - 4);
    };
    ASSERT_TRUE(ctl("seed-sp", Json(O{{"name", "zorv-sp3-fix"}, {"rpms", A{a, t}}}))["ok"].as_bool());
    const Json sp_list = O{{"sp_details", A{O{{"sp_name", "zorv-sp3-fix"}}}}};
    auto req = [&](uint32_t kind, Json fields) { return call(kind, request(kind, fields)).value_or(Json()); };
    // Both RPMs of the SP active: the Zorv one in the SDR, the plane's
    // through a cross-VM activation.
    swp_add(repo_name(a), 70);
    req(TOLV_KIND_sdr_inst_crvm_smu_prepare, O{{"op_id", 71}, {"mode", 1}, {"pkg_names", A{repo_name(t)}}});
    ASSERT_EQ(req(TOLV_KIND_sdr_inst_crvm_smu_activate, O{{"op_id", 71}})["result"].as_int(), 0);

    // Type 8 kind 1: the SDR's SPs hold it, and the change is finished.
    Json up = req(TOLV_KIND_sdr_swp_update,
                  O{{"op_id", 72}, {"req_type", 8}, {"change_kind", 1}, {"vm_type", 3}, {"sp_list", sp_list}});
    EXPECT_EQ(up["err_no"].as_int(), 0) << up.dump();
    // A request of type 8 changes only the pack's entry. The status is 8 at once because both of
    // its RPMs were made active above.
    EXPECT_EQ(up["sp_status"].as_int(), 8);
    EXPECT_EQ(tolvsim::strings_of(at(up, "sdr_profile/sdr/swp/sp_names")), std::vector<std::string>{"zorv-sp3-fix"});
    // Entries of the SP's RPMs carry the SP flag in the replies of the
    // profile, the master update and the profile update; others do not.
    auto flags = [&](const Json &pkgs) {
        std::map<std::string, int64_t> out;
        for (const Json &p : pkgs.as_array())
            out[p["name"].as_string()] = p.has("sp_flag") ? p["sp_flag"].as_int() : 0;
        return out;
    };
    // Only the Zorv package is expected: the plane's package is active too but does not belong to
    // the SDR's profile.
    const std::map<std::string, int64_t> want{{repo_name(a), 1}};
    EXPECT_EQ(flags(at(up, "sdr_profile/sdr/swp/packages")), want) << up.dump();
    EXPECT_EQ(flags(at(profile(), "active/sdr/swp/packages")), want);
    EXPECT_EQ(flags(at(req(TOLV_KIND_sdr_master_swp_update, O{}), "sdr_profile/sdr/swp/packages")), want);
    Json details = profile()["sp_details"];
    ASSERT_EQ(details.as_array().size(), 1u) << details.dump();
    EXPECT_EQ(details.as_array()[0]["sp_name"].as_string(), "zorv-sp3-fix");

    // Kind 2 takes it off; with its RPMs still active the change is not
    // finished yet.
    Json down = req(TOLV_KIND_sdr_swp_update,
                    O{{"op_id", 73}, {"req_type", 8}, {"change_kind", 2}, {"vm_type", 3}, {"sp_list", sp_list}});
    // Taking the pack off is complete only when none of its RPMs is active. Both still are, so the
    // reply has no status, although the pack has already left the list.
    EXPECT_FALSE(down.has("sp_status")) << down.dump();
    EXPECT_EQ(at(down, "sdr_profile/sdr/swp/sp_names"), Json());
    EXPECT_EQ(flags(at(profile(), "active/sdr/swp/packages")), (std::map<std::string, int64_t>{{repo_name(a), 0}}));

    // Knock-or-add: the plane's record of SPs.
    auto plane_sps = [&] { return tolvsim::strings_of(at(profile(), "tolv_profile/sdr/swp/sp_names")); };
    // `kind` 1 enters the pack in the plane's record and 2 takes it out. This record is apart from
    // the SDR's list, from which the pack was just removed.
    EXPECT_EQ(
        req(TOLV_KIND_sdr_knock_or_add_sp, O{{"op_id", 74}, {"sp_list", sp_list}, {"kind", 1}})["err_no"].as_int(), 0);
    EXPECT_EQ(plane_sps(), std::vector<std::string>{"zorv-sp3-fix"});
    req(TOLV_KIND_sdr_knock_or_add_sp, O{{"op_id", 75}, {"sp_list", sp_list}, {"kind", 2}});
    EXPECT_EQ(plane_sps(), std::vector<std::string>{});
}

// One staged tar has to be treated as the three things inside it, without the node's directory
// being touched. The test follows the tar through validation, deposit and clean-up and finds its
// service pack in the catalogue.
TEST_F(Sim, AddExpandsATarAndAServicePackImage)
{
    using O = Json::Object;
    using A = Json::Array;
    // A tar of a Zorv and a plane package and the information file of the
    // service pack they form, staged as one file.
    std::string x = build_rpm("bunx", "1.0.0", "zorv"), y = build_rpm("buny", "1.0.0", "tolvaran");
    auto file = [](const std::string &p) { return p.substr(p.rfind('/') + 1); };
    // The file name without ".rpm", which is the name the package gets in the repository.
    auto stem = [&](const std::string &p) { return file(p).substr(0, file(p).size() - 4); };
    // The stream is a temporary and is closed at the end of the statement, so the information file
    // is complete when tar reads it.
    std::ofstream(rp_root() + "/tmp/zorv-sp4-pack")
        << "Name: zorv-sp4-pack\nHostcount: 0\nSysadmincount: 1\nZorvcount: 1\nPackagepath: tolvaran_rpms/" << file(y)
        << "\nPackagepath: zorv_rpms/" << file(x) << "\n";
    std::string out;
    ASSERT_EQ(run_program({"tar", "-cf", rp_root() + "/tmp/bundle.tar", "-C", rp_root() + "/tmp", file(x), file(y),
                           "zorv-sp4-pack"},
                          {}, &out),
              0)
        << out;
    std::filesystem::create_symlink(rp_root() + "/tmp/bundle.tar", rp_root() + "/install/tmp_staging/bundle.tar");

    Json v = validate({"bundle.tar"});
    ASSERT_EQ(v["result"].as_int(), 0) << v.dump();
    // The members are listed in the order of the tar. The information file is accepted alongside
    // the packages and goes to the Zorv repository, hence {3, 2, 3} below.
    EXPECT_EQ(tolvsim::strings_of(v["tmp_pkgs"]), (std::vector<std::string>{stem(x), stem(y), "zorv-sp4-pack"}));
    EXPECT_EQ(v["tmp_pkg_repos"], Json(A{3, 2, 3}));
    // The path names the member as if it lay in the staging directory, though the plane expanded
    // it elsewhere. The deposit takes these paths back unchanged.
    EXPECT_EQ(tolvsim::strings_of(v["valid_pkgs"]).at(0), "/install/tmp_staging/" + stem(x));
    // Nothing was written into the node's staging directory.
    size_t staged = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(rp_root() + "/install/tmp_staging"))
        ++staged;
    // Only the link to the tar is there, as staged.
    EXPECT_EQ(staged, 1u);

    ASSERT_EQ(deposit(v)["result"].as_int(), 0);
    EXPECT_TRUE(std::filesystem::exists(zorv_repo() + stem(x)));
    // The add's clean-up takes away what the plane expanded.
    std::string expanded = admin_root() + "/var/lib/tolv_instmgr/expand/default-sdr/bundle.tar";
    EXPECT_TRUE(std::filesystem::exists(expanded));
    // The latest journal entry before the clean is sent, so the wait below looks only at what
    // comes after it.
    uint64_t seq = uint64_t(ctl("journal")["entries"].as_array().back()["seq"].as_int());
    send(TOLV_KIND_sdr_install_add_clean, request(TOLV_KIND_sdr_install_add_clean, O{{"op_id", 3}, {"success", 1}}));
    ASSERT_TRUE(
        ctl("wait-request",
            Json(O{{"kind", TOLV_KIND_sdr_install_add_clean}, {"since", int64_t(seq)}, {"timeout_ms", 20000}}))["ok"]
            .as_bool());
    // A success clean removes the expanded copy and keeps what was deposited, which the next line
    // checks on the plane's package.
    EXPECT_FALSE(std::filesystem::exists(expanded));
    EXPECT_TRUE(std::filesystem::exists(admin_root() + "/install_repo/gl/tolvaran/" + stem(y)));
    // The service pack joined the catalogue: the download finds it.
    Json sp = ctl("dump")["state"]["sps"]["zorv-sp4-pack"];
    EXPECT_EQ(tolvsim::strings_of(sp["tolvaran"]), std::vector<std::string>{stem(y)});
    EXPECT_EQ(tolvsim::strings_of(sp["zorv"]), std::vector<std::string>{stem(x)});
    Json dl = call(TOLV_KIND_sdr_download_sp, request(TOLV_KIND_sdr_download_sp, O{{"pkg_names", A{"zorv-sp4-pack"}}}))
                  .value_or(Json());
    EXPECT_EQ(tolvsim::strings_of(dl["found_sps"]), std::vector<std::string>{"zorv-sp4-pack"}) << dl.dump();
}
