/* Package distribution: the status codes and the records and callback types
 * that both sides (libfilecast_tx, libfilecast_rx) hand to their callers. */
#ifndef SWD_PKGDIST_H
#define SWD_PKGDIST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes of every operation and callback of both libraries (0 is
 * success). Inside the libraries a status is recognised by its low 11 bits. */
#define PKGDIST_RC_FAILED 0x40101278ca100be8ULL         /* trace, socket, option, bind, thread, channel */
#define PKGDIST_RC_NOMEM 0x40101278ca100be9ULL          /* a memory allocation failed */
#define PKGDIST_RC_BAD_ARG 0x40101278ca100beaULL        /* an argument is invalid */
#define PKGDIST_RC_SEND_SHORT 0x40101278ca100bebULL     /* a datagram was not sent whole */
#define PKGDIST_RC_IN_TRANSIT 0x40101278ca100becULL     /* the file is already in transit */
#define PKGDIST_RC_NOT_FOUND 0x40101278ca100beeULL      /* message, transaction, context, handler, file */
#define PKGDIST_RC_TOO_BIG 0x40101278ca100befULL        /* an encoded packet would exceed its buffer */
#define PKGDIST_RC_PENDING 0x40101278ca100bf0ULL        /* a node has not acknowledged */
#define PKGDIST_RC_RETRIES 0x40101278ca100bf1ULL        /* retries exhausted */
#define PKGDIST_RC_SHORT_IO 0x40101278ca100bf3ULL       /* a file was not read or written completely */
#define PKGDIST_RC_XACT_FAILED 0x40101278ca100bf4ULL    /* a send transaction failed */
#define PKGDIST_RC_CANCELLED 0x30101278ca100bf5ULL      /* cancelled */
#define PKGDIST_RC_RESTARTED 0x30101278ca100bf6ULL      /* the receiver's process changed */
#define PKGDIST_RC_DELETED 0x30101278ca100bf7ULL        /* the file was deleted */
#define PKGDIST_RC_MISS_NOT_RECV 0x30101278ca100bf8ULL  /* answer to MISS DONE: not received, not receiving */
#define PKGDIST_RC_MISS_RECEIVING 0x30101278ca100bf9ULL /* answer to MISS DONE: still receiving */
/* A failed system call: errno in the low 11 bits. */
#define PKGDIST_RC_ERRNO(e) (0x40001278ca100000ULL | ((uint64_t)(e)&0x7ffu))
/* The low 11 bits by which the libraries recognise a status. */
#define PKGDIST_RC_CODE(rc) ((uint32_t)((rc)&0x7ffu))

/* The outcome of one node in a multicast control message or a data
 * transaction. */
typedef struct pkgdist_node_status {
    uint64_t status;
    uint32_t node_ip; /* IPv4, host order */
} pkgdist_node_status;

/* Callbacks of the lead's control channel, each run on the event loop the
 * caller named. Payloads and arrays are lent for the call. */
typedef void (*pkgdist_ctrl_uc_msg_hdlr_t)(void *payload, uint64_t size, uint32_t sender_ip, void *ctx);
typedef void (*pkgdist_ctrl_mc_status_cb_t)(uint64_t status, void *ctx, pkgdist_node_status *nodes,
                                            uint32_t node_count);
typedef void (*pkgdist_ctrl_uc_status_cb_t)(uint64_t status, void *ctx);
typedef void (*pkgdist_recv_change_cb_t)(uint32_t recv_ip, uint32_t recv_pid, uint32_t up, void *ctx);

#ifdef __cplusplus
}
#endif
#endif
