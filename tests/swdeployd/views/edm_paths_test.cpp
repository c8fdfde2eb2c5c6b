// The four generated path tables, walked by the dispatcher: which function
// of which entry a path reaches, and with which keys. Copies of the tables
// keep their nodes and have recorders for handler entries; every row of the
// path list is checked against the entry it reaches and the functions that
// the real entry names.
#include "views/instmgr_edm.h"

#include "regtree.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace
{

// One recorded handler call. `entry` is the index of the handler entry in its table. A list
// function is passed no keys, so `keys` stays empty for it.
struct Call {
    std::string op;
    uint64_t entry = 0;
    std::vector<std::string> keys; // number keys in decimal
};
// Global because the handlers are plain functions with no argument that could carry test state.
// dispatch() clears it before each path.
std::vector<Call> calls;
// Kind of each key of the path being dispatched (number keys are read as numbers).
std::vector<bool> number_keys;

// The dispatcher hands the keys over as untyped pointers, so number_keys has to say, by position,
// which of them point at a uint32_t. A position past its end is read as text, so a number key that
// is not marked there would be taken for a string pointer.
std::vector<std::string> key_texts(const regtree_edm_keys_t *keys)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; keys != nullptr && i < keys->count; ++i) {
        if (i < number_keys.size() && number_keys[i])
            out.push_back(std::to_string(*static_cast<const uint32_t *>(keys->key[i])));
        else
            out.push_back(static_cast<const char *>(keys->key[i]));
    }
    return out;
}

// The handler signature has nothing that tells which entry was called, so the index is built into
// the function: each entry gets its own instantiation, and rec_get<19> can only record entry 19.
template <int I> uint64_t rec_get(regtree_edm_req_t *, const regtree_edm_keys_t *keys)
{
    calls.push_back({"get", I, key_texts(keys)});
    return 0;
}
template <int I> uint64_t rec_list(regtree_edm_req_t *)
{
    calls.push_back({"list", I, {}});
    return 0;
}
template <int I> uint64_t rec_datalist(regtree_edm_req_t *, const regtree_edm_keys_t *keys)
{
    calls.push_back({"datalist", I, key_texts(keys)});
    return 0;
}

// Expands the index sequence into one handler struct per number, so element i holds the recorders
// of entry i. The two members given as {} are left empty.
template <int... I> std::vector<regtree_tgen_handler_t> recorders(std::integer_sequence<int, I...>)
{
    return {regtree_tgen_handler_t{{}, rec_get<I>, {}, rec_list<I>, rec_datalist<I>}...};
}

// A table with the nodes of `real` and a recorder in every entry.
struct Recorded {
    // 80 is an upper bound on handler_count, because the loop below indexes the recorders by the
    // real table's entries. The largest table used here has 67; one with more than 80 needs this
    // number raised.
    explicit Recorded(const regtree_tgen_table_t &real) : handlers(recorders(std::make_integer_sequence<int, 80>()))
    {
        table = real;
        // A function the real entry lacks must be missing from the copy too. Otherwise the
        // recorder would answer an operation that the real table does not offer, and the expected
        // strings would not match.
        for (uint64_t i = 0; i < real.handler_count; ++i) {
            if (real.handlers[i].get == nullptr)
                handlers[i].get = nullptr;
            if (real.handlers[i].list == nullptr)
                handlers[i].list = nullptr;
            if (real.handlers[i].datalist == nullptr)
                handlers[i].datalist = nullptr;
        }
        // The table points into this object's own vector, so a copy of a Recorded would still use
        // the handlers of the object it was copied from.
        table.handlers = handlers.data();
    }
    std::vector<regtree_tgen_handler_t> handlers;
    regtree_tgen_table_t table;
};

// Sends one path through all three operations, so the result is in the order get, list, datalist.
// Return codes are not looked at: a path that reaches nothing shows as an empty list.
std::vector<Call> dispatch(const regtree_tgen_table_t &t, const std::string &path, const std::vector<bool> &numbers)
{
    calls.clear();
    number_keys = numbers;
    regtree_edm_req_t req{};
    backend_edm_get(&t, &req, path.c_str(), &req.value, nullptr, nullptr);
    backend_edm_list(&t, &req, path.c_str(), nullptr, &req.count, nullptr);
    backend_edm_datalist(&t, &req, path.c_str(), nullptr, &req.count, nullptr);
    return calls;
}

// Gives one comparable string, such as "get@1 datalist@1" when entry 1 has both functions and no
// list.
std::string ops(const std::vector<Call> &cs)
{
    std::string out;
    for (const Call &c : cs)
        out += (out.empty() ? "" : " ") + c.op + "@" + std::to_string(c.entry);
    return out;
}

TEST(EdmPaths, KeysAndRunsReachTheirEntries)
{
    Recorded oper(instmgr_edm_tgen_data), action(instmgr_edm_action_tgen_data),
        tolv_action(instmgr_edm_tolv_action_tgen_data);
    // log/N is the list row (entry 0), log/N/S/S the get and datalist row (1).
    EXPECT_EQ(ops(dispatch(oper.table, "log/5", {true})), "list@0");
    // The path matches N, S, S: "5" is read through the number pointer and the other two as text,
    // as the three flags say.
    std::vector<Call> got = dispatch(oper.table, "log/5/a/b", {true, false, false});
    EXPECT_EQ(ops(got), "get@1 datalist@1");
    EXPECT_EQ(got[0].keys, (std::vector<std::string>{"5", "a", "b"}));
    EXPECT_EQ(ops(dispatch(oper.table, "log/5/a", {true, false})), "");
    EXPECT_EQ(ops(dispatch(oper.table, "log/x", {false})), "") << "a number key takes numbers only";
    EXPECT_EQ(ops(dispatch(oper.table, "issu/stage", {})), "get@19");

    // The v2 entry with its number key and one text key.
    got = dispatch(action.table, "activate/issuv2/1/a#________#b", {true, false});
    ASSERT_EQ(ops(got), "get@44");
    EXPECT_EQ(got[0].keys, (std::vector<std::string>{"1", "a#________#b"}));

    // Runs of 32: fewer keys reach the run's end; a 33rd item has no node.
    std::string path = "add/source";
    // The path grows by one key per round, from add/source/k1 up to 33 keys, and every length up
    // to 32 has to end at entry 0.
    for (int i = 1; i <= 33; ++i) {
        path += "/k" + std::to_string(i);
        got = dispatch(tolv_action.table, path, std::vector<bool>(33, false));
        if (i <= 32) {
            ASSERT_EQ(ops(got), "get@0") << i;
            EXPECT_EQ(got[0].keys.size(), static_cast<size_t>(i));
        } else {
            EXPECT_EQ(ops(got), "") << "33 items";
        }
    }
}

// One line of the path list. `fn` holds the function names for get, list and datalist in that
// order, and a name is empty when the line gives none.
struct Row {
    std::string table, path, fn[3];
};

std::vector<Row> read_list()
{
    std::vector<Row> rows;
    // A file that cannot be opened gives no rows, which the row count in the test then reports.
    std::ifstream in(EDM_PATH_LIST);
    std::string line, table;
    while (std::getline(in, line)) {
        // Drops a trailing comment. Without a '#', find returns npos and substr keeps the whole
        // line.
        line = line.substr(0, line.find('#'));
        std::istringstream w(line);
        std::string first;
        if (!(w >> first))
            continue;
        // A table line names the table for all rows after it, up to the next such line.
        if (first == "table") {
            w >> table;
            continue;
        }
        Row r{table, first, {}};
        std::string word;
        while (w >> word) {
            size_t eq = word.find('=');
            if (eq == std::string::npos)
                continue;
            std::string op = word.substr(0, eq);
            // "get=f" puts f in slot 0 and "list=f" in slot 1; any other word before the '=' goes
            // to slot 2.
            r.fn[op == "get" ? 0 : op == "list" ? 1 : 2] = word.substr(eq + 1);
        }
        rows.push_back(r);
    }
    return rows;
}

// A null function gives "", which equals the empty name of a row without that operation. dladdr
// finds only symbols in the dynamic symbol table, so the handlers have to be exported from the
// test program; otherwise the name comes back as "?".
std::string name_of(const void *fn)
{
    Dl_info info{};
    if (fn == nullptr)
        return "";
    if (dladdr(fn, &info) == 0 || info.dli_sname == nullptr)
        return "?";
    return info.dli_sname;
}

// Every row: a concrete path (keys "k<i>" and numbers i), every key given
// and only the first, reaches its own entry with its keys, and that entry of
// the real table names the row's functions.
TEST(EdmPaths, EveryRowOfTheListReachesItsHandlerWithItsKeys)
{
    std::vector<Row> rows = read_list();
    // 123 is the sum of the four entry counts below: 29 + 13 + 14 + 67.
    ASSERT_EQ(rows.size(), 123u);
    struct T {
        const char *name;
        const regtree_tgen_table_t *real;
        uint64_t entries;
    } tables[] = {{"instmgr_edm_tgen_data", &instmgr_edm_tgen_data, 29},
                  {"instmgr_edm_tolv_oper_tgen_data", &instmgr_edm_tolv_oper_tgen_data, 13},
                  {"instmgr_edm_tolv_action_tgen_data", &instmgr_edm_tolv_action_tgen_data, 14},
                  {"instmgr_edm_action_tgen_data", &instmgr_edm_action_tgen_data, 67}};
    for (const T &t : tables)
        EXPECT_EQ(t.real->handler_count, t.entries) << t.name;
    std::string table;
    uint64_t entry = 0;
    for (const Row &r : rows) {
        // The entry number is the row's position within its table, so the rows have to be grouped
        // by table and stand in entry order.
        if (r.table != table)
            table = r.table, entry = 0;
        const T *t = nullptr;
        for (const T &c : tables)
            if (r.table == c.name)
                t = &c;
        ASSERT_NE(t, nullptr) << r.table;
        Recorded rec(*t->real);
        std::string path, first_path;
        std::vector<bool> numbers;
        std::vector<std::string> keys;
        std::istringstream parts(r.path);
        std::string p;
        bool run = false;
        while (std::getline(parts, p, '/')) {
            // "S*32" becomes the part "S" repeated 32 times; a part without a star is used once.
            int n = 1;
            if (size_t star = p.find('*'); star != std::string::npos)
                n = std::stoi(p.substr(star + 1)), p = p.substr(0, star), run = true;
            // Key values carry their position, so swapped or lost keys show: log/N/S/S becomes
            // log/7/k1/k2, with 7 as the number key at position 0.
            for (int i = 0; i < n; ++i) {
                std::string e;
                if (p == "S")
                    e = "k" + std::to_string(keys.size());
                else if (p == "N" || p == "B")
                    e = std::to_string(keys.size() + 7);
                else
                    e = p;
                path += (path.empty() ? "" : "/") + e;
                if (p == "S" || p == "N" || p == "B") {
                    numbers.push_back(p != "S");
                    keys.push_back(e);
                    // Remembers the path up to the first key of a run, for the second dispatch
                    // below. Keys that come before the run are part of it.
                    if (first_path.empty() && run)
                        first_path = path;
                }
            }
        }
        std::string want;
        const char *op_names[] = {"get", "list", "datalist"};
        for (int op = 0; op < 3; ++op)
            if (!r.fn[op].empty())
                want += (want.empty() ? "" : " ") + std::string(op_names[op]) + "@" + std::to_string(entry);
        std::vector<Call> got = dispatch(rec.table, path, numbers);
        EXPECT_EQ(ops(got), want) << r.table << " " << r.path;
        for (const Call &c : got) {
            if (c.op != "list") {
                EXPECT_EQ(c.keys, keys) << r.path;
            }
        }
        if (!first_path.empty()) {
            // `numbers` still describes the full path; the surplus flags do no harm because
            // key_texts stops at the keys it was given.
            got = dispatch(rec.table, first_path, numbers);
            EXPECT_EQ(ops(got), want) << r.path << " with its run's first key only";
        }
        // The recorders only prove which index was reached. The real table's entry at that index
        // is what ties the row to its function names.
        const regtree_tgen_handler_t &h = t->real->handlers[entry];
        EXPECT_EQ(name_of(reinterpret_cast<const void *>(h.get)), r.fn[0]) << r.path;
        EXPECT_EQ(name_of(reinterpret_cast<const void *>(h.list)), r.fn[1]) << r.path;
        EXPECT_EQ(name_of(reinterpret_cast<const void *>(h.datalist)), r.fn[2]) << r.path;
        ++entry;
    }
}

} // namespace
