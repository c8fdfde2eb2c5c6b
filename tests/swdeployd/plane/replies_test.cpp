// The administration plane's answers on the daemon's library: each reply is
// handed to its callback on the reactor thread, as the client library does,
// and the test reads the install log, the operation log, the events posted
// to the machine and the hand-overs to the next steps.
#include "replies_fixture.hpp"

#include "generic/instmgr_fsm_generic.h"
#include "instcomm_arch.h"
#include "noderoot.h"
#include "ops/activate/instmgr_activate.h"
#include "ops/add/instmgr_add.h"
#include "ops/commit/instmgr_commit.h"
#include "ops/deactivate/instmgr_deactivate.h"
#include "ops/extract/instmgr_extract.h"
#include "ops/prepare/instmgr_prepare.h"
#include "ops/remove/instmgr_remove.h"
#include "plane/instmgr_replies.h"
#include "plane/instmgr_tolv.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <sys/stat.h>

using peerstest::op_lines;

using namespace repliestest;

namespace
{
// ---- add steps ----

TEST_F(RepliesTest, AddValidateMalformedAndLongNames)
{
    // The reply breaks the rule that package paths and package names come in equal numbers: 3
    // paths against 400 names. The callback has to log all it received, refuse the reply and end
    // the step with one abort.
    instmgr_fsm_operation *op = op_with({INSTMGR_ACT_ADD});
    wirec_tolv_sdr_install_add_validate_reply rep{};
    std::vector<std::string> names;
    // Name 27, for example, is "pkg-", sixty times 'b', and "-27". The names are 66 to 68 bytes
    // long and add up to 27090 bytes before separators, more than three times the 8160 limit
    // checked below, so the list cannot go out as one message.
    for (int i = 0; i < 400; ++i)
        names.push_back("pkg-" + std::string(60, static_cast<char>('a' + i % 26)) + "-" + std::to_string(i));
    rep.valid_pkgs = swdtest::heap_strings(names);
    rep.valid_pkgs_cnt = 400;
    rep.tmp_pkgs =
        swdtest::heap_strings({"/install/tmp_staging/a.rpm", "/install/tmp_staging/b.rpm", "/install/tmp_staging/c"});
    rep.tmp_pkgs_cnt = 3;
    // The two lists count as carried by the reply once their presence marks, 3 and 4, are set;
    // filling the pointers and counts alone is not enough.
    WIREC_SET(&rep, 3);
    WIREC_SET(&rep, 4);
    on_reactor([&] { instmgr_tolv_instmgr_install_add_validate_reply_cb(k_handle, &rep, 1, 0, op); });
    std::string text = log();
    EXPECT_NE(text.find("ERROR: Malformed add validate reply. Received 3 package paths and 400 package names"),
              std::string::npos);
    EXPECT_NE(text.find("ERROR: Malformed add validate reply: 400, 3, 0 valid"), std::string::npos)
        << "the add fails the reply at once";
    // The staging directory in the log is the common parent of the three paths, without a file
    // name or a closing slash.
    EXPECT_NE(text.find("temp_staging_dir=/install/tmp_staging, valid_pkg_names=("), std::string::npos);
    // Every name is logged, no message reaches 8160 bytes (the log puts its
    // own stamp before each message).
    std::istringstream lines(text);
    std::string line;
    size_t longest = 0, stamp = std::string::npos;
    // The column where the message text begins is the width of the log's stamp. The longest line
    // is taken over the whole log, stamp included, so with a text starting at column 40 a line of
    // 8100 bytes counts as 8060.
    while (std::getline(lines, line)) {
        if (size_t at = line.find("Received add validation response"); at != std::string::npos)
            stamp = at;
        longest = std::max(longest, line.size());
    }
    // The column has to be known before it is subtracted: npos is the largest size_t, and the
    // unsigned subtraction would wrap round to a small, passing number.
    ASSERT_NE(stamp, std::string::npos);
    longest -= stamp;
    EXPECT_LT(longest, 8160u);
    // The last name, number 399, followed by the closing bracket shows that the end of the list
    // was not cut off when it was spread over messages.
    EXPECT_NE(text.find(names.back() + "  )"), std::string::npos);
    EXPECT_FALSE(queued(op));
    // Two error lines are logged for the reply, yet the machine gets a single abort.
    EXPECT_EQ(posted, std::vector<uint32_t>{EV_INST_ABORT});
    wirec_tolv_sdr_install_add_validate_reply_free_ext(&rep, wirec_plain_free, nullptr, 0);
}

TEST_F(RepliesTest, AddStepRepliesReachOnlyTheRunningAdd)
{
    // The rows take the checks in turn: a context that is gone, a live context running another
    // action, and the add itself. The expected text also picks the callback further down, so a row
    // meant for the distribute callback must have "distribute" in its text and no other row may.
    struct Case {
        const char *name;
        uint32_t action;
        bool free_first;
        const char *expect;
        bool handled; // the add's handler took it and moved the add on
    } cases[] = {
        {"deposit after free", INSTMGR_ACT_ADD, true, "Invalid context ptr for install_add_deposit reply\n", false},
        {"distribute in prepare", INSTMGR_ACT_PREPARE, false,
         "instmgr_tolv_instmgr_install_add_distribute_reply_cb(): Unexpected action for FSM 2\n", false},
        {"deposit in add", INSTMGR_ACT_ADD, false, "install_add_deposit", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        posted.clear();
        instmgr_fsm_operation *op = op_with({c.action});
        // After this op still holds the old address, and the callback gets it as its context the
        // way a late answer would. It must notice that the record is gone without reading through
        // the pointer.
        if (c.free_first)
            on_reactor([] { instmgr_fsm_free_op_ctx(); });
        wirec_tolv_sdr_install_add_deposit_reply dep{};
        wirec_tolv_sdr_install_add_distribute_reply dist{};
        on_reactor([&] {
            if (std::strstr(c.expect, "distribute") != nullptr)
                instmgr_tolv_instmgr_install_add_distribute_reply_cb(k_handle, &dist, 1, 0, op);
            else
                instmgr_tolv_instmgr_install_add_deposit_reply_cb(k_handle, &dep, 1, 0, op);
        });
        EXPECT_TRUE(logged(c.expect));
        // The deposit reply carries no error, so the add that takes it moves on with a success
        // event. The two refused replies must post nothing, because an event from them would move
        // a machine they do not belong to.
        EXPECT_EQ(posted, c.handled ? std::vector<uint32_t>{EV_INST_STATE_SUCCESS} : std::vector<uint32_t>{});
        on_reactor([] { instmgr_fsm_free_op_ctx(); });
    }
}

// ---- software profiles ----

// A profile with a version only: enough to carry data and be rendered.
void fill_profile(wirec_inst_sw_profile_sdr_ext &p, const char *version)
{
    // The version is a heap copy because the profile is later released through the generated free
    // call. The marks are needed at every level, from the version (4) through the profile (3) to
    // the outer record (1): with an inner mark alone the outer record would still read as empty.
    p.sdr.swp.version = strdup(version);
    WIREC_SET(&p.sdr.swp, 4);
    WIREC_SET(&p.sdr, 3);
    WIREC_SET(&p, 1);
}

TEST_F(RepliesTest, ProfileReplyWithoutContextStoresBothOrNothing)
{
    // The rows cover an active profile without a committed one, which stores nothing, and two full
    // replies, which store both. Only the row with equal at 0 raises the alarm.
    struct Case {
        const char *name;
        bool committed;
        int32_t equal;
    } cases[] = {{"committed empty", false, 1}, {"not committed yet", true, 0}, {"equal", true, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        faults.clear();
        // The log is emptied for each row, since the search below counts how often a message
        // appears and must not find one left by an earlier row.
        root.write("/var/log/install/instmgr.log", "");
        wirec_tolv_sdr_get_sw_profile_reply rep{};
        fill_profile(rep.active, "7.1.1");
        WIREC_SET(&rep, 3);
        if (c.committed) {
            fill_profile(rep.committed, "7.1.0");
            WIREC_SET(&rep, 4);
        }
        rep.act_eq_commit = static_cast<uint32_t>(c.equal);
        WIREC_SET(&rep, 5);
        // The flag starts at 1 in each row, so what a reply did to it in the row before does not
        // carry over.
        gl.act_comm_swp_equal = 1;
        // The null context is the case under test: the answer belongs to no operation, and the
        // profiles go straight to the daemon's global store.
        on_reactor([&] { instmgr_tolv_instmgr_get_sw_profile_reply_cb(k_handle, &rep, 1, 0, nullptr); });
        std::string text = log();
        if (!c.committed) {
            // The search for the second copy starts one character after the first, so it can only
            // match another occurrence. The message is expected at least twice.
            size_t first = text.find("SDR committed profile is empty\n");
            ASSERT_NE(first, std::string::npos);
            EXPECT_NE(text.find("SDR committed profile is empty\n", first + 1), std::string::npos);
            EXPECT_EQ(gl.sdr_sw_profile.present[0], 0);
            EXPECT_TRUE(faults.empty());
        } else {
            // The version mark is checked before the strings are compared, because an unset
            // profile would hand a null pointer to the comparison.
            ASSERT_TRUE(WIREC_HAS(&gl.sdr_sw_profile.sdr.swp, 4));
            EXPECT_STREQ(gl.sdr_sw_profile.sdr.swp.version, "7.1.1");
            EXPECT_STREQ(gl.sdr_committed_sw_profile.sdr.swp.version, "7.1.0");
            // Declared for each of the two stores while not committed.
            EXPECT_EQ(faults.size(), c.equal == 0 ? 2u : 0u);
        }
        wirec_tolv_sdr_get_sw_profile_reply_free_ext(&rep, wirec_plain_free, nullptr, 0);
        // The stored profiles are released separately from the reply, so the callback must leave
        // in them memory that the reply does not free as well. Zeroing the globals afterwards
        // drops the freed pointers and the presence marks before the next row.
        wirec_inst_sw_profile_sdr_ext_free_ext(&gl.sdr_sw_profile, wirec_plain_free, nullptr, 0);
        wirec_inst_sw_profile_sdr_ext_free_ext(&gl.sdr_committed_sw_profile, wirec_plain_free, nullptr, 0);
        gl.sdr_sw_profile = {};
        gl.sdr_committed_sw_profile = {};
    }
}

TEST_F(RepliesTest, ProfileReplyToAnOperation)
{
    // Deactivation: only taken off its event. A freed context: ignored.
    instmgr_fsm_operation *op = op_with({INSTMGR_ACT_DEACTIVATE});
    // The reply is left wholly empty: a deactivation does not look at its contents and only leaves
    // the event it was waiting on.
    wirec_tolv_sdr_get_sw_profile_reply rep{};
    on_reactor([&] { instmgr_tolv_instmgr_get_sw_profile_reply_cb(k_handle, &rep, 1, 0, op); });
    EXPECT_TRUE(logged("Nothing more needed, moving on...\n"));
    EXPECT_FALSE(queued(op));
    on_reactor([] { instmgr_fsm_free_op_ctx(); });
    // The same reply comes again with the address of the freed record. It is told apart from the
    // null context of the test above: a null context stores the profiles, a stale one makes the
    // callback ignore the message.
    on_reactor([&] { instmgr_tolv_instmgr_get_sw_profile_reply_cb(k_handle, &rep, 1, 0, op); });
    EXPECT_TRUE(logged("Invalid context for sw_profile reply, ignoring msg\n"));
    EXPECT_TRUE(posted.empty());
}

TEST_F(RepliesTest, MasterProfileUpdate)
{
    instmgr_fsm_operation *op = op_with({INSTMGR_ACT_VERIFY});
    // With neither an error text nor a profile in the reply, the callback has no reason to pass on
    // and uses its own fixed message before it aborts.
    wirec_tolv_sdr_master_swp_update_reply bad{};
    on_reactor([&] { instmgr_tolv_instmgr_get_master_swp_update_cb(k_handle, &bad, 1, 0, op); });
    EXPECT_EQ(op_text(), "master software profile is CORRUPT or missing\n");
    EXPECT_EQ(posted, std::vector<uint32_t>{EV_INST_ABORT});
    EXPECT_FALSE(queued(op));

    // The plane's reason reaches the operator whole, however long.
    std::string reason;
    // The pieces are 51 or 52 bytes long, and with "END" the reason comes to 2073 bytes. The end
    // marker would be the first thing lost if the text passed through a shorter buffer.
    for (int i = 0; i < 40; ++i)
        reason += "xr-node-package-" + std::to_string(i) + " not found in the master profile; ";
    reason += "END";
    bad.errmsg = reason.data();
    WIREC_SET(&bad, 2);
    on_reactor([&] {
        // The first answer used up the one event this state visit allows. Clearing event_sent
        // plays the part of entering a new state; without it the guard would drop the next abort
        // and posted would stay empty.
        op->event_sent = 0;
        posted.clear();
        op_lines.clear();
        instmgr_tolv_instmgr_get_master_swp_update_cb(k_handle, &bad, 1, 0, op);
    });
    // The operator's text ends in two line ends here, while the fixed message above has one.
    EXPECT_EQ(op_text(), reason + "\n\n");
    EXPECT_EQ(posted, std::vector<uint32_t>{EV_INST_ABORT});
    // The reply only borrowed the string's buffer, so the pointer is dropped and not freed.
    bad.errmsg = nullptr;

    // A rendered profile replaces the stored one; the second answer in the
    // same state visit is refused.
    wirec_tolv_sdr_master_swp_update_reply good{};
    fill_profile(good.sdr_profile, "7.2.0");
    WIREC_SET(&good, 3);
    on_reactor([&] {
        op->event_sent = 0;
        posted.clear();
        // Both calls run in one reactor call with no state change between them. The first posts
        // the success event and sets event_sent; the second meets the guard, so posted holds one
        // entry and not two.
        instmgr_tolv_instmgr_get_master_swp_update_cb(k_handle, &good, 1, 0, op);
        instmgr_tolv_instmgr_get_master_swp_update_cb(k_handle, &good, 1, 0, op);
    });
    EXPECT_EQ(posted, std::vector<uint32_t>{EV_INST_STATE_SUCCESS});
    EXPECT_STREQ(gl.sdr_sw_profile.sdr.swp.version, "7.2.0");
    wirec_tolv_sdr_master_swp_update_reply_free_ext(&good, wirec_plain_free, nullptr, 0);
    wirec_inst_sw_profile_sdr_ext_free_ext(&gl.sdr_sw_profile, wirec_plain_free, nullptr, 0);
    gl.sdr_sw_profile = {};
}

// ---- disk space ----

TEST_F(RepliesTest, DiskSpaceReply)
{
    // A reply without disk text cannot be checked any further: it aborts, unless the operation was
    // forced, which starts it all the same. A reply with disk text and an error posts no event yet
    // and goes on to the check on the nodes.
    struct Case {
        const char *name;
        const char *text;
        uint64_t err_no;
        bool force;
        std::vector<uint32_t> events;
        bool node_check;
    } cases[] = {
        {"no text", nullptr, 0, false, {EV_INST_ABORT}, false},
        {"no text, force", nullptr, 0, true, {EV_INST_OP_START}, false},
        {"short of space", "disk:/install:100", 0x40101278ca10082dULL, false, {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        posted.clear();
        zorv_checks.clear();
        op_lines.clear();
        instmgr_fsm_operation *op = op_with({INSTMGR_ACT_PREPARE});
        op->force = c.force;
        wirec_tolv_instmgr_disk_space_precheck_reply rep{};
        rep.err_no = c.err_no;
        WIREC_SET(&rep, 1);
        if (c.text != nullptr) {
            // This reply is never passed to a free call, so its fields may point at string
            // literals.
            rep.disk_space = const_cast<char *>(c.text);
            WIREC_SET(&rep, 3);
            // The format marks must come out as plain characters. If the text were used as a
            // format string, %s and %n would read arguments that do not exist.
            rep.errmsg = const_cast<char *>("no room %s%n");
            WIREC_SET(&rep, 2);
        }
        on_reactor([&] { instmgr_tolv_instmgr_disk_space_precheck_reply_cb(k_handle, &rep, 1, 0, op); });
        EXPECT_EQ(posted, c.events);
        EXPECT_FALSE(queued(op));
        // The plane's error code is kept for the operation while the node check runs, and that
        // check gets the plane's disk text unchanged. The operator sees the plane's message with
        // one line end added.
        if (c.node_check) {
            EXPECT_EQ(zorv_checks, std::vector<std::string>{c.text});
            EXPECT_EQ(gl.op_failure_rc, c.err_no);
            EXPECT_EQ(op_text(), "no room %s%n\n");
        } else {
            EXPECT_TRUE(zorv_checks.empty());
            // The error text is set in the forced row too, although that operation goes on to
            // start. It has to be read before the record is freed below.
            EXPECT_STREQ(op->error_text,
                         "ERROR!! failed to complete disk space check on Sysadmin. Please retry the operation.\n");
        }
        // The disk text lives in the global state and not in the operation record, so freeing the
        // record does not release it. The pointer is cleared to keep the next row from freeing it
        // twice; for rows without a text the free gets null and does nothing.
        on_reactor([] {
            instmgr_fsm_free_op_ctx();
            std::free(gl.disk_precheck_text);
            gl.disk_precheck_text = nullptr;
        });
    }
}

// ---- service packs ----

wirec_tolv_sdr_download_sp_reply sp_reply(std::vector<std::string> found, std::vector<std::string> active,
                                          uint64_t err_no = 0)
{
    // An empty list leaves its field unmarked, so "none" reaches the callback as an absent field
    // and not as a marked list of length 0. The lists are heap memory that goes to the caller with
    // the returned struct, and it must be freed once, through the reply's free call.
    wirec_tolv_sdr_download_sp_reply r{};
    r.err_no = err_no;
    WIREC_SET(&r, 1);
    if (!found.empty()) {
        r.found_sps = swdtest::heap_strings(found);
        r.found_sps_cnt = static_cast<uint32_t>(found.size());
        WIREC_SET(&r, 3);
    }
    if (!active.empty()) {
        r.active_sps = swdtest::heap_strings(active);
        r.active_sps_cnt = static_cast<uint32_t>(active.size());
        WIREC_SET(&r, 4);
    }
    return r;
}

TEST_F(RepliesTest, ServicePackRules)
{
    // The rows give the request (pkgs), what the plane found, and what is active. Asking for sp2
    // while sp3 is active aborts; asking for sp2 while sp1 and sp2 are active has nothing left to
    // do and ends the preparation as complete. The last two rows differ only in the low byte of
    // the error code, 3d against 27: the first ends as complete, the second aborts, and neither
    // writes to the operation log.
    struct Case {
        const char *name;
        uint32_t action;
        std::vector<std::string> pkgs, found, active;
        uint64_t err_no;
        std::vector<uint32_t> events;
        std::string op_log;
    } cases[] = {
        {"two SPs in a prepare",
         INSTMGR_ACT_PREPARE,
         {"ncs-sp1-7.1.1", "ncs-sp2-7.1.1"},
         {"ncs-sp1-7.1.1", "ncs-sp2-7.1.1"},
         {},
         0,
         {EV_INST_ABORT},
         "Only 1 SP can be specified for this operation.\n   Please pick one of the following:\n"
         "  1. ncs-sp1-7.1.1\n  2. ncs-sp2-7.1.1\n"},
        {"lower version than the active",
         INSTMGR_ACT_ACTIVATE,
         {"ncs-sp2-7.1.1"},
         {"ncs-sp2-7.1.1"},
         {"ncs-sp3-7.1.1"},
         0,
         {EV_INST_ABORT},
         "ERROR: Failed to activate SP ncs-sp2-7.1.1\n    Lower version SP (ncs-sp2-7.1.1) cannot be installed if a "
         "higher version SP (ncs-sp3-7.1.1) is active\n"},
        {"already active, nothing else",
         INSTMGR_ACT_ACTIVATE,
         {"ncs-sp2-7.1.1"},
         {"ncs-sp2-7.1.1"},
         {"ncs-sp1-7.1.1", "ncs-sp2-7.1.1"},
         0,
         {EV_INST_PREP_COMPLETE},
         ""},
        {"nothing left", INSTMGR_ACT_PREPARE, {"a"}, {}, {}, 0x4010133fca100e3dULL, {EV_INST_PREP_COMPLETE}, ""},
        {"other failure", INSTMGR_ACT_PREPARE, {"a"}, {}, {}, 0x4010133fca100e27ULL, {EV_INST_ABORT}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        posted.clear();
        op_lines.clear();
        instmgr_fsm_operation *op = op_with({c.action}, c.pkgs);
        wirec_tolv_sdr_download_sp_reply rep = sp_reply(c.found, c.active, c.err_no);
        on_reactor([&] { instmgr_sdr_download_sp_reply_cb(k_handle, &rep, 1, 0, op); });
        EXPECT_EQ(posted, c.events);
        // The whole operation log is compared, so an empty expected text means that the operator
        // is told nothing by this callback.
        EXPECT_EQ(op_text(), c.op_log);
        EXPECT_FALSE(queued(op));
        wirec_tolv_sdr_download_sp_reply_free_ext(&rep, wirec_plain_free, nullptr, 0);
        on_reactor([] { instmgr_fsm_free_op_ctx(); });
    }
}

TEST_F(RepliesTest, DeactivationAsksTheScriptWithAScratchFile)
{
    // The script stand-in records its arguments and names two rpms, one of
    // them a host-OS package.
    std::string args = root.path("/args");
    // The script gets a command word, the joined service pack names and the path of a scratch file
    // as its third argument. This one writes its arguments to the args file, one to a line, and
    // its two package names into the scratch file, which is where the daemon looks for the result.
    root.write("/pkg/bin/swtasks.py", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + args +
                                          "\nprintf 'ncs-mgbl-1.0-r711.x86_64\\nhostos-base-1.0\\n' > \"$3\"\n");
    // The file was written as plain text, so it needs the execute bit before the daemon can run
    // it.
    ASSERT_EQ(::chmod(root.path("/pkg/bin/swtasks.py").c_str(), 0755), 0);
    op_with({INSTMGR_ACT_DEACTIVATE});
    // Starting from 1 makes the check below fail if the call never gets to store its result.
    uint64_t rc = 1;
    on_reactor([&] {
        // The list and its count are passed by address, so the function may change both. The
        // clean-up therefore uses the values as they stand after the call.
        char **req = swdtest::heap_strings({"sp1"});
        uint32_t cnt = 1;
        char *active[] = {const_cast<char *>("sp1"), const_cast<char *>("sp2")};
        rc = instmgr_setup_deactivation_parameters(&req, &cnt, active, 2);
        for (uint32_t i = 0; i < cnt; ++i)
            free(req[i]);
        free(req);
    });
    EXPECT_EQ(rc, 0u);
    std::string got = swdtest::read_file(args);
    // The inner find gives the end of the first line, the outer one the end of the second, so the
    // cut holds exactly two lines with their line ends. In the joined argument each name is
    // followed by a colon and a # parts the requested names from the active ones: request sp1 with
    // sp1 and sp2 active gives "sp1:#sp1:sp2:".
    ASSERT_EQ(got.substr(0, got.find('\n', got.find('\n') + 1) + 1), "get_sp_rpms_to_deactivate\nsp1:#sp1:sp2:\n");
    // The search starts one character before the final line end, so it finds the line end in front
    // of the last line. What follows is the scratch file's path, still with its own line end,
    // which the access check cuts off.
    std::string out = got.substr(got.rfind('\n', got.size() - 2) + 1);
    EXPECT_EQ(out.find(swd::root_path("/install/tmp/")), std::string::npos);
    EXPECT_NE(access(out.substr(0, out.size() - 1).c_str(), F_OK), 0); // removed after reading
    on_reactor([&] {
        // The operation began without packages, so whatever is listed now came out of the scratch
        // file.
        ASSERT_GE(gl.fctx->fsm_input.pkg_cnt, 1u);
        EXPECT_STREQ(gl.fctx->fsm_input.pkgs[0], "ncs-mgbl-1.0-r711.x86_64");
    });

    // A name that could carry a separator never reaches the script.
    ::unlink(args.c_str());
    // Both separators are in this name. Joined with the active list it would read "sp1:#x:#sp1:",
    // and the script would take x for an active service pack. The args file was deleted first, so
    // its absence afterwards shows that the script was not run.
    on_reactor([&] {
        char **req = swdtest::heap_strings({"sp1:#x"});
        uint32_t cnt = 1;
        char *active[] = {const_cast<char *>("sp1")};
        rc = instmgr_setup_deactivation_parameters(&req, &cnt, active, 1);
        free(req[0]);
        free(req);
    });
    EXPECT_EQ(rc, INSTMGR_RC_DEACT_SETUP);
    EXPECT_NE(access(args.c_str(), F_OK), 0);
}

// The install script names, from the SPs' information files in the node's
// package cache, the packages of the SPs to deactivate that no other active
// SP holds.
TEST_F(RepliesTest, DeactivationTakesThePackagesNoOtherActiveServicePackHolds)
{
    // The real script is copied into the test root here, so the test covers the daemon and the
    // script together, down to the format of the information files.
    root.write("/pkg/bin/swtasks.py", swdtest::read_file(SWD_SOURCE_DIR "/platform/scripts/pkg/bin/swtasks.py"));
    ASSERT_EQ(::chmod(root.path("/pkg/bin/swtasks.py").c_str(), 0755), 0);
    // The package q-b is in both service packs. Which packages may go depends on it: while one of
    // the two stays active, q-b has to stay.
    root.write("/install/instmgr_cache/quilvane-sp1-7.0.1", "Zorvcount: 2\nPackagepath: zorv_rpms/q-a-1.1-r701.rpm\n"
                                                            "Packagepath: zorv_rpms/q-b-1.1-r701.rpm\n");
    root.write("/install/instmgr_cache/quilvane-sp2-7.0.1", "Zorvcount: 2\nPackagepath: zorv_rpms/q-b-1.1-r701.rpm\n"
                                                            "Packagepath: zorv_rpms/q-c-1.1-r701.rpm\n");
    const std::string sp1 = "quilvane-sp1-7.0.1", sp2 = "quilvane-sp2-7.0.1";
    struct Case {
        // Taking out sp1 while sp2 stays active leaves q-b in use, so only q-a goes. Taking out
        // both frees all three, with q-b named once. When sp2 is the only one active, nothing else
        // holds q-b and it goes along with q-c.
        std::vector<std::string> requested, active, pkgs;
    } cases[] = {
        {{sp1}, {sp1, sp2}, {"q-a-1.1-r701"}},
        {{sp1, sp2}, {sp1, sp2}, {"q-a-1.1-r701", "q-b-1.1-r701", "q-c-1.1-r701"}},
        {{sp2}, {sp2}, {"q-b-1.1-r701", "q-c-1.1-r701"}},
    };
    for (const Case &c : cases) {
        // The trace number is ten times the requested count plus the active count, so the rows
        // show as 12, 22 and 11.
        SCOPED_TRACE(c.requested.size() * 10 + c.active.size());
        op_with({INSTMGR_ACT_DEACTIVATE});
        on_reactor([&] {
            char **req = swdtest::heap_strings(c.requested);
            uint32_t cnt = static_cast<uint32_t>(c.requested.size());
            // The pointers borrow the strings of the row, which outlives the call; only the
            // requested list is heap memory and freed here.
            std::vector<char *> active;
            for (const std::string &a : c.active)
                active.push_back(const_cast<char *>(a.c_str()));
            EXPECT_EQ(
                instmgr_setup_deactivation_parameters(&req, &cnt, active.data(), static_cast<uint32_t>(active.size())),
                0u);
            for (uint32_t i = 0; i < cnt; ++i)
                free(req[i]);
            free(req);
            const instmgr_fsm_input &in = gl.fctx->fsm_input;
            // The packages are copied into a vector for the comparison, which checks number and
            // order as well as names, and this happens before the record that owns them is freed
            // in the next statement. The names come back without directory and without ".rpm".
            EXPECT_EQ(std::vector<std::string>(in.pkgs, in.pkgs + in.pkg_cnt), c.pkgs);
            instmgr_fsm_free_op_ctx();
        });
    }
}

// A service pack being deactivated passes over the third-party and host-OS
// SMUs it brought: they are listed per service pack, with how to get the
// older version back; its own packages are not listed.
TEST_F(RepliesTest, DeactivationListsTheThirdPartyAndHostSmusItPassesOver)
{
    root.write("/pkg/bin/swtasks.py", swdtest::read_file(SWD_SOURCE_DIR "/platform/scripts/pkg/bin/swtasks.py"));
    ASSERT_EQ(::chmod(root.path("/pkg/bin/swtasks.py").c_str(), 0755), 0);
    const std::string sp1 = "quilvane-sp1-7.0.1", sp2 = "quilvane-sp2-7.0.1";
    // Of the three packages only the first begins with the platform's own name, which is asked for
    // at run time so that the test does not depend on the platform it is built for. That is the
    // one that must not be listed.
    const std::string own = std::string(instcomm_platform_get_name()) + "-mgbl-DFX-1.1-r701.x86_64",
                      host = "sysadmin-hostos-DFX-7.0.1-r701.x86_64", tp = "openssl-DFX-1.0.2-r701.x86_64";
    root.write("/install/instmgr_cache/" + sp1, "Zorvcount: 3\nPackagepath: zorv_rpms/" + own +
                                                    ".rpm\nPackagepath: zorv_rpms/" + host +
                                                    ".rpm\nPackagepath: zorv_rpms/" + tp + ".rpm\n");
    // The package format setting is global to the process, so it is saved and put back right after
    // the callback, before any check can end the test early.
    const inst_pkg_fmt_info_t saved = g_inst_pkg_fmt_info;
    g_inst_pkg_fmt_info.is_new_pkg_fmt = 1;
    instmgr_fsm_operation *op = op_with({INSTMGR_ACT_DEACTIVATE}, {sp1});
    wirec_tolv_sdr_download_sp_reply rep = sp_reply({sp1}, {sp1, sp2});
    on_reactor([&] { instmgr_sdr_download_sp_reply_cb(k_handle, &rep, 1, 0, op); });
    g_inst_pkg_fmt_info = saved;
    wirec_tolv_sdr_download_sp_reply_free_ext(&rep, wirec_plain_free, nullptr, 0);
    // The service pack's own package comes first in the information file, yet the numbering starts
    // at 1 with the host package: packages that are left out do not use up a number.
    const std::vector<std::string> want = {
        "Following TP/Host OS rpms in SP " + sp1 + " will be skipped from deactivation\n", "   1. " + host + "\n",
        "   2. " + tp + "\n", "To revert back to older version of the TP/Host OS rpm\n",
        "you can activate the base package\n"};
    const std::vector<std::string> lines = op_texts();
    // One after the other: the service pack's own SMU is not among them.
    auto at = std::search(lines.begin(), lines.end(), want.begin(), want.end());
    EXPECT_NE(at, lines.end()) << op_text();
    on_reactor([] { instmgr_fsm_free_op_ctx(); });
}

TEST_F(RepliesTest, KnockOrAddSpReply)
{
    instmgr_fsm_operation *op = op_with({INSTMGR_ACT_ACTIVATE});
    wirec_tolv_sdr_knock_or_add_sp_reply rep{};
    // An error code without an error text: the operator gets the fixed message in the operation
    // log, and the record gets a different wording in error_text.
    rep.err_no = 5;
    WIREC_SET(&rep, 1);
    on_reactor([&] { instmgr_sdr_knock_or_add_sp_reply_cb(k_handle, &rep, 1, 0, op); });
    EXPECT_EQ(op_text(), "Failed to update software information for SP\n");
    EXPECT_EQ(posted, std::vector<uint32_t>{EV_INST_ABORT});
    EXPECT_STREQ(op->error_text, "ERROR!! failed while updating software information for SP\n");
    // A late reply after the record was freed aborts nothing it cannot see.
    on_reactor([] { instmgr_fsm_free_op_ctx(); });
    // The address is stale now. The callback may log the bad context but must neither read the
    // record nor post an event.
    on_reactor([&] { instmgr_sdr_knock_or_add_sp_reply_cb(k_handle, &rep, 1, 0, op); });
    EXPECT_TRUE(logged("ERROR! Invalid context ptr for instmgr_sdr_knock_or_add_sp_reply_cbreply\n"));
}

// A user abort seen on the answer names the step by its operation's word; a
// step of no known operation by none.
TEST_F(RepliesTest, KnockOrAddSpReplyAfterUserAbortNamesTheStep)
{
    // The last row uses a step number with no operation word, so the word comes out empty and
    // leaves two spaces between "install" and "action".
    const struct {
        uint32_t action;
        const char *line;
    } cases[] = {
        {INSTMGR_ACT_ADD, "Action 1: install add action aborted by user\n"},
        {INSTMGR_ACT_PREP_CLEAN, "Action 1: install prepare clean action aborted by user\n"},
        {INSTMGR_ACT_EXTRACT, "Action 1: install extract action aborted by user\n"},
        {9, "Action 1: install  action aborted by user\n"},
    };
    // The operation log is not cleared between the rows, so the expected text grows along with it:
    // the second row compares two lines, the third compares three.
    std::string lines;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.action);
        posted.clear();
        instmgr_fsm_operation *op = op_with({c.action});
        wirec_tolv_sdr_knock_or_add_sp_reply rep{};
        // The error field is present and 0, so the reply by itself is a success. The abort comes
        // from user_abort alone, which therefore has to be looked at even when the plane reports
        // no error.
        WIREC_SET(&rep, 1);
        on_reactor([&] {
            op->fsm_op.user_abort = 1;
            instmgr_sdr_knock_or_add_sp_reply_cb(k_handle, &rep, 1, 0, op);
        });
        lines += c.line;
        EXPECT_EQ(op_text(), lines);
        EXPECT_EQ(posted, std::vector<uint32_t>{EV_INST_ABORT});
        on_reactor([] { instmgr_fsm_free_op_ctx(); });
    }
}
} // namespace

namespace
{
// ---- operation steps that decide by themselves ----

TEST_F(RepliesTest, DeactivatePrecheckOfPlanePackages)
{
    // With restart type 3 the noprompt flag decides whether the operator is asked first or the
    // step succeeds at once; the reload line is written either way. An error text ends the step
    // before any of that, so the last row expects no reload line.
    struct Case {
        const char *name;
        uint32_t restart_type;
        uint32_t noprompt;
        const char *errmsg;
        std::vector<uint32_t> events;
    } cases[] = {
        {"reload asks", 3, 0, nullptr, {EV_INST_ACT_RELOAD_PROMPT}},
        {"reload, noprompt", 3, 1, nullptr, {EV_INST_STATE_SUCCESS}},
        {"refused", 0, 0, "busy %s", {EV_INST_ABORT}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        posted.clear();
        op_lines.clear();
        instmgr_fsm_operation *op = op_with({INSTMGR_ACT_DEACTIVATE});
        op->noprompt = c.noprompt;
        wirec_tolv_swdeployd_deactivate_tolv_pkgs_precheck_reply rep{};
        rep.restart_type = c.restart_type;
        if (c.errmsg != nullptr) {
            // The %s has to reach the operator as it stands, which holds only if the text is
            // passed as an argument and not as the format.
            rep.errmsg = const_cast<char *>(c.errmsg);
            WIREC_SET(&rep, 2);
        }
        on_reactor([&] { instmgr_tolv_instmgr_deact_tolv_pkgs_precheck_reply_cb(k_handle, &rep, 1, 0, op); });
        EXPECT_EQ(posted, c.events);
        EXPECT_FALSE(queued(op));
        if (c.errmsg != nullptr)
            EXPECT_EQ(op_text(), "Error: busy %s\n");
        else
            EXPECT_EQ(op_text(), "The software will be deactivated with reload upgrade\n");
        on_reactor([] { instmgr_fsm_free_op_ctx(); });
    }
}

TEST_F(RepliesTest, CrossVmSmuActivateFailure)
{
    instmgr_fsm_operation *op = op_with({INSTMGR_ACT_ACTIVATE});
    wirec_tolv_sdr_inst_crvm_smu_activate_reply rep{};
    // The result code alone marks the failure; the reply carries no text.
    rep.result = 3;
    on_reactor([&] {
        gl.op_in_progress = 1;
        instmgr_tolv_instmgr_crvm_smu_activate_cb(k_handle, &rep, 1, 0, op);
        // A second completion in the same state visit is refused.
        instmgr_tolv_instmgr_crvm_smu_activate_cb(k_handle, &rep, 1, 0, op);
    });
    // The callback ran twice, but the guard let only the first abort through.
    EXPECT_EQ(posted, std::vector<uint32_t>{EV_INST_ABORT});
    EXPECT_EQ(gl.abort_rec.func, 15u);
    EXPECT_TRUE(WIREC_HAS(&gl.abort_rec, 6));
    // The size is asserted before the lines are indexed. Only the first two are compared, since
    // the second call may write lines of its own after them.
    ASSERT_GE(op_lines.size(), 2u);
    EXPECT_EQ(op_lines[0].text, "Activation on sysadmin failed. Aborting the operation.\n");
    EXPECT_EQ(op_lines[1].text, "Please reload the system which will rollback to committed software before you "
                                "proceed with next Install operation\n");
}
} // namespace

// ---- operation steps ----

TEST_F(RepliesTest, RemoveOfAllInactiveKeepsTheBaseOfAProfileSmu)
{
    // The SMU test stands in for the library's: tool is the base of the
    // profile's SMU, and the check of quilvane fails (not a base then).
    const char *smu = "tool-1.0-r1.DFXab12345.zorv.x86_64";
    // The assignment replaces the whole map, so nothing from another test stays in it. The value 1
    // makes tool a base that must be kept; the value -1 makes the check itself fail, which must
    // not protect the package.
    base_checks = {{"tool-1.0-r1.zorv.x86_64", 1}, {"quilvane-a-1.0-r1.x86_64", -1}};
    // The profile is built on the heap because the free call at the end of the test releases it
    // field by field.
    gl.sdr_sw_profile.sdr.swp.image.name = strdup("img");
    gl.sdr_sw_profile.sdr.swp.image.rpms = swdtest::heap_strings({smu});
    gl.sdr_sw_profile.sdr.swp.image.rpm_cnt = 1;
    // The marks run from the innermost record outwards: name and package list, image, profile,
    // outer record. One gap would hide the SMU, and tool would then be offered for removal.
    WIREC_SET(&gl.sdr_sw_profile.sdr.swp.image, 1);
    WIREC_SET(&gl.sdr_sw_profile.sdr.swp.image, 2);
    WIREC_SET(&gl.sdr_sw_profile.sdr.swp, 2);
    WIREC_SET(&gl.sdr_sw_profile.sdr, 3);
    WIREC_SET(&gl.sdr_sw_profile, 1);
    instmgr_fsm_operation *op = op_with({INSTMGR_ACT_REMOVE});
    on_reactor([&] { op->fsm_op.current_action = INSTMGR_ACT_REMOVE; });

    wirec_tolv_pkg_entry pkgs[2]{};
    pkgs[0].name = const_cast<char *>("tool-1.0-r1.zorv.x86_64");
    pkgs[1].name = const_cast<char *>("quilvane-a-1.0-r1.x86_64");
    // The two arrays run in parallel: tool belongs to type 3 and the quilvane package to type 8.
    uint32_t vms[2] = {3, 8};
    wirec_tolv_sdr_get_inactive_reply inact{};
    inact.vm_types = vms;
    inact.vm_types_cnt = 2;
    inact.pkgs = pkgs;
    inact.pkgs_cnt = 2;
    WIREC_SET(&inact, 3);
    WIREC_SET(&inact, 4);
    on_reactor([&] { instmgr_tolv_instmgr_get_inactive_reply_cb(k_handle, &inact, 0, 0, op); });
    EXPECT_EQ(posted, (std::vector<uint32_t>{EV_INST_STATE_SUCCESS}));
    EXPECT_FALSE(queued(op));
    // The protected package is overwritten with a marker and not taken out of the list, so the
    // count stays 2 and the repository array still lines up: entry 1 is the quilvane package with
    // its 8. Code that walks this list has to pass over the marker.
    ASSERT_EQ(op->rmv_pkg_cnt, 2u);
    EXPECT_STREQ(op->rmv_pkgs[0], "Ignore pkgs");
    EXPECT_STREQ(op->rmv_pkgs[1], "quilvane-a-1.0-r1.x86_64");
    EXPECT_EQ(op->rmv_pkg_repos[1], 8u);
    ASSERT_EQ(op->ignored_pkg_cnt, 1u);
    // A failed base check is logged and the package stays among those to remove; one failure does
    // not end the operation.
    EXPECT_TRUE(logged("ERROR: Unable to check quilvane-a-1.0-r1.x86_64 against " + std::string(smu) +
                       " Continuing with rest of packages.\n"));

    // The plane skips one more; the kept list loses it and both are listed.
    char *skipped[] = {const_cast<char *>("quilvane-a-1.0-r1.x86_64")};
    wirec_tolv_sdr_install_remove_reply rmv{};
    rmv.skipped = skipped;
    rmv.skipped_cnt = 1;
    WIREC_SET(&rmv, 3);
    on_reactor([&] { instmgr_tolv_instmgr_remove_reply_cb(k_handle, &rmv, 0, 0, op); });
    // The list joins two sources: first what the plane skipped in this reply, then what the
    // earlier step had set aside as a base.
    EXPECT_NE(op_text().find("Following packages are skipped:\n quilvane-a-1.0-r1.x86_64\n tool-1.0-r1.zorv.x86_64\n"),
              std::string::npos)
        << op_text();
    // The entry skipped by the plane is really removed, so the count falls from 2 to 1 and only
    // the marker is left.
    ASSERT_EQ(op->rmv_pkg_cnt, 1u);
    EXPECT_STREQ(op->rmv_pkgs[0], "Ignore pkgs");
    EXPECT_TRUE(logged("instmgr_fsm_rmv_tol_remove received unexpected  CAPI flags:0"));

    // No inactive package at all aborts.
    op_lines.clear();
    // The success event above used up this state visit; without the reset the abort expected below
    // would be refused by the guard.
    on_reactor([&] { op->event_sent = 0; });
    posted.clear();
    // Neither list is marked as present, which the callback takes as an empty repository.
    wirec_tolv_sdr_get_inactive_reply none{};
    on_reactor([&] { instmgr_tolv_instmgr_get_inactive_reply_cb(k_handle, &none, 0, 0, op); });
    EXPECT_EQ(op_text(), "Error: No inactive package(s) in software repository\n");
    EXPECT_EQ(posted, (std::vector<uint32_t>{EV_INST_ABORT}));
    on_reactor([] { instmgr_fsm_free_op_ctx(); });
    wirec_inst_sw_profile_sdr_ext_free_ext(&gl.sdr_sw_profile, wirec_plain_free, nullptr, 0);
    gl.sdr_sw_profile = {};
}

TEST_F(RepliesTest, StepRepliesReachTheirHandlerOrAbort)
{
    wirec_tolv_sdr_swp_update_reply upd{};
    upd.sp_status = 8;
    WIREC_SET(&upd, 5);
    wirec_tolv_sdr_extract_pre_check_req_reply pre{};
    wirec_tolv_sdr_extract_distribute_req_reply dist{};
    // A row names a text that its handler writes to the log and how many times the text must turn
    // up. A count of 0 shows that the callback stopped before the handler, because the action did
    // not fit or there was no reply. The events tell a live operation, which is aborted, from a
    // freed one, where nothing may be posted.
    struct Case {
        const char *name;
        uint32_t action;
        bool freed;
        std::function<void(instmgr_fsm_operation *)> send;
        const char *handler;
        int calls;
        std::vector<uint32_t> events;
    } cases[] = {
        {"profile update code 8",
         INSTMGR_ACT_ACTIVATE,
         false,
         [&](instmgr_fsm_operation *op) { instmgr_tolv_instmgr_act_swp_update_reply_cb(k_handle, &upd, 0, 0, op); },
         "instmgr_fsm_swc_act_swp_update received unexpected  CAPI flags:0",
         2,
         {EV_INST_ABORT}},
        {"profile update freed",
         INSTMGR_ACT_ACTIVATE,
         true,
         [&](instmgr_fsm_operation *op) { instmgr_tolv_instmgr_act_swp_update_reply_cb(k_handle, &upd, 0, 0, op); },
         "instmgr_fsm_swc_act_swp_update received unexpected  CAPI flags:0",
         1,
         {}},
        {"sort without reply",
         INSTMGR_ACT_ACTIVATE,
         false,
         [](instmgr_fsm_operation *op) { instmgr_tolv_instmgr_seq_sort_pkgs_reply_cb(k_handle, nullptr, 0, 5, op); },
         "instmgr_fsm_swc_sort_pkgs_reply_handler received CAPI error code:5",
         1,
         {EV_INST_ABORT}},
        {"extract",
         INSTMGR_ACT_EXTRACT,
         false,
         [&](instmgr_fsm_operation *op) { instmgr_tolv_instmgr_extract_pre_check_reply_cb(k_handle, &pre, 0, 0, op); },
         "instmgr_fsm_extract_tol_instmgr_get_pre_check_reply received unexpected  CAPI flags:0",
         1,
         {EV_INST_ABORT}},
        {"extract during another action",
         INSTMGR_ACT_ADD,
         false,
         [&](instmgr_fsm_operation *op) { instmgr_tolv_instmgr_extract_pre_check_reply_cb(k_handle, &pre, 0, 0, op); },
         "instmgr_fsm_extract_tol_instmgr_get_pre_check_reply received",
         0,
         {EV_INST_ABORT}},
        {"extract distribution",
         INSTMGR_ACT_EXTRACT,
         false,
         [&](instmgr_fsm_operation *op) {
             instmgr_tolv_instmgr_extract_distribute_reply_cb(k_handle, &dist, 0, 0, op);
         },
         "instmgr_fsm_extract_tol_instmgr_get_redistrib_reply received unexpected  CAPI flags:0",
         1,
         {EV_INST_ABORT}},
        {"extract start without reply",
         INSTMGR_ACT_EXTRACT,
         false,
         [](instmgr_fsm_operation *op) { instmgr_tolv_instmgr_extract_start_reply_cb(k_handle, nullptr, 0, 0, op); },
         "instmgr_fsm_extract_tol_instmgr_get_start_reply received",
         0,
         {EV_INST_ABORT}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        posted.clear();
        // The log keeps growing over the rows and some rows share a handler text, so the matches
        // are counted before and after and the difference is checked. The first two rows show why:
        // the first leaves 2 matches, the second adds 1, and a plain count would give 3 instead of
        // 1.
        auto count = [&] {
            std::string text = log();
            int n = 0;
            for (size_t at = text.find(c.handler); at != std::string::npos; at = text.find(c.handler, at + 1))
                ++n;
            return n;
        };
        int before = count();
        instmgr_fsm_operation *op = op_with({c.action});
        if (c.freed)
            on_reactor([] { instmgr_fsm_free_op_ctx(); });
        // The callbacks get the flags value 0, or a null reply, or an error code, so a handler
        // that is reached leaves its complaint in the log, and that text serves as proof of the
        // call.
        on_reactor([&] { c.send(op); });
        EXPECT_EQ(count() - before, c.calls);
        EXPECT_EQ(posted, c.events);
        // A row that freed the record before the callback has nothing left to free here.
        if (!c.freed)
            on_reactor([] { instmgr_fsm_free_op_ctx(); });
    }
}

TEST_F(RepliesTest, CrossVmAndCompatibilityRepliesDecide)
{
    const std::string advice = "Please reload the system which will rollback to committed software before you "
                               "proceed with next Install operation\n";
    wirec_tolv_crvm_acti_deacti_cleanup_reply cleanup{};
    wirec_tolv_swdeployd_crvm_smu_deactivate_reply deact{};
    deact.err_no = 2;
    deact.errmsg = const_cast<char *>("busy %s");
    WIREC_SET(&deact, 2);
    wirec_tolv_sdr_inst_crvm_smu_prepare_reply prep{};
    // The mode field is marked as present although its value is 0. The other prepare reply carries
    // no field at all.
    WIREC_SET(&prep, 3); // prepare mode 0
    wirec_tolv_sdr_inst_crvm_smu_prepare_reply prep_ok{};
    wirec_tolv_sdr_check_sdr_admin_comp_reply major{};
    major.comp_log = const_cast<char *>("kernel %n changed\n");
    WIREC_SET(&major, 2);
    WIREC_SET(&major, 3);
    // A reply without any field means that the plane offers no such check, and the preparation
    // goes on locally instead of aborting.
    wirec_tolv_sdr_check_sdr_admin_comp_reply unsupported{};
    // The lines are the complete operation log for a row and the events the complete list of
    // posts. A failed clean-up still posts success, just like a good one: the operation is already
    // being given up, and the failure only adds the warning about two reloads.
    struct Case {
        const char *name;
        uint32_t current;
        std::function<void(instmgr_fsm_operation *)> send;
        std::vector<std::string> lines;
        std::vector<uint32_t> events;
        const char *logged_text;
    } cases[] = {
        {"clean-up failed",
         INSTMGR_ACT_ACTIVATE,
         [&](instmgr_fsm_operation *op) {
             instmgr_tolv_instmgr_crvm_acti_deacti_cleanup_reply_cb(k_handle, &cleanup, 0, 4, op);
         },
         {"ERROR! Cross VM activation abort  cleanup failed. 2 reloads will be required to recover the system\n"},
         {EV_INST_STATE_SUCCESS},
         "ERROR! Received crvm tolv acti cleanup with error:4\n"},
        {"clean-up",
         INSTMGR_ACT_ACTIVATE,
         [&](instmgr_fsm_operation *op) {
             instmgr_tolv_instmgr_crvm_acti_deacti_cleanup_reply_cb(k_handle, &cleanup, 0, 0, op);
         },
         {},
         {EV_INST_STATE_SUCCESS},
         "INFO: Valid context with label=1 for crvm tolv acti cleanup\n"},
        {"SMU deactivate refused",
         INSTMGR_ACT_DEACTIVATE,
         [&](instmgr_fsm_operation *op) {
             instmgr_tolv_instmgr_crvm_smu_deactivate_reply_cb(k_handle, &deact, 0, 0, op);
         },
         {"Error: busy %s\n", "Deactivation on sysadmin failed. Aborting the operation\n", advice},
         {EV_INST_ABORT},
         "Tolvaran returned failure on deactivating smu's\n"},
        {"SMU prepare mode 0",
         INSTMGR_ACT_PREPARE,
         [&](instmgr_fsm_operation *op) { instmgr_tolv_instmgr_crvm_smu_prepare_cb(k_handle, &prep, 0, 0, op); },
         {},
         {EV_INST_STATE_SUCCESS},
         "failed pkgdist delete of prepare chkpt file"},
        {"SMU prepare done",
         INSTMGR_ACT_ACTIVATE,
         [&](instmgr_fsm_operation *op) { instmgr_tolv_instmgr_crvm_smu_prepare_cb(k_handle, &prep_ok, 0, 0, op); },
         {},
         {EV_INST_STATE_SUCCESS},
         "cross vm smu prepare mode =0, rc = 0\n"},
        {"major changes",
         INSTMGR_ACT_PREPARE,
         [&](instmgr_fsm_operation *op) { instmgr_sdr_check_sdr_admin_comp_reply_cb(k_handle, &major, 0, 0, op); },
         {"Checking compatibility with sysadmin\n", "kernel %n changed\n"},
         {EV_INST_ABORT},
         "Major changes detetcted , abort operation\n"},
        {"check not supported",
         INSTMGR_ACT_PREPARE,
         [&](instmgr_fsm_operation *op) {
             instmgr_sdr_check_sdr_admin_comp_reply_cb(k_handle, &unsupported, 0, 0, op);
         },
         {"Checking compatibility with sysadmin\n", "Start preparing software for local installation\n"},
         {EV_INST_PREP_LOCAL_START},
         "Start preparing software for local installation\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        posted.clear();
        faults.clear();
        op_lines.clear();
        instmgr_fsm_operation *op = op_with({c.current});
        // The state is set up in the same reactor call as the reply, so nothing else can run in
        // between. The abort record is emptied because the rows below check which function number
        // the callback left in it, and an older one would spoil that.
        on_reactor([&] {
            gl.op_in_progress = 1;
            op->fsm_op.current_action = c.current;
            gl.abort_rec = {};
            c.send(op);
        });
        std::vector<std::string> lines;
        for (const auto &l : op_lines)
            lines.push_back(l.text);
        // Whole lists are compared, so an extra line in the operation log fails the row as much as
        // a lost one.
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(posted, c.events);
        EXPECT_TRUE(logged(c.logged_text));
        // A search backwards from position 0 can only match at the start, so this takes in both
        // clean-up rows. Whether or not the clean-up worked, the operation is marked as aborted
        // and the alarm is cleared, with declare 0, for this node alone.
        if (std::string(c.name).rfind("clean-up", 0) == 0) {
            EXPECT_EQ(op->abort, 1u);
            EXPECT_EQ(faults, (std::vector<std::pair<uint32_t, uint32_t>>{{gl.my_nodeid, 0}}));
        }
        if (std::string(c.name) == "SMU prepare mode 0") {
            EXPECT_EQ(gl.abort_rec.func, 1u);
        }
        if (std::string(c.name) == "SMU prepare done") {
            EXPECT_EQ(gl.abort_rec.func, 9u);
            EXPECT_STREQ(gl.req_status_text[0], "Prepare of sysadmin SMU(s) completed\n");
            // The status text is heap memory held in a global slot, so freeing the operation does
            // not release it. The slot is set to null so that no later user finds the freed text.
            free(gl.req_status_text[0]);
            gl.req_status_text[0] = nullptr;
        }
        on_reactor([] {
            gl.op_in_progress = 0;
            instmgr_fsm_free_op_ctx();
        });
    }
}

TEST_F(RepliesTest, HandOverRepliesCheckTheRunningAction)
{
    wirec_tolv_sdr_install_commit_reply commit{};
    wirec_tolv_sdr_get_staging_location_reply staging{};
    wirec_tolv_sdr_install_prepare_lv_reply lv{};
    // The rows ask two things of a callback: whether the handler ran, and whether the operation
    // still waits on its event. A commit reply during an activate is the one case that leaves the
    // operation queued, because that event belongs to another step; a null reply takes it off even
    // though no handler runs.
    struct Case {
        const char *name;
        uint32_t action;
        bool freed;
        std::function<void(instmgr_fsm_operation *)> send;
        const char *handler;
        int calls;
        const char *logged_text;
        bool still_queued;
    } cases[] = {
        {"commit", INSTMGR_ACT_COMMIT, false,
         [&](instmgr_fsm_operation *op) { instmgr_tolv_instmgr_commit_reply_cb(k_handle, &commit, 0, 0, op); },
         "instmgr_fsm_tolv_commit received unexpected  CAPI flags:0", 1, "received valid context with label=1", false},
        {"commit during activate", INSTMGR_ACT_ACTIVATE, false,
         [&](instmgr_fsm_operation *op) { instmgr_tolv_instmgr_commit_reply_cb(k_handle, &commit, 0, 0, op); },
         "instmgr_fsm_tolv_commit received unexpected  CAPI flags:0", 0,
         "instmgr_tolv_instmgr_commit_reply_cb(): Unexpected action for FSM 3\n", true},
        {"staging of an add", INSTMGR_ACT_ADD, false,
         [&](instmgr_fsm_operation *op) {
             instmgr_tolv_instmgr_get_staging_location_reply_cb(k_handle, &staging, 0, 0, op);
         },
         "get staging location received unexpected  CAPI flags:0\n", 1, "label=1", false},
        {"prepare after the record was freed", INSTMGR_ACT_PREPARE, true,
         [&](instmgr_fsm_operation *op) { instmgr_tolv_instmgr_install_prepare_lv_reply_cb(k_handle, &lv, 0, 0, op); },
         "instmgr_fsm_prep_tolv_prep_lv received unexpected  CAPI flags:0", 0,
         "instmgr_tolv_instmgr_install_prepare_lv_reply_cb received invalid context ptr\n", false},
        {"prepare without reply", INSTMGR_ACT_PREPARE, false,
         [&](instmgr_fsm_operation *op) {
             instmgr_tolv_instmgr_install_prepare_lv_reply_cb(k_handle, nullptr, 0, 0, op);
         },
         "instmgr_fsm_prep_tolv_prep_lv received unexpected  CAPI flags:0", 0,
         "Unexpected NULL pointer found in function", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto count = [&] {
            std::string text = log();
            int n = 0;
            for (size_t at = text.find(c.handler); at != std::string::npos; at = text.find(c.handler, at + 1))
                ++n;
            return n;
        };
        int before = count();
        instmgr_fsm_operation *op = op_with({c.action});
        // The step list filled by op_with does not say which step is running, so the current
        // action is set separately.
        on_reactor([&] { op->fsm_op.current_action = c.action; });
        if (c.freed)
            on_reactor([] { instmgr_fsm_free_op_ctx(); });
        on_reactor([&] { c.send(op); });
        EXPECT_EQ(count() - before, c.calls);
        EXPECT_TRUE(logged(c.logged_text));
        // With the record freed, looking at its event would read released memory, so the queue
        // check is left out and the still_queued value of that row plays no part.
        if (!c.freed) {
            EXPECT_EQ(queued(op), c.still_queued);
            on_reactor([] { instmgr_fsm_free_op_ctx(); });
        }
    }
}

TEST_F(RepliesTest, PrepareCleanReplyByTheCurrentAction)
{
    wirec_tolv_sdr_install_prepare_clean_reply rep{};
    // The rows set the step list and the current action apart from each other. Step 9 under an
    // activate goes to the prepare handler when an ISSU is running and to no handler otherwise,
    // and a commit has none either.
    struct Case {
        const char *name;
        std::vector<uint32_t> steps;
        uint32_t current;
        uint32_t issu;
        const char *handler; // nullptr: none
    } cases[] = {
        {"prepare",
         {INSTMGR_ACT_PREPARE},
         INSTMGR_ACT_PREPARE,
         0,
         "instmgr_fsm_prep_tolv_prep_clean received unexpected  CAPI flags:0"},
        {"prepare clean",
         {INSTMGR_ACT_PREP_CLEAN},
         INSTMGR_ACT_PREP_CLEAN,
         0,
         "instmgr_fsm_prepc_tolv_prep_clean received unexpected  CAPI flags:0"},
        {"activate step 9 of an ISSU",
         {9},
         INSTMGR_ACT_ACTIVATE,
         1,
         "instmgr_fsm_prep_tolv_prep_clean received unexpected  CAPI flags:0"},
        {"activate step 9 without ISSU", {9}, INSTMGR_ACT_ACTIVATE, 0, nullptr},
        {"commit", {INSTMGR_ACT_COMMIT}, INSTMGR_ACT_COMMIT, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The log is only added to within a row, so cutting off its former length leaves just what
        // this reply wrote. Without that, the rows that expect no handler would find the
        // complaints of the earlier ones.
        std::string before = log();
        instmgr_fsm_operation *op = op_with(c.steps);
        on_reactor([&] {
            op->fsm_op.current_action = c.current;
            gl.issu_op = c.issu;
            instmgr_tolv_instmgr_prep_clean_reply_cb(k_handle, &rep, 0, 0, op);
        });
        std::string added = log().substr(before.size());
        // Every road takes the context off its event: a handler first thing.
        if (c.handler != nullptr)
            EXPECT_NE(added.find(c.handler), std::string::npos) << added;
        else
            EXPECT_EQ(added.find("received unexpected"), std::string::npos) << added;
        // This is checked for rows without a handler as well: an operation left on its event would
        // go on waiting for an answer that has already come.
        EXPECT_FALSE(queued(op));
        on_reactor([] {
            // The ISSU flag is global and outlives the operation, so it is put back to 0 before
            // the record goes.
            gl.issu_op = 0;
            instmgr_fsm_free_op_ctx();
        });
    }
}
