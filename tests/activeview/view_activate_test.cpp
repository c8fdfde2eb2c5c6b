// Activation and deactivation without a package database: the deactivation
// string, the checks of every operation, and requests that change nothing.
#include "ldpath_activate.h"
#include "ldpath_pkg.h"
#include "ldpath_services.h"
#include "ldpath_str.h"
#include "ldpath_test_util.h"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace
{

namespace fs = std::filesystem;
using ldtest::take;

class ViewActivateTest : public swdtest::RootedTest
{
  protected:
    // The format flag is process-wide, so each test starts from the old format whatever ran before
    // it.
    void SetUp() override { ldtest::set_new_format(false); }
};

// What remains keeps the order of the current path, while the removed list follows the order of
// the request. Taking {a-1, c-1} out of "c-1:b-1:a-1" leaves "b-1" and reports "a-1:c-1".
TEST_F(ViewActivateTest, DeactivationKeepsTheCurrentOrder)
{
    struct Case {
        std::vector<std::string> remove;
        const char *current;
        const char *next;
        const char *removed;
    } cases[] = {
        {{"b-1"}, "c-1:b-1:a-1", "c-1:a-1", "b-1"},
        {{"x-9"}, "c-1:b-1:a-1", "c-1:b-1:a-1", "x-9"}, // not active: still listed as removed
        {{"a-1", "c-1"}, "c-1:b-1:a-1", "b-1", "a-1:c-1"},
        {{"a-1"}, "a-1", "", "a-1"},
    };
    // The case is taken by non-const reference because c_texts needs writable strings, and its
    // pointers are used during the call.
    for (Case &c : cases) {
        std::vector<char *> pkgs = ldtest::c_texts(c.remove);
        char *next = nullptr, *removed = nullptr, *err = nullptr;
        ASSERT_EQ(instcomm_ldpath_deacti_create_ldpath(pkgs.data(), static_cast<uint32_t>(pkgs.size()), "/r", c.current,
                                                       &next, &removed, nullptr, &err),
                  0u)
            << take(err);
        EXPECT_EQ(take(next), c.next) << c.current;
        EXPECT_EQ(take(removed), c.removed) << c.current;
        // No text may be left after a success, which also shows that an inactive package such as
        // x-9 is not treated as an error.
        EXPECT_EQ(take(err), "");
    }
}

// Bad arguments are told apart by code and text: a count of 0 gives the code ending in 808, a null
// list or a null current path the one ending in 803. Each text is taken before the next call,
// because a text still in place would be kept and hide the new one.
TEST_F(ViewActivateTest, Checks)
{
    char *one[] = {const_cast<char *>("a-1")};
    char *next = nullptr, *other = nullptr, *err = nullptr;
    EXPECT_EQ(
        instcomm_ldpath_acti_create_ldpath(one, 0, nullptr, "a-1", &next, &other, nullptr, nullptr, nullptr, 0, &err),
        0x40101278ca100808ULL);
    EXPECT_EQ(take(err), "E:Hit an unexpected NULL pointer while creating new loadpath;");
    EXPECT_EQ(instcomm_ldpath_acti_create_ldpath(nullptr, 1, nullptr, "a-1", &next, &other, nullptr, nullptr, nullptr,
                                                 0, &err),
              0x40101278ca100803ULL);
    EXPECT_EQ(take(err), "E:Hit an unexpected NULL pointer while adding RPMS to loadpath;");
    EXPECT_EQ(
        instcomm_ldpath_acti_create_ldpath(one, 1, nullptr, nullptr, &next, &other, nullptr, nullptr, nullptr, 0, &err),
        0x40101278ca100803ULL);
    EXPECT_EQ(take(err), "E:Hit an unexpected NULL pointer while creating new loadpath;");
    EXPECT_EQ(instcomm_ldpath_deacti_create_ldpath(one, 0, nullptr, "a-1", &next, &other, nullptr, &err),
              0x40101278ca100808ULL);
    EXPECT_EQ(take(err), "E:Hit an unexpected internal error while creating the new loadpath;");
    EXPECT_EQ(instcomm_ldpath_deacti_create_ldpath(one, 1, nullptr, nullptr, &next, &other, nullptr, &err),
              0x40101278ca100803ULL);
    EXPECT_EQ(take(err), "E:Hit an unexpected NULL pointer while creating the new loadpath;");
    // After all five failed calls the result places are still null, so a caller has nothing to
    // free on these paths.
    EXPECT_EQ(next, nullptr);
    EXPECT_EQ(other, nullptr);

    // Adding or removing nothing touches neither the file nor the view.
    EXPECT_EQ(instcomm_ldpath_add_ldpath_from_rpm_list(one, 0, nullptr, 3, true, 0), 0u);
    // Unlike the string builders above, the list operations take a count of 0 as success, even
    // with no load-path file present.
    EXPECT_EQ(instcomm_ldpath_remove_ldpath_from_rpm_list(one, 0, nullptr, 3, true, 0), 0u);
    EXPECT_FALSE(fs::exists(root.path("/install")));
    // A null list with a count of 1 is an error, so only the count of 0 makes a request empty.
    EXPECT_EQ(instcomm_ldpath_add_ldpath_from_rpm_list(nullptr, 1, nullptr, 3, true, 0), 0x40101278ca100803ULL);
    EXPECT_EQ(instcomm_ldpath_remove_ldpath_from_rpm_list(nullptr, 1, nullptr, 3, true, 0), 0x40101278ca100803ULL);

    // Without a load-path file, removing fails with the open failure.
    EXPECT_EQ(instcomm_ldpath_remove_ldpath_from_rpm_list(one, 1, nullptr, 3, true, 0), 0x40001278ca100000ULL | ENOENT);
    // The failed removal must not leave a directory behind either.
    EXPECT_FALSE(fs::exists(root.path("/install")));
}

// New format: every file is another vendor's package and is left out; the
// load path keeps its elements, nothing is added or replaced, and the text
// still tells that the record builder got no file.
TEST_F(ViewActivateTest, EveryFileLeftOut)
{
    ldtest::set_new_format(true);
    // No package is installed here, so the build times of the two current elements, 20 and 10,
    // have to come from the cache.
    ldtest::seed_metadata("quilvane-b-1.0-r1", 20);
    ldtest::seed_metadata("quilvane-a-1.0-r1", 10);
    // The file name starts differently from both elements of the current path, and that is what
    // has it left out under the new format.
    char *files[] = {const_cast<char *>("/pkgs/outsider-1.0-r1.x86_64.rpm")};
    char *next = nullptr, *added = nullptr, *replaced = nullptr, *err = nullptr;
    ASSERT_EQ(instcomm_ldpath_acti_create_ldpath(files, 1, nullptr, "quilvane-b-1.0-r1:quilvane-a-1.0-r1", &next,
                                                 &added, &replaced, nullptr, nullptr, 0, &err),
              0u);
    // Both elements survive, but the path is built anew and not handed back as it came: the a
    // package now stands before the b package.
    EXPECT_EQ(take(next), "quilvane-a-1.0-r1:quilvane-b-1.0-r1");
    // An empty result here may be an empty text or a null pointer, since take() turns both into
    // "". For the replaced list, null itself is required.
    EXPECT_EQ(take(added), "");
    EXPECT_EQ(replaced, nullptr);
    // The call returned 0 and still left a text, so success has to be judged by the return code
    // and not by whether a text is present.
    EXPECT_EQ(take(err), "E:An internal error occurred as the number of RPM packages is 0;");
    // The flag is put back for tests that do not use this fixture and its SetUp.
    ldtest::set_new_format(false);
}

} // namespace
