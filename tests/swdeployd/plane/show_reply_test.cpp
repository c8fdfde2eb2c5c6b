// "show install repository" and "show install inactive" through the real
// reply path: a command client in another process asks, the daemon core
// sends the request to a plane the test plays, and the plane's answer comes
// back through the administration-plane client to the reply callback, which
// renders it to the client.
#include "core_harness.h"

#include "core/instmgr_instcmd.h"
#include "plane/instmgr_tolv.h"
#include "sp_inactive_reply.hpp"
#include "swd/loop.hpp"
#include "tolv_instmgr.h"
#include "tstamp.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>

namespace
{
constexpr uint32_t k_kind_show_inactive = 13, k_kind_repo_inv = 16;

capitest::Events *plane_events = nullptr;
int inactive_answers = 0;

// The plane's answers, sent through its loop after the request was taken:
// the repository inventory of VM types 2, 3 and 9 holding 2, 0 and 1
// packages; an empty inactive list, then two inactive packages of which one
// belongs to a service pack the reply lists.
void answer(tolv_instmgr_server_t *s, uint32_t conn, uint32_t kind, uint32_t id)
{
    if (kind == k_kind_repo_inv) {
        wirec_tolv_pkg_entry admin[2]{}, unknown[1]{};
        admin[0].name = const_cast<char *>("a");
        admin[1].name = const_cast<char *>("b");
        unknown[0].name = const_cast<char *>("c");
        for (auto *e : {&admin[0], &admin[1], &unknown[0]})
            WIREC_SET(e, 1);
        wirec_tolv_repo_entry repos[3]{};
        repos[0].vm_type = 2;
        repos[0].pkgs = admin;
        repos[0].pkgs_cnt = 2;
        repos[1].vm_type = 3;
        repos[2].vm_type = 9;
        repos[2].pkgs = unknown;
        repos[2].pkgs_cnt = 1;
        for (auto &r : repos) {
            WIREC_SET(&r, 6);
            WIREC_SET(&r, 7);
        }
        wirec_tolv_sdr_get_repo_inv_reply reply{};
        reply.repos = repos;
        reply.repos_cnt = 3;
        WIREC_SET(&reply, 3);
        tolv_instmgr_server_reply(s, conn, kind, id, &reply, 0);
    } else if (kind == k_kind_show_inactive) {
        // Empty the first time, then two packages, one of a service pack.
        wirec_tolv_sdr_get_show_inactive_reply empty{};
        swdtest::SpInactiveReply listed;
        wirec_tolv_sdr_get_show_inactive_reply &reply = inactive_answers++ > 0 ? listed.reply : empty;
        tolv_instmgr_server_reply(s, conn, kind, id, &reply, 0);
    }
}

void on_request(tolv_instmgr_server_t *s, const tolv_instmgr_request_info_t *info, const void *, void *user)
{
    plane_events->push("request " + std::to_string(info->kind));
    uint32_t conn = info->conn, kind = info->kind, id = info->request_id;
    swd::post(static_cast<reactor_t *>(user), [s, conn, kind, id] { answer(s, conn, kind, id); });
}

class ShowReplies : public oplogtest::CoreTest
{
  protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        // Slow enough that the shows' 300-s limit stays far off, fast
        // enough for the client's reconnection delay.
        tstamp_set_scale(10);
        swd::RouterConf conf;
        conf.admin_endpoint = "127.1.255.1:7950";
        router.emplace(root, conf);
        events = std::make_unique<capitest::Events>();
        plane_events = events.get();
        inactive_answers = 0;
        connect_client();
        std::lock_guard lk(swd::instcmd_mutex);
        gl.show_instcmd_hdl = nullptr;
    }
    void TearDown() override
    {
        on_reactor([] {
            if (gl.tolv_instmgr_hdl != nullptr)
                tolv_instmgr_handle_destroy(gl.tolv_instmgr_hdl);
            gl.tolv_instmgr_hdl = nullptr;
            gl.tolv_instmgr_connected = 0;
        });
        if (server != nullptr)
            plane.run([this] { tolv_instmgr_server_destroy(server); });
        CoreTest::TearDown();
        plane_events = nullptr;
    }
    void start_plane()
    {
        plane.run([this] {
            msgchan_endpoint_t ep{MSGCHAN_EP_IPV4 | MSGCHAN_EP_PORT, 0x7f01ff01, 7950};
            ASSERT_EQ(tolv_instmgr_server_create(&server, plane.loop(), &ep, plane.loop()), 0);
            tolv_instmgr_server_set_handler(server, 0, on_request);
        });
    }
    void connect_daemon()
    {
        on_reactor([] { ASSERT_EQ(instmgr_tolv_instmgr_init(), 0u); });
    }
    void expect_answer(const std::string &console)
    {
        EXPECT_EQ(client->expect("console"), console);
        EXPECT_EQ(client->expect("release"), "release 0");
    }

    std::optional<swdtest::ScopedRouter> router;
    std::unique_ptr<capitest::Events> events;
    capitest::LoopThread plane;
    tolv_instmgr_server_t *server = nullptr;
};

TEST_F(ShowReplies, PlaneAnswersAreRenderedToTheClient)
{
    start_plane();
    connect_daemon();
    client->send("start 0 show install repository all");
    EXPECT_EQ(events->next("request 16"), "request 16");
    expect_answer("console 2 package(s) in Admin repository:\\n    a\\n    b\\nNo package in Zorv repository\\n"
                  "1 package(s) in unknown repository:\\n    c\\n");

    client->send("start 0 show install inactive");
    EXPECT_EQ(events->next("request 13"), "request 13");
    expect_answer("console No inactive package(s) in software repository\\n");

    client->send("start 0 show install inactive");
    EXPECT_EQ(events->next("request 13"), "request 13");
    expect_answer("console 1 inactive package(s) found:\\n    zorv-a-1.0.0-r1\\n");
}

TEST_F(ShowReplies, RequestWaitsForThePlaneAndGoesOutWhenItConnects)
{
    client->send("start 0 show install repository all");
    // The show waits on the plane's online event: nothing can be sent yet.
    ASSERT_TRUE(wait_log("Received instcmd operation start request\n"));
    start_plane();
    connect_daemon();
    EXPECT_EQ(events->next("request 16"), "request 16");
    expect_answer("console 2 package(s) in Admin repository:\\n    a\\n    b\\nNo package in Zorv repository\\n"
                  "1 package(s) in unknown repository:\\n    c\\n");
    EXPECT_EQ(log_count("Sent sdr_get_repo_inv request to tolv_instmgr\n"), 1u);
}

// A show asked from the client's thread as the plane's connection comes up
// finds the connection up when it is queued, and is called again by the
// connection's online event while its answer is still to come: it goes out
// once on that connection.
TEST_F(ShowReplies, RequestGoesOutOnceOnAConnection)
{
    start_plane();
    connect_daemon();
    ASSERT_TRUE(wait_log("Connected to tolvaran instmgr\n"));
    // The plane takes nothing in until the online event has come again.
    std::promise<void> release;
    std::shared_future<void> held = release.get_future().share();
    swd::post(plane.loop(), [held] { held.wait(); });
    client->send("start 0 show install repository all");
    ASSERT_TRUE(wait_log("Sent sdr_get_repo_inv request to tolv_instmgr\n"));
    on_reactor([] { instcm_evt_notify(&gl.tolv_instmgr_online); });
    release.set_value();
    EXPECT_EQ(events->next("request 16"), "request 16");
    expect_answer("console 2 package(s) in Admin repository:\\n    a\\n    b\\nNo package in Zorv repository\\n"
                  "1 package(s) in unknown repository:\\n    c\\n");
    EXPECT_EQ(log_count("Sent sdr_get_repo_inv request to tolv_instmgr\n"), 1u);
}
} // namespace
