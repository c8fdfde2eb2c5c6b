// Kernel SMUs and host-ISO SMUs of one operation.
#include "input_fixture.h"
#include "instcomm_rpm_cache.h"
#include "instcomm_rpm_ksmu.h"
#include "rcode.h"
#include "sp_test_util.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

using sptest::List;
using sptest::Strings;

namespace
{

// Each test lays its own bundles in the repository with bundle(), then passes the repository path
// and bundle names to the library, which has to learn the OS, the type and the time from the
// bundles themselves. The metadata list is emptied after each test, so entries collected for one
// test's files do not last into the next.
class KsmuTest : public swdtest::RootedTest
{
  protected:
    void SetUp() override { swdtest::provision_node(root); }
    void TearDown() override { instcomm_rpm_cleanup_rpm_mdata_list(); }

    // A bundle in the repository: its information file (OS and package
    // type, modified at `mtime`) and RPM files named `rpms`.
    void bundle(const std::string &name, const std::string &os, const std::string &type, const Strings &rpms,
                time_t mtime)
    {
        const std::string src = root.path("/src/" + name);
        swdfixture::BundleInfoRecipe info;
        info.os = os;
        info.package_type = type;
        std::vector<std::pair<std::string, std::string>> files{{"bundle_info.txt", ""}};
        Strings members{"bundle_info.txt"};
        // Each RPM name goes to three places: the files on disk, the tar's member list and the
        // package records of the information file. They must agree, or the bundle would describe
        // RPMs it does not carry. The text of files[0] stays empty until the loop is done, because
        // it is generated from the complete package list.
        for (const auto &r : rpms) {
            files.emplace_back(r, sptest::rpm_lead());
            members.push_back(r);
            info.packages.push_back({r, "0123456789abcdef0123456789abcdef", "all", "PD"});
        }
        files[0].second = swdfixture::bundle_info_text(info);
        swdfixture::write_tree(src, files);
        // This has to come after write_tree, which would give the file the current time, and
        // before build_tar, so that the archive records `mtime`. The tests expect this time back
        // as time_text.
        std::filesystem::last_write_time(src + "/bundle_info.txt", std::filesystem::file_time_type::clock::from_sys(
                                                                       std::chrono::system_clock::from_time_t(mtime)));
        swdfixture::build_tar(src, members, repo + name);
    }

    // The expected text is made in the local time zone, so the comparisons hold in whatever zone
    // the tests run. The format yields 19 characters, which fit the buffer with their terminator.
    static std::string local_text(time_t t)
    {
        char text[32];
        struct tm tm_local;
        localtime_r(&t, &tm_local);
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm_local);
        return text;
    }

    sptest::ScopedFormat fmt{false};
    swdtest::ScopedEnv home{"HOME", root.dir()};
    sptest::ToolPath path;
    // The trailing slash is needed: bundle() and the tests append a file name directly.
    std::string repo = root.path("/install_repo/");
};

} // namespace

TEST_F(KsmuTest, SeveralKernelSmusOfOneType)
{
    // The three zorv kernel bundles have times 1000000, 3000000 and 2000000, so the newest is
    // neither the first nor the last. k2.tar also spells its OS in capitals and carries the kernel
    // RPM second, so neither may hide it.
    bundle("k1.tar", "zorv", "SMU", {"quilvane-kernel-1.0-r1.x86_64.rpm"}, 1000000);
    bundle("k2.tar", "ZORV", "SMU", {"quilvane-x-1.0-r1.x86_64.rpm", "quilvane-kernel-1.1-r1.x86_64.rpm"}, 3000000);
    bundle("k3.tar", "zorv", "SMU", {"quilvane-kernel-1.2-r1.x86_64.rpm"}, 2000000);
    bundle("a1.tar", "tolvaran", "SMU", {"quilvane-sysadmin-qemu-1.0-r1.x86_64.rpm"}, 1000000);
    bundle("h1.tar", "host", "SMU", {"quilvane-kernel-9-r1.x86_64.rpm"}, 1000000);
    bundle("p1.tar", "zorv", "SMU", {"quilvane-y-1.0-r1.x86_64.rpm"}, 1000000);

    struct TypeCase {
        const char *pkg;
        int32_t type;
    } types[] = {{"a1.tar", 2}, {"p1.tar", -1}};
    for (const auto &c : types) {
        // 99 is none of the expected types, so a call that leaves t unwritten fails the
        // comparison, also where -1 is expected.
        int32_t t = 99;
        EXPECT_EQ(instcomm_get_kernel_smu_type(repo.c_str(), c.pkg, &t, nullptr), 0u);
        EXPECT_EQ(t, c.type) << c.pkg;
    }

    List pkgs({"k1.tar", "a1.tar", "k2.tar", "h1.tar", "k3.tar"});
    uint32_t verdict = 1, entries = 0;
    kernel_smu_info_t **info = nullptr;
    ASSERT_EQ(instcomm_find_multiple_kernel_smu(repo.c_str(), pkgs.count, pkgs.items, &verdict, &info, &entries), 0u);
    EXPECT_EQ(verdict, 0u);
    ASSERT_EQ(entries, 6u);
    ASSERT_NE(info, nullptr);
    // Entry 3 gathers k1.tar, k2.tar and k3.tar in the order of the list. `newest` is an index
    // into these items, not into pkgs: k2.tar stands third in pkgs but is item 1 here.
    const kernel_smu_info_t &zorv = *info[3];
    ASSERT_EQ(zorv.item_count, 3u);
    EXPECT_EQ(zorv.newest, 1u);
    EXPECT_STREQ(zorv.items[1]->name, "k2.tar");
    EXPECT_EQ(zorv.items[1]->time_text, local_text(3000000));
    // a1.tar is of type 2, as checked above, yet its entry stays empty: a single SMU of a type is
    // no clash and is not itemised.
    EXPECT_EQ(info[2]->items, nullptr);
    EXPECT_EQ(info[2]->item_count, 0u);
    free_kernel_smu_info(&info, entries);
    EXPECT_EQ(info, nullptr);

    // One of each type: no clash, the verdict untouched.
    List single({"k1.tar", "a1.tar"});
    // The clash above left 0 here, so the verdict is set back to 1 to show that this call does not
    // write it.
    verdict = 1;
    ASSERT_EQ(instcomm_find_multiple_kernel_smu(repo.c_str(), single.count, single.items, &verdict, &info, &entries),
              0u);
    EXPECT_EQ(verdict, 1u);
    free_kernel_smu_info(&info, entries);

    // The new packaging format has no kernel SMUs of this kind.
    sptest::ScopedFormat new_fmt(true);
    // The address is a marker that is only compared, never followed. The package list is the one
    // that clashed before, so the untouched pointer is due to the format alone.
    info = reinterpret_cast<kernel_smu_info_t **>(0x1);
    EXPECT_EQ(instcomm_find_multiple_kernel_smu(repo.c_str(), pkgs.count, pkgs.items, &verdict, &info, &entries), 0u);
    EXPECT_EQ(info, reinterpret_cast<kernel_smu_info_t **>(0x1));
}

TEST_F(KsmuTest, KernelSmuContentsAndClasses)
{
    bundle("tp.tar", "zorv", "SMU", {"a-thirdparty-1.0-r1.x86_64.rpm", "b-thirdparty-1.0-r1.x86_64.rpm"}, 1000);
    // One RPM without thirdparty in its name is enough to turn the answer from 1 to 0.
    bundle("mixed.tar", "zorv", "SMU", {"a-thirdparty-1.0-r1.x86_64.rpm", "quilvane-b-1.0-r1.x86_64.rpm"}, 1000);
    uint32_t valid = 7;
    EXPECT_EQ(instcomm_validate_kernel_smu((repo + "tp.tar").c_str(), &valid), 0u);
    EXPECT_EQ(valid, 1u);
    EXPECT_EQ(instcomm_validate_kernel_smu((repo + "mixed.tar").c_str(), &valid), 0u);
    EXPECT_EQ(valid, 0u);
    EXPECT_EQ(instcomm_validate_kernel_smu((repo + "none.tar").c_str(), &valid), 22u);

    struct Case {
        const char *name;
        uint32_t cls;
    } cases[] = {{"k-kernel-libexec", 1}, {"x-libexec-qemu", 2}, {"qemu-img", 3}, {"tool", 4}};
    // The first two names both contain libexec: with kernel the class is 1, without it 2, even
    // though qemu is there too. qemu alone gives 3, and a name with none of these words gets 4.
    for (const auto &c : cases) {
        uint32_t cls = 0;
        EXPECT_EQ(instcomm_get_kernel_pkg_class(c.name, &cls), 0u);
        EXPECT_EQ(cls, c.cls) << c.name;
    }
    uint32_t cls = 0;
    // A null name is an error, but the output is still set, to the same class as an unrecognised
    // name.
    EXPECT_EQ(instcomm_get_kernel_pkg_class(nullptr, &cls), RC_INSTLIB_FAILED);
    EXPECT_EQ(cls, 4u);
}

TEST_F(KsmuTest, SeveralHostIsoSmus)
{
    // These bundles hold nothing but their information file, so they can only be recognised by the
    // package type written in it.
    bundle("host1.tar", "host", "HOST-ISO", {}, 5000000);
    bundle("host2.tar", "host", "HOST-ISO", {}, 6000000);
    bundle("smu.tar", "zorv", "SMU", {"quilvane-y-1.0-r1.x86_64.rpm"}, 1000000);
    List pkgs({"host1.tar", "smu.tar", "host2.tar"});
    uint32_t verdict = 1, n = 0;
    int32_t newest = 9;
    smu_timestamp_t **list = nullptr;
    char msg[512] = "";
    ASSERT_EQ(instcomm_find_multiple_host_iso_smu(repo.c_str(), static_cast<int32_t>(pkgs.count), pkgs.items, &verdict,
                                                  msg, sizeof msg, &list, &n, &newest),
              0u);
    EXPECT_EQ(verdict, 0u);
    ASSERT_EQ(n, 2u);
    // The index refers to the returned list: host2.tar is third in pkgs but second here, because
    // smu.tar is left out.
    EXPECT_EQ(newest, 1);
    EXPECT_STREQ(list[1]->name, "host2.tar");
    EXPECT_EQ(list[0]->time_text, local_text(5000000));
    // The caller owns the result piece by piece. Both strings go before their entry, and the
    // entries before the array, since each is reached only through the next.
    for (uint32_t i = 0; i < n; ++i) {
        free(list[i]->name);
        free(list[i]->time_text);
        free(list[i]);
    }
    free(list);

    List missing({"host1.tar", "gone.tar"});
    // The failure comes at the second name, after host1.tar was found. `list` and `newest` still
    // hold the values of the first call, so the null and the -1 below must have been written by
    // this one.
    EXPECT_EQ(instcomm_find_multiple_host_iso_smu(repo.c_str(), 2, missing.items, &verdict, msg, sizeof msg, &list, &n,
                                                  &newest),
              0x40101278ca10081eULL);
    EXPECT_STREQ(msg, "Error: Package gone.tar does not exist in repository \n");
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(newest, -1);
}
