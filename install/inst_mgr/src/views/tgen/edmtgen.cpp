// edmtgen: turns the list of the data managers' paths into their path tables:
//
//   edmtgen <path list> <output dir>
//
// writes <output dir>/instmgr_edm_tgen.h (the tables and every handler
// declared) and <output dir>/instmgr_edm_tgen.cpp (the tables, and a weak
// default of every handler that logs "<name> not built" and fails the
// request, so that the part that answers a path defines its handler normally
// and the link takes that definition). The format of the list is described at
// its top. A refusal names the list's line and stops with status 1.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{

constexpr unsigned none = 0xffffffffu;
enum Kind : unsigned { named = 1, string_key = 2, number_key5 = 5, number_key = 7 };
enum Cont : unsigned { cont_end = 0, cont_child = 1, cont_run = 2 };
enum Op { op_get, op_list, op_datalist };

struct Node {
    std::string name; // named elements only
    unsigned kind = named;
    unsigned first_child = none;
    unsigned next_sibling = none;
    unsigned handler = none;
    unsigned optional = 0;
    unsigned continuation = cont_end;
    bool in_run = false;
};

struct Handler {
    std::string fn[3];
};

struct Table {
    std::string name, root;
    std::vector<Node> nodes;
    std::vector<Handler> handlers;
};

// One element of a path after the runs are spread out.
struct Elem {
    unsigned kind;
    std::string name;
    bool in_run;
    unsigned optional;
};

[[noreturn]] void refuse(unsigned line, const std::string &why)
{
    std::fprintf(stderr, "edmtgen: line %u: %s\n", line, why.c_str());
    std::exit(1);
}

unsigned key_kind(const std::string &k)
{
    if (k == "S")
        return string_key;
    if (k == "N")
        return number_key;
    if (k == "B")
        return number_key5;
    return 0;
}

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

std::vector<Elem> parse_path(const std::string &path, bool first_key_required, unsigned line)
{
    std::vector<Elem> out;
    std::vector<std::string> parts = split(path, '/');
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string &p = parts[i];
        if (p.empty())
            refuse(line, "empty element in " + path);
        size_t star = p.find('*');
        if (star == std::string::npos) {
            if (unsigned k = key_kind(p))
                out.push_back({k, "", false, 0});
            else
                out.push_back({named, p, false, 0});
            continue;
        }
        unsigned k = key_kind(p.substr(0, star));
        int n = std::atoi(p.c_str() + star + 1);
        if (k == 0 || n < 1 || n > 32)
            refuse(line, "bad run " + p);
        // A run led by the ISSU v2 number key: B/S*20 is one run.
        bool led = !out.empty() && out.back().kind == number_key5;
        if (led)
            out.back().in_run = true, out.back().optional = 1;
        for (int r = 0; r < n; ++r)
            out.push_back({k, "", true, 1});
        if (first_key_required)
            out[out.size() - n - (led ? 1 : 0)].optional = 0;
    }
    return out;
}

// The node of `e` among the children that start at `first`; created (linked
// last) when missing.
unsigned child_of(Table &t, unsigned parent, const Elem &e)
{
    unsigned last = none;
    unsigned i = parent == none ? (t.nodes.empty() ? none : 0) : t.nodes[parent].first_child;
    for (; i != none; last = i, i = t.nodes[i].next_sibling) {
        const Node &n = t.nodes[i];
        if (n.kind == e.kind && n.name == e.name && n.in_run == e.in_run)
            return i;
    }
    Node n;
    n.name = e.name;
    n.kind = e.kind;
    n.in_run = e.in_run;
    n.optional = e.optional;
    t.nodes.push_back(n);
    unsigned idx = static_cast<unsigned>(t.nodes.size() - 1);
    if (last != none)
        t.nodes[last].next_sibling = idx;
    else if (parent != none)
        t.nodes[parent].first_child = idx;
    return idx;
}

void add_path(Table &t, const std::vector<Elem> &elems, const Handler &h, unsigned line)
{
    unsigned node = none;
    for (size_t i = 0; i < elems.size(); ++i) {
        unsigned parent = node;
        node = child_of(t, parent, elems[i]);
        if (parent != none && t.nodes[parent].continuation == cont_end)
            t.nodes[parent].continuation = t.nodes[parent].in_run && t.nodes[node].in_run ? cont_run : cont_child;
    }
    if (t.nodes[node].handler != none)
        refuse(line, "a second handler entry on one path");
    t.handlers.push_back(h);
    t.nodes[node].handler = static_cast<unsigned>(t.handlers.size() - 1);
}

const char *op_names[3] = {"get", "list", "datalist"};

std::string signature(int op, const std::string &fn)
{
    if (op == op_list)
        return "uint64_t " + fn + "(regtree_edm_req_t *req)";
    return "uint64_t " + fn + "(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)";
}

std::string num(unsigned v)
{
    if (v == none)
        return "NONE";
    return std::to_string(v);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: edmtgen <path list> <output dir>\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::fprintf(stderr, "edmtgen: cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<Table> tables;
    std::map<std::string, int> fn_op; // every handler and the one operation it serves
    std::vector<std::string> fn_order;
    std::string text;
    unsigned line = 0;
    while (std::getline(in, text)) {
        ++line;
        size_t hash = text.find('#');
        if (hash != std::string::npos)
            text.erase(hash);
        std::istringstream words(text);
        std::string first;
        if (!(words >> first))
            continue;
        if (first == "table") {
            Table t;
            if (!(words >> t.name >> t.root))
                refuse(line, "table needs a name and a root");
            tables.push_back(t);
            continue;
        }
        if (tables.empty())
            refuse(line, "path before the first table");
        Handler h;
        bool first_key_required = false;
        std::string w;
        while (words >> w) {
            if (w == "first-key-required") {
                first_key_required = true;
                continue;
            }
            size_t eq = w.find('=');
            int op = -1;
            for (int o = 0; o < 3 && eq != std::string::npos; ++o)
                if (w.compare(0, eq, op_names[o]) == 0)
                    op = o;
            if (op < 0 || eq + 1 >= w.size())
                refuse(line, "bad handler " + w);
            std::string fn = w.substr(eq + 1);
            auto [it, fresh] = fn_op.emplace(fn, op);
            if (!fresh && it->second != op)
                refuse(line, fn + " serves two operations");
            if (fresh)
                fn_order.push_back(fn);
            h.fn[op] = fn;
        }
        add_path(tables.back(), parse_path(first, first_key_required, line), h, line);
    }

    std::string dir = argv[2];
    std::ofstream hdr(dir + "/instmgr_edm_tgen.h");
    hdr << "/* Generated by edmtgen from the data managers' path list: do not edit. */\n"
           "#ifndef SWD_INSTMGR_EDM_TGEN_H\n#define SWD_INSTMGR_EDM_TGEN_H\n\n#include \"regtree.h\"\n\n"
           "#ifdef __cplusplus\nextern \"C\" {\n#endif\n\n";
    for (const Table &t : tables)
        hdr << "/* " << t.root << " */\nextern const regtree_tgen_table_t " << t.name << ";\n";
    hdr << "\n";
    for (const std::string &fn : fn_order)
        hdr << signature(fn_op[fn], fn) << ";\n";
    hdr << "\n#ifdef __cplusplus\n}\n#endif\n#endif\n";

    std::ofstream src(dir + "/instmgr_edm_tgen.cpp");
    src << "// Generated by edmtgen from the data managers' path list: do not edit.\n"
           "#include \"instmgr_edm_tgen.h\"\n#include \"core/instmgr_gl.h\"\n\n"
           "#define NONE REGTREE_TGEN_NONE\n\nextern \"C\" {\n\n";
    for (const std::string &fn : fn_order) {
        src << "__attribute__((weak)) " << signature(fn_op[fn], fn) << "\n{\n    (void)req;\n";
        if (fn_op[fn] != op_list)
            src << "    (void)keys;\n";
        src << "    INSTMGR_LOG(\"%s not built\\n\", \"" << fn << "\");\n    return REGTREE_FAILURE;\n}\n\n";
    }
    for (const Table &t : tables) {
        src << "static const regtree_tgen_node_t " << t.name << "_nodes[" << t.nodes.size() << "] = {\n";
        for (const Node &n : t.nodes) {
            src << "    {" << (n.kind == named ? "\"" + n.name + "\"" : std::string("nullptr")) << ", 0, " << n.kind
                << ", " << num(n.first_child) << ", " << num(n.next_sibling) << ", " << num(n.handler) << ", "
                << n.optional << ", " << n.continuation << ", {0, 0, 0}},\n";
        }
        src << "};\n\nstatic const regtree_tgen_handler_t " << t.name << "_handlers[" << t.handlers.size() << "] = {\n";
        for (const Handler &h : t.handlers) {
            src << "    {{}, " << (h.fn[op_get].empty() ? "nullptr" : h.fn[op_get]) << ", {}, "
                << (h.fn[op_list].empty() ? "nullptr" : h.fn[op_list]) << ", "
                << (h.fn[op_datalist].empty() ? "nullptr" : h.fn[op_datalist]) << "},\n";
        }
        src << "};\n\nconst regtree_tgen_table_t " << t.name << " = {" << t.name << "_nodes, " << t.name
            << "_handlers, " << t.handlers.size() << ", 0};\n\n";
    }
    src << "} // extern \"C\"\n";
    if (!hdr || !src) {
        std::fprintf(stderr, "edmtgen: cannot write into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
