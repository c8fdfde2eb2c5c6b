// The show-version data stand-in: one record for the node, read from the
// node's "/etc/show_version.txt".
#include "show_ver.h"
#include "noderoot.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>
#include <string>

// Reads two processor texts from a file into a heap object at bind and answers the later queries
// from that copy until unbind deletes it. Only the processor line sets the found flag, without
// which the node lookup returns ENOENT.
struct show_ver_tree {
    std::string processor, detail;
    bool found = false;
};

namespace
{
bool take(const std::string &line, const char *prefix, std::string &out)
{
    size_t n = std::strlen(prefix);
    if (line.compare(0, n, prefix) != 0)
        return false;
    out = line.substr(n);
    return true;
}
} // namespace

extern "C" int show_ver_tree_bind(show_ver_tree_t **tree)
{
    if (tree == nullptr)
        return EINVAL;
    show_ver_tree_t *t = new (std::nothrow) show_ver_tree_t;
    if (t == nullptr)
        return ENOMEM;
    // A file that cannot be opened is no error here: the loop reads nothing and bind succeeds with
    // found still false.
    std::ifstream in(swd::root_path("/etc/show_version.txt"));
    std::string line;
    while (std::getline(in, line)) {
        // The two prefixes cannot both match, as they differ right after "Processor ". On repeated
        // lines the last one wins.
        if (take(line, "Processor = ", t->processor))
            t->found = true;
        else
            take(line, "Processor Detail = ", t->detail);
    }
    *tree = t;
    return 0;
}

extern "C" void show_ver_tree_unbind(show_ver_tree_t *tree)
{
    delete tree;
}

extern "C" int show_ver_find_info_node(show_ver_tree_t *tree, char *node, size_t n)
{
    if (tree == nullptr || node == nullptr || n == 0)
        return EINVAL;
    if (!tree->found)
        return ENOENT;
    std::strncpy(node, "node0", n - 1);
    node[n - 1] = '\0';
    return 0;
}

extern "C" int show_ver_get_router_info(show_ver_tree_t *tree, const char *node, char *info, size_t n)
{
    if (tree == nullptr || node == nullptr || info == nullptr || n < 2 * SHOW_VER_TEXT_LEN)
        return EINVAL;
    // The buffer is two slots of SHOW_VER_TEXT_LEN bytes; clearing it first supplies the
    // terminator for texts cut at one byte less.
    std::memset(info, 0, n);
    std::strncpy(info, tree->processor.c_str(), SHOW_VER_TEXT_LEN - 1);
    std::strncpy(info + SHOW_VER_TEXT_LEN, tree->detail.c_str(), SHOW_VER_TEXT_LEN - 1);
    return 0;
}
