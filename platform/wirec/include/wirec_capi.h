/* Records of the platform's generated-interface framework and message
 * channels: the header in front of every framed message, and an endpoint. */
#ifndef SWD_WIREC_CAPI_H
#define SWD_WIREC_CAPI_H

#include "wirec.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct wirec_capi_header {
    uint32_t function;   /* 1 function number (0x8000 for the handshake) */
    uint32_t request_id; /* 2 pending-table identity of a question and its answer */
    int32_t status;      /* 3 a negative status replaces the payload */
    uint8_t final;       /* 4 non-zero: last answer to its question */
    char *service;       /* 5 service name (handshake) */
    uint32_t address;    /* 6 IPv4 of the sender's end (handshake) */
    uint32_t pid;        /* 7 sender's process id (handshake) */
    char *version;       /* 8 sender's library version text (handshake) */
    char *argv0;         /* 9 sender's program name (handshake) */
    uint32_t sequence;   /* 10 sequence unique in the sending process */
    uint8_t present[2];
} wirec_capi_header;

typedef struct wirec_msgchan_endpoint {
    uint32_t ipv4; /* 1 IPv4 address, host order */
    uint32_t port; /* 2 port */
    uint8_t present[1];
} wirec_msgchan_endpoint;

WIREC_CODEC_DECLARE(wirec_capi_header)
WIREC_CODEC_DECLARE(wirec_msgchan_endpoint)

#ifdef __cplusplus
}
#endif

#endif
