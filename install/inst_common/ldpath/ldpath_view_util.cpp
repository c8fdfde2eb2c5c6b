// Helpers of the install-view operations: domain roots, paths of the node
// and the rpm database's lock files.
#include <glob.h>
#include <unistd.h>

#include "inst_safety.h"
#include "ldpath_setup.h"
#include "ldpath_view_internal.h"
#include "noderoot.h"

namespace ldpath
{

// Picks the package and view roots of a VM type from the g_install globals, and converts paths
// between the node's view and this machine: on_node adds the node root, node_relative takes it
// off.
std::optional<DomainRoots> domain_roots(int32_t vm_type, bool lc_zorv)
{
    DomainRoots r;
    switch (vm_type) {
    case INST_VM_TYPE_TOLVARAN:
        r = {g_install_tolvaran_package_root, g_install_view_tolvaran_root};
        break;
    case INST_VM_TYPE_LC_ZORV:
        if (!lc_zorv)
            return std::nullopt;
        r = {g_install_zorv_package_root, g_install_view_zorv_root};
        break;
    case INST_VM_TYPE_ZORV:
        r = {g_install_zorv_package_root, g_install_view_zorv_root};
        break;
    case INST_VM_TYPE_ZEL:
        r = {g_install_zel_package_root, g_install_view_zel_root};
        break;
    default:
        return std::nullopt;
    }
    // Both roots or none: callers may use either pointer without a null check.
    if (r.package_root == nullptr || r.view_root == nullptr)
        return std::nullopt;
    return r;
}

void remove_rpmdb_locks(const std::string &root)
{
    std::string pattern = root + "/rpmdb/lib/rpm/__db.00*";
    glob_t g{};
    // No match is a nonzero result too, so a root without these files goes straight on to the
    // flush.
    if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i)
            unlink(g.gl_pathv[i]);
    }
    globfree(&g);
    sync();
}

std::string on_node(std::string_view path)
{
    return swd::root_path(path);
}

std::optional<std::string_view> node_relative(std::string_view path)
{
    std::string_view root(noderoot_get());
    if (root.empty())
        return path;
    // The slash test keeps whole components: with root /node, /node/a gives /a, while /node2/a and
    // /node itself give nothing.
    if (path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/')
        return path.substr(root.size());
    return std::nullopt;
}

} // namespace ldpath
