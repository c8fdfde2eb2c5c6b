// Directory synchronisation over the real package distribution. The lead
// route processor (peersync_lead_proc: libpeersync over libfilecast_tx) runs
// in a process of its own; this process is the other route processor as the
// node install agent runs it: the receiving side of distribution
// (libfilecast_rx) hands the lead's install message 7 to
// instcomm_rp_sync_process_mfl on the loop the library was started with, and
// the pulls complete there. Each node has its own root; storage location 2 is
// the install database on both.
#include "events_test_util.h"
#include "instcomm_sync.h"
#include "instmsg_wire.h"
#include "pkgdist_ctrl_recv.h"
#include "pkgdist_data_recv.h"
#include "pkgdist_rx_harness.hpp"
#include "pkgdist_wire.hpp"
#include "swd_test_support.h"

#include "noderoot.h"
#include "swd/format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;
namespace wire = pkgdist::wire;
using pdtest::ip_text;
using pdtest::RxRouter;

namespace
{

constexpr uint32_t kLeadSlot = 0, kNodeSlot = 1;
constexpr uint32_t kRpCardClass = 1;
const std::string kInstdb = "/var/log/install/instdb";

std::vector<std::string> trace(const char *buffer)
{
    std::vector<std::string> out;
    ringlog_read(
        ringlog_find(buffer),
        [](void *ctx, uint64_t, uint32_t, int, const char *text) {
            static_cast<std::vector<std::string> *>(ctx)->push_back(text);
        },
        &out);
    return out;
}

// The lead's pushes as this node's distribution announces and ends them.
struct Pushes {
    std::mutex mu;
    std::vector<std::string> started;
    evtest::Latch done;
};

void on_install_msg(void *payload, uint64_t size, void *)
{
    wirec_instmsg_mgr_msg msg{};
    if (wirec_instmsg_mgr_msg_decode_ext(&msg, payload, size, wirec_plain_alloc, nullptr, 0) == 0 && msg.msg_id == 7) {
        EXPECT_EQ(instcomm_rp_sync_process_mfl(&msg.mfl), 0u);
    }
    wirec_instmsg_mgr_msg_free_ext(&msg, wirec_plain_free, nullptr, 0);
}

void on_push_start(uint64_t status, char **names, uint32_t count, uint32_t file_type, uint32_t loc, uint32_t xact,
                   void *ctx)
{
    auto *p = static_cast<Pushes *>(ctx);
    std::string e =
        swd::format("status=%lx type=%u loc=%u xact=%u", static_cast<unsigned long>(status), file_type, loc, xact);
    for (uint32_t i = 0; i < count; i++)
        e += std::string(" ") + names[i];
    std::lock_guard g(p->mu);
    p->started.push_back(e);
}

void on_push_done(uint64_t, uint32_t, void *ctx)
{
    static_cast<Pushes *>(ctx)->done.open();
}

// Lead directory: a/one.txt, big.bin (60000 B), c.txt. Node directory: no
// a/, a short big.bin, the same c.txt, extra.txt and x.tmp. The lead
// broadcasts its list, the node pulls the two files, deletes extra.txt,
// keeps x.tmp and reaches initial data sync once; the lead's first push
// reaches the node's install database.
TEST(PeerSyncOverDistribution, NodeMirrorsTheLeadsInstallDatabase)
{
    RxRouter router(61);
    swdtest::TempRoot lead_root;
    swdtest::TempRoot node_root; // the node root of this process from here on
    lead_root.write(kInstdb + "/a/one.txt", "one\n");
    lead_root.write(kInstdb + "/big.bin", std::string(60000, 'b'));
    lead_root.write(kInstdb + "/c.txt", "same\n");
    node_root.write(kInstdb + "/big.bin", "short");
    node_root.write(kInstdb + "/c.txt", "same\n");
    node_root.write(kInstdb + "/extra.txt", "gone\n");
    node_root.write(kInstdb + "/x.tmp", "partial");
    const std::string lead_db = lead_root.path(kInstdb), node_db = node_root.path(kInstdb);

    pdtest::LineProc lead(
        "peersync_lead_proc",
        {ip_text(router.group()), ip_text(router.ip(kLeadSlot)), std::to_string(RxRouter::nodeid(kLeadSlot))},
        {"SWDEPLOY_ROOT=" + lead_root.dir()});

    evtest::LoopThread lt("node_rp");
    evtest::Latch idt;
    Pushes pushes;
    ASSERT_EQ(instcomm_pkgdist_ctrl_recv_init(router.group(), wire::kCtrlMcPort, wire::kLeadPort, wire::kRecvPort,
                                              kRpCardClass, router.ip(kNodeSlot), 0),
              0u);
    ASSERT_EQ(instcomm_pkgdist_ctrl_recv_set_nodeid(RxRouter::nodeid(kNodeSlot)), 0u);
    ASSERT_EQ(instcomm_pkgdist_data_recv_init((router.group() & ~0xffu) | 8u, wire::kDataMcPort, wire::kRequestPort),
              0u);
    ASSERT_EQ(instcomm_pkgdist_set_recv_repository((swd::root_path(kInstdb) + "/").c_str(), 2, 0), 0u);
    ASSERT_EQ(instcomm_pkgdist_ctrl_mc_hdlr_attach(lt.loop(), 2, on_install_msg, nullptr), 0u);
    ASSERT_EQ(instcomm_pkgdist_data_file_xact_start_hdlr_attach(lt.loop(), on_push_start, &pushes), 0u);
    ASSERT_EQ(instcomm_pkgdist_data_file_xact_done_hdlr_attach(lt.loop(), on_push_done, &pushes), 0u);
    ASSERT_EQ(instcomm_rp_sync_init(nullptr, lt.loop()), 0u);
    instcomm_rp_sync_set_idt_cb([](void *l) { static_cast<evtest::Latch *>(l)->open(); }, &idt);
    instcomm_rp_sync_set_dir(2, kInstdb.c_str(), 1);
    lt.start();
    ASSERT_EQ(lead.next("rchg", 20000), "rchg " + ip_text(router.ip(kNodeSlot)) + " up=1");

    lead.cmd("mfl");
    ASSERT_EQ(lead.next("ok"), "ok 0");
    ASSERT_TRUE(idt.wait(std::chrono::seconds(60))) << "the node never reached initial data sync";
    EXPECT_EQ(lead.next("mc", 20000), "mc status=0 n=1");

    EXPECT_EQ(swdtest::read_file(node_db + "/a/one.txt"), "one\n");
    EXPECT_EQ(swdtest::read_file(node_db + "/big.bin"), std::string(60000, 'b'));
    EXPECT_EQ(swdtest::read_file(node_db + "/c.txt"), "same\n");
    EXPECT_FALSE(fs::exists(node_db + "/extra.txt"));
    EXPECT_EQ(swdtest::read_file(node_db + "/x.tmp"), "partial") << "a transfer in progress is kept";

    std::vector<std::string> lines, errors;
    evtest::on_loop(lt.loop(), [&] {
        lines = trace("rpsync");
        errors = trace("rpsync_err");
    });
    auto count = [&](const std::string &line) { return std::count(lines.begin(), lines.end(), line); };
    EXPECT_EQ(count("[PULLING] file=a/one.txt size=4 prio=2 xact_id=100\n"), 1);
    EXPECT_EQ(count("[PULLING] file=big.bin size=60000 prio=4 xact_id=101\n"), 1);
    EXPECT_EQ(count("[RECV] file=a/one.txt, xact_id=100, result=Success (0x0)\n"), 1);
    EXPECT_EQ(count("[RECV] file=big.bin, xact_id=101, result=Success (0x0)\n"), 1);
    EXPECT_EQ(count("[DELETING] " + node_db + "/extra.txt\n"), 1);
    EXPECT_EQ(count("Last file rxd, repo[2] is now in-sync\n"), 1);
    EXPECT_EQ(count("Node achieved Initial Data Sync (IDT)\n"), 1);
    EXPECT_EQ(errors, std::vector<std::string>{});

    // The lead's first push of its process.
    lead_root.write(kInstdb + "/add_ids/add_id.5", "p 3\n");
    lead.cmd("push add_ids/add_id.5");
    ASSERT_EQ(lead.next("ok"), "ok 0");
    EXPECT_EQ(lead.next("push", 20000), "push status=0 xact=300 n=1 0@" + ip_text(router.ip(kNodeSlot)));
    ASSERT_TRUE(pushes.done.wait(std::chrono::seconds(20)));
    {
        std::lock_guard g(pushes.mu);
        EXPECT_EQ(pushes.started, std::vector<std::string>{"status=0 type=5 loc=2 xact=300 add_ids/add_id.5"});
    }
    EXPECT_EQ(swdtest::read_file(node_db + "/add_ids/add_id.5"), "p 3\n");
    lt.stop();
}

} // namespace
