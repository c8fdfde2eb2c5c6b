// simctl: drives a running simulated router from outside.
//   simctl [--conf FILE] [--roots DIR] [--router N] <command>
//     status [<node>]
//     wait <node|all> <condition> [<seconds>]     (see simctl_client.hpp)
//     agent <node> kill [-9] | restart | stop | cont
//     daemon <node> kill | restart
//     node <node> down | up | reload [--committed] [--boot-secs S]
//     failover
//     reload --committed                           (the whole router, see below)
//     fault add <node> <rule...> | fault clear <node> | fault list <node>
//     swctl <args...>                              (swctl as the primary RP)
// The router is named by --conf (else $SIMROUTER_CONF) and --roots (else
// $SIMROUTER_ROOTS, else the configuration's roots), or by its number with
// --router when it runs (see registry_dir in launch_conf.hpp).
// "reload --committed" is the system reload to the committed software: the
// supervisor ends every node, the administration-plane simulator then makes
// its committed software active and records the reload, and every node boots
// the SDR's active software; it returns once the nodes are booting for that
// reload. A node reload with --committed reloads that node
// alone into its own committed set.
#include "simctl_client.hpp"
#include "swd/secret.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

// Passwords leave the process list before anything else of simctl runs.
SWD_HIDE_ARGV_PASSWORDS;

namespace
{

int usage()
{
    std::fprintf(stderr, "usage: simctl [--conf FILE] [--roots DIR] [--router N] status [<node>]\n"
                         "       | wait <node|all> <condition> [secs]\n"
                         "       | agent <node> kill [-9]|restart|stop|cont | daemon <node> kill|restart\n"
                         "       | node <node> down|up | node <node> reload [--committed] [--boot-secs S]\n"
                         "       | failover | reload --committed | fault add|clear|list <node> [rule]\n"
                         "       | swctl <args>\n");
    return 2;
}

std::string join(const std::vector<std::string> &w, size_t from)
{
    std::string out;
    for (size_t i = from; i < w.size(); ++i)
        out += (i > from ? " " : "") + w[i];
    return out;
}

// Prints an answer "ok ..." / "error ..."; the exit status follows it.
int answered(const std::optional<std::string> &a, const std::string &err)
{
    if (!a) {
        std::fprintf(stderr, "simctl: %s\n", err.c_str());
        return 1;
    }
    std::fputs(a->c_str(), a->rfind("ok", 0) == 0 ? stdout : stderr);
    return a->rfind("ok", 0) == 0 ? 0 : 1;
}

// The words for swctl, which never carry a password: the add source's goes
// to `secret` (swctl takes it back from a descriptor), any other is masked.
// False, with the reason printed, when a password comes with one already
// handed to simctl on a descriptor.
bool swctl_words_without_password(std::vector<std::string> &words, std::string &secret)
{
    for (size_t i = 0; i < words.size(); ++i) {
        std::optional<swd::SecretSpan> span = swd::source_password(words[i]);
        if (!span)
            continue;
        if (i == 3 && words[1].compare(0, 3, "add") == 0) {
            if (std::getenv(swd::secret_fd_env) != nullptr) {
                std::fprintf(stderr, "simctl: the source names a password and one was handed over too\n");
                return false;
            }
            secret = words[i].substr(span->begin, span->end - span->begin);
            std::string without = swd::source_without_password(words[i]);
            explicit_bzero(words[i].data(), words[i].size());
            words[i] = without;
        } else {
            words[i] = swd::mask_source(words[i]);
        }
    }
    return true;
}

// Hands `secret` to the program about to be executed: a pipe holding it,
// its reading end inherited and named by $SWD_SECRET_FD.
bool hand_secret(std::string &secret)
{
    // One write of at most PIPE_BUF bytes never blocks on an empty pipe.
    if (secret.size() > PIPE_BUF) {
        std::fprintf(stderr, "simctl: the password is longer than %d bytes\n", PIPE_BUF);
        return false;
    }
    int p[2];
    if (::pipe(p) != 0) {
        std::fprintf(stderr, "simctl: pipe: %s\n", std::strerror(errno));
        return false;
    }
    bool ok = ::write(p[1], secret.data(), secret.size()) == static_cast<ssize_t>(secret.size());
    explicit_bzero(secret.data(), secret.size());
    ::close(p[1]);
    if (!ok) {
        std::fprintf(stderr, "simctl: cannot hand the password over\n");
        ::close(p[0]);
        return false;
    }
    ::setenv(swd::secret_fd_env, std::to_string(p[0]).c_str(), 1);
    return true;
}

int run_swctl(const simrouter::SimClient &client, const std::vector<std::string> &args)
{
    std::string err;
    std::optional<simrouter::RouterStatus> st = client.status(&err);
    if (!st) {
        std::fprintf(stderr, "simctl: %s\n", err.c_str());
        return 1;
    }
    const simrouter::Launch &l = client.launch();
    const simrouter::LaunchNode *rp = l.find(st->primary);
    if (rp == nullptr) {
        std::fprintf(stderr, "simctl: no primary route processor\n");
        return 1;
    }
    ::setenv("SWDEPLOY_ROOT", rp->root.c_str(), 1);
    ::setenv("SWDEPLOY_NODE", rp->name.c_str(), 1);
    ::setenv("SWDEPLOY_ROUTER_CONF", (l.run_dir() + "/router.conf").c_str(), 1);
    ::setenv("SWDEPLOY_RUN_DIR", l.run_dir().c_str(), 1);
    ::setenv("SWDEPLOY_SIM_CONTROL", l.control_file().c_str(), 1);
    // A client released into the background starts its second copy by name
    // from the search path, as the router's own command line would.
    const char *path = std::getenv("PATH");
    ::setenv("PATH", (simrouter::program_dir() + (path != nullptr ? std::string(":") + path : "")).c_str(), 1);
    std::string prog = simrouter::program_dir() + "/swctl";
    std::vector<std::string> words = args;
    std::string secret;
    if (!swctl_words_without_password(words, secret))
        return 1;
    if (!secret.empty() && !hand_secret(secret))
        return 1;
    std::vector<char *> argv{prog.data()};
    for (std::string &a : words)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(prog.c_str(), argv.data());
    std::fprintf(stderr, "simctl: %s: %s\n", prog.c_str(), std::strerror(errno));
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (swd::argv_held_password())
        std::fputs(swd::argv_password_warning, stderr);
    // The words as given (argv shows every password masked).
    if (char *const *given = swd::given_argv(); given != nullptr)
        argv = const_cast<char **>(given);
    std::string conf = std::getenv("SIMROUTER_CONF") ? std::getenv("SIMROUTER_CONF") : "";
    std::string roots = std::getenv("SIMROUTER_ROOTS") ? std::getenv("SIMROUTER_ROOTS") : "";
    std::string router;
    std::vector<std::string> w;
    for (int i = 1; i < argc; ++i) {
        bool conf_opt = std::strcmp(argv[i], "--conf") == 0, roots_opt = std::strcmp(argv[i], "--roots") == 0,
             router_opt = std::strcmp(argv[i], "--router") == 0;
        if (w.empty() && (conf_opt || roots_opt || router_opt) && i + 1 < argc) {
            (conf_opt ? conf : roots_opt ? roots : router) = argv[i + 1];
            ++i;
        } else {
            w.push_back(argv[i]);
        }
    }
    std::string err;
    if (!router.empty()) {
        char *end = nullptr;
        unsigned long number = std::strtoul(router.c_str(), &end, 10);
        if (*end != '\0' || number == 0 || number > 255)
            return usage();
        std::optional<std::string> registered = simrouter::registered_conf(static_cast<uint32_t>(number), &err);
        if (!registered) {
            std::fprintf(stderr, "simctl: router %lu is not up (%s)\n", number, err.c_str());
            return 1;
        }
        conf = *registered;
        roots.clear();
    }
    if (w.empty() || conf.empty())
        return usage();
    std::optional<simrouter::Launch> launch = simrouter::load_launch(conf, roots, &err);
    if (!launch) {
        std::fprintf(stderr, "simctl: %s\n", err.c_str());
        return 1;
    }
    simrouter::SimClient client(*launch);
    const std::string &cmd = w[0];
    if (cmd == "status") {
        std::optional<std::string> r = client.report(w.size() > 1 ? w[1] : "", &err);
        if (!r) {
            std::fprintf(stderr, "simctl: %s\n", err.c_str());
            return 1;
        }
        std::fputs(r->c_str(), stdout);
        return 0;
    }
    if (cmd == "wait") {
        if (w.size() < 3)
            return usage();
        uint64_t secs = w.size() > 3 ? std::strtoull(w[3].c_str(), nullptr, 10) : 30;
        std::string miss = client.wait(w[1], w[2], secs * 1000000000ull);
        if (!miss.empty()) {
            std::fprintf(stderr, "simctl: %s\n", miss.c_str());
            return 1;
        }
        return 0;
    }
    if (cmd == "agent" || cmd == "daemon" || cmd == "node" || cmd == "failover")
        return answered(client.call(join(w, 0), &err), err);
    if (cmd == "reload") {
        if (w.size() != 2 || w[1] != "--committed")
            return usage();
        if (std::string why = client.reload_committed(); !why.empty()) {
            std::fprintf(stderr, "simctl: %s\n", why.c_str());
            return 1;
        }
        std::puts("ok");
        return 0;
    }
    if (cmd == "fault") {
        if (w.size() < 3)
            return usage();
        std::string line = "fault " + w[1] + (w.size() > 3 ? " " + join(w, 3) : "");
        return answered(client.agent(w[2], line, &err), err);
    }
    if (cmd == "swctl")
        return run_swctl(client, std::vector<std::string>(w.begin() + 1, w.end()));
    return usage();
}
