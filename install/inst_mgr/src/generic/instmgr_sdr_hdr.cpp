// The header every request to the administration plane carries: who asks
// (this node's rack, slot and instance, its SDR, the process); and the lock
// request, which takes and releases the plane's install lock.
#include "core/instmgr_daemon.h"
#include "generic/instmgr_fsm_generic.h"

#include <unistd.h>

extern "C" void instmgr_fsm_fill_sdr_hdr(wirec_tolv_sdr_hdr *h)
{
    *h = wirec_tolv_sdr_hdr{};
    h->rack = gl.rack;
    h->slot = gl.slot;
    h->instance = gl.inst;
    h->sdr_id = gl.sdr_id;
    h->sdr_name = gl.sdr_name;
    h->requester_pid = static_cast<int32_t>(::getpid());
    h->requester_name = const_cast<char *>("swdeployd");
    for (uint32_t k = 1; k <= 7; ++k)
        WIREC_SET(h, k);
}

wirec_tolv_sdr_check_n_set_op_req swd::lock_request(uint8_t set)
{
    wirec_tolv_sdr_check_n_set_op_req req{};
    instmgr_fsm_fill_sdr_hdr(&req.hdr);
    WIREC_SET(&req, 1);
    req.set = set;
    WIREC_SET(&req, 2);
    return req;
}
