// The deactivation's dealings with the administration plane over its real
// connection to a plane the test scripts, each state entered as the machine
// enters it: the plane-package precheck and deactivation, the ISSU
// deactivation that becomes a prepare and activation of what stays, and the
// deactivation of a pattern matched against the plane's software profile.
#include "ops/deactivate/instmgr_deactivate.h"
#include "peers_fixture.hpp"

#include "generic/instmgr_entry.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_track.h"
#include "instmgr_fsm_gen.h"
#include "plane/instmgr_tolv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <vector>

using peerstest::op_lines;

extern "C" {
void instmgr_fsm_deact_precheck(void *);
void instmgr_fsm_deact_tolv_precheck(void *);
void instmgr_fsm_deact_tolv_start(void *);
}

namespace
{
// Request kinds as they arrive in info->kind. SetUp registers on_plane for each of the four, and
// on_plane picks the request's record type by them, so a wrong value here would cast a request to
// the wrong record.
constexpr uint32_t k_kind_crvm_deact = 6, k_kind_deactivate = 9, k_kind_tolv_precheck = 11, k_kind_profile = 50;
constexpr uint32_t k_ip1 = 0x0a000005, k_ip2 = 0x0a000007;
constexpr const char *k_reload_advice =
    "Please reload the system which will rollback to committed software before you proceed with next Install "
    "operation\n";

// What the plane saw of a request: its kind and the names it carried.
struct Seen {
    uint32_t kind;
    std::vector<std::string> names, sps;
    // Stays 0 when the precheck request leaves the field out, so a comparison with 0 holds for an
    // absent field as well as for a zero one.
    uint8_t reload_forced = 0;
};
// How the plane answers a kind, on the plane's thread; kinds without one
// are only recorded.
using Answer = std::function<void(tolv_instmgr_server_t *, const tolv_instmgr_request_info_t *)>;
// Shared by two threads: the test sets the answers and reads what was seen, while on_plane, on the
// plane's thread, records each request and takes the answers. It is a global because on_plane is a
// plain function without a fixture.
peerstest::PlaneScript<Seen, std::map<uint32_t, Answer>> g_plane;
using swdtest::strings;

// Serves the four kinds. It turns the request into a Seen, records it and takes the current
// answers in one call, then runs the answer for the kind if there is one. A profile request
// matches no branch below and is recorded by its kind alone.
void on_plane(tolv_instmgr_server_t *s, const tolv_instmgr_request_info_t *info, const void *request, void *)
{
    Seen seen{info->kind, {}, {}};
    if (info->kind == k_kind_tolv_precheck) {
        const auto *r = static_cast<const wirec_tolv_swdeployd_deactivate_tolv_pkgs_precheck_req *>(request);
        seen.names = strings(r->pkg_names, r->pkg_names_cnt);
        seen.reload_forced = WIREC_HAS(r, 4) ? r->reload_forced : 0;
    } else if (info->kind == k_kind_crvm_deact) {
        const auto *r = static_cast<const wirec_tolv_swdeployd_crvm_smu_deactivate_req *>(request);
        seen.names = strings(r->pkg_names, r->pkg_names_cnt);
        if (WIREC_HAS(r, 4))
            seen.sps = strings(r->cli_sps, r->cli_sps_cnt);
    } else if (info->kind == k_kind_deactivate) {
        const auto *r = static_cast<const wirec_tolv_sdr_install_deactivate_req *>(request);
        seen.names = strings(r->pkg_names, r->pkg_names_cnt);
    }
    const std::map<uint32_t, Answer> answers = g_plane.take(seen);
    if (auto it = answers.find(info->kind); it != answers.end())
        it->second(s, info);
}

// An answer of the error-only form (err_no, errmsg) with the kind's record.
template <typename Reply> Answer err_answer(int32_t err_no, const char *errmsg, std::function<void(Reply &)> more = {})
{
    // The text is kept in an owned string because the answer runs later, on another thread.
    // Whether there was a text is kept apart: a null errmsg leaves field 2 out of the reply,
    // whereas an empty one would be sent as an empty text.
    std::string text = errmsg != nullptr ? errmsg : "";
    const bool has_text = errmsg != nullptr;
    return [=](tolv_instmgr_server_t *s, const tolv_instmgr_request_info_t *info) {
        Reply rep{};
        rep.err_no = err_no;
        WIREC_SET(&rep, 1);
        // The captured text is const inside the lambda and the record takes a plain char pointer,
        // so each answer fills its own copy, which lives until the reply call below has returned.
        std::string t = text;
        if (has_text) {
            rep.errmsg = t.data();
            WIREC_SET(&rep, 2);
        }
        if (more)
            more(rep);
        tolv_instmgr_server_reply(s, info->conn, info->kind, info->request_id, &rep, 0);
    };
}

// Runs the deactivation steps on the daemon's reactor against a plane on a thread of its own. A
// case goes through answer(), which scripts the plane, deactivation(), which prepares the
// operation, a state entry or a request inside on_reactor, and wait_outcome(); then the posts,
// requests and texts are compared. Once the plane is connected, gl and the operation are touched
// inside on_reactor.
class DeactPlaneRoads : public peerstest::ScriptedPlaneTest<Seen, std::map<uint32_t, Answer>>
{
  protected:
    DeactPlaneRoads()
        : ScriptedPlaneTest(g_plane,
                            swdtest::door_log | swdtest::door_post | swdtest::door_agents | swdtest::door_timer)
    {
    }
    void SetUp() override
    {
        DaemonTest::SetUp();
        // Emptied before the connection is made: the daemon asks for the profile as soon as it is
        // connected, and an answer left by an earlier test would be sent to it.
        g_plane.set({});
        gl.node_inv_cnt = 2;
        gl.node_inv_ip = static_cast<uint32_t *>(std::calloc(2, sizeof(uint32_t)));
        gl.node_inv_ip[0] = k_ip1;
        gl.node_inv_ip[1] = k_ip2;
        connect_sdr_plane({{k_kind_crvm_deact, on_plane},
                           {k_kind_deactivate, on_plane},
                           {k_kind_tolv_precheck, on_plane},
                           {k_kind_profile, on_plane}});
        // Waiting here also gets that first request recorded before a test calls answer(), whose
        // clear() then drops it; arriving later, it would mix with the requests of a case.
        ASSERT_TRUE(wait_seen(k_kind_profile)); // asked on every connection, answered by no one here
    }
    void TearDown() override
    {
        // gl outlives the test, so what the tests put in it is undone before the base class tears
        // down. The profile is freed with plain free, which fits the strdup and calloc it is built
        // with; zeroing it afterwards leaves no pointer to the freed parts.
        on_reactor([] {
            wirec_inst_sw_profile_sdr_ext_free_ext(&gl.sdr_sw_profile, wirec_plain_free, nullptr, 0);
            gl.sdr_sw_profile = {};
            gl.issu_op = 0;
            gl.is_reload = 0;
        });
        DaemonTest::TearDown();
    }
    static void answer(uint32_t kind, Answer a)
    {
        // Clearing what was seen first keeps an earlier case's request from satisfying wait_seen
        // or adding to the count of this one.
        g_plane.clear();
        g_plane.change([&](std::map<uint32_t, Answer> &answers) { answers[kind] = std::move(a); });
    }
    // Operation 50, a deactivation of `pkgs` (and of the plane's `tolv`).
    instmgr_fsm_operation *deactivation(const std::vector<std::string> &pkgs, const std::vector<std::string> &tolv = {})
    {
        instmgr_fsm_operation *op = one_action_op(INSTMGR_ACT_DEACTIVATE, 50);
        on_reactor([&] {
            instmgr_fsm_deact_input &d = op->fsm_deact_input;
            d.deact_pkgs = swdtest::heap_strings(pkgs);
            d.deact_pkg_cnt = static_cast<uint32_t>(pkgs.size());
            d.deact_tolv_pkgs = swdtest::heap_strings(tolv);
            d.deact_tolv_pkg_cnt = static_cast<uint32_t>(tolv.size());
            swdtest::clear_sent();
        });
        op_lines.clear();
        return op;
    }
    // Waits until something was posted or the operation ended.
    bool wait_outcome()
    {
        // Two ends are possible: a step that goes on or aborts posts an event, while a pattern
        // that fails ends the operation without one, which shows as a null gl.fctx. Both are read
        // on the reactor, between its tasks.
        return wait_until([this] {
            bool done = false;
            on_reactor([&] { done = !swdtest::sent.posted.empty() || gl.fctx == nullptr; });
            return done;
        });
    }
    std::string status_text()
    {
        std::string t;
        on_reactor([&] { t = gl.req_status_text[1] != nullptr ? gl.req_status_text[1] : ""; });
        return t;
    }
};

// The plane checks its own packages before they are deactivated: its
// restart type decides the prompt, its refusal aborts with its words.
TEST_F(DeactPlaneRoads, PlanePackagePrecheckSettlesTheRestartOrRefuses)
{
    using Reply = wirec_tolv_swdeployd_deactivate_tolv_pkgs_precheck_reply;
    // reply_rt is what the plane answers, user_rt the restart type already in the operation,
    // sup_all its deact_sup_all; forced goes to gl.is_reload, and sdr_pkgs adds a package of the
    // SDR beside the plane's.
    struct Case {
        const char *name;
        int32_t err_no;
        const char *errmsg;
        uint32_t reply_rt, user_rt, sup_all, forced;
        bool sdr_pkgs;
        uint32_t event;
        std::vector<std::string> op_lines;
    };
    // The operation starts with type 1 in each row, and the reply's type decides the line: 2 gives
    // a manual reload, 3 a reload upgrade, but 3 with sup_all 1 becomes a process restart. With 3
    // and forced 1 the prompt is posted; with 3, forced 0 and an SDR package the step just
    // succeeds. A refusal without words gets a general line.
    const Case cases[] = {
        {"manual reload",
         0,
         nullptr,
         2,
         1,
         0,
         0,
         0,
         EV_INST_STATE_SUCCESS,
         {"The software will be deactivated with  manual reload\n"}},
        {"reload asks first",
         0,
         nullptr,
         3,
         1,
         0,
         1,
         0,
         EV_INST_ACT_RELOAD_PROMPT,
         {"The software will be deactivated with reload upgrade\n"}},
        {"reload with the SDR's packages asks later",
         0,
         nullptr,
         3,
         1,
         0,
         0,
         1,
         EV_INST_STATE_SUCCESS,
         {"The software will be deactivated with reload upgrade\n"}},
        {"superseded ones restart processes",
         0,
         nullptr,
         3,
         1,
         1,
         0,
         0,
         EV_INST_STATE_SUCCESS,
         {"The software will be deactivated with process restart\n"}},
        {"refused with words", 4, "sysadmin busy", 0, 1, 0, 0, 0, EV_INST_ABORT, {"Error: sysadmin busy\n"}},
        {"refused", 4, nullptr, 0, 1, 0, 0, 0, EV_INST_ABORT, {"Error occured during deactivate precheck\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t reply_rt = c.reply_rt;
        answer(k_kind_tolv_precheck, err_answer<Reply>(c.err_no, c.errmsg, [reply_rt](Reply &r) {
                   r.restart_type = reply_rt;
                   WIREC_SET(&r, 3);
               }));
        instmgr_fsm_operation *op = deactivation({}, {"admin-smu-1.0"});
        on_reactor([&] {
            op->fsm_swc_input.swc_restart_type = c.user_rt;
            op->deact_sup_all = c.sup_all;
            if (c.sdr_pkgs != 0) {
                op->fsm_swc_input.swc_pkgs = swdtest::heap_strings({"sdr-smu-1.0"});
                op->fsm_swc_input.swc_pkg_cnt = 1;
            }
            gl.is_reload = c.forced;
            swdtest::enter_state(DEACT_TOLV_PRECHECK, instmgr_fsm_deact_tolv_precheck);
        });
        ASSERT_TRUE(wait_outcome());
        EXPECT_EQ(posted(), (std::vector<uint32_t>{c.event}));
        const std::vector<Seen> sent = seen_of(k_kind_tolv_precheck);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].names, std::vector<std::string>{"admin-smu-1.0"});
        EXPECT_EQ(sent[0].reload_forced, c.forced);
        EXPECT_EQ(op_texts(), c.op_lines);
    }
}

// The plane deactivates its own packages (with the service packs named on
// the command line) under a 3600-s state timer; its refusal aborts with the
// reload advice.
TEST_F(DeactPlaneRoads, PlanePackageDeactivationEndsOnThePlanesAnswer)
{
    using Reply = wirec_tolv_swdeployd_crvm_smu_deactivate_reply;
    struct Case {
        const char *name;
        int32_t err_no;
        const char *errmsg;
        std::vector<std::string> sps;
        uint32_t event;
        std::vector<std::string> op_lines;
        const char *status;
    };
    // The status text shows how far the step got: the refused row still reads in progress, because
    // the completed text belongs to a success. Its three operation lines come in a fixed order:
    // the plane's words, the abort, then the advice.
    const Case cases[] = {
        {"deactivated", 0, nullptr, {}, EV_INST_STATE_SUCCESS, {}, "Deactivation of sysadmin SMU(s) completed\n"},
        {"with service packs",
         0,
         nullptr,
         {"plat-sp2"},
         EV_INST_STATE_SUCCESS,
         {},
         "Deactivation of sysadmin SMU(s) completed\n"},
        {"refused",
         7,
         "still in use",
         {},
         EV_INST_ABORT,
         {"Error: still in use\n", "Deactivation on sysadmin failed. Aborting the operation\n", k_reload_advice},
         "Deactivation of sysadmin SMU(s) in progress\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        answer(k_kind_crvm_deact, err_answer<Reply>(c.err_no, c.errmsg));
        instmgr_fsm_operation *op = deactivation({}, {"admin-smu-1.0", "admin-smu-2.0"});
        on_reactor([&] {
            op->fsm_input.sp_names = swdtest::heap_strings(c.sps);
            op->fsm_input.sp_name_cnt = static_cast<uint32_t>(c.sps.size());
            swdtest::enter_state(TOLV_DEACT, instmgr_fsm_deact_tolv_start);
        });
        ASSERT_TRUE(wait_outcome());
        EXPECT_EQ(posted(), (std::vector<uint32_t>{c.event}));
        const std::vector<Seen> sent = seen_of(k_kind_crvm_deact);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].names, (std::vector<std::string>{"admin-smu-1.0", "admin-smu-2.0"}));
        EXPECT_EQ(sent[0].sps, c.sps);
        EXPECT_EQ(op_texts(), c.op_lines);
        EXPECT_EQ(status_text(), c.status);
        // The newest timer entry has to be the start itself, so on neither outcome may the step
        // record another one, such as a stop, before this check.
        on_reactor([] { EXPECT_EQ(swdtest::sent.timers.back(), 3600); });
    }
}

// An ISSU deactivation: once the plane has checked the names and every
// agent has answered, the operation becomes a prepare and activation of the
// boot image and every package that stays active; without a profile it
// aborts.
TEST_F(DeactPlaneRoads, IssuDeactivationPreparesWhatStaysActive)
{
    using Reply = wirec_tolv_sdr_install_deactivate_reply;
    answer(k_kind_deactivate, [](tolv_instmgr_server_t *s, const tolv_instmgr_request_info_t *info) {
        char name[] = "b-1.0";
        char *names[] = {name};
        Reply r{};
        WIREC_SET(&r, 1);
        r.info.pkg_names = names;
        r.info.pkg_names_cnt = 1;
        WIREC_SET(&r.info, 2);
        WIREC_SET(&r, 3);
        tolv_instmgr_server_reply(s, info->conn, info->kind, info->request_id, &r, 0);
    });
    for (bool profile : {true, false}) {
        SCOPED_TRACE(profile);
        instmgr_fsm_operation *op = deactivation({"b-1.0"});
        on_reactor([&] {
            gl.issu_op = 1;
            // Bit n of an agent's mask stands for restart type n: the type 5 chosen here is
            // covered by the mask 0x22 (bits 1 and 5) that both agents return below, so the
            // restart type gives no reason to abort.
            op->fsm_prep_op.restart_type = 5;
            // The pass without a profile comes second and needs a truly empty one, so what the
            // first pass built is freed and zeroed here.
            wirec_inst_sw_profile_sdr_ext_free_ext(&gl.sdr_sw_profile, wirec_plain_free, nullptr, 0);
            gl.sdr_sw_profile = {};
            if (profile) {
                // Each level carries its own presence marks: the name in the image, image and
                // packages in swp, swp in sdr, sdr in the whole. They are set from the inside out
                // along with the values.
                wirec_inst_sw_profile &swp = gl.sdr_sw_profile.sdr.swp;
                swp.image.name = strdup("plat-mini-7.1");
                WIREC_SET(&swp.image, 1);
                WIREC_SET(&swp, 2);
                swp.packages = static_cast<wirec_inst_sw_profile_pkg *>(calloc(3, sizeof(wirec_inst_sw_profile_pkg)));
                swp.pkg_cnt = 3;
                const char *names[] = {"a-1.0", "b-1.0", "c-1.0"};
                for (int i = 0; i < 3; ++i) {
                    swp.packages[i].name = strdup(names[i]);
                    WIREC_SET(&swp.packages[i], 1);
                }
                WIREC_SET(&swp, 3);
                WIREC_SET(&gl.sdr_sw_profile.sdr, 3);
                WIREC_SET(&gl.sdr_sw_profile, 1);
            }
            // Started afresh in each pass, before the precheck can ask the agents, so that the
            // answers of the first pass do not count in the second.
            ASSERT_EQ(instmgr_fsm_track_tbl_init(0), 0u);
            swdtest::enter_state(DEACT_PRECHECK, instmgr_fsm_deact_precheck);
        });
        ASSERT_TRUE(wait_seen(k_kind_deactivate));
        // The agents are asked once the plane has answered.
        for (int i = 0; i < 50000; ++i) {
            // Bounded polling: the plane's reply still has to cross the connection and be handled
            // on the reactor. If the agents are not asked within 50000 turns, the size check after
            // the loop reports it.
            bool asked = false;
            on_reactor([&] { asked = !swdtest::sent.multicasts.empty(); });
            if (asked)
                break;
            evtest::on_loop(plane_loop.loop(), [] {});
        }
        on_reactor([] {
            ASSERT_EQ(swdtest::sent.multicasts.size(), 1u);
            for (uint32_t ip : {k_ip1, k_ip2}) {
                // An agent's answer has message id 5, like the request it replies to, and the id
                // of the running operation. The second of the two answers completes the round, and
                // the outcome is posted before on_reactor returns, so no wait is needed after it.
                wirec_instmsg_agt_msg m = swdtest::answer(5, gl.operation_id);
                m.deact_prechk.restart_mask = 0x22;
                WIREC_SET(&m.deact_prechk, 1);
                WIREC_SET(&m, 7);
                instmgr_fsm_deact_uc_handler(&m, ip, nullptr);
            }
        });
        if (profile) {
            EXPECT_EQ(posted(), (std::vector<uint32_t>{EV_INST_PREP_START}));
            on_reactor([op] {
                const instmgr_fsm_input &in = op->fsm_input;
                EXPECT_EQ(strings(in.pkgs, in.pkg_cnt), (std::vector<std::string>{"plat-mini-7.1", "a-1.0", "c-1.0"}));
                EXPECT_EQ(in.action_cnt, 2u);
                EXPECT_EQ(in.action[0], static_cast<uint32_t>(INSTMGR_ACT_PREPARE));
                EXPECT_EQ(in.action[1], static_cast<uint32_t>(INSTMGR_ACT_ACTIVATE));
                EXPECT_EQ(op->fsm_op.current_action, static_cast<uint32_t>(INSTMGR_ACT_PREPARE));
                EXPECT_EQ(op->fsm_op.action_index, 0u);
            });
        } else {
            EXPECT_EQ(posted(), (std::vector<uint32_t>{EV_INST_ABORT}));
            EXPECT_TRUE(logged("SDR sw profile doesn't exist.\n"));
            on_reactor([op] { EXPECT_STREQ(op->error_text, "ERROR!! failed while handling deactivate precheck\n"); });
        }
    }
}

// A pattern is matched against the plane's profile of this SDR: the matching
// packages (a host package never) and service packs, then the literal names;
// an active package that does not match stays. A failed or unusable profile,
// or no match, ends the operation before it starts.
TEST_F(DeactPlaneRoads, PatternMatchesTheProfileOrEndsTheOperation)
{
    using Reply = wirec_tolv_sdr_get_sw_profile_reply;
    struct Case {
        const char *name;
        uint64_t err_no;
        const char *errmsg, *sdr_key;
        std::vector<std::string> patterns;
        std::vector<std::string> list; // the operation's names afterwards; empty: it ended
        const char *op_line, *log_line;
    };
    // In the matched row pkg-* picks pkg-a-1.0 but neither other-1.0 nor the host package; of the
    // service packs pkg-sp2, x-sp and pkg-sp3 it takes the two that fit, last one first. lit-1.0
    // has no wildcard and is kept though the profile does not list it. The other SDR's row fails
    // on the key alone, as its packages would match.
    const Case cases[] = {
        {"matched",
         0,
         nullptr,
         "default-sdr",
         {"pkg-*", "lit-1.0"},
         {"pkg-a-1.0", "pkg-sp3", "pkg-sp2", "lit-1.0"},
         nullptr,
         nullptr},
        {"failed",
         3,
         nullptr,
         "default-sdr",
         {"pkg-*"},
         {},
         "ERROR: Failed to get sdr sw_profile information\n",
         nullptr},
        {"with an error text",
         0,
         "profile locked",
         "default-sdr",
         {"pkg-*"},
         {},
         "ERROR: Failed to get sdr sw_profile information. errmsg = profile locked\n",
         nullptr},
        {"another SDR's",
         0,
         nullptr,
         "other-sdr",
         {"pkg-*"},
         {},
         "Pattern matching failed, aborting the operation\n",
         "Error, rxd SW Profile has wrong sdr_key=other-sdr\n"},
        {"nothing matches",
         0,
         nullptr,
         "default-sdr",
         {"zz*"},
         {},
         nullptr,
         "No matching packages found, aborting the operation\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t err_no = c.err_no;
        const std::string errmsg = c.errmsg != nullptr ? c.errmsg : "", key = c.sdr_key;
        const bool has_errmsg = c.errmsg != nullptr;
        answer(k_kind_profile, [=](tolv_instmgr_server_t *s, const tolv_instmgr_request_info_t *info) {
            if (info->request_id == 0)
                return;
            std::string m = errmsg, k = key, image = "plat-mini-7.1";
            std::vector<std::string> names = {"pkg-a-1.0", "pkg-host-1.0", "other-1.0"};
            std::vector<wirec_inst_sw_profile_pkg> pkgs(names.size());
            for (size_t i = 0; i < names.size(); ++i) {
                pkgs[i].name = names[i].data();
                WIREC_SET(&pkgs[i], 1);
            }
            // pkg-host-1.0 fits pkg-* by its name; class 5 marks it as the host package that must
            // be left out.
            pkgs[1].pkg_class = 5;
            WIREC_SET(&pkgs[1], 5);
            std::string sp2 = "pkg-sp2", sp3 = "pkg-sp3", xsp = "x-sp";
            char *sps[] = {sp2.data(), xsp.data(), sp3.data()};
            Reply r{};
            r.err_no = err_no;
            WIREC_SET(&r, 1);
            if (has_errmsg) {
                r.errmsg = m.data();
                WIREC_SET(&r, 2);
            }
            wirec_inst_sw_profile_sdr &sdr = r.active.sdr;
            sdr.sdr_key = k.data();
            WIREC_SET(&sdr, 2);
            sdr.swp.image.name = image.data();
            WIREC_SET(&sdr.swp.image, 1);
            WIREC_SET(&sdr.swp, 2);
            sdr.swp.packages = pkgs.data();
            sdr.swp.pkg_cnt = static_cast<uint32_t>(pkgs.size());
            WIREC_SET(&sdr.swp, 3);
            sdr.swp.sp_names = sps;
            sdr.swp.sp_cnt = 3;
            WIREC_SET(&sdr.swp, 6);
            WIREC_SET(&sdr, 3);
            WIREC_SET(&r.active, 1);
            WIREC_SET(&r, 3);
            tolv_instmgr_server_reply(s, info->conn, info->kind, info->request_id, &r, 0);
        });
        instmgr_fsm_operation *op = deactivation({});
        on_reactor([&] {
            gl.op_in_progress = 1;
            op->fsm_input.pkgs = swdtest::heap_strings(c.patterns);
            op->fsm_input.pkg_cnt = static_cast<uint32_t>(c.patterns.size());
            op->fsm_input.pkg_repos = static_cast<uint32_t *>(calloc(c.patterns.size() + 1, sizeof(uint32_t)));
            // The patterns are put in place and marked as pending before the profile is asked for,
            // since the reply is matched against them.
            op->wildcard_pending = 1;
            // Asks for the profile through the port, with 600 s for the answer, and ties the
            // request to this operation by its cxt.
            ASSERT_EQ(instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &op->cxt,
                                                instmgr_fsm_evt_tolv_instmgr_get_sw_profile, 600),
                      0);
        });
        ASSERT_TRUE(wait_outcome());
        if (!c.list.empty()) {
            EXPECT_EQ(posted(), (std::vector<uint32_t>{EV_INST_CHECK_TOLVARAN_OP}));
            on_reactor([&] {
                ASSERT_EQ(gl.fctx, op);
                EXPECT_EQ(strings(op->fsm_input.pkgs, op->fsm_input.pkg_cnt), c.list);
            });
        } else {
            // No event is posted when it ends this way. op is not used again in this branch, as
            // the operation is over once gl.fctx is null.
            EXPECT_TRUE(posted().empty());
            on_reactor([] {
                EXPECT_EQ(gl.fctx, nullptr);
                EXPECT_EQ(gl.op_in_progress, 0u);
            });
        }
        if (c.op_line != nullptr) {
            bool found = false;
            for (const std::string &t : op_texts())
                found = found || t == c.op_line;
            EXPECT_TRUE(found) << c.op_line;
        }
        if (c.log_line != nullptr) {
            EXPECT_TRUE(logged(c.log_line)) << c.log_line;
        }
    }
}
} // namespace
