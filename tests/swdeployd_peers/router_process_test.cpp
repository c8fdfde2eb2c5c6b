// A simulated router of one RP and two LCs as processes: the simulated
// administration plane, one agent per node and swdeployd on the RP, on a
// scaled clock. The daemon goes active and a command client connects.
#include "../swdeployd/daemon_proc.h"

#include "instmgr_capi.h"
#include "platform.h"
#include "swd/node_root.hpp"
#include "tolv_instmgr.h"

#include "events_test_util.h"
#include "sim_control.hpp"
#include "swd/clock.hpp"

#include <condition_variable>
#include <mutex>

namespace
{
// The order matters: index 0 is the RP, on which the plane and the daemon are started and whose
// log is read. SetUp adds the nodes by the same indices.
constexpr const char *k_nodes[] = {"0/RP0/VM0", "0/0/VM1", "0/1/VM1"};

// Makes one directory name of a node name: "0/RP0/VM0" becomes "0_RP0_VM0" instead of three nested
// directories.
std::string root_name(std::string n)
{
    for (char &c : n)
        if (c == '/')
            c = '_';
    return n;
}

// SetUp writes the configuration and the node roots, spawn() starts programs that find them
// through their environment, and TearDown ends whatever spawn() noted in pids.
class RouterTest : public swdtest::RootedTest
{
  protected:
    void SetUp() override
    {
        conf.number = swdtest::claim_router(14);
        conf.admin_endpoint = "127.1.255.1:7950";
        conf.add_node(k_nodes[0], 0, 0, 0, 0, PLATFORM_CARD_RP).daemon = true;
        // nodes.back() is the entry just added, so this must stay directly after its add_node
        // call.
        conf.nodes.back().card_class = 1;
        conf.add_node(k_nodes[1], 0, 2, 0, 1, PLATFORM_CARD_LC).card_class = 2;
        conf.add_node(k_nodes[2], 0, 3, 0, 1, PLATFORM_CARD_LC).card_class = 2;
        conf.simulation_keys.set("roots", root.path("/roots"));
        conf.simulation_keys.set("admin.root", root.path("/admin"));
        // The host here also stands in admin_endpoint and in the name of the control socket that
        // the test calls, so the three have to change together.
        conf.simulation_keys.set("admin.nodes", "0/RP0@127.1.255.1");
        conf.simulation_keys.set("admin.sdrs", "default-sdr:1:0/RP0/VM0");
        conf.simulation_keys.set("base.image", "zorv-image-7.0.1");
        conf.simulation_keys.set("base.version", "7.0.1");
        // Written once the keys are complete: the processes are pointed at this file, so a later
        // change to conf alone would not reach them.
        root.write("/router.conf", conf.print());
        root.write("/sim.ctl", "");
        swdtest::make_dirs(root.path("/run"));
        swdtest::make_dirs(root.path("/admin"));
        for (const char *n : k_nodes) {
            swd::NodeRootOptions opt;
            opt.rpm_database = false;
            ASSERT_EQ(swd::provision_node_root(node_root(n), conf, n, opt), "");
        }
        // wait_logged() puts an inotify watch on this directory, and a watch cannot be added to a
        // path that does not exist.
        swdtest::make_dirs(node_root(k_nodes[0]) + "/var/log/install");
    }
    void TearDown() override
    {
        // Goes from the last started to the first, so the daemon ends before the agents and the
        // plane. waitpid reaps each process, which leaves neither zombies nor a process still
        // writing into the root.
        for (auto it = pids.rbegin(); it != pids.rend(); ++it) {
            ::kill(*it, SIGKILL);
            ::waitpid(*it, nullptr, 0);
        }
    }
    std::string node_root(const std::string &n) const { return root.path("/roots/" + root_name(n)); }
    // Everything a process of the router needs, for one node.
    std::vector<std::string> env_of(const std::string &node) const
    {
        std::vector<std::string> env = {"SWDEPLOY_ROOT=" + node_root(node),
                                        "SWDEPLOY_NODE=" + node,
                                        "SWDEPLOY_ROUTER_CONF=" + root.path("/router.conf"),
                                        "SWDEPLOY_RUN_DIR=" + root.path("/run"),
                                        "SWDEPLOY_SIM_CONTROL=" + root.path("/sim.ctl"),
                                        "SWDEPLOY_CLOCK_SCALE=100"};
        // Inherited SWDEPLOY_ variables are dropped, as they could contradict the ones set above;
        // the rest, such as PATH, is passed on. 9 is the length of the prefix.
        for (char **e = environ; *e; ++e)
            if (std::strncmp(*e, "SWDEPLOY_", 9) != 0)
                env.push_back(*e);
        return env;
    }
    pid_t spawn(const std::string &prog, const std::string &node, int out_fd = -1)
    {
        std::vector<std::string> env = env_of(node);
        std::vector<char *> envp;
        // envp only borrows the strings, so env must be complete before this loop and stay alive
        // until posix_spawn returns.
        for (auto &s : env)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The descriptor becomes standard output in the child only. With the default of -1 the
        // child shares the test's own output.
        if (out_fd >= 0)
            posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
        std::string p = prog;
        char *argv[] = {p.data(), nullptr};
        pid_t pid = -1;
        int err = posix_spawn(&pid, p.c_str(), &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(err, 0) << prog;
        // posix_spawn returns the error instead of setting errno. Only a real pid may be noted:
        // with -1 in the list, the kill in TearDown would go to all processes the test may signal.
        if (err == 0)
            pids.push_back(pid);
        return pid;
    }
    // The simulator, once it says it listens.
    void start_plane()
    {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        spawn(std::string(SWD_BUILD_DIR) + "/bin/tolv_instmgr_sim", k_nodes[0], out[1]);
        // The parent gives up its write end, so that read() reports end of file if the simulator
        // exits without printing a line. Otherwise the loop below would wait forever.
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
        ASSERT_NE(line.find("listening"), std::string::npos) << line;
    }
    bool wait_logged(const std::string &text)
    {
        std::string dir = node_root(k_nodes[0]) + "/var/log/install";
        int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        // The watch is set before the first look at the file, so a write between the look and the
        // poll still leaves an event. Watching the directory also covers a log that does not exist
        // yet.
        inotify_add_watch(fd, dir.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
        bool found = false;
        for (;;) {
            struct stat st;
            std::string path = dir + "/swdeployd.log";
            if (stat(path.c_str(), &st) == 0 && swdtest::read_file(path).find(text) != std::string::npos) {
                found = true;
                break;
            }
            pollfd p{fd, POLLIN, 0};
            // The limit is for one quiet spell, not for the whole wait: it starts again after each
            // event. A timeout or a poll error ends the search as not found.
            if (poll(&p, 1, swdproc::k_wait_ms) <= 0)
                break;
            char buf[4096];
            // Empties the queue so that the next poll sleeps until something new happens. The
            // events themselves do not matter, as the file is read again; IN_NONBLOCK is what ends
            // this loop.
            while (read(fd, buf, sizeof buf) > 0) {
            }
        }
        close(fd);
        return found;
    }

    swd::RouterConf conf;
    std::vector<pid_t> pids;
};

TEST_F(RouterTest, DaemonGoesActiveAndAClientConnects)
{
    // Returns after the simulator's first line of output, so the agents and the daemon are started
    // with the plane already listening.
    start_plane();
    for (const char *n : k_nodes)
        spawn(std::string(SWD_BUILD_DIR) + "/bin/swagentd", n);
    pid_t daemon = spawn(SWDEPLOYD_BIN, k_nodes[0]);
    // This is the last line of the start sequence checked below, so the log read next should
    // already hold the earlier ones.
    ASSERT_TRUE(wait_logged("First spawn of swdeployd; Clear checkpoint"));
    std::string log = swdtest::read_file(node_root(k_nodes[0]) + "/var/log/install/swdeployd.log");
    swdproc::expect_in_order(log, {"Received invmgr_sdr_info, sdr_id=1, sdr_name=default-sdr"});
    // These are checked for presence only; the sequence that must hold is checked after them. The
    // count of 3 is the number of entries in k_nodes.
    for (const char *line :
         {"Connected to tolvaran instmgr", "ISSU role notification PRIMARY received",
          "pkgdist_node_cnt=3, gl.node_inv_cnt=3", "Instmgr has contacted all instagts, system stable"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    swdproc::expect_in_order(log, {"Instmgr has contacted all instagts, system stable", "Inst_mgr go active.",
                                   "Instmgr server started", "First spawn of swdeployd; Clear checkpoint"});

    // The plane was asked for the software profile and the version's
    // packages, each with the daemon's SDR header.
    for (const char *kind : {"sdr_get_sw_profile", "sdr_get_ver_pkg_info"}) {
        SCOPED_TRACE(kind);
        // The library maps numbers to names, so the number is found by trying them from 1. Numbers
        // without a name give null and are passed over before strcmp; the bound of 1000 ends the
        // search for an unknown name.
        uint32_t number = 1;
        for (const char *n;
             number < 1000 && ((n = tolv_instmgr_kind_name(number)) == nullptr || std::strcmp(n, kind) != 0);)
            ++number;
        // The journal's first request of that kind (the simulator runs on
        // the scaled clock: its time limit is a plane's 3000 s).
        tolvsim::Json ask(
            tolvsim::Json::Object{{"cmd", "wait-request"}, {"kind", number}, {"since", 0}, {"timeout_ms", 3'000'000}});
        std::string err;
        // On a clock scaled by 100, the limit of 3,000,000 ms passes in about 30 s of real time.
        auto answer = tolvsim::control_call(root.path("/run/tolv_instmgr_sim_127.1.255.1.ctl"), ask, &err);
        ASSERT_TRUE(answer.has_value()) << err;
        const tolvsim::Json *seen = &(*answer)["entry"];
        ASSERT_EQ((*seen)["name"].as_string(), kind) << answer->dump();
        const tolvsim::Json &hdr = (*seen)["fields"]["hdr"];
        // The pid ties the request to the daemon spawned above. Rack and slot are those given to
        // the RP in SetUp, and SDR id 1 comes from the admin.sdrs key.
        EXPECT_EQ(std::vector<int64_t>({hdr["rack"].as_int(), hdr["slot"].as_int(), hdr["instance"].as_int(),
                                        hdr["sdr_id"].as_int(), hdr["requester_pid"].as_int()}),
                  std::vector<int64_t>({0, 0, 0, 1, daemon}))
            << seen->dump();
        EXPECT_EQ(hdr["sdr_name"].as_string(), "default-sdr");
        EXPECT_EQ(hdr["requester_name"].as_string(), "swdeployd");
    }

    // A command client on the RP finds "instmgr" and connects.
    swdtest::ScopedEnv run("SWDEPLOY_RUN_DIR", root.path("/run"));
    swdtest::ScopedEnv rconf("SWDEPLOY_ROUTER_CONF", root.path("/router.conf"));
    swdtest::ScopedEnv node("SWDEPLOY_NODE", k_nodes[0]);
    swdtest::ScopedEnv nroot("SWDEPLOY_ROOT", node_root(k_nodes[0]));
    // The test process itself is the client here, so the platform library has to read its settings
    // again, after the four variables are set.
    platform_reload();
    // The connect callback is a plain function pointer, so its lambda cannot capture and reaches
    // these as statics. They outlive the test, which is why status is set to 1 by assignment.
    static std::mutex mu;
    static std::condition_variable cv;
    static int status;
    status = 1;
    evtest::LoopThread client("client");
    client.start();
    instmgr_handle_t *h = nullptr;
    evtest::on_loop(client.loop(), [&] {
        ASSERT_EQ(instmgr_handle_create(&h, client.loop(), 0), 0);
        instmgr_set_connect_callback(h, [](instmgr_handle_t *, int32_t st, uint64_t) {
            std::lock_guard g(mu);
            status = st;
            cv.notify_all();
        });
        ASSERT_EQ(instmgr_connect(h, 0), 0);
    });
    {
        std::unique_lock lk(mu);
        // 30 s in nanoseconds. Only status 0 ends the wait early; a callback with another status
        // wakes it, and it goes on until the limit.
        swd::clock_wait_for(lk, cv, 30'000'000'000ull, [] { return status == 0; });
        EXPECT_EQ(status, 0);
    }
    // The handle is bound to the client's loop, so it is destroyed on that loop and before the
    // loop stops.
    evtest::on_loop(client.loop(), [&] { instmgr_handle_destroy(h); });
    client.stop();
}
} // namespace
