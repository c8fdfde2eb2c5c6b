// Operation ids, the operation log's line format, the console copy of its
// lines, the repair of a cut-off log and the progress percentage.
#include "core_harness.h"

#include "core/instmgr_console.h"
#include "core/instmgr_daemon.h"
#include "core/instmgr_log.h"
#include "core/ports.h"
#include "instmgr_chkpt_wire.h"
#include "instmsg_wire.h"
#include "pkgdist_fake.hpp"
#include "swd/env.hpp"
#include "swd/format.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

namespace
{

using oplogtest::CoreTest;

// True when `s` at `at` is a stamp "Mmm dd hh:mm:ss".
bool is_stamp(const std::string &s, size_t at)
{
    static const char pattern[] = "Aaa 00 00:00:00";
    if (s.size() < at + 15)
        return false;
    for (size_t i = 0; i < 15; ++i) {
        char c = s[at + i], p = pattern[i];
        bool ok = p == 'A'   ? std::isupper(static_cast<unsigned char>(c))
                  : p == 'a' ? std::islower(static_cast<unsigned char>(c))
                  : p == '0' ? std::isdigit(static_cast<unsigned char>(c))
                             : c == p;
        if (!ok)
            return false;
    }
    return true;
}

// The text with every stamp after a line's level character written "<T>".
std::string unstamp(const std::string &text)
{
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos + 1);
        if (is_stamp(line, 1))
            line = line.substr(0, 1) + "<T>" + line.substr(16);
        out += line;
        if (nl == std::string::npos)
            break;
        pos = nl + 1;
    }
    return out;
}

class OpLog : public CoreTest
{
  protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        swd::set_env("TZ", "UTC"); // the core's threads read the environment
        tzset();
    }
    // The operation-id file's content.
    std::string id_file() const { return swdtest::read_file(root.path(INSTMGR_OP_ID_FILE)); }
    uint64_t update_id(uint32_t &id)
    {
        uint64_t rc = 0;
        on_reactor([&] { rc = instmgr_update_operation_id(&id); });
        return rc;
    }
};

TEST_F(OpLog, IdsStartAtOneAndAreHandedOutOnlyWhenThePushIsAccepted)
{
    uint32_t id = 99;
    ASSERT_EQ(instmgr_get_current_operation_id(&id), 0u);
    EXPECT_EQ(id, 0u);
    ASSERT_EQ(update_id(id), 0u);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(id_file(), "1");
    auto sends = pkgdist_fake::sends();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].names, std::vector<std::string>{"operation_id.txt"});
    EXPECT_EQ(sends[0].loc, 2u);
    EXPECT_EQ(sends[0].prio, 2u);

    // A refused push: no id, though the file moved on; the next allocation
    // skips that value.
    pkgdist_fake::refuse_next(0x40101278ca100be8ULL);
    EXPECT_NE(update_id(id), 0u);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(id_file(), "2");
    ASSERT_EQ(update_id(id), 0u);
    EXPECT_EQ(id, 3u);
}

// An id file that a power loss left empty or cut to what is no id is damaged,
// not an error that refuses every operation: the current operation is the
// highest one the logs and the checkpoint name, and the next id goes past it.
// So does the next id when the id file is whole but behind them (a route
// processor made primary before it caught up holds the checkpoint and the log
// the primary pushed since, and an older id file): no id is given twice. Going
// active rewrites such a file, and pushes it, before anything reads it.
TEST_F(OpLog, DamagedOrOlderIdFileGoesOnFromTheLogsAndTheCheckpoint)
{
    const std::string chkpt = "/var/log/install/instdb/operation_checkpoint";
    const std::string log5 = "/var/log/install/instdb/log/install_operation_5.log";
    const auto checkpoint_of = [&](uint32_t op) {
        wirec_instmgr_chkpt k{};
        k.operation_id = op;
        for (uint32_t field : {1u, 2u, 3u, 13u, 15u})
            WIREC_SET(&k, field);
        std::string bytes(wirec_instmgr_chkpt_encode_ext(&k, nullptr, 0, nullptr, nullptr, 0), '\0');
        wirec_instmgr_chkpt_encode_ext(&k, bytes.data(), bytes.size(), nullptr, nullptr, 0);
        root.write(chkpt, bytes);
    };
    const struct {
        const char *name, *id_file;
        uint32_t chkpt; // 0: none; a checkpoint that does not decode counts as none
        bool damaged_chkpt;
        uint32_t current, next;
    } cases[] = {
        {"empty, the logs", "", 0, false, 5, 6},
        {"garbage, the logs", "x\n", 0, false, 5, 6},
        {"negative", "-4", 0, false, 5, 6},
        {"empty, a later checkpoint", "", 9, false, 9, 10},
        {"empty, a damaged checkpoint", "", 0, true, 5, 6},
        {"whole, behind the checkpoint", "3", 9, false, 3, 10},
        {"whole, ahead of both", "12", 9, false, 12, 13},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(root.path(chkpt).c_str());
        root.write(log5, "");
        if (c.chkpt != 0)
            checkpoint_of(c.chkpt);
        if (c.damaged_chkpt)
            root.write(chkpt, "\x0a\xff");
        root.write(INSTMGR_OP_ID_FILE, c.id_file);
        uint32_t id = 0;
        ASSERT_EQ(instmgr_get_current_operation_id(&id), 0u);
        EXPECT_EQ(id, c.current);
        pkgdist_fake::reset();
        uint64_t rc = 1;
        on_reactor([&] { rc = swd::repair_operation_id_file(); });
        ASSERT_EQ(rc, 0u);
        const bool rewritten = c.current != c.next - 1 || std::string(c.id_file) != std::to_string(c.current);
        EXPECT_EQ(id_file(), rewritten ? std::to_string(c.next - 1) : c.id_file);
        EXPECT_EQ(pkgdist_fake::sends().size(), rewritten ? 1u : 0u);
        root.write(INSTMGR_OP_ID_FILE, c.id_file);
        ASSERT_EQ(update_id(id), 0u);
        EXPECT_EQ(id, c.next);
        EXPECT_EQ(id_file(), std::to_string(c.next));
    }
    EXPECT_GT(log_count("The operation id file"), 0u);
}

// The id file counts only as a regular file of root or of the daemon's user,
// read without following a link or waiting on a FIFO: what another user put
// at its place chooses no id and holds nothing, it is no id file, and the
// next id replaces it.
TEST_F(OpLog, IdFileOfAnotherKindOrUserIsNoIdFile)
{
    const std::string path = root.path(INSTMGR_OP_ID_FILE);
    root.write("/elsewhere/id", "41");
    const struct {
        const char *what;
        std::function<void()> plant;
        bool fifo;
    } cases[] = {
        {"a link to a file holding 41",
         [&] { ASSERT_EQ(symlink(root.path("/elsewhere/id").c_str(), path.c_str()), 0); }, false},
        {"a FIFO another user writes 41 into", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); }, true},
        {"a file of user 65534 holding 41",
         [&] {
             root.write(INSTMGR_OP_ID_FILE, "41");
             ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
         },
         false},
    };
    size_t refused = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what).find("65534") != std::string::npos && geteuid() != 0)
            continue; // only root gives a file away
        unlink(path.c_str());
        c.plant();
        // The other user's writer waits for a reader: the old read took its
        // number, or waited for it.
        std::thread writer;
        if (c.fifo)
            writer = std::thread([&] {
                int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
                if (fd >= 0 && write(fd, "41", 2) == 2)
                    close(fd);
            });
        uint32_t id = 99;
        EXPECT_EQ(instmgr_get_current_operation_id(&id), 0u);
        EXPECT_EQ(id, 0u);
        ++refused;
        if (writer.joinable()) {
            int release = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            writer.join();
            close(release);
        }
    }
    EXPECT_EQ(log_count("or too large"), refused);
    uint32_t id = 0;
    ASSERT_EQ(update_id(id), 0u);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(id_file(), "1");
    EXPECT_EQ(swdtest::read_file(root.path("/elsewhere/id")), "41");
    // Without a trusted id file, ids still go past the logs of earlier
    // operations: none appends to an older one's log.
    unlink(path.c_str());
    root.write("/var/log/install/instdb/log/install_operation_41.log", "");
    root.write("/var/log/install/instdb/log/install_operation_9.log", "");
    root.write("/var/log/install/instdb/log/install_operation_77.log.old", "");
    ASSERT_EQ(update_id(id), 0u);
    EXPECT_EQ(id, 42u);
    EXPECT_EQ(id_file(), "42");
}

// The operation's log is opened below the install database's directory and
// follows no link: a link planted at the log's place, or at the log
// directory's, takes no line outside, whether the line is written, appended
// or added by the repair of a cut-off log.
TEST_F(OpLog, LinkAtTheLogsPlaceTakesNoLineOutside)
{
    const std::string started = "IJan 01 00:00:00 Install operation 7 started\n";
    const std::string log_dir = root.path("/var/log/install/instdb/log");
    const std::string victim = root.path("/elsewhere/install_operation_7.log");
    root.write("/elsewhere/install_operation_7.log", started);
    root.write(INSTMGR_OP_ID_FILE, "7");
    const struct {
        const char *what;
        std::string link, target;
    } cases[] = {
        {"the log is a link", log_dir + "/install_operation_7.log", victim},
        {"the log directory is a link", log_dir, root.path("/elsewhere")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(log_dir);
        swdtest::make_dirs(root.path("/var/log/install/instdb"));
        if (c.link != log_dir)
            swdtest::make_dirs(log_dir);
        ASSERT_EQ(symlink(c.target.c_str(), c.link.c_str()), 0);
        run_operation(7);
        instmgr_log_internal('I', 0, "written\n");
        instmgr_log_append_internal(0, "appended\n");
        instmgr_log_append_line('I', 7, "added\n");
        on_reactor([] { instmgr_rectify_incomplete_op_logs(); });
        EXPECT_EQ(swdtest::read_file(victim), started);
        // The operator's console line goes out all the same.
        const uint32_t kept = instmgr_offline_buf.count;
        instmgr_log_internal('I', 1, "shown\n");
        ASSERT_EQ(instmgr_offline_buf.count, kept + 1);
        EXPECT_EQ(unstamp(std::string("I") + instmgr_offline_buf.lines[kept]), "I<T> shown\n");
    }
    EXPECT_GE(log_count("failed to open "), 8u);
}

TEST_F(OpLog, LinesCarryLevelAndStampAndContinueWithTheLevel)
{
    run_operation(7);
    instmgr_log_internal('I', 0, "%s\n%s\n", "a", "b");
    instmgr_log_internal('C', 0, "console only\n");
    instmgr_log_internal('D', 0, "d%d\n", 1);
    std::string log = op_log(7);
    EXPECT_EQ(unstamp(log), "I<T> a\nIb\nD<T> d1\n");
    // The path has the doubled slash of its directory and name.
    EXPECT_EQ(swd::instmgr_op_log_path(7), root.path("/var/log/install/instdb/log//install_operation_7.log"));

    // Lines of another operation's log and unchanged appends.
    instmgr_log_append_line('I', 5, "x\n");
    instmgr_log_append_internal(0, "raw %d", 2);
    EXPECT_EQ(unstamp(op_log(5)), "I<T> x\n");
    EXPECT_EQ(op_log(7).substr(log.size()), "raw 2");
    // A text past the append's bound is cut but keeps its line end: the
    // next append starts a line of its own.
    const size_t before = op_log(7).size();
    instmgr_log_append_internal(0, "%s\n", std::string(20000, 'x').c_str());
    instmgr_log_append_internal(0, "next\n");
    EXPECT_EQ(op_log(7).substr(before), std::string(16382, 'x') + "\nnext\n");
    // Logs may quote a source: other users read none.
    for (uint32_t id : {5u, 7u}) {
        struct stat st {
        };
        ASSERT_EQ(stat(swd::instmgr_op_log_path(id).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0007, 0u) << id;
    }
}

// A text given without its line end, then another record: two lines in the
// log and on the console, the level character of the second at the start of
// its own line. A question's line stays open for the answer appended to it.
TEST_F(OpLog, EveryRecordStartsALineOfItsOwn)
{
    run_operation(7);
    instmgr_log_internal('I', 1, "specify the install operation explicitly to procced");
    instmgr_log_internal('I', 1, "next\n");
    instmgr_log_internal('I', 1, "Continue?\n [yes/no]:[yes] ");
    instmgr_log_append_internal(0, "yes\n");
    instmgr_log_internal('D', 1, "Package x not found in the repository of the administration plane");
    instmgr_log_append_line('I', 7, "after\n");
    EXPECT_EQ(unstamp(op_log(7)), "I<T> specify the install operation explicitly to procced\nI<T> next\n"
                                  "I<T> Continue?\nI [yes/no]:[yes] yes\n"
                                  "D<T> Package x not found in the repository of the administration plane\n"
                                  "I<T> after\n");
    std::string console;
    for (uint32_t i = 0; i < instmgr_offline_buf.count; ++i)
        console += instmgr_offline_buf.lines[i];
    EXPECT_EQ(std::regex_replace(console, std::regex("[A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"), "<T>"),
              "<T> specify the install operation explicitly to procced\n<T> next\n<T> Continue?\n [yes/no]:[yes] "
              "\n<T> Package x not found in the repository of the administration plane");

    // The operation ends with that line open; the next one's console starts
    // afresh, its first line without the end of the last one's.
    gl.op_in_progress = 0;
    gl.fctx = nullptr;
    ASSERT_EQ(instmgr_fsm_op_init(), 0u);
    gl.operation_id = 8;
    instmgr_log_internal('I', 1, "first\n");
    ASSERT_EQ(instmgr_offline_buf.count, 1u);
    EXPECT_EQ(unstamp(std::string("I") + instmgr_offline_buf.lines[0]), "I<T> first\n");
}

TEST_F(OpLog, RefusedOrMissingOperationWritesNeitherFileNorConsole)
{
    run_operation(7);
    op.prestart_failed = 1;
    instmgr_log_internal('I', 1, "refused\n");
    gl.fctx = nullptr;
    instmgr_log_internal('I', 1, "no record\n");
    // Nor is a log made for them.
    EXPECT_FALSE(std::filesystem::exists(swd::instmgr_op_log_path(7)));
    EXPECT_EQ(instmgr_offline_buf.count, 0u);

    // With the record, a console line without a client is kept, without
    // its level character.
    gl.fctx = &op;
    op.prestart_failed = 0;
    instmgr_log_internal('I', 1, "shown\n");
    ASSERT_EQ(instmgr_offline_buf.count, 1u);
    EXPECT_EQ(unstamp(std::string("I") + instmgr_offline_buf.lines[0]), "I<T> shown\n");
}

TEST_F(OpLog, OfflineBufferKeepsTheFirst200Lines)
{
    run_operation(7);
    for (int i = 0; i < 201; ++i)
        instmgr_log_to_console(swd::format("line %d\n", i).c_str());
    ASSERT_EQ(instmgr_offline_buf.count, 200u);
    EXPECT_STREQ(instmgr_offline_buf.lines[0], "line 0\n");
    EXPECT_STREQ(instmgr_offline_buf.lines[199], "line 199\n");
    EXPECT_EQ(log_count("Failed to enqueue log to instcmd offline buffer, Max messages enqueued\n"), 1u);
    instmgr_log_clear_offline_buffer();
    EXPECT_EQ(instmgr_offline_buf.count, 0u);
}

// A cut-off log is closed as an abort; a log whose operation wrote its final
// line but not its "Ending operation" line (the end cut before the release of
// its client) is ended and its final line kept for the client; an ended or
// ISSU log is left alone. Either change is pushed.
TEST_F(OpLog, CutOffLogIsClosedAndPushedOthersAreLeftAlone)
{
    root.write(INSTMGR_OP_ID_FILE, "7");
    const std::string path = "/var/log/install/instdb/log//install_operation_7.log";
    const std::string started = "IJan 01 00:00:00 Install operation 7 started\n";
    const std::string cut_off = "I<T> Install operation 7 aborted due to node reload/failover\n"
                                "I<T> The system may be in an inconsistent state. Please run 'install verify "
                                "packages' to check for anomalies\n"
                                "I<T> Ending operation 7\n";
    struct Case {
        std::string log;
        uint32_t result;
        std::string appended;          // unstamped
        std::vector<std::string> kept; // the client's first lines, unstamped
    } cases[] = {
        // No log at all: the id was taken by a route processor that went
        // before its log reached this one.
        {"", INSTMGR_LOG_CLOSED, cut_off, {"<T> Install operation 7 aborted due to node reload/failover\n"}},
        {started, INSTMGR_LOG_CLOSED, cut_off, {"<T> Install operation 7 aborted due to node reload/failover\n"}},
        {started + "IJan 01 00:00:01 Install operation 7 finished successfully\n",
         INSTMGR_LOG_END_KEPT,
         "I<T> Ending operation 7\n",
         {"<T> Install operation 7 finished successfully\n", "<T> Ending operation 7\n"}},
        // The reboot its end announced, and a node's error after the
        // success line, are the client's to hear as well.
        {started + "IJan 01 00:00:01 The system will be rebooted to complete install operation 7\n"
                   "IJan 01 00:00:01 Install operation 7 finished successfully\n"
                   "IJan 01 00:00:01 Node 0/1/VM1 encountered error(s)\n",
         INSTMGR_LOG_END_KEPT,
         "I<T> Ending operation 7\n",
         {"<T> The system will be rebooted to complete install operation 7\n",
          "<T> Install operation 7 finished successfully\n", "<T> Node 0/1/VM1 encountered error(s)\n",
          "<T> Ending operation 7\n"}},
        {started + "IJan 01 00:00:01 Install operation 7 aborted\n",
         INSTMGR_LOG_END_KEPT,
         "I<T> Ending operation 7\n",
         {"<T> Install operation 7 aborted\n", "<T> Ending operation 7\n"}},
        {started + "IJan 01 00:00:01 Install operation 7 finished successfully\nIJan 01 00:00:01 Ending operation 7\n",
         INSTMGR_LOG_LEFT,
         "",
         {}},
        {"IJan 01 00:00:00 Ending operation 7\n", INSTMGR_LOG_LEFT, "", {}},
        {"IJan 01 00:00:00 Install operation 7 started by root:\n  install activate issu x\n",
         INSTMGR_LOG_LEFT,
         "",
         {}},
        // A verify changes nothing: cut off, it leaves no doubt about the
        // system's state (its banner's command line led by the level).
        {"IJan 01 00:00:00 Install operation 7 started by root:\nI  install verify packages\n",
         INSTMGR_LOG_CLOSED,
         "I<T> Install operation 7 aborted due to node reload/failover\nI<T> Ending operation 7\n",
         {"<T> Install operation 7 aborted due to node reload/failover\n", "<T> Ending operation 7\n"}},
        // An operation whose words mention a verify is not one.
        {"IJan 01 00:00:00 Install operation 7 started by root:\nI  install verifying x\n"
         "IJan 01 00:00:01 Please run 'install verify packages'\n",
         INSTMGR_LOG_CLOSED,
         cut_off,
         {"<T> Install operation 7 aborted due to node reload/failover\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.log);
        pkgdist_fake::reset();
        instmgr_log_clear_offline_buffer();
        if (c.log.empty())
            ::unlink(root.path(path).c_str());
        else
            root.write(path, c.log);
        uint32_t result = 0;
        on_reactor([&] { result = instmgr_rectify_incomplete_op_logs(); });
        EXPECT_EQ(result, c.result);
        std::string after = root.read(path);
        EXPECT_EQ(unstamp(after.substr(c.log.size())), c.appended);
        const size_t closing_lines = static_cast<size_t>(std::count(c.appended.begin(), c.appended.end(), '\n'));
        ASSERT_EQ(instmgr_offline_buf.count, c.result == INSTMGR_LOG_CLOSED ? closing_lines : c.kept.size());
        for (size_t i = 0; i < c.kept.size(); ++i)
            EXPECT_EQ(unstamp(std::string("I") + instmgr_offline_buf.lines[i]), "I" + c.kept[i]);
        auto sends = pkgdist_fake::sends();
        if (c.result == INSTMGR_LOG_LEFT) {
            EXPECT_TRUE(sends.empty());
            continue;
        }
        ASSERT_EQ(sends.size(), 1u);
        EXPECT_EQ(sends[0].names, std::vector<std::string>{"log/install_operation_7.log"});
        EXPECT_EQ(sends[0].loc, 2u);
    }
}

// Another route processor's log of an operation, with its end, handed to the
// lead: it replaces a log here that a daemon taking over closed as cut off,
// or one that never ended, of the same operation, and is pushed on; a log
// here with an end of its own, a copy without a real end, another operation's
// log, the running operation's, or a sender that is no route processor
// changes nothing.
TEST_F(OpLog, AnEndedLogFromTheOtherRouteProcessorReplacesOnlyAClosedOrUnendedOne)
{
    constexpr uint32_t k_me = 0x7f000101, k_rp = 0x7f000102, k_card = 0x7f000302;
    const std::string path = "/var/log/install/instdb/log//install_operation_7.log";
    const std::string started = "IDec 16 04:00:00 Install operation 7 started by root:\nI  install activate\n";
    const std::string cut = started + "IDec 16 04:00:30 Activating Zorv packages\n";
    const std::string closed = cut + "IDec 16 04:02:00 Install operation 7 aborted due to node reload/failover\n"
                                     "IDec 16 04:02:00 Ending operation 7\n";
    const std::string ended = cut + "IDec 16 04:01:00 Restart/failover detected, initiating install operation again.\n"
                                    "IDec 16 04:01:30 Install operation 7 finished successfully\n"
                                    "IDec 16 04:01:30 Ending operation 7\n";
    struct Case {
        const char *name;
        std::string here, sent;
        uint32_t sender = k_rp;
        bool running = false;
        bool taken;
    } cases[] = {
        {"closed as cut off here", closed, ended, k_rp, false, true},
        {"closed as finished here",
         cut + "DDec 16 04:02:00 Install operation 7 was closed as finished by a route processor that took over\n"
               "IDec 16 04:02:00 Install operation 7 finished successfully\n"
               "IDec 16 04:02:00 Ending operation 7\n",
         ended, k_rp, false, true},
        {"not ended here", cut, ended, k_rp, false, true},
        {"its own end here",
         cut + "IDec 16 04:02:00 Install operation 7 aborted\nIDec 16 04:02:00 Ending operation 7\n", ended, k_rp,
         false, false},
        {"the copy sent closed as cut off too", cut, closed, k_rp, false, false},
        {"the copy sent without its end", closed, ended.substr(0, ended.rfind("IDec")), k_rp, false, false},
        {"another operation's log here", "IDec 16 03:00:00 Install operation 7 started by admin:\n", ended, k_rp, false,
         false},
        {"no log here", "", ended, k_rp, false, false},
        {"sent by a line card", closed, ended, k_card, false, false},
        {"sent by this route processor", closed, ended, k_me, false, false},
        {"the operation runs here", cut, ended, k_rp, true, false},
    };
    const auto door_nodes = instmgr_ports.agent_nodes;
    instmgr_ports.agent_nodes = [](uint32_t card_class, uint32_t **ips) -> uint64_t {
        // The route processors' card class: both route processors.
        if (card_class != 1)
            return 0;
        *ips = static_cast<uint32_t *>(std::calloc(2, sizeof(uint32_t)));
        (*ips)[0] = k_me;
        (*ips)[1] = k_rp;
        return 2;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pkgdist_fake::reset();
        if (c.here.empty())
            ::unlink(root.path(path).c_str());
        else
            root.write(path, c.here);
        std::string sent = c.sent;
        wirec_instmsg_agt_msg msg{};
        msg.node_id = 1;
        msg.msg_id = INSTMSG_MSG_ENDED_OP_LOG;
        msg.op_id = 7;
        msg.op_log = sent.data();
        for (int f : {1, 2, 3, 18})
            WIREC_SET(&msg, f);
        on_reactor([&] {
            gl.my_ip = k_me;
            gl.op_in_progress = c.running ? 1 : 0;
            gl.operation_id = c.running ? 7 : 0;
            instmgr_ended_op_log_uc_handler(&msg, c.sender, nullptr);
            gl.op_in_progress = 0;
            gl.operation_id = 0;
        });
        if (c.here.empty()) {
            EXPECT_FALSE(std::filesystem::exists(root.path(path)));
        } else {
            EXPECT_EQ(root.read(path), c.taken ? c.sent : c.here);
        }
        auto sends = pkgdist_fake::sends();
        EXPECT_EQ(sends.size(), c.taken ? 1u : 0u);
        if (c.taken && sends.size() == 1) {
            EXPECT_EQ(sends[0].names, std::vector<std::string>{"log/install_operation_7.log"});
        }
    }
    instmgr_ports.agent_nodes = door_nodes;
    EXPECT_EQ(log_count("The log of install operation 7 is taken from 127.0.1.2, which holds its end\n"), 3u);
    EXPECT_EQ(log_count("The log of install operation 7 from 127.0.1.2 is not taken: its log here holds its own end\n"),
              1u);
}

TEST_F(OpLog, ProgressIsRecordedEvenWhenItsTypeIsRefused)
{
    run_operation(7);
    instmgr_send_progress_update_to_edm(4, 42, "stage");
    EXPECT_EQ(gl.progress_pct, 42u);
    EXPECT_EQ(log_count("Error: invalid operation type 4 passed to instmgr_send_progress_update_to_edm()\n"), 1u);
    instmgr_send_progress_update_to_edm(3, 50, "half");
    EXPECT_EQ(gl.progress_pct, 50u);
    EXPECT_EQ(log_count("The install operation 7 is 50% complete\nhalf\n"), 1u);

    instmgr_fsm_node_rec nodes[2]{};
    nodes[0].percent = 30;
    nodes[1].percent = 60;
    op.node_tbl = nodes;
    op.node_cnt = 2;
    instmgr_set_progress_stage(0, 2);
    EXPECT_EQ(nodes[0].percent + nodes[1].percent, 0u);
    EXPECT_EQ(gl.progress_stage, 2u);
}

} // namespace
