// Disk space and file sizes, with a fake df where the answer must be fixed.
#include "instcomm_disk.h"
#include "rpm_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace
{

class DiskTest : public swdtest::RootedTest
{
  protected:
    // A fake df: "--output=avail" listings print `avail_kb`; other listings
    // print one /dev line whose free and total sizes depend on the path.
    void fake_df(const std::string &avail_kb, const std::string &by_path = "")
    {
        rpmtest::write_script(root.path("/fakebin/df"), "for a in \"$@\"; do last=\"$a\"; done\n"
                                                        "case \"$*\" in *--output=avail*) printf 'Avail\\n%s\\n' '" +
                                                            avail_kb + "'; exit 0;; esac\n" + by_path +
                                                            "echo \"/dev/sda1 1000 10 990 1% $last\"\n");
    }
};

} // namespace

TEST_F(DiskTest, OperatorCheckAtTheThreshold)
{
    rpmtest::ToolPath path({root.path("/fakebin")});
    swdtest::make_dirs(root.path("/tmp"));
    char msg[4096];
    struct Case {
        const char *avail;
        uint64_t rc;
        const char *msg;
    } cases[] = {
        {"10239", INSTCOMM_DISK_SPACE_ERR,
         "Available free space in /tmp is 10239 KB. At least 10240 KB required in /tmp to proceed install operation"},
        {"10240", 0, ""},
    };
    for (const auto &c : cases) {
        fake_df(c.avail);
        msg[0] = '\0';
        EXPECT_EQ(instcomm_check_and_report_disk_space_err("/tmp", msg, sizeof msg), c.rc) << c.avail;
        EXPECT_STREQ(msg, c.msg);
    }
    // A path that does not exist passes; the marker file skips the check.
    EXPECT_EQ(instcomm_check_and_report_disk_space_err("/nowhere", msg, sizeof msg), 0u);
    fake_df("1");
    root.write("/tmp/inst_debug_skip_disk_space_check", "");
    EXPECT_EQ(instcomm_check_and_report_disk_space_err("/tmp", msg, sizeof msg), 0u);
    EXPECT_EQ(instcomm_check_and_report_disk_space_err(nullptr, nullptr, 0), 0u);
    std::filesystem::remove(root.path("/tmp/inst_debug_skip_disk_space_check"));
    EXPECT_EQ(instcomm_check_and_report_disk_space_err(nullptr, msg, sizeof msg), 0x40101278ca100803u);
    uint32_t kb = 0;
    EXPECT_EQ(instcomm_get_avail_disk_space_in_kb("/nowhere", &kb), 0u);
    EXPECT_EQ(kb, 0xFFFFFFFFu);
}

TEST_F(DiskTest, PartitionChoice)
{
    rpmtest::ToolPath path({root.path("/fakebin")});
    struct Case {
        const char *sizes; // free 1K blocks of /, /install_repo, /misc/scratch, /misc/disk1
        uint32_t required;
        uint32_t kind;
        uint32_t index;
    } cases[] = {
        {"117 117 117 117", 100, 0, UINT32_MAX}, // 100 + 18 blocks needed
        {"117 118 500 118", 100, 0, 1},          // the smallest that fits, lower index first
        {"117 117 118 117", 100, 0, 2},
        {"117 117 118 117", 100, 1, UINT32_MAX}, // kinds 1 and 4 never use scratch
    };
    for (const auto &c : cases) {
        unsigned a, b, s, d;
        std::sscanf(c.sizes, "%u %u %u %u", &a, &b, &s, &d);
        std::string by_path = "case \"$last\" in */install_repo) f=" + std::to_string(b) +
                              ";; */misc/scratch) f=" + std::to_string(s) + ";; */misc/disk1) f=" + std::to_string(d) +
                              ";; *) f=" + std::to_string(a) +
                              ";; esac\necho \"/dev/sda1 9999 1 $f 1% $last\"; exit 0\n";
        fake_df("0", by_path);
        EXPECT_EQ(instcomm_find_available_space(c.required, 0, c.kind), c.index) << c.sizes << " kind " << c.kind;
    }
    EXPECT_EQ(instcomm_get_part_total_size("/"), 9999u);
}

TEST_F(DiskTest, SizesInBytes)
{
    std::string big = root.path("/install/zip/big.tar");
    swdtest::make_dirs(root.path("/install/zip"));
    {
        int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 5LL * 1024 * 1024 * 1024 + 3), 0); // sparse, above 4 GiB
        ::close(fd);
    }
    EXPECT_EQ(instcomm_get_file_size_on_disk("/install/zip/big.tar"), 5ULL * 1024 * 1024 * 1024 + 3);
    EXPECT_EQ(instcomm_get_file_size_on_disk("/install/zip/none"), INSTCOMM_SIZE_UNKNOWN);
    EXPECT_EQ(instcomm_compare_file_size("/downloads/big.tar", 0, 5ULL * 1024 * 1024 * 1024 + 3), 1u);
    EXPECT_EQ(instcomm_compare_file_size("/downloads/big.tar", 0, 3), 0u);
    EXPECT_EQ(instcomm_compare_file_size("/downloads/big.tar", 7, 3), 0u);
    EXPECT_EQ(instcomm_get_file_delta_size_on_disk(10, 3, 4096), 10u + 3 * 4096);
    EXPECT_GT(instcomm_get_free_disk_space("/"), 0u);
}

TEST_F(DiskTest, IgnoresizeNeedsAKnownArchiveSize)
{
    rpmtest::ToolPath path;
    char msg[512] = "";
    uint32_t safe = 7;
    // A missing RPM has no archive size: not safe.
    EXPECT_EQ(instcomm_is_safe_for_ignoresize("/", root.path("/none.rpm").c_str(), &safe, msg, sizeof msg), 0u);
    EXPECT_EQ(safe, 0u);
    swdfixture::RpmRecipe s;
    s.name = "small";
    s.files = {{"/opt/small/a", std::string(1000, 'x')}};
    std::string rpm = swdfixture::build_rpm(s, root.path("/pkgs"));
    EXPECT_EQ(instcomm_is_safe_for_ignoresize("/", rpm.c_str(), &safe, msg, sizeof msg), 0u);
    // Whether it fits depends on this machine's free space.
    EXPECT_EQ(safe, instcomm_get_free_disk_space("/") >= INSTCOMM_RPM_SPACE_MARGIN + 1000 ? 1u : 0u);
    EXPECT_EQ(instcomm_is_safe_for_ignoresize(nullptr, rpm.c_str(), &safe, msg, sizeof msg), 0x40101278ca100803u);
}
