// Three agents of router 9 as processes of their own (swagentd on node roots
// of the test, each with the packages quilvane-fibd-1.0-r1 and quilvane-rebootd-1.0-r1
// installed, fibd running as a node process), the real lead's control and
// data channels (libfilecast_tx) in the test process, install messages
// encoded as the daemon sends them. The test plays the supervisor: it starts
// again an agent that exits or dies, and performs the node reloads that the
// agents append to the control file.
#include "agent_harness.hpp"
#include "pkgdist_ctrl_send.h"
#include "pkgdist_data_send.h"
#include "pkgdist_lead_harness.hpp"
#include "rpm_fixture.h"

#include "control.hpp"
#include "instcomm_file.h"
#include "platform.h"
#include "swd/cptr.hpp"
#include "swd/format.hpp"
#include "wirec_inst_sync.h"
#include "zorv_os.h"

#if defined(__SANITIZE_ADDRESS__)
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>

extern char **environ;

using namespace agenttest;
namespace fs = std::filesystem;

namespace
{

// Router 9, or the number this test process claimed in its place.
const uint32_t kRouter = swdtest::claim_router(9);
const uint32_t kLead = (127u << 24) | (kRouter << 16) | 1u;
// Waits end on their event; the limit only bounds a failing test.
constexpr int kWaitMs = 60000;
const std::string kPkgs = "/opt/ostrela/ZORV/packages/";
// Packages of the new format carry the platform's name.
const std::string kOld = "quilvane-fibd-1.0-r1", kNew = "quilvane-fibd-1.1-r1", kReboot = "quilvane-rebootd-1.0-r1";

struct Node {
    std::string name;
    uint32_t ip;
    const char *type;
};
const Node kNodes[] = {{"0/RP0/VM0", kLead, "RP"},
                       {"0/0/VM1", (127u << 24) | (kRouter << 16) | (2u << 8) | 2u, "LC"},
                       {"0/1/VM1", (127u << 24) | (kRouter << 16) | (3u << 8) | 2u, "LC"}};
constexpr size_t kN = std::size(kNodes);

void on_sent(uint64_t status, uint32_t, uint32_t xact, void *ctx, pkgdist_node_status *nodes, uint32_t count)
{
    std::string e = swd::format("sent %u status=%lx", xact, (unsigned long)status);
    for (uint32_t i = 0; i < count; ++i)
        e += swd::format(" %s=%lx", pdtest::ip_text(nodes[i].node_ip).c_str(), (unsigned long)nodes[i].status);
    static_cast<pdtest::Events *>(ctx)->push(e);
}

// What the lead heard: one event line per reply, and the last profile each
// node showed.
struct Lead {
    pdtest::Events ev;
    std::mutex mu;
    std::map<uint32_t, swagent::Profile> profiles;
};

void on_reply(void *payload, uint64_t size, uint32_t sender, void *ctx)
{
    std::optional<swagent::Reply> r = swagent::decode_reply(std::string_view(static_cast<const char *>(payload), size));
    auto *lead = static_cast<Lead *>(ctx);
    if (!r) {
        lead->ev.push("undecodable from " + pdtest::ip_text(sender));
        return;
    }
    std::string e = swd::format(
        "%u from %s node=%x op=%s rc=%s type=%s ctx=%u tx=%u", r->msg_id.value_or(0), pdtest::ip_text(sender).c_str(),
        r->node_id.value_or(0), r->op_id ? std::to_string(*r->op_id).c_str() : "-",
        r->result ? swd::format("%lx", (unsigned long)*r->result).c_str() : "-", r->node_type.value_or("-").c_str(),
        r->sh_ctx_index.value_or(0), r->sh_txid.value_or(0));
    if (r->swc_go) {
        e += " procs=";
        for (size_t i = 0; i < r->swc_go->proc_names.size(); ++i)
            e += swd::format("%s%s:%u", i ? "," : "", r->swc_go->proc_names[i].c_str(),
                             i < r->swc_go->impact_codes.size() ? r->swc_go->impact_codes[i] : 99u);
    }
    if (r->restart_mask)
        e += swd::format(" mask=%x", *r->restart_mask);
    if (r->agent_restart_pending)
        e += swd::format(" pending=%d", *r->agent_restart_pending ? 1 : 0);
    if (r->progress_state)
        e += swd::format(" state=%u pct=%u fields=%d", *r->progress_state, r->percent.value_or(999),
                         r->node_id && r->msg_id && r->percent && r->current_action ? 1 : 0);
    if (r->error_text) {
        std::string t = *r->error_text;
        std::replace(t.begin(), t.end(), '\n', '|');
        e += " text=" + t;
    }
    if (r->profile) {
        std::lock_guard lk(lead->mu);
        lead->profiles[sender] = *r->profile;
    }
    lead->ev.push(e);
}

// The lead library's threads run as long as the process, and so do the loop
// they run callbacks on and what the callbacks write to. The program ends
// with _Exit once the results are written (the leak check first under the
// sanitizers), so that no thread of the lead uses what static destructors
// freed.
pdtest::Loop &lead_loop()
{
    static pdtest::Loop *loop = new pdtest::Loop();
    return *loop;
}
Lead &lead_side()
{
    static Lead *lead = new Lead();
    return *lead;
}
// The lead library's threads run as long as the process.
[[maybe_unused]] const bool g_exit_after_results = (swdtest::exit_after_results(), true);

// Packages built once for every test: simproc copies as the node's
// programs, process lists naming them.
struct Packages {
    swdtest::TempRoot dir;
    std::string fibd10, fibd11, rebootd, extra;
    // ribd maps its package's library; each release changes only the
    // library's bytes.
    std::vector<std::string> ribd;

    Packages()
    {
        std::string simproc = swdtest::read_file(std::string(SWD_BUILD_DIR) + "/bin/simproc");
        auto build = [&](const std::string &name, const std::string &version, const std::string &restart,
                         std::vector<std::pair<std::string, std::string>> files) {
            swdfixture::RpmRecipe r;
            r.name = name;
            r.version = version;
            r.release = "r1";
            r.group = "YOSS-ZORV";
            r.license = "Ostrela Systems";
            r.tags = {{"VMTYPE", "zorv"}, {"RESTARTTYPE", restart}, {"PACKAGETYPE", "optional"}};
            // The new packaging format: the files of every card type below "all".
            std::string top = kPkgs + name + "-" + version + "-r1/all";
            for (auto &[path, content] : files) {
                if (path.rfind("/bin/", 0) == 0)
                    r.executables.push_back(top + path);
                r.files.emplace_back(top + path, std::move(content));
            }
            return swdfixture::build_rpm(r, dir.dir());
        };
        fibd10 = build("quilvane-fibd", "1.0", "dependent",
                       {{"/bin/fibd", simproc}, {"/etc/sim/procs.d/fibd", "/pkg/bin/fibd\n"}});
        // A changed fibd (the same program with other bytes after it) and a
        // new program of the package.
        fibd11 = build("quilvane-fibd", "1.1", "dependent",
                       {{"/bin/fibd", simproc + "fibd 1.1"},
                        {"/bin/fibd-aux", simproc},
                        {"/etc/sim/procs.d/fibd", "/pkg/bin/fibd\n/pkg/bin/fibd-aux\n"}});
        rebootd = build("quilvane-rebootd", "1.0", "reboot", {{"/etc/rebootd.conf", "reboot\n"}});
        extra = build("quilvane-extra", "1.0", "dependent", {{"/etc/extra.conf", "extra\n"}});
        std::string lib = swdtest::read_file(SIMPROC_TESTLIB);
        for (const char *version : {"1.0", "1.1", "1.2"})
            ribd.push_back(build("quilvane-ribd", version, "dependent",
                                 {{"/bin/ribd", simproc},
                                  {"/lib/libribd.so", lib + version},
                                  {"/etc/sim/procs.d/ribd", "/pkg/bin/ribd --lib /pkg/lib/libribd.so\n"}}));
    }
};
Packages *g_pkgs = nullptr;

// Runs the real rpm on a node root.
std::string rpm_on(const std::string &root, std::vector<std::string> args)
{
    std::vector<std::string> argv = {"/usr/bin/rpm", "--root", root, "--dbpath", "/var/lib/rpm"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    int rc = swdfixture::run_argv(argv, &out);
    return rc == 0 ? out : swd::format("rpm failed (%d): ", rc) + out;
}

// Installs packages on a node root as the router's start does; "" or why not.
std::string install_on(const std::string &root, const std::vector<std::string> &files)
{
    std::vector<std::string> argv = {"/usr/bin/rpm", "--root", root,       "--dbpath",
                                     "/var/lib/rpm", "-i",     "--nodeps", "--noscripts"};
    argv.insert(argv.end(), files.begin(), files.end());
    std::string out;
    return swdfixture::run_argv(argv, &out) == 0 ? "" : out;
}

// Waits (real time, in steps) until pred() holds.
bool settle(const std::function<bool()> &pred, int ms = kWaitMs)
{
    for (int waited = 0; !pred(); waited += 20) {
        if (waited >= ms)
            return false;
        ::poll(nullptr, 0, 20);
    }
    return true;
}

class AgentsTest : public swdtest::RootedTest
{
  protected:
    static void SetUpTestSuite() { g_pkgs = new Packages(); }
    static void TearDownTestSuite()
    {
        delete g_pkgs;
        g_pkgs = nullptr;
    }

    void SetUp() override
    {
        swd::RouterConf conf;
        conf.number = kRouter;
        conf.simulation = false;
        conf.add_node(kNodes[0].name, 0, 0, 0, 0, PLATFORM_CARD_RP).daemon = true;
        conf.nodes.back().card_class = 1;
        conf.add_node(kNodes[1].name, 0, 2, 0, 1, PLATFORM_CARD_LC).card_class = 2;
        conf.add_node(kNodes[2].name, 0, 3, 0, 1, PLATFORM_CARD_LC).card_class = 2;
        conf.simulation_keys.set("base.image", "quilvane-mini-x");
        conf.simulation_keys.set("base.version", "7.1.1");
        conf.simulation_keys.set("base.lv_name", "lv0");
        conf.simulation_keys.set("agent.grace_secs", "0");
        for (const auto &n : conf.nodes)
            ids.push_back(n.id());
        router.emplace(root, conf, kNodes[0].name);
        platform_reload();
        for (size_t i = 0; i < kN; ++i) {
            std::string dir = node_dir(i);
            ASSERT_EQ(swd::provision_node_root(dir, conf, kNodes[i].name), "");
            // The node's first packages, installed as the router's start
            // installs them; their files stay in the agent's repository.
            ASSERT_EQ(install_on(dir, {g_pkgs->fibd10, g_pkgs->rebootd}), "");
            fs::create_directories(dir + "/install/swagent/repo");
            for (const std::string &f : {g_pkgs->fibd10, g_pkgs->rebootd})
                fs::copy_file(f, dir + "/install/swagent/repo/" + fs::path(f).filename().string());
            agents.push_back(-1);
            spawn(i);
        }
        ASSERT_EQ(instcomm_pkgdist_ctrl_send_init(*conf.mcast(7), 5010, 5011, 5012, kLead, loop.get()), 0u);
        ASSERT_EQ(instcomm_pkgdist_data_send_init(*conf.mcast(8), 5013, 5014), 0u);
        lead_repo = root.dir() + "/lead_repo/";
        swdtest::make_dirs(lead_repo);
        ASSERT_EQ(instcomm_pkgdist_set_send_repository(lead_repo.c_str(), 1), 0u);
        ASSERT_EQ(instcomm_pkgdist_ctrl_send_set_nodeid(0), 0u);
        ASSERT_EQ(instcomm_pkgdist_ctrl_uc_hdlr_attach(loop.get(), 2, on_reply, &lead), 0u);
    }
    void TearDown() override
    {
        if (HasFailure())
            for (size_t i = 0; i < kN; ++i)
                std::fprintf(stderr, "---- agent of %s:\n%s---- its software:\n%s", kNodes[i].name.c_str(),
                             swdtest::read_file(log_of(i)).c_str(), software(i).c_str());
        instcomm_pkgdist_ctrl_uc_hdlr_attach(loop.get(), 2, nullptr, nullptr);
        for (pid_t p : agents)
            if (p > 0) {
                ::kill(p, SIGTERM);
                ::waitpid(p, nullptr, 0);
            }
        // Node processes an agent could not end (it was killed) end here,
        // each by its pid.
        for (size_t i = 0; i < kN; ++i)
            for (const auto &[pid, exe] : node_procs(i))
                ::kill(pid, SIGKILL);
        router.reset();
        platform_reload();
    }

    std::string node_dir(size_t i) const { return root.dir() + "/nodes/" + std::to_string(kNodes[i].ip & 0xffff); }
    std::string log_of(size_t i) const { return root.dir() + "/agent" + std::to_string(i) + ".log"; }
    std::string ip(size_t i) const { return pdtest::ip_text(kNodes[i].ip); }

    // The supervisor's side; with `node_boot` the start is the node's boot
    // (a reload's), else a start of the agent alone.
    void spawn(size_t i, bool node_boot = false)
    {
        // The status requests of an earlier instance (it repeats them) must
        // not pass for the new one's.
        for (std::string e; !(e = lead.ev.next(0)).empty();)
            held.push_back(e);
        std::erase_if(held, [&](const std::string &e) { return e.rfind("11 from " + ip(i) + " ", 0) == 0; });
        std::vector<std::string> env = {"SWDEPLOY_ROOT=" + node_dir(i),
                                        "SWDEPLOY_NODE=" + kNodes[i].name,
                                        "SWDEPLOY_ROUTER_CONF=" + router->path(),
                                        "SWDEPLOY_RUN_DIR=" + root.dir() + "/run",
                                        "SWDEPLOY_SIM_CONTROL=" + root.dir() + "/sim_control",
                                        "PATH=" + std::string(SWD_BUILD_DIR) + "/platform-bin:" + getenv("PATH")};
        if (node_boot)
            env.push_back("SWDEPLOY_NODE_BOOT=1");
        std::vector<char *> envp;
        for (std::string &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string prog = std::string(SWD_BUILD_DIR) + "/bin/swagentd";
        char *argv[] = {prog.data(), nullptr};
        // Each agent's log, kept across its restarts.
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, log_of(i).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        pid_t pid = -1;
        int err = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        ASSERT_EQ(err, 0);
        agents[i] = pid;
    }
    // Waits for agent i to end; its wait status, or -1 when it did not end.
    int exit_of(size_t i)
    {
        swd::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, agents[i], 0)));
        struct pollfd p = {fd.get(), POLLIN, 0};
        if (!fd || ::poll(&p, 1, kWaitMs) != 1)
            return -1;
        int status = 0;
        ::waitpid(agents[i], &status, 0);
        agents[i] = -1;
        return status;
    }
    void kill_agent(size_t i)
    {
        ::kill(agents[i], SIGKILL);
        EXPECT_NE(exit_of(i), -1);
    }
    // Performs the node reloads asked in the control file after its first
    // `seen` lines, until `count` lines are there: the node's agent ends and
    // starts again.
    void reload_nodes(size_t seen, size_t count)
    {
        std::vector<std::string> lines;
        ASSERT_TRUE(settle([&] {
            lines.clear();
            std::string text = swdtest::read_file(root.dir() + "/sim_control");
            for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
                lines.push_back(text.substr(start, end - start));
            return lines.size() >= count;
        })) << lines.size()
            << " reload lines";
        for (size_t l = seen; l < count; ++l)
            for (size_t i = 0; i < kN; ++i)
                if (lines[l].rfind("reboot " + kNodes[i].name + " ", 0) == 0) {
                    kill_agent(i);
                    spawn(i, true);
                }
    }

    std::string control(size_t i, const std::string &line)
    {
        std::string why;
        std::optional<std::string> a =
            simcommon::control_text(root.dir() + "/run/swagent/" + ip(i) + ".ctl", line, &why);
        return a ? *a : "no answer: " + why;
    }

    // Processes running an executable of node i's package tree: pid → the
    // executable's path below the root.
    std::map<pid_t, std::string> node_procs(size_t i) const
    {
        std::map<pid_t, std::string> out;
        std::error_code ec;
        std::string prefix = fs::canonical(node_dir(i), ec).string();
        if (ec)
            return out;
        for (const auto &e : fs::directory_iterator("/proc", ec)) {
            std::string name = e.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::string exe = fs::read_symlink(e.path() / "exe", ec);
            if (ec || exe.rfind(prefix + kPkgs, 0) != 0)
                continue;
            if (exe.ends_with(" (deleted)"))
                exe.resize(exe.size() - 10);
            out[std::stoi(name)] = exe.substr(prefix.size());
        }
        return out;
    }
    // The pid of node i's program `name` when exactly one process runs it,
    // from the package of element `element`; else 0.
    pid_t running(size_t i, const std::string &name, const std::string &element) const
    {
        pid_t found = 0;
        int count = 0;
        for (const auto &[pid, exe] : node_procs(i))
            if (exe.ends_with("/bin/" + name)) {
                ++count;
                if (exe == kPkgs + element + "/all/bin/" + name)
                    found = pid;
            }
        return count == 1 ? found : 0;
    }

    // The lead's side.
    void send(const Req &r, std::vector<size_t> to = {})
    {
        std::string b = r.encode();
        std::vector<uint32_t> ips;
        for (size_t i : to)
            ips.push_back(kNodes[i].ip);
        ASSERT_EQ(instcomm_pkgdist_ctrl_send_mc_msg(b.data(), b.size(), 2, to.empty() ? 3 : 4,
                                                    ips.empty() ? nullptr : ips.data(),
                                                    static_cast<uint32_t>(ips.size()), nullptr, nullptr, nullptr),
                  0u);
    }
    // The first event (of those held back, then of new ones) that `match`
    // accepts; "" when none came in time.
    std::string take(const std::function<bool(const std::string &)> &match)
    {
        for (auto it = held.begin(); it != held.end(); ++it)
            if (match(*it)) {
                std::string e = *it;
                held.erase(it);
                return e;
            }
        for (std::string e; !(e = lead.ev.next(kWaitMs)).empty();) {
            if (match(e))
                return e;
            held.push_back(e);
        }
        return "";
    }
    // The next message `id` from node i.
    std::string from(size_t i, uint32_t id)
    {
        std::string head = swd::format("%u from %s ", id, ip(i).c_str());
        return take([&head](const std::string &e) { return e.rfind(head, 0) == 0; });
    }
    // Sends the request to every node (or those listed) and returns each
    // node's reply `reply_id`, by node.
    std::vector<std::string> ask(const Req &r, uint32_t reply_id, std::vector<size_t> to = {})
    {
        send(r, to);
        std::vector<std::string> out(kN);
        for (size_t i = 0; i < kN; ++i)
            if (to.empty() || std::find(to.begin(), to.end(), i) != to.end())
                out[i] = from(i, reply_id);
        return out;
    }
    // Each node's self test after operation `op` changed its software,
    // against the profile the node reports now: its reply, by node.
    std::vector<std::string> self_tests(uint32_t op)
    {
        ask(Req{.id = 8, .ctx = 1, .txid = 1}, 9);
        std::vector<std::string> out(kN);
        for (size_t i = 0; i < kN; ++i) {
            std::optional<swagent::Profile> now;
            {
                std::lock_guard lk(lead.mu);
                now = lead.profiles[kNodes[i].ip];
            }
            out[i] = ask(Req{.id = 25, .op = op, .profile = now, .new_request = true, .sw_changed = true}, 26, {i})[i];
        }
        return out;
    }
    // Every agent is up with the lead and has asked for the system status.
    void joined()
    {
        ASSERT_TRUE(settle([] { return instcomm_pkgdist_node_class_count(3, nullptr) == 3; }));
        for (size_t i = 0; i < kN; ++i)
            ASSERT_NE(from(i, 11), "") << kNodes[i].name;
    }
    // Pushes a file of the lead's repository to every node's cache and waits
    // until each has it in its prepare store.
    void push(const std::string &file, uint32_t xact)
    {
        std::string name = fs::path(file).filename();
        fs::copy_file(file, lead_repo + name, fs::copy_options::overwrite_existing);
        char *names[] = {name.data()};
        ASSERT_EQ(
            instcomm_pkgdist_data_send_file(names, 1, 1, 1, 1, xact, 3, nullptr, 0, loop.get(), on_sent, &lead.ev), 0u);
        std::string head = swd::format("sent %u ", xact);
        std::string done = take([&head](const std::string &e) { return e.rfind(head, 0) == 0; });
        EXPECT_EQ(done.rfind(swd::format("sent %u status=0 ", xact), 0), 0u) << done;
        std::string body = swdtest::read_file(file);
        for (size_t i = 0; i < kN; ++i)
            EXPECT_TRUE(settle([&] {
                std::string p = node_dir(i) + "/install/swagent/prepared/" + name;
                return ::access(p.c_str(), F_OK) == 0 && swdtest::read_file(p) == body;
            })) << kNodes[i].name;
    }
    Req change(uint32_t id, uint32_t op, uint32_t restart_type) const
    {
        return Req{.id = id, .op = op, .names = {kNew}, .seq = 0, .restart_type = restart_type, .activate = true};
    }

    std::string ldpath(size_t i) const
    {
        return swdtest::read_file(node_dir(i) + "/install/instdb/local/zorv_ldpath.txt");
    }
    std::string link_at(size_t i, const std::string &view) const
    {
        std::error_code ec;
        return fs::read_symlink(node_dir(i) + view, ec).string();
    }
    // The node's software as a text: packages, load-path file and every link
    // of the view.
    std::string software(size_t i) const
    {
        std::string out = rpm_on(node_dir(i), {"-qa", "--qf", "%{NAME}-%{VERSION}-%{RELEASE}\\n"});
        std::vector<std::string> pkgs;
        for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
            pkgs.push_back(out.substr(start, end - start));
        std::sort(pkgs.begin(), pkgs.end());
        std::string text;
        for (const std::string &p : pkgs)
            text += "rpm " + p + "\n";
        // The load path without the file's comment lines (when and by whom).
        std::string lines = ldpath(i);
        for (size_t start = 0, end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1)
            if (end > start && lines[start] != '#')
                text += "ldpath " + lines.substr(start, end - start) + "\n";
        std::vector<std::string> links;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(node_dir(i) + "/pkg", ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_symlink())
                links.push_back(it->path().string().substr(node_dir(i).size()) + " -> " +
                                fs::read_symlink(it->path()).string());
        std::sort(links.begin(), links.end());
        for (const std::string &l : links)
            text += l + "\n";
        return text;
    }

    std::optional<swdtest::ScopedRouter> router;
    std::string lead_repo;
    pdtest::Loop &loop = lead_loop();
    Lead &lead = lead_side();
    std::deque<std::string> held;
    std::vector<pid_t> agents;
    std::vector<uint32_t> ids;
};

// Start-up: every agent joins the lead and asks for the system status with
// its node id and nothing else; shows of every kind get one answer from
// each node with the show context, and ids that only agents send are
// dropped without a reply.
TEST_F(AgentsTest, StartUpStatusRequestAndShows)
{
    ASSERT_TRUE(settle([] { return instcomm_pkgdist_node_class_count(3, nullptr) == 3; }));
    for (size_t i = 0; i < kN; ++i)
        EXPECT_EQ(from(i, 11), swd::format("11 from %s node=%x op=- rc=- type=- ctx=0 tx=0", ip(i).c_str(), ids[i]));

    for (uint32_t dropped : {9u, 11u, 15u, 22u, 40u})
        send(Req{.id = dropped, .op = 5});
    for (uint32_t id : {8u, 20u, 23u, 30u, 32u, 34u, 36u, 38u}) {
        std::vector<std::string> got = ask(Req{.id = id, .ctx = 3, .txid = 42}, id + 1);
        for (size_t i = 0; i < kN; ++i)
            EXPECT_EQ(got[i], swd::format("%u from %s node=%x op=0 rc=0 type=%s ctx=3 tx=42", id + 1, ip(i).c_str(),
                                          ids[i], kNodes[i].type));
    }
    EXPECT_TRUE(held.empty()) << held.front();
}

// Files pushed by the lead land in every node's cache (storage location 1
// under its own root) and are kept in the prepare store; a clean-up of the
// cache empties both, and what a later push brings is kept again.
TEST_F(AgentsTest, PushedFilesReachThePrepareStoreOfEveryNode)
{
    joined();
    const std::string name = fs::path(g_pkgs->fibd11).filename();
    push(g_pkgs->fibd11, 1);
    for (size_t i = 0; i < kN; ++i)
        EXPECT_EQ(swdtest::read_file(node_dir(i) + "/install/swagent/cache/" + name),
                  swdtest::read_file(g_pkgs->fibd11));

    for (const std::string &r : ask(Req{.id = 2, .op = 7}, 2))
        EXPECT_NE(r.find(" op=7 rc=0 "), std::string::npos) << r;
    for (size_t i = 0; i < kN; ++i) {
        EXPECT_NE(::access((node_dir(i) + "/install/swagent/prepared/" + name).c_str(), F_OK), 0);
        EXPECT_NE(::access((node_dir(i) + "/install/swagent/cache/" + name).c_str(), F_OK), 0);
    }
    push(g_pkgs->fibd11, 2);
    // Nothing of it outside the node roots.
    EXPECT_NE(::access("/install/swagent", F_OK), 0);
}

// A process-restart change: BEGIN installs, GO switches the load path and
// the view and restarts the changed program (a new pid running the new
// package's executable) and starts the program the package newly lists,
// END erases the old package.
TEST_F(AgentsTest, ProcessRestartChangeSwitchesLoadPathViewAndProcesses)
{
    joined();
    std::vector<pid_t> before(kN);
    for (size_t i = 0; i < kN; ++i) {
        ASSERT_TRUE(settle([&] { return (before[i] = running(i, "fibd", kOld)) != 0; })) << kNodes[i].name;
        EXPECT_NE(control(i, "status").find(swd::format("proc fibd %d\n", before[i])), std::string::npos);
    }
    // A node process that ends is started again.
    ASSERT_EQ(::kill(before[2], SIGKILL), 0);
    pid_t again = 0;
    ASSERT_TRUE(settle([&] { return (again = running(2, "fibd", kOld)) != 0 && again != before[2]; }));
    before[2] = again;
    push(g_pkgs->fibd11, 1);

    for (const std::string &r : ask(change(3, 7, 1), 3))
        EXPECT_NE(r.find(" op=7 rc=0 "), std::string::npos) << r;
    for (size_t i = 0; i < kN; ++i) {
        EXPECT_EQ(rpm_on(node_dir(i), {"-q", "quilvane-fibd"}),
                  "quilvane-fibd-1.0-r1.x86_64\nquilvane-fibd-1.1-r1.x86_64\n");
        EXPECT_EQ(running(i, "fibd", kOld), before[i]) << "nothing restarts before GO";
    }

    for (const std::string &r : ask(change(12, 7, 1), 12))
        EXPECT_NE(r.find(" op=7 rc=0 type=- ctx=0 tx=0 procs=fibd:2,fibd-aux:3"), std::string::npos) << r;
    for (size_t i = 0; i < kN; ++i) {
        SCOPED_TRACE(kNodes[i].name);
        EXPECT_NE(ldpath(i).find(kNew), std::string::npos) << ldpath(i);
        EXPECT_EQ(ldpath(i).find(kOld), std::string::npos) << ldpath(i);
        EXPECT_EQ(link_at(i, "/pkg/bin/fibd"), kPkgs + kNew + "/all/bin/fibd");
        pid_t now = running(i, "fibd", kNew);
        EXPECT_NE(now, 0);
        EXPECT_NE(now, before[i]);
        EXPECT_NE(running(i, "fibd-aux", kNew), 0);
        EXPECT_NE(control(i, "status").find(swd::format("proc fibd %d\n", now)), std::string::npos);
    }

    for (const std::string &r : ask(Req{.id = 4, .op = 7}, 4))
        EXPECT_NE(r.find(" op=7 rc=0 type=- ctx=0 tx=0 pending=0"), std::string::npos) << r;
    for (size_t i = 0; i < kN; ++i) {
        EXPECT_EQ(rpm_on(node_dir(i), {"-q", "quilvane-fibd"}), "quilvane-fibd-1.1-r1.x86_64\n");
        // Still committed: its file stays for a reload to the committed set.
        EXPECT_TRUE(fs::exists(node_dir(i) + "/install/swagent/repo/" + fs::path(g_pkgs->fibd10).filename().string()));
    }
    // The self test after the change: the node matches its new profile and
    // every program the change restarted or started runs.
    for (const std::string &r : self_tests(7))
        EXPECT_NE(r.find(" op=7 rc=0 "), std::string::npos) << r;
}

// A program that maps a library of its package is impacted through the
// library when only the library changes (code 5) and is restarted; when the
// proc-no-restart fault holds the restart back at GO, the old process runs
// on and the self test after the operation reports it.
TEST_F(AgentsTest, ChangedLibraryRestartsItsProgramUnlessHeldBack)
{
    joined();
    struct Step {
        const char *what;
        size_t release;
        const char *fault, *procs;
        bool restarted;
        const char *self_test;
    } steps[] = {
        {"new package", 0, nullptr, "procs=ribd:3", true, " rc=0 "},
        {"changed library", 1, nullptr, "procs=ribd:5", true, " rc=0 "},
        {"changed library, restart held back", 2, "proc-no-restart msg=12 count=1", "procs=ribd:5", false,
         " rc=40101278ca100825 type=- ctx=0 tx=0 text=E:Process ribd did not restart;R:Reload the node;"},
    };
    uint32_t op = 20;
    std::vector<pid_t> before(kN);
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        const std::string element = "quilvane-ribd-1." + std::to_string(s.release) + "-r1";
        const std::string was = "quilvane-ribd-1." + std::to_string(s.release - 1) + "-r1";
        for (size_t i = 0; i < kN; ++i) {
            if (s.release > 0) {
                ASSERT_NE(before[i] = running(i, "ribd", was), 0) << kNodes[i].name;
            }
            if (s.fault != nullptr) {
                ASSERT_EQ(control(i, std::string("fault add ") + s.fault), "ok\n");
            }
        }
        push(g_pkgs->ribd[s.release], op);
        Req c{.id = 3, .op = op, .names = {element}, .seq = 0, .restart_type = 1, .activate = true};
        for (const std::string &r : ask(c, 3))
            EXPECT_NE(r.find(swd::format(" op=%u rc=0 ", op)), std::string::npos) << r;
        c.id = 12;
        for (const std::string &r : ask(c, 12))
            EXPECT_NE(r.find(swd::format(" op=%u rc=0 type=- ctx=0 tx=0 %s", op, s.procs)), std::string::npos) << r;
        for (size_t i = 0; i < kN; ++i) {
            pid_t now = running(i, "ribd", s.restarted ? element : was);
            EXPECT_NE(now, 0) << kNodes[i].name;
            EXPECT_EQ(now == before[i], !s.restarted) << kNodes[i].name;
        }
        ask(Req{.id = 4, .op = op}, 4);
        for (const std::string &r : self_tests(op))
            EXPECT_NE(r.find(swd::format(" op=%u", op) + s.self_test), std::string::npos) << r;
        ++op;
    }
}

// An abort before the point of no return leaves the node as it was; an
// agent killed right after its switch answers the resent GO once, with the
// same process list, and does not restart the program a second time.
TEST_F(AgentsTest, RollbackRestoresTheNodeAndACrashAfterTheSwitchAnswersOnce)
{
    joined();
    std::vector<std::string> was(kN);
    for (size_t i = 0; i < kN; ++i)
        was[i] = software(i);
    push(g_pkgs->fibd11, 1);
    for (const std::string &r : ask(change(3, 7, 1), 3))
        EXPECT_NE(r.find(" op=7 rc=0 "), std::string::npos) << r;
    for (const std::string &r : ask(Req{.id = 13, .op = 7}, 13))
        EXPECT_NE(r.find(" op=7 rc=0 "), std::string::npos) << r;
    for (size_t i = 0; i < kN; ++i)
        EXPECT_EQ(software(i), was[i]) << kNodes[i].name;

    EXPECT_EQ(control(1, "fault add crash point=after-apply msg=12 count=1"), "ok\n");
    for (const std::string &r : ask(change(3, 8, 1), 3))
        EXPECT_NE(r.find(" op=8 rc=0 "), std::string::npos) << r;
    send(change(12, 8, 1));
    for (size_t i : {0, 2})
        EXPECT_NE(from(i, 12).find(" op=8 rc=0 type=- ctx=0 tx=0 procs=fibd:2,fibd-aux:3"), std::string::npos);
    int status = exit_of(1);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    pid_t restarted = running(1, "fibd", kNew);
    ASSERT_NE(restarted, 0) << "the switch restarted fibd before the crash";
    spawn(1);
    ASSERT_NE(from(1, 11), "");
    EXPECT_NE(control(1, "status").find(swd::format("proc fibd %d\n", restarted)), std::string::npos);

    send(change(12, 8, 1), {1});
    std::string again = from(1, 12);
    EXPECT_NE(again.find(" op=8 rc=0 type=- ctx=0 tx=0 procs=fibd:2,fibd-aux:3"), std::string::npos) << again;
    EXPECT_EQ(running(1, "fibd", kNew), restarted);
    // Exactly one answer: the next message from the node is the show's.
    send(Req{.id = 8, .ctx = 1, .txid = 5}, {1});
    std::string head = "12 from " + ip(1) + " ", next = from(1, 9);
    EXPECT_NE(next, "");
    EXPECT_TRUE(
        std::none_of(held.begin(), held.end(), [&head](const std::string &e) { return e.rfind(head, 0) == 0; }));
    EXPECT_EQ(control(1, "fault list"), "ok\ncrash msg=12 count=0 point=after-apply\n");
}

// Disk space, master profile, self test, verify and the deactivation masks
// answer with their codes; a verify cut short by the agent's death is
// reported so by the agent that follows.
TEST_F(AgentsTest, ChecksAnswerWithTheirCodes)
{
    joined();
    const std::string kOk = " rc=0 type=- ctx=0 tx=0";
    EXPECT_EQ(control(1, "fault add disk free_kb=100 msg=27"), "ok\n");
    std::vector<std::string> disk = ask(Req{.id = 27, .op = 9, .disk = std::string("total_kb=500\nfibd 500\n")}, 27);
    EXPECT_NE(disk[0].find(" op=9" + kOk + " text=Free "), std::string::npos) << disk[0];
    EXPECT_NE(disk[1].find(" op=9 rc=40101278ca10082d "), std::string::npos) << disk[1];
    EXPECT_NE(disk[1].find("KB free on /install, 500 KB required"), std::string::npos) << disk[1];
    EXPECT_NE(disk[2].find(" op=9" + kOk + " text=Free "), std::string::npos) << disk[2];

    // A "dependent" package allows a process restart, a "reboot" one not.
    for (const std::string &r : ask(Req{.id = 5, .op = 9, .names = {kOld}}, 5))
        EXPECT_NE(r.find(" op=9" + kOk + " mask=1e"), std::string::npos) << r;
    for (const std::string &r : ask(Req{.id = 5, .op = 10, .names = {kReboot}}, 5))
        EXPECT_NE(r.find(" op=10" + kOk + " mask=1c"), std::string::npos) << r;

    // The node's own profile as the master passes; one of another image
    // version does not.
    ask(Req{.id = 8, .ctx = 1, .txid = 1}, 9);
    std::map<uint32_t, swagent::Profile> own;
    {
        std::lock_guard lk(lead.mu);
        own = lead.profiles;
    }
    ASSERT_EQ(own.size(), kN);
    for (size_t i = 0; i < kN; ++i) {
        swagent::Profile other = own[kNodes[i].ip];
        other.version = "9.9.9";
        EXPECT_NE(ask(Req{.id = 25, .op = 10, .profile = own[kNodes[i].ip], .new_request = true}, 26, {i})[i].find(
                      " op=10" + kOk),
                  std::string::npos);
        EXPECT_NE(ask(Req{.id = 25, .op = 11, .profile = other, .new_request = true}, 26, {i})[i].find(
                      " op=11 rc=40101278ca10081d "),
                  std::string::npos);
        // The plane names its entries after the package files: the node's
        // profile takes the master's names once the entries' RPMs are its
        // active set.
        swagent::Profile named = own[kNodes[i].ip];
        for (swagent::ProfilePkg &p : named.packages)
            p.name += ".x86_64";
        EXPECT_NE(ask(Req{.id = 25, .op = 11, .profile = named, .new_request = true}, 26, {i})[i].find(" op=11" + kOk),
                  std::string::npos);
    }

    // Verify: a clean node finds nothing (its view's links are followed
    // below its own root), then a node with a package installed by hand.
    const Req verify{.id = 14, .op = 12, .profile = own[kNodes[1].ip]};
    std::string clean = ask(verify, 15, {1})[1];
    EXPECT_NE(clean.find(" op=12" + kOk), std::string::npos) << clean;
    EXPECT_NE(clean.find("|SYMLINK VERIFICATION START|No inconsistencies found"), std::string::npos) << clean;
    EXPECT_NE(clean.find(" text=SOFTWARE PROFILE VERIFICATION START|SUCCESS: local and master software profile MATCH|"),
              std::string::npos)
        << clean;
    EXPECT_NE(clean.find("|RPMDB VERIFICATION START|No inconsistencies found|"), std::string::npos) << clean;
    ASSERT_EQ(install_on(node_dir(1), {g_pkgs->extra}), "");
    Req again = verify;
    again.op = 13;
    std::string anomaly = ask(again, 15, {1})[1];
    EXPECT_NE(anomaly.find(" op=13 rc=40101278ca100816 "), std::string::npos) << anomaly;
    EXPECT_NE(anomaly.find("quilvane-extra"), std::string::npos) << anomaly;

    // An agent killed while it verifies: the next one answers the abort.
    EXPECT_EQ(control(2, "fault add delay secs=600 msg=14"), "ok\n");
    Req slow{.id = 14, .op = 14, .profile = own[kNodes[2].ip]};
    send(slow, {2});
    ASSERT_NE(take([this](const std::string &e) {
                  return e.rfind("22 from " + ip(2) + " ", 0) == 0 && e.find(" op=14 ") != std::string::npos;
              }),
              "");
    kill_agent(2);
    spawn(2);
    ASSERT_NE(from(2, 11), "");
    std::string aborted = ask(Req{.id = 16, .op = 14}, 15, {2})[2];
    EXPECT_NE(aborted.find(" op=14 rc=40101278ca100817 type=- ctx=0 tx=0 text=E:Node restarted during verification;"),
              std::string::npos)
        << aborted;
}

// A reload-type change keeps the running processes and sets the boot set;
// the node reload that follows starts every process and the agent afresh on
// the new set, and a reload to the committed set brings the node back to
// what it first ran.
TEST_F(AgentsTest, ReloadBootsTheNewSetWithNewPidsAndCommittedReloadRestoresTheNode)
{
    joined();
    std::vector<pid_t> before(kN);
    std::vector<std::string> was(kN);
    for (size_t i = 0; i < kN; ++i) {
        ASSERT_TRUE(settle([&] { return (before[i] = running(i, "fibd", kOld)) != 0; })) << kNodes[i].name;
        was[i] = software(i);
    }
    push(g_pkgs->fibd11, 1);
    for (uint32_t id : {3u, 12u})
        for (const std::string &r : ask(change(id, 7, 3), id))
            EXPECT_NE(r.find(" op=7 rc=0 "), std::string::npos) << r;
    for (const std::string &r : ask(Req{.id = 4, .op = 7}, 4))
        EXPECT_NE(r.find(" op=7 rc=0 type=- ctx=0 tx=0 pending=0"), std::string::npos) << r;
    std::vector<pid_t> agents_before = agents;
    for (size_t i = 0; i < kN; ++i) {
        EXPECT_EQ(running(i, "fibd", kOld), before[i]) << kNodes[i].name;
        std::string st = control(i, "status");
        EXPECT_NE(st.find("\nboot " + kNew), std::string::npos) << st;
    }

    send(Req{.id = 1, .op = 7});
    reload_nodes(0, kN);
    for (size_t i = 0; i < kN; ++i) {
        SCOPED_TRACE(kNodes[i].name);
        EXPECT_NE(agents[i], agents_before[i]);
        ASSERT_NE(from(i, 11), "");
        pid_t fibd = 0;
        EXPECT_TRUE(
            settle([&] { return (fibd = running(i, "fibd", kNew)) != 0 && running(i, "fibd-aux", kNew) != 0; }));
        EXPECT_NE(fibd, before[i]);
        EXPECT_EQ(node_procs(i).count(before[i]), 0u);
        EXPECT_NE(ldpath(i).find(kNew), std::string::npos);
        EXPECT_NE(control(i, "status").find("\nboot \n"), std::string::npos);
    }

    EXPECT_EQ(control(1, "reload committed"), "ok\n");
    reload_nodes(kN, kN + 1);
    ASSERT_NE(from(1, 11), "");
    EXPECT_TRUE(settle([this] { return running(1, "fibd", kOld) != 0 && node_procs(1).size() == 1; }));
    EXPECT_EQ(software(1), was[1]);
}

// An agent asked to restart answers END with the restart pending, exits
// with the "restart me" status once the lead has the answer, and is started
// again; a slow BEGIN reports its progress to the lead while it lasts.
TEST_F(AgentsTest, AgentRestartAfterTheEndAndProgressOfASlowBegin)
{
    joined();
    push(g_pkgs->fibd11, 1);
    EXPECT_EQ(control(1, "fault add restart agent msg=3"), "ok\n");
    EXPECT_EQ(control(2, "fault add delay secs=5 progress=1 msg=3"), "ok\n");
    send(change(3, 7, 1));
    std::vector<std::string> progress;
    for (std::string e; (e = from(2, 22)) != "";) {
        progress.push_back(e);
        if (e.find(" state=3 ") != std::string::npos)
            break;
    }
    for (size_t i = 0; i < kN; ++i)
        EXPECT_NE(from(i, 3).find(" op=7 rc=0 "), std::string::npos);
    ASSERT_GE(progress.size(), 4u);
    // The percentage rises (it stays below 100 while the answer is still
    // under way, however long that takes).
    std::set<uint32_t> seen;
    uint32_t last = 0;
    for (size_t k = 0; k + 1 < progress.size(); ++k) {
        const std::string &e = progress[k];
        EXPECT_NE(e.find(" op=7 rc=- type=- ctx=0 tx=0 state=2 pct="), std::string::npos) << e;
        EXPECT_NE(e.find(" fields=1"), std::string::npos) << e;
        uint32_t pct = static_cast<uint32_t>(std::stoul(e.substr(e.find(" pct=") + 5)));
        EXPECT_GE(pct, last) << e;
        EXPECT_LT(pct, 100u) << e;
        last = pct;
        seen.insert(pct);
    }
    EXPECT_GE(seen.size(), 3u);
    EXPECT_NE(progress.back().find(" op=7 rc=- type=- ctx=0 tx=0 state=3 pct=100 fields=1"), std::string::npos)
        << progress.back();

    for (const std::string &r : ask(change(12, 7, 1), 12))
        EXPECT_NE(r.find(" op=7 rc=0 "), std::string::npos) << r;
    std::vector<std::string> end = ask(Req{.id = 4, .op = 7}, 4);
    EXPECT_NE(end[0].find(" pending=0"), std::string::npos) << end[0];
    EXPECT_NE(end[1].find(" pending=1"), std::string::npos) << end[1];
    EXPECT_NE(end[2].find(" pending=0"), std::string::npos) << end[2];
    pid_t old = agents[1];
    int status = exit_of(1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == ZORV_EXIT_RESTART_ME) << status;
    spawn(1);
    EXPECT_NE(agents[1], old);
    EXPECT_NE(from(1, 11), "");
    EXPECT_NE(swdtest::read_file(log_of(1)).find("agent restarted as operation 7 asked"), std::string::npos);
}

// The master file list (id 7) brings a route processor's install database
// (storage location 2) in line with the lead's: missing files are pulled,
// files the lead does not have are deleted.
TEST_F(AgentsTest, MasterFileListSynchronisesTheInstallDatabaseOfTheRouteProcessor)
{
    joined();
    const std::string repo2 = root.dir() + "/lead_instdb/";
    swdtest::make_dirs(repo2);
    ASSERT_EQ(instcomm_pkgdist_set_send_repository(repo2.c_str(), 2), 0u);
    const std::string body = "operation 7 checkpoint\n";
    {
        swd::FilePtr f(std::fopen((repo2 + "prepare_chkpt").c_str(), "we"));
        ASSERT_TRUE(f);
        std::fputs(body.c_str(), f.get());
    }
    const std::string instdb = node_dir(0) + "/var/log/install/instdb/";
    swdtest::make_dirs(instdb);
    {
        swd::FilePtr f(std::fopen((instdb + "stale_chkpt").c_str(), "we"));
        ASSERT_TRUE(f);
    }
    char md5[64] = "";
    ASSERT_EQ(calculate_md5sum(md5, sizeof md5, (repo2 + "prepare_chkpt").c_str()), 0u);

    wirec_inst_sync_file file{};
    file.file = const_cast<char *>("prepare_chkpt");
    file.path = const_cast<char *>("");
    file.size = static_cast<uint32_t>(body.size());
    file.md5sum = md5;
    for (int f : {1, 2, 4, 7})
        WIREC_SET(&file, f);
    wirec_inst_sync_fl list{};
    list.version = 1;
    list.loctype = 2;
    list.files = &file;
    list.file_cnt = 1;
    for (int f : {1, 2, 3})
        WIREC_SET(&list, f);
    wirec_instmsg_mgr_msg m{};
    m.msg_id = INSTMSG_MSG_MFL;
    m.op_id = 57;
    m.mfl.msg = &list;
    m.mfl.msg_cnt = 1;
    WIREC_SET(&m.mfl, 1);
    for (int f : {1, 2, 6})
        WIREC_SET(&m, f);
    uint64_t size = wirec_instmsg_mgr_msg_encode_ext(&m, nullptr, 0, nullptr, nullptr, 0);
    std::string bytes(size, '\0');
    wirec_instmsg_mgr_msg_encode_ext(&m, bytes.data(), size, nullptr, nullptr, 0);
    ASSERT_EQ(
        instcomm_pkgdist_ctrl_send_mc_msg(bytes.data(), bytes.size(), 2, 1, nullptr, 0, nullptr, nullptr, nullptr), 0u);

    EXPECT_TRUE(settle([&] {
        return swdtest::read_file(instdb + "prepare_chkpt") == body &&
               ::access((instdb + "stale_chkpt").c_str(), F_OK) != 0;
    }));
    EXPECT_TRUE(settle([this] {
        return swdtest::read_file(log_of(0)).find("Node achieved Initial Data Sync (IDT)") != std::string::npos;
    }));
    // Line cards keep no install database.
    for (size_t i : {1, 2})
        EXPECT_FALSE(fs::exists(node_dir(i) + "/var/log/install/instdb/prepare_chkpt"));
}

} // namespace
