// The JSON value: a recursive-descent reader and a one-line writer.
#include "json.hpp"

#include "swd/format.hpp"

namespace simcommon
{

namespace
{

// Fallbacks for the const accessors, which return references and so need an object that outlives
// the call.
const Json k_null;
const Json::Array k_empty_array;
const Json::Object k_empty_object;

// Escapes control characters so that a dumped value holds no raw newline, which the line framing
// of the control protocol depends on. Bytes from 0x80 up pass unchanged, so UTF-8 text stays as it
// is; the unsigned loop variable keeps them from comparing as below 0x20.
void dump_string(std::string &out, const std::string &s)
{
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (c < 0x20)
                out += swd::format("\\u%04x", c);
            else
                out += char(c);
        }
    }
    out += '"';
}

// The parse methods share the cursor i and consume what they accept. An empty result means the
// text is malformed; the cursor is not put back, so the whole parse is given up at the first
// failure.
struct Reader {
    std::string_view t;
    size_t i = 0;
    int depth = 0;

    void ws()
    {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r'))
            ++i;
    }
    // Moves the cursor only on a full match, so the caller can try one literal after another.
    bool lit(std::string_view w)
    {
        if (t.substr(i, w.size()) != w)
            return false;
        i += w.size();
        return true;
    }
    std::optional<std::string> str()
    {
        if (i >= t.size() || t[i] != '"')
            return std::nullopt;
        ++i;
        std::string s;
        while (i < t.size() && t[i] != '"') {
            char c = t[i++];
            if (c != '\\') {
                s += c;
                continue;
            }
            if (i >= t.size())
                return std::nullopt;
            char e = t[i++];
            switch (e) {
            case 'n':
                s += '\n';
                break;
            case 't':
                s += '\t';
                break;
            case 'r':
                s += '\r';
                break;
            case 'b':
                s += '\b';
                break;
            case 'f':
                s += '\f';
                break;
            case 'u': {
                if (i + 4 > t.size())
                    return std::nullopt;
                unsigned v = 0;
                for (int k = 0; k < 4; ++k) {
                    char h = t[i++];
                    v <<= 4;
                    if (h >= '0' && h <= '9')
                        v |= unsigned(h - '0');
                    else if (h >= 'a' && h <= 'f')
                        v |= unsigned(h - 'a' + 10);
                    else if (h >= 'A' && h <= 'F')
                        v |= unsigned(h - 'A' + 10);
                    else
                        return std::nullopt;
                }
                if (v < 0x80) {
                    s += char(v);
                } else if (v < 0x800) {
                    s += char(0xc0 | (v >> 6));
                    s += char(0x80 | (v & 0x3f));
                } else {
                    s += char(0xe0 | (v >> 12));
                    s += char(0x80 | ((v >> 6) & 0x3f));
                    s += char(0x80 | (v & 0x3f));
                }
                break;
            }
            // The escaped quote, backslash and slash stand for themselves.
            default:
                s += e;
            }
        }
        if (i >= t.size())
            return std::nullopt;
        ++i;
        return s;
    }
    // Chooses the parser by the first character after blanks. Arrays and objects come back here
    // for their members, so the depth count bounds the recursion: 64 nested values are read, a
    // 65th fails the parse. Without it a long run of "[" could exhaust the stack.
    std::optional<Json> value()
    {
        if (++depth > 64)
            return std::nullopt;
        ws();
        std::optional<Json> r;
        if (i >= t.size())
            r = std::nullopt;
        else if (t[i] == '{')
            r = object();
        else if (t[i] == '[')
            r = array();
        else if (t[i] == '"') {
            if (auto s = str())
                r = Json(std::move(*s));
        } else if (lit("null"))
            r = Json();
        else if (lit("true"))
            r = Json(true);
        else if (lit("false"))
            r = Json(false);
        else
            r = number();
        --depth;
        return r;
    }
    // Reads integers only. For "1.5" it stops after the 1, and the leftover ".5" then makes the
    // caller fail. Twenty characters are enough for both 18446744073709551615 and
    // -9223372036854775808.
    std::optional<Json> number()
    {
        size_t start = i;
        if (i < t.size() && t[i] == '-')
            ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9')
            ++i;
        if (i == start || (i == start + 1 && t[start] == '-') || i - start > 20)
            return std::nullopt;
        std::string n(t.substr(start, i - start));
        // strtoll sets errno on overflow but does not clear it on success, so an old value would
        // look like an overflow.
        errno = 0;
        long long v = strtoll(n.c_str(), nullptr, 10);
        if (errno != 0) {
            // An unsigned value above the signed range keeps its 64 bits, as the uint64_t
            // constructor does: 18446744073709551615 is stored as -1, and casting it back to
            // uint64_t restores it.
            unsigned long long u = strtoull(n.c_str(), nullptr, 10);
            return Json(int64_t(u));
        }
        return Json(int64_t(v));
    }
    std::optional<Json> array()
    {
        ++i;
        Json::Array a;
        ws();
        if (i < t.size() && t[i] == ']') {
            ++i;
            return Json(std::move(a));
        }
        for (;;) {
            // After a comma another value must follow, so "[1,]" fails here.
            auto v = value();
            if (!v)
                return std::nullopt;
            a.push_back(std::move(*v));
            ws();
            if (i < t.size() && t[i] == ',') {
                ++i;
                continue;
            }
            if (i < t.size() && t[i] == ']') {
                ++i;
                return Json(std::move(a));
            }
            return std::nullopt;
        }
    }
    // Reads key, colon and value in turn. After a comma a key is required, so a trailing comma
    // fails the parse.
    std::optional<Json> object()
    {
        ++i;
        Json::Object o;
        ws();
        if (i < t.size() && t[i] == '}') {
            ++i;
            return Json(std::move(o));
        }
        for (;;) {
            ws();
            auto k = str();
            ws();
            if (!k || i >= t.size() || t[i] != ':')
                return std::nullopt;
            ++i;
            auto v = value();
            if (!v)
                return std::nullopt;
            // With a repeated key the last value wins.
            o[*k] = std::move(*v);
            ws();
            if (i < t.size() && t[i] == ',') {
                ++i;
                continue;
            }
            if (i < t.size() && t[i] == '}') {
                ++i;
                return Json(std::move(o));
            }
            return std::nullopt;
        }
    }
};

// Appends to one string through the whole recursion. Members come out in the map's key order, not
// the order they were read in: {"b":1,"a":2} is written {"a":2,"b":1}, and equal values give equal
// text.
void dump_to(std::string &out, const Json &j)
{
    if (j.is_null())
        out += "null";
    else if (j.is_bool())
        out += j.as_bool() ? "true" : "false";
    else if (j.is_int())
        out += std::to_string(j.as_int());
    else if (j.is_string())
        dump_string(out, j.as_string());
    else if (j.is_array()) {
        out += '[';
        bool first = true;
        for (const Json &e : j.as_array()) {
            if (!first)
                out += ',';
            first = false;
            dump_to(out, e);
        }
        out += ']';
    } else {
        out += '{';
        bool first = true;
        for (const auto &[k, v] : j.as_object()) {
            if (!first)
                out += ',';
            first = false;
            dump_string(out, k);
            out += ':';
            dump_to(out, v);
        }
        out += '}';
    }
}

} // namespace

// An integer counts as true unless it is 0. Texts are not interpreted, so "true" in quotes gives
// the fallback.
bool Json::as_bool(bool d) const
{
    if (is_bool())
        return std::get<bool>(v_);
    if (is_int())
        return std::get<int64_t>(v_) != 0;
    return d;
}

// Also converts booleans and numeric texts. Base 0 lets the prefix choose the base: "0x1f" gives
// 31 and "010" gives 8.
int64_t Json::as_int(int64_t d) const
{
    if (is_int())
        return std::get<int64_t>(v_);
    if (is_bool())
        return std::get<bool>(v_) ? 1 : 0;
    if (is_string()) {
        const std::string &s = std::get<std::string>(v_);
        char *end = nullptr;
        long long v = strtoll(s.c_str(), &end, 0);
        // The whole text must be a number, so "12ab" gives the fallback. An empty text needs its
        // own test, because there the end pointer already stands on the terminating zero.
        if (!s.empty() && *end == '\0')
            return v;
    }
    return d;
}

// Integers are written in decimal; null, booleans, arrays and objects give the fallback.
std::string Json::as_string(std::string d) const
{
    if (is_string())
        return std::get<std::string>(v_);
    if (is_int())
        return std::to_string(std::get<int64_t>(v_));
    return d;
}

// A value of another kind reads as an empty array, so callers can loop over the result without
// checking. The reference points into this value and must not be kept past a change to it.
const Json::Array &Json::as_array() const
{
    return is_array() ? std::get<Array>(v_) : k_empty_array;
}

const Json::Object &Json::as_object() const
{
    return is_object() ? std::get<Object>(v_) : k_empty_object;
}

// Any other kind of value is discarded and replaced by an empty array, so this is for building,
// not for looking.
Json::Array &Json::array()
{
    if (!is_array())
        v_ = Array{};
    return std::get<Array>(v_);
}

// The non-const operator[] comes through here, so even reading a member that way turns a
// non-object into an object and adds a missing key as null.
Json::Object &Json::object()
{
    if (!is_object())
        v_ = Object{};
    return std::get<Object>(v_);
}

// Looks up without changing the value. A missing key and a key holding null give the same result;
// has() tells them apart.
const Json &Json::operator[](std::string_view key) const
{
    if (!is_object())
        return k_null;
    const auto &o = std::get<Object>(v_);
    auto it = o.find(std::string(key));
    return it == o.end() ? k_null : it->second;
}

bool Json::has(std::string_view key) const
{
    return is_object() && std::get<Object>(v_).count(std::string(key)) != 0;
}

std::string Json::dump() const
{
    std::string out;
    dump_to(out, *this);
    return out;
}

// The text must hold exactly one value: blanks around it are accepted, anything else after it
// fails, so "{} x" gives nothing. The result owns copies of its texts, so the view need not
// outlive the call.
std::optional<Json> Json::parse(std::string_view text)
{
    Reader r{text};
    auto v = r.value();
    r.ws();
    if (!v || r.i != text.size())
        return std::nullopt;
    return v;
}

// Keeps one entry per element, so positions match the array: ["a",7,null] gives "a", "7" and an
// empty text. Anything but an array gives an empty list.
std::vector<std::string> strings_of(const Json &j)
{
    std::vector<std::string> out;
    for (const Json &e : j.as_array())
        out.push_back(e.as_string());
    return out;
}

// An empty list becomes [], not null, because the array is made before any element is added.
Json json_strings(const std::vector<std::string> &v)
{
    Json::Array a;
    for (const auto &s : v)
        a.emplace_back(s);
    return Json(std::move(a));
}

} // namespace simcommon
