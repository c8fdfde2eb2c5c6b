/*
 * Runs a simulated router as a child process and gives end-to-end tests the means to drive and
 * observe it. A Router writes its own configuration, and up() must succeed before logs, faults or
 * clients are of use. Clients are child processes too, spoken to in text lines over two pipes,
 * while the state of the router is read from files under each node's root, from the plane's
 * control socket and from views. Nearly all waiting goes through eventually(), which polls until a
 * deadline. Functions that return a string for a check give an empty one on success and the reason
 * otherwise.
 */
#include "e2e_router.hpp"

#include "control.hpp"
#include "rpm_fixture.h"
#include "swd/clock.hpp"
#include "swd/format.hpp"
#include "tstamp.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

extern char **environ;

namespace e2e
{
namespace
{

// The pause between two tries of eventually(): 50 ms.
constexpr uint64_t kPollNs = 50'000'000ull;

// Starts `argv` with `env` as a child that ends when the test process does;
// its standard input and output on the given descriptors (-1: inherited).
// The child's pid, or -1.
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, int in_fd, int out_fd)
{
    // Both pointer arrays are filled before the fork, because allocating memory in the child is
    // not allowed once other threads exist (start_simctl_swctl makes one). They borrow the strings
    // of argv and env, which outlive the call.
    std::vector<char *> args, envp;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    // Taken before the fork so that the child has a value to compare its parent with.
    const pid_t parent = getpid();
    pid_t pid = fork();
    // The parent leaves here with the child's pid, and so does a failed fork with -1.
    if (pid != 0)
        return pid;
    // Only async-signal-safe calls from here on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between the fork and the prctl, in which case no death signal would
    // ever come. A changed parent pid shows that.
    if (getppid() != parent)
        _exit(127);
    // The copy made by dup2 does not carry O_CLOEXEC, so descriptors 0 and 1 survive the execve
    // while the pipe's original ends are closed by it.
    if (in_fd >= 0)
        dup2(in_fd, 0);
    if (out_fd >= 0)
        dup2(out_fd, 1);
    // No PATH search is done, so argv[0] has to be a path. The next line is reached only when the
    // program could not be started.
    execve(args[0], args.data(), envp.data());
    _exit(127);
}

// The test process's environment less every SWDEPLOY_ variable.
std::vector<std::string> base_env()
{
    // Callers append their own SWDEPLOY_ values; one inherited from the shell would stand before
    // them in the list and be the one getenv finds.
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "SWDEPLOY_", 9) != 0)
            env.emplace_back(*e);
    return env;
}

// Signals the child and reaps it. With signal 0 nothing is sent and the call just waits for the
// child to end by itself, as read_view does. The pid becomes -1, so a second call does nothing.
void end_child(pid_t &pid, int sig)
{
    // kill() takes 0 and -1 as whole groups of processes, so a child that was never started must
    // not reach it.
    if (pid <= 0)
        return;
    kill(pid, sig);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

// The newest rotated slot of a daemon log ("swdeployd.log.N", compressed to
// "swdeployd.log.N.gz" soon after): rotation and gzip keep the file's time,
// so the newest by time is the one rotated last. gzread reads either form.
std::string newest_rotated_log(const std::string &dir)
{
    namespace fs = std::filesystem;
    // With the error code a missing directory gives an empty loop instead of an exception, and the
    // result is then an empty text.
    std::error_code ec;
    fs::path newest;
    fs::file_time_type at{};
    for (const fs::directory_entry &e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("swdeployd.log.", 0) != 0)
            continue;
        const fs::file_time_type t = e.last_write_time(ec);
        // A file renamed or removed since it was listed has no time and is passed over. The first
        // file is taken whatever its time is, as a zero file time need not lie before real ones.
        if (!ec && (newest.empty() || t > at)) {
            newest = e.path();
            at = t;
        }
    }
    std::string text;
    gzFile f = newest.empty() ? nullptr : gzopen(newest.c_str(), "rb");
    if (f == nullptr)
        return text;
    char buf[65536];
    int n = 0;
    while ((n = gzread(f, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    gzclose(f);
    return text;
}

// The last n bytes, marked with "..." when something was cut: 4001 bytes give the dots and the
// last 4000.
std::string tail(const std::string &text, size_t n = 4000)
{
    return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

} // namespace

// The condition is tested before the clock, so it runs at least once even with a timeout of 0, and
// once more after the last pause. With a limit of 120 ms and instant tests, the tries fall at
// about 0, 50, 100 and 150 ms, and the last one still counts.
bool eventually(const std::function<bool()> &done, uint64_t timeout_ns)
{
    const uint64_t deadline = tstamp_get_stamp_fast() + timeout_ns;
    for (;;) {
        if (done())
            return true;
        if (tstamp_get_stamp_fast() >= deadline)
            return false;
        swd::clock_sleep(kPollNs);
    }
}

// ---- Router ---------------------------------------------------------------

namespace
{

// Makes the router's configuration from the example file, changed by `edit` when one is given, and
// returns the path it was written to.
std::string write_conf(const swdtest::TempRoot &dir, uint32_t number,
                       const std::function<void(swd::RouterConf &)> &edit)
{
    std::optional<swd::RouterConf> conf =
        swd::RouterConf::parse(swdtest::read_file(std::string(SWD_SOURCE_DIR) + "/sim/examples/router-4node.conf"));
    if (!conf)
        throw std::runtime_error("the example router configuration does not parse");
    if (edit)
        edit(*conf);
    conf->number = number;
    conf->name = "r" + std::to_string(number);
    conf->admin_endpoint = "127." + std::to_string(number) + ".255.1:7950";
    conf->simulation_keys.set("roots", dir.path("/roots"));
    if (!swdtest::can_make_netns())
        conf->simulation_keys.set("netns", "no");
    dir.write("/router.conf", conf->print());
    return dir.path("/router.conf");
}

// Throws rather than asserts, because it runs in the constructor's initialiser list, where a fatal
// gtest assertion cannot be used.
simrouter::Launch launch_of(const std::string &conf)
{
    std::string err;
    std::optional<simrouter::Launch> l = simrouter::load_launch(conf, "", &err);
    if (!l)
        throw std::runtime_error("router configuration: " + err);
    return *l;
}

} // namespace

// Each step needs the ones before it: the configuration is written into dir_ under number_, and
// sim_ loads the file conf_ names. Members are initialised in the order the class declares them,
// so that order must be kept. No process runs until up().
Router::Router(uint32_t wanted, uint32_t clock_scale, const std::function<void(swd::RouterConf &)> &edit)
    : number_(swdtest::claim_router(wanted)), scale_(clock_scale), conf_(write_conf(dir_, number_, edit)),
      sim_(launch_of(conf_))
{
}

Router::~Router()
{
    // Ended first, so that simrouter has been reaped before the logs are read.
    down();
    // When the scenario failed, what every node's agent and daemon wrote last:
    // the test's own messages say what was wrong, these say why (a node that
    // booted other software, a step the daemon never reached).
    if (::testing::Test::HasFailure()) {
        for (const simrouter::LaunchNode &n : sim_.launch().nodes) {
            std::fprintf(stderr, "---- %s: agent log, its end\n%s\n", n.name.c_str(), tail(agent_log(n.name)).c_str());
            if (n.daemon) {
                std::fprintf(stderr, "---- %s: daemon log, its end\n%s\n", n.name.c_str(),
                             tail(daemon_log(n.name)).c_str());
            }
        }
    }
}

// Starts simrouter in the foreground as a direct child, then waits for the nodes and after them
// for the daemon. It uses fatal assertions, which only leave this method, so a test has to wrap
// the call in ASSERT_NO_FATAL_FAILURE to stop with it.
void Router::up()
{
    std::vector<std::string> env = base_env();
    env.push_back("SWDEPLOY_CLOCK_SCALE=" + std::to_string(scale_));
    int out = open(dir_.path("/simrouter.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    pid_ = spawn({std::string(SWD_BUILD_DIR) + "/bin/simrouter", "up", conf_, "--foreground"}, env, -1, out);
    // The child has its own copy; closing ours before the next assertion keeps it from leaking
    // when that one returns.
    close(out);
    ASSERT_GT(pid_, 0);
    ASSERT_EQ(sim_.wait("all", "up", kWaitNs), "") << swdtest::read_file(dir_.path("/simrouter.out"));
    // The server is bound once the daemon went active; a client finds it then.
    ASSERT_EQ(wait_log({"Inst_mgr go active.", "Instmgr server started"}), "");
}

void Router::down(int sig)
{
    end_child(pid_, sig);
}

std::string Router::root(const std::string &node) const
{
    const simrouter::LaunchNode *n = sim_.launch().find(node);
    return n != nullptr ? n->root : "";
}

namespace
{
std::string daemon_log_path(const Router &r, const std::string &node)
{
    return r.root(node) + "/var/log/install/swdeployd.log";
}
} // namespace

// A log that does not exist yet reads as empty, so a wait may begin before the daemon has written
// anything. op_log and agent_log do the same.
std::string Router::daemon_log(const std::string &node) const
{
    std::string path = daemon_log_path(*this, node);
    return access(path.c_str(), F_OK) == 0 ? swdtest::read_file(path) : "";
}

std::string Router::op_log(int id, const std::string &node) const
{
    std::string path = root(node) + "/var/log/install/instdb/log/install_operation_" + std::to_string(id) + ".log";
    return access(path.c_str(), F_OK) == 0 ? swdtest::read_file(path) : "";
}

// Agent logs lie together in the launch's log directory, not under the node's root, so a slash in
// the node's name has to go: "a/b" is looked up as "a_b.agent.log".
std::string Router::agent_log(const std::string &node) const
{
    std::string name = node;
    std::replace(name.begin(), name.end(), '/', '_');
    const std::string path = sim_.launch().log_dir() + "/" + name + ".agent.log";
    return access(path.c_str(), F_OK) == 0 ? swdtest::read_file(path) : "";
}

// 0 stands for no operation so far; wait_settled relies on that.
int Router::last_op_id(const std::string &node) const
{
    std::string path = root(node) + "/var/log/install/instdb/operation_id.txt";
    return access(path.c_str(), F_OK) == 0 ? std::atoi(swdtest::read_file(path).c_str()) : 0;
}

namespace
{
// 0 means that the file does not exist.
ino_t log_inode(const std::string &path)
{
    struct stat st {
    };
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}
} // namespace

// A mark is the log's length in bytes, to be handed to log_since or wait_log later. The file's
// inode is noted beside it, under the node and the length, since the length alone cannot show a
// rotation once the new file has grown past the mark.
size_t Router::log_mark(const std::string &node) const
{
    const std::string path = daemon_log_path(*this, node);
    const ino_t ino = log_inode(path);
    const size_t mark = daemon_log(node).size();
    // Rotated in between, the size read is the new file's: no file is noted.
    if (ino != 0 && log_inode(path) == ino)
        marked_[{node, mark}] = ino;
    return mark;
}

std::string Router::log_since(size_t from, const std::string &node) const
{
    // A log shorter than the mark, or another file than the one marked, was
    // rotated since: all of it is new, and so is what the rotated log holds
    // past the mark (a line written just before the rotation is found
    // there). The log's busiest stretches (an operation under load) rotate
    // it within a wait.
    std::string log = daemon_log(node);
    // A position with no inode noted for it, such as a plain 0, is judged by the log's length
    // alone.
    const auto at = marked_.find({node, from});
    const bool other_file = at != marked_.end() && log_inode(daemon_log_path(*this, node)) != at->second;
    if (from <= log.size() && !other_file)
        return log.substr(from);
    // One rotation is bridged this way. With a mark of 500, a rotated log of 620 bytes and a new
    // one of 80, the result is the old log's last 120 bytes followed by the 80 new ones.
    const std::string old = newest_rotated_log(root(node) + "/var/log/install");
    return (from <= old.size() ? old.substr(from) : old) + log;
}

// Waits until the texts appear in this order after the mark. Each try reads the log afresh, as a
// rotation may change which files hold the text.
std::string Router::wait_log(const std::vector<std::string> &texts, size_t from, const std::string &node) const
{
    // Set by the latest failed try, so the message names the text that was still lacking at the
    // end.
    std::string missing;
    auto since_mark = [&] { return log_since(from, node); };
    auto in_order = [&] {
        const std::string log = since_mark();
        size_t pos = 0;
        for (const std::string &t : texts) {
            size_t at = log.find(t, pos);
            if (at == std::string::npos) {
                missing = t;
                return false;
            }
            // The search goes on behind the match, so a text listed twice has to be logged twice.
            pos = at + t.size();
        }
        return true;
    };
    if (eventually(in_order))
        return "";
    return "no \"" + missing + "\" in the daemon log of " + node + ":\n" + tail(since_mark());
}

// Sends one command to the plane's control socket, whose name holds the endpoint without its port,
// as in tolv_instmgr_sim_127.86.255.1.ctl. No answer fails the test here; an answer that refuses
// the command is returned like any other, so callers check its "ok".
std::optional<simcommon::Json> Router::plane(const simcommon::Json::Object &cmd) const
{
    const std::string &ep = sim_.launch().conf.admin_endpoint;
    std::string ctl = sim_.launch().run_dir() + "/tolv_instmgr_sim_" + ep.substr(0, ep.find(':')) + ".ctl";
    std::string err;
    std::optional<simcommon::Json> answer = simcommon::control_call(ctl, simcommon::Json(cmd), &err);
    EXPECT_TRUE(answer.has_value()) << err;
    return answer;
}

// True means that the plane accepted the rule, not that an answer has been delayed yet.
bool Router::hold_lock_answer(int set, int64_t ms) const
{
    std::optional<simcommon::Json> held = plane({{"cmd", "fault"},
                                                 {"kind", "sdr_check_n_set_op"},
                                                 {"action", "delay"},
                                                 {"match", simcommon::Json::Object{{"set", set}}},
                                                 {"delay_ms", ms}});
    return held && (*held)["ok"].as_bool();
}

// Copies the package to the disk of the RP the clients run on and returns the bare file name. An
// older copy is overwritten; a failed copy throws.
std::string Router::onto_disk(const std::string &rpm_path) const
{
    namespace fs = std::filesystem;
    const std::string dir = root(client_rp_) + "/misc/disk1";
    fs::create_directories(dir);
    const std::string name = fs::path(rpm_path).filename().string();
    fs::copy_file(rpm_path, dir + "/" + name, fs::copy_options::overwrite_existing);
    return name;
}

// Returns the name the plane gave the package, which is what install commands take. It is empty
// after a failure, which has by then been recorded in the test.
std::string Router::seed_package(const std::string &rpm_path) const
{
    std::optional<simcommon::Json> answer = plane({{"cmd", "seed"}, {"path", rpm_path}});
    if (!answer)
        return "";
    EXPECT_TRUE((*answer)["ok"].as_bool()) << answer->dump();
    return (*answer)["ok"].as_bool() ? (*answer)["name"].as_string() : "";
}

// The installed file's path holds only the name and its text also the version, so two versions of
// a package differ in content at the same path. It is built in this router's own directory, unlike
// node_package's shared ones.
std::string Router::build_package(const std::string &name, const std::string &version) const
{
    swdfixture::RpmRecipe r;
    r.name = name;
    r.version = version;
    r.files = {{"/opt/zorv/" + name + ".txt", name + " " + version + "\n"}};
    r.tags = {{"VMTYPE", "zorv"}};
    swdtest::make_dirs(dir_.path("/pkgs"));
    return swdfixture::build_rpm(r, dir_.path("/pkgs"));
}

// Empty when the agent's answer begins with "ok"; otherwise the answer itself, or the error when
// none came.
std::string Router::fault(const std::string &node, const std::string &rule) const
{
    std::string err;
    std::optional<std::string> a = sim_.agent(node, "fault add " + rule, &err);
    if (!a)
        return err;
    return a->rfind("ok", 0) == 0 ? "" : *a;
}

std::string Router::clear_faults(const std::string &node) const
{
    std::string err;
    std::optional<std::string> a = sim_.agent(node, "fault clear", &err);
    if (!a)
        return err;
    return a->rfind("ok", 0) == 0 ? "" : *a;
}

// Makes a program behave as one started on the client RP of this router. The configuration named
// is the one in the run directory, not the file conf_ points to.
std::vector<std::string> Router::client_env() const
{
    const simrouter::Launch &l = sim_.launch();
    std::vector<std::string> env = base_env();
    env.push_back("SWDEPLOY_ROOT=" + root(client_rp_));
    env.push_back("SWDEPLOY_NODE=" + client_rp_);
    env.push_back("SWDEPLOY_ROUTER_CONF=" + l.run_dir() + "/router.conf");
    env.push_back("SWDEPLOY_RUN_DIR=" + l.run_dir());
    env.push_back("SWDEPLOY_SIM_CONTROL=" + l.control_file());
    return env;
}

// ---- Shared packages -------------------------------------------------------

std::string shared_pkg_dir()
{
    return std::string(SWD_BUILD_DIR) + "/test-pkgs/e2e";
}

// Meant as the `edit` argument of a Router.
void with_fibd(swd::RouterConf &conf)
{
    conf.simulation_keys.set("base.rpm_dir", shared_pkg_dir() + "/base");
    conf.simulation_keys.set("base.packages", kFibdOld);
}

// Builds a package once and hands out the same file from then on, also to later runs, as it stays
// in the build directory. Only name and version decide which file that is: a call with another
// restart type, obsoletes or ghosts but the same name and version gets the package built first.
std::string node_package(const std::string &name, const std::string &version, const std::string &restart_type,
                         const std::vector<std::string> &obsoletes, const std::vector<std::string> &ghosts)
{
    const std::string release = "r701", nvr = name + "-" + version + "-" + release;
    const std::string path = shared_pkg_dir() + "/" + nvr + ".x86_64.rpm";
    if (access(path.c_str(), F_OK) == 0)
        return path;
    // The prefix is 9 characters long, so "quilvane-extra" gives the program "extra".
    const std::string program = name.rfind("quilvane-", 0) == 0 ? name.substr(9) : name;
    swdfixture::RpmRecipe r;
    r.name = name;
    r.version = version;
    r.release = release;
    r.group = "YOSS-ZORV";
    r.summary = nvr;
    r.tags = {{"VMTYPE", "zorv"},
              {"RESTARTTYPE", restart_type},
              {"Installmethod", "parallel"},
              {"PACKAGETYPE", "PKG"},
              {"PACKAGEPRESENCE", "OPTIONAL"}};
    const std::string top = "/opt/ostrela/ZORV/packages/" + nvr + "/all";
    // Every package carries the same simproc program with its own name appended, which makes the
    // binaries differ; the loader ignores bytes after the end of the image.
    r.files = {{top + "/bin/" + program, swdtest::read_file(std::string(SWD_BUILD_DIR) + "/bin/simproc") + nvr},
               {top + "/etc/sim/procs.d/" + program, "/pkg/bin/" + program + "\n"}};
    r.executables = {top + "/bin/" + program};
    r.obsoletes = obsoletes;
    for (const std::string &g : ghosts)
        r.ghosts.push_back(top + "/" + g);
    // Built beside the others and linked into place: a program that builds
    // the same package at the same time keeps the first one in place, as
    // replacing a file another test may be reading (a tar of it) changes it
    // under that reader.
    swdtest::make_dirs(shared_pkg_dir());
    // The work directory lies inside the shared one because a hard link cannot cross file systems.
    // mkdtemp writes the final name into the string.
    std::string work = shared_pkg_dir() + "/.build.XXXXXX";
    if (mkdtemp(work.data()) == nullptr) {
        ADD_FAILURE() << work << ": " << std::strerror(errno);
        return "";
    }
    std::string built;
    try {
        built = swdfixture::build_rpm(r, work);
    } catch (const std::exception &e) {
        ADD_FAILURE() << e.what();
    }
    // EEXIST is a success: another program linked its build first, and that one is used.
    bool ok = !built.empty() && (link(built.c_str(), path.c_str()) == 0 || errno == EEXIST);
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    if (!ok)
        ADD_FAILURE() << "cannot build " << nvr;
    return ok ? path : "";
}

// ---- Programs with the primary RP's environment ----------------------------

Output collect_output(int fd, pid_t pid)
{
    // Takes over the descriptor and the child: closes the one and reaps the other. The status is
    // set only when the program exited by itself, not when a signal ended it.
    Output o;
    char buf[4096];
    // Reads to the end before waiting for the child, which would block on a full pipe otherwise.
    // The end comes only when no write end is open, so callers close theirs first.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0)
            o.out.append(buf, static_cast<size_t>(n));
    close(fd);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        o.status = WEXITSTATUS(status);
    return o;
}

// args[0] is a bare program name, looked up in the build's bin directory; the list must not be
// empty.
Output run_program(std::vector<std::string> args, const std::vector<std::string> &env)
{
    args[0] = std::string(SWD_BUILD_DIR) + "/bin/" + args[0];
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return {};
    const pid_t pid = spawn(args, env, -1, out[1]);
    close(out[1]);
    return collect_output(out[0], pid);
}

// The words are split at white space with no regard to quotes, so an argument cannot contain a
// space.
Output simctl_swctl(const Router &r, const std::string &words)
{
    std::vector<std::string> args = {"simctl", "--conf", r.conf_path(), "swctl"};
    std::istringstream in(words);
    for (std::string w; in >> w;)
        args.push_back(w);
    return run_program(std::move(args), base_env());
}

RunningSwctl start_simctl_swctl(const Router &r, const std::string &words)
{
    std::vector<std::string> args = {std::string(SWD_BUILD_DIR) + "/bin/simctl", "--conf", r.conf_path(), "swctl"};
    std::istringstream in(words);
    for (std::string w; in >> w;)
        args.push_back(w);
    RunningSwctl run;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return run;
    // Spawned on the caller's thread, not inside the async task: the kernel sends the parent death
    // signal when the thread that forked ends, so the program would be killed along with the
    // task's thread.
    run.pid = spawn(args, base_env(), -1, out[1]);
    close(out[1]);
    // The task alone reaps the program, so run.pid serves for signals and must not be waited for
    // elsewhere. A future from std::async blocks in its destructor, so dropping the result waits
    // for the program's end.
    run.output = std::async(std::launch::async, [fd = out[0], pid = run.pid] { return collect_output(fd, pid); });
    return run;
}

// ---- Client ---------------------------------------------------------------

Client::Client(const Router &router) : router_(router)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    pid_ = spawn({E2E_CLIENT_BIN}, router.client_env(), in[0], out[1]);
    // With our copies of the child's ends closed, a client that ends shows as end of file in
    // read_line instead of a wait up to the deadline.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    std::string line = next("connect");
    // Any other result, or the empty line after a timeout, leaves the client unconnected, which
    // tests check with connected().
    connected_ = line == "connect 0";
    EXPECT_TRUE(connected_) << "the command client did not connect: " << line;
}

Client::~Client()
{
    if (in_ >= 0)
        close(in_);
    if (out_ >= 0)
        close(out_);
    end_child(pid_, SIGKILL);
}

void Client::send(const std::string &line)
{
    std::string l = line + "\n";
    ASSERT_EQ(write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
}

// Sends the command and returns without waiting for a reply. "install commit" goes out as "start 0
// install commit"; the digit is 1 for a respawned start.
void Client::start(const std::string &words, bool respawned)
{
    wait_settled(router_);
    send(std::string("start ") + (respawned ? "1" : "0") + (words.empty() ? "" : " " + words));
}

// Gives the next whole line; part of a line stays in buf_ for the next call. A line already
// buffered is returned even when the deadline has passed. Every line is also kept in lines_, so
// what next() skips is not lost.
bool Client::read_line(std::string &out, uint64_t deadline)
{
    for (;;) {
        if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
            out = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            lines_.push_back(out);
            return true;
        }
        uint64_t now = tstamp_get_stamp_fast();
        if (now >= deadline)
            return false;
        pollfd p{out_, POLLIN, 0};
        // One is added because the division rounds down: with under a millisecond left, poll would
        // get 0 and the loop would spin. 2.5 ms become 3. The cap keeps the value within an int.
        int left_ms = static_cast<int>(std::min<uint64_t>((deadline - now) / 1'000'000 + 1, 60'000));
        int n = poll(&p, 1, left_ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            continue; // the deadline decides
        char chunk[4096];
        ssize_t got = read(out_, chunk, sizeof chunk);
        if (got <= 0)
            return false; // the client ended
        buf_.append(chunk, static_cast<size_t>(got));
    }
}

// Lines with another prefix are consumed on the way, and a later call will not find them. The
// result is empty on a timeout or when the client ended.
std::string Client::next(const std::string &prefix, uint64_t timeout_ns)
{
    const uint64_t deadline = tstamp_get_stamp_fast() + timeout_ns;
    for (std::string line; read_line(line, deadline);)
        if (line.rfind(prefix, 0) == 0)
            return line;
    return "";
}

// Collects console text up to the first release in the stream. A client with an earlier release
// still unread would stop at that one, so such a test needs a new client.
std::string Client::until_release(uint64_t timeout_ns)
{
    const uint64_t deadline = tstamp_get_stamp_fast() + timeout_ns;
    std::string text;
    for (std::string line; read_line(line, deadline);) {
        if (line.rfind("console ", 0) == 0)
            text += console_text(line);
        else if (line.rfind("release", 0) == 0)
            return text;
    }
    ADD_FAILURE() << "no release; console so far:\n" << text;
    return "";
}

// The client sends a line break as a backslash and an "n" to keep each message on one line; this
// turns the pair back. Other backslashes stay as they are.
std::string console_text(const std::string &line)
{
    std::string out;
    const size_t from = line.rfind("console ", 0) == 0 ? 8 : 0;
    for (size_t i = from; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += line[i];
        }
    }
    return out;
}

ViewRead read_view(const Router &r, const std::string &path)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return {};
    pid_t pid = spawn({VIEW_READER_BIN, "/oper/swdeployd/gl/", path}, r.client_env(), -1, out[1]);
    close(out[1]);
    std::string line;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        line.append(buf, static_cast<size_t>(n));
    close(out[0]);
    // The reader has closed its output by now, so it is only waited for.
    end_child(pid, 0);
    ViewRead rd;
    char hex[16] = {};
    if (std::sscanf(line.c_str(), "result %15s", hex) != 1)
        return rd;
    rd.code = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
    // The search starts behind "result ", so it finds the space after the code. "result 0 4e6f"
    // gives code 0 and the bytes "No"; with no second space there are no bytes.
    size_t at = line.find(' ', 7);
    for (size_t i = at + 1; at != std::string::npos && i + 1 < line.size() && line[i] != '\n'; i += 2)
        rd.bytes.push_back(static_cast<char>(std::stoul(line.substr(i, 2), nullptr, 16)));
    return rd;
}

// Each try runs the view reader anew, and a failed read counts as not idle, so this also waits out
// a daemon that is not answering yet.
bool wait_idle(const Router &r)
{
    return eventually([&] {
        ViewRead rd = read_view(r, "request/0");
        return rd.code == 0 && rd.bytes.find("No install operation in progress") != std::string::npos;
    });
}

// An operation's log shows its end before the daemon is idle again, and a command sent in between
// could be refused. An operation that has not ended is not waited for, so a test can still start a
// second one beside it.
void wait_settled(const Router &r)
{
    const int id = r.last_op_id(r.client_rp());
    if (id == 0)
        return;
    const std::string log = r.op_log(id, r.client_rp()), n = std::to_string(id);
    if (log.find("Install operation " + n + " finished successfully\n") == std::string::npos &&
        log.find("Install operation " + n + " aborted\n") == std::string::npos)
        return;
    EXPECT_TRUE(wait_idle(r)) << "the daemon is not idle after operation " << n << " ended:\n"
                              << tail(r.daemon_log(r.client_rp()));
}

::testing::AssertionResult holds(const std::string &text, const std::string &part)
{
    return holds_in_order(text, {part});
}

::testing::AssertionResult holds_in_order(const std::string &text, const std::vector<std::string> &parts)
{
    // The position moves behind each match, so parts may not overlap and a repeated part has to
    // occur again.
    size_t pos = 0;
    for (const std::string &p : parts) {
        size_t at = text.find(p, pos);
        if (at == std::string::npos)
            return ::testing::AssertionFailure() << "no \"" << p << "\" (in order) in:\n" << text;
        pos = at + p.size();
    }
    return ::testing::AssertionSuccess();
}

// The journal's entries whose kind is in `of`, in journal order and with repeats kept, so a test
// can compare the whole sequence.
std::vector<uint32_t> plane_kinds(const Router &r, const std::vector<uint32_t> &of)
{
    std::optional<simcommon::Json> j = r.plane({{"cmd", "journal"}});
    std::vector<uint32_t> kinds;
    if (!j || !(*j)["ok"].as_bool())
        return kinds;
    for (const simcommon::Json &e : (*j)["entries"].as_array()) {
        uint32_t k = static_cast<uint32_t>(e["kind"].as_int());
        if (std::find(of.begin(), of.end(), k) != of.end())
            kinds.push_back(k);
    }
    return kinds;
}

// `id` has to be the number the activation started here will get, as its log is read under it.
void activation_cut_by_failover(const Router &r, int id)
{
    // Placed before the activation starts, or the message could be through already. It keeps the
    // operation open on this node while the failover is made.
    ASSERT_EQ(r.fault(kLc0, "delay secs=20 msg=3 count=1"), "");
    const std::string chkpt = "/var/log/install/instdb/operation_checkpoint";
    Client c(r);
    ASSERT_TRUE(c.connected());
    c.start("install activate noprompt");
    // The failover must wait until the standby holds the same checkpoint as the primary, as it
    // resumes from its own copy. Two empty files would be equal as well, hence the test for
    // content.
    ASSERT_TRUE(eventually([&] {
        const std::string own = swdtest::read_file(r.root(kRp0) + chkpt);
        return holds(r.op_log(id), "Activating Zorv packages\n") && !own.empty() &&
               swdtest::read_file(r.root(kRp1) + chkpt) == own;
    })) << r.op_log(id);
    std::string err;
    ASSERT_TRUE(r.sim().call("failover", &err)) << err;
}

::testing::AssertionResult instdb_closed(const Router &r, const std::string &node,
                                         const std::vector<std::string> &files)
{
    // Compares exact modes, 0750 for folders and 0640 for files, and gathers every deviation so
    // that one failure shows them all.
    const std::string db = r.root(node) + "/var/log/install/instdb/";
    std::string wrong;
    // A sub-folder a standby has not been sent anything for yet may be
    // missing (the daemon makes it once its RP is primary); one that exists
    // is closed.
    auto check = [&](const std::string &name, mode_t want, bool may_be_missing = false) {
        const std::string shown = name.empty() ? "instdb" : name;
        struct stat st {
        };
        // lstat judges a symbolic link itself, not its target. The mask of 07777 includes the
        // set-id and sticky bits, so an extra one of those is a deviation too.
        if (::lstat((db + name).c_str(), &st) != 0) {
            if (!may_be_missing || errno != ENOENT)
                wrong += " " + shown + ": missing;";
        } else if ((st.st_mode & 07777) != want)
            wrong += swd::format(" %s: %04o;", shown.c_str(), static_cast<unsigned>(st.st_mode & 07777));
    };
    check("", 0750);
    for (const char *dir : {"log", "add_ids"})
        check(dir, 0750, true);
    for (const std::string &f : files)
        check(f, 0640);
    if (wrong.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << node << "'s install database is open:" << wrong;
}

} // namespace e2e
