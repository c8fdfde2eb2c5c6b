// The extract operation: the count check, the extract reply's package list,
// the add-id record, and the clean-up request of the abort handlers.
#include "daemon_fixture.hpp"
#include "ops/extract/instmgr_extract.h"

#include "generic/instmgr_fsm_generic.h"
#include "inst_string_list.h"
#include "instcomm_pkgkind.h"
#include "ops/extract/instmgr_extract.h"
#include "plane/instmgr_replies.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
struct AddIdFile {
    std::vector<std::string> names;
    std::vector<int32_t> repos;
    uint32_t id;
};
std::vector<AddIdFile> add_id_files;
std::vector<std::vector<std::string>> cleans;
uint64_t add_id_rc, clean_rc; // what the two stand-ins answer
} // namespace

extern "C" uint64_t __wrap_instcomm_add_id_setup_add_id_file(char **names, int32_t *numbers, uint32_t count,
                                                             uint32_t id)
{
    // The call is recorded before the answer is given, so a refused record (add_id_rc not zero) is
    // still visible to the test.
    add_id_files.push_back({{names, names + count}, {numbers, numbers + count}, id});
    return add_id_rc;
}
extern "C" uint64_t __wrap_tolv_instmgr_sdr_install_extract_clean(tolv_instmgr_handle_t *,
                                                                  const wirec_tolv_sdr_install_extract_clean_req *req,
                                                                  void *)
{
    // One inner vector per request, so cleans.size() counts requests, not packages. A request
    // without names would still add an empty entry.
    cleans.emplace_back(req->names, req->names + req->names_cnt);
    return clean_rc;
}

namespace
{
// Tests call the state functions and reply callbacks directly and read the effects from
// swdtest::sent, gl.abort_rec and the two vectors above. Nothing advances the machine by itself: a
// posted event is only recorded, and the test makes the next call.
class ExtractTest : public swdtest::DaemonFixture
{
  protected:
    void SetUp() override
    {
        DaemonFixture::SetUp();
        add_id_files.clear();
        cleans.clear();
        add_id_rc = clean_rc = 0;
        op = start_op(12);
        // Action 10 is also the number whose text the user-abort line is built from in
        // RefusalsAndTheCleanUpWarning; change both together.
        op->fsm_op.current_action = 10;
    }
    // Gives the operation its input as the C array the handlers read. Call it once per operation:
    // it overwrites the pointer without freeing an earlier array.
    void name(const std::vector<std::string> &names)
    {
        auto &in = op->fsm_extract_input;
        in.extract_input_cnt = static_cast<uint32_t>(names.size());
        // The extra zeroed slot leaves a null pointer after the last name and keeps the allocation
        // non-empty for an empty list.
        in.extract_input_pkgs = static_cast<char **>(std::calloc(names.size() + 1, sizeof(char *)));
        for (size_t i = 0; i < names.size(); ++i)
            in.extract_input_pkgs[i] = strdup(names[i].c_str());
    }
    // Stands for the step to the next state. Without it, the queued requests, posted events and
    // log lines of the previous handler would still be there and the exact comparisons that follow
    // would fail.
    void next_state()
    {
        swdtest::clear_sent();
        op->event_sent = 0;
    }
    // Matches whole lines, so the expected text must include the trailing newline.
    size_t count(const std::string &text) const
    {
        size_t n = 0;
        for (const auto &l : swdtest::sent.op_lines)
            n += l.text == text;
        return n;
    }
    // The extract reply naming `names`.
    void extracted(std::vector<const char *> names)
    {
        wirec_tolv_sdr_extract_start_req_reply r{};
        WIREC_SET(&r, 1);
        // Field 3 is marked present only when there are names. extracted({}) therefore delivers a
        // reply that lacks the list, which is the case
        // AReplyWithoutNamesAbortsBeforeTheCleanUpHandler needs.
        if (!names.empty()) {
            // The reply borrows the pointer array of the by-value parameter, which ends with this
            // call. Later checks of op->extract_op_pkgs rely on the handler having built its own
            // list.
            r.extracted = const_cast<char **>(names.data());
            r.extracted_cnt = static_cast<uint32_t>(names.size());
            WIREC_SET(&r, 3);
        }
        instmgr_fsm_extract_tol_instmgr_get_start_reply(&r, 1, 0, nullptr);
    }
    instmgr_fsm_operation *op = nullptr;
};

TEST_F(ExtractTest, TwoNamesAreRefusedBeforeAnyRequest)
{
    name({"a", "b"});
    instmgr_fsm_extract_pre_check(nullptr);
    EXPECT_EQ(count("ERROR: Number of packages to extract exceeds maximum allowed limit of 1 per operation\n"), 1u);
    EXPECT_TRUE(swdtest::sent.queued.empty());
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ABORT});
    // The abort record names the pre-check (10) even though the check refused the input. The next
    // test shows it move to 11 at the start and to 12 with the extract reply.
    EXPECT_EQ(gl.abort_rec.func, 10u);
}

TEST_F(ExtractTest, ExtractedPackagesAreDistributedAndRecordedUnderTheOperationsId)
{
    name({"bundle.tar"});
    instmgr_fsm_extract_pre_check(nullptr);
    ASSERT_EQ(swdtest::sent.queued.size(), 1u);
    EXPECT_EQ(swdtest::sent.queued[0].timeout_s, 300u);
    next_state();
    instmgr_fsm_extract_start(nullptr);
    EXPECT_EQ(gl.abort_rec.func, 11u);
    ASSERT_EQ(swdtest::sent.queued.size(), 1u);
    next_state();
    // One input may yield several packages: the limit of 1 in the pre-check applies to the names
    // given, not to what comes out of them.
    extracted({"p1-1.0", "p2-1.0", "p3-1.0"});
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_EXTRACT_DISTRIB});
    EXPECT_EQ(gl.abort_rec.func, 12u);
    ASSERT_EQ(op->extract_op_cnt, 3u);
    EXPECT_EQ(std::vector<uint32_t>(op->extract_op_repos, op->extract_op_repos + 3), (std::vector<uint32_t>{3, 3, 3}));
    // The abort record holds its own copy of the list (the end frees both).
    ASSERT_EQ(gl.abort_rec.extract_info.pkg_names_cnt, 3u);
    EXPECT_NE(gl.abort_rec.extract_info.pkg_names, op->extract_op_pkgs);
    EXPECT_STREQ(gl.abort_rec.extract_info.pkg_names[2], "p3-1.0");

    next_state();
    // This reply carries no package names. The log lines and the add-id record checked below come
    // from the list kept since the extract reply.
    wirec_tolv_sdr_extract_distribute_req_reply done{};
    WIREC_SET(&done, 1);
    instmgr_fsm_extract_tol_instmgr_get_redistrib_reply(&done, 1, 0, nullptr);
    for (const char *p : {"p1-1.0", "p2-1.0", "p3-1.0"})
        EXPECT_EQ(count(std::string("Extracted Package: ") + p + "\n"), 1u) << p;
    ASSERT_EQ(add_id_files.size(), 1u);
    EXPECT_EQ(add_id_files[0].names, (std::vector<std::string>{"p1-1.0", "p2-1.0", "p3-1.0"}));
    EXPECT_EQ(add_id_files[0].repos, (std::vector<int32_t>{3, 3, 3}));
    EXPECT_EQ(add_id_files[0].id, 12u);
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_STATE_SUCCESS});
}

TEST_F(ExtractTest, AReplyWithoutNamesAbortsBeforeTheCleanUpHandler)
{
    name({"bundle.tar"});
    instmgr_fsm_extract_start(nullptr);
    next_state();
    extracted({});
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ABORT});
    // Without a list the record stays at 11 instead of moving to 12, so the abort belongs to the
    // start state, whose handler sends no clean-up request.
    EXPECT_EQ(gl.abort_rec.func, 11u);
    EXPECT_EQ(op->extract_op_cnt, 0u);
}

TEST_F(ExtractTest, OnlyTheAbortAfterTheExtractionAsksForTheCleanUp)
{
    using Handler = uint64_t (*)();
    struct Case {
        Handler handler;
        bool extract_first;
        size_t cleans;
    };
    const Case cases[] = {
        {instmgr_fsm_extract_pre_check_abort_handler, false, 0},
        {instmgr_fsm_extract_start_abort_handler, false, 0},
        {instmgr_fsm_extract_distrib_abort_handler, true, 1},
    };
    name({"bundle.tar"});
    for (const auto &c : cases) {
        cleans.clear();
        next_state();
        if (c.extract_first)
            extracted({"p1-1.0", "p2-1.0", "p3-1.0"});
        // Called a second time to drop the event that extracted() posted, so that the handler's
        // own event is the only one compared.
        next_state();
        c.handler();
        // The event reports that the abort step itself is done; that the operation was aborted
        // shows in op->aborted.
        EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_STATE_SUCCESS});
        EXPECT_EQ(op->aborted, 1u);
        ASSERT_EQ(cleans.size(), c.cleans);
        if (c.cleans != 0) {
            EXPECT_EQ(cleans[0], (std::vector<std::string>{"p1-1.0", "p2-1.0", "p3-1.0"}));
        }
    }
}

// A user abort answered in a reply, an add-id record that cannot be written
// and a clean-up request that cannot be sent.
TEST_F(ExtractTest, RefusalsAndTheCleanUpWarning)
{
    const std::string user_abort =
        std::string("Action 1: install ") + instmgr_fsm_get_action_string(10) + " action aborted by user\n";
    // Each row starts from an operation that already holds one extracted package. The lambdas
    // capture nothing, so they convert to plain function pointers and get the operation as an
    // argument.
    struct Case {
        const char *what;
        void (*run)(instmgr_fsm_operation *);
        uint32_t posted;
        std::string line; // written to the operation log
    } cases[] = {
        {"user abort in the pre-check reply",
         [](instmgr_fsm_operation *o) {
             // Set before a reply that is otherwise good, so the abort can only come from the
             // user's request.
             o->fsm_op.user_abort = 1;
             wirec_tolv_sdr_extract_pre_check_req_reply r{};
             WIREC_SET(&r, 1);
             instmgr_fsm_extract_tol_instmgr_get_pre_check_reply(&r, 1, 0, nullptr);
         },
         EV_INST_ABORT, user_abort},
        {"user abort in the extract reply",
         [](instmgr_fsm_operation *o) {
             o->fsm_op.user_abort = 1;
             const char *names[] = {"p1-1.0"};
             wirec_tolv_sdr_extract_start_req_reply r{};
             r.extracted = const_cast<char **>(names);
             r.extracted_cnt = 1;
             WIREC_SET(&r, 1);
             WIREC_SET(&r, 3);
             instmgr_fsm_extract_tol_instmgr_get_start_reply(&r, 1, 0, nullptr);
         },
         EV_INST_ABORT, user_abort},
        {"add-id record refused",
         [](instmgr_fsm_operation *) {
             // The package line is written before the add-id record is attempted, so it appears
             // once even though the operation then aborts.
             add_id_rc = 0x4010133fca100e27ULL;
             wirec_tolv_sdr_extract_distribute_req_reply r{};
             WIREC_SET(&r, 1);
             instmgr_fsm_extract_tol_instmgr_get_redistrib_reply(&r, 1, 0, nullptr);
         },
         EV_INST_ABORT, "Extracted Package: p1-1.0\n"},
        {"clean-up request refused",
         [](instmgr_fsm_operation *) {
             // A failed clean-up is only warned about: the abort still ends with
             // EV_INST_STATE_SUCCESS.
             clean_rc = 0x4010133fca100e27ULL;
             instmgr_fsm_extract_distrib_abort_handler();
         },
         EV_INST_STATE_SUCCESS, "WARNING: Failed to clean up temporary files\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets a new operation, and the answers set by the row before go back to zero.
        // The pairs stay balanced because the test framework calls the first SetUp and the last
        // TearDown. SetUp also replaces op, so the pointer must be read again after it.
        TearDown();
        SetUp();
        name({"bundle.tar"});
        extracted({"p1-1.0"});
        next_state();
        c.run(op);
        EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{c.posted});
        EXPECT_EQ(count(c.line), 1u);
    }
}

TEST_F(ExtractTest, RestoreTakesTheListBackAsCopies)
{
    name({"bundle.tar"});
    extracted({"p1-1.0", "p2-1.0", "p3-1.0"});
    // A restarted daemon has the abort record from the checkpoint and an
    // operation record without the list.
    inst_free_string_list(op->extract_op_cnt, &op->extract_op_pkgs);
    std::free(op->extract_op_repos);
    // Cleared along with the count, so that neither the restore nor the end of the operation meets
    // the freed array.
    op->extract_op_repos = nullptr;
    op->extract_op_cnt = 0;
    instmgr_fsm_extract_restore_abort_info();
    ASSERT_EQ(op->extract_op_cnt, 3u);
    EXPECT_NE(op->extract_op_pkgs, gl.abort_rec.extract_info.pkg_names);
    EXPECT_STREQ(op->extract_op_pkgs[1], "p2-1.0");
    EXPECT_EQ(op->extract_op_repos[2], 3u);
    next_state();
    // The handler works from the restored list, so a clean-up after a restart names the same three
    // packages.
    instmgr_fsm_extract_distrib_abort_handler();
    ASSERT_EQ(cleans.size(), 1u);
    EXPECT_EQ(cleans[0], (std::vector<std::string>{"p1-1.0", "p2-1.0", "p3-1.0"}));
}
} // namespace

extern "C" {
// C linkage carries no parameter types, so a declaration that drifts from its definition would
// still link. Keep these in step by hand.
int32_t instmgr_fsm_evt_tolv_instmgr_extract_pre_check(instcm_cxt *cxt, instcm_evt *evt);
int32_t instmgr_fsm_evt_tolv_instmgr_extract_start(instcm_cxt *cxt, instcm_evt *evt);
int32_t instmgr_fsm_evt_tolv_instmgr_extract_distrib(instcm_cxt *cxt, instcm_evt *evt);
}

namespace
{
// Each request waits while the plane is away; its time limit aborts.
TEST_F(ExtractTest, RequestsWaitForThePlaneAndAbortAtTheirLimit)
{
    name({"bundle.tar"});
    gl.tolv_instmgr_connected = 0;
    for (instcm_cb_t request :
         {instmgr_fsm_evt_tolv_instmgr_extract_pre_check, instmgr_fsm_evt_tolv_instmgr_extract_start,
          instmgr_fsm_evt_tolv_instmgr_extract_distrib}) {
        next_state();
        // The previous pass left the mark set, and each request must first be seen waiting.
        op->cxt.expired = 0;
        // A return of 1 keeps the request waiting with no event posted; 0 ends it, here together
        // with the abort event.
        EXPECT_EQ(request(&op->cxt, nullptr), 1);
        EXPECT_TRUE(swdtest::sent.posted.empty());
        op->cxt.expired = 1;
        EXPECT_EQ(request(&op->cxt, nullptr), 0);
        EXPECT_EQ(count("Aborting install operation because of timeout\n"), 1u);
        EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ABORT});
    }
    // Takes back the mark from the last pass before the fixture tears the operation down.
    op->cxt.expired = 0;
}
} // namespace
