/*
 * Runs the daemon's global record on a reactor thread inside the test process and scripts the
 * plane it talks to on a second thread. SetUp resets the shared records, starts both loops and
 * builds the timer tree and state machine on the reactor; TearDown undoes this before the loops'
 * threads stop. The plane's handlers store what they receive in file-level variables under one
 * mutex, from which the test's thread takes copies. Waiting is done by bounded round trips through
 * the loops rather than by sleeping, and timers move by a manual clock.
 */
#include "peers_fixture.hpp"

#include "instcm.h"
#include "plane/instmgr_tolv.h"
#include "queue.h"
#include "swd/format.hpp"
#include "tstamp.h"

#include <cstring>
#include <mutex>
#include <unistd.h>

namespace peerstest
{
namespace
{
constexpr const char *k_admin_endpoint = "127.1.255.1:7950";
// Guards the request and command records, the answer function and the connection list pointer,
// which the plane's thread and the test's thread both use.
std::mutex plane_mu;
std::vector<PlaneRequest> plane_seen;
// Points at the running fixture's plane_conns, and is null between tests because that vector ends
// with its fixture.
std::vector<uint32_t> *plane_conns_of = nullptr;
constexpr uint32_t k_kind_command = 28;
Commands plane_answers;
std::vector<std::string> commands_seen;

// The request-context library keeps its templates and events by address for
// the process's life: they are registered once and kept across tests.
struct Registered {
    instcm_tmpl fsm_op_tmpl;
    instcm_evt tolv_online, invmgr_online, issudir_online;
};
Registered &registered(reactor_t *loop)
{
    // The initialiser runs on the first call alone, so the loop passed then is the one the library
    // keeps; later calls return the same copies.
    static Registered r = [loop] {
        Registered x{};
        instcm_init2(nullptr, loop);
        instcm_tmpl_init(&gl.fsm_op_tmpl, 1, "instmgr_fsm_operation", sizeof(instmgr_fsm_operation), 1);
        instcm_evt_init(&gl.tolv_instmgr_online, "tolv_instmgr_online");
        instcm_evt_init(&gl.invmgr_online, "invmgr_online");
        instcm_evt_init(&gl.issudir_online, "issudir_online");
        x.fsm_op_tmpl = gl.fsm_op_tmpl;
        x.tolv_online = gl.tolv_instmgr_online;
        x.invmgr_online = gl.invmgr_online;
        x.issudir_online = gl.issudir_online;
        return x;
    }();
    return r;
}

void on_request(tolv_instmgr_server_t *, const tolv_instmgr_request_info_t *info, const void *req, void *)
{
    PlaneRequest r{info->conn,
                   info->kind,
                   info->request_id,
                   info->claimed_pid,
                   info->claimed_by != nullptr ? info->claimed_by : "",
                   std::nullopt,
                   ""};
    // Every kind but the three without it opens with the header in field 1.
    if (info->kind != 27 && info->kind != 59 && info->kind != 60) {
        const auto *hdr = static_cast<const wirec_tolv_sdr_hdr *>(req);
        // One request type stands for every kind that has the header, which relies on them sharing
        // the place of the first field and of its presence mark.
        if (WIREC_HAS(static_cast<const wirec_tolv_sdr_get_sw_profile_req *>(req), 1)) {
            r.hdr = *hdr;
            r.sdr_name = hdr->sdr_name != nullptr ? hdr->sdr_name : "";
            // The copied header still points at the request's own strings. The name has been saved
            // as a std::string above, and both pointers are cleared because the record can outlive
            // the request.
            r.hdr->sdr_name = nullptr;
            r.hdr->requester_name = nullptr;
        }
    }
    std::lock_guard g(plane_mu);
    plane_seen.push_back(std::move(r));
}

// A command: recorded as every request, then answered by the test's
// function.
void on_command(tolv_instmgr_server_t *s, const tolv_instmgr_request_info_t *info, const void *req, void *user)
{
    // Takes plane_mu itself, so it has to finish before the lock below is taken.
    on_request(s, info, req, user);
    const auto *q = static_cast<const wirec_tolv_sdr_execute_cmd_req *>(req);
    const std::string line = WIREC_HAS(q, 2) && q->cmd != nullptr ? q->cmd : "";
    Commands answer;
    {
        // The answer function is copied under the lock and called after its release, so it may
        // itself use plane_commands or answer_commands, which take the same mutex.
        std::lock_guard g(plane_mu);
        commands_seen.push_back(line);
        answer = plane_answers;
    }
    CommandAnswer a{"", "Command not supported by the scripted plane: " + line};
    if (answer)
        a = answer(line);
    // The reply borrows the text held in `a`, which therefore has to live until the reply call
    // returns. Field 1 is set in both cases, then either 2 or 3: with no answer function, a
    // command gets err_no 1 and the refusal text in field 2.
    wirec_tolv_sdr_execute_cmd_reply reply{};
    reply.err_no = a.error ? 1 : 0;
    WIREC_SET(&reply, 1);
    if (a.error) {
        reply.errmsg = a.error->data();
        WIREC_SET(&reply, 2);
    } else {
        reply.output = a.output.data();
        WIREC_SET(&reply, 3);
    }
    tolv_instmgr_server_reply(s, info->conn, info->kind, info->request_id, &reply, 0);
}

void on_conn(tolv_instmgr_server_t *, uint32_t conn, int up, void *)
{
    std::lock_guard g(plane_mu);
    // Only connections coming up are noted; one that goes down stays listed until
    // drop_plane_connections empties the list.
    if (up && plane_conns_of != nullptr)
        plane_conns_of->push_back(conn);
}
} // namespace

evtest::LoopThread &DaemonTest::process_reactor()
{
    // Never destroyed: the library's timers stay attached to it until exit.
    static auto *r = new evtest::LoopThread("reactor");
    return *r;
}

void DaemonTest::register_library()
{
    registered(reactor.loop());
}

void DaemonTest::SetUp()
{
    DaemonFixture::SetUp();
    tstamp_set_manual(1'000'000'000'000ull);
    run_dir.emplace("SWDEPLOY_RUN_DIR", root.path("/run"));
    swd::RouterConf conf;
    conf.admin_endpoint = k_admin_endpoint;
    router.emplace(root, conf);
    root.write("/var/log/install/instdb/.keep", "");
    gl.reactor_loop = reactor.loop();
    {
        // Done before the loops start, so no handler of this test can run against the previous
        // test's records.
        std::lock_guard g(plane_mu);
        plane_seen.clear();
        commands_seen.clear();
        plane_answers = nullptr;
        plane_conns_of = &plane_conns;
    }
    reactor.start();
    plane_loop.start();
    on_reactor([] {
        gl.timer_tree = treetimer_tree_new(0, 0);
        reactor_attach_tree_timer(gl.reactor_loop, gl.timer_tree, instmgr_timer_cb, nullptr, 0, 0, nullptr);
        instmgr_fsm_init();
    });
}

void DaemonTest::TearDown()
{
    on_reactor([] {
        if (gl.tolv_instmgr_hdl != nullptr)
            tolv_instmgr_handle_destroy(gl.tolv_instmgr_hdl);
        gl.tolv_instmgr_hdl = nullptr;
        instmgr_fsm_free_op_ctx();
        // Requests a test left waiting (for a peer to come online, or for
        // their reply) end with it: the library's templates and events live
        // as long as the process, and the next test's peers would otherwise
        // wake them against that test's operation.
        for (uint32_t i = 0; auto *t = static_cast<instcm_tmpl *>(list_get(instcm_gl.tmpl_list, i)); ++i)
            while (auto *c = static_cast<instcm_cxt *>(list_get(t->cxt_list, 0))) {
                // The inner loop takes entry 0 each time, so it ends only if every pass shortens
                // the list; the removal covers the case where the free left the entry there.
                instcm_cxt_free(c);
                list_remove(t->cxt_list, c); // when it was no valid context
            }
        fsa_schedulable_set_destroy(fsa_get_schedulable_set(&gl.fsm));
        fsa_schedulable_set_detach(&gl.fsm);
        treetimer_leaf_free(gl.fsm_timer_leaf);
        // The tree's callback is taken away before the tree itself is freed.
        reactor_attach_tree_timer(gl.reactor_loop, gl.timer_tree, nullptr, nullptr, 0, 0, nullptr);
        treetimer_tree_free(gl.timer_tree);
    });
    reactor.stop();
    // The plane exists only if the test started it. Its destruction runs on its own loop, so it
    // must come before that loop stops.
    if (plane != nullptr)
        evtest::on_loop(plane_loop.loop(), [this] { tolv_instmgr_server_destroy(plane); });
    plane_loop.stop();
    {
        std::lock_guard g(plane_mu);
        plane_conns_of = nullptr;
        plane_answers = nullptr;
    }
    // Frees the strdup copy made by give_sdr_info; when no name was given this is a free of null,
    // which does nothing.
    std::free(gl.sdr_name);
    DaemonFixture::TearDown();
}

size_t DaemonTest::count_logged(const std::string &text) const
{
    const std::string all = log();
    size_t n = 0;
    // Matches are counted without overlap: "aa" is found twice in "aaaa". The text must not be
    // empty, since the search moves on by its length.
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
        ++n;
    return n;
}

bool DaemonTest::wait_logged(const std::string &text, size_t times)
{
    // The reactor writes the log; a round trip through it orders the check
    // after everything it has run so far. Callbacks of peers come through
    // the loop too, so a bounded number of round trips suffices.
    for (int i = 0; i < 50000; ++i) {
        if (count_logged(text) >= times)
            return true;
        on_reactor([] {});
    }
    // A last look, for what the final round trip wrote.
    return count_logged(text) >= times;
}

bool DaemonTest::wait_ended()
{
    // The machine runs its events on the reactor, after what posted them.
    for (int i = 0; i < 50000; ++i) {
        bool ended = false;
        // Read on the reactor, the thread on which the record is made and freed.
        on_reactor([&] { ended = gl.fctx == nullptr; });
        if (ended)
            return true;
    }
    return false;
}

bool DaemonTest::wait_until(const std::function<bool()> &done)
{
    for (int i = 0; i < 50000; ++i) {
        // Runs on the calling thread with no lock held, so the condition may take plane_mu or make
        // its own trip to the reactor.
        if (done())
            return true;
        evtest::on_loop(plane_loop.loop(), [] {});
        on_reactor([] {});
    }
    return false;
}

void DaemonTest::advance(uint64_t seconds, bool state_timers)
{
    tstamp_advance_ns(seconds * 1'000'000'000ull);
    on_reactor([state_timers] {
        if (state_timers)
            treetimer_tree_recheck(gl.timer_tree);
        treetimer_tree_recheck(instcm_gl.tree);
    });
    // A second trip gives work that the expired timers queued on the loop a turn before the caller
    // looks.
    on_reactor([] {});
}

int64_t DaemonTest::state_timer_left()
{
    int64_t left = 0;
    on_reactor([&] {
        timespec t{};
        // Part of a second counts as a whole one: 2 s and 1 ns left gives 3, exactly 2 s gives 2.
        if (gl.fsm_timer_leaf != nullptr && treetimer_leaf_remaining(gl.fsm_timer_leaf, &t) == 0)
            left = t.tv_sec + (t.tv_nsec > 0 ? 1 : 0);
    });
    return left;
}

instmgr_fsm_operation *DaemonTest::start_op()
{
    instmgr_fsm_operation *op = nullptr;
    on_reactor([&] {
        // A start as after the end of any earlier operation of the test
        // (the record may have been freed without the end's flag reset).
        gl.op_in_progress = 0;
        EXPECT_EQ(instmgr_fsm_op_init(), 0u);
        op = gl.fctx;
    });
    return op;
}

instmgr_fsm_operation *DaemonTest::one_action_op(uint32_t action, uint32_t op_id)
{
    // Ends the record of any earlier operation, so a pointer returned by a previous call must not
    // be used after this.
    on_reactor([] { instmgr_fsm_free_op_ctx(); });
    instmgr_fsm_operation *op = start_op();
    on_reactor([&] {
        op->fsm_input.action[0] = action;
        op->fsm_input.action_cnt = 1;
        op->fsm_op.current_action = action;
        gl.operation_id = op_id;
    });
    return op;
}

void DaemonTest::start_plane()
{
    evtest::on_loop(plane_loop.loop(), [this] {
        msgchan_endpoint_t ep{MSGCHAN_EP_IPV4 | MSGCHAN_EP_PORT, 0x7f01ff01, 7950};
        ASSERT_EQ(tolv_instmgr_server_create(&plane, plane_loop.loop(), &ep, nullptr), 0);
        // Registered under kind 0, on_request serves the kinds without a handler of their own.
        // Commands have one, which is why on_command calls on_request itself.
        tolv_instmgr_server_set_handler(plane, 0, on_request);
        tolv_instmgr_server_set_handler(plane, k_kind_command, on_command);
        tolv_instmgr_server_set_conn_handler(plane, on_conn);
    });
}

void DaemonTest::give_sdr_info()
{
    gl.sdr_info_received = 1;
    gl.sdr_id = 1;
    // Call this once per test, and not beside connect_sdr_plane, which calls it too: TearDown
    // frees only the last copy.
    gl.sdr_name = strdup("default-sdr");
}

void DaemonTest::register_lock_templates()
{
    static const struct Tmpls {
        instcm_tmpl lock, unlock;
    } t = [] {
        instcm_tmpl_init(&gl.check_n_set_op_tmpl, 3, "instmgr_check_n_set_op", sizeof(instcm_cxt), 4);
        instcm_tmpl_init(&gl.unset_op_tmpl, 4, "instmgr_unset_op", sizeof(instcm_cxt), 4);
        return Tmpls{gl.check_n_set_op_tmpl, gl.unset_op_tmpl};
    }();
    // On the first call this changes nothing; on later ones it puts the registered contents back
    // at the same addresses.
    gl.check_n_set_op_tmpl = t.lock;
    gl.unset_op_tmpl = t.unlock;
}

void DaemonTest::connect_sdr_plane(std::initializer_list<std::pair<uint32_t, tolv_instmgr_request_fn>> handlers)
{
    // The identity, the plane and its handlers are in place before the daemon's client starts, so
    // even the first requests meet the script. A kind handled here bypasses on_request and so does
    // not appear in plane_requests.
    give_sdr_info();
    start_plane();
    evtest::on_loop(plane_loop.loop(), [this, handlers] {
        for (const auto &[kind, fn] : handlers)
            tolv_instmgr_server_set_handler(plane, kind, fn);
    });
    on_reactor([] { ASSERT_EQ(instmgr_tolv_instmgr_init(), 0u); });
}

void DaemonTest::answer_commands(Commands fn)
{
    std::lock_guard g(plane_mu);
    plane_answers = std::move(fn);
}

std::vector<std::string> DaemonTest::plane_commands()
{
    std::lock_guard g(plane_mu);
    return commands_seen;
}

std::vector<PlaneRequest> DaemonTest::plane_requests()
{
    std::lock_guard g(plane_mu);
    return plane_seen;
}

bool DaemonTest::wait_plane_requests(size_t n)
{
    // Counts everything recorded since SetUp, not just what arrives after the call.
    return wait_until([&] { return plane_requests().size() >= n; });
}

void DaemonTest::drop_plane_connections()
{
    evtest::on_loop(plane_loop.loop(), [this] {
        std::lock_guard g(plane_mu);
        for (uint32_t c : plane_conns)
            tolv_instmgr_server_close(plane, c);
        // Emptied so that a later call closes only the connections made since.
        plane_conns.clear();
    });
}
} // namespace peerstest
