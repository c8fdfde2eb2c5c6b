// The administration plane's views served through the daemon: who may run a
// command in the plane, and the answer form of the package views kept per
// read.
#include "views_support.hpp"

#include "instmgr_replies.h"
#include "regtree.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace
{

using viewstest::decode;
using viewstest::Keys;
using viewstest::Req;

class TolvViews : public viewstest::ViewsTest
{
};

TEST_F(TolvViews, CommandsOnlyForRootTheDaemonsUserAndTheInstallGroup)
{
    swdtest::ScopedEnv group("SWDEPLOY_INSTALL_GROUP", "swd-no-such-group");
    Keys cmd({"ls %2Ftmp"});
    Req other;
    other.peer_uid = ::geteuid() + 4242;
    other.peer_gid = ::getegid() + 4242;
    other.peer_pid = 77;
    EXPECT_EQ(instmgr_edm_tolv_execute_cmd_get(&other, &cmd.keys), REGTREE_FAILURE);
    EXPECT_TRUE(logged("set command is ls %2Ftmp\n"));
    EXPECT_TRUE(logged("command refused to uid " + std::to_string(other.peer_uid) + " gid " +
                       std::to_string(other.peer_gid) + " pid 77"));
    EXPECT_FALSE(logged("Decoded str is"));

    // The daemon's own user gets as far as the plane (not connected here).
    Req own;
    own.peer_uid = ::geteuid();
    own.peer_gid = ::getegid();
    EXPECT_NE(instmgr_edm_tolv_execute_cmd_get(&own, &cmd.keys), REGTREE_SUSPENDED);
    EXPECT_TRUE(logged("Decoded str is ls /tmp\n"));
    EXPECT_TRUE(logged("Failed to send sdr_execute_cmd request to tolv_instmgr."));
}

// Two inactive reads pending together, one asking for the text and one for
// the structured form: each is answered in its own form, the plane's text
// reaching the package parser as one word.
TEST_F(TolvViews, EachPendingReadKeepsItsAnswerForm)
{
    root.write("/pkg/bin/swtasks.py", swdtest::read_file(SWD_SOURCE_DIR "/platform/scripts/pkg/bin/swtasks.py"));
    ASSERT_EQ(chmod(root.path("/pkg/bin/swtasks.py").c_str(), 0755), 0);
    const char *text = "2 inactive package(s) found:\n    tolv-a-1.0.0-r1\n    tolv-b-2.0-r2'$(touch hostile)'\n";
    Req as_text, as_yang;
    swd::tolv_read_form_set(&as_text, 0);
    swd::tolv_read_form_set(&as_yang, 2);
    instmgr_edm_tolv_show_inactive_get_resp(text, &as_yang);
    instmgr_edm_tolv_show_inactive_get_resp(text, &as_text);

    install_log log{};
    ASSERT_TRUE(decode(as_text, &log, install_log_parcel));
    EXPECT_STREQ(log.Log, text);
    parcel_free_indirections(&log, &install_log_parcel);

    instmgr_show_inst_inactive rec{};
    ASSERT_TRUE(decode(as_yang, &rec, instmgr_show_inst_inactive_parcel));
    EXPECT_EQ(rec.NumberOfPackages, 1) << "the name with shell text is no package name";
    ASSERT_NE(rec.Packages, nullptr);
    ASSERT_EQ(rec.Packages->Packages.count, 1u);
    EXPECT_STREQ(rec.Packages->Packages.items[0].Name, "tolv-a");
    EXPECT_STREQ(rec.Packages->Packages.items[0].Version, "1.0.0");
    EXPECT_STREQ(rec.Packages->Packages.items[0].Release, "r1");
    EXPECT_STREQ(rec.Packages->Packages.items[0].Architecture, "");
    parcel_free_indirections(&rec, &instmgr_show_inst_inactive_parcel);
    EXPECT_NE(access(root.path("/hostile").c_str(), F_OK), 0);
    EXPECT_NE(access("hostile", F_OK), 0);
}

// The summary form of an active answer keeps the first route processor only,
// with an empty node name.
TEST_F(TolvViews, SummaryFormTakesTheFirstRouteProcessor)
{
    root.write("/pkg/bin/swtasks.py", swdtest::read_file(SWD_SOURCE_DIR "/platform/scripts/pkg/bin/swtasks.py"));
    ASSERT_EQ(chmod(root.path("/pkg/bin/swtasks.py").c_str(), 0755), 0);
    instmgr_tolv_show_inst_act_row rows[2] = {};
    rows[0].Location = const_cast<char *>("0/0/CPU0");
    rows[0].NumberOfActivePackages = 1;
    rows[0].ActivePackages = const_cast<char *>("lc-a-1.0-r1\n");
    rows[1].Location = const_cast<char *>("0/RP0/CPU0");
    rows[1].NumberOfActivePackages = 2;
    rows[1].ActivePackages = const_cast<char *>("rp-a-1.0-r1 [Boot image]\nrp-b-2.0-r2\n");
    for (uint32_t form : {3u, 2u}) {
        SCOPED_TRACE(form);
        Req req;
        swd::tolv_read_form_set(&req, form);
        instmgr_edm_tolv_show_active_get_resp(rows, 2, &req);
        inst_all_packages_parcel rec{};
        ASSERT_TRUE(decode(req, &rec, inst_all_packages_parcel_parcel));
        if (form == 3) {
            ASSERT_EQ(rec.Node.count, 1u);
            EXPECT_STREQ(rec.Node.items[0].Node, "");
            ASSERT_EQ(rec.Node.items[0].Packages.count, 2u);
            EXPECT_STREQ(rec.Node.items[0].Packages.items[1].Name, "rp-b");
        } else {
            ASSERT_EQ(rec.Node.count, 2u);
            EXPECT_STREQ(rec.Node.items[0].Node, "0/0/CPU0");
            EXPECT_STREQ(rec.Node.items[1].Packages.items[0].Name, "rp-a");
        }
        parcel_free_indirections(&rec, &inst_all_packages_parcel_parcel);
    }
}

} // namespace

namespace
{

// The which view runs rpm by argument vector: a file name with shell text in
// it is one word after "--" and runs nothing; "detail" asks for the package
// information.
TEST_F(TolvViews, WhichRunsRpmOnTheNameAsOneWord)
{
    const std::string bin = root.path("/fakebin");
    root.write("/fakebin/rpm", "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>' \"$a\"; done\necho\n");
    ASSERT_EQ(chmod((bin + "/rpm").c_str(), 0755), 0);
    const char *path = std::getenv("PATH");
    swdtest::ScopedEnv on_path("PATH", bin + ":" + (path != nullptr ? path : ""));
    struct Case {
        const char *file, *level, *args;
    } cases[] = {
        {"x%3Btouch M", "detail", "<-q><-f><--info><--><x;touch M>\n"},
        {"%2Fopt%2Fa b", "brief", "<-q><-f><--></opt/a b>\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        regtree_edm_keys_t keys{};
        keys.count = 2;
        keys.key[0] = c.file;
        keys.key[1] = c.level;
        Req req;
        ASSERT_EQ(instmgr_edm_which_get(&req, &keys), 0u);
        install_log rec{};
        ASSERT_TRUE(decode(req, &rec, install_log_parcel));
        EXPECT_STREQ(rec.Log, c.args);
        parcel_free_indirections(&rec, &install_log_parcel);
    }
    EXPECT_NE(access("M", F_OK), 0);
    EXPECT_NE(access(root.path("/M").c_str(), F_OK), 0);

    // A name with a line end names no file.
    regtree_edm_keys_t keys{};
    keys.count = 1;
    keys.key[0] = "a%0Ab";
    Req req;
    EXPECT_NE(instmgr_edm_which_get(&req, &keys), 0u);
}

} // namespace
