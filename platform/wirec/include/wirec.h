/* Wire codecs: the calling convention shared by every message codec of the
 * system and by the outside records (package distribution, API header,
 * endpoint, directory synchronisation, administration-plane records).
 *
 * Bytes are the Protocol Buffers wire format (varints, tags, length-delimited
 * fields). A record holds one member per field in field-number order, then
 * its presence bytes `present`: bit (k-1) % 8 of byte (k-1) / 8 says that
 * field k holds a value. Lists are a pointer and a u32 count held as two
 * members. Every message T has four functions, declared by
 * WIREC_CODEC_DECLARE(T):
 *
 *   T_encode_ext(msg, buf, size, spans, span_count, options) -> full length
 *   T_decode_ext(msg, data, length, alloc, user, options)   -> 0 or WIREC_ERR_*
 *   T_duplicate(dst, src, alloc, user)                      -> 0 or WIREC_ERR_NO_MEMORY
 *   T_free_ext(msg, release, user, options)
 *
 * Encode stores only the bytes that fall below size (a string only when all
 * of its bytes fit) and always returns the full length. Decode fills a record
 * that owns nothing; afterwards, whatever the result, the record is released
 * with free. The option word is passed on to nested codecs; no codec reads it. */
#ifndef SWD_WIREC_H
#define SWD_WIREC_H

#include <stdint.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WIREC_API __attribute__((visibility("default")))

/* Allocator and release function of decode, duplicate and free. The user
 * value is handed through unchanged. */
typedef void *(*wirec_alloc_fn)(uint64_t size, void *user);
typedef void (*wirec_free_fn)(void *block, void *user);

/* One encoded message inside the caller's buffer (start is null when the
 * message begins at or past the end of the buffer). */
typedef struct wirec_span {
    uint8_t *start;
    uint64_t length;
} wirec_span;

/* Shapes of the list members of a record (an array pointer, then its count). */
typedef struct wirec_string_list {
    char **items;
    uint32_t count;
} wirec_string_list;

typedef struct wirec_u32_list {
    uint32_t *items;
    uint32_t count;
} wirec_u32_list;

typedef struct wirec_msg_list {
    void *items;
    uint32_t count;
} wirec_msg_list;

/* Decode results. */
enum {
    WIREC_ERR_MALFORMED = -1,       /* data cut short, string twice, list in two runs */
    WIREC_ERR_BAD_WIRE_TYPE = -2,   /* undefined field with wire type 3, 4, 6 or 7 */
    WIREC_ERR_WRONG_WIRE_TYPE = -3, /* defined field with another wire type than its kind's */
    WIREC_ERR_NO_MEMORY = -4        /* no allocator for a string or list, or allocation failed */
};

/* Presence bit of field k (numbered from 1) of a record. */
#define WIREC_HAS(rec, k) ((((rec)->present[((k)-1) / 8]) >> (((k)-1) % 8)) & 1u)
#define WIREC_SET(rec, k) ((rec)->present[((k)-1) / 8] |= (uint8_t)(1u << (((k)-1) % 8)))
#define WIREC_CLEAR(rec, k) ((rec)->present[((k)-1) / 8] &= (uint8_t) ~(1u << (((k)-1) % 8)))

/* The process's plain allocator and release function in codec form. */
static inline void *wirec_plain_alloc(uint64_t size, void *user)
{
    (void)user;
    return malloc(size ? (size_t)size : 1);
}

static inline void wirec_plain_free(void *block, void *user)
{
    (void)user;
    free(block);
}

#define WIREC_CODEC_DECLARE(T)                                                                                         \
    WIREC_API uint64_t T##_encode_ext(const T *msg, void *buf, uint64_t size, wirec_span *spans, uint32_t *span_count, \
                                      uint32_t options);                                                               \
    WIREC_API int32_t T##_decode_ext(T *msg, const void *data, uint64_t length, wirec_alloc_fn alloc, void *user,      \
                                     uint32_t options);                                                                \
    WIREC_API int32_t T##_duplicate(T *dst, const T *src, wirec_alloc_fn alloc, void *user);                           \
    WIREC_API void T##_free_ext(T *msg, wirec_free_fn release, void *user, uint32_t options);

#ifdef __cplusplus
}
#endif

#endif
