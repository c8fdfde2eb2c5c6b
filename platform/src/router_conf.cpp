// The router configuration's text: one table of keys per section drives both
// the reader and the printer, so that what is read is what is printed.
#include "swd/router_conf.hpp"

#include <arpa/inet.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <functional>

namespace swd
{

namespace
{

constexpr std::string_view k_archs_prefix = "archs.";

// Strips blanks at both ends and yields an empty view for a line of blanks only. Counting '\r' as
// a blank lets files with CRLF line ends read the same.
std::string_view trim(std::string_view s)
{
    constexpr std::string_view ws = " \t\r\n";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos)
        return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The whole text must be the number: from_chars stops at the first character it can't use, so the
// `end` test rejects "12x". Signs, empty text, overflow and values above `max` give nullopt too.
std::optional<uint32_t> to_u32(std::string_view v, uint32_t max)
{
    uint32_t x = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || x > max)
        return std::nullopt;
    return x;
}

std::optional<uint32_t> to_ipv4(std::string_view v)
{
    in_addr a{};
    if (inet_pton(AF_INET, std::string(v).c_str(), &a) != 1)
        return std::nullopt;
    return ntohl(a.s_addr);
}

std::string ipv4_text(uint32_t a)
{
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." + std::to_string((a >> 8) & 0xff) +
           "." + std::to_string(a & 0xff);
}

// Each part is cut to its low 8 bits, so a part too large can't spill into its neighbour.
uint32_t ipv4(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    return (a & 0xff) << 24 | (b & 0xff) << 16 | (c & 0xff) << 8 | (d & 0xff);
}

// The match is exact and case-sensitive: "Yes" is refused. Whichever spelling is read, flag()
// prints back "yes" or "no".
std::optional<bool> to_flag(std::string_view v)
{
    for (std::string_view t : {"yes", "true", "1", "on"})
        if (v == t)
            return true;
    for (std::string_view f : {"no", "false", "0", "off"})
        if (v == f)
            return false;
    return std::nullopt;
}

// Runs of separators count as one, so "a, b" gives two words and no empty one between them.
// join_words() writes single spaces, which this reads back to the same list.
std::vector<std::string> split_words(std::string_view v)
{
    std::vector<std::string> out;
    std::string w;
    for (char c : v) {
        if (c == ' ' || c == ',' || c == '\t') {
            if (!w.empty())
                out.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    if (!w.empty())
        out.push_back(w);
    return out;
}

std::string join_words(const std::vector<std::string> &words)
{
    std::string out;
    for (const auto &w : words)
        out += (out.empty() ? "" : " ") + w;
    return out;
}

// An empty value is printed without a trailing blank; parse() reads "key =" as an empty value.
std::string line(std::string_view key, std::string_view value)
{
    return std::string(key) + (value.empty() ? " =" : " = ") + std::string(value) + "\n";
}

// One key of a section: how its value is read (the empty string, or why the
// text is no value of it) and printed. A key is printed when `always` or when
// its value differs from that of a default section.
template <typename T> struct Field {
    std::string_view key;
    bool always;
    std::function<std::string(T &, std::string_view)> read;
    std::function<std::string(const T &)> text;
};

// The lambdas capture by value because they outlive this call inside the static field tables. A
// refused value leaves the member unchanged.
template <typename T> Field<T> number(std::string_view key, uint32_t T::*m, uint32_t max, bool always = false)
{
    return {key, always,
            [=](T &t, std::string_view v) {
                auto n = to_u32(v, max);
                if (!n)
                    return "'" + std::string(v) + "' is not a number from 0 to " + std::to_string(max);
                t.*m = *n;
                return std::string();
            },
            [=](const T &t) { return std::to_string(t.*m); }};
}

// Any text is accepted, including the empty one, so read() never reports a fault here.
template <typename T> Field<T> text(std::string_view key, std::string T::*m, bool always = false)
{
    return {key, always,
            [=](T &t, std::string_view v) {
                t.*m = v;
                return std::string();
            },
            [=](const T &t) { return t.*m; }};
}

template <typename T> Field<T> flag(std::string_view key, bool T::*m)
{
    return {key, false,
            [=](T &t, std::string_view v) {
                auto f = to_flag(v);
                if (!f)
                    return "'" + std::string(v) + "' is not yes or no";
                t.*m = *f;
                return std::string();
            },
            [=](const T &t) { return std::string(t.*m ? "yes" : "no"); }};
}

// An unset address prints as empty text, equal to that of a default section, so print_keys()
// leaves the key out. That matters because the reader refuses an empty address.
template <typename T> Field<T> address(std::string_view key, std::optional<uint32_t> T::*m)
{
    return {key, false,
            [=](T &t, std::string_view v) {
                auto a = to_ipv4(v);
                if (!a)
                    return "'" + std::string(v) + "' is not an IPv4 address";
                t.*m = *a;
                return std::string();
            },
            [=](const T &t) { return t.*m ? ipv4_text(*(t.*m)) : std::string(); }};
}

// The table is built once, and its order is the order of the printed keys. A key added here is
// both read and printed; without an entry it would land in `router_other`.
const std::vector<Field<RouterConf>> &router_fields()
{
    using R = RouterConf;
    static const std::vector<Field<R>> fields = {
        number<R>("number", &R::number, 255, true),
        text<R>("name", &R::name),
        text<R>("platform", &R::platform, true),
        {"platform_type", false,
         [](R &r, std::string_view v) {
             // The member is an int, so the limit is INT_MAX rather than UINT32_MAX; this keeps
             // the cast below in range.
             auto n = to_u32(v, INT_MAX);
             if (!n)
                 return "'" + std::string(v) + "' is not a number from 0 to " + std::to_string(INT_MAX);
             r.platform_type = static_cast<int>(*n);
             return std::string();
         },
         [](const R &r) { return std::to_string(r.platform_type); }},
        {"chassis", false,
         [](R &r, std::string_view v) {
             if (v != "centralized" && v != "distributed")
                 return "'" + std::string(v) + "' is not centralized or distributed";
             r.centralized = v == "centralized";
             return std::string();
         },
         [](const R &r) { return std::string(r.centralized ? "centralized" : "distributed"); }},
        flag<R>("rp_plus_datapath", &R::rp_plus_datapath),
        flag<R>("simulation", &R::simulation),
        flag<R>("warm_activate", &R::warm_activate),
        address<R>("mcast_7", &R::mcast_7),
        address<R>("mcast_8", &R::mcast_8),
        text<R>("vrf_exec_cmd", &R::vrf_exec_cmd),
        number<R>("pkgdist_batch_size", &R::pkgdist_batch_size, UINT32_MAX),
        text<R>("admin_endpoint", &R::admin_endpoint),
        text<R>("signing_key", &R::signing_key),
    };
    return fields;
}

const std::vector<Field<RouterConf::Node>> &node_fields()
{
    using N = RouterConf::Node;
    static const std::vector<Field<N>> fields = {
        number<N>("rack", &N::rack, 255, true),
        number<N>("slot", &N::slot, 255, true),
        number<N>("instance", &N::instance, 255, true),
        number<N>("vm", &N::vm, 255, true),
        {"card_type", true,
         [](N &n, std::string_view v) {
             // The enum value is the index of the name, and the first null name ends the search.
             // The list in the message below is written by hand and must follow the names.
             for (uint32_t i = 0; platform_card_type_name(i); ++i) {
                 if (v == platform_card_type_name(i)) {
                     n.card_type = static_cast<platform_card_type>(i);
                     return std::string();
                 }
             }
             return "'" + std::string(v) + "' is not one of rp, drp, lc, sc, sp";
         },
         [](const N &n) { return std::string(platform_card_type_name(n.card_type)); }},
        number<N>("card_class", &N::card_class, UINT32_MAX),
        text<N>("instances", &N::instances),
        flag<N>("daemon", &N::daemon),
        address<N>("address", &N::address),
    };
    return fields;
}

// Applies key = value through the table; unknown keys go to `other`.
template <typename T>
std::string read_key(const std::vector<Field<T>> &fields, T &t, ConfEntries &other, std::string_view key,
                     std::string_view value)
{
    // A table key given twice is simply read again, so the last value wins. Unknown keys are kept
    // with all their repeats, and ConfEntries::find() also answers with the last.
    for (const auto &f : fields)
        if (f.key == key)
            return f.read(t, value);
    other.items.emplace_back(key, value);
    return {};
}

// Compares the printed texts, not the members, so one rule serves every kind of field. Keys marked
// `always` appear even with their default value.
template <typename T> std::string print_keys(const std::vector<Field<T>> &fields, const T &t, const T &defaults)
{
    std::string out;
    for (const auto &f : fields) {
        std::string v = f.text(t);
        if (f.always || v != f.text(defaults))
            out += line(f.key, v);
    }
    return out;
}

std::string print_entries(const ConfEntries &e)
{
    std::string out;
    for (const auto &[k, v] : e.items)
        out += line(k, v);
    return out;
}

// Faults of the router as a whole: nodes without room for their default
// address, and nodes that share a name, id or address.
std::optional<ConfError> check_nodes(const RouterConf &c, const std::vector<unsigned> &lines)
{
    for (size_t i = 0; i < c.nodes.size(); ++i) {
        const auto &n = c.nodes[i];
        unsigned at = i < lines.size() ? lines[i] : 0;
        // These limits keep the parts of the default address apart. With instance 15 and vm 14 the
        // last octet is 15 * 16 + 14 + 1 = 255, its highest value; vm 15 would pass it. A node
        // with an address of its own is exempt.
        if (!n.address && (n.slot >= 32 || n.instance >= 16 || n.vm >= 15))
            return ConfError{at, "node " + n.name + " needs an address (slot, instance or vm too high for the default)",
                             ERANGE};
        // Compares each node with those before it, so the fault is reported at the later of the
        // two. Addresses are compared as computed, which also catches a given address equal to
        // another node's default one.
        for (size_t j = 0; j < i; ++j) {
            const auto &o = c.nodes[j];
            const char *what = o.name == n.name                                   ? "name"
                               : o.id() == n.id()                                 ? "node id"
                               : o.address_in(c.number) == n.address_in(c.number) ? "address"
                                                                                  : nullptr;
            if (what)
                return ConfError{at, "node " + n.name + " has the " + what + " of node " + o.name, EEXIST};
        }
    }
    return std::nullopt;
}

} // namespace

// Searches from the end, so the last of several equal keys counts.
const std::string *ConfEntries::find(std::string_view key) const
{
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        if (it->first == key)
            return &it->second;
    return nullptr;
}

void ConfEntries::set(std::string_view key, std::string_view value)
{
    bool found = false;
    // Changes every entry with this key, not just the one find() returns, so no old value remains
    // to be printed. A new key goes to the end.
    for (auto &[k, v] : items) {
        if (k == key) {
            v = value;
            found = true;
        }
    }
    if (!found)
        items.emplace_back(key, value);
}

uint32_t RouterConf::Node::id() const
{
    return nodeid_make(rack, slot, instance, vm);
}

uint32_t RouterConf::Node::address_in(uint32_t router_number) const
{
    return address ? *address : ipv4(127, router_number, rack * 32 + slot, instance * 16 + vm + 1);
}

// The daemon flag makes self_index() choose this node when no name is asked for.
RouterConf::Node RouterConf::default_node()
{
    Node rp;
    rp.name = "0/RP0/VM0";
    rp.card_class = 1;
    rp.daemon = true;
    return rp;
}

// Goes through the text line by line, with `in` telling where a key belongs, and stops at the
// first fault. The result may have no nodes at all: the default node is not added here but by
// nodes_or_default(). `error` may be null and is written only on failure.
std::optional<RouterConf> RouterConf::parse(std::string_view text, ConfError *error)
{
    RouterConf c;
    enum class In { nothing, router, node, simulation, other } in = In::nothing;
    std::vector<unsigned> node_lines;
    auto fail = [&](unsigned at, std::string why) {
        if (error)
            *error = ConfError{at, std::move(why), EINVAL};
        return std::nullopt;
    };
    unsigned at = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view raw = text.substr(0, nl);
        // A last line without a newline leaves an empty rest, which ends the loop.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // Counted before blank lines are skipped, so reported numbers match the file.
        ++at;
        // A '#' starts a comment anywhere in the line, even inside a value: "name = a#b" reads as
        // "a".
        std::string_view l = trim(raw.substr(0, raw.find('#')));
        if (l.empty())
            continue;
        if (l.front() == '[') {
            // This also refuses a lone "[", so the header has at least two characters when `size()
            // - 2` is taken below.
            if (l.back() != ']')
                return fail(at, "section header without ']'");
            std::string_view section = trim(l.substr(1, l.size() - 2));
            if (section == "router") {
                in = In::router;
            } else if (section == "simulation") {
                in = In::simulation;
            } else if (section == "node" || section.substr(0, 5) == "node ") {
                // A bare "node" leaves an empty name here and is refused. A name such as "nodes"
                // doesn't match the test above and becomes an unknown section.
                std::string_view name = trim(section.substr(4));
                if (name.empty())
                    return fail(at, "node section without a name");
                // Every header starts a new node, so a repeated name isn't merged but reported by
                // check_nodes(). A repeated [router] or [simulation], in contrast, continues the
                // earlier one.
                c.nodes.emplace_back().name = name;
                node_lines.push_back(at);
                in = In::node;
            } else {
                // Unknown sections are kept with their entries, so print() can write them back.
                c.other_sections.push_back(Section{std::string(section), {}});
                in = In::other;
            }
            continue;
        }
        // Only the first '=' separates, so a value may itself contain one: "a = b=c" gives "b=c".
        size_t eq = l.find('=');
        if (eq == std::string_view::npos)
            return fail(at, "no '=' in the line");
        std::string_view key = trim(l.substr(0, eq)), value = trim(l.substr(eq + 1));
        if (key.empty())
            return fail(at, "no key before '='");
        std::string why;
        switch (in) {
        case In::nothing:
            return fail(at, "key " + std::string(key) + " before the first section");
        case In::router:
            if (key.substr(0, k_archs_prefix.size()) == k_archs_prefix) {
                if (key.size() == k_archs_prefix.size())
                    return fail(at, "archs key without a name");
                // The archs keys have names of their own choosing and so can't be in the field
                // table. A repeated key replaces the earlier list.
                c.set_archs(key.substr(k_archs_prefix.size()), split_words(value));
            } else {
                why = read_key(router_fields(), c, c.router_other, key, value);
            }
            break;
        case In::node:
            // The last node is the one whose header was read last, since In::node is set only
            // after a node is added.
            why = read_key(node_fields(), c.nodes.back(), c.nodes.back().other, key, value);
            break;
        case In::simulation:
            c.simulation_keys.items.emplace_back(key, value);
            break;
        case In::other:
            c.other_sections.back().entries.items.emplace_back(key, value);
            break;
        }
        if (!why.empty())
            return fail(at, std::string(key) + ": " + why);
    }
    // Runs after the whole text because default addresses depend on the router's number, and the
    // [router] section may come after the nodes. Its faults carry ERANGE or EEXIST instead of the
    // EINVAL of `fail`.
    if (auto e = check_nodes(c, node_lines)) {
        if (error)
            *error = *e;
        return std::nullopt;
    }
    return c;
}

// Writes a fixed order of sections, whatever the order of the text read: router, nodes,
// simulation, then unknown sections. Comments of the source text are not stored and so don't
// reappear.
std::string RouterConf::print() const
{
    static const RouterConf defaults;
    static const Node node_defaults;
    std::string out = "[router]\n" + print_keys(router_fields(), *this, defaults);
    for (const auto &[key, words] : archs)
        out += line(std::string(k_archs_prefix) + key, join_words(words));
    out += print_entries(router_other);
    for (const auto &n : nodes)
        out += "\n[node " + n.name + "]\n" + print_keys(node_fields(), n, node_defaults) + print_entries(n.other);
    if (!simulation_keys.items.empty())
        out += "\n[simulation]\n" + print_entries(simulation_keys);
    for (const auto &s : other_sections)
        out += "\n[" + s.name + "]\n" + print_entries(s.entries);
    return out;
}

// Groups 7 and 8 have addresses; others give nullopt. Without a configured one the router's number
// fills the third octet: router 3, group 7 gives 239.255.3.7.
std::optional<uint32_t> RouterConf::mcast(uint32_t group_id) const
{
    if (group_id == 7)
        return mcast_7.value_or(ipv4(239, 255, number, 7));
    if (group_id == 8)
        return mcast_8.value_or(ipv4(239, 255, number, 8));
    return std::nullopt;
}

const std::vector<std::string> *RouterConf::find_archs(std::string_view key) const
{
    for (const auto &[k, words] : archs)
        if (k == key)
            return &words;
    return nullptr;
}

// Replacing in place keeps the position of the key in the printed text, and returning at the first
// match suffices because keys added here stay unique.
void RouterConf::set_archs(std::string_view key, std::vector<std::string> words)
{
    for (auto &[k, w] : archs) {
        if (k == key) {
            w = std::move(words);
            return;
        }
    }
    archs.emplace_back(key, std::move(words));
}

const RouterConf::Node *RouterConf::find_node(std::string_view node_name) const
{
    for (const auto &n : nodes)
        if (n.name == node_name)
            return &n;
    return nullptr;
}

// Ids are computed from the position at each comparison, so a changed slot or rack counts at once.
// In a parsed configuration at most one node can match.
const RouterConf::Node *RouterConf::find_node(uint32_t nodeid) const
{
    for (const auto &n : nodes)
        if (n.id() == nodeid)
            return &n;
    return nullptr;
}

// Ranges and duplicates aren't checked here; check_nodes() runs only from parse(). The reference
// points into `nodes` and holds only until the next node is added.
RouterConf::Node &RouterConf::add_node(std::string_view node_name, uint32_t rack, uint32_t slot, uint32_t instance,
                                       uint32_t vm, platform_card_type card_type)
{
    Node &n = nodes.emplace_back();
    n.name = node_name;
    n.rack = rack;
    n.slot = slot;
    n.instance = instance;
    n.vm = vm;
    n.card_type = card_type;
    return n;
}

// Returns a copy and leaves `nodes` as it is; a caller that wants the default node in the
// configuration must store the result.
std::vector<RouterConf::Node> RouterConf::nodes_or_default() const
{
    return nodes.empty() ? std::vector<Node>{default_node()} : nodes;
}

// The index counts in the list of nodes_or_default(), so with no nodes configured it fits only
// once that list has been stored, as the router cache does before calling.
std::optional<size_t> RouterConf::self_index(std::string_view wanted) const
{
    std::vector<Node> all = nodes_or_default();
    for (size_t i = 0; i < all.size(); ++i)
        if (wanted.empty() ? all[i].daemon : all[i].name == wanted)
            return i;
    // An unknown name is a failure, but without a name the first node stands in when none has the
    // daemon flag. Index 0 exists because the list is never empty.
    if (!wanted.empty())
        return std::nullopt;
    return 0;
}

} // namespace swd
