#include "agent_transport.hpp"

#include "pkgdist_ctrl_recv.h"

#include <cerrno>

namespace swagent
{

namespace
{

class LeadTransport final : public Transport
{
  public:
    explicit LeadTransport(const AgentConfig &conf) : conf_(conf) {}
    ~LeadTransport() override
    {
        if (loop_ != nullptr) {
            instcomm_pkgdist_ctrl_mc_hdlr_attach(loop_, kInstallMsgClass, nullptr, nullptr);
            instcomm_pkgdist_ctrl_register_lead_change(loop_, nullptr, nullptr);
        }
    }

    int start(reactor_t *loop, MessageFn message, LeadFn lead) override
    {
        message_ = std::move(message);
        lead_ = std::move(lead);
        if (instcomm_pkgdist_ctrl_recv_init(conf_.mcast_ctrl, kCtrlGroupPort, kCtrlLeadPort, kCtrlRecvPort,
                                            conf_.card_class, conf_.id.ip, 0) != 0 ||
            instcomm_pkgdist_ctrl_recv_set_nodeid(conf_.id.node_id) != 0)
            return EIO;
        loop_ = loop;
        if (instcomm_pkgdist_ctrl_mc_hdlr_attach(loop, kInstallMsgClass, &LeadTransport::on_message, this) != 0 ||
            instcomm_pkgdist_ctrl_register_lead_change(loop, &LeadTransport::on_lead, this) != 0)
            return EIO;
        return 0;
    }

    void send(const std::string &bytes, StatusFn done) override
    {
        auto ctx = std::make_unique<StatusFn>(std::move(done));
        uint64_t rc = instcomm_pkgdist_ctrl_send_lead_msg(bytes.data(), bytes.size(), kInstallMsgClass, loop_,
                                                          &LeadTransport::on_status, ctx.get());
        if (rc == 0) {
            ctx.release(); // the status callback owns it now
            return;
        }
        (*ctx)(rc); // a refused send makes no callback
    }

  private:
    static void on_message(void *payload, uint64_t size, void *ctx)
    {
        static_cast<LeadTransport *>(ctx)->message_(payload, static_cast<size_t>(size));
    }
    static void on_lead(uint32_t ip, uint32_t pid, uint32_t failover, void *ctx)
    {
        static_cast<LeadTransport *>(ctx)->lead_(ip, pid, failover != 0);
    }
    static void on_status(uint64_t status, void *ctx)
    {
        std::unique_ptr<StatusFn> done(static_cast<StatusFn *>(ctx));
        (*done)(status);
    }

    AgentConfig conf_;
    reactor_t *loop_ = nullptr;
    MessageFn message_;
    LeadFn lead_;
};

} // namespace

std::unique_ptr<Transport> make_lead_transport(const AgentConfig &conf)
{
    return std::make_unique<LeadTransport>(conf);
}

} // namespace swagent
