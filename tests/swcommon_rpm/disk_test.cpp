// Disk space and file sizes. Free and total sizes are measured on file
// systems of fixed sizes, mounted in a mount namespace of a child process.
#include "instcomm_disk.h"
#include "needs.h"
#include "rpm_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

namespace
{

using DiskTest = swdtest::RootedTest;

// The node root on a tmpfs of `root_kb`, its log on a tmpfs of its own (so
// that logging takes no room from the root), and the other partitions on
// tmpfs of the given sizes.
bool mount_node(const swdtest::TempRoot &root, unsigned root_kb,
                const std::vector<std::pair<std::string, unsigned>> &parts)
{
    bool ok = swdtest::mount_tmpfs(root.dir(), root_kb) && swdtest::mount_tmpfs(root.path("/var/log"), 4096);
    for (const auto &[dir, kb] : parts)
        ok = ok && swdtest::mount_tmpfs(root.path(dir), kb);
    return ok;
}

} // namespace

TEST_F(DiskTest, OperatorCheckAtTheThreshold)
{
    struct Case {
        unsigned tmp_kb;
        uint64_t rc;
        const char *msg;
    } cases[] = {
        {10236, INSTCOMM_DISK_SPACE_ERR,
         "Available free space in /tmp is 10236 KB. At least 10240 KB required in /tmp to proceed install operation"},
        {10240, 0, ""},
    };
    for (const auto &c : cases) {
        auto got = swdtest::in_mount_namespace([&] {
            if (!mount_node(root, 64, {{"/tmp", c.tmp_kb}}))
                return std::string("mount failed");
            char msg[4096] = "";
            uint64_t rc = instcomm_check_and_report_disk_space_err("/tmp", msg, sizeof msg);
            return std::to_string(rc) + "|" + msg;
        });
        if (!got)
            SWD_NEEDS("a mount namespace of its own (root)");
        EXPECT_EQ(*got, std::to_string(c.rc) + "|" + c.msg) << c.tmp_kb;
    }
    // A path that does not exist has no free space to report: an error, which
    // the check hands on. The marker file skips the check.
    char msg[4096];
    uint32_t kb = 7;
    EXPECT_EQ(instcomm_get_avail_disk_space_in_kb("/nowhere", &kb), 0x40101278ca100805u);
    EXPECT_EQ(kb, 7u);
    EXPECT_EQ(instcomm_check_and_report_disk_space_err("/nowhere", msg, sizeof msg), 0x40101278ca100805u);
    EXPECT_EQ(instcomm_get_avail_disk_space_in_kb("/", &kb), 0u);
    EXPECT_GT(kb, 0u);
    root.write("/tmp/inst_debug_skip_disk_space_check", "");
    EXPECT_EQ(instcomm_check_and_report_disk_space_err("/nowhere", msg, sizeof msg), 0u);
    EXPECT_EQ(instcomm_check_and_report_disk_space_err(nullptr, nullptr, 0), 0u);
    std::filesystem::remove(root.path("/tmp/inst_debug_skip_disk_space_check"));
    EXPECT_EQ(instcomm_check_and_report_disk_space_err(nullptr, msg, sizeof msg), 0x40101278ca100803u);
}

TEST_F(DiskTest, PartitionChoice)
{
    struct Case {
        unsigned root, repo, scratch, disk1; // tmpfs sizes in 1K blocks
        uint32_t required;
        uint32_t kind;
        uint32_t index;
    } cases[] = {
        {116, 116, 116, 116, 100, 0, UINT32_MAX}, // 100 + 18 blocks needed
        {116, 120, 500, 120, 100, 0, 1},          // the smallest that fits, lower index first
        {116, 116, 120, 116, 100, 0, 2},
        {116, 116, 120, 116, 100, 1, UINT32_MAX}, // kinds 1 and 4 never use scratch
        {116, 116, 120, 0, 100, 4, UINT32_MAX},   // a partition that is missing never fits
        {116, 116, 0, 120, 100, 0, 3},
    };
    for (const auto &c : cases) {
        auto got = swdtest::in_mount_namespace([&] {
            std::vector<std::pair<std::string, unsigned>> parts;
            for (auto [dir, kb] : {std::pair<const char *, unsigned>{"/install_repo", c.repo},
                                   {"/misc/scratch", c.scratch},
                                   {"/misc/disk1", c.disk1}})
                if (kb != 0)
                    parts.emplace_back(dir, kb);
            if (!mount_node(root, c.root, parts))
                return std::string("mount failed");
            return std::to_string(instcomm_find_available_space(c.required, 0, c.kind)) + " " +
                   std::to_string(instcomm_get_part_total_size("/")) + " " +
                   std::to_string(instcomm_get_part_free_size(0, "/"));
        });
        if (!got)
            SWD_NEEDS("a mount namespace of its own (root)");
        EXPECT_EQ(*got, std::to_string(c.index) + " " + std::to_string(c.root) + " " + std::to_string(c.root))
            << c.root << " " << c.repo << " " << c.scratch << " " << c.disk1 << " kind " << c.kind;
    }
    EXPECT_EQ(instcomm_get_part_free_size(0, "/nowhere"), INSTCOMM_PART_SIZE_UNKNOWN);
    EXPECT_EQ(instcomm_get_part_total_size("/nowhere"), INSTCOMM_PART_SIZE_UNKNOWN);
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
    // A file that is not there has no size, not the size 0.
    EXPECT_EQ(instcomm_compare_file_size("/downloads/none.tar", 0, 0), 0u);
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

    // rpm expands macros in the file operand of a query even after "--": a
    // name holding '%' is not handed to it (the real rpm here, since the
    // platform's front refuses '%' itself), and has no known size.
    swdtest::make_dirs(root.path("/realrpm"));
    ASSERT_EQ(symlink("/usr/bin/rpm", root.path("/realrpm/rpm").c_str()), 0);
    rpmtest::ToolPath real({root.path("/realrpm")});
    swdtest::ScopedEnv mark("SWD_TEST_MARK", root.path("/M"));
    const std::string evil = root.path("/pkgs/x%(touch $SWD_TEST_MARK).rpm");
    ASSERT_EQ(swdfixture::run_argv({"cp", "--", rpm, evil}), 0);
    safe = 7;
    EXPECT_EQ(instcomm_is_safe_for_ignoresize("/", evil.c_str(), &safe, msg, sizeof msg), 0u);
    EXPECT_EQ(safe, 0u);
    EXPECT_NE(access(root.path("/M").c_str(), F_OK), 0) << "rpm ran the name's command";
}
