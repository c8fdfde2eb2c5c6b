/*
 * Exercises the add-id files, one text file per id with lines of a package name and a number,
 * against a fake that records the pushes. A test writes files through setup(), which runs on the
 * loop thread, then calls the library directly and compares the returned ids, names and recorded
 * sends. The fake's record outlives a single test, so the fixture clears it at the start, and
 * tests clear it again before counting deletions. Removal by the library only pushes deletions;
 * the files stay in the node root.
 */
#include "events_test_util.h"
#include "instcomm_add_id.h"
#include "instcomm_sync.h"
#include "pkgdist_fake.hpp"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace
{

const char *const k_instdb = "/var/log/install/instdb/";

// Copies the ids and frees the array the library allocated, so the pointer must not be used
// afterwards.
std::vector<int32_t> take_ids(int32_t *ids, uint32_t n)
{
    std::vector<int32_t> v(ids, ids + n);
    free(ids);
    return v;
}

// Owns what the name readers hand out: the single names, then the two arrays. With nothing
// returned the count is 0, and free accepts the null pointers.
struct Names {
    char **names = nullptr;
    int32_t *numbers = nullptr;
    uint32_t count = 0, capacity = 0;
    ~Names()
    {
        for (uint32_t i = 0; i < count; i++)
            free(names[i]);
        free(names);
        free(numbers);
    }
    std::vector<std::pair<std::string, int32_t>> items() const
    {
        std::vector<std::pair<std::string, int32_t>> v;
        for (uint32_t i = 0; i < count; i++)
            v.emplace_back(names[i], numbers[i]);
        return v;
    }
};

// Before the start, the path (and so the removal and validation) refuses.
// First in the file: when the whole program runs in one process, this test
// runs before any start.
TEST(AddIdBeforeInit, PathRefusesAndValidationReportsMissing)
{
    char buf[64];
    EXPECT_EQ(instcomm_add_id_get_file_path(5, buf, sizeof buf), 0x40101278ca100806ULL);
    // The arguments are checked before the state: without a buffer the code ends in 803, not in
    // the 806 of a library that is not started.
    EXPECT_EQ(instcomm_add_id_get_file_path(5, nullptr, 0), 0x40101278ca100803ULL);
    EXPECT_EQ(instcomm_add_id_remove_id_file(5), 0x40101278ca100803ULL);
    int32_t ids[] = {5, 7};
    // The flags start at 9, so the 0 expected below must have been written by the call.
    uint32_t flags[] = {9, 9};
    instcomm_add_id_validate_ids(2, ids, flags);
    EXPECT_EQ(flags[0], 0u);
    EXPECT_EQ(flags[1], 0u);
}

// The daemon's settings on a node root, with directory synchronisation on a
// loop thread for the pushes.
class AddId : public swdtest::RootedTest
{
  protected:
    void SetUp() override
    {
        pkgdist_fake::reset();
        swdtest::make_dirs(root.path(k_instdb)); // the daemon makes it at its start
        // Synchronisation and its directory are set up before the add-id part, and the loop thread
        // starts last, so none of this runs beside it. The location 2 and class 12 given here come
        // back in the recorded sends.
        ASSERT_EQ(instcomm_rp_sync_init(nullptr, lt.loop()), 0u);
        instcomm_rp_sync_set_dir(2, k_instdb, 12);
        ASSERT_EQ(instcomm_add_id_init(nullptr, lt.loop(), k_instdb, "add_ids/", 2), 0u);
        lt.start();
    }
    void TearDown() override { lt.stop(); }

    std::string file(uint32_t id) { return root.path(std::string(k_instdb) + "add_ids/add_id." + std::to_string(id)); }
    uint64_t setup(std::vector<const char *> names, std::vector<int32_t> numbers, uint32_t id)
    {
        uint64_t rc = 0;
        // rc is written in the call on the loop thread and read here afterwards, so on_loop has to
        // finish the call before it returns.
        evtest::on_loop(lt.loop(), [&] {
            rc = instcomm_add_id_setup_add_id_file(const_cast<char **>(names.data()), numbers.data(),
                                                   static_cast<uint32_t>(names.size()), id);
        });
        return rc;
    }
    std::vector<int32_t> ids_naming(std::vector<const char *> names)
    {
        int32_t *ids = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(instcomm_add_id_get_ids_containing_package_names(const_cast<char **>(names.data()),
                                                                   static_cast<uint32_t>(names.size()), &ids, &n),
                  0u);
        return take_ids(ids, n);
    }

    evtest::LoopThread lt{"addid"};
};

TEST_F(AddId, SetupWritesAppendsAndPushesTheFile)
{
    ASSERT_EQ(setup({"p", "p-extra"}, {3, 3}, 5), 0u);
    EXPECT_EQ(swdtest::read_file(file(5)), "p 3\np-extra 3\n");
    auto sends = pkgdist_fake::sends();
    // Both packages go out in one push, and the name in it is relative to the registered
    // directory.
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_FALSE(sends[0].is_delete);
    EXPECT_EQ(sends[0].names, std::vector<std::string>{"add_ids/add_id.5"});
    EXPECT_EQ(sends[0].loc, 2u);
    EXPECT_EQ(sends[0].prio, 2u);
    EXPECT_EQ(sends[0].card_class, 12u);

    // The folder is made searchable by its owner (a daemon that does not run
    // as root reaches the files in it) and, like the file, closed to others.
    struct stat st {
    };
    ASSERT_EQ(stat(root.path(std::string(k_instdb) + "add_ids").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(stat(file(5).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    ASSERT_EQ(setup({"q"}, {2}, 5), 0u);
    EXPECT_EQ(swdtest::read_file(file(5)), "p 3\np-extra 3\nq 2\n") << "a second set-up of the id appends";

    char path[4097];
    ASSERT_EQ(instcomm_add_id_get_file_path(5, path, sizeof path), 0u);
    EXPECT_EQ(std::string(path), file(5));
    EXPECT_EQ(instcomm_add_id_get_file_path(5, path, 8), 0x40101278ca100803ULL) << "a path that does not fit";
}

// Package names are compared byte for byte with the first word of a line:
// a prefix of another name, or a name with '.' read as "any character",
// does not select another package's id.
TEST_F(AddId, SearchMatchesWholeNamesOnly)
{
    ASSERT_EQ(setup({"p", "p-extra"}, {3, 3}, 5), 0u);
    ASSERT_EQ(setup({"p-extra"}, {3}, 6), 0u);
    ASSERT_EQ(setup({"axb-1.0"}, {3}, 12), 0u);
    ASSERT_EQ(setup({"other"}, {3}, 7), 0u);
    EXPECT_EQ(ids_naming({"p"}), (std::vector<int32_t>{5}));
    EXPECT_EQ(ids_naming({"p-extra"}), (std::vector<int32_t>{5, 6}));
    EXPECT_EQ(ids_naming({"a.b-1.0"}), (std::vector<int32_t>{}));
    // Several names give the ids of all of them together. 12 comes before 7, so the result is not
    // in numeric order.
    EXPECT_EQ(ids_naming({"axb-1.0", "other"}), (std::vector<int32_t>{12, 7}));
    // 3 does occur in the files, but as the number after the name, which is not searched.
    EXPECT_EQ(ids_naming({"3"}), (std::vector<int32_t>{}));
    EXPECT_TRUE(!fs::exists(root.path("/tmp")) || fs::is_empty(root.path("/tmp"))) << "no scratch files";

    int32_t *ids = nullptr;
    uint32_t n = 0;
    char *names[] = {const_cast<char *>("p-extra")};
    // Drops the pushes of the four set-ups, so that the two counted below are the deletions.
    pkgdist_fake::reset();
    ASSERT_EQ(instcomm_add_id_remove_ids_containing_package_names(names, 1, &ids, &n), 0u);
    EXPECT_EQ(take_ids(ids, n), (std::vector<int32_t>{5, 6}));
    auto sends = pkgdist_fake::sends();
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_TRUE(sends[0].is_delete);
    EXPECT_EQ(sends[0].names, std::vector<std::string>{"add_ids/add_id.5"});
    EXPECT_EQ(sends[1].names, std::vector<std::string>{"add_ids/add_id.6"});
    EXPECT_EQ(sends[1].card_class, 12u);
    EXPECT_TRUE(fs::exists(file(5))) << "the library deletes no file here";
}

TEST_F(AddId, ReadingIdsGrowsTheArraysAndKeepsTheFirstNumber)
{
    std::vector<const char *> eleven = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"};
    ASSERT_EQ(setup(eleven, std::vector<int32_t>(11, 3), 1), 0u);
    {
        Names got;
        ASSERT_EQ(instcomm_add_id_get_package_names_from_id(1, &got.names, &got.numbers, &got.count, &got.capacity),
                  0u);
        // Eleven entries with room for 15 fit growth in steps of five: the capacity tells how much
        // is allocated, the count how much is valid.
        EXPECT_EQ(got.count, 11u);
        EXPECT_EQ(got.capacity, 15u);
    }
    ASSERT_EQ(setup({"p", "q"}, {3, 2}, 5), 0u);
    ASSERT_EQ(setup({"p", "r"}, {4, 1}, 7), 0u);
    Names got;
    int32_t ids[] = {5, 5, 7};
    ASSERT_EQ(instcomm_add_id_get_package_names_from_ids(ids, 3, &got.names, &got.numbers, &got.count), 0u);
    // The first id that names a package decides its number: p keeps the 3 of id 5, and the 4 of id
    // 7 is ignored. The repeated 5 adds nothing.
    EXPECT_EQ(got.items(), (std::vector<std::pair<std::string, int32_t>>{{"p", 3}, {"q", 2}, {"r", 1}}));

    Names none;
    int32_t missing[] = {5, 99};
    // One unknown id fails the whole call, and the names of id 5 are not handed out either.
    EXPECT_EQ(instcomm_add_id_get_package_names_from_ids(missing, 2, &none.names, &none.numbers, &none.count),
              0x40101278ca100fd3ULL);
    EXPECT_EQ(none.names, nullptr);

    pkgdist_fake::reset();
    ASSERT_EQ(instcomm_add_id_remove_id_files(3, ids), 0u);
    auto sends = pkgdist_fake::sends();
    ASSERT_EQ(sends.size(), 2u) << "ids 5, 5, 7 are 5 and 7";

    uint32_t flags[3] = {};
    int32_t check[] = {5, 99, 7};
    instcomm_add_id_validate_ids(3, check, flags);
    // A flag belongs to the id at the same place. 5 and 7 are still valid after the removal above,
    // because that only pushed the deletions.
    EXPECT_EQ(std::vector<uint32_t>(flags, flags + 3), (std::vector<uint32_t>{1, 0, 1}));
}

TEST_F(AddId, IdsTextEndsWithTheSeparatorAndHasRoomForEveryId)
{
    // INT32_MIN is the longest id at 11 characters. With separators the last row takes 12 + 12 + 3
    // = 27 characters and a terminator, so room reckoned from shorter ids would overflow.
    const struct {
        std::vector<int32_t> ids;
        char sep;
        std::string text;
    } cases[] = {
        {{12, 3}, ',', "12,3,"},
        {{5, 7}, ' ', "5 7 "},
        {{}, ',', ""},
        {{INT32_MIN, INT32_MIN, -1}, ',', "-2147483648,-2147483648,-1,"},
    };
    for (const auto &c : cases) {
        char *text = nullptr;
        ASSERT_EQ(instcomm_add_id_get_ids_str(const_cast<int32_t *>(c.ids.data()), static_cast<uint32_t>(c.ids.size()),
                                              c.sep, &text),
                  0u);
        // The empty list must give an empty string, not null, from which no std::string can be
        // made.
        EXPECT_EQ(std::string(text), c.text);
        free(text);
    }
}

TEST_F(AddId, ServicePackRpmsLeaveTheFileOfItsAdd)
{
    swdtest::make_dirs(root.path("/pkg/bin"));
    fs::create_symlink(std::string(SWD_SOURCE_DIR) + "/platform/scripts/pkg/bin/swtasks.sh",
                       root.path("/pkg/bin/swtasks.sh"));
    // The info file bears the service pack's name and lists its rpms, which is how the set-up can
    // tell them from other packages.
    root.write(std::string(k_instdb) + "add_ids/zib-sp1-r1.info",
               "Packagepath: zorv/zib-core-1.0.1.x86_64.rpm\nPackagepath: zorv/zib-fwd-1.0.1.x86_64.rpm\n");
    ASSERT_EQ(setup({"zib-sp1-r1", "zib-core-1.0.1", "zib-fwd-1.0.1.x86_64", "other-2.0"}, {3, 3, 3, 3}, 9), 0u);
    // Both listed rpms are dropped, though one was added without the .x86_64 ending and the other
    // with it. The service pack and the unrelated package stay, in their old order.
    EXPECT_EQ(swdtest::read_file(file(9)), "zib-sp1-r1 3\nother-2.0 3\n");
    // The file the script wrote in its place keeps the add-id file's mode.
    struct stat st {
    };
    ASSERT_EQ(stat(file(9).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

} // namespace
