/*
 * Compiles a descriptor into the graph of structs and nodes that encoding, decoding and release
 * walk, and caches it by descriptor address. The compiler makes two passes: the first creates a
 * struct with size and offsets for each definition, the second builds the nodes of the members and
 * compares them with their struct. This way a reference resolves whatever the order of the
 * definitions. Callers share ownership of the result, so it outlives a replaced cache entry while
 * in use.
 */
#include "parcel_layout.h"

#include <cstring>
#include <map>
#include <mutex>

namespace parcel
{

namespace
{

constexpr uint64_t max_struct_size = 1u << 20;

class Compiler
{
  public:
    Compiler(const parcel_descriptor *d, Compiled &c) : desc_(d), c_(c) {}

    uint32_t run()
    {
        Schema s;
        std::string err;
        if (!parse_schema(desc_->compact_schema, false, s, err))
            return PARCEL_RC_BAD_SCHEMA;
        const parcel_layout *lay = desc_->layout;
        // The first definition is the record itself, whose size and offsets stand in the layout
        // directly; each of the others needs a sub-type entry.
        if (lay->subtype_count != s.defs.size() - 1 || (lay->subtype_count > 0 && lay->subtypes == nullptr))
            return PARCEL_RC_BAD_SCHEMA;
        // Structs first, so that references can point at them.
        for (size_t i = 0; i < s.defs.size(); ++i) {
            auto st = std::make_unique<Struct>();
            st->number = s.defs[i].number;
            const uint64_t *offsets = nullptr;
            if (i == 0) {
                st->size = lay->size;
                offsets = lay->offsets;
            } else {
                const parcel_subtype_layout *sub = find_sub(lay, st->number);
                if (sub == nullptr)
                    return PARCEL_RC_BAD_SCHEMA;
                st->size = sub->size;
                offsets = sub->offsets;
            }
            if (st->size == 0 || st->size > max_struct_size)
                return PARCEL_RC_BAD_SCHEMA;
            size_t n = s.defs[i].members.size();
            // Offsets may be left out only for a struct with a single member, which then sits at
            // offset 0.
            if (offsets == nullptr) {
                if (n != 1)
                    return PARCEL_RC_BAD_SCHEMA;
                st->offsets.assign(1, 0);
            } else {
                // The layout carries no length for this array, so it must hold at least one offset
                // per member in the schema.
                st->offsets.assign(offsets, offsets + n);
            }
            // Pushed in definition order: the second pass pairs structs and definitions by index.
            c_.structs.push_back(std::move(st));
        }
        for (size_t i = 0; i < s.defs.size(); ++i) {
            Struct &st = *c_.structs[i];
            for (size_t m = 0; m < s.defs[i].members.size(); ++m) {
                const Node *node = build(s.defs[i].members[m].type);
                if (node == nullptr)
                    return PARCEL_RC_BAD_SCHEMA;
                uint64_t off = st.offsets[m];
                if (off % node->align != 0 || off + node->size > st.size)
                    return PARCEL_RC_BAD_SCHEMA;
                st.members.push_back(node);
                if (node->align > st.align)
                    st.align = node->align;
            }
            // List elements follow each other at a distance of the struct's size, so that size
            // must be a multiple of the alignment. With an alignment of 8, size 16 passes and size
            // 12 fails.
            if (st.size % st.align != 0)
                return PARCEL_RC_BAD_SCHEMA;
        }
        c_.root = c_.structs[0].get();
        return 0;
    }

  private:
    static const parcel_subtype_layout *find_sub(const parcel_layout *lay, uint32_t number)
    {
        for (uint64_t i = 0; i < lay->subtype_count; ++i)
            if (lay->subtypes[i].type == number)
                return &lay->subtypes[i];
        return nullptr;
    }

    const Struct *struct_of(uint32_t number) const
    {
        for (const auto &st : c_.structs)
            if (st->number == number)
                return st.get();
        return nullptr;
    }

    // Builds the inner type first and returns null if a sub-type number is unknown at any level. A
    // reference points at the struct instead of expanding it, so the recursion follows only the
    // nesting written in the type.
    const Node *build(const Type &t)
    {
        auto n = std::make_unique<Node>();
        n->kind = t.kind;
        switch (t.kind) {
        case Kind::text:
        case Kind::optional:
            n->size = n->align = sizeof(void *);
            break;
        case Kind::int32:
        case Kind::int32d:
        case Kind::enumeration:
            n->size = n->align = sizeof(int32_t);
            break;
        case Kind::list:
            n->size = sizeof(ListMem);
            n->align = alignof(ListMem);
            break;
        case Kind::ref:
            n->ref = struct_of(t.ref);
            if (n->ref == nullptr)
                return nullptr;
            n->size = n->ref->size;
            break;
        }
        if (t.inner) {
            n->inner = build(*t.inner);
            if (n->inner == nullptr)
                return nullptr;
        }
        // Nodes are held by unique_ptr, so the raw pointers between them survive growth of the
        // vector.
        c_.nodes.push_back(std::move(n));
        return c_.nodes.back().get();
    }

    const parcel_descriptor *desc_;
    Compiled &c_;
};

// Holds copies of the name and compact text, because the descriptor's own strings may be gone once
// its library is unloaded. The layout is compared by address only.
struct CacheEntry {
    std::string name;
    std::string compact;
    const parcel_layout *layout;
    std::shared_ptr<const Compiled> compiled;
};

std::mutex g_cache_lock;
// Use only with g_cache_lock held.
std::map<const parcel_descriptor *, CacheEntry> &cache()
{
    static std::map<const parcel_descriptor *, CacheEntry> c;
    return c;
}

} // namespace

uint32_t compiled_for(const parcel_descriptor *desc, std::shared_ptr<const Compiled> &out)
{
    if (desc == nullptr || desc->format != PARCEL_DESCRIPTOR_FORMAT || desc->name == nullptr ||
        desc->compact_schema == nullptr || desc->layout == nullptr)
        return PARCEL_RC_INVALID_ARG;
    // The lock is held during compilation too, so two threads asking for the same new descriptor
    // do not compile it twice.
    std::lock_guard lk(g_cache_lock);
    auto it = cache().find(desc);
    // A descriptor at an address another one had before (an unloaded
    // library) is compiled again.
    if (it != cache().end() && it->second.name == desc->name && it->second.compact == desc->compact_schema &&
        it->second.layout == desc->layout) {
        out = it->second.compiled;
        return 0;
    }
    auto c = std::make_shared<Compiled>();
    c->name = desc->name;
    c->compact = desc->compact_schema;
    c->major = desc->major;
    c->minor = desc->minor;
    uint32_t rc = Compiler(desc, *c).run();
    // Failures are not cached; a later call compiles again.
    if (rc != 0)
        return rc;
    cache()[desc] = CacheEntry{c->name, c->compact, desc->layout, c};
    out = std::move(c);
    return 0;
}

// Parses the full schema text and compares its compact form with the stored one, character for
// character. The descriptor and its compact text must not be null.
uint32_t check_compact(const parcel_descriptor *desc)
{
    if (desc->schema == nullptr)
        return PARCEL_RC_INVALID_ARG;
    Schema s;
    std::string err;
    if (!parse_schema(desc->schema, true, s, err))
        return PARCEL_RC_BAD_SCHEMA;
    return compact_text(s) == desc->compact_schema ? 0 : PARCEL_RC_BAD_SCHEMA;
}

} // namespace parcel
