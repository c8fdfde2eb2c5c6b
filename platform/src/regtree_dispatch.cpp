// The data managers' dispatcher: walks a path table along a request's path
// and calls the handler at its end with the keys met on the way.
#include "regtree.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace
{

// Stands for "no node" and "no handler" in the table's index fields, and for "nothing found yet"
// in the walk below.
constexpr uint32_t none = REGTREE_TGEN_NONE;
// Bounds the walk of a table whose links loop.
constexpr uint32_t max_steps = 1u << 20;

// Base 0 lets the prefix choose the notation: "16", "0x10" and "020" all give 16. A value above 32
// bits, such as "4294967296", is refused, and `v` is written only on success.
bool parse_number(const std::string &s, uint32_t &v)
{
    // strtoull would read an empty string as 0 and wrap "-1" to a huge value, so these are turned
    // away before it runs.
    if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ')
        return false;
    // strtoull sets errno on overflow but does not clear it on success; a stale value would make a
    // good number look bad.
    errno = 0;
    char *end = nullptr;
    unsigned long long n = std::strtoull(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || n > 0xffffffffULL)
        return false;
    v = static_cast<uint32_t>(n);
    return true;
}

bool is_key(uint32_t kind)
{
    return kind == REGTREE_TGEN_STRING_KEY || kind == REGTREE_TGEN_NUMBER_KEY || kind == REGTREE_TGEN_NUMBER_KEY5;
}

// Slashes at both ends are dropped, but an empty element in the middle is kept: "/a//b/" gives
// "a", "" and "b".
std::vector<std::string> split(std::string_view path)
{
    std::vector<std::string> out;
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    if (path.empty())
        return out;
    size_t start = 0;
    for (;;) {
        size_t slash = path.find('/', start);
        out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos)
            return out;
        start = slash + 1;
    }
}

// Matches one path element per table level, collecting keys, then picks the handler slot for `op`.
// REGTREE_DISPATCH reports unusable arguments, a bad table or an unknown operation;
// REGTREE_NO_DATA reports a path or operation that the table does not serve.
uint64_t dispatch(const regtree_tgen_table_t *t, regtree_edm_req_t *req, const char *path, uint32_t op)
{
    if (t == nullptr || t->nodes == nullptr || req == nullptr || path == nullptr)
        return REGTREE_DISPATCH;
    std::vector<std::string> elems = split(path);
    if (elems.empty())
        return REGTREE_NO_DATA;
    regtree_edm_keys_t keys{};
    // The key array points into `numbers` and `elems`, both local. A handler that suspends its
    // request must copy the keys it needs before it returns.
    uint32_t numbers[REGTREE_EDM_MAX_KEYS];
    uint32_t steps = 0;
    uint32_t level = 0; // first node of the current level
    uint32_t node = none;
    for (const std::string &e : elems) {
        if (level == none)
            return REGTREE_NO_DATA;
        // A fixed name wins over a key at the same level.
        uint32_t named = none, key = none;
        uint32_t number = 0;
        // The scan goes on after a key has matched, because a fixed name further along still takes
        // precedence. Among keys the first that fits is kept, so a string key hides the number
        // keys after it.
        for (uint32_t i = level; i != none; i = t->nodes[i].next_sibling) {
            // The count runs over the whole request, siblings and descents together, and is not
            // reset per level.
            if (++steps > max_steps)
                return REGTREE_DISPATCH;
            const regtree_tgen_node_t &n = t->nodes[i];
            if (n.kind == REGTREE_TGEN_NAMED && n.name != nullptr && e == n.name) {
                named = i;
                break;
            }
            if (key == none && n.kind == REGTREE_TGEN_STRING_KEY)
                key = i;
            else if (key == none && is_key(n.kind) && parse_number(e, number))
                key = i;
        }
        node = named != none ? named : key;
        if (node == none)
            return REGTREE_NO_DATA;
        const regtree_tgen_node_t &n = t->nodes[node];
        if (n.kind != REGTREE_TGEN_NAMED) {
            if (keys.count >= REGTREE_EDM_MAX_KEYS)
                return REGTREE_DISPATCH;
            if (n.kind == REGTREE_TGEN_STRING_KEY) {
                keys.key[keys.count] = e.c_str();
            } else {
                // The scan only tested that the text is a number; here it is parsed again into the
                // slot that the handler will read. It cannot fail, since the same text was
                // accepted before.
                parse_number(e, numbers[keys.count]);
                keys.key[keys.count] = &numbers[keys.count];
            }
            ++keys.count;
        }
        // An end node closes the path: if another element follows, the next round finds no level
        // and answers REGTREE_NO_DATA.
        level = n.continuation == REGTREE_TGEN_CONT_END ? none : n.first_child;
    }
    // A path that stops inside a repeated run reaches the handler at the end
    // of the run; the keys it did not give are marked absent.
    uint32_t slot = keys.count;
    // With one key given and two more nodes down to the handler, `slot` goes through 1 and 2 and
    // `absent` becomes binary 110, that is 6. Slots past the key array are passed over without a
    // mark.
    while (t->nodes[node].handler == none && t->nodes[node].continuation == REGTREE_TGEN_CONT_RUN &&
           t->nodes[node].first_child != none) {
        if (++steps > max_steps)
            return REGTREE_DISPATCH;
        node = t->nodes[node].first_child;
        if (slot < REGTREE_EDM_MAX_KEYS)
            keys.absent |= 1u << slot;
        ++slot;
    }
    uint32_t h = t->nodes[node].handler;
    if (h == none)
        return REGTREE_NO_DATA;
    // The handler index comes from the table, so it is checked against the count before it is
    // used.
    if (t->handlers == nullptr || h >= t->handler_count)
        return REGTREE_DISPATCH;
    const regtree_tgen_handler_t &entry = t->handlers[h];
    switch (op) {
    case REGTREE_EDM_OP_GET:
        return entry.get ? entry.get(req, &keys) : REGTREE_NO_DATA;
    case REGTREE_EDM_OP_LIST:
        // Unlike the other two operations, a list handler is not given the keys.
        return entry.list ? entry.list(req) : REGTREE_NO_DATA;
    case REGTREE_EDM_OP_DATALIST:
        return entry.datalist ? entry.datalist(req, &keys) : REGTREE_NO_DATA;
    }
    return REGTREE_DISPATCH;
}

} // namespace

extern "C" uint64_t backend_edm_get(const regtree_tgen_table_t *table, regtree_edm_req_t *req, const char *path,
                                    regtree_value_t *, uint32_t *, void **)
{
    return dispatch(table, req, path, REGTREE_EDM_OP_GET);
}

extern "C" uint64_t backend_edm_list(const regtree_tgen_table_t *table, regtree_edm_req_t *req, const char *path,
                                     regtree_value_t *, uint32_t *, void **)
{
    return dispatch(table, req, path, REGTREE_EDM_OP_LIST);
}

extern "C" uint64_t backend_edm_datalist(const regtree_tgen_table_t *table, regtree_edm_req_t *req, const char *path,
                                         regtree_value_t *, uint32_t *, void **)
{
    return dispatch(table, req, path, REGTREE_EDM_OP_DATALIST);
}

// The table format is fixed: generated tables are read as they are laid out.
static_assert(sizeof(regtree_tgen_node_t) == 48 && offsetof(regtree_tgen_node_t, kind) == 12 &&
              offsetof(regtree_tgen_node_t, continuation) == 32);
// The offsets are written as slot number times 8: `get` sits at 48, `list` at 88 and `datalist` at
// 96, the last slot of the 104 bytes.
static_assert(sizeof(regtree_tgen_handler_t) == 104 && offsetof(regtree_tgen_handler_t, get) == 6 * 8 &&
              offsetof(regtree_tgen_handler_t, list) == 11 * 8 && offsetof(regtree_tgen_handler_t, datalist) == 12 * 8);
static_assert(sizeof(regtree_tgen_table_t) == 32);
