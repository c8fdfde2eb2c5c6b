/* Intrusive first-in first-out queue and named, bounded lists. */
#ifndef SWD_PLATFORM_QUEUE_H
#define SWD_PLATFORM_QUEUE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Embed a queue_elem_t in the item; the queue links items through it. An
 * element is on at most one queue at a time. Not thread-safe: callers lock. */
typedef struct queue_elem {
    struct queue_elem *next;
} queue_elem_t;

typedef struct queue {
    queue_elem_t *head;
    queue_elem_t *tail;
    uint32_t depth;
} queue_t;

void queue_init(queue_t *q);
void queue_enqueue(queue_t *q, queue_elem_t *e); /* at the tail */
queue_elem_t *queue_dequeue(queue_t *q);         /* from the head; NULL when empty */
void queue_requeue(queue_t *q, queue_elem_t *e); /* put back at the head */
bool queue_remove(queue_t *q, queue_elem_t *e);  /* false when e is not on q */
uint32_t queue_depth(const queue_t *q);
queue_elem_t *queue_first(const queue_t *q);
queue_elem_t *queue_next(const queue_elem_t *e);

/* Named list of item pointers with a maximum. Optional own enqueue and
 * requeue functions replace the default tail and head insertions; they place
 * the item with list_insert_at. Functions return 0, or -1 when the list is
 * full or an argument is bad. Thread-safe. */
typedef struct list list_t;
typedef int (*list_put_fn)(list_t *l, void *item);

list_t *list_create(const char *name, uint32_t max, list_put_fn enqueue, list_put_fn requeue);
void list_destroy(list_t *l); /* items are not freed */
const char *list_name(const list_t *l);
int list_enqueue(list_t *l, void *item);
int list_requeue(list_t *l, void *item);
void *list_dequeue(list_t *l);
bool list_remove(list_t *l, void *item);
uint32_t list_count(const list_t *l);
uint32_t list_max(const list_t *l);
void *list_get(const list_t *l, uint32_t index);           /* NULL past the end */
int list_insert_at(list_t *l, uint32_t index, void *item); /* index <= count */

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
