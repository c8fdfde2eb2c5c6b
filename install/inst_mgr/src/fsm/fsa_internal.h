// The FIFO set's layout and the channel operations it uses; tests replace the
// operations to make a step fail and to count the channels left behind.
#pragma once

#include "instmgr_fsm.h"
#include "itchan.h"
#include "reactor.h"

#include <pthread.h>
#include <stdint.h>

struct fsa_fifo {
    itchan_handle_t *queue; // items waiting for dispatch
    itchan_handle_t *free;  // items available to posters
    fsa_event_item_t *items;
    fsa_schedulable_set *set;
    bool attached;
};

struct fsa_schedulable_set {
    uint32_t depth;
    uint32_t fifo_count;
    fsa_fifo *fifos;
    pthread_mutex_t lock; // error-checking: serialises posters
    reactor_t *loop;
};

struct fsa_channel_ops {
    itchan_handle_t *(*create)(uint32_t depth);
    void (*destroy)(itchan_handle_t *chan);
    int (*attach)(reactor_t *loop, itchan_handle_t *chan, reactor_itchan_handler_t cb, uint32_t mode, uint32_t index,
                  void *ctx);
};

// The operations in use (the platform's by default).
extern fsa_channel_ops fsa_channel_ops_in_use;

// True while the calling thread runs fsa_fifo_dispatch.
bool fsa_dispatching();
