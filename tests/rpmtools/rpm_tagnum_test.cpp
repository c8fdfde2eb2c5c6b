#include "rpmtagnum.h"

#include <gtest/gtest.h>

#include <string>

using namespace swd::rpmtag;

TEST(RpmTagNumber, RuleAndOwnTags)
{
    // Numbers of the system's own tags, and the rule on other names: case is
    // folded to first-upper-rest-lower before hashing.
    struct Case {
        const char *name;
        uint32_t number;
    } cases[] = {
        {"SUPPCARDS", 0x414dc686},       {"VMTYPE", 0x431a3ebb},        {"PACKAGETYPE", 0x6c5adb31},
        {"PACKAGEPRESENCE", 0x49908a17}, {"RESTARTTYPE", 0x65236b01},   {"PIPD", 0x6894ef4b},
        {"CARDTYPE", 0x46951c49},        {"Installmethod", 0x59653c78}, {"INSTALLMETHOD", 0x59653c78},
        {"suppcards", 0x414dc686},
    };
    for (const auto &c : cases)
        EXPECT_EQ(number(c.name), c.number) << c.name;
    for (const auto &t : custom_tags) {
        EXPECT_EQ(t.number & 0xc0000000u, 0x40000000u) << t.name;
        EXPECT_EQ(find_custom(t.name), t.number);
    }
    EXPECT_EQ(find_custom("installMethod"), number("Installmethod"));
    EXPECT_FALSE(find_custom("NAME"));
    EXPECT_FALSE(find_custom("SUPPCARD"));
    EXPECT_EQ(number(""), 0u);
    // A name long enough to need a second SHA-1 block.
    EXPECT_EQ(number(std::string(60, 'x')), 0x5f52d9ccu);
}
