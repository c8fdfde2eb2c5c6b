// Generated-API framework pieces: pending-request tables and the INIT sender.
#include "capi.h"

#include "wirec_capi.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// An empty table has both ends null. Ids start at 1 because lookup and remove treat 0 as "no
// entry".
extern "C" void capi_table_init(capi_table_t *t)
{
    if (t == nullptr)
        return;
    t->head = nullptr;
    t->tail = nullptr;
    t->next_id = 1;
    t->count = 0;
}

// Walks the list from the oldest entry. The entry found stays linked and still belongs to the
// table; id 0 and an unknown id both give null.
extern "C" capi_table_entry_t *capi_table_lookup(capi_table_t *t, uint32_t id)
{
    if (t == nullptr || id == 0)
        return nullptr;
    for (capi_table_entry_t *e = t->head; e; e = e->next)
        if (e->id == id)
            return e;
    return nullptr;
}

// Appends at the tail, so the head is the oldest pending entry. If the allocation fails, the table
// is left unchanged and null is returned.
extern "C" capi_table_entry_t *capi_table_add(capi_table_t *t, uint32_t kind, uint64_t ctx)
{
    if (t == nullptr)
        return nullptr;
    auto *e = static_cast<capi_table_entry_t *>(calloc(1, sizeof(capi_table_entry_t)));
    if (e == nullptr)
        return nullptr;
    // Identities are never 0 and never those of entries still pending, also
    // after the counter wraps.
    do {
        // With next_id at 0xffffffff, the entry takes that id and the counter goes 0, then 1. If 1
        // is still pending, the loop goes on to 2. The new entry is not linked yet, so the lookup
        // cannot find the entry itself.
        e->id = t->next_id++;
        if (t->next_id == 0)
            t->next_id = 1;
    } while (e->id == 0 || capi_table_lookup(t, e->id) != nullptr);
    e->kind = kind;
    e->ctx = ctx;
    if (t->tail)
        t->tail->next = e;
    else
        t->head = e;
    t->tail = e;
    ++t->count;
    return e;
}

// Unlinks the entry and hands it to the caller, who then owns its calloc storage.
extern "C" capi_table_entry_t *capi_table_remove(capi_table_t *t, uint32_t id)
{
    if (t == nullptr || id == 0)
        return nullptr;
    capi_table_entry_t *prev = nullptr;
    for (capi_table_entry_t *e = t->head; e; prev = e, e = e->next) {
        if (e->id != id)
            continue;
        (prev ? prev->next : t->head) = e->next;
        // When the last entry goes, the tail steps back to its predecessor, or to null once the
        // list is empty; capi_table_add tests the tail to choose between the two cases.
        if (t->tail == e)
            t->tail = prev;
        e->next = nullptr;
        --t->count;
        return e;
    }
    return nullptr;
}

// Takes the oldest entry, so calling it until it returns null drains the table in the order of
// adding.
extern "C" capi_table_entry_t *capi_table_remove_next(capi_table_t *t)
{
    if (t == nullptr || t->head == nullptr)
        return nullptr;
    return capi_table_remove(t, t->head->id);
}

extern "C" uint32_t capi_table_count(const capi_table_t *t)
{
    return t ? t->count : 0;
}

// Sends one frame, a 4-byte big-endian length followed by the encoded header. Returns -2 when the
// frame cannot be built, otherwise the result of msgchan_send.
extern "C" int capi_send_init_msg(msgchan_handle_t *ch, const char *service, uint32_t function, uint32_t seq,
                                  uint32_t local_addr, const char *version)
{
    if (ch == nullptr || service == nullptr || version == nullptr)
        return -2;
    wirec_capi_header h{};
    h.function = function;
    h.service = const_cast<char *>(service);
    h.address = local_addr;
    h.pid = static_cast<uint32_t>(getpid());
    h.version = const_cast<char *>(version);
    h.argv0 = program_invocation_short_name;
    h.sequence = seq;
    // Bit k of byte b marks field 8*b + k + 1: 0xf1 has bits 0 and 4 to 7 set, 0x03 has bits 0 and
    // 1.
    h.present[0] = 0xf1; // fields 1 and 5 to 8
    h.present[1] = 0x03; // fields 9 and 10
    // The first pass has no buffer and only yields the size; the second must produce exactly that
    // many bytes.
    uint64_t n = wirec_capi_header_encode_ext(&h, nullptr, 0, nullptr, nullptr, 0);
    // The upper limit keeps 4 + n within the 32-bit length given to msgchan_send.
    if (n == 0 || n > UINT32_MAX - 4)
        return -2;
    auto *buf = static_cast<uint8_t *>(malloc(4 + n));
    if (buf == nullptr)
        return -2;
    if (wirec_capi_header_encode_ext(&h, buf + 4, n, nullptr, nullptr, 0) != n) {
        free(buf);
        return -2;
    }
    // The length counts the header without these four bytes: n = 300 is sent as 00 00 01 2c.
    buf[0] = uint8_t(n >> 24);
    buf[1] = uint8_t(n >> 16);
    buf[2] = uint8_t(n >> 8);
    buf[3] = uint8_t(n);
    int rc = msgchan_send(ch, buf, static_cast<uint32_t>(4 + n), 0);
    // The buffer is freed here only when the send failed; after a success it must not be touched
    // here again.
    if (rc != 0)
        free(buf);
    return rc;
}
