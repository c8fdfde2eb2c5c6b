/* Packets of package distribution: control and data headers and bodies.
 * Fields are numbered from 0 with presence bit i for field i; on the wire
 * field i travels as field number i + 1. The u32 lists of these records are
 * packed (one length-delimited run), so each address costs at most 5 bytes. */
#ifndef SWD_WIREC_PKGDIST_H
#define SWD_WIREC_PKGDIST_H

#include "wirec.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Control header: 1 PING, 2 PING REPLY, 3 MSG, 4 ACK, 5 NACK. */
typedef struct wirec_pkgdist_ctrl_msg_hdr {
    uint32_t type;         /* 0 */
    uint32_t sender_ip;    /* 1 */
    uint32_t pid;          /* 2 */
    uint32_t sequence;     /* 3 */
    uint32_t card_class;   /* 4 */
    uint32_t segment;      /* 5 */
    uint8_t unicast;       /* 6 */
    uint64_t timestamp;    /* 7 */
    uint32_t msg_nodeid;   /* 8 */
    uint32_t ack_sequence; /* 9 */
    uint8_t present[2];
} wirec_pkgdist_ctrl_msg_hdr;

/* Control message body, one per segment. */
typedef struct wirec_pkgdist_ctrl_msg {
    uint32_t msg_class; /* 0 */
    uint32_t *dest_ids; /* 1, packed */
    uint32_t dest_cnt;
    uint32_t total_size;   /* 2 */
    uint32_t segment_size; /* 3 */
    uint8_t retransmit;    /* 4 */
    uint8_t *data;         /* 5 */
    uint32_t data_len;
    uint8_t present[1];
} wirec_pkgdist_ctrl_msg;

/* File command (payload of a control message of class 1): 1 send, 2 cancel, 3 delete. */
typedef struct wirec_pkgdist_file_send_ctrl {
    uint32_t command;     /* 0 */
    uint32_t xact_id;     /* 1 */
    uint32_t file_type;   /* 2 */
    uint32_t storage_loc; /* 3 */
    uint32_t prio;        /* 4 */
    char **file_names;    /* 5 */
    uint32_t file_cnt;
    uint8_t present[1];
} wirec_pkgdist_file_send_ctrl;

/* Data header: 1 SEND REQ, 2 SEND REQ SINGLE, 3 SEND REQ DONE, 4 FILE INFO,
 * 5 SEGMENT, 6 MISS DONE. */
typedef struct wirec_pkgdist_data_msg_hdr {
    uint32_t type;      /* 0 */
    uint32_t sender_ip; /* 1 */
    uint8_t present[1];
} wirec_pkgdist_data_msg_hdr;

typedef struct wirec_pkgdist_data_send_req {
    uint32_t file_type;   /* 0 */
    uint32_t storage_loc; /* 1 */
    uint32_t prio;        /* 2 */
    char *file_name;      /* 3 */
    uint8_t present[1];
} wirec_pkgdist_data_send_req;

typedef struct wirec_pkgdist_data_send_req_single {
    uint32_t file_id; /* 0 */
    uint32_t segment; /* 1 */
    uint32_t count;   /* 2 */
    uint8_t present[1];
} wirec_pkgdist_data_send_req_single;

typedef struct wirec_pkgdist_data_send_req_done {
    uint32_t file_id;     /* 0 */
    uint64_t status;      /* 1 */
    char *file_name;      /* 2 */
    uint32_t storage_loc; /* 3 */
    uint8_t present[1];
} wirec_pkgdist_data_send_req_done;

typedef struct wirec_pkgdist_data_send_file_info {
    uint32_t file_id;      /* 0 */
    char *file_name;       /* 1 */
    uint32_t size;         /* 2 */
    uint32_t segment_size; /* 3 */
    uint64_t status;       /* 4 */
    uint32_t mode;         /* 5 */
    uint32_t mtime;        /* 6 */
    uint32_t *req_ids;     /* 7, packed */
    uint32_t req_cnt;
    uint8_t symlink;      /* 8 */
    uint32_t storage_loc; /* 9 */
    uint8_t present[2];
} wirec_pkgdist_data_send_file_info;

typedef struct wirec_pkgdist_data_send_segment {
    uint32_t file_id; /* 0 */
    uint32_t segment; /* 1 */
    uint8_t repair;   /* 2 */
    uint8_t *data;    /* 3 */
    uint32_t data_len;
    uint8_t present[1];
} wirec_pkgdist_data_send_segment;

typedef struct wirec_pkgdist_data_send_miss_done {
    uint32_t file_id;   /* 0 */
    char *file_name;    /* 1 */
    uint32_t *miss_ids; /* 2, packed */
    uint32_t miss_cnt;
    uint32_t storage_loc; /* 3 */
    uint8_t present[1];
} wirec_pkgdist_data_send_miss_done;

/* Presence bit of field i (numbered from 0) of a distribution record. */
#define WIREC_PKGDIST_HAS(rec, i) WIREC_HAS(rec, (i) + 1)
#define WIREC_PKGDIST_SET(rec, i) WIREC_SET(rec, (i) + 1)

WIREC_CODEC_DECLARE(wirec_pkgdist_ctrl_msg_hdr)
WIREC_CODEC_DECLARE(wirec_pkgdist_ctrl_msg)
WIREC_CODEC_DECLARE(wirec_pkgdist_file_send_ctrl)
WIREC_CODEC_DECLARE(wirec_pkgdist_data_msg_hdr)
WIREC_CODEC_DECLARE(wirec_pkgdist_data_send_req)
WIREC_CODEC_DECLARE(wirec_pkgdist_data_send_req_single)
WIREC_CODEC_DECLARE(wirec_pkgdist_data_send_req_done)
WIREC_CODEC_DECLARE(wirec_pkgdist_data_send_file_info)
WIREC_CODEC_DECLARE(wirec_pkgdist_data_send_segment)
WIREC_CODEC_DECLARE(wirec_pkgdist_data_send_miss_done)

#ifdef __cplusplus
}
#endif

#endif
