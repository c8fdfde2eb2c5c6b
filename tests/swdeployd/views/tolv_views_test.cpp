// The administration plane's views served through the daemon: who may run a
// command in the plane, and the answer form of the package views kept per
// read.
#include "views_support.hpp"

#include "plane/instmgr_replies.h"
#include "regtree.h"
#include "views/instmgr_tolv_edm_reply.h"

#include "rpm_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

extern "C" uint64_t instmgr_edm_tolv_show_active_get(regtree_edm_req_t *req, const regtree_edm_keys_t *keys);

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

// The which view answers from the node alone: a name is followed through the
// node's links inside the node root, whether it exists is the node's own
// lstat (a file of that name on the host is not looked at), its owners come
// from the node's package database (a file only the node has is not "No such
// file", one no package lists is not owned), "detail" asks rpm about the
// owning package by name after "--", and ".." is refused.
TEST_F(TolvViews, WhichAnswersFromTheNodesOwnFilesAndDatabase)
{
    swdfixture::RpmRecipe recipe;
    recipe.name = "fibd-pkg";
    recipe.files = {{"/opt/ostrela/fibd-1.0/bin/fibd", "x"}, {"/lib/libfibd.so", "x"}};
    const std::string pkg = swdfixture::build_rpm(recipe, root.path("/pkgs"));
    const std::vector<std::string> rpm = {"rpm", "--root", root.dir(), "--dbpath", "/var/lib/rpm"};
    std::vector<std::string> initdb = rpm, install = rpm;
    initdb.push_back("--initdb");
    install.insert(install.end(), {"-i", "--justdb", "--nodeps", "--noscripts", "--nosignature", pkg});
    ASSERT_EQ(swdfixture::run_argv(initdb), 0);
    ASSERT_EQ(swdfixture::run_argv(install), 0);

    const std::string bin = root.path("/fakebin");
    root.write("/fakebin/rpm", "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>' \"$a\"; done\necho\n");
    ASSERT_EQ(chmod((bin + "/rpm").c_str(), 0755), 0);
    const char *path = std::getenv("PATH");
    swdtest::ScopedEnv on_path("PATH", bin + ":" + (path != nullptr ? path : ""));
    root.write("/opt/a b", "x");
    root.write("/opt/ostrela/fibd-1.0/bin/fibd", "x");
    root.write("/usr/lib/libfibd.so", "x");
    root.write("/x;touch M", "x");
    swdtest::make_dirs(root.path("/pkg/bin"));
    ASSERT_EQ(symlink("usr/lib", root.path("/lib").c_str()), 0);
    ASSERT_EQ(symlink("/opt/ostrela/fibd-1.0/bin/fibd", root.path("/pkg/bin/fibd").c_str()), 0);
    ASSERT_EQ(symlink("../../../../../../../../etc/hostname", root.path("/pkg/bin/out").c_str()), 0);
    ASSERT_EQ(symlink("loop", root.path("/pkg/bin/loop").c_str()), 0);
    const std::string owner = "fibd-pkg-1.0.0-r1.x86_64\n";
    struct Case {
        const char *file, *level;
        std::string answer;
    } cases[] = {
        {"%2Fpkg%2Fbin%2Ffibd", "brief", owner},
        {"%2Fpkg%2F.%2Fbin%2F%2Ffibd", "brief", owner},
        {"%2Fopt%2Fostrela%2Ffibd-1.0%2Fbin%2Ffibd", "brief", owner},
        // The package lists the file under the node's link.
        {"%2Fusr%2Flib%2Flibfibd.so", "brief", owner},
        {"%2Fpkg%2Fbin%2Ffibd", "detail", "<-q><--info><--><fibd-pkg-1.0.0-r1.x86_64>\n"},
        {"%2Fopt%2Fa b", "brief", "file /opt/a b is not owned by any package\n"},
        {"x%3Btouch M", "detail", "file /x;touch M is not owned by any package\n"},
        {"%2Fetc%2Fhostname", "brief", "error: file /etc/hostname: No such file or directory\n"},
        {"%2Fpkg%2Fbin%2Fout", "brief", "error: file /pkg/bin/out: No such file or directory\n"},
        {"%2Fpkg%2Fbin%2Floop", "brief", "error: file /pkg/bin/loop: No such file or directory\n"},
        {"hostname", "brief", "error: file /hostname: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        Keys keys({c.file, c.level});
        Req req;
        ASSERT_EQ(instmgr_edm_which_get(&req, &keys.keys), 0u);
        install_log rec{};
        ASSERT_TRUE(decode(req, &rec, install_log_parcel));
        EXPECT_EQ(std::string(rec.Log), c.answer);
        parcel_free_indirections(&rec, &install_log_parcel);
    }
    EXPECT_NE(access("M", F_OK), 0);
    EXPECT_NE(access(root.path("/M").c_str(), F_OK), 0);

    // rpm's detail is answered whole, however long.
    root.write("/fakebin/rpm", "#!/bin/sh\nhead -c 9000 /dev/zero | tr '\\0' i\necho END\n");
    {
        Keys keys({"%2Fpkg%2Fbin%2Ffibd", "detail"});
        Req req;
        ASSERT_EQ(instmgr_edm_which_get(&req, &keys.keys), 0u);
        install_log rec{};
        ASSERT_TRUE(decode(req, &rec, install_log_parcel));
        EXPECT_EQ(std::string(rec.Log), std::string(9000, 'i') + "END\n");
        parcel_free_indirections(&rec, &install_log_parcel);
    }

    // A line end, or a ".." anywhere, names no file of the node.
    for (const char *bad : {"a%0Ab", "..%2F..%2F..%2Froot%2F.bashrc", "%2Fpkg%2F..%2Fetc", "..", "a%2F.."}) {
        SCOPED_TRACE(bad);
        Keys keys({bad});
        Req req;
        EXPECT_EQ(instmgr_edm_which_get(&req, &keys.keys), REGTREE_INVALID_ARG);
    }
}

// The plane's views answer nothing while an install operation runs, in this
// daemon or in the plane (asked "show install request" through the node's
// command runner); a plane that cannot be asked counts as busy.
TEST_F(TolvViews, PlaneViewsAreBlockedWhileAnOperationRuns)
{
    swd::NodeRootOptions options;
    options.rpm_database = false;
    swdtest::provision_node(root, {}, "", options);
    start_plane();
    struct Case {
        const char *name;
        uint32_t here;                    // an operation runs in this daemon
        std::optional<std::string> plane; // the plane's answer; none: refused
        uint32_t blocked;
        const char *logged;
    };
    const Case cases[] = {
        {"one here", 1, "No install operation in progress\n", 1, "Zorv install operation progress\n"},
        {"none anywhere", 0, "No install operation in progress\n", 0, nullptr},
        {"the plane says nothing", 0, "", 0, nullptr},
        {"one in the plane", 0, "Install operation 4 'install add source harddisk: a.rpm' started by user 'u'\n", 1,
         "is_operation_in_progress: Install operation is in progress. Show commands are blocked at this juncture \n"},
        {"the plane cannot be asked", 0, std::nullopt, 1,
         "is_operation_in_progress:Error running 'show install request' on admin\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string> plane = c.plane;
        answer_commands([plane](const std::string &line) -> peerstest::CommandAnswer {
            if (line.find("adminshow 'show install request'") == std::string::npos || !plane)
                return {"", "refused: " + line};
            return {*plane, std::nullopt};
        });
        const size_t asked = plane_commands().size();
        gl.op_in_progress = c.here;
        EXPECT_EQ(is_operation_in_progress(), c.blocked);
        EXPECT_EQ(plane_commands().size(), asked + (c.here != 0 ? 0 : 1)) << "the plane is asked only when idle here";
        if (c.logged != nullptr) {
            EXPECT_TRUE(logged(c.logged)) << log();
        }
        if (c.blocked != 0) {
            // The plane's active view then answers no data, asking nothing.
            Keys keys({"summary"});
            Req req;
            EXPECT_EQ(instmgr_edm_tolv_show_active_get(&req, &keys.keys), REGTREE_NO_DATA);
            EXPECT_TRUE(logged("Operation is in progress. Returning empty output\n"));
        }
        gl.op_in_progress = 0;
    }
}
} // namespace
