// Peer process of the message-channel and directory-service tests.
//
//   platform_events_peer server [port]
//     binds a message channel (a free port, or the one given), publishes it as
//     "instmgr", checks the messages a client sends (message i has
//     peer_msg_size(i) bytes of peer_msg_byte(i, j)), answers after the last
//     one with "OK <uid> <pid> <count> <errors>" (the client's credentials)
//     and ends at once when it receives the one-byte message "Q".
//   platform_events_peer publish <name> <uid> [hold]
//     publishes <name> as user <uid>, prints "RC <errno>" and, with hold,
//     keeps the publication until its standard input ends.
#include "msgchan.h"
#include "peer_protocol.h"
#include "reactor.h"
#include "wirec_capi.h"
#include "zorv_ds.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

namespace
{

struct Server {
    reactor_t *loop = nullptr;
    uint32_t next = 0;
    uint32_t errors = 0;
};

Server g;

void reply(msgchan_handle_t *ch)
{
    uint32_t uid = 0, pid = 0;
    if (msgchan_get_peer_cred(ch, &uid, &pid) != 0)
        ++g.errors;
    std::string text = "OK " + std::to_string(uid) + " " + std::to_string(pid) + " " + std::to_string(g.next) + " " +
                       std::to_string(g.errors);
    void *buf = malloc(text.size());
    std::memcpy(buf, text.data(), text.size());
    if (msgchan_send(ch, buf, static_cast<uint32_t>(text.size()), 0) != 0)
        free(buf);
}

void check(msgchan_handle_t *ch, const uint8_t *buf, uint32_t size)
{
    if (size == 1 && buf[0] == 'Q')
        _exit(0); // ends without withdrawing anything: the platform must notice
    uint32_t i = g.next++;
    bool ok = i < peer_msg_count && size == peer_msg_size(i);
    for (uint32_t j = 0; ok && j < size; ++j)
        ok = buf[j] == peer_msg_byte(i, j);
    if (!ok)
        ++g.errors;
    if (g.next == peer_msg_count)
        reply(ch);
}

void on_event(msgchan_handle_t *ch, msgchan_event_t *ev)
{
    switch (ev->kind) {
    case MSGCHAN_EV_CONNECTED:
        if (ev->new_chan)
            reactor_attach_msgchan_handle(g.loop, ev->new_chan, on_event);
        break;
    case MSGCHAN_EV_PENDING: {
        void *buf = malloc(ev->size ? ev->size : 1);
        if (msgchan_receive(ch, buf, ev->size) != 0)
            free(buf);
        break;
    }
    case MSGCHAN_EV_RECEIVED:
        check(ch, static_cast<const uint8_t *>(ev->buf), ev->size);
        free(ev->buf);
        break;
    case MSGCHAN_EV_SEND_DONE:
        free(ev->buf);
        break;
    case MSGCHAN_EV_LOST:
        msgchan_destroy(ch);
        break;
    default:
        break;
    }
}

int serve(uint32_t port)
{
    g.loop = reactor_create("peer", 0);
    msgchan_handle_t *lst = msgchan_create("peer_server", nullptr);
    if (!g.loop || !lst || reactor_attach_msgchan_handle(g.loop, lst, on_event) != 0)
        return 2;
    msgchan_set_option(lst, MSGCHAN_OPT_PENDING, 1);
    msgchan_bind_rec_t rec{};
    if (port) {
        rec.endpoint.presence = MSGCHAN_EP_PORT;
        rec.endpoint.port = port;
    }
    if (msgchan_bind(lst, &rec, nullptr) != 0)
        return 3;
    msgchan_endpoint_t ep{};
    msgchan_get_local_endpoint(lst, &ep);
    uint8_t epbuf[ZORV_DS_ENDPOINT_MAX];
    wirec_msgchan_endpoint wire{ep.ipv4, ep.port, {static_cast<uint8_t>(ep.presence)}};
    uint64_t len = wirec_msgchan_endpoint_encode_ext(&wire, epbuf, sizeof epbuf, nullptr, nullptr, 0);
    int n = len <= sizeof epbuf ? static_cast<int>(len) : -1;
    msgchan_attr_t attr{MSGCHAN_ATTR_KEY | MSGCHAN_ATTR_IVAL, 1, 1, nullptr, nullptr, 0};
    zorv_ds_service_entry_t entry{2, nullptr, epbuf, static_cast<uint32_t>(n), 1, &attr};
    zorv_ds_publish_info_t info{const_cast<char *>("instmgr"), 1, &entry};
    zorv_ds_handle_t *ds = nullptr;
    if (n < 0 || zorv_ds_handle_create(&ds, g.loop, nullptr, nullptr) != 0 || zorv_ds_connect(ds) != 0 ||
        zorv_ds_publish_service(ds, &info) != 0)
        return 4;
    std::printf("READY %u\n", ep.port);
    std::fflush(stdout);
    return reactor_block(g.loop) == 0 ? 0 : 5;
}

int publish(const char *name, uid_t uid, bool hold)
{
    if (uid != geteuid() && setuid(uid) != 0)
        return 2;
    reactor_t *loop = reactor_create("publisher", 0);
    zorv_ds_handle_t *ds = nullptr;
    zorv_ds_service_entry_t entry{1, nullptr, nullptr, 0, 0, nullptr};
    zorv_ds_publish_info_t info{const_cast<char *>(name), 1, &entry};
    uint64_t rc = zorv_ds_handle_create(&ds, loop, nullptr, nullptr);
    if (rc == 0)
        rc = zorv_ds_connect(ds);
    if (rc == 0)
        rc = zorv_ds_publish_service(ds, &info);
    std::printf("RC %u\n", static_cast<unsigned>(rc & 0x7ff));
    std::fflush(stdout);
    if (hold) {
        char b;
        while (read(0, &b, 1) > 0) {
        }
    }
    zorv_ds_handle_destroy(ds);
    reactor_destroy(loop);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlives the test that started it
    if (argc >= 2 && std::strcmp(argv[1], "server") == 0)
        return serve(argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 0);
    if (argc >= 4 && std::strcmp(argv[1], "publish") == 0)
        return publish(argv[2], static_cast<uid_t>(std::atoi(argv[3])), argc > 4);
    std::fprintf(stderr, "usage: %s server [port] | publish <name> <uid> [hold]\n", argv[0]);
    return 1;
}
