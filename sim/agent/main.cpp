// swagentd: the install agent of one simulated node. It runs with the
// node's environment (SWDEPLOY_ROOT, SWDEPLOY_NODE, SWDEPLOY_ROUTER_CONF,
// SWDEPLOY_RUN_DIR, SWDEPLOY_SIM_CONTROL); the options set the same values.
#include "agent_service.hpp"
#include "agent_transport.hpp"
#include "node_ops.hpp"

#include "instcomm_arch.h"
#include "instcomm_pkgfmt.h"
#include "noderoot.h"
#include "reactor.h"
#include "sim_base.hpp"
#include "swd/cptr.hpp"
#include "swd/loop.hpp"
#include "swd/router_conf.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace
{

int usage()
{
    std::fprintf(stderr, "usage: swagentd [--node NAME] [--root DIR] [--conf FILE] [--run-dir DIR]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    static const struct {
        const char *option;
        const char *variable;
    } kOptions[] = {{"--node", "SWDEPLOY_NODE"},
                    {"--root", "SWDEPLOY_ROOT"},
                    {"--conf", "SWDEPLOY_ROUTER_CONF"},
                    {"--run-dir", "SWDEPLOY_RUN_DIR"}};
    for (int i = 1; i < argc; i += 2) {
        const char *var = nullptr;
        for (const auto &o : kOptions)
            if (std::strcmp(argv[i], o.option) == 0)
                var = o.variable;
        if (var == nullptr || i + 1 >= argc)
            return usage();
        ::setenv(var, argv[i + 1], 1);
    }
    std::signal(SIGPIPE, SIG_IGN);
    // SIGTERM and SIGINT are read on the loop (every thread inherits the
    // mask): the agent ends with the node's processes.
    swd::EndSignals ends;

    const char *conf_path = std::getenv("SWDEPLOY_ROUTER_CONF");
    std::string text;
    if (conf_path != nullptr && *conf_path != '\0') {
        std::ifstream in(conf_path);
        if (!in) {
            std::fprintf(stderr, "swagentd: cannot read %s: %s\n", conf_path, std::strerror(errno));
            return 1;
        }
        std::stringstream buf;
        buf << in.rdbuf();
        text = buf.str();
    }
    swd::ConfError cerr;
    std::optional<swd::RouterConf> conf = swd::RouterConf::parse(text, &cerr);
    if (!conf) {
        std::fprintf(stderr, "swagentd: router configuration, line %u: %s\n", cerr.line, cerr.reason.c_str());
        return 1;
    }
    const char *node = std::getenv("SWDEPLOY_NODE");
    std::string why;
    std::optional<swagent::AgentConfig> ac = swagent::agent_config(*conf, node ? node : "", &why);
    if (!ac) {
        std::fprintf(stderr, "swagentd: %s\n", why.c_str());
        return 1;
    }

    // A system reload after an upgrade boots the node into the new image.
    if (std::string boot = swd::root_path(simcommon::kBootImageFile); access(boot.c_str(), F_OK) == 0) {
        std::stringstream text;
        text << std::ifstream(boot).rdbuf();
        std::optional<simcommon::Json> img = simcommon::Json::parse(text.str());
        if (img && img->is_object())
            simcommon::apply_boot_image(*img, ac->base);
        else
            std::fprintf(stderr, "swagentd: %s is not a boot image record; booting the base image\n", boot.c_str());
    }

    reactor_t *loop = reactor_create("swagentd", 0);
    if (loop == nullptr) {
        std::fprintf(stderr, "swagentd: cannot create the event loop\n");
        return 1;
    }
    int status = 0;
    {
        // The packaging format of the node's packages decides how the load
        // path names them.
        inst_pkg_fmt_info_t fmt{};
        instcomm_get_pkg_fmt_info(&fmt);
        std::string node_name = ac->node_name;
        swagent::RootNodeOps ops(ac->card_type_index, [node_name](const std::string &t) {
            std::fprintf(stderr, "swagentd %s: %s\n", node_name.c_str(), t.c_str());
        });
        std::unique_ptr<swagent::Transport> transport = swagent::make_lead_transport(*ac);
        swagent::AgentService service(loop, *ac, ops, *transport, [] { ::raise(SIGKILL); });
        ends.watch(loop, [&service] { service.shut_down(); });
        if (int err = service.start(); err != 0) {
            std::fprintf(stderr, "swagentd: cannot start: %s\n", std::strerror(err));
            status = 1;
        } else {
            reactor_block(loop);
            status = service.exit_status().value_or(0);
        }
        ends.reset(); // its callback names the service
    }
    reactor_destroy(loop);
    // The receiver library's threads may still be winding down: leave
    // without running static destructors under them, as the daemon does.
    std::fflush(nullptr);
    std::_Exit(status);
}
