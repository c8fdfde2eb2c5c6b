// "show install which": the package of the SDR's active software that holds
// a file, as rpm tells it, answered at once on the SDR oper data-manager
// thread. The name is a file of the node's own file system: a bare name is
// looked up in the active load path first, any other name is followed
// through the node's symbolic links inside the node root. rpm is asked only
// about a file the node has, by argument vector with the path after "--", so
// that no file name reaches a shell or is taken for an option, and no name
// reaches a file of the host outside the node.
#include "core/instmgr_gl.h"
#include "generic/instmgr_prep_run.h"
#include "views/instmgr_edm.h"

#include "ldpath_view.h"
#include "noderoot.h"
#include "rcode.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
constexpr size_t k_out_max = 4096;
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
    std::vector<std::string> argv = {"rpm", "-q", "-f"};
    if (detail)
        argv.emplace_back("--info");
    argv.emplace_back("--");
    argv.emplace_back(file.value_or(asked));
    std::string cmd = prepchk::joined(argv);
    INSTMGR_LOG("RPM CMD START: %s command_str=%s\n", __func__, cmd.c_str());
    std::string out;
    // A name the node does not have is answered as rpm answers it, without
    // asking rpm (which would look at the host's file of that name).
    int status = file ? prepchk::run(argv, "", &out, k_out_max, true) : 0;
    if (!file)
        out = "error: file " + asked + ": " + std::strerror(ENOENT) + "\n";
    uint64_t result = 0;
    if (status == -1) {
        INSTMGR_LOG("ERROR:%s popen failed: %d(%s)\n", __func__, errno, std::strerror(errno));
        result = REGTREE_FAILURE;
    } else {
        if (out.size() >= k_out_max) {
            INSTMGR_LOG("WARNING:%s Buffer too small, output could be truncated\n", __func__);
            out.resize(k_out_max - 1);
        }
        install_log rec{};
        rec.Log = out.data();
        result = instmgr_edm_set_parcel(req, &rec, &install_log_parcel, "parcel_encode failed, rc(%d): %s");
    }
    INSTMGR_LOG("RPM CMD END: %s command_str=%s\n", __func__, cmd.c_str());
    std::free(name);
    std::free(full);
    return result;
}
