// The status library against a server handle in the same process: lines wait
// for the daemon and leave in order; a long line is cut; nothing is queued
// before initialisation.
#include "capi_test_util.h"
#include "instmgr_server.h"
#include "instmgr_status.h"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

capitest::Events *g_events = nullptr;

class StatusLib : public swdtest::RootedTest
{
  protected:
    void SetUp() override
    {
        g_events = &ev;
        daemon.run([this] {
            ASSERT_EQ(instmgr_server_handle_create(&server, daemon.loop()), 0);
            instmgr_server_set_connect_callback(
                server, [](instmgr_client_handle_t *, instmgr_server_handle_t *, int32_t status) {
                    g_events->push("connect " + std::to_string(status));
                });
            instmgr_server_set_disconnect_callback(
                server, [](instmgr_client_handle_t *c, int32_t) { instmgr_client_handle_destroy(c); });
            instmgr_server_set_print_status_info_req_callback(
                server, [](instmgr_client_handle_t *, const wirec_instmgr_print_status_info_req *rec) {
                    g_events->push("status " + std::to_string(rec->op_id) + " " + std::to_string(rec->cat) + " " +
                                   rec->info);
                });
        });
    }
    void TearDown() override
    {
        client.run([] { EXPECT_EQ(instmgr_status_lib_destroy(), 0u); });
        daemon.run([this] { instmgr_server_handle_destroy(server); });
    }
    void activate()
    {
        daemon.run([this] {
            msgchan_bind_rec_t rec{};
            ASSERT_EQ(instmgr_server_activate(server, &rec), 0);
        });
    }

    capitest::Events ev;
    capitest::LoopThread daemon, client;
    instmgr_server_handle_t *server = nullptr;
};

TEST_F(StatusLib, LinesBeforeTheConnectionLeaveInOrderFromTheConnectCallback)
{
    EXPECT_EQ(instmgr_print_status_info2(1, 2, "early"), INSTMGR_STATUS_RC_NOT_INIT);
    EXPECT_EQ(instmgr_print_status_info2(1, 2, "early"), 0x4010133fca100f19ULL);
    client.run([this] { ASSERT_EQ(instmgr_status_lib_init(nullptr, client.loop()), 0u); });
    client.run([this] { ASSERT_EQ(instmgr_status_lib_init(nullptr, client.loop()), 0u); }); // a second one is a no-op
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(instmgr_print_status_info2(7, 3, "line %d of %s", i, "five"), 0u);
    activate();
    ASSERT_EQ(ev.next("connect"), "connect 0");
    // The first line to arrive is line 0: the refused early line was not queued.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(ev.next("status"), "status 7 3 line " + std::to_string(i) + " of five");

    // Connected: a line goes at once, cut to 1,023 characters.
    ASSERT_EQ(instmgr_print_status_info2(8, 1, "%s", std::string(1500, 'x').c_str()), 0u);
    EXPECT_EQ(ev.next("status"), "status 8 1 " + std::string(1023, 'x'));
    // A cut line keeps its line end.
    ASSERT_EQ(instmgr_print_status_info2(8, 1, "%s\n", std::string(1500, 'y').c_str()), 0u);
    EXPECT_EQ(ev.next("status"), "status 8 1 " + std::string(1022, 'y') + "\n");
}

// A teardown forgets everything: lines are refused until the library is
// initialised again, which connects anew and sends the lines printed after.
TEST_F(StatusLib, TeardownRefusesLinesUntilTheNextInitialisation)
{
    activate();
    client.run([this] { ASSERT_EQ(instmgr_status_lib_init(nullptr, client.loop()), 0u); });
    ASSERT_EQ(ev.next("connect"), "connect 0");
    client.run([] { EXPECT_EQ(instmgr_status_lib_destroy(), 0u); });
    EXPECT_EQ(instmgr_print_status_info2(3, 1, "after teardown"), INSTMGR_STATUS_RC_NOT_INIT);
    client.run([this] { ASSERT_EQ(instmgr_status_lib_init(nullptr, client.loop()), 0u); });
    ASSERT_EQ(instmgr_print_status_info2(3, 1, "after init"), 0u);
    ASSERT_EQ(ev.next("connect"), "connect 0");
    EXPECT_EQ(ev.next("status"), "status 3 1 after init");
    for (const std::string &e : ev.all())
        EXPECT_EQ(e.find("after teardown"), std::string::npos) << e;
}

TEST_F(StatusLib, KeptEntryPointsDoNothing)
{
    EXPECT_EQ(instmgr_historylog_get_filename_1(), 0);
    EXPECT_EQ(instmgr_historylog_save(), 0);
    EXPECT_EQ(instmgr_is_giso_cfg_applicable(), 0);
    root.write("/misc/config/alternate_cfg.mrk", "");
    EXPECT_EQ(instmgr_is_giso_cfg_applicable(), 1);
    EXPECT_EQ(instmgr_status_lib_init(nullptr, nullptr), INSTMGR_STATUS_RC_NO_LOOP);
    EXPECT_EQ(instmgr_print_status_info2(1, 1, "x"), INSTMGR_STATUS_RC_NOT_INIT);
}

} // namespace
