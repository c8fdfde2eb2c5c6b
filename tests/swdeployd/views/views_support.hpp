// What the views' tests share: the daemon on the fixture's reactor, a
// multicast that keeps its completion for the test to deliver, node ids that
// are the nodes' addresses, agents' answers, the answer a request got, the
// views served on the system database and swctl reading them.
#pragma once

#include "peers_fixture.hpp"
#include "views/instmgr_edm.h"

#include "parcel.h"
#include "regtree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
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

// The views of the SDR's oper root served on the system database from the
// daemon's own path table, and a reader bound there.
class ServedViews : public ViewsTest
{
  protected:
    static constexpr const char *k_root = "/oper/swdeployd/gl/";
    void SetUp() override;
    void TearDown() override;
    // Reads the record at `path` (below the root) as swctl does: false when
    // the read or the decoding fails (the test frees it with
    // parcel_free_indirections).
    template <typename Rec> bool read(const std::string &path, Rec &rec, const parcel_descriptor &desc)
    {
        void *buf = nullptr;
        uint32_t len = 0;
        uint32_t rc = regtree_item_get(reader, path.c_str(), REGTREE_KIND_PARCEL, &buf, &len, 0);
        bool ok = rc == 0 && parcel_decode(buf, len, &rec, &desc) == 0;
        std::free(buf);
        return ok;
    }
    swdtest::DataManagerThread dm;
    regtree_conn_t *reader = nullptr;
};

// Served views over the stored active profile that a test sets; the fixture
// releases it.
class ServedProfileViews : public ServedViews
{
  protected:
    void TearDown() override;
};

// A software profile with the boot image "zorv-mini-x64-7.1.1" (version
// 7.1.1) and one entry per package name, in `entries` (which point into
// `names`; both stay the caller's).
void base_profile(wirec_inst_sw_profile_sdr_ext &p, const std::vector<std::string> &names,
                  std::vector<wirec_inst_sw_profile_pkg> &entries);

// swctl run with these words: its exit status (-1 when it did not exit) and
// what it printed.
std::pair<int, std::string> swctl(std::vector<std::string> words);

// A request as the server hands it to a handler; frees what it was answered.
struct Req : regtree_edm_req_t {
    explicit Req(uint32_t o = REGTREE_EDM_OP_GET) : regtree_edm_req_t{} { op = o; }
    ~Req()
    {
        std::free(value.buffer);
        regtree_edm_list_free(list);
    }
};

// The keys of a path: string keys (given string-encoded), or one number.
struct Keys {
    Keys(std::vector<const char *> texts)
    {
        keys.count = static_cast<uint32_t>(texts.size());
        for (size_t i = 0; i < texts.size(); ++i)
            keys.key[i] = texts[i];
    }
    explicit Keys(uint32_t number) : value(number)
    {
        keys.count = 1;
        keys.key[0] = &value;
    }
    uint32_t value = 0;
    regtree_edm_keys_t keys{};
};

// A path whose elements after `fixed` are keys, string-encoded.
inline std::string key_path(const std::string &fixed, const std::vector<std::string> &keys)
{
    std::string p = fixed;
    for (const std::string &k : keys) {
        char *enc = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(regtree_string_encode(k.c_str(), &enc, &len), 0u);
        p += "/" + std::string(enc != nullptr ? enc : "");
        std::free(enc);
    }
    return p;
}

// The decoded record of a request's answer (the test frees it with
// parcel_free_indirections).
template <typename Rec> bool decode(const regtree_edm_req_t &req, Rec *out, const parcel_descriptor &desc)
{
    if (req.value.buffer == nullptr)
        return false;
    return parcel_decode(req.value.buffer, req.value.length, out, &desc) == 0;
}

} // namespace viewstest
