// Sizes measured on another node over ssh. The fake ssh does what ssh does
// with its words: it joins them with spaces and hands them to a shell on the
// "remote" node (here, the test's root directory).
#include "install_test_util.h"
#include "instcomm_disk.h"
#include "swcommon_test_util.h"
#include "swd/router_conf.hpp"

#include <filesystem>

namespace
{

constexpr uint32_t NODE = 0x7f000102; // 127.0.1.2

class DiskRemoteTest : public swdtest::RootedTest
{
  protected:
    void SetUp() override
    {
        swdtest::write_script(root.path("/fakebin/ssh"), "host=$1; shift\nprintf '%s\\n' \"$host\" >>'" +
                                                             root.path("/ssh_hosts") + "'\ncd '" + root.dir() +
                                                             "' || exit 255\nexec sh -c \"$*\"\n");
        root.write("/remote/dir with space/f;x", "12345");
    }
    swdtest::ToolPath path{{root.path("/fakebin")}};
};

} // namespace

TEST_F(DiskRemoteTest, RemotePathsReachTheRemoteShellAsOneWord)
{
    const std::string file = root.path("/remote/dir with space/f;x");
    EXPECT_EQ(instcomm_get_file_apparent_size(NODE, file.c_str()), 5u);
    EXPECT_NE(instcomm_get_part_free_size(NODE, file.c_str()), INSTCOMM_PART_SIZE_UNKNOWN);
    EXPECT_EQ(root.read("/ssh_hosts"), "127.0.1.2\n127.0.1.2\n");

    // A path that would run a command on the remote node runs nothing there.
    for (const char *evil : {"/x;touch M", "/x$(touch M)", "`touch M`", "-x;touch M"}) {
        EXPECT_EQ(instcomm_get_file_apparent_size(NODE, evil), INSTCOMM_SIZE_UNKNOWN) << evil;
        EXPECT_EQ(instcomm_get_part_free_size(NODE, evil), INSTCOMM_PART_SIZE_UNKNOWN) << evil;
        EXPECT_FALSE(std::filesystem::exists(root.path("/M"))) << evil;
    }
    EXPECT_EQ(instcomm_get_file_apparent_size(NODE, root.path("/remote/none").c_str()), INSTCOMM_SIZE_UNKNOWN);
}

TEST_F(DiskRemoteTest, VrfPrefixIsAListOfWords)
{
    // The prefix runs first, with its words as they are; text in it that a
    // shell would act on stays a word.
    swdtest::write_script(root.path("/fakebin/vrfexec"),
                          "printf '%s\\n' \"$@\" >'" + root.path("/vrf_args") + "'\nshift\nexec \"$@\"\n");
    swd::RouterConf conf;
    conf.vrf_exec_cmd = "vrfexec  red;touch${IFS}M";
    swdtest::ScopedRouter router(root, conf);
    const std::string file = root.path("/remote/dir with space/f;x");
    EXPECT_EQ(instcomm_get_file_apparent_size(NODE, file.c_str()), 5u) << swctest::read_log(root);
    EXPECT_EQ(root.read("/vrf_args"), "red;touch${IFS}M\nssh\n127.0.1.2\ndu -b -- '" + file + "'\n");
    EXPECT_FALSE(std::filesystem::exists(root.path("/M")));
}
