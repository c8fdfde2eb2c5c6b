// The administration plane's actions ("/action/instmgr-action/gl/") on the
// daemon's library against the scripted plane: each path's keys become the
// plane's request (kinds 29-35) with the SDR header over the daemon's real
// client, the read stays open under its raised limit until the plane's reply
// resumes it with the operation id or the plane's refusal; bad keys are
// answered at once and nothing is sent.
//
// The system database's side is wrapped: the raise of the read's limit and
// the resume of the open read are recorded.
#include "peers_fixture.hpp"
#include "views_support.hpp"

#include "plane/instmgr_replies.h"
#include "plane/instmgr_tolv.h"
#include "tstamp.h"
#include "views/instmgr_edm.h"
#include "views/instmgr_edm_action.h"

#include "parcel.h"
#include "regtree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace
{
using viewstest::key_path;

struct Resumed {
    regtree_edm_req_t *req;
    uint32_t code;
    std::optional<std::string> op_id, log;
};
std::mutex mu;
std::vector<uint32_t> limits;
std::vector<Resumed> resumed;

// The records' texts.
struct Answer {
    uint64_t rc = 0;
    std::optional<std::string> op_id, log;
};
Answer decode(regtree_value_t &value)
{
    Answer a;
    if (value.buffer == nullptr)
        return a;
    instmgr_tolv_operation_id rec{};
    EXPECT_EQ(parcel_decode(value.buffer, value.length, &rec, &instmgr_tolv_operation_id_parcel), 0u);
    if (rec.OperationID != nullptr)
        a.op_id = rec.OperationID;
    if (rec.Log != nullptr)
        a.log = rec.Log;
    parcel_free_indirections(&rec, &instmgr_tolv_operation_id_parcel);
    std::free(value.buffer);
    value.buffer = nullptr;
    return a;
}
} // namespace

extern "C" uint32_t __wrap_regtree_restart_timeout_edm(regtree_edm_req_t *, uint32_t seconds)
{
    std::lock_guard g(mu);
    limits.push_back(seconds);
    return 0;
}

// On the reactor thread, from the plane's reply.
extern "C" uint32_t __wrap_regtree_edm_get_resume(regtree_edm_req_t *req, uint32_t code)
{
    Answer a = decode(req->value);
    std::lock_guard g(mu);
    resumed.push_back({req, code, a.op_id, a.log});
    return 0;
}

extern "C" const regtree_tgen_table_t instmgr_edm_tolv_action_tgen_data;

namespace
{
using peerstest::DaemonTest;

// One action request as the plane decoded it.
struct PlaneCall {
    uint32_t kind = 0;
    std::string sdr_name; // "" without the header
    uint32_t sdr_id = 0;
    std::vector<std::string> names, nodes;
    std::vector<uint32_t> ids;
    std::optional<uint32_t> kind_word, source_type;
    std::string user, server, path;
};
std::vector<PlaneCall> plane_calls;
// The plane's answer: an operation id (with errno 0), or a refusal with this
// text (errno 1).
int32_t answer_id = 42;
std::optional<std::string> refusal;

std::vector<std::string> texts(char *const *list, uint32_t n)
{
    return list != nullptr ? std::vector<std::string>(list, list + n) : std::vector<std::string>{};
}

template <typename Req, typename Rep>
void on_action(tolv_instmgr_server_t *s, const tolv_instmgr_request_info_t *info, const void *request, void *)
{
    const auto *q = static_cast<const Req *>(request);
    PlaneCall c;
    c.kind = info->kind;
    if (WIREC_HAS(q, 1)) {
        c.sdr_name = q->hdr.sdr_name != nullptr ? q->hdr.sdr_name : "";
        c.sdr_id = q->hdr.sdr_id;
    }
    if constexpr (requires { q->source_type; }) {
        if (WIREC_HAS(q, 2))
            c.source_type = q->source_type;
        c.user = WIREC_HAS(q, 3) && q->user != nullptr ? q->user : "";
        c.server = WIREC_HAS(q, 4) && q->server != nullptr ? q->server : "";
        c.path = WIREC_HAS(q, 5) && q->path != nullptr ? q->path : "";
        if (WIREC_HAS(q, 6))
            c.names = texts(q->pkgs, q->pkgs_cnt);
    } else if constexpr (requires { q->kind; }) {
        if (WIREC_HAS(q, 2))
            c.names = texts(q->names, q->names_cnt);
        if (WIREC_HAS(q, 3))
            c.ids.assign(q->ids, q->ids + q->ids_cnt);
        if (WIREC_HAS(q, 4))
            c.kind_word = q->kind;
        if constexpr (requires { q->nodes; })
            if (WIREC_HAS(q, 5))
                c.nodes = texts(q->nodes, q->nodes_cnt);
    } else if constexpr (requires { q->names; }) {
        if (WIREC_HAS(q, 3))
            c.names = texts(q->names, q->names_cnt);
    }
    Rep rep{};
    std::string text;
    {
        std::lock_guard g(mu);
        plane_calls.push_back(c);
        if (refusal) {
            text = *refusal;
            rep.err_no = 1;
            rep.errmsg = text.data();
            WIREC_SET(&rep, 1);
            WIREC_SET(&rep, 2);
        } else {
            // As the plane simulator answers a started action: errno 0 and
            // the operation's id.
            rep.err_no = 0;
            rep.op_id = answer_id;
            WIREC_SET(&rep, 1);
            WIREC_SET(&rep, 3);
        }
    }
    tolv_instmgr_server_reply(s, info->conn, info->kind, info->request_id, &rep, 0);
}

class PlaneActionsTest : public DaemonTest
{
  protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        std::lock_guard g(mu);
        limits.clear();
        resumed.clear();
        plane_calls.clear();
        answer_id = 42;
        refusal.reset();
    }
    // The daemon's client connected to the scripted plane, which answers
    // every action.
    void connect()
    {
        tstamp_reset();
        tstamp_set_scale(50);
        connect_sdr_plane(
            {{29,
              on_action<wirec_tolv_sdr_inst_add_action_for_tolv_req, wirec_tolv_sdr_inst_add_action_for_tolv_reply>},
             {30, on_action<wirec_tolv_sdr_inst_remove_action_for_tolv_req,
                            wirec_tolv_sdr_inst_remove_action_for_tolv_reply>},
             {31, on_action<wirec_tolv_sdr_inst_prepare_action_for_tolv_req,
                            wirec_tolv_sdr_inst_prepare_action_for_tolv_reply>},
             {32, on_action<wirec_tolv_sdr_inst_activate_action_for_tolv_req,
                            wirec_tolv_sdr_inst_activate_action_for_tolv_reply>},
             {33, on_action<wirec_tolv_sdr_inst_deactivate_action_for_tolv_req,
                            wirec_tolv_sdr_inst_deactivate_action_for_tolv_reply>},
             {34, on_action<wirec_tolv_sdr_inst_extract_action_for_tolv_req,
                            wirec_tolv_sdr_inst_extract_action_for_tolv_reply>},
             {35, on_action<wirec_tolv_sdr_inst_install_commit_for_tolv_req,
                            wirec_tolv_sdr_inst_install_commit_for_tolv_reply>}});
        ASSERT_TRUE(wait_logged("Connected to tolvaran instmgr\n"));
    }
    // Reads the path on the plane's action table: the answer given at once
    // (rc REGTREE_SUSPENDED when the read stays open).
    static Answer read(regtree_edm_req_t &req, const std::string &p)
    {
        req = regtree_edm_req_t{};
        req.op = REGTREE_EDM_OP_GET;
        uint64_t rc =
            backend_edm_get(&instmgr_edm_tolv_action_tgen_data, &req, p.c_str(), &req.value, nullptr, nullptr);
        Answer a = decode(req.value);
        a.rc = rc;
        return a;
    }
    // Waits (bounded) until the open reads have been resumed n times.
    bool wait_resumed(size_t n)
    {
        for (int i = 0; i < 50000; ++i) {
            {
                std::lock_guard g(mu);
                if (resumed.size() >= n)
                    return true;
            }
            evtest::on_loop(plane_loop.loop(), [] {});
            on_reactor([] {});
        }
        return false;
    }
    static std::vector<PlaneCall> calls()
    {
        std::lock_guard g(mu);
        return plane_calls;
    }
};

TEST_F(PlaneActionsTest, EachPathSendsItsRequestAndThePlanesReplyAnswersTheOpenRead)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    regtree_edm_req_t req{};
    Answer a = read(req, key_path("add/source", {"scp:user@host:/path", "p1"}));
    EXPECT_EQ(a.rc, REGTREE_SUSPENDED);
    EXPECT_EQ(a.op_id, std::nullopt);
    ASSERT_TRUE(wait_resumed(1));
    {
        std::lock_guard g(mu);
        ASSERT_EQ(plane_calls.size(), 1u);
        const PlaneCall &add = plane_calls[0];
        EXPECT_EQ(add.kind, 29u);
        EXPECT_EQ(add.sdr_name, "default-sdr");
        EXPECT_EQ(add.sdr_id, 1u);
        EXPECT_EQ(add.source_type, 2u);
        EXPECT_EQ(add.user, "user");
        EXPECT_EQ(add.server, "host");
        EXPECT_EQ(add.path, "/path");
        EXPECT_EQ(add.names, std::vector<std::string>{"p1"});
        EXPECT_EQ(limits, std::vector<uint32_t>{1800});
        // The plane's reply resumes the read with the operation id.
        ASSERT_EQ(resumed.size(), 1u);
        EXPECT_EQ(resumed[0].req, &req);
        EXPECT_EQ(resumed[0].op_id, std::optional<std::string>("42"));
        EXPECT_EQ(resumed[0].log, std::nullopt);
    }
    struct Case {
        std::string path;
        uint32_t kind;
        std::vector<std::string> names;
        std::vector<uint32_t> ids;
        std::optional<uint32_t> kind_word;
        std::optional<uint32_t> source_type = std::nullopt;
        std::string server = "", path_field = "";
    } cases[] = {
        {key_path("add/source", {"/d", "p1", "p2"}), 29, {"p1", "p2"}, {}, std::nullopt, 0u, "", "/d"},
        {key_path("add/source", {"tftp://srv/a/b", "p1"}), 29, {"p1"}, {}, std::nullopt, 1u, "srv", "/a/b"},
        {"prepareclean/clean", 31, {}, {}, 0u},
        {"prepare/packages/a/b", 31, {"a", "b"}, {}, 1u},
        {"activatepackage/activate", 32, {}, {}, 3u},
        {"activate/ids/3/4", 32, {}, {3, 4}, 2u},
        {"deactivate/ids/5", 33, {}, {5}, 2u},
        {"remove/packages/x/y", 30, {"x", "y"}, {}, 1u},
        {"extract/packages/x", 34, {"x"}, {}, std::nullopt},
        {"commitpackage/commit", 35, {}, {}, std::nullopt},
    };
    size_t n = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        answer_id = static_cast<int32_t>(100 + n);
        a = read(req, c.path);
        EXPECT_EQ(a.rc, REGTREE_SUSPENDED);
        ASSERT_TRUE(wait_resumed(++n));
        std::lock_guard g(mu);
        ASSERT_EQ(plane_calls.size(), n);
        const PlaneCall &got = plane_calls.back();
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.sdr_name, "default-sdr");
        EXPECT_EQ(got.names, c.names);
        EXPECT_EQ(got.ids, c.ids);
        EXPECT_EQ(got.kind_word, c.kind_word);
        if (c.source_type) {
            EXPECT_EQ(got.source_type, c.source_type);
            EXPECT_EQ(got.server, c.server);
            EXPECT_EQ(got.path, c.path_field);
        }
        EXPECT_EQ(resumed.back().op_id, std::to_string(answer_id));
        EXPECT_EQ(limits.back(), 1800u);
    }
    // The activation by nodes names the nodes.
    read(req, key_path("activate/nodes", {"0/RP0", "0/1"}));
    ASSERT_TRUE(wait_resumed(++n));
    {
        std::lock_guard g(mu);
        EXPECT_EQ(plane_calls.back().nodes, (std::vector<std::string>{"0/RP0", "0/1"}));
        EXPECT_EQ(plane_calls.back().kind_word, 4u);
    }
    // A plane that refuses answers with its text and no id.
    {
        std::lock_guard g(mu);
        refusal = "Install operation 3 is in progress on the plane";
    }
    read(req, "deactivate/packages/a");
    ASSERT_TRUE(wait_resumed(++n));
    std::lock_guard g(mu);
    EXPECT_EQ(resumed.back().op_id, std::nullopt);
    EXPECT_EQ(resumed.back().log, std::optional<std::string>("Install operation 3 is in progress on the plane\n"));
}

TEST_F(PlaneActionsTest, BadKeysAreRefusedAtOnceAndAnUnsentRequestToo)
{
    // Before the plane is reached, a request cannot be sent: answered with
    // its text at once.
    regtree_edm_req_t req{};
    Answer a = read(req, "deactivate/packages/a");
    EXPECT_EQ(a.rc, 0u);
    EXPECT_EQ(a.log, std::optional<std::string>("Install deactivate operation failed due to communication failure\n"));

    ASSERT_NO_FATAL_FAILURE(connect());
    {
        std::lock_guard g(mu);
        limits.clear();
    }
    struct Case {
        std::string path;
        std::optional<std::string> log;
    } cases[] = {
        {"remove/packages/x/x", "ERROR: duplicate input file names found:\n  x\n  x\n"},
        {"remove/ids/3/4/3", "ERROR: duplicate input ids found:\n  3\n  3\n"},
        {"commitpackage/foo", "Not an Install commit Syntax: install commit ....\n"},
        {"prepare/packages/clean/a",
         "Install prepare clean operation has extra argumentSyntax is : install prepare clean\n"},
        {"activate/packages/activate/a", std::nullopt},
        {key_path("add/source", {"tftp://srv"}), "Install add operation for TFTP command has syntax error.\n"},
        {key_path("add/source", {"scp:@host:/path", "p"}), "Install add operation for SCP command has syntax error.\n"},
        {key_path("add/source", {"/d"}), "Install add operation has syntax error\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        a = read(req, c.path);
        EXPECT_EQ(a.rc, 0u);
        EXPECT_EQ(a.log, c.log);
        EXPECT_EQ(a.op_id, std::nullopt);
    }
    // A round trip through the plane orders the check after anything sent.
    evtest::on_loop(plane_loop.loop(), [] {});
    std::lock_guard g(mu);
    EXPECT_TRUE(plane_calls.empty());
    EXPECT_TRUE(limits.empty());
    EXPECT_TRUE(resumed.empty());
}

// A password holding ':', ';' and '@' in an add source of every road: the
// source is taken apart at its last '@', the request carries no piece of
// the password (it has no field for one and the plane needs none) and the
// log holds none either.
TEST_F(PlaneActionsTest, NoPieceOfAnAddSourcesPasswordIsSentOrLogged)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    const std::string secret = "Kq1;Zr2@Vn3:Hd4";
    const std::vector<std::string> pieces = {"Kq1", "Zr2", "Vn3", "Hd4"};
    struct Case {
        std::string source;
        uint32_t type;
        std::string user, server, path;
    } cases[] = {
        {"scp:u:" + secret + "@host:/d", 2, "u", "host", "/d"},
        {"scp://u:" + secret + "@host:/d", 2, "u", "host", "/d"},
        {"tftp://u:" + secret + "@srv:69/a/b", 1, "", "srv:69", "/a/b"},
        {"sftp://u:" + secret + "@h;vrf1/d", 0, "", "", "sftp://u@h;vrf1/d"},
        {"ftp://u:" + secret + "@h/d", 0, "", "", "ftp://u@h/d"},
        {"http://u:" + secret + "@h:8080/d", 0, "", "", "http://u@h:8080/d"},
        {"https://u:" + secret + "@h/d", 0, "", "", "https://u@h/d"},
    };
    size_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        regtree_edm_req_t req{};
        Answer a = read(req, key_path("add/source", {c.source, "p1"}));
        EXPECT_EQ(a.rc, REGTREE_SUSPENDED);
        ASSERT_TRUE(wait_resumed(++n));
        std::lock_guard g(mu);
        ASSERT_EQ(plane_calls.size(), n);
        const PlaneCall &got = plane_calls.back();
        EXPECT_EQ(got.source_type, c.type);
        EXPECT_EQ(got.user, c.user);
        EXPECT_EQ(got.server, c.server);
        EXPECT_EQ(got.path, c.path);
        EXPECT_EQ(got.names, std::vector<std::string>{"p1"});
    }
    EXPECT_TRUE(logged("sftp://u:******@h;vrf1/d")); // a fixed mask, whatever the length
    EXPECT_TRUE(logged("3 Token is host\n"));
    for (const std::string &p : pieces)
        EXPECT_FALSE(logged(p)) << p;
}

} // namespace
