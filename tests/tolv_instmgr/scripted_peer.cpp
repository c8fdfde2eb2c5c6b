/*
 * Builds records whose fields hold values derived from a seed, and runs a scripted server that
 * answers the client under test. A request enters through on_request on the loop's thread, goes to
 * the handler set for its kind or to a default reply, and is then added to the list that tests
 * wait on. Replies, unasked messages, raw bytes and closes are posted to the same loop instead of
 * being sent inline. The handler map is used on that thread and has no lock; the lists shared with
 * test threads change under seen.
 */
#include "scripted_peer.hpp"

#include "swd/loop.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <future>

namespace tolvtest
{

// The size is rounded up to whole 8-byte words plus one: 20 bytes give 3 + 1 words. The extra word
// keeps get() non-null even for a record of size 0.
Rec::Rec(const void *desc)
    : d_(*static_cast<const wirec::msg_desc *>(desc)), mem_((d_.size + sizeof(uint64_t) - 1) / sizeof(uint64_t) + 1)
{
}

Rec::~Rec()
{
    // Frees what the members point to, so it must match the malloc, calloc and strdup of
    // fill_record.
    wirec::release(d_, get(), wirec_plain_free, nullptr);
}

namespace
{

char *text(uint32_t v)
{
    return strdup(("t" + std::to_string(v)).c_str());
}

// Each field's value comes from the seed and its number, so swapped fields show up: seed 1, field
// 2 gives 133, which is also the seed of a nested record in that field.
void fill_record(const wirec::msg_desc &d, void *rec, uint32_t seed)
{
    auto *base = static_cast<uint8_t *>(rec);
    for (uint32_t i = 0; i < d.field_count; ++i) {
        const wirec::field_desc &f = d.fields[i];
        uint8_t *m = base + f.offset;
        auto *cnt = reinterpret_cast<uint32_t *>(base + f.count_offset);
        uint32_t v = seed * 131u + f.number;
        switch (f.k) {
        case wirec::kind::boolean:
            *m = 1;
            break;
        case wirec::kind::u32:
            *reinterpret_cast<uint32_t *>(m) = v;
            break;
        case wirec::kind::i32:
            *reinterpret_cast<int32_t *>(m) = -static_cast<int32_t>(v);
            break;
        // Both halves are filled, so a value cut to 32 bits would differ.
        case wirec::kind::u64:
            *reinterpret_cast<uint64_t *>(m) = (uint64_t(v) << 33) | v;
            break;
        case wirec::kind::i64:
            *reinterpret_cast<int64_t *>(m) = -static_cast<int64_t>((uint64_t(v) << 33) | v);
            break;
        case wirec::kind::string:
            *reinterpret_cast<char **>(m) = text(v);
            break;
        case wirec::kind::string_list: {
            auto **l = static_cast<char **>(malloc(2 * sizeof(char *)));
            l[0] = text(v);
            l[1] = text(v + 7);
            *reinterpret_cast<char ***>(m) = l;
            *cnt = 2;
            break;
        }
        case wirec::kind::u32_list: {
            auto *l = static_cast<uint32_t *>(malloc(2 * sizeof(uint32_t)));
            l[0] = v;
            l[1] = v + 7;
            *reinterpret_cast<uint32_t **>(m) = l;
            *cnt = 2;
            break;
        }
        case wirec::kind::message:
            fill_record(*f.sub, m, v);
            break;
        case wirec::kind::message_list: {
            // Zeroed memory is needed here: the presence bits below are OR-ed into what is already
            // there.
            auto *l = static_cast<uint8_t *>(calloc(2, f.sub->size));
            fill_record(*f.sub, l, v);
            fill_record(*f.sub, l + f.sub->size, v + 7);
            *reinterpret_cast<void **>(m) = l;
            *cnt = 2;
            break;
        }
        case wirec::kind::bytes:
            break;
        }
        // One presence bit per field, counted from number 1: field 10 is bit 1 of byte 1.
        base[d.presence_offset + (f.number - 1) / 8] |= static_cast<uint8_t>(1u << ((f.number - 1) % 8));
    }
}

} // namespace

void Rec::fill(uint32_t seed)
{
    fill_record(d_, get(), seed);
}

std::string bytes_of(const void *desc, const void *rec)
{
    const auto &d = *static_cast<const wirec::msg_desc *>(desc);
    std::string out(wirec::measure(d, rec), '\0');
    wirec::encode(d, rec, out.data(), out.size(), nullptr, nullptr);
    return out;
}

ScriptedPeer::ScriptedPeer(reactor_t *loop, const msgchan_endpoint_t &ep) : loop_(loop)
{
    if (tolv_instmgr_server_create(&server_, loop, &ep, this) != 0) {
        server_ = nullptr;
        return;
    }
    // This one handler takes the requests of all kinds; on_request tells them apart by info->kind.
    tolv_instmgr_server_set_handler(server_, 0, on_request);
    tolv_instmgr_server_set_conn_handler(server_, on_conn);
}

ScriptedPeer::~ScriptedPeer()
{
    // The server is destroyed on its loop's thread, so the loop must still be running here or the
    // wait in run does not end.
    if (server_)
        run([this] { tolv_instmgr_server_destroy(server_); });
}

void ScriptedPeer::on(uint32_t kind, Handler h)
{
    run([&] { handlers_[kind] = std::move(h); });
}

void ScriptedPeer::run(std::function<void()> fn)
{
    // On the loop's own thread, posting and then waiting would block the very thread that has to
    // run fn.
    if (reactor_in_loop_thread(loop_)) {
        fn();
        return;
    }
    std::promise<void> done;
    ASSERT_EQ(swd::post(loop_,
                        [&] {
                            fn();
                            done.set_value();
                        }),
              0);
    done.get_future().wait();
}

void ScriptedPeer::reply_later(const Request &r, std::shared_ptr<Rec> reply, int32_t status)
{
    // The record is shared with the posted task, so it lives until the reply has been sent even if
    // the handler has returned.
    swd::post(loop_, [this, conn = r.conn, kind = r.kind, id = r.request_id, reply, status] {
        tolv_instmgr_server_reply(server_, conn, kind, id, reply ? reply->get() : nullptr, status);
    });
}

void ScriptedPeer::unasked_later(uint32_t conn, uint32_t function, uint32_t request_id, std::shared_ptr<Rec> msg)
{
    swd::post(loop_, [this, conn, function, request_id, msg] {
        tolv_instmgr_server_send_unasked(server_, conn, function, request_id, msg->get());
    });
}

void ScriptedPeer::raw_later(uint32_t conn, std::string bytes)
{
    swd::post(loop_, [this, conn, bytes] {
        tolv_instmgr_server_send_raw(server_, conn, bytes.data(), static_cast<uint32_t>(bytes.size()));
    });
}

void ScriptedPeer::close_later(uint32_t conn)
{
    swd::post(loop_, [this, conn] { tolv_instmgr_server_close(server_, conn); });
}

void ScriptedPeer::on_request(tolv_instmgr_server_t *, const tolv_instmgr_request_info_t *info, const void *req,
                              void *user)
{
    auto *p = static_cast<ScriptedPeer *>(user);
    Request r{info->conn,
              info->kind,
              info->request_id,
              info->peer_uid,
              info->peer_pid,
              info->claimed_pid,
              info->claimed_by ? info->claimed_by : "",
              bytes_of(tolv_instmgr_record_desc(info->kind, 0), req)};
    auto it = p->handlers_.find(info->kind);
    if (it != p->handlers_.end()) {
        it->second(*p, r, req);
    } else if (tolv_instmgr_kind_answered(info->kind)) {
        auto reply = std::make_shared<Rec>(tolv_instmgr_record_desc(info->kind, 1));
        // Seeded with the kind, so a test can build the same reply again to compare.
        reply->fill(info->kind);
        p->reply_later(r, reply);
    }
    // Recorded after the handler has run, so a test that sees the request also sees what the
    // handler did with it.
    p->seen.change([&] { p->requests.push_back(r); });
}

void ScriptedPeer::on_conn(tolv_instmgr_server_t *, uint32_t conn, int up, void *user)
{
    auto *p = static_cast<ScriptedPeer *>(user);
    p->seen.change([&] { p->conn_events.emplace_back(conn, up); });
}

} // namespace tolvtest
