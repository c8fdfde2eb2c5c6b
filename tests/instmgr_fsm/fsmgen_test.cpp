// fsmgen refuses a broken description and names the line at fault; the
// machine's own description passes.
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Checks the generator by running the real program on edited copies of the real description. The
// test loads that description as lines, confirms it is accepted unchanged, then derives each bad
// variant by altering, appending or removing one line. Every variant goes through run(), which
// returns the exit status and captured output to compare with the expected line number and
// message.
const std::string machine = std::string(SWD_SOURCE_DIR) + "/install/inst_mgr/src/fsm/instmgr_fsm.machine";
const std::string fsmgen = std::string(SWD_BUILD_DIR) + "/bin/fsmgen";

std::vector<std::string> lines_of(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Returns a zero-based index, so callers add 1 to get a file line number. With no match it records
// a failure and returns 0, and the test carries on.
size_t line_starting(const std::vector<std::string> &lines, const std::string &prefix)
{
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind(prefix, 0) == 0)
            return i;
    ADD_FAILURE() << "no line starts with " << prefix;
    return 0;
}

// Runs fsmgen on `lines`; its status and what it wrote to stderr.
std::pair<int, std::string> run(const swdtest::TempRoot &root, const std::vector<std::string> &lines)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // fsmgen opens the file. Opening truncates, so each run replaces the previous input.
    std::ofstream(root.path("/m.machine")) << [&] {
        std::ostringstream s;
        for (const std::string &l : lines)
            s << l << "\n";
        return s.str();
    }();
    std::string cmd = fsmgen + " " + root.path("/m.machine") + " " + root.dir() + " instmgr_fsm 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    // Reading to end of file before pclose keeps fsmgen from blocking on a full pipe.
    while (size_t n = fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    int status = pclose(p);
    // A death by signal gives -1, which matches neither expected status, 0 or 1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(Fsmgen, RefusesBrokenDescriptionsNamingTheLine)
{
    swdtest::TempRoot root;
    const std::vector<std::string> good = lines_of(machine);
    ASSERT_FALSE(good.empty());
    EXPECT_EQ(run(root, good).first, 0);

    // The trailing space ends the name, so a longer name with the same beginning can't match.
    const size_t idle_row = line_starting(good, "row IDLE EV_INST_CHECK_TOLVARAN_OP ");
    const size_t success_state = line_starting(good, "state 6 SUCCESS ");
    const size_t start_state = line_starting(good, "state 4 START ");
    const struct {
        const char *what;
        std::vector<std::string> lines;
        size_t line; // 1-based line named in the refusal
        std::string message;
    } cases[] = {
        {"unknown state",
         [&] {
             auto l = good;
             l[idle_row] = "row IDEL EV_INST_CHECK_TOLVARAN_OP 1 t_check_tolvaran_op CHECK_TOLVARAN_OP";
             return l;
         }(),
         idle_row + 1, "unknown state IDEL"},
        {"unknown event",
         [&] {
             auto l = good;
             l[idle_row] = "row IDLE EV_INST_CHECK_TOLVARAN 1 t_check_tolvaran_op CHECK_TOLVARAN_OP";
             return l;
         }(),
         idle_row + 1, "unknown event EV_INST_CHECK_TOLVARAN"},
        {"second unguarded row for a pair",
         [&] {
             auto l = good;
             // The appended line's index is good.size(), hence good.size() + 1 in the refusal.
             l.push_back("row IDLE EV_INST_CHECK_TOLVARAN_OP 8 t_restart_abort ABORT");
             return l;
         }(),
         good.size() + 1, "second row for IDLE and EV_INST_CHECK_TOLVARAN_OP"},
        {"one transition number with two names",
         [&] {
             auto l = good;
             l.push_back("row START EV_INST_NOOP 9 t_add_begin ADD_PRECHECK");
             return l;
         }(),
         good.size() + 1, "transition 9 named t_add_begin, already named t_add_start"},
        {"missing completion transition",
         [&] {
             auto l = good;
             // The refusal names the state's line, so success_state + 1 holds only while the
             // removed line stands after it.
             l.erase(l.begin() + static_cast<long>(line_starting(good, "complete SUCCESS ")));
             return l;
         }(),
         success_state + 1, "state SUCCESS has no rows and no completion transition"},
        {"time limit without a time-out row",
         [&] {
             auto l = good;
             l[start_state] += " limit 60";
             return l;
         }(),
         start_state + 1, "state START has a limit but no EV_INST_TIMEOUT row"},
        {"time limit twice",
         [&] {
             auto l = good;
             l[start_state] += " checkpoint limit 60 limit 70";
             return l;
         }(),
         start_state + 1, "limit given twice"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto [status, err] = run(root, c.lines);
        EXPECT_EQ(status, 1);
        EXPECT_NE(err.find("m.machine:" + std::to_string(c.line) + ": " + c.message), std::string::npos) << err;
    }
}

} // namespace
