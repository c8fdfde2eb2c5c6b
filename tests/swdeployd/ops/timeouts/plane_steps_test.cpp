// One request of an operation that the administration plane leaves without
// an answer, or answers with a refusal, taken from the state that sends it
// (or from the operation's start, the plane granting the lock) through the
// state machine to the operation's end: the daemon's real connection to a
// plane the test scripts, the machine on its reactor thread and the clock
// driven by hand. Each case asserts what the operator reads, that the
// operation ends aborted, that the plane's install lock is given back and
// that nothing of the operation fires afterwards. The same for an add's
// everyday mistakes, a reload question answered "no", and a service pack
// whose SMUs another active one holds.
#include "peers_fixture.hpp"

#include "generic/instmgr_fsm_generic.h"
#include "instcm.h"
#include "instmgr_fsm_gen.h"
#include "ops/activate/instmgr_activate.h"
#include "ops/add/instmgr_add.h"
#include "pkgdist_fake.hpp"
#include "plane/instmgr_tolv.h"
#include "question_taker.hpp"
#include "swd/format.hpp"
#include "tstamp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
void instmgr_fsm_remove(void *);
void instmgr_fsm_commit(void *);
void instmgr_fsm_swc_prepare(void *);
void instmgr_fsm_swc_swp(void *);
void instmgr_fsm_prep_vm(void *);
void instmgr_fsm_cross_vm_tolv_prepare(void *);
void instmgr_fsm_prep_clean_vm(void *);
void instmgr_fsm_deact_get_pkgs(void *);
void instmgr_fsm_crossvm_tolv_act_start(void *);
}

using peerstest::op_lines;

namespace
{
constexpr uint32_t k_ip1 = 0x0a000005;
constexpr const char *k_timeout = "Aborting install operation because of timeout\n";
constexpr const char *k_reload_box = "Reload the box as the system may be in point of no return state\n";

// What the plane saw of a request: its kind and, for the lock, whether it
// was taken (1) or given back (0); for a service pack's profile change,
// whether it is added (1) or taken out (2).
struct Seen {
    uint32_t kind;
    uint8_t set = 0;
};
// How the plane answers a kind, on the plane's thread; a kind without an
// answer is only recorded. The lock's release is always answered.
using Answer = std::function<void(tolv_instmgr_server_t *, const tolv_instmgr_request_info_t *)>;
using Answers = std::map<uint32_t, Answer>;
peerstest::PlaneScript<Seen, Answers> g_plane;

template <typename Reply> void send(tolv_instmgr_server_t *s, const tolv_instmgr_request_info_t *info, Reply &r)
{
    tolv_instmgr_server_reply(s, info->conn, info->kind, info->request_id, &r, 0);
}

void on_plane(tolv_instmgr_server_t *s, const tolv_instmgr_request_info_t *info, const void *request, void *)
{
    Seen seen{info->kind};
    if (info->kind == TOLV_KIND_sdr_check_n_set_op)
        seen.set = static_cast<const wirec_tolv_sdr_check_n_set_op_req *>(request)->set;
    if (info->kind == TOLV_KIND_sdr_knock_or_add_sp)
        seen.set = static_cast<uint8_t>(static_cast<const wirec_tolv_sdr_knock_or_add_sp_req *>(request)->kind);
    const Answers answers = g_plane.take(seen);
    if (info->kind == TOLV_KIND_sdr_check_n_set_op && seen.set == 0) {
        wirec_tolv_sdr_check_n_set_op_reply r{};
        WIREC_SET(&r, 1);
        send(s, info, r);
        return;
    }
    if (auto it = answers.find(info->kind); it != answers.end())
        it->second(s, info);
}

// An answer of the kind's reply record, `fill` setting its fields; the
// error text (when not null) lives as long as the answer.
template <typename Reply> Answer answer(std::function<void(Reply &, char *errmsg)> fill, const char *errmsg = nullptr)
{
    const std::string text = errmsg != nullptr ? errmsg : "";
    const bool has_text = errmsg != nullptr;
    return [=](tolv_instmgr_server_t *s, const tolv_instmgr_request_info_t *info) {
        std::string t = text;
        Reply r{};
        fill(r, has_text ? t.data() : nullptr);
        send(s, info, r);
    };
}

// The answer of a kind whose record is a code (its field 1, `err_no` or
// `result`) and an error text (field 2).
template <typename Reply, typename Code> Answer coded(Code Reply::*code, int64_t value, const char *errmsg)
{
    return answer<Reply>(
        [code, value](Reply &r, char *text) {
            r.*code = static_cast<Code>(value);
            WIREC_SET(&r, 1);
            if (text != nullptr) {
                r.errmsg = text;
                WIREC_SET(&r, 2);
            }
        },
        errmsg);
}

// One step of an operation and the request it sends.
struct Step {
    const char *name;
    uint32_t action, state;
    void (*entry)(void *); // none: the operation begins at its start, with the lock
    std::function<void(instmgr_fsm_operation *)> setup;
    uint32_t kind;
    Answers answers;
};

class PlaneSteps : public peerstest::ScriptedPlaneTest<Seen, Answers>
{
  protected:
    PlaneSteps() : ScriptedPlaneTest(g_plane, swdtest::door_log | swdtest::door_agents) {}
    void SetUp() override
    {
        DaemonTest::SetUp();
        register_lock_templates();
        std::free(con_output);
        con_output = nullptr;
        // The operation id's file goes to the other route processors through
        // directory synchronisation, whose loop and directory are this
        // test's; the distribution stand-in takes the files.
        pkgdist_fake::reset();
        on_reactor([] {
            instcomm_rp_sync_init(nullptr, gl.reactor_loop);
            instcomm_rp_sync_set_dir(2, "/var/log/install/instdb/", 1);
        });
        g_plane.set({});
        connect_sdr_plane({});
        evtest::on_loop(plane_loop.loop(), [this] { tolv_instmgr_server_set_handler(plane, 0, on_plane); });
        ASSERT_TRUE(wait_logged("Connected to tolvaran instmgr\n"));
    }
    void TearDown() override
    {
        DaemonTest::TearDown();
        std::free(con_output);
        con_output = nullptr;
    }
    // Runs fn on the reactor and waits for it. The checkpoint writer pauses
    // on the clock after its push; while the reactor does not answer, the
    // clock moves on a second at a time.
    void pump(std::function<void()> fn)
    {
        evtest::on_loop(reactor.loop(), std::move(fn), [] { tstamp_advance_ns(1'000'000'000ull); });
    }
    // Waits (bounded) until `done` holds, looked at on the reactor, the
    // plane's loop and the reactor each taking a turn between looks.
    bool settle_until(const std::function<bool()> &done)
    {
        for (int i = 0; i < 50000; ++i) {
            bool now = false;
            pump([&] { now = done(); });
            if (now)
                return true;
            evtest::on_loop(plane_loop.loop(), [] {});
        }
        return false;
    }
    // Both clocks' limits looked at again after `seconds`; with `expiring`
    // the clock moves on through the pauses of what expires, without it
    // nothing is to expire and the clock moves by `seconds` alone.
    void advance(uint64_t seconds, bool expiring = true)
    {
        tstamp_advance_ns(seconds * 1'000'000'000ull);
        auto recheck = [] {
            treetimer_tree_recheck(gl.timer_tree);
            treetimer_tree_recheck(instcm_gl.tree);
        };
        if (!expiring) {
            on_reactor(recheck);
            return;
        }
        pump(recheck);
        pump([] {});
    }
    bool running()
    {
        bool r = false;
        on_reactor([&] { r = gl.fctx != nullptr; });
        return r;
    }
    bool ended()
    {
        return settle_until([] { return gl.fctx == nullptr && gl.op_in_progress == 0; });
    }
    // Seconds left of the running operation's request limit; 0 when none
    // runs.
    int64_t request_left()
    {
        int64_t left = 0;
        on_reactor([&] {
            timespec t{};
            if (gl.fctx != nullptr && gl.fctx->cxt.timer_leaf != nullptr &&
                treetimer_leaf_remaining(gl.fctx->cxt.timer_leaf, &t) == 0)
                left = t.tv_sec + (t.tv_nsec > 0 ? 1 : 0);
        });
        return left;
    }
    // Operation 9 of the step's action, holding the plane's lock, the
    // machine entering the step's state; or, for a step without an entry,
    // the operation as its entry point hands it over, begun at its start
    // with the plane granting the lock. Returns the operation's id once the
    // plane has the step's request (of kind 0: at once).
    uint32_t begin(const Step &s)
    {
        Answers answers = s.answers;
        if (s.entry == nullptr)
            answers[TOLV_KIND_sdr_check_n_set_op] = answer<wirec_tolv_sdr_check_n_set_op_reply>(
                [](wirec_tolv_sdr_check_n_set_op_reply &r, char *) { WIREC_SET(&r, 1); });
        g_plane.set(answers);
        instmgr_fsm_operation *op = one_action_op(s.action, s.entry != nullptr ? 9 : 0);
        pump([&] {
            op->has_fsm_lock = s.entry != nullptr ? 1 : 0;
            std::strcpy(op->user, "u");
            gl.sync_op = 1;
            if (s.setup)
                s.setup(op);
            swdtest::clear_sent();
            if (s.entry == nullptr) {
                ASSERT_GE(instmgr_fsm_post_guarded("test", 0, instmgr_fsm_post_ev_inst_check_tolvaran_op,
                                                   EV_INST_CHECK_TOLVARAN_OP),
                          0);
                return;
            }
            gl.fsm_state = s.state;
            gl.fsm.current_state = s.state;
            swdtest::enter_state(s.state, s.entry);
        });
        if (s.kind != 0) {
            EXPECT_TRUE(settle_until([&] { return !seen_of(s.kind).empty(); })) << "the step's request";
        }
        uint32_t id = 0;
        pump([&] {
            id = gl.operation_id;
            if (s.entry == nullptr) {
                EXPECT_EQ(gl.fsm.current_state, s.state) << "the state that waits";
            }
        });
        return id;
    }
    // The end every case shares: the last lines say the operation aborted,
    // the plane's lock was given back, the daemon takes the next operation,
    // and no timer of the operation runs on.
    void expect_aborted_end(uint32_t id = 9)
    {
        std::vector<std::string> lines = op_texts();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
                  (std::vector<std::string>{swd::format("Install operation %u aborted\n", id),
                                            swd::format("Ending operation %u\n", id)}));
        bool released = false;
        for (const Seen &s : seen_of(TOLV_KIND_sdr_check_n_set_op))
            released = released || s.set == 0;
        EXPECT_TRUE(released) << "the plane's lock is given back";
        EXPECT_EQ(state_timer_left(), 0);
        EXPECT_NE(::access(root.path(INSTMGR_OP_CHKPT).c_str(), F_OK), 0) << "the operation checkpoint goes";
        on_reactor([] {
            EXPECT_EQ(gl.op_in_progress, 0u);
            EXPECT_EQ(instmgr_fsm_op_init(), 0u) << "the next operation starts";
            instmgr_fsm_free_op_ctx();
            gl.op_in_progress = 0;
        });
    }
    // The step's records: an add of one local package, a remove of one
    // package, a software change that one node has done.
    void add_from_local(instmgr_fsm_operation *op)
    {
        root.write("/src/a.rpm", "a");
        op->add_src = strdup("/src");
        op->add_pkgs = swdtest::heap_strings({"a.rpm"});
        op->add_pkg_cnt = 1;
        gl.pkg_fmt_info.is_new_pkg_fmt = 0;
    }
    // A remove of one package as its entry point hands it over.
    static void remove_named(instmgr_fsm_operation *op)
    {
        op->fsm_input.pkgs = swdtest::heap_strings({"p-1.0"});
        op->fsm_input.pkg_repos = static_cast<uint32_t *>(std::calloc(2, sizeof(uint32_t)));
        op->fsm_input.pkg_cnt = 1;
    }
    static void remove_one(instmgr_fsm_operation *op)
    {
        op->rmv_pkgs = swdtest::heap_strings({"p-1.0"});
        op->rmv_pkg_cnt = 1;
        op->rmv_pkg_repos = static_cast<uint32_t *>(std::calloc(2, sizeof(uint32_t)));
    }
    static void two_rpms(instmgr_fsm_operation *op)
    {
        op->fsm_swc_input.swc_rpms = swdtest::heap_strings({"plat-a-1.0-r1", "plat-b-1.0-r1"});
        op->fsm_swc_input.swc_rpm_cnt = 2;
    }
    // The change of one package on one node that answered.
    static void one_node_answered(instmgr_fsm_operation *op)
    {
        set_nodes(op, {k_ip1});
        op->node_tbl[0].state = INSTMGR_NODE_ANSWERED;
        instmgr_fsm_swc_input &s = op->fsm_swc_input;
        s.swc_pkg_list = static_cast<instmgr_pkg_group *>(std::calloc(1, sizeof(instmgr_pkg_group)));
        s.swc_pkg_list[0].pkg_name = ::strdup("plat-a-1.0-r1");
        s.swc_pkg_list[0].rpm_names = swdtest::heap_strings({"plat-a-1.0-r1"});
        s.swc_pkg_list[0].rpm_cnt = 1;
        s.swc_pkg_list_cnt = 1;
    }
    std::function<void(instmgr_fsm_operation *)> add_setup()
    {
        return [this](instmgr_fsm_operation *op) { add_from_local(op); };
    }
    // The daemon's inventory of live nodes.
    void live_nodes(const std::vector<uint32_t> &ips)
    {
        on_reactor([&] {
            std::free(gl.node_inv_ip);
            gl.node_inv_cnt = static_cast<uint32_t>(ips.size());
            gl.node_inv_ip = static_cast<uint32_t *>(std::calloc(ips.size() + 1, sizeof(uint32_t)));
            for (size_t i = 0; i < ips.size(); ++i)
                gl.node_inv_ip[i] = ips[i];
        });
    }
    // The wait of each try but the last of a request with a limit of
    // `limit_s`: the request is sent again at its end.
    static uint32_t try_of(uint32_t limit_s) { return std::min<uint32_t>(120, limit_s / 3); }
    // The plane leaving a request of `kind` (limit `limit_s`, seen
    // `before` + 1 times so far) unanswered, the clock moves through its
    // first two tries: the request goes again at the end of each. Returns
    // the seconds the clock moved. The lock's request has a context of its
    // own, whose time is not read: it was queued as the clock last stood.
    uint64_t send_again_twice(uint32_t kind, uint32_t limit_s, size_t before = 0, bool lock = false)
    {
        const int64_t first = lock ? try_of(limit_s) : request_left();
        EXPECT_GT(first, try_of(limit_s) - 5);
        EXPECT_LE(first, try_of(limit_s));
        const size_t again = count_logged("sending the request again");
        advance(static_cast<uint64_t>(first));
        EXPECT_TRUE(settle_until([&] { return seen_of(kind).size() >= before + 2; })) << "sent again";
        if (!lock) {
            EXPECT_EQ(request_left(), try_of(limit_s));
        }
        advance(try_of(limit_s));
        EXPECT_TRUE(settle_until([&] { return seen_of(kind).size() >= before + 3; })) << "sent again";
        EXPECT_EQ(seen_of(kind).size(), before + 3);
        EXPECT_EQ(count_logged("sending the request again"), again + 2);
        return static_cast<uint64_t>(first) + try_of(limit_s);
    }
    // Every line of `want` among the operation's lines, in that order.
    void expect_lines(const std::vector<std::string> &want)
    {
        const std::vector<std::string> lines = op_texts();
        size_t at = 0;
        for (const std::string &w : want) {
            while (at < lines.size() && lines[at] != w)
                ++at;
            EXPECT_LT(at, lines.size()) << "missing or out of order: " << w << "in:\n" << op_text();
        }
    }
};

// The plane stops answering one request: the request queue's limit runs
// out, the step aborts with its words and the operation ends. Where the
// state's own timer is shorter than the request's limit, the timer ends the
// operation first and the request's expiry never comes.
TEST_F(PlaneSteps, UnansweredRequestAbortsAtItsLimit)
{
    struct Case {
        Step step;
        uint32_t limit_s;   // when the operation aborts
        uint32_t request_s; // the request's own limit
        const char *logged; // the daemon's log line of the expiry
        std::vector<std::string> lines;
    };
    const Answers clean_answered = {
        {TOLV_KIND_sdr_install_prepare_clean, coded(&wirec_tolv_sdr_install_prepare_clean_reply::result, 0, nullptr)}};
    const Case cases[] = {
        // These two begin at the operation's start.
        {{"disk precheck",
          INSTMGR_ACT_ACTIVATE,
          DISK_SPACE_PRECHECK,
          nullptr,
          nullptr,
          TOLV_KIND_instmgr_disk_space_precheck,
          {}},
         600,
         600,
         "ERROR: Timed out getting the disk precheck from tolv_instmgr. Abort install disk space precheck\n",
         {k_timeout}},
        {{"staging location",
          INSTMGR_ACT_ADD,
          ADD_PRECHECK,
          instmgr_fsm_add_precheck,
          add_setup(),
          TOLV_KIND_sdr_get_staging_location,
          {}},
         300,
         300,
         "Timed out getting the staging location from tolv_instmgr. Abort install add precheck\n",
         {"Action 1: install add action started\n", k_timeout}},
        {{"repository inventory",
          INSTMGR_ACT_REMOVE,
          REMOVE_PRECHECK,
          nullptr,
          remove_named,
          TOLV_KIND_sdr_get_repo_inv,
          {}},
         300,
         300,
         "Timed out getting the repository inv from tolv_instmgr. Abort at get repository inventory\n",
         {k_timeout}},
        {{"remove", INSTMGR_ACT_REMOVE, REMOVE, instmgr_fsm_remove, remove_one, TOLV_KIND_sdr_install_remove, {}},
         1200,
         14400,
         nullptr,
         {"Timeout while removing the package(s)\n"}},
        {{"commit", INSTMGR_ACT_COMMIT, COMMIT, instmgr_fsm_commit, nullptr, TOLV_KIND_sdr_install_commit, {}},
         1560,
         1560,
         "Timed out getting reply for commit from tolv_instmgr. Abort install commit\n",
         {k_timeout, k_reload_box}},
        {{"package sort",
          INSTMGR_ACT_ACTIVATE,
          SWC_PREPARE,
          instmgr_fsm_swc_prepare,
          two_rpms,
          TOLV_KIND_sdr_install_seq_sort_pkgs,
          {}},
         21600,
         21600,
         "Timed out getting pkg sorting reply from tolv_instmgr. Abort install prepare\n",
         {k_timeout, k_reload_box}},
        {{"profile update",
          INSTMGR_ACT_ACTIVATE,
          SWC_SWP,
          instmgr_fsm_swc_swp,
          one_node_answered,
          TOLV_KIND_sdr_swp_update,
          {}},
         600,
         600,
         "Timed out while requesting to update sw profile Abort update sw profile\n",
         {k_timeout, k_reload_box}},
        {{"new-VM prepare_lv", INSTMGR_ACT_PREPARE, PREP_VM, instmgr_fsm_prep_vm, nullptr,
          TOLV_KIND_sdr_install_prepare_lv, clean_answered},
         4200,
         4200,
         "Timed out getting reply for prepare_lv from tolv_instmgr. Abort install prepare_lv\n",
         {k_timeout, k_reload_box}},
        {{"cross-VM prepare",
          INSTMGR_ACT_PREPARE,
          PREP_CROSS_VM_TOLV_PREPARE,
          instmgr_fsm_cross_vm_tolv_prepare,
          nullptr,
          TOLV_KIND_sdr_inst_crvm_smu_prepare,
          {}},
         2700,
         4200,
         nullptr,
         {"Time out while performing sysadmin prepare operation\n"}},
        {{"cross-VM activation",
          INSTMGR_ACT_ACTIVATE,
          CROSS_VM_TOLV_ACT_START,
          instmgr_fsm_crossvm_tolv_act_start,
          [](instmgr_fsm_operation *op) { op->fsm_op.crvm_smu_op = 1; },
          TOLV_KIND_sdr_inst_crvm_smu_activate,
          {{TOLV_KIND_crvm_acti_deacti_cleanup,
            coded(&wirec_tolv_crvm_acti_deacti_cleanup_reply::err_no, 0, nullptr)}}},
         3600,
         4200,
         nullptr,
         {"Time out while performing activate operation in sysadmin\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.step.name);
        const uint32_t id = begin(c.step);
        // The request goes again twice, a try apart, before either limit.
        // The clock may have moved through the checkpoint writer's pauses
        // before the request was queued, never after.
        const int64_t state = state_timer_left();
        const uint64_t tries = send_again_twice(c.step.kind, c.request_s);
        // What runs out first: the request's limit, or the state's timer.
        const int64_t request = request_left();
        EXPECT_EQ(request, c.request_s - 2 * try_of(c.request_s)) << "the last try waits out the request's limit";
        const int64_t left = c.limit_s == c.request_s ? request : state - static_cast<int64_t>(tries);
        if (c.limit_s != c.request_s) {
            EXPECT_GT(left + static_cast<int64_t>(tries), c.limit_s - 5);
            EXPECT_LE(left + static_cast<int64_t>(tries), c.limit_s);
            EXPECT_LT(left, request);
        }
        const size_t aborted = count_logged("aborted");
        advance(static_cast<uint64_t>(left - 1), false);
        EXPECT_TRUE(running());
        EXPECT_EQ(count_logged("aborted"), aborted);
        advance(1);
        ASSERT_TRUE(ended());
        if (c.logged != nullptr) {
            EXPECT_TRUE(logged(c.logged));
        }
        expect_lines(c.lines);
        expect_aborted_end(id);
        // Past the request's own limit nothing of the operation wakes, nor
        // is the request sent again.
        const size_t lines = op_lines.size();
        advance(c.request_s);
        EXPECT_EQ(op_lines.size(), lines);
        EXPECT_EQ(seen_of(c.step.kind).size(), 3u);
    }
}

// The lock itself unanswered: the operation never starts, takes no id, and
// the operator is told of the time-out.
TEST_F(PlaneSteps, UnansweredLockEndsTheOperationBeforeItStarts)
{
    instmgr_fsm_operation *op = one_action_op(INSTMGR_ACT_REMOVE, 0);
    on_reactor([op] {
        std::strcpy(op->user, "u");
        ASSERT_GE(
            instmgr_fsm_post_guarded("test", 0, instmgr_fsm_post_ev_inst_check_tolvaran_op, EV_INST_CHECK_TOLVARAN_OP),
            0);
    });
    ASSERT_TRUE(wait_seen(TOLV_KIND_sdr_check_n_set_op));
    const uint64_t tries = send_again_twice(TOLV_KIND_sdr_check_n_set_op, 600, 0, true);
    advance(599 - tries, false);
    EXPECT_TRUE(running());
    advance(1);
    ASSERT_TRUE(ended());
    EXPECT_TRUE(logged("Timed out sending check_n_set_op from tolv_instmgr. Abort install operation\n"));
    EXPECT_STREQ(con_output, k_timeout);
    on_reactor([] { EXPECT_EQ(gl.operation_id, 0u); });
    for (const Seen &s : seen_of(TOLV_KIND_sdr_check_n_set_op))
        EXPECT_EQ(s.set, 1u) << "a lock never granted is not given back";
    advance(600);
    EXPECT_EQ(seen_of(TOLV_KIND_sdr_check_n_set_op).size(), 3u);
}

// The release of a lock that no running operation holds, as a daemon that
// goes active sends it (for an operation it closed as cut off, or for one
// cut off before it took its id), answered once the next operation has
// begun: the answer ends nothing of that operation, which goes on to ask
// for the lock itself.
TEST_F(PlaneSteps, ReleaseOfALeftLockEndsNoOperationBegunMeanwhile)
{
    struct Case {
        const char *name;
        void (*release)();
    };
    const Case cases[] = {
        {"of a cut-off operation", [] { instmgr_fsm_release_cut_off_lock(); }},
        {"that no operation holds", [] { instmgr_fsm_release_unheld_lock(0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_plane.set({});
        const size_t mark = log().size();
        const std::string answered = "Received check_n_set_op reply from tolv_instmgr\n";
        const size_t answers = count_logged(answered);
        on_reactor([&c] {
            instmgr_fsm_free_op_ctx();
            gl.op_in_progress = 0;
            c.release();
            ASSERT_EQ(instmgr_fsm_op_init(), 0u);
            gl.fctx->fsm_input.action[0] = INSTMGR_ACT_REMOVE;
            gl.fctx->fsm_input.action_cnt = 1;
            gl.fctx->fsm_op.current_action = INSTMGR_ACT_REMOVE;
            std::strcpy(gl.fctx->user, "u");
            ASSERT_GE(instmgr_fsm_post_guarded("test", 0, instmgr_fsm_post_ev_inst_check_tolvaran_op,
                                               EV_INST_CHECK_TOLVARAN_OP),
                      0);
        });
        ASSERT_TRUE(wait_seen(TOLV_KIND_sdr_check_n_set_op, 2));
        std::vector<uint8_t> sets;
        for (const Seen &s : seen_of(TOLV_KIND_sdr_check_n_set_op))
            sets.push_back(s.set);
        EXPECT_EQ(sets, (std::vector<uint8_t>{0, 1})) << "the release, then the new operation's lock";
        ASSERT_TRUE(wait_logged(answered, answers + 1)) << "the release is answered";
        EXPECT_TRUE(running());
        EXPECT_NE(log().find("The plane's lock that no operation holds is released\n", mark), std::string::npos);
        EXPECT_EQ(log().find("Ending operation", mark), std::string::npos) << log().substr(mark);
        // The lock unanswered, the operation ends by its own time limit.
        const uint64_t tries = send_again_twice(TOLV_KIND_sdr_check_n_set_op, 600, 1, true);
        advance(600 - tries);
        ASSERT_TRUE(ended());
    }
}

// The plane refuses one step: its words (or the daemon's own) reach the
// operator and the operation ends aborted.
TEST_F(PlaneSteps, RefusedStepAbortsWithThePlanesWords)
{
    using Validate = wirec_tolv_sdr_install_add_validate_reply;
    using Staging = wirec_tolv_sdr_get_staging_location_reply;
    using Remove = wirec_tolv_sdr_install_remove_reply;
    using Clean = wirec_tolv_sdr_install_prepare_clean_reply;
    struct Case {
        Step step;
        const char *logged;
        std::vector<std::string> lines;
        bool keeps_prepare = false; // the prepare checkpoint stays for the clean to run again
    };
    auto write_prepare = [this](instmgr_fsm_operation *) { root.write(INSTMGR_PREP_CHKPT, "operation_id 12\n"); };
    const Case cases[] = {
        {{"validation with words",
          INSTMGR_ACT_ADD,
          ADD_VALIDATE,
          instmgr_fsm_add_validate,
          add_setup(),
          TOLV_KIND_sdr_install_add_validate,
          {{TOLV_KIND_sdr_install_add_validate, coded(&Validate::result, 3, "a.rpm: signature check failed")}}},
         "ERROR! Failed to validate packages for add: 3\n",
         {"a.rpm: signature check failed\n"}},
        {{"validation",
          INSTMGR_ACT_ADD,
          ADD_VALIDATE,
          instmgr_fsm_add_validate,
          add_setup(),
          TOLV_KIND_sdr_install_add_validate,
          {{TOLV_KIND_sdr_install_add_validate, coded(&Validate::result, 3, nullptr)}}},
         "ERROR! Failed to validate packages for add: 3\n",
         {"ERROR! Failed to validate packages for add\n"}},
        {{"staging location",
          INSTMGR_ACT_ADD,
          ADD_PRECHECK,
          instmgr_fsm_add_precheck,
          add_setup(),
          TOLV_KIND_sdr_get_staging_location,
          {{TOLV_KIND_sdr_get_staging_location, coded(&Staging::err_no, 28, "no space left on /misc/disk1")}}},
         nullptr,
         {"ERROR! Failed to get staging location. Sysadmin harddisk might be almost full\n",
          "ERROR! no space left on /misc/disk1\n", "if repository is full, please do \n",
          "\"install remove inactive all\" of inactive packages \n", "and retry install operation\n"}},
        {{"remove with words",
          INSTMGR_ACT_REMOVE,
          REMOVE,
          instmgr_fsm_remove,
          remove_one,
          TOLV_KIND_sdr_install_remove,
          {{TOLV_KIND_sdr_install_remove, coded(&Remove::err_no, 5, "p-1.0 is in use by operation 3\n")}}},
         "Failed to remove files from repository\n",
         {"p-1.0 is in use by operation 3\n"}},
        {{"remove",
          INSTMGR_ACT_REMOVE,
          REMOVE,
          instmgr_fsm_remove,
          remove_one,
          TOLV_KIND_sdr_install_remove,
          {{TOLV_KIND_sdr_install_remove, coded(&Remove::err_no, 5, nullptr)}}},
         "Failed to remove files from repository\n",
         {"ERROR: failed to remove some or all of the packages\n"}},
        {{"new-VM prepare clean",
          INSTMGR_ACT_PREP_CLEAN,
          PREP_CLEAN_VM,
          instmgr_fsm_prep_clean_vm,
          write_prepare,
          TOLV_KIND_sdr_install_prepare_clean,
          {{TOLV_KIND_sdr_install_prepare_clean, coded(&Clean::result, 3, "logical volume busy")}}},
         "ERROR! instmgr_fsm_prepc_tolv_prep_clean received tolv instmgr prepare_clean error reply\n",
         {"Error: logical volume busy\n"},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.step.name);
        begin(c.step);
        ASSERT_TRUE(ended());
        if (c.logged != nullptr) {
            EXPECT_TRUE(logged(c.logged));
        }
        expect_lines(c.lines);
        expect_aborted_end();
        EXPECT_EQ(::access(root.path(INSTMGR_PREP_CHKPT).c_str(), F_OK) == 0, c.keeps_prepare);
        ::unlink(root.path(INSTMGR_PREP_CHKPT).c_str());
    }
}

// What an operator gets wrong when adding: the package is not in the named
// directory, the remote copy fails, a package is for another architecture
// (skipped, the others go on) or nothing of the right one is left. The plane
// gives the staging location; the mistake ends the operation.
TEST_F(PlaneSteps, AddMistakesEndTheOperation)
{
    using Staging = wirec_tolv_sdr_get_staging_location_reply;
    const Answers staging = {{TOLV_KIND_sdr_get_staging_location, answer<Staging>([](Staging &r, char *) {
                                  r.err_no = 0;
                                  WIREC_SET(&r, 1);
                              })}};
    constexpr const char *k_other_arch = "x-1.0.0.0-r1.ppc.rpm";
    // A security package and an scp that fails as a refused copy does.
    root.write("/pkg/bin/sftp", "");
    root.write("/fakebin/scp", "#!/bin/sh\necho 'Permission denied (publickey).' >&2\nexit 1\n");
    std::filesystem::permissions(root.path("/fakebin/scp"), std::filesystem::perms(0755));
    swdtest::ScopedEnv on_path("PATH", root.path("/fakebin") + ":" + std::getenv("PATH"));
    root.write("/src/.keep", "");
    struct Case {
        const char *name;
        std::string src;
        std::vector<std::string> pkgs;
        uint32_t new_format;
        bool staged; // the plane was asked for the staging location
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"not in the directory",
         "/src",
         {"b.rpm"},
         0,
         true,
         {"Failed to find /src/b.rpm\n Ensure the package exists and retry\n"}},
        {"remote copy refused",
         "scp://u@h:/d",
         {"x.rpm"},
         0,
         true,
         {"ERROR! Unable to download package \"u@h:/d/x.rpm\"\n", "1. Please make sure the package is present.\n",
          "2. There is enough space in /misc/disk1/ and\n", "   install_repo on sysadmin.\n"}},
        {"another architecture skipped",
         "/src",
         {"bundle.tar", k_other_arch},
         1,
         true,
         {"Skipping package x-1.0.0.0-r1.ppc.rpm of unsupported architecture type\n",
          "Failed to find /src/bundle.tar\n Ensure the package exists and retry\n"}},
        {"nothing of this architecture",
         "/src",
         {k_other_arch},
         1,
         false,
         {"Skipping package x-1.0.0.0-r1.ppc.rpm of unsupported architecture type\n", "ERROR! No packages to add!\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t new_format = c.new_format;
        const Step step{c.name,
                        INSTMGR_ACT_ADD,
                        ADD_PRECHECK,
                        instmgr_fsm_add_precheck,
                        [&c, new_format](instmgr_fsm_operation *op) {
                            op->add_src = strdup(c.src.c_str());
                            op->add_pkgs = swdtest::heap_strings(c.pkgs);
                            op->add_pkg_cnt = static_cast<uint32_t>(c.pkgs.size());
                            gl.pkg_fmt_info.is_new_pkg_fmt = new_format;
                        },
                        c.staged ? static_cast<uint32_t>(TOLV_KIND_sdr_get_staging_location) : 0u,
                        staging};
        begin(step);
        ASSERT_TRUE(ended());
        EXPECT_EQ(seen_of(TOLV_KIND_sdr_get_staging_location).empty(), !c.staged);
        expect_lines(c.lines);
        expect_aborted_end();
        std::error_code ec;
        EXPECT_TRUE(std::filesystem::is_empty(root.path(INSTMGR_ADD_STAGING), ec) || ec) << "nothing staged stays";
    }
}

// The reload questions of the activation and the deactivation, asked of an
// attached command client: "no" undoes the operation, which ends aborted.
TEST_F(PlaneSteps, ReloadQuestionAnsweredNoEndsTheOperation)
{
    struct Case {
        const char *name;
        uint32_t action, state;
        std::vector<std::string> lines;
    };
    const std::string asked = "This install operation will reload the system, continue?\n [yes/no]:[yes] ";
    const Case cases[] = {
        {"activation",
         INSTMGR_ACT_ACTIVATE,
         ACT_RELOAD_PROMPT,
         {asked, "no\n", "Action 1: install activate action aborted\n"}},
        {"deactivation",
         INSTMGR_ACT_DEACTIVATE,
         DEACT_RELOAD_PROMPT,
         {asked, "no\n", "Action 1: install deactivate action aborted\n",
          "User aborted SDR reboot/reload install opeation\n"}},
    };
    live_nodes({k_ip1});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        peerstest::questions.clear();
        // The client stands attached while the state is entered: the
        // question waits for it.
        const Step step{c.name,
                        c.action,
                        c.state,
                        instmgr_fsm_act_reload_prompt,
                        [](instmgr_fsm_operation *op) {
                            set_nodes(op, {k_ip1});
                            op->fsm_swc_input.swc_restart_type = INSTMGR_RESTART_RELOAD_UPGRADE;
                            gl.instcmd_hdl = reinterpret_cast<instmgr_client_handle_t *>(&op->cxt);
                        },
                        0,
                        {}};
        begin(step);
        pump([] { gl.instcmd_hdl = nullptr; });
        ASSERT_EQ(peerstest::questions.size(), 1u);
        EXPECT_EQ(peerstest::questions[0].text, "This install operation will reload the system, continue?");
        EXPECT_TRUE(running()) << "the question waits for its answer";
        on_reactor([] {
            wirec_instcmd_query_yesno_resp resp{};
            resp.answer_yes = 0;
            resp.present[0] = 0x1;
            instmgr_instcmd_query_yesno_resp_cb(reinterpret_cast<instmgr_client_handle_t *>(&gl.fctx->cxt), &resp, 1, 0,
                                                peerstest::questions[0].ctx);
        });
        ASSERT_TRUE(ended());
        expect_lines(c.lines);
        expect_aborted_end();
    }
}

// A service pack deactivated while another active service pack holds every
// one of its SMUs: the plane finds nothing to deactivate, the SMUs stay, and
// the service pack alone is taken out of the software profile.
TEST_F(PlaneSteps, ServicePackWhoseSmusAnotherHoldsIsTakenOutAlone)
{
    using Split = wirec_tolv_swdeployd_get_zorv_tol_pkgs_reply;
    using Knock = wirec_tolv_sdr_knock_or_add_sp_reply;
    const Step step{"deactivation of a service pack",
                    INSTMGR_ACT_DEACTIVATE,
                    DEACT_GET_PKGS,
                    instmgr_fsm_deact_get_pkgs,
                    [](instmgr_fsm_operation *op) {
                        op->fsm_deact_input.deact_pkgs = swdtest::heap_strings({"plat-a-smu-1.0"});
                        op->fsm_deact_input.deact_pkg_cnt = 1;
                        op->fsm_input.sp_names = swdtest::heap_strings({"plat-sp2"});
                        op->fsm_input.sp_name_cnt = 1;
                        op->sp_detail = static_cast<inst_sp_list *>(std::calloc(1, sizeof(inst_sp_list)));
                        op->sp_detail->sp_details =
                            static_cast<wirec_sp_detail *>(std::calloc(1, sizeof(wirec_sp_detail)));
                        op->sp_detail->sp_details[0].sp_name = strdup("plat-sp2");
                        op->sp_detail->sp_cnt = 1;
                        op->sp_detail->present = INST_SP_LIST_DETAILS_PRESENT;
                    },
                    TOLV_KIND_sdr_knock_or_add_sp,
                    {{TOLV_KIND_swdeployd_get_zorv_tol_pkgs, answer<Split>([](Split &r, char *) {
                          r.result = 0;
                          WIREC_SET(&r, 1);
                          WIREC_SET(&r, 3);
                          WIREC_SET(&r, 4);
                      })},
                     {TOLV_KIND_sdr_knock_or_add_sp, answer<Knock>([](Knock &r, char *) {
                          r.err_no = 0;
                          WIREC_SET(&r, 1);
                      })}}};
    live_nodes({k_ip1});
    begin(step);
    EXPECT_EQ(seen_of(TOLV_KIND_swdeployd_get_zorv_tol_pkgs).size(), 1u);
    expect_lines({"None of the SMU(s)s will be deactivated as they are part of another active SP.\n",
                  "Deactivating SP plat-sp2\n"});
    EXPECT_FALSE(op_logged("All the packages are inactive\n"));
    const std::vector<Seen> knocks = seen_of(TOLV_KIND_sdr_knock_or_add_sp);
    ASSERT_EQ(knocks.size(), 1u);
    EXPECT_EQ(knocks[0].set, 2u) << "taken out of the profile";
    // The plane's answer hands the service pack's removal to the nodes.
    EXPECT_TRUE(wait_until([this] {
        bool sent = false;
        on_reactor([&] { sent = !swdtest::sent.multicasts.empty(); });
        return sent;
    }));
}
// Answers a request of its kind from the n-th sending on; the ones before
// are lost (the plane never carries them out).
Answer from_sending(size_t n, Answer a)
{
    auto count = std::make_shared<size_t>(0);
    return [=](tolv_instmgr_server_t *s, const tolv_instmgr_request_info_t *info) {
        if (++*count >= n)
            a(s, info);
    };
}

// A request of a step lost on its way to the plane: with no answer at its
// try's end it is sent again, and the step goes on with the answer to that
// one. Each row is a request sent once the plane's or the nodes' software
// has changed, whose time-out ends the operation past the point of no
// return: the software change's profile update, the commit and the remove.
class PlaneResend : public PlaneSteps, public ::testing::WithParamInterface<const char *>
{
};

TEST_P(PlaneResend, LostRequestIsSentAgainAndTheStepGoesOn)
{
    using Swp = wirec_tolv_sdr_swp_update_reply;
    using Commit = wirec_tolv_sdr_install_commit_reply;
    using Remove = wirec_tolv_sdr_install_remove_reply;
    const std::string row = GetParam();
    Step step{};
    if (row == "profile update")
        step = {"profile update",
                INSTMGR_ACT_ACTIVATE,
                SWC_SWP,
                instmgr_fsm_swc_swp,
                one_node_answered,
                TOLV_KIND_sdr_swp_update,
                {{TOLV_KIND_sdr_swp_update, from_sending(2, coded(&Swp::err_no, 0, nullptr))}}};
    else if (row == "commit")
        step = {"commit",
                INSTMGR_ACT_COMMIT,
                COMMIT,
                instmgr_fsm_commit,
                nullptr,
                TOLV_KIND_sdr_install_commit,
                {{TOLV_KIND_sdr_install_commit, from_sending(2, coded(&Commit::result, 0, nullptr))}}};
    else
        step = {"remove",
                INSTMGR_ACT_REMOVE,
                REMOVE,
                instmgr_fsm_remove,
                remove_one,
                TOLV_KIND_sdr_install_remove,
                {{TOLV_KIND_sdr_install_remove, from_sending(2, coded(&Remove::err_no, 0, nullptr))}}};
    live_nodes({k_ip1});
    begin(step);
    const int64_t first = request_left();
    EXPECT_GT(first, 115);
    EXPECT_LE(first, 120);
    advance(static_cast<uint64_t>(first - 1), false);
    EXPECT_EQ(seen_of(step.kind).size(), 1u) << "nothing is sent again within the try";
    advance(1);
    ASSERT_TRUE(settle_until([&] { return gl.fsm.current_state != step.state; }))
        << "the answer to the request sent again moves the step on";
    EXPECT_EQ(seen_of(step.kind).size(), 2u);
    EXPECT_TRUE(logged("No answer from tolv_instmgr to 'instmgr fsm'; sending the request again (1 of 2)\n"));
    EXPECT_EQ(count_logged("Aborting install operation because of timeout"), 0u);
    EXPECT_EQ(count_logged("aborted"), 0u) << op_text();
}

INSTANTIATE_TEST_SUITE_P(PastTheChange, PlaneResend, ::testing::Values("profile update", "commit", "remove"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             std::string n = i.param;
                             std::replace(n.begin(), n.end(), ' ', '_');
                             return n;
                         });
} // namespace
