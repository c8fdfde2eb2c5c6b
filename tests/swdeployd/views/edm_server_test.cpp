// The four data-manager servers: their threads reach their loops without the
// system database and each connect attempt reports it absent; once the
// database library is there the next attempt binds and registers, and a
// reader's request reaches the dispatcher through the server's path table.
#include "app/instmgr_register.h"
#include "core/instmgr_daemon.h"
#include "daemon_fixture.hpp"
#include "views/instmgr_edm.h"

#include "regtree.h"
#include "swd/clock.hpp"

#include <gtest/gtest.h>

#include <string>

namespace
{

class EdmServers : public swdtest::DaemonFixture
{
  protected:
    EdmServers() : DaemonFixture(0) {}

    size_t count(const std::string &text) const
    {
        std::string all = log();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    }
    // Waits (on the log, up to a minute of the clock) until `text` was
    // written `n` times: the server threads write it on their own time, once
    // per connect attempt.
    bool wait_for(const std::string &text, size_t n = 1) const
    {
        for (int i = 0; i < 600; ++i) {
            if (count(text) >= n)
                return true;
            swd::clock_sleep(100'000'000);
        }
        return false;
    }
};

TEST_F(EdmServers, ConnectAfterTheDatabaseLibraryAppearsAndServeThePaths)
{
    pthread_t t;
    for (void *(*entry)(void *) :
         {instmgr_edm_tolv_action_hdlr, instmgr_edm_hdlr, instmgr_edm_tolv_oper_hdlr, instmgr_edm_action_hdlr}) {
        ASSERT_EQ(oslayer_pthread_create(&t, nullptr, entry, nullptr), 0);
        pthread_detach(t);
    }
    const std::string absent = std::to_string(static_cast<int32_t>(REGTREE_LIB_ABSENT));
    // Every callback tries again while the library is absent: two attempts each.
    for (const char *line : {"ERROR! instmgr_edm_regtree_connect regtree_bind failed, ",
                             "ERROR! instmgr_edm_tolv_oper_regtree_connect regtree_bind failed, ",
                             "ERROR: instmgr_edm_action_regtree_connect regtree_bind failed, ",
                             "ERROR: instmgr_edm_tolv_action_regtree_connect regtree_bind failed, "})
        EXPECT_TRUE(wait_for(line + absent, 2)) << line;
    EXPECT_TRUE(logged("Instmgr edm handler thread started\n"));
    EXPECT_TRUE(logged("Instmgr edm action handler thread for tolvaran actions command started\n"));
    EXPECT_EQ(instmgr_edm_connid, nullptr);

    ASSERT_EQ(regtree_install_library_marker(), 0u);
    for (const char *line : {"instmgr_edm_regtree_connect Regtree_bind successfull\n",
                             "instmgr_edm_action_regtree_connect Regtree_bind successfull\n",
                             "instmgr_edm_tolv_oper_regtree_connect Tolv Regtree_bind successfull\n",
                             "instmgr_edm_tolv_action_regtree_connect Regtree_bind successfull\n"})
        EXPECT_TRUE(wait_for(line)) << line;

    // A reader reaches the SDR oper table: log/5 has only a list function, so
    // a get finds no data and that code passes the get's mapping.
    regtree_conn_t *reader = nullptr;
    ASSERT_EQ(_regtree_bind(&reader, "/oper/swdeployd/gl/", REGTREE_BIND_READER), 0u);
    void *buf = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(regtree_item_get(reader, "log/5", REGTREE_KIND_PARCEL, &buf, &len, 0), REGTREE_NO_DATA);
    free(buf);
    _regtree_unbind(reader);
}

// What each server passes on of a handler's result, the rest failing.
TEST_F(EdmServers, ResultMapping)
{
    struct Case {
        int server;
        uint32_t op;
        uint32_t rc, want;
    };
    const uint32_t F = REGTREE_FAILURE, N = REGTREE_NO_DATA, S = REGTREE_SUSPENDED, D = REGTREE_DISPATCH;
    const uint32_t G = REGTREE_EDM_OP_GET, L = REGTREE_EDM_OP_LIST, DL = REGTREE_EDM_OP_DATALIST;
    const Case cases[] = {
        {0, G, N, N},  {0, L, N, F}, {0, DL, N, N}, {0, G, S, S}, {0, L, S, S}, {0, G, 1, F},
        {0, G, D, D},  {1, G, S, F}, {1, G, N, F},  {1, L, D, D}, {1, G, 0, 0}, {2, G, S, S},
        {2, DL, S, F}, {2, G, N, F}, {3, G, S, S},  {3, L, S, S}, {3, G, N, F},
    };
    for (const Case &c : cases)
        EXPECT_EQ(instmgr_edm_shim_result(c.server, c.op, c.rc), c.want)
            << "server " << c.server << " op " << c.op << " rc " << std::hex << c.rc;
    // The result's low 32 bits only are looked at.
    EXPECT_EQ(instmgr_edm_shim_result(0, G, 0x100000000ULL | N), N);
}

} // namespace
