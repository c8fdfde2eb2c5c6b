/* Download of one file over HTTPS through the platform's HTTP client
 * service. instmgr_https_download runs the transfer in a thread of its own
 * and returns the HTTP status: 200 success, 403 an SSL failure, 404 or any
 * other status the service reported, 1001 a failure inside the daemon
 * (including no response within INSTMGR_HTTPS_RESPONSE_LIMIT_S of the
 * tstamp clock). One download runs at a time in the process; a second caller
 * waits for the first to end. */
#ifndef SWD_INSTMGR_HTTPS_H
#define SWD_INSTMGR_HTTPS_H

#include "httpc.h"

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define INSTMGR_HTTPS_USER_LEN 128
#define INSTMGR_HTTPS_PASSWORD_LEN 128
#define INSTMGR_HTTPS_DEST_LEN 256
#define INSTMGR_HTTPS_TEXT_LEN 255
#define INSTMGR_HTTPS_INTERNAL_ERROR 1001u
#define INSTMGR_HTTPS_SSL_ERROR 403u
#define INSTMGR_HTTPS_RESPONSE_LIMIT_S 3600u

typedef struct https_download_req {
    char *url;       /* heap copy */
    char *dest_file; /* heap copy, at most INSTMGR_HTTPS_DEST_LEN characters */
    char user[INSTMGR_HTTPS_USER_LEN];
    char password[INSTMGR_HTTPS_PASSWORD_LEN];
} https_download_req;

typedef struct https_download_result {
    char *text; /* INSTMGR_HTTPS_TEXT_LEN characters */
    uint32_t status;
} https_download_result;

/* The state one download shares with the service's response callback,
 * guarded by callback_done_mutex. */
extern uint8_t instmgr_httpc_sid;
extern pthread_mutex_t callback_done_mutex;
extern pthread_cond_t callback_done;
extern int request_done;
extern int req_status_id;
extern char msg_buf[INSTMGR_HTTPS_TEXT_LEN];

uint32_t instmgr_https_download(const char *url, const char *dest_file);
void *instmgr_download_pkgs_https(void *req);
int instmgr_https_response_data_cb(uint32_t sid, uint32_t tid, uint32_t req_status, httpc_response_t *resp);
int instmgr_https_session_register(https_download_req *req);
int instmgr_https_send_get_request(https_download_req *req);
void instmgr_https_set_app_params(httpc_app_params_t *params, const char *user, const char *password);
void instmgr_https_parse_url_credentials(char *url, char **user, char **password);

#ifdef __cplusplus
}
#endif
#endif
