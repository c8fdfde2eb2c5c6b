/* 64-bit result codes and the registry of error-code text tables.
 *
 * Layout of an error: 0x4010 in the top 16 bits, a 16-bit facility, 0xca10,
 * then a 16-bit code. A failed system call is 0x4000, the facility, 0xca10
 * and errno in the low 11 bits. 0 is success. */
#ifndef SWD_PLATFORM_RCODE_H
#define SWD_PLATFORM_RCODE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define RC_OK 0ULL

/* Facilities. */
#define RC_FAC_INSTLIB 0x1278u  /* the install libraries */
#define RC_FAC_INSTMGR 0x133fu  /* the daemon and its client programs */
#define RC_FAC_PLATFORM 0x1108u /* the platform services (this layer) */

#define RC_MAKE(fac, code)                                                                                             \
    (0x4010000000000000ULL | ((uint64_t)((fac)&0xffffu) << 32) | 0xca100000ULL | (uint64_t)((code)&0xffffu))
#define RC_MAKE_ERRNO(fac, err)                                                                                        \
    (0x4000000000000000ULL | ((uint64_t)((fac)&0xffffu) << 32) | 0xca100000ULL | (uint64_t)((err)&0x7ffu))

/* Library codes (facility 0x1278). */
#define RC_INSTLIB_FAILED 0x40101278ca100801ULL      /* generic failure */
#define RC_INSTLIB_NOMEM 0x40101278ca100802ULL       /* out of memory */
#define RC_INSTLIB_NULL_ARG 0x40101278ca100803ULL    /* unexpected NULL argument */
#define RC_INSTLIB_OPEN_FAILED 0x40101278ca100805ULL /* file or directory cannot be opened or made */
#define RC_INSTLIB_NOT_INIT 0x40101278ca100806ULL    /* library not initialised */

/* Platform codes (facility 0x1108); failed system calls of the platform are
 * RC_MAKE_ERRNO(RC_FAC_PLATFORM, errno). */
#define RC_PLATFORM_NOMEM 0x40101108ca100802ULL    /* out of memory */
#define RC_PLATFORM_NULL_ARG 0x40101108ca100803ULL /* unexpected NULL argument */

/* Daemon codes (facility 0x133f). */
#define RC_INSTMGR_NOMEM 0x4010133fca100e24ULL
#define RC_INSTMGR_FAILED 0x4010133fca100e27ULL
#define RC_INSTMGR_NULL_PTR 0x4010133fca100e2bULL

static inline int rc_is_error(uint64_t rc)
{
    return rc != 0;
}
static inline int rc_is_errno_form(uint64_t rc)
{
    return (rc >> 48) == 0x4000u && ((rc >> 16) & 0xffffu) == 0xca10u;
}
static inline uint32_t rc_facility(uint64_t rc)
{
    return (uint32_t)((rc >> 32) & 0xffffu);
}
static inline uint32_t rc_code(uint64_t rc)
{
    return rc_is_errno_form(rc) ? (uint32_t)(rc & 0x7ffu) : (uint32_t)(rc & 0xffffu);
}
static inline uint64_t rc_errno(uint32_t facility, int err)
{
    return RC_MAKE_ERRNO(facility, err);
}

/* A facility's text table as exported by a text library under the name
 * `rcode_data`: this record, then `count` entries in ascending code order. */
typedef struct rcode_entry {
    uint64_t code;
    const char *text;
} rcode_entry_t;

typedef struct rcode_table {
    uint64_t version; /* 2 */
    const char *facility_name;
    uint32_t facility;
    uint32_t count;
    const rcode_entry_t *entries;
    uint64_t word1;
    uint64_t word2;
} rcode_table_t;

/* Loads the library `libname` (a path such as "rcodes/liberrtext.dll" names
 * liberrtext.so, looked up beside the platform library, then in
 * $SWDEPLOY_LIBDIR, then by the loader's rules) and registers its table
 * `rcode_data` for `facility`. 0 on success, an error code otherwise. */
uint64_t rcode_register_dll(uint32_t facility, const char *libname);

/* Registers a table that lives in the caller (the table must outlive use). */
uint64_t rcode_register_table(const rcode_table_t *table);

/* The text of any result code; never NULL. The returned text is static or
 * thread-local and stays valid until the next call on the same thread. */
const char *rcode_strerror(uint64_t code);
const char *kel_rcodes_strerror(uint64_t code);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
