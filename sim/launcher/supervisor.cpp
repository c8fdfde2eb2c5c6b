// The supervisor's start: the run directory, the node roots made in
// parallel and the first start of every process; the names of its kinds and
// states. The processes' life is in supervisor_procs.cpp, the nodes' reloads
// in supervisor_nodes.cpp, the control commands in supervisor_control.cpp.
#include "supervisor.hpp"

#include "base_packages.hpp"
#include "rundir.h"
#include "sim_base.hpp"
#include "supervisor_parts.hpp"

#include "swd/clock.hpp"
#include "swd/files.hpp"
#include "swd/format.hpp"
#include "swd/provision.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace simrouter
{

using parts::kReloadPollNs;

namespace
{

// Node roots made at the same time at most (each runs rpm as a process).
constexpr unsigned kRootWorkers = 8;

// When the node roots were made, as a build's date reads.
std::string built_on()
{
    timespec now{};
    struct tm t {
    };
    char text[64] = "";
    if (swd::wall_now(now) && gmtime_r(&now.tv_sec, &t) != nullptr)
        std::strftime(text, sizeof text, "%a %b %e %H:%M:%S UTC %Y", &t);
    return text;
}

std::string host_name()
{
    char name[256] = "";
    if (::gethostname(name, sizeof name - 1) != 0)
        return "localhost";
    return name;
}

} // namespace

const char *kind_name(ProcKind k)
{
    switch (k) {
    case ProcKind::admin:
        return "admin";
    case ProcKind::agent:
        return "agent";
    case ProcKind::daemon:
        return "daemon";
    }
    return "?";
}

const char *state_name(ProcState s)
{
    switch (s) {
    case ProcState::running:
        return "running";
    case ProcState::paused:
        return "paused";
    case ProcState::down:
        return "down";
    case ProcState::exited:
        return "exited";
    case ProcState::failed:
        return "failed";
    }
    return "?";
}

Programs default_programs()
{
    std::string dir = program_dir();
    return Programs{dir + "/swagentd",   dir + "/swdeployd", dir + "/tolv_instmgr_sim",
                    dir + "/rpmfixture", dir + "/simproc",   dir + "/../platform-bin"};
}

Supervisor::Supervisor(Launch launch, Programs programs, reactor_t *loop)
    : launch_(std::move(launch)), programs_(std::move(programs)), loop_(loop)
{
    for (const LaunchNode &n : launch_.nodes)
        if (n.daemon && primary_.empty())
            primary_ = n.name;
    auto add = [this](ProcKind kind, const std::string &node) {
        auto p = std::make_unique<Proc>();
        p->kind = kind;
        p->node = node;
        procs_.push_back(std::move(p));
    };
    add(ProcKind::admin, "");
    for (const LaunchNode &n : launch_.nodes) {
        add(ProcKind::agent, n.name);
        if (n.daemon)
            add(ProcKind::daemon, n.name);
    }
}

Supervisor::~Supervisor()
{
    stop_all();
}

void Supervisor::note(const std::string &text) const
{
    std::fprintf(stderr, "simrouter %u: %s\n", launch_.conf.number, text.c_str());
    std::fflush(stderr);
}

void Supervisor::append(const std::string &line)
{
    if (int err = requests_.append(line); err != 0)
        note(swd::format("cannot append \"%s\" to the request file: %s", line.c_str(), std::strerror(err)));
}

std::string Supervisor::prepare_run_dir()
{
    std::error_code ec;
    std::filesystem::create_directories(launch_.roots, ec);
    if (ec)
        return launch_.roots + ": " + ec.message();
    // The run directory holds only what the processes of the last start
    // left (sockets, publications, respawn counts): a new start begins
    // without it.
    std::filesystem::remove_all(launch_.run_dir(), ec);
    // The run directory is the router's user's alone (mode 0750): no other
    // user plants a file, a link or a socket where its processes meet.
    if (int err = swd::make_run_dir(launch_.run_dir(), "log"); err != 0)
        return launch_.run_dir() + ": " + std::strerror(err);
    if (int err = swd::atomic_write_file(launch_.run_dir() + "/router.conf", run_conf().print()); err != 0)
        return launch_.run_dir() + "/router.conf: " + std::strerror(err);
    return "";
}

swd::RouterConf Supervisor::run_conf() const
{
    swd::RouterConf conf = launch_.conf;
    conf.simulation_keys.set("roots", launch_.roots);
    conf.simulation_keys.set("admin.root", launch_.admin_root);
    return conf;
}

std::string Supervisor::start_procs_of(const std::string &node)
{
    for (auto &p : procs_) {
        if (p->node != node)
            continue;
        p->boot = true;
        if (int err = spawn(*p); err != 0)
            return swd::format("cannot start %s: %s", kind_name(p->kind), std::strerror(err));
    }
    return "";
}

std::string Supervisor::make_roots_and_start()
{
    swd::RouterConf conf = run_conf();
    // Root 0 is the administration plane's, root i + 1 that of node i. A
    // root is made once; a later start finds the node as it was left.
    struct Root {
        std::string path, node;
        bool admin;
    };
    std::vector<Root> roots{{launch_.admin_root, "", true}};
    for (const LaunchNode &n : launch_.nodes)
        roots.push_back({n.root, n.name, false});
    std::vector<size_t> todo, ready; // roots to make; roots whose processes may start
    bool nodes_to_make = false;
    for (size_t i = 0; i < roots.size(); ++i) {
        if (std::filesystem::exists(roots[i].path + "/pkg/bin")) {
            // A root made by an earlier build may have left its database
            // open to every user.
            if (int err = swd::restrict_rpm_database(roots[i].path); err != 0)
                return roots[i].path + "/var/lib/rpm: " + std::strerror(err);
            ready.push_back(i);
            continue;
        }
        todo.push_back(i);
        nodes_to_make = nodes_to_make || !roots[i].admin;
    }
    // The baseline's package files are built once, before any node root
    // takes them.
    swd::NodeRootOptions node_opt;
    if (nodes_to_make)
        if (std::string err =
                base_package_files(launch_, {programs_.rpmfixture, programs_.simproc}, &node_opt.packages);
            !err.empty())
            return "base packages: " + err;

    // A bounded pool makes the missing roots; this thread starts the
    // processes of each root as it is ready (every process is started from
    // this thread, inside the router's namespace). The administration
    // plane starts first, as before: a node ready earlier waits for it.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<size_t, std::string>> done; // root, "" or what failed
    size_t next = 0;
    bool cancel = false;
    // The node's image says which release it runs, as a node's build
    // information does: the package checks compare a package's release
    // with its "ZORV" line, the version view reads its "Zorv" line and the
    // build details beside it.
    const simcommon::BaseImage image = simcommon::read_base_image(launch_.conf.simulation_keys);
    const std::string build_info = "ZORV version = " + image.version + "\n" + "Zorv version = " + image.version + "\n";
    const std::string show_version = "User = simrouter\nDate: " + built_on() + "\nHost = " + host_name() +
                                     "\nWorkspace = " + image.image + "\nProcessor = " + launch_.conf.platform +
                                     "\nProcessor Detail = simulated node\n";
    auto write_build_info = [&build_info, &show_version](const std::string &root) {
        std::error_code ec;
        std::filesystem::create_directories(root + "/etc", ec);
        if (ec)
            return ec.value();
        int err = swd::atomic_write_file(root + "/etc/build-info.txt", build_info);
        return err != 0 ? err : swd::atomic_write_file(root + "/etc/show_version.txt", show_version);
    };
    auto work = [&] {
        for (;;) {
            size_t i;
            {
                std::lock_guard<std::mutex> lock(mu);
                if (cancel || next >= todo.size())
                    return;
                i = todo[next++];
            }
            const Root &r = roots[i];
            std::string err;
            if (r.admin) {
                swd::NodeRootOptions opt;
                opt.admin_plane = true;
                if (err = swd::provision_node_root(r.path, conf, "", opt); !err.empty())
                    err = "administration plane: " + err;
            } else if (err = swd::provision_node_root(r.path, conf, r.node, node_opt); !err.empty()) {
                err = r.node + ": " + err;
            } else if (err = keep_base_packages(r.path, node_opt.packages); !err.empty()) {
                err = r.node + ": " + err;
            } else if (int e = write_build_info(r.path); e != 0) {
                err = r.node + ": /etc/build-info.txt, /etc/show_version.txt: " + std::strerror(e);
            }
            std::lock_guard<std::mutex> lock(mu);
            done.emplace_back(i, std::move(err));
            cv.notify_one();
        }
    };
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    size_t width = std::min<size_t>(todo.size(), std::min(cores, kRootWorkers));
    std::vector<std::thread> workers;
    for (size_t w = 0; w < width; ++w)
        workers.emplace_back(work);

    bool admin_started = false;
    std::vector<size_t> held; // node roots ready before the plane started
    std::string err;
    for (size_t made = 0;;) {
        for (size_t i : ready) {
            if (!roots[i].admin && !admin_started) {
                held.push_back(i);
                continue;
            }
            if (err = start_procs_of(roots[i].node); !err.empty())
                break;
            if (roots[i].admin) {
                admin_started = true;
                for (size_t h : held)
                    if (err.empty())
                        err = start_procs_of(roots[h].node);
                held.clear();
            }
        }
        ready.clear();
        if (!err.empty() || made == todo.size())
            break;
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return !done.empty(); });
        auto [i, why] = std::move(done.front());
        done.pop_front();
        ++made;
        if (!why.empty()) {
            err = std::move(why);
            break;
        }
        ready.push_back(i);
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        cancel = !err.empty();
    }
    for (std::thread &t : workers)
        t.join();
    return err;
}

std::string Supervisor::start()
{
    if (launch_.conf.admin_endpoint.empty())
        return "no admin_endpoint in [router]";
    if (std::string err = prepare_run_dir(); !err.empty())
        return err;
    if (int err = timers_.attach(loop_); err != 0)
        return std::string("timer tree: ") + std::strerror(err);
    if (int err = requests_.open(loop_, launch_.control_file(), [this](const RequestLine &r) { on_request(r); });
        err != 0)
        return launch_.control_file() + ": " + std::strerror(err);
    for (const LaunchNode &n : launch_.nodes)
        append("boot " + n.name);
    if (std::string err = make_roots_and_start(); !err.empty()) {
        stop_all();
        return err;
    }
    int err = control_.open_text(loop_, launch_.socket_path(),
                                 [this](const std::string &line, auto respond) { command(line, std::move(respond)); });
    if (err != 0) {
        stop_all();
        return launch_.socket_path() + ": " + std::strerror(err);
    }
    reload_poll_ = swd::TimerLeaf(timers_, [this] { poll_system_reloads(); });
    if (!reload_poll_.valid() || reload_poll_.start(kReloadPollNs) != 0)
        note("cannot poll the administration plane for system reloads");
    if (int err = register_router(launch_); err != 0)
        note(swd::format("not listed in the registry of routers (%s): simctl --router %u will not find it",
                         std::strerror(err), launch_.conf.number));
    note(swd::format("up, %zu processes, control %s", procs_.size(), launch_.socket_path().c_str()));
    return "";
}

} // namespace simrouter
