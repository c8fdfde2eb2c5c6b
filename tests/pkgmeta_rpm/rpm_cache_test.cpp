// The metadata cache: keys, one reading per package (answered in process,
// without an rpm process), the lock, and emptying while another thread still
// reads a record.
#include "instcomm_rpm_cache.h"
#include "rpm_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

namespace
{

// Gives each test a real package file to look up, built under the test's root. The cache itself is
// a global of the process, so it is emptied after each test to keep records from reaching the next
// one.
class RpmCacheTest : public swdtest::RootedTest
{
  protected:
    void SetUp() override
    {
        auto s = rpmtest::new_format_recipe("quilvane-mgmt", "2.0.0.1", "r611.DFXab12345", "SMU", "optional");
        s.provides = {"mgmtcap = 1.0"};
        pkg = swdfixture::build_rpm(s, root.path("/pkgs"));
    }
    void TearDown() override { instcomm_rpm_cleanup_rpm_mdata_list(); }

    // One line in this file stands for one start of the counting rpm, so the number has a meaning
    // only in a test that installed that tool.
    size_t rpm_calls() const { return rpmtest::line_count(swdtest::read_file(root.path("/rpm_calls"))); }

    rpmtest::ScopedFormat fmt{true};
    std::string pkg;
};

std::string key_of(const char *name)
{
    char key[RPM_MDATA_KEY_LEN] = "";
    EXPECT_EQ(add_arch_to_rpm_name(name, key), 0u) << name;
    return key;
}

} // namespace

// A key is the file name without its directory. A missing ".rpm" is added after an architecture,
// an ending in capitals is kept as it is, and a bare name without a version stays unchanged.
TEST_F(RpmCacheTest, KeysJoinPathsBaseNamesAndNames)
{
    EXPECT_EQ(key_of("/a/b/quilvane-mgmt-2.0.0.1-r611.x86_64.rpm"), "quilvane-mgmt-2.0.0.1-r611.x86_64.rpm");
    EXPECT_EQ(key_of("quilvane-mgmt-2.0.0.1-r611.x86_64"), "quilvane-mgmt-2.0.0.1-r611.x86_64.rpm");
    EXPECT_EQ(key_of("/x/tool-1.0-r1.RPM"), "tool-1.0-r1.RPM");
    EXPECT_EQ(key_of("quilvane-mgmt"), "quilvane-mgmt");
    // A version and release without an architecture get one added, which depends on the machine
    // the test runs on, so both are accepted.
    std::string local = key_of("tool-1.0-r1");
    EXPECT_TRUE(local == "tool-1.0-r1.x86_64.rpm" || local == "tool-1.0-r1.arm.rpm") << local;
    char key[RPM_MDATA_KEY_LEN];
    // The name has 498 + 7 = 505 characters before ".rpm" is added. It is refused with an error,
    // not cut, since a cut key could match another package.
    EXPECT_EQ(add_arch_to_rpm_name(std::string(498, 'a').append(".x86_64").c_str(), key), 12u);
    EXPECT_EQ(add_arch_to_rpm_name(nullptr, key), 0x40101278ca100803u);
}

TEST_F(RpmCacheTest, OneSetOfQueriesPerPackage)
{
    rpmtest::ToolPath path({rpmtest::install_counting_rpm(root)});
    package_mdata_t *m = nullptr;
    ASSERT_EQ(search_in_list(pkg.c_str(), 0, &m, nullptr), 0u);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name, "quilvane-mgmt");
    EXPECT_STREQ(m->suppcards, "RP,LC");
    EXPECT_STREQ(m->os, "zorv");
    EXPECT_STREQ(m->parent_version, "1.0");
    EXPECT_STREQ(m->prefixes, "(none)");
    EXPECT_EQ(m->prerequisites.count, 0u); // rpmlib() requirements only
    // The declared capability comes first. The count is only a lower bound because rpm adds
    // provides of its own, such as the package's own name.
    ASSERT_GE(m->provides_count, 2u);
    EXPECT_STREQ(m->provides[0].name, "mgmtcap");
    EXPECT_STREQ(m->provides[0].rel_op, "=");
    EXPECT_STREQ(m->provides[0].version, "1.0");
    EXPECT_EQ(rpm_calls(), 0u) << swdtest::read_file(root.path("/rpm_calls")); // no rpm process

    // The cached record answers while the package file is gone.
    const std::string moved = pkg + ".away";
    // With the file out of the way, a lookup can succeed only from the cache.
    std::filesystem::rename(pkg, moved);
    // The base name and the package name with its architecture are the same key.
    std::string base = pkg.substr(pkg.rfind('/') + 1);
    package_mdata_t *again = nullptr;
    ASSERT_EQ(search_in_list(pkg.c_str(), 0, &again, nullptr), 0u);
    // The same pointer, not just equal contents, shows that no second record was made.
    EXPECT_EQ(again, m);
    ASSERT_EQ(search_in_list(base.c_str(), 0, &again, nullptr), 0u);
    EXPECT_EQ(again, m);
    ASSERT_EQ(search_in_list("quilvane-mgmt-2.0.0.1-r611.DFXab12345.x86_64", 1, &again, nullptr), 0u);
    EXPECT_EQ(again, m);

    char *value = nullptr;
    ASSERT_EQ(get_rpm_field(base.c_str(), "packagepresence", 0, &value, nullptr), 0u);
    EXPECT_STREQ(value, "optional");
    // The value is an allocated string that belongs to the caller.
    free(value);
    EXPECT_EQ(get_rpm_field(base.c_str(), "RELEASE", 0, &value, nullptr), 22u);

    // After emptying, the next lookup reads the package again.
    instcomm_rpm_cleanup_rpm_mdata_list();
    // The file is still away, so this failure proves that the record has really left the cache.
    // Once the file is back, the same lookup works again.
    EXPECT_NE(search_in_list(pkg.c_str(), 0, &again, nullptr), 0u);
    std::filesystem::rename(moved, pkg);
    ASSERT_EQ(search_in_list(pkg.c_str(), 0, &again, nullptr), 0u);
    EXPECT_STREQ(again->name, "quilvane-mgmt");
}

TEST_F(RpmCacheTest, FailedQueriesCacheNothing)
{
    package_mdata_t *m = nullptr;
    EXPECT_EQ(search_in_list("/nowhere/x-1.0-r1.x86_64.rpm", 0, &m, nullptr), 0x40101278ca100803u);
    EXPECT_EQ(m, nullptr);
    // A failed reading leaves no empty node behind that a later lookup could take for an answer.
    EXPECT_EQ(gl_mdata_info.head, nullptr);
    EXPECT_EQ(search_in_list(nullptr, 0, &m, nullptr), 0x40101278ca100803u);
}

// The lookup runs on the thread that already holds the cache lock. It has to return an error,
// since waiting for the lock would never end.
TEST_F(RpmCacheTest, LookupByTheLockHolderFailsAtOnce)
{
    ASSERT_EQ(pthread_mutex_lock(&gl_mdata_info.lock), 0);
    package_mdata_t *m = nullptr;
    EXPECT_EQ(search_in_list(pkg.c_str(), 0, &m, nullptr), 0x40001278ca100023u);
    EXPECT_EQ(m, nullptr);
    // Must come before the fixture's TearDown, which empties the list this lock guards.
    pthread_mutex_unlock(&gl_mdata_info.lock);
}

// The two promises fix the order: the reader gets its record, the main thread empties the cache,
// and only then does the reader use the record.
TEST_F(RpmCacheTest, EmptyingNeverFreesARecordUnderItsReader)
{
    rpmtest::ToolPath path;
    std::promise<void> got, emptied;
    std::shared_future<void> emptied_f = emptied.get_future().share();
    std::string name_seen;
    std::thread reader([&] {
        package_mdata_t *m = nullptr;
        ASSERT_EQ(search_in_list(pkg.c_str(), 0, &m, nullptr), 0u);
        got.set_value();
        emptied_f.wait();
        // The cache was emptied meanwhile; the record is still this thread's.
        name_seen = std::string(m->name) + " " + m->release + " " + m->provides[0].name;
    });
    got.get_future().wait();
    instcomm_rpm_cleanup_rpm_mdata_list();
    EXPECT_EQ(gl_mdata_info.head, nullptr);
    emptied.set_value();
    // The join also makes name_seen readable here, as the reader thread writes it without a lock.
    reader.join();
    EXPECT_EQ(name_seen, "quilvane-mgmt r611.DFXab12345 mgmtcap");
}

TEST(RpmCacheRoots, NodesOfOtherRootsAreSkipped)
{
    swdtest::TempRoot root;
    // Records are made by hand, so no package file is needed. Zeroed memory leaves the unused
    // fields null, and the name is a heap copy because the record goes into the list, which is
    // emptied at the end.
    auto record = [](const char *name) {
        auto *m = static_cast<package_mdata_t *>(calloc(1, sizeof(package_mdata_t)));
        m->name = strdup(name);
        return m;
    };
    // Newest first: the node of root B stands before the node of root A.
    ASSERT_EQ(add_to_rpm_mdata_list(record("under-a"), "pkg-1.0-r1.x86_64.rpm", "/a"), 0u);
    // The directory is dropped from the key, so both nodes have the same key and differ only in
    // their root.
    ASSERT_EQ(add_to_rpm_mdata_list(record("under-b"), "/dir/pkg-1.0-r1.x86_64.rpm", "/b"), 0u);
    package_mdata_t *m = nullptr;
    // The search passes over the newer node of "/b" although its key matches. Without the root
    // check it would return "under-b".
    ASSERT_EQ(search_in_list("pkg-1.0-r1.x86_64.rpm", 0, &m, "/a"), 0u);
    EXPECT_STREQ(m->name, "under-a");
    ASSERT_EQ(search_in_list("pkg-1.0-r1.x86_64", 1, &m, nullptr), 0u);
    EXPECT_STREQ(m->name, "under-b"); // no root matches any node
    // This test has no fixture to empty the cache for it.
    instcomm_rpm_cleanup_rpm_mdata_list();
    EXPECT_EQ(gl_mdata_info.head, nullptr);
}
