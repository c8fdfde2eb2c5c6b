/*
 * Turns a schema text such as $1=sa($2);$2=D; into a list of numbered definitions, and writes such
 * a list back as compact text. parse_schema runs a recursive-descent parser over the text in one
 * pass, then looks for repeated numbers, then checks references, which is why a definition may
 * refer to a later one. Failures travel up as false, with the reason left in the caller's err
 * string. type_text and compact_text rely on the tree that a successful parse builds, above all on
 * inner being set for lists and optional values.
 */
#include "parcel_schema.h"

#include <cctype>
#include <set>

namespace parcel
{

namespace
{

// Keeps a view of the text and a reference to err, so both must outlive the parser.
class Parser
{
  public:
    Parser(std::string_view text, bool full, std::string &err) : s_(text), full_(full), err_(err) {}

    bool schema(Schema &out)
    {
        if (s_.empty())
            return fail("empty schema text");
        while (pos_ < s_.size()) {
            Def d;
            if (!def(d))
                return false;
            out.defs.push_back(std::move(d));
        }
        return true;
    }

  private:
    bool fail(const std::string &why)
    {
        err_ = why + " at offset " + std::to_string(pos_);
        return false;
    }
    bool eat(char c)
    {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

    bool number(uint32_t &n)
    {
        size_t start = pos_;
        uint64_t v = 0;
        while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
            v = v * 10 + static_cast<uint64_t>(s_[pos_] - '0');
            // Tested after each digit, so v stays far below the 64-bit limit: 4294967295 passes
            // and 4294967296 fails.
            if (v > 0xffffffffu)
                return fail("type number too large");
            ++pos_;
        }
        if (pos_ == start)
            return fail("type number expected");
        n = static_cast<uint32_t>(v);
        return true;
    }

    bool def(Def &d)
    {
        if (!eat('$'))
            return fail("'$' expected");
        if (!number(d.number))
            return false;
        if (!eat('='))
            return fail("'=' expected");
        if (full_ && peek() != '{') {
            d.alias = true;
            Member m;
            if (!type(m.type, 0))
                return false;
            d.members.push_back(std::move(m));
        } else {
            // At the end of the text peek() gives '\0', not ';', so the loop goes on into a member
            // that fails to parse and the definition is refused.
            while (peek() != ';') {
                Member m;
                if (full_ && !member_name(m.name))
                    return false;
                if (!type(m.type, 0))
                    return false;
                d.members.push_back(std::move(m));
            }
        }
        // Reached only by a compact $1=; because in the full form the same text has already failed
        // as an alias without a type.
        if (d.members.empty())
            return fail("empty body");
        if (!eat(';'))
            return fail("';' expected");
        return true;
    }

    bool member_name(std::string &name)
    {
        if (!eat('{'))
            return fail("'{' expected");
        size_t start = pos_;
        while (pos_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[pos_])))
            ++pos_;
        if (pos_ == start || !eat('}'))
            return fail("member name of letters expected");
        // pos_ is now past the closing brace: for {Name} at offset 0, start is 1 and pos_ is 6, so
        // the length is 6 - 1 - 1 = 4.
        name.assign(s_.substr(start, pos_ - 1 - start));
        return true;
    }

    bool type(Type &t, int depth)
    {
        // Bounds the recursion here and in the later walks over the tree, check_refs and
        // type_text. The outermost type has depth 0, so 32 lists or optional values around a plain
        // type pass and 33 fail.
        if (depth > 32)
            return fail("types nested too deeply");
        char c = peek();
        ++pos_;
        switch (c) {
        case 's':
            t.kind = Kind::text;
            return true;
        case 'D':
            t.kind = Kind::int32;
            return true;
        case 'd':
            t.kind = Kind::int32d;
            return true;
        case 'e':
            if (full_)
                return fail("enumeration name expected before 'e'");
            t.kind = Kind::enumeration;
            return true;
        case '[': {
            if (!full_)
                return fail("enumeration name in compact form");
            size_t start = pos_;
            while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_'))
                ++pos_;
            if (pos_ == start || !eat(']') || !eat('e'))
                return fail("'[name]e' expected");
            t.kind = Kind::enumeration;
            t.enum_name.assign(s_.substr(start, pos_ - 2 - start));
            return true;
        }
        case 'a':
        case 'p': {
            t.kind = c == 'a' ? Kind::list : Kind::optional;
            t.inner = std::make_shared<Type>();
            if (!eat('('))
                return fail("'(' expected");
            if (!type(*t.inner, depth + 1))
                return false;
            if (!eat(')'))
                return fail("')' expected");
            return true;
        }
        case '$':
            t.kind = Kind::ref;
            return number(t.ref);
        default:
            // Steps back so that the offset in the message is that of the character that was not
            // understood.
            --pos_;
            return fail("type expected");
        }
    }

    std::string_view s_;
    bool full_;
    std::string &err_;
    size_t pos_ = 0;
};

// References are checked after parsing: each must name a definition of the
// same text and appear only inside a list or an optional value.
bool check_refs(const Type &t, bool inside_container, const Schema &s, std::string &err)
{
    if (t.kind == Kind::ref) {
        if (!inside_container) {
            err = "sub-type $" + std::to_string(t.ref) + " outside a list or optional value";
            return false;
        }
        if (s.find(t.ref) == nullptr) {
            err = "sub-type $" + std::to_string(t.ref) + " is not defined";
            return false;
        }
        return true;
    }
    // Only the nesting is followed, not what a reference points to, so definitions that refer to
    // each other cannot make this loop.
    if (t.inner)
        return check_refs(*t.inner, true, s, err);
    return true;
}

} // namespace

const Def *Schema::find(uint32_t number) const
{
    // The result points into defs and is lost once that vector changes. After a successful parse
    // at most one definition can match.
    for (const auto &d : defs)
        if (d.number == number)
            return &d;
    return nullptr;
}

bool parse_schema(std::string_view text, bool full, Schema &out, std::string &err)
{
    // A reused out starts empty; after a failure it may still hold definitions read before the
    // error.
    out.defs.clear();
    Parser p(text, full, err);
    if (!p.schema(out))
        return false;
    std::set<uint32_t> seen;
    for (const auto &d : out.defs)
        if (!seen.insert(d.number).second) {
            err = "type $" + std::to_string(d.number) + " defined twice";
            return false;
        }
    for (const auto &d : out.defs)
        for (const auto &m : d.members)
            if (!check_refs(m.type, d.alias, out, err))
                return false;
    return true;
}

std::string type_text(const Type &t, bool full)
{
    switch (t.kind) {
    case Kind::text:
        return "s";
    case Kind::int32:
        return "D";
    case Kind::int32d:
        return "d";
    case Kind::enumeration:
        return full ? "[" + t.enum_name + "]e" : "e";
    case Kind::list:
        return "a(" + type_text(*t.inner, full) + ")";
    case Kind::optional:
        return "p(" + type_text(*t.inner, full) + ")";
    case Kind::ref:
        return "$" + std::to_string(t.ref);
    }
    return {};
}

std::string compact_text(const Schema &schema)
{
    // Member and enumeration names drop out while the order stays: $1={Name}s{Mode}[mode]e;
    // becomes $1=se;.
    std::string out;
    for (const auto &d : schema.defs) {
        out += "$" + std::to_string(d.number) + "=";
        for (const auto &m : d.members)
            out += type_text(m.type, false);
        out += ";";
    }
    return out;
}

uint32_t name_hash(std::string_view name)
{
    uint32_t h = 0;
    // Bytes are taken as unsigned, so those from 0x80 up add 128 to 255 even where char is signed.
    // For ab the result is 97 * 33 + 98 = 3299, and an empty name gives 0.
    for (unsigned char b : name)
        h = h * 33u + b;
    return h;
}

} // namespace parcel
