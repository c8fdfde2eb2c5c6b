/*
 * Checks when instcomm_check_rpmdb_sanity() deletes the __db lock files of two rpm database
 * directories, /var/lib/rpm and /rpmdb/lib/rpm under the test root. The files go if no process has
 * them open; if one is held, or fuser cannot be run, they stay and the call fails. in_use tells
 * the held case apart.
 */
#include "instcomm_rpmdb.h"
#include "rcode.h"
#include "swcommon_test_util.h"

#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

// Debian's rpm keeps its database in sqlite; the lock files of the check are
// made up here.
class RpmdbTest : public swdtest::RootedTest
{
};

} // namespace

TEST_F(RpmdbTest, FreeLockFilesAreRemoved)
{
    root.write("/var/lib/rpm/__db.001", "");
    root.write("/var/lib/rpm/__db.002", "");
    root.write("/var/lib/rpm/Packages", "");
    root.write("/rpmdb/lib/rpm/__db.003", "");
    uint32_t in_use = 0;
    EXPECT_EQ(instcomm_check_rpmdb_sanity(&in_use), 0u);
    EXPECT_EQ(in_use, 0u);
    EXPECT_FALSE(fs::exists(root.path("/var/lib/rpm/__db.001")));
    EXPECT_FALSE(fs::exists(root.path("/var/lib/rpm/__db.002")));
    EXPECT_FALSE(fs::exists(root.path("/rpmdb/lib/rpm/__db.003")));
    // Packages is no lock file and has to survive.
    EXPECT_TRUE(fs::exists(root.path("/var/lib/rpm/Packages")));
}

TEST_F(RpmdbTest, HeldLockFilesStay)
{
    root.write("/var/lib/rpm/__db.001", "");
    root.write("/var/lib/rpm/__db.002", "");
    // The test process itself becomes the user of the file, so the descriptor must stay open until
    // the check has returned.
    int fd = open(root.path("/var/lib/rpm/__db.002").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    uint32_t in_use = 0;
    EXPECT_EQ(instcomm_check_rpmdb_sanity(&in_use), RC_INSTLIB_FAILED);
    close(fd);
    EXPECT_EQ(in_use, 1u);
    // One held file keeps the free one as well.
    EXPECT_TRUE(fs::exists(root.path("/var/lib/rpm/__db.001")));
    EXPECT_TRUE(fs::exists(root.path("/var/lib/rpm/__db.002")));
    EXPECT_TRUE(swctest::contains(swctest::read_log(root), "ERROR: Processes using rpmdb are: "));
}

TEST_F(RpmdbTest, MissingDatabasesAndUncertainAnswers)
{
    uint32_t in_use = 0;
    EXPECT_EQ(instcomm_check_rpmdb_sanity(&in_use), RC_INSTLIB_FAILED);
    EXPECT_TRUE(swctest::contains(swctest::read_log(root), "ERROR: Unable to stat both rpmdb locations\n"));

    // Only one location, no lock files: usable.
    swdtest::make_dirs(root.path("/var/lib/rpm"));
    EXPECT_EQ(instcomm_check_rpmdb_sanity(nullptr), 0u);

    // Without fuser nobody can say the files are free: they stay.
    root.write("/var/lib/rpm/__db.001", "");
    swdtest::make_dirs(root.path("/emptybin"));
    swdtest::ScopedEnv path("PATH", root.path("/emptybin"));
    // The same code as for held files, but in_use stays 0: the call failed without finding a user.
    EXPECT_EQ(instcomm_check_rpmdb_sanity(&in_use), RC_INSTLIB_FAILED);
    EXPECT_EQ(in_use, 0u);
    EXPECT_TRUE(fs::exists(root.path("/var/lib/rpm/__db.001")));
}
