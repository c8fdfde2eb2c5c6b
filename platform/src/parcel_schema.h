// Parser of parcel schema texts, full and compact, shared by the record
// encoding and by the schema generator (parcelgen).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace parcel
{

enum class Kind : uint8_t { text, int32, int32d, enumeration, list, optional, ref };

struct Type {
    Kind kind = Kind::text;
    uint32_t ref = 0;            // Kind::ref: the sub-type's number
    std::string enum_name;       // Kind::enumeration, full form only
    std::shared_ptr<Type> inner; // Kind::list and Kind::optional
};

struct Member {
    std::string name; // empty in the compact form and for a bare alias
    Type type;
};

struct Def {
    uint32_t number = 0;
    bool alias = false; // a bare body ($4=s); always false in the compact form
    std::vector<Member> members;
};

struct Schema {
    std::vector<Def> defs; // defs[0] is the record itself
    const Def *find(uint32_t number) const;
};

// Parses `text`. In the full form members are named ("{Name}s") and
// enumerations carry their name ("[name]e"); the compact form has neither.
// Checks: unique type numbers, every reference defined, sub-types only inside
// lists and optional values. Returns false with a reason in `err`.
bool parse_schema(std::string_view text, bool full, Schema &out, std::string &err);

// The compact form of a parsed schema.
std::string compact_text(const Schema &schema);
std::string type_text(const Type &type, bool full);

// h = h*33 + b over the bytes of the name, from 0, modulo 2^32.
uint32_t name_hash(std::string_view name);

} // namespace parcel
