/*
 * Checks how the platform layer works out which router and which node it runs on. A test sets the
 * configuration file and the own node through environment variables, reloads the platform and then
 * asks for ids, names, addresses and card types. Good, absent and broken configurations are
 * covered, and a broken one must make both the start and later questions fail.
 */
#include "platform.h"
#include "swd_test_support.h"

#include <set>
#include <string>

using swdtest::ScopedEnv;

namespace
{

const char *k_two_rp_two_lc = R"(# a small distributed router
[router]
number = 3
name = r3
platform = quilvane
chassis = distributed
archs.ZORV_SUPPORTED_ARCHS = x86_64, aarch64
pkgdist_batch_size = 16

[node 0/RP0/VM0]
slot = 0
card_type = rp
daemon = yes

[node 0/RP1/VM0]
slot = 1
card_type = rp
daemon = yes

[node 0/0/CPU0]
slot = 2
card_type = lc
instances = 0,1

[node 0/1/CPU0]
slot = 3
card_type = lc
)";

class Identity : public swdtest::RootedTest
{
  protected:
    void use(const std::string &conf, const char *self = "")
    {
        root.write("/router.conf", conf);
        node_.reset(); // restore before replacing, or the old guard undoes the new value
        conf_.reset();
        conf_ = std::make_unique<ScopedEnv>("SWDEPLOY_ROUTER_CONF", root.path("/router.conf"));
        node_ = std::make_unique<ScopedEnv>("SWDEPLOY_NODE", self);
        // Comes last, when the file and both variables are in place. Errors in the configuration
        // are not seen here; the tests get them from platform_init.
        platform_reload();
    }
    std::unique_ptr<ScopedEnv> conf_, node_;
};

} // namespace

TEST_F(Identity, TwoRpsTwoLineCards)
{
    use(k_two_rp_two_lc, "0/RP1/VM0");
    ASSERT_EQ(platform_init(), 0u);
    EXPECT_EQ(platform_node_count(), 4u);
    EXPECT_FALSE(platform_is_centralized());
    uint32_t me = 0, ct = 99;
    ASSERT_EQ(platform_get_my_nodeid(&me), 0u);
    EXPECT_EQ(me, nodeid_make(0, 1, 0, 0));
    ASSERT_EQ(platform_get_my_cardtype(&ct), 0u);
    EXPECT_EQ(ct, static_cast<uint32_t>(PLATFORM_CARD_RP));

    // A set drops duplicates, so two nodes sharing an address would leave fewer than four entries.
    std::set<uint32_t> addrs;
    const char *names[] = {"0/RP0/VM0", "0/RP1/VM0", "0/0/CPU0", "0/1/CPU0"};
    const uint32_t types[] = {PLATFORM_CARD_RP, PLATFORM_CARD_RP, PLATFORM_CARD_LC, PLATFORM_CARD_LC};
    for (uint32_t i = 0; i < 4; ++i) {
        uint32_t id = 0, ip = 0, back = 0, t = 0;
        ASSERT_EQ(platform_node_at(i, &id), 0u);
        char name[32];
        ASSERT_EQ(nodeid_to_str_external(id, name, sizeof name), 0u);
        EXPECT_STREQ(name, names[i]);
        ASSERT_EQ(platform_node_card_type(id, &t), 0u);
        EXPECT_EQ(t, types[i]);
        ASSERT_EQ(nodeid_to_InternalEtherIPAddr(id, &ip), 0u);
        EXPECT_EQ(ip >> 24, 127u);
        EXPECT_EQ((ip >> 16) & 0xff, 3u) << "router number in the address";
        addrs.insert(ip);
        // Address and name must each lead back to the id they came from.
        ASSERT_EQ(nodeid_from_InternalEtherIPAddr(ip, &back), 0u);
        EXPECT_EQ(back, id);
        uint32_t from_name = 0;
        ASSERT_EQ(nodeid_from_str_external(names[i], &from_name), 0u);
        EXPECT_EQ(from_name, id);
    }
    EXPECT_EQ(addrs.size(), 4u);
    // The second argument is the configured slot, not a number from the name: 0/0/CPU0 sits in
    // slot 2.
    EXPECT_STREQ(platform_node_instances(nodeid_make(0, 2, 0, 0)), "0,1");

    uint32_t mc = 0;
    ASSERT_EQ(platform_get_mcast_ip(7, &mc), 0u);
    EXPECT_EQ(mc, (239u << 24) | (255u << 16) | (3u << 8) | 7u);
    EXPECT_NE(platform_get_mcast_ip(9, &mc), 0u);

    char **archs = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(platform_get_supported_architectures("ZORV_SUPPORTED_ARCHS", &archs, &n), 0u);
    ASSERT_EQ(n, 2u);
    // The list is split at the comma and the blank after it is not part of the name.
    EXPECT_STREQ(archs[1], "aarch64");
    platform_free_string_array(archs, n);
    uint32_t batch = 0;
    ASSERT_EQ(platform_get_pkgdist_batch_size(&batch), 0u);
    EXPECT_EQ(batch, 16u);
    uint32_t unknown = 0;
    EXPECT_NE(nodeid_from_InternalEtherIPAddr(0x7f000001, &unknown), 0u);
}

TEST_F(Identity, DefaultsToOneRpWithoutAFile)
{
    ScopedEnv none("SWDEPLOY_ROUTER_CONF", "");
    ScopedEnv self("SWDEPLOY_NODE", "");
    platform_reload();
    uint32_t me = 1;
    // Answers without a platform_init call before it.
    ASSERT_EQ(platform_get_my_nodeid(&me), 0u);
    char name[32];
    ASSERT_EQ(nodeid_to_str_external(me, name, sizeof name), 0u);
    EXPECT_STREQ(name, "0/RP0/VM0");
    EXPECT_TRUE(platform_is_sim_platform());
    EXPECT_TRUE(platform_node_runs_daemon(me));
}

TEST_F(Identity, RejectsBrokenConfigurations)
{
    const char *bad[] = {
        "[router]\nnumber = 300\n",
        "[node a]\ncard_type = tv\n",
        "[node a]\nslot = 1\n[node b]\nslot = 1\n",
        "[router]\nthis line has no equals sign\n",
    };
    for (const char *b : bad) {
        use(b);
        uint32_t me = 0;
        EXPECT_NE(platform_init(), 0u) << b;
        // The own node must fail too, and not fall back to the default that applies without a
        // file.
        EXPECT_NE(platform_get_my_nodeid(&me), 0u) << b;
    }
    // The file is the good one from the first test; only the own node, which has no section in it,
    // is wrong.
    use(k_two_rp_two_lc, "0/9/CPU0");
    EXPECT_NE(platform_init(), 0u) << "unknown own node";
}
