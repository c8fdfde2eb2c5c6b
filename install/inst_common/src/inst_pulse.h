/* Pulse queue: hands work from any thread to an event loop through a pipe.
 *
 * A recipient is a pipe whose read end an event loop watches, a callback
 * and a list of pending contexts. inst_pulse_send records a context and
 * writes one byte (a pulse); the loop then runs the callback once for every
 * context sent since its last run, in the order they were sent, on its own
 * thread. A queue is a recipient whose contexts are events naming a function
 * and its argument; each event is released once it has run.
 *
 * Create and destroy on the loop's thread; send from any thread. */
#ifndef SWD_SWCOMMON_INST_PULSE_H
#define SWD_SWCOMMON_INST_PULSE_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

struct reactor;

/* Pending context list, newest first; the list owns its nodes, never the
 * contexts. */
typedef struct inst_pulse_ctx_node {
    struct inst_pulse_ctx_node *next;
    void *ctx;
} inst_pulse_ctx_node_t;

inst_pulse_ctx_node_t *inst_pulse_ctx_list_add_to_top(void *ctx, inst_pulse_ctx_node_t **head);
void inst_pulse_ctx_list_remove_top(inst_pulse_ctx_node_t **head);
uint32_t inst_pulse_ctx_list_size(const inst_pulse_ctx_node_t *head);
void inst_pulse_ctx_list_clean(inst_pulse_ctx_node_t **head);

typedef void (*inst_pulse_cb_t)(void *ctx);

typedef struct inst_pulse_recipient {
    struct reactor *loop;
    inst_pulse_cb_t cb;
    int read_fd;
    int write_fd;
    inst_pulse_ctx_node_t *pending;
    pthread_mutex_t lock; /* guards `pending` between senders and the loop */
} inst_pulse_recipient_t;

/* 0, or 0x40101278ca100801 when the pipe cannot be made or attached (the
 * out-parameter is then left as it was). */
uint64_t inst_pulse_recipient_create(struct reactor *loop, inst_pulse_cb_t cb, inst_pulse_recipient_t **out);
uint64_t inst_pulse_send(inst_pulse_recipient_t *recipient, void *ctx);
/* The loop's callback of the read end. */
void inst_pulse_reader_cb(int fd, uint32_t events, void *recipient);
void inst_pulse_recipient_destroy(inst_pulse_recipient_t **recipient);

typedef void (*inst_pulse_fn_t)(void *arg);

struct inst_pulse_queue;

/* An event not yet run; the queue releases it after it has run. */
typedef struct inst_pulse_event {
    struct inst_pulse_event *next;
    inst_pulse_fn_t fn;
    void *arg;
    struct inst_pulse_event *prev;
    struct inst_pulse_queue *queue;
} inst_pulse_event_t;

typedef struct inst_pulse_queue {
    inst_pulse_recipient_t *recipient;
    inst_pulse_event_t *events; /* sent and not yet run, newest first */
    pthread_mutex_t lock;       /* guards `events` */
} inst_pulse_queue_t;

uint64_t inst_pulse_queue_create(struct reactor *loop, inst_pulse_queue_t **out);
/* fn(arg) runs later on the loop's thread, once. */
void inst_pulse_queue_send(inst_pulse_queue_t *queue, inst_pulse_fn_t fn, void *arg);
void inst_pulse_queue_event_list_destroy(inst_pulse_event_t **head);
void inst_pulse_queue_destroy(inst_pulse_queue_t **queue);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
