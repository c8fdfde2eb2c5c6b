// The prepare's roads on the daemon's library inside the test process: the
// daemon fixture's doors, plus recorders of what the roads hand to package
// distribution, the administration plane and the command client.
#pragma once

#include "core/instmgr_gl.h"
#include "daemon_fixture.hpp"
#include "instmgr_fsm_gen.h"
#include "pkgdist_data_send.h"
#include "tolv_instmgr.h"

#include <cstdint>
#include <string>
#include <vector>

namespace preptest
{
// A send or delete of files handed to package distribution.
struct FileCall {
    std::vector<std::string> names;
    uint32_t loc, file_type, prio, card_class;
    std::vector<uint32_t> dests;
    pkgdist_data_status_cb_t cb;
};

// One request the daemon sent to the plane, with the fields the roads fill.
struct PlaneCall {
    std::string kind;
    uint32_t op_id = 0;
    std::vector<std::string> names;    // image, package or SP names as sent
    std::vector<uint32_t> vm_types;    // prepare_lv: VM type of each rpm
    std::vector<std::string> sp_names; // prepare_lv, cross VM
    std::vector<uint32_t> node_slots;  // prepare_lv: slot of each node location
    std::string base_image, host_iso_smu;
    int system_op = -1, prepare_only = -1, force = -1, is_replace = -1;
    int mode = -1, host_flag = -1, tolv_cnt = -1, restart_type = -1;
    uint32_t prepared_op_id = 0;
    void *context = nullptr;
};

struct Question {
    std::string text;
    uint32_t default_yes;
    instmgr_query_yesno_cb_t cb;
};

struct Recorded {
    std::vector<FileCall> sends, deletes;
    std::vector<PlaneCall> plane;
    std::vector<Question> questions;
    std::vector<std::pair<uint32_t, std::string>> progress;
    std::vector<uint32_t> faults;
    std::string appended; // text appended to the operation log
    uint32_t chkpt_writes = 0;
    uint64_t send_rc = 0, delete_rc = 0, plane_rc = 0;
};
extern Recorded rec;

class PrepRoadTest : public swdtest::DaemonFixture
{
  protected:
    PrepRoadTest() : DaemonFixture(swdtest::door_all) {}
    void SetUp() override;
    void TearDown() override;
    // A prepare (action list 2, then `next` when not 0) with op id 300.
    instmgr_fsm_operation *start_prepare(uint32_t next = 0);
    // gl's node inventory: node ids and addresses.
    static void set_inventory(const std::vector<uint32_t> &ips);
    // Whether `event` was posted.
    static bool posted(uint32_t event);
};
} // namespace preptest
