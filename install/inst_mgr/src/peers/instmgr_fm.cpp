// The install-in-progress alarm: the daemon's registration with the fault
// manager and the declaring and clearing of the alarm.
#include "core/instmgr_daemon.h"

#include "core/ports.h"
#include "fm_lib.h"
#include "platform.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace
{
// Filled by fm_lib_register in instmgr_fm_init and passed to the later library calls, those of
// instmgr_fm_fault included, so initialisation has to get past registration before an alarm is
// reported.
fm_lib_handle_t fm_hdl;

constexpr const char *k_declared = "INSTALL_IN_PROGRESS Alarm : being DECLARED for the system \n";
constexpr const char *k_cleared = "INSTALL_IN_PROGRESS Alarm : being CLEARED for the system \n";
} // namespace

// The steps run in a fixed order and the first failure returns its own code, so 0 means that each
// step, the resync included, went through. gl.my_nodeid and gl.reactor_loop must be set before the
// call: without a loop it ends with INSTMGR_RC_NO_REACTOR and nothing is registered.
extern "C" uint64_t instmgr_fm_init(event_manager_t *evm)
{
    INSTMGR_LOG("Inside %s\n", __func__);
    if (uint64_t rc = fm_lib_init("swdeployd"); rc != 0) {
        INSTMGR_LOG("Failed to initialize fm library, rc = %ld\n", static_cast<long>(rc));
        return rc;
    }
    INSTMGR_LOG("Successfully initialized fm library\n");
    // The initialiser zeroes all 32 bytes, so the memcpy into info.node_name further down copies
    // no indeterminate bytes after a short name. That copy takes the size of its destination,
    // which therefore must not exceed 32.
    char node_name[32] = "";
    instmgr_ports.node_name(gl.my_nodeid, node_name, sizeof node_name);
    if (gl.reactor_loop == nullptr) {
        INSTMGR_LOG("reactor get failed\n");
        return INSTMGR_RC_NO_REACTOR;
    }
    INSTMGR_LOG("reactor get successful\n");
    fm_lib_init_info_t info;
    fm_lib_init_info_init(&info);
    info.loop = gl.reactor_loop;
    info.evm = evm;
    info.flags = 0;
    std::strncpy(info.process_name, "swdeployd", sizeof info.process_name - 1);
    std::memcpy(info.node_name, node_name, sizeof info.node_name);
    if (uint64_t rc = fm_lib_register("instmgr_fm.xml", &info, &fm_hdl); rc != 0) {
        INSTMGR_LOG("Failed to register FM library, rc = %ld\n", static_cast<long>(rc));
        return rc;
    }
    INSTMGR_LOG("Successfully registered FM library\n");
    if (uint64_t rc = fm_lib_set_owner_comp_ha_role(fm_hdl, 1); rc != 0) {
        INSTMGR_LOG("Failed to set active role, rc = %ld\n", static_cast<long>(rc));
        return rc;
    }
    INSTMGR_LOG("Set active role success\n");
    uint32_t ip = 0;
    if (uint64_t rc = nodeid_to_InternalEtherIPAddr(gl.my_nodeid, &ip); rc != 0) {
        INSTMGR_LOG("Failed to get IPAddr, rc = %ld\n", static_cast<long>(rc));
        return rc;
    }
    INSTMGR_LOG("Success in getting Ipaddr\n");
    if (uint64_t rc = fm_lib_local_vm_ip_update(ip); rc != 0) {
        INSTMGR_LOG("fm lib vm ip update failed, rc = %ld\n", static_cast<long>(rc));
        return rc;
    }
    INSTMGR_LOG("vm ip updated\n");
    if (uint64_t rc = fm_lib_registerations_complete("swdeployd"); rc != 0) {
        INSTMGR_LOG("Failed to complete fm lib registration\n");
        return rc;
    }
    INSTMGR_LOG("Successfully completed fm lib registration\n");
    // The resync is a pair of calls, 1 for its start and 2 for its end. Nothing is reported
    // between them, and the end is sent only when the start succeeded.
    if (uint64_t rc = fm_lib_fault_report_resync(fm_hdl, 1); rc != 0) {
        INSTMGR_LOG("fm_lib_fault_report_resync start failed, rc = %ld\n", static_cast<long>(rc));
        return rc;
    }
    INSTMGR_LOG("fm_lib_fault_report_resync() start success\n");
    if (uint64_t rc = fm_lib_fault_report_resync(fm_hdl, 2); rc != 0) {
        INSTMGR_LOG("fm_lib_fault_report_resync end failed, rc = %ld\n", static_cast<long>(rc));
        return rc;
    }
    INSTMGR_LOG("fm_lib_fault_report_resync() end success\n");
    return 0;
}

// Any non-zero declare raises the alarm and 0 clears it; both go through fm_lib_fault_declare and
// differ in the state and the description. Failures are only logged, so the caller can't tell
// whether the report went out.
extern "C" void instmgr_fm_fault(uint32_t nodeid, uint32_t declare)
{
    INSTMGR_LOG("Inside %s\n", __func__);
    fm_lib_fault_data_t data;
    fm_lib_fault_data_init(&data);
    uint32_t rack = 0, slot = 0, inst = 0;
    // The location comes from this daemon's own node, while the node name below is that of the
    // nodeid argument. If the fields can't be extracted, nothing is reported.
    if (nodeid_extract_fields(gl.my_nodeid, &rack, &slot, &inst) != 0) {
        INSTMGR_LOG("FM LIB : Failed to extract node id detais \n");
        return;
    }
    data.location = {1, rack, slot, inst};
    data.object = {1, 3, static_cast<uint32_t>(::getpid())};
    data.location_count = 1;
    // Built from the same two numbers for declaring and clearing, so that the clearing refers to
    // the alarm that was declared.
    data.local_fault_id = fm_lib_create_local_fault_id(44, 1);
    instmgr_ports.node_name(nodeid, data.node_name, sizeof data.node_name);
    std::strncpy(data.description, declare ? k_declared : k_cleared, sizeof data.description - 1);
    data.state = declare ? 1 : 2;
    data.value1 = 2;
    data.value2 = 2;
    // Running out of memory doesn't stop the report: it then goes out without these two bytes.
    data.extra = static_cast<uint8_t *>(std::malloc(2));
    if (data.extra != nullptr) {
        data.extra[0] = 0;
        data.extra[1] = 1;
        data.extra_len = 2;
    }
    INSTMGR_LOG(declare ? "INSTALL_IN_PROGRESS Alarm Declared\n" : "INSTALL_IN_PROGRESS Alarm Cleared\n");
    if (uint64_t rc = fm_lib_set_owner_comp_object_id(fm_hdl, &data.location); rc != 0)
        INSTMGR_LOG("Failed to set comp obj id, rc = %ld\n", static_cast<long>(rc));
    else
        INSTMGR_LOG("Success to set comp obj id %ld\n", static_cast<long>(rc));
    if (uint64_t rc = fm_lib_fault_declare(fm_hdl, data.local_fault_id, &data); rc != 0)
        INSTMGR_LOG("Failed to declare INSTALL IN PROGRESS ALARM, rc = %ld\n", static_cast<long>(rc));
    else
        INSTMGR_LOG("Success to declare INSTALL IN PROGRESS ALARM\n");
    // The data points at this buffer, so it is freed only after the declare call. A failed malloc
    // left a null pointer, which free accepts.
    std::free(data.extra);
}
