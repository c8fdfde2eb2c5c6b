// A process that loads both libfilecast_tx and libfilecast_rx: each keeps
// its own process-wide state (addresses, node ids, sockets, databases) under
// the same names. The lead and the receiver of this process talk to each
// other; a shared copy of any of them would put one side's address or node
// id in the other side's packets.
#include "pkgdist_ctrl_recv.h"
#include "pkgdist_ctrl_send.h"
#include "pkgdist_rx_harness.hpp"
#include "pkgdist_wire.hpp"

#include "swd/format.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace wire = pkgdist::wire;
using namespace pdtest;

namespace
{

// Each callback here turns its arguments into one line of text and pushes it to the Events passed
// as ctx, so the test can check content and order with next(). The wording and number formats must
// match the expected strings below exactly.
void on_lead(uint32_t ip, uint32_t pid, uint32_t failover, void *ctx)
{
    static_cast<Events *>(ctx)->push(swd::format("lead %s pid=%u fo=%u", ip_text(ip).c_str(), pid, failover));
}
void on_recv_change(uint32_t ip, uint32_t pid, uint32_t up, void *ctx)
{
    static_cast<Events *>(ctx)->push(swd::format("rchg %s pid=%u up=%u", ip_text(ip).c_str(), pid, up));
}
// The payload is ignored: only the size reaches the event, so this test doesn't check message
// bytes.
void on_msg(void *, uint64_t size, void *ctx)
{
    static_cast<Events *>(ctx)->push(swd::format("msg size=%lu", static_cast<unsigned long>(size)));
}
void on_uc_msg(void *, uint64_t size, uint32_t sender, void *ctx)
{
    static_cast<Events *>(ctx)->push(
        swd::format("uc from=%s size=%lu", ip_text(sender).c_str(), static_cast<unsigned long>(size)));
}
// Lists the address of each node but not its own status, so one settled receiver gives "mc
// status=0 n=1 " and its address.
void on_mc_status(uint64_t status, void *ctx, pkgdist_node_status *nodes, uint32_t count)
{
    std::string e = swd::format("mc status=%lx n=%u", static_cast<unsigned long>(status), count);
    for (uint32_t i = 0; i < count; ++i)
        e += " " + ip_text(nodes[i].node_ip);
    static_cast<Events *>(ctx)->push(e);
}
void on_status(uint64_t status, void *ctx)
{
    static_cast<Events *>(ctx)->push(swd::format("status=%lx", static_cast<unsigned long>(status)));
}

TEST(BothSides, OneProcessKeepsTheSameNamedStateOfEachLibraryApart)
{
    RxRouter router(254);
    // Callbacks of the lead's library push to tx_ev and those of the receiver's to rx_ev. Order is
    // checked within each queue, not between the two.
    Events tx_ev, rx_ev;
    // Declared after the queues, so it is destroyed before them and a callback still pending on it
    // finds them alive.
    Loop loop;
    const uint32_t lead = router.ip(0), rx = router.ip(2);
    ASSERT_EQ(
        instcomm_pkgdist_ctrl_recv_init(router.group(), wire::kCtrlMcPort, wire::kLeadPort, wire::kRecvPort, 1, rx, 0),
        0u);
    ASSERT_EQ(instcomm_pkgdist_ctrl_recv_set_nodeid(RxRouter::nodeid(2)), 0u);
    ASSERT_EQ(instcomm_pkgdist_ctrl_register_lead_change(loop.get(), on_lead, &rx_ev), 0u);
    ASSERT_EQ(instcomm_pkgdist_ctrl_mc_hdlr_attach(loop.get(), 2, on_msg, &rx_ev), 0u);
    // Set after the receiver's node id and with another slot's value: if both libraries shared one
    // variable, this call would overwrite slot 2 with slot 0 and the lookups for rx below would
    // fail.
    ASSERT_EQ(instcomm_pkgdist_ctrl_send_set_nodeid(RxRouter::nodeid(0)), 0u);
    ASSERT_EQ(instcomm_pkgdist_ctrl_register_recv_change(loop.get(), on_recv_change, &tx_ev), 0u);
    ASSERT_EQ(instcomm_pkgdist_ctrl_uc_hdlr_attach(loop.get(), 2, on_uc_msg, &tx_ev), 0u);
    // The lead starts last, once all four handlers are registered, so the first lead and receiver
    // events have somewhere to go.
    ASSERT_EQ(instcomm_pkgdist_ctrl_send_init(router.group(), wire::kCtrlMcPort, wire::kLeadPort, wire::kRecvPort, lead,
                                              loop.get()),
              0u);
    const int pid = getpid();
    EXPECT_EQ(rx_ev.next(), swd::format("lead %s pid=%d fo=0", ip_text(lead).c_str(), pid));
    // Waiting for this event also makes the node id lookups below valid, since the lead has heard
    // the receiver by then.
    EXPECT_EQ(tx_ev.next(), swd::format("rchg %s pid=%d up=1", ip_text(rx).c_str(), pid));
    // The receiver's headers carried its own node id, the lead's its own.
    EXPECT_EQ(instcomm_pkgdist_get_nodeid_for_ip(rx), RxRouter::nodeid(2));
    EXPECT_STREQ(instcomm_pkgdist_get_node_str_for_ip(rx), "0/2/CPU0");
    // The lead's own address is not among the receivers it has heard, so the lookup gives the
    // value for an unknown node.
    EXPECT_EQ(instcomm_pkgdist_get_nodeid_for_ip(lead), 0xFFFFFFFFu);

    const char text[] = "both ways";
    // Card class 1 matches the class given to the receiver's init, and message class 2 the
    // attached handler. The size is 10: nine characters and the terminating zero.
    ASSERT_EQ(instcomm_pkgdist_ctrl_send_mc_msg(text, sizeof text, 2, 1, nullptr, 0, loop.get(), on_mc_status, &tx_ev),
              0u);
    EXPECT_EQ(rx_ev.next(), swd::format("msg size=%zu", sizeof text));
    EXPECT_EQ(tx_ev.next(), "mc status=0 n=1 " + ip_text(rx));
    // The other direction sends only the first 4 bytes. The lead's handler reports them in tx_ev,
    // while the sender's completion status comes back in rx_ev.
    ASSERT_EQ(instcomm_pkgdist_ctrl_send_lead_msg(text, 4, 2, loop.get(), on_status, &rx_ev), 0u);
    EXPECT_EQ(tx_ev.next(), "uc from=" + ip_text(rx) + " size=4");
    EXPECT_EQ(rx_ev.next(), "status=0");

    // Null callbacks detach the handlers before the loop and queues they point to, all locals of
    // this test, go out of scope.
    instcomm_pkgdist_ctrl_register_lead_change(loop.get(), nullptr, nullptr);
    instcomm_pkgdist_ctrl_mc_hdlr_attach(loop.get(), 2, nullptr, nullptr);
    instcomm_pkgdist_ctrl_register_recv_change(loop.get(), nullptr, nullptr);
    instcomm_pkgdist_ctrl_uc_hdlr_attach(loop.get(), 2, nullptr, nullptr);
}

} // namespace
