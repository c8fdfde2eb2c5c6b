// The receiver's test harness: a router of the test's own with two route
// processors (the leads) and line cards, a scripted lead speaking from any
// address through sockets of the test, and the real lead (libfilecast_tx) as
// a process of its own. Waits have a real time limit and end on the awaited
// packet or line.
#pragma once

#include "pkgdist_lead_harness.hpp"
#include "pkgdist_wire.hpp"
#include "wirec_pkgdist.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pdtest
{

// Router `number`: 0/RP0/CPU0 (slot 0) and 0/RP1/CPU0 (slot 1) are route
// processors; 0/2/CPU0 and 0/3/CPU0 are line cards.
class RxRouter
{
  public:
    explicit RxRouter(uint32_t number);
    ~RxRouter();
    uint32_t group() const { return (239u << 24) | (255u << 16) | (number_ << 8) | 7u; }
    uint32_t ip(uint32_t slot) const { return (127u << 24) | (number_ << 16) | (slot << 8) | 1u; }
    static uint32_t nodeid(uint32_t slot) { return slot << 16; }

  private:
    uint32_t number_;
    swdtest::TempRoot root_;
    std::optional<swdtest::ScopedEnv> conf_;
};

// One control packet as a lead receives it, with its UDP source.
struct LeadPkt {
    uint32_t source = 0;
    size_t length = 0; // the whole datagram
    wirec_pkgdist_ctrl_msg_hdr h{};
    bool has(unsigned field) const;
    // MSG body fields.
    uint32_t msg_class = 0, total = 0, seg_size = 0, data_len = 0, rxmt = 0;
    std::vector<uint8_t> data;
};

// A MSG segment to send; the payload of segment `segment` is bytes k % 251 of
// the message unless `data_len` says otherwise.
struct MsgSpec {
    uint32_t sequence = 0;
    uint32_t segment = 0;
    uint32_t msg_class = 2;
    uint32_t total = 0;
    uint32_t card_class = 3;
    uint32_t seg_size = 1390;
    std::optional<uint32_t> data_len;
    std::vector<uint32_t> dests;
    bool rxmt = false;
    // The whole message in one segment, in place of the pattern.
    std::optional<std::vector<uint8_t>> payload;
};

// A scripted lead with the address `ip`: sends to the control group and to
// the receiver's port, receives on its lead port.
class FakeLead
{
  public:
    // Receives on `lead_port`, or on a free port the system picks with 0
    // (read it back with port()).
    FakeLead(uint32_t ip, uint32_t group, uint32_t receiver_ip, uint16_t lead_port = pkgdist::wire::kLeadPort);
    ~FakeLead();
    uint32_t ip() const { return ip_; }
    uint16_t port() const;
    void ping(uint32_t sequence, uint32_t pid, std::optional<uint64_t> ts = std::nullopt);
    void msg(const MsgSpec &m, bool unicast = false, uint32_t pid = 100);
    void ack(uint32_t sequence, bool ack = true, std::optional<uint32_t> segment = std::nullopt);
    // A file command (file_command) as multicast message `sequence`; true
    // once the receiver acknowledged it.
    bool command(uint32_t sequence, uint32_t cmd, uint32_t xact, const std::vector<std::string> &names,
                 uint32_t loc = 1);
    // Raw bytes to the group or to the receiver's port.
    void raw(const std::vector<uint8_t> &bytes, bool unicast);
    // A header whose sender field names another address.
    void ping_as(uint32_t sender, uint32_t sequence, uint32_t pid);
    // The next packet of `type` (others are dropped), or nothing after `ms`.
    std::optional<LeadPkt> next(uint32_t type, int ms = kWaitMs);

  private:
    wirec_pkgdist_ctrl_msg_hdr header(uint32_t type, uint32_t sequence, uint32_t pid) const;
    void send(const uint8_t *buf, size_t n, bool unicast);
    uint32_t ip_, group_, receiver_;
    int tx_ = -1, rx_ = -1;
};

// A report the scripted lead got on its request port.
struct Req {
    uint32_t type = 0, file_id = 0, first = 0, count = 0;
    uint64_t status = 0;
    std::string name;
};

// The lead's data side, scripted: FILE INFO, SEGMENT and MISS DONE to the
// data group from the lead's address (or from `from`, a socket bound to
// another); requests read on its request port: `request_port`, or a free one
// the system picks with 0 (read it back with port()).
class DataLead
{
  public:
    DataLead(uint32_t ip, uint32_t group, uint16_t request_port = pkgdist::wire::kRequestPort);
    ~DataLead();
    DataLead(const DataLead &) = delete;
    DataLead &operator=(const DataLead &) = delete;
    // FILE INFO with the header's sender `sender` (0: the lead) and the
    // lead's segment size unless `seg_size` says otherwise.
    void info(const std::string &name, uint32_t id, uint32_t size, uint32_t mtime, uint64_t status = 0,
              bool symlink = false, uint32_t sender = 0, uint32_t seg_size = 0);
    void seg(uint32_t id, uint32_t s, const std::string &data, bool repair = false);
    void miss_done(uint32_t id, const std::string &name);
    // The next request or report, or nothing after `ms`.
    std::optional<Req> next(int ms = kWaitMs);
    // Sends the following packets from a socket bound to `ip` (0: the lead's
    // own address again), the header still naming the lead.
    void send_from(uint32_t ip);
    // The port requests are read on.
    uint16_t port() const;

  private:
    template <typename B> void send(uint32_t type, const B &b, uint32_t sender = 0);
    uint32_t ip_, group_;
    int tx_ = -1, rx_ = -1, other_ = -1;
};

// An encoded file command (class 1 message) of storage location `loc`.
std::vector<uint8_t> file_command(uint32_t command, uint32_t xact, const std::vector<std::string> &names,
                                  uint32_t loc = 1);

// A program of the build in a process of its own, driven by lines: it
// prints "ready" once started, takes commands on its input and reports on
// its output.
class LineProc
{
  public:
    LineProc(const std::string &name, const std::vector<std::string> &args, const std::vector<std::string> &env = {});
    ~LineProc();
    LineProc(const LineProc &) = delete;
    LineProc &operator=(const LineProc &) = delete;
    pid_t pid() const { return pid_; }
    // Sends a command line.
    void cmd(const std::string &line);
    // The next output line that starts with `prefix` (others are kept).
    std::string next(const std::string &prefix, int ms = kWaitMs);

  private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buf_;
};

// The real lead (libfilecast_tx, pkgdist_lead_proc); with `dir` its data side
// serves that directory as location 1.
class LeadProc : public LineProc
{
  public:
    LeadProc(uint32_t group, uint32_t ip, uint32_t nodeid, const std::string &dir = "");
};

// A receiver (libfilecast_rx, pkgdist_rx_proc) with `dir` as location 1 and
// extra environment entries ("NAME=value").
class RxProc : public LineProc
{
  public:
    RxProc(uint32_t group, uint32_t ip, uint32_t nodeid, uint32_t card_class, const std::string &dir,
           const std::vector<std::string> &env = {});
};

} // namespace pdtest
