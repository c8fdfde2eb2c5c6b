/*
 * Connects the Transport interface to the C callbacks of the instcomm library. Each registration
 * passes the object itself as context, and the static handlers cast it back and call the stored
 * function, so the object must stay at one address while registered. start() comes first, since it
 * sets the loop that send() and the destructor use; start_files() then adds file reception and, on
 * a route processor, the database synchronisation. Messages, lead changes and ended files are
 * passed to the owner, while transaction starts and ends are only logged.
 */
#include "agent_transport.hpp"

#include "noderoot.h"
#include "pkgdist_ctrl_recv.h"
#include "pkgdist_data_recv.h"

// After the distribution headers, whose types it takes.
#include "instcomm_sync.h"

#include "swd/control_file.hpp"
#include "swd/env.hpp"
#include "swd/format.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace swagent
{

namespace
{

class LeadTransport final : public Transport
{
  public:
    explicit LeadTransport(const AgentConfig &conf) : conf_(conf) {}
    // Registers null handlers in place of those that carry this object's address, so that the loop
    // does not call into a destroyed object. The flags limit this to the stages that were reached.
    ~LeadTransport() override
    {
        if (loop_ != nullptr) {
            instcomm_pkgdist_ctrl_mc_hdlr_attach(loop_, kInstallMsgClass, nullptr, nullptr);
            instcomm_pkgdist_ctrl_register_lead_change(loop_, nullptr, nullptr);
        }
        if (files_) {
            instcomm_pkgdist_data_file_xact_start_hdlr_attach(loop_, nullptr, nullptr);
            instcomm_pkgdist_data_file_hdlr_attach(loop_, nullptr, nullptr);
            instcomm_pkgdist_data_file_xact_done_hdlr_attach(loop_, nullptr, nullptr);
        }
        if (syncing_)
            instcomm_rp_sync_set_idt_cb(nullptr, nullptr);
    }

    int start(reactor_t *loop, MessageFn message, LeadFn lead) override
    {
        // The functions are stored before any handler is attached, because the handlers call them
        // without checking that they are set.
        message_ = std::move(message);
        lead_ = std::move(lead);
        if (instcomm_pkgdist_ctrl_recv_init(conf_.mcast_ctrl, kCtrlGroupPort, kCtrlLeadPort, kCtrlRecvPort,
                                            conf_.card_class, conf_.id.ip, 0) != 0 ||
            instcomm_pkgdist_ctrl_recv_set_nodeid(conf_.id.node_id) != 0)
            return EIO;
        // Set before the attach calls, so that if the second one fails the destructor still
        // detaches the first.
        loop_ = loop;
        if (instcomm_pkgdist_ctrl_mc_hdlr_attach(loop, kInstallMsgClass, &LeadTransport::on_message, this) != 0 ||
            instcomm_pkgdist_ctrl_register_lead_change(loop, &LeadTransport::on_lead, this) != 0)
            return EIO;
        return 0;
    }

    // Must get the same loop as start(), because the destructor detaches the file handlers from
    // loop_. Only a card of type "RP" gets the install database as location 2; the others have
    // just the cache, location 1.
    int start_files(reactor_t *loop, FileFn file, LogFn log) override
    {
        file_ = std::move(file);
        log_ = std::move(log);
        bool rp = conf_.id.card_type == "RP";
        // The receiver writes into the location directories as it is given
        // them: they are handed over already under the node root.
        std::string cache = swd::root_path(kCacheDir);
        std::string instdb = swd::root_path(kInstdbDir);
        // Both paths get a closing slash, but the database directory is created only on a route
        // processor. The error_code form keeps a failed creation from throwing.
        for (std::string *dir : {&cache, &instdb}) {
            if (dir->back() != '/')
                *dir += '/';
            std::error_code ec;
            if (dir == &cache || rp)
                std::filesystem::create_directories(*dir, ec);
        }
        // The install database is the daemon's and its group's: the folders
        // the receiver makes in it take its mode.
        if (rp)
            ::chmod(instdb.c_str(), 0750);
        if (instcomm_pkgdist_data_recv_init(conf_.mcast_data, kDataGroupPort, kDataLeadPort) != 0)
            return EIO;
        if (instcomm_pkgdist_set_recv_repository(cache.c_str(), 1, 0) != 0 ||
            (rp && instcomm_pkgdist_set_recv_repository(instdb.c_str(), 2, 0) != 0)) {
            if (log_)
                log_("a storage location directory is not usable (at most 127 characters): " + cache);
            return ENAMETOOLONG;
        }
        // Set before attaching for the same reason as loop_ in start(): a failure half way through
        // still leads to a full detach of the file handlers.
        files_ = true;
        if (instcomm_pkgdist_data_file_xact_start_hdlr_attach(loop, &LeadTransport::on_xact_start, this) != 0 ||
            instcomm_pkgdist_data_file_hdlr_attach(loop, &LeadTransport::on_file, this) != 0 ||
            instcomm_pkgdist_data_file_xact_done_hdlr_attach(loop, &LeadTransport::on_xact_done, this) != 0)
            return EIO;
        if (!rp)
            return 0;
        // The install database follows the lead's: libpeersync pulls what
        // differs into location 2 and deletes what the lead no longer has.
        instcomm_rp_sync_init(nullptr, loop);
        // The 2 is the location number under which the receiver was given the database directory,
        // so synchronised files and received ones meet in the same place.
        instcomm_rp_sync_set_dir(2, kInstdbDir, 1);
        instcomm_rp_sync_set_idt_cb(&LeadTransport::on_idt, this);
        instcomm_rp_sync_set_ended_log_cb(&LeadTransport::on_ended, this);
        if (conf_.rp_count == 1)
            instcomm_rp_sync_mark_non_modular();
        syncing_ = true;
        return 0;
    }

    // Does nothing until start_files() has set up synchronisation, and so nothing on other cards.
    // A failure goes only to the log, as the caller gets no result.
    void sync_mfl(const wirec_inst_sync_mfl &mfl) override
    {
        if (!syncing_)
            return;
        uint64_t rc = instcomm_rp_sync_process_mfl(&mfl);
        if (rc != 0 && log_)
            log_(swd::format("master file list not processed: 0x%lx", (unsigned long)rc));
    }

    void on_ended_log(EndedLogFn fn) override { ended_ = std::move(fn); }

    void send(const std::string &bytes, StatusFn done) override
    {
        // The callback is moved to the heap because it must outlive this call. When the library
        // accepts the message, on_status takes it over and frees it; when it refuses, `done` runs
        // right here, so a caller must expect it before send() returns.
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
    static void on_xact_start(uint64_t status, char **, uint32_t count, uint32_t, uint32_t loc, uint32_t xact,
                              void *ctx)
    {
        auto *self = static_cast<LeadTransport *>(ctx);
        if (self->log_)
            self->log_(swd::format("transaction %u: %u files for location %u (0x%lx)", xact, count, loc,
                                   (unsigned long)status));
    }
    // A null name becomes an empty string, since building a std::string from a null pointer is
    // undefined.
    static void on_file(uint64_t status, const char *name, uint32_t, uint32_t loc, uint32_t, void *ctx)
    {
        static_cast<LeadTransport *>(ctx)->file_(status, name ? name : "", loc);
    }
    static void on_xact_done(uint64_t status, uint32_t xact, void *ctx)
    {
        auto *self = static_cast<LeadTransport *>(ctx);
        if (self->log_)
            self->log_(swd::format("transaction %u done (0x%lx)", xact, (unsigned long)status));
    }
    // The node's install database has caught up with the lead's: the
    // supervisor hears it ("synced <node> <agent pid>" in the control file),
    // since a route processor that booted while another was primary is not
    // made primary before.
    static void on_idt(void *ctx)
    {
        auto *self = static_cast<LeadTransport *>(ctx);
        if (self->log_)
            self->log_("Node achieved Initial Data Sync (IDT)");
        // Without a control file or a node name there is nobody to tell, and the sync is only
        // logged. Otherwise node "n1" with process 4242 appends "synced n1 4242".
        const std::string control = swd::env_or("SWDEPLOY_SIM_CONTROL");
        if (control.empty() || self->conf_.node_name.empty())
            return;
        if (int err = swd::append_control_line(
                control, swd::format("synced %s %d", self->conf_.node_name.c_str(), static_cast<int>(::getpid())));
            err != 0 && self->log_)
            self->log_(swd::format("cannot tell the supervisor of the sync: %s", std::strerror(err)));
    }
    // Returns 1 only when a function is registered and says it handed the log on; with none
    // registered the answer is 0. The text is copied by its size, so it needs no terminating zero.
    static int on_ended(uint32_t op_id, const char *text, uint32_t size, void *ctx)
    {
        auto *self = static_cast<LeadTransport *>(ctx);
        return self->ended_ && self->ended_(op_id, std::string(text, size)) ? 1 : 0;
    }
    static void on_status(uint64_t status, void *ctx)
    {
        // Takes back the ownership that send() released, so the function is freed once it has run.
        // The library must therefore report a status only once for each message.
        std::unique_ptr<StatusFn> done(static_cast<StatusFn *>(ctx));
        (*done)(status);
    }

    AgentConfig conf_;
    reactor_t *loop_ = nullptr;
    MessageFn message_;
    LeadFn lead_;
    FileFn file_;
    LogFn log_;
    EndedLogFn ended_;
    bool files_ = false;
    bool syncing_ = false;
};

} // namespace

// The object is returned idle: nothing is received until start() is called. It keeps its own copy
// of the configuration, so `conf` may go away afterwards.
std::unique_ptr<Transport> make_lead_transport(const AgentConfig &conf)
{
    return std::make_unique<LeadTransport>(conf);
}

} // namespace swagent
