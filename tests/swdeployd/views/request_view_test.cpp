// The request view: its two forms before any operation, the structured
// form's status and error after a failed operation, updates of the status
// that do not wait while the view runs its scripts, and the ISSU director's
// operation information during an in-service upgrade.
#include "views_support.hpp"

#include "regtree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace
{

using viewstest::decode;
using viewstest::Keys;
using viewstest::Req;

class RequestView : public viewstest::ViewsTest
{
  protected:
    // One of the texts under the status mutex.
    static std::string guarded(const char *text)
    {
        pthread_mutex_lock(&gl_req_status_mutex);
        std::string s = text;
        pthread_mutex_unlock(&gl_req_status_mutex);
        return s;
    }
    std::string text_form()
    {
        Req req;
        Keys zero(0u);
        if (instmgr_edm_request_get(&req, &zero.keys) != 0)
            return "<failed>";
        current_install_operation rec{};
        EXPECT_TRUE(decode(req, &rec, current_install_operation_parcel));
        std::string text = rec.CurrInstOper != nullptr ? rec.CurrInstOper : "";
        parcel_free_indirections(&rec, &current_install_operation_parcel);
        return text;
    }
    // The structured form as "State <n> OpId <id> Request <word> Error <text>".
    std::string structured_form()
    {
        Req req;
        Keys one(1u);
        if (instmgr_edm_request_get(&req, &one.keys) != 0)
            return "<failed>";
        instmgr_show_inst_request_td rec{};
        EXPECT_TRUE(decode(req, &rec, instmgr_show_inst_request_td_parcel));
        std::string s = "State " + std::to_string(rec.State) + " OpId " +
                        (rec.OpId != nullptr ? std::to_string(*rec.OpId) : "-") + " Request " +
                        (rec.Request != nullptr ? rec.Request : "-") + " Error " +
                        (rec.Error != nullptr ? rec.Error : "-");
        parcel_free_indirections(&rec, &instmgr_show_inst_request_td_parcel);
        return s;
    }
};

TEST_F(RequestView, BeforeAnyOperationAndAfterAFailedOne)
{
    instmgr_edm_update_request_status("No install operation in progress", 0);
    EXPECT_EQ(text_form(), "No install operation in progress");
    {
        Req req;
        Keys one(1u);
        ASSERT_EQ(instmgr_edm_request_get(&req, &one.keys), 0u);
        instmgr_show_inst_request_td rec{};
        ASSERT_TRUE(decode(req, &rec, instmgr_show_inst_request_td_parcel));
        EXPECT_STREQ(rec.Error, "No Install operation is performed till now");
        EXPECT_EQ(rec.State, 0);
        EXPECT_EQ(rec.OpId, nullptr);
        EXPECT_EQ(rec.Request, nullptr);
        parcel_free_indirections(&rec, &instmgr_show_inst_request_td_parcel);
    }

    // Operation 7 failed: the status script says 2, the error script gives
    // the error. The status script waits on a FIFO until the test has
    // updated the status meanwhile.
    root.write("/var/log/install/instdb/operation_id.txt", "7\n");
    root.write("/var/log/install/instdb/log/install_operation_7.log",
               "IInstall operation 7 started by root:\n  install add source /misc/disk1 a.rpm\n");
    const std::string fifo = root.path("/gate");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    root.write("/pkg/bin/swtasks.py", "#!/bin/sh\n"
                                      "case \"$1\" in\n"
                                      "get_status) read x < '" +
                                          fifo +
                                          "'; echo 2 ;;\n"
                                          "get_error) echo 'ERROR! add failed' ;;\n"
                                          "esac\n");
    ASSERT_EQ(chmod(root.path("/pkg/bin/swtasks.py").c_str(), 0755), 0);
    Req req;
    Keys one(1u);
    uint64_t rc = ~0ull;
    std::thread view([&] { rc = instmgr_edm_request_get(&req, &one.keys); });
    // The open returns once the status script holds the FIFO's other end.
    int gate = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(gate, 0);
    instmgr_edm_update_request_status("Install operation 8 is aborting\n", 0);
    EXPECT_EQ(text_form(), "Install operation 8 is aborting\n");
    ASSERT_EQ(write(gate, "go\n", 3), 3);
    close(gate);
    view.join();
    ASSERT_EQ(rc, 0u);
    instmgr_show_inst_request_td rec{};
    ASSERT_TRUE(decode(req, &rec, instmgr_show_inst_request_td_parcel));
    EXPECT_EQ(rec.State, 2);
    EXPECT_STREQ(rec.Error, "ERROR! add failed");
    ASSERT_NE(rec.OpId, nullptr);
    EXPECT_EQ(*rec.OpId, 7);
    EXPECT_STREQ(rec.Request, "add");
    parcel_free_indirections(&rec, &instmgr_show_inst_request_td_parcel);
}

// During an in-service upgrade the director tells what runs; once it has no
// operation, the status scripts tell how the operation ended.
TEST_F(RequestView, InServiceUpgradeAsksTheDirector)
{
    const std::string node = swdtest::own_node_name();
    ASSERT_FALSE(node.empty());
    root.write("/sim.ctl", "");
    swdtest::ScopedEnv control("SWDEPLOY_SIM_CONTROL", root.path("/sim.ctl"));
    root.write("/var/log/install/instdb/operation_id.txt", "9\n");
    root.write("/var/log/install/instdb/log/install_operation_9.log",
               "IInstall operation 9 started by root:\n  install activate issu a.rpm\n");
    root.write("/pkg/bin/swtasks.py", "#!/bin/sh\n[ \"$1\" = get_status ] && echo 1\n");
    ASSERT_EQ(chmod(root.path("/pkg/bin/swtasks.py").c_str(), 0755), 0);
    instmgr_fsm_operation *op = start_op();
    ASSERT_NE(op, nullptr);
    on_reactor([op] {
        op->fsm_issu_op.issu_cmd = 2;
        gl.issu_op = 1;
    });
    instmgr_edm_update_request_status("The install operation 9 is 4% complete\n", 0);
    const std::string own_status = guarded(gl_req_status);
    ASSERT_NE(own_status.find("The install operation 9 is 4% complete\n"), std::string::npos);

    struct Case {
        const char *line; // the director's control line
        const char *text, *structured;
    } cases[] = {
        {"operinfo 9 ISSU Load phase is 40% complete\\n", "ISSU Load phase is 40% complete\n",
         "State 0 OpId 9 Request activate Error -"},
        // The director has no operation: the status script tells (1).
        {"operinfo 8 other operation", nullptr, "State 1 OpId 9 Request activate Error -"},
        // A director that cannot answer: the text form fails, the
        // structured form is answered from the scripts.
        {"down", "<failed>", "State 1 OpId 9 Request activate Error -"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        swdtest::append_file(root.path("/sim.ctl"), "issudir " + node + " " + c.line + "\n");
        EXPECT_EQ(text_form(), c.text != nullptr ? c.text : own_status);
        EXPECT_EQ(structured_form(), c.structured);
    }
    EXPECT_TRUE(wait_logged("Instmgr to ISSU director EDM request failed, rc(", 2));
    EXPECT_EQ(count_logged("status is: "), 0u) << "the answer is not logged during an upgrade";
    EXPECT_EQ(guarded(gl_req_issu_status), "No operation is in progress.\n") << "the last text fetched";

    // Without the operation's log the scripts cannot tell: the read fails.
    ASSERT_EQ(unlink(root.path("/var/log/install/instdb/log/install_operation_9.log").c_str()), 0);
    EXPECT_EQ(structured_form(), "<failed>");
    on_reactor([] { gl.issu_op = 0; });
}

} // namespace
