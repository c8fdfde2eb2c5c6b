/*
 * Turns a router configuration into a Launch and does the host-side steps around starting it.
 * load_launch settles paths first, then the nodes, then the loss settings that refer to those
 * nodes, and gives up at the first bad value. The registry functions map a router number to its
 * running configuration through one small file per number, which they write, read back and remove
 * under the same path. enter_own_netns has to come before set_loss, because the rules load into
 * whatever network namespace the process is in at that moment.
 */
#include "launch_conf.hpp"

#include "swd/cptr.hpp"
#include "swd/files.hpp"
#include "swd/format.hpp"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace simrouter
{

// The pointer leads into nodes, so it holds only until that vector changes.
const LaunchNode *Launch::find(std::string_view name) const
{
    for (const LaunchNode &n : nodes)
        if (n.name == name)
            return &n;
    return nullptr;
}

bool node_name_ok(std::string_view name)
{
    // Counts the slashes, not the parts: "0/RP0/CPU0" ends with words == 2 and len == 4. An empty
    // part fails at the slash that closes it, or at the end by len > 0. As only letters, digits
    // and slashes pass, a name can't bring ".." into the root path made from it.
    size_t words = 0;
    size_t len = 0;
    for (char c : name) {
        if (c == '/') {
            if (len == 0)
                return false;
            ++words, len = 0;
        } else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            if (++len > 16)
                return false;
        } else {
            return false;
        }
    }
    return len > 0 && words == 2;
}

namespace
{

std::string absolute(const std::string &path, const std::string &base)
{
    if (path.empty() || path[0] == '/')
        return path;
    return base + "/" + path;
}

std::string dir_of(const std::string &path)
{
    // "/etc/sim/r.conf" gives "/etc/sim", "/r.conf" gives "/" and a bare "r.conf" gives ".".
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

std::optional<Launch> load_launch(const std::string &conf_path, const std::string &roots, std::string *error)
{
    auto fail = [error](std::string why) -> std::optional<Launch> {
        if (error)
            *error = std::move(why);
        return std::nullopt;
    };
    // Links are resolved before the folder is taken, so relative paths in the configuration count
    // from where the real file lies, not from a link to it.
    char resolved[PATH_MAX];
    if (::realpath(conf_path.c_str(), resolved) == nullptr)
        return fail(swd::format("%s: %s", conf_path.c_str(), std::strerror(errno)));
    std::ifstream in(resolved);
    if (!in)
        return fail(swd::format("%s: %s", resolved, std::strerror(errno)));
    std::stringstream text;
    text << in.rdbuf();
    swd::ConfError cerr;
    std::optional<swd::RouterConf> conf = swd::RouterConf::parse(text.str(), &cerr);
    if (!conf)
        return fail(swd::format("router configuration %s, line %u: %s", resolved, cerr.line, cerr.reason.c_str()));

    Launch l;
    l.conf_path = resolved;
    l.conf = std::move(*conf);
    std::string base = dir_of(l.conf_path);
    const std::string *key = l.conf.simulation_keys.find("roots");
    // The caller's roots win over the key, and the two are relative to different places: the
    // argument to the working directory, the key to the configuration's folder. With neither,
    // router 7 gets $HOME/.local/state/simrouter/r7.
    if (!roots.empty()) {
        char cwd[PATH_MAX];
        l.roots = absolute(roots, ::getcwd(cwd, sizeof cwd) ? cwd : ".");
    } else if (key != nullptr && !key->empty()) {
        l.roots = absolute(*key, base);
    } else {
        const char *home = std::getenv("HOME");
        if (home == nullptr || *home != '/')
            return fail("no roots: give --roots or [simulation] roots");
        l.roots = swd::format("%s/.local/state/simrouter/r%u", home, l.conf.number);
    }
    // Needs l.roots settled above, as the default lies beneath it.
    const std::string *admin = l.conf.simulation_keys.find("admin.root");
    l.admin_root = admin != nullptr && !admin->empty() ? absolute(*admin, base) : l.roots + "/admin";
    const std::string *rpms = l.conf.simulation_keys.find("base.rpm_dir");
    if (rpms != nullptr && !rpms->empty())
        l.rpm_dir = absolute(*rpms, base);
    if (const std::string *boot = l.conf.simulation_keys.find("boot_secs"); boot != nullptr && !boot->empty()) {
        char *end = nullptr;
        // A text without digits leaves end at its start, and a number too large comes back as
        // ULONG_MAX, so both are refused.
        unsigned long secs = std::strtoul(boot->c_str(), &end, 10);
        if (*end != '\0' || secs > 3600)
            return fail(swd::format("boot_secs \"%s\" is not a number of seconds up to 3600", boot->c_str()));
        l.boot_secs = static_cast<uint32_t>(secs);
    }
    if (const std::string *ns = l.conf.simulation_keys.find("netns"); ns != nullptr && !ns->empty()) {
        if (*ns != "yes" && *ns != "no")
            return fail(swd::format("netns \"%s\" is neither yes nor no", ns->c_str()));
        l.netns = *ns == "yes";
        // Tells a written "netns" from the default, which the value alone can't.
        l.netns_written = true;
    }
    if (const std::string *loss = l.conf.simulation_keys.find("loss"); loss != nullptr && !loss->empty()) {
        char *end = nullptr;
        unsigned long pct = std::strtoul(loss->c_str(), &end, 10);
        // strtoul skips blanks and takes a minus sign, wrapping the result around; asking for a
        // digit in front refuses both.
        if (*end != '\0' || pct > 100 || !std::isdigit(static_cast<unsigned char>((*loss)[0])))
            return fail(swd::format("loss \"%s\" is not a percentage from 0 to 100", loss->c_str()));
        l.loss_pct = static_cast<uint32_t>(pct);
    }
    // Tested only after both keys are read, so their order in the configuration doesn't matter.
    if (l.loss_pct > 0 && !l.netns)
        return fail("loss needs the router's own network namespace (netns = yes): its rules are never set in the "
                    "host's network");
    for (const swd::RouterConf::Node &n : l.conf.nodes_or_default()) {
        if (!node_name_ok(n.name))
            return fail(swd::format("node name \"%s\" is not of the form rack/slot/vm", n.name.c_str()));
        LaunchNode ln;
        ln.name = n.name;
        std::string dir = n.name;
        // Makes one folder name of the node name: "0/RP0/CPU0" lives in "0_RP0_CPU0". No two names
        // meet there, since node_name_ok lets no underscore through.
        for (char &c : dir)
            if (c == '/')
                c = '_';
        ln.root = l.roots + "/" + dir;
        ln.ip = n.address_in(l.conf.number);
        ln.daemon = n.daemon;
        l.nodes.push_back(std::move(ln));
    }
    if (l.loss_pct > 0) {
        const std::string *which = l.conf.simulation_keys.find("loss.nodes");
        // A missing key, or one of nothing but separators, means loss at every node.
        if (which == nullptr || which->find_first_not_of(" ,\t") == std::string::npos) {
            for (const LaunchNode &n : l.nodes)
                l.loss_nodes.push_back(n.name);
        } else {
            std::stringstream words(*which);
            for (std::string w; std::getline(words, w, ',');) {
                size_t b = w.find_first_not_of(" \t"), e = w.find_last_not_of(" \t");
                // An empty item, as in "a,,b", stays an empty word, which no node has, and so
                // fails the lookup below.
                w = b == std::string::npos ? "" : w.substr(b, e - b + 1);
                if (l.find(w) == nullptr)
                    return fail(swd::format("loss.nodes: \"%s\" is no node of the router", w.c_str()));
                l.loss_nodes.push_back(w);
            }
        }
    }
    return l;
}

std::string registry_dir()
{
    // A relative path is passed over and HOME decides; "" means there is no registry, which
    // entry_path hands on to its callers.
    const char *dir = std::getenv("SIMROUTER_REGISTRY");
    if (dir != nullptr && *dir == '/')
        return dir;
    const char *home = std::getenv("HOME");
    if (home == nullptr || *home != '/')
        return "";
    return std::string(home) + "/.local/state/simrouter/routers";
}

namespace
{

std::string entry_path(uint32_t number)
{
    std::string dir = registry_dir();
    return dir.empty() ? "" : swd::format("%s/r%u", dir.c_str(), number);
}

// The entry's text when it is a regular file of root or of this user.
std::optional<std::string> read_entry(const std::string &path, std::string *error)
{
    // A link as the last part of the path fails to open. Type and owner are then read from the
    // open descriptor, so they belong to the very file whose text is returned.
    swd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        if (error)
            *error = swd::format("%s: %s", path.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid())) {
        if (error)
            *error = path + ": not a regular file of root or of this user";
        return std::nullopt;
    }
    std::string text;
    char buf[PATH_MAX];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    // register_router ends the entry with a newline; without this the comparison in
    // unregister_router would never match.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

} // namespace

int register_router(const Launch &launch)
{
    std::string path = entry_path(launch.conf.number);
    if (path.empty())
        return ENOENT;
    std::error_code ec;
    std::filesystem::create_directories(registry_dir(), ec);
    if (ec)
        return ec.value();
    return swd::atomic_write_file(path, launch.run_dir() + "/router.conf\n");
}

void unregister_router(const Launch &launch)
{
    std::string path = entry_path(launch.conf.number);
    // Removes the entry only while it still names this launch's run directory, so one since
    // rewritten for another router of the same number stays. An unreadable entry compares unequal
    // and stays too.
    if (!path.empty() && read_entry(path, nullptr) == launch.run_dir() + "/router.conf")
        ::unlink(path.c_str());
}

std::optional<std::string> registered_conf(uint32_t number, std::string *error)
{
    std::string path = entry_path(number);
    if (path.empty()) {
        if (error)
            *error = "no registry of routers: set SIMROUTER_REGISTRY or HOME";
        return std::nullopt;
    }
    std::optional<std::string> conf = read_entry(path, error);
    if (conf && (conf->empty() || (*conf)[0] != '/')) {
        if (error)
            *error = path + ": not the path of a router configuration";
        return std::nullopt;
    }
    return conf;
}

int enter_own_netns()
{
    // Sockets opened before this call remain in the old namespace.
    if (::unshare(CLONE_NEWNET) != 0)
        return errno;
    swd::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return errno;
    // A new namespace starts with its loopback interface down. The flags are read first and added
    // to, so that the others are kept.
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd.get(), SIOCGIFFLAGS, &ifr) != 0)
        return errno;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_MULTICAST);
    return ::ioctl(fd.get(), SIOCSIFFLAGS, &ifr) == 0 ? 0 : errno;
}

std::string loss_rules(const Launch &launch)
{
    if (launch.loss_pct == 0 || launch.loss_nodes.empty())
        return "";
    std::string rules = "table ip simrouter_loss {\n"
                        "    chain input {\n"
                        "        type filter hook input priority 0; policy accept;\n";
    for (const std::string &name : launch.loss_nodes) {
        const LaunchNode *n = launch.find(name);
        if (n == nullptr)
            continue;
        // numgen yields 0 to 99, so a loss of 30 drops the values 0 to 29, about 30 packets in
        // 100. The address is split from its highest byte: 0x0a000001 is written 10.0.0.1.
        rules += swd::format("        ip daddr %u.%u.%u.%u numgen random mod 100 < %u drop\n", n->ip >> 24,
                             (n->ip >> 16) & 0xff, (n->ip >> 8) & 0xff, n->ip & 0xff, launch.loss_pct);
    }
    return rules + "    }\n}\n";
}

std::string set_loss(const Launch &launch)
{
    std::string rules = loss_rules(launch);
    if (rules.empty())
        return "";
    // nft reads the rule set from a pipe; it is found on PATH or where the
    // system keeps it.
    std::string nft;
    // The first folder with an executable nft wins.
    for (const char *dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"})
        if (::access((std::string(dir) + "/nft").c_str(), X_OK) == 0) {
            nft = std::string(dir) + "/nft";
            break;
        }
    if (nft.empty())
        return "loss: no nft program (the nftables package) on this host";
    // Both ends close on exec, and only the copy made as standard input outlives it. Were nft to
    // inherit the write end, it would never see the end of its input.
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        return swd::format("loss: pipe: %s", std::strerror(errno));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    char *argv[] = {nft.data(), const_cast<char *>("-f"), const_cast<char *>("-"), nullptr};
    char *envp[] = {nullptr};
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno.
    int err = posix_spawn(&pid, nft.c_str(), &fa, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    if (err != 0) {
        ::close(in[1]);
        return swd::format("loss: cannot run %s: %s", nft.c_str(), std::strerror(err));
    }
    bool written = true;
    // A pipe may take only part of the text, so writing goes on from off; an interrupted write is
    // tried again.
    for (size_t off = 0; written && off < rules.size();) {
        ssize_t n = ::write(in[1], rules.data() + off, rules.size() - off);
        if (n > 0)
            off += static_cast<size_t>(n);
        else if (n < 0 && errno != EINTR)
            written = false;
    }
    ::close(in[1]);
    // The wait comes after the write end is closed: nft reads until end of input, and waiting
    // sooner would block both sides.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return swd::format("loss: waiting for nft: %s", std::strerror(errno));
    // The status shown is the raw wait status, so an exit code of 1 appears as 256.
    if (!written || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return swd::format("loss: nft did not load the rules (status %d)", status);
    return "";
}

std::string program_dir()
{
    char buf[PATH_MAX];
    // readlink adds no terminating zero, so one byte is kept back for it.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    buf[n] = '\0';
    return dir_of(buf);
}

} // namespace simrouter
