// Pulse recipients and pulse queues: work handed from any thread to an event
// loop through a pipe.
#include "inst_pulse.h"

#include "icu_internal.h"
#include "reactor.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace
{

// Carries work from any thread to the thread of an event loop. A sender puts a context on the
// recipient's mutex-guarded list and then writes one byte to its pipe; the loop's read callback
// drains the pipe, takes the whole list and runs the callback for each context, oldest first. A
// queue is built on a recipient whose contexts are heap-allocated events holding a function and
// its argument, and it also links these events in a list of its own, so that destroying it can
// free the ones that never ran. Locked holds a mutex for one scope, and callbacks run outside
// those scopes.
class Locked
{
  public:
    explicit Locked(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~Locked() { pthread_mutex_unlock(m_); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

  private:
    pthread_mutex_t *m_;
};

// Runs one event on the loop's thread and releases it.
void run_queue_event(void *ctx)
{
    auto *ev = static_cast<inst_pulse_event_t *>(ctx);
    inst_pulse_queue_t *q = ev->queue;
    {
        // The event leaves the queue's list before its function runs, so destroying the list can
        // no longer reach it and it is freed once. The lock is released before the call, which
        // lets the function send to the same queue without deadlock.
        Locked lk(&q->lock);
        if (ev->prev != nullptr)
            ev->prev->next = ev->next;
        else
            q->events = ev->next;
        if (ev->next != nullptr)
            ev->next->prev = ev->prev;
    }
    ev->fn(ev->arg);
    free(ev);
}

} // namespace

// Takes no lock; a list shared between threads must be guarded by the caller, as inst_pulse_send
// does. Null means that head was null or that memory ran out, and the list is then unchanged.
extern "C" inst_pulse_ctx_node_t *inst_pulse_ctx_list_add_to_top(void *ctx, inst_pulse_ctx_node_t **head)
{
    if (head == nullptr)
        return nullptr;
    auto *node = static_cast<inst_pulse_ctx_node_t *>(malloc(sizeof(inst_pulse_ctx_node_t)));
    if (node == nullptr)
        return nullptr;
    node->ctx = ctx;
    node->next = *head;
    *head = node;
    return node;
}

// Frees only the node. The context it pointed to stays with whoever owns it.
extern "C" void inst_pulse_ctx_list_remove_top(inst_pulse_ctx_node_t **head)
{
    if (head == nullptr || *head == nullptr)
        return;
    inst_pulse_ctx_node_t *top = *head;
    *head = top->next;
    free(top);
}

extern "C" uint32_t inst_pulse_ctx_list_size(const inst_pulse_ctx_node_t *head)
{
    uint32_t n = 0;
    for (; head != nullptr; head = head->next)
        ++n;
    return n;
}

extern "C" void inst_pulse_ctx_list_clean(inst_pulse_ctx_node_t **head)
{
    if (head == nullptr)
        return;
    while (*head != nullptr)
        inst_pulse_ctx_list_remove_top(head);
}

// *out is written only on success. Each failure undoes the steps before it, so nothing remains
// open or allocated.
extern "C" uint64_t inst_pulse_recipient_create(struct reactor *loop, inst_pulse_cb_t cb, inst_pulse_recipient_t **out)
{
    ICU_LOG("Creating a recipient object.\n");
    if (out == nullptr)
        return RC_INSTLIB_FAILED;
    auto *r = static_cast<inst_pulse_recipient_t *>(calloc(1, sizeof(inst_pulse_recipient_t)));
    if (r == nullptr)
        return RC_INSTLIB_NOMEM;
    r->loop = loop;
    r->cb = cb;
    int fds[2];
    // Both ends never block: the reader drains until empty, and a sender
    // that finds the pipe full knows a pulse is waiting anyway.
    int rc = pipe2(fds, O_CLOEXEC | O_NONBLOCK);
    if (rc != 0) {
        ICU_ERR("Failed to create a pipe. Error code: %d.\n", rc);
        free(r);
        return RC_INSTLIB_FAILED;
    }
    r->read_fd = fds[0];
    r->write_fd = fds[1];
    pthread_mutex_init(&r->lock, nullptr);
    // Attaching comes last because the loop may call the reader from then on, and by that time the
    // descriptors and the mutex must be ready.
    if (reactor_attach_fd(loop, r->read_fd, 0, inst_pulse_reader_cb, REACTOR_EV_READ, 0, r, 0) != 0) {
        ICU_ERR("Failed to attach the read end of a pipe to the REACTOR provided.\n");
        close(r->read_fd);
        close(r->write_fd);
        pthread_mutex_destroy(&r->lock);
        free(r);
        return RC_INSTLIB_FAILED;
    }
    *out = r;
    return 0;
}

extern "C" uint64_t inst_pulse_send(inst_pulse_recipient_t *recipient, void *ctx)
{
    if (recipient == nullptr) {
        ICU_ERR("Cannot send a pulse to a NULL recipient.\n");
        return RC_INSTLIB_FAILED;
    }
    ICU_DBG("Sending a pulse to recipient at %p.\n", static_cast<void *>(recipient));
    {
        // The context is listed before the byte is written. In the other order the loop could
        // wake, find an empty list and leave the context waiting for a later pulse.
        Locked lk(&recipient->lock);
        if (inst_pulse_ctx_list_add_to_top(ctx, &recipient->pending) == nullptr)
            return RC_INSTLIB_NOMEM;
    }
    const char pulse = 0;
    ssize_t w;
    do {
        w = write(recipient->write_fd, &pulse, 1);
    } while (w < 0 && errno == EINTR);
    // A full pipe counts as success: its unread bytes will wake the reader, which takes the list
    // only after draining and so finds this context too.
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        ICU_ERR("Failed to write into the pipe. Error code: %d\n", static_cast<int>(w));
        return RC_INSTLIB_FAILED;
    }
    return 0;
}

extern "C" void inst_pulse_reader_cb(int fd, uint32_t, void *ctx)
{
    auto *r = static_cast<inst_pulse_recipient_t *>(ctx);
    // Every pulse so far is consumed; the contexts carry the work.
    char drain[256];
    while (read(fd, drain, sizeof drain) > 0) {
    }
    inst_pulse_ctx_node_t *taken;
    {
        // Taking the list after the drain loses nothing: a context added later comes with a byte
        // of its own, which wakes the loop again. Detaching the whole list keeps the lock short
        // and lets callbacks send to this recipient.
        Locked lk(&r->lock);
        taken = r->pending;
        r->pending = nullptr;
    }
    std::vector<void *> contexts;
    contexts.reserve(inst_pulse_ctx_list_size(taken));
    for (const inst_pulse_ctx_node_t *n = taken; n != nullptr; n = n->next)
        contexts.push_back(n->ctx);
    // The nodes can go before the callbacks run, because the contexts have been copied into the
    // vector.
    inst_pulse_ctx_list_clean(&taken);
    // The list holds the newest first: run from its end, in sending order.
    for (auto it = contexts.rbegin(); it != contexts.rend(); ++it)
        r->cb(*it);
}

// Contexts still pending are dropped: their nodes are freed, but the callback is not run and the
// contexts are not released. No lock is taken, so all senders must have finished. The descriptor
// is disabled in the loop before it is closed.
extern "C" void inst_pulse_recipient_destroy(inst_pulse_recipient_t **recipient)
{
    if (recipient == nullptr)
        return;
    inst_pulse_recipient_t *r = *recipient;
    if (r != nullptr) {
        reactor_disable_fd(r->loop, r->read_fd);
        close(r->read_fd);
        close(r->write_fd);
        inst_pulse_ctx_list_clean(&r->pending);
        pthread_mutex_destroy(&r->lock);
        free(r);
    }
    *recipient = nullptr;
}

extern "C" uint64_t inst_pulse_queue_create(struct reactor *loop, inst_pulse_queue_t **out)
{
    if (out == nullptr)
        return RC_INSTLIB_FAILED;
    auto *q = static_cast<inst_pulse_queue_t *>(calloc(1, sizeof(inst_pulse_queue_t)));
    if (q == nullptr)
        return RC_INSTLIB_NOMEM;
    uint64_t rc = inst_pulse_recipient_create(loop, run_queue_event, &q->recipient);
    if (rc != 0) {
        free(q);
        return rc;
    }
    // Initialising this mutex after the recipient is attached is early enough, since nobody can
    // queue an event before *out is set.
    pthread_mutex_init(&q->lock, nullptr);
    *out = q;
    return 0;
}

// Nothing is reported back: with a null queue or function, or without memory for the event, the
// work is logged and dropped. arg must stay valid until fn has run on the loop's thread.
extern "C" void inst_pulse_queue_send(inst_pulse_queue_t *queue, inst_pulse_fn_t fn, void *arg)
{
    if (queue == nullptr || fn == nullptr) {
        ICU_LOG_NULL_ARG();
        return;
    }
    auto *ev = static_cast<inst_pulse_event_t *>(calloc(1, sizeof(inst_pulse_event_t)));
    if (ev == nullptr) {
        ICU_ERR("ERROR: failed to allocate memory\n");
        return;
    }
    ev->fn = fn;
    ev->arg = arg;
    // The callback receives nothing but the event, so this pointer is how it finds the list and
    // the lock to unlink itself.
    ev->queue = queue;
    {
        // The event must be linked before the pulse goes out, because run_queue_event unlinks it.
        // Once the pulse is sent the event may already be freed, so it must not be touched after
        // that.
        Locked lk(&queue->lock);
        ev->next = queue->events;
        if (queue->events != nullptr)
            queue->events->prev = ev;
        queue->events = ev;
    }
    // When the pulse cannot be written the event stays pending and goes with
    // the next pulse that is.
    inst_pulse_send(queue->recipient, ev);
}

// Frees events without running them, and does not release their arguments. It takes no lock.
extern "C" void inst_pulse_queue_event_list_destroy(inst_pulse_event_t **head)
{
    if (head == nullptr)
        return;
    while (*head != nullptr) {
        inst_pulse_event_t *next = (*head)->next;
        free(*head);
        *head = next;
    }
}

extern "C" void inst_pulse_queue_destroy(inst_pulse_queue_t **queue)
{
    if (queue == nullptr)
        return;
    inst_pulse_queue_t *q = *queue;
    if (q != nullptr) {
        // The recipient goes first, as its pending nodes point to the events freed next. It
        // releases only those nodes, so each event is still freed once.
        inst_pulse_recipient_destroy(&q->recipient);
        inst_pulse_queue_event_list_destroy(&q->events);
        pthread_mutex_destroy(&q->lock);
        free(q);
    }
    *queue = nullptr;
}
