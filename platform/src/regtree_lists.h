// Name lists and data lists of the system database, on both sides.
#pragma once

#include "regtree.h"

#include <string>
#include <vector>

namespace regtree
{

struct Entry {
    std::string name;
    uint32_t kind = 0;
    std::string value;
};

} // namespace regtree

struct regtree_edm_list {
    std::vector<regtree::Entry> entries;
};

struct regtree_edm_datalist {
    std::vector<regtree::Entry> entries;
};

// What a reader received.
struct regtree_datalist {
    uint32_t count = 0;
    std::vector<regtree::Entry> entries;
    size_t next = 0;
};
