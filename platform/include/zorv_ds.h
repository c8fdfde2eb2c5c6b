/* Directory service: processes publish services by name and others are told
 * where they are published. A publication is a file under
 * "<run dir>/ds/<service name>/" (rundir.h), locked by its publisher for as
 * long as it stands; readers watch the directory with inotify and the
 * publishers' processes with pidfds, so a publication ends when its handle is
 * destroyed or its process ends. A service directory belongs to the user that
 * made it: publication of the name by another user is refused.
 *
 * Every callback runs on the handle's loop. Functions returning uint64_t
 * give 0 or an error code (rcode.h errno form). */
#ifndef SWD_PLATFORM_ZORV_DS_H
#define SWD_PLATFORM_ZORV_DS_H

#include "msgchan.h"
#include "reactor.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef struct zorv_ds_handle zorv_ds_handle_t;

#define ZORV_DS_ENDPOINT_MAX 15u /* bytes of an encoded endpoint */
#define ZORV_DS_NAME_MAX 64u     /* characters of a service name */

/* One published entry: the owner's value, an optional instance name, the
 * encoded endpoint and attributes. */
typedef struct zorv_ds_service_entry {
    uint32_t value;
    char *instance;
    uint8_t *endpoint;
    uint32_t endpoint_len;
    uint32_t attr_count;
    msgchan_attr_t *attrs;
} zorv_ds_service_entry_t;

typedef struct zorv_ds_publish_info {
    char *name;
    uint32_t entry_count;
    zorv_ds_service_entry_t *entries;
} zorv_ds_publish_info_t;

/* Callbacks; any may be NULL. Status 0 is success, otherwise an errno value.
 * Entries handed to a callback are valid during the call only. */
typedef struct zorv_ds_callbacks {
    void (*connect_cb)(zorv_ds_handle_t *h, int status, void *user_ctx);
    /* The service directory went away; the handle is disconnected. */
    void (*disconnect_cb)(zorv_ds_handle_t *h, int status, void *user_ctx);
    void (*error_cb)(zorv_ds_handle_t *h, int error, void *user_ctx);
    void (*published_cb)(zorv_ds_handle_t *h, int status, const char *name, void *user_ctx);
    /* The entries now published under a registered name (all publishers, in
     * order of publication); called after registration when the name is
     * published and again whenever its publications change; a count of 0
     * means the name is no longer published. */
    void (*service_cb)(zorv_ds_handle_t *h, uint32_t reg_id, const char *name, const zorv_ds_service_entry_t *entries,
                       uint32_t count, void *user_ctx);
    /* The last publication of a registered name was withdrawn (after the
     * service_cb with count 0). */
    void (*deleted_cb)(zorv_ds_handle_t *h, uint32_t reg_id, const char *name, void *user_ctx);
    void (*registered_cb)(zorv_ds_handle_t *h, int status, uint32_t reg_id, const char *name, void *user_ctx);
    void (*unregistered_cb)(zorv_ds_handle_t *h, int status, uint32_t reg_id, void *user_ctx);
} zorv_ds_callbacks_t;

/* A handle on `loop`; the callbacks are copied. */
uint64_t zorv_ds_handle_create(zorv_ds_handle_t **out, reactor_t *loop, const zorv_ds_callbacks_t *cbs, void *user_ctx);
/* Withdraws the handle's publications and frees it; callbacks not yet run
 * are dropped. NULL is ignored. */
void zorv_ds_handle_destroy(zorv_ds_handle_t *h);
void *zorv_ds_get_user_context(const zorv_ds_handle_t *h);
void zorv_ds_set_trace_parents(zorv_ds_handle_t *h, void *info, void *error);

/* The endpoint factory names the service directory to use instead of
 * "<run dir>/ds": it writes an absolute path into dir (n bytes) and returns 0.
 * It is asked at every connect. */
typedef int (*zorv_ds_endpoint_factory_t)(void *ctx, char *dir, size_t n);
void zorv_ds_set_ds_endpoint_factory(zorv_ds_handle_t *h, zorv_ds_endpoint_factory_t factory, void *ctx);

/* Options: ZORV_DS_OPT_LABEL (a text, copied) names the handle in its trace
 * lines. Other options are refused (EINVAL). */
#define ZORV_DS_OPT_LABEL 4u
uint64_t zorv_ds_set_option(zorv_ds_handle_t *h, uint32_t option, const void *value);

/* Opens the service directory and starts watching it; connect_cb follows. */
uint64_t zorv_ds_connect(zorv_ds_handle_t *h);

/* Publishes (or publishes again, replacing) the handle's entries of
 * info->name; published_cb follows. Refused for a name published by another
 * user (EACCES), an endpoint longer than ZORV_DS_ENDPOINT_MAX, or before the
 * connection (ENOTCONN). */
uint64_t zorv_ds_publish_service(zorv_ds_handle_t *h, const zorv_ds_publish_info_t *info);

/* Registers for the publications of `name` (and of `instance` only, when
 * given); registered_cb and then, when published, service_cb follow. */
uint64_t zorv_ds_register_service_notification(zorv_ds_handle_t *h, const char *name, const char *instance,
                                               uint32_t *reg_id);
uint64_t zorv_ds_unregister_service_notification(zorv_ds_handle_t *h, uint32_t reg_id);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
