// parcelgen: turns a schema set (schema texts, sub-type names, enumerations
// and description texts) into
//   <prefix>_lib.c      the schema library: schema texts, versions, the set's
//                       name, count and record list, description tables and
//                       their fetch functions;
//   <prefix>_records.h  the C records, enumerations and descriptor declarations;
//   <prefix>_parcels.c  layouts (offsetof), descriptors and the registration
//                       routine of the set.
//
// Input, one statement a line ('#' starts a comment line):
//   set <name> <major> <minor> <library file name>
//   record <name> <schema text>            (registration order)
//   subtype <number> <name>
//   enum <name> <value>:<enumerator> ...
//   describe <type> "<text>"               the type's own description
//   describe <type>.<member> "<text>"      a member's (or enumerator's) text
//   other <name> "<text>"                  a described name of no schema text
//
// Usage: parcelgen <input> <output directory> <prefix>
#include "../src/parcel_schema.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace parcel;

namespace
{

struct Enumeration {
    std::string name;
    std::vector<std::pair<int32_t, std::string>> values; // ascending value order
};

struct Record {
    std::string name;
    std::string text;
    Schema schema;
};

struct Row {
    uint32_t key;
    std::string name;
    std::string text;
};

struct Table {
    std::string type; // fetch function: parcel_fetch_<type>_<major>_<minor>
    std::vector<Row> rows;
};

struct SchemaSet {
    std::string name, library;
    uint32_t major = 0, minor = 0;
    std::vector<Record> records;
    std::map<uint32_t, std::string> type_names; // number -> name
    std::map<uint32_t, Def> defs;               // number -> its one definition
    std::map<uint32_t, std::string> def_texts;  // number -> definition text (full form)
    std::vector<Enumeration> enums;
    std::map<std::string, std::string> own_desc;                                         // type -> text
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> member_desc; // in input order
    std::vector<std::pair<std::string, std::string>> others;
};

[[noreturn]] void die(const std::string &why)
{
    throw std::runtime_error(why);
}

std::string quoted(const std::string &rest, int line)
{
    auto a = rest.find('"');
    auto b = rest.rfind('"');
    if (a == std::string::npos || b == a)
        die("line " + std::to_string(line) + ": quoted text expected");
    return rest.substr(a + 1, b - a - 1);
}

std::string def_text(const Def &d)
{
    std::string s = "$" + std::to_string(d.number) + "=";
    for (const auto &m : d.members)
        s += (d.alias ? "" : "{" + m.name + "}") + type_text(m.type, true);
    return s + ";";
}

SchemaSet read_input(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        die("cannot read " + path);
    SchemaSet set;
    std::string line;
    int no = 0;
    while (std::getline(in, line)) {
        ++no;
        std::istringstream ls(line);
        std::string word;
        if (!(ls >> word) || word[0] == '#')
            continue;
        std::string where = "line " + std::to_string(no) + ": ";
        if (word == "set") {
            if (!(ls >> set.name >> set.major >> set.minor >> set.library))
                die(where + "set <name> <major> <minor> <library>");
        } else if (word == "record") {
            Record r;
            if (!(ls >> r.name >> r.text))
                die(where + "record <name> <schema>");
            std::string err;
            if (!parse_schema(r.text, true, r.schema, err))
                die(where + r.name + ": " + err);
            set.records.push_back(std::move(r));
        } else if (word == "subtype") {
            uint32_t n = 0;
            std::string name;
            if (!(ls >> n >> name))
                die(where + "subtype <number> <name>");
            set.type_names[n] = name;
        } else if (word == "enum") {
            Enumeration e;
            if (!(ls >> e.name))
                die(where + "enum <name> <value>:<enumerator> ...");
            while (ls >> word) {
                auto colon = word.find(':');
                if (colon == std::string::npos)
                    die(where + "<value>:<enumerator> expected");
                e.values.emplace_back(std::stoi(word.substr(0, colon)), word.substr(colon + 1));
            }
            std::sort(e.values.begin(), e.values.end());
            set.enums.push_back(std::move(e));
        } else if (word == "describe" || word == "other") {
            std::string name, rest;
            ls >> name;
            std::getline(ls, rest);
            std::string text = quoted(rest, no);
            if (word == "other") {
                set.others.emplace_back(name, text);
            } else if (auto dot = name.find('.'); dot == std::string::npos) {
                set.own_desc[name] = text;
            } else {
                set.member_desc[name.substr(0, dot)].emplace_back(name.substr(dot + 1), text);
            }
        } else {
            die(where + "unknown statement " + word);
        }
    }
    if (set.name.empty() || set.records.empty())
        die("no set or no record");
    return set;
}

const Enumeration *find_enum(const SchemaSet &set, const std::string &name)
{
    for (const auto &e : set.enums)
        if (e.name == name)
            return &e;
    return nullptr;
}

void check_enums(const SchemaSet &set, const Type &t)
{
    if (t.kind == Kind::enumeration && find_enum(set, t.enum_name) == nullptr)
        die("enumeration " + t.enum_name + " is not declared");
    if (t.inner)
        check_enums(set, *t.inner);
}

void reach_type(const Schema &s, const Type &t, std::set<uint32_t> &reached);

void reach(const Schema &s, const Def &d, std::set<uint32_t> &reached)
{
    for (const auto &m : d.members)
        reach_type(s, m.type, reached);
}

void reach_type(const Schema &s, const Type &t, std::set<uint32_t> &reached)
{
    if (t.kind == Kind::ref && reached.insert(t.ref).second)
        reach(s, *s.find(t.ref), reached);
    if (t.inner)
        reach_type(s, *t.inner, reached);
}

// Every number is one type with one definition across the whole set.
void resolve_types(SchemaSet &set)
{
    for (const auto &r : set.records) {
        uint32_t own = r.schema.defs[0].number;
        auto it = set.type_names.find(own);
        if (it != set.type_names.end() && it->second != r.name)
            die("type $" + std::to_string(own) + " is named both " + it->second + " and " + r.name);
        set.type_names[own] = r.name;
        std::string canonical;
        for (size_t i = 0; i < r.schema.defs.size(); ++i) {
            const Def &d = r.schema.defs[i];
            if (i > 1 && d.number <= r.schema.defs[i - 1].number)
                die(r.name + ": sub-types not in ascending order");
            std::string text = def_text(d);
            canonical += text;
            auto [dt, fresh] = set.def_texts.emplace(d.number, text);
            if (!fresh && dt->second != text)
                die(r.name + ": $" + std::to_string(d.number) + " differs from its other definition");
            set.defs.emplace(d.number, d);
            for (const auto &m : d.members)
                check_enums(set, m.type);
        }
        if (canonical != r.text)
            die(r.name + ": schema text is not in canonical form");
        std::set<uint32_t> reached;
        reach(r.schema, r.schema.defs[0], reached);
        if (reached.size() != r.schema.defs.size() - 1)
            die(r.name + ": a sub-type is defined but never used");
    }
    for (const auto &[n, d] : set.defs)
        if (!set.type_names.count(n))
            die("type $" + std::to_string(n) + " has no name");
}

std::vector<std::string> member_names(const SchemaSet &set, const std::string &type)
{
    for (const auto &[n, name] : set.type_names)
        if (name == type) {
            std::vector<std::string> out;
            for (const auto &m : set.defs.at(n).members)
                out.push_back(m.name);
            return out;
        }
    if (const Enumeration *e = find_enum(set, type)) {
        std::vector<std::string> out;
        for (const auto &v : e->values)
            out.push_back(v.second);
        return out;
    }
    die("described type " + type + " is not a type of the set");
}

void sort_and_check(Table &t)
{
    std::sort(t.rows.begin(), t.rows.end(),
              [](const Row &a, const Row &b) { return static_cast<int32_t>(a.key) < static_cast<int32_t>(b.key); });
    for (size_t i = 1; i < t.rows.size(); ++i)
        if (t.rows[i].key == t.rows[i - 1].key)
            die(t.type + ": rows " + t.rows[i - 1].name + " and " + t.rows[i].name + " have the same key");
}

Row row(const std::string &name, const std::string &text)
{
    return Row{name_hash(name), name, text};
}

std::vector<Table> type_tables(const SchemaSet &set)
{
    std::set<std::string> described;
    for (const auto &[t, d] : set.own_desc)
        described.insert(t);
    for (const auto &[t, d] : set.member_desc)
        described.insert(t);
    std::vector<Table> out;
    for (const auto &type : described) {
        Table t{type, {}};
        if (auto it = set.own_desc.find(type); it != set.own_desc.end())
            t.rows.push_back(row(type, it->second));
        std::vector<std::string> members = member_names(set, type);
        if (auto it = set.member_desc.find(type); it != set.member_desc.end())
            for (const auto &[m, text] : it->second) {
                if (std::find(members.begin(), members.end(), m) == members.end())
                    die(type + " has no member " + m);
                t.rows.push_back(row(m, text));
            }
        if (const Enumeration *e = find_enum(set, type)) {
            std::string ids;
            for (const auto &[v, name] : e->values)
                ids += std::to_string(v) + ":" + name + ";";
            t.rows.push_back(row("%ids%", ids));
            if (t.rows.size() != e->values.size() + 2)
                die(type + ": every enumerator and the enumeration itself need a text");
        }
        sort_and_check(t);
        out.push_back(std::move(t));
    }
    for (const auto &[name, text] : set.others) {
        if (described.count(name))
            die(name + " is both a type and another described name");
        Table t{name, {row(name, text)}};
        out.push_back(std::move(t));
    }
    std::sort(out.begin(), out.end(), [](const Table &a, const Table &b) { return a.type < b.type; });
    return out;
}

std::vector<Table> subtype_tables(const SchemaSet &set)
{
    std::vector<Table> out;
    for (const auto &r : set.records) {
        if (r.schema.defs.size() < 2)
            continue;
        Table t{r.name + "_subtypes", {}};
        for (size_t i = 1; i < r.schema.defs.size(); ++i) {
            uint32_t n = r.schema.defs[i].number;
            t.rows.push_back(row(std::to_string(n), set.type_names.at(n)));
        }
        sort_and_check(t);
        out.push_back(std::move(t));
    }
    return out;
}

std::string c_string(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\' || c == '?')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08xu", v);
    return buf;
}

std::string version(const SchemaSet &set)
{
    return "_" + std::to_string(set.major) + "_" + std::to_string(set.minor);
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out)
        die("cannot write " + path);
}

std::string header_comment(const std::string &input)
{
    std::string base = input.substr(input.rfind('/') + 1);
    return "/* Generated by parcelgen from " + base + "; do not edit. */\n";
}

void emit_library(const SchemaSet &set, const std::string &out, const std::string &input)
{
    std::ostringstream s;
    s << header_comment(input) << "#include \"parcel.h\"\n\n";
    // Every name of a schema library is read by name when it is loaded.
    s << "#pragma GCC visibility push(default)\n\n";
    s << "const char *parcel_filename = " << c_string(set.name) << ";\n";
    s << "const uint32_t parcel_" << set.name << "_parcel_count = " << set.records.size() << ";\n";
    s << "const char *const parcel_" << set.name << "_parcels[" << set.records.size() << "] = {\n";
    for (const auto &r : set.records)
        s << "    " << c_string(r.name) << ",\n";
    s << "};\n\n";
    for (const auto &r : set.records) {
        s << "const char *parcel_bytecode_" << r.name << " = " << c_string(r.text) << ";\n";
        s << "const uint32_t parcel_major_version_" << r.name << " = " << set.major << ";\n";
        s << "const uint32_t parcel_minor_version_" << r.name << " = " << set.minor << ";\n";
    }
    std::vector<Table> tables = type_tables(set);
    for (auto &t : subtype_tables(set))
        tables.push_back(std::move(t));
    for (const auto &t : tables) {
        std::string fn = "parcel_fetch_" + t.type + version(set);
        s << "\nstatic const parcel_field_desc " << t.type << "_desc[" << t.rows.size() << "] = {\n";
        for (const auto &r : t.rows)
            s << "    {" << hex(r.key) << ", " << c_string(r.name) << ", " << c_string(r.text) << "},\n";
        s << "};\n";
        s << "const char *" << fn << "(const char *name);\n";
        s << "const char *" << fn << "(const char *name)\n{\n    return parcel_fetch_string(name, " << t.type
          << "_desc, " << t.rows.size() << ");\n}\n";
    }
    write_file(out, s.str());
}

// C names of types, as used in the records header.
struct CNames {
    const SchemaSet &set;

    std::string elem_tag(const Type &t) const
    {
        switch (t.kind) {
        case Kind::text:
            return "text";
        case Kind::int32:
        case Kind::int32d:
            return "int32";
        case Kind::enumeration:
            return t.enum_name;
        case Kind::optional:
            return "opt_" + elem_tag(*t.inner);
        case Kind::list:
            return "list_" + elem_tag(*t.inner);
        case Kind::ref:
            return set.type_names.at(t.ref);
        }
        return {};
    }
    std::string ctype(const Type &t) const
    {
        switch (t.kind) {
        case Kind::text:
            return "char *";
        case Kind::int32:
        case Kind::int32d:
            return "int32_t ";
        case Kind::enumeration:
            return t.enum_name + " ";
        case Kind::optional:
            return ctype(*t.inner) + "*";
        case Kind::list:
            return "parcel_list_" + elem_tag(*t.inner) + " ";
        case Kind::ref:
            return set.type_names.at(t.ref) + " ";
        }
        return {};
    }
};

void collect_lists(const Type &t, const CNames &c, std::map<std::string, std::string> &lists)
{
    if (t.kind == Kind::list)
        lists.emplace(c.elem_tag(*t.inner), c.ctype(*t.inner));
    if (t.inner)
        collect_lists(*t.inner, c, lists);
}

void emit_header(const SchemaSet &set, const std::string &out, const std::string &input, const std::string &guard)
{
    CNames c{set};
    std::ostringstream s;
    s << header_comment(input) << "#ifndef " << guard << "\n#define " << guard << "\n\n";
    s << "#include <stdint.h>\n\n#include \"parcel.h\"\n\n#ifdef __cplusplus\nextern \"C\" {\n#endif\n\n";
    for (const auto &e : set.enums) {
        s << "typedef enum " << e.name << " {\n";
        for (const auto &[v, name] : e.values)
            s << "    " << e.name << "_" << name << " = " << v << ",\n";
        s << "} " << e.name << ";\n\n";
    }
    std::map<std::string, std::string> lists;
    for (const auto &[n, d] : set.defs) {
        if (!d.alias)
            s << "typedef struct " << set.type_names.at(n) << " " << set.type_names.at(n) << ";\n";
        for (const auto &m : d.members)
            collect_lists(m.type, c, lists);
    }
    s << "\n";
    // Aliases of plain types first, then the lists, then aliases of lists.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto &[n, d] : set.defs)
            if (d.alias && (d.members[0].type.kind == Kind::list) == (pass == 1))
                s << "typedef " << c.ctype(d.members[0].type) << set.type_names.at(n) << ";\n";
        if (pass == 0) {
            s << "\n";
            for (const auto &[tag, elem] : lists)
                s << "typedef struct parcel_list_" << tag << " {\n    uint32_t count;\n    " << elem
                  << "*items;\n} parcel_list_" << tag << ";\n";
            s << "\n";
        }
    }
    for (const auto &[n, d] : set.defs) {
        if (d.alias)
            continue;
        s << "\nstruct " << set.type_names.at(n) << " {\n";
        for (const auto &m : d.members)
            s << "    " << c.ctype(m.type) << m.name << ";\n";
        s << "};\n";
    }
    s << "\n";
    for (const auto &r : set.records)
        s << "extern const parcel_descriptor " << r.name << "_parcel;\n";
    s << "\n/* Registers the " << set.records.size() << " records in order; 0 or the first failure. */\n";
    s << "uint32_t parcel_register_all_" << set.name << "_parcels(void);\n";
    s << "\n#ifdef __cplusplus\n}\n#endif\n#endif\n";
    write_file(out, s.str());
}

void emit_parcels(const SchemaSet &set, const std::string &out, const std::string &input, const std::string &header)
{
    std::ostringstream s;
    s << header_comment(input) << "#include <stddef.h>\n\n#include \"" << header << "\"\n\n";
    for (const auto &[n, d] : set.defs) {
        if (d.alias)
            continue;
        const std::string &name = set.type_names.at(n);
        s << "static const uint64_t " << name << "_offsets[" << d.members.size() << "] = {";
        for (size_t i = 0; i < d.members.size(); ++i)
            s << (i ? ", " : "") << "offsetof(" << name << ", " << d.members[i].name << ")";
        s << "};\n";
    }
    for (const auto &r : set.records) {
        const auto &defs = r.schema.defs;
        const std::string &own = set.type_names.at(defs[0].number);
        auto offsets = [&](const Def &d) {
            return d.alias ? std::string("NULL") : set.type_names.at(d.number) + "_offsets";
        };
        std::string subs = "NULL";
        if (defs.size() > 1) {
            subs = r.name + "_subtypes";
            s << "\nstatic const parcel_subtype_layout " << subs << "[" << defs.size() - 1 << "] = {\n";
            for (size_t i = 1; i < defs.size(); ++i)
                s << "    {" << defs[i].number << ", sizeof(" << set.type_names.at(defs[i].number) << "), "
                  << offsets(defs[i]) << "},\n";
            s << "};\n";
        }
        s << "\nstatic const parcel_layout " << r.name << "_layout = {" << defs.size() - 1 << ", sizeof(" << own
          << "), " << offsets(defs[0]) << ", " << subs << "};\n";
        s << "const parcel_descriptor " << r.name << "_parcel = {\n    PARCEL_DESCRIPTOR_FORMAT, " << c_string(r.name)
          << ", " << set.major << ", " << set.minor << ", " << c_string(set.library) << ", &" << r.name
          << "_layout,\n    " << c_string(r.text) << ",\n    " << c_string(compact_text(r.schema)) << ",\n};\n";
    }
    s << "\nuint32_t parcel_register_all_" << set.name << "_parcels(void)\n{\n";
    s << "    static const parcel_descriptor *const all[] = {\n";
    for (const auto &r : set.records)
        s << "        &" << r.name << "_parcel,\n";
    s << "    };\n";
    s << "    uint32_t rc = parcel_register_start();\n    if (rc != 0)\n        return rc;\n";
    s << "    for (size_t i = 0; i < sizeof all / sizeof all[0]; ++i) {\n";
    s << "        rc = parcel_register(all[i]);\n        if (rc != 0) {\n            parcel_register_abort();\n"
         "            return rc;\n        }\n    }\n";
    s << "    return parcel_register_end();\n}\n";
    write_file(out, s.str());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::cerr << "usage: parcelgen <input> <output directory> <prefix>\n";
        return 2;
    }
    try {
        std::string input = argv[1], dir = argv[2], prefix = argv[3];
        SchemaSet set = read_input(input);
        resolve_types(set);
        std::string guard = "SWD_GENERATED_";
        for (char ch : prefix + "_records_h")
            guard += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        emit_library(set, dir + "/" + prefix + "_lib.c", input);
        emit_header(set, dir + "/" + prefix + "_records.h", input, guard);
        emit_parcels(set, dir + "/" + prefix + "_parcels.c", input, prefix + "_records.h");
    } catch (const std::exception &e) {
        std::cerr << "parcelgen: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
