/*
 * Checks the helpers for lists of strings, each an array of char pointers with a separate 32-bit
 * count, and a few helpers for single strings. Edits that can change the length take a pointer to
 * the count, and those that may replace the array take its address as well. List owns such a pair
 * for a test and turns it into a vector for comparing; arrays and strings received through plain
 * pointers are freed by hand.
 */
#include "inst_string_list.h"
#include "install_test_util.h"
#include "rcode.h"
#include "swcommon_test_util.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

using Strings = std::vector<std::string>;

using swdtest::List;

class StringListTest : public swdtest::RootedTest
{
};

} // namespace

TEST_F(StringListTest, EditingCases)
{
    // Each case applies op to list, with arg as the second list, and compares what is left with
    // want, order included. Operations whose result is not a status return 0 from their lambda to
    // fit the common signature.
    struct Case {
        const char *name;
        Strings list;
        Strings arg;
        std::function<uint64_t(List &, List &)> op;
        Strings want;
    } cases[] = {
        {"add skips a prefix of an existing item, adds a longer name",
         {"foo-1.0"},
         {"foo", "foo-1.0.1"},
         [](List &l, List &a) { return instcomm_add_to_list(&l.items, &l.count, a.items, a.count); },
         {"foo-1.0", "foo-1.0.1"}},
        {"add does not compare new items with each other",
         {},
         {"x", "x"},
         [](List &l, List &a) { return instcomm_add_to_list(&l.items, &l.count, a.items, a.count); },
         {"x", "x"}},
        {"remove takes one item per name",
         {"a", "b", "a"},
         {"a"},
         [](List &l, List &a) { return instcomm_remove_from_list(&l.items, &l.count, a.items, a.count); },
         {"b", "a"}},
        {"remove twice takes both",
         {"a", "b", "a"},
         {"a", "a"},
         [](List &l, List &a) { return instcomm_remove_from_list(&l.items, &l.count, a.items, a.count); },
         {"b"}},
        {"remove of an unknown name changes nothing",
         {"a"},
         {"z"},
         [](List &l, List &a) { return instcomm_remove_from_list(&l.items, &l.count, a.items, a.count); },
         {"a"}},
        {"optimized removal leaves the rest sorted",
         {"c", "b", "a"},
         {"b"},
         [](List &l, List &a) {
             // The array is passed by value here, so it stays where it is and only the count
             // shrinks. The order is not kept: c, b, a without b becomes a, c.
             instcomm_remove_from_list_optimized(l.items, &l.count, a.items, a.count);
             return 0ULL;
         },
         {"a", "c"}},
        {"optimized removal of the first and a duplicate",
         {"b", "a", "b", "c"},
         {"a", "b"},
         [](List &l, List &a) {
             // One item goes for each name, so of the two b items one stays.
             instcomm_remove_from_list_optimized(l.items, &l.count, a.items, a.count);
             return 0ULL;
         },
         {"b", "c"}},
        {"duplicates removed, descending",
         {"b", "a", "b", "c", "a"},
         {},
         [](List &l, List &) {
             // The five items shrink to three through the count, and the original order is lost.
             remove_duplicates_from_list(l.items, &l.count);
             return 0ULL;
         },
         {"c", "b", "a"}},
        {"sort ascending",
         {"b", "a", "c"},
         {},
         [](List &l, List &) {
             sort_ascending(l.items, static_cast<int32_t>(l.count));
             return 0ULL;
         },
         {"a", "b", "c"}},
        {"sort descending",
         {"b", "a", "c"},
         {},
         [](List &l, List &) {
             sort_descending(l.items, static_cast<int32_t>(l.count));
             return 0ULL;
         },
         {"c", "b", "a"}},
    };
    for (auto &c : cases) {
        // The operations edit their lists in place, so each case gets fresh copies.
        List l(c.list), a(c.arg);
        EXPECT_EQ(c.op(l, a), 0u) << c.name;
        EXPECT_EQ(l.strings(), c.want) << c.name;
    }

    // Removing the last item frees the array.
    List one({"only"}), rm({"only"});
    EXPECT_EQ(instcomm_remove_from_list(&one.items, &one.count, rm.items, rm.count), 0u);
    EXPECT_EQ(one.items, nullptr);
    EXPECT_EQ(one.count, 0u);

    // A null address for either the array or the count is refused with the null argument status.
    EXPECT_EQ(instcomm_add_to_list(nullptr, &one.count, rm.items, 1), RC_INSTLIB_NULL_ARG);
    EXPECT_EQ(instcomm_remove_from_list(&one.items, nullptr, rm.items, 1), RC_INSTLIB_NULL_ARG);
}

TEST_F(StringListTest, BuildingCopyingAndComparing)
{
    char text[] = "  a \t b  ";
    char *items[4] = {};
    // The words are split at blanks and tabs, and each is stored as a new string behind the prefix
    // x. The limit 0 means no limit, so the array must have room for every word.
    EXPECT_EQ(instcomm_str_list_append_entry(text, items, 0, "x"), 2u);
    EXPECT_STREQ(items[0], "xa");
    EXPECT_STREQ(items[1], "xb");
    // The trailing blanks are cut off in the caller's text, which therefore has to be writable.
    EXPECT_STREQ(text, "  a \t b");
    free(items[0]);
    free(items[1]);
    char three[] = "p q r";
    EXPECT_EQ(instcomm_str_list_get_items_count(three), 3u);
    char limited[] = "p q r";
    char *two[2] = {};
    // The limit 2 matches the two slots of the array, so the third word is left out. A null prefix
    // adds nothing.
    EXPECT_EQ(instcomm_str_list_append_entry(limited, two, 2, nullptr), 2u);
    free(two[0]);
    free(two[1]);
    // A long word is taken whole, never cut to a shorter name.
    const std::string long_word(300, 'w');
    std::string long_text = "a " + long_word;
    char *whole[2] = {};
    EXPECT_EQ(instcomm_str_list_append_entry(long_text.data(), whole, 0, "pre-"), 2u);
    EXPECT_EQ(std::string(whole[1]), "pre-" + long_word);
    free(whole[0]);
    free(whole[1]);

    List split;
    // Empty fields are dropped: neither the double separator nor the one at the end yields an
    // item.
    EXPECT_EQ(instcomm_split_string("a::b:c:", ":", &split.count, &split.items), 0u);
    EXPECT_EQ(split.strings(), (Strings{"a", "b", "c"}));
    uint32_t untouched = 7;
    char **none = nullptr;
    // With no field at all the call succeeds but leaves the count as it was, so a caller has to
    // set it beforehand.
    EXPECT_EQ(instcomm_split_string(":::", ":", &untouched, &none), 0u);
    EXPECT_EQ(untouched, 7u);

    List src({"a", "b"}), dup;
    EXPECT_EQ(inst_dup_string_list(src.count, src.items, &dup.items), 0u);
    // The copy call has no count to fill in, so the caller sets it.
    dup.count = src.count;
    EXPECT_EQ(dup.strings(), src.strings());
    EXPECT_NE(dup.items[0], src.items[0]);
    // The pointer starts as a non-null value that is not a list, so the check for null proves that
    // an empty copy overwrites it.
    char **empty = reinterpret_cast<char **>(&untouched);
    EXPECT_EQ(inst_dup_string_list(0, src.items, &empty), 0u);
    EXPECT_EQ(empty, nullptr);
    EXPECT_EQ(inst_dup_string_list(1, nullptr, &empty), RC_INSTLIB_NULL_ARG);

    List merged, other({"c"});
    EXPECT_EQ(inst_merge_2_string_lists(src.count, src.items, other.count, other.items, &merged.count, &merged.items),
              0u);
    EXPECT_EQ(merged.strings(), (Strings{"a", "b", "c"}));
    // Counts whose sum wraps a 32-bit count are refused, not copied into a
    // short array.
    List unmerged;
    // UINT32_MAX + 2 wraps to 1. The source has only two real items, so the refusal has to come
    // before the items are copied.
    EXPECT_EQ(inst_merge_2_string_lists(UINT32_MAX, src.items, 2, other.items, &unmerged.count, &unmerged.items),
              RC_INSTLIB_FAILED);
    EXPECT_EQ(unmerged.items, nullptr);
    List grown({"a"});
    // Here 1 + UINT32_MAX wraps to 0. This helper reports it with the null argument status, unlike
    // the merge, and leaves the list as it was.
    EXPECT_EQ(instcomm_add_to_list(&grown.items, &grown.count, other.items, UINT32_MAX), RC_INSTLIB_NULL_ARG);
    EXPECT_EQ(grown.strings(), (Strings{"a"}));

    uint32_t vals[] = {1, 2, 3};
    uint32_t *vcopy = nullptr;
    EXPECT_EQ(inst_dup_uint32_list(3, vals, &vcopy), 0u);
    EXPECT_EQ(vcopy[2], 3u);
    free(vcopy);

    List l1({"a", "b", "c"}), l2({"b", "b"});
    char **mismatch = nullptr;
    uint32_t nm = 0;
    // The result holds the items of the first list that the second lacks, a and c. Only the array
    // is new, so it alone is freed.
    EXPECT_EQ(instcomm_match_lists(&l1.items, l1.count, &l2.items, l2.count, &mismatch, &nm), 0);
    ASSERT_EQ(nm, 2u);
    EXPECT_EQ(mismatch[0], l1.items[0]) << "the result shares the first list's strings";
    EXPECT_STREQ(mismatch[1], "c");
    free(mismatch);
    uint32_t pairs = 0;
    // Matching pairs are counted, not distinct items: the one b of the first list meets two in the
    // second, which gives 2.
    EXPECT_EQ(find_list1_in_list2_count(l1.items, l1.count, l2.items, l2.count, &pairs), 0u);
    EXPECT_EQ(pairs, 2u);
    EXPECT_EQ(instcomm_list_has_item_with_prefix("b", l1.items, 3), 1);
    EXPECT_EQ(instcomm_list_has_item_with_prefix("d", l1.items, 3), 0);
}

TEST_F(StringListTest, RenderingAndStrings)
{
    List l({"ab", "cd"});
    struct Case {
        // Each item is followed by a comma, the last one too, so the full text takes 6 characters
        // and the terminator. With 6 bytes the second item gives way to dots, and with 3 bytes
        // only two dots fit.
        uint32_t size;
        const char *want;
    } cases[] = {{6, "ab..."}, {7, "ab,cd,"}, {100, "ab,cd,"}, {3, ".."}};
    for (const auto &c : cases) {
        char buf[100];
        inst_print_list(buf, c.size, l.items, l.count);
        EXPECT_STREQ(buf, c.want) << c.size;
    }
    char buf[8] = "zzz";
    inst_print_list(buf, sizeof buf, nullptr, 0);
    EXPECT_STREQ(buf, "");

    const char *aaa = "aaa";
    // The matches at 0 and 1 overlap, and the result is the one at 0, so an overlapping later
    // match does not count.
    EXPECT_EQ(inst_strrstr(aaa, "aa"), aaa);
    const char *text = "x-E:a;E:b";
    EXPECT_EQ(inst_strrstr(text, "E:"), text + 6);
    EXPECT_EQ(inst_strrstr(text, "Q"), nullptr);
    EXPECT_EQ(inst_strrstr(nullptr, "a"), nullptr);
    EXPECT_EQ(inst_strrstr(text, ""), nullptr);

    EXPECT_EQ(string_ends_with("/pkg/lib/x.so", "x.so"), 1);
    // The text does end in lib/x.so, yet the answer is 0, so this is not a plain suffix test and
    // an ending with a slash in it may not match.
    EXPECT_EQ(string_ends_with("/pkg/lib/x.so", "lib/x.so"), 0);
    EXPECT_EQ(string_ends_with("", "x"), 0);

    char up[] = "abC1";
    // The text is changed in place, and the result 4 also counts the C and the digit, which stay
    // as they are.
    EXPECT_EQ(instcomm_convert_to_uppercase(up), 4);
    EXPECT_STREQ(up, "ABC1");
}
