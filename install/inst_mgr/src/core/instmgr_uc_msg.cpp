// The agent-message dispatcher: unicast control messages from the node
// agents, decoded and handed to the handler of their message id on the
// reactor thread.
#include "core/instmgr_daemon.h"
#include "core/ports.h"

#include "inst_safety.h"
#include "noderoot.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace
{
// Written without the root prefix; the unlink in instmgr_uc_msg_hdlr passes it through
// swd::root_path.
constexpr const char *k_restart_marker = "/tmp/instmgr_restart_after_msg_swc_go2";
// Must match the position of INSTMSG_MSG_SWC_GO in k_msg_names, which is indexed by message id.
constexpr uint32_t k_msg_swc_go = 12;

// Names of the install-message ids; the ids without one are NULL.
const char *const k_msg_names[] = {
    "INSTMSG_MSG_INVALID",
    "INSTMSG_MSG_ACT_RELOAD",
    "INSTMSG_MSG_PREP_CLEAN_CACHE",
    "INSTMSG_MSG_SWC_BEGIN",
    "INSTMSG_MSG_SWC_END",
    "INSTMSG_MSG_DEACT_PRECHK",
    "INSTMSG_MSG_PREP_LOCAL_ABORT",
    "INSTMSG_MSG_MFL",
    "INSTMSG_SH_ACTIVE",
    "INSTMSG_SH_ACTIVE_RESP",
    "INSTMSG_MSG_SYSTEM_STATUS",
    "INSTMSG_MSG_GET_SYSTEM_STATUS",
    "INSTMSG_MSG_SWC_GO",
    "INSTMSG_MSG_SWC_ABORT",
    "INSTMSG_MSG_VERIFY_START",
    "INSTMSG_MSG_VERIFY_AGT_DONE",
    nullptr,
    "INSTMSG_MSG_V2_PARTITION_INFO",
    "wirec_INSTMSG_MSG_SWC_ISSU_BEGIN",
    "wirec_INSTMSG_MSG_PREP_ISSU_BEGIN",
    "INSTMSG_SH_COMMITTED",
    "INSTMSG_SH_COMMITTED_RESP",
    "INSTMSG_AGENT_PROGRESS",
    "INSTMSG_SH_SUPERSEDED",
    "INSTMSG_SH_SUPERSEDED_RESP",
    nullptr,
    "INSTMSG_MSG_SELF_TEST_DONE",
    "INSTMSG_MSG_DISK_SPACE_PRECHECK_ZORV",
    "INSTMSG_MSG_RPM_MDATA_CLEANUP",
    "INSTMSG_MSG_KNOCK_OR_ADD_SP",
    "INSTMSG_YANG_SH_ACTIVE",
    "INSTMSG_YANG_SH_ACTIVE_RESP",
    "INSTMSG_YANG_SH_SUPERSEDED",
    "INSTMSG_YANG_SH_SUPERSEDED_RESP",
    "INSTMSG_YANG_SH_COMMITTED",
    "INSTMSG_YANG_SH_COMMITTED_RESP",
    nullptr,
    "INSTMSG_YANG_SH_ALL_ACTIVE_RESP",
    "INSTMSG_YANG_SH_ALL_COMMITTED",
    "INSTMSG_YANG_SH_ALL_COMMITTED_RESP",
    "INSTMSG_MSG_ENDED_OP_LOG",
};

} // namespace

namespace
{
// Ids 0 to 63 can have a handler, while the names end at 40: a message with id 50 can be
// dispatched but is logged as unknown.
constexpr uint32_t k_msg_id_max = 64;

// The handler of each message id that has one, registered by its owner at
// start-up.
instmgr_agt_msg_handler_t k_msg_handlers[k_msg_id_max];
} // namespace

// A second registration for an id replaces the first, and a null handler removes it. Ids of 64 and
// above are ignored without a log line. The table has no lock, so registration belongs to
// start-up, before messages arrive.
extern "C" void instmgr_uc_msg_handler_register(uint32_t id, instmgr_agt_msg_handler_t handler)
{
    if (id < k_msg_id_max)
        k_msg_handlers[id] = handler;
}

// Out of range and unregistered both give null, so the dispatcher needs a single test.
extern "C" instmgr_agt_msg_handler_t instmgr_uc_msg_handler_of(uint32_t id)
{
    return id < k_msg_id_max ? k_msg_handlers[id] : nullptr;
}

namespace
{
// Answers to show requests need neither the sender's node id nor the id bit.
bool is_show_answer(uint32_t id)
{
    // These are positions in k_msg_names, for example 9 for INSTMSG_SH_ACTIVE_RESP. An id not
    // listed here is dropped by instmgr_uc_msg_hdlr when a required field is absent.
    return id == 9 || id == 21 || id == 31 || id == 35 || id == 37 || id == 39;
}
} // namespace

extern "C" const char *instmgr_msg_id_to_str(uint32_t msg_id)
{
    // The range test must come first, as it guards the array read. Ids 16, 25 and 36 are in range
    // but have no name, so they get the fallback; the result is never null and can go straight to
    // %s.
    if (msg_id < sizeof k_msg_names / sizeof k_msg_names[0] && k_msg_names[msg_id] != nullptr)
        return k_msg_names[msg_id];
    return "Unknown Msg Id";
}

// Decodes one message, checks its required fields and passes it to the registered handler. The
// handler only borrows the message, which is freed as soon as it returns, so it must copy whatever
// it keeps.
extern "C" void instmgr_uc_msg_hdlr(void *payload, uint64_t size, uint32_t ip, void *ctx)
{
    wirec_instmsg_agt_msg msg{};
    int rc = wirec_instmsg_agt_msg_decode_ext(&msg, static_cast<const uint8_t *>(payload), size, wirec_plain_alloc,
                                              nullptr, 0);
    if (rc != 0) {
        // A failed decode may already have allocated some fields, so they are released here too.
        // The zeroed start value of msg keeps the untouched ones empty for this call.
        wirec_instmsg_agt_msg_free_ext(&msg, wirec_plain_free, nullptr, 0);
        msg = wirec_instmsg_agt_msg{};
        INSTMGR_LOG("ERROR! %s failed to decode instmsg_agt_msg from %d.%d.%d.%d, rc=%ld\n", "instmgr_uc_msg_hdlr",
                    ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff, static_cast<long>(rc));
        return;
    }
    if (!is_show_answer(msg.msg_id) && (!WIREC_HAS(&msg, 1) || !WIREC_HAS(&msg, 2))) {
        INSTMGR_LOG("ERROR! %s instmsg_agt_msg from %d.%d.%d.%d is missing required fields\n", "instmgr_uc_msg_hdlr",
                    ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
    } else {
        INSTMGR_LOG("Received %s from %d.%d.%d.%d\n", instmgr_msg_id_to_str(msg.msg_id), ip >> 24, (ip >> 16) & 0xff,
                    (ip >> 8) & 0xff, ip & 0xff);
        // The marker is looked up only for message 12. It is removed before the exit so that it
        // causes one restart; left in place, the next such message would end the daemon again.
        if (msg.msg_id == k_msg_swc_go && inst_marker_exists(k_restart_marker)) {
            ::unlink(swd::root_path(k_restart_marker).c_str());
            INSTMGR_LOG("Restarting due to %s\n", k_restart_marker);
            wirec_instmsg_agt_msg_free_ext(&msg, wirec_plain_free, nullptr, 0);
            // Must not return: msg has just been freed, and the dispatch below would use it.
            instmgr_exit_now(5);
        }
        // An id without a handler is not an error: the message has been logged as received and is
        // then dropped.
        if (instmgr_agt_msg_handler_t h = instmgr_uc_msg_handler_of(msg.msg_id))
            h(&msg, ip, ctx);
    }
    wirec_instmsg_agt_msg_free_ext(&msg, wirec_plain_free, nullptr, 0);
}
