// Duplicate and release of the codec engine.
#include "wirec_wire.hpp"

#include <string.h> // explicit_bzero

namespace wirec
{
namespace
{

using namespace detail;

// Carries the caller's allocator and its opaque argument unchanged through the recursion, so
// nested records and list elements draw from the same source as the top level.
struct ctx {
    wirec_alloc_fn alloc;
    void *user;
};

// A null allocator acts like one that has run out: a record holding only numbers still copies,
// while the first string, byte block or non-empty list yields -4.
void *take(const ctx &c, uint64_t n)
{
    return c.alloc != nullptr ? c.alloc(n, c.user) : nullptr;
}

// The size includes the terminator, so "abc" asks for 4 bytes and the copy brings its own NUL
// along.
char *copy_string(const char *s, const ctx &c)
{
    size_t n = std::strlen(s) + 1;
    auto *p = static_cast<char *>(take(c, n));
    if (p != nullptr)
        std::memcpy(p, s, n);
    return p;
}

int32_t duplicate_message(const msg_desc &d, uint8_t *dst, const uint8_t *src, const ctx &c);

// Copies one field; on a failed allocation the field is left null with its
// bit clear (a string-list element is left null) and -4 is returned.
int32_t duplicate_field(const msg_desc &d, const field_desc &f, uint8_t *dst, const uint8_t *src, const ctx &c)
{
    // The bit is only carried over and never decides whether a value is copied: a non-null string
    // whose bit is clear is still duplicated, and its bit stays clear.
    const bool bit = has_bit(src, d, f.number);
    int32_t rc = 0;
    bool keep_bit = bit;
    switch (f.k) {
    case kind::boolean:
        store(dst, f.offset, load<uint8_t>(src, f.offset));
        break;
    case kind::u32:
    case kind::i32:
        // Signed values travel as raw 32-bit patterns, so a negative i32 arrives unchanged.
        store(dst, f.offset, load<uint32_t>(src, f.offset));
        break;
    case kind::u64:
    case kind::i64:
        store(dst, f.offset, load<uint64_t>(src, f.offset));
        break;
    case kind::string: {
        const char *s = load<const char *>(src, f.offset);
        if (s == nullptr)
            break;
        char *p = copy_string(s, c);
        if (p == nullptr) {
            keep_bit = false;
            rc = WIREC_ERR_NO_MEMORY;
        }
        store(dst, f.offset, p);
        break;
    }
    case kind::bytes: {
        const uint8_t *s = load<const uint8_t *>(src, f.offset);
        uint32_t n = load<uint32_t>(src, f.count_offset);
        if (s == nullptr)
            break;
        // Widening before the addition keeps a length of 4294967295 from wrapping to a request of
        // 0 bytes. A non-null block of length 0 still gets one byte, so the copy is non-null too.
        auto *p = static_cast<uint8_t *>(take(c, static_cast<uint64_t>(n) + 1));
        if (p == nullptr) {
            keep_bit = false;
            rc = WIREC_ERR_NO_MEMORY;
            break;
        }
        std::memcpy(p, s, n);
        p[n] = 0;
        store(dst, f.offset, p);
        store(dst, f.count_offset, n);
        break;
    }
    case kind::message:
        // The nested record lies inline in its parent, so only its contents need blocks. Its bit
        // is kept even when part of it failed, and release reaches the copied part without looking
        // at bits.
        rc = duplicate_message(*f.sub, dst + f.offset, src + f.offset, c);
        break;
    case kind::string_list:
    case kind::u32_list:
    case kind::message_list: {
        const uint8_t *arr = load<const uint8_t *>(src, f.offset);
        uint32_t n = load<uint32_t>(src, f.count_offset);
        // The pointer and count in dst stay zero from the initial clearing, while a set presence
        // bit is still carried over.
        if (arr == nullptr || n == 0)
            break;
        uint64_t esize = element_size(f);
        auto *out = static_cast<uint8_t *>(take(c, n * esize));
        if (out == nullptr) {
            keep_bit = false;
            rc = WIREC_ERR_NO_MEMORY;
            break;
        }
        // Elements that are skipped or fail to copy must read as null, because release walks all n
        // of them.
        std::memset(out, 0, n * esize);
        if (f.k == kind::u32_list) {
            std::memcpy(out, arr, n * esize);
        } else if (f.k == kind::string_list) {
            auto *from = reinterpret_cast<char *const *>(arr);
            auto *to = reinterpret_cast<char **>(out);
            for (uint32_t i = 0; i < n; ++i) {
                if (from[i] == nullptr)
                    continue;
                to[i] = copy_string(from[i], c);
                if (to[i] == nullptr)
                    rc = WIREC_ERR_NO_MEMORY;
            }
        } else {
            for (uint32_t i = 0; i < n; ++i) {
                int32_t erc = duplicate_message(*f.sub, out + i * esize, arr + i * esize, c);
                if (erc != 0)
                    rc = erc;
            }
        }
        // Stored even when some elements failed, so that release can find the array and the
        // elements that did succeed.
        store(dst, f.offset, out);
        store(dst, f.count_offset, n);
        break;
    }
    }
    if (keep_bit)
        set_bit(dst, d, f.number);
    return rc;
}

// Clears dst first, so dst must not be the source, and blocks it already holds must be released
// beforehand. A failure does not stop the loop: if the second of three fields fails, the third is
// still copied and the first error is returned. The partial copy can be passed to release.
int32_t duplicate_message(const msg_desc &d, uint8_t *dst, const uint8_t *src, const ctx &c)
{
    std::memset(dst, 0, d.size);
    int32_t result = 0;
    for (uint32_t i = 0; i < d.field_count; ++i) {
        int32_t rc = duplicate_field(d, d.fields[i], dst, src, c);
        if (rc != 0 && result == 0)
            result = rc;
    }
    return result;
}

// Frees what a record owns by following pointers and counts, not presence bits. Pointers become
// null and list counts 0, so a second pass frees nothing; numbers and presence bits keep their
// values.
struct releaser {
    wirec_free_fn fn;
    void *user;

    void block(uint8_t *rec, uint32_t off)
    {
        void *p = load<void *>(rec, off);
        if (p != nullptr)
            fn(p, user);
        store<void *>(rec, off, nullptr);
    }

    void message(const msg_desc &d, uint8_t *rec)
    {
        for (uint32_t i = 0; i < d.field_count; ++i)
            field(d.fields[i], rec);
    }

    void field(const field_desc &f, uint8_t *rec)
    {
        switch (f.k) {
        case kind::string:
            if (f.flags & secret) {
                char *s = load<char *>(rec, f.offset);
                // Wiped before the block is handed back; explicit_bzero is used because a compiler
                // may drop a plain memset on memory about to be freed.
                if (s != nullptr)
                    explicit_bzero(s, std::strlen(s));
            }
            block(rec, f.offset);
            break;
        case kind::bytes:
        case kind::u32_list:
            block(rec, f.offset);
            store<uint32_t>(rec, f.count_offset, 0);
            break;
        case kind::string_list: {
            auto **arr = load<char **>(rec, f.offset);
            uint32_t n = load<uint32_t>(rec, f.count_offset);
            if (arr != nullptr)
                for (uint32_t i = 0; i < n; ++i)
                    if (arr[i] != nullptr) {
                        fn(arr[i], user);
                        arr[i] = nullptr;
                    }
            block(rec, f.offset);
            store<uint32_t>(rec, f.count_offset, 0);
            break;
        }
        case kind::message_list: {
            auto *arr = load<uint8_t *>(rec, f.offset);
            uint32_t n = load<uint32_t>(rec, f.count_offset);
            if (arr != nullptr)
                for (uint32_t i = 0; i < n; ++i)
                    message(*f.sub, arr + static_cast<uint64_t>(i) * f.sub->size);
            block(rec, f.offset);
            store<uint32_t>(rec, f.count_offset, 0);
            break;
        }
        case kind::message:
            message(*f.sub, rec + f.offset);
            break;
        default:
            break;
        }
    }
};

} // namespace

} // namespace wirec

// A null source gives an empty record and success. After an error dst may own blocks, so the
// caller still has to release it, except when dst was null.
extern "C" int32_t wirec_engine_duplicate(const wirec::msg_desc *d, void *dst, const void *src, wirec_alloc_fn alloc,
                                          void *user)
{
    if (dst == nullptr)
        return WIREC_ERR_NO_MEMORY;
    if (src == nullptr) {
        std::memset(dst, 0, d->size);
        return 0;
    }
    return wirec::duplicate_message(*d, static_cast<uint8_t *>(dst), static_cast<const uint8_t *>(src),
                                    wirec::ctx{alloc, user});
}

// The free function must match the allocator that filled the record. The record itself is not
// freed, only the blocks it points to.
extern "C" void wirec_engine_release(const wirec::msg_desc *d, void *msg, wirec_free_fn fn, void *user)
{
    if (msg == nullptr || fn == nullptr)
        return;
    wirec::releaser{fn, user}.message(*d, static_cast<uint8_t *>(msg));
}
