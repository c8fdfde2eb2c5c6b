// The request view: its two forms before any operation, the structured
// form's status and error after a failed operation, and updates of the
// status that do not wait while the view runs its scripts.
#include "views_support.hpp"

#include "regtree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace
{

using viewstest::decode;

struct Req : regtree_edm_req_t {
    Req() : regtree_edm_req_t{} { op = REGTREE_EDM_OP_GET; }
    ~Req() { free(value.buffer); }
};

struct NumKey {
    explicit NumKey(uint32_t v) : value(v)
    {
        keys.count = 1;
        keys.key[0] = &value;
    }
    uint32_t value;
    regtree_edm_keys_t keys{};
};

class RequestView : public viewstest::ViewsTest
{
  protected:
    std::string text_form()
    {
        Req req;
        NumKey zero(0);
        EXPECT_EQ(instmgr_edm_request_get(&req, &zero.keys), 0u);
        current_install_operation rec{};
        EXPECT_TRUE(decode(req, &rec, current_install_operation_parcel));
        std::string text = rec.CurrInstOper != nullptr ? rec.CurrInstOper : "";
        parcel_free_indirections(&rec, &current_install_operation_parcel);
        return text;
    }
};

TEST_F(RequestView, BeforeAnyOperationAndAfterAFailedOne)
{
    instmgr_edm_update_request_status("No install operation in progress", 0);
    EXPECT_EQ(text_form(), "No install operation in progress");
    {
        Req req;
        NumKey one(1);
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
    NumKey one(1);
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

} // namespace
