/*
 * Checks how the baseline image settings are taken from configuration, first key by key and then
 * from a whole file. The first test fills a ConfEntries by hand, runs read_base_image on it and
 * compares the resulting BaseImage with an expected one. The second parses one text along two
 * paths, RouterConf::parse followed by agent_config, and SimConfig::load, and requires the same
 * baseline values from both.
 */
#include "agent_conf.hpp"
#include "sim_base.hpp"
#include "sim_config.hpp"

#include <gtest/gtest.h>

namespace
{

TEST(SimBase, ReadsTheBaselineKeys)
{
    struct Case {
        const char *what;
        std::vector<std::pair<const char *, const char *>> keys;
        simcommon::BaseImage want;
    };
    // Left untouched, so an empty set of keys is compared with whatever a fresh BaseImage holds.
    simcommon::BaseImage defaults;
    simcommon::BaseImage full;
    full.image = "quilvane-mini-x";
    full.version = "7.1.1";
    full.md5 = "0f343b0931126a20f133d67c2b018a3b";
    full.lv_name = "lv1";
    // The input for this list separates its words once with a comma and a blank and once with a
    // tab, so both must split.
    full.image_rpms = {"img-1.0-r1", "base-os-2.0-r3", "img-extra-1.0-r1"};
    full.packages = {"fibd-1.0-r1"};
    full.format = "Unspecified";
    // The input " ,a-1-r1,, b-2-r2 , " must yield exactly two words. All other fields stay at
    // their defaults, which shows that base.rpms and base.partition leave the lists and lv_name
    // alone.
    simcommon::BaseImage lists_only;
    lists_only.image_rpms = {"a-1-r1", "b-2-r2"};
    const Case cases[] = {
        {"nothing given keeps the defaults", {}, defaults},
        {"every key",
         {{"base.image", "quilvane-mini-x"},
          {"base.version", "7.1.1"},
          {"base.md5", "0f343b0931126a20f133d67c2b018a3b"},
          {"base.lv_name", "lv1"},
          {"base.image_rpms", "img-1.0-r1, base-os-2.0-r3\timg-extra-1.0-r1"},
          {"base.packages", "fibd-1.0-r1"},
          {"base.format", "Unspecified"}},
         full},
        {"lists drop empty words; other sections' names are not baseline keys",
         {{"base.image_rpms", " ,a-1-r1,, b-2-r2 , "}, {"base.rpms", "x-1-r1"}, {"base.partition", "lvX"}},
         lists_only},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh entries for each case, so that no key set by an earlier one leaks into the next.
        swd::ConfEntries sim;
        for (const auto &[k, v] : c.keys)
            sim.set(k, v);
        simcommon::BaseImage got = simcommon::read_base_image(sim);
        EXPECT_EQ(got.image, c.want.image);
        EXPECT_EQ(got.version, c.want.version);
        EXPECT_EQ(got.md5, c.want.md5);
        EXPECT_EQ(got.lv_name, c.want.lv_name);
        EXPECT_EQ(got.image_rpms, c.want.image_rpms);
        EXPECT_EQ(got.packages, c.want.packages);
        EXPECT_EQ(got.format, c.want.format);
        // Derived from the expected format instead of stored in the case: "Unspecified" must give
        // false.
        EXPECT_EQ(got.new_format(), c.want.format == "YOSS-ZORV");
    }
}

// One configuration file, read by a node agent and by the administration-plane
// simulator: both seed their profiles from the same baseline.
TEST(SimBase, AgentAndAdministrationPlaneReadTheSameBaseline)
{
    const std::string text = "[router]\n"
                             "number = 9\n"
                             "admin_endpoint = 127.9.255.1:7950\n"
                             "[node 0/RP0/VM1]\n"
                             "card_type = rp\n"
                             "card_class = 1\n"
                             "[simulation]\n"
                             "admin.root = /nonexistent/admin\n"
                             "base.image = quilvane-mini-x\n"
                             "base.version = 7.1.1\n"
                             "base.md5 = 0f343b0931126a20f133d67c2b018a3b\n"
                             "base.lv_name = lv1\n"
                             "base.image_rpms = img-1.0-r1 base-os-2.0-r3\n"
                             "base.packages = fibd-1.0-r1\n";
    swd::ConfError err;
    std::optional<swd::RouterConf> conf = swd::RouterConf::parse(text, &err);
    // Has to be an ASSERT, because *conf is dereferenced below; the same holds for agent.
    ASSERT_TRUE(conf) << err.reason;
    std::string why;
    std::optional<swagent::AgentConfig> agent = swagent::agent_config(*conf, "0/RP0/VM1", &why);
    ASSERT_TRUE(agent) << why;
    tolvsim::SimConfig plane;
    // load reports success as an empty string, so a failure prints its message here.
    ASSERT_EQ(plane.load(text, ""), "");
    for (const simcommon::BaseImage *b : {&agent->base, &plane.base}) {
        EXPECT_EQ(b->image, "quilvane-mini-x");
        EXPECT_EQ(b->version, "7.1.1");
        EXPECT_EQ(b->md5, "0f343b0931126a20f133d67c2b018a3b");
        EXPECT_EQ(b->lv_name, "lv1");
        // Here the words are separated by a blank alone, without a comma.
        EXPECT_EQ(b->image_rpms, (std::vector<std::string>{"img-1.0-r1", "base-os-2.0-r3"}));
        EXPECT_EQ(b->packages, (std::vector<std::string>{"fibd-1.0-r1"}));
    }
}

} // namespace
