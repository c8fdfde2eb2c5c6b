/* libswctl_wire: codecs of the messages that the command-client interface
 * carries between the install manager daemon and its clients. */
#ifndef SWD_SWCTL_WIRE_H
#define SWD_SWCTL_WIRE_H

#include "wirec.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Client to daemon: starts an operation, or re-attaches a background client
 * (respawned), which shows the token of the release that let it go. */
typedef struct wirec_instcmd_install_operation_start {
    char *user_name;  /* 1 */
    uint32_t node_id; /* 2 */
    char **argv;      /* 3 the command's words after the program name */
    uint32_t argc;
    uint8_t respawned; /* 4 */
    char *token;       /* 5 */
    uint8_t present[1];
} wirec_instcmd_install_operation_start;

typedef struct wirec_instcmd_query_choice_req {
    char *prompt;            /* 1 */
    char *choices;           /* 2 */
    uint32_t default_choice; /* 3 */
    uint8_t present[1];
} wirec_instcmd_query_choice_req;

typedef struct wirec_instcmd_query_choice_resp {
    uint32_t choice; /* 1 */
    uint8_t present[1];
} wirec_instcmd_query_choice_resp;

typedef struct wirec_instcmd_query_yesno_req {
    char *question;      /* 1 */
    uint8_t default_yes; /* 2 */
    uint8_t present[1];
} wirec_instcmd_query_yesno_req;

typedef struct wirec_instcmd_query_yesno_resp {
    uint8_t answer_yes; /* 1 */
    char *reason_text;  /* 2 */
    uint8_t present[1];
} wirec_instcmd_query_yesno_resp;

typedef struct wirec_instcmd_get_password_req {
    char *prompt; /* 1 */
    uint8_t present[1];
} wirec_instcmd_get_password_req;

/* The free function wipes the password before it releases it. */
typedef struct wirec_instcmd_get_password_resp {
    char *password; /* 1 */
    uint8_t present[1];
} wirec_instcmd_get_password_resp;

typedef struct wirec_instcmd_console_message {
    char *text; /* 1 */
    uint8_t present[1];
} wirec_instcmd_console_message;

/* A release to the background (respawn) carries the token that lets the
 * client's copy, and no other client, attach again. */
typedef struct wirec_instcmd_release {
    uint8_t respawn; /* 1 */
    char *token;     /* 2 */
    uint8_t present[1];
} wirec_instcmd_release;

typedef struct wirec_instmgr_print_status_info_req {
    uint32_t op_id; /* 1 */
    uint32_t cat;   /* 2 */
    char *info;     /* 3 */
    uint8_t present[1];
} wirec_instmgr_print_status_info_req;

WIREC_CODEC_DECLARE(wirec_instcmd_install_operation_start)
WIREC_CODEC_DECLARE(wirec_instcmd_query_choice_req)
WIREC_CODEC_DECLARE(wirec_instcmd_query_choice_resp)
WIREC_CODEC_DECLARE(wirec_instcmd_query_yesno_req)
WIREC_CODEC_DECLARE(wirec_instcmd_query_yesno_resp)
WIREC_CODEC_DECLARE(wirec_instcmd_get_password_req)
WIREC_CODEC_DECLARE(wirec_instcmd_get_password_resp)
WIREC_CODEC_DECLARE(wirec_instcmd_console_message)
WIREC_CODEC_DECLARE(wirec_instcmd_release)
WIREC_CODEC_DECLARE(wirec_instmgr_print_status_info_req)

#ifdef __cplusplus
}
#endif

#endif
