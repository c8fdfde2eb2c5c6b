// Three agents of router 9 as processes of their own (swagentd on node roots
// of the test), the real lead's control channel (libfilecast_tx) in the test
// process, install messages encoded as the daemon sends them.
#include "agent_harness.hpp"
#include "pkgdist_ctrl_send.h"
#include "pkgdist_data_send.h"
#include "pkgdist_lead_harness.hpp"

#include "platform.h"
#include "swd/cptr.hpp"
#include "swd/format.hpp"

#include <csignal>
#include <map>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

using namespace agenttest;

namespace
{

// Router 9, or the number this test process claimed in its place.
const uint32_t kRouter = swdtest::claim_router(9);
const uint32_t kLead = (127u << 24) | (kRouter << 16) | 1u;

struct Node {
    std::string name;
    uint32_t ip;
    const char *type;
};
const Node kNodes[] = {{"0/RP0/VM0", kLead, "RP"},
                       {"0/0/VM1", (127u << 24) | (kRouter << 16) | (2u << 8) | 2u, "LC"},
                       {"0/1/VM1", (127u << 24) | (kRouter << 16) | (3u << 8) | 2u, "LC"}};

void on_sent(uint64_t status, uint32_t, uint32_t xact, void *ctx, pkgdist_node_status *nodes, uint32_t count)
{
    std::string e = swd::format("sent %u status=%lx", xact, (unsigned long)status);
    for (uint32_t i = 0; i < count; ++i)
        e += swd::format(" %s=%lx", pdtest::ip_text(nodes[i].node_ip).c_str(), (unsigned long)nodes[i].status);
    static_cast<pdtest::Events *>(ctx)->push(e);
}

void on_reply(void *payload, uint64_t size, uint32_t sender, void *ctx)
{
    std::optional<swagent::Reply> r = swagent::decode_reply(std::string_view(static_cast<const char *>(payload), size));
    auto *ev = static_cast<pdtest::Events *>(ctx);
    if (!r) {
        ev->push("undecodable from " + pdtest::ip_text(sender));
        return;
    }
    ev->push(swd::format("%u from %s node=%x op=%s rc=%s type=%s ctx=%u tx=%u", r->msg_id.value_or(0),
                         pdtest::ip_text(sender).c_str(), r->node_id.value_or(0),
                         r->op_id ? std::to_string(*r->op_id).c_str() : "-",
                         r->result ? std::to_string(*r->result).c_str() : "-", r->node_type.value_or("-").c_str(),
                         r->sh_ctx_index.value_or(0), r->sh_txid.value_or(0)));
}

class AgentsTest : public swdtest::RootedTest
{
  protected:
    void SetUp() override
    {
        swd::RouterConf conf;
        conf.number = kRouter;
        conf.simulation = false;
        conf.add_node(kNodes[0].name, 0, 0, 0, 0, PLATFORM_CARD_RP).daemon = true;
        conf.nodes.back().card_class = 1;
        conf.add_node(kNodes[1].name, 0, 2, 0, 1, PLATFORM_CARD_LC).card_class = 2;
        conf.add_node(kNodes[2].name, 0, 3, 0, 1, PLATFORM_CARD_LC).card_class = 2;
        conf.simulation_keys.set("base.image", "quilvane-mini-x");
        conf.simulation_keys.set("base.version", "7.1.1");
        conf.simulation_keys.set("base.lv_name", "lv0");
        for (const auto &n : conf.nodes)
            ids.push_back(n.id());
        router.emplace(root, conf, kNodes[0].name);
        platform_reload();
        for (const Node &n : kNodes) {
            std::string dir = node_dir(n);
            swd::NodeRootOptions opt;
            opt.rpm_database = false;
            ASSERT_EQ(swd::provision_node_root(dir, conf, n.name, opt), "");
            spawn(n, dir);
        }
        ASSERT_EQ(instcomm_pkgdist_ctrl_send_init(*conf.mcast(7), 5010, 5011, 5012, kLead, loop.get()), 0u);
        ASSERT_EQ(instcomm_pkgdist_data_send_init(*conf.mcast(8), 5013, 5014), 0u);
        lead_repo = root.dir() + "/lead_repo/";
        swdtest::make_dirs(lead_repo);
        ASSERT_EQ(instcomm_pkgdist_set_send_repository(lead_repo.c_str(), 1), 0u);
        ASSERT_EQ(instcomm_pkgdist_ctrl_send_set_nodeid(0), 0u);
        ASSERT_EQ(instcomm_pkgdist_ctrl_uc_hdlr_attach(loop.get(), 2, on_reply, &ev), 0u);
    }
    void TearDown() override
    {
        instcomm_pkgdist_ctrl_uc_hdlr_attach(loop.get(), 2, nullptr, nullptr);
        for (pid_t p : pids) {
            ::kill(p, SIGTERM);
            ::waitpid(p, nullptr, 0);
        }
        router.reset();
        platform_reload();
    }
    void spawn(const Node &n, const std::string &dir)
    {
        std::vector<std::string> env = {"SWDEPLOY_ROOT=" + dir,
                                        "SWDEPLOY_NODE=" + n.name,
                                        "SWDEPLOY_ROUTER_CONF=" + router->path(),
                                        "SWDEPLOY_RUN_DIR=" + root.dir() + "/run",
                                        "SWDEPLOY_SIM_CONTROL=" + root.dir() + "/sim_control",
                                        "PATH=" + std::string(SWD_BUILD_DIR) + "/platform-bin:" + getenv("PATH")};
        std::vector<char *> envp;
        for (std::string &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string prog = std::string(SWD_BUILD_DIR) + "/bin/swagentd";
        char *argv[] = {prog.data(), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        pids.push_back(pid);
    }
    void multicast(const Req &r)
    {
        std::string b = r.encode();
        ASSERT_EQ(instcomm_pkgdist_ctrl_send_mc_msg(b.data(), b.size(), 2, 3, nullptr, 0, nullptr, nullptr, nullptr),
                  0u);
    }
    // The next reply from each node, by sender.
    std::map<std::string, std::string> one_each()
    {
        std::map<std::string, std::string> out;
        for (size_t i = 0; i < std::size(kNodes); ++i) {
            std::string e = ev.next();
            out[e.substr(e.find(" from ") + 6, e.find(' ', e.find(" from ") + 6) - e.find(" from ") - 6)] = e;
        }
        return out;
    }

    std::string node_dir(const Node &n) const { return root.dir() + "/nodes/" + std::to_string(n.ip & 0xffff); }

    std::optional<swdtest::ScopedRouter> router;
    std::string lead_repo;
    pdtest::Loop loop;
    pdtest::Events ev;
    std::vector<pid_t> pids;
    std::vector<uint32_t> ids;
};

// Start-up: every agent joins the lead and asks for the system status with
// its node id and nothing else; shows of every kind get one answer from
// each node with the show context, and ids that only agents send are
// dropped without a reply.
TEST_F(AgentsTest, StartUpStatusRequestAndShows)
{
    ASSERT_TRUE(pdtest::wait_until([] { return instcomm_pkgdist_node_class_count(3, nullptr) == 3; }));
    std::map<std::string, std::string> status = one_each();
    for (size_t i = 0; i < std::size(kNodes); ++i)
        EXPECT_EQ(status[pdtest::ip_text(kNodes[i].ip)], swd::format("11 from %s node=%x op=- rc=- type=- ctx=0 tx=0",
                                                                     pdtest::ip_text(kNodes[i].ip).c_str(), ids[i]));

    for (uint32_t dropped : {9u, 11u, 15u, 22u, 40u})
        multicast(Req{.id = dropped, .op = 5});
    for (uint32_t id : {8u, 20u, 23u, 30u, 32u, 34u, 36u, 38u}) {
        multicast(Req{.id = id, .ctx = 3, .txid = 42});
        std::map<std::string, std::string> got = one_each();
        for (size_t i = 0; i < std::size(kNodes); ++i)
            EXPECT_EQ(got[pdtest::ip_text(kNodes[i].ip)],
                      swd::format("%u from %s node=%x op=0 rc=0 type=%s ctx=3 tx=42", id + 1,
                                  pdtest::ip_text(kNodes[i].ip).c_str(), ids[i], kNodes[i].type));
    }
}

// Files pushed by the lead land in every node's cache (storage location 1
// under its own root) and are kept in the prepare store; a clean-up of the
// cache empties both, and what a later push brings is kept again.
TEST_F(AgentsTest, PushedFilesReachThePrepareStoreOfEveryNode)
{
    ASSERT_TRUE(pdtest::wait_until([] { return instcomm_pkgdist_node_class_count(3, nullptr) == 3; }));
    one_each(); // the status requests
    const std::string name = "fibd-1.1-r1.x86_64.rpm";
    const std::string body(70000, 'f');
    {
        swd::FilePtr f(std::fopen((lead_repo + name).c_str(), "we"));
        ASSERT_TRUE(f);
        ASSERT_EQ(std::fwrite(body.data(), 1, body.size(), f.get()), body.size());
    }
    auto push = [&](uint32_t xact) {
        char *names[] = {const_cast<char *>(name.c_str())};
        ASSERT_EQ(instcomm_pkgdist_data_send_file(names, 1, 1, 1, 1, xact, 3, nullptr, 0, loop.get(), on_sent, &ev),
                  0u);
        std::string done = ev.next();
        EXPECT_EQ(done.rfind(swd::format("sent %u status=0 ", xact), 0), 0u) << done;
    };
    auto prepared_everywhere = [&](bool want) {
        return pdtest::wait_until([&] {
            for (const Node &n : kNodes) {
                std::string p = node_dir(n) + "/install/swagent/prepared/" + name;
                if (want != (::access(p.c_str(), F_OK) == 0))
                    return false;
                if (want && swdtest::read_file(p) != body)
                    return false;
            }
            return true;
        });
    };
    push(1);
    EXPECT_TRUE(prepared_everywhere(true));
    for (const Node &n : kNodes)
        EXPECT_TRUE(swdtest::read_file(node_dir(n) + "/install/swagent/cache/" + name) == body) << n.name;

    multicast(Req{.id = 2, .op = 7});
    for (const auto &[ip, reply] : one_each())
        EXPECT_TRUE(reply.starts_with("2 from " + ip + " ") && reply.find(" op=7 rc=0 ") != std::string::npos) << reply;
    EXPECT_TRUE(prepared_everywhere(false));
    for (const Node &n : kNodes)
        EXPECT_NE(::access((node_dir(n) + "/install/swagent/cache/" + name).c_str(), F_OK), 0) << n.name;

    push(2);
    EXPECT_TRUE(prepared_everywhere(true));
    // Nothing of it outside the node roots.
    EXPECT_NE(::access("/install/swagent", F_OK), 0);
}

} // namespace
