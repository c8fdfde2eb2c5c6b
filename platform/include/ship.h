/* Statistics: named groups of counters and histograms registered under an
 * owner name. Every item of a group has a counter and a histogram of eight
 * decade buckets of nanoseconds (<1us, <10us, <100us, <1ms, <10ms, <100ms,
 * <1s, >=1s). Updates are atomic; tests read the values back. */
#ifndef SWD_PLATFORM_SHIP_H
#define SWD_PLATFORM_SHIP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define SHIP_HIST_BUCKETS 8

/* Group kinds as callers pass them; the kind is kept and reported only. */
#define SHIP_KIND_COUNTER 0
#define SHIP_KIND_HISTOGRAM 31

typedef struct ship_group *ship_handle_t;

/* Registers `group` owned by `owner` with `count` items named by `names`
 * (kept as given, padding included). A second registration of the same group,
 * owner and kind returns the existing one; the counters and the histograms of
 * one group name are two registrations (kinds). 0 on success. */
uint64_t ship_register(const char *group, const char *owner, uint32_t kind, uint64_t param, const char *const *names,
                       uint32_t count, ship_handle_t *out);
void ship_unregister(ship_handle_t h);

void ship_counter_add(ship_handle_t h, uint32_t item, uint64_t delta);
void ship_counter_inc(ship_handle_t h, uint32_t item);
void ship_counter_set(ship_handle_t h, uint32_t item, uint64_t value);
/* Records one duration in the item's histogram (and counts it). */
void ship_hist_update(ship_handle_t h, uint32_t item, uint64_t duration_ns);

/* Reading back (tests, dumps). ship_find gives the registration made first
 * under the group and owner (the counters of a group name). */
ship_handle_t ship_find(const char *group, const char *owner);
uint32_t ship_item_count(ship_handle_t h);
const char *ship_item_name(ship_handle_t h, uint32_t item);
uint64_t ship_counter_get(ship_handle_t h, uint32_t item);
uint64_t ship_hist_get(ship_handle_t h, uint32_t item, uint32_t bucket);
uint32_t ship_kind_get(ship_handle_t h);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
