// The data side of libfilecast_rx: until file reception is built here, the
// hooks the control channel calls note what they were given.
#define PDRX_TP_BASE 340
#include "pkgdist_data_recv.hpp"

#include "pkgdist_rx.hpp"

namespace pkgdist::rx
{

void pkgdist_data_recv_new_lead()
{
    const uint32_t lead = G_lead_uc_addr.load();
    PDRX_EVT("DATA New Lead %d.%d.%d.%d - no file being received\n", PDRX_IP(lead));
}

void pkgdist_data_send_file_msg_hdlr(const uint8_t *payload, uint64_t size)
{
    (void)payload;
    PDRX_ERR("ERR:%s: file command of %zu bytes dropped, data side not started\n", __func__, static_cast<size_t>(size));
}

} // namespace pkgdist::rx
