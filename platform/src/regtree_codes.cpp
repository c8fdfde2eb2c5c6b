/*
 * Turns a result code into a fixed English sentence through one switch over both the REGTREE_ and
 * the PARCEL_RC_ constants. The texts are string literals, so a caller may keep the pointer and
 * must not free it.
 */
#include "regtree_codes.h"

#include "parcel.h"
#include "regtree.h"

const char *regtree_code_text(uint64_t code)
{
    // Both families of constants share this switch, so their values must stay distinct: two equal
    // ones would not compile. The 64-bit argument is compared whole, without being cut to 32 bits
    // first.
    switch (code) {
    case REGTREE_NO_DATA:
        return "No data at this path";
    case REGTREE_SUSPENDED:
        return "Request suspended; the answer follows";
    case REGTREE_FAILURE:
        return "System database request failed";
    case REGTREE_DISPATCH:
        return "Request does not fit the data manager's paths";
    case REGTREE_LIB_ABSENT:
        return "System database not available";
    case REGTREE_INVALID_ARG:
        return "Invalid argument to the system database";
    case REGTREE_NOMEM:
        return "Out of memory in the system database";
    case REGTREE_BUSY:
        return "Root already served by another data manager";
    case PARCEL_RC_INVALID_ARG:
        return "Invalid parcel argument or descriptor";
    case PARCEL_RC_NOMEM:
        return "Out of memory in the record encoding";
    case PARCEL_RC_BAD_SCHEMA:
        return "Parcel schema, compact form and layout do not agree";
    case PARCEL_RC_LIB_NOT_FOUND:
        return "Schema library not found";
    case PARCEL_RC_LIB_MISMATCH:
        return "Schema library does not match the descriptor";
    case PARCEL_RC_NO_BATCH:
        return "Parcel registration outside a batch";
    case PARCEL_RC_DECODE:
        return "Parcel buffer malformed or for another record";
    case PARCEL_RC_NOT_FOUND:
        return "No such parcel description";
    case PARCEL_RC_CONFLICT:
        return "Another parcel record is registered under that name";
    case PARCEL_RC_BAD_RECORD:
        return "Parcel record cannot be encoded";
    // The null result lets a caller tell an unknown code from a known one, so it has to be tested
    // before printing.
    default:
        return nullptr;
    }
}
