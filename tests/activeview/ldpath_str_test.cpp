// Load-path strings: joining elements and splitting them again.
#include "ldpath_str.h"
#include "ldpath_test_util.h"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{

using ldtest::take;

class LdpathStrTest : public swdtest::RootedTest
{
};

// Null elements are skipped together with their separator. An empty element in the middle still
// gets its place, which gives "a::b", but one at the front leaves no leading colon.
TEST_F(LdpathStrTest, JoinsPresentElements)
{
    struct Case {
        std::vector<const char *> elements;
        const char *joined;
    } cases[] = {
        {{"a", nullptr, "b"}, "a:b"},
        {{"", "b"}, "b"},
        {{"a", "", "b"}, "a::b"},
        {{}, ""},
    };
    for (const Case &c : cases) {
        // The records only borrow the literals through install_path, so they must not be passed to
        // a function that frees their texts.
        std::vector<ldpath_pkg> recs(c.elements.size());
        for (size_t i = 0; i < c.elements.size(); ++i)
            recs[i].install_path = const_cast<char *>(c.elements[i]);
        char *joined = nullptr;
        char *err = nullptr;
        // The record form and the plain text form further down are run on the same elements and
        // must give the same string.
        ASSERT_EQ(instcomm_ldpath_create_ldpath_str(recs.data(), static_cast<uint32_t>(recs.size()), &joined, &err),
                  0u);
        EXPECT_STREQ(joined, c.joined);
        EXPECT_EQ(err, nullptr);
        // The joined text belongs to the caller, also when there were no elements and it is empty.
        free(joined);

        std::vector<char *> texts;
        for (const char *e : c.elements)
            texts.push_back(const_cast<char *>(e));
        ASSERT_EQ(instcomm_ldpath_create_ldpath_str2(texts.data(), static_cast<uint32_t>(texts.size()), &joined), 0u);
        EXPECT_STREQ(joined, c.joined);
        free(joined);
    }
}

// Splitting does not mirror joining: empty pieces are dropped, so ":a::b:" gives two elements and
// ":::" gives none. Dashes and dots do not split.
TEST_F(LdpathStrTest, SplitsIntoNonEmptyElements)
{
    struct Case {
        const char *text;
        std::vector<std::string> elements;
    } cases[] = {
        {":a::b:", {"a", "b"}},
        {"a-1.0-r1:b-2.0-r1", {"a-1.0-r1", "b-2.0-r1"}},
        {"", {}},
        {":::", {}},
    };
    for (const Case &c : cases) {
        // The bogus address and the count of -1 show that both places are written even when
        // nothing is found. Without the overwrite, the free below would be handed 0x1.
        char **list = reinterpret_cast<char **>(0x1); // must be replaced
        int32_t count = -1;
        ASSERT_EQ(instcomm_ldpath_get_packages_from_ldpath_str(c.text, &list, &count, nullptr), 0u) << c.text;
        ASSERT_EQ(count, static_cast<int32_t>(c.elements.size())) << c.text;
        if (c.elements.empty()) {
            EXPECT_EQ(list, nullptr);
        }
        // Each element is an allocation of its own, so the elements are freed first and the array
        // that holds them last.
        for (int32_t i = 0; i < count; ++i) {
            EXPECT_EQ(list[i], c.elements[i]);
            free(list[i]);
        }
        free(list);
    }
}

TEST_F(LdpathStrTest, SplitArgumentFailures)
{
    char **list = nullptr;
    int32_t count = 7;
    char *err = nullptr;
    // A null string is no failure: places untouched, the text says why.
    EXPECT_EQ(instcomm_ldpath_get_packages_from_ldpath_str(nullptr, &list, &count, &err), 0u);
    // The count keeps its 7, so a caller that sees return code 0 here must not take the places for
    // fresh results.
    EXPECT_EQ(count, 7);
    EXPECT_EQ(take(err), "E:Hit an unexpected NULL pointer while getting packages from loadpath string;");

    // A missing list place and a missing count place give the same code, but only the second
    // leaves a text.
    EXPECT_EQ(instcomm_ldpath_get_packages_from_ldpath_str("a", nullptr, &count, &err), 0x40101278ca100803ULL);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(instcomm_ldpath_get_packages_from_ldpath_str("a", &list, nullptr, &err), 0x40101278ca100803ULL);
    EXPECT_EQ(take(err), "E:Hit an unexpected NULL pointer while getting packages from loadpath string;");

    // The first error wins: a text already in the caller's place stays.
    err = strdup("E:first;");
    EXPECT_EQ(instcomm_ldpath_get_packages_from_ldpath_str(nullptr, &list, &count, &err), 0u);
    EXPECT_EQ(take(err), "E:first;");
}

TEST_F(LdpathStrTest, LogFileGetsTheLines)
{
    // The log directory is put below the node root before the first call, so that the log file can
    // be created there.
    swdtest::make_dirs(root.path("/var/log"));
    char *joined = nullptr;
    char *texts[] = {const_cast<char *>("a"), const_cast<char *>("b")};
    ASSERT_EQ(instcomm_ldpath_create_ldpath_str2(texts, 2, &joined), 0u);
    char **list = nullptr;
    int32_t count = 0;
    ASSERT_EQ(instcomm_ldpath_get_packages_from_ldpath_str(joined, &list, &count, nullptr), 0u);
    for (int32_t i = 0; i < count; ++i)
        free(list[i]);
    free(list);
    free(joined);
    // Two of the formats end in a newline and a blank, so the line after each starts with a blank.
    // Joining logs its entry, result and exit; splitting adds only the count and one line per
    // package, numbered from 0.
    EXPECT_EQ(root.read("/var/log/inst_loadpath_log"),
              "Entering function instcomm_ldpath_create_ldpath_str2, num pkg 2\n "
              "Loadpath str: a:b\n"
              "Leaving  function instcomm_ldpath_create_ldpath_str2, rc = 0\n"
              "Number of packages: 2\n "
              "    Package 0: a\n"
              "    Package 1: b\n");
}

// A load path of many kilobytes: every log and debug line is written whole
// with its line end, so the line after it starts a line of its own.
TEST_F(LdpathStrTest, LongLoadPathLinesKeepTheirLineEnds)
{
    swdtest::make_dirs(root.path("/var/log"));
    // With the colon the path is 6000 + 1 + 6300 = 12301 characters. Different letters make it
    // visible which part is missing if the line gets cut.
    const std::string a(6000, 'a'), b(6300, 'b');
    char *texts[] = {const_cast<char *>(a.c_str()), const_cast<char *>(b.c_str())};
    char *joined = nullptr;
    std::string debug;
    {
        // The inner scope ends the capture and resets the level before the checks run; the text is
        // copied out first because the capture goes with the scope.
        ldtest::DebugLevel level(4);
        ldtest::StderrCapture cap;
        ASSERT_EQ(instcomm_ldpath_create_ldpath_str2(texts, 2, &joined), 0u);
        debug = cap.text();
    }
    free(joined);
    EXPECT_EQ(root.read("/var/log/inst_loadpath_log"),
              "Entering function instcomm_ldpath_create_ldpath_str2, num pkg 2\n "
              "Loadpath str: " +
                  a + ":" + b +
                  "\n"
                  "Leaving  function instcomm_ldpath_create_ldpath_str2, rc = 0\n");
    const std::string line = "Loadpath str: " + a + ":" + b + "\n";
    // The search covers the whole line with its newline, so a line cut short or left without its
    // end is not found.
    const size_t at = debug.find(line);
    ASSERT_NE(at, std::string::npos) << debug.size();
    // The position at + line.size() is the first byte after the newline, where the next debug line
    // has to begin with its own prefix.
    EXPECT_EQ(debug.compare(at + line.size(), 6, "DEBUG "), 0) << debug.substr(at + line.size(), 80);
}

} // namespace
