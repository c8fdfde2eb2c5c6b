// The agent's software change on a real node root: packages built and
// installed with rpm, the load path and the install view switched by the
// load-path library. In the old package format an activation adds the new
// element in front of the old one (which stays installed and active).
#include "activeview.h"
#include "agent.hpp"
#include "instcomm_rpm_cache.h"
#include "node_ops.hpp"
#include "rpm_db.h"
#include "rpm_fixture.h"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace
{

const std::string kPkgRoot = "/opt/ostrela/ZORV/packages";

class AgentRpmTest : public swdtest::RootedTest
{
  protected:
    swdtest::ScopedEnv path_{"PATH", std::string(SWD_BUILD_DIR) + "/platform-bin:" + getenv("PATH")};
    ~AgentRpmTest() override { instcomm_rpm_cleanup_rpm_mdata_list(); }

    std::string build(const std::string &version, const std::string &content)
    {
        swdfixture::RpmRecipe s;
        s.name = "fibd";
        s.version = version;
        s.release = "r1";
        s.group = "Zorv";
        s.tags = {{"VMTYPE", "zorv"}, {"RESTARTTYPE", "dependent"}};
        s.files = {{kPkgRoot + "/fibd-" + version + "-r1/bin/fibd", content}};
        return swdfixture::build_rpm(s, root.path("/pkgs"));
    }

    std::string link_at(const std::string &abs)
    {
        char target[4096];
        ssize_t n = readlink(root.path(abs).c_str(), target, sizeof target - 1);
        return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("(none)");
    }
};

std::string request(uint32_t id, uint32_t op, const char *name)
{
    wirec_instmsg_mgr_msg m{};
    m.msg_id = id;
    m.op_id = op;
    WIREC_SET(&m, 1);
    WIREC_SET(&m, 2);
    char *names[] = {const_cast<char *>(name)};
    if (name) {
        m.pkg_names = names;
        m.pkg_count = 1;
        WIREC_SET(&m, 3);
    }
    m.swc_begin.activate = 1;
    m.swc_begin.restart_type = 1;
    WIREC_SET(&m.swc_begin, 1);
    WIREC_SET(&m.swc_begin, 2);
    WIREC_SET(&m, 4);
    uint64_t n = wirec_instmsg_mgr_msg_encode_ext(&m, nullptr, 0, nullptr, nullptr, 0);
    std::string out(n, '\0');
    wirec_instmsg_mgr_msg_encode_ext(&m, out.data(), n, nullptr, nullptr, 0);
    return out;
}

TEST_F(AgentRpmTest, ActivationSwitchesLoadPathAndViewAndKeepsWhatStaysActive)
{
    std::string old_rpm = build("1.0", "old");
    std::string new_rpm = build("1.1", "new");
    swdtest::install_rpms({old_rpm});
    ASSERT_EQ(instcomm_ldpath_write_local_ldpath("", nullptr, 3, nullptr), 0u);
    std::vector<char *> files = {old_rpm.data()};
    ASSERT_EQ(instcomm_ldpath_add_ldpath_from_rpm_list(files.data(), 1, nullptr, 3, 1, 0), 0u);
    ASSERT_EQ(link_at("/pkg/bin/fibd"), kPkgRoot + "/fibd-1.0-r1/bin/fibd");
    std::filesystem::create_directories(root.path("/install/swagent/prepared"));
    std::filesystem::copy_file(new_rpm, root.path("/install/swagent/prepared/") +
                                            std::filesystem::path(new_rpm).filename().string());

    swagent::RootNodeOps ops(0);
    std::vector<std::string> sent;
    swagent::AgentHooks h;
    h.send = [&sent](const std::string &b, uint32_t) { sent.push_back(b); };
    h.crash = [] { FAIL() << "no crash expected"; };
    swagent::Agent agent({0x201, 0x7f090202, "LC", "0/0/VM1", false}, {}, ops, h);
    ASSERT_EQ(agent.start(), 0);
    auto ask = [&](uint32_t id, const char *name) {
        sent.clear();
        std::string b = request(id, 7, name);
        agent.handle(b.data(), b.size());
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? swagent::Reply{} : *swagent::decode_reply(sent[0]);
    };

    swagent::Reply b = ask(3, "fibd-1.1-r1");
    ASSERT_EQ(b.result, 0u) << b.error_text.value_or("");
    EXPECT_EQ(ops.active_ldpath(), "fibd-1.0");
    swagent::Reply g = ask(12, "fibd-1.1-r1");
    ASSERT_EQ(g.result, 0u) << g.error_text.value_or("");
    ASSERT_TRUE(g.swc_go);
    EXPECT_EQ(g.swc_go->proc_names.size(), g.swc_go->impact_codes.size());
    EXPECT_EQ(ops.active_ldpath(), "fibd-1.1:fibd-1.0");
    EXPECT_EQ(link_at("/pkg/bin/fibd"), kPkgRoot + "/fibd-1.1-r1/bin/fibd");
    EXPECT_EQ(ask(4, nullptr).result, 0u);
    std::string out;
    swdfixture::run_argv({"rpm", "-q", "fibd"}, &out);
    EXPECT_EQ(out, "fibd-1.0-r1.x86_64\nfibd-1.1-r1.x86_64\n");
}

} // namespace
