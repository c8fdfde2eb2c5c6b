// What the views' tests share: the daemon on the fixture's reactor, a
// multicast that keeps its completion for the test to deliver, node ids that
// are the nodes' addresses, agents' answers, and the answer a request got.
#pragma once

#include "instmgr_edm.h"
#include "peers_fixture.hpp"

#include "parcel.h"

#include <string>
#include <vector>

namespace viewstest
{

struct Sent {
    wirec_instmsg_mgr_msg msg; // decoded
    pkgdist_ctrl_mc_status_cb_t cb;
    void *ctx;
};

class ViewsTest : public peerstest::DaemonTest
{
  protected:
    void SetUp() override;
    void TearDown() override;

    // Live nodes (gl's inventory) with these addresses.
    void set_nodes(const std::vector<uint32_t> &ips);
    // Delivers the completion of multicast `k` with the statuses of `ips`
    // (0 acknowledged) on the reactor.
    void complete(size_t k, const std::vector<std::pair<uint32_t, uint64_t>> &nodes);
    // An agent's answer to multicast `k` from node `ip`, on the reactor.
    void answer(size_t k, uint32_t ip, uint32_t msg_id, const char *card = "RP",
                const std::vector<std::string> &pkgs = {"pkg-a-1.0.0-r1"});
    std::vector<Sent> sent;
};

// The decoded record of a request's answer (the test frees it with
// parcel_free_indirections).
template <typename Rec> bool decode(const regtree_edm_req_t &req, Rec *out, const parcel_descriptor &desc)
{
    if (req.value.buffer == nullptr)
        return false;
    return parcel_decode(req.value.buffer, req.value.length, out, &desc) == 0;
}

} // namespace viewstest
