// Create/destroy cycles of every object leave no descriptor and no thread
// behind (the sanitizer build checks the memory).
#include "event_manager.h"
#include "events_test_util.h"
#include "itchan.h"
#include "msgchan.h"
#include "swd_test_support.h"
#include "treetimer.h"
#include "zorv_ds.h"

#include <dirent.h>
#include <string>

namespace
{

// Counts the names that do not begin with a dot. In /proc/self/fd the descriptor of the listing
// itself is included, once in every count, so differences stay exact.
int entries(const char *dir)
{
    int n = 0;
    DIR *d = opendir(dir);
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// One full life of each object on one loop, with the loop running.
void cycle()
{
    reactor_t *loop = reactor_create("cycle", 0);
    treetimer_tree_t *tree = treetimer_tree_new(0, 0);
    reactor_attach_tree_timer(
        loop, tree, [](treetimer_tree_t *, void *) {}, nullptr, 0, 0, nullptr);
    treetimer_leaf_t *leaf = treetimer_leaf_new(tree, treetimer_tree_get_root(tree), 1, nullptr);
    // An hour ahead, so the timer is still running when its tree is freed.
    timespec d{3600, 0};
    treetimer_leaf_start(leaf, &d);
    itchan_handle_t *chan = itchan_handle_create(4);
    reactor_attach_itchan_handle(
        loop, chan, [](itchan_handle_t *, void *) {}, 2, 0, nullptr);
    // The handler takes nothing out, so the channel is destroyed with this item inside.
    itchan_put(chan, loop);

    struct Pair {
        reactor_t *loop;
        msgchan_handle_t *accepted = nullptr;
        bool connected = false;
    } pair{loop};
    auto handler = [](msgchan_handle_t *ch, msgchan_event_t *ev) {
        auto *p = static_cast<Pair *>(msgchan_get_user_context(ch));
        // The same event kind has two meanings: with new_chan the listener has accepted a channel,
        // without it the client's own attempt has ended.
        if (ev->kind == MSGCHAN_EV_CONNECTED && ev->new_chan)
            p->accepted = ev->new_chan;
        else if (ev->kind == MSGCHAN_EV_CONNECTED)
            p->connected = ev->error == 0;
        else if (ev->kind == MSGCHAN_EV_SEND_DONE || ev->kind == MSGCHAN_EV_RECEIVED)
            free(ev->buf);
        // The two ends report in either order, so the loop is left only when both are up.
        if (p->accepted && p->connected)
            reactor_exit_from_block(p->loop);
    };
    msgchan_handle_t *lst = msgchan_create("l", &pair), *cli = msgchan_create("c", &pair);
    reactor_attach_msgchan_handle(loop, lst, handler);
    reactor_attach_msgchan_handle(loop, cli, handler);
    msgchan_bind_rec_t rec{};
    ASSERT_EQ(msgchan_bind(lst, &rec, nullptr), 0);
    msgchan_endpoint_t ep{};
    msgchan_get_local_endpoint(lst, &ep);
    ASSERT_EQ(msgchan_connect(cli, &ep, nullptr), 0);

    zorv_ds_handle_t *ds = nullptr;
    ASSERT_EQ(zorv_ds_handle_create(&ds, loop, nullptr, nullptr), 0u);
    ASSERT_EQ(zorv_ds_connect(ds), 0u);
    zorv_ds_service_entry_t entry{1, nullptr, nullptr, 0, 0, nullptr};
    zorv_ds_publish_info_t info{const_cast<char *>("cycle"), 1, &entry};
    ASSERT_EQ(zorv_ds_publish_service(ds, &info), 0u);
    ASSERT_EQ(zorv_ds_register_service_notification(ds, "cycle", nullptr, nullptr), 0u);

    {
        // The scope joins the guard's thread before the teardown, so it cannot touch a destroyed
        // loop or show up in the thread count.
        evtest::Guard g(loop, 20);
        reactor_block(loop);
        ASSERT_FALSE(g.fired);
    }
    void *buf = malloc(8);
    if (msgchan_send(cli, buf, 8, 0) != 0)
        free(buf); // left queued: destroy frees it

    // The manager brings a loop of its own, apart from the one above.
    event_manager_t *evm = event_manager_create(6, 0, 0, 0);
    event_conn_t *conn = nullptr;
    event_conn_create(
        &conn, evm, [] { return 1; }, nullptr, 2);
    event_conn_open(conn);
    char mbuf[40];
    event_msg_t msg{evm, 0, mbuf, sizeof mbuf, 0, {0, 0}};
    if (event_block(&msg) > 0)
        zorv_event_dispatch(&msg, 0);
    event_conn_destroy(conn);
    event_manager_destroy(evm);

    // Everything attached to the loop goes first and the loop itself last.
    zorv_ds_handle_destroy(ds);
    msgchan_destroy(pair.accepted);
    msgchan_destroy(cli);
    msgchan_destroy(lst);
    itchan_handle_destroy(chan);
    treetimer_tree_free(tree);
    reactor_destroy(loop);
}

} // namespace

class Leaks : public swdtest::RootedTest
{
};

TEST_F(Leaks, CreateDestroyCyclesLeaveNoDescriptorOrThread)
{
    cycle(); // first use sets up what lives for the process (libevent's threading)
    // The baseline is taken after the first cycle; a leak of even one descriptor per cycle would
    // then show as 100 more.
    int fds = entries("/proc/self/fd"), threads = entries("/proc/self/task");
    for (int i = 0; i < 100; ++i) {
        cycle();
        // A failed ASSERT inside cycle returns only from cycle, so the test has to stop here
        // itself.
        if (HasFatalFailure())
            return;
    }
    EXPECT_EQ(entries("/proc/self/fd"), fds);
    EXPECT_EQ(entries("/proc/self/task"), threads);
}
