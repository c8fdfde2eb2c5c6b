/* System-log stand-in: message records raised with yoss_errmsg, and the plain
 * line of zorv_syslog (zorv_os.h). Both append one line per message to the
 * node's system-log file YOSS_LOG_FILE under the node root:
 *   yoss_errmsg   "<severity> %<FACILITY>-<CATEGORY>-<severity>-<MNEMONIC> : <text>"
 *   zorv_syslog   "<priority> <text>"
 * The text is the record's format (or zorv_syslog's) filled with the
 * arguments; its trailing newlines are dropped and inner ones become blanks,
 * so that every message is one line. */
#ifndef SWD_PLATFORM_YOSS_H
#define SWD_PLATFORM_YOSS_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define YOSS_LOG_FILE "/var/log/messages"

/* A message record: nine 64-bit slots, constant data of its owner. */
typedef struct yoss_msg_rec {
    uint64_t reserved0;
    const char *format;
    void *data;             /* owner's word, not read here */
    const char *facility;   /* "INSTMGR" */
    const char *category;   /* "INSTALL" */
    const char *mnemonic;   /* "SYS_UPGRADE_FAILURE" */
    uint64_t severity_word; /* severity << 16 */
    uint64_t reserved7;
    uint64_t msg_id;
} yoss_msg_rec_t;

/* Appends the record's message; `severity` is the record's own number.
 * 0, or an errno value when the line could not be written. */
int yoss_errmsg(const yoss_msg_rec_t *rec, int severity, ...);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(yoss_msg_rec_t) == 72, "nine 64-bit slots");
#endif
#endif
