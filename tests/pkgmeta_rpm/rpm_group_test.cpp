// GROUP items and the package classifiers.
#include "inst_string_list.h"
#include "instcomm_rpm_group.h"
#include "rpm_test_util.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

// Splits a group and returns the items as a vector, so that callers have nothing to release.
std::vector<std::string> items_of(const char *group)
{
    uint32_t n = 0;
    char **items = nullptr;
    EXPECT_EQ(instcomm_rpm_get_group_items(group, &n, &items), 0u);
    // The items are copied before the list is freed, and the count is needed again to free it.
    std::vector<std::string> out(items, items + n);
    inst_free_string_list(n, &items);
    return out;
}

} // namespace

TEST(RpmGroup, ItemsKeepEmptyOnes)
{
    // Each slash ends an item, so three slashes give four items, two of them empty. The header
    // road differs: there a run of slashes counts once.
    EXPECT_EQ(items_of("a//b/"), (std::vector<std::string>{"a", "", "b", ""}));
    EXPECT_EQ(items_of("x"), (std::vector<std::string>{"x"}));
    // Eleven parts are cut to nine, the positions 0 to 8 that the index check below accepts.
    EXPECT_EQ(items_of("0/1/2/3/4/5/6/7/8/9/10").size(), 9u);
    // A line end in the text is not trimmed and stays on the last item.
    EXPECT_EQ(items_of("a/b/plat/lc/SMU/OPTIONAL/PI/proc/inst\n")[8], "inst\n");

    char *item = nullptr;
    EXPECT_EQ(instcomm_rpm_get_group_item("a/b/c", 9, &item), 0x40101278ca100801u);
    // Six items have the positions 0 to 5, so 6 is a valid index with nothing behind it. A null
    // group gets a different error code.
    EXPECT_EQ(instcomm_rpm_get_group_item("0/1/2/3/4/5", 6, &item), 0x40101278ca100801u);
    EXPECT_EQ(instcomm_rpm_get_group_item(nullptr, 1, &item), 0x40101278ca100803u);
    ASSERT_EQ(instcomm_rpm_get_group_item("a/b/plat", 2, &item), 0u);
    EXPECT_STREQ(item, "plat");
    free(item);
    EXPECT_EQ(instcomm_is_group_index_valid(8), 1u);
    EXPECT_EQ(instcomm_is_group_index_valid(9), 0u);
}

TEST(RpmGroup, ClassifiersByFormat)
{
    swdtest::TempRoot root;
    const char *old_group = "a/b/plat/lc/SMU/OPTIONAL/pi/proc/inst";
    // In the old rows "pi" counts as PI, but "PI " with its trailing blank does not. Where the
    // GROUP is too short or null, the name still decides, as for yosszorv-mgmt and
    // tool-DFXab12345.
    struct Case {
        bool new_fmt;
        const char *name;
        const char *value;
        uint32_t pi, optional, smu;
    } cases[] = {
        // Old format: the GROUP items decide, upper-cased and whole.
        {false, "pkg", old_group, 1, 1, 1},
        {false, "pkg", "a/b/plat/lc/PKG/MANDATORY/PI /proc/inst", 0, 0, 0},
        {false, "yosszorv-mgmt", "a/b", 1, 1, 0},
        {false, "tool-DFXab12345", nullptr, 0, 0, 1},
        {false, nullptr, nullptr, 0, 0, 0},
        // New format: the tag value itself (PI is never read from it).
        {true, "pkg", "optional", 0, 1, 0},
        {true, "pkg", "smu", 0, 0, 1},
        {true, "mcast-pkg", "", 0, 1, 0},
    };
    for (const auto &c : cases) {
        rpmtest::ScopedFormat fmt(c.new_fmt);
        const char *v = c.value ? c.value : nullptr;
        // New-format rows pass no value here, so their PI answer rests on the name.
        EXPECT_EQ(is_pi_pkg(c.name, c.new_fmt ? nullptr : v), c.pi) << (c.name ? c.name : "NULL");
        EXPECT_EQ(is_optional_pkg(nullptr, c.name, v), c.optional) << (c.name ? c.name : "NULL") << " " << c.new_fmt;
        EXPECT_EQ(is_smu_pkg(c.name, v), c.smu) << (c.name ? c.name : "NULL") << " " << c.new_fmt;
    }
    rpmtest::ScopedFormat old_fmt(false);
    EXPECT_EQ(is_optional_smu_pkg("pkg-DFXab12345", nullptr, "OPTIONAL"), 0u);
    // The first name passes with 1 as second argument; a DFX part, dots in place of the dashes, or
    // a 2 each turn the answer to 0.
    EXPECT_EQ(is_host_iso("quilvane-host-7.1.iso", 1), 1u);
    EXPECT_EQ(is_host_iso("quilvane-host-7.1.DFXab12345.iso", 1), 0u);
    EXPECT_EQ(is_host_iso("quilvane.host.iso", 1), 0u);
    EXPECT_EQ(is_host_iso("quilvane-host-7.1.iso", 2), 0u);
}
