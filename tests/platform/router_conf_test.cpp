// The router configuration as a value: the documented examples, unknown keys,
// faults with their lines, defaults, and a router built in code as the
// identity functions read it.
#include "swd/router_conf.hpp"

#include "platform.h"
#include "swd_test_support.h"

#include <cerrno>
#include <string>
#include <vector>

using swd::ConfError;
using swd::RouterConf;

namespace
{

// The fenced blocks of platform/ROUTER_CONF.md.
std::vector<std::string> documented_examples()
{
    // The document is read from the source tree while the test runs, so an edit to its fenced
    // blocks changes what is tested without a rebuild.
    std::string doc = swdtest::read_file(std::string(SWD_SOURCE_DIR) + "/platform/ROUTER_CONF.md");
    std::vector<std::string> blocks;
    bool inside = false;
    size_t pos = 0;
    while (pos < doc.size()) {
        // A last line without a newline gives npos: the line then runs to the end of the text and
        // pos becomes doc.size(), which ends the loop.
        size_t end = doc.find('\n', pos);
        std::string line = doc.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? doc.size() : end + 1;
        // This is a prefix test, so a fence that carries a language word after its backquotes
        // counts like a bare one. The same test finds the closing fence; the flag alone tells the
        // two apart.
        if (line.rfind("```", 0) == 0) {
            if (!inside)
                blocks.emplace_back();
            inside = !inside;
        } else if (inside) {
            // The search cut the newline off, so it is put back here. Fence lines take the other
            // branch and do not reach the block.
            blocks.back() += line + "\n";
        }
    }
    return blocks;
}

// For text that must parse. A fault marks the test as failed with its line and reason but does not
// stop it: the caller goes on with a default RouterConf.
RouterConf parsed(const std::string &text)
{
    ConfError e;
    auto c = RouterConf::parse(text, &e);
    EXPECT_TRUE(c) << "line " << e.line << ": " << e.reason << "\n" << text;
    return c.value_or(RouterConf{});
}

// Builds an address as a number with its first octet on top: ip(127, 1, 0, 1) is 0x7f010001.
// Nothing masks the arguments, so each must stay within 0 to 255.
uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    return a << 24 | b << 16 | c << 8 | d;
}

} // namespace

// The fenced blocks are checked in two ways: each must survive printing and parsing, and the first
// two are compared with expected values by their position. Moving a block in the document
// therefore breaks this test even if its text is unchanged.
TEST(RouterConf, EveryDocumentedExampleRoundTrips)
{
    auto examples = documented_examples();
    // Fatal, because blocks 0 and 1 are indexed below.
    ASSERT_GE(examples.size(), 2u);
    for (const auto &text : examples) {
        RouterConf c = parsed(text);
        std::string printed = c.print();
        // The value must come back equal from its printed form, and printing that value again must
        // give the same text, so print() settles after one pass.
        EXPECT_EQ(parsed(printed), c) << printed;
        EXPECT_EQ(parsed(printed).print(), printed);
    }

    RouterConf full = parsed(examples[0]);
    EXPECT_EQ(full.name, "r1");
    EXPECT_EQ(full.mcast(7), ip(239, 255, 1, 7));
    EXPECT_EQ(full.signing_key, "/etc/swdeploy/signer.asc");
    EXPECT_EQ(full.vrf_exec_cmd, "");
    ASSERT_EQ(full.nodes.size(), 1u);
    EXPECT_EQ(full.nodes[0].instances, "0,1");
    EXPECT_EQ(full.nodes[0].card_class, 1u);
    EXPECT_EQ(full.nodes[0].address, ip(127, 1, 0, 1));

    // The second example, built in code.
    RouterConf want;
    // Just what differs from a default RouterConf is set here. The comparison at the end is of the
    // whole value, so a field left alone must have its default in the example too.
    want.number = 3;
    want.centralized = false;
    want.set_archs("ZORV_SUPPORTED_ARCHS", {"x86_64", "aarch64"});
    // The parser has no field for this key, so it is expected among the router section's other
    // entries and not as a fault.
    want.router_other.set("future_setting", "kept as written");
    // add_node returns the node it added by reference, which lets the one remaining field be set
    // in the same statement.
    want.add_node("0/RP0/VM0", 0, 0, 0, 0, PLATFORM_CARD_RP).daemon = true;
    want.add_node("0/RP1/VM0", 0, 1, 0, 0, PLATFORM_CARD_RP).daemon = true;
    want.add_node("0/0/CPU0", 0, 2, 0, 0, PLATFORM_CARD_LC).instances = "0,1";
    want.simulation_keys.set("base_image", "/images/quilvane-mini-x-7.1.1.iso");
    want.simulation_keys.set("initial_packages", "quilvane-mgbl quilvane-k9sec");
    EXPECT_EQ(parsed(examples[1]), want) << want.print();
}

TEST(RouterConf, UnknownKeysAndSectionsAreKept)
{
    // The text has one unknown item of each kind: a repeated key in the router section, a key in a
    // node, and a whole section. None is a fault, and each must be found again both in the value
    // and in the printed text.
    RouterConf c = parsed("[router]\nlater = 1\nlater = 2\n"
                          "[node 0/RP0/VM0]\ncolour = blue # a comment\n"
                          "[simulation]\nrun_dir = /run/r1\n"
                          "[chassis 0]\nfans = 4\n");
    ASSERT_NE(c.router_other.find("later"), nullptr);
    // For a repeated key, find gives the last value, while print() below still writes both lines.
    EXPECT_EQ(*c.router_other.find("later"), "2");
    ASSERT_EQ(c.nodes.size(), 1u);
    // The value ends before the comment: "blue # a comment" is kept as "blue".
    EXPECT_EQ(c.nodes[0].other.items, (std::vector<std::pair<std::string, std::string>>{{"colour", "blue"}}));
    EXPECT_EQ(*c.simulation_keys.find("run_dir"), "/run/r1");
    ASSERT_EQ(c.other_sections.size(), 1u);
    EXPECT_EQ(c.other_sections[0].name, "chassis 0");
    EXPECT_EQ(*c.other_sections[0].entries.find("fans"), "4");

    std::string printed = c.print();
    // Searching for pieces of two lines also checks their order and that nothing is printed
    // between them.
    for (const char *l :
         {"later = 1\nlater = 2\n", "colour = blue\n", "[simulation]\nrun_dir = /run/r1\n", "[chassis 0]\nfans = 4\n"})
        EXPECT_NE(printed.find(l), std::string::npos) << l << " in\n" << printed;
    EXPECT_EQ(parsed(printed), c);
}

TEST(RouterConf, FaultsNameTheirLine)
{
    struct Case {
        const char *text;
        unsigned line;
        int err;
        const char *reason;
    } cases[] = {
        {"[router]\nnumber = 300\n", 2, EINVAL, "number: '300' is not a number from 0 to 255"},
        {"[router]\n\nthis line has no equals sign\n", 3, EINVAL, "no '='"},
        {"[router]\n= 5\n", 2, EINVAL, "no key"},
        {"platform = quilvane\n", 1, EINVAL, "before the first section"},
        {"# header\n[router\n", 2, EINVAL, "without ']'"},
        {"[node ]\n", 1, EINVAL, "without a name"},
        {"[router]\narchs. = x86_64\n", 2, EINVAL, "archs key without a name"},
        {"[router]\nsimulation = maybe\n", 2, EINVAL, "simulation: 'maybe' is not yes or no"},
        {"[router]\nchassis = round\n", 2, EINVAL, "chassis"},
        {"[router]\nmcast_7 = 239.255.1\n", 2, EINVAL, "not an IPv4 address"},
        {"[router]\npkgdist_batch_size = 0x40\n", 2, EINVAL, "pkgdist_batch_size"},
        {"[node a]\ncard_type = tv\n", 2, EINVAL, "card_type: 'tv'"},
        {"[node a]\nslot = -1\n", 2, EINVAL, "slot"},
        {"\n[node a]\nslot = 32\n", 2, ERANGE, "node a needs an address"},
        {"[node a]\nvm = 15\n", 1, ERANGE, "node a needs an address"},
        {"[node a]\nslot = 1\n[node b]\nslot = 1\n", 3, EEXIST, "node b has the node id of node a"},
        {"[node a]\n[node a]\nslot = 1\n", 2, EEXIST, "node a has the name of node a"},
        {"[node a]\naddress = 127.1.0.9\n[node b]\nslot = 1\naddress = 127.1.0.9\n", 3, EEXIST,
         "node b has the address of node a"},
    };
    for (const auto &c : cases) {
        ConfError e;
        EXPECT_FALSE(RouterConf::parse(c.text, &e)) << c.text;
        EXPECT_EQ(e.line, c.line) << c.text;
        EXPECT_EQ(e.err, c.err) << c.text;
        // The expected reason is a part of the message, so wording around it may change without
        // breaking the case.
        EXPECT_NE(e.reason.find(c.reason), std::string::npos) << e.reason << " for\n" << c.text;
    }
    // A node beyond the default addresses is fine with an address of its own.
    EXPECT_TRUE(RouterConf::parse("[node a]\nslot = 40\naddress = 127.1.9.9\n"));
}

TEST(RouterConf, DefaultsAndTheOwnNode)
{
    EXPECT_EQ(parsed(""), RouterConf{});
    // A known section without entries leaves no trace in the value.
    EXPECT_EQ(parsed("[simulation]\n"), RouterConf{});
    // Number, platform and both arch lists are printed even at their defaults; the other defaults,
    // the default node among them, are not written.
    EXPECT_EQ(RouterConf{}.print(), "[router]\nnumber = 1\nplatform = quilvane\n"
                                    "archs.TOLV_SUPPORTED_ARCHS = x86_64\narchs.ZORV_SUPPORTED_ARCHS = x86_64\n");
    RouterConf c = parsed("[router]\nnumber = 3\nrp_plus_datapath = on\n");
    EXPECT_TRUE(c.centralized);
    EXPECT_TRUE(c.rp_plus_datapath);
    EXPECT_TRUE(c.simulation);
    EXPECT_EQ(c.pkgdist_batch_size, 30u);
    // The router's number is the third octet of the group address: router 3 and group 7 give
    // 239.255.3.7. Group 9 below has no address, which is an empty optional and not 0.
    EXPECT_EQ(c.mcast(7), ip(239, 255, 3, 7));
    EXPECT_EQ(c.mcast(8), ip(239, 255, 3, 8));
    EXPECT_EQ(c.mcast(9), std::nullopt);
    // Without a node section the list itself stays empty, and nodes_or_default() supplies the
    // single default node.
    ASSERT_EQ(c.nodes_or_default().size(), 1u);
    EXPECT_EQ(c.nodes_or_default()[0], RouterConf::default_node());
    EXPECT_EQ(RouterConf::default_node().name, "0/RP0/VM0");
    EXPECT_EQ(RouterConf::default_node().card_class, 1u);
    EXPECT_TRUE(RouterConf::default_node().daemon);

    RouterConf::Node lc;
    lc.slot = 2;
    lc.instance = 1;
    EXPECT_EQ(lc.address_in(3), ip(127, 3, 2, 17));
    lc.address = ip(10, 0, 0, 1);
    EXPECT_EQ(lc.address_in(3), ip(10, 0, 0, 1));

    // An empty wanted name picks the node marked as daemon, or index 0 if none is marked. A given
    // name decides alone, even against a daemon mark elsewhere, and an unknown one gives no index.
    // With no nodes at all, index 0 stands for the default node.
    struct Case {
        const char *text;
        const char *wanted;
        std::optional<size_t> self;
    } cases[] = {
        {"[node a]\n[node b]\nslot = 1\ndaemon = yes\n", "", 1},
        {"[node a]\n[node b]\nslot = 1\ndaemon = yes\n", "a", 0},
        {"[node a]\n[node b]\nslot = 1\n", "", 0},
        {"[node a]\n", "z", std::nullopt},
        {"", "", 0},
    };
    for (const auto &s : cases)
        EXPECT_EQ(parsed(s.text).self_index(s.wanted), s.self) << s.text << " wanting " << s.wanted;
}

class RouterInCode : public swdtest::RootedTest
{
};

TEST_F(RouterInCode, IdentityFunctionsReadTheRouterBuiltInCode)
{
    // Number, platform, card class and the line card's address all differ from the defaults, so an
    // identity function that fell back to a default would be caught.
    RouterConf r;
    r.number = 5;
    r.platform = "vethane";
    r.admin_endpoint = "127.5.255.1:7950";
    r.add_node("0/RP0/VM0", 0, 0, 0, 0, PLATFORM_CARD_RP).daemon = true;
    RouterConf::Node &lc = r.add_node("0/0/CPU0", 0, 2, 0, 0, PLATFORM_CARD_LC);
    lc.instances = "0,1";
    lc.card_class = 7;
    lc.address = ip(127, 5, 200, 1);
    // Set up once r is complete and before platform_init, and kept in scope until the last query.
    // The name makes the line card this process's own node, hence slot 2 in the node id below.
    swdtest::ScopedRouter router(root, r, "0/0/CPU0");

    ASSERT_EQ(platform_init(), 0u);
    EXPECT_EQ(platform_get_router_number(), 5u);
    EXPECT_STREQ(platform_get_name(), "vethane");
    EXPECT_STREQ(platform_get_admin_endpoint(), "127.5.255.1:7950");
    uint32_t me = 0, type = 0, cls = 0, addr = 0;
    ASSERT_EQ(platform_get_my_nodeid(&me), 0u);
    EXPECT_EQ(me, nodeid_make(0, 2, 0, 0));
    ASSERT_EQ(platform_get_my_cardtype(&type), 0u);
    EXPECT_EQ(type, static_cast<uint32_t>(PLATFORM_CARD_LC));
    ASSERT_EQ(platform_node_card_class(me, &cls), 0u);
    EXPECT_EQ(cls, 7u);
    EXPECT_STREQ(platform_node_instances(me), "0,1");
    ASSERT_EQ(nodeid_to_InternalEtherIPAddr(me, &addr), 0u);
    EXPECT_EQ(addr, ip(127, 5, 200, 1));
    ASSERT_EQ(nodeid_to_InternalEtherIPAddr(nodeid_make(0, 0, 0, 0), &addr), 0u);
    EXPECT_EQ(addr, ip(127, 5, 0, 1));
    // No node sits in slot 9, so the query must report a failure.
    EXPECT_NE(platform_node_card_class(nodeid_make(0, 9, 0, 0), &cls), 0u);
}
