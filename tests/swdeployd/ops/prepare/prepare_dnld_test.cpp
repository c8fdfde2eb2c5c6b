// The prepare's package download: the groups pruned to the prepare's names,
// the upload request the worker sends, the end without download, and the
// worker stopped at the state's time-out.
#include "core/instmgr_gl.h"
#include "daemon_fixture.hpp"
#include "events_test_util.h"
#include "generic/instmgr_fsm_checks.h"
#include "inst_string_list.h"
#include "install_test_util.h"
#include "instmgr_fsm_gen.h"
#include "ops/prepare/instmgr_prepare.h"
#include "plane/instmgr_replies.h"
#include "prep_test_util.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace
{
using preptest::Strings;

// Nanoseconds in a second: instmgr_prep_dnld_idle(30 * k_second) waits for the worker for up to 30
// s.
constexpr uint64_t k_second = 1'000'000'000ull;
constexpr const char *k_zorv = "/install_repo/gl/zorv/";
constexpr const char *k_tolv = "/install_repo/gl/tolvaran/";

// The requests the worker sent, and what the sender answers; a sender can
// be held until the test lets it go.
struct Recorder {
    // Guards requests, which record() fills on the worker's thread. The tests read the vector
    // after finish(), when the worker has ended.
    std::mutex mu;
    struct Request {
        std::string dest;
        uint32_t op_id;
        Strings names, paths;
    };
    std::vector<Request> requests;
    // What the sender returns: 0 accepts the upload, another value is the error code of a refusal.
    uint64_t answer = 0;
    bool hold = false;
    evtest::Latch entered, release;
};
// record() is installed as a plain function and reaches the fixture's recorder through this
// pointer, so it has to stay set until the worker is idle.
Recorder *rec = nullptr;

// Copies the request's strings, so that the tests can compare them after the worker and its
// request are gone.
uint64_t record(tolv_instmgr_handle_t *, const wirec_tolv_sdr_get_pkg_files_req *req, void *)
{
    Recorder::Request r{req->dest, req->op_id, {}, {}};
    for (uint32_t i = 0; i < req->names_cnt; ++i)
        r.names.emplace_back(req->names[i]);
    for (uint32_t i = 0; i < req->repo_paths_cnt; ++i)
        r.paths.emplace_back(req->repo_paths[i]);
    {
        // The lock ends before the wait below, so a held sender does not keep the mutex.
        std::lock_guard g(rec->mu);
        rec->requests.push_back(r);
    }
    // Opened after the request is stored: a test that has passed entered.wait() knows that the
    // worker is inside the sender.
    rec->entered.open();
    if (rec->hold)
        rec->release.wait();
    return rec->answer;
}

class DnldTest : public swdtest::DaemonFixture
{
  protected:
    DnldTest() : DaemonFixture(swdtest::door_all) {}
    void SetUp() override
    {
        DaemonFixture::SetUp();
        rec = &recorder;
        instmgr_prep_dnld_set_sender(record);
        loop.start();
        // The worker's result is handled on this loop, so the loop has to run before a download
        // starts.
        gl.reactor_loop = loop.loop();
        op = start_op(300);
        op->fsm_input.action[0] = 2;
        op->fsm_input.action_cnt = 1;
        // A worker's result is acted on while the machine is in this state; the last test leaves
        // it and expects the result to be dropped.
        gl.fsm_state = PREP_PKG_INFO;
    }
    void TearDown() override
    {
        // The worker must be idle first. It may still call record() or hand a result to the loop,
        // and both the loop and rec go away in the next steps.
        EXPECT_EQ(instmgr_prep_dnld_idle(30 * k_second), 1);
        loop.stop();
        instmgr_prep_dnld_set_sender(nullptr);
        rec = nullptr;
        DaemonFixture::TearDown();
    }

    void prepare(const Strings &names, const preptest::Groups &groups, const Strings &sps = {})
    {
        preptest::set_prepare(op->fsm_prep_op, names, groups);
        if (!sps.empty()) {
            op->fsm_input.sp_names = preptest::c_list(sps);
            op->fsm_input.sp_name_cnt = static_cast<uint32_t>(sps.size());
        }
    }
    Strings group(uint32_t g) const { return preptest::group_names(op->fsm_prep_op, g); }
    // Starts the download on the reactor; then waits until the worker ended
    // and its result, if any, was handled there.
    uint64_t start_and_finish()
    {
        uint64_t rc = 0;
        // The start runs on the loop's thread, as a state handler would; rc is captured by
        // reference and read after on_loop has returned.
        evtest::on_loop(loop.loop(), [&] { rc = instmgr_fsm_prep_dnld_start(); });
        finish();
        return rc;
    }
    void finish()
    {
        EXPECT_EQ(instmgr_prep_dnld_idle(30 * k_second), 1);
        // The empty function queues behind a result the ended worker left on the loop, so that
        // result has been handled when this returns.
        evtest::on_loop(loop.loop(), [] {});
    }

    Recorder recorder;
    evtest::LoopThread loop{"dnld"};
    instmgr_fsm_operation *op = nullptr;
};

TEST_F(DnldTest, GroupsKeepThePrepareNamesAndTheUploadGoesToTheCache)
{
    // "fibd" and "fibd-1.1" both begin the first name: it goes twice.
    prepare({"fibd", "fibd-1.1", "bgp-2"},
            {{k_zorv, {"fibd-1.1-r1.x86_64", "other-1.0-r1", "bgp-2.0-r1"}}, {k_tolv, {"tool-1.0"}}, {k_tolv, {}}},
            {"quilvane-sp1-7.1"});
    ASSERT_EQ(start_and_finish(), 0u);
    // A package stays if one of the prepare's names begins it: "bgp-2" keeps "bgp-2.0-r1", while
    // nothing begins "other-1.0-r1".
    EXPECT_EQ(group(0), (Strings{"fibd-1.1-r1.x86_64", "bgp-2.0-r1"}));
    EXPECT_EQ(group(1), Strings{});
    ASSERT_EQ(recorder.requests.size(), 1u);
    const Recorder::Request &r = recorder.requests[0];
    EXPECT_EQ(r.dest, "/install/instmgr_cache/");
    EXPECT_EQ(r.op_id, 300u);
    // Names and paths run in parallel, four of each: fibd twice, bgp, then the service pack, which
    // is requested from the Zorv path. The logged count of 4 includes the repeated name.
    EXPECT_EQ(r.names, (Strings{"fibd-1.1-r1.x86_64", "fibd-1.1-r1.x86_64", "bgp-2.0-r1", "quilvane-sp1-7.1"}));
    EXPECT_EQ(r.paths, (Strings{k_zorv, k_zorv, k_zorv, "/install_repo/gl/zorv/"}));
    EXPECT_TRUE(swdtest::sent.posted.empty());
    EXPECT_EQ(op->fsm_prep_op.prep_thread_running, 0u);
    EXPECT_TRUE(logged("Requesting upload of 4 pkgs from Tolvaran\n"));
}

TEST_F(DnldTest, RefusedUploadAborts)
{
    // The start itself still returns 0. The refusal is found later by the worker and arrives as an
    // abort event with the error text.
    recorder.answer = 0x4010133fca100e27ULL;
    prepare({"fibd"}, {{k_zorv, {"fibd-1.1-r1"}}});
    ASSERT_EQ(start_and_finish(), 0u);
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ABORT});
    EXPECT_STREQ(op->error_text, "ERROR!! failed while trying download packages\n");
    EXPECT_TRUE(logged("Failed to send upload request to Tolvaran, crc="));
}

// With nothing to download the prepare ends without impact, or goes on to
// its service pack's step when an activation follows.
TEST_F(DnldTest, NothingToDownload)
{
    struct Case {
        const char *what;
        bool sp_detail;
        uint32_t actions;
        uint32_t event;
        Strings texts;
    } cases[] = {
        {"no service pack",
         false,
         1,
         EV_INST_PREP_COMPLETE,
         {"Prepare completed as all the packages are already active\n"}},
        {"service pack, prepare alone",
         true,
         1,
         EV_INST_PREP_COMPLETE,
         {"Prepare completed as all the SMU(s) of SP are already active.\n",
          "Please use \"install activate <servicepack>\" to activate the SP.\n"}},
        {"service pack, activation follows",
         true,
         2,
         EV_INST_KNOCK_OR_ADD_SP,
         {"All the SMU(s) of SP are already active.\n", "These SMU(s) are now available as Service Pack \n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        swdtest::clear_sent();
        // A new operation for each row, since the last row rewrites the action list.
        op = start_op(300);
        gl.fsm_state = PREP_PKG_INFO;
        op->fsm_input.action[0] = 2;
        op->fsm_input.action[1] = 2;
        op->fsm_input.action_cnt = c.actions;
        if (c.sp_detail)
            op->sp_detail = static_cast<inst_sp_list *>(std::calloc(1, sizeof(inst_sp_list)));
        // "fibd" does not begin "other-1.0", so pruning empties the one group and no request may
        // be sent.
        prepare({"fibd"}, {{k_zorv, {"other-1.0"}}});
        ASSERT_EQ(start_and_finish(), 0u);
        EXPECT_TRUE(recorder.requests.empty());
        EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{c.event});
        EXPECT_EQ(swdtest::sent.timers, std::vector<int32_t>{-1});
        const std::string text = op_text();
        for (const std::string &t : c.texts)
            EXPECT_TRUE(swdtest::contains(text, t)) << t << "\n---\n" << text;
        if (c.actions == 2) {
            // The following action changes from 2 to 3 and becomes the current one, so the
            // operation carries on with the activation.
            EXPECT_EQ(op->fsm_input.action[1], 3u);
            EXPECT_EQ(op->fsm_op.current_action, 3u);
        }
    }
    EXPECT_TRUE(logged("No packages to download\n"));
}

// The time-out stops the worker that is still sending: whatever it meets
// afterwards reaches nothing.
TEST_F(DnldTest, TimeOutStopsTheWorker)
{
    recorder.hold = true;
    recorder.answer = 0x4010133fca100e27ULL;
    prepare({"fibd"}, {{k_zorv, {"fibd-1.1-r1"}}});
    evtest::on_loop(loop.loop(), [] { instmgr_fsm_prep_dnld_start(); });
    // The time-out must strike while the sender is held, so the test waits until the worker has
    // entered it.
    ASSERT_TRUE(recorder.entered.wait());
    EXPECT_EQ(op->fsm_prep_op.prep_thread_running, 1u);
    evtest::on_loop(loop.loop(), [] {
        gl.tolv_instmgr_connected = 1;
        instmgr_fsm_prep_pkg_info_timeout(nullptr);
        gl.tolv_instmgr_connected = 0;
    });
    EXPECT_TRUE(logged("Download worker thread cancelled\n"));
    EXPECT_FALSE(logged(" timeout\n"));
    // The sender now returns a refusal that would abort the prepare, as in RefusedUploadAborts. No
    // event and no error text may come of it.
    recorder.release.open();
    finish();
    EXPECT_TRUE(swdtest::sent.posted.empty());
    EXPECT_STREQ(op->error_text, "");
    EXPECT_TRUE(swdtest::contains(op_text(), "Timeout while retrieving meta-data of the package(s) to be prepared\n"));
}

// A result that comes back after the state was left is dropped.
TEST_F(DnldTest, ResultAfterTheStateWasLeftPostsNothing)
{
    recorder.hold = true;
    recorder.answer = 0x4010133fca100e27ULL;
    prepare({"fibd"}, {{k_zorv, {"fibd-1.1-r1"}}});
    evtest::on_loop(loop.loop(), [] { instmgr_fsm_prep_dnld_start(); });
    ASSERT_TRUE(recorder.entered.wait());
    // The state changes on the thread that handles results and before the sender is released, so
    // the result is certain to find the new state.
    evtest::on_loop(loop.loop(), [] { gl.fsm_state = PREP_ABORT; });
    recorder.release.open();
    finish();
    EXPECT_TRUE(swdtest::sent.posted.empty());
    EXPECT_STREQ(op->error_text, "");
}
} // namespace
