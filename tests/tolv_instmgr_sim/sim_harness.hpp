// A tolv_instmgr_sim process on a temporary root and router, the real client
// on a loop of the test, and the control socket.
#pragma once

#include "events_test_util.h"
#include "json.hpp"
#include "sim_records.hpp"
#include "swd_test_support.h"
#include "tolv_instmgr.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace simtest
{

using tolvsim::Json;

class SimHarness : public swdtest::RootedTest
{
  protected:
    void SetUp() override;
    // Changes the router's configuration before the simulator reads it.
    virtual void configure(swd::RouterConf &) {}
    void TearDown() override;

    // The simulator process.
    void start_sim();
    void kill_sim(int sig);
    // One control command; fails the test when it cannot be sent.
    Json ctl_json(Json cmd);
    Json ctl(const std::string &name, Json args = Json(Json::Object{}));

    // The client.
    void connect();
    // Sends a request of `kind` and waits for its reply (nothing: none came
    // before another request sent after it was answered, or the guard).
    std::optional<Json> call(uint32_t kind, const void *req);
    // Sends without waiting; the context to wait on.
    uintptr_t send(uint32_t kind, const void *req);
    std::optional<Json> wait_reply(uintptr_t ctx);
    // A request of `kind` with the daemon's SDR header (when the kind has
    // one) and the members `fields` names set (numbers, texts, lists).
    void *request(uint32_t kind, const Json &fields);
    bool wait_event(const std::string &what, size_t count);
    size_t events(const std::string &what);
    // The replies and unasked messages that carried context `ctx`, in arrival
    // order: "<what> <message>" and the record.
    std::vector<std::pair<std::string, Json>> events_of(uintptr_t ctx);

    // An SDR header as the daemon fills it.
    wirec_tolv_sdr_hdr hdr() const;
    std::string rp_root() const { return root.path("/roots/0_RP0_VM0"); }
    std::string admin_root() const { return root.path("/admin"); }
    // Builds an RPM with the VMTYPE tag into the RP's root and links it into
    // its staging directory; the file name.
    std::string stage_rpm(const std::string &name, const std::string &version, const std::string &vmtype,
                          const std::vector<std::string> &obsoletes = {});
    // Builds an RPM into the RP's scratch directory (not staged); its path.
    std::string build_rpm(const std::string &name, const std::string &version, const std::string &vmtype);
    // Runs a program with extra environment settings, standard output and
    // error into *out; its exit status (-1 when it did not run or exit).
    int run_program(std::vector<std::string> argv, const std::vector<std::string> &env, std::string *out);

    tolvsim::Arena arena;
    std::optional<swdtest::ScopedEnv> run_dir;
    std::optional<swdtest::ScopedRouter> router;
    std::string ctl_path;
    pid_t pid = -1;
    evtest::LoopThread client{"sim_test"};
    tolv_instmgr_handle_t *h = nullptr;

    struct Event {
        std::string what; // connect, disconnect, reply, unasked (reply: the message, its key in "message")
        uintptr_t ctx = 0;
        uint32_t error = 0;
        Json reply;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Event> log;
    uintptr_t next_ctx = 1;
    static SimHarness *current;
    static void record(Event e);
};

} // namespace simtest
