// The one follower of the simulation control file: which file counts, which
// lines, a file cut short, and the watch on its directory.
#include "swd/control_file.hpp"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

std::vector<std::string> verbs(const std::vector<swd::ControlLine> &lines)
{
    std::vector<std::string> out;
    for (const swd::ControlLine &l : lines) {
        std::string w = l.verb + "|" + l.node;
        for (const std::string &a : l.args)
            w += "|" + a;
        out.push_back(w);
    }
    return out;
}

TEST(ControlFile, LinesAndWhatCountsAsTheFile)
{
    swdtest::TempRoot root;
    const std::string path = root.path("/sim_control");
    swd::ControlFileReader reader(path);
    EXPECT_TRUE(reader.read_new().empty()) << "no file yet";
    ASSERT_EQ(swd::append_control_line(path, "boot 0/RP0/VM0"), 0);
    swdtest::append_file(path, "  \nfail 0/0/VM1 sysmgr_restart_self  7\nprimary");
    EXPECT_EQ(verbs(reader.read_new()),
              (std::vector<std::string>{"boot|0/RP0/VM0", "fail|0/0/VM1|sysmgr_restart_self|7"}));
    // The last line waits for its newline; a line over the bound is dropped
    // whole and the next one is read.
    swdtest::append_file(path, " 0/RP1/VM0\n" + std::string(swd::kControlFileMaxLine + 10, 'x') + "\nreboot 0/0/VM1\n");
    EXPECT_EQ(verbs(reader.read_new()), (std::vector<std::string>{"primary|0/RP1/VM0", "reboot|0/0/VM1"}));
    // Cut short: read again from the start.
    swdtest::write_file(path, "boot 0/1/VM1\n");
    bool restarted = false;
    EXPECT_EQ(verbs(reader.read_new(&restarted)), std::vector<std::string>{"boot|0/1/VM1"});
    EXPECT_TRUE(restarted);

    // A link, or a file of another user, is as if empty.
    swd::ControlFileReader linked(root.path("/link"));
    ASSERT_EQ(::symlink(path.c_str(), root.path("/link").c_str()), 0);
    EXPECT_TRUE(linked.read_new().empty());
    if (::geteuid() == 0) {
        swd::ControlFileReader foreign(root.path("/foreign"));
        swdtest::write_file(root.path("/foreign"), "reboot 0/0/VM1\n");
        ASSERT_EQ(::chown(root.path("/foreign").c_str(), 65534, 65534), 0);
        EXPECT_TRUE(foreign.read_new().empty());
    }
}

TEST(ControlFile, TheWatchSeesTheFileMadeOrChangedAndNothingElse)
{
    swdtest::TempRoot root;
    const std::string path = root.path("/sim_control");
    swd::ControlFileReader reader(path);
    swd::UniqueFd fd = reader.watch();
    ASSERT_TRUE(fd);
    EXPECT_FALSE(reader.take_events(fd.get()));
    swdtest::write_file(root.path("/other"), "reboot 0/0/VM1\n");
    EXPECT_FALSE(reader.take_events(fd.get()));
    ASSERT_EQ(swd::append_control_line(path, "reboot 0/0/VM1"), 0);
    EXPECT_TRUE(reader.take_events(fd.get()));
    EXPECT_EQ(verbs(reader.read_new()), std::vector<std::string>{"reboot|0/0/VM1"});
    // Replaced by a rename: the new file counts.
    swdtest::write_file(root.path("/next"), "reboot 0/0/VM1\nboot 0/RP0/VM0\n");
    ASSERT_EQ(::rename(root.path("/next").c_str(), path.c_str()), 0);
    EXPECT_TRUE(reader.take_events(fd.get()));
    EXPECT_EQ(verbs(reader.read_new()), std::vector<std::string>{"boot|0/RP0/VM0"});
}

} // namespace
