// The generic states on the daemon's library with its state machine on a
// reactor thread and a scripted administration plane: the lock and its
// answers, the precheck, the start, the end on both roads, the lock reply of
// a restarted operation and the profile and reload requests.
#include "peers_fixture.hpp"

#include "core/instmgr_op_kinds.h"
#include "core/ports.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_track.h"
#include "instcomm_arch.h"
#include "pkgdist_fake.hpp"
#include "plane/instmgr_tolv.h"
#include "platform.h"
#include "swd/format.hpp"
#include "tstamp.h"
#include "yoss.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using peerstest::op_lines;

namespace
{
constexpr uint32_t k_kind_lock = 1, k_kind_swp = 24, k_kind_disk = 52, k_kind_sp = 53, k_kind_reload = 58;
constexpr uint32_t k_state_check = 2, k_state_remove_precheck = 59, k_state_remove = 60, k_state_remove_success = 61,
                   k_state_self_test = 82;
constexpr uint64_t k_second = 1'000'000'000ull;

// How the scripted plane answers lock requests, and what it saw.
struct Script {
    int32_t lock_status = 0;
    const char *lock_msg = nullptr;
    uint8_t not_committed = 0;
    bool answer_lock = true;
    uint32_t last_op_id = 0; // the highest id the plane has had (0: not told)
};
struct Seen {
    uint32_t kind;
    uint8_t set = 0, aborted = 0;
    uint32_t change_kind = 0, action = 0;
    bool has_change_kind = false;
    uint8_t crvm = 0;
    std::vector<std::string> pkgs{};
    bool has_deactivate = false;
    uint8_t deactivate = 0;
    uint32_t op_id = 0; // the operation a lock request names (0: none)
};
peerstest::PlaneScript<Seen, Script> scripted;

void on_plane_request(tolv_instmgr_server_t *s, const tolv_instmgr_request_info_t *info, const void *req, void *)
{
    if (info->kind != k_kind_lock && info->kind != k_kind_swp && info->kind != k_kind_disk && info->kind != k_kind_sp &&
        info->kind != k_kind_reload)
        return;
    Seen r{info->kind};
    if (info->kind == k_kind_lock) {
        const auto *q = static_cast<const wirec_tolv_sdr_check_n_set_op_req *>(req);
        r.set = q->set;
        r.aborted = q->aborted;
        r.action = q->action;
        r.op_id = WIREC_HAS(q, 9) ? q->op_id : 0;
    } else if (info->kind == k_kind_swp) {
        const auto *q = static_cast<const wirec_tolv_sdr_swp_update_req *>(req);
        r.has_change_kind = WIREC_HAS(q, 4);
        r.change_kind = q->change_kind;
    } else if (info->kind == k_kind_sp) {
        const auto *q = static_cast<const wirec_tolv_sdr_download_sp_req *>(req);
        for (uint32_t i = 0; WIREC_HAS(q, 2) && i < q->pkg_names_cnt; ++i)
            r.pkgs.emplace_back(q->pkg_names[i]);
        r.has_deactivate = WIREC_HAS(q, 3);
        r.deactivate = q->deactivate;
    } else if (info->kind == k_kind_reload) {
        r.crvm = static_cast<const wirec_tolv_sdr_install_system_reload_req *>(req)->crvm_smu;
    }
    const Script sc = scripted.take(r);
    if (info->kind != k_kind_lock || info->request_id == 0)
        return;
    const auto *q = static_cast<const wirec_tolv_sdr_check_n_set_op_req *>(req);
    if (q->set == 1 && !sc.answer_lock)
        return;
    wirec_tolv_sdr_check_n_set_op_reply rep{};
    rep.err_no = q->set == 1 ? sc.lock_status : 0;
    WIREC_SET(&rep, 1);
    if (q->set == 1 && sc.lock_msg != nullptr) {
        rep.errmsg = const_cast<char *>(sc.lock_msg);
        WIREC_SET(&rep, 2);
    }
    rep.not_committed = sc.not_committed;
    WIREC_SET(&rep, 3);
    if (sc.last_op_id != 0) {
        rep.last_op_id = sc.last_op_id;
        WIREC_SET(&rep, 4);
    }
    tolv_instmgr_server_reply(s, info->conn, info->kind, info->request_id, &rep, 0);
}

class GenTest : public peerstest::DaemonTest
{
  protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        register_lock_templates();
        // Files pushed to the other route processors go to the stand-in of
        // package distribution.
        pkgdist_fake::reset();
        // Directory synchronisation keeps the loop its completions are
        // posted to and its directory under the node root: the node root is
        // this test's, so both are bound again for each test.
        on_reactor([] {
            instcomm_rp_sync_init(nullptr, gl.reactor_loop);
            instcomm_rp_sync_set_dir(2, "/var/log/install/instdb/", 1);
        });
        gl.sdr_name = strdup("default-sdr");
        gl.sdr_info_received = 1;
        scripted.set({});
        std::free(con_output);
        con_output = nullptr;
        gl_op_req_data[0] = '\0';
    }
    void TearDown() override
    {
        DaemonTest::TearDown();
        std::free(con_output);
        con_output = nullptr;
    }
    void connect_plane()
    {
        start_plane();
        evtest::on_loop(plane_loop.loop(), [this] { tolv_instmgr_server_set_handler(plane, 0, on_plane_request); });
        tstamp_reset();
        tstamp_set_scale(50);
        on_reactor([] { ASSERT_EQ(instmgr_tolv_instmgr_init(), 0u); });
        ASSERT_TRUE(wait_logged("Connected to tolvaran instmgr\n"));
    }
    // A new operation of the action list, as an entry point leaves it.
    instmgr_fsm_operation *new_op(std::vector<uint32_t> actions, std::vector<std::string> pkgs = {})
    {
        instmgr_fsm_operation *op = start_op();
        on_reactor([&] {
            for (size_t i = 0; i < actions.size(); ++i)
                op->fsm_input.action[i] = actions[i];
            op->fsm_input.action_cnt = static_cast<uint32_t>(actions.size());
            op->fsm_input.pkg_cnt = static_cast<uint32_t>(pkgs.size());
            if (!pkgs.empty()) {
                op->fsm_input.pkgs = static_cast<char **>(calloc(pkgs.size(), sizeof(char *)));
                op->fsm_input.pkg_repos = static_cast<uint32_t *>(calloc(pkgs.size(), sizeof(uint32_t)));
                for (size_t i = 0; i < pkgs.size(); ++i)
                    op->fsm_input.pkgs[i] = strdup(pkgs[i].c_str());
            }
            std::strcpy(op->user, "u");
            std::snprintf(op->command, sizeof op->command, "install %s", pkgs.empty() ? "remove" : "activate p");
        });
        return op;
    }
    void post(uint32_t ev)
    {
        on_reactor([ev] {
            auto poster = ev == EV_INST_CHECK_TOLVARAN_OP ? instmgr_fsm_post_ev_inst_check_tolvaran_op
                                                          : instmgr_fsm_post_ev_inst_state_success;
            ASSERT_GE(instmgr_fsm_post_guarded("test", 0, poster, ev), 0);
        });
    }
    bool wait_state(uint32_t state)
    {
        for (int i = 0; i < 50000; ++i) {
            uint32_t now = 0;
            on_reactor([&] { now = gl.fsm_state; });
            if (now == state)
                return true;
        }
        return false;
    }
    bool wait_ended()
    {
        for (int i = 0; i < 50000; ++i) {
            bool done = false;
            on_reactor([&] { done = gl.op_in_progress == 0 && gl.fctx == nullptr; });
            if (done)
                return true;
            evtest::on_loop(plane_loop.loop(), [] {});
        }
        return false;
    }
    bool wait_seen(size_t n)
    {
        return wait_until([&] { return scripted.all().size() >= n; });
    }
    std::vector<Seen> requests() { return scripted.all(); }
    std::string syslog() const
    {
        std::string p = root.path(YOSS_LOG_FILE);
        return access(p.c_str(), F_OK) == 0 ? swdtest::read_file(p) : "";
    }
};

// The lock's answer decides the operation; a granted one gives its id, past
// the id file and past the highest id the plane has had from this SDR (a
// route processor made primary while the other was down has not seen the
// other's operations). The unlock names the operation.
TEST_F(GenTest, LockAnswersDecideTheOperation)
{
    struct Case {
        const char *name;
        int32_t status;
        const char *msg;
        uint8_t not_committed;
        std::vector<uint32_t> actions;
        const char *shown;     // the refusal the user sees; nullptr: granted
        uint32_t plane_last{}; // the plane's highest id (0: not told)
        uint32_t id{};         // the granted operation's id
    };
    const Case cases[] = {
        {"busy",
         5,
         nullptr,
         0,
         {INSTMGR_ACT_REMOVE},
         "ERROR! there is an active Admin install operation already running, please try later\n"},
        {"busy with the plane's text", 5, "plane says no", 0, {INSTMGR_ACT_REMOVE}, "plane says no\n"},
        {"upgrade not committed",
         0,
         nullptr,
         1,
         {INSTMGR_ACT_PREPARE, INSTMGR_ACT_ACTIVATE},
         "ERROR! there was an SU/ISSU done. please perform install commit before proceeding with any other "
         "prepare/activate/deactivate operation\n"},
        {"granted", 0, nullptr, 1, {INSTMGR_ACT_REMOVE}, nullptr, 0, 1},
        {"granted, the plane has had a later id", 0, nullptr, 0, {INSTMGR_ACT_REMOVE}, nullptr, 41, 42},
        {"granted, the plane's last id is behind", 0, nullptr, 0, {INSTMGR_ACT_REMOVE}, nullptr, 7, 43},
    };
    connect_plane();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        scripted.change([&](Script &sc) {
            sc.lock_status = c.status;
            sc.lock_msg = c.msg;
            sc.not_committed = c.not_committed;
            sc.last_op_id = c.plane_last;
        });
        op_lines.clear();
        gl.operation_id = 0;
        instmgr_fsm_operation *op = new_op(c.actions, {});
        on_reactor([op] { op->force = 1; });
        post(EV_INST_CHECK_TOLVARAN_OP);
        if (c.shown != nullptr) {
            ASSERT_TRUE(wait_ended());
            EXPECT_STREQ(con_output, c.shown);
            // A refusal before the start takes no id and raises no abort record.
            EXPECT_EQ(syslog().find("OPERATION_ABORT"), std::string::npos);
            EXPECT_TRUE(logged("send EV_INST_ABORT to state machine\n"));
            continue;
        }
        ASSERT_TRUE(wait_state(k_state_remove_precheck));
        on_reactor([op, &c] {
            EXPECT_EQ(gl.operation_id, c.id);
            EXPECT_EQ(op->has_fsm_lock, 1u);
            EXPECT_EQ(op->force, 0u);
            EXPECT_EQ(op->prestart_failed, 0u);
            EXPECT_EQ(op->fsm_op.current_action, static_cast<uint32_t>(INSTMGR_ACT_REMOVE));
        });
        EXPECT_EQ(swdtest::read_file(root.path(INSTMGR_OP_ID_FILE)), std::to_string(c.id));
        EXPECT_TRUE(op_logged(swd::format("Install operation %u started by u:\n  install remove\n", c.id)));
        EXPECT_TRUE(op_logged("Warning: 'force' option has been disabled. Install will perform package compatibility "
                              "check\n"));
        EXPECT_STREQ(gl_op_req_data, swd::format("User u, Op Id %u\ninstall remove  \n", c.id).c_str());
        EXPECT_TRUE(logged("send EV_INST_DISK_SPACE_PRECHECK to state machine\n"));
        EXPECT_TRUE(logged("Operation checkpointed\n"));
        const size_t seen = requests().size();
        on_reactor([] { ASSERT_EQ(INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort), 0); });
        ASSERT_TRUE(wait_ended());
        ASSERT_TRUE(wait_seen(seen + 1));
        const Seen unlock = requests().back();
        EXPECT_EQ(unlock.set, 0u);
        EXPECT_EQ(unlock.op_id, c.id) << "the unlock names its operation";
    }
    std::vector<Seen> r = requests();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0].set, 1u);
    EXPECT_EQ(r[0].op_id, 0u) << "a new operation's lock names none";
    EXPECT_EQ(r[0].action, static_cast<uint32_t>(INSTMGR_ACT_REMOVE));
}

// A granted lock adds the associate of each host-OS RPM named; the
// repository list grows with the package list, so the start copies a value
// for every package.
TEST_F(GenTest, LockAddsTheAssociatesOfHostOsRpmsWithTheirRepositories)
{
    const inst_pkg_fmt_info_t saved = g_inst_pkg_fmt_info;
    g_inst_pkg_fmt_info.is_new_pkg_fmt = 1;
    connect_plane();
    instmgr_fsm_operation *op =
        new_op({INSTMGR_ACT_REMOVE}, {"sysadmin-hostos-7.1.1.host.x86_64", "sysadmin-hostos-7.1.2.host.x86_64"});
    post(EV_INST_CHECK_TOLVARAN_OP);
    ASSERT_TRUE(wait_state(k_state_remove_precheck));
    on_reactor([op] {
        std::vector<std::string> pkgs(op->fsm_input.pkgs, op->fsm_input.pkgs + op->fsm_input.pkg_cnt);
        EXPECT_EQ(pkgs, (std::vector<std::string>{
                            "sysadmin-hostos-7.1.1.host.x86_64", "sysadmin-hostos-7.1.2.host.x86_64",
                            "sysadmin-hostos-7.1.1.admin.x86_64", "sysadmin-hostos-7.1.2.admin.x86_64"}));
        ASSERT_EQ(op->rmv_pkg_cnt, 4u);
        ASSERT_NE(op->rmv_pkg_repos, nullptr);
        EXPECT_EQ(std::vector<uint32_t>(op->rmv_pkg_repos, op->rmv_pkg_repos + 4), std::vector<uint32_t>(4, 0u));
    });
    g_inst_pkg_fmt_info = saved;
}

// Between the lock's grant, which gives the operation its id, and its start
// the other route processors take the id file: an operation cut off in that
// wait shows nothing of itself (no banner, no client line, no step), and one
// that started is known to whichever route processor takes over. Any answer
// of the push starts it, the one of a system without another route
// processor too; the answer for an operation that ended meanwhile is
// dropped.
TEST_F(GenTest, StartWaitsUntilTheOtherRouteProcessorsHoldTheId)
{
    struct Case {
        const char *name;
        uint64_t status;
        uint32_t nodes;
        bool aborted_first;
    };
    const Case cases[] = {
        {"taken", 0, 1, false},
        {"no other route processor", PKGDIST_RC_XACT_FAILED, 0, false},
        {"operation aborted during the wait", 0, 1, true},
    };
    connect_plane();
    uint32_t id = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        const std::string banner = swd::format("Install operation %u started by u:\n  install remove\n", id);
        pkgdist_fake::hold_sends(true);
        op_lines.clear();
        instmgr_fsm_operation *op = new_op({INSTMGR_ACT_REMOVE});
        const size_t checkpoints = count_logged("Operation checkpointed\n");
        post(EV_INST_CHECK_TOLVARAN_OP);
        ASSERT_TRUE(wait_logged(swd::format("Operation %u starts once the other route processors hold its id\n", id)));
        EXPECT_EQ(swdtest::read_file(root.path(INSTMGR_OP_ID_FILE)), std::to_string(id));
        std::vector<pkgdist_fake::Send> sends = pkgdist_fake::sends();
        ASSERT_FALSE(sends.empty());
        EXPECT_EQ(sends.back().names, std::vector<std::string>{"operation_id.txt"});
        on_reactor([op] {
            EXPECT_EQ(gl.fsm_state, k_state_check);
            EXPECT_EQ(op->has_fsm_lock, 1u);
        });
        EXPECT_TRUE(op_lines.empty());
        EXPECT_EQ(count_logged(swd::format("........Starting operation %u........\n", id)), 0u);
        EXPECT_EQ(count_logged("Operation checkpointed\n"), checkpoints);
        pkgdist_fake::hold_sends(false);
        if (c.aborted_first) {
            on_reactor([] { ASSERT_EQ(INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort), 0); });
            ASSERT_TRUE(wait_ended());
            ASSERT_EQ(pkgdist_fake::finish_sends(c.status, c.nodes), 1u);
            ASSERT_TRUE(wait_logged("Answer of an operation id push that no operation waits for: ignored\n"));
            EXPECT_FALSE(op_logged(banner));
            continue;
        }
        ASSERT_EQ(pkgdist_fake::finish_sends(c.status, c.nodes), 1u);
        ASSERT_TRUE(wait_state(k_state_remove_precheck));
        EXPECT_TRUE(op_logged(banner));
        EXPECT_EQ(count_logged(swd::format("........Starting operation %u........\n", id)), 1u);
        // The started operation's log, its banner in it, is on its way to the
        // other route processors before the first checkpoint.
        const std::vector<pkgdist_fake::Send> after = pkgdist_fake::sends();
        EXPECT_NE(std::find_if(after.begin() + static_cast<std::ptrdiff_t>(sends.size()), after.end(),
                               [&](const pkgdist_fake::Send &s) {
                                   return s.names ==
                                          std::vector<std::string>{swd::format("log/install_operation_%u.log", id)};
                               }),
                  after.end());
        on_reactor([] { ASSERT_EQ(INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort), 0); });
        ASSERT_TRUE(wait_ended());
    }
}

TEST_F(GenTest, UnansweredLockAbortsAfterItsLimit)
{
    tstamp_set_manual(1'000'000'000'000ull);
    new_op({INSTMGR_ACT_REMOVE});
    post(EV_INST_CHECK_TOLVARAN_OP);
    ASSERT_TRUE(wait_state(k_state_check));
    EXPECT_TRUE(wait_logged("WARNING: tolv_instmgr is not online.\n"));
    // The request goes again after 120 s and after 240 s (each try's end
    // taken before the clock moves on); its limit of 600 s ends the last try.
    for (size_t again = 1; again <= 2; ++again) {
        tstamp_advance_ns(120 * k_second);
        on_reactor([] { treetimer_tree_recheck(instcm_gl.tree); });
        ASSERT_TRUE(wait_logged("sending the request again", again));
        // The try's line is written before its timer is set again, in the
        // same reactor turn: the clock moves on once that turn is over.
        on_reactor([] {});
    }
    tstamp_advance_ns(359 * k_second);
    on_reactor([] { treetimer_tree_recheck(instcm_gl.tree); });
    on_reactor([] {});
    EXPECT_EQ(con_output, nullptr);
    tstamp_advance_ns(2 * k_second);
    on_reactor([] { treetimer_tree_recheck(instcm_gl.tree); });
    ASSERT_TRUE(wait_ended());
    EXPECT_STREQ(con_output, "Aborting install operation because of timeout\n");
    EXPECT_EQ(gl.operation_id, 0u);
}

// A remove begun as its entry point begins it: lock, precheck, start, its
// states (the two that wait on the plane scripted here: each state's request
// is taken back off its event as its reply would, and the state's success
// posted; the nodes' self test between them passed as their answers would
// pass it; REMOVE_SUCCESS goes on by itself), success, done, unlock and the
// end.
TEST_F(GenTest, SuccessRoadEndsTheOperationAndFreesTheLock)
{
    root.write(INSTMGR_OP_CHKPT, "planted");
    connect_plane();
    // One node, whose self test message goes nowhere.
    const instmgr_ports_t ports = instmgr_ports;
    on_reactor([] {
        gl.node_inv_cnt = 1;
        instmgr_ports.agent_nodes = [](uint32_t, uint32_t **ips) -> uint64_t {
            *ips = static_cast<uint32_t *>(calloc(1, sizeof(uint32_t)));
            (*ips)[0] = 0x7f000202;
            return 1;
        };
        instmgr_ports.agent_send = [](const void *, uint64_t, uint32_t, uint32_t, const uint32_t *, uint32_t,
                                      struct reactor *, pkgdist_ctrl_mc_status_cb_t, void *) -> uint64_t { return 0; };
    });
    instmgr_fsm_operation *op = new_op({INSTMGR_ACT_REMOVE});
    post(EV_INST_CHECK_TOLVARAN_OP);
    for (uint32_t state : {k_state_remove_precheck, k_state_self_test, k_state_remove}) {
        ASSERT_TRUE(wait_state(state)) << state << log();
        if (state == k_state_self_test) {
            on_reactor([] {
                instmgr_fsm_track_tbl_reset();
                instmgr_fsm_stop_timer();
                ASSERT_EQ(instmgr_op_kind_or_none(INSTMGR_ACT_REMOVE)->pre_op_self_test_then(), 0);
            });
            continue;
        }
        on_reactor([op] { instcm_cxt_evt_dequeue(&op->cxt); });
        post(EV_INST_STATE_SUCCESS);
    }
    ASSERT_TRUE(wait_ended());
    on_reactor([ports] {
        instmgr_ports = ports;
        gl.node_inv_cnt = 0;
    });
    ASSERT_TRUE(wait_seen(2));
    ASSERT_GE(op_lines.size(), 2u);
    EXPECT_EQ(op_lines[op_lines.size() - 2].text, "Install operation 1 finished successfully\n");
    EXPECT_EQ(op_lines.back().text, "Ending operation 1\n");
    EXPECT_NE(syslog().find("OPERATION_SUCCESS : Install operation 1 finished successfully"), std::string::npos);
    EXPECT_NE(access(root.path(INSTMGR_OP_CHKPT).c_str(), F_OK), 0);
    EXPECT_TRUE(logged("RP Sync has been restarted for another 5x\n"));
    std::vector<Seen> r = requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].kind, k_kind_lock);
    EXPECT_EQ(r[1].set, 0u) << "the lock is released";
    EXPECT_EQ(r[1].aborted, 0u);
}

TEST_F(GenTest, AbortRoadWithHandlersThatHaveNoOwnerStillReachesTheEnd)
{
    connect_plane();
    for (uint32_t func : {0u, 8u, 14u, 16u, 99u}) {
        SCOPED_TRACE(func);
        op_lines.clear();
        new_op({INSTMGR_ACT_REMOVE});
        post(EV_INST_CHECK_TOLVARAN_OP);
        ASSERT_TRUE(wait_state(k_state_remove_precheck));
        on_reactor([func] {
            gl.abort_rec.func = func;
            std::strcpy(gl.fctx->error_text, "ERROR!! failed to remove\n");
            ASSERT_EQ(INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort), 0);
        });
        ASSERT_TRUE(wait_ended());
        // The reason goes to the console of a command that does not wait.
        EXPECT_TRUE(std::any_of(op_lines.begin(), op_lines.end(), [](const auto &l) {
            return l.text == "ERROR!! failed to remove\n\n" && l.console != 0;
        }));
        EXPECT_TRUE(op_logged("Install operation " + std::to_string(gl.operation_id) + " aborted\n"));
        if (func != 0) {
            EXPECT_TRUE(logged("ERROR! instmgr_fsm_op_abort no handler for func " + std::to_string(func) + "\n"));
        }
    }
    EXPECT_NE(syslog().find("OPERATION_ABORT"), std::string::npos);
}

TEST_F(GenTest, StartFillsTheFirstStepAndTheIssuOptions)
{
    // The checkpoint's pause after its push runs on the clock seam.
    tstamp_reset();
    tstamp_set_scale(1000);
    // A remove without packages: "inactive all" (8) removes every inactive
    // package, "inactive" (3) the Zorv ones only.
    struct RemoveAll {
        uint32_t repo, all, zorv;
    };
    instmgr_fsm_operation *op = nullptr;
    for (const RemoveAll &c : {RemoveAll{8, 1, 0}, RemoveAll{3, 0, 1}}) {
        SCOPED_TRACE(c.repo);
        on_reactor([] {
            instmgr_fsm_free_op_ctx();
            gl.op_in_progress = 0;
        });
        op = new_op({INSTMGR_ACT_REMOVE});
        on_reactor([&] {
            op->fsm_input.pkg_repos = static_cast<uint32_t *>(calloc(1, sizeof(uint32_t)));
            op->fsm_input.pkg_repos[0] = c.repo;
            instmgr_fsm_op_start(nullptr);
            EXPECT_EQ(op->rmv_all_inact, c.all);
            EXPECT_EQ(op->rmv_all_inact_zorv, c.zorv);
            EXPECT_EQ(op->fsm_input.pkg_repos, nullptr);
            EXPECT_EQ(op->fsm_op.current_action, static_cast<uint32_t>(INSTMGR_ACT_REMOVE));
        });
    }
    // The checkpoint is written before the posted event runs.
    std::string l = log();
    size_t posted = l.find("send EV_INST_REMOVE_START to state machine\n");
    size_t chkpt = l.find("Operation checkpointed\n");
    size_t entered = l.find("FSM: entering state REMOVE_PRECHECK");
    ASSERT_NE(chkpt, std::string::npos);
    EXPECT_LT(posted, chkpt);
    EXPECT_TRUE(entered == std::string::npos || chkpt < entered);

    struct Issu {
        uint32_t flags;
        const char *prepare; // prepare checkpoint, nullptr: none
        uint64_t rc;
        uint32_t cmd, skip, timer_off, abort_disabled, ha_disabled;
    };
    const Issu cases[] = {
        {1u << 27, nullptr, 0, 2, 0, 0, 0, 1},
        {1u << 27, "op 3\nstate x\nrestart_type 5\n", 0, 4, 1, 0, 0, 1},
        {1u << 27, "op 3\nstate x\nrestart_type 1\n", 0x4010133fca100e27ULL, 0, 0, 0, 0, 0},
        {(1u << 21) | (1u << 20), nullptr, 0, 3, 0, 1, 1, 0},
        {(1u << 23), nullptr, 0, 3, 0, 1, 0, 1},
        {(1u << 16), nullptr, 0, 3, 0, 0, 1, 1},
    };
    for (const Issu &c : cases) {
        SCOPED_TRACE(c.flags);
        if (c.prepare != nullptr)
            root.write(INSTMGR_PREP_CHKPT, c.prepare);
        else
            unlink(root.path(INSTMGR_PREP_CHKPT).c_str());
        op_lines.clear();
        on_reactor([&] {
            op->fsm_issu_op = instmgr_fsm_issu_op{};
            uint32_t skip = 9;
            EXPECT_EQ(set_activate_issu_variables(c.flags, &skip), c.rc);
            EXPECT_EQ(skip, c.skip);
            if (c.rc != 0)
                return;
            // A one-shot without a prepare loads first (2); with none of the
            // sub-command bits it is the one-shot.
            uint32_t cmd = (c.flags & (1u << 27)) ? c.cmd : (c.prepare ? 3u : 2u);
            EXPECT_EQ(op->fsm_issu_op.issu_cmd, cmd);
            EXPECT_EQ(op->fsm_issu_op.timer_off, c.timer_off);
            EXPECT_EQ(op->fsm_issu_op.abort_disabled, c.abort_disabled);
            EXPECT_EQ(op->fsm_issu_op.ha_disabled, c.ha_disabled);
        });
        if (c.rc != 0) {
            EXPECT_TRUE(op_logged("ERROR!: ISSU activate cmd received, but previous prepare was non-ISSU.\n"));
        }
    }
}

TEST_F(GenTest, PrecheckRefusesWhatAPendingPrepareForbids)
{
    gl.sync_op = 0;
    struct Case {
        const char *prepare;
        std::vector<uint32_t> actions;
        std::vector<std::string> pkgs;
        const char *line; // nullptr: goes on to the start
    };
    const Case cases[] = {
        {"a 1\nb c\nrestart_type 1\n",
         {INSTMGR_ACT_PREPARE, INSTMGR_ACT_ACTIVATE},
         {"p"},
         "Install prepare operation was performed previously. Only \"install prepare clean\" operation or \"install "
         "activate\" operation  with no package specified are allowed.\n"},
        {"a 1\nb c\nrestart_type 5\nabort 1\n",
         {INSTMGR_ACT_ACTIVATE},
         {},
         "Error: Detected node-reload/switch-over condition post install prepare operation.\n"},
        {"a 1\nb c\nrestart_type 1\n", {INSTMGR_ACT_ACTIVATE}, {}, nullptr},
    };
    connect_plane();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.actions.size());
        root.write(INSTMGR_PREP_CHKPT, c.prepare);
        op_lines.clear();
        instmgr_fsm_operation *op = new_op(c.actions, c.pkgs);
        on_reactor([op] {
            op->event_sent = 0;
            instmgr_fsm_disk_space_precheck(nullptr);
        });
        EXPECT_TRUE(requests().empty()) << "the plane is asked nothing";
        if (c.line != nullptr) {
            // The abort, posted while the machine is idle, ends the operation.
            // The refusal reaches the console though the command does not
            // wait for the operation (sync_op clear).
            EXPECT_TRUE(std::any_of(op_lines.begin(), op_lines.end(),
                                    [&](const auto &l) { return l.text == c.line && l.console != 0; }));
            ASSERT_TRUE(wait_ended());
            continue;
        }
        EXPECT_TRUE(wait_logged("send EV_INST_OP_START to state machine\n"));
        on_reactor([] {
            instmgr_fsm_free_op_ctx();
            gl.op_in_progress = 0;
        });
    }
}

// Add, remove and extract ask the plane for nothing; a prepare or a
// deactivate fetches its service packs on the default SDR only (the
// deactivate saying so in the request's flag), and a prepare elsewhere goes
// straight to the plane's disk check.
TEST_F(GenTest, PrecheckAsksThePlaneOnlyWhatTheOperationNeeds)
{
    struct Case {
        uint32_t action;
        const char *sdr;
        uint32_t asked;     // the plane's request kind, 0: none
        uint8_t deactivate; // the service-pack request's flag
        uint32_t restart_type = 0;
    };
    const Case cases[] = {
        {INSTMGR_ACT_ADD, "default-sdr", 0, 0},
        {INSTMGR_ACT_REMOVE, "default-sdr", 0, 0},
        {INSTMGR_ACT_EXTRACT, "default-sdr", 0, 0},
        {INSTMGR_ACT_PREPARE, "sdr1", 0, 0, 5}, // a prepare for ISSU checks no plane disk
        {INSTMGR_ACT_PREPARE, "sdr1", k_kind_disk, 0},
        {INSTMGR_ACT_PREPARE, "default-sdr", k_kind_sp, 0},
        {INSTMGR_ACT_DEACTIVATE, "default-sdr", k_kind_sp, 1},
    };
    connect_plane();
    std::vector<uint32_t> want;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.action) + " on " + c.sdr);
        instmgr_fsm_operation *op = new_op({c.action}, {"p"});
        on_reactor([&] {
            std::free(gl.sdr_name);
            gl.sdr_name = strdup(c.sdr);
            op->fsm_prep_op.restart_type = c.restart_type;
            instmgr_fsm_disk_space_precheck(nullptr);
        });
        if (c.asked == 0) {
            // Nothing is awaited: the start is posted at once.
            EXPECT_TRUE(logged("INFO: Disk space precheck not required.\n"));
            on_reactor([op] { EXPECT_EQ(op->cxt.evt_p, nullptr); });
        } else {
            want.push_back(c.asked);
            ASSERT_TRUE(wait_seen(want.size()));
        }
        on_reactor([] {
            instmgr_fsm_free_op_ctx();
            gl.op_in_progress = 0;
        });
    }
    // Requests on one connection arrive in order: anything an earlier case
    // had sent would stand before the first request awaited.
    std::vector<uint32_t> kinds;
    for (const Seen &r : requests())
        kinds.push_back(r.kind);
    EXPECT_EQ(kinds, want);
    // The service-pack requests field by field: the named packages and the
    // deactivate flag, always present.
    std::vector<uint8_t> flags, want_flags;
    for (const Case &c : cases)
        if (c.asked == k_kind_sp)
            want_flags.push_back(c.deactivate);
    for (const Seen &r : requests())
        if (r.kind == k_kind_sp) {
            EXPECT_EQ(r.pkgs, std::vector<std::string>{"p"});
            EXPECT_TRUE(r.has_deactivate);
            flags.push_back(r.deactivate);
        }
    EXPECT_EQ(flags, want_flags);
}

TEST_F(GenTest, StartBannerNotesMultiTenancyOutsideTheDefaultSdr)
{
    const char *note = "NOTE:System is in multi tenant mode\nOperations on Admin packages not permitted.\nAdmin "
                       "packages will not be considered\nfor any operation triggered in multi-tenancy mode \n";
    for (const char *sdr : {"default-sdr", "sdr1", "default-sdr2"}) {
        SCOPED_TRACE(sdr);
        op_lines.clear();
        on_reactor([sdr] {
            std::free(gl.sdr_name);
            gl.sdr_name = strdup(sdr);
            gl.operation_id = 1;
            char pkg[] = "p";
            char *pkgs[] = {pkg};
            instmgr_log_op_start_banner("install prepare pkg p", 0, pkgs, 1, "u");
        });
        std::vector<std::string> texts;
        for (const auto &l : op_lines)
            texts.push_back(l.text);
        std::vector<std::string> want = {"Install operation 1 started by u:\n  install prepare pkg p\n"};
        if (std::strcmp(sdr, "default-sdr") != 0)
            want.push_back(note);
        want.push_back("Package list:\n");
        want.push_back("    p\n");
        EXPECT_EQ(texts, want);
    }
}

// The banner the lock writes is the operation's row's: add names its command
// alone, a commit after a replace says it is the automatic one, prepare clean
// names its first three words.
TEST_F(GenTest, StartBannerOfEachOperationsRow)
{
    const std::string marker = "/var/log/install/instdb/replace_commit_marker_file.txt";
    struct Case {
        const char *name;
        uint32_t action;
        const char *command;
        bool replace_marker;
        const char *banner;
    } cases[] = {
        {"add", INSTMGR_ACT_ADD, "install add source /d p ", false,
         "Install operation 7 started by u:\n install add source /d p \n"},
        {"commit", INSTMGR_ACT_COMMIT, "install commit ", false,
         "Install operation 7 started by u:\n  install commit \n"},
        {"commit after a replace", INSTMGR_ACT_COMMIT, "install commit ", true,
         "Auto commit operation 7 started for the replace commit\n"},
        {"prepare clean", INSTMGR_ACT_PREP_CLEAN, "install prepare clean ", false,
         "Install operation 7 started by u:\ninstall prepare clean\n"},
    };
    instmgr_fsm_operation *op = new_op({INSTMGR_ACT_COMMIT});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.replace_marker)
            root.write(marker, "");
        else
            ::unlink(root.path(marker).c_str());
        op_lines.clear();
        on_reactor([&] {
            gl.operation_id = 7;
            op->fsm_input.action[0] = c.action;
            std::snprintf(op->command, sizeof op->command, "%s", c.command);
            instmgr_op_kind_of(c.action)->banner(op);
        });
        std::vector<std::string> texts;
        for (const auto &l : op_lines)
            texts.push_back(l.text);
        EXPECT_EQ(texts, std::vector<std::string>{c.banner});
    }
    on_reactor([] { instmgr_fsm_op_end(); });
    ASSERT_TRUE(wait_ended());
}

TEST_F(GenTest, ServicePackFetchUnansweredForItsLimitAborts)
{
    tstamp_set_manual(1'000'000'000'000ull);
    new_op({INSTMGR_ACT_PREPARE}, {"p"});
    on_reactor([] { instmgr_fsm_disk_space_precheck(nullptr); });
    // The limit of 120 s in three tries of 40 s: the request goes again twice
    // (each try's end taken before the clock moves on).
    for (size_t again = 1; again <= 3; ++again) {
        tstamp_advance_ns(41 * k_second);
        on_reactor([] { treetimer_tree_recheck(instcm_gl.tree); });
        if (again <= 2) {
            ASSERT_TRUE(wait_logged("sending the request again", again));
            // The try's line is written before its timer is set again, in
            // the same reactor turn: the clock moves on once that turn is over.
            on_reactor([] {});
        }
    }
    ASSERT_TRUE(wait_ended());
    EXPECT_TRUE(op_logged("Aborting install operation because of timeout\n"));
    EXPECT_TRUE(op_logged("ERROR!! failed to download packages. This could be due to process not responding for "
                          "request. Please retry the operation.\n\n"));
}

TEST_F(GenTest, EndDetails)
{
    connect_plane();
    // An activate with a manual reload: the marker, then the unlock reply's lines.
    root.write("/tmp/.keep", "");
    instmgr_fsm_operation *op = new_op({INSTMGR_ACT_ACTIVATE});
    on_reactor([op] {
        gl.operation_id = 1;
        op->fsm_op.current_action = INSTMGR_ACT_ACTIVATE;
        op->fsm_prep_op.restart_type = 2;
        op->has_fsm_lock = 1;
        std::strcpy(gl.op_start_time, "20240105101010");
    });
    root.write("/misc/config/config/lr/removed_cfg/20240106000000.cfg", "x");
    on_reactor([] {
        instmgr_fsm_op_success(nullptr);
        instmgr_fsm_op_release_lock();
    });
    ASSERT_TRUE(wait_ended());
    EXPECT_EQ(root.read(INSTMGR_MANUAL_RELOAD), "Op_id 1");
    EXPECT_TRUE(op_logged("Explicit system reload needed for [de]activation of software via op id 1.\n"));
    EXPECT_TRUE(op_logged("Please trigger a System Reload else system will be in inconsistent state\n"));
    EXPECT_TRUE(op_logged("Some config lost as part of current operation\n"));
    EXPECT_TRUE(op_logged("To see lost config use cli: \"show configuration removed 20240106000000.cfg\"\n"));

    // An older removed configuration says nothing; reboot wins over reload.
    op_lines.clear();
    op = new_op({INSTMGR_ACT_DEACTIVATE});
    on_reactor([op] {
        gl.operation_id = 2;
        op->fsm_op.current_action = INSTMGR_ACT_DEACTIVATE;
        std::strcpy(gl.op_start_time, "20250105101010");
        op->fsm_op.sdr_reboot = 1;
        op->fsm_op.sdr_reload = 1;
        instmgr_fsm_op_success(nullptr);
        instmgr_fsm_op_end();
    });
    EXPECT_FALSE(op_logged("Some config lost as part of current operation\n"));
    // The console hears of the reboot before the success line.
    std::vector<std::string> shown;
    for (const auto &l : op_lines)
        if (l.console != 0)
            shown.push_back(l.text);
    const std::vector<std::string> told = {"The system will be rebooted to complete install operation 2\n",
                                           "Install operation 2 finished successfully\n"};
    EXPECT_NE(std::search(shown.begin(), shown.end(), told.begin(), told.end()), shown.end());
    std::string s = syslog();
    EXPECT_NE(s.find("SDR_REBOOT_INFO"), std::string::npos);
    EXPECT_EQ(s.find("SDR_RELOAD_INFO"), std::string::npos);

    // A refused daemon restart ends the process with status -1.
    const std::string node = swdtest::own_node_name();
    ASSERT_FALSE(node.empty());
    root.write("/sim_control", "fail " + node + " sysmgr_restart_self 1\n");
    swdtest::ScopedEnv control("SWDEPLOY_SIM_CONTROL", root.path("/sim_control"));
    op = new_op({INSTMGR_ACT_ACTIVATE});
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            op->fsm_op.instmgr_proc_restart = 1;
            instmgr_fsm_op_end();
        },
        ::testing::ExitedWithCode(255), "");
}

// After a replace commit the end starts the removal of the inactive packages:
// the tool is tried at most three times; a start keeps the marker, three
// failures raise their record and have the marker deleted on every RP.
TEST_F(GenTest, EndStartsTheInactiveRemovalAMarkerAsksFor)
{
    const std::string marker = "/var/log/install/instdb/rep_commit_remove_inactive_all_marker_file";
    struct Case {
        const char *name;
        int exit_code;
        size_t runs;
        const char *record;
        bool deletion_asked;
    } cases[] = {
        {"started", 0, 1, "REP_COM_REMOVE_STARTED", false},
        {"never started", 1, 3, "REP_COM_REMOVE_TRIGGER_FAILURE", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pkgdist_fake::reset();
        root.write(marker, "");
        const std::string runs = root.path("/prune_runs");
        ::unlink(runs.c_str());
        root.write("/pkg/bin/swprune.py",
                   "#!/bin/sh\necho run >> '" + runs + "'\nexit " + std::to_string(c.exit_code) + "\n");
        ASSERT_EQ(::chmod(root.path("/pkg/bin/swprune.py").c_str(), 0755), 0);
        new_op({INSTMGR_ACT_COMMIT});
        on_reactor([] { instmgr_fsm_op_end(); });
        ASSERT_TRUE(wait_ended());
        std::string ran = swdtest::read_file(runs);
        EXPECT_EQ(static_cast<size_t>(std::count(ran.begin(), ran.end(), '\n')), c.runs);
        EXPECT_NE(syslog().find(c.record), std::string::npos) << syslog();
        bool asked = false;
        for (const auto &send : pkgdist_fake::sends())
            asked = asked || (send.is_delete &&
                              send.names == std::vector<std::string>{"rep_commit_remove_inactive_all_marker_file"});
        EXPECT_EQ(asked, c.deletion_asked);
        if (!c.deletion_asked) {
            EXPECT_EQ(::access(root.path(marker).c_str(), F_OK), 0) << "the started removal keeps its marker";
        }
    }
}

// The reload alarm of a later operation names the operation that left the
// marker; a marker that root did not make, or a link, raises nothing.
TEST_F(GenTest, ReloadAlarmNamesTheMarkingOperationAndTrustsOnlyRootsFile)
{
    connect_plane();
    instmgr_fsm_operation *op = new_op({INSTMGR_ACT_ACTIVATE});
    on_reactor([op] {
        gl.operation_id = 4;
        op->fsm_op.current_action = INSTMGR_ACT_ACTIVATE;
        op->fsm_swc_input.swc_restart_type = 2;
        instmgr_fsm_op_success(nullptr);
        instmgr_fsm_op_end();
    });
    ASSERT_TRUE(wait_ended());
    const std::string marker = root.path(INSTMGR_MANUAL_RELOAD);
    struct stat st {
    };
    ASSERT_EQ(::lstat(marker.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0022, 0u) << "no one but root may change it";
    root.write("/var/log/install/root_file", "Op_id 4");
    struct Case {
        const char *name;
        std::function<void()> plant;
        bool alarm;
    };
    const Case cases[] = {
        {"the marker", [] {}, true},
        {"another user's", [&] { ASSERT_EQ(::chown(marker.c_str(), 65534, 65534), 0); }, false},
        {"a link to root's file",
         [&] {
             ::unlink(marker.c_str());
             ASSERT_EQ(::symlink(root.path("/var/log/install/root_file").c_str(), marker.c_str()), 0);
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        op_lines.clear();
        op = new_op({INSTMGR_ACT_REMOVE});
        on_reactor([op] {
            gl.operation_id = 9;
            op->has_fsm_lock = 1;
            instmgr_fsm_op_success(nullptr);
            instmgr_fsm_op_release_lock();
        });
        ASSERT_TRUE(wait_ended());
        EXPECT_EQ(op_logged("Explicit system reload needed for [de]activation of software via op id 4.\n"), c.alarm);
        EXPECT_FALSE(op_logged("Explicit system reload needed for [de]activation of software via op id 9.\n"));
        EXPECT_EQ(op_logged("Please trigger a System Reload else system will be in inconsistent state\n"), c.alarm);
    }
}

// Whatever the unlock reply says, the operation ends with it.
TEST_F(GenTest, UnlockReplyEndsTheOperationEvenWithAnError)
{
    struct Case {
        const char *name;
        uint32_t error, flags;
        int32_t status;
    };
    const Case cases[] = {{"transport error", 5, 0, 0}, {"no reply flag", 0, 0, 0}, {"plane refuses", 0, 1, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        op_lines.clear();
        instmgr_fsm_operation *op = new_op({INSTMGR_ACT_REMOVE});
        on_reactor([&] {
            gl.op_in_progress = 1;
            gl.operation_id = 3;
            op->has_fsm_lock = 1;
            op->success = 1;
            instcm_cxt *cxt = instcm_cxt_calloc(&gl.unset_op_tmpl, "instmgr_unset_op");
            ASSERT_NE(cxt, nullptr);
            wirec_tolv_sdr_check_n_set_op_reply rep{};
            rep.err_no = c.status;
            WIREC_SET(&rep, 1);
            instmgr_tolv_instmgr_check_n_set_op_reply_cb(reinterpret_cast<tolv_instmgr_handle_t *>(&rep),
                                                         c.error ? nullptr : &rep, c.flags, c.error, cxt);
            EXPECT_EQ(gl.fctx, nullptr);
            EXPECT_EQ(gl.op_in_progress, 0u);
        });
        EXPECT_TRUE(op_logged("Ending operation 3\n"));
    }
}

TEST_F(GenTest, LockReplyOfARestartedOperation)
{
    struct Case {
        uint32_t error;
        int32_t status;
        bool dropped;
    };
    for (const Case &c : {Case{0, 3, true}, Case{7, 0, true}, Case{0, 0, false}}) {
        SCOPED_TRACE(c.status + c.error * 10);
        root.write(INSTMGR_OP_CHKPT, "x");
        root.write(INSTMGR_OP_ID_FILE, "5");
        pkgdist_fake::reset();
        op_lines.clear();
        instmgr_fsm_operation *op = new_op({INSTMGR_ACT_ADD});
        on_reactor([&] {
            gl.operation_id = 4;
            op->fsm_op.current_action = INSTMGR_ACT_ADD;
            wirec_tolv_sdr_check_n_set_op_reply rep{};
            rep.err_no = c.status;
            WIREC_SET(&rep, 1);
            instmgr_tolv_instmgr_check_n_set_op_reply_cb(reinterpret_cast<tolv_instmgr_handle_t *>(&rep),
                                                         c.error ? nullptr : &rep, c.error ? 0 : 1, c.error, &op->cxt);
        });
        if (c.dropped) {
            EXPECT_EQ(gl.fctx, nullptr);
            EXPECT_EQ(gl.operation_id, 0u);
            EXPECT_NE(access(root.path(INSTMGR_OP_CHKPT).c_str(), F_OK), 0);
            const char *want =
                c.error == 0 ? "ERROR! there is an active Admin install operation already running, please try later\n"
                             : nullptr;
            EXPECT_STREQ(con_output, want);
        } else {
            EXPECT_TRUE(logged("instmgr_fsm_add_restore_abort_info: 0 package(s) from the abort record\n"));
            EXPECT_EQ(gl.abort_rec.reason, 2u);
            EXPECT_TRUE(logged("send EV_INST_ABORT to state machine\n"));
            // The abort runs its course and waits for the lock's release.
            ASSERT_TRUE(wait_logged("FSM: entering state DONE"));
            on_reactor([] {});
            EXPECT_TRUE(
                op_logged("Install operation aborted due to unexpected instmgr process restart or node reload\n"));
        }
        std::free(con_output);
        con_output = nullptr;
    }
}

TEST_F(GenTest, ProfileUpdateAndReloadRequests)
{
    connect_plane();
    instmgr_fsm_operation *op = new_op({INSTMGR_ACT_ACTIVATE});
    for (uint32_t action : {INSTMGR_ACT_ACTIVATE, INSTMGR_ACT_DEACTIVATE, INSTMGR_ACT_COMMIT}) {
        on_reactor([&] {
            op->fsm_op.current_action = action;
            EXPECT_EQ(instmgr_tolv_update_sps_in_swp(&op->cxt, &gl.tolv_instmgr_online), 1);
        });
    }
    on_reactor([&] {
        op->fsm_op.crvm_smu_op = 1;
        EXPECT_EQ(instmgr_fsm_sys_reload(), 0u);
    });
    ASSERT_TRUE(wait_seen(4));
    std::vector<Seen> r = requests();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].change_kind, 1u);
    EXPECT_EQ(r[1].change_kind, 2u);
    EXPECT_FALSE(r[2].has_change_kind);
    EXPECT_EQ(r[3].kind, k_kind_reload);
    EXPECT_EQ(r[3].crvm, 1u);
}
TEST(SwpEntry, AnyPresentFieldOfTheProfileOrItsImageIsContent)
{
    wirec_inst_sw_profile e{};
    EXPECT_EQ(instmgr_swp_entry_has_data(&e), 0u);
    EXPECT_EQ(instmgr_swp_entry_has_data(nullptr), 0u);
    for (uint32_t k = 1; k <= 6; ++k) {
        e = {};
        WIREC_SET(&e, k);
        EXPECT_EQ(instmgr_swp_entry_has_data(&e), 1u) << "profile field " << k;
    }
    for (uint32_t k = 1; k <= 8; ++k) {
        e = {};
        WIREC_SET(&e.image, k);
        EXPECT_EQ(instmgr_swp_entry_has_data(&e), 1u) << "image field " << k;
    }
}
} // namespace

// DONE writes the operation's end into its log and pushes the log before it
// deletes the checkpoint, so that a daemon killed or failed over while the
// lock's release is out finds the operation ended; the errors of the nodes
// follow the final line there, so that the other route processor's copy
// lacks at most the "Ending operation" line. The console is shown the end
// once, by the end; the log holds it once.
TEST_F(GenTest, DoneLogsAndPushesTheEndBeforeTheCheckpointGoes)
{
    connect_plane();
    struct Case {
        const char *name;
        bool success;
        const char *final_line;
    } cases[] = {
        {"finished", true, "Install operation 5 finished successfully\n"},
        {"aborted", false, "Install operation 5 aborted\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        instmgr_fsm_operation *op = new_op({INSTMGR_ACT_REMOVE});
        root.write(INSTMGR_OP_CHKPT, "x");
        root.write(INSTMGR_OP_ID_FILE, "5");
        pkgdist_fake::reset();
        pkgdist_fake::hold_sends(true);
        op_lines.clear();
        std::vector<swdtest::OpLine> at_release;
        bool chkpt_at_release = true;
        on_reactor([&] {
            gl.operation_id = 5;
            gl.sync_op = 1;
            op->fsm_op.current_action = INSTMGR_ACT_REMOVE;
            op->has_fsm_lock = 1;
            (c.success ? op->success : op->abort) = 1;
            set_nodes(op, {0x7f010203});
            op->node_tbl[0].last_error = 0x40101278ca100801ULL;
            std::strcpy(op->node_tbl[0].last_text, "E:disk error;\n");
            instmgr_fsm_op_done(nullptr);
            // The moment a kill -9 would meet: the unlock request is out.
            at_release = op_lines;
            chkpt_at_release = access(root.path(INSTMGR_OP_CHKPT).c_str(), F_OK) == 0;
        });
        EXPECT_FALSE(chkpt_at_release);
        auto line = std::find_if(at_release.begin(), at_release.end(),
                                 [&](const swdtest::OpLine &l) { return l.text == c.final_line; });
        ASSERT_NE(line, at_release.end()) << "the end is not in the log when the checkpoint goes";
        EXPECT_EQ(line->level, 'I');
        EXPECT_EQ(line->console, 0u);
        const auto node_error = [](const swdtest::OpLine &l) {
            return l.text.rfind("node ", 0) == 0 && l.text.find(": E:disk error;\n") != std::string::npos;
        };
        EXPECT_NE(std::find_if(line, at_release.end(), node_error), at_release.end())
            << "the nodes' errors are not in the log when the checkpoint goes";
        // The other route processors are sent the checkpoint's delete only
        // once the log's push completed, and a second push of it after that
        // one (a receiver joins overlapping pushes of one file): sent before,
        // the delete can overtake the end.
        const auto named = [](const std::vector<pkgdist_fake::Send> &sends, const char *name) {
            return std::find_if(sends.begin(), sends.end(),
                                [&](const auto &s) { return s.names == std::vector<std::string>{name}; });
        };
        const auto log_pushes = [](const std::vector<pkgdist_fake::Send> &sends) {
            return std::count_if(sends.begin(), sends.end(), [](const auto &s) {
                return s.names == std::vector<std::string>{"log/install_operation_5.log"};
            });
        };
        auto sends = pkgdist_fake::sends();
        const auto pushes_at_done = log_pushes(sends);
        EXPECT_GE(pushes_at_done, 1);
        EXPECT_EQ(named(sends, "operation_checkpoint"), sends.end()) << "the delete went before the log arrived";
        EXPECT_GE(pkgdist_fake::finish_sends(0, 1), 1u);
        // The second push is the one whose answer is awaited, so it is held;
        // the end's own push of the log, unanswered, may come before it.
        ASSERT_TRUE(wait_until([] { return pkgdist_fake::held_count() >= 1; }));
        sends = pkgdist_fake::sends();
        EXPECT_GT(log_pushes(sends), pushes_at_done);
        EXPECT_EQ(named(sends, "operation_checkpoint"), sends.end()) << "the delete went before the second push";
        pkgdist_fake::hold_sends(false);
        EXPECT_GE(pkgdist_fake::finish_sends(0, 1), 1u);
        ASSERT_TRUE(wait_until([&] {
            sends = pkgdist_fake::sends();
            return named(sends, "operation_checkpoint") != sends.end();
        }));
        ASSERT_TRUE(wait_ended());
        pkgdist_fake::finish_sends(0, 1);
        for (const auto &once : std::vector<std::function<bool(const swdtest::OpLine &)>>{
                 [&](const swdtest::OpLine &l) { return l.text == c.final_line; }, node_error}) {
            size_t logged_n = 0, shown_n = 0;
            for (const auto &l : op_lines)
                if (once(l)) {
                    logged_n += l.level != 'C' ? 1 : 0;
                    shown_n += l.console != 0 ? 1 : 0;
                }
            EXPECT_EQ(logged_n, 1u);
            EXPECT_EQ(shown_n, 1u);
        }
        EXPECT_TRUE(op_logged("Ending operation 5\n"));
    }
}
