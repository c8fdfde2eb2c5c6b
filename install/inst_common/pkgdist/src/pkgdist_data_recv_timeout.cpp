// The receiver's time-out pass, on DATA_FILE at most every timeout_check_ns:
// a file that waits too long for its FILE INFO, its requested repairs, its
// last few segments (all it lacks once the lead's pass is over) or any data
// at all is asked for again, and given up
// after max_retries time-outs in a row without progress; then the
// completed-file database is purged and, with both databases empty, the data
// threads are asked to stop.
#define PDRX_TP_BASE PDRX_TP_DATA_RECV_TIMEOUT
#include "pkgdist_data_recv.hpp"

namespace pkgdist::rx
{

namespace
{

enum class Step { next, give_up, go_on };

// Time from `stamp` to the pass's time t; 0 for a stamp after t (a datagram
// handled after the pass came due, a request made meanwhile on another
// thread).
uint64_t passed(uint64_t t, uint64_t stamp)
{
    return t > stamp ? t - stamp : 0;
}

Step info_wait(RecvRec &r, uint64_t t)
{
    if (!r.awaiting_info || passed(t, r.request_time) < (r.retries + 1ULL) * G_data_rto.info_timeout_ns)
        return Step::go_on;
    if (r.retries >= G_data_rto.max_retries) {
        PDRX_EVT("DATA File Info Receive Max Timeout - Name %s\n", r.name.c_str());
        return Step::give_up;
    }
    PDRX_EVT("DATA File Info Receive Timeout - Name %s - send again\n", r.name.c_str());
    count(Drt::file_info_tmout);
    ++r.retries;
    pkgdist_data_send_file_req(r.name, r.file_type, r.loc, r.prio);
    r.request_time = t;
    return Step::next;
}

Step missing_wait(RecvRec &r, uint64_t t)
{
    if (r.missing == 0 || passed(t, r.repair_time) < (r.retries + 1ULL) * G_data_rto.repair_timeout_ns)
        return Step::go_on;
    if (r.retries >= G_data_rto.max_retries) {
        PDRX_EVT("DATA File Missing Segment Max Timeout - Id %d Name %s\n", r.file_id, r.name.c_str());
        return Step::give_up;
    }
    PDRX_EVT("DATA File Missing Segment Timeout - Id %d Name %s - send again\n", r.file_id, r.name.c_str());
    count(Drt::file_missseg_to);
    ++r.retries;
    request_missing_runs(r, false);
    return Step::next;
}

Step nearly_complete(RecvRec &r, uint64_t t)
{
    const uint32_t n = r.seg_count, k = r.rcvd;
    if (n == 0 && k == 0)
        return Step::next;
    if (n > 0 && k >= n)
        return Step::next;
    // Fewer than 200 lacking, or any number once the lead's pass is over.
    const bool lacking = r.pass_over || (k > 0 && n - k < 200);
    if (!lacking || passed(t, r.request_time) < (r.retries + 1ULL) * G_data_rto.repair_timeout_ns)
        return Step::go_on;
    if (r.retries >= G_data_rto.max_retries) {
        PDRX_EVT("DATA File Segment Max Timeout - Id %d Name %s\n", r.file_id, r.name.c_str());
        return Step::give_up;
    }
    PDRX_EVT("DATA File Segment Timeout - Id %d Name %s - send req single\n", r.file_id, r.name.c_str());
    count(Drt::file_seg_tmout);
    ++r.retries;
    request_missing_runs(r, true);
    return Step::next;
}

Step silence(RecvRec &r, uint64_t t)
{
    if (passed(t, G_data_recv_file_last_msg.load()) < (r.retries + 1ULL) * G_data_rto.not_done_timeout_ns)
        return Step::next;
    if (r.retries >= G_data_rto.max_retries) {
        PDRX_EVT("DATA File Not Done Max Timeout - Name %s\n", r.name.c_str());
        return Step::give_up;
    }
    PDRX_EVT("DATA File Not Done Timeout - Name %s - send request again\n", r.name.c_str());
    count(Drt::file_not_dne_to);
    ++r.retries;
    pkgdist_data_send_file_req(r.name, r.file_type, r.loc, r.prio);
    r.request_time = t;
    r.awaiting_info = true;
    G_data_recv_file_last_msg.store(t);
    return Step::next;
}

Step check(RecvRec &r, uint64_t t)
{
    for (auto step : {info_wait, missing_wait, nearly_complete, silence}) {
        Step s = step(r, t);
        if (s != Step::go_on)
            return s;
    }
    return Step::next;
}

} // namespace

void pkgdist_data_recv_timeout(uint64_t t)
{
    DbLock lk(G_file_recv_db->mu);
    auto &list = G_file_recv_db->list;
    for (auto it = list.begin(); it != list.end();) {
        if (check(**it, t) != Step::give_up) {
            ++it;
            continue;
        }
        count(Drt::file_timeout);
        count(Drs::file_remove);
        RecvPtr r = std::move(*it);
        list.erase(it);
        lk.unlock();
        pkgdist_file_recv_file_done(PKGDIST_RC_ERRNO(ETIMEDOUT), std::move(r));
        lk.lock();
        it = list.begin();
    }
    lk.unlock();
    pkgdist_file_stat_purge(t);
    DbLock stat(G_file_stat_db->mu);
    lk.lock();
    if (list.empty() && G_file_stat_db->list.empty()) {
        PDRX_EVT("DATA File Receive DB Empty - Stop RX threads\n");
        pkgdist_data_recv_rx_stop();
        pkgdist_data_recv_file_stop();
    }
}

} // namespace pkgdist::rx

PDRX_TP_END(PDRX_TP_DATA_RECV_CMD);
