// The ISSU views on the daemon's own path table, answered from the ISSU
// director's data manager (driven by control lines) and read as swctl reads
// them; and the show-version item the daemon writes for the version display.
#include "views_support.hpp"

#include "issuschema_records.h"
#include "plane/instmgr_replies.h"
#include "platform.h"
#include "regtree.h"
#include "views/instmgr_tolv_edm_reply.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// The show-version item's sets: the flag each passed; the next one fails
// when fail_next_set is set.
namespace
{
std::vector<uint32_t> set_flags;
bool fail_next_set = false;
} // namespace

extern "C" uint32_t __real_regtree_item_set(regtree_conn_t *, const char *, uint32_t, const void *, uint32_t, uint32_t);
extern "C" uint32_t __wrap_regtree_item_set(regtree_conn_t *conn, const char *name, uint32_t kind, const void *buf,
                                            uint32_t len, uint32_t flag)
{
    set_flags.push_back(flag);
    if (fail_next_set) {
        fail_next_set = false;
        return REGTREE_FAILURE;
    }
    return __real_regtree_item_set(conn, name, kind, buf, len, flag);
}

namespace
{

using viewstest::swctl;

class IssuViews : public viewstest::ServedViews
{
  protected:
    void SetUp() override
    {
        ServedViews::SetUp();
        node = swdtest::own_node_name();
        ASSERT_FALSE(node.empty());
        root.write("/sim.ctl", "");
        control.emplace("SWDEPLOY_SIM_CONTROL", root.path("/sim.ctl"));
    }
    void TearDown() override
    {
        control.reset();
        ServedViews::TearDown();
    }
    void director(const std::string &line)
    {
        swdtest::append_file(root.path("/sim.ctl"), "issudir " + node + " " + line + "\n");
    }
    // The inventory as the get form answers it: "" when the read fails.
    std::string inventory_get()
    {
        isd_inv_info_container rec{};
        if (!read("issu/inventory/3", rec, isd_inv_info_container_parcel))
            return "";
        std::string s = std::to_string(rec.Invinfo.count) + ":";
        for (uint32_t i = 0; i < rec.Invinfo.count; ++i) {
            const isd_inv_info &r = rec.Invinfo.items[i];
            s += " " + std::to_string(r.NodeID) + "/" + std::to_string(r.NodeType) + "/" +
                 std::to_string(r.ISSUNodeRole) + "/" + std::to_string(r.NodeState) + "/" + std::to_string(r.NodeRole);
        }
        parcel_free_indirections(&rec, &isd_inv_info_container_parcel);
        return s;
    }

    std::string node;
    std::optional<swdtest::ScopedEnv> control;
};

std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

const std::string k_rule(90, '=');
const std::string k_table_head =
    k_rule + "\n Node                   Card Type        ISSU Role       Node Role       Node-Status\n" + k_rule + "\n";

TEST_F(IssuViews, StageAndInventoryFromTheDirector)
{
    // Before the director reports anything: an idle stage, no nodes.
    EXPECT_EQ(inventory_get(), "0:");
    auto [status, out] = swctl({"show", "install", "issu", "inventory"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, k_table_head + "ISSU inventory is empty\n\n" + k_rule + "\n");

    // The own node and one the router does not know.
    uint32_t me = 0;
    ASSERT_EQ(platform_get_my_nodeid(&me), 0u);
    director("stage 3 4 3 75 1 2");
    director("inventory " + std::to_string(me) + ":2:1:2:1 7:0:0:4:2");
    isd_stage_info stage{};
    ASSERT_TRUE(read("issu/stage", stage, isd_stage_info_parcel));
    EXPECT_EQ(stage.State, isd_state_et__Run);
    EXPECT_EQ(stage.ISSUNodeCnt, 4);
    EXPECT_EQ(stage.ISSUReadyNodeCnt, 3);
    EXPECT_EQ(stage.Percentage, 75);
    EXPECT_EQ(stage.ISSUStatus, isd_issu_status_et__InProgress);
    EXPECT_EQ(stage.ISSUError, isd_error_et__Timeout);
    std::tie(status, out) = swctl({"show", "install", "issu", "stage"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "Current status          : Run                 \n"
                   "Percentage complete     : 75%\n"
                   "ISSU node count         : 4                   \n"
                   "ISSU ready node count   : 3                   \n"
                   "ISSU status             : In progress         \n"
                   "ISSU error              : Timeout             \n");

    // The rows in the director's order, in both forms, whatever the key.
    EXPECT_EQ(inventory_get(), "2: " + std::to_string(me) + "/2/1/2/1 7/0/0/4/2");
    int32_t count = -1;
    regtree_datalist_t *list = nullptr;
    ASSERT_EQ(regtree_datalist(reader, "issu/inventory/0", nullptr, &count, &list, 0), 0u);
    ASSERT_EQ(regtree_datalist_start(list), 0u);
    EXPECT_EQ(count, 2);
    std::string names;
    for (const char *name = nullptr;;) {
        uint32_t kind = 0, len = 0;
        const void *data = nullptr;
        ASSERT_EQ(regtree_datalist_next(list, &name, &kind, &data, &len, 0), 0u);
        if (name == nullptr)
            break;
        names += std::string(name) + " ";
    }
    regtree_datalist_free(list);
    EXPECT_EQ(names, "invdata invdata ");
    std::tie(status, out) = swctl({"show", "install", "issu", "inventory"});
    EXPECT_EQ(status, 0);
    char own[128];
    std::snprintf(own, sizeof own, "%-24s", (node + "(0x" + hex(me) + ")").c_str());
    EXPECT_EQ(out, k_table_head + own + "LC               Primary         Active         Ready\n" +
                       "0/0/0/7(0x7)            RP               None            Standby        Done\n\n" + k_rule +
                       "\n");

    // A director that cannot answer fails every form.
    director("down");
    EXPECT_FALSE(read("issu/stage", stage, isd_stage_info_parcel));
    EXPECT_EQ(inventory_get(), "");
    EXPECT_NE(regtree_datalist(reader, "issu/inventory/0", nullptr, &count, &list, 0), 0u);
    EXPECT_TRUE(wait_logged("Instmgr to ISSU director EDM request failed, rc(", 3));
    std::tie(status, out) = swctl({"show", "install", "issu", "stage"});
    EXPECT_NE(status, 0);
    EXPECT_EQ(out, "");
}

TEST_F(IssuViews, ShowVersionItem)
{
    // Read as the version display reads it.
    regtree_conn_t *conn = nullptr;
    ASSERT_EQ(_regtree_bind(&conn, "/oper/show_version/", REGTREE_BIND_READER), 0u);
    auto shown = [&]() -> std::string {
        void *buf = nullptr;
        uint32_t len = 0;
        if (regtree_item_get(conn, "package", REGTREE_KIND_TEXT, &buf, &len, 0) != 0)
            return "<failed>";
        std::string s(static_cast<const char *>(buf), len);
        std::free(buf);
        return s;
    };

    // A failed first set keeps the first-set flag for the next one.
    fail_next_set = true;
    char a[] = "zorv-mini-x64-7.1.1", b[] = "zorv-bgp-x64-1.0.0-r711";
    char *lines[] = {a, b};
    EXPECT_NE(instmgr_edm_sh_ver_update(lines, 2), 0u);
    EXPECT_TRUE(wait_logged("regtree_item_set failed with error rc("));
    ASSERT_EQ(instmgr_edm_sh_ver_update(lines, 2), 0u);
    EXPECT_EQ(shown(), std::string("zorv-mini-x64-7.1.1\nzorv-bgp-x64-1.0.0-r711\n", 45));
    // No lines: the empty text, its NUL counted.
    ASSERT_EQ(instmgr_edm_sh_ver_update(nullptr, 0), 0u);
    EXPECT_EQ(shown(), std::string(1, '\0'));
    EXPECT_EQ(set_flags, (std::vector<uint32_t>{1, 1, 0}));
    _regtree_unbind(conn);

    // Without the system database's library nothing is bound.
    instmgr_edm_regtree_lib_present = 0;
    ASSERT_EQ(unlink(root.path("/pkg/lib/libregtree.so").c_str()), 0);
    EXPECT_EQ(instmgr_edm_sh_ver_update(lines, 2), REGTREE_LIB_ABSENT);
    EXPECT_EQ(set_flags.size(), 3u);
}

} // namespace
