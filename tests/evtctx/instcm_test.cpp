#include "events_test_util.h"
#include "instcm.h"
#include "swd_test_support.h"
#include "tstamp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr uint64_t k_sec = 1000000000ULL;

// The library lives for the whole process, as in the daemon: one start on a
// loop thread, a manual clock and a node root of its own.
class InstcmEnv : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        root = std::make_unique<swdtest::TempRoot>();
        tstamp_set_manual(1000 * k_sec);
        ASSERT_EQ(instcm_init2(nullptr, loop.loop()), 0);
        loop.start();
    }
    void TearDown() override
    {
        loop.stop();
        tstamp_reset();
        root.reset();
    }
    std::unique_ptr<swdtest::TempRoot> root;
    evtest::LoopThread loop{"instcm"};
};

InstcmEnv *g_env = static_cast<InstcmEnv *>(::testing::AddGlobalTestEnvironment(new InstcmEnv));

// Templates and events are the caller's storage for the life of the process.
instcm_tmpl *new_tmpl(const char *desc, uint32_t max = 0, uint32_t size = sizeof(instcm_cxt))
{
    static auto *all = new std::deque<instcm_tmpl>; // never released, as in a daemon
    instcm_tmpl &t = all->emplace_back();
    EXPECT_EQ(instcm_tmpl_init(&t, static_cast<uint32_t>(all->size()), desc, size, max), 0);
    return &t;
}

instcm_evt *new_evt(const char *desc)
{
    static auto *all = new std::deque<instcm_evt>;
    instcm_evt &e = all->emplace_back();
    EXPECT_EQ(instcm_evt_init(&e, desc), 0);
    return &e;
}

// Moves the clock and lets the loop hand out the leaves that are due.
void advance(uint64_t ns)
{
    tstamp_advance_ns(ns);
    ASSERT_EQ(treetimer_tree_recheck(instcm_gl.tree), 0);
    evtest::on_loop(g_env->loop.loop(), [] {});
}

std::vector<std::string> trace_lines()
{
    std::vector<std::string> out;
    ringlog_read(
        ringlog_find("instcomm_cm"),
        [](void *ctx, uint64_t, uint32_t, int, const char *text) {
            static_cast<std::vector<std::string> *>(ctx)->push_back(text);
        },
        &out);
    return out;
}

bool traced(const std::string &line)
{
    for (const std::string &l : trace_lines())
        if (l == line)
            return true;
    return false;
}

// A context whose owner's data records the callbacks it gets.
struct Probe {
    instcm_cxt hdr;
    int calls;
    int keep;         // the callback's result
    int expired_seen; // is_instcm_timer_expired inside the callback
    bool free_self;   // the callback frees its own context
    std::vector<Probe *> *order;
};

int32_t probe_cb(instcm_cxt *cxt, instcm_evt *)
{
    auto *p = reinterpret_cast<Probe *>(cxt);
    p->calls++;
    p->expired_seen = is_instcm_timer_expired(cxt);
    if (p->order)
        p->order->push_back(p);
    int keep = p->keep;
    if (p->free_self)
        instcm_cxt_free(cxt);
    return keep;
}

Probe *new_probe(instcm_tmpl *t, const char *desc, int keep)
{
    auto *p = reinterpret_cast<Probe *>(instcm_cxt_calloc(t, desc));
    if (p != nullptr)
        p->keep = keep;
    return p;
}

TEST(InstcmTemplate, MaximumRefusesTheThirdUntilOneIsFreed)
{
    instcm_tmpl *t = new_tmpl("instcm_max2", 2);
    instcm_cxt *a = instcm_cxt_calloc(t, "a");
    instcm_cxt *b = instcm_cxt_calloc(t, "b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(instcm_cxt_calloc(t, "c"), nullptr);
    EXPECT_TRUE(traced("ERROR! instcm_cxt_calloc instcm_max2 list full\n"));
    instcm_cxt_free(a);
    EXPECT_EQ(instcm_cxt_valid(a), 0);
    instcm_cxt *c = instcm_cxt_calloc(t, "c");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->magic, INSTCM_CXT_MAGIC);
    EXPECT_EQ(c->tmpl, t);
    EXPECT_EQ(instcm_cxt_valid(c), 1);
}

TEST(InstcmTemplate, SizesDescriptionsAndArguments)
{
    instcm_tmpl t{};
    EXPECT_EQ(instcm_tmpl_init(&t, 1, "small", sizeof(instcm_cxt) - 1, 0), 22);
    EXPECT_TRUE(traced("ERROR! instcm_tmpl_init context size is too small " + std::to_string(sizeof(instcm_cxt) - 1) +
                       ", should be at least " + std::to_string(sizeof(instcm_cxt)) + "\n"));
    EXPECT_EQ(instcm_tmpl_init(nullptr, 1, "x", sizeof(instcm_cxt), 0), 22);
    EXPECT_EQ(instcm_tmpl_init(&t, 1, nullptr, sizeof(instcm_cxt), 0), 22);
    EXPECT_EQ(instcm_evt_init(nullptr, "x"), 22);

    const std::string seventy(70, 'd');
    instcm_tmpl *exact = new_tmpl(seventy.c_str(), 0, sizeof(instcm_cxt));
    EXPECT_EQ(std::string(exact->desc), seventy.substr(0, 63));
    instcm_cxt *c = instcm_cxt_calloc(exact, seventy.c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::string(c->desc), seventy.substr(0, 63));
    instcm_evt *e = new_evt(seventy.c_str());
    EXPECT_EQ(std::string(e->desc), seventy.substr(0, 63));

    int on_stack = 0;
    EXPECT_EQ(instcm_cxt_valid(&on_stack), 0);
    EXPECT_EQ(instcm_cxt_valid(nullptr), 0);
    EXPECT_EQ(instcm_evt_enqueue(e, reinterpret_cast<instcm_cxt *>(&on_stack), probe_cb), 22);
    EXPECT_TRUE(traced("ERROR! instcm_evt_enqueue not a valid context\n"));
    instcm_cxt_free(c);
}

// A context freed twice, or a block that never was one, is refused before
// anything of it is read: its description is logged only while it is live.
TEST(InstcmTemplate, FreeingTwiceOrAForeignBlockReadsNothingOfIt)
{
    instcm_tmpl *t = new_tmpl("instcm_twice");
    instcm_cxt *c = instcm_cxt_calloc(t, "freed-twice");
    ASSERT_NE(c, nullptr);
    instcm_cxt_free(c);
    instcm_cxt_free(c); // the block is freed: AddressSanitizer stops any read of it
    instcm_cxt foreign{};
    std::strcpy(foreign.desc, "never-a-context");
    instcm_cxt_free(&foreign);
    int freeing = 0;
    for (const std::string &l : trace_lines()) {
        freeing += l.find("Freeing instcm ctx") != std::string::npos && l.find("freed-twice") != std::string::npos;
        EXPECT_EQ(l.find("never-a-context"), std::string::npos) << l;
    }
    EXPECT_EQ(freeing, 1);
    EXPECT_TRUE(traced("ERROR! instcm_cxt_free invalid context\n"));
}

TEST(InstcmEvent, NotifyCallsEachWaitingContextOnceNewestFirst)
{
    instcm_tmpl *t = new_tmpl("notify", 0, sizeof(Probe));
    instcm_evt *e = new_evt("peer_online");
    instcm_evt_notify(e); // nobody waits: nothing happens

    std::vector<Probe *> order;
    std::vector<Probe *> probes;
    for (const char *d : {"first", "second", "third"}) {
        Probe *p = new_probe(t, d, 1);
        ASSERT_NE(p, nullptr);
        p->order = &order;
        ASSERT_EQ(instcm_evt_enqueue(e, &p->hdr, probe_cb), 0);
        probes.push_back(p);
    }
    order.clear();
    instcm_evt_notify(e);
    EXPECT_EQ(order, (std::vector<Probe *>{probes[2], probes[1], probes[0]}));
    for (Probe *p : probes) {
        EXPECT_EQ(p->calls, 2) << p->hdr.desc << ": once at enqueue, once at the notify";
        EXPECT_EQ(p->hdr.evt_p, e);
    }
    EXPECT_EQ(list_count(e->wait_list), 3u);
    EXPECT_TRUE(traced("instcm event 'peer_online' happened, calling back 'third' cb\n"));
    for (Probe *p : probes)
        instcm_cxt_free(&p->hdr);
    EXPECT_EQ(list_count(e->wait_list), 0u);
}

TEST(InstcmEvent, EnqueueDecidesByTheCallbackAndRefusesASecondWait)
{
    instcm_tmpl *t = new_tmpl("enqueue", 0, sizeof(Probe));
    instcm_evt *e1 = new_evt("e1");
    instcm_evt *e2 = new_evt("e2");

    Probe *idle = new_probe(t, "idle", 0);
    EXPECT_EQ(instcm_evt_enqueue2(e1, &idle->hdr, probe_cb, 30), 0);
    EXPECT_EQ(idle->calls, 1);
    EXPECT_EQ(idle->hdr.evt_p, nullptr);
    EXPECT_EQ(idle->hdr.timer_leaf, nullptr) << "no leaf for a context that does not wait";

    Probe *w = new_probe(t, "waiter", 1);
    EXPECT_EQ(instcm_evt_enqueue2(e1, &w->hdr, probe_cb, 0), 0);
    EXPECT_EQ(w->hdr.timer_leaf, nullptr) << "limit 0 makes no leaf";
    for (instcm_evt *e : {e1, e2}) {
        EXPECT_EQ(instcm_evt_enqueue(e, &w->hdr, probe_cb), 22);
        EXPECT_EQ(w->hdr.evt_p, e1);
    }
    EXPECT_TRUE(traced("ERROR! instcm_evt_enqueue context waiter is already enqueued in another event e1\n"));
    EXPECT_EQ(w->calls, 1);

    instcm_cxt_evt_dequeue(&w->hdr);
    EXPECT_EQ(w->hdr.evt_p, nullptr);
    EXPECT_EQ(list_count(e1->wait_list), 0u);
    EXPECT_EQ(instcm_evt_enqueue(e2, &w->hdr, probe_cb), 0) << "a dequeued context may wait again";
    EXPECT_EQ(w->hdr.evt_p, e2);
    instcm_cxt_free(&w->hdr);
    instcm_cxt_free(&idle->hdr);
}

TEST(InstcmTimer, LimitExpiresOnceWithTheExpiredFlagSeenInside)
{
    instcm_tmpl *t = new_tmpl("timed", 0, sizeof(Probe));
    instcm_evt *e = new_evt("never");
    Probe *p = new_probe(t, "two_seconds", 1);
    ASSERT_EQ(instcm_evt_enqueue2(e, &p->hdr, probe_cb, 2), 0);
    ASSERT_NE(p->hdr.timer_leaf, nullptr);
    p->keep = 0;
    advance(k_sec + k_sec / 2);
    EXPECT_EQ(p->calls, 1);
    advance(k_sec / 2);
    EXPECT_EQ(p->calls, 2);
    EXPECT_EQ(p->expired_seen, 1);
    EXPECT_EQ(p->hdr.timer_leaf, nullptr) << "a callback that stops waiting frees the leaf";
    EXPECT_EQ(p->hdr.evt_p, nullptr);
    advance(10 * k_sec);
    EXPECT_EQ(p->calls, 2) << "a limit expires once";
    instcm_cxt_free(&p->hdr);
}

TEST(InstcmTimer, NotifyKeepsTheLimitOfTheEnqueueAndExpiryMayKeepWaiting)
{
    instcm_tmpl *t = new_tmpl("kept", 0, sizeof(Probe));
    instcm_evt *e = new_evt("reconnect");
    Probe *p = new_probe(t, "limit_300", 1);
    ASSERT_EQ(instcm_evt_enqueue2(e, &p->hdr, probe_cb, 300), 0);
    advance(200 * k_sec);
    instcm_evt_notify(e);
    EXPECT_EQ(p->calls, 2);
    advance(100 * k_sec);
    EXPECT_EQ(p->calls, 3) << "300 s after the enqueue, not after the notify";
    EXPECT_EQ(p->expired_seen, 1);

    // It went on waiting: no running limit, the flag stays until a dequeue.
    EXPECT_EQ(p->hdr.evt_p, e);
    advance(1000 * k_sec);
    EXPECT_EQ(p->calls, 3);
    EXPECT_EQ(is_instcm_timer_expired(&p->hdr), 1);
    instcm_evt_notify(e);
    EXPECT_EQ(p->calls, 4);
    instcm_cxt_evt_dequeue(&p->hdr);
    EXPECT_EQ(is_instcm_timer_expired(&p->hdr), 0);
    instcm_cxt_free(&p->hdr);
    EXPECT_EQ(is_instcm_timer_expired(&p->hdr), 0);
}

// A callback that frees its own context, at enqueue, at a notify and at an
// expiry: the library reads nothing of it afterwards (ASan checks).
TEST(InstcmTimer, CallbackMayFreeItsOwnContext)
{
    instcm_tmpl *t = new_tmpl("self_free", 0, sizeof(Probe));
    instcm_evt *e = new_evt("self_free_evt");

    Probe *at_enqueue = new_probe(t, "at_enqueue", 1);
    at_enqueue->free_self = true;
    EXPECT_EQ(instcm_evt_enqueue2(e, &at_enqueue->hdr, probe_cb, 5), 0);

    std::vector<Probe *> order;
    Probe *stays = new_probe(t, "stays", 1);
    Probe *at_notify = new_probe(t, "at_notify", 1);
    for (Probe *p : {stays, at_notify}) {
        p->order = &order;
        ASSERT_EQ(instcm_evt_enqueue(e, &p->hdr, probe_cb), 0);
    }
    at_notify->free_self = true;
    order.clear();
    instcm_evt_notify(e);
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[1], stays);
    EXPECT_EQ(list_count(e->wait_list), 1u);

    Probe *at_expiry = new_probe(t, "at_expiry", 1);
    ASSERT_EQ(instcm_evt_enqueue2(e, &at_expiry->hdr, probe_cb, 1), 0);
    at_expiry->free_self = true;
    advance(2 * k_sec);
    EXPECT_EQ(list_count(e->wait_list), 1u);
    EXPECT_EQ(list_count(t->cxt_list), 1u);
    instcm_cxt_free(&stays->hdr);
}

// The daemon calls the library from its reactor, its service thread and a
// data-manager thread at once; the expiry runs on the loop thread. Two
// threads allocate, wait, dequeue and free while this one notifies and the
// loop expires limits: a context freed under a running callback, or lists
// changed during a walk, show up as ASan reports or wrong counts.
TEST(InstcmThreads, CallsFromSeveralThreadsKeepTheListsWhole)
{
    instcm_tmpl *t = new_tmpl("threads", 0, sizeof(Probe));
    instcm_evt *e = new_evt("threads_evt");
    constexpr int k_rounds = 2000;
    std::atomic<int> running{2};
    auto worker = [&] {
        for (int i = 0; i < k_rounds; i++) {
            Probe *p = new_probe(t, "w", 1);
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(instcm_evt_enqueue2(e, &p->hdr, probe_cb, 1 + i % 3), 0);
            if (i % 2)
                instcm_cxt_evt_dequeue(&p->hdr);
            instcm_cxt_free(&p->hdr);
        }
        running--;
    };
    std::thread a(worker), b(worker);
    while (running > 0) {
        instcm_evt_notify(e);
        tstamp_advance_ns(k_sec);
        treetimer_tree_recheck(instcm_gl.tree);
    }
    a.join();
    b.join();
    evtest::on_loop(g_env->loop.loop(), [] {});
    EXPECT_EQ(list_count(t->cxt_list), 0u);
    EXPECT_EQ(list_count(e->wait_list), 0u);
}

} // namespace
