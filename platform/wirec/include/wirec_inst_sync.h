/* Records of directory synchronisation between route processors: a file
 * entry, the file list of one repository, and the master file list that
 * carries the lists of every repository. */
#ifndef SWD_WIREC_INST_SYNC_H
#define SWD_WIREC_INST_SYNC_H

#include "wirec.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct wirec_inst_sync_file {
    char *file;      /* 1 file name */
    char *path;      /* 2 directory relative to the repository, "" at the top */
    uint32_t time;   /* 3 modification time, seconds */
    uint32_t size;   /* 4 size in bytes */
    uint32_t unused; /* 5 never filled */
    uint32_t diff;   /* 6 1 missing here, 2 only here, 3 different; 0 in a file list */
    char *md5sum;    /* 7 MD5 text of a regular file */
    uint8_t present[1];
} wirec_inst_sync_file;

/* One repository of a master file list. */
typedef struct wirec_inst_sync_fl {
    uint32_t version;            /* 1 version of the master list */
    uint32_t loctype;            /* 2 storage location type 1 to 6 */
    wirec_inst_sync_file *files; /* 3 the file entries */
    uint32_t file_cnt;
    uint8_t present[1];
} wirec_inst_sync_fl;

typedef struct wirec_inst_sync_mfl {
    wirec_inst_sync_fl *msg; /* 1 one entry per repository */
    uint32_t msg_cnt;
    uint8_t present[1];
} wirec_inst_sync_mfl;

WIREC_CODEC_DECLARE(wirec_inst_sync_file)
WIREC_CODEC_DECLARE(wirec_inst_sync_fl)
WIREC_CODEC_DECLARE(wirec_inst_sync_mfl)

#ifdef __cplusplus
}
#endif

#endif
