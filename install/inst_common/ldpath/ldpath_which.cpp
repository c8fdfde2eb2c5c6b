// "Which package provides this file": the first match of a find name pattern
// in the package directories of the local load path, in load-path order.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "inst_safety.h"
#include "ldpath_internal.h"
#include "ldpath_setup.h"
#include "ldpath_str.h"
#include "ldpath_view.h"
#include "ldpath_view_internal.h"
#include "swd/cptr.hpp"

extern char **environ;

namespace
{

// Runs "find <dir> -name <pattern>" with its output in a new file of the
// root-only scratch directory. The pattern is one argument of find, never
// shell text. Returns find's wait status (-1 when it cannot run) and leaves
// the output's descriptor in out_fd.
int run_find(const std::string &dir, const char *pattern, int &out_fd)
{
    char path[4096];
    out_fd = inst_scratch_mkstemp("show_which", path, sizeof path);
    if (out_fd < 0)
        return -1;
    unlink(path); // only this descriptor names the file
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    const char *argv[] = {"find", dir.c_str(), "-name", pattern, nullptr};
    pid_t pid = -1;
    int err = posix_spawnp(&pid, "find", &actions, nullptr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

// The first line of find's output, whole and without its newline; empty for
// no output.
bool first_line(int fd, std::string &line)
{
    int copy = dup(fd);
    if (copy < 0)
        return false;
    swd::FilePtr f(lseek(copy, 0, SEEK_SET) == 0 ? fdopen(copy, "r") : nullptr);
    if (!f) {
        close(copy);
        return false;
    }
    char *text = nullptr;
    size_t cap = 0;
    ssize_t n = getline(&text, &cap, f.get());
    line.assign(text != nullptr && n > 0 ? text : "", n > 0 ? static_cast<size_t>(n) : 0);
    free(text);
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    return true;
}

uint64_t which(const char *file_name, int32_t vm_type, uint8_t *found, char **full_path)
{
    static constexpr char kOp[] = "instcomm_get_full_filepath_from_ldpath";
    if (found != nullptr)
        *found = 0;
    if (file_name == nullptr || found == nullptr || full_path == nullptr)
        return ldpath::kNullArg;
    ldpath::OwnedText ldpath_str;
    ldpath::ErrText dropped;
    uint64_t rc = instcomm_ldpath_get_local_ldpath_str(&ldpath_str.text, nullptr, vm_type, dropped.place());
    if (rc != 0) {
        LDP_DBG(0, "Error: Failed to query ldpath string: 0x%lx\n\n", rc);
        return rc;
    }
    LDP_DBG(1, "%s: ldpath=%s\n\n", kOp, ldpath::or_null(ldpath_str.text));
    ldpath::Elements pkgs;
    if (ldpath_str.text != nullptr) {
        rc = instcomm_ldpath_get_packages_from_ldpath_str(ldpath_str.text, &pkgs.list, &pkgs.count, dropped.place());
        if (rc != 0) {
            LDP_DBG(0, "Error: Failed to get pkgs from ldpath string: 0x%lx\n\n", rc);
            return rc;
        }
    }
    if (pkgs.list == nullptr || pkgs.count <= 0) {
        LDP_DBG(0, "Error, no pkgs in ldpath string\n\n");
        return ldpath::kFailed;
    }
    ldpath::OwnedText pkg_root;
    rc = instcomm_get_package_root_path(vm_type, &pkg_root.text);
    if (rc != 0) {
        LDP_DBG(0, "Error: Failed to get the package root\n\n");
        return rc;
    }
    for (int32_t i = 0; i < pkgs.count; ++i) {
        std::string dir = ldpath::on_node(std::string(pkg_root.text) + "/" + pkgs.list[i]);
        LDP_DBG(0, "cmd_str : find %s -name %s > /install/tmp/show_which.txt\n\n", swd::shell_quote(dir).c_str(),
                swd::shell_quote(file_name).c_str());
        int out_fd = -1;
        int status = run_find(dir, file_name, out_fd);
        LDP_DBG(0, "system returned : %d\n\n", status);
        if (status != 0) {
            LDP_DBG(0, "Error: find call returned error\n\n");
            if (out_fd >= 0)
                close(out_fd);
            continue;
        }
        std::string line;
        bool read = first_line(out_fd, line);
        close(out_fd);
        if (!read) {
            LDP_DBG(0, "Error: Could not open show_which.txt\n\n");
            return ldpath::kFailed;
        }
        if (line.empty())
            continue;
        // find names the file on this machine; the node's own path has no
        // node root in front.
        std::optional<std::string_view> own = ldpath::node_relative(line);
        char *copy = swd::dup_text(own ? *own : std::string_view(line));
        if (copy == nullptr) {
            LDP_DBG(0, "Error: Couldn't allocate memory\n\n");
            return ldpath::kFailed;
        }
        *full_path = copy;
        *found = 1;
        break;
    }
    return 0;
}

} // namespace

extern "C" LDPATH_API uint64_t instcomm_get_full_filepath_from_ldpath(const char *file_name, int32_t vm_type,
                                                                      uint8_t *found, char **full_path)
{
    return ldpath::no_throw([&]() -> uint64_t { return which(file_name, vm_type, found, full_path); }, ldpath::kFailed);
}
