/* Event loops. A loop runs every callback attached to it (file descriptors,
 * timer trees, inter-thread channels, message channels, run-later items) one
 * at a time on the thread that blocks in it. Built on a libevent base.
 *
 * Functions returning int give 0 or an errno value (EINVAL for a bad
 * argument, EPIPE when the loop is being destroyed, ENOMEM). */
#ifndef SWD_PLATFORM_REACTOR_H
#define SWD_PLATFORM_REACTOR_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef struct reactor reactor_t;
struct treetimer_tree;
struct itchan_handle;
struct msgchan_handle;
struct msgchan_event;

/* Event bits of file-descriptor attachments (the values callers pass: 2
 * watches for reading). */
#define REACTOR_EV_TIMEOUT 0x01u
#define REACTOR_EV_READ 0x02u
#define REACTOR_EV_WRITE 0x04u

/* A new loop named `name` (copied); flags are kept and select nothing.
 * NULL with errno set on failure. */
reactor_t *reactor_create(const char *name, uint32_t flags);
const char *reactor_get_name(const reactor_t *r);

/* Runs the loop on the calling thread until reactor_exit_from_block. 0 when
 * it stopped on request; an error code (rcode.h errno form) when the loop
 * cannot run, e.g. another thread already blocks in it. */
uint64_t reactor_block(reactor_t *r);

/* Asks the loop to leave reactor_block (or event_block) after the callback
 * that is running; callable from any thread, also from a callback. A request
 * made while no thread blocks is kept for the next block, which then returns
 * at once. */
int reactor_exit_from_block(reactor_t *r);

/* True on the thread that currently blocks in the loop. */
bool reactor_in_loop_thread(const reactor_t *r);

/* Destroys the loop. No thread may block in it. Run-later items still queued
 * are run first, on the calling thread, so that releases queued with
 * reactor_delayed_ev_item_enqueue are not lost; everything still attached is
 * detached. NULL is ignored. */
void reactor_destroy(reactor_t *r);

/* File descriptors. The callback gets the descriptor, the REACTOR_EV_* bits
 * that are ready and the context, as long as the condition lasts (level
 * triggered). `flags`, `priority` and `reserved` are kept for callers that
 * pass them and must be 0. Several attachments of one descriptor are allowed;
 * reactor_disable_fd removes every attachment of the descriptor. */
typedef void (*reactor_fd_cb_t)(int fd, uint32_t events, void *ctx);
int reactor_attach_fd(reactor_t *r, int fd, uint32_t flags, reactor_fd_cb_t cb, uint32_t events, uint32_t priority,
                      void *ctx, uint32_t reserved);
int reactor_disable_fd(reactor_t *r, int fd);

/* Timer trees (treetimer.h). The callback runs when leaves of the tree have
 * expired; it takes them with treetimer_tree_first_expired. A NULL callback
 * detaches the tree. A tree is attached to at most one loop. */
typedef void (*reactor_tree_timer_cb_t)(struct treetimer_tree *tree, void *ctx);
int reactor_attach_tree_timer(reactor_t *r, struct treetimer_tree *tree, reactor_tree_timer_cb_t cb, void *ctx,
                              uint32_t flags, uint32_t priority, void *reserved);

/* Inter-thread channels (itchan.h). The handler runs while the channel holds
 * items and takes them with itchan_get. `mode` 2 (the value callers pass)
 * means "readable"; `index` is kept. A NULL handler detaches the channel; a
 * second attachment replaces the first. */
typedef void (*reactor_itchan_handler_t)(struct itchan_handle *chan, void *ctx);
int reactor_attach_itchan_handle(reactor_t *r, struct itchan_handle *chan, reactor_itchan_handler_t handler,
                                 uint32_t mode, uint32_t index, void *ctx);

/* Message channels (msgchan.h). Every event of the channel reaches the
 * handler on this loop. A NULL handler detaches the channel; attaching an
 * attached channel replaces its handler (and moves it to this loop). */
typedef void (*msgchan_event_handler_t)(struct msgchan_handle *chan, struct msgchan_event *ev);
int reactor_attach_msgchan_handle(reactor_t *r, struct msgchan_handle *chan, msgchan_event_handler_t handler);

/* Runs fn(ctx) later on the loop's thread; callable from any thread. Items
 * run in the order they were queued, each once. Fails (EPIPE) once the loop
 * is being destroyed, so that the caller can release at once instead. */
typedef void (*reactor_delayed_fn_t)(void *ctx);
int reactor_delayed_ev_item_enqueue(reactor_t *r, reactor_delayed_fn_t fn, void *ctx);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
