/* Managed timer trees: leaves with a type and a context hang under the root
 * of a tree; a started leaf expires once after its duration; the owner's loop
 * callback (reactor_attach_tree_timer) takes the expired leaves one by one,
 * earliest expiry first. Time comes from tstamp_get_stamp_fast, so a test
 * clock drives expiry (see treetimer_tree_recheck).
 *
 * Every call is thread-safe. Functions returning pointers give NULL and set
 * errno on failure; those returning int give 0 or -1 with errno set. */
#ifndef SWD_PLATFORM_TREETIMER_H
#define SWD_PLATFORM_TREETIMER_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef struct treetimer_tree treetimer_tree_t;
typedef struct treetimer_node treetimer_node_t;
typedef struct treetimer_leaf treetimer_leaf_t;

/* A new tree; both arguments are kept and must be 0. */
treetimer_tree_t *treetimer_tree_new(uint32_t flags, uint32_t reserved);
/* Frees the tree, detaching it from its loop; leaves still allocated are
 * freed with it. NULL is ignored. */
void treetimer_tree_free(treetimer_tree_t *tree);
treetimer_node_t *treetimer_tree_get_root(treetimer_tree_t *tree);

/* A stopped leaf under `parent` (the tree's root) with a type and a context. */
treetimer_leaf_t *treetimer_leaf_new(treetimer_tree_t *tree, treetimer_node_t *parent, uint32_t type, void *context);
/* Stops and frees the leaf. NULL is ignored. */
void treetimer_leaf_free(treetimer_leaf_t *leaf);

/* Starts (or restarts) the leaf to expire `duration` from now. */
int treetimer_leaf_start(treetimer_leaf_t *leaf, const struct timespec *duration);
/* Stops the leaf; an expired leaf not yet taken is withdrawn too. */
int treetimer_leaf_stop(treetimer_leaf_t *leaf);
/* Time left of a running leaf; {0, 0} when it is stopped or has expired. */
int treetimer_leaf_remaining(treetimer_leaf_t *leaf, struct timespec *remaining);
/* Moves a running leaf's expiry later by `duration`. -1 (EINVAL) when the
 * leaf is not running. */
int treetimer_leaf_update(treetimer_leaf_t *leaf, const struct timespec *duration);
/* The leaf's type (low 16 bits of the type it was made with). */
uint32_t treetimer_leaf_get_type(const treetimer_leaf_t *leaf);
void *treetimer_leaf_get_context(const treetimer_leaf_t *leaf);

/* The expired leaf with the earliest expiry, which stops being running: each
 * start is handed out once. NULL when none has expired. */
treetimer_leaf_t *treetimer_tree_first_expired(treetimer_tree_t *tree);

/* Makes the tree's loop compare its leaves with the clock now, so that a test
 * that advanced a manual clock (tstamp_advance_ns) sees the leaves that are
 * due delivered at once instead of after their real-time wait. */
int treetimer_tree_recheck(treetimer_tree_t *tree);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
