// The ISSU sync file: written whole as a state file, read back into the
// operation record, refused when it cannot be read whole or decoded.
#include "peers_fixture.hpp"

#include "peers/instmgr_issu.h"
#include "swd/files.hpp"

#include <cstring>
#include <unistd.h>

using peerstest::DaemonTest;

namespace
{
char *dup(const char *s)
{
    return strdup(s);
}

class IssuSyncTest : public DaemonTest
{
  protected:
    // An ISSU operation with every field of the sync record set.
    instmgr_fsm_operation *issu_op(uint32_t is_deact, bool with_pkgs)
    {
        instmgr_fsm_operation *op = start_op();
        gl.operation_id = 41;
        instmgr_fsm_issu_op &o = op->fsm_issu_op;
        o.issu_base_iso = dup("golden-7.11.1.iso");
        if (with_pkgs) {
            o.issu_rpms = static_cast<char **>(calloc(2, sizeof(char *)));
            o.issu_rpms[0] = dup("pkg-a-1.0.0.x86_64");
            o.issu_rpms[1] = dup("pkg-b-2.0.0.x86_64");
            o.issu_rpm_cnt = 2;
        }
        o.ha_disabled = 1;
        o.state_preserve = 0;
        o.timer_off = 1;
        o.abort_disabled = 0;
        o.step_by_step = 1;
        o.issu_deact = is_deact;
        o.auto_abort_cleanup = 1;
        o.issu_type = 1;
        return op;
    }
    // Drops the record and makes a fresh empty one, as the new instance has.
    instmgr_fsm_operation *fresh_op()
    {
        on_reactor([] { instmgr_fsm_free_op_ctx(); });
        gl.operation_id = 0;
        return start_op();
    }
    bool exists(const char *abs) const { return ::access(root.path(abs).c_str(), F_OK) == 0; }
};

TEST_F(IssuSyncTest, WriteThenReadRestoresEveryField)
{
    for (uint32_t deact : {0u, 1u}) {
        SCOPED_TRACE(deact);
        issu_op(deact, true);
        on_reactor([] { ASSERT_EQ(instmgr_issu_sync_write(), 0u); });
        instmgr_fsm_operation *op = fresh_op();
        on_reactor([] { ASSERT_EQ(instmgr_issu_sync_read(), 0u); });
        EXPECT_EQ(gl.operation_id, 41u);
        const instmgr_fsm_issu_op &o = op->fsm_issu_op;
        EXPECT_STREQ(o.issu_base_iso, "golden-7.11.1.iso");
        EXPECT_STREQ(op->fsm_swc_input.swc_base_iso, "golden-7.11.1.iso");
        ASSERT_EQ(o.issu_rpm_cnt, 2u);
        EXPECT_STREQ(o.issu_rpms[1], "pkg-b-2.0.0.x86_64");
        ASSERT_EQ(op->fsm_swc_input.swc_pkg_cnt, 2u);
        EXPECT_STREQ(op->fsm_swc_input.swc_pkgs[0], "pkg-a-1.0.0.x86_64");
        // One sub-operation per package, holding that package alone.
        ASSERT_EQ(op->fsm_swc_input.swc_pkg_list_cnt, 2u);
        for (uint32_t i = 0; i < 2; ++i) {
            const instmgr_pkg_group &g = op->fsm_swc_input.swc_pkg_list[i];
            EXPECT_STREQ(g.pkg_name, o.issu_rpms[i]);
            EXPECT_EQ(g.pkg_type, 0u);
            ASSERT_EQ(g.rpm_cnt, 1u);
            EXPECT_STREQ(g.rpm_names[0], o.issu_rpms[i]);
        }
        EXPECT_EQ(std::vector<uint32_t>({o.ha_disabled, o.state_preserve, o.timer_off, o.abort_disabled, o.step_by_step,
                                         o.issu_deact, o.auto_abort_cleanup, o.issu_type}),
                  std::vector<uint32_t>({1, 0, 1, 0, 1, deact, 1, 1}));
        EXPECT_EQ(op->fsm_op.current_action, deact ? 7u : 3u);
        on_reactor([] { instmgr_fsm_free_op_ctx(); });
    }
}

TEST_F(IssuSyncTest, WithoutPackagesTheListsStayEmptyAndTheOptionsAreRestored)
{
    issu_op(0, false);
    on_reactor([] { ASSERT_EQ(instmgr_issu_sync_write(), 0u); });
    instmgr_fsm_operation *op = fresh_op();
    on_reactor([] { ASSERT_EQ(instmgr_issu_sync_read(), 0u); });
    EXPECT_EQ(op->fsm_issu_op.issu_rpms, nullptr);
    EXPECT_EQ(op->fsm_swc_input.swc_pkg_list_cnt, 0u);
    EXPECT_EQ(op->fsm_issu_op.timer_off, 1u);
    EXPECT_EQ(op->fsm_issu_op.issu_type, 1u);
}

// A reader or a crash at any moment finds the old file whole or the new one
// whole: the new bytes go to a temporary file that is renamed over the old.
TEST_F(IssuSyncTest, TheFileIsReplacedWhole)
{
    static std::string seen_at_rename;
    static std::string path;
    path = root.path(INSTMGR_ISSU_SYNC_FILE);
    root.write(INSTMGR_ISSU_SYNC_FILE, "old");
    swd::detail::set_atomic_write_hook([](const char *) { seen_at_rename = swdtest::read_file(path); });
    issu_op(0, true);
    on_reactor([] { ASSERT_EQ(instmgr_issu_sync_write(), 0u); });
    swd::detail::set_atomic_write_hook(nullptr);
    EXPECT_EQ(seen_at_rename, "old");
    EXPECT_NE(root.read(INSTMGR_ISSU_SYNC_FILE), "old");
    EXPECT_TRUE(logged("Open file for data sync from V1 to V2\n"));
}

TEST_F(IssuSyncTest, ReadRefusals)
{
    struct Case {
        const char *name;
        std::string content; // "" with missing: no file
        bool missing;
        const char *log;
    };
    const std::vector<Case> cases = {
        {"no file", "", true, "could not stat issu sync file"},
        {"not a record", std::string("\x0f\xff\xff", 3), false, "failed to decode issu sync data"},
        // A read that comes back shorter than the size the file claims (a
        // directory in the file's place reads nothing).
        {"short read", "", false, "issu sync file read error: read 0 instead of "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_op();
        ::unlink(root.path(INSTMGR_ISSU_SYNC_FILE).c_str());
        if (std::string(c.name) == "short read")
            swdtest::make_dirs(root.path(INSTMGR_ISSU_SYNC_FILE));
        else if (!c.missing)
            root.write(INSTMGR_ISSU_SYNC_FILE, c.content);
        uint64_t rc = 0;
        on_reactor([&] { rc = instmgr_issu_sync_read(); });
        EXPECT_NE(rc, 0u);
        EXPECT_TRUE(logged(c.log)) << log();
        on_reactor([] { instmgr_fsm_free_op_ctx(); });
        ::rmdir(root.path(INSTMGR_ISSU_SYNC_FILE).c_str());
    }
    // Without an operation record nothing is read or written.
    on_reactor([] {
        EXPECT_EQ(instmgr_issu_sync_read(), 0u);
        EXPECT_EQ(instmgr_issu_sync_write(), 0u);
    });
    EXPECT_TRUE(logged("Error: gl.fctx is NULL in instmgr_issu_sync_write\n"));
}

// The new instance takes the ISSU over only from a sync file of the last
// operation; any other file is removed and the ISSU is aborted through the
// ISSU library.
TEST_F(IssuSyncTest, TakeOverChecksTheOperationId)
{
    struct Case {
        const char *op_id_file;
        bool taken;
    };
    const Case cases[] = {{"41\n", true}, {"40\n", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.op_id_file);
        TearDown();
        SetUp();
        issu_op(0, true);
        on_reactor([] { ASSERT_EQ(instmgr_issu_sync_write(), 0u); });
        on_reactor([] { instmgr_fsm_free_op_ctx(); });
        gl.operation_id = 0;
        gl.op_in_progress = 0;
        root.write("/var/log/install/instdb/operation_id.txt", c.op_id_file);
        static int evm_token;
        on_reactor([] { ASSERT_EQ(instmgr_issu_connect(reinterpret_cast<event_manager_t *>(&evm_token)), 0u); });
        // The ISSU library's journal of this round.
        size_t mark = swdtest::read_file(root.path("/run/sim/issu")).size();
        on_reactor([] { instmgr_issu_in_process_handler(); });
        std::string journal = swdtest::read_file(root.path("/run/sim/issu")).substr(mark);
        if (c.taken) {
            EXPECT_TRUE(logged("Marking Sync milestone as met\n"));
            ASSERT_NE(gl.fctx, nullptr);
            EXPECT_EQ(gl.op_in_progress, 1u);
            EXPECT_EQ(gl.issu_op, 1u);
            EXPECT_EQ(gl.operation_id, 41u);
            EXPECT_EQ(gl.fctx->fsm_swc_input.swc_restart_type, 5u);
            EXPECT_NE(journal.find(" instmgr_sdr milestone 4\n"), std::string::npos) << journal;
            EXPECT_EQ(journal.find(" abort "), std::string::npos) << journal;
            EXPECT_TRUE(exists(INSTMGR_ISSU_SYNC_FILE));
        } else {
            EXPECT_TRUE(logged("Current op_id(41) and issu op_id(40) are different. This is not a valid ISSU in "
                               "progress file\n"));
            EXPECT_EQ(gl.fctx, nullptr);
            EXPECT_EQ(gl.op_in_progress, 0u);
            EXPECT_EQ(gl.operation_id, 0u);
            EXPECT_FALSE(exists(INSTMGR_ISSU_SYNC_FILE));
            EXPECT_NE(journal.find(" instmgr_sdr abort 1 Failed to sync instmgr ISSU progress file\n"),
                      std::string::npos)
                << journal;
            EXPECT_NE(journal.find(" instmgr_sdr debug instmgr_issu_debug_script 0\n"), std::string::npos) << journal;
            EXPECT_EQ(journal.find(" milestone 4\n"), std::string::npos) << journal;
        }
        on_reactor([] { instmgr_issu_disconnect(); });
    }
}
} // namespace
