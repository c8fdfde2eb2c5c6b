// Texts of the 32-bit result codes of the system database and of the record
// encoding, for rcode_strerror.
#pragma once

#include <cstdint>

// The text of `code`, or nullptr when it is not one of these codes.
const char *regtree_code_text(uint64_t code);
