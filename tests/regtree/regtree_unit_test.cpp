// The system database within one process: the dispatcher on a path table,
// the string encoding, stored items and the library-present rule.
#include "regtree.h"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// Stands for "no node" in the child and sibling columns of the table below, and for "no handler"
// in the handler column.
constexpr uint32_t X = REGTREE_TGEN_NONE;

// What a handler saw; the keys are copied, they live only during the call.
struct Seen {
    // Stays empty when no handler ran, which is how the tests tell a refused path from one that
    // was served.
    std::string handler;
    uint32_t count = 0, absent = 0;
    std::vector<std::string> keys; // a number key as its decimal value
};
// get() clears this before each call, but the direct list and datalist calls do not. As record()
// appends, the keys then pile up behind those of the call before, so after such calls only the
// handler name is compared.
Seen g_seen;

// `numbers`: how many leading keys of the handler's path are number keys.
uint64_t record(const char *name, const regtree_edm_keys_t *keys, uint32_t numbers = 0)
{
    g_seen.handler = name;
    if (keys == nullptr)
        return 0;
    g_seen.count = keys->count;
    g_seen.absent = keys->absent;
    // A number key arrives as a pointer to uint32_t and a string key as NUL-terminated text. The
    // count in `numbers` must therefore match the handler's path, or the cast reads the wrong
    // type.
    for (uint32_t i = 0; i < keys->count; ++i)
        g_seen.keys.push_back(i < numbers ? std::to_string(*static_cast<const uint32_t *>(keys->key[i]))
                                          : std::string(static_cast<const char *>(keys->key[i])));
    return 0;
}
uint64_t log_list(regtree_edm_req_t *)
{
    // A list handler is given no keys, so the null pointer leaves count, absent and keys as they
    // were.
    return record("log_list", nullptr);
}
uint64_t log_get(regtree_edm_req_t *, const regtree_edm_keys_t *k)
{
    return record("log_get", k, 1);
}
uint64_t log_datalist(regtree_edm_req_t *, const regtree_edm_keys_t *k)
{
    return record("log_datalist", k, 1);
}
uint64_t stage_get(regtree_edm_req_t *, const regtree_edm_keys_t *k)
{
    return record("stage_get", k);
}
uint64_t add_get(regtree_edm_req_t *, const regtree_edm_keys_t *k)
{
    return record("add_get", k);
}
uint64_t keyword_get(regtree_edm_req_t *, const regtree_edm_keys_t *k)
{
    return record("keyword_get", k);
}
uint64_t packages_get(regtree_edm_req_t *, const regtree_edm_keys_t *k)
{
    return record("packages_get", k);
}

regtree_tgen_handler_t entry(regtree_edm_get_handler_t g, regtree_edm_list_handler_t l = nullptr,
                             regtree_edm_datalist_handler_t d = nullptr)
{
    // Functions not passed in stay null, so a node can have a handler entry and still refuse one
    // kind of request.
    regtree_tgen_handler_t h{};
    h.get = g;
    h.list = l;
    h.datalist = d;
    return h;
}

// log/N (list), log/N/S/S (get, datalist), issu/stage (get),
// add/source/S x 32 (get), activate/S (get) and activate/packages/S (get).
struct Table {
    std::vector<regtree_tgen_node_t> nodes;
    // The position here is what the handler column of node() refers to: 0 log_list, 1 log_get with
    // log_datalist, 2 stage_get, 3 add_get, 4 keyword_get, 5 packages_get.
    std::vector<regtree_tgen_handler_t> handlers{entry(nullptr, log_list), entry(log_get, nullptr, log_datalist),
                                                 entry(stage_get),         entry(add_get),
                                                 entry(keyword_get),       entry(packages_get)};
    regtree_tgen_table_t table{};

    Table()
    {
        // Nodes refer to each other by index, which is the order of the calls below. Inserting one
        // in the middle shifts every later index used as child or sibling.
        auto node = [&](const char *name, uint32_t kind, uint32_t child, uint32_t sibling, uint32_t handler,
                        uint32_t optional, uint32_t cont) {
            nodes.push_back(regtree_tgen_node_t{name, 0, kind, child, sibling, handler, optional, cont, {}});
        };
        node("log", REGTREE_TGEN_NAMED, 4, 1, X, 0, 1);        // 0
        node("issu", REGTREE_TGEN_NAMED, 7, 2, X, 0, 1);       // 1
        node("add", REGTREE_TGEN_NAMED, 8, 3, X, 0, 1);        // 2
        node("activate", REGTREE_TGEN_NAMED, 41, X, X, 0, 1);  // 3
        // This node has both a handler and a child, so a path may end here (log/5) or go on
        // (log/5/a/b).
        node(nullptr, REGTREE_TGEN_NUMBER_KEY, 5, X, 0, 0, 1); // 4  log/N
        node(nullptr, REGTREE_TGEN_STRING_KEY, 6, X, X, 0, 1); // 5  log/N/S
        node(nullptr, REGTREE_TGEN_STRING_KEY, X, X, 1, 0, 0); // 6  log/N/S/S
        node("stage", REGTREE_TGEN_NAMED, X, X, 2, 0, 0);      // 7
        node("source", REGTREE_TGEN_NAMED, 9, X, X, 0, 1);     // 8
        // Each key node is the child of the one before: i = 0 makes node 9 with child 10, i = 31
        // makes node 40 with no child. Only node 40 carries handler 3, and all 32 are marked
        // optional.
        for (uint32_t i = 0; i < 32; ++i)                      // 9..40 add/source/S x 32
            node(nullptr, REGTREE_TGEN_STRING_KEY, i < 31 ? 10 + i : X, X, i < 31 ? X : 3, 1, i < 31 ? 2 : 0);
        // The key node comes first and the fixed name is its sibling, so a lookup that took the
        // first match would hand "packages" to keyword_get.
        node(nullptr, REGTREE_TGEN_STRING_KEY, X, 42, 4, 0, 0); // 41 activate/S
        node("packages", REGTREE_TGEN_NAMED, 43, X, X, 0, 1);   // 42
        node(nullptr, REGTREE_TGEN_STRING_KEY, X, X, 5, 0, 0);  // 43 activate/packages/S
        // The pointers are taken after the last push_back, since growth can move the storage of
        // nodes. The table only borrows both vectors and is usable no longer than this object
        // lives.
        table = regtree_tgen_table_t{nodes.data(), handlers.data(), handlers.size(), 0};
    }
};

uint64_t get(const Table &t, const char *path)
{
    // Without this reset a path that reaches no handler would still show the name left by the
    // previous call.
    g_seen = {};
    regtree_edm_req_t req{};
    return backend_edm_get(&t.table, &req, path, &req.value, nullptr, nullptr);
}

TEST(RegtreeDispatch, PathsReachTheirHandlersWithTheirKeys)
{
    Table t;
    regtree_edm_req_t req{};
    // A number key may be written in hexadecimal; 0x1f is matched by the same node as 31.
    ASSERT_EQ(backend_edm_list(&t.table, &req, "log/0x1f", nullptr, &req.count, nullptr), 0u);
    EXPECT_EQ(g_seen.handler, "log_list");

    ASSERT_EQ(get(t, "log/31/a%2Fb/c"), 0u);
    EXPECT_EQ(g_seen.handler, "log_get");
    // String keys are handed over encoded.
    EXPECT_EQ(g_seen.keys, (std::vector<std::string>{"31", "a%2Fb", "c"}));
    // All three keys were given, so no bit is set.
    EXPECT_EQ(g_seen.absent, 0u);

    ASSERT_EQ(backend_edm_datalist(&t.table, &req, "log/0/x/y", nullptr, &req.count, nullptr), 0u);
    EXPECT_EQ(g_seen.handler, "log_datalist");

    ASSERT_EQ(get(t, "issu/stage"), 0u);
    EXPECT_EQ(g_seen.handler, "stage_get");

    // A fixed name wins over a key at the same level.
    ASSERT_EQ(get(t, "activate/packages/p1"), 0u);
    EXPECT_EQ(g_seen.handler, "packages_get");
    // "warm" matches no fixed name under activate, so it falls to the key node.
    ASSERT_EQ(get(t, "activate/warm"), 0u);
    EXPECT_EQ(g_seen.handler, "keyword_get");
}

TEST(RegtreeDispatch, RepeatedRunTakesOneToThirtyTwoKeys)
{
    Table t;
    // The path ends at node 11, which has no handler itself. add_get is reached because the rest
    // of the run is optional.
    ASSERT_EQ(get(t, "add/source/repo/p1/p2"), 0u);
    EXPECT_EQ(g_seen.handler, "add_get");
    EXPECT_EQ(g_seen.keys, (std::vector<std::string>{"repo", "p1", "p2"}));
    // One bit for each missing key, counted from bit 0: with three keys given, bits 0 to 2 are
    // clear and bits 3 to 31 are set.
    EXPECT_EQ(g_seen.absent, 0xfffffff8u);

    std::string path = "add/source";
    // The keys k0 to k31 fill nodes 9 to 40 exactly.
    for (int i = 0; i < 32; ++i)
        path += "/k" + std::to_string(i);
    ASSERT_EQ(get(t, path.c_str()), 0u);
    EXPECT_EQ(g_seen.count, 32u);
    EXPECT_EQ(g_seen.absent, 0u);
    EXPECT_EQ(g_seen.keys.back(), "k31");

    // A 33rd key finds no node, as node 40 has no child.
    EXPECT_EQ(get(t, (path + "/k32").c_str()), REGTREE_NO_DATA);
}

TEST(RegtreeDispatch, PathsWithoutAHandler)
{
    Table t;
    // These paths stop at a node without a handler, give text for a number key, run past a leaf or
    // match no name. "add/source" shows that the run needs at least one key, although its first
    // node is marked optional too.
    for (const char *path : {"log", "log/5/a", "log/five", "issu", "issu/stage/x", "nothing", "", "add/source"}) {
        EXPECT_EQ(get(t, path), REGTREE_NO_DATA) << path;
        EXPECT_EQ(g_seen.handler, "") << path;
    }
    // log/N has a list function only.
    EXPECT_EQ(get(t, "log/5"), REGTREE_NO_DATA);
    regtree_edm_req_t req{};
    // A missing table has its own code, so it cannot be mistaken for a path without a handler.
    EXPECT_EQ(backend_edm_get(nullptr, &req, "log/5", nullptr, nullptr, nullptr), REGTREE_DISPATCH);
}

TEST(RegtreeStringEncoding, RoundTripsAndRefusals)
{
    // The slash, the percent sign, control bytes, DEL and bytes from 0x80 up become a percent sign
    // and two uppercase hex digits, while space and colon stay.
    struct Case {
        const char *text, *encoded;
    } cases[] = {{"", ""},
                 {"plain-name_1.rpm", "plain-name_1.rpm"},
                 {"/harddisk:/x y", "%2Fharddisk:%2Fx y"},
                 {"100%", "100%25"},
                 {"tab\tnew\n\x7f\xc3\xa9", "tab%09new%0A%7F%C3%A9"}};
    for (const auto &c : cases) {
        char *enc = nullptr, *dec = nullptr;
        uint32_t elen = 0, dlen = 0;
        ASSERT_EQ(regtree_string_encode(c.text, &enc, &elen), 0u);
        EXPECT_STREQ(enc, c.encoded);
        // Lengths leave out the closing NUL: "100%" encodes to 6 characters and decodes back to 4.
        EXPECT_EQ(elen, strlen(c.encoded));
        ASSERT_EQ(regtree_string_decode(enc, &dec, &dlen), 0u);
        EXPECT_STREQ(dec, c.text);
        EXPECT_EQ(dlen, strlen(c.text));
        free(enc);
        free(dec);
    }
    // Bytes outside an escape pass through: a suffix added after encoding.
    char *dec = nullptr;
    // The length pointer may be null when the caller does not want the length.
    ASSERT_EQ(regtree_string_decode("ls%20%2Ftmp 2>&1", &dec, nullptr), 0u);
    EXPECT_STREQ(dec, "ls /tmp 2>&1");
    free(dec);
    // In turn: no digits, only one digit, a digit that is not hexadecimal, and an encoded zero
    // byte, which would end the C string early.
    for (const char *bad : {"%", "%4", "%G0", "a%00b"})
        EXPECT_EQ(regtree_string_decode(bad, &dec, nullptr), REGTREE_INVALID_ARG) << bad;
}

class RegtreeStore : public swdtest::RootedTest
{
};

TEST_F(RegtreeStore, BindNeedsTheLibraryMarker)
{
    regtree_conn_t *c = nullptr;
    EXPECT_EQ(regtree_library_present(), 0);
    EXPECT_EQ(_regtree_bind(&c, "/oper/show_version/", REGTREE_BIND_READER), REGTREE_LIB_ABSENT);
    ASSERT_EQ(regtree_install_library_marker(), 0u);
    EXPECT_EQ(regtree_library_present(), 1);
    struct stat st {
    };
    // lstat looks at the entry itself and does not follow it if it is a symbolic link.
    EXPECT_EQ(lstat(root.path(REGTREE_LIBRARY_MARKER).c_str(), &st), 0);
    ASSERT_EQ(_regtree_bind(&c, "/oper/show_version/", REGTREE_BIND_READER), 0u);
    _regtree_unbind(c);
}

TEST_F(RegtreeStore, ItemsSetAreReadBackWhileNoDataManagerServes)
{
    ASSERT_EQ(regtree_install_library_marker(), 0u);
    regtree_conn_t *w = nullptr, *r = nullptr;
    // One path ends in a slash and the other does not, yet what is set through w is read through
    // r, so both name the same place.
    ASSERT_EQ(_regtree_bind(&w, "/oper/show_version/", REGTREE_BIND_READER), 0u);
    ASSERT_EQ(_regtree_bind(&r, "/oper/show_version", REGTREE_BIND_READER), 0u);
    void *buf = nullptr;
    uint32_t len = 0;
    // An item that was never set gives no data, which callers can tell from a failure.
    EXPECT_EQ(regtree_item_get(r, "package", REGTREE_KIND_TEXT, &buf, &len, 0), REGTREE_NO_DATA);

    const char first[] = "pkg-a 1.0\n";
    const char second[] = "pkg-a 1.1\npkg-b 2.0\n";
    ASSERT_EQ(regtree_item_set(w, "package", REGTREE_KIND_TEXT, first, sizeof first, 1), 0u);
    // A second set replaces the whole item; nothing of the first text remains.
    ASSERT_EQ(regtree_item_set(w, "package", REGTREE_KIND_TEXT, second, sizeof second, 0), 0u);
    ASSERT_EQ(regtree_item_get(r, "package", REGTREE_KIND_TEXT, &buf, &len, 0), 0u);
    // sizeof counts the closing NUL, 10 + 10 + 1 = 21 bytes, so the buffer read back can be
    // compared as a C string.
    EXPECT_EQ(len, sizeof second);
    EXPECT_STREQ(static_cast<char *>(buf), second);
    free(buf);
    // The kind belongs to the stored item: asking for another kind is a failure, not missing data.
    EXPECT_EQ(regtree_item_get(r, "package", REGTREE_KIND_PARCEL, &buf, &len, 0), REGTREE_FAILURE);
    // An item name is one name in the store, whatever it holds.
    EXPECT_EQ(regtree_item_set(w, "..", REGTREE_KIND_TEXT, first, sizeof first, 0), REGTREE_INVALID_ARG);
    // Slashes and dots inside a longer name are accepted but not resolved as a path, so no item
    // "b" appears.
    ASSERT_EQ(regtree_item_set(w, "a/../b", REGTREE_KIND_TEXT, first, sizeof first, 0), 0u);
    EXPECT_EQ(regtree_item_get(r, "b", REGTREE_KIND_TEXT, &buf, &len, 0), REGTREE_NO_DATA);

    // An item another user left there is not believed.
    if (geteuid() == 0) {
        std::string dir = root.dir() + "/run/swdeployd/1/regtree/items";
        std::string cmd = "chown -R 65534 " + dir;
        // Both the directory and the items in it change owner, and after that reading and writing
        // are refused alike.
        ASSERT_EQ(system(cmd.c_str()), 0);
        EXPECT_EQ(regtree_item_get(r, "package", REGTREE_KIND_TEXT, &buf, &len, 0), REGTREE_FAILURE);
        EXPECT_EQ(regtree_item_set(w, "package", REGTREE_KIND_TEXT, first, sizeof first, 0), REGTREE_FAILURE);
    }
    _regtree_unbind(w);
    _regtree_unbind(r);
}

} // namespace
