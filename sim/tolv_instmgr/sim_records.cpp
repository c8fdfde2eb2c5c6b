// Generic handling of the channel's records through their descriptors.
#include "sim_records.hpp"

#include "wirec_capi.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

namespace tolvsim
{

// Reads, changes, copies and encodes channel records by walking their field descriptors, so no
// record type needs code of its own. record_json turns a record into JSON, and set_member and
// omit_member change one in place through the same offsets and presence bits. Memory that
// set_member hangs on a record belongs to the Arena passed in, so the Arena must outlive the
// record's use. encode_record yields bytes that can serve as frame's payload, and OwnedRecord
// keeps a duplicate with blocks it releases itself.
void *Arena::raw(size_t bytes)
{
    // Zeroed memory matters: a record built here starts with all presence bits clear and its
    // pointers null. A request for 0 bytes takes 1, so a null result can only mean that memory ran
    // out.
    blocks_.emplace_back(static_cast<char *>(calloc(1, bytes ? bytes : 1)));
    if (!blocks_.back())
        throw std::bad_alloc();
    return blocks_.back().get();
}

// Copies the text and returns a pointer into the copy. A deque keeps its elements in place when it
// grows at the end, so earlier pointers stay valid, even for short texts held inside the string
// object itself.
char *Arena::str(std::string_view s)
{
    texts_.emplace_back(s);
    return texts_.back().data();
}

// Copies each text through str(), then keeps the array of pointers too, since the record refers to
// both.
char **Arena::strs(const std::vector<std::string> &v, uint32_t *count)
{
    std::vector<char *> p;
    for (const auto &s : v)
        p.push_back(str(s));
    *count = uint32_t(v.size());
    // An empty list becomes a null pointer with count 0; the count is already written at this
    // point, so the two agree.
    if (v.empty())
        return nullptr;
    // Moving the vector hands over its buffer, and the deque never relocates it, so the returned
    // array stays put.
    text_lists_.push_back(std::move(p));
    return text_lists_.back().data();
}

// Same contract as strs(): the count is written first, an empty list gives null, and the copy
// lives as long as the Arena.
uint32_t *Arena::u32s(const std::vector<uint32_t> &v, uint32_t *count)
{
    *count = uint32_t(v.size());
    if (v.empty())
        return nullptr;
    numbers_.push_back(v);
    return numbers_.back().data();
}

namespace
{

using Names = std::vector<std::pair<uint32_t, const char *>>;

// Member names by record type name, from the table and the outside records.
const std::map<std::string_view, Names> &names()
{
// These macros turn table entries into map initialisers, keeping only number and name: a field
// numbered 2 and named slot becomes {2, "slot"}.
#define TOLV_NAME_F(n, K, name, T) {n, #name},
#define TOLV_NAME_NESTED(x) {"wirec_tolv_" #x, {TOLV_REC_##x(TOLV_NAME_F)}},
// A kind with a reply gives two map entries, one ending in _req and one in _reply; the kinds
// passed to the N and S forms give only the _req entry.
#define TOLV_NAME_R(num, kind, key)                                                                                    \
    {"wirec_tolv_" #kind "_req", {TOLV_REQ_##kind(TOLV_NAME_F)}},                                                      \
        {"wirec_tolv_" #kind "_reply", {TOLV_REP_##kind(TOLV_NAME_F)}},
#define TOLV_NAME_N(num, kind) {"wirec_tolv_" #kind "_req", {TOLV_REQ_##kind(TOLV_NAME_F)}},
#define TOLV_NAME_S(num, kind, owner) TOLV_NAME_N(num, kind)
#define TOLV_NAME_U(func, key) {"wirec_tolv_" #key "_msg", {TOLV_MSG_##key(TOLV_NAME_F)}},
    // Built once, on the first call. The keys are compared with the descriptor's name as text, so
    // a record missing here, or spelled differently, falls back to numbered member names.
    static const std::map<std::string_view, Names> table = {
        TOLV_NESTED(TOLV_NAME_NESTED) TOLV_INSTMGR_KINDS(TOLV_NAME_R, TOLV_NAME_S, TOLV_NAME_N, TOLV_NAME_N)
            TOLV_INSTMGR_UNASKED(TOLV_NAME_U){"wirec_inst_node_loc", {{1, "rack"}, {2, "slot"}, {3, "instance"}}},
        {"wirec_sp_detail", {{1, "sp_name"}, {2, "rpm_names"}}},
        {"wirec_serv_packs", {{1, "sp_details"}}},
        {"wirec_inst_sw_profile_pkg",
         {{1, "name"},
          {2, "rpms"},
          {3, "md5"},
          {4, "build_time"},
          {5, "pkg_class"},
          {6, "superseded"},
          {7, "sup_pkgs"},
          {8, "sp_flag"}}},
        {"wirec_inst_sw_profile",
         {{1, "lv_name"}, {2, "image"}, {3, "packages"}, {4, "version"}, {5, "sp_details"}, {6, "sp_names"}}},
        {"wirec_inst_sw_profile_loc", {{1, "nodes"}, {2, "swp"}}},
        {"wirec_inst_sw_profile_sdr", {{1, "vm_type"}, {2, "sdr_key"}, {3, "swp"}, {4, "locations"}}},
        {"wirec_inst_sw_profile_sdr_ext", {{1, "sdr"}, {2, "checksum"}, {3, "length"}}},
    };
    return table;
}

// Gives the name used in JSON and in lookups. An unknown record or number yields "f" and the
// number, such as "f7", and set_member and omit_member accept that form too because they compare
// against this result.
std::string member_name(const wirec::msg_desc &d, uint32_t number)
{
    auto it = names().find(d.name);
    if (it != names().end())
        for (const auto &[n, name] : it->second)
            if (n == number)
                return name;
    return "f" + std::to_string(number);
}

// Presence is one bit per field, counted from number 1: field 1 is bit 0 of byte 0, and field 10
// is bit 1 of byte 1, as 9 / 8 = 1 and 9 % 8 = 1. Number 0 must not be passed, since the unsigned
// subtraction would wrap.
bool has(const wirec::msg_desc &d, const void *rec, uint32_t number)
{
    const auto *p = static_cast<const uint8_t *>(rec) + d.presence_offset;
    return (p[(number - 1) / 8] >> ((number - 1) % 8)) & 1u;
}

// Uses the bit layout of has() and leaves the other seven bits of the byte alone. The field's
// value is not touched.
void mark(const wirec::msg_desc &d, void *rec, uint32_t number, bool on)
{
    auto *p = static_cast<uint8_t *>(rec) + d.presence_offset;
    uint8_t bit = uint8_t(1u << ((number - 1) % 8));
    if (on)
        p[(number - 1) / 8] |= bit;
    else
        p[(number - 1) / 8] &= uint8_t(~bit);
}

// The caller chooses T from the field's kind; nothing here checks that the type matches what is
// stored at the offset.
template <class T> T &at(void *rec, uint32_t off)
{
    return *reinterpret_cast<T *>(static_cast<uint8_t *>(rec) + off);
}
template <class T> const T &at(const void *rec, uint32_t off)
{
    return *reinterpret_cast<const T *>(static_cast<const uint8_t *>(rec) + off);
}

// Reads the value without looking at its presence bit; record_json decides whether it is shown.
Json field_json(const wirec::field_desc &f, const void *rec)
{
    using wirec::kind;
    switch (f.k) {
    case kind::boolean:
        return Json(int64_t(at<uint8_t>(rec, f.offset)));
    case kind::u32:
        return Json(int64_t(at<uint32_t>(rec, f.offset)));
    case kind::i32:
        return Json(int64_t(at<int32_t>(rec, f.offset)));
    case kind::u64:
        return Json(int64_t(at<uint64_t>(rec, f.offset)));
    case kind::i64:
        return Json(at<int64_t>(rec, f.offset));
    case kind::string: {
        // A null text becomes a JSON null, which keeps it apart from an empty text.
        const char *s = at<char *>(rec, f.offset);
        return s ? Json(s) : Json();
    }
    // Only the length is shown for a bytes field, not its content.
    case kind::bytes:
        return Json(int64_t(at<uint32_t>(rec, f.count_offset)));
    case kind::string_list: {
        Json a(Json::Array{});
        char **v = at<char **>(rec, f.offset);
        // A null array counts as empty whatever its count says. Null elements are kept as JSON
        // nulls so that positions do not shift.
        for (uint32_t i = 0; v && i < at<uint32_t>(rec, f.count_offset); ++i)
            a.push(v[i] ? Json(v[i]) : Json());
        return a;
    }
    case kind::u32_list: {
        Json a(Json::Array{});
        uint32_t *v = at<uint32_t *>(rec, f.offset);
        for (uint32_t i = 0; v && i < at<uint32_t>(rec, f.count_offset); ++i)
            a.push(Json(int64_t(v[i])));
        return a;
    }
    case kind::message:
        // A single nested record lies inside its parent, so its address is computed from the
        // offset instead of being loaded as a pointer.
        return record_json(*f.sub, static_cast<const uint8_t *>(rec) + f.offset);
    case kind::message_list: {
        Json a(Json::Array{});
        const auto *base = at<const uint8_t *>(rec, f.offset);
        // List elements lie back to back, each the nested descriptor's size apart: element 2 of a
        // 40-byte record starts at byte 80.
        for (uint32_t i = 0; base && i < at<uint32_t>(rec, f.count_offset); ++i)
            a.push(record_json(*f.sub, base + size_t(i) * f.sub->size));
        return a;
    }
    }
    return Json();
}

// Stores the value only; the presence bit is left to set_member. Texts, lists and list elements
// are placed in the arena, and kinds without a case, such as bytes, return false.
bool set_field(const wirec::field_desc &f, void *rec, const Json &v, Arena &arena)
{
    using wirec::kind;
    switch (f.k) {
    case kind::boolean:
        at<uint8_t>(rec, f.offset) = uint8_t(v.as_int());
        return true;
    case kind::u32:
        at<uint32_t>(rec, f.offset) = uint32_t(v.as_int());
        return true;
    case kind::i32:
        at<int32_t>(rec, f.offset) = int32_t(v.as_int());
        return true;
    case kind::u64:
        at<uint64_t>(rec, f.offset) = uint64_t(v.as_int());
        return true;
    case kind::i64:
        at<int64_t>(rec, f.offset) = v.as_int();
        return true;
    case kind::string:
        at<char *>(rec, f.offset) = arena.str(v.as_string());
        return true;
    case kind::string_list:
        at<char **>(rec, f.offset) = arena.strs(strings_of(v), &at<uint32_t>(rec, f.count_offset));
        return true;
    case kind::u32_list: {
        std::vector<uint32_t> n;
        for (const Json &e : v.as_array())
            n.push_back(uint32_t(e.as_int()));
        at<uint32_t *>(rec, f.offset) = arena.u32s(n, &at<uint32_t>(rec, f.count_offset));
        return true;
    }
    // Each inner set_member marks its own presence bit. Members written before a failing one keep
    // their new values.
    case kind::message:
        // An object of the nested record's members.
        for (const auto &[name, x] : v.as_object())
            if (!set_member(*f.sub, static_cast<uint8_t *>(rec) + f.offset, name, x, arena))
                return false;
        return true;
    case kind::message_list: {
        // An array of such objects.
        const auto &items = v.as_array();
        // Room for at least one element is taken, so an empty array still gives a non-null pointer
        // with count 0. Members that an object does not name stay absent because the block is
        // zeroed.
        auto *base = static_cast<uint8_t *>(arena.raw(std::max<size_t>(items.size(), 1) * f.sub->size));
        for (size_t k = 0; k < items.size(); ++k)
            for (const auto &[name, x] : items[k].as_object())
                if (!set_member(*f.sub, base + k * f.sub->size, name, x, arena))
                    return false;
        // The list is attached only after all its members were set; a failure above leaves the
        // record's former list and count in place.
        at<uint8_t *>(rec, f.offset) = base;
        at<uint32_t>(rec, f.count_offset) = uint32_t(items.size());
        return true;
    }
    default:
        return false;
    }
}

// Calls fn on the nested records one level down, inline ones and list elements alike, and tells
// whether any call returned true. Deeper levels are reached because the callbacks recurse. The |=
// does not stop at the first hit, so all of them are visited.
template <class Fn> bool each_nested(const wirec::msg_desc &d, void *rec, Fn fn)
{
    bool any = false;
    for (uint32_t i = 0; i < d.field_count; ++i) {
        const wirec::field_desc &f = d.fields[i];
        if (f.k == wirec::kind::message) {
            any |= fn(*f.sub, static_cast<uint8_t *>(rec) + f.offset);
        } else if (f.k == wirec::kind::message_list) {
            auto *base = at<uint8_t *>(rec, f.offset);
            for (uint32_t k = 0; base && k < at<uint32_t>(rec, f.count_offset); ++k)
                any |= fn(*f.sub, base + size_t(k) * f.sub->size);
        }
    }
    return any;
}

} // namespace

const wirec::msg_desc *record_desc(uint32_t kind, int which)
{
    return static_cast<const wirec::msg_desc *>(tolv_instmgr_record_desc(kind, uint32_t(which)));
}

// Works in mutual recursion with field_json, which calls back here for nested records.
Json record_json(const wirec::msg_desc &d, const void *rec)
{
    Json out(Json::Object{});
    for (uint32_t i = 0; i < d.field_count; ++i) {
        const wirec::field_desc &f = d.fields[i];
        bool present = has(d, rec, f.number);
        // The parent's bit can be clear while a nested record has members: set_member, finding a
        // name only inside it, marks just the inner bit. The nested record is therefore rendered
        // first and counts as present if it has any member.
        if (!present && f.k == wirec::kind::message) {
            Json inner = field_json(f, rec);
            present = !inner.as_object().empty();
        }
        if (present)
            out[member_name(d, f.number)] = field_json(f, rec);
    }
    return out;
}

// A match at the top level ends the search. Otherwise the name is set in every nested record that
// has it, so with a list of three such elements all three get the value, and one success is enough
// for true.
bool set_member(const wirec::msg_desc &d, void *rec, std::string_view name, const Json &value, Arena &arena)
{
    for (uint32_t i = 0; i < d.field_count; ++i) {
        const wirec::field_desc &f = d.fields[i];
        if (member_name(d, f.number) == name) {
            if (!set_field(f, rec, value, arena))
                return false;
            // Marked after the value is stored, so a failed set_field does not make an absent
            // field present.
            mark(d, rec, f.number, true);
            return true;
        }
    }
    return each_nested(d, rec,
                       [&](const wirec::msg_desc &sd, void *sub) { return set_member(sd, sub, name, value, arena); });
}

// Unlike set_member, this goes on after a match and clears the name at the top level and in nested
// records alike.
bool omit_member(const wirec::msg_desc &d, void *rec, std::string_view name)
{
    bool found = false;
    for (uint32_t i = 0; i < d.field_count; ++i) {
        const wirec::field_desc &f = d.fields[i];
        if (member_name(d, f.number) != name)
            continue;
        mark(d, rec, f.number, false);
        // A nested record counts as present while any member of it is.
        if (f.k == wirec::kind::message)
            memset(static_cast<uint8_t *>(rec) + f.offset, 0, f.sub->size);
        // The text itself stays in the memory of its owner; only the record's pointer to it is
        // dropped.
        if (f.k == wirec::kind::string)
            at<char *>(rec, f.offset) = nullptr;
        found = true;
    }
    found |= each_nested(d, rec, [&](const wirec::msg_desc &sd, void *sub) { return omit_member(sd, sub, name); });
    return found;
}

// Measures first and encodes into a buffer of just that size, so the record must not change
// between the two calls.
std::string encode_record(const wirec::msg_desc &d, const void *rec)
{
    std::string out(wirec::measure(d, rec), '\0');
    wirec::encode(d, rec, out.data(), out.size(), nullptr, nullptr);
    return out;
}

// Lays out a 4-byte header length, most significant byte first, then the header, then the payload.
// A 12-byte header gives the prefix 00 00 00 0c; the payload's length is not part of it.
std::string frame(uint32_t function, uint32_t request_id, int32_t status, std::string_view payload)
{
    wirec_capi_header h{};
    h.function = function;
    h.request_id = request_id;
    h.status = status;
    h.final = 1;
    // Members 1 to 4 are marked set whatever their values, a zero status included.
    for (int k = 1; k <= 4; ++k)
        WIREC_SET(&h, k);
    // The first call has no buffer and only returns the size; the second writes into a string of
    // that size.
    std::string hb(wirec_capi_header_encode_ext(&h, nullptr, 0, nullptr, nullptr, 0), '\0');
    wirec_capi_header_encode_ext(&h, hb.data(), hb.size(), nullptr, nullptr, 0);
    uint32_t n = uint32_t(hb.size());
    std::string out{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    out += hb;
    out += payload;
    return out;
}

std::string to_hex(std::string_view bytes)
{
    static const char *digits = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: with a signed char, bytes from 0x80 up would give a negative
    // index. 0xaf becomes "af".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Reverses to_hex and expects its lower-case digits, which are not checked. A single digit left at
// the end is ignored, so "3af" gives the one byte 0x3a.
std::string from_hex(std::string_view hex)
{
    auto val = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += char((val(hex[i]) << 4) | val(hex[i + 1]));
    return out;
}

namespace
{
// Asks for at least one byte, so that null means failure and not an empty block.
void *malloc_block(uint64_t n, void *)
{
    return malloc(n ? n : 1);
}
void free_block(void *p, void *)
{
    free(p);
}
} // namespace

// The storage is counted in max_align_t units to suit any member's alignment, rounded up plus one
// spare: with 32-byte units, a 100-byte record takes 131 / 32 + 1 = 5. The descriptor is held by
// reference and must outlive this object.
OwnedRecord::OwnedRecord(const wirec::msg_desc &d, const void *src)
    : d_(d), mem_((d.size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t) + 1)
{
    wirec::duplicate(d_, mem_.data(), src, malloc_block, nullptr);
}

// Releases the blocks obtained through malloc_block with the matching free_block; the record's own
// storage goes afterwards with the vector.
OwnedRecord::~OwnedRecord()
{
    wirec::release(d_, mem_.data(), free_block, nullptr);
}

} // namespace tolvsim
