/*
 * Drives instcomm_log() and its neighbours and reads back the file that swctest::log_path() names.
 * A record gets a 27-character time stamp and a line end; once the file has passed 262144 bytes
 * its contents go to a numbered slot, compressed by gzip, and a new file is begun.
 * write_past_rotation() forces one such move, and slot_path() and gunzip() look at what came out.
 * Further tests cover concurrent writers, the trace buffer and statistics set up by
 * instcomm_util_init(), and small debugging helpers.
 */
#include "instcomm_log.h"
#include "rcode.h"
#include "ringlog.h"
#include "ship.h"
#include "swcommon_test_util.h"

#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include <zlib.h>

namespace fs = std::filesystem;

namespace
{

// "YYYY-MM-DD HH:MM:SS.uuuuuu " then the text.
bool stamped(const std::string &line, const std::string &text)
{
    // A d stands for a digit and the rest must match as it is; the 27 characters are the offset
    // used by later tests to skip the stamp.
    const std::string shape = "dddd-dd-dd dd:dd:dd.dddddd ";
    if (line.size() != shape.size() + text.size() || line.compare(shape.size(), std::string::npos, text) != 0)
        return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i])
            return false;
    }
    return true;
}

class InstallLogTest : public swdtest::RootedTest
{
};

std::string slot_path(const swdtest::TempRoot &root, int slot)
{
    return swctest::log_path(root) + "." + std::to_string(slot) + ".gz";
}

// Reads a gzip file; empty when it is not valid gzip.
std::string gunzip(const std::string &path)
{
    gzFile f = gzopen(path.c_str(), "rb");
    if (f == nullptr)
        return {};
    // zlib hands back plain text unchanged, so without this test an uncompressed slot would pass
    // as gzip.
    if (gzdirect(f)) {
        gzclose(f);
        return {};
    }
    std::string out;
    char buf[8192];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    // gzread() gives 0 at the end and -1 on an error; after an error the text read so far is
    // thrown away.
    bool ok = n == 0;
    gzclose(f);
    return ok ? out : std::string();
}

// Writes 70 lines of 4000 characters: one rotation part way.
void write_past_rotation()
{
    // Stamp, number, payload and newline make 27 + 4 + 4000 + 1 = 4032 bytes a line. 65 lines are
    // 262080 bytes, so the 66th crosses 262144, and the 4 left over are far from a second
    // rotation.
    std::string payload(4000, 'x');
    for (int i = 0; i < 70; ++i)
        instcomm_log("%03d %s\n", i, payload.c_str());
}

} // namespace

TEST_F(InstallLogTest, LogLinesCarryTheTimeStampUnderTheNodeRoot)
{
    // A log left readable by all by an older daemon is the daemon's and its
    // group's only once written.
    root.write(swctest::log_path(root).substr(root.dir().size()), "");
    ASSERT_EQ(chmod(swctest::log_path(root).c_str(), 0644), 0);
    // A record without its line end still ends its line.
    instcomm_log("first %d, ", 1);
    instcomm_log("second\n");
    std::istringstream in(swctest::read_log(root));
    std::string l1, l2, rest;
    std::getline(in, l1);
    std::getline(in, l2);
    EXPECT_TRUE(stamped(l1, "first 1, ")) << l1;
    EXPECT_TRUE(stamped(l2, "second")) << l2;
    // The first record got its missing line end and the second no extra one: there are exactly two
    // lines.
    EXPECT_FALSE(std::getline(in, rest));
    struct stat st {
    };
    ASSERT_EQ(stat(swctest::log_path(root).c_str(), &st), 0);
    // The mode was 0644 before the first record, so writing must tighten a file that already
    // exists.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(InstallLogTest, LogRotatesIntoGzipAndStartsAFreshFile)
{
    write_past_rotation();
    std::string rotated = gunzip(slot_path(root, 0));
    ASSERT_FALSE(rotated.empty()) << "slot 0 is not valid gzip";
    EXPECT_GT(rotated.size(), 262144u);
    // The line that crossed the limit is whole in the rotated file.
    EXPECT_EQ(rotated.back(), '\n');
    std::string fresh = swctest::read_log(root);
    EXPECT_LT(fresh.size(), 262144u);
    // 70 lines of 4032 bytes are 282240, so nothing is lost, repeated or added across the two
    // files.
    EXPECT_EQ(rotated.size() + fresh.size(), 70u * (27 + 4 + 4000 + 1));
    EXPECT_FALSE(fs::exists(slot_path(root, 1)));
    EXPECT_FALSE(fs::exists(swctest::log_path(root) + ".0")) << "uncompressed slot left behind";
}

TEST(InstallLog, RotationSlotsKeepTheSixteenNewest)
{
    // Slots run from 0 to 255 and wrap. With 240 to 255 present the next is 0, and as the 17th it
    // pushes out 240; with 250 to 255 and 0 to 9 the next is 10 and 250 goes, though 255 is the
    // highest number.
    struct Case {
        std::vector<int> present;
        int written;
        std::vector<int> deleted;
    } cases[] = {
        {{}, 0, {}},
        {{0}, 1, {}},
        {{240, 241, 242, 243, 244, 245, 246, 247, 248, 249, 250, 251, 252, 253, 254, 255}, 0, {240}},
        {{250, 251, 252, 253, 254, 255, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10, {250}},
    };
    for (const auto &c : cases) {
        // A new root for each case, so slots of one do not count in the next.
        swdtest::TempRoot root;
        for (int s : c.present)
            swdtest::write_file(slot_path(root, s), "old");
        write_past_rotation();
        EXPECT_FALSE(gunzip(slot_path(root, c.written)).empty()) << "slot " << c.written;
        std::set<int> expect(c.present.begin(), c.present.end());
        expect.insert(c.written);
        for (int d : c.deleted)
            expect.erase(d);
        std::set<int> have;
        for (int s = 0; s < 256; ++s)
            if (fs::exists(slot_path(root, s)))
                have.insert(s);
        EXPECT_EQ(have, expect) << "after writing slot " << c.written;
    }
}

TEST_F(InstallLogTest, WithoutGzipTheSlotHoldsThePlainText)
{
    swdtest::make_dirs(root.path("/emptybin"));
    // gzip is looked up through PATH and cannot be found here. The slot keeps its .gz name but
    // holds plain text, which gunzip() would reject, so it is read directly.
    swdtest::ScopedEnv path("PATH", root.path("/emptybin"));
    write_past_rotation();
    std::string slot = swdtest::read_file(slot_path(root, 0));
    EXPECT_GT(slot.size(), 262144u);
    EXPECT_EQ(slot.substr(27, 4), "000 ");
}

TEST_F(InstallLogTest, OtherThreadsLogWhileTheRotatedSlotIsCompressed)
{
    // A gzip that waits until the test lets it go.
    const std::string started = root.path("/gzip_started"), go = root.path("/gzip_go");
    // The script reports by creating one file, sleeps until the other appears, then becomes the
    // real gzip with the same arguments.
    swdtest::write_file(root.path("/slowbin/gzip"), "#!/bin/bash\ntouch '" + started + "'\nwhile [ ! -e '" + go +
                                                        "' ]; do sleep 0.01; done\nexec /bin/gzip \"$@\"\n");
    fs::permissions(root.path("/slowbin/gzip"), fs::perms::owner_all);
    // The system directories stay in PATH because the script calls touch and sleep.
    swdtest::ScopedEnv path("PATH", root.path("/slowbin") + ":/usr/bin:/bin");
    std::thread rotating(write_past_rotation);
    while (!fs::exists(started))
        std::this_thread::yield();
    auto other = std::async(std::launch::async, [] { instcomm_log("while compressing\n"); });
    // The outcome is stored, not asserted, because gzip must be let go before anything can end the
    // test; otherwise the join below would wait for ever.
    const bool logged = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    swdtest::write_file(go, "");
    rotating.join();
    other.wait();
    EXPECT_TRUE(logged) << "a line waited for gzip";
    EXPECT_FALSE(gunzip(slot_path(root, 0)).empty());
    EXPECT_TRUE(swctest::contains(swctest::read_log(root), "while compressing\n"));
}

TEST_F(InstallLogTest, ConcurrentLinesStayWhole)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                instcomm_log("thread %d line %d end\n", t, i);
        });
    for (auto &th : threads)
        th.join();
    std::istringstream in(swctest::read_log(root));
    std::set<std::string> seen;
    std::string l;
    while (std::getline(in, l)) {
        std::string text = l.size() > 27 ? l.substr(27) : l;
        EXPECT_TRUE(stamped(l, text) && text.rfind("thread ", 0) == 0 && text.size() > 4 &&
                    text.compare(text.size() - 4, 4, " end") == 0)
            << l;
        seen.insert(text);
    }
    // 4 threads with 200 lines make 800 different texts; a lost line lowers the count, and a torn
    // one fails the check in the loop.
    EXPECT_EQ(seen.size(), 800u);
}

TEST_F(InstallLogTest, InitOpensTraceBufferAndStatistics)
{
    ASSERT_EQ(instcomm_util_init(nullptr, nullptr), 0u);
    ASSERT_NE(cu_ringlog_hdl, nullptr);
    EXPECT_EQ(ringlog_find("instcomm_util"), cu_ringlog_hdl);
    ship_handle_t g = ship_find("INSTCOMM_UTIL", program_invocation_short_name);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(ship_item_count(g), 2u);
    EXPECT_STREQ(ship_item_name(g, 0), "SELF TEST QUERY COUNTER     ");
    EXPECT_NE(icu_rpm_op_counter_hdl, nullptr);
    EXPECT_NE(icu_rpm_op_time_hdl, nullptr);
    // Every line of the library is a trace point as well as a log line.
    size_t before = ringlog_count(cu_ringlog_hdl);
    instcomm_log_with_trace(cu_ringlog_hdl, 1, RINGLOG_LEVEL_INFO, "traced %s\n", "line");
    EXPECT_EQ(ringlog_count(cu_ringlog_hdl), before + 1);
    EXPECT_TRUE(swctest::contains(swctest::read_log(root), "traced line\n"));
}

TEST_F(InstallLogTest, DebuggingAids)
{
    // The copy of a file into the log.
    root.write("/etc/some.txt", "alpha\nbeta\n");
    instcomm_dump_file_to_trace("TITLE", root.path("/etc/some.txt").c_str());
    instcomm_dump_file_to_trace("TITLE", root.path("/etc/none.txt").c_str());
    std::string log = swctest::read_log(root);
    EXPECT_TRUE(swctest::contains(log, "TITLE:\n"));
    EXPECT_TRUE(swctest::contains(log, "  alpha\n"));
    EXPECT_TRUE(swctest::contains(log, "Error opening " + root.path("/etc/none.txt") + " for including in ringlog"));

    // The traced duplicate.
    char *copy = instcomm_track_STRDUP("fn", 42, "text");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "text");
    std::string rec = root.read("/var/log/inst_strdup_log");
    EXPECT_TRUE(swctest::contains(rec, " fn 42, text\n")) << rec;
    // rfind() from position 0 tests that the record starts with the text.
    EXPECT_EQ(rec.rfind("[STRDUP] ", 0), 0u);
    free(copy);

    // Build information: each line and "\n".
    char l1[] = "one", l2[] = "two";
    char *lines[] = {l1, l2};
    instcomm_build_info_t info{lines, 2};
    char *text = nullptr;
    EXPECT_EQ(instcomm_get_build_info(&info, &text), 0u);
    EXPECT_STREQ(text, "one\ntwo\n");
    free(text);

    // Dumping trace control files.
    EXPECT_EQ(instcomm_dump_ringlogs(nullptr), RC_INSTLIB_NULL_ARG);
    EXPECT_EQ(instcomm_dump_ringlogs(root.path("/nodir").c_str()), 0x40101278ca100815ULL);
    root.write("/rl/a/ringlog.ctrl", "");
    // An hour back, so that a touch shows even where file times are coarse. The control file lies
    // one directory below the one passed in.
    fs::last_write_time(root.path("/rl/a/ringlog.ctrl"), fs::file_time_type::clock::now() - std::chrono::hours(1));
    auto before = fs::last_write_time(root.path("/rl/a/ringlog.ctrl"));
    EXPECT_EQ(instcomm_dump_ringlogs(root.path("/rl").c_str()), 0u);
    EXPECT_GT(fs::last_write_time(root.path("/rl/a/ringlog.ctrl")), before);
}

TEST_F(InstallLogTest, ClearInstallLogsRunsTheScript)
{
    swctest::install_swtasks(root);
    for (int i = 0; i < 3; ++i)
        root.write("/var/log/install/instdb/log/install_operation_" + std::to_string(i) + ".log", "x");
    EXPECT_EQ(instcomm_clear_install_logs(root.path("/var/log/install/instdb/log/").c_str()), 0u);
    EXPECT_TRUE(swctest::contains(swctest::read_log(root), "clear install logs done successfuly\n"));
    // A null path gives 1, and a missing directory gives some non-zero code.
    EXPECT_EQ(instcomm_clear_install_logs(nullptr), 1u);
    EXPECT_NE(instcomm_clear_install_logs(root.path("/missing").c_str()), 0u);
}
