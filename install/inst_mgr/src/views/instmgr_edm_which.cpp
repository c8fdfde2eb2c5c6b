// "show install which": the package of the SDR's active software that holds
// a file, answered at once on the SDR oper data-manager thread. The name is a
// file of the node's own file system: a bare name is looked up in the active
// load path first, any other name is followed through the node's symbolic
// links inside the node root, and whether the file exists is the node's own
// lstat. Its owners come from the node's package database alone (the files
// of that name its packages list, each followed through the node's links the
// same way), never from a path on the host; rpm is asked for the detail of
// an owner by its package name, by argument vector after "--".
#include "core/instmgr_gl.h"
#include "generic/instmgr_prep_run.h"
#include "views/instmgr_edm.h"

#include "inst_string_list.h"
#include "instcomm_rpm_files.h"
#include "ldpath_view.h"
#include "noderoot.h"
#include "rcode.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
constexpr int32_t k_vm_zorv = 3;
// Symbolic links followed for one name at most, as the kernel's own limit.
constexpr int k_max_links = 40;

std::vector<std::string> components(const std::string &path)
{
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos)
            end = path.size();
        if (end > pos)
            parts.push_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    return parts;
}

std::string joined(const std::vector<std::string> &parts)
{
    std::string path;
    for (const std::string &p : parts)
        path += "/" + p;
    return path.empty() ? "/" : path;
}

// The node path that `path` (taken from the node's "/") names once its
// symbolic links are followed inside the node root, as the node itself
// would: a link's absolute target starts again at the node's "/" and ".."
// never climbs above it. Nothing when a component is missing or the links
// loop.
std::optional<std::string> on_node(const std::string &path)
{
    std::vector<std::string> done;
    std::vector<std::string> todo = components(path);
    std::reverse(todo.begin(), todo.end());
    int links = 0;
    while (!todo.empty()) {
        std::string part = std::move(todo.back());
        todo.pop_back();
        if (part == ".")
            continue;
        if (part == "..") {
            if (!done.empty())
                done.pop_back();
            continue;
        }
        done.push_back(part);
        const std::string host = swd::root_path(joined(done));
        struct stat st {
        };
        if (::lstat(host.c_str(), &st) != 0)
            return std::nullopt;
        if (!S_ISLNK(st.st_mode))
            continue;
        if (++links > k_max_links)
            return std::nullopt;
        std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
        ssize_t n = ::readlink(host.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size())
            return std::nullopt;
        target.resize(static_cast<size_t>(n));
        done.pop_back();
        if (!target.empty() && target[0] == '/')
            done.clear();
        std::vector<std::string> more = components(target);
        todo.insert(todo.end(), more.rbegin(), more.rend());
    }
    return joined(done);
}

// The packages of the node's database that hold `file` (a path on_node
// gave): the files of its base name that they list, kept where they name the
// same file of the node. Nothing, `failed` set, when the database could not
// be read.
std::vector<std::string> owners_of(const std::string &file, bool &failed)
{
    failed = false;
    const std::string base = file.substr(file.rfind('/') + 1);
    char **paths = nullptr, **owners = nullptr;
    uint32_t n = 0;
    if (instcomm_rpm_files_by_base(base.c_str(), &paths, &owners, &n) != 0) {
        failed = true;
        return {};
    }
    std::vector<std::string> found;
    for (uint32_t i = 0; i < n; ++i) {
        if (on_node(paths[i]) != file || std::find(found.begin(), found.end(), owners[i]) != found.end())
            continue;
        found.emplace_back(owners[i]);
    }
    inst_free_string_list(n, &paths);
    inst_free_string_list(n, &owners);
    return found;
}

bool climbs(const std::string &name)
{
    for (const std::string &p : components(name))
        if (p == "..")
            return true;
    return false;
}

} // namespace

extern "C" uint64_t instmgr_edm_which_get(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    char *name = nullptr;
    uint32_t len = 0;
    if (uint32_t rc = instmgr_edm_decode_string_key(keys, 0, &name, &len); rc != 0)
        return rc;
    // A name with a NUL or a line end in it names no file; one with ".."
    // would climb out of the place the node's file system gives it.
    if (std::strlen(name) != len || std::strchr(name, '\n') != nullptr || name[0] == '\0' || climbs(name)) {
        INSTMGR_LOG("ERROR:%s file name refused\n", __func__);
        std::free(name);
        return REGTREE_INVALID_ARG;
    }
    const char *level = instmgr_edm_string_key(keys, 1);
    const bool detail = level != nullptr && std::strcmp(level, "detail") == 0;
    uint8_t found = 0;
    char *full = nullptr;
    if (instcomm_get_full_filepath_from_ldpath(name, k_vm_zorv, &found, &full) != 0)
        INSTMGR_LOG("ERROR:%s failed to run successfully\n", "instcomm_get_full_filepath_from_ldpath");
    // Any other name is a file of the node, from the node's "/".
    const std::string asked = found != 0 && full != nullptr ? full : (name[0] == '/' ? "" : "/") + std::string(name);
    const std::optional<std::string> file = on_node(asked);
    std::string out;
    int status = 0;
    std::string cmd;
    bool failed = false;
    const std::vector<std::string> owners = file ? owners_of(*file, failed) : std::vector<std::string>{};
    if (!file) {
        out = "error: file " + asked + ": " + std::strerror(ENOENT) + "\n";
    } else if (failed) {
        INSTMGR_LOG("ERROR:%s the node's package database could not be read\n", __func__);
        status = -1;
    } else if (owners.empty()) {
        out = "file " + *file + " is not owned by any package\n";
    } else if (!detail) {
        for (const std::string &o : owners)
            out += o + "\n";
    } else {
        std::vector<std::string> argv = {"rpm", "-q", "--info", "--"};
        argv.insert(argv.end(), owners.begin(), owners.end());
        cmd = prepchk::joined(argv);
        INSTMGR_LOG("RPM CMD START: %s command_str=%s\n", __func__, cmd.c_str());
        // The detail is read whole: a package's information may be long.
        status = prepchk::run(argv, "", &out, SIZE_MAX, true);
    }
    uint64_t result = 0;
    if (status == -1) {
        if (!failed)
            INSTMGR_LOG("ERROR:%s popen failed: %d(%s)\n", __func__, errno, std::strerror(errno));
        result = REGTREE_FAILURE;
    } else {
        install_log rec{};
        rec.Log = out.data();
        result = instmgr_edm_set_parcel(req, &rec, &install_log_parcel, "parcel_encode failed, rc(%d): %s");
    }
    if (!cmd.empty())
        INSTMGR_LOG("RPM CMD END: %s command_str=%s\n", __func__, cmd.c_str());
    std::free(name);
    std::free(full);
    return result;
}
