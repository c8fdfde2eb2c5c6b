// Encoding, decoding and release of parcel records.
//
// Buffer: "PCL1", name, major, minor and compact schema (each number a
// base-128 varint, each text a varint length and its bytes), then the record's
// values in schema order:
//   s      0 absent, or 1 and the text (length and bytes, no NUL)
//   D d e  4 bytes, little-endian
//   p(T)   0 absent, or 1 and T
//   a(T)   the count, then that many T
//   $N     the sub-type's members in order
#include "parcel.h"
#include "parcel_layout.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace parcel
{
namespace
{

constexpr char magic[4] = {'P', 'C', 'L', '1'};
// Bounds the recursion for types that contain themselves and for records whose pointers form a
// cycle. Encoding, decoding and release count depth the same way, so release reaches everything a
// decode may have linked in before it failed.
constexpr int max_depth = 64;

class Writer
{
  public:
    // Writes the low 7 bits first and sets the top bit on every byte but the last: 300 becomes
    // 0xAC 0x02, and 0 is a single zero byte.
    void varint(uint64_t v)
    {
        while (v >= 0x80) {
            out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
            v >>= 7;
        }
        out_.push_back(static_cast<char>(v));
    }
    void text(std::string_view s)
    {
        varint(s.size());
        out_.append(s);
    }
    void u8(uint8_t b) { out_.push_back(static_cast<char>(b)); }
    void i32(int32_t v)
    {
        // The shifts work on the unsigned form, which makes the bytes independent of the host's
        // byte order: -2 is written as FE FF FF FF.
        uint32_t u = static_cast<uint32_t>(v);
        for (int i = 0; i < 4; ++i)
            out_.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
    }
    void raw(const char *p, size_t n) { out_.append(p, n); }

    // Encodes a value of type `n` stored at `p`.
    bool value(const Node *n, const void *p, int depth)
    {
        if (depth > max_depth)
            return false;
        switch (n->kind) {
        case Kind::text: {
            // For pointer kinds, p is the address of the member, not of the text, hence the extra
            // dereference.
            const char *s = *static_cast<const char *const *>(p);
            if (s == nullptr) {
                u8(0);
            } else {
                u8(1);
                text(s);
            }
            return true;
        }
        case Kind::int32:
        case Kind::int32d:
        case Kind::enumeration:
            i32(*static_cast<const int32_t *>(p));
            return true;
        case Kind::optional: {
            const void *inner = *static_cast<const void *const *>(p);
            if (inner == nullptr) {
                u8(0);
                return true;
            }
            u8(1);
            return value(n->inner, inner, depth + 1);
        }
        case Kind::list: {
            const auto *l = static_cast<const ListMem *>(p);
            // A null items pointer is accepted only with a count of 0; otherwise the loop below
            // would read through it.
            if (l->count > 0 && l->items == nullptr)
                return false;
            varint(l->count);
            // Elements lie side by side in one block, a full in-memory size apart.
            for (uint32_t i = 0; i < l->count; ++i)
                if (!value(n->inner, static_cast<const char *>(l->items) + i * n->inner->size, depth + 1))
                    return false;
            return true;
        }
        case Kind::ref:
            // A sub-type is stored inside its parent, so the same address is passed on and no
            // presence byte is written.
            return members(n->ref, p, depth + 1);
        }
        return false;
    }

    // Members and offsets are parallel arrays: entry i of one belongs to entry i of the other.
    // Bytes written before a failure stay in the writer, so the caller must drop the whole output.
    bool members(const Struct *st, const void *p, int depth)
    {
        for (size_t i = 0; i < st->members.size(); ++i)
            if (!value(st->members[i], static_cast<const char *>(p) + st->offsets[i], depth))
                return false;
        return true;
    }

    std::string &out() { return out_; }

  private:
    std::string out_;
};

// Reads from a buffer it does not own, which must outlive it and the views that text() hands out.
// The position never passes the length, so n_ - pos_ cannot wrap below zero.
class Reader
{
  public:
    Reader(const char *p, size_t n) : p_(p), n_(n) {}

    bool varint(uint64_t &v)
    {
        v = 0;
        // Allows at most ten bytes, with shifts 0 to 63; if the tenth still announces another
        // byte, the number is refused.
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos_ >= n_)
                return false;
            auto b = static_cast<uint8_t>(p_[pos_++]);
            v |= static_cast<uint64_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0)
                return true;
        }
        return false;
    }
    bool text(std::string_view &s)
    {
        uint64_t len = 0;
        // The length is compared with what remains rather than added to the position, since a huge
        // length would overflow that sum.
        if (!varint(len) || len > n_ - pos_)
            return false;
        s = std::string_view(p_ + pos_, len);
        pos_ += len;
        return true;
    }
    bool u8(uint8_t &b)
    {
        if (pos_ >= n_)
            return false;
        b = static_cast<uint8_t>(p_[pos_++]);
        return true;
    }
    bool i32(int32_t &v)
    {
        if (n_ - pos_ < 4)
            return false;
        uint32_t u = 0;
        for (int i = 0; i < 4; ++i)
            u |= static_cast<uint32_t>(static_cast<uint8_t>(p_[pos_ + i])) << (8 * i);
        pos_ += 4;
        v = static_cast<int32_t>(u);
        return true;
    }
    bool expect(const char *s, size_t n)
    {
        if (n_ - pos_ < n || std::memcmp(p_ + pos_, s, n) != 0)
            return false;
        pos_ += n;
        return true;
    }
    bool at_end() const { return pos_ == n_; }

    // Decodes a value of type `n` into `p` (zeroed). Everything allocated is
    // linked into the record at once, so a failure can be released by the
    // ordinary release walk.
    uint32_t value(const Node *n, void *p, int depth)
    {
        // Running past the depth limit is reported as a decoding error, before anything is
        // allocated at this level.
        if (depth > max_depth)
            return PARCEL_RC_DECODE;
        switch (n->kind) {
        case Kind::text: {
            uint8_t present = 0;
            // Only 0 and 1 are valid presence bytes. For 0 the member keeps the null pointer it
            // got when the record was zeroed.
            if (!u8(present) || present > 1)
                return PARCEL_RC_DECODE;
            if (present == 0)
                return 0;
            std::string_view s;
            // The record holds a C string, so a NUL inside the text would silently cut it short
            // for every reader.
            if (!text(s) || s.find('\0') != std::string_view::npos)
                return PARCEL_RC_DECODE;
            char *copy = static_cast<char *>(std::malloc(s.size() + 1));
            if (copy == nullptr)
                return PARCEL_RC_NOMEM;
            std::memcpy(copy, s.data(), s.size());
            copy[s.size()] = '\0';
            *static_cast<char **>(p) = copy;
            return 0;
        }
        case Kind::int32:
        case Kind::int32d:
        case Kind::enumeration:
            return i32(*static_cast<int32_t *>(p)) ? 0 : PARCEL_RC_DECODE;
        case Kind::optional: {
            uint8_t present = 0;
            if (!u8(present) || present > 1)
                return PARCEL_RC_DECODE;
            if (present == 0)
                return 0;
            // Zeroed memory is required: if decoding stops inside this value, the release walk
            // must find null pointers in the members not yet reached.
            void *inner = std::calloc(1, n->inner->size);
            if (inner == nullptr)
                return PARCEL_RC_NOMEM;
            *static_cast<void **>(p) = inner;
            return value(n->inner, inner, depth + 1);
        }
        case Kind::list: {
            uint64_t count = 0;
            // Every element takes at least one byte, which bounds what a
            // short buffer can make us allocate.
            if (!varint(count) || count > 0xffffffffu || count > n_ - pos_)
                return PARCEL_RC_DECODE;
            auto *l = static_cast<ListMem *>(p);
            // An empty list stays as a zero count and a null items pointer, with no allocation.
            if (count == 0)
                return 0;
            void *items = std::calloc(count, n->inner->size);
            if (items == nullptr)
                return PARCEL_RC_NOMEM;
            // Items and count are set before the elements are decoded. If element 2 of 5 fails,
            // release visits all five and finds only nulls in the untouched ones.
            l->items = items;
            l->count = static_cast<uint32_t>(count);
            for (uint64_t i = 0; i < count; ++i)
                if (uint32_t rc = value(n->inner, static_cast<char *>(items) + i * n->inner->size, depth + 1))
                    return rc;
            return 0;
        }
        case Kind::ref:
            return members(n->ref, p, depth + 1);
        }
        return PARCEL_RC_DECODE;
    }

    uint32_t members(const Struct *st, void *p, int depth)
    {
        for (size_t i = 0; i < st->members.size(); ++i)
            if (uint32_t rc = value(st->members[i], static_cast<char *>(p) + st->offsets[i], depth))
                return rc;
        return 0;
    }

  private:
    const char *p_;
    size_t n_;
    size_t pos_ = 0;
};

// Declared ahead because release and release_members call each other.
void release(const Node *n, void *p, int depth);

void release_members(const Struct *st, void *p, int depth)
{
    for (size_t i = 0; i < st->members.size(); ++i)
        release(st->members[i], static_cast<char *>(p) + st->offsets[i], depth);
}

// Frees what the value at p points to, but not the storage at p itself. Pointers are reset
// afterwards, so releasing the same record again finds nothing left to free.
void release(const Node *n, void *p, int depth)
{
    if (depth > max_depth)
        return;
    switch (n->kind) {
    case Kind::text: {
        auto &s = *static_cast<char **>(p);
        std::free(s);
        s = nullptr;
        return;
    }
    case Kind::int32:
    case Kind::int32d:
    case Kind::enumeration:
        return;
    case Kind::optional: {
        auto &inner = *static_cast<void **>(p);
        if (inner != nullptr) {
            // The contents go first, since the pointers to them are stored in the block freed
            // next.
            release(n->inner, inner, depth + 1);
            std::free(inner);
            inner = nullptr;
        }
        return;
    }
    case Kind::list: {
        auto *l = static_cast<ListMem *>(p);
        if (l->items != nullptr) {
            for (uint32_t i = 0; i < l->count; ++i)
                release(n->inner, static_cast<char *>(l->items) + i * n->inner->size, depth + 1);
            std::free(l->items);
        }
        l->items = nullptr;
        l->count = 0;
        return;
    }
    case Kind::ref:
        release_members(n->ref, p, depth + 1);
        return;
    }
}

} // namespace
} // namespace parcel

using namespace parcel;

namespace
{
// Collects the whole encoding in a Writer and copies it into a malloc block that passes to the
// caller. The two outputs are set only on success.
uint32_t encode(void **buffer, uint32_t *length, const void *record, const parcel_descriptor *desc)
{
    // This reference keeps the compiled form alive during the walk, even if another thread
    // replaces its cache entry.
    std::shared_ptr<const Compiled> c;
    if (uint32_t rc = compiled_for(desc, c))
        return rc;
    Writer w;
    w.raw(magic, sizeof magic);
    w.text(c->name);
    w.varint(c->major);
    w.varint(c->minor);
    w.text(c->compact);
    if (!w.members(c->root, record, 0))
        return PARCEL_RC_BAD_RECORD;
    // The length is handed out as 32 bits, so a larger encoding is refused instead of being
    // truncated.
    if (w.out().size() > 0xffffffffu)
        return PARCEL_RC_BAD_RECORD;
    void *buf = std::malloc(w.out().size());
    if (buf == nullptr)
        return PARCEL_RC_NOMEM;
    std::memcpy(buf, w.out().data(), w.out().size());
    *buffer = buf;
    *length = static_cast<uint32_t>(w.out().size());
    return 0;
}
} // namespace

// Out of memory is a result, never an exception leaving the library.
extern "C" uint32_t parcel_encode(void **buffer, uint32_t *length, const void *record, const parcel_descriptor *desc)
{
    if (buffer == nullptr || length == nullptr || record == nullptr)
        return PARCEL_RC_INVALID_ARG;
    try {
        return encode(buffer, length, record, desc);
    } catch (const std::bad_alloc &) {
        return PARCEL_RC_NOMEM;
    }
}

// Clears the record before reading, so pointers left in it from earlier use are lost, not freed;
// release them first. The header is compared with the descriptor before any member is decoded.
extern "C" uint32_t parcel_decode(const void *buffer, uint32_t length, void *record, const parcel_descriptor *desc)
{
    if (buffer == nullptr || record == nullptr)
        return PARCEL_RC_INVALID_ARG;
    std::shared_ptr<const Compiled> c;
    if (uint32_t rc = compiled_for(desc, c))
        return rc;
    std::memset(record, 0, c->root->size);
    Reader r(static_cast<const char *>(buffer), length);
    std::string_view name, compact;
    uint64_t major = 0, minor = 0;
    // The fields must be read in the order encode writes them. Both texts are views into the
    // caller's buffer and are used only within this call.
    if (!r.expect(magic, sizeof magic) || !r.text(name) || !r.varint(major) || !r.varint(minor) || !r.text(compact))
        return PARCEL_RC_DECODE;
    // The buffer must hold this record, in the same shape; a newer minor
    // version with the same compact schema reads the same.
    if (name != c->name || major != c->major || compact != c->compact)
        return PARCEL_RC_DECODE;
    uint32_t rc = r.members(c->root, record, 0);
    // Bytes left over after the last member make the buffer invalid, even though every member was
    // read.
    if (rc == 0 && !r.at_end())
        rc = PARCEL_RC_DECODE;
    if (rc != 0) {
        // Release must come before the memset, which would wipe the only pointers to the
        // allocations. The memset then also clears numbers already decoded, so a failed decode
        // leaves an all-zero record.
        release_members(c->root, record, 0);
        std::memset(record, 0, c->root->size);
    }
    return rc;
}

// Frees what the record points to; the record's own storage stays with the caller and its numbers
// keep their values. The descriptor must describe the same layout the record was filled with,
// because the walk relies on its offsets.
extern "C" void parcel_free_indirections(void *record, const parcel_descriptor *desc)
{
    if (record == nullptr)
        return;
    std::shared_ptr<const Compiled> c;
    if (compiled_for(desc, c) != 0)
        return;
    release_members(c->root, record, 0);
}
