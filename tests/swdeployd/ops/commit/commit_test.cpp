// The commit: the plane's commit requests (one per VM), the answers, and what
// the success and the abort of an automatic commit leave behind.
#include "daemon_fixture.hpp"
#include "ops/commit/instmgr_commit.h"

#include "generic/instmgr_entry.h"
#include "ops/remove/instmgr_remove.h"
#include "plane/instmgr_replies.h"

#include "ops/commit/instmgr_commit.h"
#include "yoss.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

extern "C" int32_t instmgr_fsm_evt_tolv_commit(instcm_cxt *cxt, instcm_evt *);
extern "C" void instmgr_fsm_commit_precheck(void *);
extern "C" void instmgr_fsm_commit(void *);
extern "C" void instmgr_fsm_commit_lcp(void *);
extern "C" void instmgr_fsm_commit_success(void *);
extern "C" uint64_t instmgr_fsm_commit_abort_handler(void);
extern "C" uint32_t instmgr_replace_commit_marker_matches(void);

namespace
{
// Keeps the request fields by value, because the request structure belongs to the caller and may
// be gone when the test looks.
struct CommitReq {
    uint32_t vm_type;
    uint8_t sdr_only;
};
// Requests in the order they were sent, so an index here can be compared with the expected VM at
// the same position.
std::vector<CommitReq> commits;
uint32_t profile_requests = 0;
uint64_t profile_rc = 0;
struct Delete {
    // A copy of the name, so the entry does not depend on the caller's array.
    std::string name;
    uint32_t loc, card_class;
};
std::vector<Delete> deletes;
uint64_t delete_rc = 0;
} // namespace

extern "C" uint64_t __wrap_tolv_instmgr_sdr_install_commit(tolv_instmgr_handle_t *,
                                                           wirec_tolv_sdr_install_commit_req *r, void *)
{
    commits.push_back({r->vm_type, r->sdr_only});
    return 0;
}
extern "C" uint64_t __wrap_tolv_instmgr_sdr_get_sw_profile(tolv_instmgr_handle_t *, wirec_tolv_sdr_get_sw_profile_req *,
                                                           void *)
{
    ++profile_requests;
    return profile_rc;
}
extern "C" uint64_t __wrap_instcomm_pkgdist_data_send_file_delete(char **names, uint32_t count, uint32_t loc, uint32_t,
                                                                  uint32_t card_class, uint32_t *, uint32_t, reactor *,
                                                                  pkgdist_data_status_cb_t, void *)
{
    // One entry per name, not per call: a request for two files would add two entries with the
    // same location and card class.
    for (uint32_t i = 0; i < count; ++i)
        deletes.push_back({names[i], loc, card_class});
    return delete_rc;
}

namespace
{
// The path as the daemon uses it; root.path() maps it into the test's own tree for direct file
// calls.
const std::string k_replace_marker = "/var/log/install/instdb/replace_commit_marker_file.txt";

class CommitTest : public swdtest::DaemonFixture
{
  protected:
    void SetUp() override
    {
        DaemonFixture::SetUp();
        // The recorders are globals and outlive a test object, so each test has to start by
        // emptying them and setting the return codes back to success.
        commits.clear();
        deletes.clear();
        profile_requests = 0;
        profile_rc = delete_rc = 0;
        gl.tolv_instmgr_connected = 1;
        op = start_op(12);
    }
    void TearDown() override
    {
        // The first test changes this global; it is put back so that a later test does not start
        // out on a centralized platform.
        centralized_platform = 0;
        DaemonFixture::TearDown();
    }
    // Hands the commit handler a reply for the current operation. Field 1 is marked as set for the
    // result, and field 2 only when there is a text, so a null text stands for a reply without an
    // error message rather than one with an empty message.
    void answer(uint64_t result, const char *text = nullptr)
    {
        wirec_tolv_sdr_install_commit_reply r{};
        r.result = result;
        WIREC_SET(&r, 1);
        if (text != nullptr) {
            r.errmsg = const_cast<char *>(text);
            WIREC_SET(&r, 2);
        }
        instmgr_fsm_tolv_commit(&r, 1, 0, &op->cxt);
    }
    // Separates two steps of the same operation. Both the recorded events and the operation's
    // event_sent are cleared, so the posted list that follows holds only what the next step sent.
    // The commits, the deletes and op->abort are left alone; a case that counts requests clears
    // those lists itself.
    void next_case()
    {
        swdtest::clear_sent();
        op->event_sent = 0;
    }
    std::string syslog() const
    {
        // The log does not exist until something is logged, so a missing file reads as empty text
        // and searches in it simply find nothing.
        return ::access(root.path(YOSS_LOG_FILE).c_str(), F_OK) == 0 ? root.read(YOSS_LOG_FILE) : "";
    }
    instmgr_fsm_operation *op = nullptr;
};

TEST_F(CommitTest, OneRequestPerVmAndTheSdrOnlyFlag)
{
    struct Case {
        int32_t centralized;
        uint32_t sdr_only;
        std::vector<uint32_t> vms;
    };
    // A centralized platform is asked for VM 3 and then VM 4, any other for VM 3 alone. The
    // sdr_only flag must reach the request unchanged.
    const Case cases[] = {{1, 0, {3, 4}}, {0, 0, {3}}, {0, 1, {3}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.centralized * 10 + c.sdr_only);
        next_case();
        commits.clear();
        profile_requests = 0;
        centralized_platform = c.centralized;
        op->fsm_input.sdr_only = c.sdr_only;
        instmgr_fsm_commit_precheck(nullptr);
        EXPECT_EQ(gl.abort_rec.func, 17u);
        ASSERT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_STATE_SUCCESS});
        for (size_t i = 0; i < c.vms.size(); ++i) {
            // The first VM is asked from the commit state, the second from the LCP state. With VMs
            // 3 and 4, the first answer posts EV_INST_STATE_COMMIT_LCP and the second
            // EV_INST_STATE_SUCCESS; with VM 3 alone, its answer already posts the success.
            next_case();
            (i == 0 ? instmgr_fsm_commit : instmgr_fsm_commit_lcp)(nullptr);
            ASSERT_EQ(swdtest::sent.queued.size(), 1u);
            EXPECT_EQ(swdtest::sent.queued[0].timeout_s, 1560u);
            EXPECT_EQ(instmgr_fsm_evt_tolv_commit(&op->cxt, nullptr), 1);
            answer(0);
            const bool last = i + 1 == c.vms.size();
            EXPECT_EQ(swdtest::sent.posted,
                      std::vector<uint32_t>{last ? EV_INST_STATE_SUCCESS : EV_INST_STATE_COMMIT_LCP});
        }
        ASSERT_EQ(commits.size(), c.vms.size());
        for (size_t i = 0; i < c.vms.size(); ++i) {
            EXPECT_EQ(commits[i].vm_type, c.vms[i]);
            EXPECT_EQ(commits[i].sdr_only, c.sdr_only);
        }
        // Across the case there is one profile request for each VM that answered with success.
        EXPECT_EQ(profile_requests, c.vms.size());
    }
}

TEST_F(CommitTest, ErrorAnswerAndUnsentProfileRequestAbort)
{
    instmgr_fsm_commit(nullptr);
    answer(5, "commit refused by admin\n");
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ABORT});
    EXPECT_EQ(gl.post_op_self_test_requested, 1u);
    EXPECT_EQ(op->abort, 1u);
    EXPECT_TRUE(op_text().find("commit refused by admin\n") != std::string::npos) << op_text();

    next_case();
    // The plane accepts this commit, but the profile request that follows cannot be sent, and that
    // alone must abort. The first half already left op->abort at 1, so the posted event is what
    // tells here.
    profile_rc = 9;
    answer(0);
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ABORT});
}

// A software profile: the image with the first RPM, a package for each of
// the others.
class Software
{
  public:
    // Needs at least one RPM: the first goes to the image, and the package count is the size less
    // one. Three RPMs give an image and two packages.
    explicit Software(std::vector<std::string> rpms) : rpms_(std::move(rpms))
    {
        // The pointer list must be complete before addresses of its elements are handed out below,
        // since growing the vector could move them.
        for (std::string &r : rpms_)
            ptrs_.push_back(r.data());
        pkgs_.assign(ptrs_.size() - 1, wirec_inst_sw_profile_pkg{});
        for (size_t i = 0; i < pkgs_.size(); ++i)
            holds(pkgs_[i], &ptrs_[i + 1]);
        wirec_inst_sw_profile &swp = profile.sdr.swp;
        holds(swp.image, &ptrs_[0]);
        swp.packages = pkgs_.data();
        swp.pkg_cnt = static_cast<uint32_t>(pkgs_.size());
        WIREC_SET(&swp, 2);
        WIREC_SET(&swp, 3);
        WIREC_SET(&profile.sdr, 3);
        WIREC_SET(&profile, 1);
    }
    // The profile points into this object's own vectors, so a copy would still refer to the
    // source's strings and packages.
    Software(const Software &) = delete;
    Software &operator=(const Software &) = delete;
    wirec_inst_sw_profile_sdr_ext profile{};

  private:
    static void holds(wirec_inst_sw_profile_pkg &p, char **rpm)
    {
        p.rpms = rpm;
        p.rpm_cnt = 1;
        WIREC_SET(&p, 2);
    }
    std::vector<std::string> rpms_;
    std::vector<char *> ptrs_;
    std::vector<wirec_inst_sw_profile_pkg> pkgs_;
};

// A commit resumed once it asked the plane (a respawn, a failover, a reload
// of the whole system) asks the plane for its active software first. Still
// the software the commit began with, the commit is asked again (a commit
// the plane carried out is answered from its replay record); another one (a
// reload made the committed software active again) is not committed: the
// commit aborts. One that began without knowing the software is asked again
// unchecked.
TEST_F(CommitTest, ResumedCommitIsAskedAgainOnlyWhileTheSoftwareItBeganWithIsActive)
{
    const Software began({"base-7.0-r1", "fibd-1.0-r1", "kxtra-1.0-r1"});
    const Software reordered({"base-7.0-r1", "kxtra-1.0-r1", "fibd-1.0-r1"});
    const Software committed({"base-7.0-r1", "fibd-1.0-r1"});
    struct Case {
        const char *what;
        // With a null known, the commit starts with an empty profile and active is not read.
        const Software *known, *active;
        bool asked;
    };
    const Case cases[] = {
        {"the same software, listed in another order", &began, &reordered, true},
        {"the committed software, made active by a reload", &began, &committed, false},
        {"software not known when the commit began", nullptr, nullptr, true},
    };
    // Counted up before use, so each case starts an operation with its own id, from 21 on.
    uint32_t id = 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        op = start_op(++id);
        next_case();
        commits.clear();
        // Copies the structure but not the arrays behind it, so the Software objects must outlive
        // its use; they are declared outside the loop for that.
        gl.sdr_sw_profile = c.known != nullptr ? c.known->profile : wirec_inst_sw_profile_sdr_ext{};
        instmgr_fsm_commit(nullptr);
        ASSERT_EQ(swdtest::sent.queued.size(), 1u);
        // Sends the first commit request, so that the resume below meets a commit that had already
        // asked the plane. This is the one entry in commits that each case has before the resume.
        EXPECT_EQ(instmgr_fsm_evt_tolv_commit(&op->cxt, nullptr), 1);

        // The daemon that takes over knows the software from the record only.
        gl.sdr_sw_profile = wirec_inst_sw_profile_sdr_ext{};
        next_case();
        instmgr_commit_resume(21);
        EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_RESUME_COMMIT});
        next_case();
        instmgr_fsm_commit(nullptr);
        ASSERT_EQ(swdtest::sent.queued.size(), 1u);
        // Only a commit that recorded its software asks for the active profile first; with none
        // recorded, the one queued event is the commit request itself.
        if (c.known != nullptr) {
            EXPECT_EQ(swdtest::sent.queued[0].cb, instmgr_fsm_evt_tolv_instmgr_get_sw_profile);
            wirec_tolv_sdr_get_sw_profile_reply r{};
            r.active = c.active->profile;
            WIREC_SET(&r, 3);
            instmgr_fsm_commit_tolv_get_sw_profile(&r, 1, 0, &op->cxt);
        }
        // The last queued event tells the outcome: the commit request if the software matched,
        // otherwise still the earlier profile request, because nothing was queued after it.
        EXPECT_EQ(swdtest::sent.queued.back().cb,
                  c.asked ? instmgr_fsm_evt_tolv_commit : instmgr_fsm_evt_tolv_instmgr_get_sw_profile);
        if (c.asked) {
            EXPECT_EQ(instmgr_fsm_evt_tolv_commit(&op->cxt, nullptr), 1);
        }
        // Two requests mean the one before the resume and the repeated one; a single one means the
        // resumed commit never reached the plane.
        EXPECT_EQ(commits.size(), c.asked ? 2u : 1u);
        EXPECT_EQ(swdtest::sent.posted, c.asked ? std::vector<uint32_t>{} : std::vector<uint32_t>{EV_INST_ABORT});
        EXPECT_EQ(op_text().find("nothing was committed") != std::string::npos, !c.asked) << op_text();
    }
    // The Software objects end with this test, so the global profile must not keep pointers into
    // them.
    gl.sdr_sw_profile = wirec_inst_sw_profile_sdr_ext{};
}

TEST_F(CommitTest, AutoCommitSuccessLeavesTheRemovalMarkerAndDropsTheReplaceMarkerEverywhere)
{
    // With 0 the delete request goes out and the local marker stays for the receivers to remove;
    // with 7 the request fails and the local file is deleted directly. The success event is posted
    // either way.
    for (uint64_t rc : {uint64_t{0}, uint64_t{7}}) {
        SCOPED_TRACE(rc);
        next_case();
        deletes.clear();
        delete_rc = rc;
        ::unlink(root.path(INSTMGR_REP_COMMIT_REMOVE_MARKER).c_str());
        root.write(k_replace_marker, "V L");
        instmgr_fsm_commit_success(nullptr);
        EXPECT_EQ(::access(root.path(INSTMGR_REP_COMMIT_REMOVE_MARKER).c_str(), F_OK), 0);
        ASSERT_EQ(deletes.size(), 1u);
        // The request carries the bare file name, without the directory.
        EXPECT_EQ(deletes[0].name, "replace_commit_marker_file.txt");
        EXPECT_EQ(deletes[0].loc, 2u);
        EXPECT_EQ(deletes[0].card_class, 1u);
        // The receivers delete their copies; the local one goes only when the request failed.
        EXPECT_EQ(::access(root.path(k_replace_marker).c_str(), F_OK) == 0, rc == 0);
        EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_STATE_SUCCESS});
        EXPECT_EQ(gl.act_comm_swp_equal, 1u);
    }
    // A plain commit neither creates nor deletes anything.
    next_case();
    // The loop above left an entry here and a removal marker on disk; both must go, or the checks
    // below would see the automatic commit's traces.
    deletes.clear();
    ::unlink(root.path(k_replace_marker).c_str());
    ::unlink(root.path(INSTMGR_REP_COMMIT_REMOVE_MARKER).c_str());
    instmgr_fsm_commit_success(nullptr);
    EXPECT_TRUE(deletes.empty());
    EXPECT_NE(::access(root.path(INSTMGR_REP_COMMIT_REMOVE_MARKER).c_str(), F_OK), 0);
}

TEST_F(CommitTest, AbortHandlerTellsAnAutoCommitFromAPlainOne)
{
    // The marker file alone decides which text is written. The log is removed in each round,
    // because the record from the first would otherwise be found in the second.
    for (bool marker : {true, false}) {
        SCOPED_TRACE(marker);
        next_case();
        ::unlink(root.path(YOSS_LOG_FILE).c_str());
        ::unlink(root.path(k_replace_marker).c_str());
        if (marker)
            root.write(k_replace_marker, "V L");
        instmgr_fsm_commit_abort_handler();
        EXPECT_EQ(op->abort, 1u);
        const std::string text = op_text();
        EXPECT_EQ(text.find("Auto commit failed. Please check the operation log for failure details\n") !=
                      std::string::npos,
                  marker)
            << text;
        EXPECT_EQ(text.find("Install commit operation aborted\n") != std::string::npos, !marker) << text;
        EXPECT_EQ(syslog().find("REP_COM_REMOVE_NOT_TRIGGERED") != std::string::npos, marker);
        // Even the abort handler ends by posting the success event, with or without the marker.
        EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_STATE_SUCCESS});
    }
}
// The automatic commit at go-active: the marker's first line against the
// running version and label, the commit script (a scripted stand-in that
// fails its first `fails` runs) and the records raised.
TEST_F(CommitTest, AutomaticCommitRunsTheScriptOnlyForTheRunningSoftware)
{
    // These two files give the running software as "7.3.1 golden-1": version, one space, label.
    // The blank after "Label :" is not part of the label.
    root.write("/etc/build-info.txt", "Zorv version = 7.3.1\nOther = x\n");
    root.write("/etc/label-info.txt", "Label : golden-1\n");
    const std::string runs = root.path("/seal_runs");
    struct Case {
        const char *marker;
        int fails;
        int runs; // of the script
        std::vector<const char *> records;
        bool dropped;
    };
    // The script is tried at most three times. With 2 failures the third run succeeds and the
    // marker stays; with 3 there is no fourth run and the marker is dropped. The last two rows
    // never start the script: a trailing newline in the marker already counts as a difference,
    // just like another version.
    const Case cases[] = {
        {"7.3.1 golden-1", 2, 3, {"REPLACE_COMMIT_STARTED", "REP_COM_REMOVE_PENDING"}, false},
        {"7.3.1 golden-1", 3, 3, {"REPLACE_COMMIT_TRIGGER_FAILURE"}, true},
        {"7.3.1 golden-1\n", 0, 0, {"REPLACE_COMMIT_NOT_COMMITTING"}, true},
        {"7.3.0 golden-1", 0, 0, {"REPLACE_COMMIT_NOT_COMMITTING"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.marker) + "/" + std::to_string(c.fails));
        next_case();
        deletes.clear();
        // The delete request cannot be sent: the local copy goes too.
        delete_rc = 7;
        ::unlink(root.path(YOSS_LOG_FILE).c_str());
        ::unlink(runs.c_str());
        root.write(k_replace_marker, c.marker);
        // Each run adds a line to the file, and the exit status is that of the final test. With 2
        // failures, runs one and two see 1 and 2 lines, not more than 2, and fail; the third sees
        // 3 and succeeds.
        root.write("/pkg/bin/swseal.py", "#!/bin/sh\necho run >> '" + runs + "'\n[ $(wc -l < '" + runs + "') -gt " +
                                             std::to_string(c.fails) + " ]\n");
        ::chmod(root.path("/pkg/bin/swseal.py").c_str(), 0755);
        instmgr_trigger_replace_commit();
        // If the script never ran, the file is missing and the count is 0.
        const std::string ran = ::access(runs.c_str(), F_OK) == 0 ? root.read("/seal_runs") : "";
        EXPECT_EQ(std::count(ran.begin(), ran.end(), '\n'), c.runs);
        const std::string log = syslog();
        for (const char *r : c.records)
            EXPECT_NE(log.find(std::string("-") + r + " :"), std::string::npos) << log;
        // One line per expected record, so an extra record fails the case even when all the
        // expected ones are present.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), static_cast<long>(c.records.size())) << log;
        EXPECT_EQ(::access(root.path(k_replace_marker).c_str(), F_OK) != 0, c.dropped);
        EXPECT_EQ(deletes.size(), c.dropped ? 1u : 0u);
    }
    // The longest version (31 characters) and label (120: the first 127
    // characters of its line less "Label :") the files give are taken
    // whole: they match a marker of both, and not one that differs in its
    // last character.
    const std::string version(31, 'v'), label = std::string(119, 'l') + "L";
    root.write("/etc/build-info.txt", "Zorv version = " + version + "\n");
    root.write("/etc/label-info.txt", "Label :" + label + "\n");
    // The second marker differs from the first only in the label's 120th character, M instead of
    // L. A label cut short on reading would miss the first marker, and a comparison that stopped
    // early would accept the second.
    for (const auto &[marker, matches] :
         {std::pair{version + " " + label, 1u}, {version + " " + label.substr(0, 119) + "M", 0u}}) {
        next_case();
        root.write(k_replace_marker, marker);
        EXPECT_EQ(instmgr_replace_commit_marker_matches(), matches) << marker;
    }

    // Without the label file nothing matches.
    next_case();
    ::unlink(root.path("/etc/label-info.txt").c_str());
    root.write(k_replace_marker, "7.3.1 golden-1");
    EXPECT_EQ(instmgr_replace_commit_marker_matches(), 0u);
}
} // namespace
