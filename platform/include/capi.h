/* Generated-API framework pieces shared by the client and server sides of a
 * message-channel interface: the per-connection table of pending requests
 * and the sender of the handshake (INIT) message.
 *
 * A message on the channel is a 32-bit big-endian header length H, the
 * encoded header record (`wirec_capi_header`: 1 function, 2 request id,
 * 3 status, 4 final, 5 service, 6 address, 7 pid, 8 version, 9 argv0,
 * 10 sequence) and the payload. */
#ifndef SWD_PLATFORM_CAPI_H
#define SWD_PLATFORM_CAPI_H

#include "msgchan.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define CAPI_FUNC_INIT 0x8000u

/* Pending requests of one connection. Not thread-safe: the users hold the
 * channel's mutex. Entries come from malloc; one removed from the table is
 * the caller's to free(). */
typedef struct capi_table_entry {
    struct capi_table_entry *next;
    uint32_t id;   /* identity assigned by the table, never 0 */
    uint32_t kind; /* the request kind */
    uint64_t ctx;  /* the asker's value */
} capi_table_entry_t;

typedef struct capi_table {
    capi_table_entry_t *head;
    capi_table_entry_t *tail;
    uint32_t next_id;
    uint32_t count;
} capi_table_t;

void capi_table_init(capi_table_t *t);
/* Adds an entry with a fresh identity; NULL when no memory. */
capi_table_entry_t *capi_table_add(capi_table_t *t, uint32_t kind, uint64_t ctx);
capi_table_entry_t *capi_table_lookup(capi_table_t *t, uint32_t id);
/* Unlinks the entry with the identity and hands it over; NULL when none. */
capi_table_entry_t *capi_table_remove(capi_table_t *t, uint32_t id);
/* Removing iterator: unlinks and hands over the oldest entry; NULL when the
 * table is empty. */
capi_table_entry_t *capi_table_remove_next(capi_table_t *t);
uint32_t capi_table_count(const capi_table_t *t);

/* Sends the INIT message on a connected channel: header fields 1 `function`,
 * 5 `service`, 6 `local_addr`, 7 the process id, 8 `version`, 9 the program
 * name and 10 `seq`, no payload. The result is msgchan_send's (0 sent, -1
 * flow controlled, -2 error); on a non-zero result nothing stays queued. */
int capi_send_init_msg(msgchan_handle_t *ch, const char *service, uint32_t function, uint32_t seq, uint32_t local_addr,
                       const char *version);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
