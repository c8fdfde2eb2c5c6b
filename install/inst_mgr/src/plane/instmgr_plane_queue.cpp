// The queue of the requests to the administration plane (the production
// entry of instmgr_ports.plane_queue): a request the plane has not answered
// within a while is sent again, a bounded number of times, before the
// caller's own time limit ends the wait.
//
// A request lost on its way or in the plane (the plane never carried it
// out) would otherwise leave its operation waiting until that limit and
// ending as failed, past the point of no return for the software change's
// profile update, the commit or the remove, while the nodes have the change.
// The plane answers a request it already carried out from its replay record
// (by SDR, kind, operation id and content), so a request sent again has one
// effect. The request sent again replaces the one before it: an answer to the
// earlier one that comes late is answered to nothing, so that the caller's
// reply handler runs once.
#include "plane/instmgr_tolv.h"

#include "core/instmgr_gl.h"
#include "core/instmgr_log.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace
{
// A try waits this long at most; the last try waits for the rest of the
// caller's limit.
constexpr uint32_t k_try_s = 120;
constexpr uint32_t k_resends = 2;

struct Wait {
    instcm_cb_t cb = nullptr; // the caller's: it sends the request
    uint64_t serial = 0;      // of the context it was queued with
    uint32_t left_s = 0;      // of the caller's limit, from this try's start
    uint32_t try_s = 0;       // this try's wait
    uint32_t resends = 0;     // sent again so far
    uint64_t sent_on = 0;     // the connection this try went out on (0: none)
};

std::mutex waits_lock;
std::map<const instcm_cxt *, Wait> waits;

// The first try's wait for a caller's limit: a short limit still leaves room
// for every resend.
uint32_t first_try(uint32_t limit_s)
{
    return std::max<uint32_t>(1, std::min(k_try_s, limit_s / (k_resends + 1)));
}

int32_t resend_cb(instcm_cxt *cxt, instcm_evt *evt);

// The next try of a request whose try ran out: false when the caller's limit
// is reached (the caller's callback is then told of the expiry).
bool next_try(instcm_cxt *cxt, Wait &w)
{
    w.left_s = w.left_s > w.try_s ? w.left_s - w.try_s : 0;
    if (w.left_s == 0 || w.resends >= k_resends)
        return false;
    ++w.resends;
    w.sent_on = 0;
    w.try_s = w.resends < k_resends ? std::min(w.try_s, w.left_s) : w.left_s;
    INSTMGR_LOG("No answer from tolv_instmgr to '%s'; sending the request again (%u of %u)\n", cxt->desc, w.resends,
                k_resends);
    return true;
}

int32_t resend_cb(instcm_cxt *cxt, instcm_evt *evt)
{
    Wait w;
    {
        std::lock_guard g(waits_lock);
        auto it = waits.find(cxt);
        if (it == waits.end() || it->second.serial != cxt->serial)
            return 0;
        w = it->second;
    }
    if (is_instcm_timer_expired(cxt) == 0) {
        // A try goes out once on a connection. A request queued from another
        // thread as the connection comes up is called at its queueing, when
        // it finds the connection up, and again by the connection's online
        // event: it then waits for its answer instead of going out twice.
        if (const uint64_t conn = gl.tolv_instmgr_connected != 0 ? instmgr_tolv_connection() : 0; conn != 0) {
            std::lock_guard g(waits_lock);
            auto it = waits.find(cxt);
            if (it != waits.end() && it->second.serial == cxt->serial) {
                if (it->second.sent_on == conn)
                    return 1;
                it->second.sent_on = conn;
            }
        }
        return w.cb(cxt, evt);
    }
    if (!next_try(cxt, w)) {
        {
            std::lock_guard g(waits_lock);
            waits.erase(cxt);
        }
        return w.cb(cxt, evt);
    }
    {
        std::lock_guard g(waits_lock);
        waits[cxt] = w;
    }
    // The earlier sending is forgotten and the context queued again with the
    // next try's wait, which calls the caller's callback at once: it sends
    // the request again (or waits for the plane's connection).
    if (gl.tolv_instmgr_hdl != nullptr)
        tolv_instmgr_forget_context(gl.tolv_instmgr_hdl, cxt);
    instcm_cxt_evt_dequeue(cxt);
    const uint64_t serial = cxt->serial;
    if (int32_t rc = instcm_evt_enqueue2(evt, cxt, resend_cb, w.try_s); rc != 0) {
        INSTMGR_LOG("ERROR! failed to queue '%s' again, %ld\n", cxt->desc, static_cast<long>(rc));
        return 0;
    }
    // Queued again (or ended by its callback): nothing more for this call.
    return instcm_cxt_valid(cxt) != 0 && cxt->serial == serial && cxt->evt_p != nullptr ? 1 : 0;
}
} // namespace

extern "C" int32_t instmgr_plane_queue(instcm_evt *evt, instcm_cxt *cxt, instcm_cb_t cb, uint32_t timeout_s)
{
    if (evt != &gl.tolv_instmgr_online || timeout_s == 0 || cxt == nullptr || cb == nullptr)
        return instcm_evt_enqueue2(evt, cxt, cb, timeout_s);
    Wait w;
    w.cb = cb;
    w.serial = cxt->serial;
    w.left_s = timeout_s;
    w.try_s = first_try(timeout_s);
    {
        std::lock_guard g(waits_lock);
        waits[cxt] = w;
    }
    return instcm_evt_enqueue2(evt, cxt, resend_cb, w.try_s);
}
