// Questions to the user at the command client (yes/no, password) and the
// release of the client when the operation may go on in the background.
// Asked on the reactor thread; the answers arrive on the service thread
// (instmgr_instcmd.cpp).
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_instcmd.h"
#include "core/instmgr_log.h"
#include "inst_safety.h"
#include "noderoot.h"
#include "swd/clock.hpp"

#include <mutex>
#include <unistd.h>

namespace
{

// Puts questions to the attached command client and lets that client go when the operation moves
// to the background. The client handle in gl is shared between threads, so it is tested and used
// under swd::instcmd_mutex. A yes/no question that cannot be sent is answered on the spot by
// calling the callback, while a password request that cannot be sent is only logged. Once the
// client has been released, later yes/no questions take the immediate answer.
constexpr const char *k_slow_start_marker = "/tmp/zorv_slow_start";
constexpr uint64_t k_slow_start_ns = 300ULL * 1000000000ULL;

// Answers the question at once: yes while the management agent's reload
// flag is set, otherwise the default.
void answer_by_default(uint32_t default_yes, instmgr_query_yesno_cb_t cb)
{
    uint32_t yes = default_yes != 0 ? 1 : 0;
    // The flag overrides even a default of no: default_yes 0 with the flag at 1 still answers yes.
    if (xml_reload_sdr == 1) {
        INSTMGR_LOG(" Value of Default yes is set to True\n");
        yes = 1;
    }
    {
        // The mutex is held only to clear the pending callback. The callback runs after it is
        // released, because it may ask another question, which takes the same mutex.
        std::lock_guard lk(swd::instcmd_mutex);
        gl.query_yesno_cb = nullptr;
    }
    if (cb != nullptr)
        cb(yes, nullptr);
}

} // namespace

extern "C" void instmgr_fsm_query_yesno(const char *question, uint32_t default_yes, instmgr_query_yesno_cb_t cb)
{
    if (question == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d (%ld)", __func__, __LINE__, 0L);
        answer_by_default(default_yes, cb);
        return;
    }
    if (gl.op_in_progress == 0) {
        INSTMGR_LOG("ERROR! %s there is no operation in progess\n", __func__);
        answer_by_default(default_yes, cb);
        return;
    }
    const char *def = default_yes != 0 ? "yes" : "no";
    instmgr_log_internal('I', 0, "%s\n [yes/no]:[%s] ", question, def);
    INSTMGR_LOG("%s\n [yes/no]:[%s] ", question, def);
    // The two results are carried out of the locked block because answer_by_default takes the
    // mutex itself; calling it inside would lock twice.
    bool attached = false, sent = false;
    {
        std::lock_guard lk(swd::instcmd_mutex);
        if (gl.instcmd_hdl != nullptr) {
            attached = true;
            wirec_instcmd_query_yesno_req req{};
            req.question = const_cast<char *>(question);
            req.default_yes = default_yes != 0 ? 1 : 0;
            req.present[0] = 0x3;
            sent = instmgr_instcmd_query_yesno_req(gl.instcmd_hdl, &req, reinterpret_cast<uint64_t>(cb)) == 0;
            if (sent) {
                // Stored before the mutex is released, so a thread that takes it next sees the
                // sent question together with its callback and default.
                gl.query_yesno_cb = cb;
                gl.query_yesno_default = default_yes;
            }
        }
    }
    if (sent)
        return;
    if (attached)
        INSTMGR_LOG("ERROR! %s instcmd_query_yesno_req failed\n", __func__);
    else
        INSTMGR_LOG("%s: Instcmd released or not online\n", __func__);
    answer_by_default(default_yes, cb);
}

extern "C" void instmgr_fsm_get_password(const char *prompt, uint64_t ctx)
{
    if (prompt == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d (%ld)", __func__, __LINE__, 0L);
        return;
    }
    if (gl.op_in_progress == 0) {
        INSTMGR_LOG("ERROR! %s there is no operation in progess\n", __func__);
        return;
    }
    instmgr_log_internal('I', 0, "%s******\n", prompt);
    INSTMGR_LOG("%s\n", prompt);
    bool attached = false, sent = false;
    {
        std::lock_guard lk(swd::instcmd_mutex);
        if (gl.instcmd_hdl != nullptr) {
            attached = true;
            wirec_instcmd_get_password_req req{};
            req.prompt = const_cast<char *>(prompt);
            req.present[0] = 0x1;
            // The caller's ctx goes along with the request, and nothing about the pending prompt
            // is kept in gl.
            sent = instmgr_get_password_req(gl.instcmd_hdl, &req, ctx) == 0;
        }
    }
    if (!attached)
        INSTMGR_LOG("%s: Instcmd released or not online\n", __func__);
    else if (!sent)
        INSTMGR_LOG("ERROR! %s instcmd_get_password_req failed\n", __func__);
}

extern "C" void instmgr_fsm_ready_go_background(void)
{
    instmgr_fsm_operation *op = gl.fctx;
    // A synchronous operation keeps its client: the background flag is cleared and the handle is
    // left alone.
    if (gl.sync_op != 0) {
        if (op != nullptr)
            op->in_background = 0;
        return;
    }
    {
        std::lock_guard lk(swd::instcmd_mutex);
        if (gl.instcmd_hdl == nullptr || (op != nullptr && op->in_background != 0))
            return;
    }
    instmgr_log_internal('I', 1, "Install operation will continue in the background\n");
    INSTMGR_LOG("%s: to release instcmd\n", __func__);
    {
        std::lock_guard lk(swd::instcmd_mutex);
        // The handle is tested again because the mutex was dropped while the messages were logged.
        // It is cleared, and the operation marked as in the background, only when the release
        // returns 0.
        if (gl.instcmd_hdl != nullptr && instmgr_release_cli(gl.instcmd_hdl, 1) == 0) {
            gl.instcmd_hdl = nullptr;
            if (op != nullptr)
                op->in_background = 1;
        }
    }
    // The copy's token outlives this daemon only once the other route
    // processors hold its digest: pushed now, before the operation goes on.
    if (gl.reactor_loop == nullptr || reactor_in_loop_thread(gl.reactor_loop))
        swd::instcmd_push_reattach_digest();
    // The marker is removed before the wait, so one marker delays one operation. The sleep holds
    // the calling thread for 300 seconds.
    if (inst_marker_exists(k_slow_start_marker) != 0) {
        ::unlink(swd::root_path(k_slow_start_marker).c_str());
        swd::clock_sleep(k_slow_start_ns);
    }
}
