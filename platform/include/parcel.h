/* Record-schema encoding (parcel records).
 *
 * A record is described by a descriptor: its name, version, the file name of
 * the schema library that holds its description texts, its memory layout and
 * its schema text in full and in compact form. Descriptors, record structs
 * and layouts are generated together from the schema texts (see
 * platform/issuschema/parcelgen.cpp); the schema library is loaded by the
 * name written in the descriptor ("liboperschema.dll" is the built
 * liboperschema.so, looked up beside the platform library, then in
 * $SWDEPLOY_LIBDIR, then by the loader's rules).
 *
 * Schema grammar: one or more definitions "$<number>=<body>;". A body is
 * members "{Name}<type>" or one bare type. Types: s text, D and d 32-bit
 * integers, "[<enum>]e" a 32-bit enumeration, "a(<type>)" a list,
 * "p(<type>)" an optional value, "$<number>" a sub-type defined in the same
 * text. The compact form drops member names and enumeration names.
 *
 * In-memory form: s is a char * (NULL when absent), D/d/e a 32-bit integer,
 * p(T) a pointer to one T (NULL when absent), a(T) a parcel list
 * {uint32_t count; T *items;}.
 *
 * Encoding (ours): "PCL1", the record's name, major, minor and compact schema,
 * then the values in schema order. A buffer therefore says which record it
 * holds, and a reader needs only the descriptor (no registration) to decode
 * it. Results are 0 or one of the PARCEL_RC_ codes. */
#ifndef SWD_PLATFORM_PARCEL_H
#define SWD_PLATFORM_PARCEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define PARCEL_RC_INVALID_ARG 0x40840200u   /* missing argument or unusable descriptor */
#define PARCEL_RC_NOMEM 0x40840400u         /* out of memory */
#define PARCEL_RC_BAD_SCHEMA 0x40840600u    /* schema text, compact form and layout do not agree */
#define PARCEL_RC_LIB_NOT_FOUND 0x40840800u /* schema library cannot be loaded */
#define PARCEL_RC_LIB_MISMATCH 0x40840a00u  /* library's schema text or version differ from the descriptor */
#define PARCEL_RC_NO_BATCH 0x40840c00u      /* registration outside a start/end batch */
#define PARCEL_RC_DECODE 0x40840e00u        /* buffer malformed or holding another record */
#define PARCEL_RC_NOT_FOUND 0x40841000u     /* no such description, enumeration or value */
#define PARCEL_RC_CONFLICT 0x40841200u      /* a different record is registered under the same name and version */
#define PARCEL_RC_BAD_RECORD 0x40841400u    /* record cannot be encoded (list with items missing) */

#define PARCEL_DESCRIPTOR_FORMAT 1u

/* Layout of one sub-type: its type number, in-memory size and member offsets
 * (NULL for a bare alias such as $4=s). */
typedef struct parcel_subtype_layout {
    uint64_t type;
    uint64_t size;
    const uint64_t *offsets;
} parcel_subtype_layout;

/* Layout of a record: the record's own size and member offsets, then its
 * sub-types in the order of the schema text. */
typedef struct parcel_layout {
    uint64_t subtype_count;
    uint64_t size;
    const uint64_t *offsets;
    const parcel_subtype_layout *subtypes;
} parcel_layout;

typedef struct parcel_descriptor {
    uint32_t format; /* PARCEL_DESCRIPTOR_FORMAT */
    const char *name;
    uint32_t major;
    uint32_t minor;
    const char *library;
    const parcel_layout *layout;
    const char *schema;
    const char *compact_schema;
} parcel_descriptor;

/* One row of a description table: key = 32-bit hash of name (h = h*33 + b
 * over its bytes, from 0), zero-extended. Tables are sorted by the key read
 * as a signed 32-bit number. */
typedef struct parcel_field_desc {
    uint64_t key;
    const char *name;
    const char *description;
} parcel_field_desc;

uint32_t parcel_name_hash(const char *name);

/* The description of `name` in a sorted table, or NULL. Called by the fetch
 * functions of the schema libraries. */
const char *parcel_fetch_string(const char *name, const parcel_field_desc *table, uint32_t rows);

/* Registration batch. Batches are per thread: start, one parcel_register per
 * descriptor, then end (the records become registered) or abort (nothing of
 * the batch is kept). Registering checks the descriptor (schema, compact form,
 * layout) and that its schema library holds the same schema text and version.
 * Registering the same record again is harmless. */
uint32_t parcel_register_start(void);
uint32_t parcel_register(const parcel_descriptor *desc);
uint32_t parcel_register_end(void);
uint32_t parcel_register_abort(void);
/* 1 when a record of that name and version is registered. */
int parcel_is_registered(const char *name, uint32_t major, uint32_t minor);

/* Encodes `record` into a new buffer (release with free()). */
uint32_t parcel_encode(void **buffer, uint32_t *length, const void *record, const parcel_descriptor *desc);
/* Decodes into `record` (the record's size is in the layout). Texts, lists and
 * optional values are allocated; release them with parcel_free_indirections.
 * On failure the record is left zeroed and nothing stays allocated. */
uint32_t parcel_decode(const void *buffer, uint32_t length, void *record, const parcel_descriptor *desc);
/* Frees what a decode allocated and clears those pointers; NULL is fine. */
void parcel_free_indirections(void *record, const parcel_descriptor *desc);

/* Description texts of a schema library at one version. */
typedef struct parcel_descriptions *parcel_desc_handle_t;
uint32_t parcel_load_descriptions(const char *library, uint32_t major, uint32_t minor, parcel_desc_handle_t *handle);
void parcel_unload_descriptions(parcel_desc_handle_t handle);
/* The display text of `value` of enumeration `enum_name`, which stays valid
 * while the handle is loaded. */
uint32_t parcel_get_enum(const char *enum_name, uint32_t major, uint32_t minor, int32_t value,
                         parcel_desc_handle_t handle, const char **text);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
