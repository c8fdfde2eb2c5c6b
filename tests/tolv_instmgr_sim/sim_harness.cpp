// The harness of the simulated plane's tests.
#include "sim_harness.hpp"

#include "control.hpp"
#include "rpm_fixture.h"
#include "swd/format.hpp"
#include "tstamp.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs a simulator as a child process and talks to it through a client handle, so tests can send
// requests and check what comes back. Callbacks turn connects, disconnects, replies and unasked
// messages into events in one log, guarded by mu; waiting methods sleep on cv and scan that log.
// Each send takes a fresh context number, by which wait_reply and events_of find the answers.
// SetUp comes first, then start_sim and connect, then requests; TearDown ends the client before
// the simulator.
extern char **environ;

namespace simtest
{

// The registered callbacks are lambdas without captures, so record finds the harness through this
// pointer. It allows one live harness at a time.
SimHarness *SimHarness::current = nullptr;

namespace
{
// Upper limit for waits on the log. A wait ends as soon as its condition holds, so only a failing
// test spends the full 20 seconds.
constexpr auto k_guard = std::chrono::seconds(20);

// Sends a filled request of any kind through its own request function.
uint64_t send_kind(tolv_instmgr_handle_t *h, uint32_t kind, const void *req, void *ctx)
{
    // The kind list expands to one case per request kind, with the cast to that kind's record
    // type.
    switch (kind) {
#define SEND_R(num, kind, key)                                                                                         \
    case num:                                                                                                          \
        return tolv_instmgr_##kind(h, static_cast<const wirec_tolv_##kind##_req *>(req), ctx);
#define SEND_S(num, kind, owner) SEND_R(num, kind, owner)
#define SEND_N(num, kind) SEND_R(num, kind, kind)
// These request functions take no context, so for such kinds the number that send returns never
// reaches the library.
#define SEND_L(num, kind)                                                                                              \
    case num:                                                                                                          \
        return tolv_instmgr_##kind(h, static_cast<const wirec_tolv_##kind##_req *>(req));
        TOLV_INSTMGR_KINDS(SEND_R, SEND_S, SEND_N, SEND_L)
    }
    // An unknown kind gives a non-zero result, which send reports as a test failure.
    return ~0ull;
}
} // namespace

// Called from the client's callbacks. The lock covers only the append, so a woken waiter can take
// mu at once.
void SimHarness::record(Event e)
{
    {
        std::lock_guard g(current->mu);
        current->log.push_back(std::move(e));
    }
    current->cv.notify_all();
}

void SimHarness::SetUp()
{
    current = this;
    run_dir.emplace("SWDEPLOY_RUN_DIR", root.path("/run"));
    std::filesystem::create_directories(root.path("/run"));
    swd::RouterConf conf;
    conf.admin_endpoint = "127.1.255.1:7950";
    conf.add_node("0/RP0/VM0", 0, 0, 0, 0, PLATFORM_CARD_RP).daemon = true;
    conf.simulation_keys.set("roots", root.path("/roots"));
    conf.simulation_keys.set("admin.root", admin_root());
    conf.simulation_keys.set("admin.nodes", "0/RP0@127.1.255.1");
    conf.simulation_keys.set("admin.sdrs", "default-sdr:1:0/RP0/VM0");
    // The plane's own add and commit run until a test ends them (admin-op 0).
    conf.simulation_keys.set("admin.duration.sdr_inst_add_action_for_tolv", "600000");
    conf.simulation_keys.set("admin.duration.sdr_inst_install_commit_for_tolv", "600000");
    conf.simulation_keys.set("admin.extension.sdr_install_remove", "30");
    conf.simulation_keys.set("base.image", "zorv-image-7.0.1");
    conf.simulation_keys.set("base.version", "7.0.1");
    conf.simulation_keys.set("base.image_rpms", "zorv-base-7.0.1-r1");
    // Runs after the defaults and before the router is built from conf, so a test's own settings
    // can still reach it.
    configure(conf);
    router.emplace(root, conf);
    ctl_path = root.path("/run/tolv_instmgr_sim_127.1.255.1.ctl");
    // build_rpm writes into /tmp and stage_rpm links into tmp_staging, so both must exist
    // beforehand.
    for (const char *d : {"/install/tmp_staging", "/install/instmgr_cache", "/tmp"})
        std::filesystem::create_directories(rp_root() + d);

    ASSERT_EQ(tolv_instmgr_handle_create(&h, client.loop(), 0), 0u);
    // Only status 0 is logged, so a failed attempt leaves connect waiting until the guard time
    // runs out.
    tolv_instmgr_set_connect_callback(h, [](tolv_instmgr_handle_t *, uint32_t st) {
        if (st == 0)
            record({"connect", 0, 0, Json()});
    });
    tolv_instmgr_set_disconnect_callback(h, [](tolv_instmgr_handle_t *) { record({"disconnect", 0, 0, Json()}); });
// The context pointer is turned back into the number send handed out. A callback without a record
// logs an empty Json along with its error.
#define REG_R(num, kind, key)                                                                                          \
    tolv_instmgr_set_##key##_callback(                                                                                 \
        h, [](tolv_instmgr_handle_t *, const wirec_tolv_##kind##_reply *r, uint32_t, uint32_t err, void *ctx) {        \
            record({"reply", reinterpret_cast<uintptr_t>(ctx), err,                                                    \
                    r ? tolvsim::record_json(*tolvsim::record_desc(num, 1), r) : Json()});                             \
        });
#define REG_NONE(...)
    TOLV_INSTMGR_KINDS(REG_R, REG_NONE, REG_NONE, REG_NONE)
#define REG_U(func, key)                                                                                               \
    tolv_instmgr_set_##key##_callback(                                                                                 \
        h, [](tolv_instmgr_handle_t *, const wirec_tolv_##key##_msg *m, uint32_t, uint32_t err, void *ctx) {           \
            Json j = m ? tolvsim::record_json(*tolvsim::record_desc(func, 0), m) : Json(Json::Object{});               \
            j["message"] = #key;                                                                                       \
            record({"unasked", reinterpret_cast<uintptr_t>(ctx), err, j});                                             \
        });
    TOLV_INSTMGR_UNASKED(REG_U)
    client.start();
}

// The handle is destroyed on the loop while that still runs, and only then is the client stopped.
void SimHarness::TearDown()
{
    evtest::on_loop(client.loop(), [this] { tolv_instmgr_handle_destroy(h); });
    client.stop();
    // A pid of 0 or -1 would make kill signal a whole group or every reachable process, so only a
    // positive one may pass.
    if (pid > 0)
        kill_sim(SIGTERM);
    // Cleared last, because record uses the pointer without a check.
    current = nullptr;
}

// Starts the simulator with its standard output on a pipe and blocks until the first full line or
// end of file.
void SimHarness::start_sim()
{
    std::string bin = std::string(SWD_BUILD_DIR) + "/bin/tolv_instmgr_sim";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    char *argv[] = {bin.data(), nullptr};
    int err = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end must go, or the read below would never see end of file when the child
    // dies early.
    close(out[1]);
    // posix_spawn returns the error number itself. Setting pid to -1 keeps TearDown from
    // signalling a process that never started.
    if (err != 0) {
        close(out[0]);
        pid = -1;
        FAIL() << "cannot start " << bin << ": " << strerror(err);
    }
    // Ready once it says so (or gone when it could not start).
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(out[0]);
    ASSERT_NE(line.find("listening"), std::string::npos) << "simulator did not start: " << line;
}

// Needs a running child and a signal that ends it, since waitpid blocks until it has gone.
// Resetting pid stops TearDown from signalling it again.
void SimHarness::kill_sim(int sig)
{
    kill(pid, sig);
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
}

// A failed call marks the test as failed but lets it go on with an empty Json.
Json SimHarness::ctl_json(Json cmd)
{
    std::string err;
    auto a = simcommon::control_call(ctl_path, cmd, &err);
    EXPECT_TRUE(a.has_value()) << err;
    return a ? *a : Json();
}

Json SimHarness::ctl(const std::string &name, Json args)
{
    args["cmd"] = name;
    return ctl_json(args);
}

void SimHarness::connect()
{
    // Counted before the call, as the callback may come first. After one earlier connect, the wait
    // is for a second event.
    size_t before = events("connect");
    ASSERT_EQ(tolv_instmgr_connect(h, 0), 0u);
    ASSERT_TRUE(wait_event("connect", before + 1));
}

uintptr_t SimHarness::send(uint32_t kind, const void *req)
{
    uintptr_t ctx;
    {
        // Released before sending, because record takes the same mutex.
        std::lock_guard g(mu);
        ctx = next_ctx++;
    }
    EXPECT_EQ(send_kind(h, kind, req, reinterpret_cast<void *>(ctx)), 0u) << "kind " << kind;
    return ctx;
}

std::optional<Json> SimHarness::wait_reply(uintptr_t ctx)
{
    std::unique_lock g(mu);
    const Event *hit = nullptr;
    // The scan starts at the beginning of the log, so a reply that came before this call is found
    // at once.
    cv.wait_for(g, k_guard, [&] {
        for (const auto &e : log)
            if (e.what == "reply" && e.ctx == ctx)
                hit = &e;
        return hit != nullptr;
    });
    if (hit == nullptr)
        return std::nullopt;
    // Copied while the lock is held, since hit points into the log that callbacks append to.
    Json r = hit->reply;
    if (hit->error != 0)
        r["transport_error"] = hit->error;
    return r;
}

void *SimHarness::request(uint32_t kind, const Json &fields)
{
    const wirec::msg_desc *d = tolvsim::record_desc(kind, 0);
    void *rec = arena.raw(d->size);
    // Kinds whose first field shares its sub-descriptor with that of kind 1 carry the common
    // header, so it is filled in for them.
    if (d->fields[0].number == 1 && d->fields[0].sub != nullptr &&
        d->fields[0].sub == tolvsim::record_desc(1, 0)->fields[0].sub) {
        wirec_tolv_sdr_hdr x = hdr();
        memcpy(static_cast<char *>(rec) + d->fields[0].offset, &x, sizeof x);
        // Bit 0 marks field 1 as present.
        static_cast<uint8_t *>(rec)[d->presence_offset] |= 1;
    }
    // Applied after the default header. A member that cannot be set fails the test without
    // stopping it.
    for (const auto &[k, v] : fields.as_object())
        EXPECT_TRUE(tolvsim::set_member(*d, rec, k, v, arena)) << "kind " << kind << " member " << k;
    return rec;
}

std::optional<Json> SimHarness::call(uint32_t kind, const void *req)
{
    return wait_reply(send(kind, req));
}

// The count is a total over the whole log, not of new events: with two connects logged, a count of
// 2 returns at once.
bool SimHarness::wait_event(const std::string &what, size_t count)
{
    std::unique_lock g(mu);
    return cv.wait_for(g, k_guard, [&] {
        size_t n = 0;
        for (const auto &e : log)
            n += e.what == what;
        return n >= count;
    });
}

size_t SimHarness::events(const std::string &what)
{
    std::lock_guard g(mu);
    size_t n = 0;
    for (const auto &e : log)
        n += e.what == what;
    return n;
}

// Lists one request's events in order of arrival, unasked ones labelled with their message name.
// The filter on what keeps out connect and disconnect events, which carry context 0.
std::vector<std::pair<std::string, Json>> SimHarness::events_of(uintptr_t ctx)
{
    std::lock_guard g(mu);
    std::vector<std::pair<std::string, Json>> out;
    for (const auto &e : log)
        if (e.ctx == ctx && (e.what == "reply" || e.what == "unasked"))
            out.emplace_back(e.what == "reply" ? "reply" : "unasked " + e.reply["message"].as_string(), e.reply);
    return out;
}

wirec_tolv_sdr_hdr SimHarness::hdr() const
{
    wirec_tolv_sdr_hdr x{};
    x.sdr_id = 1;
    x.sdr_name = const_cast<char *>("default-sdr");
    x.requester_pid = getpid();
    x.requester_name = const_cast<char *>("swdeployd");
    // Marks members 1 to 7 as present, so those not assigned above count as present with zero
    // values.
    for (int k = 1; k <= 7; ++k)
        WIREC_SET(&x, k);
    return x;
}

std::string SimHarness::build_rpm(const std::string &name, const std::string &version, const std::string &vmtype)
{
    swdfixture::RpmRecipe r;
    r.name = name;
    r.version = version;
    r.files = {{"/opt/" + name + "/" + version + "/file.txt", name + " " + version}};
    r.tags = {{"VMTYPE", vmtype}};
    return swdfixture::build_rpm(r, rp_root() + "/tmp");
}

// Returns the exit status, or -1 when the program could not be started or did not exit normally.
// Both output streams are appended to out.
int SimHarness::run_program(std::vector<std::string> argv, const std::vector<std::string> &env, std::string *out)
{
    std::vector<std::string> envs = env;
    for (char **e = environ; *e; ++e) {
        std::string kv = *e;
        bool replaced = false;
        // Compares names up to and including the equals sign, so PATH=/a replaces PATH but not
        // PATHX. Entries in env must contain that sign.
        for (const auto &x : env)
            replaced = replaced || kv.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
        if (!replaced)
            envs.push_back(kv);
    }
    // These pointers refer to the strings in argv and envs, so neither vector may change before
    // the spawn.
    std::vector<char *> av, ev;
    for (auto &a : argv)
        av.push_back(a.data());
    av.push_back(nullptr);
    for (auto &e : envs)
        ev.push_back(e.data());
    ev.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    pid_t child = -1;
    int err = posix_spawnp(&child, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    // Output is drained before waitpid; otherwise a child that fills the pipe would block while
    // the parent waits for it.
    while (err == 0 && (n = read(fds[0], buf, sizeof buf)) > 0)
        out->append(buf, size_t(n));
    close(fds[0]);
    int st = 0;
    if (err != 0 || waitpid(child, &st, 0) != child || !WIFEXITED(st))
        return -1;
    return WEXITSTATUS(st);
}

// Builds the package in /tmp, links it into the staging directory and returns the bare file name.
std::string SimHarness::stage_rpm(const std::string &name, const std::string &version, const std::string &vmtype,
                                  const std::vector<std::string> &obsoletes)
{
    swdfixture::RpmRecipe r;
    r.name = name;
    r.version = version;
    r.obsoletes = obsoletes;
    r.files = {{"/opt/" + name + "/" + version + "/file.txt", name + " " + version}};
    r.tags = {{"VMTYPE", vmtype}};
    std::string built = swdfixture::build_rpm(r, rp_root() + "/tmp");
    std::string file = built.substr(built.rfind('/') + 1);
    // Throws if the link already exists, so the same file name cannot be staged twice in one tree.
    std::filesystem::create_symlink(built, rp_root() + "/install/tmp_staging/" + file);
    return file;
}

} // namespace simtest
