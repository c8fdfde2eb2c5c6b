// Helpers of the install-view operations of libactiveview (not installed,
// not exported): the roots of a VM type, paths on the node's file system,
// and RAII holders of the library's C lists.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "ldpath_table.h"

namespace ldpath
{

// Diff tags of changed files and impact tags of processes (one numbering).
enum Tag : uint32_t {
    kTagUnchanged = 1,
    kTagModified = 2,
    kTagAdded = 3,
    kTagDeleted = 4,
    kTagImpacted = 5,
};

// Package root and view root of a domain.
struct DomainRoots {
    const char *package_root = nullptr;
    const char *view_root = nullptr;
};

// The roots of VM type 2, 3, 4 or 6 (4 only when lc_zorv is true: the view
// path of one real file does not take it). Empty when the type has none or a
// root is not set.
std::optional<DomainRoots> domain_roots(int32_t vm_type, bool lc_zorv);

// A path of the node (a view path, a link target's directory, a package
// directory) on this machine: below the node root, never twice.
std::string on_node(std::string_view path);

// The node's own path of a path seen on this machine: without the node root
// in front. Empty when the path lies outside the node root.
std::optional<std::string_view> node_relative(std::string_view path);

// Elements of a load-path string, released with the object.
struct Elements {
    char **list = nullptr;
    int32_t count = 0;
    Elements() = default;
    Elements(const Elements &) = delete;
    Elements &operator=(const Elements &) = delete;
    ~Elements()
    {
        for (int32_t i = 0; list != nullptr && i < count; ++i)
            free(list[i]);
        free(list);
    }
};

// A file table released with the object unless handed over.
struct TableHolder {
    file_table *table = nullptr;
    TableHolder() = default;
    TableHolder(const TableHolder &) = delete;
    TableHolder &operator=(const TableHolder &) = delete;
    ~TableHolder() { instcomm_file_table_delete(&table); }
    file_table *release()
    {
        file_table *t = table;
        table = nullptr;
        return t;
    }
};

// A malloc'ed text released with the object.
struct OwnedText {
    char *text = nullptr;
    OwnedText() = default;
    OwnedText(const OwnedText &) = delete;
    OwnedText &operator=(const OwnedText &) = delete;
    ~OwnedText() { free(text); }
    char *release()
    {
        char *t = text;
        text = nullptr;
        return t;
    }
};

// Removes the rpm database's environment files below a root (a root of the
// node's file system) and flushes the file systems, before rpm runs on that
// root's database.
void remove_rpmdb_locks(const std::string &root);

} // namespace ldpath
