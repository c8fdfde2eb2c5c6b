// The install facility's error-text table. The library holds nothing else:
// the error-code facility loads it by name and reads `rcode_data`.
#include "rcode.h"

#include <cstddef>

namespace
{

struct errtext_library {
    rcode_table_t table;
    rcode_entry_t entries[2];
};

} // namespace

// The entries follow the record directly, as the facility expects.
extern "C" __attribute__((visibility("default"))) const errtext_library rcode_data = {
    {2, "Keldra-Install", 7950, 2, rcode_data.entries, 1, 0},
    {
        {0, "Success"},
        {1, "Install operation is in progress. Please use 'show install request' to monitor the status."},
    },
};

static_assert(offsetof(rcode_table_t, facility_name) == 8);
static_assert(offsetof(rcode_table_t, facility) == 16);
static_assert(offsetof(rcode_table_t, count) == 20);
static_assert(offsetof(rcode_table_t, entries) == 24);
static_assert(offsetof(rcode_table_t, word1) == 32);
static_assert(offsetof(rcode_table_t, word2) == 40);
static_assert(offsetof(errtext_library, entries) == sizeof(rcode_table_t));
static_assert(sizeof(rcode_entry_t) == 16);
