// A descriptor turned into what the encoder walks: the compact schema parsed,
// every type occurrence resolved to its in-memory size, and the layout checked
// against the schema (offsets inside their struct and aligned).
#pragma once

#include "parcel.h"
#include "parcel_schema.h"

#include <memory>
#include <string>
#include <vector>

namespace parcel
{

struct Struct;

// One type occurrence.
struct Node {
    Kind kind = Kind::text;
    const Node *inner = nullptr; // list and optional
    const Struct *ref = nullptr; // sub-type
    uint64_t size = 0;           // in-memory size of a value of this type
    uint64_t align = 1;
};

struct Struct {
    uint32_t number = 0;
    uint64_t size = 0;
    uint64_t align = 1;
    std::vector<uint64_t> offsets;
    std::vector<const Node *> members;
};

struct Compiled {
    std::string name;
    std::string compact;
    uint32_t major = 0;
    uint32_t minor = 0;
    const Struct *root = nullptr;
    std::vector<std::unique_ptr<Node>> nodes;
    std::vector<std::unique_ptr<Struct>> structs;
};

// In-memory form of a list.
struct ListMem {
    uint32_t count;
    void *items;
};

// Compiles a descriptor (cached per descriptor). 0 or a PARCEL_RC_ code.
uint32_t compiled_for(const parcel_descriptor *desc, std::shared_ptr<const Compiled> &out);

// Checks that the descriptor's compact text is the compact form of its schema
// text. 0 or PARCEL_RC_BAD_SCHEMA.
uint32_t check_compact(const parcel_descriptor *desc);

} // namespace parcel
