/* Install-view exchange records: single values, changed files of the install
 * view, and processes with the libraries they map. */
#ifndef SWD_INSTALL_DX_WIRE_H
#define SWD_INSTALL_DX_WIRE_H

#include "wirec.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct wirec_install_dx_bool {
    uint8_t value; /* 1 */
    uint8_t present[1];
} wirec_install_dx_bool;

typedef struct wirec_install_dx_uint32 {
    uint32_t value; /* 1 */
    uint8_t present[1];
} wirec_install_dx_uint32;

typedef struct wirec_install_dx_uint64 {
    uint64_t value; /* 1 */
    uint8_t present[1];
} wirec_install_dx_uint64;

typedef struct wirec_install_dx_string {
    char *value; /* 1 */
    uint8_t present[1];
} wirec_install_dx_string;

/* One changed file of the install view. */
typedef struct wirec_install_dx_file {
    char *real_path;   /* 1 path in its package directory */
    char *view_path;   /* 2 path in the install view */
    uint32_t diff_tag; /* 3 1 unchanged, 2 modified, 3 added, 4 deleted */
    uint8_t present[1];
} wirec_install_dx_file;

typedef struct wirec_install_dx_file_list {
    wirec_install_dx_file *files; /* 1 */
    uint32_t file_count;
    uint8_t present[1];
} wirec_install_dx_file_list;

/* One library that a process maps. */
typedef struct wirec_install_dx_proc_dll {
    char *dll_name;   /* 1 */
    uint32_t dll_tag; /* 2 the library's diff tag */
    uint8_t present[1];
} wirec_install_dx_proc_dll;

typedef struct wirec_install_dx_proc {
    char *proc_name;                 /* 1 */
    uint32_t proc_tag;               /* 2 */
    wirec_install_dx_proc_dll *dlls; /* 3 */
    uint32_t dll_count;
    uint8_t proc_flag; /* 4 */
    uint8_t present[1];
} wirec_install_dx_proc;

typedef struct wirec_install_dx_proc_list {
    wirec_install_dx_proc *procs; /* 1 */
    uint32_t proc_count;
    uint8_t present[1];
} wirec_install_dx_proc_list;

WIREC_CODEC_DECLARE(wirec_install_dx_bool)
WIREC_CODEC_DECLARE(wirec_install_dx_uint32)
WIREC_CODEC_DECLARE(wirec_install_dx_uint64)
WIREC_CODEC_DECLARE(wirec_install_dx_string)
WIREC_CODEC_DECLARE(wirec_install_dx_file)
WIREC_CODEC_DECLARE(wirec_install_dx_file_list)
WIREC_CODEC_DECLARE(wirec_install_dx_proc_dll)
WIREC_CODEC_DECLARE(wirec_install_dx_proc)
WIREC_CODEC_DECLARE(wirec_install_dx_proc_list)

#ifdef __cplusplus
}
#endif

#endif
