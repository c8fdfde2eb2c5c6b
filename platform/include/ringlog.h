/* Trace buffers: per-process named rings of trace points. Each buffer keeps
 * its newest lines up to its byte size in memory; a test or a dump reads them
 * back. Levels gate what is kept: a line is kept when its level is at most
 * the buffer's current level (default RINGLOG_LEVEL_DEBUG: everything). */
#ifndef SWD_PLATFORM_RINGLOG_H
#define SWD_PLATFORM_RINGLOG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

struct reactor; /* event loop, see reactor.h */

#define RINGLOG_LEVEL_ERROR 1
#define RINGLOG_LEVEL_INFO 3
#define RINGLOG_LEVEL_DEBUG 5

typedef struct ringlog_buf *ringlog_handle_t;

void ringlog_set_process_name(const char *name);
const char *ringlog_get_process_name(void);

/* Opens (or reopens: same name gives the same buffer) a buffer of `size`
 * bytes for `trace_points` trace ids. `dir_key` names the buffer's place,
 * `format_id` must be 32 hex digits. 0 on success, an error code otherwise
 * (bad arguments, a format id that is not 32 hex digits, size 0). */
uint64_t ringlog_open(const char *name, size_t size, uint32_t trace_points, const char *dir_key, const char *format_id,
                      ringlog_handle_t parent, ringlog_handle_t *out);

/* Run-time configuration on an event loop (the loop must exist), or from a
 * configuration word: bits 0-7 the level (0 leaves it), bit 8 disables. */
uint64_t ringlog_enable_configuration(ringlog_handle_t h, struct reactor *loop);
uint64_t ringlog_configure_word(ringlog_handle_t h, uint64_t word);

/* One trace point: id, level and the formatted line. */
void ringlog_trace(ringlog_handle_t h, uint32_t id, int level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void ringlog_trace_text(ringlog_handle_t h, uint32_t id, int level, const char *text);

void ringlog_close(ringlog_handle_t h);

/* Reading back. ringlog_find gives an open buffer by name. ringlog_read calls
 * `cb` for every kept line, oldest first; ringlog_count is the number kept. */
typedef void (*ringlog_line_cb)(void *ctx, uint64_t stamp_ns, uint32_t id, int level, const char *text);
ringlog_handle_t ringlog_find(const char *name);
size_t ringlog_count(ringlog_handle_t h);
void ringlog_read(ringlog_handle_t h, ringlog_line_cb cb, void *ctx);
/* Writes every kept line as "<id> <level> <text>" to the file descriptor. */
int ringlog_dump(ringlog_handle_t h, int fd);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
