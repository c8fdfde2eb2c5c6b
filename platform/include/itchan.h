/* Inter-thread channels: a bounded first-in first-out queue of pointers. Any
 * thread puts and gets; an attached channel (reactor_attach_itchan_handle) is
 * drained by its loop's handler while it holds items. The channel's
 * descriptor (an eventfd) is readable exactly while the channel holds items. */
#ifndef SWD_PLATFORM_ITCHAN_H
#define SWD_PLATFORM_ITCHAN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef struct itchan_handle itchan_handle_t;

/* A channel that holds at most `depth` items (1 or more). NULL with errno set
 * on failure. */
itchan_handle_t *itchan_handle_create(uint32_t depth);
/* Destroys the channel; items still queued are dropped (they are the
 * callers'). Gets on a channel whose handler is still running report it
 * empty. NULL is ignored. */
void itchan_handle_destroy(itchan_handle_t *chan);

/* 0, or EAGAIN when the channel is full, EINVAL for a bad argument, EPIPE
 * after destroy. */
int itchan_put(itchan_handle_t *chan, void *item);
/* 0 with the oldest item in *item, -1 when the channel is empty, EINVAL for
 * a bad argument. */
int itchan_get(itchan_handle_t *chan, void **item);

uint32_t itchan_count(itchan_handle_t *chan);
uint32_t itchan_depth(itchan_handle_t *chan);
int itchan_get_fd(itchan_handle_t *chan);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
