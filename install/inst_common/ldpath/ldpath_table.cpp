// File tables of the install view: creation, insertion of listed files with
// the first-wins rule, growth, lookup, release, and the view path of one real
// file.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <strings.h>
#include <unordered_map>
#include <vector>

#include "ldpath_internal.h"
#include "ldpath_private.h"
#include "ldpath_setup.h"
#include "ldpath_table.h"
#include "ldpath_table_private.h"
#include "ldpath_view_internal.h"
#include "swd/cptr.hpp"

namespace
{

// The view paths a table holds, for the duplicate check of an insertion. The
// table's own hash (a sum of 32-bit words) crowds paths that differ in a few
// characters into few buckets, so walking a chain costs thousands of
// comparisons in a large view; the table's layout, hash and chains stay as
// they are for whoever reads them, and this index lives beside the table.
// It is trusted only while it matches the table (same map, every entry
// indexed); otherwise it is made again from the entries.
struct ViewIndex {
    // The bucket array the index was made for. A different address means that the table was set up
    // anew, so the stored paths no longer describe it.
    inst_file_list **map = nullptr;
    // How many leading entries of files have been looked at, null ones included. It can therefore
    // be larger than the number of paths, and it is the place where the next update goes on.
    uint32_t indexed = 0;
    std::unordered_map<std::string_view, const inst_file *> paths; // keys: the entries' own view_path texts
};

// Guards g_indexes and is held through a whole insertion, so insertions into different tables also
// wait for each other. The lookup by view path works on the table's own chains and does not use
// the index.
std::mutex g_index_lock;
// Keyed by the table's address. A reference to an index stays good while other tables are added,
// because an unordered_map does not move its elements when it grows; index_of and the insertion
// rely on this.
std::unordered_map<const file_table *, ViewIndex> g_indexes;

// The index of the table, made or brought up to date; called with
// g_index_lock held.
ViewIndex &index_of(const file_table *table)
{
    // A table not seen before gets an empty index with a null map here, which differs from the
    // table's map and so takes the reset below.
    ViewIndex &idx = g_indexes[table];
    // An index that has seen more entries than the table now holds, say 5 against 3, contains
    // paths of entries that are gone, so it is emptied rather than trimmed.
    if (idx.map != table->map || idx.indexed > table->file_num) {
        idx.paths.clear();
        idx.indexed = 0;
        idx.map = table->map;
    }
    // Picks up where the last update ended. With 3 indexed and 5 in the table, entries 3 and 4 are
    // added; when the table was filled through the insertion below, there is usually nothing left
    // to do.
    for (; idx.indexed < table->file_num; ++idx.indexed) {
        const inst_file *f = table->files[idx.indexed];
        if (f != nullptr && f->view_path != nullptr)
            idx.paths.emplace(f->view_path, f);
    }
    return idx;
}

// The keys point into the entries' view_path texts, so deletion of a table calls this before it
// frees the entries.
void forget_index(const file_table *table)
{
    std::lock_guard<std::mutex> hold(g_index_lock);
    g_indexes.erase(table);
}

// The leading '/' is part of the text, so a search may start at the '/' that ends the directory
// above. The trailing one keeps a file named just "instances" from counting as such a directory.
constexpr std::string_view kInstances = "/instances/";

// Starts of `needle` in `text` that end at a '/' or at the end of the text,
// so that instance "1" does not match the directory of instance "10".
size_t find_component(std::string_view text, std::string_view needle)
{
    // A match that ends inside a longer name does not end the search. In
    // "/instances/10/x/instances/1/y" the needle "/instances/1" first matches at 0, where '0'
    // follows, and then at 15, where '/' follows, so 15 is returned.
    for (size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + 1)) {
        size_t end = pos + needle.size();
        if (end == text.size() || text[end] == '/')
            return pos;
    }
    return std::string_view::npos;
}

// Empty names are kept, unlike in the splitting of load paths: "0,,1" gives "0", "" and "1", and
// an empty list gives one empty name. Blanks are not trimmed. The caller must deal with empty
// names.
std::vector<std::string_view> split_names(std::string_view list)
{
    std::vector<std::string_view> names;
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string_view::npos)
            comma = list.size();
        names.push_back(list.substr(pos, comma - pos));
        pos = comma + 1;
    }
    return names;
}

// The view-relative path of a new-format file below its card-type directory
// (rest starts at the '/' that ends that directory), for the node's card
// instances: unchanged without instances; right after "/instances/<name>"
// for the first listed instance whose directory holds it; none when the file
// belongs to another instance.
std::optional<size_t> instance_relative(const char *kOp, std::string_view path, size_t rest, std::string_view instances)
{
    if (instances.empty())
        return rest;
    std::optional<size_t> rel = rest;
    for (std::string_view name : split_names(instances)) {
        // Set back for each name, because the name before may have cleared it. For a tail of
        // "/instances/1/bin/x" and the list "0,1", name "0" clears the value, and name "1" sets it
        // to the '/' before "bin".
        rel = rest;
        std::string_view tail = path.substr(rest);
        // A file without an instances directory belongs to all instances and keeps the path from
        // rest on.
        if (tail.find(kInstances) == std::string_view::npos)
            continue;
        std::string needle = std::string(kInstances) + std::string(name);
        // An empty name, as from "0,,1", counts as no match, so it cannot select a directory.
        size_t at = name.empty() ? std::string_view::npos : find_component(tail, needle);
        if (at != std::string_view::npos) {
            // The match position counts from the start of the tail, so rest is added to get back
            // to a position in the whole path; the needle's length then steps over the instance's
            // directory.
            rel = rest + at + needle.size();
            LDP_DBG(1, "Consider relevant instance file %.*s for path substr %.*s\n\n", static_cast<int>(path.size()),
                    path.data(), static_cast<int>(path.size() - *rel), path.data() + *rel);
            break;
        }
        LDP_DBG(1, "Skipped irrelvant instance file %.*s\n\n", static_cast<int>(path.size()), path.data());
        // If no later name matches, the cleared value reaches insert_file, which skips the file.
        rel.reset();
    }
    return rel;
}

// Turns one real path into an entry and hands it to the map. The result 0 does not mean that an
// entry was added: files outside the package root, of another instance or of another card type are
// passed over with 0, and so are duplicates.
uint64_t insert_file(file_table *table, const char *root, const char *pkg, const char *file_path, const char *md5,
                     int32_t vm_type, int32_t card_type)
{
    static constexpr char kOp[] = "inst_ldpath_file_table_insert_file";
    if (table == nullptr || pkg == nullptr || file_path == nullptr)
        return ldpath::kNullArg;
    std::optional<ldpath::DomainRoots> roots = ldpath::domain_roots(vm_type, true);
    if (!roots)
        return ldpath::kFailed;
    const bool new_fmt = ldpath::new_pkg_fmt();
    std::string instances;
    if (new_fmt) {
        char buf[4096] = {};
        // The list of instances is read again for each new-format file. A failure ends the
        // insertion before anything has been added to the table.
        uint64_t rc = read_card_instance_from_file(root, buf, sizeof buf);
        if (rc != 0) {
            LDP_DBG(1, "Issue reading card instance from instance file\n\n");
            return rc;
        }
        LDP_DBG(1, "Read card instance %s\n\n", buf);
        instances = buf;
    }

    std::string_view path(file_path);
    std::string_view pkg_root(roots->package_root);
    size_t pkg_dir_end = std::string_view::npos;
    if (path.find(pkg_root) != std::string_view::npos) {
        // With package root "/opt/pkgs", pkg "foo-1.0" and path "/opt/pkgs/foo-1.0/rp/bin/x", the
        // search starts at 9, finds the name at 10 and the '/' behind it at 17. Looking for that
        // '/' also covers a pkg that is just the beginning of the directory's name.
        size_t pkg_at = path.find(pkg, pkg_root.size());
        if (pkg_at != std::string_view::npos)
            pkg_dir_end = path.find('/', pkg_at);
    }
    std::optional<size_t> rel;
    std::string_view card_dir;
    if (pkg_dir_end != std::string_view::npos) {
        if (!new_fmt) {
            rel = pkg_dir_end;
        } else {
            // In the new format one more directory, the card type, lies between package and
            // content. In the example above it spans 18 and 19, card_dir is "rp", and the
            // view-relative path is "/bin/x"; the old format would keep "/rp/bin/x".
            size_t card_end = path.find('/', pkg_dir_end + 1);
            if (card_end != std::string_view::npos) {
                card_dir = path.substr(pkg_dir_end + 1, card_end - pkg_dir_end - 1);
                rel = instance_relative(kOp, path, card_end, instances);
            }
        }
    }
    if (!rel) {
        LDP_DBG(0, "Error! File '%s' is not in package root,  skipping \n", file_path);
        return 0;
    }
    std::string_view relative = path.substr(*rel);
    LDP_DBG(1, "View path (relative) %.*s \n", static_cast<int>(relative.size()), relative.data());
    // No separator is added, since the relative part begins with the '/' that ended the last
    // dropped directory. With a null root, view root "/opt/view" and "/bin/x" this gives
    // "/opt/view/bin/x".
    std::string view_path = std::string(root ? root : "") + roots->view_root + std::string(relative);

    if (new_fmt) {
        // The card-type directory names the caller's card type or all cards.
        std::string dir(card_dir);
        // An unknown card type gives "", and the test of the first character keeps that from
        // matching an empty directory name, as in a path with "//". Such a caller gets the files
        // under "all" and no others.
        const char *mine = instcomm_ldpath_get_card_type_str(card_type);
        bool ours = (mine[0] != '\0' && strcasecmp(dir.c_str(), mine) == 0) || strcasecmp(dir.c_str(), "all") == 0;
        if (!ours)
            return 0;
    }

    // The zero fill matters twice: inst_file_delete may run on an entry whose texts are not set
    // yet, and the md5 field is terminated whatever is copied into it.
    inst_file *entry = static_cast<inst_file *>(calloc(1, sizeof(inst_file)));
    if (entry == nullptr) {
        LDP_DBG(0, "Error! Can't allocate new file stucture\n");
        return ldpath::kNoMem;
    }
    entry->real_path = strdup(file_path);
    if (entry->real_path == nullptr) {
        LDP_DBG(0, "Error! Can't copy file path, strdup failed\n");
        inst_file_delete(&entry);
        return ldpath::kNullArg;
    }
    entry->view_path = swd::dup_text(view_path);
    if (entry->view_path == nullptr) {
        LDP_DBG(0, "Error! Can't copy file view path, strdup failed\n");
        inst_file_delete(&entry);
        return ldpath::kNullArg;
    }
    // One byte less than the field is copied, so the last byte stays zero; a longer text is cut. A
    // null md5 leaves the field empty.
    if (md5 != nullptr)
        strncpy(entry->md5, md5, sizeof entry->md5 - 1);
    LDP_DBG(1, "insert_file View path %s, actual path %s \n", entry->view_path, entry->real_path);
    // The entry is given away here. The map either keeps it or has already deleted it on return,
    // also for a duplicate with result 0, so it must not be used or freed afterwards.
    uint64_t rc = inst_ldpath_file_map_insert_file(table, entry);
    if (rc != 0)
        LDP_DBG(0, "Error! inst_ldpath_file_map_insert_file failed, %lx\n", rc);
    return rc;
}

} // namespace

extern "C" LDPATH_API uint32_t inst_ldpath_file_map_hash(const file_table *table, const char *view_path)
{
    // The test of map_size also prevents a division by zero in the modulo below.
    if (table == nullptr || view_path == nullptr || table->map_size == 0)
        return 0;
    size_t n = strlen(view_path);
    const auto *bytes = reinterpret_cast<const unsigned char *>(view_path);
    uint32_t sum = 0;
    size_t words = n / 4;
    for (size_t i = 0; i < words; ++i) {
        const unsigned char *w = bytes + 4 * i;
        // The word is put together byte by byte, lowest first, so the bucket depends neither on
        // the machine's byte order nor on the text's alignment. "/a/b" gives 0x622f612f, and
        // "/a/bc" adds 0x63 for the left-over byte, 0x622f6192, before the modulo.
        sum += static_cast<uint32_t>(w[0]) | static_cast<uint32_t>(w[1]) << 8 | static_cast<uint32_t>(w[2]) << 16 |
               static_cast<uint32_t>(w[3]) << 24;
    }
    // Left-over bytes are added with their sign: 0xe9 counts as -23 and lowers the sum. Insertion
    // and lookup must agree on this, or paths with such bytes would be sought in the wrong bucket.
    for (size_t i = 4 * words; i < n; ++i)
        sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(bytes[i])));
    return sum % table->map_size;
}

// The node refers to the file without owning it. Passing the present head of a chain as next puts
// the new node in front. On failure the caller's pointer is not written.
extern "C" LDPATH_API uint64_t inst_file_list_new(inst_file_list **node_p, inst_file *file, inst_file_list *next)
{
    if (node_p == nullptr)
        return ldpath::kNullArg;
    inst_file_list *node = static_cast<inst_file_list *>(malloc(sizeof(inst_file_list)));
    if (node == nullptr)
        return ldpath::kNoMem;
    node->file = file;
    node->next = next;
    *node_p = node;
    return 0;
}

// Releases the node alone. Its file and the rest of the chain are left, so the caller must have
// read next before.
extern "C" LDPATH_API void inst_file_list_node_delete(inst_file_list **node_p)
{
    static constexpr char kOp[] = "inst_file_list_node_delete";
    if (node_p == nullptr || *node_p == nullptr) {
        LDP_DBG(4, "file_list_node_p is already NULL\n");
        return;
    }
    free(*node_p);
    *node_p = nullptr;
}

// Also used for half-built entries, since free accepts the null texts they may have. The caller's
// pointer is cleared, which makes a second call through it harmless; other pointers to the entry
// are not.
extern "C" LDPATH_API void inst_file_delete(inst_file **file_p)
{
    static constexpr char kOp[] = "inst_file_delete";
    if (file_p == nullptr || *file_p == nullptr) {
        LDP_DBG(4, "file_p is already NULL\n");
        return;
    }
    free((*file_p)->view_path);
    free((*file_p)->real_path);
    free(*file_p);
    *file_p = nullptr;
}

extern "C" LDPATH_API uint64_t inst_file_table_new(file_table **file_table_pp)
{
    static constexpr char kOp[] = "inst_file_table_new";
    LDP_DBG(1, "Entering function %s, create map %d, table size %d, map size %d\n", kOp, 1, LDPATH_FILE_TABLE_STEP,
            LDPATH_FILE_MAP_SIZE);
    uint64_t rc = 0;
    if (file_table_pp == nullptr) {
        LDP_DBG(0, "Error! file_table_pp is NULL\n");
        rc = ldpath::kNullArg;
    } else {
        // The three allocations build on each other, and a failed one releases those before it.
        // The caller's pointer is written at the end, so it is untouched on failure.
        file_table *t = static_cast<file_table *>(calloc(1, sizeof(file_table)));
        if (t == nullptr) {
            LDP_DBG(0, "Error! Can't allocate new file table\n");
            rc = ldpath::kNoMem;
        } else if ((t->files = static_cast<inst_file **>(calloc(LDPATH_FILE_TABLE_STEP, sizeof(inst_file *)))) ==
                   nullptr) {
            LDP_DBG(0, "Error! Can't allocate %u entries for file table\n", LDPATH_FILE_TABLE_STEP);
            free(t);
            rc = ldpath::kNoMem;
        } else if ((t->map = static_cast<inst_file_list **>(calloc(LDPATH_FILE_MAP_SIZE, sizeof(inst_file_list *)))) ==
                   nullptr) {
            LDP_DBG(0, "Error! Can't allocate %u entries for file map\n", LDPATH_FILE_MAP_SIZE);
            free(t->files);
            free(t);
            rc = ldpath::kNoMem;
        } else {
            t->table_size = LDPATH_FILE_TABLE_STEP;
            t->map_size = LDPATH_FILE_MAP_SIZE;
            t->file_num = 0;
            forget_index(t); // a table released elsewhere may have had this address
            *file_table_pp = t;
        }
    }
    LDP_DBG(1, "Leaving  function %s, rc = %lx\n", kOp, rc);
    return rc;
}

// Takes ownership of file in every case: it ends up in the table or is deleted before the return.
// Callers must therefore not touch it after a failure or a duplicate.
extern "C" LDPATH_API uint64_t inst_ldpath_file_map_insert_file(file_table *table, inst_file *file)
{
    static constexpr char kOp[] = "inst_ldpath_file_map_insert_file";
    if (table == nullptr || file == nullptr || file->view_path == nullptr || table->map == nullptr) {
        inst_file_delete(&file);
        return ldpath::kNullArg;
    }
    std::unique_lock<std::mutex> hold(g_index_lock);
    ViewIndex *idx = nullptr;
    try {
        idx = &index_of(table);
    } catch (const std::bad_alloc &) {
        // A failure may leave the index partly updated, so it is dropped as a whole; the table
        // itself has not been changed yet.
        g_indexes.erase(table);
        inst_file_delete(&file);
        return ldpath::kNoMem;
    }
    // The bucket depends on the path and map_size, so the growth of the files array below does not
    // make it stale.
    uint32_t bucket = inst_ldpath_file_map_hash(table, file->view_path);
    if (auto held = idx->paths.find(file->view_path); held != idx->paths.end()) {
        // The first package in load-path order keeps the view path.
        LDP_DBG(4, "Skipping duplicate, a file with this view path already in the table %s\n",
                ldpath::or_null(held->second->real_path));
        inst_file_delete(&file);
        return 0;
    }
    LDP_DBG(4, "Current file num %d, table size %d \n", table->file_num, table->table_size);
    // A null array takes the same way as a full one, because realloc of null allocates.
    if (table->file_num >= table->table_size || table->files == nullptr) {
        LDP_DBG(3, "File table is full, re-alloc more space\n");
        uint32_t grown = table->table_size + LDPATH_FILE_TABLE_STEP;
        auto *files = static_cast<inst_file **>(realloc(table->files, grown * sizeof(inst_file *)));
        // realloc leaves the old block valid when it fails, so the new address is held apart until
        // it is checked; the table keeps its entries and size.
        if (files == nullptr) {
            LDP_DBG(0, "Error! Can't re-allocate %u entries for file table\n", grown);
            inst_file_delete(&file);
            return ldpath::kNoMem;
        }
        // realloc does not clear the added part, and the slots beyond the entries are kept null as
        // in a new table.
        for (uint32_t i = table->table_size; i < grown; ++i)
            files[i] = nullptr;
        table->files = files;
        table->table_size = grown;
    }
    inst_file_list *node = nullptr;
    // The node is made before the table is touched, so a failure here needs no undoing beyond the
    // deletion of the file.
    uint64_t rc = inst_file_list_new(&node, file, table->map[bucket]);
    if (rc != 0) {
        LDP_DBG(0, "Error! inst_file_list_new() failed, %lx\n", rc);
        inst_file_delete(&file);
        return rc;
    }
    table->map[bucket] = node;
    // From here the entry is in both structures: the array owns it, the chain refers to it. A
    // later failure concerns the index alone, so the insertion still counts as done.
    table->files[table->file_num++] = file;
    try {
        idx->paths.emplace(file->view_path, file);
        idx->indexed = table->file_num;
    } catch (const std::bad_alloc &) {
        g_indexes.erase(table); // made again from the entries on the next insertion
    }
    return 0;
}

extern "C" LDPATH_API uint64_t inst_ldpath_file_table_insert_file(file_table *table, const char *root, const char *pkg,
                                                                  const char *file_path, const char *md5,
                                                                  int32_t vm_type, int32_t card_type)
{
    static constexpr char kOp[] = "inst_ldpath_file_table_insert_file";
    return ldpath::no_throw([&]() -> uint64_t {
        LDP_DBG(4, "Entering function %s, zorv_root %s, package %s, file %s, md5 %s \n", kOp, ldpath::or_null(root),
                ldpath::or_null(pkg), ldpath::or_null(file_path), ldpath::or_null(md5));
        uint64_t rc = insert_file(table, root, pkg, file_path, md5, vm_type, card_type);
        LDP_DBG(4, "Leaving  function %s, rc = %lx\n", kOp, rc);
        return rc;
    });
}

// The entry returned belongs to the table and must not be freed; it is gone once the table is
// deleted. The view path must be spelled exactly as stored, with root and view root in front.
extern "C" LDPATH_API inst_file *instcomm_ldpath_find_file_by_view_path(const file_table *table, const char *view_path)
{
    static constexpr char kOp[] = "instcomm_ldpath_find_file_by_view_path";
    if (table == nullptr) {
        LDP_DBG(0, "Error! Parameter is NULL, %s, %d\n", kOp, __LINE__);
        return nullptr;
    }
    if (view_path == nullptr || table->map == nullptr)
        return nullptr;
    // One chain is enough because insertion chose the bucket with the same hash. The chain runs
    // from newest to oldest, which does not matter as insertion lets no view path in twice.
    for (inst_file_list *n = table->map[inst_ldpath_file_map_hash(table, view_path)]; n != nullptr; n = n->next) {
        if (n->file != nullptr && n->file->view_path != nullptr && strcmp(n->file->view_path, view_path) == 0)
            return n->file;
    }
    return nullptr;
}

extern "C" LDPATH_API void instcomm_file_table_delete(file_table **file_table_p)
{
    static constexpr char kOp[] = "instcomm_file_table_delete";
    LDP_DBG(1, "Entering function %s\n", kOp);
    if (file_table_p == nullptr || *file_table_p == nullptr) {
        LDP_DBG(2, "file_table_p is already NULL\n");
    } else {
        file_table *t = *file_table_p;
        // Comes first, while the entries' texts still exist, so that no index is left with keys
        // into freed memory.
        forget_index(t);
        if (t->files != nullptr) {
            // The files are released through the array, which holds each entry once; the chains
            // below refer to the same entries and must not release them again.
            for (uint32_t i = 0; i < t->file_num; ++i)
                inst_file_delete(&t->files[i]);
            free(t->files);
        }
        if (t->map != nullptr) {
            for (uint32_t b = 0; b < t->map_size; ++b) {
                inst_file_list *n = t->map[b];
                while (n != nullptr) {
                    // Read before the node is freed; the deletion also sets n to null, so the walk
                    // has to go on from this copy.
                    inst_file_list *next = n->next;
                    inst_file_list_node_delete(&n);
                    n = next;
                }
            }
            free(t->map);
        }
        free(t);
        *file_table_p = nullptr;
    }
    LDP_DBG(1, "Leaving  function %s\n", kOp);
}

// Unlike the insertion it is not told the package, so it takes the first directory below the
// package root for it. It does not check the card type or the node's instances, and a path outside
// the root is a failure rather than a skip.
extern "C" LDPATH_API uint64_t inst_ldpath_get_view_path(const char *real_path, const char *root, int32_t vm_type,
                                                         char **view_path)
{
    static constexpr char kOp[] = "inst_ldpath_get_view_path";
    return ldpath::no_throw([&]() -> uint64_t {
        if (real_path == nullptr || view_path == nullptr) {
            LDP_DBG(0, "Error! Parameter is NULL, %s, %d\n", kOp, __LINE__);
            return ldpath::kNullArg;
        }
        std::optional<ldpath::DomainRoots> roots = ldpath::domain_roots(vm_type, false);
        if (!roots)
            return ldpath::kFailed;
        std::string_view path(real_path);
        std::string_view pkg_root(roots->package_root);
        size_t rel = std::string_view::npos;
        if (path.find(pkg_root) != std::string_view::npos && pkg_root.size() <= path.size()) {
            // With package root "/opt/pkgs" and "/opt/pkgs/foo-1.0/rp/instances/1/bin/x" the two
            // searches give 9 and 17. The new format goes on to 20 behind "rp", finds the
            // instances directory there, and steps over "1" to 32, leaving "/bin/x".
            size_t before_pkg = path.find('/', pkg_root.size());
            size_t pkg_end = before_pkg == std::string_view::npos ? before_pkg : path.find('/', before_pkg + 1);
            if (pkg_end != std::string_view::npos && !ldpath::new_pkg_fmt()) {
                rel = pkg_end;
            } else if (pkg_end != std::string_view::npos) {
                size_t card_end = path.find('/', pkg_end + 1);
                if (card_end != std::string_view::npos) {
                    rel = card_end;
                    // Below an instances directory the view starts after the
                    // instance's own directory.
                    size_t inst = path.find(kInstances, card_end);
                    if (inst != std::string_view::npos)
                        rel = path.find('/', inst + kInstances.size());
                }
            }
        }
        // Paths that stop too early end here as well, such as one that names an instance's
        // directory with no '/' after it.
        if (rel == std::string_view::npos) {
            LDP_DBG(0, "Error! File '%s' is not in package root\n\n", real_path);
            return ldpath::kFailed;
        }
        std::string view = std::string(root ? root : "") + roots->view_root + std::string(path.substr(rel));
        char *copy = swd::dup_text(view);
        if (copy == nullptr) {
            LDP_DBG(0, "Error! Can't copy file view path, strdup failed\n");
            return ldpath::kNoMem;
        }
        *view_path = copy;
        LDP_DBG(4, "View path %s, actual path %s \n", copy, real_path);
        return 0;
    });
}
